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
    auto [synccount, syncedcount] = key.GetSyncNum();
    rsp.SyncData.emplace();
    (*rsp.SyncData)["synccount"] = synccount;
    (*rsp.SyncData)["syncedcount"] = syncedcount;
  });
}

}  // namespace procurat::api
