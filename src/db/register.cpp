/*
 * Builds database pools from configuration sections and publishes them in process-wide slots, one
 * per Handle and one per region channel. PoolOptionsFor reads a section, TryRegister opens a
 * Database from it, and Get or RegionByChannel later hand out what was stored. OpenAll opens the
 * whole set before storing it, while ReopenAll replaces slot by slot and keeps the old pool where
 * opening fails. Callers receive shared ownership, so a replaced Database lives until its last
 * user lets go. A slot that was never filled yields null.
 */
#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <mutex>
#include <vector>

#include "config/settings.h"
#include "db/database.h"
#include "io/console_log.h"

namespace procurat::db {
namespace {

// Must equal the number of names in RegionChannels(): loops up to this count index that list, and
// RegionIndex returns positions in it that index Regions().
constexpr size_t kRegionCount = 8;

// One process-wide handle. A mutex rather than std::atomic<std::shared_ptr>: libstdc++'s
// lock bit in the latter is invisible to ThreadSanitizer.
class Slot {
 public:
  // The copy is made under the lock; it keeps the Database alive for the caller even if Store
  // replaces it a moment later.
  std::shared_ptr<Database> Load() const {
    std::lock_guard lock(mu_);
    return db_;
  }
  void Store(std::shared_ptr<Database> db) {
    {
      std::lock_guard lock(mu_);
      // After the swap the parameter holds the old pool, which lets it outlive the locked block.
      // Destroying it under the lock would make each Load wait for that.
      db_.swap(db);
    }
    db.reset();  // closing the replaced pool happens outside the lock
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<Database> db_;
};

// Indexed by the numeric value of Handle, so a new enumerator needs a larger array. Being a
// function-local static, it is built on first use, whatever the order of static initialisation.
std::array<Slot, 3>& Handles() {
  static std::array<Slot, 3> handles;
  return handles;
}

std::array<Slot, kRegionCount>& Regions() {
  static std::array<Slot, kRegionCount> regions;
  return regions;
}

// Exact, case-sensitive match; -1 for an unknown channel, which callers must check before
// indexing.
int RegionIndex(std::string_view channel) {
  const auto& names = RegionChannels();
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == channel) return static_cast<int>(i);
  return -1;
}

// Matches anywhere in the key and in any case, so "DB_Password" counts too. The cast to unsigned
// char is needed because tolower is undefined for negative values.
bool Secret(std::string_view key) {
  std::string k(key);
  for (char& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return k.find("password") != std::string::npos || k.find("passwd") != std::string::npos ||
         k.find("secret") != std::string::npos;
}

// The section as "map[k:v ...]", secrets left out.
std::string PrintableSection(std::string_view tag) {
  std::string s = "map[";
  bool first = true;
  for (const auto& [key, value] : config::Global().SectionEntries(tag)) {
    if (Secret(key)) continue;
    if (!first) s += ' ';
    first = false;
    s += key;
    s += ':';
    s += value;
  }
  return s + "]";
}

// "host:port" or "[v6]:port"; without a port 3306, without a host 127.0.0.1.
Error SplitAddr(std::string_view addr, std::string& host, unsigned& port) {
  host = "127.0.0.1";
  port = 3306;
  if (addr.empty()) return Error();
  std::string_view h = addr, p;
  if (addr.front() == '[') {
    size_t close = addr.find(']');
    if (close == std::string_view::npos) return Error(fmt::format("address {}: missing ']'", addr));
    h = addr.substr(1, close - 1);
    std::string_view rest = addr.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return Error(fmt::format("address {}: invalid port", addr));
      p = rest.substr(1);
    }
  } else if (size_t colon = addr.rfind(':');
             colon != std::string_view::npos && addr.find(':') == colon) {
    // Reached only with exactly one colon. A bare IPv6 address such as "::1" has more, so it is
    // taken whole as the host with the default port.
    h = addr.substr(0, colon);
    p = addr.substr(colon + 1);
  }
  if (!h.empty()) host = std::string(h);
  if (!p.empty()) {
    unsigned n = 0;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), n);
    // The number must use up the whole text: "3306x" fails on the leftover character, "70000" on
    // the range. An empty port, as in "db1:", never gets here and keeps 3306.
    if (ec != std::errc() || end != p.data() + p.size() || n == 0 || n > 65535)
      return Error(fmt::format("address {}: invalid port", addr));
    port = n;
  }
  return Error();
}

}  // namespace

// A single addr or db key is enough, even when the section itself is not found.
bool SectionPresent(const config::Settings& s, const std::string& tag) {
  return s.Section(tag).has_value() || s.IsSet(tag + ".addr") || s.IsSet(tag + ".db");
}

// Returns an empty string when there is nothing to warn about. With maxOpen 100, a maxIdle of 10
// warns and 100 does not; without an open limit it warns whatever maxIdle is.
std::string IdleLimitWarning(const PoolOptions& o) {
  int idle = o.maxIdle > 0 ? o.maxIdle : kDefaultMaxIdle;
  if (o.maxOpen > 0 && idle >= o.maxOpen) return {};
  std::string open = o.maxOpen > 0 ? fmt::format("its open limit {}", o.maxOpen) : "no open limit";
  return fmt::format(
      "mysql {}: maxidle {} is below the concurrency it will see ({}); connections beyond it "
      "are closed after each burst and opened again",
      o.name, idle, open);
}

