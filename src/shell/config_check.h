#pragma once
// The configuration checked against the keys the service reads: what start-up, every reload
// and "procurat check-config" report. An error stops start-up and refuses a reload; a warning
// is reported and the service runs with it.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace procurat::config {
class Settings;
}

namespace procurat::shell {

struct ConfigProblem {
  bool error = false;  // false: a warning
  std::string key;     // dotted, lower case
  std::string text;
};

// Every problem of the configuration as the service reads it (file, environment, overrides):
// values that do not read as their type, security switches that do not read as booleans
// (taken as on), partner regions without usable conversion ratios, and keys of the file that
// nothing reads, with the nearest known key.
std::vector<ConfigProblem> CheckConfiguration(const config::Settings& s);
size_t ErrorCount(const std::vector<ConfigProblem>& problems);
// "error: mysqlext.maxopen: ..." or "warning: ...".
std::string FormatProblem(const ConfigProblem& p);
// Whether the service reads this key (lower case, a channel name in place of the per-channel
// part, a region's section as "mysql_<region>").
bool KnownKey(std::string_view key);

}  // namespace procurat::shell
