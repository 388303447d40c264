/*
 * Checks the settings against tables of known keys and their types and gathers what is wrong as
 * errors and warnings. CheckConfiguration builds a Checker for one pass; its Run goes from single
 * keys to whole sections, channels and regions, then to unknown keys and to time limits that
 * depend on each other, and each step appends to one shared list. A step leaves a value that an
 * earlier one has already refused, so the order also decides which message the reader sees first.
 * KnownKey answers from the same tables, so a key added there is both checked by type and no
 * longer reported as unknown.
 */
#include "shell/config_check.h"

#include <fmt/core.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <optional>
#include <set>

#include "api/prop_migration/channel_settings.h"
#include "config/convert.h"
#include "config/settings.h"
#include "db/database.h"
#include "prop/startup.h"
#include "shell/admin.h"

// Declared outside the namespace because it names the C library's own variable; inside, it would
// be a different symbol and fail to link. It is an array of "NAME=value" strings ended by a null
// pointer.
extern char** environ;

namespace procurat::shell {
namespace {

namespace pm = api::prop_migration;
using config::Kind;
using config::Value;

// How Checker::Check judges a value. Text refuses only lists and sections, List refuses only
// sections, and Switch is the one type whose bad values give a warning instead of an error. A new
// type needs its own case in Check, which has no default branch.
enum class Type { Text, Int, Port, Float, Bool, Switch, List, RunMode, SyncWait, AdminAddr };

// Names are written in lower case: KnownKey lowers the key it is given and then compares exactly,
// so a capital letter here would never match. In the table of pool members the name is only the
// part after the section.
struct Key {
  std::string_view name;
  Type type;
};

// Every key of a fixed name the service reads.
constexpr Key kFixed[] = {
    {"runmode", Type::RunMode},
    {"port", Type::Port},
    {"http.max_header_bytes", Type::Int},
    {"http.max_body_bytes", Type::Int},
    {"http.timeout", Type::Float},
    {"http.max_answer_bytes", Type::Int},
    {"http.read_timeout", Type::Float},
    {"http.idle_timeout", Type::Float},
    {"http.max_in_flight", Type::Int},
    {"http.request_timeout", Type::Float},
    {"http.max_connections", Type::Int},
    {"log.dir", Type::Text},
    {"log.file", Type::Text},
    {"log.level", Type::Int},
    {"log.savefile", Type::Bool},
    {"patron.ip", Type::Text},
    {"patron.port", Type::Port},
    {"patron.max_pool_size", Type::Int},
    {"patron.app_id", Type::Text},
    {"patron.auth_key", Type::Text},
    {"propserver.addr", Type::Text},
    {"propserver.port", Type::Port},
    {"propserver.timeout", Type::Int},
    {"propserver.pack_mix_table", Type::Text},
    {"propserver.unpack_mix_table", Type::Text},
    {"authcode.key", Type::Text},
    {"brand.domain", Type::Text},
    {"club_api.base_url", Type::Text},
    {"club_api.test_base_url", Type::Text},
    {"club_api.test_addrs", Type::List},
    {"auth.verify_token", Type::Switch},
    {"auth.token_cache_seconds", Type::Int},
    {"partner.base_url", Type::Text},
    {"shutdown_drain_seconds", Type::Float},
    {"shutdown_grace_seconds", Type::Float},
    {"migration.claim_lease_ms", Type::Int},
    {"migration.claim_poll_ms", Type::Int},
    {"migration.claim_retries", Type::Int},
    {"migration.sync_wait", Type::SyncWait},
    {"migration.resolve_margin_ms", Type::Int},
    {"migration.instance", Type::Text},
    {"admin.addr", Type::AdminAddr},
    {"admin.token", Type::Text},
    {"testprop.enabled", Type::Bool},
};

// The members of each database section.
constexpr Key kPoolFields[] = {
    {"username", Type::Text},    {"password", Type::Text},   {"addr", Type::Text},
    {"db", Type::Text},          {"charset", Type::Text},    {"maxopen", Type::Int},
    {"maxidle", Type::Int},      {"readtimeout", Type::Int}, {"waittimeout", Type::Float},
    {"writetimeout", Type::Int},
};
// These sections are checked on every run, present or not; a region's section is checked only when
// the settings contain it.
constexpr std::string_view kCorePools[] = {"mysqlext", "mysqlclub", "mysqllog"};

// Per-channel sections: any member name is a channel.
constexpr std::string_view kSignKey = "sign-key";
constexpr std::string_view kSignOpen = "sign-open";
constexpr std::string_view kConvertRatio = "convert_ratio";
constexpr std::string_view kConvertCard = "convert_card";
// Membership here makes a section known and lets its members name channels. The values themselves
// are checked by name in CheckChannel, so a section added only here would have its values accepted
// unread.
constexpr std::string_view kChannelSections[] = {kSignKey, kSignOpen, kConvertRatio, kConvertCard};

// Keys of back-ends this service does not include: understood and ignored, with all below them.
constexpr std::string_view kIgnored[] = {"mongodb", "alilog", "badwordsurl"};

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because tolower is undefined for the negative values a
  // plain char can hold, such as the bytes of UTF-8 text.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Null and the empty string are blank; a string of spaces is not. An absent key is not blank
// either, so callers test for Absent separately.
bool Blank(const Value& v) {
  return v.kind == Kind::Null || (v.kind == Kind::String && v.text.empty());
}

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::Sequence:
      return "a list";
    case Kind::Map:
      return "a section";
    case Kind::Bool:
      return "a boolean";
    default:
      return "a value";
  }
}

