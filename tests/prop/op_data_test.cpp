#include "prop/op_data.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/settings.h"
#include "log/service_log.h"
#include "obs/service_metrics.h"
#include "prop/client.h"
#include "prop/startup.h"
#include "stand_in.h"
#include "test_support.h"
#include "user.pb.h"

namespace procurat::prop {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// The service log written to a directory of its own.
class ServiceLogDir {
 public:
  // A directory of its own each time: the writer keeps its file open while the path stays.
  ServiceLogDir()
      : dir_(fs::temp_directory_path() / fmt::format("prop-slog-{}-{}", getpid(), counter_++)) {
    // Process ids get reused, so a directory of the same name may remain from an earlier run; its
    // old lines would raise the counts.
    fs::remove_all(dir_);
    slog::Init(dir_.string(), "prop", 4, true);
  }
  ~ServiceLogDir() {
    // The order matters: the writer keeps its file open while the path stays, so it is moved to
    // another path before the directory is deleted.
    slog::Flush();
    slog::Init("", "", 2, false);
    fs::remove_all(dir_);
  }
  std::string Text() {
    slog::Flush();
    std::string all;
    // A missing directory reads as an empty log, so a test can expect zero matches before anything
    // was written.
    if (!fs::exists(dir_)) return all;
    for (auto& f : fs::directory_iterator(dir_)) {
      std::ifstream in(f.path());
      std::stringstream ss;
      ss << in.rdbuf();
      all += ss.str();
    }
    return all;
  }
  // Flushes through Text first, so lines logged just before the call are counted. The search
  // resumes one character after each match, so overlapping matches count too: "aa" is found twice
  // in "aaa".
  int Count(const std::string& needle) {
    std::string t = Text();
    int n = 0;
    for (size_t p = t.find(needle); p != std::string::npos; p = t.find(needle, p + 1)) ++n;
    return n;
  }

 private:
  // Shared by all instances in the process; together with the process id it keeps two directories
  // from getting the same name. It is a plain int, so instances are to be created from one thread
  // at a time.
  static inline int counter_ = 0;
  fs::path dir_;
};

pb::User Caller(uint32_t id, int32_t hall, std::string token) {
  pb::User u;
  u.set_id(id);
  u.set_hallid(hall);
  u.set_token(std::move(token));
  return u;
}

class OpDataTest : public ::testing::Test {
 protected:
  void Use(Config cfg = {}) {
    cfg.Addr = server.Addr();
    auto [c, err] = Client::NewClient(io.ioc, cfg);
    ASSERT_FALSE(err) << err.Text();
    client = c;
    SetCurrentClient(c);
  }
  // The slot is emptied before the client is closed, so no later grant can pick up a closed
  // client. The client is null when a test never called Use or connecting failed.
  void TearDown() override {
    SetCurrentClient(nullptr);
    if (client) client->Close();
  }

