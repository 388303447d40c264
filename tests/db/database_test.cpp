// Database handles against a real MariaDB: statements, mapping, pooling, broken connections.
#include "db/database.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <future>
#include <map>
#include <optional>
#include <thread>

#include "io/coro.h"
#include "io/coro_spawn.h"
#include "obs/service_metrics.h"
#include "support/one_thread.h"
#include "support/support.h"

namespace procurat::db {
namespace {

using testsupport::RunSql;
using testsupport::WaitUntil;

constexpr char kSchema[] = "procurat_dbtest";

// Runs f as a request coroutine on an io_context of its own (run by the calling thread) and
// returns its result: the database calls inside take the non-blocking road.
template <typename F>
auto InRequestCoroutine(F f) {
  boost::asio::io_context io;
  std::optional<decltype(f())> out;
  co::Spawn(boost::asio::make_strand(io), [&] {
    EXPECT_TRUE(co::InCoroutine());
    out.emplace(f());
  });
  io.run();
  return std::move(*out);
}

class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opts = testsupport::TestDbOptions(kSchema);
    if (!opts) GTEST_SKIP() << "no test database (PROCURAT_TEST_DB_PORT)";
    opts_ = *opts;
    ASSERT_FALSE(testsupport::EnsureSchema(opts_));
    db_ = OpenDb(0);
  }

  std::shared_ptr<Database> OpenDb(int maxOpen) {
    PoolOptions o = opts_;
    o.maxOpen = maxOpen;
    auto [db, err] = Database::Open(o);
    EXPECT_FALSE(err) << err.Text();
    return db;
  }

  // One column of one row as text ("NULL" for NULL).
  template <typename D, typename... A>
  static std::string Scalar(D& db, std::string_view sql, A&&... args) {
    Rows rows;
    Error e = db.QueryParams(sql, {ToParam(std::forward<A>(args))...}, rows);
    EXPECT_FALSE(e) << e.Text();
    if (e || rows.rows.empty() || rows.rows[0].empty()) return "<none>";
    return rows.rows[0][0].value_or("NULL");
  }

  // The server thread id of the statement waiting for the named lock (named in its text).
  std::string WaiterFor(const std::string& lock) {
    std::string id;
    WaitUntil([&] {
      Rows rows;
      db_->Query(
          "SELECT ID FROM information_schema.PROCESSLIST WHERE STATE = 'User lock' AND INFO "
          "LIKE CONCAT('%', ?, '%')",
          rows, lock);
      if (rows.rows.empty()) return false;
      id = rows.rows[0][0].value_or("");
      return true;
    });
    return id;
  }

  // Runs `statement` on a pool of one connection while another session holds the lock it
  // waits for (the lock is named in the statement's text), kills the waiting connection,
  // and then releases the lock: a repeated statement gets it.
  template <typename F>
  auto CutOffWhileWaiting(const std::string& lock, F statement) {
    auto holderDb = OpenDb(0);
    auto [holder, err] = holderDb->Acquire();
    EXPECT_FALSE(err);
    EXPECT_EQ(Scalar(*holder, "SELECT GET_LOCK(?, 0)", lock), "1");
    auto db = OpenDb(1);
    auto running = std::async(std::launch::async, [&] { return statement(*db); });
    const std::string waiter = WaiterFor(lock);
    EXPECT_FALSE(waiter.empty());
    EXPECT_FALSE(RunSql(opts_, "KILL " + waiter));
    EXPECT_TRUE(WaitUntil([&] { return !Running(waiter); }));
    EXPECT_EQ(Scalar(*holder, "SELECT RELEASE_LOCK(?)", lock), "1");
    auto result = running.get();
    EXPECT_EQ(Scalar(*db, "SELECT 1"), "1") << "the pool recovers";
    return result;
  }

  bool Running(const std::string& threadId) {
    return Scalar(*db_, "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = ?",
                  threadId) != "0";
  }

  PoolOptions opts_;
  std::shared_ptr<Database> db_;
};

