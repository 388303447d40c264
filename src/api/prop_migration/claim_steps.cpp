#include "api/prop_migration/claim_steps.h"

#include "api/club_api.h"
#include "fault/failpoint.h"

namespace procurat::api::prop_migration {

void ClaimSteps::lost(const Error& e, bool taken) {
  if (!lost_ && onLost_) onLost_(e, taken);
  lost_ = true;
}

std::pair<int64_t, Error> ClaimSteps::Write(std::string_view sql,
                                            const std::vector<db::Param>& args) {
  if (lost_) return {0, Error("claim lost")};
  bool gone = false;
  int64_t changed = 0;
  Error e = claim_.Fenced(sql, args, &gone, &changed);
  if (gone) lost(e, true);
  return {changed, e};
}

std::pair<int64_t, Error> ClaimSteps::Apply(const model::Update& u) {
  if (lost_) return {0, Error("claim lost")};
  bool gone = false;
  int64_t changed = 0;
  std::optional<std::string> call;
  if (!u.call.empty()) {
    call = u.call;
  } else if (ownOpen_ && !inheritedOpen_) {
    call = std::string();  // the call ended before this update: no longer in doubt
  }
  Error e = claim_.FencedUpdate(u.table, u.sets, u.where, u.args, &gone, &changed, call, u.join);
  if (gone) lost(e, true);
  if (!e && call && call->empty()) ownOpen_ = false;
  if (!e && call && !call->empty() && changed > 0) ownOpen_ = true;
  return {changed, e};
}

std::pair<int64_t, Error> ClaimSteps::Finish(const model::Update& u, bool* finished) {
  *finished = false;
  if (lost_) return {0, Error("claim lost")};
  std::optional<std::string> call;
  if (ownOpen_ && !inheritedOpen_) call = std::string();  // as Apply: the own call ended
  int64_t changed = 0;
  Error e = claim_.FencedFinish(u.table, u.sets, u.where, u.args, call, finished, &changed);
  if (!e && *finished && call) ownOpen_ = false;
  return {changed, e};
}

Error ClaimSteps::MayCall() {
  if (lost_) return Error("claim lost");
  // A test holds the request here, as a stall just before the call would.
  failpoint::Pause("clubs.before_call");
  // The call runs under CallDeadline whatever happens here; a renewal only gives it its time,
  // and the lease the join's record took a moment ago may still cover it whole.
  const auto margin = claim_.Lease() / 10;
  if (std::chrono::steady_clock::now() + HttpTimeout() + margin > claim_.CallDeadline()) {
    bool gone = false;
    Error e = claim_.Renew(&gone);
    if (e) {
      lost(e, gone);
      return e;
    }
  }
  // And here, as a stall between the renewal (or the record) and the call would.
  failpoint::Pause("clubs.after_renewal");
  return Error();
}

Error ClaimSteps::Read(std::string_view sql, const std::vector<db::Param>& args, db::Rows& rows) {
  if (lost_) return Error("claim lost");
  return claim_.Store().Read(sql, args, rows);
}

Error ClaimSteps::Call(std::string_view sql, const std::vector<db::Param>& args, db::Rows& rows,
                       bool* missing) {
  *missing = false;
  if (lost_) return Error("claim lost");
  bool gone = false;
  Error e = claim_.FencedCall(sql, args, std::nullopt, rows, &gone, missing);
  if (gone) lost(e, true);
  return e;
}

bool ClaimSteps::Resumes(std::string_view call) {
  if (call.empty() || !inheritedOpen_ || claim_.ClubCallFound() != call) return false;
  // The caller checks it now: from here on it is this owner's.
  inheritedOpen_ = false;
  ownOpen_ = true;
  return true;
}

}  // namespace procurat::api::prop_migration
