// The child-process helpers, driven by small shell programs.
#include "support/support.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <stdexcept>

namespace procurat::testsupport {
namespace {

TEST(StandInTest, ReadsPortAndForwardsTheRestUntilStopped) {
  const std::string log = MakeTempDir("procurat-support") + "/standin.log";
  pid_t pid = 0;
  {
    StandIn peer("/bin/sh", {"-c", "echo port=4321; echo ready; echo oops >&2; exec sleep 60"},
                 log);
    EXPECT_EQ(peer.Port(), 4321);
    pid = peer.Pid();
    // The forwarder passes the child's output on from its own thread, so both lines may reach the
    // log after the constructor has returned; hence the polling.
    EXPECT_TRUE(WaitUntil([&] {
      std::string text = ReadFile(log);
      return text.find("ready\n") != std::string::npos && text.find("oops\n") != std::string::npos;
    }));
  }
  // Signal 0 only probes for the pid. A child that has ended but not been waited for would still
  // be found, so a failing probe shows it was reaped too.
  EXPECT_NE(::kill(pid, 0), 0) << "stopped and reaped";
  // The constructor consumes the port line itself, so it must not turn up in the forwarded output.
  EXPECT_EQ(ReadFile(log).find("port="), std::string::npos);
}

TEST(StandInTest, RefusesProgramsWithoutPortLine) {
  // In turn: a wrong first line from a child that stays alive, an end without output, and a port
  // that is not a number.
  const std::vector<std::string> scripts = {"echo hello; exec sleep 60", "exit 0", "echo port=x"};
  for (const auto& script : scripts) {
    SCOPED_TRACE(script);
    EXPECT_THROW(StandIn("/bin/sh", {"-c", script}, "/dev/null"), std::runtime_error);
  }
  EXPECT_THROW(StandIn("/no/such/program", {}, "/dev/null"), std::runtime_error);
}

TEST(SpawnProcessTest, CapturesOutputEnvironmentAndExitStatus) {
  ::setenv("PROCURAT_SUPPORT_GONE", "1", 1);
  SpawnProcess p({.program = "/bin/sh",
                  .args = {"-c", "echo \"$A-${PROCURAT_SUPPORT_GONE:-unset}\"; echo e >&2; exit 3"},
                  .env = {"A=set", "PROCURAT_SUPPORT_GONE"}});
  EXPECT_EQ(p.Wait(std::chrono::seconds(30)), 3);
  EXPECT_EQ(p.Stdout(), "set-unset\n");
  EXPECT_EQ(p.Stderr(), "e\n");
  EXPECT_FALSE(p.Signal(SIGTERM)) << "already ended";
}

TEST(SpawnProcessTest, ReportsSignalAndTimeout) {
  // `exec` lets sleep take over the shell's pid, so SIGTERM ends that very process and Wait gives
  // 128 + 15 = 143.
  SpawnProcess p({.program = "/bin/sh", .args = {"-c", "exec sleep 60"}});
  // A zero timeout turns Wait into a single poll.
  EXPECT_EQ(p.Wait(std::chrono::milliseconds(0)), std::nullopt);
  EXPECT_TRUE(p.Running());
  EXPECT_TRUE(p.Signal(SIGTERM));
  EXPECT_EQ(p.Wait(std::chrono::seconds(30)), 128 + SIGTERM);
}

}  // namespace
}  // namespace procurat::testsupport
