#include "shell/program.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include "config/settings.h"
#include "io/console_log.h"
#include "io/coro.h"
#include "log/service_log.h"
#include "obs/service_metrics.h"
#include "shell/config_check.h"
#include "shell/health.h"
#include "shell/output.h"
#include "web/context.h"
#include "web/server.h"

namespace procurat::shell {

namespace {

// Threads that run the sockets and, as coroutines, the handlers.
constexpr int kIoThreads = 2;

constexpr double kDefaultGraceSeconds = 10;
constexpr double kDefaultDrainSeconds = 5;
// Requests handled at once on a 2-core machine: several times what keeps both I/O threads
// busy (a few hundred requests a second of about a millisecond each, and waits on the
// database), small enough that a stuck peer cannot pile up unbounded coroutines and sockets.
constexpr int kDefaultMaxInFlight = 256;
// Descriptors kept from the service port's connections: database pools, the prop and
// user-service connections, outbound calls, log files, the operator endpoint.
constexpr uint64_t kDescriptorReserve = 256;
constexpr uint64_t kUnlimitedDescriptors = 1 << 20;

// The one I/O context of the process, shared with the prop client. Never destroyed:
// process-wide clients keep sockets and timers on it until the process ends.
boost::asio::io_context& ProcessIo() {
  static auto* io = new boost::asio::io_context();
  return *io;
}

}  // namespace

// ---- WaitGroupWrapper ----------------------------------------------------------------------

void WaitGroupWrapper::Wrap(std::function<void()> f) {
  Add(1);
  std::thread([this, f = std::move(f)] {
    f();
    Done();
  }).detach();
}

void WaitGroupWrapper::Add(int n) {
  std::lock_guard lock(mu_);
  count_ += n;
}

void WaitGroupWrapper::Done() {
  std::lock_guard lock(mu_);
  if (--count_ <= 0) cv_.notify_all();
}

void WaitGroupWrapper::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return count_ <= 0; });
}

// ---- Program -------------------------------------------------------------------------------

struct Program::Runtime {
  config::FileWatcher watcher;
  boost::asio::io_context& io = ProcessIo();
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  std::unique_ptr<web::Server> server;
  std::unique_ptr<web::Server> admin;
  std::shared_ptr<Health> health;    // with the operator endpoint
  std::unique_ptr<Periodic> claims;  // the claims gauge, counted off the scrape
  std::vector<std::thread> ioThreads;
  std::atomic<uint16_t> port{0};
  std::atomic<bool> cutOff{false};
  std::atomic<uint16_t> adminPort{0};
  std::mutex reloadMu;  // one reload at a time
  // Reloads asked for by a signal, run by their own thread.
  std::mutex requestMu;
  std::condition_variable requestCv;
  bool reloadWanted = false;
  bool ending = false;
  std::thread reloader;
};

Program::Program() : Program(config::Global()) {}

Program::Program(config::Settings& settings)
    : settings_(settings), rt_(std::make_unique<Runtime>()) {}

Program::~Program() {
  {
    std::lock_guard lock(rt_->requestMu);
    rt_->ending = true;
  }
  rt_->requestCv.notify_all();
  if (rt_->health) rt_->health->StopChecks();
  if (rt_->reloader.joinable()) rt_->reloader.join();
  rt_->watcher.Stop();
  if (rt_->server) rt_->server->Stop();
  if (rt_->admin) rt_->admin->Stop();
  rt_->work.reset();
  rt_->io.stop();
  for (auto& t : rt_->ioThreads) t.join();
  rt_->server.reset();
  rt_->admin.reset();
  rt_->claims.reset();
  rt_->health.reset();
}

Error Program::Init() {
  auto& settings = settings_;
  std::string path = settings.ConfigFileUsed();
  if (!path.empty()) {
    Error e = rt_->watcher.Start(path, [this, path] {
      console::Printf("configuration changes file src: {}", path);
      Reload();
    });
    if (e) console::Printf("configuration watch err:{}", e.Text());
  }
  if (Port > 0) settings.SetOverride("port", std::to_string(Port));
  if (std::getenv("WEB_TEST") == nullptr) {
    settings.SetOverride("port", "9001");
    console::Printf("production environment default :9001");
  }
  return Error();
}

