#include "api/signing.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "codec/md5.h"

namespace procurat::api {
namespace {

// Keys never part of a sign string.
bool excluded(std::string_view key) { return key == "sign"; }

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// "k=v" pairs in byte order of the keys (std::map's own order), nothing escaped.
std::string join(const Params& params, bool skipExcluded) {
  std::string out;
  for (const auto& [k, v] : params) {
    if (skipExcluded && excluded(k)) continue;
    if (!out.empty()) out.push_back('&');
    out.append(k).append("=").append(v);
  }
  return out;
}

}  // namespace

std::pair<std::string, Error> JoinStr(const Params& params) {
  return {join(params, true), Error()};
}

std::pair<std::string, Error> Md5(const Params& params, std::string_view md5key) {
  auto [s, err] = JoinStr(params);
  if (err) return {"", err};
  if (!md5key.empty()) s.append("&akey=").append(md5key);
  std::string d = Md5Sum(s);
  std::transform(d.begin(), d.end(), d.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return {d, Error()};
}

void GetvSign(Params& params, std::string_view md5key) {
  auto [d, err] = Md5(params, md5key);
  params["sign"] = d;
}

std::pair<bool, std::string> VerifyMd5(const Params& params, std::string_view md5key) {
  if (md5key.empty()) return {false, "验证参数缺失"};
  auto [d, err] = Md5(params, md5key);
  if (err) return {false, "加签失败"};
  // The expected digest is never written anywhere: with it anyone could sign these
  // parameters. Compared in constant time for the same reason.
  std::string want = lower(d);
  auto it = params.find("sign");
  std::string got = it == params.end() ? std::string() : lower(it->second);
  if (!SecretEquals(want, got)) return {false, "签名验证失败"};
  return {true, ""};
}

std::string SingalMd5(std::string_view text) { return Md5Sum(text); }

std::string HttpBulidData2(const Params& params) { return join(params, false); }

}  // namespace procurat::api
