#pragma once
// The service shell: what a service wants started, driven through Init, Start, a wait for
// a termination signal, and Stop.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "shell/admin.h"

namespace boost::asio {
class io_context;
}

namespace procurat::config {
class Settings;
}

namespace procurat::web {
class Router;
}

namespace procurat::shell {

// Counts running background tasks; Stop waits for them.
class WaitGroupWrapper {
 public:
  // Runs f on a new thread, counted while it runs.
  void Wrap(std::function<void()> f);
  void Add(int n);
  void Done();
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

class Program {
 public:
  std::function<void()> FsNotify;  // run at every Start (opens the database pools)
  // Run at a reload instead of FsNotify when set (reopens the pools, keeping those that cannot
  // be opened): its error marks the reload failed. It must not end the process.
  std::function<Error()> ReopenPools;
  std::shared_ptr<web::Router> Engine;  // served on the port; none: no listener
  bool StartMgo = false;                // document store: not built into this service
  bool StartPropSrv = false;            // connect the prop server at the first Start
  bool StartAlilog = false;             // cloud log shipper: not built into this service
  int64_t Port = 0;                     // above 0: overrides "port" (subject to WEB_TEST)
  bool Sensitives = false;              // word filter: not built into this service
  std::once_flag Once;                  // the first-start work runs exactly once
  WaitGroupWrapper WaitGroup;           // tasks Stop waits for
  std::function<void()> HookHandle;     // run first in Stop
  // How the prop server is connected, on the shell's I/O context.
  std::function<void(boost::asio::io_context&)> ConnectPropSrv;
  // What /readyz of the operator endpoint ("admin.addr", started with the listener) checks.
  AdminChecks Admin;

  // Reads its settings (port, log keys, HTTP limits) from `settings`, the process-wide
  // store unless a test gives another.
  Program();
  explicit Program(config::Settings& settings);
  // Stops the configuration watch and the listener and joins the I/O threads.
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Watches the configuration file (each change re-reads it and runs Start again on the
  // watcher's thread) and applies the port rule: without the environment variable WEB_TEST
  // the port is always 9001.
  Error Init();
  // Runs FsNotify, applies the log settings, and once per process connects the prop server
  // and starts the HTTP listener. A port that cannot be opened ends the process (status 1).
  Error Start();
  // Reads the configuration file again (when there is one), reopens the pools and applies the
  // log settings: what a save of the file or SIGHUP does. A file that cannot be read keeps
  // every value in force; a pool that cannot be opened keeps the pool in force. Either is
  // reported (console, service log, metrics) and returned; the process goes on. Reloads run
  // one at a time.
  Error Reload();
  // Reload on a thread of its own, so that the caller (the signal wait) is free at once.
  // Requests made while one runs are served by one more reload.
  void RequestReload();
  // Runs HookHandle; with the operator endpoint on, turns /readyz to 503 and keeps serving
  // for "shutdown_drain_seconds" (default 5) so that a load balancer moves away first; then
  // stops the listener in order (requests in flight are answered within
  // "shutdown_grace_seconds", then cut off) and waits for the WaitGroup.
  Error Stop();
  // True after a Stop that cut off handlers still running: they hold threads and peers, so
  // the process must end without waiting for them.
  bool HandlersCutOff() const;

  // The port the listener is bound to; 0 before it runs.
  uint16_t ListeningPort() const;
  // The port of the operator endpoint; 0 when it is off or not yet started.
  uint16_t AdminPort() const;

 private:
  void FirstStart();
  void ApplyLogSettings();
  void StartIoThreads();
  void Listen();
  void ListenAdmin();

  config::Settings& settings_;
  struct Runtime;
  std::unique_ptr<Runtime> rt_;
};

// Init, Start, wait for one of the signals (SIGINT and SIGTERM when none are given), Stop.
// SIGHUP meanwhile reloads (RequestReload) and the wait goes on. An error from Init or Start
// is returned at once; otherwise Stop's result.
Error Run(Program& program, std::vector<int> signals = {});

// The bound on open connections of the service port for "http.max_connections"
// (`configured`, 0 or less: unset) under the process's descriptor limit: the limit less a
// reserve for the database pools, the peers and the logs. A configured value above that is
// lowered to it, and `warning` says so.
int MaxConnections(int64_t configured, uint64_t descriptorLimit, std::string& warning);

}  // namespace procurat::shell
