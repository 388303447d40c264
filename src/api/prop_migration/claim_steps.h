#pragma once
// The bookkeeping writes and club calls of a route that works under a migration claim: each
// write in one transaction (or one statement) with the proof that the claim is still held,
// each call after a renewal that outlasts it, each read causal on a cluster. The first step
// that finds the claim gone stops every later one.
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "api/model/relation.h"
#include "api/prop_migration/claim.h"

namespace procurat::api::prop_migration {

class ClaimSteps final : public model::Steps {
 public:
  // `onLost(err, taken)` runs at the first step that finds the claim another owner's
  // (`taken`) or cannot prove it.
  ClaimSteps(Claim& claim, std::function<void(const Error&, bool)> onLost)
      : claim_(claim), onLost_(std::move(onLost)), inheritedOpen_(!claim.ClubCallFound().empty()) {}
  std::pair<int64_t, Error> Write(std::string_view sql,
                                  const std::vector<db::Param>& args) override;
  std::pair<int64_t, Error> Apply(const model::Update& u) override;
  // The final update of the route and the claim's end in one statement (Claim::FencedFinish);
  // *finished false: nothing was written, the caller goes the long way.
  std::pair<int64_t, Error> Finish(const model::Update& u, bool* finished);
  // Renews the lease unless the fence that recorded the call took it a moment ago and it
  // still covers the call's whole time-out.
  Error MayCall() override;
  std::chrono::steady_clock::time_point CallDeadline() const override {
    return claim_.CallDeadline();
  }
  Error Read(std::string_view sql, const std::vector<db::Param>& args, db::Rows& rows) override;
  Error Call(std::string_view sql, const std::vector<db::Param>& args, db::Rows& rows,
             bool* missing) override;
  bool Resumes(std::string_view call) override;
  std::string InheritedCall() const override {
    return inheritedOpen_ ? claim_.ClubCallFound() : std::string();
  }
  bool Lost() const { return lost_; }

 private:
  // The club call recorded on the claim is open: inherited and not yet checked, or this
  // owner's own. The first update after an own call ended clears it (in the same statement);
  // an inherited one stays until it is checked, for the next owner and the operators.
  void lost(const Error& e, bool taken);

  Claim& claim_;
  std::function<void(const Error&, bool)> onLost_;
  bool lost_ = false;
  bool inheritedOpen_ = false;
  bool ownOpen_ = false;
};

}  // namespace procurat::api::prop_migration
