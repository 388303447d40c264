// The migration claim against the real MariaDB, and how grant outcomes are told apart against the
// prop server stand-in.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <stdexcept>
#include <thread>
#include <vector>

#include "api/model/relation.h"
#include "api/prop_migration/claim.h"
#include "fault/failpoint.h"
#include "io/coro.h"
#include "io/coro_spawn.h"
#include "prop/client.h"
#include "prop/op_data.h"
#include "shell/claims_store.h"
#include "stand_in.h"
#include "support/support.h"
#include "test_support.h"
#include "user.pb.h"

namespace procurat::api::prop_migration {
namespace {

using namespace std::chrono_literals;

// A store that runs statements on the real one but can lose the answer of the next write,
// refuse it unsent, or report a certification conflict for it.
class FlakyStore : public ClaimStore {
 public:
  enum class Fault { None, LostAfterWrite, LostBeforeWrite, Conflict };
  explicit FlakyStore(std::shared_ptr<ClaimStore> real) : real_(std::move(real)) {}
  Error Write(std::string_view sql, const std::vector<db::Param>& args,
              int64_t* affected) override {
    Fault f = next.exchange(Fault::None);
    if (f == Fault::LostBeforeWrite) return Error(kLost);
    if (f == Fault::Conflict) {
      return Error(
          "Error 1213 (40001): Deadlock found when trying to get lock; try restarting "
          "transaction");
    }
    Error e = real_->Write(sql, args, affected);
    return f == Fault::LostAfterWrite ? Error(kLost) : e;
  }
  Error Read(std::string_view sql, const std::vector<db::Param>& args, db::Rows& rows) override {
    return real_->Read(sql, args, rows);
  }
  std::atomic<Fault> next{Fault::None};

 private:
  static constexpr char kLost[] = "Error 2013 (HY000): Lost connection to server during query";
  std::shared_ptr<ClaimStore> real_;
};

class ClaimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto o = testsupport::TestDbOptions("procurat_ext");
    if (!o) GTEST_SKIP() << "no test database (PROCURAT_TEST_DB_PORT)";
    opts = *o;
    db = db::Database::Open(opts).first;
    ASSERT_TRUE(db);
    store = DatabaseClaimStore(db, SyncWait::Auto);
    Sql("DELETE FROM qv_migration_claim WHERE channelname = 'qvclaim'");
    settings.lease = 10s;  // no renewal during a case unless it asks for one
    settings.poll = 20ms;
    settings.instance = "test";
  }
  void Sql(const std::string& sql) { ASSERT_FALSE(testsupport::RunSql(opts, sql)); }
  // A claim left by another owner: its lease over, or running for a minute.
  // Quiet: its last change an hour ago.
  void Row(int64_t partner, const std::string& state, bool leaseOver, bool quiet = false) {
    Sql("INSERT INTO qv_migration_claim(channelname,olduserid,userid,state,owner,lease_until,"
        "award,created_at,updated_at) VALUES ('qvclaim'," +
        std::to_string(partner) + ",5,'" + state + "','gone/1',NOW(3) " +
        (leaseOver ? "- INTERVAL 1 SECOND" : "+ INTERVAL 60 SECOND") + ",'map[258:6]',NOW(3)," +
        (quiet ? "NOW(3) - INTERVAL 1 HOUR" : "NOW(3)") + ")");
  }
  std::string State(int64_t partner) {
    auto [row, err] = ReadClaim(*store, "qvclaim", partner);
    EXPECT_FALSE(err) << err.Text();
    return row ? row->stateText + (row->owner == "gone/1" ? " (theirs)" : "") : "<none>";
  }
  std::pair<std::unique_ptr<Claim>, Claim::Status> Take(int64_t partner,
                                                        std::chrono::milliseconds wait = 0ms,
                                                        std::shared_ptr<ClaimStore> s = nullptr) {
    return Claim::Take(s ? s : store, "qvclaim", partner, 7, wait, settings);
  }

  db::PoolOptions opts;
  std::shared_ptr<db::Database> db;
  std::shared_ptr<ClaimStore> store;
  ClaimSettings settings;
};

