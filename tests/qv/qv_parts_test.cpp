// The named lock against the real MariaDB, and how grant outcomes are told apart against the
// prop server stand-in.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "api/prop_migration/named_lock.h"
#include "prop/client.h"
#include "prop/op_data.h"
#include "stand_in.h"
#include "support/support.h"
#include "test_support.h"
#include "user.pb.h"

namespace procurat::api::prop_migration {
namespace {

using namespace std::chrono_literals;
using Status = NamedLock::Status;

class NamedLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opts = testsupport::TestDbOptions("procurat_ext");
    if (!opts) GTEST_SKIP() << "no test database (PROCURAT_TEST_DB_PORT)";
    db = db::Database::Open(*opts).first;
    other = db::Database::Open(*opts).first;
    ASSERT_TRUE(db && other);
  }
  // The lock's state as another session sees it: "1" free, "0" taken.
  std::string IsFree(const std::string& name) {
    db::Rows rows;
    EXPECT_FALSE(other->QueryParams("SELECT IS_FREE_LOCK(?)", {name}, rows));
    return rows.rows.empty() ? "" : rows.rows[0][0].value_or("NULL");
  }
  std::shared_ptr<db::Database> db, other;
};

TEST_F(NamedLockTest, HeldAcrossSessionsUntilReleased) {
  const std::string name = MigrationLockName("qvtest", 1);
  auto [held, status] = NamedLock::Take(*db, name, 10s, 0);
  ASSERT_EQ(status, Status::Held);
  EXPECT_EQ(IsFree(name), "0");

  // Another instance of the service: its own connection, refused within its wait.
  {
    auto [session, err] = other->Acquire();
    ASSERT_FALSE(err);
    db::Rows rows;
    ASSERT_FALSE(session->QueryParams("SELECT GET_LOCK(?, 0)", {name}, rows));
    EXPECT_EQ(rows.rows[0][0].value_or("NULL"), "0");
  }
  held.reset();
  EXPECT_EQ(IsFree(name), "1");

  // And the other way round: held elsewhere, this one answers busy.
  auto [session, err] = other->Acquire();
  ASSERT_FALSE(err);
  db::Rows rows;
  ASSERT_FALSE(session->QueryParams("SELECT GET_LOCK(?, 0)", {name}, rows));
  auto [none, busy] = NamedLock::Take(*db, name, 1s, 0);
  EXPECT_EQ(busy, Status::Busy);
  EXPECT_FALSE(none);
  ASSERT_FALSE(session->QueryParams("SELECT RELEASE_LOCK(?)", {name}, rows));
  EXPECT_EQ(NamedLock::Take(*db, name, 1s, 0).second, Status::Held);
}

TEST_F(NamedLockTest, SameProcessWaitersQueueWithoutAConnectionEach) {
  const std::string name = MigrationLockName("qvtest", 2);
  auto first = NamedLock::Take(*db, name, 10s, 0).first;
  ASSERT_TRUE(first);
  std::atomic<int> held{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      auto [lock, status] = NamedLock::Take(*db, name, 60s, 0);
      if (status == Status::Held) ++held;
    });
  }
  // The waiters queue inside the process: the pool keeps the one session it lent out.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(db->Stats().open - db->Stats().idle, 1);
  first.reset();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(held.load(), 4);
  EXPECT_EQ(IsFree(name), "1");
}

TEST_F(NamedLockTest, BoundedSessions) {
  auto a = NamedLock::Take(*db, MigrationLockName("qvtest", 3), 10s, 1).first;
  ASSERT_TRUE(a);
  // One session allowed and taken: another name waits for it, here in vain.
  EXPECT_EQ(NamedLock::Take(*db, MigrationLockName("qvtest", 4), 300ms, 1).second, Status::Busy);
  a.reset();
  EXPECT_EQ(NamedLock::Take(*db, MigrationLockName("qvtest", 4), 10s, 1).second, Status::Held);

  // A pool of one connection cannot lend it for a lock.
  Error err;
  EXPECT_EQ(NamedLock::Take(*db, "x", 10s, -1, &err).second, Status::Failed);
  EXPECT_TRUE(err);
}

