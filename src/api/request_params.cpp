/*
 * Turns request text into integers through one strict 64-bit parser, ParseInt64. The 32-bit
 * readers parse at full width first and then narrow, so a value too wide for 32 bits wraps without
 * an error, while a parse error passes through with the value 0.
 */
#include "api/request_params.h"

#include <charconv>

#include "web/context.h"

namespace procurat::api {

std::pair<int64_t, Error> ParseInt64(std::string_view text) {
  if (text.empty()) return {0, errKeyNotFound};
  std::string_view digits = text;
  // from_chars takes a "-" but not a "+".
  if (digits.front() == '+') digits.remove_prefix(1);
  // A lone "+" leaves nothing to parse, and "+-5" leaves "-5", which from_chars would accept.
  if (digits.empty() || (digits.front() == '-' && text.front() == '+')) {
    return {0, Error("parsing \"" + std::string(text) + "\": invalid syntax")};
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec == std::errc::result_out_of_range) {
    return {0, Error("parsing \"" + std::string(text) + "\": value out of range")};
  }
  // Parsing stops at the first non-digit, so "12x" yields 12 with `end` short of the text's end.
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return {0, Error("parsing \"" + std::string(text) + "\": invalid syntax")};
  }
  return {v, Error()};
}

namespace {

template <typename T>
std::pair<T, Error> Low32(std::pair<int64_t, Error> r) {
  // Unsigned steps keep the low bits: 2147483648 becomes -2147483648 as int32_t and stays
  // 2147483648 as uint32_t.
  return {static_cast<T>(static_cast<uint32_t>(static_cast<uint64_t>(r.first))),
          std::move(r.second)};
}

}  // namespace

std::string RequestParams::Param(std::string_view key) const { return c_.Param(key); }
std::string RequestParams::PostForm(std::string_view key) const { return c_.PostForm(key); }
std::string RequestParams::Query(std::string_view key) const { return c_.Query(key); }

std::pair<int64_t, Error> RequestParams::ParamInt(std::string_view key) const {
  return ParseInt64(c_.Param(key));
}

std::pair<int32_t, Error> RequestParams::ParamInt32(std::string_view key) const {
  return Low32<int32_t>(ParamInt(key));
}

std::pair<int32_t, Error> RequestParams::PostFormInt32(std::string_view key) const {
  return Low32<int32_t>(ParseInt64(c_.PostForm(key)));
}

std::pair<uint32_t, Error> RequestParams::PostFormUInt32(std::string_view key) const {
  return Low32<uint32_t>(ParseInt64(c_.PostForm(key)));
}

}  // namespace procurat::api