TEST_F(ClaimTest, HeldUntilLetGoThenTakenWithItsState) {
  auto [first, status] = Take(1);
  ASSERT_EQ(status, Claim::Status::Held);
  EXPECT_EQ(first->State(), ClaimState::InProgress);
  EXPECT_EQ(Take(1, 200ms).second, Claim::Status::Busy);
  ASSERT_FALSE(first->GrantSent("map[258:6]", "00112233445566778899aabbccddeeff"));
  ASSERT_FALSE(first->Outcome(ClaimState::Granted));
  first.reset();  // let go without finishing: the state stays
  auto [second, again] = Take(1);
  ASSERT_EQ(again, Claim::Status::Held);
  EXPECT_EQ(second->State(), ClaimState::Granted);
  EXPECT_TRUE(second->GrantSent("map[258:6]", "ffeeddccbbaa99887766554433221100"));
  ASSERT_FALSE(second->Finish());
  EXPECT_EQ(State(1), "done");
}

TEST_F(ClaimTest, ExpiredLeasesAreTakenOverAndAGrantInFlightBecomesUnknown) {
  struct Case {
    const char* before;
    ClaimState after;
    bool inFlight;
  };
  const Case cases[] = {
      {"in_progress", ClaimState::InProgress, false}, {"grant_sent", ClaimState::Unknown, true},
      {"granted", ClaimState::Granted, false},        {"refused", ClaimState::Refused, false},
      {"unknown", ClaimState::Unknown, false},        {"done", ClaimState::Done, false},
  };
  int64_t partner = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    Row(++partner, c.before, false);
    EXPECT_EQ(Take(partner, 100ms).second, Claim::Status::Busy);
    Sql("UPDATE qv_migration_claim SET lease_until = NOW(3) - INTERVAL 1 SECOND WHERE olduserid "
        "= " +
        std::to_string(partner));
    auto [claim, status] = Take(partner);
    ASSERT_EQ(status, Claim::Status::Held);
    EXPECT_EQ(claim->State(), c.after);
    EXPECT_EQ(claim->FoundGrantInFlight(), c.inFlight);
    EXPECT_EQ(State(partner), std::string(StateName(c.after)));
    // A grant is sent only where none can have been made.
    bool grantable = c.after == ClaimState::InProgress || c.after == ClaimState::Refused;
    EXPECT_EQ(!claim->GrantSent("map[258:1]", "0123456789abcdef0123456789abcdef"), grantable);
    ASSERT_FALSE(claim->Finish());
    // A grant sent without a recorded answer stays unknown.
    EXPECT_EQ(State(partner), c.after == ClaimState::Unknown || grantable ? "unknown" : "done");
  }
  EXPECT_EQ(Take(12).first->Award(), "map[258:6]");  // the award in flight, for the log line
}

TEST_F(ClaimTest, OneWinnerAmongConcurrentContenders) {
  struct Case {
    const char* name;
    const char* before;  // "" no row
  };
  const Case cases[] = {{"no row yet", ""}, {"lease over", "grant_sent"}};
  int64_t partner = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++partner;
    if (*c.before) Row(partner, c.before, true);
    constexpr int kContenders = 8;
    std::vector<std::shared_ptr<ClaimStore>> stores;
    for (int i = 0; i < kContenders; ++i) {
      auto own = db::Database::Open(opts).first;
      ASSERT_TRUE(own);
      stores.push_back(DatabaseClaimStore(own, SyncWait::Auto));
    }
    std::vector<std::unique_ptr<Claim>> held(kContenders);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kContenders; ++i) {
      threads.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        held[i] = Take(partner, 0ms, stores[i]).first;
      });
    }
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::count_if(held.begin(), held.end(), [](const auto& h) { return h != nullptr; }),
              1);
  }
}

