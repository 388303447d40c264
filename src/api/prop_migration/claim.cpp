#include "api/prop_migration/claim.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>

#include "config/settings.h"
#include "fault/failpoint.h"
#include "io/coro.h"
#include "log/service_log.h"
#include "obs/service_metrics.h"
#include "prop/uuid.h"

// GCC 12 at -O2 takes the other alternatives of a db::Param built in place for read
// uninitialized (GCC bug 80635).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace procurat::api::prop_migration {
namespace {

using Clock = std::chrono::steady_clock;

// Errors of the server that tell how a race was lost.
constexpr unsigned kDuplicateKey = 1062;  // another owner inserted the row first
constexpr unsigned kDeadlock = 1213;      // a certification conflict on a cluster (or a deadlock)
constexpr unsigned kUnknownVariable = 1193;  // a server built without Galera support

constexpr std::string_view kColumns =
    "channelname,olduserid,userid,state,owner,lease_until,lease_until <= NOW(3),award,prop_guid,"
    "created_at,updated_at,IFNULL(clubs_sent,-1),IFNULL(sync_counted,0),IFNULL(club_call,'')";
constexpr std::string_view kWhereKey = " WHERE channelname = ? AND olduserid = ?";
// A fence's mark on the claim row: always a change (rows changed, not matched, are counted),
// also within one millisecond; and its condition, with the owner as the argument.
constexpr std::string_view kTouch =
    "updated_at = GREATEST(NOW(3), updated_at + INTERVAL 1000 MICROSECOND)";
constexpr std::string_view kHeldBy = " AND owner = ? AND lease_until > NOW(3)";
constexpr std::string_view kInsertSql =
    "INSERT INTO qv_migration_claim(channelname,olduserid,userid,state,owner,lease_until,award,"
    "prop_guid,created_at,updated_at) VALUES (?,?,?,'in_progress',?,NOW(3) + INTERVAL ? "
    "MICROSECOND,'','',NOW(3),NOW(3))";
// Assignments run left to right on the new values: userid reads the old state first. The
// row must still be the one read (its lease, last change and club record): a stale owner's
// write in between makes the take-over read again rather than inherit what it no longer is.
constexpr std::string_view kTakeOverSql =
    "UPDATE qv_migration_claim SET userid = IF(state IN ('in_progress','refused'),?,userid), "
    "state = ?, owner = ?, lease_until = NOW(3) + INTERVAL ? MICROSECOND, updated_at = NOW(3) "
    "WHERE channelname = ? AND olduserid = ? AND owner = ? AND state = ? AND lease_until <= "
    "NOW(3) AND lease_until = ? AND updated_at = ? AND IFNULL(clubs_sent,-1) = ?";
// Only the operators' statements name the resolution columns, so that requests keep working on
// a claims table created before them.
constexpr std::string_view kResolvedColumns = ",resolved_by,resolved_note,resolved_at";
constexpr std::string_view kResolveSql =
    "UPDATE qv_migration_claim SET state = ?, owner = ?, resolved_by = ?, resolved_note = ?, "
    "resolved_at = NOW(3), lease_until = NOW(3), updated_at = NOW(3) WHERE channelname = ? AND "
    "olduserid = ? AND (state = 'unknown' OR state = 'grant_sent') AND lease_until <= NOW(3) AND "
    "updated_at <= NOW(3) - INTERVAL GREATEST(?, IFNULL(grant_quiet_ms,0) * 1000) MICROSECOND";
constexpr std::string_view kResolvableSql =
    "SELECT GREATEST(lease_until, updated_at + INTERVAL GREATEST(?, IFNULL(grant_quiet_ms,0) * "
    "1000) MICROSECOND) FROM qv_migration_claim "
    "WHERE channelname = ? AND olduserid = ?";
constexpr char kOperatorOwner[] = "operator";

constexpr std::string_view kNames[] = {"in_progress", "grant_sent", "granted",
                                       "refused",     "unknown",    "done"};

int64_t micros(std::chrono::milliseconds d) { return static_cast<int64_t>(d.count()) * 1000; }

std::string text(const std::optional<std::string>& v) { return v.value_or(""); }

ClaimRow rowOf(const std::vector<std::optional<std::string>>& r) {
  ClaimRow c;
  auto num = [](const std::optional<std::string>& v) {
    try {
      return v ? std::stoll(*v) : 0LL;
    } catch (...) {
      return 0LL;
    }
  };
  c.channel = text(r[0]);
  c.partnerId = num(r[1]);
  c.userId = num(r[2]);
  c.stateText = text(r[3]);
  // A state this build does not know is treated as the cautious one: no grant.
  c.state = ParseState(c.stateText).value_or(ClaimState::Unknown);
  c.owner = text(r[4]);
  c.leaseUntil = text(r[5]);
  c.leaseOver = text(r[6]) == "1";
  c.award = text(r[7]);
  c.guid = text(r[8]);
  c.created = text(r[9]);
  c.updated = text(r[10]);
  c.clubsSent = num(r[11]);
  c.syncCounted = num(r[12]) != 0;
  c.clubCall = text(r[13]);
  return c;
}

std::string defaultInstance() {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  return std::string(host[0] ? host : "localhost") + ":" + std::to_string(getpid());
}

// Whether the extension database is a Galera node, asked once per pool. The lock is not held
// while asking: a request coroutine waiting for it would hold an I/O thread that the asking
// one may need. Only an answer is kept: a probe that failed (a node restarting) is asked
// again, and the read that needed it fails, so a cluster's reads are never silently
// non-causal.
std::pair<bool, Error> isCluster(const std::shared_ptr<db::Database>& db) {
  static std::mutex mu;
  static std::weak_ptr<db::Database> known;
  static bool cluster = false;
  {
    std::lock_guard lock(mu);
    if (known.lock() == db) return {cluster, Error()};
  }
  db::Rows rows;
  Error e = failpoint::Hit("claim.wsrep_probe")
                ? Error("Error 2013 (HY000): Lost connection to server during query")
                : db->Query("SELECT @@wsrep_on", rows);
  // A server without Galera support does not know the variable: an answer, not a cluster.
  if (e && db::ErrorNumber(e) != kUnknownVariable) return {false, e};
  bool answer = !e && !rows.rows.empty() && !rows.rows[0].empty() &&
                (text(rows.rows[0][0]) == "1" || text(rows.rows[0][0]) == "ON");
  std::lock_guard lock(mu);
  cluster = answer;
  known = db;
  return {cluster, Error()};
}

}  // namespace

