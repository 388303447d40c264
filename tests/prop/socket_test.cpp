/*
 * Tests Socket over a loopback connection whose other end the test drives itself, writing frames
 * or withholding them to provoke each way a connection can end. In the fixture's cases, Open wires
 * a recorder to the close handler, the test adds its message handlers, and Run then starts the
 * traffic. Events arrive on IO threads, so tests poll with Eventually before checking the recorded
 * reasons and log lines. The last case instead runs coroutines on a single thread, to show that a
 * stalled send does not hold up the others.
 */
#include "prop/socket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <random>

#include "stand_in.h"
#include "support/one_thread.h"
#include "test_support.h"

namespace procurat::prop {
namespace {

using namespace testing;

// The lock is needed because the close handler may add a reason on an IO thread while the test
// thread is polling the size.
struct Closes {
  std::mutex mu;
  std::vector<Socket::CloseReason> reasons;
  void Add(Socket::CloseReason r) {
    std::lock_guard lock(mu);
    reasons.push_back(r);
  }
  size_t Size() {
    std::lock_guard lock(mu);
    return reasons.size();
  }
  Socket::CloseReason At(size_t i) {
    std::lock_guard lock(mu);
    return reasons.at(i);
  }
};

class SocketTest : public ::testing::Test {
 protected:
  // Moves the client end out of the pair, so it can be called once per test. The socket is
  // returned before Run, which leaves the test time to register handlers.
  std::shared_ptr<Socket> Open(int heartbeat = 0) {
    Config cfg;
    cfg.Heartbeat = heartbeat;
    auto s = Socket::NewSocket(std::move(pair.client), cfg);
    EXPECT_EQ(cfg.MaxConcurrentRequests, 2048);
    s->SetCloseHandler([this](Socket&, Socket::CloseReason r) { closes.Add(r); });
    return s;
  }
  // Covers the sockets a test has put in the list, including those it already closed, since a
  // repeated Close has no further effect. The close handler points into this fixture, so closing
  // must happen while the fixture still exists.
  void TearDown() override {
    for (auto& s : sockets) s->Close(Socket::CloseReason::Owner);
  }

