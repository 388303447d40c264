// The built executable as users start it: command line, configuration location, start-up,
// port rule, reload and stop. Runs against the test MariaDB.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "shell/post.h"
#include "support/support.h"

namespace procurat {
namespace {

using testsupport::SpawnProcess;
using namespace std::chrono_literals;
using testing::PostStatus;

std::string Binary() { return testsupport::BinaryPath("procurat"); }

// The port variable alone decides whether the database tests run; user, password and host fall
// back to the defaults in DbSection.
bool HaveDb() { return std::getenv("PROCURAT_TEST_DB_PORT") != nullptr; }

// Writes one pool's YAML section. The pools share server and account and differ only in section
// name and schema, which is why tests can single one out by its "db:" line.
std::string DbSection(const std::string& name, const std::string& schema) {
  auto env = [](const char* k, const char* d) {
    const char* v = std::getenv(k);
    return std::string(v ? v : d);
  };
  return name + ":\n  username: " + env("PROCURAT_TEST_DB_USER", "procurat") +
         "\n  password: " + env("PROCURAT_TEST_DB_PASSWORD", "procurat") + "\n  addr: \"" +
         env("PROCURAT_TEST_DB_HOST", "127.0.0.1") + ":" + env("PROCURAT_TEST_DB_PORT", "3306") +
         "\"\n  db: " + schema + "\n  charset: utf8mb4\n";
}

// The user-service stand-in; start-up needs the user service.
constexpr const char* kAppId = "1001";
constexpr const char* kAuthKey = "shell-e2e-key";

testsupport::StandIn UserService() {
  return testsupport::StandIn(testsupport::BinaryPath("tools/devstack/devstack_user_service"),
                              {"--app-id", kAppId, "--auth-key", kAuthKey});
}

// A configuration that reaches the test database and the user service on `patronPort`;
// `extra` is appended.
std::string Config(int patronPort, const std::string& extra = "") {
  // Port 0 asks for any free port, which WaitListening then reads from the output. extra lands at
  // the top level after the patron section, so it has to begin with a section of its own.
  return "runmode: release\nport: 0\nlog:\n  level: 0\n" + DbSection("mysqlext", "procurat_ext") +
         DbSection("mysqlclub", "procurat_club") + DbSection("mysqllog", "procurat_log") +
         "patron:\n  ip: 127.0.0.1\n  port: " + std::to_string(patronPort) + "\n  app_id: \"" +
         kAppId + "\"\n  auth_key: " + kAuthKey + "\n" + extra;
}

// The directory is both HOME and working directory of the process; tests compare it with the paths
// the program prints.
struct Child {
  std::string dir;
  std::unique_ptr<SpawnProcess> proc;
};

// "@CONFIG" in the arguments stands for the path of the configuration file, which is not known
// before the directory is made here. With an empty config no file is written but "@CONFIG" is
// still replaced, which is how tests name a missing file.
Child Start(std::vector<std::string> args, std::vector<std::string> env,
            const std::string& config = "", const std::string& configName = "c.yaml") {
  Child r;
  r.dir = testsupport::MakeTempDir("procurat-shell-e2e");
  if (!config.empty()) testsupport::WriteFile(r.dir + "/" + configName, config);
  for (auto& a : args) {
    if (a == "@CONFIG") a = r.dir + "/" + configName;
  }
  env.push_back("HOME=" + r.dir);
  SpawnProcess::Options o;
  o.program = Binary();
  o.args = std::move(args);
  o.env = std::move(env);
  o.workdir = r.dir;
  r.proc = std::make_unique<SpawnProcess>(std::move(o));
  return r;
}

// The port of the "listening on :PORT" line, once it is there; 0 when the process ended first.
int WaitListening(SpawnProcess& p) {
  static const std::regex re("listening on :([0-9]+)");
  int port = 0;
  // Searches the whole output again on each turn and also stops when the process has ended, so a
  // failed start shows quickly. The result of the wait is not needed: a timeout leaves port at 0
  // as well.
  testsupport::WaitUntil([&] {
    std::smatch m;
    std::string out = p.Stdout();
    if (std::regex_search(out, m, re)) port = std::stoi(m[1]);
    return port != 0 || !p.Running();
  });
  return port;
}

// The search goes on one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// Shows whether the routes are there: without an identity it gives 401 when they are and 404 when
// they are not.
const std::string kGetSync = "/new_procuration/getsync/7/3/1.0.2/210000";

TEST(CommandLineTest, UsageAndErrorsNeedNoConfiguration) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* stdoutHas;
    const char* stderrHas;
  };
  // A refused command line names the offending argument on standard output and points to --help on
  // standard error. An empty expectation matches any text, since searching for "" succeeds at
  // position 0.
  const Case cases[] = {
      {{}, 0, "procurat", ""},
      {{"-t"}, 0, "Usage", ""},
      {{"--help"}, 0, "--config", ""},
      {{"procurat", "--toggle"}, 1, "--toggle", "--help"},
      {{"procurat", "-t"}, 1, "-t", "--help"},
      {{"bogus"}, 1, "bogus", "--help"},
      {{"procurat", "--config"}, 1, "--config", "--help"},
      {{"procurat", "--nope"}, 1, "--nope", "--help"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    // A readable configuration in HOME would be announced if it were read.
    Child r = Start(c.args, {}, "port: 1\n", "procurat.yaml");
    auto status = r.proc->Wait(60s);
    // The status is empty when the time runs out, for example if a command line meant to be
    // refused started the service; it has to be checked before it is read.
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, c.status);
    std::string out = r.proc->Stdout(), err = r.proc->Stderr();
    EXPECT_NE(out.find(c.stdoutHas), std::string::npos) << out;
    EXPECT_NE(err.find(c.stderrHas), std::string::npos) << err;
    EXPECT_EQ(out.find("Using config file"), std::string::npos) << out;
    if (c.status == 0) {
      EXPECT_NE(out.find("Usage"), std::string::npos) << out;
    }
  }
}

