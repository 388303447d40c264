/*
 * Registers the service's metrics in one registry and hands out references to them. The first call
 * of Service takes the registry from Global, runs build on it and keeps the result; later calls
 * return the same struct, so counting code needs no lookup by metric name. build also publishes
 * two gauges that the struct does not hold: the build description from Build and the start time.
 */
#include "common/service_metrics.h"

#include <chrono>

#ifndef PROCURAT_REVISION
// Applies only when the build defines no revision; it ends up as a label of procurat_build_info.
#define PROCURAT_REVISION "unknown"
#endif
#ifndef PROCURAT_BUILD_TYPE
#define PROCURAT_BUILD_TYPE "unknown"
#endif

namespace procurat::metrics {

namespace {

ServiceMetrics build(Registry& r) {
  // The initialisers match the members of ServiceMetrics by position. Two of the same type
  // exchanged would still compile and count under each other's names, so an addition goes at the
  // same place in both. With({}) picks the single series of a family without labels.
  ServiceMetrics m{
      r.AddCounter("procurat_http_requests_total",
                   "HTTP answers by route pattern (\"unmatched\" without a route) and status.",
                   {"route", "status"}),
      r.AddHistogram("procurat_http_request_duration_seconds",
                     "Time from a complete request to its answer, by route pattern.", {"route"}),
      r.AddCounter("procurat_prop_operations_total",
                   "Prop operations by result code (-1: failed on the client side).", {"code"}),
      r.AddCounter("procurat_prop_reconnections_total",
                   "Prop connections re-established after a loss.")
          .With({}),
      r.AddGauge("procurat_prop_pending_operations", "Prop operations waiting for their reply.")
          .With({}),
      r.AddCounter("procurat_user_service_calls_total", "Calls to the user service.").With({}),
      r.AddCounter("procurat_user_service_calls_failed_total",
                   "Calls to the user service that ended with an error.")
          .With({}),
      r.AddGauge("procurat_user_service_calls_in_flight", "Calls to the user service under way.")
          .With({}),
      r.AddGauge("procurat_user_service_calls_in_flight_max",
                 "Highest number of user-service calls under way at once since start.")
          .With({}),
      r.AddCounter("procurat_token_cache_hits_total",
                   "Login tokens confirmed from the cache without asking the user service.")
          .With({}),
      r.AddCounter("procurat_token_cache_misses_total",
                   "Login tokens not in the cache, so the user service was asked.")
          .With({}),
      r.AddCounter("procurat_db_pool_waits_total",
                   "Times a caller blocked because its pool was at its open limit.", {"pool"}),
      r.AddCounter("procurat_grants_total",
                   "Prop migration grants by outcome: granted, refused (not applied: the server "
                   "said no or it was never sent), unknown (the server may have applied it).",
                   {"outcome"}),
      r.AddCounter("procurat_log_lines_dropped_total",
                   "Console and service-log lines dropped because their stream could not take "
                   "them without holding the caller, by sink (stdout, stderr, logfile).",
                   {"sink"}),
      r.AddCounter("procurat_http_busy_total",
                   "Requests answered 503 at once because http.max_in_flight were under way.")
          .With({}),
      r.AddCounter("procurat_db_pool_wait_timeouts_total",
                   "Waits for a free pool connection that reached their deadline.", {"pool"}),
  };
  // These label values are known in advance, so their series are created here and show zero before
  // the first event.
  for (const char* o : {"granted", "refused", "unknown"}) m.grants.With({o});
  for (const char* s : {"stdout", "stderr", "logfile"}) m.linesDropped.With({s});
  BuildInfo b = Build();
  // The information is in the labels; the constant 1 only gives them a sample to be attached to.
  r.AddGauge("procurat_build_info", "Build of the running process; the value is always 1.",
             {"revision", "compiler", "build_type"})
      .With({b.revision, b.compiler, b.buildType})
      .Set(1);
  // The clock is read once, during the first Service call, and the gauge is not updated here
  // afterwards.
  r.AddGauge("procurat_start_time_seconds", "Start of the process, in seconds since the epoch.")
      .With({})
      .Set(std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count());
  return m;
}

}  // namespace

Registry& Global() {
  // Never destroyed: threads may still count while the process exits.
  static Registry* r = new Registry();
  return *r;
}

ServiceMetrics& Service() {
  // Initialising a function-local static is thread-safe, so concurrent first calls still run build
  // once. Like the registry, the struct is never freed.
  static ServiceMetrics* m = new ServiceMetrics(build(Global()));
  return *m;
}

// The pointers refer to string literals, so the struct can be copied and kept for the life of the
// process. Clang is tested first because it defines __GNUC__ as well.
BuildInfo Build() {
#if defined(__clang__)
  static const char* compiler = "clang " __clang_version__;
#elif defined(__GNUC__)
  static const char* compiler = "gcc " __VERSION__;
#else
  static const char* compiler = "unknown";
#endif
  return {PROCURAT_REVISION, compiler, PROCURAT_BUILD_TYPE};
}

}  // namespace procurat::metrics