  LogScope logs;
  IoThreads io;
  LoopbackPair pair{io.ioc};
  Closes closes;
  std::vector<std::shared_ptr<Socket>> sockets;
};

TEST_F(SocketTest, DispatchesByMessageIdAndOutlivesFaultyHandlers) {
  auto s = Open();
  sockets.push_back(s);
  std::atomic<int> calls100{0}, calls101{0};
  s->RegisterHandler(100, [&](Socket&, const Message& m) -> Error {
    // Only the first call throws. The second message 100 arrives last, so its delivery shows that
    // reading went on after the exception, the unknown id 200 and the error returned by 101.
    if (calls100++ == 0) throw std::runtime_error("boom");
    EXPECT_EQ(m.Body, (Bytes{1, 2, 3}));
    return {};
  });
  s->RegisterHandler(101, [&](Socket&, const Message&) -> Error {
    ++calls101;
    return Error("bad reply");
  });
  s->Run();
  pair.WriteMessage(100, {1, 2, 3});
  pair.WriteMessage(200, {4});
  pair.WriteMessage(101, {});
  pair.WriteMessage(100, {1, 2, 3});
  ASSERT_TRUE(Eventually([&] { return calls100 == 2 && calls101 == 1; }));
  // A separate wait, because the handlers raise their counters before the resulting errors are
  // logged.
  ASSERT_TRUE(Eventually([&] { return logs.log->CountLevel(LogLevel::Error) == 2; }));
  EXPECT_EQ(logs.log->Count(LogLevel::Error, "[100] handler error: boom"), 1) << logs.log->Dump();
  EXPECT_EQ(logs.log->Count(LogLevel::Error, "[101] bad reply"), 1) << logs.log->Dump();
  EXPECT_EQ(logs.log->Count(LogLevel::Error, "200"), 0);
  EXPECT_FALSE(s->IsClosed());
}

// A heartbeat left unanswered for a whole interval means the peer is stuck: the connection
// is closed as lost (pending operations end, the owner reconnects).
TEST_F(SocketTest, OneHeartbeatWhileIdleThenLostWithoutReply) {
  auto s = Open(1);
  sockets.push_back(s);
  s->Run();
  std::atomic<int> beats{0};
  std::promise<Message> first;
  // The peer reads so that heartbeats are consumed, but never answers them. Its loop ends with the
  // decoding error that follows when the socket closes.
  std::thread peer([&] {
    auto reader = pair.Reader();
    for (;;) {
      auto r = reader.Decode();
      // Checked first, because no message can be used after a failed read.
      if (r.err) return;
      // The counter goes up for each heartbeat, but only the first fulfils the promise; setting a
      // promise twice throws.
      if (r.msg && r.msg->GetMessageID() == kHeartbeatMsgID && beats++ == 0)
        first.set_value(*r.msg);
    }
  });
  Message hb = first.get_future().get();
  EXPECT_EQ(hb.Header.Len, 16);
  EXPECT_TRUE(hb.Header.Flag & FlagPacked);
  ASSERT_EQ(hb.Body.size(), 8u);
  EXPECT_EQ(GetLE(hb.Body.data() + 4, 4), 0u) << "no delay measured yet";
  ASSERT_TRUE(Eventually([&] { return closes.Size() == 1; }));
  EXPECT_EQ(closes.At(0), Socket::CloseReason::Lost);
  EXPECT_TRUE(s->IsClosed());
  EXPECT_EQ(beats, 1) << "no second heartbeat without a reply";
  EXPECT_EQ(logs.log->Count(LogLevel::Error, "heartbeat not answered within 1s"), 1)
      << logs.log->Dump();
  peer.join();
}

TEST_F(SocketTest, CloseRunsTheHandlerOnce) {
  auto s = Open();
  sockets.push_back(s);
  s->Run();
  s->Close(Socket::CloseReason::Owner);
  // The second call neither runs the handler again nor replaces the recorded reason, which stays
  // Owner.
  s->Close();
  EXPECT_TRUE(s->IsClosed());
  ASSERT_EQ(closes.Size(), 1u);
  EXPECT_EQ(closes.At(0), Socket::CloseReason::Owner);
  Message m = NewMessage(1);
  EXPECT_EQ(s->Send(m).Text(), "socket has closed");
  auto reader = pair.Reader();
  EXPECT_TRUE(reader.Decode().cleanEOF) << "the peer sees the connection end";
}

TEST_F(SocketTest, PeerClosingIsALoss) {
  auto s = Open();
  sockets.push_back(s);
  s->Run();
  // Read while the connection is still up, since the address is needed afterwards to recognise the
  // log line.
  std::string remote = s->RemoteAddr();
  pair.peer.close();
  ASSERT_TRUE(Eventually([&] { return closes.Size() == 1; }));
  EXPECT_EQ(closes.At(0), Socket::CloseReason::Lost);
  EXPECT_TRUE(s->IsClosed());
  EXPECT_EQ(logs.log->Count(LogLevel::Warn, " closed, remote addr " + remote), 1)
      << logs.log->Dump();
  // A peer that hangs up is an ordinary event, so it is logged as a warning and not as an error.
  EXPECT_EQ(logs.log->CountLevel(LogLevel::Error), 0) << logs.log->Dump();
}

TEST_F(SocketTest, TimeOutInsideAFrameClosesTheConnection) {
  auto s = Open(1);
  sockets.push_back(s);
  s->Run();
  Message m = NewMessage(7);
  m.Body = Bytes(100, 1);
  Bytes frame;
  // The whole message is encoded before the cut, so the header announces 100 body bytes that never
  // all arrive. The read must give up by itself, and the log names the body as the part that timed
  // out.
  Encode(m, frame);
  frame.resize(40);  // header and part of the body, then silence
  pair.Write(frame);
  ASSERT_TRUE(Eventually([&] { return closes.Size() == 1; }));
  EXPECT_EQ(closes.At(0), Socket::CloseReason::Lost);
  EXPECT_EQ(logs.log->Count(LogLevel::Error, "failed to reading body: i/o timeout"), 1)
      << logs.log->Dump();
}

TEST_F(SocketTest, ConcurrentSendersNeverInterleaveFrames) {
  auto s = Open();
  sockets.push_back(s);
  s->Run();
  constexpr int kThreads = 8, kEach = 150;
  // Each body depends on sender and index, so a misplaced byte is noticed. Sender 3 makes 9003
  // bytes at index 20 and 41 bytes at index 21.
  auto bodyFor = [](int t, int i) {
    size_t n = (i % 10 == 0) ? 9000 + t : 20 + i;  // some bodies travel as chunks
    Bytes b(n);
    for (size_t k = 0; k < n; ++k) b[k] = static_cast<uint8_t>(t * 31 + i + k);
    return b;
  };
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // The sender's number serves as message id, which tells the reader whose body to expect.
        Message m = NewMessage(static_cast<uint16_t>(t));
        Bytes b = bodyFor(t, i);
        // Appends the index as four bytes at the end, so even bodies with the same pattern differ.
        PutLE(b, static_cast<uint32_t>(i), 4);
        m.Body = std::move(b);
        ASSERT_FALSE(s->Send(m));
      }
    });
  }
  auto reader = pair.Reader();
  std::vector<int> next(kThreads, 0);
  // All 8 × 150 = 1200 messages are read while the senders are still running, so full buffers
  // cannot hold them up for good; the threads are joined afterwards.
  for (int got = 0; got < kThreads * kEach; ++got) {
    auto r = reader.Decode();
    ASSERT_TRUE(r.msg) << r.err.Text();
    int t = r.msg->GetMessageID();
    ASSERT_LT(t, kThreads);
    // Each thread sends its next message only after the previous Send returns, so its own messages
    // arrive in order. The order between threads is open, hence one counter per sender.
    int i = next[t]++;
    Bytes want = bodyFor(t, i);
    PutLE(want, static_cast<uint32_t>(i), 4);
    ASSERT_EQ(r.msg->Body, want) << "sender " << t << " message " << i;
  }
  for (auto& th : senders) th.join();
}

