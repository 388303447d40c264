/*
 * Builds, compares and prints the dynamic value that the reader produces and the conversions
 * consume. A Value pairs a kind with its content, and several kinds share one representation, so
 * the kind decides how the content is understood. Containers are held through shared pointers to
 * const. Lookup, comparison and printing descend through the contents, so they rely on values not
 * containing themselves, which the reader ensures by refusing references to open containers.
 */
#include "patron/hprose_value.h"

#include <fmt/core.h>

#include <cmath>
#include <limits>

// GCC 12 at -O2 takes the lengths in std::string's inlined copies for unbounded and warns of
// an overflow that cannot happen (GCC bugs 105545 and 105651).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wrestrict"
#endif

namespace procurat::patron::hprose {

// Keeps one form per number: Kind::UInt is used only above 9223372036854775807. Without this,
// equal integers from signed and unsigned sources would differ in kind and compare unequal.
Value::Value(uint64_t v) {
  if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    kind_ = Kind::Int;
    v_ = static_cast<int64_t>(v);
  } else {
    kind_ = Kind::UInt;
    v_ = v;
  }
}

// Uses the string constructor and then changes the kind, so Text() serves here too. The text is
// not checked; the reader validates it before calling.
Value Value::Guid(std::string text) {
  Value v(std::move(text));
  v.kind_ = Kind::Guid;
  return v;
}

Value Value::Time(std::string text) {
  Value v(std::move(text));
  v.kind_ = Kind::Time;
  return v;
}

// Takes over the pointer instead of copying elements. The reader depends on this: it wraps the
// list while still empty and fills it through its own non-const pointer.
Value Value::SharedList(std::shared_ptr<const List> l) {
  Value v;
  v.kind_ = Kind::List;
  v.v_ = std::move(l);
  return v;
}

Value Value::SharedMap(std::shared_ptr<const MapEntries> m) {
  Value v;
  v.kind_ = Kind::Map;
  v.v_ = std::move(m);
  return v;
}

Value Value::SharedObject(std::shared_ptr<const Object> o) {
  Value v;
  v.kind_ = Kind::Object;
  v.v_ = std::move(o);
  return v;
}

// A linear search that returns the first match, or nullptr when there is none or the value is
// neither map nor object. Unlike the record conversion, it compares names exactly. The pointer
// leads into the container and is valid only while that lives.
const Value* Value::Find(std::string_view key) const {
  if (kind_ == Kind::Map) {
    for (const auto& [k, v] : AsMap()) {
      if (k.kind_ == Kind::String && k.Text() == key) return &v;
    }
  } else if (kind_ == Kind::Object) {
    for (const auto& [k, v] : AsObject().fields) {
      if (k == key) return &v;
    }
  }
  return nullptr;
}

bool operator==(const Value& a, const Value& b) {
  // Kinds are not converted for the comparison: Int 1 differs from Double 1.0, and a GUID from a
  // string with the same text.
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Kind::Null:
      return true;
    case Kind::Bool:
      return a.AsBool() == b.AsBool();
    case Kind::Int:
      return a.AsInt() == b.AsInt();
    case Kind::UInt:
      return a.AsUInt() == b.AsUInt();
    case Kind::Double:
      // Two NaNs count as equal, unlike with the built-in operator, so a value holding NaN still
      // equals its copy.
      return a.AsDouble() == b.AsDouble() || (std::isnan(a.AsDouble()) && std::isnan(b.AsDouble()));
    case Kind::String:
    case Kind::Bytes:
    case Kind::Guid:
    case Kind::Time:
      return a.Text() == b.Text();
    case Kind::List:
      return a.AsList() == b.AsList();
    case Kind::Map:
      // Entries are compared in sequence, so two maps with the same entries in a different order
      // are unequal.
      return a.AsMap() == b.AsMap();
    case Kind::Object:
      return a.AsObject().className == b.AsObject().className &&
             a.AsObject().fields == b.AsObject().fields;
  }
  return false;
}

// The output is for people and cannot be parsed back: quotes inside text are not escaped, and
// bytes show only their length.
std::string Value::Debug() const {
  switch (kind_) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return AsBool() ? "true" : "false";
    case Kind::Int:
      return std::to_string(AsInt());
    case Kind::UInt:
      return std::to_string(AsUInt());
    case Kind::Double:
      return fmt::format("{}", AsDouble());
    case Kind::String:
    case Kind::Guid:
    case Kind::Time:
      return "\"" + Text() + "\"";
    case Kind::Bytes:
      return fmt::format("bytes({})", Text().size());
    case Kind::List: {
      std::string s = "[";
      // A length above 1 means that something follows the bracket, so a separator is due: 1 and 2
      // print as [1 2].
      for (const auto& e : AsList()) s += (s.size() > 1 ? " " : "") + e.Debug();
      return s + "]";
    }
    case Kind::Map: {
      std::string s = "{";
      for (const auto& [k, v] : AsMap())
        s += (s.size() > 1 ? " " : "") + k.Debug() + ":" + v.Debug();
      return s + "}";
    }
    case Kind::Object: {
      // The class name makes the prefix length vary, so the loop looks for the opening brace at
      // the end instead of testing the size. No printed value ends in that brace, so it marks the
      // first field.
      std::string s = AsObject().className + "{";
      for (const auto& [k, v] : AsObject().fields)
        s += (s.back() == '{' ? "" : " ") + k + ":" + v.Debug();
      return s + "}";
    }
  }
  return "";
}

}  // namespace procurat::patron::hprose