struct Mapped {
  int64_t ClubId = 0;
  std::string Name;
  int32_t Card = 0;
  int64_t Total = 0;
  bool Open = false;
  double Ratio = 0;
  int8_t Small = 0;
  uint32_t Unsigned = 0;
  std::vector<uint8_t> Raw;
  int64_t Missing = 0;
  static constexpr auto kColumns = std::make_tuple(
      Col("club_id", &Mapped::ClubId), Col("name", &Mapped::Name), Col("card", &Mapped::Card),
      Col("total", &Mapped::Total), Col("open", &Mapped::Open), Col("ratio", &Mapped::Ratio),
      Col("small", &Mapped::Small), Col("unsigned_card", &Mapped::Unsigned),
      Col("raw", &Mapped::Raw), Col("missing", &Mapped::Missing));
};

TEST_F(DatabaseTest, Query2ConvertsServerValuesByFieldType) {
  ASSERT_EQ("", RunSql(opts_, R"(
    CREATE OR REPLACE TABLE mapped (
      id INT AUTO_INCREMENT PRIMARY KEY, club_id BIGINT NULL, name VARCHAR(64) NULL,
      card INT NULL, total DECIMAL(10,2) NULL, open VARCHAR(8) NULL, ratio DOUBLE NULL,
      small INT NULL, raw VARBINARY(16) NULL, extra INT NULL);
    INSERT INTO mapped (club_id, name, card, total, open, ratio, small, raw, extra) VALUES
      (7, 'seven', 3, 12.00, '0', 0.5, 300, x'00ff', 1),
      (NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL),
      (-9, '亲友圈', 0, 1.50, 'false', -2.25, -1, '', 2);)")
                    .Text());

  std::vector<Mapped> list;
  Error e = db_->Query2(
      "SELECT club_id, name, card, total, open, ratio, small, raw, extra, "
      "card AS unsigned_card FROM mapped WHERE id >= ? ORDER BY id DESC",
      list, 1);
  ASSERT_FALSE(e) << e.Text();
  ASSERT_EQ(list.size(), 3u);

  EXPECT_EQ(list[0].ClubId, -9);  // row order is the result's order
  EXPECT_EQ(list[0].Name, "亲友圈");
  EXPECT_FALSE(list[0].Open);
  EXPECT_EQ(list[0].Ratio, -2.25);
  EXPECT_EQ(list[0].Small, -1);
  EXPECT_TRUE(list[0].Raw.empty());

  EXPECT_EQ(list[1].ClubId, 0);  // NULLs
  EXPECT_EQ(list[1].Name, "");
  EXPECT_FALSE(list[1].Open);
  EXPECT_EQ(list[1].Ratio, 0);
  EXPECT_TRUE(list[1].Raw.empty());

  EXPECT_EQ(list[2].ClubId, 7);
  EXPECT_EQ(list[2].Card, 3);
  EXPECT_EQ(list[2].Total, 0);  // "12.00" is not an integer
  EXPECT_TRUE(list[2].Open);    // "0" is not "false"
  EXPECT_EQ(list[2].Ratio, 0.5);
  EXPECT_EQ(list[2].Small, 44);  // 300 kept in 8 bits
  EXPECT_EQ(list[2].Unsigned, 0u);
  EXPECT_EQ(list[2].Raw, (std::vector<uint8_t>{0, 255}));
  EXPECT_EQ(list[2].Missing, 0);

  std::vector<Mapped> totals;
  ASSERT_FALSE(db_->Query2("SELECT SUM(total) AS card FROM mapped", totals));
  ASSERT_EQ(totals.size(), 1u);
  EXPECT_EQ(totals[0].Card, 0) << "13.50 must not parse as an integer";
  EXPECT_EQ(Scalar(*db_, "SELECT SUM(total) FROM mapped"), "13.50");

  // A failing query leaves the list as it was.
  std::vector<Mapped> kept(1);
  kept[0].Name = "kept";
  EXPECT_TRUE(db_->Query2("SELECT * FROM no_such_table", kept));
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].Name, "kept");
}

