#pragma once
// Lenient conversions of configuration text, shared by the typed reads and section decoding.
#include <cstdint>
#include <optional>
#include <string_view>

namespace procurat::config {

// Integer text: optional sign, then decimal digits, "0x" hexadecimal, "0o" or a leading "0"
// octal, "0b" binary; "_" between digits is skipped; a fraction of zeros ("12.00") is
// accepted. std::nullopt when the text is not such a number or does not fit in 64 bits.
std::optional<int64_t> ParseInt(std::string_view text);
// Decimal or exponent notation, ".inf", ".nan"; std::nullopt for anything else.
std::optional<double> ParseFloat(std::string_view text);
// "1", "t", "T", "true", "TRUE", "True" and the false counterparts; std::nullopt otherwise.
std::optional<bool> ParseBool(std::string_view text);
// The words a boolean setting may be written with: true/false, yes/no, on/off, 1/0, in any
// case; std::nullopt otherwise.
std::optional<bool> ParseBoolWord(std::string_view text);

}  // namespace procurat::config
