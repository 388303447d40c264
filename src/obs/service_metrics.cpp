/*
 * Registers the service's metric families in one process-wide registry and hands out references to
 * their counters, gauges and histograms. The first call of Service() creates the registry through
 * Global() and runs build() on it; later calls return the same struct. build() also creates
 * children for label values known beforehand and installs collectors that run anew on each scrape.
 * Registry and struct are not freed, so the references hold until the process ends.
 */
#include "obs/service_metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#ifndef PROCURAT_REVISION
#define PROCURAT_REVISION "unknown"
#endif
#ifndef PROCURAT_BUILD_TYPE
#define PROCURAT_BUILD_TYPE "unknown"
#endif

namespace procurat::metrics {

namespace {

// The standard process metrics, from procfs (kept in memory by the kernel; no disk is read).
struct ProcessStat {
  double cpuSeconds = 0;
  double virtualBytes = 0;
  double residentBytes = 0;
};

// Returns all zeros when the file cannot be opened or parsed, so a failed read shows up as 0
// rather than as an error.
ProcessStat ReadProcessStat() {
  ProcessStat st;
  std::FILE* f = std::fopen("/proc/self/stat", "re");
  if (f == nullptr) return st;
  char buf[1024];
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  // The command name in parentheses may hold blanks: fields are counted after its end.
  const char* p = std::strrchr(buf, ')');
  // The search runs from the end because the name may itself hold a parenthesis: in "7 (a) b) S 1"
  // the last one ends the name and the state S follows it.
  if (p == nullptr) return st;
  unsigned long utime = 0, stime = 0, vsize = 0;
  long rss = 0;
  // Fields 3 to 24; utime is 14, stime 15, vsize 23, rss 24.
  if (std::sscanf(p + 1,
                  " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu %*d %*d %*d %*d %*d %*d "
                  "%*u %lu %ld",
                  &utime, &stime, &vsize, &rss) != 4) {
    // sscanf does not count the fields skipped with an asterisk, so anything but 4 means that a
    // wanted field was not found.
    return st;
  }
  // utime and stime are in clock ticks: at 100 ticks a second, 250 + 50 ticks give 3 seconds.
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  st.cpuSeconds = static_cast<double>(utime + stime) / ticks;
  st.virtualBytes = static_cast<double>(vsize);
  // rss is counted in pages, while vsize is in bytes already: 1000 pages of 4096 bytes give
  // 4096000.
  st.residentBytes = static_cast<double>(rss) * static_cast<double>(::sysconf(_SC_PAGESIZE));
  return st;
}

// Counts the entries of the process's descriptor directory, one per open descriptor; 0 when it
// cannot be opened.
double OpenFds() {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return 0;
  double n = 0;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n - 1;  // the directory's own descriptor
}

// Reports the soft limit, the one the kernel enforces. A failed query and an unlimited setting
// both give 0.
double MaxFds() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<double>(lim.rlim_cur);
}

// The three collectors based on ReadProcessStat() each read the file themselves, so their values
// in one scrape come from slightly different moments.
void AddProcessCollectors(Registry& r, double startSeconds) {
  // Wraps a value as a single sample without labels, to fit the empty label lists below. The
  // collectors capture it by copy because they outlive this call.
  auto one = [](double v) { return std::vector<Sample>{{{}, v}}; };
  r.SetCollector({"process_cpu_seconds_total",
                  "Total user and system CPU time spent in seconds.",
                  Type::Counter,
                  {},
                  [one] { return one(ReadProcessStat().cpuSeconds); }});
  r.SetCollector(
      {"process_resident_memory_bytes", "Resident memory size in bytes.", Type::Gauge, {}, [one] {
         return one(ReadProcessStat().residentBytes);
       }});
  r.SetCollector(
      {"process_virtual_memory_bytes", "Virtual memory size in bytes.", Type::Gauge, {}, [one] {
         return one(ReadProcessStat().virtualBytes);
       }});
  r.SetCollector({"process_open_fds", "Number of open file descriptors.", Type::Gauge, {}, [one] {
                    return one(OpenFds());
                  }});
  r.SetCollector(
      {"process_max_fds", "Maximum number of open file descriptors.", Type::Gauge, {}, [one] {
         return one(MaxFds());
       }});
  r.SetCollector({"process_start_time_seconds",
                  "Start time of the process since unix epoch in seconds.",
                  Type::Gauge,
                  {},
                  [one, startSeconds] { return one(startSeconds); }});
}

// The initializers are matched to the fields of ServiceMetrics by position, so a new entry must
// stand at the same place in both lists; two swapped neighbours of the same type would compile and
// count under each other's name. A braced list is evaluated from left to right, so this is also
// the order of the exposition. With({}) reduces a family without labels to its one child, which
// spares callers the lookup.
ServiceMetrics build(Registry& r) {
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
      r.AddCounter("procurat_migration_claims_lost_total",
                   "Prop migrations that stopped half-way, writing and calling nothing more, "
                   "because their claim was no longer theirs (their lease ran out and another "
                   "request took it over).")
          .With({}),
      r.AddGauge("procurat_config_reload_success",
                 "1 when the last configuration reload (or the start) applied everything; 0 when "
                 "the file was refused or a database pool could not be reopened (the values and "
                 "pools in force stay).")
          .With({}),
      r.AddCounter("procurat_config_reloads_total",
                   "Configuration reloads (file saved, SIGHUP) by result: success, failure.",
                   {"result"}),
      r.AddCounter("procurat_answers_total",
                   "Handler answers by route name and the status of their JSON envelope (0 done; "
                   "100, 119, 120 failures; \"other\" for any other code).",
                   {"route", "status"}),
      r.AddCounter("procurat_peer_requests_total",
                   "Outbound HTTP calls by peer (club_api, partner_api) and outcome: ok (2xx), "
                   "http_error (another status), timeout, transport_error (no usable answer).",
                   {"peer", "outcome"}),
      r.AddHistogram("procurat_peer_request_duration_seconds",
                     "Duration of outbound HTTP calls by peer, whatever their outcome.", {"peer"}),
      r.AddHistogram("procurat_db_statement_duration_seconds",
                     "Duration of database statements by pool, waiting for a connection and "
                     "re-runs included.",
                     {"pool"}),
      r.AddCounter("procurat_db_statement_errors_total",
                   "Database statements that failed, by pool and kind: connection, timeout, "
                   "conflict (deadlock or certification), duplicate (key), schema (missing "
                   "table or column), other.",
                   {"pool", "kind"}),
      r.AddGauge("procurat_migration_claims",
                 "Prop migration claim rows by state, counted in the background; a grant_sent "
                 "claim whose lease is over counts as unknown.",
                 {"state"}),
      r.AddGauge("procurat_migration_claims_refresh_ok",
                 "1 when the last background count of the migration claims worked; 0 before the "
                 "first one and after a failure (the counts then keep their last values).")
          .With({}),
      r.AddCounter("procurat_log_lines_dropped_total",
                   "Console and service-log lines dropped because their stream could not take "
                   "them without holding the caller, by sink (stdout, stderr, logfile).",
                   {"sink"}),
      r.AddCounter("procurat_http_busy_total",
                   "Requests answered 503 at once because http.max_in_flight were under way.")
          .With({}),
      r.AddCounter("procurat_db_pool_wait_timeouts_total",
                   "Waits for a free pool connection that reached their deadline.", {"pool"}),
      r.AddCounter("procurat_request_deadline_exceeded_total",
                   "Waits cut short by their request's deadline (http.request_timeout), by the "
                   "step that was waiting.",
                   {"step"}),
      r.AddCounter("procurat_http_faults_total",
                   "Requests that raised an exception while being read or served, by the HTTP "
                   "status answered (431: a header field too large; 500: anything else).",
                   {"status"}),
      r.AddGauge("procurat_http_connections", "Open connections of the service port.").With({}),
      r.AddCounter("procurat_http_connections_refused_total",
                   "Connections of the service port closed at once because "
                   "http.max_connections were open.")
          .With({}),
  };
  // With() creates a missing child, so these calls make the known label values appear at zero
  // before their first event; otherwise a rate over a new series would miss its first step.
  // Families such as httpRequests and dbPoolWaits get no children here, since this function does
  // not know their routes and pools.
  for (const char* s : kDeadlineSteps) m.requestDeadlines.With({s});
  // The strings must match the ones used when counting: another spelling raises no error but opens
  // a further series.
  for (const char* o : {"granted", "refused", "unknown"}) m.grants.With({o});
  // The start counts as a successful load, so this gauge begins at 1, while claimsRefreshOk stays
  // at 0 until a first count has worked.
  m.configReloadSuccess.Set(1);
  for (const char* o : {"success", "failure"}) m.configReloads.With({o});
  // Label values go in the order of the label names, peer before outcome. Two peers with four
  // outcomes make eight counters, plus one histogram per peer.
  for (const char* peer : {"club_api", "partner_api"}) {
    for (const char* o : kPeerOutcomes) m.peerRequests.With({peer, o});
    m.peerDuration.With({peer});
  }
  for (const char* state : kClaimStates) m.claims.With({state});
  for (const char* s : {"stdout", "stderr", "logfile"}) m.linesDropped.With({s});
  for (const char* s : {"431", "500"}) m.httpFaults.With({s});
  BuildInfo b = Build();
  // The facts sit in the labels; the constant 1 lets a query multiply another series by this one
  // to attach them.
  r.AddGauge("procurat_build_info", "Build of the running process; the value is always 1.",
             {"revision", "compiler", "build_type"})
      .With({b.revision, b.compiler, b.buildType})
      .Set(1);
  // The clock is read while the families are registered, so the reported start is the moment of
  // the first Service() call, in whole seconds.
  const int64_t started = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
  r.AddGauge("procurat_start_time_seconds", "Start of the process, in seconds since the epoch.")
      .With({})
      .Set(started);
  AddProcessCollectors(r, static_cast<double>(started));
  return m;
}

}  // namespace

Registry& Global() {
  // Never destroyed: threads may still count while the process exits.
  static Registry* r = new Registry();
  return *r;
}

// Concurrent first callers wait until one of them has finished build(). Nothing that build() calls
// may call Service(), since re-entering the initialization of a static is undefined.
ServiceMetrics& Service() {
  static ServiceMetrics* m = new ServiceMetrics(build(Global()));
  return *m;
}

BuildInfo Build() {
#if defined(__clang__)
  // Clang is tested first because it defines __GNUC__ as well. The version macros are string
  // literals, so they join with the prefix at compile time.
  static const char* compiler = "clang " __clang_version__;
#elif defined(__GNUC__)
  static const char* compiler = "gcc " __VERSION__;
#else
  static const char* compiler = "unknown";
#endif
  return {PROCURAT_REVISION, compiler, PROCURAT_BUILD_TYPE};
}

}  // namespace procurat::metrics
