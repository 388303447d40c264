#pragma once
// One HTTP request as the handlers see it, and the answer they write.
// Kept free of Beast so that handlers compile fast.
#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace procurat::web {

class Context {
 public:
  virtual ~Context() = default;

  // Request.
  virtual std::string_view Method() const = 0;
  virtual std::string_view Path() const = 0;  // without the query string
  // The request target as received: path and query string, not decoded.
  virtual std::string_view RawTarget() const { return Path(); }
  virtual std::string_view Body() const = 0;
  virtual std::string Header(std::string_view name) const = 0;  // case-insensitive; "" if absent
  virtual std::string RemoteAddr() const = 0;                   // "ip:port" of the peer

  // Path parameter of the matched route; "" when absent.
  virtual std::string Param(std::string_view key) const = 0;
  // First value of a body form field (URL-encoded or multipart); "" when absent.
  virtual std::string PostForm(std::string_view key) const = 0;
  virtual bool HasPostForm(std::string_view key) const = 0;
  // Every distinct body form field with its first value, in order of first appearance.
  virtual const std::vector<std::pair<std::string, std::string>>& PostFormFields() const = 0;
  // First value of a URL query parameter; "" when absent.
  virtual std::string Query(std::string_view key) const = 0;

  // The request's key-value store (the identity middleware keeps "user" here).
  void Set(const std::string& key, std::any value) { values_[key] = std::move(value); }
  const std::any* Get(const std::string& key) const {
    auto it = values_.find(key);
    return it == values_.end() ? nullptr : &it->second;
  }

  // Answer. JSON sets "application/json; charset=utf-8". Only the first write counts.
  virtual void Write(int status, std::string contentType, std::string body) = 0;
  void JSON(int status, std::string body) { WriteJson(status, std::move(body)); }
  virtual bool Written() const = 0;

 protected:
  static constexpr std::string_view kJsonType = "application/json; charset=utf-8";
  // JSON's write; an implementation may keep the content type without building it anew.
  virtual void WriteJson(int status, std::string body) {
    Write(status, std::string(kJsonType), std::move(body));
  }
  // For implementations that reuse one context across the requests of a connection.
  void ClearValues() { values_.clear(); }

 private:
  std::map<std::string, std::any, std::less<>> values_;
};

using Handler = std::function<void(Context&)>;
// Returns false to stop the chain (the middleware has then written the answer).
using Middleware = std::function<bool(Context&)>;

enum class Mode { Debug, Release, Test };

// A route's chain: inline middlewares on the I/O thread (they must not wait, and can answer
// without starting a coroutine), then middlewares and the handler in a request coroutine,
// where the waits of io/coro.h suspend instead of blocking.
struct Route {
  std::string method;
  std::string pattern;
  std::vector<Middleware> middlewares;
  Handler handler;
  std::vector<Middleware> inlineMiddlewares;
  // Largest body the route takes; 0: the server's limit. The smaller of the two applies.
  size_t maxBodyBytes = 0;
};

// Path parameters of a match: names point into the route table, values into the path.
using PathParams = std::vector<std::pair<std::string_view, std::string_view>>;

// Route table: POST routes with ":name" segments, in groups with middleware.
// Built once before serving; lookups are then safe from any thread.
class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // In debug mode every registered route is printed on standard output.
  void SetMode(Mode m) { mode_ = m; }
  Mode GetMode() const { return mode_; }

  // Adds a route; inline middlewares, then middlewares run in order before the handler.
  // A ":name" segment matches one non-empty segment. Throws std::invalid_argument on a
  // malformed or clashing pattern.
  void Handle(std::string method, std::string path, std::vector<Middleware> middlewares,
              Handler handler, std::vector<Middleware> inlineMiddlewares = {},
              size_t maxBodyBytes = 0);

  class Group {
   public:
    Group(Router& r, std::string prefix, std::vector<Middleware> mw,
          std::vector<Middleware> inlineMw = {})
        : router_(r),
          prefix_(std::move(prefix)),
          mw_(std::move(mw)),
          inline_(std::move(inlineMw)) {}
    // maxBodyBytes: the route's own body limit (0: the server's).
    void POST(const std::string& path, Handler h, size_t maxBodyBytes = 0) {
      router_.Handle("POST", prefix_ + path, mw_, std::move(h), inline_, maxBodyBytes);
    }

   private:
    Router& router_;
    std::string prefix_;
    std::vector<Middleware> mw_;
    std::vector<Middleware> inline_;
  };
  // mw run in the request coroutine; inlineMw (non-waiting only) run before them.
  Group NewGroup(std::string prefix, std::vector<Middleware> mw = {},
                 std::vector<Middleware> inlineMw = {}) {
    return Group(*this, std::move(prefix), std::move(mw), std::move(inlineMw));
  }

  // Finds the route for method and path (already percent-decoded), filling params;
  // nullptr when none matches. params stay valid while the router and path live.
  const Route* Find(std::string_view method, std::string_view path, PathParams& params) const;
  size_t RouteCount() const;
  // Routes in the order of registration.
  std::vector<const Route*> Routes() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  Mode mode_ = Mode::Debug;
};

}  // namespace procurat::web
