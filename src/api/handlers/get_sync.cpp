#include <string>

#include "api/handlers/caller_checks.h"
#include "api/handlers/handlers.h"
#include "api/model/relation.h"
#include "api/serve.h"
#include "web/context.h"

namespace procurat::api {

void GetSync(web::Context& c) {
  Serve<Rsp>(c, [&](Rsp& rsp) {
    const pb::User* user = RequireCaller(c, rsp);
    if (!user) return;
    std::string channel = RequireChannel(c, rsp);
    if (channel.empty()) return;
    model::RealtionMember key;
    key.Userid = user->id();
    key.Channelname = channel;
    // Counts that could not be read are not zero: the player is told to try again.
    Error err;
    auto [synccount, syncedcount] = key.GetSyncNum(&err);
    if (err) {
      rsp.Status = kStatusDbFailed;
      rsp.Msg = "操作频繁，请稍后重试";
      return;
    }
    rsp.SyncData.emplace();
    (*rsp.SyncData)["synccount"] = synccount;
    (*rsp.SyncData)["syncedcount"] = syncedcount;
  });
}

}  // namespace procurat::api