Error ClaimStore::Fenced(std::string_view fence, const std::vector<db::Param>& fenceArgs,
                         std::string_view step, const std::vector<db::Param>& stepArgs,
                         bool* fenced, int64_t* changed) {
  int64_t affected = 0;
  *fenced = false;
  *changed = 0;
  if (Error e = Write(fence, fenceArgs, &affected)) return e;
  if (affected != 1) return Error();
  *fenced = true;
  return Write(step, stepArgs, changed);
}

namespace {

class DatabaseStore final : public ClaimStore {
 public:
  DatabaseStore(std::shared_ptr<db::Database> db, SyncWait mode)
      : db_(std::move(db)), mode_(mode) {}

  Error Write(std::string_view sql, const std::vector<db::Param>& args,
              int64_t* affected) override {
    if (!db_) return Error("extension database not open");
    db::ExecResult r;
    Error e = db_->ExecParams(sql, args, &r);
    if (!e && affected) *affected = r.rowsAffected;
    return e;
  }

  Error Fenced(std::string_view fence, const std::vector<db::Param>& fenceArgs,
               std::string_view step, const std::vector<db::Param>& stepArgs, bool* fenced,
               int64_t* changed) override {
    *fenced = false;
    *changed = 0;
    if (!db_) return Error("extension database not open");
    auto acquired = db_->Acquire();
    if (acquired.second) return acquired.second;
    auto& session = acquired.first;
    if (Error e = session->ExecParams("START TRANSACTION", {})) return e;
    auto rollback = [&] {
      if (Error r = session->ExecParams("ROLLBACK", {})) {
        SLOG_ERRORF("fenced step rollback err:{}", r.Text());
      }
    };
    db::ExecResult r;
    if (Error e = session->ExecParams(fence, fenceArgs, &r)) {
      rollback();
      return e;
    }
    if (r.rowsAffected != 1) {
      rollback();
      return Error();
    }
    db::ExecResult s;
    if (Error e = session->ExecParams(step, stepArgs, &s)) {
      rollback();
      return e;
    }
    *fenced = true;
    *changed = s.rowsAffected;
    return session->ExecParams("COMMIT", {});
  }

