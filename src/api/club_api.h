#pragma once
// Outbound HTTP of the handlers: the form POST client and the club API client.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "api/signing.h"

namespace procurat::web {
class Context;
}

namespace procurat::api {

// Operation keys of CreditPay and the club API path each selects.
inline constexpr const char kOpUserJoinFriends[] = "procuration_user_join_friends";  // join
inline constexpr const char kOpCreateClub[] = "procuration_create_club";  // batch creation

// Time-out of every outbound call: setting "http.timeout" in seconds, 10 when unset or not
// positive. Pass it to Post (io/http_client.h) as well.
std::chrono::milliseconds HttpTimeout();
// Longest answer body of an outbound call: setting "http.max_answer_bytes", 8 MiB when unset
// or not positive. Pass it to Post as well.
size_t HttpMaxAnswerBytes();

// Sends `body` with `method` to `url` as a form (Content-Type
// application/x-www-form-urlencoded, then each of `headers`, replacing by name) and
// returns the answer body whatever its status; "" when no answer arrived. A request that
// cannot be built logs "curl 1..."; a body cut short logs "curl 2 ..." and the part read
// is returned; an answer longer than HttpMaxAnswerBytes logs "curl 3 ..." and gives "".
std::string CurlPost(const std::string& url, const std::string& method,
                     const std::map<std::string, std::string>& headers, const std::string& body);

// Base URL of the club API for a caller address: setting "club_api.test_base_url"
// (default "http://club-test.<brand.domain>/") when the address is listed in
// "club_api.test_addrs", else "club_api.base_url" (default "https://club.<brand.domain>/").
std::string ClubBaseUrl(std::string_view callerIp);

// Calls the club API: path of `op` formatted with the four route values, parameters signed
// with an empty key and posted as a form. Returns (true, body) for any non-empty answer
// body, whatever its HTTP status, else (false, "").
std::pair<bool, std::string> CreditPay(const web::Context& c, std::string_view op, Params params,
                                       int64_t appId, int64_t channelId, std::string_view version,
                                       std::string_view region);

}  // namespace procurat::api
