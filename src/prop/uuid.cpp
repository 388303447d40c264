/*
 * Creates, formats and parses 16-byte identifiers. Text goes through DecodeHexPrefix and then
 * BytesToUUID, which turns a wrong length into the zero UUID.
 */
#include "prop/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace procurat::prop {
namespace {

constexpr char kHex[] = "0123456789abcdef";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Gives the highest set bit among the top three of byte 8, or 0 if none is set.
uint8_t UUID::Variant() const {
  if (bytes[8] & 0x80) return 0x80;
  if (bytes[8] & 0x40) return 0x40;
  if (bytes[8] & 0x20) return 0x20;
  return 0;
}

std::string UUID::Str() const {
  std::string out(32, '0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 0x0F];
  }
  return out;
}

std::string UUID::String() const {
  std::string s = Str();
  return s.substr(0, 8) + "-" + s.substr(8, 4) + "-" + s.substr(12, 4) + "-" + s.substr(16, 4) +
         "-" + s.substr(20);
}

bool UUID::IsZero() const {
  for (uint8_t b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

UUID GenerateUUID(Error* err) {
  UUID u;
  size_t got = 0;
  while (got < u.bytes.size()) {
    ssize_t n = getrandom(u.bytes.data() + got, u.bytes.size() - got, 0);
    if (n < 0) {
      // Nothing was added to got, so the same remainder is requested again.
      if (errno == EINTR) continue;
      if (err) *err = Error(std::strerror(errno));
      return u;
    }
    got += static_cast<size_t>(n);
  }
  u.bytes[6] = (u.bytes[6] & 0x0F) | 0x40;
  // Sets the top bits to 01: 0xE5 becomes 0x65, for which Variant returns 0x40.
  u.bytes[8] = (u.bytes[8] | 0x40) & 0x7F;
  return u;
}

std::vector<uint8_t> DecodeHexPrefix(std::string_view text) {
  std::vector<uint8_t> out;
  out.reserve(text.size() / 2);
  // A last odd digit is ignored: "abc" gives the single byte 0xab.
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    int hi = HexValue(text[i]);
    int lo = HexValue(text[i + 1]);
    if (hi < 0 || lo < 0) break;
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

// The dashed form from String() doesn't parse back: decoding stops at the first dash with 4 bytes,
// which gives the zero UUID.
UUID StringToUUID(std::string_view text) { return BytesToUUID(DecodeHexPrefix(text)); }

UUID BytesToUUID(std::span<const uint8_t> bytes) {
  UUID u;
  if (bytes.size() == u.bytes.size()) std::memcpy(u.bytes.data(), bytes.data(), bytes.size());
  return u;
}

}  // namespace procurat::prop
