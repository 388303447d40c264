/*
 * Gives tests a database, temporary files and child processes they can start, watch and stop, with
 * settings taken mostly from environment variables. StandIn and SpawnProcess start a child in the
 * same way: arguments are built before fork, ExecChild takes over after it, and the child leads
 * its own process group so that a group kill takes its descendants along. StandIn reads the
 * child's port from a pipe, while SpawnProcess sends output to files that can be read at any time.
 * ServiceProcess builds on SpawnProcess and finds its port by polling the output file.
 */
#include "support/support.h"

#include <fcntl.h>
#include <mysql.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "common/strings.h"

extern char** environ;

namespace procurat::testsupport {
namespace {

// A variable that is set but empty counts as unset and gives the fallback.
std::string Env(const char* name, std::string fallback = "") {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : fallback;
}

// The pointers lead into `strings`, which must stay alive and unchanged until exec; the closing
// null marks the end of the list for exec.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> p;
  for (auto& s : strings) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

// write may take only part of the data, so the loop goes on from where it stopped. An error other
// than EINTR ends the copy silently.
void WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t w = ::write(fd, data, size);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    data += w;
    size -= static_cast<size_t>(w);
  }
}

// In the child between fork and exec: only async-signal-safe calls.
[[noreturn]] void ExecChild(pid_t parent, int outFd, int errFd, const char* workdir, char** argv,
                            char** envp) {
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The death signal is armed only by the prctl above. A parent that died before that call would
  // send none, and the changed parent pid shows this case.
  if (::getppid() != parent) ::_exit(127);  // the parent is already gone
  if (workdir != nullptr && ::chdir(workdir) != 0) ::_exit(127);
  // dup2 clears close-on-exec on the copies, so they survive exec while the O_CLOEXEC originals
  // are closed by it.
  if (::dup2(outFd, STDOUT_FILENO) < 0 || ::dup2(errFd, STDERR_FILENO) < 0) ::_exit(127);
  if (envp != nullptr)
    ::execve(argv[0], argv, envp);
  else
    ::execv(argv[0], argv);
  ::_exit(127);
}

