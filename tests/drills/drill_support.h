#pragma once
// Fault drills: the service binary with a configuration of the drill's own, peers that
// misbehave, and a checker that every answer is a well-formed envelope.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/support.h"

namespace procurat::drills {

using Fields = std::vector<std::pair<std::string, std::string>>;

std::string Env(const char* key, const char* fallback);
// The test server of PROCURAT_TEST_DB_* as "host:port".
std::string TestDbAddr();
// A database section of the service's configuration; the account of PROCURAT_TEST_DB_USER
// and _PASSWORD unless given.
std::string DbSection(const std::string& name, const std::string& schema, const std::string& addr,
                      const std::string& account = "");
// The three pools every start opens, all on `addr`; `account` is "user:password" or "".
std::string CoreDbSections(const std::string& addr, const std::string& account = "");
// The user service section for the devstack stand-in on `port`.
std::string PatronSection(int port);
std::string PropSection(int port, int timeoutSeconds);

// A MariaDB server of the drill's own (scripts/mariadb.sh), which it may stop and start;
// the script makes the account procurat/procurat.
class OwnMariaDb {
 public:
  OwnMariaDb();
  ~OwnMariaDb();
  int Port() const { return port_; }
  // Starts (initialising and loading the schema the first time); true on success.
  bool Start() { return Run("start"); }
  bool Stop() { return Run("stop"); }
  // The server process, 0 when not running.
  pid_t Pid() const;

 private:
  bool Run(const std::string& cmd);
  std::string dir_;
  int port_;
};

// A TCP port nobody listens on right now.
inline int FreePort() { return testsupport::FreeLoopbackPort(); }

// One running service binary; the destructor kills it.
class Service : public testsupport::ServiceProcess {
 public:
  explicit Service(const std::string& config)
      : ServiceProcess(testsupport::MakeTempDir("procurat-drill"), config) {}
  // How many sockets of the process listen (from /proc).
  int ListeningSockets() const;
};

struct Answer {
  bool answered = false;  // false: no HTTP answer (closed, time-out)
  long status = 0;        // HTTP status
  std::string body;
  std::string error;
  std::string Describe() const;
};

std::string FormBody(const Fields& fields);
Answer PostForm(int port, const std::string& path, const std::string& body,
                const std::vector<std::pair<std::string, std::string>>& headers = {},
                std::chrono::milliseconds timeout = std::chrono::seconds(60));

// "" when the answer is HTTP 200 with a JSON object holding a numeric "status" and a text
// "msg" (the handlers' envelope), or the identity check's refusal (401/503 with text
// "msg" and "status"); else what is wrong with it.
std::string EnvelopeFault(const Answer& a);

// The device-data "data" header for `payload` under the device key of `appid` and `key`.
std::string DevicePayload(const std::string& payload, const std::string& appid,
                          const std::string& key);

// Runs `call` on several threads until Stop; keeps every answer's fault.
class Load {
 public:
  // `call` returns "" for an answer that is fine, else a description of what went wrong.
  Load(int threads, std::function<std::string(int thread)> call);
  ~Load();
  void Stop();
  long Done() const { return done_.load(); }
  std::vector<std::string> Faults();

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> done_{0};
  std::mutex mu_;
  std::vector<std::string> faults_;
  std::vector<std::thread> threads_;
};

// A peer that accepts connections, reads what arrives and never answers.
class SilentPeer {
 public:
  SilentPeer();
  ~SilentPeer();
  int Port() const { return port_; }
  int Accepted() const { return accepted_.load(); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// A connection to 127.0.0.1:port for raw bytes.
class RawClient {
 public:
  explicit RawClient(int port);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  bool Connected() const { return fd_ >= 0; }
  bool Send(const std::string& bytes);
  // True once the server has closed the connection (end of stream or reset); reads and
  // drops whatever arrives before. Does not block.
  bool ClosedByPeer();
  // Waits (at most 30 s) for an answer's status line; its status, 0 when none came.
  int ReadStatus();

 private:
  int fd_ = -1;
  bool closed_ = false;
};

}  // namespace procurat::drills
