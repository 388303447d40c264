// The day's log file cannot be written (here a FIFO nobody reads, so the writer blocks in
// its open): once the queue is full, a request's thread drops its lines and goes on, and
// what was queued reaches the file in order once it can be written again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "io/console_log.h"
#include "log/service_log.h"
#include "log/service_log_detail.h"
#include "support/numbered_lines.h"
#include "support/one_thread.h"
#include "support/temp_dir.h"

namespace procurat::slog {
namespace {

constexpr int kLines = 150;

TEST(LogStallTest, BlockedLogFileNeverHoldsARequestThread) {
  ::signal(SIGPIPE, SIG_IGN);
  testing::TempDir dir;
  auto now = std::chrono::system_clock::now();
  detail::SetClock([now] { return now; });
  std::string path = detail::FileNameFor(dir.Path(), "stall", now);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  Init(dir.Path(), "stall", 0, true);
  uint64_t before = console::Dropped(console::Sink::LogFile);

  std::vector<std::string> order;
  testing::OneThread one;
  one.Spawn([&] {
    for (int i = 0; i < kLines; ++i) SLOG_ERRORF("entry {}", i);
    order.push_back("logging request");
  });
  one.Spawn([&] { order.push_back("quiet request"); });
  std::string got;
  std::thread reader;
  auto startReader = [&] {
    reader = std::thread([&] {
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      char buf[65536];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
      ::close(fd);
    });
  };
  bool ran = one.Run(startReader);
  EXPECT_TRUE(ran) << "the logging coroutine held its thread";
  EXPECT_EQ(order, (std::vector<std::string>{"logging request", "quiet request"}));
  uint64_t dropped = console::Dropped(console::Sink::LogFile) - before;
  EXPECT_GT(dropped, 0u);

  if (ran) startReader();
  Flush();
  // The writer leaves the FIFO (the reader then sees its end) for a file of another name.
  Init(dir.Path(), "after", 0, true);
  SLOG_ERROR("moved on");
  Flush();
  reader.join();
  detail::SetClock({});

  // In their order; a gap only where a line found the queue full.
  auto lines = testing::ReadNumberedLines(got, "entry");
  EXPECT_TRUE(lines.ordered) << lines.stray;
  EXPECT_EQ(static_cast<uint64_t>(lines.count) + dropped, static_cast<uint64_t>(kLines));
}

}  // namespace
}  // namespace procurat::slog
