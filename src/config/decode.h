#pragma once
// Decoding the members of a configuration section into a record's fields, by key name,
// with weak typing: a quoted number fills a number field, a number fills a text field,
// a boolean fills a number field with 1 or 0. A missing or null member leaves the field
// unchanged. A value that cannot be converted is an error naming the key.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "common/error.h"
#include "config/settings.h"

namespace procurat::config {

using SectionMembers = std::map<std::string, Value>;

Error DecodeField(const SectionMembers& m, std::string_view key, int64_t& field);
Error DecodeField(const SectionMembers& m, std::string_view key, std::string& field);
Error DecodeField(const SectionMembers& m, std::string_view key, bool& field);
Error DecodeField(const SectionMembers& m, std::string_view key, double& field);

}  // namespace procurat::config