// Follows the shell's convention: exit(3) gives 3, death by SIGKILL (9) gives 128 + 9 = 137.
ExitStatus Decode(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Non-blocking check whether `pid` has ended, leaving it unreaped.
bool Ended(pid_t pid) {
  // waitid also returns 0 while the child still runs, leaving si_pid at 0, so the zeroed info and
  // the pid comparison tell the two cases apart.
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

}  // namespace

// No value means that no test database is configured. A port that is not a number makes std::stoul
// throw.
std::optional<db::PoolOptions> TestDbOptions(std::string_view schema) {
  std::string port = Env("PROCURAT_TEST_DB_PORT");
  if (port.empty()) return std::nullopt;
  db::PoolOptions o;
  o.host = Env("PROCURAT_TEST_DB_HOST", "127.0.0.1");
  o.port = static_cast<unsigned>(std::stoul(port));
  o.user = Env("PROCURAT_TEST_DB_USER", "procurat");
  o.password = Env("PROCURAT_TEST_DB_PASSWORD");
  o.schema = std::string(schema);
  o.charset = "utf8mb4";
  return o;
}

std::string DbConfigSection(std::string_view name, std::string_view schema) {
  return std::string(name) + ":\n  username: " + Env("PROCURAT_TEST_DB_USER", "procurat") +
         "\n  password: " + Env("PROCURAT_TEST_DB_PASSWORD", "procurat") + "\n  addr: \"" +
         Env("PROCURAT_TEST_DB_HOST", "127.0.0.1") + ":" + Env("PROCURAT_TEST_DB_PORT", "3306") +
         "\"\n  db: " + std::string(schema) + "\n  charset: utf8mb4\n";
}

// Runs a script on a connection of its own and stops at the first error; nothing here undoes the
// statements that already ran.
Error RunSql(const db::PoolOptions& opts, std::string_view script) {
  MYSQL* my = mysql_init(nullptr);
  // Without this the client library would use a Unix socket for the host `localhost` and ignore
  // the port.
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_options(my, MYSQL_OPT_PROTOCOL, &protocol);
  if (!opts.charset.empty()) mysql_options(my, MYSQL_SET_CHARSET_NAME, opts.charset.c_str());
  // The error number and text must be read before mysql_close, which frees the handle that holds
  // them.
  auto fail = [my] {
    Error e(std::string("Error ") + std::to_string(mysql_errno(my)) + ": " + mysql_error(my));
    mysql_close(my);
    return e;
  };
  if (!mysql_real_connect(my, opts.host.c_str(), opts.user.c_str(), opts.password.c_str(),
                          opts.schema.empty() ? nullptr : opts.schema.c_str(), opts.port, nullptr,
                          CLIENT_MULTI_STATEMENTS))
    return fail();
  auto run = [&](std::string_view text) {
    // The server rejects an empty query, and a batch can well be blank around DELIMITER lines.
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return true;
    if (mysql_real_query(my, text.data(), text.size())) return false;
    // Every result has to be fetched before the connection accepts another query.
    // mysql_next_result gives 0 for a further result, -1 at the end and a positive value on
    // failure, so an error in the second or a later statement shows up only here.
    for (;;) {
      if (MYSQL_RES* r = mysql_store_result(my)) mysql_free_result(r);
      int next = mysql_next_result(my);
      if (next > 0) return false;
      if (next < 0) return true;
    }
  };
  // "DELIMITER x" lines, as the mariadb client reads them: a routine's body keeps its
  // semicolons and goes alone; the rest goes as one multi-statement text.
  std::string batch, delimiter = ";";
  for (size_t pos = 0; pos < script.size();) {
    // The last line may lack a newline: find then gives npos, min turns that into the script's
    // size, and pos moves past the end and stops the loop.
    size_t end = std::min(script.find('\n', pos), script.size());
    std::string_view line = script.substr(pos, end - pos);
    pos = end + 1;
    std::string_view trimmed = line.substr(0, line.find_last_not_of(" \t\r") + 1);
    if (trimmed.size() > 10 &&
        (trimmed.starts_with("DELIMITER ") || trimmed.starts_with("delimiter "))) {
      if (!run(batch)) return fail();
      batch.clear();
      delimiter = std::string(trimmed.substr(10));
      continue;
    }
    // After `DELIMITER $$`, the line `END$$` adds `END` and sends the batch, while `SELECT 1;`
    // inside the body is merely stored. Under `;` nothing is cut, since the server splits the text
    // itself.
    if (delimiter != ";" && trimmed.ends_with(delimiter)) {
      batch.append(trimmed.substr(0, trimmed.size() - delimiter.size()));
      if (!run(batch)) return fail();
      batch.clear();
      continue;
    }
    batch.append(line);
    batch.push_back('\n');
  }
  if (!run(batch)) return fail();
  mysql_close(my);
  return Error();
}

// Connects with no schema selected, because naming one that does not exist yet would make the
// connect fail.
Error EnsureSchema(const db::PoolOptions& opts) {
  db::PoolOptions server = opts;
  server.schema.clear();
  return RunSql(server,
                "CREATE DATABASE IF NOT EXISTS `" + opts.schema + "` CHARACTER SET utf8mb4");
}

std::string BinaryPath(std::string_view relative) {
  return Env("PROCURAT_BINARY_DIR", PROCURAT_DEFAULT_BINARY_DIR) + "/" + std::string(relative);
}

std::string SourcePath(std::string_view relative) {
  return Env("PROCURAT_SOURCE_DIR", PROCURAT_DEFAULT_SOURCE_DIR) + "/" + std::string(relative);
}

// Binding to port 0 lets the kernel choose, and getsockname reads the choice back. Returns 0 on
// failure. The port is no longer held after the close.
int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

// mkdtemp writes the unique name over the X's in place, so the returned string is the real path.
std::string MakeTempDir(std::string_view prefix) {
  std::string tmpl = Env("TMPDIR", "/tmp") + "/" + std::string(prefix) + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr)
    throw std::runtime_error("mkdtemp " + tmpl + ": " + std::strerror(errno));
  return tmpl;
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    // One last look after the deadline, so a condition met during the final sleep still counts.
    // `done` therefore runs at least once, even with a zero timeout.
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool WriteFile(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  return static_cast<bool>(out);
}

// --- StandIn --------------------------------------------------------------------------------

namespace {
// Hands the port from the forwarding thread to the constructor.
struct PortLine {
  std::promise<int> port;
  bool set = false;
  // A promise throws on a second value, so later calls do nothing. Only the forwarding thread
  // touches `set`, hence no lock.
  void Set(int p) {
    if (!set) port.set_value(p);
    set = true;
  }
};
}  // namespace

StandIn::StandIn(std::string program, std::vector<std::string> args, std::string logFile) {
  // Duplicates stderr so that Stop can close logFd_ and leave the test's own stderr open.
  logFd_ = logFile.empty()
               ? ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0)
               : ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (logFd_ < 0) throw std::runtime_error("stand-in log " + logFile + ": " + std::strerror(errno));
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(logFd_);
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  }
  std::vector<std::string> argvStrings{program};
  argvStrings.insert(argvStrings.end(), args.begin(), args.end());
  // Built before fork, because the child must not allocate memory between fork and exec.
  std::vector<char*> argv = Pointers(argvStrings);
  pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) ExecChild(parent, out[1], logFd_, nullptr, argv.data(), nullptr);
  if (pid_ > 0) ::setpgid(pid_, pid_);  // also here, so a kill of the group cannot race it
  ::close(out[1]);
  if (pid_ < 0) {
    ::close(out[0]);
    ::close(logFd_);
    throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  }

  auto line = std::make_shared<PortLine>();
  std::future<int> port = line->port.get_future();
  forwarder_ = std::thread([this, fd = out[0], line] {
    std::string first;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      size_t from = 0;
      if (!line->set) {
        std::string_view chunk(buf, static_cast<size_t>(n));
        size_t nl = chunk.find('\n');
        // The first line may arrive in pieces: `port=47`, then `123`, a newline and `ready` give
        // port 47123, and `ready` goes to the log.
        first.append(chunk.substr(0, nl));
        if (nl == std::string_view::npos) continue;
        from = nl + 1;
        line->Set(first.rfind("port=", 0) == 0 ? std::atoi(first.c_str() + 5) : -1);
      }
      WriteAll(logFd_, buf + from, static_cast<size_t>(n) - from);
    }
    // Output that ends before a full first line must still release the waiting constructor; once a
    // value is set this does nothing.
    line->Set(-1);
    ::close(fd);
  });

  std::string failure;
  if (port.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
    failure = "printed no port line within 30 s";
  else if ((port_ = port.get()) <= 0)
    failure = "did not print port=NNNN as its first line";
  if (!failure.empty()) {
    // A constructor that throws runs no destructor, and destroying a joinable std::thread
    // terminates the program, so the child, the thread and the descriptor are released here.
    Stop();
    throw std::runtime_error("stand-in " + program + " " + failure);
  }
}