  // Members are destroyed in reverse order: the client reference and the server go before the IO
  // threads, and the log directory goes after them, so lines logged during shutdown still have a
  // place to go.
  LogScope quiet;
  ServiceLogDir slogs;
  IoThreads io;
  PropStandIn server;
  std::shared_ptr<Client> client;
};

TEST_F(OpDataTest, SessionOperationOnlyWithHallAndToken) {
  Use();
  const std::string token = "000102030405060708090a0b0c0d0e0f";
  // The session message, 4000, needs both a hall and a token. Hall 0 with a token, or hall 5
  // without one, falls back to 4001.
  struct Case {
    int32_t hall;
    std::string token;
    int msg;
  } cases[] = {{0, token, 4001}, {5, "", 4001}, {5, token, 4000}};
  for (const auto& c : cases) {
    EXPECT_TRUE(OpDataXX(Caller(42, c.hall, c.token), "testprop", {{17, 10}}, {}, 0));
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The space after the number keeps 4000 from matching a longer number.
    EXPECT_EQ(server.Command("last").rfind("last msg=" + std::to_string(c.msg) + " ", 0), 0u)
        << c.hall << " " << c.token;
  }
  // Options 3 has bits 0 and 1 set, and only bit 0 is sent on, so the server sees 1.
  EXPECT_TRUE(OpDataXX(Caller(42, 0, ""), "testprop", {{17, 10}}, {}, 3));
  EXPECT_NE(server.Command("last").find(" options=1 "), std::string::npos);
  // Three grants in the loop and one after it, 10 each, make 40.
  EXPECT_EQ(server.Command("balance 42"), "balance user=42 17:40");
  EXPECT_EQ(slogs.Count("OpDataXX"), 0);
}

TEST_F(OpDataTest, RefusalsAreLoggedAndTold) {
  Use();
  // Code 7 differs from 0 but still counts as success: the call returns true and leaves no log
  // line.
  ASSERT_EQ(server.Command("code default 7"), "ok");
  EXPECT_TRUE(OpDataXX(Caller(42, 0, ""), "testprop", {{17, 10}}, {}, 0));
  EXPECT_EQ(slogs.Count("OpDataXX"), 0);

  ASSERT_EQ(server.Command("code default 1"), "ok");
  EXPECT_FALSE(OpDataXX(Caller(42, 0, ""), "testprop", {{17, 10}}, {}, 0));
  // The same refusal as above, but the result form keeps the code and text that the bool form
  // reduces to false. Different awards and ext give this call its own log line, so each pattern
  // below matches exactly once.
  Result r = OpDataXXResult(Caller(42, 0, ""), "testprop", {{17, 10}, {3, -2}}, {"a", "b"}, 0);
  EXPECT_EQ(r.Code, 1);
  EXPECT_EQ(r.Err.Text(), "need try again");
  EXPECT_EQ(slogs.Count("propClient OpDataXX fali: optype:testprop userID:42  hallID:0 "
                        "awards:map[17:10] ext:[] err:need try again code:1"),
            1)
      << slogs.Text();
  EXPECT_EQ(slogs.Count("awards:map[3:-2 17:10] ext:[a b] err:need try again code:1"), 1);
}

TEST_F(OpDataTest, UnknownOutcomesAreCodeMinusOne) {
  Config cfg;
  // The silent server never answers, so this timeout is what ends the call; a low value keeps the
  // test short.
  cfg.RequestTimeout = 1;
  Use(cfg);
  ASSERT_EQ(server.Command("silent on"), "ok");
  Result r = OpDataXXResult(Caller(7, 3, ""), "sgsyncprop", {{1, 2}}, {}, 0);
  // No reply means no code from the server, so -1 stands for an outcome the caller cannot know.
  EXPECT_EQ(r.Code, -1);
  EXPECT_EQ(r.Err.Text(), "request timeout");
  EXPECT_EQ(slogs.Count("propClient OpDataXX fali: optype:sgsyncprop userID:7  hallID:3 "
                        "awards:map[1:2] ext:[] err:request timeout code:-1"),
            1)
      << slogs.Text();

  // With no current client the grant still returns false instead of throwing to the caller, and
  // the cause is logged under a different prefix.
  SetCurrentClient(nullptr);
  EXPECT_FALSE(OpDataXX(Caller(7, 0, ""), "testprop", {{17, 10}}, {}, 0));
  EXPECT_EQ(slogs.Count("prop OpDataXX panic:prop client is not connected"), 1) << slogs.Text();
}

// Start-up work changes process-wide state, so each case runs in a child process.
class StartupTest : public ::testing::Test {
 public:
  // In this style the child starts the test binary afresh instead of continuing from a fork, which
  // matters because these tests start threads.
  static void SetUpTestSuite() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  // Loads the YAML into the global settings, so it belongs in a child process. Exit code 10 sets a
  // failed load apart from a failed check, which exits with 3.
  static void Configure(const std::string& yaml) {
    fs::path file =
        fs::temp_directory_path() / ("prop-startup-" + std::to_string(getpid()) + ".yaml");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before it is read.
    std::ofstream(file) << yaml;
    if (config::Global().ReadFile(file.string())) std::exit(10);
    fs::remove(file);
  }
};

// Each runs in a child process and tells by its result whether every check held.
bool ConnectsAndPrintsTheSection() {
  PropStandIn server;
  StartupTest::Configure("propServer:\n  addr: 127.0.0.1\n  port: " +
                         std::to_string(server.Port()) + "\n  timeout: 3\n");
  IoThreads io;
  ::testing::internal::CaptureStdout();
  ConnectPropServer(io.ioc);
  std::string out = ::testing::internal::GetCapturedStdout();
  auto c = CurrentClient();
  // The null check comes first, so the later terms can use the client.
  bool ok = c && c->GetConfig().RequestTimeout == 3 &&
            out == "[PropSrv] conn... map[addr:127.0.0.1 port:" + std::to_string(server.Port()) +
                       " timeout:3] \n" &&
            c->Action("t", 1, {{2, 3}}, 0).IsOK();
  // A second call closes the client and creates none.
  Error again = InitClient(io.ioc, Config{});
  ok = ok && !again && CurrentClient() == c;
  c->Close();
  return ok;
}

// A port nobody listens on right now.
int FreePort() {
  // Port 0 lets the system choose an unused port. The acceptor closes on return, which leaves the
  // number free but not reserved.
  asio::io_context ioc;
  tcp::acceptor a(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// The prop server is down at start and comes up later: the client connects at its next
// attempt, and grants go through without a restart.
bool ServerStartedLaterIsConnected() {
  const std::string port = std::to_string(FreePort());
  StartupTest::Configure("propServer:\n  addr: 127.0.0.1\n  port: " + port + "\n");
  // Created before connecting so that the failure of the very first dial is captured.
  ServiceLogDir logs;
  IoThreads io;
  // The counter belongs to the whole process, so the check below compares against this starting
  // value.
  const uint64_t reconnections = metrics::Service().propReconnections.Value();
  ConnectPropServer(io.ioc);
  auto c = CurrentClient();
  // The parent sees only an exit code, so the failed check is named on stderr. The chain stops at
  // the first failure, so just one name is printed.
  auto check = [](bool held, const char* what) {
    if (!held) std::fprintf(stderr, "failed: %s\n", what);
    return held;
  };
  bool ok =
      check(c && c->IsClosed(), "a client that is not connected") &&
      check(logs.Count("prop InitClient err:failed to dial addr: 127.0.0.1:" + port + ": ") == 1,
            "the first dial logged") &&
      check(!OpDataXX(Caller(1, 0, ""), "testprop", {{17, 10}}, {}, 0) &&
                logs.Count("err:client has closed code:-1") == 1,
            "a grant refused while down");
  PropStandIn server({"--port", port});
  // One interval (5 s by default) suffices; the bound is generous for loaded machines.
  ok = ok &&
       check(Eventually(
                 [&] {
                   // Each poll is a real grant. Those refused while the client is down must leave
                   // nothing behind, so the final balance is 10, from the single poll that
                   // succeeded.
                   return OpDataXX(Caller(1, 0, ""), "testprop", {{17, 10}}, {}, 0);
                 },
                 std::chrono::seconds(60)),
             "a grant once the server is up") &&
       check(!c->IsClosed(), "connected") &&
       check(metrics::Service().propReconnections.Value() == reconnections + 1,
             "the reconnection counted") &&
       check(server.Command("balance 1") == "balance user=1 17:10", "granted once");
  c->Close();
  return ok;
}

TEST_F(StartupTest, ConnectsAndPrintsTheSection) {
  EXPECT_EXIT(std::exit(ConnectsAndPrintsTheSection() ? 0 : 3), ::testing::ExitedWithCode(0), "");
}

TEST_F(StartupTest, ServerDownAtStartIsConnectedWhenItComesUp) {
  EXPECT_EXIT(std::exit(ServerStartedLaterIsConnected() ? 0 : 3), ::testing::ExitedWithCode(0), "");
}

TEST_F(StartupTest, MixTables) {
  std::string hex;
  // The identity table, 00 to ff: 256 entries of two digits give the required 512.
  for (int i = 0; i < 256; ++i) hex += fmt::format("{:02x}", i);
  struct Case {
    std::string yaml;
    std::string fatal;  // empty: accepted
  } cases[] = {
      {"propServer:\n  pack_mix_table: " + hex + "\n", "must be given together"},
      {"propServer:\n  pack_mix_table: " + hex + "\n  unpack_mix_table: abc\n",
       "propServer.unpack_mix_table must be 512 hexadecimal digits"},
  };
  for (const auto& c : cases) {
    // A rejected table ends the process with code 1 and its message on stderr. The exit with 0 is
    // reached only if the table was accepted, which fails the expectation.
    EXPECT_EXIT(
        {
          Configure(c.yaml);
          asio::io_context ioc;
          ConnectPropServer(ioc);
          std::exit(0);
        },
        ::testing::ExitedWithCode(1), c.fatal);
  }
  // These checks use a local settings object, so they can run in the parent. Without overrides the
  // default tables are returned.
  config::Settings s;
  MixTable pack, unpack;
  EXPECT_FALSE(MixTablesFromSettings(s, pack, unpack));
  EXPECT_EQ(pack, DefaultPackMixTable());
  EXPECT_EQ(unpack, DefaultUnpackMixTable());
  s.SetOverride("propServer.pack_mix_table", hex);
  s.SetOverride("propServer.unpack_mix_table", hex);
  EXPECT_FALSE(MixTablesFromSettings(s, pack, unpack));
  EXPECT_EQ(pack[17], 17);
}

}  // namespace
}  // namespace procurat::prop
