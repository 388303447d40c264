// Many request threads on one small pool while the process-wide handle is swapped.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "db/database.h"
#include "support/support.h"

namespace procurat::db {
namespace {

// Six workers run 40 rounds each while the main thread replaces the handle five times, each time
// with a new pool limited to three connections. Failures are counted in an atomic and checked once
// after the join.
TEST(PoolRaceTest, ThreadsShareLimitedPoolAcrossHandleSwaps) {
  auto opts = testsupport::TestDbOptions("");
  if (!opts) GTEST_SKIP() << "no test database (PROCURAT_TEST_DB_PORT)";
  opts->maxOpen = 3;
  auto open = [&] {
    auto [db, err] = Database::Open(*opts);
    EXPECT_FALSE(err) << err.Text();
    return db;
  };
  Set(Handle::Ext, open());

  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 6; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        // This copy keeps the round's pool alive if a swap replaces the handle meanwhile.
        auto db = MySQLExt();
        Rows rows;
        if (i % 5 == 0) {
          auto [s, err] = db->Acquire();
          if (err || s->QueryParams("SELECT ?", {int64_t{i}}, rows)) ++failures;
        } else if (db->Query("SELECT ? + ?", rows, t, i) || rows.rows.size() != 1 ||
                   rows.rows[0][0] != std::to_string(t + i)) {
          ++failures;
        }
        // The limit holds per pool; old and new pools together may exceed three.
        if (db->Stats().open > 3) ++failures;
      }
    });
  }
  for (int swap = 0; swap < 5; ++swap) Set(Handle::Ext, open());
  for (auto& w : workers) w.join();
  EXPECT_EQ(failures.load(), 0);
  // Cleared only after the join, since workers use the handle without a null check.
  Set(Handle::Ext, nullptr);
}

}  // namespace
}  // namespace procurat::db
