#pragma once
// Internal to the claim's sources (claim_store.cpp, claim.cpp, claim_fences.cpp, and the
// operators' statements in shell/claims_store.cpp): the statement parts and row helpers that
// more than one of them uses. Defined in claim_store.cpp.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/prop_migration/claim.h"

namespace procurat::api::prop_migration {

// A race lost to a certification conflict on a cluster (or a deadlock).
inline constexpr unsigned kDeadlock = 1213;
// A schema routine the database lacks, or may not be run by the service (no EXECUTE).
inline constexpr unsigned kNoSuchRoutine = 1305;
inline constexpr unsigned kRoutineDenied = 1370;
inline bool RoutineMissing(const Error& e) {
  const unsigned no = db::ErrorNumber(e);
  return no == kNoSuchRoutine || no == kRoutineDenied;
}

inline constexpr std::string_view kColumns =
    "channelname,olduserid,userid,state,owner,lease_until,lease_until <= NOW(3),award,prop_guid,"
    "created_at,updated_at,IFNULL(clubs_sent,-1),IFNULL(sync_counted,0),IFNULL(club_call,'')";
inline constexpr std::string_view kWhereKey = " WHERE channelname = ? AND olduserid = ?";
// The condition of a write only this owner's running lease allows, the owner as argument.
inline constexpr std::string_view kHeldBy = " AND owner = ? AND lease_until > NOW(3)";

int64_t micros(std::chrono::milliseconds d);
std::string text(const std::optional<std::string>& v);
// A row read with kColumns.
ClaimRow rowOf(const std::vector<std::optional<std::string>>& r);

}  // namespace procurat::api::prop_migration
