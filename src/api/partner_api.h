#pragma once
// Client of the partner's export API: JSON posts to paths below the base URL of setting
// "partner.base_url", and the relay shared by the record proxies.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "json/json_record.h"

namespace procurat::api {

struct CommonRsp;

// Partner paths.
inline constexpr const char kPartnerProp[] = "/user/prop";
inline constexpr const char kPartnerRecord[] = "/user/record";
inline constexpr const char kPartnerRecordMj[] = "/user/record-mj";
inline constexpr const char kPartnerRecordJjcList[] = "/user/record-jjc-list";
inline constexpr const char kPartnerClub[] = "/user/club";
inline constexpr const char kPartnerRecordJjcTotal[] = "/user/record-jjc-total";
inline constexpr const char kPartnerJjc[] = "/user/jjc";

// "partner.base_url" as read now, without trailing "/" (the paths bring their own).
std::string PartnerBaseUrl();

// POSTs `json` to the base URL followed by `path` with Content-Type application/json and
// the outbound time-out. Returns the body of a 200 answer; any other status is an error
// whose text is the status line. An unset base URL fails like an unreachable peer.
std::pair<std::string, Error> PartnerPost(std::string_view path, std::string_view json);

// Body of the prop path; fields in byte order of their keys, which is how the partner
// expects them.
struct LumenPropReq {
  int64_t AppIndex = 0;
  int64_t GameUserID = 0;
  std::string OpenID;
  std::string Password;
  std::string Sign;  // SingalMd5 of the decimal app index followed by the decimal T
  int64_t T = 0;     // seconds since 1970-01-01 UTC
  int64_t Type = 0;  // account kind code
  std::string UnionID;
  std::string UserName;
  static constexpr auto kJsonFields = std::make_tuple(
      JsonField("app_index", &LumenPropReq::AppIndex),
      JsonField("game_user_id", &LumenPropReq::GameUserID),
      JsonField("open_id", &LumenPropReq::OpenID), JsonField("password", &LumenPropReq::Password),
      JsonField("sign", &LumenPropReq::Sign), JsonField("t", &LumenPropReq::T),
      JsonField("type", &LumenPropReq::Type), JsonField("union_id", &LumenPropReq::UnionID),
      JsonField("user_name", &LumenPropReq::UserName));
};

// A request body whose members are all numbers; written with keys in byte order.
using NumericBody = std::map<std::string, int64_t, std::less<>>;

// Posts `body` to `path` and puts the "data" of the partner's answer into rsp.Data as it
// came. A failed call or an answer that is not a {"code": integer, ...} object leaves
// rsp.Data null and writes one error line.
void RelayPartnerData(CommonRsp& rsp, std::string_view path, const NumericBody& body);

}  // namespace procurat::api