bool IsPoolSection(std::string_view name) {
  if (std::find(std::begin(kCorePools), std::end(kCorePools), name) != std::end(kCorePools)) {
    return true;
  }
  // A region's section counts only if its region is in db::RegionChannels; any other name after
  // "mysql_" is reported as an unknown key. The 6 below is the length of that prefix.
  if (!name.starts_with("mysql_")) return false;
  const auto& regions = db::RegionChannels();
  return std::find(regions.begin(), regions.end(), name.substr(6)) != regions.end();
}

bool IsChannelSection(std::string_view name) {
  return std::find(std::begin(kChannelSections), std::end(kChannelSections), name) !=
         std::end(kChannelSections);
}

bool IsIgnored(std::string_view key) {
  for (auto s : kIgnored) {
    // Matches whole name parts: "mongodb" and "mongodb.uri" are ignored, "mongodb2" is not. The
    // size test comes before the index so that the character read exists.
    if (key == s || (key.starts_with(s) && key.size() > s.size() && key[s.size()] == '.')) {
      return true;
    }
  }
  return false;
}

// Levenshtein distance, for the nearest known key of a typo.
size_t Distance(std::string_view a, std::string_view b) {
  // One row is enough: after round i, row[j] is the distance from the first i characters of a to
  // the first j of b. Swapped letters cost two: "prot" to "port" replaces r by o and o by r,
  // giving 2.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      // The old row[j] is kept before it is overwritten, since it is the diagonal value for the
      // next column.
      size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

// Every key and section a file may name, for suggestions.
std::vector<std::string> KnownNames() {
  // The set drops repeats, such as "http" coming from each of its keys, and sorts the names, which
  // makes the choice between equally near ones stable.
  std::set<std::string> names;
  for (const auto& k : kFixed) {
    std::string key(k.name);
    names.insert(key);
    if (auto dot = key.find('.'); dot != std::string::npos) names.insert(key.substr(0, dot));
  }
  std::vector<std::string> pools(std::begin(kCorePools), std::end(kCorePools));
  // Suggestions cover all regions, even those without a section in these settings, so that a
  // mistyped section name can still be matched.
  for (const auto& r : db::RegionChannels()) pools.push_back("mysql_" + r);
  for (const auto& p : pools) {
    names.insert(p);
    for (const auto& f : kPoolFields) names.insert(p + "." + std::string(f.name));
  }
  for (auto s : kChannelSections) names.insert(std::string(s));
  for (auto s : kIgnored) names.insert(std::string(s));
  return {names.begin(), names.end()};
}

// Returns an empty string when nothing is close. The limit is a quarter of the key's length but at
// least 2: a key of 4 characters may differ by 2, one of 20 by 5. On a tie the alphabetically
// first name stays, because only a smaller distance replaces it.
std::string Nearest(std::string_view key) {
  std::string best;
  size_t bestDistance = std::string::npos;
  for (const auto& name : KnownNames()) {
    size_t d = Distance(key, name);
    if (d < bestDistance) {
      bestDistance = d;
      best = name;
    }
  }
  // Only a near miss is worth naming.
  return bestDistance <= std::max<size_t>(2, key.size() / 4) ? best : std::string();
}

// Good for one Run, which moves the list of problems out. It keeps a reference to the settings, so
// they must outlive it.
class Checker {
 public:
  explicit Checker(const config::Settings& s) : s_(s) {}

  std::vector<ConfigProblem> Run() {
    for (const auto& k : kFixed) Check(std::string(k.name), k.type);
    CheckSectionShapes();
    for (const auto& tag : PoolSections()) {
      for (const auto& f : kPoolFields) Check(tag + "." + std::string(f.name), f.type);
      CheckStatementTimeouts(tag);
    }
    // The type check only makes sure that the table keys hold single values; their content is
    // judged by the prop module, and its error is reported under the section as a whole.
    if (Error e = prop::MixTablesFromSettings(s_, pack_, unpack_))
      Add(true, "propserver", e.Text());
    for (const auto& channel : Channels()) CheckChannel(channel);
    for (const auto& region : Regions()) CheckRegionRatios(region);
    CheckUnknownKeys();
    CheckClaimTimes();
    // The move is written out because a member, unlike a local variable, would be copied on
    // return.
    return std::move(problems_);
  }

 private:
  void Add(bool error, std::string key, std::string text) {
    problems_.push_back({error, std::move(key), std::move(text)});
  }

  void Check(const std::string& key, Type type) {
    Value v = s_.Get(key);
    if (v.kind == Kind::Absent) return;
    // Switches branch off before the blank test: a blank switch must be reported, while any other
    // blank key passes silently as unset.
    if (type == Type::Switch) return CheckSwitch(key, v);
    // A key left blank is unset: it reads as its default.
    if (Blank(v)) return;
    if (v.kind == Kind::Map || (v.kind == Kind::Sequence && type != Type::List)) {
      return Add(true, key, fmt::format("{} where a single value belongs", KindName(v.kind)));
    }
    switch (type) {
      case Type::Text:
      case Type::List:
      case Type::Switch:
        return;
      case Type::Int:
      case Type::Port: {
        std::optional<int64_t> n;
        // A boolean never reaches ParseInt, so true is refused for a number instead of being read
        // as one.
        if (v.kind == Kind::Integer || v.kind == Kind::String || v.kind == Kind::Float) {
          n = config::ParseInt(v.text);
        }
        if (!n) return Add(true, key, fmt::format("\"{}\" is not a whole number", v.text));
        // Port 0 is accepted; 65536 and negative numbers are not.
        if (type == Type::Port && (*n < 0 || *n > 65535)) {
          return Add(true, key, fmt::format("{} is not a port (0 to 65535)", *n));
        }
        return;
      }
      case Type::Float: {
        std::optional<double> f;
        if (v.kind != Kind::Bool) f = config::ParseFloat(v.text);
        if (!f && v.kind != Kind::Bool) {
          // A second try for whole numbers in a form that ParseFloat does not read. Booleans are
          // kept out of both tries, and infinities and NaN are refused below.
          if (auto n = config::ParseInt(v.text)) f = static_cast<double>(*n);
        }
        if (!f || !std::isfinite(*f)) {
          return Add(true, key, fmt::format("\"{}\" is not a number", v.text));
        }
        return;
      }
      case Type::Bool:
        if (!config::BoolOf(v)) {
          Add(true, key,
              fmt::format("\"{}\" is not a boolean (true/false, yes/no, on/off, 1/0)", v.text));
        }
        return;
      case Type::RunMode: {
        std::string m = s_.GetString(key);
        if (m != "debug" && m != "release" && m != "test") {
          Add(true, key, fmt::format("\"{}\" is not a run mode (debug, release, test)", m));
        }
        return;
      }
      case Type::SyncWait: {
        std::string m = s_.GetString(key);
        // The words true and false pass too, but other boolean words such as yes do not.
        if (m != "auto" && m != "on" && m != "off" && m != "true" && m != "false") {
          Add(true, key, fmt::format("\"{}\" is none of auto, on, off", m));
        }
        return;
      }
      case Type::AdminAddr: {
        std::string host;
        uint16_t port = 0;
        // Without a host there is nothing to test for loopback, so a malformed address ends the
        // check here. A blank address has already returned above and therefore needs no token.
        if (Error e = SplitHostPort(s_.GetString(key), host, port)) return Add(true, key, e.Text());
        if (!LoopbackHost(host) && s_.GetString("admin.token").empty()) {
          Add(true, key, "an address other than loopback needs admin.token");
        }
        return;
      }
    }
  }

  // A number of the file, or `fallback` when absent, unreadable or not above 0 (as read).
  double Positive(const std::string& key, double fallback) {
    Value v = s_.Get(key);
    if (v.kind == Kind::Absent || Blank(v)) return fallback;
    // Unreadable text falls back quietly because Check has already reported it; this way the time
    // comparisons add no second message for the same mistake.
    std::optional<double> f = config::ParseFloat(v.text);
    if (!f) {
      if (auto n = config::ParseInt(v.text)) f = static_cast<double>(*n);
    }
    return f && std::isfinite(*f) && *f > 0 ? *f : fallback;
  }

  // A club API call must end within the claim lease renewed before it (no take-over can
  // happen meanwhile); a prop answer still on its way when a lease lapses must be covered by
  // the quiet period an operator's verdict waits.
  void CheckClaimTimes() {
    // Timeouts are in seconds and the lease and margin in milliseconds, hence the factor 1000.
    // With nothing set, 10000 and 7000 are below the lease of 30000 and the margin of 10000 covers
    // 7000, so the fallbacks pass all three tests.
    double httpMs = Positive("http.timeout", 10) * 1000;
    double leaseMs = Positive("migration.claim_lease_ms", 30000);
    double propMs = Positive("propServer.timeout", 7) * 1000;
    double marginMs = Positive("migration.resolve_margin_ms", 10000);
    // Equality is refused: a timeout of 30 s gives 30000 ms, which is not below a lease of 30000
    // ms.
    if (httpMs >= leaseMs) {
      Add(true, "http.timeout",
          fmt::format("{} ms is not below migration.claim_lease_ms ({} ms): a club API call "
                      "could outlast the claim it was made under",
                      httpMs, leaseMs));
    }
    if (propMs >= leaseMs) {
      Add(true, "propServer.timeout",
          fmt::format("{} ms is not below migration.claim_lease_ms ({} ms): no grant could be "
                      "sent within the lease recorded with it",
                      propMs, leaseMs));
    }
    // Here equality is enough: a margin of 7000 ms covers a timeout of 7 s.
    if (marginMs < propMs) {
      Add(true, "migration.resolve_margin_ms",
          fmt::format("{} ms is below propServer.timeout ({} ms): an operator's verdict could "
                      "come before a grant's answer",
                      marginMs, propMs));
    }
  }

  // A check's switch: only a boolean false turns it off; anything else keeps it on, reported.
  void CheckSwitch(const std::string& key, const Value& v) {
    // Asks whether the value reads as a boolean, not whether it is true, so a plain false passes
    // without a warning.
    if (config::BoolOf(v)) return;
    std::string shown = Blank(v) ? "blank" : fmt::format("\"{}\" is not a boolean", v.text);
    if (v.kind == Kind::Map || v.kind == Kind::Sequence) {
      shown = fmt::format("{} is not a boolean", KindName(v.kind));
    }
    Add(false, key, shown + ": the check stays on (write true or false)");
  }

  // A statement time-out of 0 lets one stuck statement (a table lock, a half-open
  // connection) hold its connection, then the pool, then every request that needs it.
  void CheckStatementTimeouts(const std::string& tag) {
    for (const char* field : {"readtimeout", "writetimeout"}) {
      std::string key = tag + "." + field;
      Value v = s_.Get(key);
      if (v.kind == Kind::Absent || Blank(v)) continue;
      // Negative numbers are treated like 0. Text that is no whole number is skipped, as the type
      // check of the same field has reported it.
      if (auto n = config::ParseInt(v.text); n && *n <= 0) {
        Add(false, key,
            fmt::format("{}: statements wait for the server without limit (unset: {} s)", *n,
                        db::kDefaultStatementTimeout));
      }
    }
  }

  // A section written as a scalar hides every key of it.
  void CheckSectionShapes() {
    std::set<std::string> sections;
    for (const auto& k : kFixed) {
      std::string key(k.name);
      if (auto dot = key.find('.'); dot != std::string::npos) sections.insert(key.substr(0, dot));
    }
    for (auto s : kChannelSections) sections.insert(std::string(s));
    for (const auto& [key, v] : s_.FileEntries()) {
      bool section = sections.count(key) || IsPoolSection(key);
      // A section header with nothing below it reads as null and is allowed. "http: 5" is an
      // error, shown as "a value where a section belongs".
      if (section && v.kind != Kind::Map && v.kind != Kind::Null) {
        Add(true, key, fmt::format("{} where a section belongs", KindName(v.kind)));
      }
    }
  }

  // The database sections that are opened: the three core ones, and each region present.
  std::vector<std::string> PoolSections() const {
    std::vector<std::string> out(std::begin(kCorePools), std::end(kCorePools));
    for (const auto& r : Regions()) out.push_back("mysql_" + r);
    return out;
  }
  std::vector<std::string> Regions() const {
    std::vector<std::string> out;
    for (const auto& r : db::RegionChannels()) {
      std::string tag = "mysql_" + r;
      if (db::SectionPresent(s_, tag)) out.push_back(r);
    }
    return out;
  }

  // Channels named by a per-channel key of the file or the environment, or by a region.
  std::set<std::string> Channels() const {
    // A set, so that a channel named in several places is checked once.
    std::set<std::string> out;
    for (auto section : kChannelSections) {
      if (auto members = s_.Section(section)) {
        for (const auto& [name, v] : *members) out.insert(name);
      }
    }
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      std::string_view var(*e);
      // Variable names are lowered before matching: "CONVERT_CARD.ABC=2" becomes
      // "convert_card.abc" and adds channel "abc". A prefix with nothing after it names no
      // channel.
      std::string name = Lower(var.substr(0, var.find('=')));
      for (auto section : kChannelSections) {
        std::string prefix = std::string(section) + ".";
        if (name.starts_with(prefix) && name.size() > prefix.size()) {
          out.insert(name.substr(prefix.size()));
        }
      }
    }
    for (const auto& r : Regions()) out.insert(r);
    return out;
  }

  void CheckChannel(const std::string& channel) {
    Value signOpen = s_.Get(std::string(kSignOpen) + "." + channel);
    // An absent switch is not reported, but one that is present and blank is.
    if (signOpen.kind != Kind::Absent)
      CheckSwitch(std::string(kSignOpen) + "." + channel, signOpen);
    std::string signKey = std::string(kSignKey) + "." + channel;
    Value key = s_.Get(signKey);
    // Only the shape is checked, and the message gives only the kind of value, so the key's
    // content stays out of the report.
    if (key.kind == Kind::Map || key.kind == Kind::Sequence) {
      Add(true, signKey, fmt::format("{} where a single value belongs", KindName(key.kind)));
    }
    for (auto section : {kConvertCard, kConvertRatio}) {
      std::string k = std::string(section) + "." + channel;
      Value v = s_.Get(k);
      if (v.kind == Kind::Absent || Blank(v)) continue;
      if (v.kind == Kind::Map || v.kind == Kind::Sequence || v.kind == Kind::Bool) {
        Add(true, k, fmt::format("{} is not a number", KindName(v.kind)));
        continue;
      }
      // The ratio is parsed from the text SettingText makes of the value, while the message quotes
      // the value's own text, which the reader can find in the file.
      std::string text = pm::SettingText(v);
      if (!pm::ParseRatioText(text)) Add(true, k, fmt::format("\"{}\" is not a number", v.text));
    }
  }

  // A region whose ratios cannot be used answers every migration of its players with
  // 120 "兑换比例错误" (nothing is granted).
  void CheckRegionRatios(const std::string& region) {
    struct Ratio {
      std::string_view section;
      std::string_view holding;
    };
    for (auto [section, holding] :
         {Ratio{kConvertCard, "room cards"}, Ratio{kConvertRatio, "diamonds"}}) {
      std::string k = std::string(section) + "." + region;
      Value v = s_.Get(k);
      std::string consequence = fmt::format(
          "{} of channel {} are not granted (answered 120 兑换比例错误)", holding, region);
      // Only a warning: the service can run, and the loss is limited to this region's migrations.
      if (v.kind == Kind::Absent || Blank(v)) {
        Add(false, k, "missing for the partner database mysql_" + region + ": " + consequence);
        continue;
      }
      std::string text = pm::SettingText(v);
      auto ratio = pm::ParseRatioText(text);
      if (!ratio) continue;  // reported as an error above
      // Compares the number as written with the one that is left after SettingText. Only unquoted
      // decimals can differ here; a quoted one is a string and is skipped.
      if (auto written = config::ParseFloat(v.text);
          v.kind == Kind::Float && written && *written != *ratio) {
        Add(false, k,
            fmt::format("{} written without quotes is cut to {}: write \"{}\"", v.text, text,
                        v.text));
      }
      // Written as a negation so that NaN, for which every comparison is false, is caught here
      // too. What the next branch finds is positive infinity.
      if (!(*ratio > 0)) {
        Add(false, k, fmt::format("{} is not above 0: {}", text, consequence));
      } else if (!std::isfinite(*ratio)) {
        Add(false, k, fmt::format("{} is not a finite number: {}", text, consequence));
      }
    }
  }

  void CheckUnknownKeys() {
    for (const auto& [key, v] : s_.FileEntries()) {
      if (KnownKey(key) || IsIgnored(key)) continue;
      // Below an unknown section only the section is reported.
      auto dot = key.rfind('.');
      // A top-level key has no parent and is always reported. Under an unknown "cache",
      // "cache.size" is skipped; "http.timeot" is reported because "http" is known, and at
      // distance 1 it gets "http.timeout" as suggestion.
      if (dot != std::string::npos) {
        std::string parent = key.substr(0, dot);
        if (!KnownKey(parent) && !IsIgnored(parent)) continue;
      }
      std::string nearest = Nearest(key);
      Add(false, key,
          nearest.empty() ? "unknown key, ignored"
                          : fmt::format("unknown key, ignored (did you mean {}?)", nearest));
    }
  }

  const config::Settings& s_;
  std::vector<ConfigProblem> problems_;
  prop::MixTable pack_{}, unpack_{};
};

}  // namespace