// Every statement is timed under its pool's name, and a failure counted by kind.
TEST_F(DatabaseTest, StatementsAreTimedAndFailuresCountedByKind) {
  PoolOptions o = opts_;
  o.name = "statement_metrics_test";
  auto [db, err] = Database::Open(o);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_FALSE(RunSql(opts_,
                      "DROP TABLE IF EXISTS stmt_kinds; CREATE TABLE stmt_kinds (id INT PRIMARY "
                      "KEY); INSERT INTO stmt_kinds VALUES (1)"));
  auto& m = metrics::Service();
  auto count = [&] { return m.dbStatementDuration.With({o.name}).Read().cumulative.back(); };
  auto errors = [&](const char* kind) { return m.dbStatementErrors.With({o.name, kind}).Value(); };
  struct Case {
    const char* sql;
    const char* kind;  // nullptr: succeeds
  };
  const Case cases[] = {
      {"SELECT 1", nullptr},
      {"INSERT INTO stmt_kinds VALUES (1)", "duplicate"},
      {"SELECT * FROM stmt_kinds_missing", "schema"},
      {"SELECT nope FROM stmt_kinds", "schema"},
      {"SELEKT 1", "other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    const uint64_t before = count();
    std::map<std::string, uint64_t> kinds;
    for (const char* k : metrics::kStatementErrorKinds) kinds[k] = errors(k);
    Rows rows;
    Error e = db->Query(c.sql, rows);
    EXPECT_EQ(static_cast<bool>(e), c.kind != nullptr) << e.Text();
    EXPECT_EQ(count(), before + 1);
    for (const char* k : metrics::kStatementErrorKinds) {
      EXPECT_EQ(errors(k) - kinds[k], c.kind && std::string(k) == c.kind ? 1u : 0u) << k;
    }
  }
}

TEST_F(DatabaseTest, ParametersAreBoundByType) {
  const std::string longText(100000, 'x');  // longer than any first fetch buffer
  struct Case {
    const char* name;
    Param in;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"int64 min", INT64_MIN, "-9223372036854775808"},
      {"uint64 max", UINT64_MAX, "18446744073709551615"},
      {"double", 0.25, "0.25"},
      {"bool", ToParam(true), "1"},
      {"null", nullptr, std::nullopt},
      {"quotes", std::string("it's \"x\"; DROP TABLE mapped; --"),
       "it's \"x\"; DROP TABLE mapped; --"},
      {"nul byte and utf8", std::string("a\0亲", 5), std::string("a\0亲", 5)},
      {"long text", longText, longText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rows rows;
    Error e = db_->QueryParams("SELECT ? AS v", {c.in}, rows);
    ASSERT_FALSE(e) << e.Text();
    ASSERT_EQ(rows.columns, std::vector<std::string>{"v"});
    ASSERT_EQ(rows.rows.size(), 1u);
    EXPECT_EQ(rows.rows[0][0], c.want);
  }
  // The count of markers and arguments must agree.
  Error e = db_->Exec("SELECT ?, ?", 1);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "sql: expected 2 arguments, got 1");
}

