/*
 * Converts between bytes and base64 text, three bytes to four characters. The encoder indexes
 * kAlphabet directly; the decoder uses an inverse table built from it at compile time, so the two
 * cannot drift apart. Base64Decode restores padding, then feeds groups to decodeGroup and stops
 * after the first one that yields fewer than three bytes.
 */
#include "codec/base64.h"

#include <array>
#include <cstdint>

namespace procurat {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Bytes outside the alphabet stay -1, which decodeGroup takes as invalid; this includes '=', which
// it handles separately.
constexpr std::array<int8_t, 256> makeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kDecode = makeTable();

// Decodes one group of four; returns the number of bytes (0 when the group is invalid).
int decodeGroup(const char* g, char* out) {
  int8_t v[4];
  int pad = 0;
  for (int i = 0; i < 4; ++i) {
    auto c = static_cast<unsigned char>(g[i]);
    if (c == '=' && i >= 2) {
      v[i] = 0;
      ++pad;
      continue;
    }
    if (pad > 0) return 0;  // data after padding
    v[i] = kDecode[c];
    if (v[i] < 0) return 0;
  }
  // Four 6-bit values make 24 bits: "TWFu" is 19, 22, 5, 46, giving 0x4D616E, or "Man". "TQ=="
  // gives 0x4D0000, of which one byte counts.
  uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | v[3];
  out[0] = static_cast<char>(n >> 16);
  out[1] = static_cast<char>(n >> 8);
  out[2] = static_cast<char>(n);
  return 3 - pad;
}

}  // namespace

std::string Base64Encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t n = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back(kAlphabet[n & 63]);
  }
  size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t n = byte(i) << 16;
    if (rest == 2) n |= byte(i + 1) << 8;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::string Base64Decode(std::string_view text) {
  std::string padded(text);
  // A remainder of 2 or 3 stands for one or two final bytes; a remainder of 1 holds only six bits,
  // so the loop below leaves that character out.
  if (padded.size() % 4 == 2) padded += "==";
  if (padded.size() % 4 == 3) padded += "=";
  std::string out;
  out.reserve(padded.size() / 4 * 3);
  char buf[3];
  for (size_t i = 0; i + 4 <= padded.size(); i += 4) {
    int n = decodeGroup(padded.data() + i, buf);
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (n < 3) break;  // a padded group ends the data
  }
  return out;
}

}  // namespace procurat
