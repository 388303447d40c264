// No descriptor left for the watch of a request's statement (EMFILE on its duplicate).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <string>
#include <vector>

#include "db/database.h"
#include "support/one_thread.h"
#include "support/support.h"

namespace procurat::db {
namespace {

// No descriptor left for the watch of a request's statement: the statement pauses (leaving
// the thread to others, here the one that frees descriptors) instead of spinning on it.
TEST(DescriptorTest, StatementWithoutDescriptorsPausesUntilTheyAreBack) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' own checks need descriptors (run in the ThreadSanitizer build)";
#endif
  auto opts = testsupport::TestDbOptions("");
  if (!opts) GTEST_SKIP() << "no test database (PROCURAT_TEST_DB_PORT)";
  auto [db, err] = Database::Open(*opts);
  ASSERT_FALSE(err) << err.Text();
  auto scalar = [&](const char* sql) {
    Rows rows;
    Error e = db->QueryParams(sql, {}, rows);
    return e ? e.Text() : rows.rows.at(0).at(0).value_or("NULL");
  };
  ASSERT_EQ(scalar("SELECT 'warm'"), "warm");  // a pooled connection, no watch yet
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  rlimit low = saved;
  low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 4096);
  ::setrlimit(RLIMIT_NOFILE, &low);
  std::vector<int> filler;
  auto release = [&] {
    for (int fd : filler) ::close(fd);
    filler.clear();
  };
  std::vector<std::string> order;
  testing::OneThread one;
  // The server answers after a moment, so the statement must wait for its socket.
  one.Spawn([&] {
    order.push_back("statement " + scalar("SELECT 'served' FROM (SELECT SLEEP(0.05)) AS s"));
  });
  one.Spawn([&] {
    order.push_back("releaser");
    release();
  });
  // The I/O context's own descriptors (its reactor) exist before the last one is taken.
  boost::asio::steady_timer reactor(one.Io());
  for (int fd; (fd = ::fcntl(0, F_DUPFD_CLOEXEC, 0)) >= 0;) filler.push_back(fd);
  ASSERT_FALSE(filler.empty());
  bool ran = one.Run(release);
  release();
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_TRUE(ran);
  EXPECT_EQ(order, (std::vector<std::string>{"releaser", "statement served"}));
}

}  // namespace
}  // namespace procurat::db
