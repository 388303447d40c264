#pragma once
// JSON records with fixed keys. A record declares its fields once, in the order they are
// written, next to its definition:
//
//   struct Rsp {
//     int64_t Status = 0;
//     std::string Msg = "done";
//     std::optional<DynObject> Data;  // nullopt is written as null
//     static constexpr auto kJsonFields =
//         std::make_tuple(JsonField("status", &Rsp::Status), JsonField("msg", &Rsp::Msg),
//                         JsonField("data", &Rsp::Data));
//   };
//   std::string body = EncodeJson(rsp);
//   Error e = JsonDecodeWithError(text, rsp);
//
// Member types: bool, integers, floats, std::string, Dynamic, DynObject, DynArray,
// std::optional<T> (nullopt = null), std::vector<T>, std::map / std::unordered_map with
// text or integer keys (keys written as text, sorted in byte order), and nested records.
// Use std::optional for lists and objects that must read null while unset.
//
// Decoding matches keys exactly, else without regard to ASCII case, ignores unknown keys,
// leaves missing keys (and null for scalar fields) alone, and fails on a value of the wrong
// JSON type (text for an integer, a fraction or out-of-range number for an integer field).
#include <fmt/core.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/strings.h"
#include "io/console_log.h"
#include "json/json_value.h"
#include "json/json_writer.h"