TEST(ServiceTest, ConfigBeforeSubCommandRunsWithoutRoutesAndStopsOnSigterm) {
  if (!HaveDb()) GTEST_SKIP() << "no test database";
  auto users = UserService();
  struct Case {
    std::vector<std::string> args;
    long getSyncStatus;  // 401 from the identity middleware when the routes exist
  };
  // The position of --config matters: before the sub-command the service starts and listens but
  // has no routes, after it the routes exist. Extra arguments are ignored in the second form.
  const Case cases[] = {
      {{"--config", "@CONFIG", "procurat"}, 404},
      {{"procurat", "--config", "@CONFIG", "extra", "args"}, 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Child r = Start(c.args, {"WEB_TEST="}, Config(users.Port()));
    int port = WaitListening(*r.proc);
    ASSERT_GT(port, 0) << r.proc->Stdout() << r.proc->Stderr();
    EXPECT_EQ(PostStatus(port, kGetSync), c.getSyncStatus);
    // A path that exists in neither form, so the 401 above comes from the route and not from a
    // general refusal of unknown requests.
    EXPECT_EQ(PostStatus(port, "/nowhere"), 404);
    std::string out = r.proc->Stdout();
    EXPECT_NE(out.find("Using config file: " + r.dir + "/c.yaml"), std::string::npos) << out;
    EXPECT_NE(r.proc->Stderr().find("patron initialized"), std::string::npos);

    ASSERT_TRUE(r.proc->Signal(SIGTERM));
    auto status = r.proc->Wait(60s);
    ASSERT_TRUE(status.has_value());
    // Status 0 shows that the signal was handled and the process left by itself; the log line
    // below shows that it got as far as closing its connections.
    EXPECT_EQ(*status, 0) << r.proc->Stderr();
    EXPECT_NE(r.proc->Stderr().find("server close db redis..."), std::string::npos);
  }
}

TEST(ServiceTest, ConfigFromHomeAndSigint) {
  if (!HaveDb()) GTEST_SKIP() << "no test database";
  auto users = UserService();
  // No --config here: the file is found because Start points HOME at the directory and the file
  // has the default name procurat.yaml.
  Child r = Start({"procurat"}, {"WEB_TEST=1"}, Config(users.Port()), "procurat.yaml");
  ASSERT_GT(WaitListening(*r.proc), 0) << r.proc->Stderr();
  EXPECT_NE(r.proc->Stdout().find("Using config file: " + r.dir + "/procurat.yaml"),
            std::string::npos);
  ASSERT_TRUE(r.proc->Signal(SIGINT));
  auto status = r.proc->Wait(60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
}

TEST(ServiceTest, PortRule) {
  if (!HaveDb()) GTEST_SKIP() << "no test database";
  auto users = UserService();
  {
    SCOPED_TRACE("environment PORT with WEB_TEST");
    int free = testsupport::FreeLoopbackPort();
    Child r = Start({"procurat", "--config", "@CONFIG"},
                    {"WEB_TEST=", "PORT=" + std::to_string(free)}, Config(users.Port()));
    // The file says port 0, so getting exactly this number shows that PORT wins over the file.
    EXPECT_EQ(WaitListening(*r.proc), free) << r.proc->Stderr();
    EXPECT_EQ(r.proc->Stderr().find("production environment default"), std::string::npos);
  }
  {
    // Without WEB_TEST the file's port does not count: 9001, or, when something else holds
    // 9001 on this machine, the failure to open exactly that port.
    SCOPED_TRACE("no WEB_TEST");
    // The bare name WEB_TEST stands for the variable being absent, while "WEB_TEST=" in the other
    // tests sets it to an empty value, which is enough to count. Both PORT and the file say 7000
    // here, and neither may have an effect.
    Child r = Start({"procurat", "--config", "@CONFIG"}, {"WEB_TEST", "PORT=7000"},
                    std::regex_replace(Config(users.Port()), std::regex("port: 0"), "port: 7000"));
    int port = WaitListening(*r.proc);
    std::string err = r.proc->Stderr();
    EXPECT_NE(err.find("production environment default :9001"), std::string::npos) << err;
    if (port == 0) {
      // Wait gives an optional, so comparing it directly with 1 also fails when the process is
      // still running after the time limit.
      EXPECT_EQ(r.proc->Wait(60s), 1);
      EXPECT_NE(r.proc->Stderr().find("listen :9001 err:"), std::string::npos);
    } else {
      EXPECT_EQ(port, 9001);
    }
  }
}

TEST(ServiceTest, EnvironmentOverridesTheFile) {
  if (!HaveDb()) GTEST_SKIP() << "no test database";
  auto users = UserService();
  // RUNMODE with a value the router refuses proves the variable is read over the file.
  Child r = Start({"procurat", "--config", "@CONFIG"}, {"WEB_TEST=", "RUNMODE=Release"},
                  Config(users.Port()));
  // The file has "release" and the variable "Release". The message with the capital letter can
  // only come from the variable, and the exit status shows that the bad value stops the start.
  auto status = r.proc->Wait(60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  EXPECT_NE(r.proc->Stderr().find("Release"), std::string::npos) << r.proc->Stderr();
}

TEST(ServiceTest, SavingTheFileReopensPoolsWithoutSecondListener) {
  if (!HaveDb()) GTEST_SKIP() << "no test database";
  auto users = UserService();
  Child r = Start({"procurat", "--config", "@CONFIG"}, {"WEB_TEST="}, Config(users.Port()));
  int port = WaitListening(*r.proc);
  ASSERT_GT(port, 0) << r.proc->Stderr();
  // The first opening has to be in the log before the file is saved, so that a second line can be
  // put down to the save.
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] { return Count(r.proc->Stderr(), "Initializing Mysql mysqlext") == 1; }));

  std::string path = r.dir + "/c.yaml";
  ASSERT_TRUE(
      testsupport::WriteFile(path, Config(users.Port(), "brand:\n  domain: example.org\n")));
  // One line comes from start-up and one from the reload, hence two. The wait is needed because
  // the change is noticed in the background.
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    return Count(r.proc->Stderr(), "Initializing Mysql mysqllog") == 2;
  })) << r.proc->Stderr();
  std::string err = r.proc->Stderr();
  EXPECT_NE(err.find("configuration changes file src: " + path), std::string::npos) << err;
  // A reload must not open the port again: one "listening" line in total, and the port learned at
  // the start still answers.
  EXPECT_EQ(Count(r.proc->Stdout(), "listening on :"), 1u);
  EXPECT_EQ(PostStatus(port, "/nowhere"), 404);  // the first listener still serves
  ASSERT_TRUE(r.proc->Signal(SIGTERM));
  EXPECT_EQ(r.proc->Wait(60s), 0);
}

