// The service shell in process: port rule, lifecycle with a real listener, reload, signals.
#include "shell/program.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "config/settings.h"
#include "log/service_log.h"
#include "obs/service_metrics.h"
#include "patron/patron_conf.h"
#include "shell/claims.h"
#include "shell/patron_config.h"
#include "shell/post.h"
#include "support/env_and_counter.h"
#include "support/temp_dir.h"
#include "web/context.h"

namespace procurat::shell {
namespace {

using testing::Counter;
using testing::PostStatus;
using testing::ScopedEnv;
using testing::TempDir;

// Quoted numbers are read like plain ones, and a file without a patron section decodes to zeros
// without an error. Negative pool sizes pass through unchanged; this step does not judge ranges.
TEST(DecodePatronTest, LenientNumbersWordsAreErrors) {
  struct Case {
    const char* yaml;
    bool ok;
    int64_t port;
    int64_t pool;
  };
  const Case cases[] = {
      {"patron: {ip: 10.0.0.1, port: 7001, max_pool_size: 5, app_id: a1, auth_key: k}", true, 7001,
       5},
      {"patron: {port: '7001', max_pool_size: '0'}", true, 7001, 0},
      {"patron: {max_pool_size: -1}", true, 0, -1},
      {"other: 1", true, 0, 0},
      {"patron: {port: abc}", false, 0, 0},
      {"patron: {max_pool_size: [1]}", false, 0, 0},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // Fresh settings for each row, so a value from an earlier file cannot stand in for a missing
    // one.
    config::Settings s;
    ASSERT_FALSE(s.ReadFile(dir.Write("c.yaml", c.yaml)));
    auto [conf, err] = DecodePatron(s);
    EXPECT_EQ(!err, c.ok) << c.yaml << ": " << err.Text();
    if (!c.ok) {
      // The error must name the section, so that whoever reads it can find the place in the file.
      // The decoded values are not looked at after an error.
      EXPECT_NE(err.Text().find("patron"), std::string::npos) << err.Text();
      continue;
    }
    EXPECT_EQ(conf.Port, c.port) << c.yaml;
    EXPECT_EQ(conf.MaxPoolSize, c.pool) << c.yaml;
  }
  TempDir dir;
  config::Settings s;
  ASSERT_FALSE(s.ReadFile(dir.Write("c.yaml", "patron: {ip: 1.2.3.4, app_id: 12, auth_key: k}")));
  auto [conf, err] = DecodePatron(s);
  ASSERT_FALSE(err);
  EXPECT_EQ(conf.IP, "1.2.3.4");
  // The file has a bare 12, which YAML takes for a number; a text field must still receive it as
  // "12".
  EXPECT_EQ(conf.AppID, "12");
  EXPECT_EQ(conf.AuthKey, "k");
}

TEST(WaitGroupTest, WaitsForWrappedTasks) {
  WaitGroupWrapper wg;
  std::atomic<int> done{0};
  // The counter is atomic because the tasks may run at the same time. Wait has to return only
  // after the last of the eight, otherwise the count below falls short.
  for (int i = 0; i < 8; ++i) wg.Wrap([&] { done++; });
  wg.Wait();
  EXPECT_EQ(done.load(), 8);
  // The same group is used again after a completed Wait. Add comes before the thread starts: were
  // it inside the thread, Wait could find nothing outstanding and return too early.
  wg.Add(1);
  std::thread t([&] { wg.Done(); });
  wg.Wait();
  t.join();
}

// The connection bound leaves a reserve of descriptors for the pools and peers: a
// configured value that would eat into it is lowered, and said so.
TEST(MaxConnectionsTest, BelowTheDescriptorLimitLessAReserve) {
  // Zero or a negative configured value asks for the default. A limit of 1024 leaves 768, which is
  // 256 in reserve; 20000 leaves 15000, which is 5000 in reserve; small limits keep less back, and
  // a limit of 1 still allows one connection. The edge is inclusive: 768 is accepted silently, 769
  // is lowered to 768 with a warning.
  struct Case {
    int64_t configured;
    uint64_t limit;
    int want;
    bool warned;
  } cases[] = {
      {0, 1024, 768, false},      {-5, 1024, 768, false},  {0, 20000, 15000, false},
      {100, 1024, 100, false},    {768, 1024, 768, false}, {769, 1024, 768, true},
      {1000000, 1024, 768, true}, {0, 200, 100, false},    {0, 1, 1, false},
  };
  for (const auto& c : cases) {
    // Declared inside the loop because an empty string is the sign of "no warning"; text left from
    // an earlier row would spoil the next.
    std::string warning;
    EXPECT_EQ(MaxConnections(c.configured, c.limit, warning), c.want)
        << c.configured << " of " << c.limit;
    EXPECT_EQ(!warning.empty(), c.warned) << c.configured << " of " << c.limit << ": " << warning;
  }
}

// Without WEB_TEST, 9001 wins over the file, Program::Port and the PORT variable alike. Once
// WEB_TEST exists, even empty, a non-zero Program::Port of 7100 beats the file's 8080, and so does
// PORT with 7200. With nothing configured the port stays 0.
TEST(PortRuleTest, NineThousandOneUnlessWebTest) {
  struct Case {
    const char* webTest;  // nullptr: absent
    const char* fileYaml;
    int64_t programPort;
    const char* envPort;
    int64_t want;
  };
  const Case cases[] = {
      {nullptr, "port: 7000", 0, nullptr, 9001}, {nullptr, "port: 7000", 7100, nullptr, 9001},
      {nullptr, "port: 7000", 0, "7200", 9001},  {"", "port: 8080", 0, nullptr, 8080},
      {"1", "port: 8080", 7100, nullptr, 7100},  {"1", "port: 8080", 0, "7200", 7200},
      {"1", "other: 1", 0, nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.webTest ? c.webTest : "(no WEB_TEST)") << " "
                                      << c.fileYaml << " Port=" << c.programPort);
    ScopedEnv web("WEB_TEST", c.webTest);
    ScopedEnv port("PORT", c.envPort);
    TempDir dir;
    config::Settings s;
    s.SetAutomaticEnv(true);
    ASSERT_FALSE(s.ReadFile(dir.Write("c.yaml", c.fileYaml)));
    Program p(s);
    p.Port = c.programPort;
    ::testing::internal::CaptureStderr();
    ASSERT_FALSE(p.Init());
    std::string err = ::testing::internal::GetCapturedStderr();
    // Init writes the port it settled on back into the settings, which is where the result is
    // read.
    EXPECT_EQ(s.GetInt("port"), c.want);
    // Two booleans are compared, so the notice must appear when WEB_TEST is absent and must be
    // missing when it is set.
    EXPECT_EQ(err.find("production environment default :9001") != std::string::npos,
              c.webTest == nullptr)
        << err;
  }
}

// A config with a system-chosen port and the service log on standard output.
std::string WriteConfig(const TempDir& dir, int level) {
  // Port 0 counts only while WEB_TEST exists; otherwise Init replaces it with 9001. Tests that use
  // this file set the variable first.
  return dir.Write("procurat.yaml", "port: 0\nlog:\n  level: " + std::to_string(level) + "\n");
}

TEST(ProgramTest, StartServesReloadReopensWithoutSecondListener) {
  ScopedEnv web("WEB_TEST", "");
  TempDir dir;
  std::string path = WriteConfig(dir, 0);
  config::Settings s;
  s.SetAutomaticEnv(true);
  ASSERT_FALSE(s.ReadFile(path));

  // Declared before the Program, so the counters outlive it: its hooks hold references to them.
  Counter opened, props;
  Program p(s);
  p.FsNotify = [&] { opened.Hit(); };
  // A router without routes answers 404 to any path. That is enough to tell a live listener from
  // none, for which PostStatus gives -1.
  p.Engine = std::make_shared<web::Router>();
  p.StartPropSrv = true;
  p.ConnectPropSrv = [&](boost::asio::io_context&) { props.Hit(); };

  ::testing::internal::CaptureStderr();
  ASSERT_FALSE(p.Init());
  ASSERT_FALSE(p.Start());
  // The settings say 0, so the port the system really chose can only be learnt from the running
  // listener.
  uint16_t port = p.ListeningPort();
  ASSERT_GT(port, 0);
  EXPECT_EQ(PostStatus(port, "/new_procuration/getsync/7/3/1.0.2/210000", "userid=15"), 404);

  // Saving the file: re-read, pools opened again, the log settings applied again; the
  // listener and the prop connection stay as they were.
  dir.Write("procurat.yaml", "port: 1\nlog:\n  level: 3\n");
  // The first hit came from Start, the second comes from the saved file. The change is noticed in
  // the background, hence the wait before the settings are examined.
  ASSERT_TRUE(opened.WaitFor(2));
  ASSERT_FALSE(p.Start());  // a second Start behaves as a reload
  // Start, the saved file and the second Start give one hit each. More would mean that a reload
  // ran twice.
  EXPECT_EQ(opened.Count(), 3);
  EXPECT_EQ(s.GetInt("log.level"), 3);
  EXPECT_EQ(props.Count(), 1);
  // The new file says port 1, yet the listener keeps its old port: a port change does not take
  // effect by reload.
  EXPECT_EQ(p.ListeningPort(), port);
  EXPECT_EQ(PostStatus(port, "/anything"), 404);

  // Stop comes before the captured text is fetched, since its closing message is among those
  // checked.
  ASSERT_FALSE(p.Stop());
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("configuration changes file src: " + path), std::string::npos) << err;
  EXPECT_NE(err.find("server close db redis..."), std::string::npos) << err;
}

