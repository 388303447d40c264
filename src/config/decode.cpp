/*
 * Copies one named member of a section into a field, converting by the field's type and the kind
 * of the value. Each DecodeField overload looks the member up, reports success with the field
 * untouched if there is nothing to apply, and otherwise switches on the kind and parses the text.
 * When an error is returned the field has not been written, so a default put there beforehand
 * survives.
 */
#include "config/decode.h"

#include <cmath>

#include "config/convert.h"

// GCC 12 at -O2 takes the lengths in std::string's inlined copies for unbounded and warns of
// an overflow that cannot happen (GCC bugs 105545 and 105651).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wrestrict"
#endif

namespace procurat::config {

namespace {

const char* KindName(Kind k) {
  switch (k) {
    case Kind::String:
      return "text";
    case Kind::Integer:
      return "integer";
    case Kind::Float:
      return "decimal number";
    case Kind::Bool:
      return "boolean";
    case Kind::Sequence:
      return "list";
    case Kind::Map:
      return "map";
    default:
      return "nothing";
  }
}

// The member, or nullptr when it leaves the field unchanged (missing or null).
const Value* Find(const SectionMembers& m, std::string_view key) {
  // The lookup is exact on case, and Settings::Section returns lower-case names, so keys for its
  // maps must be lower case. The map has no transparent comparator, hence the std::string.
  auto it = m.find(std::string(key));
  if (it == m.end() || it->second.kind == Kind::Absent || it->second.kind == Kind::Null) {
    return nullptr;
  }
  return &it->second;
}

// Lists and maps from Settings::Section come without text, so the message then ends with the name
// of the kind.
Error Unconvertible(std::string_view key, const char* want, const Value& v) {
  return Error("'" + std::string(key) + "' expected " + want + ", got unconvertible " +
               KindName(v.kind) + (v.text.empty() ? "" : " '" + v.text + "'"));
}

bool IsTrueText(const std::string& t) { return t == "true" || t == "True" || t == "TRUE"; }

}  // namespace

Error DecodeField(const SectionMembers& m, std::string_view key, int64_t& field) {
  const Value* v = Find(m, key);
  if (v == nullptr) return Error();
  switch (v->kind) {
    case Kind::Integer:
    case Kind::String: {
      // Quoted empty text, or an override set to "", counts as zero and not as a syntax error.
      if (v->kind == Kind::String && v->text.empty()) {
        field = 0;
        return Error();
      }
      if (auto i = ParseInt(v->text)) {
        field = *i;
        return Error();
      }
      return Error("cannot parse '" + std::string(key) + "' as int: parsing \"" + v->text +
                   "\": invalid syntax");
    }
    case Kind::Float: {
      auto f = ParseFloat(v->text);
      if (!f || std::isnan(*f) || std::isinf(*f)) return Unconvertible(key, "an integer", *v);
      // The cast cuts toward zero, so 2.9 gives 2. The same number in quotes is of kind String,
      // goes to ParseInt and is an error.
      field = static_cast<int64_t>(*f);
      return Error();
    }
    case Kind::Bool:
      field = IsTrueText(v->text) ? 1 : 0;
      return Error();
    default:
      return Unconvertible(key, "an integer", *v);
  }
}

Error DecodeField(const SectionMembers& m, std::string_view key, std::string& field) {
  const Value* v = Find(m, key);
  if (v == nullptr) return Error();
  switch (v->kind) {
    case Kind::String:
    case Kind::Integer:
    case Kind::Float:
      // Numbers keep their spelling: 0x10 stays "0x10" and is not turned into "16".
      field = v->text;
      return Error();
    case Kind::Bool:
      // Differs from Settings::GetString, which gives "true" or "false" for the same value.
      field = IsTrueText(v->text) ? "1" : "0";
      return Error();
    default:
      return Unconvertible(key, "text", *v);
  }
}

Error DecodeField(const SectionMembers& m, std::string_view key, bool& field) {
  const Value* v = Find(m, key);
  if (v == nullptr) return Error();
  switch (v->kind) {
    case Kind::Bool:
      field = IsTrueText(v->text);
      return Error();
    case Kind::Integer:
      field = ParseInt(v->text).value_or(0) != 0;
      return Error();
    case Kind::Float:
      field = ParseFloat(v->text).value_or(0) != 0;
      return Error();
    case Kind::String: {
      if (v->text.empty()) {
        field = false;
        return Error();
      }
      // ParseBool knows no "yes" or "on", so such words are an error here although
      // Settings::GetBool accepts them.
      if (auto b = ParseBool(v->text)) {
        field = *b;
        return Error();
      }
      return Error("cannot parse '" + std::string(key) + "' as bool: parsing \"" + v->text +
                   "\": invalid syntax");
    }
    default:
      return Unconvertible(key, "a boolean", *v);
  }
}

Error DecodeField(const SectionMembers& m, std::string_view key, double& field) {
  const Value* v = Find(m, key);
  if (v == nullptr) return Error();
  switch (v->kind) {
    case Kind::Integer:
      // ParseInt knows the base prefixes that ParseFloat refuses: 0x10 becomes 16.
      if (auto i = ParseInt(v->text)) {
        field = static_cast<double>(*i);
        return Error();
      }
      return Unconvertible(key, "a number", *v);
    case Kind::Float:
    case Kind::String: {
      if (v->kind == Kind::String && v->text.empty()) {
        field = 0;
        return Error();
      }
      if (auto f = ParseFloat(v->text)) {
        field = *f;
        return Error();
      }
      return Error("cannot parse '" + std::string(key) + "' as float: parsing \"" + v->text +
                   "\": invalid syntax");
    }
    case Kind::Bool:
      field = IsTrueText(v->text) ? 1 : 0;
      return Error();
    default:
      return Unconvertible(key, "a number", *v);
  }
}

}  // namespace procurat::config
