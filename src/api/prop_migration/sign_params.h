#pragma once
// The parameter map a migration request is signed over: every form field with its first
// value, percent-encoded the way the game clients encode before signing.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/signing.h"

namespace procurat::api::prop_migration {

// Every byte but letters, digits and "-_.~" as "%XX" (upper-case hex); a blank is "%20".
std::string SignEscape(std::string_view value);

// One entry per field name; a field without a value maps to "".
Params SignParams(const std::vector<std::pair<std::string, std::string>>& fields);

// "map[k:v k:v]" in key order, without the "token" entry (it is a credential).
std::string ParamsForLog(const Params& params);

}  // namespace procurat::api::prop_migration