// A reload takes what it can and keeps the rest in force; it says so and never ends the process.
TEST(ProgramTest, ReloadKeepsInForceWhatItCannotTake) {
  ScopedEnv web("WEB_TEST", "");
  TempDir dir;
  std::string path = WriteConfig(dir, 0);
  config::Settings s;
  ASSERT_FALSE(s.ReadFile(path));
  Program p(s);
  Counter reopened;
  Error pools;  // what reopening the pools answers
  // The answer is captured by reference, so each step below can choose whether reopening succeeds.
  p.ReopenPools = [&] {
    reopened.Hit();
    return pools;
  };
  auto& m = metrics::Service();
  auto& ok = m.configReloads.With({"success"});
  auto& failed = m.configReloads.With({"failure"});
  // The metrics are shared by the whole process and other tests may have counted reloads already,
  // so the steps are measured from these starting values.
  const uint64_t ok0 = ok.Value(), failed0 = failed.Value();

  struct Step {
    const char* name;
    const char* file;
    const char* poolError;  // "" none
    bool succeeds;
    // A running total over the steps, not a count per step; a refused file leaves it unchanged.
    int reopenedAfter;
    int64_t levelAfter;
  };
  // The order matters, as each step starts from what the one before left in force. Level goes 1,
  // 3, 3, 3, 2 and the reopen count 1, 2, 2, 2, 3. A pool that fails makes the reload a failure
  // although its level 3 is taken, while the two refused files change nothing.
  const Step steps[] = {
      {"applied", "port: 0\nlog:\n  level: 1\n", "", true, 1, 1},
      // The values are taken, the pool that could not be opened stays.
      {"a pool kept", "port: 0\nlog:\n  level: 3\n", "mysqlclub (refused)", false, 2, 3},
      // Nothing of a file that cannot be read is taken, and no pool is touched.
      {"unreadable", "port: 0\nlog: [level\n", "", false, 2, 3},
      // A value that does not read refuses the whole file: nothing half applied.
      {"a number that does not read", "port: 0\nlog:\n  level: high\n  file: other\n", "", false, 2,
       3},
      {"mended", "port: 0\nlog:\n  level: 2\n", "", true, 3, 2},
  };
  uint64_t wantOk = ok0, wantFailed = failed0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    dir.Write("procurat.yaml", step.file);
    pools = *step.poolError ? Error(step.poolError) : Error();
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    Error e = p.Reload();
    std::string err = ::testing::internal::GetCapturedStderr();
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(!e, step.succeeds) << e.Text();
    (step.succeeds ? wantOk : wantFailed)++;
    EXPECT_EQ(ok.Value(), wantOk);
    EXPECT_EQ(failed.Value(), wantFailed);
    // Unlike the two counters, this value tells the outcome of the latest reload only, so it
    // returns to 1 with the mended file.
    EXPECT_EQ(m.configReloadSuccess.Value(), step.succeeds ? 1 : 0);
    EXPECT_EQ(reopened.Count(), step.reopenedAfter);
    EXPECT_EQ(s.GetInt("log.level"), step.levelAfter);
    // One refused file names "other" beside its bad level. Finding it here would mean that part of
    // a refused file was applied.
    EXPECT_EQ(s.GetString("log.file"), "");
    if (*step.poolError) {
      EXPECT_NE(err.find(step.poolError), std::string::npos) << err;
    }
  }
  // The steps changed the service log, which the whole process shares, so it is set up anew for
  // the tests that follow.
  slog::Init("", "", 0, false);
}

