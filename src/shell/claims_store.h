#pragma once
// The operators' statements on the migration claims (claims_store.cpp), used by "procurat
// claims" alone.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/prop_migration/claim.h"
#include "common/error.h"

namespace procurat::api::prop_migration {

// Operators' view: every claim, or those of one state (unknown also lists grant_sent claims
// whose lease ran out: their process died with the grant in flight), oldest change first.
std::pair<std::vector<ClaimRow>, Error> ListClaims(ClaimStore& store,
                                                   std::optional<ClaimState> state);

// An operator's verdict on a claim whose outcome is unknown, after checking the prop
// server's records: granted closes it for good, refused lets the next request grant. The
// claim keeps who gave it and why, with the database's time.
// Only a claim that nobody works on: its lease over and quiet for `quiet` (NotQuiet tells
// from when on it can be resolved, by the database's clock).
enum class Resolution { Resolved, NotFound, NotUnknown, NotQuiet };
struct Verdict {
  ClaimState state = ClaimState::Refused;  // granted or refused
  std::string by;                          // the operator (operating-system user)
  std::string note;                        // why: what the prop server's records showed
  std::chrono::milliseconds quiet{0};      // ClaimSettings::Quiet()
};
std::pair<Resolution, Error> ResolveClaim(ClaimStore& store, std::string_view channel,
                                          int64_t partnerId, const Verdict& verdict,
                                          std::optional<ClaimRow>* found = nullptr,
                                          std::string* resolvableFrom = nullptr);

}  // namespace procurat::api::prop_migration
