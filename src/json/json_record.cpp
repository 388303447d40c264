/*
 * Words the error that the templated Read returns when a JSON value does not fit its field, using
 * plain kind names.
 */
#include "json/json_record.h"

namespace procurat::json {
namespace {

std::string_view kindName(const Dynamic& v) {
  switch (v.kind()) {
    case boost::json::kind::bool_:
      return "boolean";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "number";
    case boost::json::kind::string:
      return "text";
    case boost::json::kind::array:
      return "list";
    case boost::json::kind::object:
      return "object";
    default:
      return "null";
  }
}

}  // namespace

Error TypeError(const Dynamic& v, std::string_view key, std::string_view type) {
  std::string what(kindName(v));
  // Numbers also show their value, since the kind alone may look right: -5 for an unsigned field
  // gives "number -5".
  if (v.is_number()) what.append(" ").append(EncodeJson(v));
  return Error(
      fmt::format("json: cannot unmarshal {} into field \"{}\" of type {}", what, key, type));
}

}  // namespace procurat::json
