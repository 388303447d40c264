#pragma once
// Integer parsing with a fallback, and URL percent-encoding.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace procurat {

// Decimal integer with an optional sign and nothing else (no blanks); `def` when the
// text does not parse or is out of range. The platform integer is 64 bits wide, so
// both forms share the 64-bit range.
int64_t Atoi(std::string_view text, int64_t def = 0);
int64_t Atoi64(std::string_view text, int64_t def = 0);

// Equal without regard to ASCII letter case.
bool EqualFold(std::string_view a, std::string_view b);

// Decimal integer with an optional sign; 0 when invalid, the nearest 64-bit limit when
// out of range.
int64_t ParseIntSaturating(std::string_view text);

// Form/query escaping: blanks become "+", everything but letters, digits and "-_.~"
// becomes %XX.
std::string QueryEscape(std::string_view text);
// The reverse: "+" is a blank, %XX a byte. False on a bad escape.
bool QueryUnescape(std::string_view text, std::string& out);

// Decoded URL query: field name to its values in order of appearance.
using QueryValues = std::map<std::string, std::vector<std::string>, std::less<>>;
// Lenient: pairs holding ";" or a bad escape are skipped, empty pieces ignored.
QueryValues ParseQuery(std::string_view query);
// First value of a field, "" when absent.
std::string FirstValue(const QueryValues& values, std::string_view name);

}  // namespace procurat
