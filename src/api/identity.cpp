#include "api/identity.h"

#include <any>
#include <chrono>
#include <optional>
#include <string_view>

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

void Answer(web::Context& c, int status, std::string_view msg) {
  JsonWriter w(64);  // every answer of this middleware fits
  w.BeginObject();
  w.Key("msg");
  w.String(msg);
  w.Key("status");
  w.String(std::to_string(status));
  w.EndObject();
  c.JSON(status, w.Take());
}

constexpr std::string_view kAppIdError = "app_id error";
constexpr std::string_view kChannelIdError = "channel_id error";
constexpr std::string_view kUserIdError = "userid error";

// A decimal field as ParseInt64 reads it; nullopt when absent or not a number. An absent
// field builds no error text: refused requests lack fields on every request.
std::optional<int64_t> Number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto [v, err] = ParseInt64(text);
  if (err) return std::nullopt;
  return v;
}

// Only the low 32 bits of a 64-bit number count.
uint32_t Low32(int64_t v) { return static_cast<uint32_t>(static_cast<uint64_t>(v)); }

// The fields that can refuse a request, read in the order they are checked.
struct Ids {
  int32_t appId = 0;
  int32_t channelId = 0;
  uint32_t id = 0;
};

// The first field that failed, "" when all read.
std::string_view ReadIds(const web::Context& c, Ids& ids) {
  auto app = Number(c.Param("app_id"));
  if (!app) return kAppIdError;
  ids.appId = static_cast<int32_t>(Low32(*app));
  auto channel = Number(c.Param("channel_id"));
  if (!channel) return kChannelIdError;
  ids.channelId = static_cast<int32_t>(Low32(*channel));
  ids.id = Low32(Number(c.PostForm("userid")).value_or(0));
  if (ids.id == 0) ids.id = Low32(Number(c.Query("userid")).value_or(0));
  return ids.id == 0 ? kUserIdError : std::string_view();
}

}  // namespace

std::pair<pb::User, std::string> SetUser(const web::Context& c) {
  pb::User u;
  Ids ids;
  std::string_view err = ReadIds(c, ids);
  u.set_appid(ids.appId);
  if (err == kAppIdError) return {std::move(u), std::string(err)};
  u.set_channelid(ids.channelId);
  if (err == kChannelIdError) return {std::move(u), std::string(err)};

  // Regions are six-digit codes; anything else is the neutral region.
  int64_t region = Number(c.Param("region")).value_or(0);
  u.set_region(region >= 110000 && region <= 999999 ? std::to_string(region) : "000000");
  u.set_version(c.Param("version"));
  u.set_hallid(static_cast<int32_t>(Low32(Number(c.PostForm("hallID")).value_or(0))));
  u.set_token(c.PostForm("token"));
  u.set_id(ids.id);
  return {std::move(u), std::string(err)};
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
  // The fields alone: a refusal builds no User (the answer is Authorization's).
  Ids ids;
  std::string_view err = ReadIds(c, ids);
  if (err.empty()) return true;
  Answer(c, 401, err);
  return false;
}

const pb::User* CurrentUser(const web::Context& c) {
  const std::any* v = c.Get(kUserKey);
  return v ? std::any_cast<pb::User>(v) : nullptr;
}

}  // namespace procurat::api
