// scripts/mariadb.sh as an ordinary account would run it (run.sh and test.sh both use it):
// the throwaway server must start, serve the service's login and stop without root. Needs
// root itself, to create that account; skipped otherwise.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "support/support.h"

namespace procurat {
namespace {

namespace fs = std::filesystem;
using testsupport::SpawnProcess;

constexpr char kAccount[] = "procurat-setup";

int RunProgram(const std::string& program, std::vector<std::string> args,
               std::string* output = nullptr) {
  SpawnProcess p({.program = program, .args = std::move(args)});
  auto status = p.Wait(std::chrono::minutes(2));
  if (output) *output = p.Stdout() + p.Stderr();
  return status.value_or(-1);
}

TEST(UnprivilegedSetup, ThrowawayMariaDbRunsAsTheCallingUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to create an ordinary account";
  if (!fs::exists("/usr/sbin/useradd") || !fs::exists("/usr/sbin/runuser")) {
    GTEST_SKIP() << "useradd or runuser missing";
  }
  bool created = false;
  if (::getpwnam(kAccount) == nullptr) {
    std::string out;
    ASSERT_EQ(RunProgram("/usr/sbin/useradd",
                         {"--system", "--no-create-home", "--shell", "/usr/sbin/nologin", kAccount},
                         &out),
              0)
        << out;
    created = true;
  }
  // Runs at every way out: stops a server left running, removes the account made here.
  std::function<void()> stopServer;
  struct Cleanup {
    std::function<void()>& stop;
    bool removeAccount;
    ~Cleanup() {
      if (stop) stop();
      if (removeAccount) RunProgram("/usr/sbin/userdel", {kAccount});
    }
  } cleanup{stopServer, created};
  const passwd* pw = ::getpwnam(kAccount);
  ASSERT_NE(pw, nullptr);
  uid_t uid = pw->pw_uid;

  // A copy of the script and the schema the account can read wherever the tree lives.
  std::string dir = testsupport::MakeTempDir("procurat-unprivileged");
  fs::create_directories(dir + "/tree/scripts");
  fs::copy(testsupport::SourcePath("scripts/mariadb.sh"), dir + "/tree/scripts/mariadb.sh");
  fs::copy(testsupport::SourcePath("sql"), dir + "/tree/sql", fs::copy_options::recursive);
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    ASSERT_EQ(::chown(e.path().c_str(), uid, static_cast<gid_t>(-1)), 0) << e.path();
  }
  ASSERT_EQ(::chown(dir.c_str(), uid, static_cast<gid_t>(-1)), 0);

  std::string script = dir + "/tree/scripts/mariadb.sh";
  std::string data = dir + "/db";
  int port = testsupport::FreeLoopbackPort();
  auto asAccount = [&](const std::string& cmd, std::string* out) {
    std::vector<std::string> args = {"-u", kAccount, "--", "bash", script, cmd, data};
    if (cmd == "start") args.push_back(std::to_string(port));
    return RunProgram("/usr/sbin/runuser", args, out);
  };

  std::string out;
  EXPECT_EQ(asAccount("start", &out), 0) << out;
  stopServer = [script, data] {  // copies: it may run after they are gone
    RunProgram("/usr/sbin/runuser", {"-u", kAccount, "--", "bash", script, "stop", data});
  };
  // The service's login over TCP, as run.sh and the tests use it.
  db::PoolOptions opts;
  opts.host = "127.0.0.1";
  opts.port = static_cast<unsigned>(port);
  opts.user = "procurat";
  opts.password = "procurat";
  opts.schema = "procurat_ext";
  opts.charset = "utf8mb4";
  EXPECT_FALSE(testsupport::RunSql(opts, "SELECT COUNT(*) FROM hld_realtion_member"));
  // The server belongs to the account, not to root.
  std::string pid = testsupport::ReadFile(data + "/pid");
  struct stat st {};
  ASSERT_FALSE(pid.empty()) << out;
  pid.erase(pid.find_last_not_of("\n") + 1);
  ASSERT_EQ(::stat(("/proc/" + pid).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, uid);

  stopServer = nullptr;
  EXPECT_EQ(asAccount("stop", &out), 0) << out;
  EXPECT_FALSE(fs::exists("/proc/" + pid)) << "server still running after stop";
}

}  // namespace
}  // namespace procurat
