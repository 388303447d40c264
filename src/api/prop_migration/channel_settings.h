#pragma once
// Per-channel signing and conversion settings, read at every request so that an edited
// configuration file takes effect without a restart.
#include <optional>
#include <string>
#include <string_view>

namespace procurat::config {
class Settings;
struct Value;
}  // namespace procurat::config

namespace procurat::api::prop_migration {

// A setting as text the way JSON values become text: text unchanged, an integer in decimal,
// a float cut toward zero, anything else (absent, boolean, collection) "".
std::string SettingText(const config::Value& v);

// Decimal (or hexadecimal, with "p" exponent) floating-point text, "inf" and "nan" in any
// case with an optional sign; 0 for empty, malformed or out-of-range text.
double ParseRatio(std::string_view text);
// The same, std::nullopt for text that is not such a number (empty included).
std::optional<double> ParseRatioText(std::string_view text);

struct ChannelSettings {
  std::string signKey;      // "sign-key.<channel>"
  bool signOpen = false;    // "sign-open.<channel>": absent or a boolean false switch it off
  double convertCard = 0;   // "convert_card.<channel>": prop per room card
  double convertRatio = 0;  // "convert_ratio.<channel>": prop per diamond
  // The two ratios as text before parsing, for the log line of a ratio that cannot be used.
  std::string convertCardText, convertRatioText;
};

ChannelSettings ReadChannelSettings(const config::Settings& s, std::string_view channel);

}  // namespace procurat::api::prop_migration
