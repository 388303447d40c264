/*
 * Reads signed decimal integers from text, and encodes, decodes and splits URL queries. The
 * integer readers share one parser and differ in what they return for out-of-range text. A query
 * is first cut at "&" and "=", and only then are the pieces unescaped, so an escaped separator
 * stays part of its key or value. The functions keep no state between calls.
 */
#include "common/strings.h"

#include <charconv>
#include <limits>

namespace procurat {
namespace {

// Parses [+-]digits. Returns false on syntax errors; sets `overflow` when out of range.
bool parseSigned(std::string_view text, int64_t& out, bool& overflow) {
  overflow = false;
  if (text.empty()) return false;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return false;
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (end != text.data() + text.size()) {
    // from_chars stops at the first non-digit, also after an overflow.
    for (char c : text)
      if (c < '0' || c > '9') return false;
  }
  constexpr uint64_t kMaxPos = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // A negative number may reach 2^63, one more than a positive one, so "-9223372036854775808"
  // parses while the same digits without the sign overflow.
  if (ec == std::errc::result_out_of_range || magnitude > kMaxPos + (negative ? 1 : 0)) {
    overflow = true;
    out = negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    return true;
  }
  if (ec != std::errc()) return false;
  // Negating in unsigned arithmetic also covers 2^63, which has no positive int64_t counterpart: 0
  // - 2^63 wraps to 2^63 and converts to the minimum.
  out = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

int64_t Atoi(std::string_view text, int64_t def) {
  int64_t v = 0;
  bool overflow = false;
  if (!parseSigned(text, v, overflow) || overflow) return def;
  return v;
}

int64_t Atoi64(std::string_view text, int64_t def) { return Atoi(text, def); }

int64_t ParseIntSaturating(std::string_view text) {
  int64_t v = 0;
  bool overflow = false;
  // Overflow needs no test: parseSigned has then already put the nearest limit in v.
  if (!parseSigned(text, v, overflow)) return 0;
  return v;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string QueryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The unsigned type keeps c >> 4 within 0 to 15 for bytes above 127, where a signed char could
  // give a negative index into kHex.
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

bool QueryUnescape(std::string_view text, std::string& out) {
  out.clear();
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // Both hex digits must exist: in "%41" i + 2 is 2, below the size 3, while "%4" fails. On
      // failure, out keeps what was decoded so far.
      if (i + 2 >= text.size()) return false;
      int hi = hexValue(text[i + 1]);
      int lo = hexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return true;
}

QueryValues ParseQuery(std::string_view query) {
  QueryValues values;
  std::string key, value;
  while (!query.empty()) {
    size_t amp = query.find('&');
    // Without "&" or "=" the position is npos, and substr then takes the whole rest. So
    // "a=1&a=2&b" gives a the values "1" and "2", and b one empty value.
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    std::string_view rawKey = pair.substr(0, eq);
    std::string_view rawValue =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (!QueryUnescape(rawKey, key) || !QueryUnescape(rawValue, value)) continue;
    values[key].push_back(value);
  }
  return values;
}

std::string FirstValue(const QueryValues& values, std::string_view name) {
  auto it = values.find(name);
  if (it == values.end() || it->second.empty()) return {};
  return it->second.front();
}

}  // namespace procurat