TEST_F(ClaimTest, LostAnswersAreReadBackAndConflictsRunAgain) {
  using Fault = FlakyStore::Fault;
  struct Case {
    const char* name;
    const char* before;  // "" no row; else a state whose lease is over
    Fault fault;
    bool recorded;  // whether grant_sent is in the row after the faulty write
  };
  const Case cases[] = {
      {"insert, answer lost", "", Fault::LostAfterWrite, true},
      {"insert, never sent", "", Fault::LostBeforeWrite, false},
      {"insert, conflict", "", Fault::Conflict, true},
      {"take-over, answer lost", "refused", Fault::LostAfterWrite, true},
      {"take-over, never sent", "refused", Fault::LostBeforeWrite, false},
      {"take-over, conflict", "in_progress", Fault::Conflict, true},
  };
  int64_t partner = 30;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++partner;
    if (*c.before) Row(partner, c.before, true);
    auto flaky = std::make_shared<FlakyStore>(store);
    flaky->next = c.fault;
    auto [claim, status] = Take(partner, 0ms, flaky);
    ASSERT_EQ(status, Claim::Status::Held);
    EXPECT_EQ(State(partner), *c.before ? c.before : "in_progress");
    // Not recorded means the grant must not go out; recorded must be known as such.
    flaky->next = c.fault;
    EXPECT_EQ(!claim->GrantSent("map[258:6]", "0123456789abcdef0123456789abcdef"), c.recorded);
    EXPECT_EQ(State(partner), c.recorded ? "grant_sent" : (*c.before ? c.before : "in_progress"));
  }
}

// Its lease ran out (a stalled process) and another request took the claim over: every
// further step of the first one is refused, so it neither grants nor writes.
TEST_F(ClaimTest, ClaimTakenOverElsewhereRefusesEveryStep) {
  auto [claim, status] = Take(45);
  ASSERT_EQ(status, Claim::Status::Held);
  Sql("UPDATE qv_migration_claim SET owner = 'gone/1' WHERE channelname = 'qvclaim' AND "
      "olduserid = 45");
  EXPECT_TRUE(claim->Renew());
  EXPECT_TRUE(claim->GrantSent("map[258:6]", "0123456789abcdef0123456789abcdef"));
  EXPECT_TRUE(claim->Finish());
  EXPECT_EQ(State(45), "in_progress (theirs)");
}

TEST_F(ClaimTest, LeaseRenewedWhileHeld) {
  settings.lease = 1500ms;
  // On a thread, and in a request coroutine whose one I/O thread the renewal shares.
  for (bool coroutine : {false, true}) {
    SCOPED_TRACE(coroutine ? "in a coroutine" : "on a thread");
    const int64_t partner = coroutine ? 41 : 40;
    auto held = [&] {
      auto [claim, status] = Take(partner);
      ASSERT_EQ(status, Claim::Status::Held);
      co::SleepFor(3500ms);  // more than two leases
      EXPECT_EQ(Take(partner).second, Claim::Status::Busy);
      ASSERT_FALSE(claim->Renew());
      ASSERT_FALSE(claim->Finish());
      EXPECT_EQ(Take(partner).second, Claim::Status::Held);
    };
    if (!coroutine) {
      held();
      continue;
    }
    boost::asio::io_context io(1);
    bool ended = false;
    co::Spawn(boost::asio::make_strand(io), [&] {
      held();
      ended = true;
    });
    io.run();
    EXPECT_TRUE(ended);
  }
}

// A request stuck past its own deadline stops renewing: its claim can be taken over after
// the lease, so the stuck migration shows to operators and to the next owner.
TEST_F(ClaimTest, RenewalEndsAtTheRequestsDeadline) {
  settings.lease = 1500ms;
  settings.renewUntil = std::chrono::steady_clock::now() + 1s;
  auto [claim, status] = Take(42);
  ASSERT_EQ(status, Claim::Status::Held);
  std::this_thread::sleep_for(3500ms);  // more than two leases
  EXPECT_EQ(Take(42).second, Claim::Status::Held);
  EXPECT_TRUE(claim->Renew()) << "taken over";
}

