/*
 * Maps C++ types to Values and back by choosing one branch per type at compile time. ToValue and
 * FromValue call themselves for elements, keys and fields, so nested containers and records need
 * no extra code. For a record, both walk the same RecordInfo tuple, which keeps the names written
 * and the names understood in step. Scalars are read through the non-template functions in detail,
 * whose errors are passed up unchanged and stop the conversion.
 */
#pragma once
// Conversions between C++ values and dynamic wire values. Reading is lenient where the
// wire allows several forms (an integer may come as a digit, 'i', 'l', a whole 'd' or
// decimal text; a string as 's', 'u' or 'e'), strict about ranges.
//
// A record travels as an object; it declares its class name and fields once:
//   template <> struct RecordInfo<DataValue> {
//     static constexpr std::string_view name = "DataValue";
//     static constexpr auto fields = std::make_tuple(Field("before", &DataValue::Before), ...);
//   };
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "common/strings.h"
#include "json/json_record.h"
#include "patron/hprose_value.h"

namespace procurat::patron::hprose {

// Ties a wire name to a pointer to member. The name is a view, so its text must outlive the
// definition, as a string literal does.
template <typename C, typename M>
struct FieldDef {
  std::string_view name;
  M C::*member;
};
// Deduces the class and member types, so a record's field tuple need not spell them out.
template <typename C, typename M>
constexpr FieldDef<C, M> Field(std::string_view name, M C::*member) {
  return {name, member};
}

template <typename T>
struct RecordInfo;  // specialised per record

// False unless RecordInfo<T>::fields can be named. For a type without a specialisation RecordInfo
// is incomplete, substitution fails and this primary template is chosen. The specialisation must
// be visible before the first use of IsRecord<T>, because the answer is fixed there.
template <typename T, typename = void>
struct IsRecord : std::false_type {};
template <typename T>
struct IsRecord<T, std::void_t<decltype(RecordInfo<T>::fields)>> : std::true_type {};

using json::IsMap;
using json::IsVector;

const char* KindName(Kind k);

namespace detail {
Error Mismatch(const Value& v, const char* want);
Error IntegerFrom(const Value& v, int64_t min, uint64_t max, int64_t& sOut, uint64_t& uOut,
                  bool& neg);
Error DoubleFrom(const Value& v, double& out);
Error BoolFrom(const Value& v, bool& out);
Error TextFrom(const Value& v, std::string& out);
}  // namespace detail

template <typename T>
Value ToValue(const T& v);
template <typename T>
Error FromValue(const Value& v, T& out);

template <typename T>
Value ToValue(const T& v) {
  // The order of the branches matters: bool is also an integral type, so it has to be caught
  // before the integer branches or true would travel as 1.
  if constexpr (std::is_same_v<T, Value>) {
    return v;
  } else if constexpr (std::is_same_v<T, bool>) {
    return Value(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return Value(static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    // The uint64_t constructor stores what fits into int64_t as Kind::Int, so 7 gives the same
    // Value from a signed and an unsigned type.
    return Value(static_cast<uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    return Value(static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Bytes>) {
    return Value(v);
  } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
    // A duration travels as a plain count of nanoseconds: 1.5 s becomes 1500000000.
    return Value(static_cast<int64_t>(v.count()));
  } else if constexpr (IsVector<T>::value) {
    List l;
    l.reserve(v.size());
    for (const auto& e : v) l.push_back(ToValue(e));
    return Value(std::move(l));
  } else if constexpr (IsMap<T>::value) {
    MapEntries m;
    m.reserve(v.size());
    // Entries keep the iteration order of the container.
    for (const auto& [k, e] : v) m.emplace_back(ToValue(k), ToValue(e));
    return Value(std::move(m));
  } else if constexpr (IsRecord<T>::value) {
    Object o;
    o.className = std::string(RecordInfo<T>::name);
    // The comma fold runs left to right, so the fields are written in the order of the tuple.
    std::apply(
        [&](const auto&... f) {
          (o.fields.emplace_back(std::string(f.name), ToValue(v.*(f.member))), ...);
        },
        RecordInfo<T>::fields);
    return Value(std::move(o));
  } else {
    // The condition depends on T, so it fires only when this branch is instantiated for an
    // unsupported type.
    static_assert(sizeof(T) == 0, "no wire form for this type");
  }
}

// On an error, integers, floating-point numbers and durations keep their former value, but a
// vector, map or record may be left partly filled. Callers should use out only after a success.
template <typename T>
Error FromValue(const Value& v, T& out) {
  if constexpr (std::is_same_v<T, Value>) {
    out = v;
    return {};
  } else if constexpr (std::is_same_v<T, bool>) {
    return detail::BoolFrom(v, out);
  } else if constexpr (std::is_integral_v<T>) {
    // The limits of T travel as int64_t and uint64_t, so one function serves all widths. For
    // uint8_t they are 0 and 255: 255 comes back in u, 256 is an error. The flag neg tells which
    // of s and u was set.
    int64_t s = 0;
    uint64_t u = 0;
    bool neg = false;
    Error err =
        detail::IntegerFrom(v, static_cast<int64_t>(std::numeric_limits<T>::min()),
                            static_cast<uint64_t>(std::numeric_limits<T>::max()), s, u, neg);
    if (!err) out = neg ? static_cast<T>(s) : static_cast<T>(u);
    return err;
  } else if constexpr (std::is_floating_point_v<T>) {
    double d = 0;
    Error err = detail::DoubleFrom(v, d);
    if (!err) out = static_cast<T>(d);
    return err;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return detail::TextFrom(v, out);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    return detail::TextFrom(v, out.data);
  } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
    int64_t n = 0;
    Error err = FromValue(v, n);
    if (!err) out = std::chrono::nanoseconds(n);
    return err;
  } else if constexpr (IsVector<T>::value) {
    // Clearing first makes null an empty vector and keeps old elements from mixing with new ones.
    out.clear();
    if (v.IsNull()) return {};
    if (v.kind() != Kind::List) return detail::Mismatch(v, "list");
    for (const auto& e : v.AsList()) {
      typename T::value_type x{};
      if (Error err = FromValue(e, x)) return err;
      out.push_back(std::move(x));
    }
    return {};
  } else if constexpr (IsMap<T>::value) {
    out.clear();
    if (v.IsNull()) return {};
    if (v.kind() != Kind::Map) return detail::Mismatch(v, "map");
    for (const auto& [k, e] : v.AsMap()) {
      typename T::key_type key{};
      typename T::mapped_type val{};
      if (Error err = FromValue(k, key)) return err;
      if (Error err = FromValue(e, val)) return err;
      // Assignment through the index operator lets the last of several equal keys win. Wire keys
      // that differ, such as 1 and "1", can become equal once converted to the key type.
      out[std::move(key)] = std::move(val);
    }
    return {};
  } else if constexpr (IsRecord<T>::value) {
    // Starts from a fresh record, so fields absent from the wire hold their defaults and not
    // values from an earlier use of out.
    out = T{};
    if (v.IsNull()) return {};
    if (v.kind() != Kind::Object && v.kind() != Kind::Map) return detail::Mismatch(v, "record");
    // Stores one wire entry in the field whose name matches key under EqualFold. A key without a
    // matching field is ignored and returns no error, so a sender may add fields.
    auto fill = [&](const std::string& key, const Value& val) -> Error {
      Error err;
      // The fold over || stops at the first match, since a match yields true whether or not its
      // conversion worked; err carries the outcome out. A key therefore fills at most one field.
      std::apply(
          [&](const auto&... f) {
            (void)((::procurat::EqualFold(f.name, key)
                        ? (err = FromValue(val, out.*(f.member)), true)
                        : false) ||
                   ...);
          },
          RecordInfo<T>::fields);
      return err;
    };
    if (v.kind() == Kind::Object) {
      for (const auto& [k, e] : v.AsObject().fields)
        if (Error err = fill(k, e)) return err;
    } else {
      for (const auto& [k, e] : v.AsMap())
        if (k.kind() == Kind::String)
          if (Error err = fill(k.Text(), e)) return err;
    }
    return {};
  } else {
    static_assert(sizeof(T) == 0, "no wire form for this type");
  }
}

}  // namespace procurat::patron::hprose
