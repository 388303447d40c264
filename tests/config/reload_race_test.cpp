// Readers on several threads while another thread re-reads the file and sets overrides.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "config/settings.h"
#include "support/temp_dir.h"

namespace procurat::config {
namespace {

TEST(ReloadRaceTest, ReadersSeeWholeValuesDuringReloads) {
  testing::TempDir dir;
  // The files differ in both values under test, so a reader must see one file's value or the
  // other's; anything else is a torn read.
  std::string a = dir.Write("a.yaml", "mysqlext: {addr: 'a:1', maxopen: 1}\nlog: {level: 1}\n");
  std::string b = dir.Write("b.yaml", "mysqlext: {addr: 'b:2', maxopen: 2}\nlog: {level: 2}\n");
  Settings s;
  s.SetAutomaticEnv(true);
  ASSERT_FALSE(s.ReadFile(a));

  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        std::string addr = s.GetString("mysqlext.addr");
        int64_t n = s.GetInt("log.level");
        // Address and level come from separate calls, and a reload may fall between them. Each is
        // therefore checked alone, and a pair from different files is no error.
        if (addr != "a:1" && addr != "b:2") bad++;
        if (n != 1 && n != 2) bad++;
        auto sec = s.Section("mysqlext");
        if (!sec || sec->size() != 2) bad++;
        // The result is ignored; the call only adds another kind of read to the race.
        s.SectionEntries("mysqlext");
      }
    });
  }
  for (int i = 0; i < 300; ++i) {
    ASSERT_FALSE(s.ReadFile(i % 2 ? a : b));
    s.SetOverride("port", std::to_string(i));
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  // Overrides survive the reloads, so the last one set, 299, is still there.
  EXPECT_EQ(s.GetInt("port"), 299);
}

}  // namespace
}  // namespace procurat::config
