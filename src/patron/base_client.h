#pragma once
// The client side of the RPC call layer: invoke and after-filter handler chains around
// the request encoding, the transport's send step and the reply decoding; the retry rule
// and address switch of idempotent calls; per-call contexts.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <utility>
#include <vector>

#include "common/error.h"
#include "patron/hprose_value.h"

namespace procurat::patron {

using hprose::Value;

enum class ResultMode { Normal = 0, Serialized = 1, Raw = 2, RawWithEndTag = 3 };
std::string ToString(ResultMode m);

struct InvokeSettings {
  bool ByRef = false;
  bool Simple = false;
  bool Idempotent = false;
  bool Failswitch = false;
  bool Oneway = false;
  bool JSONCompatible = false;
  int Retry = 0;
  ResultMode Mode = ResultMode::Normal;
  std::chrono::milliseconds Timeout{0};
  std::vector<std::type_index> ResultTypes;  // without a trailing error
  std::map<std::string, Value> UserData;
};

class BaseClient;

// The state of one call, reused from a pool.
class ClientContext {
 public:
  std::string GetString(const std::string& key, std::string def = {}) const;
  void SetString(const std::string& key, std::string value);
  const Value* Get(const std::string& key) const;
  void Set(const std::string& key, Value v) { UserData[key] = std::move(v); }

  std::map<std::string, Value> UserData;
  InvokeSettings Settings;
  int Retried = 0;
  BaseClient* Client = nullptr;
};

// A failure raised inside a handler, caught by the chain.
struct PanicError {
  std::string Panic;  // the failure's text
  std::string Stack;  // where it was caught
};

struct CallResult {
  std::vector<Value> Results;
  Error Err;
  std::shared_ptr<const PanicError> Panic;  // set when Err comes from a raised failure
};

struct FilterResult {
  std::string Data;
  Error Err;
  std::shared_ptr<const PanicError> Panic;
};

using NextInvoke = std::function<CallResult(const std::string& name, std::vector<Value>& args,
                                            ClientContext& ctx)>;
using InvokeHandler = std::function<CallResult(const std::string& name, std::vector<Value>& args,
                                               ClientContext& ctx, const NextInvoke& next)>;
using NextFilter = std::function<FilterResult(std::string request, ClientContext& ctx)>;
using FilterHandler =
    std::function<FilterResult(std::string request, ClientContext& ctx, const NextFilter& next)>;
using SendAndReceiveFunc =
    std::function<std::pair<std::string, Error>(const std::string& request, ClientContext& ctx)>;

// Encodes a call: 'C', the name, the argument list when there are arguments or byRef,
// the by-reference flag 't', then 'z'.
std::pair<std::string, Error> EncodeRequest(const std::string& name, const std::vector<Value>& args,
                                            bool byRef, bool simple);
// Decodes a reply into `resultCount` results (read back into args on 'A').
CallResult DecodeReply(std::string_view reply, ResultMode mode, size_t resultCount,
                       std::vector<Value>& args);

// Pause before retry number retried+1 of an idempotent call.
std::chrono::milliseconds RetryPause(int retried, size_t addresses, bool failswitch);

class BaseClient {
 public:
  BaseClient();
  virtual ~BaseClient();
  BaseClient(const BaseClient&) = delete;
  BaseClient& operator=(const BaseClient&) = delete;

  void InitBaseClient();
  // Shuffles the list and makes its first entry the current address.
  virtual Error SetURIList(std::vector<std::string> uriList);
  std::string URI() const;
  std::vector<std::string> URIList() const;
  int Failround() const { return failround_.load(); }

  void AddInvokeHandler(InvokeHandler h);
  void AddAfterFilterHandler(FilterHandler h);

  CallResult Invoke(const std::string& name, std::vector<Value>& args,
                    const InvokeSettings* settings = nullptr);

  // A context for one call; it returns to the pool when the handle is dropped.
  using ContextHandle = std::unique_ptr<ClientContext, std::function<void(ClientContext*)>>;
  ContextHandle GetClientContext(const InvokeSettings* settings);

  SendAndReceiveFunc SendAndReceive;
  std::map<std::string, Value> UserData;
  int retry = 10;
  std::chrono::milliseconds timeout{30000};
  // How the retry rule pauses; tests record the pauses instead of waiting.
  std::function<void(std::chrono::milliseconds)> Sleep;

 protected:
  void failswitch();

 private:
  void rebuildInvokeChain();
  void rebuildFilterChain();
  CallResult defaultInvoke(const std::string& name, std::vector<Value>& args, ClientContext& ctx);
  FilterResult defaultAfterFilter(std::string request, ClientContext& ctx);
  FilterResult retrySendRequest(std::string request, ClientContext& ctx, Error err);

  std::vector<InvokeHandler> invokeHandlers_;
  std::vector<FilterHandler> filterHandlers_;
  NextInvoke invokeChain_;
  NextFilter filterChain_;

  mutable std::mutex uriMu_;
  std::vector<std::string> uriList_;
  std::string uri_;
  std::atomic<int32_t> index_{0};
  std::atomic<int> failround_{0};

  std::mutex poolMu_;
  std::vector<std::unique_ptr<ClientContext>> pool_;
};

}  // namespace procurat::patron
