#include "shell/claims.h"

#include <fmt/core.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <vector>

#include "config/settings.h"
#include "db/database.h"
#include "shell/claims_store.h"

namespace procurat::shell {
namespace {

namespace pm = api::prop_migration;

// A field of the tab-separated listing on one line.
std::string field(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out;
}

// A statement on a claims table older than this build names columns it lacks.
void explain(const Error& e) {
  std::cerr << "claims: " << e.Text() << "\n";
  if (db::ErrorNumber(e) == 1054) {
    std::cerr << "claims: the claims table lacks the resolution columns; run "
                 "procurat schema upgrade\n";
  }
}

int list(pm::ClaimStore& store, const std::string& state) {
  std::optional<pm::ClaimState> filter;
  if (!state.empty()) filter = pm::ParseState(state);
  auto [rows, err] = pm::ListClaims(store, filter);
  if (err) {
    explain(err);
    return kClaimsFailed;
  }
  std::string out =
      "channelname\tpartner_id\tuser_id\tstate\towner\tlease_until\taward\tprop_guid\tcreated_at\t"
      "updated_at\tresolved_by\tresolved_at\tresolved_note\tclubs_sent\tclub_call\n";
  for (const auto& r : rows) {
    // clubs_sent: the managed clubs seen before the club API was asked for more (empty: never
    // asked); with a state short of done, the runbook's club check applies. club_call: the
    // club API call in doubt ("join MEMBER CLUB") when its request ended early.
    out += fmt::format(
        "{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\n", field(r.channel),
        r.partnerId, r.userId, r.stateText, field(r.owner), r.leaseUntil, r.award, r.guid,
        r.created, r.updated, field(r.resolvedBy), r.resolvedAt, field(r.resolvedNote),
        r.clubsSent < 0 ? std::string() : std::to_string(r.clubsSent), field(r.clubCall));
  }
  std::cout << out << std::flush;
  return kClaimsOk;
}

int resolve(pm::ClaimStore& store, const ClaimsRequest& r, const pm::ClaimSettings& settings) {
  pm::Verdict verdict{*pm::ParseState(r.verdict), OperatorName(), r.note, settings.Quiet()};
  std::optional<pm::ClaimRow> found;
  std::string from;
  auto [result, err] = pm::ResolveClaim(store, r.channel, r.partnerId, verdict, &found, &from);
  if (err) {
    explain(err);
    return kClaimsFailed;
  }
  switch (result) {
    case pm::Resolution::Resolved:
      std::cout << fmt::format("resolved {} {}: {} by {}\n", r.channel, r.partnerId, r.verdict,
                               verdict.by)
                << std::flush;
      return kClaimsOk;
    case pm::Resolution::NotFound:
      std::cerr << fmt::format("claims: no claim for {} {}\n", r.channel, r.partnerId);
      return kClaimsFailed;
    case pm::Resolution::NotQuiet:
      std::cerr << fmt::format(
          "claims: the claim of {} {} is {} and may still be worked on (lease until {}, last "
          "change {}); it can be resolved from {}\n",
          r.channel, r.partnerId, found ? found->stateText : "?", found ? found->leaseUntil : "?",
          found ? found->updated : "?", from.empty() ? "?" : from);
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

std::string OperatorName() {
  std::string name;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_name != nullptr) {
    name = found->pw_name;
  } else {
    name = "uid " + std::to_string(::getuid());
  }
  // The account that runs it is what the system vouches for; the one who ran sudo is told
  // beside it (SUDO_USER is only the environment, which any caller can set).
  if (const char* sudo = std::getenv("SUDO_USER"); sudo != nullptr && sudo[0] != '\0') {
    if (name != sudo) name += " (SUDO_USER " + std::string(sudo) + ")";
  }
  return name;
}

int RunClaims(const ClaimsRequest& r) {
  auto db = db::Register("mysqlext");  // a failure ends the process with status 1
  auto settings = pm::ReadClaimSettings(config::Global());
  auto store = pm::DatabaseClaimStore(db, settings.syncWait);
  return r.action == ClaimsRequest::Action::List ? list(*store, r.state)
                                                 : resolve(*store, r, settings);
}

}  // namespace procurat::shell
