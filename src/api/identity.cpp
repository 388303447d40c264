#include "api/identity.h"

#include <any>
#include <chrono>

#include "api/request_params.h"
#include "config/settings.h"
#include "json/json_writer.h"
#include "log/service_log.h"
#include "patron/token.h"
#include "web/context.h"

namespace procurat::api {

namespace {

// A user id alone proves nothing: unless switched off, the token must belong to that user.
// Only a value that reads as false switches it off; a blank or mistyped one keeps it on.
patron::TokenVerdict CheckToken(const pb::User& u) {
  const config::Settings& s = config::Global();
  if (!s.GetSwitch("auth.verify_token", true).on) {
    return {patron::TokenCheck::Accepted, {}};
  }
  int64_t cache = s.IsSet("auth.token_cache_seconds") ? s.GetInt("auth.token_cache_seconds") : 60;
  return patron::CheckToken(u.token(), u.id(), std::chrono::seconds(cache));
}

void Answer(web::Context& c, int status, const std::string& msg) {
  JsonWriter w;
  w.BeginObject();
  w.Key("msg");
  w.String(msg);
  w.Key("status");
  w.String(std::to_string(status));
  w.EndObject();
  c.JSON(status, w.Take());
}

}  // namespace

std::pair<pb::User, std::string> SetUser(const web::Context& c) {
  RequestParams p(c);
  pb::User u;

  auto [appId, appErr] = p.ParamInt32("app_id");
  if (appErr) return {u, "app_id error"};
  u.set_appid(appId);

  auto [channelId, channelErr] = p.ParamInt32("channel_id");
  if (channelErr) return {u, "channel_id error"};
  u.set_channelid(channelId);

  // Regions are six-digit codes; anything else is the neutral region.
  auto [region, regionErr] = p.ParamInt("region");
  if (regionErr) region = 0;
  u.set_region(region >= 110000 && region <= 999999 ? std::to_string(region) : "000000");

  u.set_version(p.Param("version"));

  auto [hallId, hallErr] = p.PostFormInt32("hallID");
  u.set_hallid(hallErr ? 0 : hallId);

  u.set_token(p.PostForm("token"));

  auto [id, idErr] = p.PostFormUInt32("userid");
  if (idErr) id = 0;
  if (id == 0) {
    auto [q, qErr] = ParseInt64(p.Query("userid"));
    id = qErr ? 0 : static_cast<uint32_t>(static_cast<uint64_t>(q));
  }
  u.set_id(id);
  if (id == 0) return {u, "userid error"};
  return {u, {}};
}

bool Authorization(web::Context& c) {
  auto [user, err] = SetUser(c);
  if (err.empty()) {
    patron::TokenVerdict v = CheckToken(user);
    if (v.check == patron::TokenCheck::Unavailable) {
      // Not the client's fault: a 401 would send every player back to the sign-in.
      SLOG_ERRORF("token check of user {}: user service unavailable: {}", user.id(), v.why.Text());
      Answer(c, 503, "user service unavailable");
      return false;
    }
    if (v.check == patron::TokenCheck::Refused) err = "token error";
  }
  if (!err.empty()) {
    Answer(c, 401, err);
    return false;
  }
  c.Set(kUserKey, std::move(user));
  return true;
}

bool IdentityPrecheck(web::Context& c) {
  if (SetUser(c).second.empty()) return true;
  return Authorization(c);  // reads the same failure again and answers it
}

const pb::User* CurrentUser(const web::Context& c) {
  const std::any* v = c.Get(kUserKey);
  return v ? std::any_cast<pb::User>(v) : nullptr;
}

}  // namespace procurat::api
