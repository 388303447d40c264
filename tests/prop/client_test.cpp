#include "prop/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "stand_in.h"
#include "test_support.h"

namespace procurat::prop {
namespace {

using namespace testing;

// Members are destroyed in reverse order: the server goes before the I/O threads, and the log
// capture goes last, so it can still take what the others log while they shut down.
class ClientTest : public ::testing::Test {
 protected:
  // Overwrites the address in the given config, so a test sets only the other fields. The fixture
  // keeps a reference to each client for TearDown().
  std::shared_ptr<Client> Connect(Config cfg = {}) {
    cfg.Addr = server.Addr();
    auto [c, err] = Client::NewClient(io.ioc, cfg);
    EXPECT_FALSE(err) << err.Text();
    clients.push_back(c);
    return c;
  }
  // Clients are closed while the server and the I/O threads still exist.
  void TearDown() override {
    for (auto& c : clients) c->Close();
    clients.clear();
  }

  LogScope logs;
  IoThreads io{3};
  PropStandIn server;
  std::vector<std::shared_ptr<Client>> clients;
};

TEST_F(ClientTest, DefaultsAndDialErrors) {
  auto c = Connect();
  EXPECT_EQ(c->GetConfig().RequestTimeout, 7);
  EXPECT_EQ(c->GetConfig().RetryConnInterval, 5);
  EXPECT_EQ(c->GetConfig().Heartbeat, 10);

  Config bad;
  // The test relies on nothing listening on port 1, so dialing fails at once.
  bad.Addr = "127.0.0.1:1";
  auto [none, err] = Client::NewClient(io.ioc, bad);
  EXPECT_FALSE(none);
  // rfind with position 0 is a prefix test. The rest of the text comes from the system and may
  // differ between machines.
  EXPECT_EQ(err.Text().rfind("failed to dial addr: 127.0.0.1:1: ", 0), 0u) << err.Text();
  // The top-level name "invalid" is reserved and does not resolve, so this reaches the lookup
  // error and not the dial error.
  bad.Addr = "no-such-host.invalid:1";
  EXPECT_EQ(
      Client::NewClient(io.ioc, bad).second.Text().rfind("failed to resolve center address: ", 0),
      0u);
}

TEST_F(ClientTest, ConcurrentCallersGetTheirOwnReplies) {
  auto c = Connect();
  constexpr int kThreads = 16, kEach = 25;
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread has its own user and adds its own amount, so after call i the balance must be
      // i * (t + 1). For t = 15, user 1015 ends at 25 * 16 = 400.
      uint32_t user = 1000 + t;
      for (int i = 1; i <= kEach; ++i) {
        Result r = c->Action("concurrent", user, {{1, t + 1}}, 0);
        // The stand-in answers with the user's balance: another caller's reply would differ.
        if (!r.IsOK() ||
            r.Data != std::unordered_map<int32_t, int64_t>{{1, int64_t{i} * (t + 1)}}) {
          ++mismatches;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, 0);
  EXPECT_EQ(server.Command("balance 1015"), "balance user=1015 1:400");
}

TEST_F(ClientTest, ReplyCodes) {
  auto c = Connect();
  struct Case {
    std::string setup;
    uint32_t user;
    std::string opType;
    int code;
    std::string err;
    bool ok;
  } cases[] = {
      {"code default 0", 1, "t", 0, "", true},
      {"code default 7", 1, "t", 7, "", true},
      {"code default 1", 1, "t", 1, "need try again", false},
      {"code default 3", 1, "t", 3, "invalid session", false},
      {"code default 9", 1, "t", 9, "", false},
      {"code op special 8", 1, "special", 8, "operated timeout", false},
      {"code user 77 2", 77, "special", 2, "user not logined", false},
  };
  for (const auto& k : cases) {
    ASSERT_EQ(server.Command(k.setup), "ok");
    Result r = c->Action(k.opType, k.user, {}, 0);
    EXPECT_EQ(r.Code, k.code) << k.setup;
    EXPECT_EQ(r.Err.Text(), k.err) << k.setup;
    EXPECT_EQ(r.IsOK(), k.ok) << k.setup;
    EXPECT_TRUE(r.Data.empty());
  }
}

TEST_F(ClientTest, DataIdZeroIsIgnored) {
  auto c = Connect();
  // The entry with id 0 must leave no trace in the returned data, while the other entry is carried
  // out as usual.
  Result r = c->Action("t", 5, {{0, 5}, {2, 3}}, 0);
  ASSERT_TRUE(r.IsOK()) << r.Err.Text();
  EXPECT_EQ(r.Data, (std::unordered_map<int32_t, int64_t>{{2, 3}}));
}

TEST_F(ClientTest, RequestsOnTheWire) {
  auto c = Connect();
  ASSERT_TRUE(c->Action("testprop", 42, {{7, 5}, {3, -2}}, 0).IsOK());
  // The awards are passed with id 7 first and expected in id order. A plain action goes out as
  // message 4001 with no hall or session, one with a session as 4000.
  EXPECT_EQ(
      server.Command("last"),
      "last msg=4001 user=42 hall=0 type=testprop options=0 session=- awards=3:-2,7:5 len=389");
  ASSERT_TRUE(c->ActionWithSession("testprop", 42, 9, "000102030405060708090a0b0c0d0e0f",
                                   {{7, 5}, {3, -2}}, 1)
                  .IsOK());
  EXPECT_EQ(server.Command("last"),
            "last msg=4000 user=42 hall=9 type=testprop options=1 "
            "session=000102030405060708090a0b0c0d0e0f awards=3:-2,7:5 len=409");
}

TEST_F(ClientTest, SplitAndChunkedReplies) {
  auto c = Connect();
  // Split is still on when chunk is switched on, so the second call meets both and the third only
  // chunk. One unit is added per call, hence the balance of 3.
  for (const char* mode : {"split on", "chunk on", "split off"}) {
    ASSERT_EQ(server.Command(mode), "ok");
    Result r = c->Action("t", 9, {{4, 1}}, 0);
    EXPECT_TRUE(r.IsOK()) << mode << ": " << r.Err.Text();
  }
  EXPECT_EQ(server.Command("balance 9"), "balance user=9 4:3");
}

TEST_F(ClientTest, TimeOutThenTheLateReplyIsDropped) {
  Config cfg;
  cfg.RequestTimeout = 1;
  auto c = Connect(cfg);
  // The reply leaves after 1.5 seconds and the client gives up after 1, so it arrives when nobody
  // is waiting for it.
  ASSERT_EQ(server.Command("delay 1500"), "ok");
  Result r = c->Action("t", 11, {{1, 1}}, 0);
  EXPECT_EQ(r.Code, -1);
  EXPECT_EQ(r.Err.Text(), "request timeout");
  // Waits until the late reply has been sent, so that it lies ahead of the next one in the stream.
  ASSERT_TRUE(Eventually([&] { return server.Stat("replies") == 1; }));
  ASSERT_EQ(server.Command("delay 0"), "ok");
  Result next = c->Action("t", 11, {{1, 1}}, 0);
  ASSERT_TRUE(next.IsOK()) << next.Err.Text();
  // The request that timed out was still carried out, so the balance is now 2. The late reply
  // would have said 1.
  EXPECT_EQ(next.Data.at(1), 2) << "its own reply, not the late one";
  EXPECT_EQ(logs.log->CountLevel(LogLevel::Error), 0) << logs.log->Dump();
}

TEST_F(ClientTest, PeerClosingFailsPendingCallsAndReconnects) {
  auto c = Connect();
  ASSERT_EQ(server.Command("silent on"), "ok");
  std::vector<std::thread> callers;
  // The results are sized before the threads start. Each thread writes only its own element, so no
  // lock is needed.
  std::vector<Result> results(3);
  for (int i = 0; i < 3; ++i) {
    callers.emplace_back([&, i] { results[i] = c->Action("t", 20 + i, {{1, 1}}, 0); });
  }
  // All three requests must have reached the server before the close, or a caller could be turned
  // away without having been pending.
  ASSERT_TRUE(Eventually([&] { return server.Stat("requests") == 3; }));
  ASSERT_EQ(server.Command("close"), "ok");
  for (auto& t : callers) t.join();
  for (const auto& r : results) {
    EXPECT_EQ(r.Code, -1);
    EXPECT_EQ(r.Err.Text(), "client has closed");
  }
  ASSERT_TRUE(Eventually([&] { return c->IsClosed(); }));
  Result fast = c->Action("t", 30, {{1, 1}}, 0);
  EXPECT_EQ(fast.Err.Text(), "client has closed");
  // Answers are switched back on before the client reconnects, so the call after that can succeed.
  ASSERT_EQ(server.Command("silent off"), "ok");
  // Twelve seconds leave room for more than one default retry interval of five.
  ASSERT_TRUE(Eventually([&] { return !c->IsClosed(); }, std::chrono::seconds(12)));
  EXPECT_EQ(server.Stat("requests"), 3) << "calls while closed are not sent";
  EXPECT_TRUE(c->Action("t", 30, {{1, 1}}, 0).IsOK());
  // One connection from the start and one from reconnecting.
  EXPECT_EQ(server.Stat("connections"), 2);
  EXPECT_EQ(logs.log->Count(LogLevel::Info, "reconnection..."), 1) << logs.log->Dump();
  EXPECT_EQ(logs.log->Count(LogLevel::Info, "reconnection successfully"), 1);
  EXPECT_EQ(logs.log->Count(LogLevel::Warn, " closed, remote addr 127.0.0.1:"), 1);
}

TEST_F(ClientTest, SeveralCallersDuringAReconnection) {
  Config cfg;
  cfg.RetryConnInterval = 1;
  auto c = Connect(cfg);
  constexpr int kCallers = 6;
  std::atomic<int> unexpected{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kCallers; ++t) {
    // Each caller keeps calling until it has been turned away and then served again.
    callers.emplace_back([&, t] {
      bool turnedAway = false;
      for (;;) {
        Result r = c->Action("t", 40 + t, {{1, 1}}, 0);
        if (r.IsOK()) {
          // A caller leaves only on a success that follows a refusal, so joining the threads
          // proves that each one got through the reconnection.
          if (turnedAway) return;
        } else if (r.Err.Text() == "client has closed" || r.Err.Text() == "socket has closed") {
          turnedAway = true;
          std::this_thread::yield();
        } else {
          ++unexpected;
          ADD_FAILURE() << static_cast<int>(r.Code) << " " << r.Err.Text();
          return;
        }
      }
    });
  }
  // Twelve replies show that calls are flowing before the connection is cut.
  ASSERT_TRUE(Eventually([&] { return server.Stat("replies") >= 2 * kCallers; }));
  ASSERT_EQ(server.Command("close"), "ok");
  for (auto& t : callers) t.join();
  EXPECT_EQ(unexpected, 0);
  EXPECT_FALSE(c->IsClosed());
  EXPECT_EQ(server.Stat("connections"), 2);
  EXPECT_EQ(logs.log->Count(LogLevel::Info, "reconnection successfully"), 1) << logs.log->Dump();
}

TEST_F(ClientTest, PackageOperationsUseTheProcessWideClient) {
  const std::string session = "000102030405060708090a0b0c0d0e0f";
  // Without a current client the result itself is empty, which differs from a result holding an
  // error. The request counter confirms that nothing was sent.
  EXPECT_FALSE(Action("t", 50, {{1, 1}}, 0)) << "no process-wide client";
  EXPECT_FALSE(ActionWithSession("t", 50, 9, session, {{1, 1}}, 0));
  EXPECT_EQ(server.Stat("requests"), 0);

  SetCurrentClient(Connect());
  auto plain = Action("t", 50, {{1, 1}}, 0);
  ASSERT_TRUE(plain && plain->IsOK());
  EXPECT_EQ(server.Command("last").rfind("last msg=4001 ", 0), 0u);
  auto withSession = ActionWithSession("t", 50, 9, session, {{1, 1}}, 0);
  ASSERT_TRUE(withSession && withSession->IsOK());
  EXPECT_EQ(server.Command("last").rfind("last msg=4000 ", 0), 0u);
  EXPECT_EQ(server.Command("balance 50"), "balance user=50 1:2");
  // The current client outlives a test, so it is cleared here before TearDown() closes that
  // client.
  SetCurrentClient(nullptr);
}

TEST_F(ClientTest, OwnCloseDoesNotReconnect) {
  Config cfg;
  cfg.RetryConnInterval = 1;
  auto c = Connect(cfg);
  c->Close();
  // Longer than the retry interval of one second, so an unwanted reconnection would have shown up
  // as a second connection.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // IsClosed() stays false after the client's own close, and the next call fails with "socket has
  // closed" instead of "client has closed". Callers cannot use IsClosed() to detect their own
  // Close().
  EXPECT_FALSE(c->IsClosed());
  EXPECT_EQ(server.Stat("connections"), 1);
  EXPECT_EQ(c->Action("t", 1, {}, 0).Err.Text(), "socket has closed");
}

TEST_F(ClientTest, HeartbeatsOnlyWhileAnswered) {
  Config cfg;
  cfg.Heartbeat = 1;
  ASSERT_EQ(server.Command("hb-reply off"), "ok");
  auto silent = Connect(cfg);
  ASSERT_TRUE(Eventually([&] { return server.Stat("heartbeats") == 1; }));
  // Long enough for two more heartbeats at one per second, had the missing reply not held them
  // back.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(server.Stat("heartbeats"), 1) << "no second heartbeat without a reply";
  // Closed first, so that this client adds nothing to the shared counter below.
  silent->Close();

  ASSERT_EQ(server.Command("hb-reply on"), "ok");
  auto answered = Connect(cfg);
  // The count includes the one from the silent client, so the second client must have sent at
  // least two.
  ASSERT_TRUE(Eventually([&] { return server.Stat("heartbeats") >= 3; }));
  EXPECT_FALSE(answered->IsClosed());
}

}  // namespace
}  // namespace procurat::prop
