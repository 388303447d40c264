#include <gtest/gtest.h>
#include <stdio.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "config/settings.h"
#include "support/env_and_counter.h"
#include "support/temp_dir.h"

namespace procurat::config {
namespace {

using testing::Counter;

TEST(FileWatcherTest, SeesWritesReplacementsAndNewFiles) {
  testing::TempDir dir;
  std::string path = dir.Write("procurat.yaml", "port: 1\n");
  Counter counter;
  FileWatcher w;
  ASSERT_FALSE(w.Start(path, [&] { counter.Hit(); }));

  dir.Write("procurat.yaml", "port: 2\n");  // written in place
  ASSERT_TRUE(counter.WaitFor(1));

  // An editor's save: a new file renamed over the old one.
  std::string tmp = dir.Write(".procurat.yaml.swp", "port: 3\n");
  ASSERT_EQ(::rename(tmp.c_str(), path.c_str()), 0);
  ASSERT_TRUE(counter.WaitFor(2));

  // Removed, then created anew.
  ASSERT_EQ(::remove(path.c_str()), 0);
  dir.Write("procurat.yaml", "port: 4\n");
  ASSERT_TRUE(counter.WaitFor(3));

  w.Stop();
  int afterStop = counter.Count();
  w.Stop();  // a second stop is harmless
  // A watcher started now sees the next two saves; had the stopped one kept running, its
  // callback for the first would have come by the time the second is seen.
  Counter witness;
  FileWatcher other;
  ASSERT_FALSE(other.Start(path, [&] { witness.Hit(); }));
  dir.Write("procurat.yaml", "port: 5\n");
  ASSERT_TRUE(witness.WaitFor(1));
  dir.Write("procurat.yaml", "port: 6\n");
  ASSERT_TRUE(witness.WaitFor(2));
  EXPECT_EQ(counter.Count(), afterStop);
}

TEST(FileWatcherTest, CallbackSeesTheFinishedSave) {
  testing::TempDir dir;
  std::string path = dir.Write("procurat.yaml", "port: 1\n");
  std::vector<std::string> seen;
  std::mutex mu;
  Counter counter;
  FileWatcher w;
  ASSERT_FALSE(w.Start(path, [&] {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    {
      std::lock_guard lock(mu);
      seen.push_back(line);
    }
    counter.Hit();
  }));
  // Other files in the directory first; the one callback reads the final content.
  dir.Write("other.yaml", "x");
  dir.Write("procurat.yaml.bak", "y");
  dir.Write("procurat.yaml", "port: 9\n");
  ASSERT_TRUE(counter.WaitFor(1));
  w.Stop();
  std::lock_guard lock(mu);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), "port: 9");
}

TEST(FileWatcherTest, MissingDirectoryIsAnError) {
  FileWatcher w;
  EXPECT_TRUE(w.Start("/nonexistent-dir-for-procurat/procurat.yaml", [] {}));
}

TEST(FileWatcherTest, ReloadThroughSettings) {
  testing::TempDir dir;
  std::string path = dir.Write("procurat.yaml", "log: {level: 1}\n");
  Settings s;
  ASSERT_FALSE(s.ReadFile(path));
  Counter counter;
  FileWatcher w;
  ASSERT_FALSE(w.Start(path, [&] {
    s.ReadFile(path);
    counter.Hit();
  }));
  dir.Write("procurat.yaml", "log: {level: 3}\n");
  ASSERT_TRUE(counter.WaitFor(1));
  EXPECT_EQ(s.GetInt("log.level"), 3);
}

}  // namespace
}  // namespace procurat::config