// The value of one series of the operator endpoint's metrics; -1 when absent.
double Metric(int adminPort, const std::string& series) {
  HttpRequest req;
  req.method = "GET";
  req.url = "http://127.0.0.1:" + std::to_string(adminPort) + "/metrics";
  HttpExchange ex = HttpPerform(req);
  const std::string& text = ex.body;
  // The space after the name keeps a series from matching a longer one that begins alike. For
  // "a_total 3" the number is read from just behind that space.
  for (size_t pos = text.find(series + " "); pos != std::string::npos;
       pos = text.find(series + " ", pos + 1)) {
    // Only a hit at the start of a line counts; one inside a comment line or at the end of a
    // longer name is passed over.
    if (pos == 0 || text[pos - 1] == '\n') return std::stod(text.substr(pos + series.size() + 1));
  }
  return -1;
}

// A save that names a database the service cannot reach, at the very moment, keeps the pool in
// force: the process serves on, says so, and the next save that works applies everything.
// SIGHUP reloads the same way instead of ending the process.
TEST(ServiceTest, ReloadNeverEndsTheProcess) {
  if (!HaveDb()) GTEST_SKIP() << "no test database";
  auto users = UserService();
  // The admin section provides the metrics that the test follows, on a port picked by the system.
  // Turning token verification off lets served() reach 200 with just a user id and a channel name.
  const std::string extra = "admin:\n  addr: \"127.0.0.1:0\"\nauth:\n  verify_token: false\n";
  Child r = Start({"procurat", "--config", "@CONFIG"}, {"WEB_TEST="}, Config(users.Port(), extra));
  int port = WaitListening(*r.proc);
  ASSERT_GT(port, 0) << r.proc->Stderr();
  static const std::regex adminLine("admin endpoint on 127\\.0\\.0\\.1:([0-9]+)");
  int admin = 0;
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    std::smatch m;
    std::string out = r.proc->Stdout();
    if (std::regex_search(out, m, adminLine)) admin = std::stoi(m[1]);
    return admin != 0;
  })) << r.proc->Stdout();
  const std::string ok = "procurat_config_reloads_total{result=\"success\"}";
  const std::string failed = "procurat_config_reloads_total{result=\"failure\"}";
  const std::string in = "procurat_config_reload_success";
  // Start-up sets the success gauge to 1 but counts as no reload, so both counters begin at 0 and
  // the exact numbers below belong to this test's own steps.
  EXPECT_EQ(Metric(admin, in), 1);
  EXPECT_EQ(Metric(admin, ok), 0);
  EXPECT_EQ(Metric(admin, failed), 0);
  // Asks a real route for a 200, which says more than that the process is alive; it is repeated
  // after each save.
  auto served = [&] {
    return PostStatus(port, kGetSync, "userid=48001&channelname=jinzhou") == 200;
  };
  ASSERT_TRUE(served());

  // SIGHUP: the file is read again and the pools reopened; the process goes on.
  ASSERT_TRUE(r.proc->Signal(SIGHUP));
  // The counter is the sign that the reload is complete, so the log can be counted right after it:
  // one opening at start-up and one for the signal.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Metric(admin, ok) == 1; })) << r.proc->Stderr();
  EXPECT_TRUE(r.proc->Running());
  EXPECT_EQ(Count(r.proc->Stderr(), "Initializing Mysql mysqlext"), 2u);

  // The club database "restarting" while the file is saved.
  std::string path = r.dir + "/c.yaml";
  // The pattern needs the address line directly followed by the club schema, and [^"]* cannot run
  // past the closing quote. So only mysqlclub gets the unreachable address, and the other two
  // pools keep theirs.
  std::string unreachable = std::regex_replace(Config(users.Port(), extra),
                                               std::regex("addr: \"[^\"]*\"\n  db: procurat_club"),
                                               "addr: \"127.0.0.1:1\"\n  db: procurat_club");
  ASSERT_TRUE(testsupport::WriteFile(path, unreachable));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Metric(admin, failed) == 1; }))
      << r.proc->Stderr();
  // The gauge tells how the latest reload went, whereas the counters add up: it is 0 now and goes
  // back to 1 after the mended save.
  EXPECT_EQ(Metric(admin, in), 0);
  EXPECT_TRUE(r.proc->Running());
  EXPECT_TRUE(served());
  // Metric gives -1 for a series that is absent, so 0 or more means that the club pool is still
  // there and reported.
  EXPECT_GE(Metric(admin, "procurat_db_pool_open_connections{pool=\"mysqlclub\"}"), 0);
  std::string err = r.proc->Stderr();
  EXPECT_NE(err.find("reload: mysql pools not reopened, those in force stay: mysqlclub ("),
            std::string::npos)
      << err;
  // This is the message with which an unreachable database ends the process at start-up; a reload
  // must not take that path.
  EXPECT_EQ(err.find("connsql err:"), std::string::npos) << err;

  // A value that does not read: the file is refused whole and said why.
  ASSERT_TRUE(testsupport::WriteFile(
      path, Config(users.Port(), extra) + "http:\n  max_body_bytes: lots\n"));
  // The second failure, after the unreachable database. The count must go up by one for each bad
  // save.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Metric(admin, failed) == 2; }))
      << r.proc->Stderr();
  EXPECT_TRUE(r.proc->Running());
  EXPECT_TRUE(served());
  EXPECT_NE(r.proc->Stderr().find("error: http.max_body_bytes: \"lots\" is not a whole number"),
            std::string::npos);

  // Mended: the next save applies everything.
  ASSERT_TRUE(testsupport::WriteFile(path, Config(users.Port(), extra)));
  // Two successes: the signal and this save. The two refused saves in between went to the other
  // counter.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Metric(admin, ok) == 2; })) << r.proc->Stderr();
  EXPECT_EQ(Metric(admin, in), 1);
  EXPECT_TRUE(served());
  // Still one listener after four reloads, one by signal and three by saving.
  EXPECT_EQ(Count(r.proc->Stdout(), "listening on :"), 1u);

  ASSERT_TRUE(r.proc->Signal(SIGTERM));
  EXPECT_EQ(r.proc->Wait(60s), 0);
}