std::pair<PoolOptions, Error> PoolOptionsFor(std::string_view tag) {
  const auto& cfg = config::Global();
  const std::string t(tag);
  PoolOptions opts;
  opts.name = t;
  opts.user = cfg.GetString(t + ".username");
  opts.password = cfg.GetString(t + ".password");
  opts.schema = cfg.GetString(t + ".db");
  opts.charset = cfg.GetString(t + ".charset");
  opts.maxOpen = static_cast<int>(cfg.GetInt(t + ".maxopen"));
  opts.maxIdle = static_cast<int>(cfg.GetInt(t + ".maxidle"));
  // Unset: the default; 0: no limit (check-config warns about it).
  auto seconds = [](int64_t v) { return static_cast<unsigned>(std::max<int64_t>(0, v)); };
  // IsSet tells an explicit 0 from a missing key, which GetInt alone would not show; negative
  // values become 0.
  if (cfg.IsSet(t + ".readtimeout")) opts.readTimeout = seconds(cfg.GetInt(t + ".readtimeout"));
  if (cfg.IsSet(t + ".writetimeout")) opts.writeTimeout = seconds(cfg.GetInt(t + ".writetimeout"));
  // Fractions of a second count: 0.25 becomes 250 ms. Zero or a negative value leaves the default
  // in place.
  if (double wait = cfg.GetFloat(t + ".waittimeout"); wait > 0)
    opts.waitTimeout = std::chrono::milliseconds(static_cast<int64_t>(wait * 1000));
  // An address error is returned beside the options, which are otherwise filled in, so callers
  // must check it before opening anything.
  Error err = SplitAddr(cfg.GetString(t + ".addr"), opts.host, opts.port);
  return {opts, err};
}

// Hands a failure back with a null pointer instead of ending in Fatalf as Register does, which is
// what lets ReopenAll carry on with the other sections. The section is printed before it is
// parsed, so the log shows the settings of a failed attempt too.
std::pair<std::shared_ptr<Database>, Error> TryRegister(std::string_view tag) {
  console::Printf("Initializing Mysql {}... {} \n", tag, PrintableSection(tag));
  auto [opts, err] = PoolOptionsFor(tag);
  std::shared_ptr<Database> db;
  if (!err) std::tie(db, err) = Database::Open(opts);
  if (err) return {nullptr, err};
  // The log database runs no statement, so its pool sees no concurrency.
  if (tag != "mysqllog") {
    if (std::string w = IdleLimitWarning(opts); !w.empty()) console::Printf("warning: {}", w);
  }
  return {db, Error()};
}

std::shared_ptr<Database> Register(std::string_view tag) {
  auto [db, err] = TryRegister(tag);
  if (err) console::Fatalf("connsql err:{}", err.Text());
  return db;
}

std::shared_ptr<Database> Get(Handle h) { return Handles()[static_cast<size_t>(h)].Load(); }

void Set(Handle h, std::shared_ptr<Database> db) {
  Handles()[static_cast<size_t>(h)].Store(std::move(db));
}

const std::vector<std::string>& RegionChannels() {
  static const std::vector<std::string> names = {"huludao", "jinzhou",      "panjin", "yixian",
                                                 "anshan",  "diaobingshan", "faku",   "hejibao"};
  return names;
}

std::shared_ptr<Database> RegionByChannel(std::string_view channelName) {
  int i = RegionIndex(channelName);
  return i < 0 ? nullptr : Regions()[i].Load();
}

// An unknown channel is ignored, and the reference passed in is simply dropped.
void SetRegion(std::string_view channelName, std::shared_ptr<Database> db) {
  int i = RegionIndex(channelName);
  if (i >= 0) Regions()[i].Store(std::move(db));
}

Error ReopenAll() {
  // A section that cannot be opened keeps the pool in force, so requests go on being served;
  // the next reload tries it again.
  std::vector<std::string> failed;
  // The new pool is opened while the old one is still in its slot, so both can hold connections to
  // the server for a while. Requests already using the old one finish on it.
  auto reopen = [&](const std::string& tag, Slot& slot) {
    auto [db, err] = TryRegister(tag);
    if (err) {
      failed.push_back(tag + " (" + err.Text() + ")");
      return;
    }
    slot.Store(std::move(db));
  };
  reopen("mysqlext", Handles()[static_cast<size_t>(Handle::Ext)]);
  reopen("mysqlclub", Handles()[static_cast<size_t>(Handle::Club)]);
  reopen("mysqllog", Handles()[static_cast<size_t>(Handle::Log)]);
  for (size_t i = 0; i < kRegionCount; ++i) {
    std::string tag = "mysql_" + RegionChannels()[i];
    if (SectionPresent(config::Global(), tag)) {
      reopen(tag, Regions()[i]);
    } else {
      // RegionByChannel returns null from here on, while callers that already hold the pool keep
      // it.
      Regions()[i].Store(nullptr);  // the section was removed: the region closes
    }
  }
  if (failed.empty()) return Error();
  std::string list;
  for (const auto& f : failed) list += (list.empty() ? "" : ", ") + f;
  return Error("mysql pools not reopened, those in force stay: " + list);
}

void OpenAll() {
  // Everything is opened before any handle changes, so a reload never leaves a mix.
  auto ext = Register("mysqlext");
  auto club = Register("mysqlclub");
  auto log = Register("mysqllog");
  std::array<std::shared_ptr<Database>, kRegionCount> regions;
  for (size_t i = 0; i < kRegionCount; ++i) {
    std::string tag = "mysql_" + RegionChannels()[i];
    if (SectionPresent(config::Global(), tag)) regions[i] = Register(tag);
  }
  Set(Handle::Ext, std::move(ext));
  Set(Handle::Club, std::move(club));
  Set(Handle::Log, std::move(log));
  // Regions without a section are still null in the local array, so storing them also clears a
  // slot filled earlier.
  for (size_t i = 0; i < kRegionCount; ++i) Regions()[i].Store(std::move(regions[i]));
}

}  // namespace procurat::db