// A claim destroyed while an exception unwinds its request coroutine waits for nothing (the
// coroutine posted beside runs only after the handler's catch); its renewal lets the lease
// go as it ends.
TEST_F(ClaimTest, UnwindingRequestDoesNotWaitInTheClaim) {
  settings.lease = 1500ms;
  std::vector<std::string> order;
  boost::asio::io_context io(1);
  co::Spawn(boost::asio::make_strand(io), [&] {
    try {
      auto [claim, status] = Take(43);
      ASSERT_EQ(status, Claim::Status::Held);
      co::SpawnBeside([&] { order.push_back("beside"); });
      throw std::runtime_error("handler fault");
    } catch (const std::runtime_error&) {
      order.push_back("caught");
    }
  });
  io.run();
  EXPECT_EQ(order, (std::vector<std::string>{"caught", "beside"}));
  EXPECT_EQ(Take(43).second, Claim::Status::Held) << "the lease was let go";
}

// Only a claim nobody works on: its lease over and quiet for longer than a request could
// still send or hear its grant.
TEST_F(ClaimTest, OperatorsResolveOnlyUnknownOutcomesNobodyWorksOn) {
  Row(51, "unknown", false);
  Row(52, "grant_sent", true, true);
  Row(53, "grant_sent", false);
  Row(54, "done", true, true);
  Row(56, "unknown", true, true);
  Row(57, "unknown", true);
  struct Case {
    int64_t partner;
    ClaimState verdict;
    Resolution want;
    const char* state;
  };
  const Case cases[] = {
      // Its request still runs (it recorded unknown and goes on with the club steps).
      {51, ClaimState::Refused, Resolution::NotQuiet, "unknown (theirs)"},
      {52, ClaimState::Granted, Resolution::Resolved, "granted"},
      // Its request may still get the answer.
      {53, ClaimState::Refused, Resolution::NotQuiet, "grant_sent (theirs)"},
      {54, ClaimState::Refused, Resolution::NotUnknown, "done (theirs)"},
      {55, ClaimState::Granted, Resolution::NotFound, "<none>"},
      {56, ClaimState::Refused, Resolution::Resolved, "refused"},
      // Lease over, but a frame of its request may still be on its way.
      {57, ClaimState::Refused, Resolution::NotQuiet, "unknown (theirs)"},
  };
  auto [listed, err] = ListClaims(*store, ClaimState::Unknown);
  ASSERT_FALSE(err) << err.Text();
  std::vector<int64_t> ids;
  for (const auto& r : listed) {
    if (r.channel == "qvclaim") ids.push_back(r.partnerId);
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<int64_t>{51, 52, 56, 57}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.partner);
    Verdict v{c.verdict, "ops-" + std::to_string(c.partner),
              "prop log\tline " + std::to_string(c.partner), settings.Quiet()};
    std::string from;
    EXPECT_EQ(ResolveClaim(*store, "qvclaim", c.partner, v, nullptr, &from).first, c.want);
    EXPECT_EQ(State(c.partner), c.state);
    // When it can be: a time of the database's clock.
    EXPECT_EQ(from.empty(), c.want != Resolution::NotQuiet) << from;
  }
  // Who gave each verdict, why and when stays with the claim; a refused verdict records nothing.
  auto [all, listErr] = ListClaims(*store, std::nullopt);
  ASSERT_FALSE(listErr) << listErr.Text();
  std::map<int64_t, std::string> resolved;
  for (const auto& r : all) {
    if (r.channel != "qvclaim") continue;
    resolved[r.partnerId] =
        r.resolvedBy + "|" + r.resolvedNote + "|" + (r.resolvedAt.empty() ? "" : "at");
  }
  EXPECT_EQ(resolved[56], "ops-56|prop log\tline 56|at");
  EXPECT_EQ(resolved[52], "ops-52|prop log\tline 52|at");
  EXPECT_EQ(resolved[51], "||");
  EXPECT_EQ(resolved[53], "||");
  EXPECT_EQ(resolved[54], "||");
  EXPECT_EQ(resolved[57], "||");
  // Refused: the next owner may grant; granted: never again.
  EXPECT_FALSE(Take(56).first->GrantSent("map[258:6]", "0123456789abcdef0123456789abcdef"));
  EXPECT_TRUE(Take(52).first->GrantSent("map[258:6]", "0123456789abcdef0123456789abcdef"));
}

