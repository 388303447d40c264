#include "shell/admin.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <string>
#include <vector>

#include "common/json_writer.h"
#include "common/service_metrics.h"
#include "db/database.h"
#include "web/context.h"

namespace procurat::shell {

namespace {

constexpr std::string_view kMetricsType = "text/plain; version=0.0.4; charset=utf-8";

// The states a migration claim row can be in; each is exposed, at zero when no row has it.
constexpr std::array<std::string_view, 6> kClaimStates = {"in_progress", "grant_sent", "granted",
                                                          "refused",     "unknown",    "done"};

void Readyz(const AdminChecks& checks, web::Context& c) {
  std::vector<std::string_view> down;
  auto check = [&](const std::function<bool()>& f, std::string_view name) {
    if (f && !f()) down.push_back(name);
  };
  check(checks.database, "database");
  check(checks.prop, "prop");
  check(checks.userService, "user_service");
  JsonWriter w;
  w.BeginObject();
  w.Key("ready");
  w.Bool(down.empty());
  w.Key("down");
  w.BeginArray();
  for (auto name : down) w.String(name);
  w.EndArray();
  w.EndObject();
  c.JSON(down.empty() ? 200 : 503, w.Take());
}

std::vector<metrics::Sample> PoolSamples(int (*pick)(const db::PoolStats&)) {
  std::vector<metrics::Sample> out;
  auto add = [&](const std::string& name, const std::shared_ptr<db::Database>& d) {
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

std::vector<metrics::Sample> ClaimSamples() {
  auto ext = db::MySQLExt();
  if (!ext) return {};
  db::Rows rows;
  Error err = ext->Query("SELECT state, COUNT(*) FROM qv_migration_claim GROUP BY state", rows);
  // Without the claims table there are no claims; any other failure leaves the numbers out
  // rather than reporting zeros that may be false.
  if (err && !err.Text().starts_with("Error 1146 ")) return {};
  std::vector<metrics::Sample> out;
  for (auto state : kClaimStates) out.push_back({{std::string(state)}, 0});
  for (const auto& row : rows.rows) {
    if (row.size() < 2 || !row[0] || !row[1]) continue;
    double n = 0;
    std::from_chars(row[1]->data(), row[1]->data() + row[1]->size(), n);
    auto known = std::find_if(out.begin(), out.end(),
                              [&](const metrics::Sample& s) { return s.labels[0] == *row[0]; });
    if (known != out.end()) {
      known->value = n;
    } else {
      out.push_back({{*row[0]}, n});
    }
  }
  return out;
}

}  // namespace

std::shared_ptr<web::Router> AdminRouter(AdminChecks checks) {
  auto r = std::make_shared<web::Router>();
  r->SetMode(web::Mode::Release);
  r->Handle("GET", "/healthz", {},
            [](web::Context& c) { c.Write(200, "text/plain; charset=utf-8", "ok\n"); });
  r->Handle("GET", "/readyz", {},
            [checks = std::move(checks)](web::Context& c) { Readyz(checks, c); });
  r->Handle("GET", "/metrics", {}, [](web::Context& c) {
    metrics::Service();  // every family is registered before the first exposition
    c.Write(200, std::string(kMetricsType), metrics::Global().Expose());
  });
  return r;
}

bool ExtensionDatabaseAnswers() {
  auto ext = db::MySQLExt();
  if (!ext) return false;
  db::Rows rows;
  return !ext->Query("SELECT 1", rows);
}

bool TcpReachable(const std::string& host, int64_t port, std::chrono::milliseconds timeout) {
  if (host.empty() || port <= 0 || port > 65535) return false;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return false;
  bool ok = false;
  for (addrinfo* a = found; a != nullptr && !ok; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      ok = true;
    } else if (errno == EINPROGRESS) {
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

void InstallScrapeCollectors(const AdminChecks& checks) {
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
  r.SetCollector({"procurat_migration_claims",
                  "Prop migration claim rows by state.",
                  Type::Gauge,
                  {"state"},
                  ClaimSamples});
  if (checks.prop) {
    r.SetCollector({"procurat_prop_connected",
                    "1 while the prop client holds a connection to the prop server.",
                    Type::Gauge,
                    {},
                    [f = checks.prop] {
                      return std::vector<metrics::Sample>{{{}, f() ? 1.0 : 0.0}};
                    }});
  }
}

Error SplitHostPort(std::string_view addr, std::string& host, uint16_t& port) {
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return Error(std::string(addr) + ": missing port");
  std::string_view h = addr.substr(0, colon), p = addr.substr(colon + 1);
  if (h.starts_with('[') && h.ends_with(']')) {
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string_view::npos) {
    return Error(std::string(addr) + ": an IPv6 address goes in brackets");
  }
  unsigned n = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), n);
  if (p.empty() || ec != std::errc() || end != p.data() + p.size() || n > 65535) {
    return Error(std::string(addr) + ": invalid port");
  }
  host = h.empty() ? "0.0.0.0" : std::string(h);
  port = static_cast<uint16_t>(n);
  return Error();
}

}  // namespace procurat::shell
