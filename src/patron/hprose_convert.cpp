/*
 * Reduces a dynamic Value to one C++ scalar or text, for the FromValue template in the header. The
 * integer path is shared by the integer types: it normalises the wire form first and then tests
 * the range that the caller passes in. A null becomes zero, false or empty text rather than an
 * error. A kind that has no sensible reading ends in Mismatch, whose message takes the wire kind
 * from KindName.
 */
#include "patron/hprose_convert.h"

#include <fmt/core.h>

#include "patron/hprose_reader.h"

namespace procurat::patron::hprose {

// Int and UInt share one name because the split between them is only one of magnitude.
const char* KindName(Kind k) {
  switch (k) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return "boolean";
    case Kind::Int:
    case Kind::UInt:
      return "integer";
    case Kind::Double:
      return "double";
    case Kind::String:
      return "string";
    case Kind::Bytes:
      return "bytes";
    case Kind::Guid:
      return "GUID";
    case Kind::Time:
      return "time";
    case Kind::List:
      return "list";
    case Kind::Map:
      return "map";
    case Kind::Object:
      return "object";
  }
  return "unknown";
}

namespace detail {

Error Mismatch(const Value& v, const char* want) {
  return Error(fmt::format("hprose: cannot convert {} to {}", KindName(v.kind()), want));
}

// The value as a whole number within [min, max]; negatives land in sOut, the rest in uOut.
Error IntegerFrom(const Value& v, int64_t min, uint64_t max, int64_t& sOut, uint64_t& uOut,
                  bool& neg) {
  // The switch brings each accepted form down to an Int or UInt in n, so the range test below is
  // written once.
  Value n = v;
  switch (v.kind()) {
    case Kind::Null:
      n = Value(int64_t{0});
      break;
    case Kind::Int:
    case Kind::UInt:
      break;
    case Kind::Double: {
      double d = v.AsDouble();
      // Both bounds, -2^63 and 2^64, are exact as doubles, and a cast from outside them would be
      // undefined. 1000.0 passes as 1000, while 2.5, NaN and infinity are mismatches.
      if (!std::isfinite(d) || std::trunc(d) != d || d < -9223372036854775808.0 ||
          d >= 18446744073709551616.0)
        return Mismatch(v, "integer");
      n = d < 0 ? Value(static_cast<int64_t>(d)) : Value(static_cast<uint64_t>(d));
      break;
    }
    case Kind::String: {
      auto p = ParseInteger(v.Text());
      if (!p) return Mismatch(v, "integer");
      n = *p;
      break;
    }
    default:
      return Mismatch(v, "integer");
  }
  // Negative and non-negative values are tested apart because no single 64-bit type holds both
  // ranges. For int8_t the limits are -128 and 127, so -129 fails here and 200 fails against max
  // below; an unsigned target passes min 0, which refuses -1. Only the output that neg selects is
  // written.
  if (n.kind() == Kind::Int && n.AsInt() < 0) {
    if (n.AsInt() < min) return Error("hprose: integer out of range");
    neg = true;
    sOut = n.AsInt();
    return {};
  }
  uint64_t u = n.kind() == Kind::Int ? static_cast<uint64_t>(n.AsInt()) : n.AsUInt();
  if (u > max) return Error("hprose: integer out of range");
  neg = false;
  uOut = u;
  return {};
}

// Integers beyond 2^53 may be rounded to the nearest double.
Error DoubleFrom(const Value& v, double& out) {
  switch (v.kind()) {
    case Kind::Null:
      out = 0;
      return {};
    case Kind::Double:
      out = v.AsDouble();
      return {};
    case Kind::Int:
      out = static_cast<double>(v.AsInt());
      return {};
    case Kind::UInt:
      out = static_cast<double>(v.AsUInt());
      return {};
    case Kind::String: {
      char* end = nullptr;
      out = std::strtod(v.Text().c_str(), &end);
      // strtod stops at the first character it cannot use, so "1.5x" leaves end on the x. Empty
      // text would otherwise count as 0. By now out has been overwritten, even when the result is
      // an error.
      if (v.Text().empty() || *end != '\0') return Mismatch(v, "double");
      return {};
    }
    default:
      return Mismatch(v, "double");
  }
}

// A non-zero Int such as 2 or -1 is true. Text is not parsed, so the string "true" is a mismatch.
Error BoolFrom(const Value& v, bool& out) {
  switch (v.kind()) {
    case Kind::Null:
      out = false;
      return {};
    case Kind::Bool:
      out = v.AsBool();
      return {};
    case Kind::Int:
      out = v.AsInt() != 0;
      return {};
    default:
      return Mismatch(v, "boolean");
  }
}

// Bytes are copied without a UTF-8 check, and numbers are not formatted as text.
Error TextFrom(const Value& v, std::string& out) {
  switch (v.kind()) {
    case Kind::Null:
      out.clear();
      return {};
    case Kind::String:
    case Kind::Bytes:
    case Kind::Guid:
    case Kind::Time:
      out = v.Text();
      return {};
    default:
      return Mismatch(v, "string");
  }
}

}  // namespace detail
}  // namespace procurat::patron::hprose