namespace procurat {

template <typename T, typename M>
struct JsonFieldRef {
  std::string_view key;
  M T::*member;
};
template <typename T, typename M>
constexpr JsonFieldRef<T, M> JsonField(std::string_view key, M T::*member) {
  return {key, member};
}

template <typename T>
concept JsonRecord = requires {
  T::kJsonFields;
};

namespace json {

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct IsMap : std::false_type {};
template <typename K, typename V, typename C, typename A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <typename K, typename V, typename H, typename E, typename A>
struct IsMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};

template <typename K>
std::string KeyText(const K& k) {
  if constexpr (std::is_integral_v<K>)
    return std::to_string(k);
  else
    return std::string(k);
}

template <typename T>
void Write(JsonWriter& w, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.Int(v);
  } else if constexpr (std::is_integral_v<T>) {
    w.Uint(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.Double(v);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    w.String(v);
  } else if constexpr (std::is_same_v<T, Dynamic> || std::is_same_v<T, DynObject> ||
                       std::is_same_v<T, DynArray>) {
    w.Value(v);
  } else if constexpr (IsOptional<T>::value) {
    if (v)
      Write(w, *v);
    else
      w.Null();
  } else if constexpr (IsVector<T>::value) {
    w.BeginArray();
    for (const auto& e : v) Write(w, e);
    w.EndArray();
  } else if constexpr (IsMap<T>::value) {
    std::vector<std::pair<std::string, const typename T::mapped_type*>> entries;
    entries.reserve(v.size());
    for (const auto& [k, val] : v) entries.emplace_back(KeyText(k), &val);
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    w.BeginObject();
    for (const auto& [k, val] : entries) {
      w.Key(k);
      Write(w, *val);
    }
    w.EndObject();
  } else if constexpr (JsonRecord<T>) {
    w.BeginObject();
    std::apply([&](const auto&... f) { ((w.Key(f.key), Write(w, v.*(f.member))), ...); },
               T::kJsonFields);
    w.EndObject();
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this member type");
  }
}

Error TypeError(const Dynamic& v, std::string_view key, std::string_view type);

template <typename T>
Error Read(const Dynamic& v, T& out, std::string_view key) {
  if constexpr (IsOptional<T>::value) {
    if (v.is_null()) {
      out.reset();
      return Error();
    }
    if (!out) out.emplace();
    return Read(v, *out, key);
  } else if constexpr (std::is_same_v<T, Dynamic>) {
    out = v;
    NumbersToDouble(out);
    return Error();
  } else {
    if (v.is_null()) {
      if constexpr (IsVector<T>::value || IsMap<T>::value || std::is_same_v<T, DynObject> ||
                    std::is_same_v<T, DynArray>)
        out.clear();
      return Error();
    }
    if constexpr (std::is_same_v<T, bool>) {
      if (!v.is_bool()) return TypeError(v, key, "boolean");
      out = v.get_bool();
    } else if constexpr (std::is_integral_v<T>) {
      if (v.is_int64() && std::in_range<T>(v.get_int64())) {
        out = static_cast<T>(v.get_int64());
      } else if (v.is_uint64() && std::in_range<T>(v.get_uint64())) {
        out = static_cast<T>(v.get_uint64());
      } else {
        return TypeError(v, key, "integer");
      }
    } else if constexpr (std::is_floating_point_v<T>) {
      if (!v.is_number()) return TypeError(v, key, "float");
      out = static_cast<T>(v.to_number<double>());
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!v.is_string()) return TypeError(v, key, "text");
      out.assign(v.get_string().data(), v.get_string().size());
    } else if constexpr (std::is_same_v<T, DynObject> || std::is_same_v<T, DynArray>) {
      bool ok = std::is_same_v<T, DynObject> ? v.is_object() : v.is_array();
      if (!ok) return TypeError(v, key, std::is_same_v<T, DynObject> ? "object" : "list");
      Dynamic copy = v;
      NumbersToDouble(copy);
      if constexpr (std::is_same_v<T, DynObject>)
        out = std::move(copy.get_object());
      else
        out = std::move(copy.get_array());
    } else if constexpr (IsVector<T>::value) {
      if (!v.is_array()) return TypeError(v, key, "list");
      out.clear();
      for (const auto& e : v.get_array()) {
        typename T::value_type item{};
        if (Error err = Read(e, item, key)) return err;
        out.push_back(std::move(item));
      }
    } else if constexpr (IsMap<T>::value) {
      if (!v.is_object()) return TypeError(v, key, "object");
      for (const auto& kv : v.get_object()) {
        std::string_view k(kv.key().data(), kv.key().size());
        typename T::key_type mk{};
        if constexpr (std::is_integral_v<typename T::key_type>) {
          Dynamic kd(k);
          mk = static_cast<typename T::key_type>(ToInt(kd));
        } else {
          mk = typename T::key_type(k);
        }
        if (Error err = Read(kv.value(), out[mk], k)) return err;
      }
    } else if constexpr (JsonRecord<T>) {
      if (!v.is_object()) return TypeError(v, key, "object");
      for (const auto& kv : v.get_object()) {
        std::string_view k(kv.key().data(), kv.key().size());
        bool exact = false;
        std::apply([&](const auto&... f) { exact = ((f.key == k) || ...); }, T::kJsonFields);
        Error err;
        bool done = false;
        auto tryField = [&](const auto& f) {
          if (done) return;
          if (exact ? f.key == k : EqualFold(f.key, k)) {
            done = true;
            err = Read(kv.value(), out.*(f.member), f.key);
          }
        };
        std::apply([&](const auto&... f) { (tryField(f), ...); }, T::kJsonFields);
        if (err) return err;
      }
    } else {
      static_assert(sizeof(T) == 0, "no JSON form for this member type");
    }
    return Error();
  }
}

}  // namespace json

// The JSON text of a value (records, containers, scalars).
template <typename T>
std::string EncodeJson(const T& v) {
  JsonWriter w(256);
  json::Write(w, v);
  return w.Take();
}

// Decodes into a record (or any supported member type); on an error the target may be
// partly filled.
template <typename T>
Error JsonDecodeWithError(std::string_view text, T& target) {
  auto [raw, err] = json::Parse(text, false);
  if (err) return err;
  return json::Read(raw, target, "");
}

// As above; an error goes to the console log ("Json Decode[%s] Error:%s") and gives false.
template <typename T>
bool JsonDecode(std::string_view text, T& target) {
  Error err = JsonDecodeWithError(text, target);
  if (err) {
    console::Printf("Json Decode[{}] Error:{}", text, err.Text());
    return false;
  }
  return true;
}

}  // namespace procurat