  Error Read(std::string_view sql, const std::vector<db::Param>& args, db::Rows& rows) override {
    if (!db_) return Error("extension database not open");
    bool causal = mode_ == SyncWait::On;
    if (mode_ == SyncWait::Auto) {
      auto [cluster, probe] = isCluster(db_);
      if (probe) return Error("wsrep_on probe: " + probe.Text());
      causal = cluster;
    }
    if (!causal) return db_->QueryParams(sql, args, rows);
    // Per session: a node may not yet have applied what another node committed.
    auto [session, err] = db_->Acquire();
    if (err) return err;
    if (Error e = session->ExecParams("SET SESSION wsrep_sync_wait = 1", {})) return e;
    Error e = session->QueryParams(sql, args, rows);
    // Left on, it would only slow the pool's later reads down.
    if (Error r = session->ExecParams("SET SESSION wsrep_sync_wait = DEFAULT", {})) {
      SLOG_ERRORF("wsrep_sync_wait reset err:{}", r.Text());
    }
    return e;
  }

 private:
  std::shared_ptr<db::Database> db_;
  SyncWait mode_;
};

}  // namespace

std::string_view StateName(ClaimState s) { return kNames[static_cast<int>(s)]; }

std::optional<ClaimState> ParseState(std::string_view name) {
  for (size_t i = 0; i < std::size(kNames); ++i) {
    if (kNames[i] == name) return static_cast<ClaimState>(i);
  }
  return std::nullopt;
}

ClaimSettings ReadClaimSettings(const config::Settings& s) {
  ClaimSettings c;
  if (int64_t v = s.GetInt("migration.claim_lease_ms"); v > 0)
    c.lease = std::chrono::milliseconds(v);
  if (int64_t v = s.GetInt("migration.claim_poll_ms"); v > 0) c.poll = std::chrono::milliseconds(v);
  if (s.IsSet("migration.claim_retries"))
    c.retries = static_cast<int>(std::max<int64_t>(0, s.GetInt("migration.claim_retries")));
  std::string mode = s.GetString("migration.sync_wait");
  if (mode == "on" || mode == "true") c.syncWait = SyncWait::On;
  if (mode == "off" || mode == "false") c.syncWait = SyncWait::Off;
  if (int64_t v = s.GetInt("migration.resolve_margin_ms"); v > 0)
    c.resolveMargin = std::chrono::milliseconds(v);
  if (int64_t v = s.GetInt("propServer.timeout"); v > 0) c.propTimeout = std::chrono::seconds(v);
  c.instance = s.GetString("migration.instance");
  if (c.instance.empty()) c.instance = defaultInstance();
  return c;
}

std::shared_ptr<ClaimStore> DatabaseClaimStore(std::shared_ptr<db::Database> db, SyncWait mode) {
  return std::make_shared<DatabaseStore>(std::move(db), mode);
}

std::pair<std::optional<ClaimRow>, Error> ReadClaim(ClaimStore& store, std::string_view channel,
                                                    int64_t partnerId) {
  db::Rows rows;
  std::string sql =
      "SELECT " + std::string(kColumns) + " FROM qv_migration_claim" + std::string(kWhereKey);
  if (Error e = store.Read(sql, {std::string(channel), partnerId}, rows)) return {std::nullopt, e};
  if (rows.rows.empty()) return {std::nullopt, Error()};
  if (rows.rows[0].size() < 13) return {std::nullopt, Error("claim row: too few columns")};
  return {rowOf(rows.rows[0]), Error()};
}

