// The call guard with several callers while the connection is reopened, against an
// in-process service over loopback. Also run under ThreadSanitizer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_service.h"
#include "patron/fullduplex_tcp_client.h"
#include "patron/instance.h"

namespace procurat::patron {
namespace {

using testing::Call;
using testing::DecodeCall;

bool ReadAll(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// The service side: every connection is numbered from 1, every request is answered by the
// handler on a thread of its own, so that a held answer does not hold the others.
class Service {
 public:
  // The reply body for a call on connection `conn`.
  using Handler = std::function<std::string(int conn, const Call& call)>;

  explicit Service(Handler h) : handler_(std::move(h)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listen_, 16) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "cannot listen";
    }
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~Service() {
    ::shutdown(listen_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    // A reader may start one more answer while it ends.
    for (;;) {
      std::vector<std::thread> threads;
      {
        std::lock_guard lock(mu_);
        threads.swap(threads_);
      }
      if (threads.empty()) break;
      for (auto& t : threads) t.join();
    }
    for (int fd : fds_) ::close(fd);
    ::close(listen_);
  }
  int Port() const { return port_; }
  int Connections() {
    std::lock_guard lock(mu_);
    return static_cast<int>(fds_.size());
  }

 private:
  void acceptLoop() {
    for (;;) {
      int fd = ::accept(listen_, nullptr, nullptr);
      if (fd < 0) return;
      std::lock_guard lock(mu_);
      fds_.push_back(fd);
      int conn = static_cast<int>(fds_.size());
      threads_.emplace_back([this, fd, conn] { readLoop(fd, conn); });
    }
  }
  void readLoop(int fd, int conn) {
    auto writeMu = std::make_shared<std::mutex>();
    for (;;) {
      char head[8];
      if (!ReadAll(fd, head, 8)) return;
      auto be = [&](int at) {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<uint8_t>(head[at + i]);
        return v;
      };
      uint32_t len = be(0) & 0x7FFFFFFFu, id = be(4);
      std::string body(len, '\0');
      if (!ReadAll(fd, body.data(), len)) return;
      // The credential prefix ends at the first zero byte.
      Call call = DecodeCall(body.substr(body.find('\0') + 1));
      std::lock_guard lock(mu_);
      threads_.emplace_back([this, fd, conn, id, call, writeMu] {
        std::string reply = handler_(conn, call);
        std::string frame = FrameHead(id, reply.size()) + reply;
        std::lock_guard w(*writeMu);
        // The client may have closed this connection meanwhile.
        (void)::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
      });
    }
  }

  Handler handler_;
  int listen_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
};

// Waits for a state the test cannot be told about; fails after ten seconds.
bool Eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 10000 && !done(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

std::string Arg(const Call& c) { return c.args.empty() ? "" : c.args.front().Text(); }

std::shared_ptr<Instance> Build(int port, int64_t reconnectWait = 60000) {
  Option o;
  // The cases hold a reconnection back for as long as they need.
  o.ReconnectWait = reconnectWait;
  o.IP = "127.0.0.1";
  o.Port = port;
  o.AppID = "1001";
  o.AuthKey = "key";
  auto [inst, err] = Instance::NewInstance(o);
  EXPECT_FALSE(err) << err.Text();
  return inst;
}

TEST(GuardRaceTest, WaitingReconnectionHoldsBackNewCalls) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::vector<std::string> seen;  // "arg@conn" in arrival order
  Service svc([&](int conn, const Call& c) {
    std::string arg = Arg(c);
    std::unique_lock lock(mu);
    seen.push_back(arg + "@" + std::to_string(conn));
    cv.notify_all();
    if (arg == "held") cv.wait(lock, [&] { return release; });
    if (arg == "lost" && conn == 1) return testing::Failure("service stopped");
    return testing::Result(Value(arg + "@" + std::to_string(conn)));
  });
  auto inst = Build(svc.Port());
  ASSERT_TRUE(inst);
  auto call = [&](std::string arg) {
    return std::async(std::launch::async, [&inst, arg] { return inst->NewClient().Test(arg); });
  };
  auto arrived = [&](const std::string& what) {
    std::lock_guard lock(mu);
    return std::find(seen.begin(), seen.end(), what) != seen.end();
  };

  auto held = call("held");  // in flight on the first connection until released
  EXPECT_TRUE(Eventually([&] { return arrived("held@1"); }));
  auto lost = call("lost");  // told the service stopped: waits to reopen
  EXPECT_TRUE(Eventually([&] { return inst->ReconnectsWaiting() == 1; }));
  auto late = call("late");
  EXPECT_TRUE(Eventually([&] { return inst->GetConcurrent() == 3 || arrived("late@1"); }));
  EXPECT_FALSE(arrived("late@1")) << "a call went out while a reconnection waited";
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();

  EXPECT_EQ(held.get(), "held@1");
  EXPECT_EQ(lost.get(), "lost@2");
  EXPECT_EQ(late.get(), "late@2") << "the new call waits for the new connection";
  EXPECT_EQ(svc.Connections(), 2);
  EXPECT_EQ(inst->GetConcurrent(), 0);
}

// A reconnection held back by a call in flight is waited for only so long: the caller that
// lost the connection fails then, the call in flight still gets its answer, and the
// reconnection goes on to serve the calls after it.
TEST(GuardRaceTest, CallerGivesUpAtItsBoundTheReconnectionGoesOn) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false, heldArrived = false;
  Service svc([&](int conn, const Call& c) {
    std::string arg = Arg(c);
    std::unique_lock lock(mu);
    if (arg == "held") {
      heldArrived = true;
      cv.wait(lock, [&] { return release; });
    }
    if (arg == "lost" && conn == 1) return testing::Failure("service stopped");
    return testing::Result(Value(arg + "@" + std::to_string(conn)));
  });
  auto inst = Build(svc.Port(), 200);
  ASSERT_TRUE(inst);
  auto held = std::async(std::launch::async, [&] { return inst->NewClient().Test("held"); });
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return heldArrived;
  }));
  try {
    inst->NewClient().Test("lost");
    ADD_FAILURE() << "no failure";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "user service connection not reopened within 200 ms");
  }
  EXPECT_TRUE(Eventually([&] { return inst->ReconnectsWaiting() == 1; }))
      << "the reconnection ended with its caller";
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(held.get(), "held@1");
  EXPECT_EQ(inst->NewClient().Test("late"), "late@2");
  EXPECT_EQ(svc.Connections(), 2);
}

TEST(GuardRaceTest, SeveralCallersThroughRepeatedReconnections) {
  constexpr int kCallers = 6, kCalls = 30;
  std::atomic<int> onFirst{0};
  // The first connection stops answering after a while; every later one is sound.
  Service svc([&](int conn, const Call& c) {
    if (conn == 1 && ++onFirst > 20) return testing::Failure("service stopped");
    return testing::Result(Value(Arg(c)));
  });
  auto inst = Build(svc.Port());
  ASSERT_TRUE(inst);
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kCallers; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        std::string arg = std::to_string(t) + "/" + std::to_string(i);
        try {
          if (inst->NewClient().Test(arg) != arg) ++wrong;
        } catch (const std::exception& e) {
          ADD_FAILURE() << arg << ": " << e.what();
        }
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_GE(svc.Connections(), 2);
  EXPECT_EQ(inst->GetConcurrent(), 0);
  EXPECT_LE(inst->GetMaxConcurrent(), kCallers);
}

}  // namespace
}  // namespace procurat::patron
