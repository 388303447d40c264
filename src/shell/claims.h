#pragma once
// "procurat claims": the operators' side of the prop-migration claims. Lists them and
// records the verdict on a grant whose outcome the service could not know, after checking
// the prop server's records.
#include <cstdint>
#include <string>

namespace procurat::shell {

// Exit statuses of the command.
inline constexpr int kClaimsOk = 0;
inline constexpr int kClaimsFailed = 1;  // database error, no such claim, not an unknown one
inline constexpr int kClaimsUsage = 2;

struct ClaimsRequest {
  enum class Action { List, Resolve } action = Action::List;
  std::string state;  // list: only this state ("" all)
  std::string channel;
  int64_t partnerId = 0;
  std::string verdict;  // resolve: granted or refused
  std::string note;     // resolve: why (what the prop server's records showed); required
};

// The operator giving a verdict: the operating-system user, and who ran sudo when that is how.
std::string OperatorName();

// Runs against the extension database of the configuration already read.
int RunClaims(const ClaimsRequest& r);

}  // namespace procurat::shell