// Shared by the claim and its renewal loop, which needs nothing else of the claim: a claim
// destroyed while an exception unwinds its request leaves the loop to end on its own.
struct Claim::Renewal {
  co::Event stop;
  co::Event ended;
  std::atomic<bool> release{false};  // the loop lets the lease go as it ends
  std::thread thread;                // only outside a request coroutine
};

namespace {

void releaseLease(ClaimStore& store, const std::string& channel, int64_t partnerId,
                  const std::string& owner) {
  int64_t affected = 0;
  Error e = store.Write("UPDATE qv_migration_claim SET lease_until = NOW(3), updated_at = NOW(3)" +
                            std::string(kWhereKey) + " AND owner = ?",
                        {channel, partnerId, owner}, &affected);
  // The lease runs out on its own.
  if (e) SLOG_ERRORF("claim release {} {} err:{}", channel, partnerId, e.Text());
}

}  // namespace

Claim::Claim(std::shared_ptr<ClaimStore> store, std::string channel, int64_t partnerId,
             std::string owner, ClaimSettings settings)
    : store_(std::move(store)),
      channel_(std::move(channel)),
      partnerId_(partnerId),
      owner_(std::move(owner)),
      settings_(std::move(settings)) {}

std::pair<std::unique_ptr<Claim>, Claim::Status> Claim::Take(
    std::shared_ptr<ClaimStore> store, std::string channel, int64_t partnerId, int64_t userId,
    std::chrono::milliseconds wait, const ClaimSettings& settings, Error* err) {
  auto fail = [&](Error e) {
    if (err) *err = std::move(e);
    return std::make_pair(std::unique_ptr<Claim>(), Status::Failed);
  };
  const auto own = Clock::now() + wait;
  const auto deadline = co::Clamp(own);
  std::string owner = settings.instance + "/" + prop::GenerateUUID().Str().substr(0, 16);
  std::unique_ptr<Claim> claim(new Claim(store, channel, partnerId, owner, settings));
  auto won = [&](const ClaimRow& row, bool inFlight) {
    claim->state_ = row.state;
    claim->inFlight_ = inFlight;
    claim->award_ = row.award;
    claim->grantUser_ = row.userId;
    claim->clubsSent_ = row.clubsSent;
    claim->clubCall_ = row.clubCall;
    claim->startRenewal();
    return std::make_pair(std::move(claim), Status::Held);
  };
  int races = 0;  // races lost in a row to other contenders' writes
  // Most claims are new: insert first and read only when that fails.
  {
    int64_t affected = 0;
    Error w = store->Write(kInsertSql, {channel, partnerId, userId, owner, micros(settings.lease)},
                           &affected);
    if (!w && affected == 1) return won(ClaimRow(), false);
    unsigned no = db::ErrorNumber(w);
    // A duplicate, a lost conflict or no answer: the row tells, read below.
    if (w && no != kDuplicateKey && no != kDeadlock && !db::OutcomeUnknown(w)) return fail(w);
  }
  auto pause = [&] {
    auto now = Clock::now();
    if (now >= deadline) {
      if (deadline < own) metrics::Service().requestDeadlines.With({"claim"}).Inc();
      return false;
    }
    co::SleepFor(std::min<Clock::duration>(settings.poll, deadline - now));
    return true;
  };
  for (;;) {
    auto [row, e] = ReadClaim(*store, channel, partnerId);
    if (e) return fail(e);
    if (row && row->owner == owner) return won(*row, false);
    if (races > settings.retries) {
      // Lost again and again without a winner in sight (conflicts): look again later.
      if (!pause()) return {nullptr, Status::Busy};
      races = 0;
      continue;
    }

    Error w;
    int64_t affected = 0;
    bool inFlight = false;
    if (!row) {
      w = store->Write(kInsertSql, {channel, partnerId, userId, owner, micros(settings.lease)},
                       &affected);
    } else if (row->leaseOver) {
      inFlight = row->state == ClaimState::GrantSent;
      ClaimState next = inFlight ? ClaimState::Unknown : row->state;
      // A test stops here, between the read and the take-over, as a slow request would.
      (void)failpoint::Hit("claim.takeover_read");
      w = store->Write(
          kTakeOverSql,
          {userId, std::string(StateName(next)), owner, micros(settings.lease), channel, partnerId,
           row->owner, row->stateText, row->leaseUntil, row->updated, row->clubsSent},
          &affected);
    } else {
      // Held: the bound on lost races counts only races without a holder in between.
      races = 0;
      if (!pause()) return {nullptr, Status::Busy};
      continue;
    }
    if (!w && affected == 1) {
      ClaimRow mine = row.value_or(ClaimRow());
      mine.state = inFlight ? ClaimState::Unknown : (row ? row->state : ClaimState::InProgress);
      return won(mine, inFlight);
    }
    unsigned no = db::ErrorNumber(w);
    if (w && no != kDuplicateKey && no != kDeadlock && !db::OutcomeUnknown(w)) return fail(w);
    if (w && db::OutcomeUnknown(w)) {
      // Written or not: the row tells.
      auto [again, re] = ReadClaim(*store, channel, partnerId);
      if (re) return fail(re);
      if (again && again->owner == owner) {
        ClaimRow mine = *again;
        return won(mine, inFlight);
      }
    }
    ++races;
  }
}

