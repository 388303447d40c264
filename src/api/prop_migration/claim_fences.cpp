// The claim's fenced steps: writes of the extension database that run only while this
// owner's lease runs, proven in the same transaction or statement (Fenced, FencedUpdate,
// FencedFinish, FencedCall, FencedSyncCount).
#include <algorithm>
#include <iterator>

#include "api/prop_migration/claim.h"
#include "api/prop_migration/claim_sql.h"

// GCC 12 at -O2 takes the other alternatives of a db::Param built in place for read
// uninitialized (GCC bug 80635).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace procurat::api::prop_migration {
namespace {

using Clock = std::chrono::steady_clock;

// A fence's mark on the claim row: always a change (rows changed, not matched, are counted),
// also within one millisecond.
constexpr std::string_view kTouch =
    "updated_at = GREATEST(NOW(3), updated_at + INTERVAL 1000 MICROSECOND)";

}  // namespace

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

std::string Claim::provenUpdate(std::string_view table, const std::string& sets,
                                std::string_view where, std::vector<db::Param>& args,
                                std::string_view join) const {
  args.push_back(channel_);
  args.push_back(partnerId_);
  args.push_back(owner_);
  return "UPDATE " + std::string(table) + " t " + std::string(join) +
         ", qv_migration_claim c SET " + sets +
         ", c.updated_at = GREATEST(NOW(3), c.updated_at + INTERVAL 1000 MICROSECOND) WHERE " +
         std::string(where) +
         " AND c.channelname = ? AND c.olduserid = ? AND c.owner = ? AND c.lease_until > NOW(3)";
}

Error Claim::FencedUpdate(std::string_view table, std::string_view sets, std::string_view where,
                          std::vector<db::Param> args, bool* lost, int64_t* changed,
                          const std::optional<std::string>& call, std::string_view join) {
  *lost = false;
  *changed = 0;
  std::string callSet;
  // A call about to start takes the lease in the same statement (as Renew would): it ends
  // within it.
  const bool takesLease = call && !call->empty();
  const auto asked = Clock::now();
  if (call) {
    // The call this update records (or, empty, the end of one): in the same write set.
    callSet = call->empty() ? ", c.club_call = NULL"
                            : ", c.club_call = ?, c.lease_until = NOW(3) + INTERVAL ? MICROSECOND";
    if (takesLease) {
      size_t setArgs = static_cast<size_t>(std::count(sets.begin(), sets.end(), '?'));
      auto at = args.begin() + static_cast<std::ptrdiff_t>(setArgs);
      at = args.insert(at, *call);
      args.insert(at + 1, micros(settings_.lease));
    }
  }
  const std::string sql = provenUpdate(table, std::string(sets) + callSet, where, args, join);
  int64_t affected = 0;
  if (Error e = store_->Write(sql, args, &affected)) return e;
  // The claim row always changes with the rows it proves; what else changed is the update's.
  if (affected > 0) {
    *changed = affected - 1;
    if (takesLease) leaseTaken(asked);
    return Error();
  }
  // Nothing matched: no row to update, or the claim is not this owner's any more.
  auto [mine, e] = ownRow();
  if (e || mine) return e;
  *lost = true;
  return notHeld();
}

Error Claim::FencedFinish(std::string_view table, std::string_view sets, std::string_view where,
                          std::vector<db::Param> args, const std::optional<std::string>& call,
                          bool* finished, int64_t* changed) {
  *finished = false;
  *changed = 0;
  const ClaimState last = state_ == ClaimState::Unknown || state_ == ClaimState::GrantSent
                              ? ClaimState::Unknown
                              : ClaimState::Done;
  // Only the end of an own call is recorded here; a call in doubt keeps its record.
  const std::string callSet = call && call->empty() ? ", c.club_call = NULL" : "";
  size_t setArgs = static_cast<size_t>(std::count(sets.begin(), sets.end(), '?'));
  args.insert(args.begin() + static_cast<std::ptrdiff_t>(setArgs), std::string(StateName(last)));
  const std::string sql =
      provenUpdate(table,
                   std::string(sets) + callSet +
                       ", c.state = IF(c.state = 'granted','done',?), c.lease_until = NOW(3)",
                   where, args);
  int64_t affected = 0;
  Error e = store_->Write(sql, args, &affected);
  if (e && db::OutcomeUnknown(e)) {
    // Written or not: only this statement ends the lease of this owner with the state set.
    auto [row, re] = ReadClaim(*store_, channel_, partnerId_);
    if (re) return re;
    if (row && row->owner == owner_ && row->leaseOver &&
        (row->state == last || row->state == ClaimState::Done)) {
      affected = 2;
      e = Error();
    }
  }
  if (e) return e;
  // The claim row changes whenever the statement matched (its lease ends); the target row
  // only when it was not finished already. Nothing matched: the long way tells why.
  if (affected == 0) return Error();
  *finished = true;
  *changed = affected - 1;
  finished_ = true;
  state_ = last;
  stopRenewal();
  return Error();
}

Error Claim::FencedCall(std::string_view call, std::vector<db::Param> args,
                        std::optional<ClaimState> outcome, db::Rows& rows, bool* lost,
                        bool* missing) {
  *lost = false;
  *missing = false;
  auto [causal, ce] = store_->Causal();
  if (ce) return ce;
  std::vector<db::Param> all{channel_, partnerId_, owner_,
                             outcome ? std::string(StateName(*outcome)) : std::string(),
                             static_cast<int64_t>(causal ? 1 : 0)};
  all.insert(all.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  if (Error e = store_->Call(call, all, rows)) {
    *missing = RoutineMissing(e);
    return e;
  }
  const auto first =
      rows.rows.empty() || rows.rows[0].empty() ? std::optional<std::string>() : rows.rows[0][0];
  if (first == "lost") {
    *lost = true;
    return notHeld();
  }
  if (first != "written") return Error("routine answered no first row: " + std::string(call));
  if (outcome) state_ = *outcome;
  return Error();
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
  return countedBefore(lost, before);
}

Error Claim::FencedSyncCall(std::string_view call, std::vector<db::Param> args, bool* lost,
                            bool* before, bool* missing) {
  *before = false;
  db::Rows rows;
  Error e = FencedCall(call, std::move(args), std::nullopt, rows, lost, missing);
  if (!*lost) return e;
  *lost = false;
  return countedBefore(lost, before);
}

Error Claim::countedBefore(bool* lost, bool* before) {
  // Counted already (by this owner or an earlier one), or the claim is not held.
  auto [mine, re] = ownRow();
  if (re) return re;
  *before = mine && mine->syncCounted;
  if (*before) return Error();
  *lost = true;
  return notHeld();
}

}  // namespace procurat::api::prop_migration