Error Program::Start() {
  if (StartMgo) return Error("the document store client is not part of this service");
  if (FsNotify) FsNotify();
  ApplyLogSettings();
  std::call_once(Once, [this] { FirstStart(); });
  return Error();
}

void Program::ApplyLogSettings() {
  auto& settings = settings_;
  slog::Init(settings.GetString("log.dir"), settings.GetString("log.file"),
             static_cast<int>(settings.GetInt("log.level")), settings.GetBool("log.savefile"));
}

Error Program::Reload() {
  std::lock_guard lock(rt_->reloadMu);
  auto& m = metrics::Service();
  auto failed = [&](const Error& e) {
    m.configReloadSuccess.Set(0);
    m.configReloads.With({"failure"}).Inc();
    return e;
  };
  std::string path = settings_.ConfigFileUsed();
  if (!path.empty()) {
    // A value that cannot be read refuses the whole file, so nothing half-applied (or switched
    // off by a slip) goes live.
    auto accept = [](const config::Settings& candidate) -> Error {
      auto problems = CheckConfiguration(candidate);
      for (const auto& p : problems) {
        console::Printf("{}", FormatProblem(p));
        if (p.error) SLOG_ERRORF("configuration {}", FormatProblem(p));
      }
      size_t errors = ErrorCount(problems);
      if (errors == 0) return Error();
      return Error(fmt::format("{} error{} in the file", errors, errors == 1 ? "" : "s"));
    };
    if (Error read = settings_.ReadFile(path, true, accept)) {
      // Nothing of the file is taken: every value read before stays in force.
      console::Printf("configuration read err:{}", read.Text());
      SLOG_ERRORF("configuration reload of {} failed, every value in force stays: {}", path,
                  read.Text());
      return failed(read);
    }
  }
  Error pools;
  if (ReopenPools) {
    pools = ReopenPools();
  } else if (FsNotify) {
    FsNotify();
  }
  ApplyLogSettings();
  if (pools) {
    console::Printf("reload: {}", pools.Text());
    SLOG_ERRORF("reload: {}", pools.Text());
    return failed(pools);
  }
  m.configReloadSuccess.Set(1);
  m.configReloads.With({"success"}).Inc();
  console::Printf("configuration reloaded{}", path.empty() ? "" : ": " + path);
  return Error();
}

void Program::RequestReload() {
  std::lock_guard lock(rt_->requestMu);
  rt_->reloadWanted = true;
  if (!rt_->reloader.joinable()) {
    rt_->reloader = std::thread([this] {
      std::unique_lock wait(rt_->requestMu);
      while (true) {
        rt_->requestCv.wait(wait, [this] { return rt_->reloadWanted || rt_->ending; });
        if (rt_->ending) return;
        rt_->reloadWanted = false;
        wait.unlock();
        Reload();
        wait.lock();
      }
    });
  }
  rt_->requestCv.notify_one();
}

void Program::FirstStart() {
  StartIoThreads();
  if (StartPropSrv && ConnectPropSrv) {
    // The connection reports its own failures; whatever escapes it must not stop start-up.
    try {
      ConnectPropSrv(rt_->io);
    } catch (const std::exception& e) {
      SLOG_ERRORF("prop InitClient panic:{}", e.what());
    } catch (...) {
      SLOG_ERRORF("prop InitClient panic:{}", "unknown fault");
    }
  }
  if (Sensitives) console::Printf("word filter: not part of this service, skipped");
  if (StartAlilog) console::Printf("alilog Producer: not part of this service, skipped");
  if (!Engine) return;
  Listen();
  ListenAdmin();
}

void Program::StartIoThreads() {
  if (!rt_->ioThreads.empty()) return;
  rt_->io.restart();  // a Program before this one may have stopped it
  rt_->work.emplace(rt_->io.get_executor());
  for (int i = 0; i < kIoThreads; ++i) {
    rt_->ioThreads.emplace_back([this] {
      co::IoThreadScope ioThread;
      rt_->io.run();
    });
  }
}

