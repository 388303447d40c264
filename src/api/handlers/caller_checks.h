#pragma once
// The first checks of the routes that act for a signed-in player.
#include <string>

#include "api/envelopes.h"
#include "api/identity.h"
#include "web/context.h"

namespace procurat::api {

// The caller, or nullptr after setting status 119 when there is none or his user id is 0.
inline const pb::User* RequireCaller(const web::Context& c, Rsp& rsp) {
  const pb::User* user = CurrentUser(c);
  if (user && user->id() != 0) return user;
  rsp.Status = kStatusBadUser;
  rsp.Msg = "uese_id was error";
  return nullptr;
}

// The form field "channelname", or "" after setting status 120 when it is empty.
inline std::string RequireChannel(const web::Context& c, Rsp& rsp) {
  std::string channel = c.PostForm("channelname");
  if (channel.empty()) {
    rsp.Status = kStatusBadInput;
    rsp.Msg = "渠道为空";
  }
  return channel;
}

}  // namespace procurat::api