// The peer stays connected but reads nothing: the kernel's buffers fill, then the send
// queue. A send waits for room at most until its deadline, suspended, so the coroutine
// beside it runs meanwhile.
TEST(SocketStall, SendToAPeerThatStopsReadingEndsAtItsDeadline) {
  LogScope logs;
  procurat::testing::OneThread one;
  LoopbackPair pair{one.Io()};
  // Small buffers on both ends, against bodies of 65536 bytes, make the connection fill after few
  // sends.
  pair.peer.set_option(asio::socket_base::receive_buffer_size(4096));
  pair.client.set_option(asio::socket_base::send_buffer_size(4096));
  Config cfg;
  cfg.MaxConcurrentRequests = 2;
  auto s = Socket::NewSocket(std::move(pair.client), cfg);
  s->Run();
  // The fixed seed gives the same body in each run.
  std::mt19937 random(7);
  Bytes body(65536);
  for (auto& b : body) b = static_cast<uint8_t>(random());
  std::vector<std::string> order;
  int sent = 0;
  one.Spawn([&] {
    Error last;
    // The limit of 1000 ends the loop even if no send ever fails; the check on the sent count then
    // reports it.
    while (!last && sent < 1000) {
      Message m = NewMessage(100);
      m.Body = body;
      // The deadline is a point in time, so it is computed anew for each send.
      last = s->Send(m, std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
      if (!last) ++sent;
    }
    order.push_back("sender: " + last.Text());
    s->Close(Socket::CloseReason::Owner);
  });
  one.Spawn([&] { order.push_back("beside"); });
  ASSERT_TRUE(one.Run([&] { s->Close(Socket::CloseReason::Owner); }));
  // The sender was spawned first yet finishes second. On one thread that is possible only if its
  // waiting send gave way to the other coroutine.
  EXPECT_EQ(order, (std::vector<std::string>{"beside", "sender: request timeout"}));
  EXPECT_LT(sent, 1000);
}

}  // namespace
}  // namespace procurat::prop
