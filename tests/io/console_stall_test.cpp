// A console stream whose reader stopped reading (a stalled log shipper, a slow journal)
// must not hold the thread that writes to it: the lines queue up to a bound and then are
// dropped and counted, and what was queued arrives once the reader reads again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "io/console_log.h"
#include "obs/service_metrics.h"
#include "support/numbered_lines.h"
#include "support/one_thread.h"

namespace procurat::console {
namespace {

constexpr int kLines = 3000;

// A pipe with no room left in it.
void Fill(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  std::string chunk(4096, 'x');
  while (::write(fd, chunk.data(), chunk.size()) > 0) {
  }
  ::fcntl(fd, F_SETFL, flags);
}

TEST(ConsoleStallTest, BlockedStreamNeverHoldsTheWritingThread) {
  struct Case {
    const char* name;
    int fd;
    Sink sink;
    std::function<void(int)> write;
  };
  const Case cases[] = {
      {"stdout", STDOUT_FILENO, Sink::Stdout, [](int i) { Outf("line {}", i); }},
      {"stderr", STDERR_FILENO, Sink::Stderr, [](int i) { Printf("line {}", i); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    Fill(p[1]);
    int saved = ::dup(c.fd);
    ::dup2(p[1], c.fd);
    ::close(p[1]);
    uint64_t before = Dropped(c.sink);
    uint64_t metricBefore = metrics::Service()
                                .linesDropped.With({c.sink == Sink::Stdout ? "stdout" : "stderr"})
                                .Value();

    std::vector<std::string> order;
    testing::OneThread one;
    one.Spawn([&] {
      for (int i = 0; i < kLines; ++i) c.write(i);
      order.push_back("writer");
    });
    one.Spawn([&] { order.push_back("quiet request"); });
    // Reading the pipe is what a held thread would need to go on.
    std::string got;
    std::thread reader;
    auto startReader = [&] {
      reader = std::thread([&, fd = p[0]] {
        char buf[65536];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
      });
    };
    bool ran = one.Run(startReader);
    EXPECT_TRUE(ran) << "the writing coroutine held its thread";
    EXPECT_EQ(order, (std::vector<std::string>{"writer", "quiet request"}));
    uint64_t dropped = Dropped(c.sink) - before;
    EXPECT_GT(dropped, 0u);
    EXPECT_EQ(metrics::Service()
                      .linesDropped.With({c.sink == Sink::Stdout ? "stdout" : "stderr"})
                      .Value() -
                  metricBefore,
              dropped);

    // The reader is back: the queued lines arrive, in order, and nothing else is lost.
    if (ran) startReader();
    EXPECT_TRUE(Drain(std::chrono::seconds(20)));
    ::dup2(saved, c.fd);
    ::close(saved);
    reader.join();
    ::close(p[0]);
    // In their order; a gap only where a line found the queue full.
    auto lines = testing::ReadNumberedLines(got.substr(got.find_first_not_of('x')), "line");
    EXPECT_TRUE(lines.ordered) << lines.stray;
    EXPECT_EQ(static_cast<uint64_t>(lines.count) + dropped, static_cast<uint64_t>(kLines));
  }
}

}  // namespace
}  // namespace procurat::console
