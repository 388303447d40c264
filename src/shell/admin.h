#pragma once
// The operator endpoint, served on its own address ("admin.addr") and never on the service
// port: GET /healthz (alive), GET /readyz (this instance can serve), GET /metrics (Prometheus).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace procurat::web {
class Router;
}

namespace procurat::db {
class Probe;
}

namespace procurat::shell {

class Health;

// Whether each dependency can be used now; an absent check counts as usable. They run on
// threads of their own (never on an I/O thread) and may block within kCheckDeadline.
struct AdminChecks {
  std::function<bool()> database;     // the extension database answers (gates readiness)
  std::function<bool()> prop;         // the prop client is connected (shared peer: reported)
  std::function<bool()> userService;  // the user service can be reached (shared peer: reported)
  // Counts the migration claims for the metrics; run in the background every kClaimsEvery.
  std::function<void()> refreshClaims;
};

// How often the checks run, and how long a check may take before it counts as failed.
inline constexpr std::chrono::milliseconds kCheckEvery{1000};
inline constexpr std::chrono::milliseconds kCheckDeadline{1000};
inline constexpr std::chrono::milliseconds kClaimsEvery{5000};
inline constexpr std::chrono::milliseconds kClaimsDeadline{2000};

// The dependencies of AdminChecks as Health checks: "database", "prop", "user_service".
std::shared_ptr<Health> StartHealth(const AdminChecks& checks);

// The three routes. /readyz answers 200 {"ready":true,"down":[]} while this instance can
// serve, else 503 naming why ("database": its extension database does not answer within
// the deadline; "stopping": a stop has begun). The shared peers do not change the answer;
// with ?verbose=1 a "dependencies" object gives each dependency's state.
// With a token every route asks for "Authorization: Bearer <token>" (as a Prometheus scrape
// sends it) and answers 401 without it.
std::shared_ptr<web::Router> AdminRouter(std::shared_ptr<const Health> health,
                                         std::string token = {});

// Whether the operator endpoint's host is reachable only from this machine (127.0.0.0/8,
// ::1, localhost). Any other address needs admin.token.
bool LoopbackHost(std::string_view host);

// The extension database (the options of the pool in force) answers a trivial statement on
// the probe's own connection within its deadline.
bool ExtensionDatabaseAnswers(db::Probe& probe);
// Counts the migration claims by state on the probe's connection into the claims gauge; an
// expired grant_sent counts as unknown. Sets procurat_migration_claims_refresh_ok.
void RefreshClaimsGauge(db::Probe& probe);
// A TCP connection to host:port opens within the time-out (it is closed again at once).
// Blocks the calling thread: for the checks' threads only.
bool TcpReachable(const std::string& host, int64_t port, std::chrono::milliseconds timeout);

// Metrics read at scrape time from memory: the open pools' connections, readiness and the
// dependencies' states as the last checks saw them.
void InstallScrapeCollectors(std::weak_ptr<const Health> health);

// "host:port", "[v6]:port" or ":port" (all interfaces).
Error SplitHostPort(std::string_view addr, std::string& host, uint16_t& port);

}  // namespace procurat::shell