// An exception from the prop hook must not leave Start: it becomes an [ERR] line with the
// exception's text, and the listener is opened all the same.
TEST(ProgramTest, PropConnectionFaultIsLoggedAndStartGoesOn) {
  ScopedEnv web("WEB_TEST", "1");
  TempDir dir;
  config::Settings s;
  ASSERT_FALSE(s.ReadFile(WriteConfig(dir, 0)));
  Program p(s);
  p.Engine = std::make_shared<web::Router>();
  p.StartPropSrv = true;
  p.ConnectPropSrv = [](boost::asio::io_context&) {
    throw std::runtime_error("address resolution blew up");
  };
  ASSERT_FALSE(p.Init());
  ::testing::internal::CaptureStdout();
  ASSERT_FALSE(p.Start());
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[ERR] "), std::string::npos) << out;
  EXPECT_NE(out.find("prop InitClient panic:address resolution blew up"), std::string::npos) << out;
  EXPECT_NE(out.find("listening on :" + std::to_string(p.ListeningPort())), std::string::npos);
  EXPECT_GT(p.ListeningPort(), 0);
}

// A ConnectPropSrv hook alone does nothing; StartPropSrv has to be set as well. Likewise no Engine
// means no listener, which shows as port 0.
TEST(ProgramTest, WithoutEngineNoListenerAndStartPropSrvOffSkipsTheHook) {
  ScopedEnv web("WEB_TEST", "1");
  config::Settings s;
  Program p(s);
  bool called = false;
  p.ConnectPropSrv = [&](boost::asio::io_context&) { called = true; };
  ASSERT_FALSE(p.Init());
  ASSERT_FALSE(p.Start());
  EXPECT_FALSE(called);
  EXPECT_EQ(p.ListeningPort(), 0);
  // The document store request is refused even on a second Start, which would otherwise pass as a
  // reload.
  p.StartMgo = true;
  EXPECT_TRUE(p.Start());  // no document store client in this service
}

