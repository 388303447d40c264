#pragma once
// The service's metrics, all registered together so that every name is exposed (at zero)
// from the first scrape on. Modules count through these references:
//   metrics::Service().grants.With({"granted"}).Inc();
#include "common/metrics.h"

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
  // Console and service-log lines dropped because their stream could not take them:
  // "stdout", "stderr", "logfile".
  Family<Counter>& linesDropped;  // procurat_log_lines_dropped_total{sink}
  // Requests answered 503 at once because the in-flight bound was reached.
  Counter& httpBusy;  // procurat_http_busy_total
  // Waits for a free pool connection that reached their deadline.
  Family<Counter>& dbPoolWaitTimeouts;  // procurat_db_pool_wait_timeouts_total{pool}
};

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
