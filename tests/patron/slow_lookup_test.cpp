// The user service's host name resolves slowly: a request coroutine that reconnects must not
// hold its I/O thread on the lookup.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/coro.h"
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

}  // namespace
}  // namespace procurat::patron
