#include "api/prop_migration/sign_params.h"

#include "common/strings.h"

namespace procurat::api::prop_migration {

std::string SignEscape(std::string_view value) {
  // Form escaping writes a blank as "+"; a literal "+" is already "%2B", so every "+" left
  // is a blank.
  std::string form = QueryEscape(value);
  std::string out;
  out.reserve(form.size());
  for (char c : form) {
    if (c == '+')
      out += "%20";
    else
      out.push_back(c);
  }
  return out;
}

Params SignParams(const std::vector<std::pair<std::string, std::string>>& fields) {
  Params params;
  for (const auto& [name, value] : fields) params.try_emplace(name, SignEscape(value));
  return params;
}

std::string ParamsForLog(const Params& params) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : params) {
    if (k == "token") continue;
    if (!first) out.push_back(' ');
    first = false;
    out.append(k).append(":").append(v);
  }
  return out + "]";
}

}  // namespace procurat::api::prop_migration
