// The user service's host name resolves slowly: a request coroutine that reconnects must not
// hold its I/O thread on the lookup.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "io/coro.h"
#include "patron/fullduplex_tcp_client.h"
#include "support/one_thread.h"
#include "support/slow_names.h"

namespace procurat::patron {
namespace {

// A port that takes connections (the kernel completes them; nobody needs to accept).
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len);
    ::listen(fd_, 16);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd_); }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(SlowLookupTest, ReconnectionLooksUpBesideTheThread) {
  Listener peer;
  FullDuplexTCPClient client({"tcp://users.slow.test:" + std::to_string(peer.Port())});
  std::vector<std::string> order;
  testing::OneThread one;
  one.Spawn([&] {
    Error e = client.Init();
    order.push_back(e ? "init: " + e.Text() : "init: connected");
  });
  one.Spawn([&] {
    while (testing::SlowLookups() == 0) co::SleepFor(std::chrono::milliseconds(1));
    order.push_back("beside");
    testing::OpenSlowNames();
  });
  EXPECT_TRUE(one.Run(testing::OpenSlowNames)) << "the lookup held the thread";
  EXPECT_EQ(order, (std::vector<std::string>{"beside", "init: connected"}));
  EXPECT_EQ(client.Generation(), 1u);
}

// Lookups of .slow.test names wait again until the gate is opened.
void CloseSlowNames() {
  auto& s = testing::TheSlowNames();
  std::lock_guard lock(s.mu);
  s.open = false;
}

// Lets the lookups held at the gate finish before the next case.
struct GateOpenedAtEnd {
  ~GateOpenedAtEnd() {
    testing::OpenSlowNames();
    for (int i = 0; i < 2000 && co::NameLookupsUnderWay() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
};

// A name server that stops answering does not keep the transport from its peer: the
// address that worked last is used.
TEST(SlowLookupTest, HangingNameServerReconnectsToTheLastGoodAddress) {
  GateOpenedAtEnd cleanup;
  Listener peer;
  FullDuplexTCPClient client({"tcp://users.slow.test:" + std::to_string(peer.Port())});
  testing::OpenSlowNames();
  ASSERT_FALSE(client.Init());
  CloseSlowNames();
  Error again = client.Init();
  EXPECT_FALSE(again) << again.Text();
  EXPECT_EQ(client.Generation(), 2u);
}

// Callers asking for a name while its lookup runs share it; names beyond the bound are
// refused at once rather than given a thread each.
TEST(SlowLookupTest, LookupsAreSharedAndBounded) {
  GateOpenedAtEnd cleanup;
  CloseSlowNames();
  const int before = testing::SlowLookups();
  auto soon = [] { return co::Clock::now() + std::chrono::milliseconds(20); };
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < co::kMaxNameLookups; ++i) {
      auto [addrs, err] = co::ResolveHost("n" + std::to_string(i) + ".slow.test", soon());
      EXPECT_EQ(err, "i/o timeout");
    }
  }
  EXPECT_EQ(co::NameLookupsUnderWay(), co::kMaxNameLookups);
  auto [none, refused] = co::ResolveHost("one-more.slow.test", soon());
  EXPECT_EQ(refused, "too many name lookups under way");
  testing::OpenSlowNames();
  for (int i = 0; i < 2000 && co::NameLookupsUnderWay() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(testing::SlowLookups() - before, static_cast<int>(co::kMaxNameLookups))
      << "each name looked up once";
}

}  // namespace
}  // namespace procurat::patron
