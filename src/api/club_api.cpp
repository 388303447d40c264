/*
 * Sends the handlers' outbound form posts and builds the signed calls to the club API on top of
 * them. CreditPay joins a base URL, chosen by the caller's address, to a path chosen by the
 * operation, signs and encodes the parameters, and hands the body to CurlPost. CurlPost reduces
 * each outcome of the exchange to a plain string, so CreditPay can tell failure only by an empty
 * answer. Limits and base URLs are read from the settings on each call.
 */
#include "api/club_api.h"

#include <fmt/core.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "api/request_util.h"
#include "common/strings.h"
#include "config/settings.h"
#include "io/console_log.h"
#include "io/http_client.h"
#include "log/service_log.h"

namespace procurat::api {
namespace {

constexpr double kDefaultTimeoutSeconds = 10;

std::string clubPath(std::string_view op, int64_t appId, int64_t channelId,
                     std::string_view version, std::string_view region) {
  if (op == kOpUserJoinFriends)
    return fmt::format("v0/club/join/{}/{}/{}/{}", appId, channelId, version, region);
  if (op == kOpCreateClub)
    return fmt::format("v0/club/createBat/{}/{}/{}/{}", appId, channelId, version, region);
  return {};
}

// A configured value gets a trailing slash when it lacks one, because clubPath starts without a
// slash. The fallback is returned untouched, so callers must pass one that already ends in a
// slash.
std::string setting(std::string_view key, const std::string& fallback) {
  std::string v = config::Global().GetString(key);
  if (v.empty()) return fallback;
  if (v.back() != '/') v.push_back('/');
  return v;
}

}  // namespace

std::chrono::milliseconds HttpTimeout() {
  double seconds = config::Global().GetFloat("http.timeout");
  // Written as a negation so that NaN also takes the default. A setting of 2.5 gives 2500 ms.
  if (!(seconds > 0)) seconds = kDefaultTimeoutSeconds;
  return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
}

size_t HttpMaxAnswerBytes() {
  int64_t n = config::Global().GetInt("http.max_answer_bytes");
  return n > 0 ? static_cast<size_t>(n) : kDefaultMaxAnswerBytes;
}

std::string CurlPost(const std::string& url, const std::string& method,
                     const std::map<std::string, std::string>& headers, const std::string& body) {
  // Header names are case-insensitive: a later entry replaces an earlier one.
  std::vector<std::pair<std::string, std::string>> merged = {
      {"Content-Type", "application/x-www-form-urlencoded"}};
  for (const auto& entry : headers) {
    // Not a structured binding: clang 14 cannot capture one in the lambda.
    const std::string& name = entry.first;
    const std::string& value = entry.second;
    // The map treats "Content-Type" and "content-type" as two keys, so names are compared again
    // here without case. Uppercase sorts first in the map, so the lowercase spelling would win if
    // both were given.
    auto same = std::find_if(merged.begin(), merged.end(),
                             [&](const auto& h) { return EqualFold(h.first, name); });
    if (same != merged.end())
      *same = {name, value};
    else
      merged.emplace_back(name, value);
  }
  HttpRequest req;
  req.method = method;
  req.url = url;
  req.headers = std::move(merged);
  req.body = body;
  req.timeout = HttpTimeout();
  req.maxAnswerBytes = HttpMaxAnswerBytes();
  req.peer = "club_api";
  HttpExchange ex = HttpPerform(req);
  switch (ex.outcome) {
    case HttpExchange::Outcome::BadRequest:
      SLOG_ERRORF("curl 1{}", ex.error.Text());
      return {};
    case HttpExchange::Outcome::NoAnswer:
      // Other missing answers are not logged here; the caller sees only the empty string.
      if (ex.tooLarge) SLOG_ERRORF("curl 3 {}", ex.error.Text());
      return {};
    case HttpExchange::Outcome::BodyFailed:
      SLOG_ERRORF("curl 2 {} | {}", ex.error.Text(), ex.body);
      // The part read is kept, so CreditPay reports a non-empty fragment as success and its
      // callers must cope with an answer that does not parse.
      return std::move(ex.body);
    case HttpExchange::Outcome::Answered:
      break;
  }
  return std::move(ex.body);
}

std::string ClubBaseUrl(std::string_view callerIp) {
  const auto& settings = config::Global();
  std::string domain = settings.GetString("brand.domain");
  std::vector<std::string> testAddrs = settings.GetStringList("club_api.test_addrs");
  // The caller address comes from headers any client can set, so only an operator's list
  // may switch to the test network.
  if (!callerIp.empty() && InStringArray(callerIp, testAddrs))
    return setting("club_api.test_base_url", "http://club-test." + domain + "/");
  return setting("club_api.base_url", "https://club." + domain + "/");
}

std::pair<bool, std::string> CreditPay(const web::Context& c, std::string_view op, Params params,
                                       int64_t appId, int64_t channelId, std::string_view version,
                                       std::string_view region) {
  std::string url = ClubBaseUrl(GetIp(c)) + clubPath(op, appId, channelId, version, region);
  console::Outf("club api url {}", url);
  // Signing has to come before the encoding below, so that the posted body is built from the
  // signed parameters.
  GetvSign(params, "");
  std::string signedMap;
  for (const auto& [k, v] : params) {
    if (!signedMap.empty()) signedMap.push_back(' ');
    signedMap += fmt::format("{}:{}", k, v);
  }
  console::Outf("club api params map[{}]", signedMap);
  std::string body = HttpBulidData2(params);
  console::Outf("club api body {}", body);
  std::string answer =
      CurlPost(url, "POST", {{"Content-Type", "application/x-www-form-urlencoded"}}, body);
  if (answer.empty()) return {false, ""};
  return {true, std::move(answer)};
}

}  // namespace procurat::api