Claim::~Claim() {
  // While an exception (or a coroutine's forced unwind) passes through, nothing here may
  // wait: the renewal loop lets the lease go as it ends, or it runs out.
  if (std::uncaught_exceptions() > 0) {
    if (!renewal_) return;
    renewal_->release = !finished_;
    renewal_->stop.Set();
    if (renewal_->thread.joinable()) renewal_->thread.detach();
    return;
  }
  stopRenewal();
  if (!finished_) releaseLease(*store_, channel_, partnerId_, owner_);
}

Error Claim::ownWrite(std::string_view sets, std::vector<db::Param> args,
                      const std::function<bool(const ClaimRow&)>& expect, bool* lost,
                      bool endsLease) {
  // Only while the lease runs: an owner whose lease ran out must not revive it, another
  // request may have read the row to take it over.
  std::string sql = "UPDATE qv_migration_claim SET " + std::string(sets) + ", updated_at = NOW(3)" +
                    std::string(kWhereKey) + std::string(kHeldBy);
  args.push_back(channel_);
  args.push_back(partnerId_);
  args.push_back(owner_);
  for (int attempt = 0;; ++attempt) {
    int64_t affected = 0;
    Error w = store_->Write(sql, args, &affected);
    if (!w && affected == 1) return Error();
    if (w && db::ErrorNumber(w) == kDeadlock && attempt < settings_.retries) continue;
    if (w && db::ErrorNumber(w) != kDeadlock && !db::OutcomeUnknown(w)) return w;
    // No row changed, a lost race or no answer: what the row holds now decides.
    auto [row, e] = ReadClaim(*store_, channel_, partnerId_);
    if (e) return e;
    if (row && row->owner == owner_ && expect(*row) && (endsLease || !row->leaseOver)) {
      return Error();
    }
    if (lost) *lost = true;
    return Error(row ? "claim of " + channel_ + " " + std::to_string(partnerId_) +
                           " not held: state " + row->stateText + " owner " + row->owner
                     : "claim of " + channel_ + " " + std::to_string(partnerId_) + " is gone");
  }
}

Error Claim::GrantSent(const std::string& award, const std::string& guid) {
  if (state_ != ClaimState::InProgress && state_ != ClaimState::Refused) {
    return Error("claim in state " + std::string(StateName(state_)) + " allows no grant");
  }
  Error e = ownWrite(
      "state = IF(state IN ('in_progress','refused'),'grant_sent',state), award = ?, prop_guid = "
      "?, lease_until = NOW(3) + INTERVAL ? MICROSECOND, grant_quiet_ms = ?",
      {award, guid, micros(settings_.lease), static_cast<int64_t>(settings_.Quiet().count())},
      [&](const ClaimRow& r) { return r.state == ClaimState::GrantSent && r.guid == guid; });
  if (e) return e;
  state_ = ClaimState::GrantSent;
  award_ = award;
  guid_ = guid;
  return Error();
}

