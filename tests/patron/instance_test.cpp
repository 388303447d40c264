// The client instance against the user-service stand-in: defaults, credential prefix,
// the call guard's reconnection, and start-up.
#include "patron/instance.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <thread>
#include <vector>

#include "codec/md5.h"
#include "patron/fullduplex_tcp_client.h"
#include "patron/init.h"
#include "support/support.h"

namespace procurat::patron {
namespace {

const char* const kAppID = "1001";
const char* const kAuthKey = "devstack-patron-key";  // tools/devstack/demo_users.json
const char* const kDemoToken = "9f1c2a7e4b3d4e6f8a0b1c2d3e4f5a6b";

// Each test starts its own process, so the modes it sets and the counts it reads are not shared
// with other tests.
testsupport::StandIn StartUserService(std::vector<std::string> args = {}) {
  return testsupport::StandIn(testsupport::BinaryPath("tools/devstack/devstack_user_service"),
                              std::move(args));
}

// Retry, wait and concurrency fields are left as Option has them, so NewInstance settles them
// unless a test sets them first.
Option OptionFor(int port) {
  Option o;
  o.IP = "127.0.0.1";
  o.Port = port;
  o.AppID = kAppID;
  o.AuthKey = kAuthKey;
  return o;
}

// A port where nothing listens.
int ClosedPort() {
  // Binding to port 0 lets the system pick a free port. The acceptor closes on return, so later
  // connections to that port are refused.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// Control methods of the stand-in, sent through the instance's chain.
struct Dev {
  // The methods are bound to the transport's address, so the instance must outlive this object.
  explicit Dev(Instance& inst) {
    mode.Bind(&inst.Transport(), "DevMode");
    lastCall.Bind(&inst.Transport(), "DevLastCall");
    stats.Bind(&inst.Transport(), "DevStats");
  }
  Remote<std::string(std::string)> mode;
  Remote<std::string()> lastCall;
  Remote<std::string()> stats;
};

// The option is taken by reference because NewInstance writes the settled defaults back into it. A
// failure here does not stop the test, so callers assert on the pointer before using it.
std::shared_ptr<Instance> Build(Option& o) {
  auto [inst, err] = Instance::NewInstance(o);
  EXPECT_FALSE(err) << err.Text();
  return inst;
}

TEST(InstanceTest, DefaultsAreWrittenBack) {
  auto svc = StartUserService();
  struct Case {
    int64_t interval, count, concurrent;
    int64_t wantInterval, wantCount, wantConcurrent;
  };
  // Zero selects the default for all three fields. A negative RetryCount is kept as it is, while a
  // negative MaxConcurrentRequests also becomes 51200.
  for (const Case& c : std::vector<Case>{
           {0, 0, 0, 500, 10, 51200}, {0, -1, -5, 500, -1, 51200}, {20, 3, 7, 20, 3, 7}}) {
    Option o = OptionFor(svc.Port());
    o.RetryInterval = c.interval;
    o.RetryCount = c.count;
    o.MaxConcurrentRequests = c.concurrent;
    auto inst = Build(o);
    EXPECT_EQ(o.RetryInterval, c.wantInterval);
    EXPECT_EQ(o.RetryCount, c.wantCount);
    EXPECT_EQ(o.MaxConcurrentRequests, c.wantConcurrent);
    ASSERT_TRUE(inst);
    EXPECT_EQ(inst->GetOption().MaxConcurrentRequests, c.wantConcurrent);
  }
}

TEST(InstanceTest, CredentialPrefix) {
  std::string p = CredentialPrefix("1001", "key", 1700000000, "");
  // The digest covers app id, time and key joined by &. The ending zero byte is built with a
  // count, since appending "\0" as a C string would add nothing.
  EXPECT_EQ(p, "1001|1700000000|" + Md5Sum("1001&1700000000&key") + std::string(1, '\0'));
  // The client description goes between the digest and the zero byte, and the digest stays the
  // same with or without it.
  p = CredentialPrefix("1001", "key", 1700000000, "|1001|7|210000");
  EXPECT_EQ(p, "1001|1700000000|" + Md5Sum("1001&1700000000&key") + "|1001|7|210000" +
                   std::string(1, '\0'));
}

TEST(InstanceTest, ConnectionLostErrors) {
  struct Case {
    const char* text;
    bool lost;       // the guard reopens and repeats
    bool unreached;  // an outage, not an answer of the service
  };
  // The text decides, down to the final dot: "service stopped." counts as an answer of the
  // service. Every lost row is also unreached, but not the reverse: after a timeout or EOF the
  // guard does not repeat a call that may already have run.
  for (const Case& c :
       std::vector<Case>{{"service stopped", true, true},
                         {"service stopped.", false, false},
                         {"dial tcp4 127.0.0.1:1: connect: connection refused", true, true},
                         {"dial tcp4 127.0.0.1:1: connect: connection timed out", false, true},
                         {"The Client is already closed", true, true},
                         {"user service connection not reopened within 1000 ms", false, true},
                         {"timeout", false, true},
                         {"EOF", false, true},
                         {"token not found", false, false}}) {
    EXPECT_EQ(IsConnectionLost(c.text), c.lost) << c.text;
    EXPECT_EQ(CannotReach(c.text), c.unreached) << c.text;
  }
}

TEST(InstanceTest, CallsReachTheStandIn) {
  auto svc = StartUserService();
  Option o = OptionFor(svc.Port());
  auto inst = Build(o);
  ASSERT_TRUE(inst);
  auto client = inst->GetClient();
  EXPECT_EQ(client->Test("hello"), "hello");
  // UserInfo takes either a token or a numeric user id. An unknown token is no exception: it
  // yields a user with ID 0.
  User u = client->UserInfo(Value(kDemoToken));
  EXPECT_EQ(u.ID, 10001u);
  EXPECT_EQ(client->UserInfo(Value(int64_t{10002})).ID, 10002u);
  EXPECT_EQ(client->UserInfo(Value("00000000000000000000000000000000")).ID, 0u);
  // The current count falls back to 0 once the calls return, while the maximum keeps the highest
  // value reached.
  EXPECT_EQ(inst->GetConcurrent(), 0);
  EXPECT_GE(inst->GetMaxConcurrent(), 1);

  // A wrong key is refused by the service.
  Option bad = OptionFor(svc.Port());
  // Building still succeeds with a wrong key, because opening the connection does not check it.
  // The refusal comes with the first call.
  bad.AuthKey = "wrong";
  auto other = Build(bad);
  ASSERT_TRUE(other);
  EXPECT_THROW(other->NewClient().Test("x"), RemoteError);
}

TEST(InstanceTest, OpDataXSendsTheClientDescriptionInThePrefix) {
  auto svc = StartUserService();
  Option o = OptionFor(svc.Port());
  auto inst = Build(o);
  ASSERT_TRUE(inst);
  Dev dev(*inst);
  Patron p = inst->NewClient();
  p.SetClientInfo(1001, 7, 210000);
  ASSERT_TRUE(p.OpDataX("add", Value(kDemoToken), {{3, 30}}, {"migrate"})) << p.Msg;
  // Control calls are not recorded as the last call, so this still reports OpDataX. Its last part
  // is the client description from the credential prefix.
  EXPECT_EQ(dev.lastCall(), "OpDataX|5||1001|7|210000");
  // Fields are before, change and after: 0 + 30 = 30.
  EXPECT_EQ(p.LastOpDataRet.at(3), (DataValue{0, 30, 30}));

  // Reset drops the client description, so the next recorded call ends without one. The service
  // keeps its balance, and id 10001 is the user the token named, so the second call goes from 30
  // to 35.
  p.Reset();
  ASSERT_TRUE(p.OpDataX("add", Value(int64_t{10001}), {{3, 5}}, {}));
  EXPECT_EQ(dev.lastCall(), "OpDataX|5|");
  EXPECT_EQ(p.LastOpDataRet.at(3), (DataValue{30, 5, 35}));
}

TEST(InstanceTest, ServiceStoppedMakesTheGuardReconnectAndRepeat) {
  auto svc = StartUserService();
  Option o = OptionFor(svc.Port());
  auto inst = Build(o);
  ASSERT_TRUE(inst);
  Dev dev(*inst);
  // Only one call is answered with "service stopped"; the guard reopens and repeats, and the
  // caller sees a normal result.
  dev.mode("stopped:1");
  EXPECT_EQ(inst->NewClient().Test("again"), "again");
  // Two calls are the stopped one and its repeat; two connections are the first and the reopened
  // one. Control calls are not counted.
  EXPECT_EQ(dev.stats(), "calls=2 connections=2");

  // A service that keeps answering so is asked RetryCount more times, then the call fails.
  Option few = OptionFor(svc.Port());
  few.RetryCount = 2;
  auto limited = Build(few);
  ASSERT_TRUE(limited);
  Dev dev2(*limited);
  dev2.mode("stopped");
  // EXPECT_THROW would not show the message, so the exception is caught to compare its text.
  try {
    limited->NewClient().Test("x");
    ADD_FAILURE() << "no failure";
  } catch (const RemoteError& e) {
    EXPECT_STREQ(e.what(), "service stopped");
  }
  dev2.mode("normal");
  // Totals continue from the first half. Calls: 2 + 1 first try + 2 repeats = 5. Connections: 2 +
  // 1 for building this instance + 3 reopenings = 6.
  EXPECT_EQ(dev2.stats(), "calls=5 connections=6");
}

TEST(InstanceTest, ClosedConnectionIsReopenedByTheNextCall) {
  auto svc = StartUserService();
  Option o = OptionFor(svc.Port());
  auto inst = Build(o);
  ASSERT_TRUE(inst);
  Dev dev(*inst);
  dev.mode("close:1");
  // The call in flight sees the read error; that is no sign of a lost connection to retry on.
  EXPECT_THROW(inst->NewClient().Test("x"), RemoteError);
  // After the read error the transport knows it is closed, so the next call reopens it before
  // sending and succeeds.
  EXPECT_TRUE(inst->Transport().Closed());
  EXPECT_EQ(inst->NewClient().Test("y"), "y");
}

TEST(InstanceTest, FailedReopeningsPauseThenGiveUp) {
  struct Case {
    int64_t retryCount;
    size_t pauses;
  };
  // With -1 the first failed reopening ends the call without a pause. With 2 there are two pauses
  // before it gives up.
  for (const Case& c : std::vector<Case>{{-1, 0}, {2, 2}}) {
    auto svc = StartUserService();
    Option o = OptionFor(svc.Port());
    o.RetryCount = c.retryCount;
    auto inst = Build(o);
    ASSERT_TRUE(inst);
    std::vector<int64_t> pauses;
    // Replacing Sleep records the pauses without waiting, so the retries take almost no time.
    inst->Sleep = [&](std::chrono::milliseconds d) { pauses.push_back(d.count()); };
    Dev dev(*inst);
    dev.mode("close");
    EXPECT_THROW(inst->NewClient().Test("x"), RemoteError);  // EOF on the closed connection
    // The connection is already closed by the previous call, so stopping the service now makes the
    // next call fail while reopening, not while reading.
    svc.Stop();
    try {
      inst->NewClient().Test("x");
      ADD_FAILURE() << "no failure";
    } catch (const RemoteError& e) {
      EXPECT_NE(std::string(e.what()).find("connection refused"), std::string::npos) << e.what();
    }
    // Each recorded pause is 500 ms, the default RetryInterval.
    EXPECT_EQ(pauses, std::vector<int64_t>(c.pauses, 500));
  }
}

// A service that stays away: the call gives up once its reconnection bound is spent, long
// before RetryCount pauses, and each pause fits in what is left of the bound.
TEST(InstanceTest, ReopeningsEndAtTheReconnectionBound) {
  auto svc = StartUserService();
  Option o = OptionFor(svc.Port());
  auto inst = Build(o);
  ASSERT_TRUE(inst);
  EXPECT_EQ(o.ReconnectWait, 1000);
  EXPECT_EQ(o.RetryCount, 10);
  std::vector<int64_t> pauses;
  // This one really sleeps as well as recording, because the bound is measured in elapsed time.
  inst->Sleep = [&](std::chrono::milliseconds d) {
    pauses.push_back(d.count());
    std::this_thread::sleep_for(d);
  };
  Dev dev(*inst);
  dev.mode("close");
  EXPECT_THROW(inst->NewClient().Test("x"), RemoteError);
  svc.Stop();
  try {
    inst->NewClient().Test("x");
    ADD_FAILURE() << "no failure";
  } catch (const RemoteError& e) {
    // The last attempt's error: refused, or cut short by the bound.
    EXPECT_EQ(std::string(e.what()).rfind("dial tcp4 ", 0), 0u) << e.what();
  }
  int64_t total = 0;
  for (int64_t p : pauses) total += p;
  // Ten pauses of 500 ms would take 5000 ms. The bound of 1000 ms leaves room for two at most,
  // fewer if the attempts themselves take time.
  EXPECT_LE(total, 1000);
  EXPECT_LT(pauses.size(), 10u);
}

TEST(InstanceTest, StartUpStopsWithStatusTwoWhenTheServiceIsUnreachable) {
  // The threadsafe style runs the test binary afresh for the child instead of continuing from a
  // bare fork, which matters when other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  PatronConf conf;
  conf.IP = "127.0.0.1";
  conf.Port = ClosedPort();
  conf.AppID = kAppID;
  conf.AuthKey = "secret-key";
  EXPECT_EXIT(InitPatronClient(conf), ::testing::ExitedWithCode(2), "connection refused");

  // NewInstance itself only returns a null instance and the error; ending the process is left to
  // InitPatronClient.
  Option o = OptionFor(ClosedPort());
  auto [inst, err] = Instance::NewInstance(o);
  EXPECT_FALSE(inst);
  EXPECT_NE(err.Text().find("connection refused"), std::string::npos);
}

TEST(InstanceTest, ServiceBinaryExitsTwoBeforeListening) {
  std::string dir = testsupport::MakeTempDir("patron-startup");
  std::string config = dir + "/procurat.yaml";
  ASSERT_TRUE(testsupport::WriteFile(
      config, "patron:\n  ip: 127.0.0.1\n  port: " + std::to_string(ClosedPort()) +
                  "\n  app_id: \"1001\"\n  auth_key: secret-key-xyz\n"));
  testsupport::SpawnProcess proc(
      {testsupport::BinaryPath("procurat"), {"procurat", "--config", config}});
  // The real program is run from a config file, and the wait is limited so that a start-up that
  // hangs fails the test.
  EXPECT_EQ(proc.Wait(std::chrono::seconds(30)), 2);
  std::string err = proc.Stderr();
  EXPECT_NE(err.find("connection refused"), std::string::npos) << err;
  // The success message must be missing, and the key from the config must not show up in the error
  // output.
  EXPECT_EQ(err.find("patron initialized"), std::string::npos) << err;
  EXPECT_EQ(err.find("secret-key-xyz"), std::string::npos) << err;
}

TEST(InstanceTest, StartUpConnectsAndLeavesTheKeyOut) {
  auto svc = StartUserService();
  PatronConf conf;
  conf.IP = "127.0.0.1";
  conf.Port = svc.Port();
  conf.AppID = kAppID;
  conf.AuthKey = kAuthKey;
  ::testing::internal::CaptureStderr();
  InitPatronClient(conf);
  std::string console = ::testing::internal::GetCapturedStderr();
  // The logged line shows the configuration as given, with MaxPoolSize 0; the default of 10
  // appears only in the instance's option, checked below.
  EXPECT_NE(console.find("patron config: {IP:127.0.0.1 Port:" + std::to_string(svc.Port()) +
                         " MaxPoolSize:0 AppID:1001}"),
            std::string::npos)
      << console;
  EXPECT_EQ(console.find(kAuthKey), std::string::npos);
  ASSERT_TRUE(DefaultInstance());
  EXPECT_EQ(DefaultInstance()->GetOption().MaxPoolSize, 10);
  EXPECT_EQ(DefaultInstance()->NewClient().Test("up"), "up");
  // The default instance is shared by the whole process, so it is cleared while the service still
  // runs, and no later test finds a leftover one.
  SetDefaultInstance(nullptr);
}

}  // namespace
}  // namespace procurat::patron