TEST(ServiceTest, ListensForIpv6ClientsToo) {
  if (!HaveDb()) GTEST_SKIP() << "no test database";
  // The kernel lists ::1 among its IPv6 addresses when the loopback has IPv6.
  std::string v6 = testsupport::ReadFile("/proc/net/if_inet6");
  // The file writes addresses as 32 hexadecimal digits without colons, so ::1 appears as 31 zeros
  // and a 1. A system without the file, or without that entry, skips the test.
  if (v6.find("00000000000000000000000000000001") == std::string::npos) {
    GTEST_SKIP() << "no IPv6 loopback on this system";
  }
  auto users = UserService();
  Child r = Start({"procurat", "--config", "@CONFIG"}, {"WEB_TEST="}, Config(users.Port()));
  int port = WaitListening(*r.proc);
  ASSERT_GT(port, 0) << r.proc->Stderr();
  HttpRequest req;
  // The brackets keep the colons of the address apart from the one before the port.
  req.url = "http://[::1]:" + std::to_string(port) + "/nowhere";
  HttpExchange ex = HttpPerform(req);
  EXPECT_EQ(ex.outcome, HttpExchange::Outcome::Answered) << ex.error.Text();
  EXPECT_EQ(ex.status, 404);
  EXPECT_EQ(PostStatus(port, "/nowhere"), 404);  // and IPv4 clients as before
  ASSERT_TRUE(r.proc->Signal(SIGTERM));
  EXPECT_EQ(r.proc->Wait(60s), 0);
}