Error Claim::Outcome(ClaimState outcome) {
  state_ = outcome;  // what this owner knows, also when it cannot be written
  std::string name(StateName(outcome));
  Error e = ownWrite("state = IF(state = 'grant_sent',?,state)", {name},
                     [&](const ClaimRow& r) { return r.state == outcome; });
  if (!e || outcome != ClaimState::Granted || guid_.empty()) return e;
  // The lease lapsed while the answer was on its way: an applied grant is still recorded,
  // by its request GUID, so that a late answer is not lost (never the other way round).
  int64_t affected = 0;
  Error w = store_->Write("UPDATE qv_migration_claim SET state = 'granted', updated_at = NOW(3)" +
                              std::string(kWhereKey) +
                              " AND prop_guid = ? AND state IN ('grant_sent','unknown')",
                          {channel_, partnerId_, guid_}, &affected);
  if (!w && affected == 1) return Error();
  return e;
}

void Claim::leaseTaken(Clock::time_point asked) {
  // Counted from before the statement: the server's lease ends no earlier. A tenth of the
  // lease is kept for the answer's way back.
  callBy_ = asked + settings_.lease - settings_.lease / 10;
}

Error Claim::ClubsSent(int64_t managed) {
  const auto asked = Clock::now();
  Error e = ownWrite("clubs_sent = ?, lease_until = NOW(3) + INTERVAL ? MICROSECOND",
                     {managed, micros(settings_.lease)},
                     [&](const ClaimRow& r) { return r.clubsSent == managed; });
  if (!e) {
    clubsSent_ = managed;
    leaseTaken(asked);
  }
  return e;
}

Error Claim::ClubsNotSent() {
  Error e = ownWrite("clubs_sent = NULL", {}, [](const ClaimRow& r) { return r.clubsSent < 0; });
  if (!e) clubsSent_ = -1;
  return e;
}

Error Claim::Fenced(std::string_view sql, const std::vector<db::Param>& args, bool* lost,
                    int64_t* changed) {
  bool fenced = false;
  int64_t stepChanged = 0;
  Error e = store_->Fenced("UPDATE qv_migration_claim SET " + std::string(kTouch) +
                               std::string(kWhereKey) + std::string(kHeldBy),
                           {channel_, partnerId_, owner_}, sql, args, &fenced, &stepChanged);
  if (changed) *changed = stepChanged;
  *lost = !e && !fenced;
  return *lost ? notHeld() : e;
}

Error Claim::notHeld() const {
  return Error("claim of " + channel_ + " " + std::to_string(partnerId_) +
               " not held by its lease");
}

std::pair<std::optional<ClaimRow>, Error> Claim::ownRow() {
  auto [row, e] = ReadClaim(*store_, channel_, partnerId_);
  if (row && (row->owner != owner_ || row->leaseOver)) row.reset();
  return {std::move(row), e};
}

Error Claim::FencedUpdate(std::string_view table, std::string_view sets, std::string_view where,
                          std::vector<db::Param> args, bool* lost, int64_t* changed,
                          const std::optional<std::string>& call) {
  *lost = false;
  *changed = 0;
  std::string callSet;
  if (call) {
    // The call this update records (or, empty, the end of one): in the same write set.
    callSet = call->empty() ? ", c.club_call = NULL" : ", c.club_call = ?";
    if (!call->empty()) {
      size_t setArgs = static_cast<size_t>(std::count(sets.begin(), sets.end(), '?'));
      args.insert(args.begin() + static_cast<std::ptrdiff_t>(setArgs), *call);
    }
  }
  std::string sql = "UPDATE " + std::string(table) + " t, qv_migration_claim c SET " +
                    std::string(sets) + callSet +
                    ", c.updated_at = GREATEST(NOW(3), c.updated_at + INTERVAL 1000 MICROSECOND) "
                    "WHERE " +
                    std::string(where) +
                    " AND c.channelname = ? AND c.olduserid = ? AND c.owner = ? AND c.lease_until "
                    "> NOW(3)";
  args.push_back(channel_);
  args.push_back(partnerId_);
  args.push_back(owner_);
  int64_t affected = 0;
  if (Error e = store_->Write(sql, args, &affected)) return e;
  // The claim row always changes with the rows it proves; what else changed is the update's.
  if (affected > 0) {
    *changed = affected - 1;
    return Error();
  }
  // Nothing matched: no row to update, or the claim is not this owner's any more.
  auto [mine, e] = ownRow();
  if (e || mine) return e;
  *lost = true;
  return notHeld();
}