TEST(ProgramDeathTest, PortInUseEndsTheProcess) {
  // In this style the child process runs the test again from its beginning, so it binds and
  // occupies a port of its own. The expected message therefore matches any port number instead of
  // the parent's.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  // The port stays 0 after zeroing, so the system picks a free one; getsockname below tells which.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  int taken = ntohs(addr.sin_port);

  EXPECT_EXIT(
      {
        ::setenv("WEB_TEST", "1", 1);
        config::Settings s;
        s.SetOverride("port", std::to_string(taken));
        Program p(s);
        p.Engine = std::make_shared<web::Router>();
        p.Init();
        p.Start();
      },
      ::testing::ExitedWithCode(1), "listen :[0-9]+ err:");
  ::close(fd);
}

TEST(RunTest, TerminationSignalRunsStop) {
  ScopedEnv web("WEB_TEST", "1");
  config::Settings s;
  Program p(s);
  Counter started, hooked;
  p.FsNotify = [&] { started.Hit(); };
  p.HookHandle = [&] { hooked.Hit(); };
  p.WaitGroup.Wrap([] {});
  // The signal is held back until Start has called the hook. Sent earlier, SIGTERM could meet its
  // default action and end the test process itself.
  std::thread signaller([&] {
    if (started.WaitFor(1)) ::kill(::getpid(), SIGTERM);
  });
  ::testing::internal::CaptureStderr();
  Error e = shell::Run(p, {SIGTERM});
  std::string err = ::testing::internal::GetCapturedStderr();
  // Joined before the checks, because a joinable thread that is destroyed ends the process and the
  // thread refers to the local counters.
  signaller.join();
  EXPECT_FALSE(e);
  EXPECT_EQ(hooked.Count(), 1);
  EXPECT_NE(err.find("server close db redis..."), std::string::npos) << err;
}