TEST_F(DatabaseTest, InsertAndUpdateReportIdsCountsAndErrors) {
  ASSERT_FALSE(RunSql(opts_, R"(
    CREATE OR REPLACE TABLE members (
      id BIGINT AUTO_INCREMENT PRIMARY KEY, uid BIGINT NOT NULL UNIQUE, name VARCHAR(32));)"));
  auto [id1, e1] = db_->Insert("INSERT INTO members(uid, name) VALUES (?, ?)", 100, "a");
  auto [id2, e2] = db_->Insert("INSERT INTO members(uid, name) VALUES (?, ?)", 200, "b");
  ASSERT_FALSE(e1) << e1.Text();
  ASSERT_FALSE(e2) << e2.Text();
  EXPECT_EQ(id1, 1);
  EXPECT_EQ(id2, 2);

  auto [dup, dupErr] = db_->Insert("INSERT INTO members(uid, name) VALUES (?, ?)", 100, "c");
  EXPECT_EQ(dup, -1);
  ASSERT_TRUE(dupErr);
  EXPECT_EQ(dupErr.Text().rfind("Error 1062 (23000): Duplicate entry '100'", 0), 0u)
      << dupErr.Text();
  // The server's answer: not written, and the number tells why.
  EXPECT_EQ(ErrorNumber(dupErr), 1062u);
  EXPECT_FALSE(OutcomeUnknown(dupErr));
  EXPECT_EQ(ErrorNumber(Error("extension database not open")), 0u);

  struct Case {
    const char* name;
    int64_t uid;
    const char* newName;
    int64_t want;
  };
  const Case cases[] = {
      {"no row", 999, "z", 0},
      {"one row", 200, "bb", 1},
      {"same value", 200, "bb", 0},  // rows changed, not rows matched
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [n, e] = db_->Update("UPDATE members SET name = ? WHERE uid = ?", c.newName, c.uid);
    EXPECT_FALSE(e) << e.Text();
    EXPECT_EQ(n, c.want);
  }
  auto [bad, badErr] = db_->Update("UPDATE members SET nope = 1");
  EXPECT_EQ(bad, -1);
  EXPECT_NE(badErr.Text().find("Error 1054"), std::string::npos) << badErr.Text();
}

TEST_F(DatabaseTest, SessionKeepsNamedLockOnItsConnection) {
  auto [holder, e1] = db_->Acquire();
  auto [other, e2] = db_->Acquire();
  ASSERT_FALSE(e1);
  ASSERT_FALSE(e2);
  const std::string lock = "procurat-dbtest-session";
  EXPECT_EQ(Scalar(*holder, "SELECT GET_LOCK(?, 0)", lock), "1");
  EXPECT_EQ(Scalar(*other, "SELECT GET_LOCK(?, 0)", lock), "0");
  EXPECT_EQ(Scalar(*other, "SELECT IS_USED_LOCK(?)", lock),
            Scalar(*holder, "SELECT CONNECTION_ID()"));
  EXPECT_EQ(Scalar(*holder, "SELECT RELEASE_LOCK(?)", lock), "1");
  EXPECT_EQ(Scalar(*other, "SELECT GET_LOCK(?, 0)", lock), "1");
  EXPECT_EQ(Scalar(*other, "SELECT RELEASE_LOCK(?)", lock), "1");
  holder.reset();
  other.reset();
  EXPECT_EQ(db_->Stats().open, 2);
  EXPECT_EQ(db_->Stats().idle, 2);
}

TEST_F(DatabaseTest, StatementsArePreparedOncePerConnection) {
  auto [s, err] = db_->Acquire();
  ASSERT_FALSE(err);
  auto prepares = [&s = s] {
    return Scalar(*s,
                  "SELECT VARIABLE_VALUE FROM information_schema.SESSION_STATUS "
                  "WHERE VARIABLE_NAME = 'COM_STMT_PREPARE'");
  };
  Scalar(*s, "SELECT ? + 1", 1);
  prepares();
  const std::string before = prepares();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Scalar(*s, "SELECT ? + 1", i), std::to_string(i + 1));
  EXPECT_EQ(prepares(), before);
  Scalar(*s, "SELECT ? + 2", 1);
  EXPECT_EQ(std::stoll(prepares()), std::stoll(before) + 1) << "a new text is prepared";
}

TEST_F(DatabaseTest, KilledIdleConnectionIsReplacedBeforeUse) {
  auto db = OpenDb(1);
  ASSERT_FALSE(db->Exec("DO ?", 1));  // prepared on the connection about to die
  const std::string first = Scalar(*db, "SELECT CONNECTION_ID()");
  ASSERT_FALSE(RunSql(opts_, "KILL " + first));
  // A write is never repeated once sent, so the dead connection must be noticed before.
  Error e = db->Exec("DO ?", 2);
  EXPECT_FALSE(e) << e.Text();
  const std::string second = Scalar(*db, "SELECT CONNECTION_ID()");
  EXPECT_NE(second, first);
  EXPECT_EQ(db->Stats().open, 1);
}

