/*
 * Turns one nullable text cell of a result row into a typed value; the type of the target picks
 * the overload. The integer overloads share one parser and hand it their own bounds. The target is
 * written only once the conversion has succeeded, so a failed field keeps what it held before.
 */
#include "api/model/scan.h"

#include <fmt/core.h>

#include <charconv>
#include <limits>

namespace procurat::api::model::detail {
namespace {

Error nullError(std::string_view column, std::string_view type) {
  return Error(fmt::format("column {}: converting NULL to {} is unsupported", column, type));
}

Error parseInt(const std::string& text, std::string_view column, std::string_view type, int64_t lo,
               int64_t hi, int64_t& out) {
  std::string_view s = text;
  // from_chars accepts a leading minus but no plus, so "+5" would fail without this.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // On overflow from_chars still consumes all the digits, so a twenty-digit number passes this
  // test and is reported as out of range below, while "12a" stops at the letter and is a syntax
  // error.
  if (s.empty() || ec == std::errc::invalid_argument || end != s.data() + s.size()) {
    return Error(
        fmt::format("column {}: converting \"{}\" to {}: invalid syntax", column, text, type));
  }
  if (ec == std::errc::result_out_of_range || v < lo || v > hi) {
    return Error(
        fmt::format("column {}: converting \"{}\" to {}: value out of range", column, text, type));
  }
  out = v;
  return Error();
}

}  // namespace

Error ScanField(const std::optional<std::string>& v, std::string_view column, int64_t& out) {
  if (!v) return nullError(column, "int64");
  return parseInt(*v, column, "int64", std::numeric_limits<int64_t>::min(),
                  std::numeric_limits<int64_t>::max(), out);
}

Error ScanField(const std::optional<std::string>& v, std::string_view column, int8_t& out) {
  if (!v) return nullError(column, "int8");
  int64_t wide = 0;
  // Read at 64 bits first, so that "200" is refused by the bounds instead of wrapping in the cast.
  if (Error e = parseInt(*v, column, "int8", -128, 127, wide)) return e;
  out = static_cast<int8_t>(wide);
  return Error();
}

Error ScanField(const std::optional<std::string>& v, std::string_view column, std::string& out) {
  if (!v) return nullError(column, "string");
  out = *v;
  return Error();
}

Error ScanField(const std::optional<std::string>& v, std::string_view, NullAsEmpty& out) {
  out.out = v.value_or(std::string());
  return Error();
}

}  // namespace procurat::api::model::detail
