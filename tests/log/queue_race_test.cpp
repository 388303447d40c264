// Writers on several threads while the settings are applied again, as at a reload.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "log/service_log.h"
#include "support/temp_dir.h"

namespace procurat::slog {
namespace {

TEST(QueueRaceTest, LinesStayWholeAndNoneIsLost) {
  testing::TempDir dir;
  Init(dir.Path(), "race", 0, true);
  constexpr int kThreads = 4;
  constexpr int kLines = 300;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) SLOG_ERRORF("writer {} line {} end", t, i);
    });
  }
  // The writers are not joined yet, so these fifty identical reloads can overlap with lines being
  // queued.
  for (int i = 0; i < 50; ++i) Init(dir.Path(), "race", 0, true);
  for (auto& w : writers) w.join();
  Flush();

  // Two tallies tell a lost line from a doubled one: a loss lowers both, a double raises the count
  // but not the set. The key starts at "): writer ", where thread and line number make it unique,
  // so 4 * 300 = 1200 is expected of both.
  std::set<std::string> seen;
  int lines = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.Path())) {
    std::ifstream in(e.path());
    std::string line;
    while (std::getline(in, line)) {
      ++lines;
      auto pos = line.find("): writer ");
      ASSERT_NE(pos, std::string::npos) << line;
      // The find above has matched ten characters, so size() - 4 cannot wrap.
      ASSERT_EQ(line.substr(line.size() - 4), " end") << line;
      seen.insert(line.substr(pos));
    }
  }
  EXPECT_EQ(lines, kThreads * kLines);
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
  Init("../log", "logs", 2, false);
}

}  // namespace
}  // namespace procurat::slog
