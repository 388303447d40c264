/*
 * Sends one signed prop request to the partner for an account and answers with the game user id it
 * returns. A relation row found for the form's user_id and app_index overrides the form's
 * lumen_id, and its platform may override the form's type. Partner and decoding errors are only
 * logged, leaving the envelope as it was.
 */
#include <fmt/core.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "api/envelopes.h"
#include "api/handlers/handlers.h"
#include "api/model/relation.h"
#include "api/partner_api.h"
#include "api/serve.h"
#include "api/signing.h"
#include "common/strings.h"
#include "io/console_log.h"
#include "json/json_record.h"
#include "log/service_log.h"
#include "web/context.h"

namespace procurat::api {

namespace {

// The partner's code for an account kind.
int64_t kindCode(const std::string& kind) {
  if (kind == "7") return 2;
  if (kind == "35") return 1;
  return 0;
}

// The account kind a binding row stands for; other platforms keep what the form says.
std::string kindOfPlatform(int64_t platform, const std::string& formKind) {
  // The result goes through kindCode: platform 1 gives "35" and is sent as 1, platform 2 gives "7"
  // and is sent as 2.
  if (platform == 1) return "35";
  if (platform == 2) return "7";
  return formKind;
}

std::string formText(const web::Context& c) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : c.PostFormFields()) {
    if (!first) out += ' ';
    first = false;
    out += fmt::format("{}:[{}]", k, v);
  }
  return out + "]";
}

void debugLine(const std::string& line) { console::Out(line + "\n"); }

}  // namespace

void LumenUpgrade(web::Context& c) {
  Serve<CommonRsp>(c, [&](CommonRsp& rsp) {
    std::string formKind = c.PostForm("type");
    int64_t formAppIndex = Atoi(c.PostForm("app_index"));
    int64_t lumenId = Atoi(c.PostForm("lumen_id"));
    int64_t userId = Atoi(c.PostForm("user_id"));
    debugLine(fmt::format("PostForm 我来了 | {} | {}", c.PostForm("user_id"), formText(c)));

    model::PomoUserRelation rel = model::GetUpgPmRelation(userId, formAppIndex);
    LumenPropReq req;
    int64_t operatorUser = 0;
    std::string kind = formKind;
    if (rel.Id > 0) {
      req.GameUserID = rel.OldUserid;
      req.AppIndex = rel.AppIndex;
      operatorUser = rel.Userid;
      kind = kindOfPlatform(rel.Platform, formKind);
    } else {
      req.GameUserID = lumenId;
      req.AppIndex = formAppIndex;
    }
    req.Type = kindCode(kind);
    // Without a row the form's lumen_id must be nonzero; with one, a nonzero Userid is enough.
    // Otherwise the partner is not called.
    if (operatorUser == 0 && req.GameUserID == 0) return;

    req.T = std::chrono::duration_cast<std::chrono::seconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
    // The signed text joins both numbers without a separator, so app index 3 at second 1700000000
    // gives "31700000000". T must be set first, since the body carries the same value.
    req.Sign = SingalMd5(fmt::format("{}{}", req.AppIndex, req.T));
    std::string body = EncodeJson(req);
    debugLine("postData " + body);

    auto [answer, err] = PartnerPost(kPartnerProp, body);
    if (err) {
      SLOG_ERROR(err.Text());
      return;
    }
    LumenRsp lumen;
    Error decodeErr = JsonDecodeWithError(answer, lumen);
    debugLine(fmt::format("LumenRsp {} err: {}", EncodeJson(lumen),
                          decodeErr ? decodeErr.Text() : "none"));
    if (decodeErr) {
      SLOG_ERROR(decodeErr.Text());
      return;
    }
    // The partner's code is not looked at: a refusal still answers its game_user_id.
    rsp.Data = lumen.Data.GameUserID;
  });
}

}  // namespace procurat::api
