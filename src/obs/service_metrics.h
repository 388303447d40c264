#pragma once
// The service's metrics, all registered together so that every name is exposed (at zero)
// from the first scrape on. Modules count through these references:
//   metrics::Service().grants.With({"granted"}).Inc();
#include "obs/metrics.h"

namespace procurat::metrics {

struct ServiceMetrics {
  // Web: every answer, by route pattern ("unmatched" when no route) and HTTP status.
  Family<Counter>& httpRequests;    // procurat_http_requests_total{route,status}
  Family<Histogram>& httpDuration;  // procurat_http_request_duration_seconds{route}
  // Prop client.
  Family<Counter>& propOperations;  // procurat_prop_operations_total{code}
  Counter& propReconnections;       // procurat_prop_reconnections_total
  Gauge& propPending;               // procurat_prop_pending_operations
  // User service.
  Counter& userServiceCalls;      // procurat_user_service_calls_total
  Counter& userServiceFailed;     // procurat_user_service_calls_failed_total
  Gauge& userServiceInFlight;     // procurat_user_service_calls_in_flight
  Gauge& userServiceInFlightMax;  // procurat_user_service_calls_in_flight_max
  Counter& tokenCacheHits;        // procurat_token_cache_hits_total
  Counter& tokenCacheMisses;      // procurat_token_cache_misses_total
  // Database pools, by configuration section.
  Family<Counter>& dbPoolWaits;  // procurat_db_pool_waits_total{pool}
  // Prop migration grants: "granted", "refused", "unknown".
  Family<Counter>& grants;  // procurat_grants_total{outcome}
  // Migrations stopped half-way because another request had taken their claim over.
  Counter& claimsLost;  // procurat_migration_claims_lost_total
  // Configuration reloads (file saved, SIGHUP): 1 while the last one (or the start) applied
  // everything; reloads by result, "success" or "failure" (file refused or a pool kept).
  Gauge& configReloadSuccess;      // procurat_config_reload_success
  Family<Counter>& configReloads;  // procurat_config_reloads_total{result}
  // Handler answers by route name and the envelope's status ("0", "100", "119", "120",
  // any other "other"): business failures travel in HTTP 200 answers.
  Family<Counter>& answers;  // procurat_answers_total{route,status}
  // Outbound HTTP to the club API and the partner API.
  Family<Counter>& peerRequests;    // procurat_peer_requests_total{peer,outcome}
  Family<Histogram>& peerDuration;  // procurat_peer_request_duration_seconds{peer}
  // Database statements by pool (configuration section).
  Family<Histogram>& dbStatementDuration;  // procurat_db_statement_duration_seconds{pool}
  Family<Counter>& dbStatementErrors;      // procurat_db_statement_errors_total{pool,kind}
  // Migration claims by state, refreshed in the background (an expired grant_sent counts
  // as unknown), and whether the last refresh worked.
  Family<Gauge>& claims;   // procurat_migration_claims{state}
  Gauge& claimsRefreshOk;  // procurat_migration_claims_refresh_ok
  // Console and service-log lines dropped because their stream could not take them:
  // "stdout", "stderr", "logfile".
  Family<Counter>& linesDropped;  // procurat_log_lines_dropped_total{sink}
  // Requests answered 503 at once because the in-flight bound was reached.
  Counter& httpBusy;  // procurat_http_busy_total
  // Waits for a free pool connection that reached their deadline.
  Family<Counter>& dbPoolWaitTimeouts;  // procurat_db_pool_wait_timeouts_total{pool}
  // Waits cut short because their request's deadline (http.request_timeout) came first, by
  // the step that was waiting (kDeadlineSteps).
  Family<Counter>& requestDeadlines;  // procurat_request_deadline_exceeded_total{step}
  // Requests that raised an exception while being read or served, by the HTTP status they
  // were answered with (431 a header field too large for the parser, 500 anything else).
  Family<Counter>& httpFaults;  // procurat_http_faults_total{status}
  // Connections of the service port: open now, and closed at once because
  // http.max_connections were open.
  Gauge& httpConnections;           // procurat_http_connections
  Counter& httpConnectionsRefused;  // procurat_http_connections_refused_total
};

// Label values of the families above.
inline constexpr const char* kPeerOutcomes[] = {"ok", "http_error", "timeout", "transport_error"};
inline constexpr const char* kClaimStates[] = {"in_progress", "grant_sent", "granted",
                                               "refused",     "unknown",    "done"};
inline constexpr const char* kStatementErrorKinds[] = {"connection", "timeout", "conflict",
                                                       "duplicate",  "schema",  "other"};

inline constexpr const char* kDeadlineSteps[] = {"db_pool", "db_statement", "claim",
                                                 "prop",    "user_service", "http_out"};

// The process-wide registry.
Registry& Global();
// The service's families in Global(); the first call registers them.
ServiceMetrics& Service();

// "gcc 12.2.0" and the like, and the revision and build type the build was configured with.
struct BuildInfo {
  const char* revision;
  const char* compiler;
  const char* buildType;
};
BuildInfo Build();

}  // namespace procurat::metrics
