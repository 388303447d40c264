#pragma once
// The process-wide user-service client: one connection, the bound operation table and a
// pool of facades. Every call passes the call guard (concurrency counters, reconnection on
// connection loss, slow-call line) and gets the credential prefix.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/error.h"
#include "io/coro.h"
#include "io/writer_first_mutex.h"
#include "patron/patron.h"
#include "patron/patron_apis.h"

namespace procurat::patron {

class FullDuplexTCPClient;

struct Option {
  std::string IP;                     // "ip"
  int64_t Port = 0;                   // "port"
  std::string AppID;                  // "appid"
  std::string AuthKey;                // "authkey"; only its digest is sent, never logged
  int64_t SlowLimit = 0;              // "slow_limit", seconds; <= 0 switches the line off
  int64_t MaxPoolSize = 0;            // "max_pool_size"; not read by the client
  int64_t MaxConcurrentRequests = 0;  // "max_concurrent_requests"; <= 0 becomes 51200
  int64_t RetryInterval = 0;          // "retry_interval", ms; 0 becomes 500
  int64_t RetryCount = 0;             // "retry_count"; 0 becomes 10
  // How long, in ms, a call waits for a lost connection to be reopened (shared with every
  // caller that lost it) before it fails; the reconnection goes on without it. Not read
  // from the configuration. 0 becomes 1000.
  int64_t ReconnectWait = 0;
};

// AppID "|" t "|" md5(AppID "&" t "&" AuthKey) clientInfo 0x00: what goes before each request.
std::string CredentialPrefix(const std::string& appID, const std::string& authKey,
                             int64_t unixSeconds, const std::string& clientInfo);

// Errors after which the connection counts as lost.
bool IsConnectionLost(const std::string& errorText);
// Errors of not reaching the service at all (the connection lost, not reopened in time, a
// read or write failing), as opposed to an error text the service answered.
bool CannotReach(const std::string& errorText);

class Instance {
 public:
  // Applies the defaults (written back into option), connects and binds the operations.
  static std::pair<std::shared_ptr<Instance>, Error> NewInstance(Option& option);
  ~Instance();

  Patron NewClient() const { return Patron(&api_); }

  // A facade from the pool; it is reset and goes back when the handle is dropped.
  using ClientHandle = std::unique_ptr<Patron, std::function<void(Patron*)>>;
  ClientHandle GetClient();

  int64_t GetConcurrent() const { return curConcurrent_.load(); }
  int64_t GetMaxConcurrent() const { return maxConcurrent_.load(); }
  // Reconnections waiting for the calls in flight to end.
  size_t ReconnectsWaiting() const { return rmu_.WritersWaiting(); }

  const PatronAPIs& API() const { return api_; }
  const Option& GetOption() const { return option_; }
  FullDuplexTCPClient& Transport() { return *transport_; }

  // How the guard pauses after a failed reopening; tests record instead of waiting.
  std::function<void(std::chrono::milliseconds)> Sleep;

 private:
  explicit Instance(const Option& option);
  CallResult guard(const std::string& name, std::vector<Value>& args, ClientContext& ctx,
                   const NextInvoke& next);
  struct Reconnection;
  // The reconnection under way, else a new one; under reMu_.
  std::shared_ptr<Reconnection> reconnection();
  void reconnector();
  Error reopen();

  PatronAPIs api_;
  Option option_;
  std::mutex poolMu_;
  std::vector<std::unique_ptr<Patron>> clientPool_;
  // Calls hold it shared, a reconnection exclusively; a waiting reconnection holds back new
  // calls, which would only fail on the closed connection.
  WriterFirstMutex rmu_;
  std::atomic<int64_t> maxConcurrent_{0};
  std::atomic<int64_t> curConcurrent_{0};
  std::unique_ptr<FullDuplexTCPClient> transport_;

  // Reconnections run on a thread of their own, one at a time, each within its own deadline:
  // callers wait for one only as long as they may, and it goes on when they have given up.
  std::mutex reMu_;
  std::condition_variable reWanted_;  // the reconnector's wake-up
  co::WaitQueue reDone_;              // callers waiting for a reconnection to end
  std::shared_ptr<Reconnection> current_;
  bool stopping_ = false;
  std::thread reconnector_;
};

// Builds an instance and makes it the process-wide one.
Error Connect(Option& option);
std::shared_ptr<Instance> DefaultInstance();
void SetDefaultInstance(std::shared_ptr<Instance> instance);

}  // namespace procurat::patron
