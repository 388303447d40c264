// The operators' statements on the migration claims, for "procurat claims": the listing and
// the verdict on a claim whose outcome is unknown.
#include "shell/claims_store.h"

#include "api/prop_migration/claim_sql.h"

// GCC 12 at -O2 takes the other alternatives of a db::Param built in place for read
// uninitialized (GCC bug 80635).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace procurat::api::prop_migration {
namespace {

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

}  // namespace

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
