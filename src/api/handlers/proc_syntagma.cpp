#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "api/club/club_migration.h"
#include "api/handlers/caller_checks.h"
#include "api/handlers/handlers.h"
#include "api/model/club_data.h"
#include "api/model/partner_data.h"
#include "api/model/relation.h"
#include "api/prop_migration/claim.h"
#include "api/prop_migration/claim_steps.h"
#include "api/serve.h"
#include "config/settings.h"
#include "db/database.h"
#include "log/service_log.h"
#include "obs/service_metrics.h"
#include "web/context.h"

namespace procurat::api {
namespace {

constexpr char kMsgNotYours[] = "无权操作该亲友圈";
constexpr char kMsgBusy[] = "操作频繁，请稍后重试";
// A leader pairs the partner clubs the listing route gives him with the clubs he manages: a
// handful. Each element costs statements and a club API call per member, under the leader's
// claim, so one request takes at most this many; a client with more sends them in turns.
constexpr size_t kMaxItems = 20;
constexpr auto kClaimWait = std::chrono::seconds(10);
// The longest a pairing may take once it holds the claim; the lease is not renewed beyond it.
constexpr auto kClaimedRouteLimit = std::chrono::seconds(60);

namespace pm = prop_migration;

// One pairing under the leader's migration claim (the key of his relation row): it excludes
// his own migration and any other pairing of his, on every instance. "" when done, else the
// message of the failure.
std::string pairUnderClaim(const web::Context& c, const Req& req, const std::string& oldGroupId,
                           int64_t newGroupId, int64_t callerId, int64_t partnerId) {
  pm::ClaimSettings cs = pm::ReadClaimSettings(config::Global());
  cs.renewUntil = std::chrono::steady_clock::now() + kClaimWait + kClaimedRouteLimit;
  auto store = pm::DatabaseClaimStore(db::MySQLExt(), cs.syncWait);
  Error err;
  auto [claim, status] =
      pm::Claim::Take(store, req.Channelname, partnerId, callerId, kClaimWait, cs, &err);
  if (!claim) {
    if (status == pm::Claim::Status::Failed) {
      SLOG_ERRORF("pairing claim channel:{} puserid:{} err:{}", req.Channelname, partnerId,
                  err.Text());
    }
    return kMsgBusy;
  }
  pm::ClaimSteps steps(*claim, [&](const Error& e, bool taken) {
    SLOG_ERRORF("pairing claim channel:{} puserid:{} err:{}", req.Channelname, partnerId, e.Text());
    if (taken) metrics::Service().claimsLost.Inc();
  });
  std::string msg = ClumSyntagmaGroup(c, req, oldGroupId, newGroupId, callerId, partnerId, steps);
  if (steps.Lost()) return kMsgBusy;
  // A failure leaves the claim's record of a call in doubt to the next owner.
  if (!msg.empty()) return msg;
  if (Error e = claim->Release()) {
    SLOG_ERRORF("pairing claim channel:{} puserid:{} err:{}", req.Channelname, partnerId, e.Text());
  }
  return "";
}

// A caller may migrate only his own partner clubs, as leader of the partner user his relation
// row of that channel names, and only into clubs he manages.
bool mayMigrate(int64_t callerId, const std::vector<model::GetMemberClub>& managed,
                const std::string& channel, int64_t partnerId, const std::string& oldGroupId,
                int64_t newGroupId) {
  model::RealtionMember key;
  key.Userid = callerId;
  key.Channelname = channel;
  auto rows = key.GetApChOuClub();
  bool isLeader = std::any_of(rows.begin(), rows.end(),
                              [&](const auto& r) { return r.Olduserid == partnerId; });
  bool manages = std::any_of(managed.begin(), managed.end(),
                             [&](const auto& m) { return m.Id == newGroupId; });
  if (!isLeader || !manages) return false;
  // The partner club must be one the leader created. A region that cannot be read has no
  // members to move, so there is nothing to protect.
  if (!db::RegionByChannel(channel)) return true;
  auto groups = model::GetGroupData(std::to_string(partnerId), channel);
  return std::any_of(groups.begin(), groups.end(), [&](const auto& g) {
    return g.ClubId != 0 && std::to_string(g.ClubId) == oldGroupId;
  });
}

}  // namespace

void ProcSyntagma(web::Context& c) {
  Serve<Rsp>(c, [&](Rsp& rsp) {
    const pb::User* user = RequireCaller(c, rsp);
    if (!user) return;
    Req req;
    req.Appid = user->appid();
    req.Channelid = user->channelid();
    req.Region = user->region();
    req.Version = user->version();
    req.Syntdata = c.PostForm("syntdata");
    if (req.Syntdata.empty()) {
      rsp.Status = kStatusBadInput;
      rsp.Msg = "数据为空";
      return;
    }
    auto [items, err] = JsonDecodeWithError(req.Syntdata);
    bool listOfObjects =
        items.is_null() ||
        (items.is_array() &&
         std::all_of(items.get_array().begin(), items.get_array().end(),
                     [](const Dynamic& v) { return v.is_object() || v.is_null(); }));
    if (err || !listOfObjects) {
      rsp.Status = kStatusBadInput;
      rsp.Msg = "数据解析失败";
      return;
    }
    if (items.is_null()) return;
    if (items.get_array().size() > kMaxItems) {
      rsp.Status = kStatusBadInput;
      rsp.Msg = "数据解析失败";
      return;
    }

    const int64_t callerId = user->id();
    const auto managed = model::GetMemberClubDataAll(callerId);
    for (const Dynamic& v : items.get_array()) {
      static const DynObject kNone;
      const DynObject& item = v.is_object() ? v.get_object() : kNone;
      std::string channel = Tostring(item.if_contains("channelname"));
      std::string oldGroupId = Tostring(item.if_contains("oldgroupid"));
      int64_t newGroupId = ToInt(item.if_contains("newgroupid"));
      int64_t partnerId = ToInt(item.if_contains("puserid"));
      if (!mayMigrate(callerId, managed, channel, partnerId, oldGroupId, newGroupId)) {
        rsp.Msg = kMsgNotYours;
        continue;
      }
      req.Channelname = channel;
      // A step that failed ends the request as a failure; the retry finishes the club.
      std::string msg = pairUnderClaim(c, req, oldGroupId, newGroupId, callerId, partnerId);
      if (!msg.empty()) {
        rsp.Status = kStatusDbFailed;
        rsp.Msg = msg;
        return;
      }
    }
  });
}

}  // namespace procurat::api