TEST_F(DatabaseTest, ReadCutOffMidwayIsRetriedOnFreshConnection) {
  for (bool coroutine : {false, true}) {
    SCOPED_TRACE(coroutine ? "in a request coroutine" : "on a thread");
    auto [e, rows] = CutOffWhileWaiting("procurat-dbtest-read", [&](Database& db) {
      auto read = [&] {
        Rows rows;
        Error e = db.Query("SELECT GET_LOCK('procurat-dbtest-read', 60)", rows);
        return std::make_pair(e, rows);
      };
      return coroutine ? InRequestCoroutine(read) : read();
    });
    ASSERT_FALSE(e) << e.Text();
    ASSERT_EQ(rows.rows.size(), 1u);
    EXPECT_EQ(rows.rows[0][0], "1");
  }
}

TEST_F(DatabaseTest, WriteCutOffMidwayIsNotRepeated) {
  ASSERT_FALSE(RunSql(opts_,
                      "CREATE OR REPLACE TABLE counter (n INT NOT NULL) ENGINE=InnoDB;"
                      "INSERT INTO counter VALUES (0);"));
  auto [n, e] = CutOffWhileWaiting("procurat-dbtest-write", [](Database& db) {
    return db.Update("UPDATE counter SET n = n + 1 WHERE GET_LOCK('procurat-dbtest-write', 60)");
  });
  EXPECT_EQ(n, -1);
  EXPECT_TRUE(e);
  // The caller cannot tell from the error whether it was written; it must read back.
  EXPECT_TRUE(OutcomeUnknown(e)) << e.Text();
  EXPECT_EQ(Scalar(*db_, "SELECT n FROM counter"), "0");
}

