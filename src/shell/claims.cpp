#include "shell/claims.h"

#include <fmt/core.h>

#include <iostream>

#include "api/prop_migration/claim.h"
#include "config/settings.h"
#include "db/database.h"

namespace procurat::shell {
namespace {

namespace pm = api::prop_migration;

int list(pm::ClaimStore& store, const std::string& state) {
  std::optional<pm::ClaimState> filter;
  if (!state.empty()) filter = pm::ParseState(state);
  auto [rows, err] = pm::ListClaims(store, filter);
  if (err) {
    std::cerr << "claims: " << err.Text() << "\n";
    return kClaimsFailed;
  }
  std::string out =
      "channelname\tpartner_id\tuser_id\tstate\towner\tlease_until\taward\tprop_guid\tcreated_at\t"
      "updated_at\n";
  for (const auto& r : rows) {
    out += fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\n", r.channel, r.partnerId, r.userId,
                       r.stateText, r.owner, r.leaseUntil, r.award, r.guid, r.created, r.updated);
  }
  std::cout << out << std::flush;
  return kClaimsOk;
}

int resolve(pm::ClaimStore& store, const ClaimsRequest& r) {
  auto verdict = pm::ParseState(r.verdict);
  std::optional<pm::ClaimRow> found;
  auto [result, err] = pm::ResolveClaim(store, r.channel, r.partnerId, *verdict, &found);
  if (err) {
    std::cerr << "claims: " << err.Text() << "\n";
    return kClaimsFailed;
  }
  switch (result) {
    case pm::Resolution::Resolved:
      std::cout << fmt::format("resolved {} {}: {}\n", r.channel, r.partnerId, r.verdict)
                << std::flush;
      return kClaimsOk;
    case pm::Resolution::NotFound:
      std::cerr << fmt::format("claims: no claim for {} {}\n", r.channel, r.partnerId);
      return kClaimsFailed;
    case pm::Resolution::NotUnknown:
      break;
  }
  std::cerr << fmt::format(
      "claims: the claim of {} {} is {} (lease {}); only a grant of unknown outcome is resolved\n",
      r.channel, r.partnerId, found ? found->stateText : "?",
      found && found->leaseOver ? "over" : "running");
  return kClaimsFailed;
}

}  // namespace

int RunClaims(const ClaimsRequest& r) {
  auto db = db::Register("mysqlext");  // a failure ends the process with status 1
  auto settings = pm::ReadClaimSettings(config::Global());
  auto store = pm::DatabaseClaimStore(db, settings.syncWait);
  return r.action == ClaimsRequest::Action::List ? list(*store, r.state) : resolve(*store, r);
}

}  // namespace procurat::shell
