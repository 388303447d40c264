/*
 * Answers with two lists to be paired: ids of clubs the caller manages go to XData, partner clubs
 * not yet synced go to OData. Partner accounts come from the relation rows of user and channel,
 * and each account's clubs are fetched and filtered in turn. Either list stays unset until it gets
 * a first element.
 */
#include <string>
#include <vector>

#include "api/club/club_migration.h"
#include "api/handlers/caller_checks.h"
#include "api/handlers/handlers.h"
#include "api/model/club_data.h"
#include "api/model/relation.h"
#include "api/request_util.h"
#include "api/serve.h"
#include "web/context.h"

namespace procurat::api {

void UnProcClubId(web::Context& c) {
  Serve<Rsp>(c, [&](Rsp& rsp) {
    const pb::User* user = RequireCaller(c, rsp);
    if (!user) return;
    std::string channel = RequireChannel(c, rsp);
    if (channel.empty()) return;

    // The operator clubs the caller manages, to pair with the partner clubs below.
    for (const auto& club : model::GetMemberClubDataAll(user->id())) {
      if (!rsp.XData) rsp.XData.emplace();
      rsp.XData->push_back(club.Id);
    }

    model::RealtionMember key;
    key.Userid = user->id();
    key.Channelname = channel;
    for (const auto& row : key.GetApChOuClub()) {
      std::string partnerId = std::to_string(row.Olduserid);
      model::RealtionMember leader;
      leader.Channelname = channel;
      leader.Olduserid = row.Olduserid;
      // The ids are comma-separated: with "12,15" recorded, clubs 12 and 15 are skipped below and
      // club 20 is kept.
      std::vector<std::string> done = SplitComma(leader.SelectRealtionMember().SyncClubId);
      for (DynObject& club : getgroupdata(partnerId, row.Channelname).second) {
        if (InStringArray(Tostring(club.if_contains("id")), done)) continue;
        club["wb_appid"] = std::to_string(row.AppId);
        club["wb_channelid"] = std::to_string(row.ChannelId);
        club["channelname"] = row.Channelname;
        club["puserid"] = partnerId;
        if (!rsp.OData) rsp.OData.emplace();
        // Moved only after the four keys are written, as club gives up its content here.
        rsp.OData->push_back(std::move(club));
      }
    }
  });
}

}  // namespace procurat::api