Error Claim::FencedSyncCount(std::string_view sql, const std::vector<db::Param>& args, bool* lost,
                             bool* before) {
  *lost = false;
  *before = false;
  bool fenced = false;
  int64_t changed = 0;
  Error e = store_->Fenced("UPDATE qv_migration_claim SET sync_counted = 1, " +
                               std::string(kTouch) + std::string(kWhereKey) + std::string(kHeldBy) +
                               " AND sync_counted IS NULL",
                           {channel_, partnerId_, owner_}, sql, args, &fenced, &changed);
  if (e || fenced) return e;
  // Counted already (by this owner or an earlier one), or the claim is not held.
  auto [mine, re] = ownRow();
  if (re) return re;
  *before = mine && mine->syncCounted;
  if (*before) return Error();
  *lost = true;
  return notHeld();
}

Error Claim::Renew(bool* lost) {
  const auto asked = Clock::now();
  Error e = ownWrite(
      "lease_until = NOW(3) + INTERVAL ? MICROSECOND", {micros(settings_.lease)},
      [](const ClaimRow&) { return true; }, lost);
  if (!e) leaseTaken(asked);
  return e;
}

Error Claim::Finish() {
  stopRenewal();
  ClaimState last = state_ == ClaimState::Unknown || state_ == ClaimState::GrantSent
                        ? ClaimState::Unknown
                        : ClaimState::Done;
  std::string name(StateName(last));
  // A grant recorded applied meanwhile (a late answer to an earlier owner) is done.
  Error e = ownWrite(
      "state = IF(state = 'granted','done',?), lease_until = NOW(3)", {name},
      [&](const ClaimRow& r) { return r.state == last || r.state == ClaimState::Done; }, nullptr,
      true);
  if (!e) {
    finished_ = true;
    state_ = last;
  }
  return e;
}

Error Claim::Release() {
  stopRenewal();
  Error e = ownWrite(
      "lease_until = NOW(3)", {}, [](const ClaimRow&) { return true; }, nullptr, true);
  if (!e) finished_ = true;
  return e;
}

void Claim::startRenewal() {
  renewal_ = std::make_shared<Renewal>();
  auto loop = [r = renewal_, store = store_, channel = channel_, partnerId = partnerId_,
               owner = owner_, lease = settings_.lease, until = settings_.renewUntil] {
    const auto every = std::max<std::chrono::milliseconds>(lease / 3, std::chrono::milliseconds(1));
    for (;;) {
      // Past the request's own deadline the lease is left to run out: a migration stuck
      // beyond it shows as such to operators (and to the next owner) after the lease.
      auto next = Clock::now() + every;
      if (next > until) {
        if (!r->stop.WaitUntil(until)) {
          SLOG_ERRORF("claim renewal {} {} ends: the request's deadline passed", channel,
                      partnerId);
        }
        break;
      }
      if (r->stop.WaitUntil(next)) break;
      // A test stops renewals here, as failing statements or a stalled pool would.
      if (failpoint::Hit("claim.renewal_stops")) continue;
      int64_t affected = 0;
      Error e = store->Write(
          "UPDATE qv_migration_claim SET lease_until = NOW(3) + INTERVAL ? "
          "MICROSECOND, updated_at = NOW(3)" +
              std::string(kWhereKey) + std::string(kHeldBy),
          {micros(lease), channel, partnerId, owner}, &affected);
      // The steps check for themselves (Renew) before anything that must not run twice.
      if (e || affected != 1) {
        SLOG_ERRORF("claim renewal {} {} affected:{} err:{}", channel, partnerId, affected,
                    e ? e.Text() : std::string("<nil>"));
      }
    }
    if (r->release) releaseLease(*store, channel, partnerId, owner);
    r->ended.Set();
  };
  // In a request a coroutine beside it renews; a thread per claim would cost more than the
  // request's own statements.
  if (!co::SpawnBeside(loop)) renewal_->thread = std::thread(loop);
}

