#pragma once
// The one call through which handlers change a player's props.
#include <string>
#include <string_view>
#include <vector>

#include "prop/request.h"

namespace pb {
class User;
}

namespace procurat::prop {

// Runs the operation for the caller on the process-wide client: with the session when the
// caller has a hall id above 0 and a token, else without. Failures are logged, never thrown.
// Bit 0 of extArg is the options byte.
bool OpDataXX(const pb::User& user, std::string_view optype, const Awards& awards,
              const std::vector<std::string>& ext, int extArg);

// The same, returning the outcome: a refusal carries the server's code, an unknown outcome
// (time-out, lost connection, no client) code -1. `guid` is the request's GUID (32 hex
// digits) when the caller recorded it beforehand; empty: a new one.
Result OpDataXXResult(const pb::User& user, std::string_view optype, const Awards& awards,
                      const std::vector<std::string>& ext, int extArg, std::string_view guid = {});

// Whether an operation took effect on the server, as far as this client can tell.
enum class GrantOutcome {
  Applied,     // codes 0 and 7
  NotApplied,  // another code from the server, or never sent (closed, no client, queue)
  Unknown,     // sent without an answer: the server may have applied it
};
GrantOutcome OutcomeOf(const Result& r);

// "map[3:-2 7:5]": ids ascending.
std::string FormatAwards(const Awards& awards);
// "[a b]".
std::string FormatStrings(const std::vector<std::string>& list);

}  // namespace procurat::prop
