#pragma once
// Dynamic JSON values: whatever a JSON text decodes to when no record is given.
// Objects are hash maps from text to dynamic value, lists are lists, and every number is
// a 64-bit float. Integers and text come out of a dynamic value only through ToInt and
// Tostring.
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"

namespace procurat {

using Dynamic = boost::json::value;
using DynObject = boost::json::object;
using DynArray = boost::json::array;

// Signed and unsigned integers unchanged (unsigned wraps to int64), text parsed as a
// decimal integer (0 when invalid, the nearest limit when out of range), floats truncated
// toward zero (saturating); everything else, and an absent value (nullptr), gives 0.
int64_t ToInt(const Dynamic& v);
int64_t ToInt(const Dynamic* v);
// Text unchanged, signed integers in decimal, floats truncated toward zero in decimal
// ("12.9" -> "12"); everything else (absent, null, bool, list, object, unsigned) gives "".
std::string Tostring(const Dynamic& v);
std::string Tostring(const Dynamic* v);

namespace json {

// Parses a JSON text. With numbersAsDouble every number becomes a float (the dynamic
// form); without it numbers keep Boost's kinds (int64, uint64, double) so that typed
// record fields can refuse a fraction. Floats are always read with correct rounding.
std::pair<Dynamic, Error> Parse(std::string_view text, bool numbersAsDouble);

// Turns every integer in the tree into a float.
void NumbersToDouble(Dynamic& v);

}  // namespace json

// The generic decoded value, or null and the error.
std::pair<Dynamic, Error> JsonDecodeWithError(std::string_view text);
// As above; an error is written to the console log ("Json Decode[%s] Error:%s") and
// gives std::nullopt. Decoding into a record: see json_record.h.
std::optional<Dynamic> JsonDecode(std::string_view text);

}  // namespace procurat