void Program::Listen() {
  auto& settings = settings_;
  int64_t port = settings.GetInt("port");
  if (port < 0 || port > 65535) console::Fatalf("listen :{} err:port out of range", port);

  web::ServerOptions opts;
  opts.port = static_cast<uint16_t>(port);
  if (int64_t v = settings.GetInt("http.max_header_bytes"); v > 0) {
    opts.maxHeaderBytes = static_cast<size_t>(v);
  }
  if (int64_t v = settings.GetInt("http.max_body_bytes"); v > 0) {
    opts.maxBodyBytes = static_cast<size_t>(v);
  }
  // Slow or idle clients must not hold connections for ever; fractions of a second allowed.
  auto seconds = [&](std::string_view key, std::chrono::milliseconds& into) {
    if (double v = settings.GetFloat(key); v > 0 && v < 1e6) {
      into = std::chrono::milliseconds(static_cast<int64_t>(v * 1000));
    }
  };
  opts.maxInFlight = kDefaultMaxInFlight;
  if (int64_t v = settings.GetInt("http.max_in_flight"); v > 0 && v <= INT32_MAX) {
    opts.maxInFlight = static_cast<int>(v);
  }
  rlimit files{};
  uint64_t descriptors = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                             ? files.rlim_cur
                             : kUnlimitedDescriptors;
  std::string warning;
  opts.maxConnections =
      MaxConnections(settings.GetInt("http.max_connections"), descriptors, warning);
  if (!warning.empty()) console::Printf("{}", warning);
  seconds("http.read_timeout", opts.readTimeout);
  seconds("http.idle_timeout", opts.idleTimeout);
  seconds("http.request_timeout", opts.requestTimeout);
  rt_->server = std::make_unique<web::Server>(rt_->io, Engine, opts);
  if (Error e = rt_->server->Listen()) {
    // A service that cannot take requests is of no use: end it so a supervisor sees it.
    console::Fatalf("listen :{} err:{}", port, e.Text());
  }
  rt_->port = rt_->server->BoundPort();
  PrintLine("listening on :" + std::to_string(rt_->port.load()));
}

void Program::ListenAdmin() {
  std::string addr = settings_.GetString("admin.addr");
  if (addr.empty()) return;
  web::ServerOptions opts;
  if (Error e = SplitHostPort(addr, opts.address, opts.port)) {
    console::Fatalf("admin.addr {}", e.Text());
  }
  if (opts.port != 0 && opts.port == rt_->port) {
    console::Fatalf("admin.addr {}: the service port never serves the operator endpoint", addr);
  }
  // Health, readiness and metrics say what this instance depends on and how it fares: only
  // this machine may read them unless a token guards them.
  std::string token = settings_.GetString("admin.token");
  if (token.empty() && !LoopbackHost(opts.address)) {
    console::Fatalf("admin.addr {}: an address other than loopback needs admin.token", addr);
  }
  opts.recordMetrics = false;
  rt_->health = StartHealth(Admin);
  if (Admin.refreshClaims)
    rt_->claims = std::make_unique<Periodic>(kClaimsEvery, Admin.refreshClaims);
  InstallScrapeCollectors(rt_->health);
  rt_->admin = std::make_unique<web::Server>(rt_->io, AdminRouter(rt_->health, token), opts);
  if (Error e = rt_->admin->Listen()) console::Fatalf("admin listen {} err:{}", addr, e.Text());
  rt_->adminPort = rt_->admin->BoundPort();
  PrintLine(fmt::format("admin endpoint on {}:{}", opts.address, rt_->adminPort.load()));
}

Error Program::Stop() {
  if (HookHandle) HookHandle();
  if (rt_->health) {
    // /readyz answers 503 from now on; the listener keeps serving until the load balancer
    // has seen it and sends no more. Without the operator endpoint no balancer can tell, so
    // there is nothing to wait for.
    rt_->health->BeginStop();
    double drain = settings_.IsSet("shutdown_drain_seconds")
                       ? settings_.GetFloat("shutdown_drain_seconds")
                       : kDefaultDrainSeconds;
    if (rt_->server && drain > 0 && drain < 1e6) {
      console::Printf("stop: not ready, draining for {}s", drain);
      std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int64_t>(drain * 1000)));
    }
  }
  if (rt_->server) {
    double grace = settings_.GetFloat("shutdown_grace_seconds");
    if (!(grace > 0)) grace = kDefaultGraceSeconds;
    auto limit = std::chrono::milliseconds(static_cast<int64_t>(grace * 1000));
    if (!rt_->server->Shutdown(limit)) {
      rt_->cutOff = true;
      console::Printf("stop: requests still running after {}s cut off", grace);
    }
  }
  WaitGroup.Wait();
  // This service keeps no database handles or cache clients of the shell's own, and the
  // log shipper is not part of it: nothing else to close here.
  console::Printf("server close db redis...");
  return Error();
}