bool KnownKey(std::string_view key) {
  std::string k = Lower(key);
  for (const auto& f : kFixed) {
    if (k == f.name) return true;
    // Accepts the section part of a fixed key: "http" is known through "http.timeout", while "htt"
    // is not, because the next character must be a dot.
    if (f.name.starts_with(k) && f.name.size() > k.size() && f.name[k.size()] == '.') return true;
  }
  auto dot = k.find('.');
  // Without a dot the position is npos, and substr then takes the whole key as the section.
  std::string_view section = std::string_view(k).substr(0, dot);
  if (IsPoolSection(section)) {
    if (dot == std::string::npos) return true;
    // Everything after the first dot must equal a member name, so "mysqlext.addr" is known and
    // "mysqlext.addr.x" is not.
    std::string_view field = std::string_view(k).substr(dot + 1);
    return std::any_of(std::begin(kPoolFields), std::end(kPoolFields),
                       [&](const Key& f) { return f.name == field; });
  }
  if (IsChannelSection(section)) {
    // The section, or one channel's value.
    return dot == std::string::npos || k.find('.', dot + 1) == std::string::npos;
  }
  return false;
}

std::vector<ConfigProblem> CheckConfiguration(const config::Settings& s) {
  return Checker(s).Run();
}

size_t ErrorCount(const std::vector<ConfigProblem>& problems) {
  return static_cast<size_t>(
      std::count_if(problems.begin(), problems.end(), [](const auto& p) { return p.error; }));
}

std::string FormatProblem(const ConfigProblem& p) {
  return fmt::format("{}: {}: {}", p.error ? "error" : "warning", p.key, p.text);
}

}  // namespace procurat::shell
