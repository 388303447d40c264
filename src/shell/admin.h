#pragma once
// The operator endpoint, served on its own address ("admin.addr") and never on the service
// port: GET /healthz (alive), GET /readyz (dependencies usable), GET /metrics (Prometheus).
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

namespace procurat::shell {

// Whether each dependency can be used now; an absent check counts as usable.
struct AdminChecks {
  std::function<bool()> database;     // the extension database answers
  std::function<bool()> prop;         // the prop client is connected
  std::function<bool()> userService;  // the user service can be reached
};

// The three routes. /readyz answers 200 {"ready":true,"down":[]} or 503 with the names of
// what is down ("database", "prop", "user_service").
std::shared_ptr<web::Router> AdminRouter(AdminChecks checks);

// The extension database answers a trivial statement.
bool ExtensionDatabaseAnswers();
// A TCP connection to host:port opens within the time-out (it is closed again at once).
bool TcpReachable(const std::string& host, int64_t port, std::chrono::milliseconds timeout);

// Metrics read at scrape time: the open pools' connections, migration claims by state, and
// the state of the peer connections as the checks see it.
void InstallScrapeCollectors(const AdminChecks& checks);

// "host:port", "[v6]:port" or ":port" (all interfaces).
Error SplitHostPort(std::string_view addr, std::string& host, uint16_t& port);

}  // namespace procurat::shell