TEST(ServiceTest, StartUpFailures) {
  // Unlike its neighbours this test needs no test database: each row fails before the first pool
  // is open. The user service has to run, because the unreachable database is noticed only after
  // it has been reached.
  auto users = UserService();
  struct Case {
    const char* name;
    std::string config;  // "": no file at all
    int status;
    const char* stderrHas;
  };
  const Case cases[] = {
      // Decoding comes before any connection.
      {"patron port a word", "patron:\n  port: abc\n", 1, "patron"},
      // The user service is reached, then the first pool fails.
      {"database unreachable",
       std::regex_replace(Config(users.Port()), std::regex("addr: \"[^\"]*\"\n  db: procurat_ext"),
                          "addr: \"127.0.0.1:1\"\n  db: procurat_ext"),
       1, "connsql err:"},
      // A file named on the command line must be there and readable: its absence would
      // switch nothing on.
      {"missing file", "", 1, "config file "},
      {"unparseable file", "port: [1\n", 1, "config file "},
      // A value that does not read stops start-up before anything starts, naming the key.
      {"junk number", Config(users.Port(), "http:\n  max_body_bytes: lots\n"), 1,
       "error: http.max_body_bytes: \"lots\" is not a whole number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Child r = Start({"procurat", "--config", "@CONFIG"}, {"WEB_TEST="}, c.config);
    auto status = r.proc->Wait(120s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, c.status) << r.proc->Stderr();
    EXPECT_NE(r.proc->Stderr().find(c.stderrHas), std::string::npos) << r.proc->Stderr();
    // Both sides are booleans: the file is not announced exactly when it is missing or cannot be
    // parsed. A file that parses but holds a bad value is announced first and refused afterwards.
    EXPECT_EQ(r.proc->Stdout().find("Using config file") == std::string::npos,
              c.config.empty() || c.config.starts_with("port: ["));
    EXPECT_EQ(r.proc->Stdout().find("listening on"), std::string::npos);
    // Only the database is found out after the user service.
    if (c.name != std::string("database unreachable")) {
      EXPECT_EQ(r.proc->Stderr().find("patron initialized"), std::string::npos);
    }
  }
}

// "procurat check-config": every problem on standard output, status 1 when one is an error.
TEST(CheckConfigTest, PrintsEveryProblemAndFailsOnErrors) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string config;  // "": no file
    std::vector<std::string> env;
    int status;
    std::vector<std::string> says;
  };
  // The user service is given as port 1, with nothing started there by the test. The clean row
  // still has to pass, so the check must judge the values without needing the service.
  const std::string ok = Config(1, "convert_card:\n  jinzhou: \"1\"\n");
  // In the "errors" row PORT=x overrides the valid port of the file and is reported under the key
  // "port"; maxopen is the second error. The summary counts two warnings, one of which is spelled
  // out in the row. Warnings alone leave the status at 0.
  const Case cases[] = {
      {"clean", {"check-config", "--config", "@CONFIG"}, ok, {}, 0, {"0 errors, 0 warnings\n"}},
      {"warnings only",
       {"check-config", "--config", "@CONFIG"},
       ok + "auth:\n  verify_token:\nlogg:\n  level: 1\n",
       {},
       0,
       {"warning: auth.verify_token: blank: the check stays on",
        "warning: logg: unknown key, ignored (did you mean log?)", "0 errors, 2 warnings\n"}},
      {"errors",
       {"check-config", "--config", "@CONFIG"},
       ok + "mysql_huludao:\n  maxopen: ten\n",
       {"PORT=x"},
       1,
       {"error: port: \"x\" is not a whole number", "error: mysql_huludao.maxopen:",
        "warning: convert_card.huludao: missing for the partner database mysql_huludao",
        "2 errors, 2 warnings\n"}},
      {"missing file", {"check-config", "--config", "@CONFIG"}, "", {}, 1, {"error: config file "}},
      // No file anywhere: the environment alone, checked the same way.
      {"environment only",
       {"check-config"},
       "",
       {"LOG.LEVEL=high"},
       1,
       {"error: log.level: \"high\"", "no file, environment only: 1 error, 0 warnings\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Child r = Start(c.args, c.env, c.config);
    auto status = r.proc->Wait(60s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, c.status) << r.proc->Stdout() << r.proc->Stderr();
    // Each expected text is looked for on its own, so the order of the problems is not fixed, but
    // the summary with its counts catches an extra or a lost one.
    for (const auto& line : c.says) {
      EXPECT_NE(r.proc->Stdout().find(line), std::string::npos) << r.proc->Stdout();
    }
  }
}

// The extension schema's step files, in order.
std::vector<std::string> StepFiles() {
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(testsupport::SourcePath("sql/ext"))) {
    if (e.path().extension() == ".sql") files.push_back(e.path().string());
  }
  // A directory is listed in no particular order. Sorting by path puts the steps in sequence, so
  // the file names have to sort in the order in which the steps apply.
  std::sort(files.begin(), files.end());
  return files;
}

