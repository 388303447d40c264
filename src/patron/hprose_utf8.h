#pragma once
// UTF-8 helpers shared by the serialiser and the reader.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace procurat::patron::hprose {

// Deepest nesting of lists, maps and objects either side accepts.
inline constexpr int kMaxDepth = 128;

// Length of the well-formed UTF-8 sequence starting at s[i]; 0 when it is not one
// (bad lead byte, bad or missing continuation, overlong form, surrogate, beyond U+10FFFF).
inline size_t WellFormedLength(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
  uint8_t c = b(0);
  size_t len;
  uint32_t cp;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
      (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
    return 0;
  return len;
}

// Length of the sequence at s[i], an invalid byte counting as a sequence of one.
inline size_t Utf8SequenceLength(std::string_view s, size_t i) {
  size_t len = WellFormedLength(s, i);
  return len == 0 ? 1 : len;
}

inline bool IsValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len = WellFormedLength(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

inline std::string ReplaceInvalidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len = WellFormedLength(s, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

}  // namespace procurat::patron::hprose
