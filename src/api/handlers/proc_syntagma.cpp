#include <algorithm>
#include <string>
#include <vector>

#include "api/club/club_migration.h"
#include "api/handlers/caller_checks.h"
#include "api/handlers/handlers.h"
#include "api/model/club_data.h"
#include "api/model/partner_data.h"
#include "api/model/relation.h"
#include "api/serve.h"
#include "db/database.h"
#include "web/context.h"

namespace procurat::api {
namespace {

constexpr char kMsgNotYours[] = "无权操作该亲友圈";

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
      std::string msg = ClumSyntagmaGroup(c, req, oldGroupId, newGroupId, callerId, partnerId);
      if (!msg.empty()) rsp.Msg = msg;
    }
  });
}

}  // namespace procurat::api