// An extension database from before the claims table: the service refuses it, naming the
// command; "schema status" says what it lacks; "schema upgrade" brings it up to date, once;
// then the service starts.
TEST(SchemaTest, OlderSchemaRefusedUntilUpgraded) {
  if (!HaveDb()) GTEST_SKIP() << "no test database";
  // No schema is named, because the database is only created below; the copy made afterwards
  // carries its name.
  auto root = testsupport::TestDbOptions("");
  ASSERT_TRUE(root.has_value());
  const std::vector<std::string> steps = StepFiles();
  // With fewer than two steps there would be no older version to upgrade from.
  ASSERT_GE(steps.size(), 2u);
  // The version is the number of steps applied, so the count of files is the latest one. With two
  // files the texts below read "version 1 of 2" before the upgrade and "version 2 of 2" after it.
  const std::string latest = std::to_string(steps.size());
  // Dropping first clears what an earlier run left. Both schema tests rebuild this same database,
  // so they must not run at the same time.
  ASSERT_FALSE(testsupport::RunSql(*root,
                                   "DROP DATABASE IF EXISTS procurat_schema_e2e; CREATE DATABASE "
                                   "procurat_schema_e2e CHARACTER SET utf8mb4"));
  auto older = *root;
  older.schema = "procurat_schema_e2e";
  // Applying only the first file leaves the database at version 1, with no version table.
  ASSERT_FALSE(testsupport::RunSql(older, testsupport::ReadFile(steps[0])));

  auto users = UserService();
  // The line break in the pattern makes it match the whole schema name. Only the extension pool is
  // moved; club and log keep the normal test databases.
  const std::string config = std::regex_replace(
      Config(users.Port()), std::regex("db: procurat_ext\n"), "db: procurat_schema_e2e\n");
  Child service = Start({"procurat", "--config", "@CONFIG"}, {"WEB_TEST="}, config);
  const std::string path = service.dir + "/c.yaml";
  auto status = service.proc->Wait(120s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  const std::string refused = service.proc->Stderr();
  // The text ends in a comma and a space because further missing columns follow the first; they
  // are left open here.
  EXPECT_NE(refused.find("extension schema is older than this service needs (version 1 of " +
                         latest + "; missing qv_migration_claim.channelname, "),
            std::string::npos)
      << refused;
  // The suggested command has to carry the path this service was started with, so that it can be
  // run as printed and reaches the same database.
  EXPECT_NE(refused.find("run \"procurat schema upgrade --config " + path + "\""),
            std::string::npos)
      << refused;
  EXPECT_EQ(service.proc->Stdout().find("listening on"), std::string::npos);

  // Leaving out stderrHas gives "", which matches any output, so only the last row looks at
  // standard error.
  struct Step {
    std::vector<std::string> args;
    int status;
    std::string stdoutHas;
    std::string stderrHas = "";
  };
  // The rows depend on their order, as they work on one database. Status gives 3 while something
  // is missing, the upgrade applies step 2 and records the version, status then gives 0, and a
  // second upgrade finds step 2 present and still succeeds. "schema" without an action gives 2.
  const Step run[] = {
      {{"schema", "status", "--config", path},
       3,
       "extension schema: version 1 of " + latest +
           " (no version table)\nmissing: qv_migration_claim.channelname"},
      {{"schema", "upgrade", "--config", path},
       0,
       "step 1 migration-bookkeeping: already present\nstep 2 migration-claims: applied\n"},
      {{"schema", "status", "--config", path},
       0,
       "extension schema: version " + latest + " of " + latest + " (recorded " + latest + ")\n"},
      {{"schema", "upgrade", "--config", path}, 0, "step 2 migration-claims: already present\n"},
      {{"schema", "--config", path, "status"}, 0, "version " + latest + " of " + latest},
      {{"schema"}, 2, ""},
      // A configuration it cannot read is no reason to look at another database.
      {{"schema", "upgrade", "--config", path + ".missing"},
       1,
       "",
       "schema: config file " + path + ".missing"},
  };
  for (const auto& r : run) {
    std::string shown;
    for (const auto& a : r.args) shown += a + " ";
    SCOPED_TRACE(shown);
    // Started directly and not through Start, which would make a new directory with each call;
    // these commands have to read the file of the refused service.
    SpawnProcess::Options o;
    o.program = Binary();
    o.args = r.args;
    o.env = {"HOME=" + service.dir};
    SpawnProcess p(std::move(o));
    auto st = p.Wait(60s);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(*st, r.status) << p.Stdout() << p.Stderr();
    EXPECT_NE(p.Stdout().find(r.stdoutHas), std::string::npos) << p.Stdout() << p.Stderr();
    EXPECT_NE(p.Stderr().find(r.stderrHas), std::string::npos) << p.Stderr();
  }

  // The same configuration that was refused above now gets as far as listening, so the upgrade
  // alone made the difference.
  Child again = Start({"procurat", "--config", "@CONFIG"}, {"WEB_TEST="}, config);
  EXPECT_GT(WaitListening(*again.proc), 0) << again.proc->Stderr();
}

// A database made from this version's files, without the version table, is current: the
// test database of every other test is one.
TEST(SchemaTest, DatabaseFromTheFilesIsCurrent) {
  if (!HaveDb()) GTEST_SKIP() << "no test database";
  auto root = testsupport::TestDbOptions("");
  ASSERT_TRUE(root.has_value());
  const std::vector<std::string> steps = StepFiles();
  ASSERT_FALSE(testsupport::RunSql(*root,
                                   "DROP DATABASE IF EXISTS procurat_schema_e2e; CREATE DATABASE "
                                   "procurat_schema_e2e CHARACTER SET utf8mb4"));
  auto fresh = *root;
  fresh.schema = "procurat_schema_e2e";
  // All steps are applied in order by plain SQL and not by the upgrade command, so the tables are
  // complete while no version has been recorded.
  for (const auto& f : steps) ASSERT_FALSE(testsupport::RunSql(fresh, testsupport::ReadFile(f)));
  const std::string latest = std::to_string(steps.size());
  // No user service is started, since the status command does without it; its port in the file is
  // only a filler.
  Child r = Start(
      {"schema", "status", "--config", "@CONFIG"}, {},
      std::regex_replace(Config(1), std::regex("db: procurat_ext\n"), "db: procurat_schema_e2e\n"));
  auto st = r.proc->Wait(60s);
  ASSERT_TRUE(st.has_value());
  // The missing version table must not count as outdated: status gives 0 here, against 3 for the
  // database that really lacks a step.
  EXPECT_EQ(*st, 0) << r.proc->Stderr();
  EXPECT_NE(r.proc->Stdout().find("extension schema: version " + latest + " of " + latest +
                                  " (no version table: current, adopted by the next upgrade)"),
            std::string::npos)
      << r.proc->Stdout();
}

}  // namespace
}  // namespace procurat