uint16_t Program::ListeningPort() const { return rt_->port.load(); }

bool Program::HandlersCutOff() const { return rt_->cutOff.load(); }
uint16_t Program::AdminPort() const { return rt_->adminPort.load(); }

// ---- Run -----------------------------------------------------------------------------------

namespace {

std::atomic<int> signalPipeWrite{-1};

extern "C" void OnTerminationSignal(int sig) {
  int fd = signalPipeWrite.load();
  if (fd < 0) return;
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  [[maybe_unused]] ssize_t w = ::write(fd, &b, 1);
  errno = saved;
}

// Catches the signals from construction on; Next blocks until one arrives and names it. The
// stop signals' default actions are back once the stop begins (Restore), so a second one during
// a slow stop ends the process; a reload signal is ignored from then on.
class SignalWaiter {
 public:
  SignalWaiter(std::vector<int> stop, std::vector<int> reload)
      : stop_(std::move(stop)), reload_(std::move(reload)) {
    if (::pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
    signalPipeWrite.store(fds_[1]);
    struct sigaction sa {};
    sa.sa_handler = OnTerminationSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int s : stop_) ::sigaction(s, &sa, nullptr);
    for (int s : reload_) ::sigaction(s, &sa, nullptr);
  }
  ~SignalWaiter() {
    Restore();
    signalPipeWrite.store(-1);
    if (fds_[0] >= 0) ::close(fds_[0]);
    if (fds_[1] >= 0) ::close(fds_[1]);
  }

  // The signal that arrived; 0 when the wait itself failed (taken as a stop).
  int Next() {
    unsigned char b = 0;
    while (fds_[0] >= 0) {
      ssize_t r = ::read(fds_[0], &b, 1);
      if (r == 1) return b;
      if (r < 0 && errno == EINTR) continue;
      break;
    }
    return 0;
  }
  bool IsReload(int sig) const {
    return std::find(reload_.begin(), reload_.end(), sig) != reload_.end();
  }

  void Restore() {
    for (int s : stop_) ::signal(s, SIG_DFL);
    for (int s : reload_) ::signal(s, SIG_IGN);
  }

 private:
  std::vector<int> stop_;
  std::vector<int> reload_;
  int fds_[2] = {-1, -1};
};

}  // namespace

Error Run(Program& program, std::vector<int> signals) {
  if (signals.empty()) signals = {SIGINT, SIGTERM};
  SignalWaiter waiter(std::move(signals), {SIGHUP});
  if (Error e = program.Init()) return e;
  if (Error e = program.Start()) return e;
  // SIGHUP reloads as a save of the file does, on a thread of its own: a reload waiting for a
  // database must not hold up a stop.
  for (int sig = waiter.Next(); waiter.IsReload(sig); sig = waiter.Next()) {
    console::Printf("configuration reload on signal {}", sig);
    program.RequestReload();
  }
  waiter.Restore();
  return program.Stop();
}

int MaxConnections(int64_t configured, uint64_t descriptorLimit, std::string& warning) {
  uint64_t reserve = std::max(kDescriptorReserve, descriptorLimit / 4);
  uint64_t ceiling = descriptorLimit > reserve ? descriptorLimit - reserve : descriptorLimit / 2;
  ceiling = std::clamp<uint64_t>(ceiling, 1, INT32_MAX);
  warning.clear();
  if (configured <= 0) return static_cast<int>(ceiling);
  if (static_cast<uint64_t>(configured) > ceiling) {
    warning = fmt::format(
        "http.max_connections {} leaves too few of the {} descriptors the process may open for "
        "the database pools and peers: {} used",
        configured, descriptorLimit, ceiling);
    return static_cast<int>(ceiling);
  }
  return static_cast<int>(configured);
}

}  // namespace procurat::shell