// A statement that loses a deadlock while it runs on its own in autocommit was rolled back
// whole: the pool runs it again and it applies once. Inside a session the caller gets 1213.
TEST_F(DatabaseTest, StatementThatLostADeadlockRunsAgainOnlyFromThePool) {
  struct Case {
    const char* name;
    bool pooled;
    const char* rows;  // "n of row 1,n of row 2" afterwards
  };
  const Case cases[] = {{"pooled", true, "11,11"}, {"session", false, "10,10"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(RunSql(opts_,
                        "CREATE OR REPLACE TABLE pair (id INT PRIMARY KEY, n INT NOT NULL) "
                        "ENGINE=InnoDB; INSERT INTO pair VALUES (1,0),(2,0);"
                        "CREATE OR REPLACE TABLE ballast (id INT PRIMARY KEY) ENGINE=InnoDB"));
    auto [holder, err] = db_->Acquire();
    ASSERT_FALSE(err);
    // The holder has written far more, so the server rolls the other statement back.
    ASSERT_FALSE(holder->ExecParams("BEGIN", {}));
    ASSERT_FALSE(holder->ExecParams("INSERT INTO ballast SELECT seq FROM seq_1_to_500", {}));
    ASSERT_FALSE(holder->ExecParams("UPDATE pair SET n = n + 10 WHERE id = 2", {}));
    // In key order: row 1 taken, then it waits for row 2.
    const std::string crossing = "UPDATE pair SET n = n + 1";
    // One connection: the statement runs on it whether pooled or in a session.
    auto other = OpenDb(1);
    const std::string waiter = Scalar(*other, "SELECT CONNECTION_ID()");
    std::unique_ptr<Database::Session> session;
    if (!c.pooled) session = other->Acquire().first;
    auto running = std::async(std::launch::async, [&] {
      ExecResult r;
      Error e =
          session ? session->ExecParams(crossing, {}, &r) : other->ExecParams(crossing, {}, &r);
      return std::make_pair(e, r.rowsAffected);
    });
    // The engine's own report, not its cached tables: the waiter's transaction waits for a lock.
    ASSERT_TRUE(WaitUntil([&] {
      Rows rows;
      if (db_->Query("SHOW ENGINE INNODB STATUS", rows) || rows.rows.empty()) return false;
      const std::string report = rows.rows[0].back().value_or("");
      size_t at = report.find("MariaDB thread id " + waiter + ",");
      size_t trx = report.rfind("---TRANSACTION", at);
      return at != std::string::npos && trx != std::string::npos &&
             report.substr(trx, at - trx).find("LOCK WAIT") != std::string::npos;
    }));
    ASSERT_FALSE(holder->ExecParams("UPDATE pair SET n = n + 10 WHERE id = 1", {}));
    ASSERT_FALSE(holder->ExecParams("COMMIT", {}));
    auto [e, affected] = running.get();
    if (c.pooled) {
      EXPECT_FALSE(e) << e.Text();
      EXPECT_EQ(affected, 2);
    } else {
      EXPECT_EQ(ErrorNumber(e), 1213u) << e.Text();
      EXPECT_FALSE(OutcomeUnknown(e));
    }
    EXPECT_EQ(Scalar(*db_, "SELECT GROUP_CONCAT(n ORDER BY id) FROM pair"), c.rows);
  }
}

TEST_F(DatabaseTest, BrokenSessionReportsErrorsInsteadOfReconnecting) {
  auto [s, err] = db_->Acquire();
  ASSERT_FALSE(err);
  ASSERT_FALSE(RunSql(opts_, "KILL " + Scalar(*s, "SELECT CONNECTION_ID()")));
  Rows rows;
  EXPECT_TRUE(s->QueryParams("SELECT 1", {}, rows));
  EXPECT_TRUE(s->QueryParams("SELECT 1", {}, rows));
  s.reset();
  EXPECT_EQ(Scalar(*db_, "SELECT 1"), "1");
}

TEST_F(DatabaseTest, OpenLimitMakesCallersWait) {
  auto db = OpenDb(2);
  auto [a, ea] = db->Acquire();
  auto [b, eb] = db->Acquire();
  ASSERT_FALSE(ea);
  ASSERT_FALSE(eb);
  auto third = std::async(std::launch::async, [&] { return Scalar(*db, "SELECT 3"); });
  ASSERT_TRUE(WaitUntil([&] { return db->Stats().waiting == 1; }));
  EXPECT_EQ(db->Stats().open, 2);
  a.reset();
  EXPECT_EQ(third.get(), "3");
  b.reset();
  EXPECT_EQ(db->Stats().open, 2);
}

TEST_F(DatabaseTest, HandlesSwapWhileOldOnesStayUsable) {
  auto old = OpenDb(0);
  Set(Handle::Ext, old);
  auto inFlight = MySQLExt();
  const std::string oldId = Scalar(*inFlight, "SELECT CONNECTION_ID()");
  Set(Handle::Ext, OpenDb(0));
  old.reset();
  EXPECT_NE(MySQLExt(), inFlight);
  EXPECT_EQ(Scalar(*inFlight, "SELECT 1"), "1");
  inFlight.reset();  // the last user: its connections close
  EXPECT_TRUE(WaitUntil([&] { return !Running(oldId); }));
  Set(Handle::Ext, nullptr);
  EXPECT_EQ(MySQLExt(), nullptr);
}

TEST_F(DatabaseTest, RegionsAreFoundByExactChannelName) {
  for (const auto& name : RegionChannels()) EXPECT_EQ(RegionByChannel(name), nullptr);
  SetRegion("faku", db_);
  SetRegion("nowhere", db_);
  EXPECT_EQ(RegionByChannel("faku"), db_);
  for (const char* other : {"Faku", "faku ", "nowhere", "", "huludao"})
    EXPECT_EQ(RegionByChannel(other), nullptr) << other;
  SetRegion("faku", nullptr);
  EXPECT_EQ(RegionByChannel("faku"), nullptr);
}

TEST_F(DatabaseTest, RequestCoroutinesGetTheSameResultsAsThreads) {
  const std::pair<const char*, std::vector<Param>> cases[] = {
      {"SELECT ? + 1", {int64_t{41}}},
      {"SELECT REPEAT('x', 10000), NULL, 'short'", {}},  // a value longer than its buffer
      {"WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 300) "
       "SELECT n, REPEAT('y', n) FROM r",
       {}},
      {"SELECT * FROM no_such_table", {}},
      {"SELECT ?, ?", {int64_t{1}}},  // wrong argument count
      {"SELEC 1", {}},
  };
  for (const auto& [sql, args] : cases) {
    SCOPED_TRACE(sql);
    Rows onThread;
    Error threadErr = db_->QueryParams(sql, args, onThread);
    auto [coroErr, inCoroutine] = InRequestCoroutine([&, &sql = sql, &args = args] {
      Rows rows;
      Error e = db_->QueryParams(sql, args, rows);
      return std::make_pair(e, rows);
    });
    EXPECT_EQ(coroErr.Text(), threadErr.Text());
    EXPECT_EQ(inCoroutine.columns, onThread.columns);
    EXPECT_EQ(inCoroutine.rows, onThread.rows);
  }
  auto [id, err] = InRequestCoroutine([&] {
    db_->Exec("CREATE OR REPLACE TABLE coro_ids (id INT AUTO_INCREMENT PRIMARY KEY, v INT)");
    db_->Insert("INSERT INTO coro_ids (v) VALUES (?)", 1);
    return db_->Insert("INSERT INTO coro_ids (v) VALUES (?)", 2);
  });
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(id, 2);
}

TEST_F(DatabaseTest, RequestCoroutinesReplaceAKilledIdleConnection) {
  auto db = OpenDb(1);
  const std::string first = Scalar(*db, "SELECT CONNECTION_ID()");
  ASSERT_FALSE(RunSql(opts_, "KILL " + first));
  Error e = InRequestCoroutine([&] { return db->Exec("DO ?", 2); });
  EXPECT_FALSE(e) << e.Text();
  EXPECT_NE(Scalar(*db, "SELECT CONNECTION_ID()"), first);
}

// One I/O thread, one connection: a coroutine waiting for the pool's only connection must
// leave the thread to the coroutine that holds it, or neither ever goes on.
TEST_F(DatabaseTest, CoroutineWaitingForTheOpenLimitLeavesTheThreadToTheHolder) {
  auto db = OpenDb(1);
  boost::asio::io_context io;
  auto strand = boost::asio::make_strand(io);
  std::string held, waited;
  co::Spawn(strand, [&] {
    auto [s, err] = db->Acquire();
    ASSERT_FALSE(err);
    co::SleepFor(std::chrono::milliseconds(50));  // the other one asks meanwhile
    held = Scalar(*s, "SELECT 'held'");
  });
  co::Spawn(strand, [&] { waited = Scalar(*db, "SELECT 'waited'"); });
  std::thread runner([&] { io.run(); });
  runner.join();
  EXPECT_EQ(held, "held");
  EXPECT_EQ(waited, "waited");
  EXPECT_EQ(db->Stats().open, 1);
}

// One I/O thread, one connection held until the waiter has given up: the wait for a free
// connection must end at its deadline, as a database error, and leave the pool whole.
TEST_F(DatabaseTest, WaitForAFreeConnectionEndsAtItsDeadline) {
  PoolOptions o = opts_;
  o.maxOpen = 1;
  o.waitTimeout = std::chrono::milliseconds(100);
  o.name = "waitdeadline";
  auto [db, err] = Database::Open(o);
  ASSERT_FALSE(err) << err.Text();
  auto& timeouts = metrics::Service().dbPoolWaitTimeouts.With({"waitdeadline"});
  uint64_t before = timeouts.Value();
  co::Event gaveUp;
  std::vector<std::string> order;
  testing::OneThread one;
  one.Spawn([&] {
    auto [s, e] = db->Acquire();
    ASSERT_FALSE(e);
    gaveUp.WaitFor(std::chrono::seconds(30));  // guard only: the waiter ends this
    order.push_back("holder " + Scalar(*s, "SELECT 'held'"));
  });
  one.Spawn([&] {
    Rows rows;
    Error e = db->QueryParams("SELECT 'waited'", {}, rows);
    order.push_back(e ? "waiter failed: " + e.Text() : "waiter served");
    gaveUp.Set();
  });
  ASSERT_TRUE(one.Run());
  ASSERT_EQ(order.size(), 2u);
  EXPECT_EQ(order[0], "waiter failed: pool waitdeadline: no connection free within 100 ms");
  EXPECT_EQ(order[1], "holder held");
  EXPECT_EQ(timeouts.Value() - before, 1u);
  EXPECT_EQ(db->Stats().waiting, 0);
  EXPECT_EQ(Scalar(*db, "SELECT 'after'"), "after");
  EXPECT_EQ(db->Stats().open, 1);
}

// A request's deadline ends each of its waits, whatever the pool's own limits allow: the
// wait for a free connection (pool wait 30 s) and a statement the server is slow to answer
// (no read time-out). Each fails as a database error and is counted by its step.
TEST_F(DatabaseTest, RequestDeadlineEndsThePoolWaitAndTheStatement) {
  PoolOptions o = opts_;
  o.maxOpen = 1;
  o.waitTimeout = std::chrono::seconds(30);
  o.readTimeout = o.writeTimeout = 0;
  o.name = "requestdeadline";
  auto [db, err] = Database::Open(o);
  ASSERT_FALSE(err) << err.Text();
  auto& deadlines = metrics::Service().requestDeadlines;
  const uint64_t poolBefore = deadlines.With({"db_pool"}).Value();
  const uint64_t stmtBefore = deadlines.With({"db_statement"}).Value();
  co::Event gaveUp;
  std::string waiter, slow;
  testing::OneThread one;
  one.Spawn([&] {
    auto [s, e] = db->Acquire();
    ASSERT_FALSE(e);
    gaveUp.WaitFor(std::chrono::seconds(30));  // guard only: the waiter ends this
  });
  one.Spawn([&] {
    co::DeadlineScope scope(co::Clock::now() + std::chrono::milliseconds(200));
    Rows rows;
    Error e = db->QueryParams("SELECT 'waited'", {}, rows);
    waiter = e ? e.Text() : "served";
    gaveUp.Set();
  });
  ASSERT_TRUE(one.Run());
  EXPECT_EQ(waiter, "pool requestdeadline: no connection free before the request's deadline");
  EXPECT_EQ(deadlines.With({"db_pool"}).Value() - poolBefore, 1u);

  testing::OneThread two;
  two.Spawn([&] {
    co::DeadlineScope scope(co::Clock::now() + std::chrono::milliseconds(300));
    Error e = db->Exec("DO SLEEP(20)");
    slow = e ? e.Text() : "served";
  });
  ASSERT_TRUE(two.Run());
  EXPECT_NE(slow.find("Error 2013"), std::string::npos) << slow;
  EXPECT_EQ(deadlines.With({"db_statement"}).Value() - stmtBefore, 1u);
  EXPECT_EQ(Scalar(*db, "SELECT 'after'"), "after");  // the pool replaced the connection
}

// The server ends a read half a second before the client's read time-out would: the read
// fails with the server's own error, and the connection stays in the pool.
TEST_F(DatabaseTest, ServerEndsAReadBeforeTheClientGivesUp) {
  PoolOptions o = opts_;
  o.maxOpen = 1;
  o.readTimeout = 1;
  auto [db, err] = Database::Open(o);
  ASSERT_FALSE(err) << err.Text();
  const std::string conn = Scalar(*db, "SELECT CONNECTION_ID()");
  Rows rows;
  // The server's error arrives where the rows would: it is reported as it is, not as an
  // error without a number.
  Error e = db->QueryParams("SELECT SLEEP(5)", {}, rows);
  EXPECT_EQ(ErrorNumber(e), 1969u) << e.Text();
  EXPECT_EQ(Scalar(*db, "SELECT CONNECTION_ID()"), conn);
}

}  // namespace
}  // namespace procurat::db
