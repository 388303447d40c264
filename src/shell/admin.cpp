/*
 * Serves the operator's HTTP routes and supplies the probes and gauges behind them. StartHealth
 * turns the caller's check functions into a Health object, which AdminRouter reads for /readyz and
 * InstallScrapeCollectors reads while metrics are exposed. Pool and dependency metrics are
 * computed at scrape time from memory, whereas the claims gauge is filled by RefreshClaimsGauge
 * beforehand, so a scrape does not wait for its SQL. ExtensionDatabaseAnswers and TcpReachable do
 * blocking work and reduce every failure to false, which lets them serve as checks.
 */
#include "shell/admin.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <string>
#include <vector>

#include "db/database.h"
#include "db/probe.h"
#include "json/json_writer.h"
#include "obs/service_metrics.h"
#include "shell/health.h"
#include "web/context.h"

namespace procurat::shell {

namespace {

constexpr std::string_view kMetricsType = "text/plain; version=0.0.4; charset=utf-8";

// Works from one snapshot of the states, so the status code, the down list and the verbose object
// agree. With the database up and prop failed, down stays empty and the answer is 200, while
// verbose shows prop as false.
void Readyz(const Health& health, web::Context& c) {
  const auto states = health.States();
  // The views do not own the names, so states has to stay alive until the writer is done with
  // them.
  std::vector<std::string_view> down;
  for (const auto& s : states) {
    if (s.gatesReadiness && !s.up) down.push_back(s.name);
  }
  if (health.Stopping()) down.push_back("stopping");
  JsonWriter w;
  w.BeginObject();
  w.Key("ready");
  w.Bool(down.empty());
  w.Key("down");
  w.BeginArray();
  for (auto name : down) w.String(name);
  w.EndArray();
  if (c.Query("verbose") == "1") {
    w.Key("dependencies");
    w.BeginObject();
    for (const auto& s : states) {
      w.Key(s.name);
      w.Bool(s.up);
    }
    w.EndObject();
  }
  w.EndObject();
  c.JSON(down.empty() ? 200 : 503, w.Take());
}

// The picker is a plain function pointer, so callers can pass only lambdas without captures. The
// pools are looked up again on each call, which lets a scrape follow a reload.
std::vector<metrics::Sample> PoolSamples(int (*pick)(const db::PoolStats&)) {
  std::vector<metrics::Sample> out;
  auto add = [&](const std::string& name, const std::shared_ptr<db::Database>& d) {
    // A pool that is not open yields no sample at all, which keeps it distinct from an open pool
    // with a count of 0.
    if (d) out.push_back({{name}, static_cast<double>(pick(d->Stats()))});
  };
  add("mysqlext", db::MySQLExt());
  add("mysqlclub", db::MySQLClub());
  add("mysqllog", db::MySQL());
  for (const auto& channel : db::RegionChannels()) {
    add("mysql_" + channel, db::RegionByChannel(channel));
  }
  return out;
}

// An expired grant_sent has lost its sender: operators see it as unknown, so do the metrics.
constexpr std::string_view kCountClaims =
    "SELECT CASE WHEN state = 'grant_sent' AND lease_until <= NOW(3) THEN 'unknown' ELSE state "
    "END AS s, COUNT(*) FROM qv_migration_claim GROUP BY s";

}  // namespace

std::shared_ptr<Health> StartHealth(const AdminChecks& checks) {
  // The flag marks the checks that gate readiness, here the database alone. The names are also
  // label values and keys: the procurat_prop_connected collector looks for "prop" by this exact
  // text.
  return std::make_shared<Health>(
      std::vector<Health::Check>{{"database", checks.database, true},
                                 {"prop", checks.prop, false},
                                 {"user_service", checks.userService, false}},
      kCheckEvery, kCheckDeadline);
}

std::shared_ptr<web::Router> AdminRouter(std::shared_ptr<const Health> health, std::string token) {
  auto r = std::make_shared<web::Router>();
  r->SetMode(web::Mode::Release);
  // Stays empty without a token, and the routes then answer without asking for authorization.
  std::vector<web::Middleware> auth;
  if (!token.empty()) {
    auth.push_back([expected = "Bearer " + token](web::Context& c) {
      std::string got = c.Header("Authorization");
      // The lengths must match first, because CRYPTO_memcmp reads the same number of bytes from
      // both sides. Its run time does not depend on where the contents differ.
      if (got.size() == expected.size() &&
          CRYPTO_memcmp(got.data(), expected.data(), got.size()) == 0) {
        return true;
      }
      c.Write(401, "text/plain; charset=utf-8", "unauthorized\n");
      return false;
    });
  }
  r->Handle("GET", "/healthz", auth,
            [](web::Context& c) { c.Write(200, "text/plain; charset=utf-8", "ok\n"); });
  r->Handle("GET", "/readyz", auth,
            [health = std::move(health)](web::Context& c) { Readyz(*health, c); });
  r->Handle("GET", "/metrics", auth, [](web::Context& c) {
    metrics::Service();  // every family is registered before the first exposition
    c.Write(200, std::string(kMetricsType), metrics::Global().Expose());
  });
  return r;
}

bool ExtensionDatabaseAnswers(db::Probe& probe) {
  auto ext = db::MySQLExt();
  if (!ext) return false;
  // Query returns an Error that tests true on failure, hence the negation.
  return !probe.Query(ext->Options(), "SELECT 1");
}

void RefreshClaimsGauge(db::Probe& probe) {
  auto& m = metrics::Service();
  auto ext = db::MySQLExt();
  db::Rows rows;
  // A pool that is not open becomes an ordinary error, so it takes the same path as a failed
  // query.
  Error err = ext ? probe.Query(ext->Options(), kCountClaims, &rows) : Error("not open");
  // Without the claims table there are no claims.
  if (err && db::ErrorNumber(err) != 1146) {
    // The counts keep their values from the last successful refresh; this 0 is what tells a reader
    // that they are old.
    m.claimsRefreshOk.Set(0);
    return;
  }
  std::vector<std::pair<std::string, int64_t>> counts;
  // Starting each known state at 0 resets a state that GROUP BY no longer returns. If the only
  // rows are granted with 5, granted is set to 5 and the other known states to 0.
  for (const char* state : metrics::kClaimStates) counts.emplace_back(state, 0);
  for (const auto& row : rows.rows) {
    if (row.size() < 2 || !row[0] || !row[1]) continue;
    int64_t n = 0;
    std::from_chars(row[1]->data(), row[1]->data() + row[1]->size(), n);
    auto known = std::find_if(counts.begin(), counts.end(),
                              [&](const auto& c) { return c.first == *row[0]; });
    if (known != counts.end()) {
      known->second = n;
    } else {
      counts.emplace_back(*row[0], n);
    }
  }
  for (const auto& [state, n] : counts) m.claims.With({state}).Set(n);
  m.claimsRefreshOk.Set(1);
}

// The time-out bounds the wait for each resolved address separately; the name lookup before it is
// not covered.
bool TcpReachable(const std::string& host, int64_t port, std::chrono::milliseconds timeout) {
  if (host.empty() || port <= 0 || port > 65535) return false;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return false;
  bool ok = false;
  // Tries the addresses in resolver order and stops at the first that connects, so a host whose
  // IPv6 address fails can still pass over IPv4.
  for (addrinfo* a = found; a != nullptr && !ok; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      ok = true;
    } else if (errno == EINPROGRESS) {
      // The connection is still being set up. POLLOUT also fires when the attempt has failed, so
      // SO_ERROR decides; a poll that times out or is interrupted counts as not reachable.
      pollfd p{fd, POLLOUT, 0};
      int err = 0;
      socklen_t len = sizeof err;
      ok = ::poll(&p, 1, static_cast<int>(timeout.count())) == 1 &&
           ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return ok;
}

// The collectors live in the global registry and hold only a weak pointer, so they do not prolong
// the life of Health. Each locks it per scrape.
void InstallScrapeCollectors(std::weak_ptr<const Health> health) {
  auto& r = metrics::Global();
  using metrics::Type;
  r.SetCollector({"procurat_db_pool_open_connections",
                  "Connections of each open database pool, idle or in use.",
                  Type::Gauge,
                  {"pool"},
                  [] { return PoolSamples([](const db::PoolStats& s) { return s.open; }); }});
  r.SetCollector({"procurat_db_pool_idle_connections",
                  "Idle connections of each open database pool.",
                  Type::Gauge,
                  {"pool"},
                  [] { return PoolSamples([](const db::PoolStats& s) { return s.idle; }); }});
  r.SetCollector({"procurat_db_pool_waiting_callers",
                  "Callers blocked on the open limit of each database pool.",
                  Type::Gauge,
                  {"pool"},
                  [] { return PoolSamples([](const db::PoolStats& s) { return s.waiting; }); }});
  r.SetCollector({"procurat_ready",
                  "1 while this instance answers /readyz with 200: its extension database "
                  "answers and no stop has begun.",
                  Type::Gauge,
                  {},
                  [health] {
                    auto h = health.lock();
                    // Once Health is gone this still reports 0, whereas the two dependency
                    // collectors below then return no samples.
                    return std::vector<metrics::Sample>{{{}, h && h->Ready() ? 1.0 : 0.0}};
                  }});
  r.SetCollector({"procurat_dependency_up",
                  "1 while the last check of a dependency (database, prop, user_service) "
                  "succeeded within its deadline.",
                  Type::Gauge,
                  {"dependency"},
                  [health] {
                    std::vector<metrics::Sample> out;
                    if (auto h = health.lock()) {
                      for (const auto& s : h->States()) out.push_back({{s.name}, s.up ? 1.0 : 0.0});
                    }
                    return out;
                  }});
  r.SetCollector({"procurat_prop_connected",
                  "1 while the prop client holds a connection to the prop server.",
                  Type::Gauge,
                  {},
                  [health] {
                    std::vector<metrics::Sample> out;
                    if (auto h = health.lock()) {
                      for (const auto& s : h->States()) {
                        if (s.name == "prop") out.push_back({{}, s.up ? 1.0 : 0.0});
                      }
                    }
                    return out;
                  }});
}

// Goes by the text alone and resolves no names, so a host name other than localhost gives false
// even if it maps to this machine.
bool LoopbackHost(std::string_view host) {
  if (host == "localhost" || host == "::1") return true;
  in_addr a{};
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string h(host);
  return ::inet_pton(AF_INET, h.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

// Writes host and port only on success. Splitting at the last colon turns "[::1]:8080" into
// "[::1]" and "8080", and the brackets are then removed.
Error SplitHostPort(std::string_view addr, std::string& host, uint16_t& port) {
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return Error(std::string(addr) + ": missing port");
  std::string_view h = addr.substr(0, colon), p = addr.substr(colon + 1);
  if (h.starts_with('[') && h.ends_with(']')) {
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string_view::npos) {
    // Without brackets the split is ambiguous: "::1:80" could be an address with a port or an
    // address alone.
    return Error(std::string(addr) + ": an IPv6 address goes in brackets");
  }
  unsigned n = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), n);
  // The whole text must be digits, so "80x" fails on the end pointer and 70000 on the range. Port
  // 0 is accepted.
  if (p.empty() || ec != std::errc() || end != p.data() + p.size() || n > 65535) {
    return Error(std::string(addr) + ": invalid port");
  }
  host = h.empty() ? "0.0.0.0" : std::string(h);
  port = static_cast<uint16_t>(n);
  return Error();
}

}  // namespace procurat::shell