// A live request's renewals count as work: its claim does not turn quiet while it runs.
TEST_F(ClaimTest, RenewalsKeepAClaimFromTurningQuiet) {
  settings.lease = 300ms;
  auto [claim, status] = Take(58);
  ASSERT_EQ(status, Claim::Status::Held);
  Sql("UPDATE qv_migration_claim SET state = 'unknown', updated_at = NOW(3) - INTERVAL 1 HOUR "
      "WHERE channelname = 'qvclaim' AND olduserid = 58");
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    db::Rows rows;
    EXPECT_FALSE(db->QueryParams(
        "SELECT updated_at > NOW(3) - INTERVAL 1 MINUTE FROM qv_migration_claim WHERE "
        "channelname = 'qvclaim' AND olduserid = 58",
        {}, rows));
    return !rows.rows.empty() && rows.rows[0][0].value_or("") == "1";
  }));
}

// The reads of a cluster node, forced on a single server (where the setting exists and does
// nothing): they work, and the pooled connection goes back without the setting.
TEST_F(ClaimTest, CausalReadsLeaveTheConnectionAsTheyFoundIt) {
  db::PoolOptions one = opts;
  one.maxOpen = 1;
  auto pool = db::Database::Open(one).first;
  ASSERT_TRUE(pool);
  auto causal = DatabaseClaimStore(pool, SyncWait::On);
  auto [claim, status] = Take(70, 0ms, causal);
  ASSERT_EQ(status, Claim::Status::Held);
  EXPECT_EQ(claim->State(), ClaimState::InProgress);
  ASSERT_FALSE(claim->Finish());
  EXPECT_EQ(ReadClaim(*causal, "qvclaim", 70).first->stateText, "done");
  db::Rows rows;
  ASSERT_FALSE(pool->Query("SELECT @@SESSION.wsrep_sync_wait = @@GLOBAL.wsrep_sync_wait", rows));
  EXPECT_EQ(rows.rows[0][0].value_or(""), "1");
}

TEST_F(ClaimTest, DatabaseErrorIsAFailure) {
  // A pool whose account is gone: its only connection is cut and no new one is let in.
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
  ASSERT_FALSE(db->QueryParams(
      "SELECT id FROM information_schema.processlist WHERE user = 'qvgone'", {}, rows));
  for (const auto& r : rows.rows) admin("KILL " + r[0].value_or("0"));
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    db::Rows left;
    EXPECT_FALSE(db->QueryParams(
        "SELECT COUNT(*) FROM information_schema.processlist WHERE user = 'qvgone'", {}, left));
    return left.rows[0][0].value_or("") == "0";
  }));
  Error err;
  EXPECT_EQ(
      Claim::Take(DatabaseClaimStore(pool, SyncWait::Auto), "qvclaim", 60, 7, 10s, settings, &err)
          .second,
      Claim::Status::Failed);
  EXPECT_TRUE(err);
}

