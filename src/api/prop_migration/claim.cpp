// The claim's life: taking it (insert, or take-over of a lapsed lease), its renewal, the
// owner's conditional writes of the grant and the club record, its end (Finish, Release).
// The fenced steps are in claim_fences.cpp, the store in claim_store.cpp.
#include "api/prop_migration/claim.h"

#include <algorithm>
#include <atomic>
#include <exception>

#include "api/model/relation.h"
#include "api/prop_migration/claim_sql.h"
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

// Errors of the server that tell how a race was lost (kDeadlock too, in claim_sql.h).
constexpr unsigned kDuplicateKey = 1062;  // another owner inserted the row first

constexpr std::string_view kInsertSql =
    "INSERT INTO qv_migration_claim(channelname,olduserid,userid,state,owner,lease_until,award,"
    "prop_guid,created_at,updated_at) VALUES (?,?,?,'in_progress',?,NOW(3) + INTERVAL ? "
    "MICROSECOND,'','',NOW(3),NOW(3))";
// A fresh migration's claim, inserted with its grant recorded, only while the partner user
// has no relation row (a row written under a claim means that claim's row exists, so on a
// cluster this insert conflicts with it in certification even where the relation row is not
// applied yet; an older row, from before claims, is everywhere).
// The same in one call of the schema's routine (sql/ext/0011-claim-routine.sql), whose read of
// the relation row takes no lock; the statement is for a database without it.
constexpr std::string_view kClaimFreshCallSql = "CALL qv_claim_fresh(?,?,?,?,?,?,?,?)";
constexpr std::string_view kInsertGrantingSql =
    "INSERT INTO qv_migration_claim(channelname,olduserid,userid,state,owner,lease_until,award,"
    "prop_guid,created_at,updated_at,grant_quiet_ms) SELECT ?,?,?,'grant_sent',?,NOW(3) + "
    "INTERVAL ? MICROSECOND,?,?,NOW(3),NOW(3),? FROM DUAL WHERE NOT EXISTS (SELECT 1 FROM "
    "hld_realtion_member WHERE channelname = ? AND olduserid = ?)";
// Assignments run left to right on the new values: userid reads the old state first. The
// row must still be the one read (its lease, last change and club record): a stale owner's
// write in between makes the take-over read again rather than inherit what it no longer is.
constexpr std::string_view kTakeOverSql =
    "UPDATE qv_migration_claim SET userid = IF(state IN ('in_progress','refused'),?,userid), "
    "state = ?, owner = ?, lease_until = NOW(3) + INTERVAL ? MICROSECOND, updated_at = NOW(3) "
    "WHERE channelname = ? AND olduserid = ? AND owner = ? AND state = ? AND lease_until <= "
    "NOW(3) AND lease_until = ? AND updated_at = ? AND IFNULL(clubs_sent,-1) = ?";

}  // namespace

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

std::pair<std::unique_ptr<Claim>, Claim::Status> Claim::Take(std::shared_ptr<ClaimStore> store,
                                                             std::string channel, int64_t partnerId,
                                                             int64_t userId,
                                                             std::chrono::milliseconds wait,
                                                             const ClaimSettings& settings,
                                                             Error* err, const GrantRecord* grant) {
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
  auto wonFresh = [&] {
    ClaimRow row;
    row.state = ClaimState::GrantSent;
    row.award = grant->award;
    row.userId = userId;
    claim->fresh_ = true;
    claim->guid_ = grant->guid;
    return won(row, false);
  };
  int races = 0;  // races lost in a row to other contenders' writes
  // Most claims are new: insert first and read only when that fails.
  {
    int64_t affected = 0;
    Error w;
    bool relationRow = false;  // found by the fresh insert: the plain one follows
    if (grant) {
      const int64_t quiet = static_cast<int64_t>(settings.Quiet().count());
      db::Rows rows;
      w = store->Call(kClaimFreshCallSql,
                      {channel, partnerId, userId, owner, micros(settings.lease), grant->award,
                       grant->guid, quiet},
                      rows);
      if (w && RoutineMissing(w)) {
        static std::atomic<bool> said{false};
        model::SayLongWay(said, "qv_claim_fresh", w, "the fresh claim goes");
        w = store->Write(kInsertGrantingSql,
                         {channel, partnerId, userId, owner, micros(settings.lease), grant->award,
                          grant->guid, quiet, channel, partnerId},
                         &affected);
      } else if (!w) {
        const bool one = !rows.rows.empty() && !rows.rows[0].empty() && rows.rows[0][0] == "1";
        affected = one ? 1 : 0;
      }
      if (!w && affected == 1) return wonFresh();
      relationRow = !w;
      if (w && db::OutcomeUnknown(w)) {
        // Written or not: the row tells.
        auto [again, re] = ReadClaim(*store, channel, partnerId);
        if (re) return fail(re);
        if (again && again->owner == owner) {
          if (again->state == ClaimState::GrantSent && again->guid == grant->guid) {
            return wonFresh();
          }
          return won(*again, false);
        }
      }
    }
    if (!grant || relationRow) {
      w = store->Write(kInsertSql, {channel, partnerId, userId, owner, micros(settings.lease)},
                       &affected);
      if (!w && affected == 1) return won(ClaimRow(), false);
    }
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
      failpoint::Pause("claim.takeover_read");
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

}  // namespace procurat::api::prop_migration