TEST_F(NamedLockTest, DatabaseErrorIsAFailure) {
  // A pool whose account is gone: its only connection is cut and no new one is let in.
  auto opts = *testsupport::TestDbOptions("procurat_ext");
  auto admin = [&](const std::string& sql) { ASSERT_FALSE(testsupport::RunSql(opts, sql)); };
  admin(
      "DROP USER IF EXISTS 'qvgone'@'127.0.0.1'; CREATE USER 'qvgone'@'127.0.0.1' "
      "IDENTIFIED BY 'pw'");
  db::PoolOptions gone = opts;
  gone.user = "qvgone";
  gone.password = "pw";
  gone.schema = "";
  auto pool = db::Database::Open(gone).first;
  ASSERT_TRUE(pool);
  admin("DROP USER 'qvgone'@'127.0.0.1'");
  db::Rows rows;
  ASSERT_FALSE(other->QueryParams(
      "SELECT id FROM information_schema.processlist WHERE user = 'qvgone'", {}, rows));
  for (const auto& r : rows.rows) admin("KILL " + r[0].value_or("0"));
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    db::Rows left;
    EXPECT_FALSE(other->QueryParams(
        "SELECT COUNT(*) FROM information_schema.processlist WHERE user = 'qvgone'", {}, left));
    return left.rows[0][0].value_or("") == "0";
  }));
  Error err;
  EXPECT_EQ(NamedLock::Take(*pool, MigrationLockName("qvtest", 5), 10s, 0, &err).second,
            Status::Failed);
  EXPECT_TRUE(err);
}

// --- Grant outcomes ---------------------------------------------------------------------

class GrantOutcomeTest : public ::testing::Test {
 protected:
  void SetUp() override { Connect(); }
  void TearDown() override {
    prop::SetCurrentClient(nullptr);
    if (client) client->Close();
  }
  void Connect() {
    prop::Config cfg;
    cfg.Addr = server.Addr();
    cfg.RequestTimeout = 1;
    auto [c, err] = prop::Client::NewClient(io.ioc, cfg);
    ASSERT_FALSE(err) << err.Text();
    client = c;
    prop::SetCurrentClient(c);
  }
  prop::GrantOutcome Grant() {
    pb::User u;
    u.set_id(77);
    return prop::OutcomeOf(prop::OpDataXXResult(u, "sgsyncprop", {{258, 5}}, {}, 0));
  }

  prop::testing::LogScope quiet;
  prop::testing::IoThreads io;
  prop::testing::PropStandIn server;
  std::shared_ptr<prop::Client> client;
};

TEST_F(GrantOutcomeTest, ServerVerdicts) {
  struct Case {
    int code;
    prop::GrantOutcome want;
  };
  const Case cases[] = {
      {0, prop::GrantOutcome::Applied},    {7, prop::GrantOutcome::Applied},
      {1, prop::GrantOutcome::NotApplied}, {3, prop::GrantOutcome::NotApplied},
      {9, prop::GrantOutcome::NotApplied},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(server.Command("code default " + std::to_string(c.code)), "ok");
    EXPECT_EQ(Grant(), c.want) << "code " << c.code;
  }
}

TEST_F(GrantOutcomeTest, NeverSentIsNotAppliedAndNoAnswerIsUnknown) {
  // Silence: the request went out, the server may have applied it.
  ASSERT_EQ(server.Command("silent on"), "ok");
  EXPECT_EQ(Grant(), prop::GrantOutcome::Unknown);
  ASSERT_EQ(server.Command("silent off"), "ok");

  // The connection drops after the request reached the server.
  ASSERT_EQ(server.Command("close-after 1"), "ok");
  EXPECT_EQ(Grant(), prop::GrantOutcome::Unknown);
  // While it reconnects, nothing is sent.
  ASSERT_TRUE(client->IsClosed());
  EXPECT_EQ(Grant(), prop::GrantOutcome::NotApplied);

  // A client closed by its owner sends nothing.
  client->Close();
  EXPECT_EQ(Grant(), prop::GrantOutcome::NotApplied);

  // No client at all.
  prop::SetCurrentClient(nullptr);
  EXPECT_EQ(Grant(), prop::GrantOutcome::NotApplied);
}

}  // namespace
}  // namespace procurat::api::prop_migration