// A write fenced by the claim lands only while its owner's lease runs: not after a take-over,
// not after the lease ran out with no one taking over yet.
TEST_F(ClaimTest, FencedWritesLandOnlyUnderALiveLease) {
  Sql("DELETE FROM hld_realtion_member WHERE channelname = 'qvclaim'");
  struct Case {
    const char* name;
    const char* meanwhile;  // done to the claim row before the write
    bool lands;
  };
  const Case cases[] = {
      {"held", "", true},
      {"taken over", "owner = 'other/1'", false},
      {"lease over", "lease_until = NOW(3) - INTERVAL 1 SECOND", false},
  };
  int64_t partner = 62;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [claim, status] = Take(++partner);
    ASSERT_EQ(status, Claim::Status::Held);
    if (*c.meanwhile) {
      Sql(std::string("UPDATE qv_migration_claim SET ") + c.meanwhile +
          " WHERE channelname = 'qvclaim' AND olduserid = " + std::to_string(partner));
    }
    bool lost = false;
    Error e = claim->Fenced(
        "INSERT INTO hld_realtion_member(olduserid,userid,channelname) VALUES (?,7,'qvclaim')",
        {partner}, &lost);
    EXPECT_EQ(!e, c.lands) << e.Text();
    EXPECT_EQ(lost, !c.lands);
    db::Rows rows;
    ASSERT_FALSE(db->QueryParams(
        "SELECT COUNT(*) FROM hld_realtion_member WHERE channelname = 'qvclaim' AND olduserid = ?",
        {partner}, rows));
    EXPECT_EQ(rows.rows[0][0].value_or(""), c.lands ? "1" : "0");

    // An update proven in the same statement: the rows it changed, the claim row not counted;
    // no row to change is no change, not a lost claim.
    if (!c.lands)
      Sql("INSERT INTO hld_realtion_member(olduserid,userid,channelname) VALUES (" +
          std::to_string(partner) + ",7,'qvclaim')");
    for (int64_t want : {1, 0}) {  // the second time the row holds the value already
      int64_t changed = -1;
      e = claim->FencedUpdate("hld_realtion_member", "t.joinflag = ?",
                              "t.channelname = 'qvclaim' AND t.olduserid = ?",
                              {int64_t{1}, partner}, &lost, &changed);
      EXPECT_EQ(!e, c.lands) << e.Text();
      EXPECT_EQ(lost, !c.lands);
      ASSERT_FALSE(
          db->QueryParams("SELECT joinflag FROM hld_realtion_member WHERE channelname = "
                          "'qvclaim' AND olduserid = ?",
                          {partner}, rows));
      EXPECT_EQ(rows.rows[0][0].value_or(""), c.lands ? "1" : "0");
      if (c.lands) {
        EXPECT_EQ(changed, want);
      }
    }
    if (c.lands) {
      int64_t changed = -1;
      e = claim->FencedUpdate("hld_realtion_member", "t.joinflag = 2",
                              "t.channelname = 'qvclaim' AND t.olduserid = -1", {}, &lost,
                              &changed);
      EXPECT_FALSE(e) << e.Text();
      EXPECT_FALSE(lost);
      EXPECT_EQ(changed, 0);
    }
  }

  // A first migration's forms: the relation row in one call of the schema's routine, and the
  // final update that ends the claim in the same statement. Same rule; the claim ends only
  // with the update.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", routine and finish");
    auto [claim, status] = Take(++partner);
    ASSERT_EQ(status, Claim::Status::Held);
    if (*c.meanwhile) {
      Sql(std::string("UPDATE qv_migration_claim SET ") + c.meanwhile +
          " WHERE channelname = 'qvclaim' AND olduserid = " + std::to_string(partner));
    }
    model::RealtionMember row;
    row.Channelname = "qvclaim";
    row.Olduserid = partner;
    row.Userid = 7;
    auto [call, args] = row.InsertCall(true);
    db::Rows read;
    bool lost = false, missing = false;
    Error e = claim->FencedCall(call, args, std::nullopt, read, &lost, &missing);
    EXPECT_FALSE(missing) << e.Text();
    EXPECT_EQ(!e, c.lands) << e.Text();
    EXPECT_EQ(lost, !c.lands);
    db::Rows rows;
    ASSERT_FALSE(db->QueryParams(
        "SELECT COUNT(*) FROM hld_realtion_member WHERE channelname = 'qvclaim' AND olduserid = ?",
        {partner}, rows));
    EXPECT_EQ(rows.rows[0][0].value_or(""), c.lands ? "1" : "0");
    if (!c.lands) {
      Sql("INSERT INTO hld_realtion_member(olduserid,userid,channelname) VALUES (" +
          std::to_string(partner) + ",7,'qvclaim')");
    }
    bool finished = false;
    int64_t changed = -1;
    e = claim->FencedFinish("hld_realtion_member", "t.joinflag = 1",
                            "t.channelname = 'qvclaim' AND t.olduserid = ?", {partner},
                            std::nullopt, &finished, &changed);
    EXPECT_FALSE(e) << e.Text();
    EXPECT_EQ(finished, c.lands);
    auto claimRow = ReadClaim(*store, "qvclaim", partner).first;
    ASSERT_TRUE(claimRow);
    ASSERT_FALSE(
        db->QueryParams("SELECT joinflag FROM hld_realtion_member WHERE channelname = "
                        "'qvclaim' AND olduserid = ?",
                        {partner}, rows));
    EXPECT_EQ(rows.rows[0][0].value_or(""), c.lands ? "1" : "0");
    if (c.lands) {
      EXPECT_EQ(changed, 1);
      EXPECT_EQ(claimRow->stateText, "done");
      EXPECT_TRUE(claimRow->leaseOver);
    } else {
      EXPECT_NE(claimRow->stateText, "done");
    }
  }
  Sql("DELETE FROM hld_realtion_member WHERE channelname = 'qvclaim'");
}

