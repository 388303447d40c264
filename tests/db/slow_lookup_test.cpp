// A database host whose name resolves slowly: the lookup of a request's new connection must
// not hold its I/O thread.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/database.h"
#include "io/coro.h"
#include "support/one_thread.h"
#include "support/slow_names.h"
#include "support/support.h"

namespace procurat::db {
namespace {

TEST(SlowLookupTest, NewConnectionsLookupDoesNotHoldTheThread) {
  auto opts = testsupport::TestDbOptions("");
  if (!opts) GTEST_SKIP() << "no test database (PROCURAT_TEST_DB_PORT)";
  auto [db, err] = Database::Open(*opts);
  ASSERT_FALSE(err) << err.Text();
  PoolOptions slow = *opts;
  slow.host = "db.slow.test";
  std::vector<std::string> order;
  testing::OneThread one;
  one.Spawn([&] {
    auto [sdb, e] = Database::Open(slow);
    Rows rows;
    if (!e) e = sdb->QueryParams("SELECT 'through the slow name'", {}, rows);
    order.push_back(e ? "slow: " + e.Text() : "slow: " + rows.rows.at(0).at(0).value_or("NULL"));
  });
  one.Spawn([&] {
    // Runs while the other waits for its lookup, on the same thread.
    while (testing::SlowLookups() == 0) co::SleepFor(std::chrono::milliseconds(1));
    Rows rows;
    Error e = db->QueryParams("SELECT 'quick'", {}, rows);
    order.push_back(e ? "quick: " + e.Text() : "quick: " + rows.rows.at(0).at(0).value_or("NULL"));
    testing::OpenSlowNames();
  });
  EXPECT_TRUE(one.Run(testing::OpenSlowNames)) << "the lookup held the thread";
  EXPECT_EQ(order, (std::vector<std::string>{"quick: quick", "slow: through the slow name"}));
}

}  // namespace
}  // namespace procurat::db
