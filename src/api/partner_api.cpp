/*
 * Joins the configured base URL with a path, posts JSON there and, for the relay, moves the
 * decoded data into the response. The relay returns nothing: after a failure its caller finds
 * rsp.Data as it was.
 */
#include "api/partner_api.h"

#include "api/club_api.h"
#include "api/envelopes.h"
#include "config/settings.h"
#include "io/http_client.h"
#include "json/json_record.h"
#include "log/service_log.h"

namespace procurat::api {

namespace {
const Error errNoPartnerBase{"partner.base_url is not set"};
}  // namespace

std::string PartnerBaseUrl() {
  // Looked up at each call. A value made only of slashes ends up empty and so counts as unset in
  // PartnerPost.
  std::string base = config::Global().GetString("partner.base_url");
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::pair<std::string, Error> PartnerPost(std::string_view path, std::string_view json) {
  std::string base = PartnerBaseUrl();
  if (base.empty()) return {std::string(), errNoPartnerBase};
  return Post(base + std::string(path), json, {{"Content-Type", "application/json"}}, false,
              HttpTimeout(), HttpMaxAnswerBytes(), "partner_api");
}

void RelayPartnerData(CommonRsp& rsp, std::string_view path, const NumericBody& body) {
  auto [answer, err] = PartnerPost(path, EncodeJson(body));
  if (err) {
    SLOG_ERROR(err.Text());
    return;
  }
  CommonZj zj;
  if (Error decodeErr = JsonDecodeWithError(answer, zj)) {
    SLOG_ERROR(decodeErr.Text());
    return;
  }
  rsp.Data = std::move(zj.Data);
}

}  // namespace procurat::api
