#pragma once
// MD5 signatures over a parameter map and form encoding. The sign string is every
// "key=value" except "sign", keys sorted in byte order, joined by "&"; the signature is the
// upper-case hex MD5 of it, followed by "&akey=<key>" when a key is given.
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"

namespace procurat::api {

// Text key to text value; the map's own order has no meaning to any operation.
using Params = std::map<std::string, std::string, std::less<>>;

// The sign string; the error is always empty.
std::pair<std::string, Error> JoinStr(const Params& params);
// The upper-case signature; the error is always empty.
std::pair<std::string, Error> Md5(const Params& params, std::string_view md5key);
// Stores the signature under "sign".
void GetvSign(Params& params, std::string_view md5key);
// Checks the received "sign" without regard to case. An empty key refuses every map
// ("验证参数缺失"); a mismatch gives "签名验证失败". Writes the expected digest on
// standard output.
std::pair<bool, std::string> VerifyMd5(const Params& params, std::string_view md5key);
// Lower-case hex MD5 of the text.
std::string SingalMd5(std::string_view text);

// "k1=v1&k2=v2" over every key (including "sign") in byte order, nothing escaped.
std::string HttpBulidData2(const Params& params);

}  // namespace procurat::api
