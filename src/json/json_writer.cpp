/*
 * Builds JSON text by appending to one string. Two free functions encode a quoted text and a
 * float; JsonWriter puts structure around them, and its Value overloads walk a dynamic tree
 * recursively through the same methods a streaming caller uses. The flag comma_ carries the state
 * between calls: openers and Key clear it, closers and finished values set it, and separate()
 * reads it. Nesting is not tracked, so the caller must pair each Begin with its End and give each
 * object value a Key first.
 */
#include "json/json_writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

namespace procurat {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes that are written as they are.
constexpr bool plain(unsigned char c) {
  // Bytes from 0x80 up are not plain, so they reach the UTF-8 check; 0x7F is plain and is written
  // raw.
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

// Length of the valid UTF-8 sequence at s (of at most n bytes), 0 when invalid.
size_t utf8Length(const unsigned char* s, size_t n) {
  // Needs n >= 1, since s[0] is read before any length check. Stray continuation bytes, C0, C1 and
  // F5 to FF match no branch below and end in 0.
  unsigned char c = s[0];
  auto cont = [&](size_t i) { return i < n && (s[i] & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && s[1] < 0xA0) return 0;  // overlong
    if (c == 0xED && s[1] > 0x9F) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    // F0 followed by less than 90 is overlong; F4 followed by more than 8F would lie beyond
    // U+10FFFF.
    if (c == 0xF0 && s[1] < 0x90) return 0;
    if (c == 0xF4 && s[1] > 0x8F) return 0;
    return 4;
  }
  return 0;
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  out.push_back('"');
  size_t i = 0;
  while (i < n) {
    size_t start = i;
    while (i < n && plain(s[i])) ++i;
    out.append(text.data() + start, i - start);
    if (i >= n) break;
    unsigned char c = s[i];
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default: {
          char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
          out.append(esc, 6);
        }
      }
      ++i;
      continue;
    }
    size_t len = utf8Length(s + i, n - i);
    if (len == 0) {
      out += "\\ufffd";
      ++i;
    } else if (len == 3 && c == 0xE2 && s[i + 1] == 0x80 &&
               (s[i + 2] == 0xA8 || s[i + 2] == 0xA9)) {
      out += s[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
      i += 3;
    } else {
      out.append(text.data() + i, len);
      i += len;
    }
  }
  out.push_back('"');
}

void AppendJsonDouble(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // Shortest round-trip digits and their decimal exponent, laid out by hand: the
  // standard fixed form would print the exact binary value instead of zeros.
  char sci[32];
  // The shortest form has at most 17 digits, so both buffers are large enough. 2.5 gives
  // "2.5e+00".
  auto res = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  std::string_view s(sci, static_cast<size_t>(res.ptr - sci));
  bool negative = s[0] == '-';
  if (negative) s.remove_prefix(1);
  size_t e = s.find('e');
  char digits[24];
  size_t nd = 0;
  for (char c : s.substr(0, e))
    if (c != '.') digits[nd++] = c;
  int exp = 0;
  std::string_view es = s.substr(e + 1);
  // from_chars accepts a minus sign but not a plus.
  if (es[0] == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);

  if (negative) out.push_back('-');
  double a = std::fabs(v);
  // Zero is below 1e-6 too, so it is excluded here; its "0e+00" then has point 1 and prints as
  // "0".
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    out.push_back(digits[0]);
    if (nd > 1) {
      out.push_back('.');
      out.append(digits + 1, nd - 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    char eb[8];
    // The exponent is written anew because to_chars pads it to two digits: "1e-07" becomes "1e-7".
    auto er = std::to_chars(eb, eb + sizeof eb, exp < 0 ? -exp : exp);
    out.append(eb, er.ptr);
    return;
  }
  int point = exp + 1;  // digits before the decimal point
  // 0.000001 has exp -6 and so point -5: "0.", five zeros, then "1".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out.append(digits, nd);
  } else if (static_cast<size_t>(point) >= nd) {
    // 12345678901234567000 has 17 digits and point 20, so three zeros are added.
    out.append(digits, nd);
    out.append(static_cast<size_t>(point) - nd, '0');
  } else {
    out.append(digits, static_cast<size_t>(point));
    out.push_back('.');
    out.append(digits + point, nd - static_cast<size_t>(point));
  }
}

void JsonWriter::BeginObject() {
  separate();
  out_.push_back('{');
  comma_ = false;
}

// Calls no separate(), so no comma appears before the brace; the closed object then counts as a
// finished element of its parent.
void JsonWriter::EndObject() {
  out_.push_back('}');
  comma_ = true;
}

void JsonWriter::BeginArray() {
  separate();
  out_.push_back('[');
  comma_ = false;
}

void JsonWriter::EndArray() {
  out_.push_back(']');
  comma_ = true;
}

void JsonWriter::Key(std::string_view key) {
  separate();
  AppendJsonString(out_, key);
  out_.push_back(':');
  // The value must follow the colon directly, so its separate() has to find the flag cleared.
  comma_ = false;
}

void JsonWriter::String(std::string_view text) {
  separate();
  AppendJsonString(out_, text);
  comma_ = true;
}

void JsonWriter::Int(int64_t v) {
  separate();
  char b[24];
  auto r = std::to_chars(b, b + sizeof b, v);
  out_.append(b, r.ptr);
  comma_ = true;
}

void JsonWriter::Uint(uint64_t v) {
  separate();
  char b[24];
  auto r = std::to_chars(b, b + sizeof b, v);
  out_.append(b, r.ptr);
  comma_ = true;
}

void JsonWriter::Double(double v) {
  separate();
  AppendJsonDouble(out_, v);
  comma_ = true;
}

void JsonWriter::Bool(bool v) {
  separate();
  out_ += v ? "true" : "false";
  comma_ = true;
}

void JsonWriter::Null() {
  separate();
  out_ += "null";
  comma_ = true;
}

// The text is not checked: pass exactly one complete value, because comma_ is set even after an
// empty one.
void JsonWriter::Raw(std::string_view json) {
  separate();
  out_.append(json);
  comma_ = true;
}

void JsonWriter::Value(const Dynamic& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      Null();
      break;
    case boost::json::kind::bool_:
      Bool(v.get_bool());
      break;
    case boost::json::kind::int64:
      Int(v.get_int64());
      break;
    case boost::json::kind::uint64:
      Uint(v.get_uint64());
      break;
    case boost::json::kind::double_:
      Double(v.get_double());
      break;
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      String(std::string_view(s.data(), s.size()));
      break;
    }
    case boost::json::kind::array:
      Value(v.get_array());
      break;
    case boost::json::kind::object:
      Value(v.get_object());
      break;
  }
}

void JsonWriter::Value(const DynArray& v) {
  BeginArray();
  for (const auto& e : v) Value(e);
  EndArray();
}

void JsonWriter::Value(const DynObject& v) {
  // Sorts pointers to the pairs, so no key or value is copied. The order is that of the raw keys
  // before escaping, which puts "B" before "a".
  std::vector<const boost::json::key_value_pair*> sorted;
  sorted.reserve(v.size());
  for (const auto& kv : v) sorted.push_back(&kv);
  std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) {
    return std::string_view(a->key().data(), a->key().size()) <
           std::string_view(b->key().data(), b->key().size());
  });
  BeginObject();
  for (const auto* kv : sorted) {
    Key(std::string_view(kv->key().data(), kv->key().size()));
    Value(kv->value());
  }
  EndObject();
}

}  // namespace procurat
