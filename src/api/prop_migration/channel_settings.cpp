/*
 * Collects one channel's signing and conversion settings. A ratio is read in two steps:
 * SettingText renders the stored value as text whatever its kind, then ParseRatio reads that text
 * as a double, so a ratio may be stored as a number or as a string.
 */
#include "api/prop_migration/channel_settings.h"

#include <fmt/core.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "config/convert.h"
#include "config/settings.h"
#include "json/json_value.h"

namespace procurat::api::prop_migration {
namespace {

// Folds ASCII letters of the first argument only, so the second must be given in lower case.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

}  // namespace

std::string SettingText(const config::Value& v) {
  switch (v.kind) {
    case config::Kind::String:
      return v.text;
    case config::Kind::Integer:
      if (auto n = config::ParseInt(v.text)) return Tostring(Dynamic(*n));
      return {};
    case config::Kind::Float:
      // The cut toward zero applies here: 1.5 stored as a float arrives as "1", while the string
      // "1.5" keeps its fraction.
      if (auto f = config::ParseFloat(v.text)) return Tostring(Dynamic(*f));
      return {};
    default:
      return {};
  }
}

// Unreadable text becomes 0, which UnusableRatio rejects as soon as there is something to convert
// with it.
double ParseRatio(std::string_view text) { return ParseRatioText(text).value_or(0); }

std::optional<double> ParseRatioText(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (equalFold(text, "inf") || equalFold(text, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (equalFold(text, "nan")) return std::numeric_limits<double>::quiet_NaN();
  // One sign is already taken off, and from_chars would accept a further minus by itself; without
  // this check "+-2" would be read as -2.
  if (text.empty() || text[0] == '+' || text[0] == '-') return std::nullopt;

  auto format = std::chars_format::general;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    // Hexadecimal needs its binary exponent, as in "0x1p-2".
    if (text.find_first_of("pP") == std::string_view::npos) return std::nullopt;
    // from_chars takes hexadecimal digits without their prefix: "0x1p-2" goes in as "1p-2" and
    // gives 0.25.
    text.remove_prefix(2);
    format = std::chars_format::hex;
  }
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, format);
  // Text left over after the number, as in "1.5x", makes the whole setting malformed.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return negative ? -value : value;
}

ChannelSettings ReadChannelSettings(const config::Settings& s, std::string_view channel) {
  ChannelSettings out;
  out.signKey = SettingText(s.Get(fmt::format("sign-key.{}", channel)));
  // Off when absent; any value that is not a boolean false keeps the check on.
  out.signOpen = s.GetSwitch(fmt::format("sign-open.{}", channel), false).on;
  out.convertCardText = SettingText(s.Get(fmt::format("convert_card.{}", channel)));
  out.convertRatioText = SettingText(s.Get(fmt::format("convert_ratio.{}", channel)));
  out.convertCard = ParseRatio(out.convertCardText);
  out.convertRatio = ParseRatio(out.convertRatioText);
  return out;
}

}  // namespace procurat::api::prop_migration