StandIn::~StandIn() { Stop(); }

// May run more than once: each resource is marked as gone after its release, so the destructor can
// follow an explicit call.
void StandIn::Stop() {
  if (pid_ > 0) {
    ::kill(-pid_, SIGTERM);
    WaitUntil([this] { return Ended(pid_); }, std::chrono::seconds(5));
    ::kill(-pid_, SIGKILL);  // the group is still ours while the leader is unreaped
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // The thread ends at end of file, which comes when the children's copies of the pipe are closed,
  // so the join follows the kill. It also writes to logFd_, which is therefore closed last.
  if (forwarder_.joinable()) forwarder_.join();
  if (logFd_ >= 0) ::close(logFd_);
  logFd_ = -1;
}

// --- SpawnProcess ---------------------------------------------------------------------------

SpawnProcess::SpawnProcess(Options opts) : opts_(std::move(opts)) {
  if (opts_.stdoutPath.empty() || opts_.stderrPath.empty()) {
    std::string dir = MakeTempDir("procurat-spawn");
    if (opts_.stdoutPath.empty()) opts_.stdoutPath = dir + "/stdout";
    if (opts_.stderrPath.empty()) opts_.stderrPath = dir + "/stderr";
  }
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    size_t eq = kv.find('=');
    if (eq != std::string_view::npos) env[std::string(kv.substr(0, eq))] = kv.substr(eq + 1);
  }
  // `K=V` sets or replaces a variable, `K=` sets it to empty, and a bare `K` removes an inherited
  // one.
  for (const auto& kv : opts_.env) {
    size_t eq = kv.find('=');
    if (eq == std::string::npos)
      env.erase(kv);
    else
      env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<std::string> argvStrings{opts_.program};
  argvStrings.insert(argvStrings.end(), opts_.args.begin(), opts_.args.end());
  std::vector<char*> argv = Pointers(argvStrings), envp = Pointers(envStrings);

  const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
  // Opened in the parent, so relative paths refer to the test's directory and not to
  // opts_.workdir.
  int outFd = ::open(opts_.stdoutPath.c_str(), flags, 0644);
  int errFd = ::open(opts_.stderrPath.c_str(), flags, 0644);
  if (outFd < 0 || errFd < 0) {
    if (outFd >= 0) ::close(outFd);
    if (errFd >= 0) ::close(errFd);
    throw std::runtime_error("cannot create " + opts_.stdoutPath + " or " + opts_.stderrPath);
  }
  pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0)
    ExecChild(parent, outFd, errFd, opts_.workdir.empty() ? nullptr : opts_.workdir.c_str(),
              argv.data(), envp.data());
  if (pid_ > 0) ::setpgid(pid_, pid_);
  ::close(outFd);
  ::close(errFd);
  if (pid_ < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
}

SpawnProcess::~SpawnProcess() {
  // Once status_ is set the child has been reaped and its pid may belong to another process, so it
  // must not be used again.
  if (pid_ > 0 && !status_) {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

// Reaches the child alone, not its group. A child that ended but was not yet reaped still accepts
// a signal, so true does not prove that it was running.
bool SpawnProcess::Signal(int sig) { return !status_ && ::kill(pid_, sig) == 0; }

// No value means that the child had not ended by the timeout. The first status is kept, since a
// reaped child cannot be waited for again.
std::optional<ExitStatus> SpawnProcess::Wait(std::chrono::milliseconds timeout) {
  WaitUntil(
      [this] {
        if (status_) return true;
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = Decode(st);
        return status_.has_value();
      },
      timeout);
  return status_;
}

// Reaps the child if it has ended; the status stays available to a later Wait.
bool SpawnProcess::Running() { return !Wait(std::chrono::milliseconds(0)); }

std::string SpawnProcess::Stdout() const { return ReadFile(opts_.stdoutPath); }
std::string SpawnProcess::Stderr() const { return ReadFile(opts_.stderrPath); }

// Escaping keeps a `&` or `=` inside a value from being read as a separator: {a, 1} and {b, 2}
// give `a=1&b=2`.
std::string FormBody(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string body;
  for (const auto& [k, v] : fields) {
    if (!body.empty()) body += '&';
    body += QueryEscape(k) + "=" + QueryEscape(v);
  }
  return body;
}

// `body` is sent as it stands, so it must already be form-encoded, for example by FormBody.
HttpExchange PostForm(int port, std::string_view target, std::string body,
                      std::chrono::milliseconds timeout) {
  HttpRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + std::string(target);
  req.body = std::move(body);
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  req.timeout = timeout;
  return HttpPerform(req);
}

// A service that exits during start does not raise an exception here; port_ is set only when the
// listening line was found, so callers check Port() first.
ServiceProcess::ServiceProcess(std::string dir, const std::string& config) : dir_(std::move(dir)) {
  WriteFile(ConfigPath(), config);
  SpawnProcess::Options o;
  o.program = BinaryPath("procurat");
  o.args = {"procurat", "--config", ConfigPath()};
  o.env = {"WEB_TEST=1", "HOME=" + dir_};
  o.workdir = dir_;
  proc_ = std::make_unique<SpawnProcess>(std::move(o));
  static const std::regex re("listening on :([0-9]+)");
  // The prop connection is made at start; waiting for it spares the cases a closed client.
  WaitUntil([&] {
    std::smatch m;
    std::string out = proc_->Stdout();
    // Each poll reads the whole output again, so the port is taken once, and the [PropSrv] text
    // may turn up in a later poll. A service that has ended stops the wait early.
    if (port_ == 0 && std::regex_search(out, m, re)) port_ = std::stoi(m[1]);
    return (port_ != 0 && out.find("[PropSrv]") != std::string::npos) || !proc_->Running();
  });
}

// SIGKILL gives the service no chance to shut down in order; the Wait reaps it, so its status is
// known afterwards.
void ServiceProcess::Kill() {
  proc_->Signal(SIGKILL);
  proc_->Wait(std::chrono::seconds(30));
}

}  // namespace procurat::testsupport
