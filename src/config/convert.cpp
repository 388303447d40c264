/*
 * Turns configuration text into integers, floating-point numbers and booleans, with std::nullopt
 * for text that does not fit, so that the caller chooses the fallback. Integers are read digit by
 * digit in a base taken from the prefix, while floats are first limited to a small set of
 * characters and then handed to strtod. The functions keep no state of their own, but the float
 * reader resets and reads errno.
 */
#include "config/convert.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace procurat::config {

namespace {

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // 99 is above every base used, so the d >= base test in ParseInt refuses any other character.
  return 99;
}

// Drops a fraction made only of zeros: "12.00" -> "12", "12." -> "12".
std::string_view TrimZeroFraction(std::string_view s) {
  auto dot = s.find('.');
  if (dot == std::string_view::npos || dot == 0) return s;
  for (size_t i = dot + 1; i < s.size(); ++i) {
    if (s[i] != '0') return s;
  }
  return s.substr(0, dot);
}

}  // namespace

std::optional<int64_t> ParseInt(std::string_view text) {
  std::string_view s = TrimZeroFraction(text);
  if (s.empty()) return std::nullopt;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  int base = 10;
  bool prefixed = false;
  // A lone "0" stays decimal. A longer text that starts with 0 is octal even without a letter:
  // "010" is 8, and "08" is refused because 8 is no octal digit.
  if (s.size() > 1 && s[0] == '0') {
    char p = s[1];
    if (p == 'x' || p == 'X')
      base = 16, s.remove_prefix(2), prefixed = true;
    else if (p == 'o' || p == 'O')
      base = 8, s.remove_prefix(2), prefixed = true;
    else if (p == 'b' || p == 'B')
      base = 2, s.remove_prefix(2), prefixed = true;
    else
      base = 8, s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Magnitude up to 2^63 so that the most negative value fits.
  const uint64_t limit = uint64_t{1} << 63;
  uint64_t value = 0;
  bool prevDigit = prefixed;  // "_" only between digits or right after a base prefix
  bool anyDigit = false;
  for (char c : s) {
    if (c == '_') {
      if (!prevDigit) return std::nullopt;
      prevDigit = false;
      continue;
    }
    int d = DigitValue(c);
    if (d >= base) return std::nullopt;
    // The test runs before the multiplication, which could wrap. In base 10 with d = 8, a value of
    // 922337203685477580 just passes and gives 2^63; with d = 9 it is refused.
    if (value > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base))
      return std::nullopt;
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    prevDigit = true;
    anyDigit = true;
  }
  // Refuses "0x_", which has no digit, and "12_", which ends in an underscore.
  if (!anyDigit || !prevDigit) return std::nullopt;
  if (negative) {
    if (value == limit) return std::numeric_limits<int64_t>::min();
    return -static_cast<int64_t>(value);
  }
  if (value == limit) return std::nullopt;
  return static_cast<int64_t>(value);
}

std::optional<double> ParseFloat(std::string_view text) {
  std::string_view s = text;
  if (s.empty()) return std::nullopt;
  std::string_view body = s;
  bool negative = false;
  if (body[0] == '+' || body[0] == '-') {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF" || body == "inf" || body == "Inf" ||
      body == "infinity" || body == "Infinity") {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  // Compared with the sign still on, so "-.nan" is no match and fails at the letter check below.
  if (s == ".nan" || s == ".NaN" || s == ".NAN" || s == "NaN") {
    return std::numeric_limits<double>::quiet_NaN();
  }
  // Only plain decimal and exponent notation (no hexadecimal floats, no blanks).
  for (char c : body) {
    bool ok = (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-' ||
              c == '_';
    if (!ok) return std::nullopt;
  }
  std::string copy;
  copy.reserve(s.size());
  for (char c : s) {
    if (c != '_') copy.push_back(c);
  }
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(copy.c_str(), &end);
  if (end == copy.c_str() || *end != '\0') return std::nullopt;
  // strtod may also set ERANGE for numbers too close to zero; those are kept, and only an overflow
  // such as "1e999" is refused.
  if (errno == ERANGE && std::isinf(v)) return std::nullopt;
  return v;
}

std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False")
    return false;
  return std::nullopt;
}

std::optional<bool> ParseBoolWord(std::string_view s) {
  std::string lower(s);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "true" || lower == "yes" || lower == "on" || lower == "1") return true;
  if (lower == "false" || lower == "no" || lower == "off" || lower == "0") return false;
  return std::nullopt;
}

}  // namespace procurat::config
