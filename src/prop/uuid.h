#pragma once
// 16-byte identifiers of the prop protocol: request, session and subpack GUIDs.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace procurat::prop {

struct UUID {
  std::array<uint8_t, 16> bytes{};

  uint8_t Version() const { return bytes[6] >> 4; }
  uint8_t Variant() const;
  std::string Str() const;     // 32 lower-case hex digits
  std::string String() const;  // 8-4-4-4-12 dashed form
  bool IsZero() const;

  friend bool operator==(const UUID&, const UUID&) = default;
};

// Random version-4 identifier. The variant bits of byte 8 are 01, which is what the prop
// server expects (not the 10 of RFC 4122). On a failing random source the bytes are
// returned unmarked with the error.
UUID GenerateUUID(Error* err = nullptr);

// Hex text, two digits a byte from the start, up to the first pair that is not hex; anything
// but exactly 16 bytes gives the zero UUID.
UUID StringToUUID(std::string_view text);
// Bytes of the leading hex pairs (either case), up to the first pair that is not hex.
std::vector<uint8_t> DecodeHexPrefix(std::string_view text);

// Exactly 16 bytes, else the zero UUID.
UUID BytesToUUID(std::span<const uint8_t> bytes);

}  // namespace procurat::prop
