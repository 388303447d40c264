#pragma once
// Test support: the test database, stand-in peers and the service binary as child processes.
// Link `procurat_testsupport`; include as "support/support.h".
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/error.h"
#include "db/database.h"
#include "io/http_client.h"

namespace procurat::testsupport {

// --- Database -----------------------------------------------------------------------------

// Connection options for the test server from PROCURAT_TEST_DB_HOST, _PORT, _USER and
// _PASSWORD, with the given schema (may be empty) and charset utf8mb4; std::nullopt when
// PROCURAT_TEST_DB_PORT is not set, so the caller can GTEST_SKIP:
//   auto opts = TestDbOptions("procurat_ext");
//   if (!opts) GTEST_SKIP() << "no test database";
std::optional<db::PoolOptions> TestDbOptions(std::string_view schema);

// A database section of the service's YAML configuration reaching the test server:
// "<name>:\n  username: ...\n  password: ...\n  addr: \"host:port\"\n  db: <schema>\n  charset:
// utf8mb4\n".
std::string DbConfigSection(std::string_view name, std::string_view schema);

// Runs a script of one or more statements separated by ";" on a connection of its own
// (text protocol, for set-up: CREATE TABLE, TRUNCATE, INSERT of fixtures). `opts.schema`
// is the default schema when not empty. Stops at the first failing statement.
Error RunSql(const db::PoolOptions& opts, std::string_view script);

// CREATE DATABASE IF NOT EXISTS `opts.schema` (utf8mb4).
Error EnsureSchema(const db::PoolOptions& opts);

// --- Processes ----------------------------------------------------------------------------

// `path` below PROCURAT_BINARY_DIR / PROCURAT_SOURCE_DIR (set by the test runner).
std::string BinaryPath(std::string_view relative);
std::string SourcePath(std::string_view relative);

// A TCP port on 127.0.0.1 that was free a moment ago (for programs that need a fixed one).
int FreeLoopbackPort();

// A new, empty directory under $TMPDIR (or /tmp); not removed afterwards.
std::string MakeTempDir(std::string_view prefix);

// Calls `done` until it returns true or `timeout` passes; returns its last answer. For
// waiting on a state, not for asserting on time.
bool WaitUntil(const std::function<bool()>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(30));

// A stand-in peer from tools/devstack: starts `program` with `args`, reads the first line of
// its standard output ("port=NNNN") and forwards the rest of its output (standard output and
// error) to `logFile` (appended) or, when empty, to this process's standard error.
// Throws std::runtime_error when it cannot start or prints no port line within 30 s.
// The destructor stops it (SIGTERM, after 5 s SIGKILL, to its whole process group).
// The child also dies with the thread that started it (PR_SET_PDEATHSIG), so start it from
// the test's own thread.
class StandIn {
 public:
  StandIn(std::string program, std::vector<std::string> args = {}, std::string logFile = "");
  ~StandIn();
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  int Port() const { return port_; }
  pid_t Pid() const { return pid_; }
  // Stops it now; idempotent.
  void Stop();

 private:
  void Forward(int readFd, int writeFd);

  pid_t pid_ = -1;
  int port_ = 0;
  int logFd_ = -1;
  std::thread forwarder_;
};

// The exit status of a child: its exit code, or 128 + the signal that ended it.
using ExitStatus = int;

// A child process with its standard output and error captured in files.
class SpawnProcess {
 public:
  struct Options {
    std::string program = {};            // path of the executable
    std::vector<std::string> args = {};  // without argv[0]
    std::vector<std::string> env = {};   // "K=V" sets, "K" removes; the rest is inherited
    std::string workdir = {};            // "" keeps the current directory
    std::string stdoutPath = {};         // "" picks a file in a new temporary directory
    std::string stderrPath = {};
  };
  explicit SpawnProcess(Options opts);  // throws std::runtime_error when fork fails
  ~SpawnProcess();                      // SIGKILL when still running, then reaped
  SpawnProcess(const SpawnProcess&) = delete;
  SpawnProcess& operator=(const SpawnProcess&) = delete;

  pid_t Pid() const { return pid_; }
  bool Signal(int sig);
  // The exit status once it has ended, std::nullopt when still running after `timeout`.
  std::optional<ExitStatus> Wait(std::chrono::milliseconds timeout);
  bool Running();

  // What it has written so far.
  std::string Stdout() const;
  std::string Stderr() const;
  const std::string& StdoutPath() const { return opts_.stdoutPath; }
  const std::string& StderrPath() const { return opts_.stderrPath; }

 private:
  Options opts_;
  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
};

// --- HTTP -------------------------------------------------------------------------------

// The fields as an application/x-www-form-urlencoded body, in their order.
std::string FormBody(const std::vector<std::pair<std::string, std::string>>& fields);
// POSTs a form body to http://127.0.0.1:PORT<target>.
HttpExchange PostForm(int port, std::string_view target, std::string body,
                      std::chrono::milliseconds timeout = std::chrono::seconds(60));

// The service binary (BinaryPath("procurat")) with the configuration `config`, written to
// DIR/c.yaml; DIR is also its home and working directory; WEB_TEST is set. The constructor
// returns once it listens and has connected to the prop server, or has ended (Port() 0).
class ServiceProcess {
 public:
  ServiceProcess(std::string dir, const std::string& config);
  int Port() const { return port_; }
  pid_t Pid() const { return proc_->Pid(); }
  bool Running() { return proc_->Running(); }
  const std::string& Dir() const { return dir_; }
  std::string ConfigPath() const { return dir_ + "/c.yaml"; }
  std::string Output() const { return proc_->Stdout() + proc_->Stderr(); }
  std::string Stdout() const { return proc_->Stdout(); }
  SpawnProcess& Process() { return *proc_; }
  // SIGKILL, then reaped.
  void Kill();

 private:
  std::string dir_;
  std::unique_ptr<SpawnProcess> proc_;
  int port_ = 0;
};

// The whole content of a file ("" when it cannot be read).
std::string ReadFile(const std::string& path);
// Replaces a file's content; false when it cannot be written.
bool WriteFile(const std::string& path, std::string_view content);

}  // namespace procurat::testsupport