// An answer that arrives after the claim was taken over: applied is still recorded (by the
// grant's GUID) and the new owner finishes it done; refused is not, the claim stays unknown
// for an operator.
TEST_F(ClaimTest, AnAppliedGrantIsRecordedAfterATakeOver) {
  struct Case {
    ClaimState outcome;
    const char* recorded;
    const char* finished;
  };
  const Case cases[] = {{ClaimState::Granted, "granted", "done"},
                        {ClaimState::Refused, "unknown", "unknown"}};
  int64_t partner = 70;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.recorded);
    auto [claim, status] = Take(++partner);
    ASSERT_EQ(status, Claim::Status::Held);
    ASSERT_FALSE(claim->GrantSent("map[258:6]", "0123456789abcdef0123456789abcdef"));
    Sql("UPDATE qv_migration_claim SET lease_until = NOW(3) - INTERVAL 1 SECOND WHERE "
        "channelname = 'qvclaim' AND olduserid = " +
        std::to_string(partner));
    auto [next, taken] = Take(partner);
    ASSERT_EQ(taken, Claim::Status::Held);
    ASSERT_TRUE(next->FoundGrantInFlight());
    (void)claim->Outcome(c.outcome);
    EXPECT_EQ(State(partner), c.recorded);
    ASSERT_FALSE(next->Finish());
    EXPECT_EQ(State(partner), c.finished);
  }
}

// A node that cannot say whether it is in a cluster (restarting) fails the claim step; its
// next answer is asked for again instead of reads staying non-causal until a reload.
TEST_F(ClaimTest, AFailedClusterProbeFailsTheStepAndIsAskedAgain) {
  if (!failpoint::kCompiled) GTEST_SKIP() << "fault injection is compiled into Debug builds";
  auto pool = db::Database::Open(opts).first;
  ASSERT_TRUE(pool);
  auto fresh = DatabaseClaimStore(pool, SyncWait::Auto);
  Row(61, "in_progress", false);
  failpoint::Arm("claim.wsrep_probe", 1);
  Error err;
  EXPECT_EQ(Claim::Take(fresh, "qvclaim", 61, 7, 0ms, settings, &err).second,
            Claim::Status::Failed);
  EXPECT_TRUE(err);
  EXPECT_EQ(failpoint::Passes("claim.wsrep_probe"), 1);
  auto [row, readErr] = ReadClaim(*fresh, "qvclaim", 61);
  EXPECT_FALSE(readErr) << readErr.Text();
  EXPECT_TRUE(row);
  // Asked again after the failure; the answer is then kept.
  EXPECT_EQ(failpoint::Passes("claim.wsrep_probe"), 2);
  EXPECT_FALSE(ReadClaim(*fresh, "qvclaim", 61).second);
  EXPECT_EQ(failpoint::Passes("claim.wsrep_probe"), 2);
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

// A grant still queued when its caller gives up is withdrawn: it never reaches the server
// later (an operator's verdict of refused, or the next request, would grant a second time).
TEST_F(GrantOutcomeTest, AQueuedGrantWhoseCallerGaveUpIsNeverSentLate) {
  if (!failpoint::kCompiled) GTEST_SKIP() << "fault injection is compiled into Debug builds";
  long before = server.Stat("requests");
  failpoint::Arm("prop.send_hold");
  EXPECT_EQ(Grant(), prop::GrantOutcome::NotApplied);
  failpoint::Disarm("prop.send_hold");
  EXPECT_EQ(Grant(), prop::GrantOutcome::Applied);
  EXPECT_EQ(server.Stat("requests") - before, 1);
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