// SIGHUP, the conventional reload signal, reloads; the run goes on until a stop signal.
TEST(RunTest, HangUpReloadsAndTheRunGoesOn) {
  ScopedEnv web("WEB_TEST", "1");
  config::Settings s;
  Program p(s);
  Counter started, reloaded;
  p.FsNotify = [&] { started.Hit(); };
  p.ReopenPools = [&] {
    reloaded.Hit();
    return Error();
  };
  // Each SIGHUP waits for the effect of the one before, since equal pending signals merge into one
  // and two sent at once could give a single reload. SIGTERM is sent whether or not the waits
  // succeed, so a failed reload shows in the counts and does not leave Run waiting.
  std::thread signaller([&] {
    if (started.WaitFor(1)) {
      ::kill(::getpid(), SIGHUP);
      if (reloaded.WaitFor(1)) ::kill(::getpid(), SIGHUP);
      reloaded.WaitFor(2);
    }
    ::kill(::getpid(), SIGTERM);
  });
  ::testing::internal::CaptureStderr();
  // Only SIGTERM is passed as a stop signal; SIGHUP is handled without being listed.
  Error e = shell::Run(p, {SIGTERM});
  std::string err = ::testing::internal::GetCapturedStderr();
  signaller.join();
  EXPECT_FALSE(e);
  // With ReopenPools set, a reload uses that hook and leaves FsNotify alone, so the count stays at
  // the one hit from Start.
  EXPECT_EQ(started.Count(), 1);
  EXPECT_EQ(reloaded.Count(), 2);
  EXPECT_NE(err.find("configuration reload on signal " + std::to_string(SIGHUP)), std::string::npos)
      << err;
  EXPECT_NE(err.find("server close db redis..."), std::string::npos) << err;
}

// No signal is sent here, so the test ends only because Run returns the error of Start at once.
TEST(RunTest, StartErrorEndsTheRunWithoutWaiting) {
  ScopedEnv web("WEB_TEST", "1");
  config::Settings s;
  Program p(s);
  p.StartMgo = true;
  Error e = shell::Run(p);
  EXPECT_TRUE(e);
}

// The operator of a verdict is the account the process runs as, what the system vouches for;
// SUDO_USER, which any caller can set, is only told beside it.
TEST(OperatorNameTest, TheRealUserFirstTheSudoUserBeside) {
  const passwd* me = ::getpwuid(::getuid());
  ASSERT_NE(me, nullptr);
  // Copied, because getpwuid returns storage that a later lookup may overwrite.
  const std::string real = me->pw_name;
  const char* saved = std::getenv("SUDO_USER");
  // Copied as well: the pointer from getenv may no longer hold the old value once the variable is
  // changed. Afterwards the pointer serves just to tell unset from empty.
  const std::string keep = saved ? saved : "";
  struct Case {
    const char* sudo;  // nullptr: unset
    std::string want;
  };
  // An empty SUDO_USER counts as none, and one equal to the real name is not repeated.
  const Case cases[] = {
      {nullptr, real},
      {"", real},
      {real.c_str(), real},
      {"mallory", real + " (SUDO_USER mallory)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sudo ? c.sudo : "(unset)");
    if (c.sudo) {
      ::setenv("SUDO_USER", c.sudo, 1);
    } else {
      ::unsetenv("SUDO_USER");
    }
    EXPECT_EQ(OperatorName(), c.want);
  }
  // A variable that was unset is removed again, not left empty, so later tests find the
  // environment as it was.
  if (saved) {
    ::setenv("SUDO_USER", keep.c_str(), 1);
  } else {
    ::unsetenv("SUDO_USER");
  }
}

}  // namespace
}  // namespace procurat::shell