void Claim::stopRenewal() {
  if (!renewal_) return;
  renewal_->stop.Set();
  if (renewal_->thread.joinable()) {
    renewal_->thread.join();
  } else {
    renewal_->ended.Wait();  // it uses this claim until it ends
  }
  renewal_.reset();
}

std::pair<std::vector<ClaimRow>, Error> ListClaims(ClaimStore& store,
                                                   std::optional<ClaimState> state) {
  std::string sql = "SELECT " + std::string(kColumns) + std::string(kResolvedColumns) +
                    " FROM qv_migration_claim";
  std::vector<db::Param> args;
  if (state == ClaimState::Unknown) {
    sql += " WHERE state = 'unknown' OR (state = 'grant_sent' AND lease_until <= NOW(3))";
  } else if (state) {
    sql += " WHERE state = ?";
    args.push_back(std::string(StateName(*state)));
  }
  sql += " ORDER BY updated_at, channelname, olduserid";
  db::Rows rows;
  if (Error e = store.Read(sql, args, rows)) return {{}, e};
  std::vector<ClaimRow> list;
  for (const auto& r : rows.rows) {
    // The resolution columns follow those of rowOf.
    constexpr size_t kResolvedAt = 14;
    if (r.size() < kResolvedAt + 3) continue;
    ClaimRow row = rowOf(r);
    row.resolvedBy = text(r[kResolvedAt]);
    row.resolvedNote = text(r[kResolvedAt + 1]);
    row.resolvedAt = text(r[kResolvedAt + 2]);
    list.push_back(std::move(row));
  }
  return {std::move(list), Error()};
}

std::pair<Resolution, Error> ResolveClaim(ClaimStore& store, std::string_view channel,
                                          int64_t partnerId, const Verdict& verdict,
                                          std::optional<ClaimRow>* found,
                                          std::string* resolvableFrom) {
  if (verdict.state != ClaimState::Granted && verdict.state != ClaimState::Refused) {
    return {Resolution::NotUnknown, Error("a claim is resolved as granted or refused")};
  }
  int64_t affected = 0;
  Error w =
      store.Write(kResolveSql,
                  {std::string(StateName(verdict.state)), std::string(kOperatorOwner), verdict.by,
                   verdict.note, std::string(channel), partnerId, micros(verdict.quiet)},
                  &affected);
  if (w && !db::OutcomeUnknown(w) && db::ErrorNumber(w) != kDeadlock) {
    return {Resolution::NotFound, w};
  }
  auto [row, e] = ReadClaim(store, channel, partnerId);
  if (found) *found = row;
  if (e) return {Resolution::NotFound, e};
  if (!row) return {Resolution::NotFound, Error()};
  if ((!w && affected == 1) || (row->state == verdict.state && row->owner == kOperatorOwner)) {
    return {Resolution::Resolved, Error()};
  }
  if (row->state != ClaimState::Unknown && row->state != ClaimState::GrantSent) {
    return {Resolution::NotUnknown, Error()};
  }
  // Someone may still work on it: its owner's request, or a frame on its way.
  if (resolvableFrom) {
    db::Rows rows;
    if (Error e = store.Read(kResolvableSql,
                             {micros(verdict.quiet), std::string(channel), partnerId}, rows)) {
      return {Resolution::NotQuiet, e};
    }
    if (!rows.rows.empty() && !rows.rows[0].empty()) *resolvableFrom = text(rows.rows[0][0]);
  }
  return {Resolution::NotQuiet, Error()};
}

}  // namespace procurat::api::prop_migration
