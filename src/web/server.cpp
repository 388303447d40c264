// The only translation unit of the web module that sees Beast.
#include "web/server.h"

#include <fmt/core.h>

#include <array>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <future>
#include <limits>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "io/console_log.h"
#include "io/coro.h"
#include "io/coro_spawn.h"
#include "obs/service_metrics.h"
#include "web/context.h"
#include "web/form.h"
#include "web/intake.h"

namespace procurat::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
// A request's header fields live in an arena of its connection that is reset for the next
// request: no allocation and release per field.
using FieldAlloc = std::pmr::polymorphic_allocator<char>;
using Request = http::request<http::string_body, http::basic_fields<FieldAlloc>>;
using Parser = http::request_parser<http::string_body, FieldAlloc>;

namespace {

constexpr size_t kReadChunk = 16384;
constexpr std::chrono::milliseconds kDrainTimeout{2000};
constexpr size_t kDrainLimit = 1 << 20;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// "Mon, 02 Jan 2006 15:04:05 GMT", rebuilt at most once a second per thread.
std::string_view HttpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local std::time_t cached = -1;
  thread_local char buf[40];
  thread_local int len = 0;
  std::time_t now = std::time(nullptr);
  if (now != cached) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    len = std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                        tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                        tm.tm_sec);
    cached = now;
  }
  return {buf, static_cast<size_t>(len)};
}

void AppendNumber(std::string& out, uint64_t n) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, res.ptr);
}

std::string FormatEndpoint(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  // An IPv4 client of the dual-stack listener keeps its plain IPv4 form.
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  std::string addr = a.to_string();
  if (a.is_v6()) addr = "[" + addr + "]";
  return addr + ":" + std::to_string(ep.port());
}

// Origin-form path of a request target; the absolute form loses scheme and authority.
std::string_view TargetPath(std::string_view target) {
  target = target.substr(0, target.find('?'));
  if (!target.empty() && target.front() == '/') return target;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() >= scheme.size() && IEquals(target.substr(0, scheme.size()), scheme)) {
      size_t slash = target.find('/', scheme.size());
      return slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
  }
  return target;
}

// The answer metrics' children of one route and status. A connection keeps the last ones
// it counted: its requests mostly go to one route with one outcome.
struct AnswerMetrics {
  const Route* route = nullptr;
  int status = 0;
  metrics::Counter* requests = nullptr;
  metrics::Histogram* duration = nullptr;
};

void RecordAnswer(AnswerMetrics& last, const Route* route, int status, Clock::duration took) {
  if (last.requests == nullptr || last.route != route || last.status != status) {
    auto& m = metrics::Service();
    std::string_view pattern = route ? std::string_view(route->pattern) : "unmatched";
    char code[12];
    auto end = std::to_chars(code, code + sizeof code, status).ptr;
    last = {route, status, &m.httpRequests.With({pattern, std::string_view(code, end - code)}),
            &m.httpDuration.With({pattern})};
  }
  last.requests->Inc();
  last.duration->Observe(std::chrono::duration<double>(took).count());
}

class RequestContext final : public Context {
 public:
  void Begin(const Request& req, std::string_view path, std::string_view rawQuery,
             const std::string& remote) {
    req_ = &req;
    method_ = req.method_string();
    path_ = path;
    rawQuery_ = rawQuery;
    remote_ = &remote;
    formParsed_ = false;
    queryParsed_ = false;
    form_.Clear();
    query_.Clear();
  }

  // Drops everything of the previous request but keeps the buffers' capacity.
  void Reset() {
    req_ = nullptr;
    ClearValues();
    params.clear();
    status = 0;
    contentType.clear();
    body.clear();
    written = false;
  }

  std::string_view Method() const override { return method_; }
  std::string_view Path() const override { return path_; }
  std::string_view RawTarget() const override {
    return req_ ? std::string_view(req_->target()) : std::string_view();
  }
  std::string_view Body() const override { return req_ ? std::string_view(req_->body()) : ""; }
  std::string Header(std::string_view name) const override {
    if (!req_) return {};
    auto it = req_->find(name);
    return it == req_->end() ? std::string() : std::string(it->value());
  }
  std::string RemoteAddr() const override { return remote_ ? *remote_ : std::string(); }

  std::string Param(std::string_view key) const override {
    for (const auto& [k, v] : params) {
      if (k == key) return std::string(v);
    }
    return {};
  }
  std::string PostForm(std::string_view key) const override {
    const std::string* v = Form().Find(key);
    return v ? *v : std::string();
  }
  bool HasPostForm(std::string_view key) const override { return Form().Find(key) != nullptr; }
  const std::vector<std::pair<std::string, std::string>>& PostFormFields() const override {
    return Form().items();
  }
  std::string Query(std::string_view key) const override {
    if (!queryParsed_) {
      queryParsed_ = true;
      ParseUrlEncoded(rawQuery_, query_);
    }
    const std::string* v = query_.Find(key);
    return v ? *v : std::string();
  }

  void Write(int s, std::string ct, std::string b) override {
    if (!First(s)) return;
    contentType = std::move(ct);
    body = std::move(b);
  }
  bool Written() const override { return written; }

  PathParams params;
  int status = 0;
  std::string contentType;
  std::string body;
  bool written = false;

 private:
  void WriteJson(int s, std::string b) override {
    if (!First(s)) return;
    contentType.assign(kJsonType);  // into the kept buffer
    body = std::move(b);
  }

  // Only the first write counts.
  bool First(int s) {
    if (written) return false;
    written = true;
    status = s;
    return true;
  }

  // Parsed on first use: most routes never look at the form.
  const FieldList& Form() const {
    if (formParsed_) return form_;
    formParsed_ = true;
    if (!req_) return form_;
    auto m = req_->method();
    if (m != http::verb::post && m != http::verb::put && m != http::verb::patch) return form_;
    auto ct = req_->find(http::field::content_type);
    if (ct == req_->end()) return form_;
    if (MediaTypeIs(ct->value(), "application/x-www-form-urlencoded")) {
      ParseUrlEncoded(req_->body(), form_);
    } else if (MediaTypeIs(ct->value(), "multipart/form-data")) {
      if (!ParseMultipart(req_->body(), MediaTypeParam(ct->value(), "boundary"), form_)) {
        form_.Clear();
      }
    }
    return form_;
  }

  const Request* req_ = nullptr;
  std::string_view method_;
  std::string_view path_;
  std::string_view rawQuery_;
  const std::string* remote_ = nullptr;
  mutable bool formParsed_ = false;
  mutable bool queryParsed_ = false;
  mutable FieldList form_;
  mutable FieldList query_;
};

}  // namespace

struct Intake::State {
  State(const Router& r, const ServerOptions& o)
      : router(r), maxHeaderBytes(o.maxHeaderBytes), maxBodyBytes(o.maxBodyBytes) {}

  const Router& router;
  size_t maxHeaderBytes;
  size_t maxBodyBytes;
  alignas(std::max_align_t) std::array<std::byte, 2048> arenaBytes;
  std::pmr::monotonic_buffer_resource arena{arenaBytes.data(), arenaBytes.size()};
  std::optional<Parser> parser;  // after the arena: gone before it
  std::string bodyStore;
  std::string decodedPath;
  std::string remote;
  int refusedStatus = 0;   // the parser or a limit refused the request: 400, 413, 431, 500
  std::string raised;      // what an exception of the parser said
  bool routed = false;     // the header is done and the route looked up
  size_t headerTaken = 0;  // bytes of the header block the parser has taken
  std::string_view path;
  RequestContext ctx;
  const Route* route = nullptr;
  std::string faultText;
  bool keepAlive = true;
  bool http10 = false;
  bool isHead = false;

  Fed Refuse(int status) {
    refusedStatus = status;
    return Fed::Refused;
  }

  Next Reject(int status) {
    route = nullptr;
    ctx.Reset();
    auto reason = http::obsolete_reason(static_cast<http::status>(status));
    ctx.Write(status, "text/plain; charset=utf-8", fmt::format("{} {}", status, reason));
    keepAlive = false;
    isHead = false;
    return Next::Answer;
  }

  // Once the header is complete: the route, and with it the body limit, before any byte of
  // the body is taken. False when the request is refused.
  bool RouteHeader() {
    routed = true;
    const Request& req = parser->get();
    std::string_view target = req.target();
    path = TargetPath(target);
    if (path.find('%') != std::string_view::npos) {
      if (!PercentDecode(path, false, decodedPath)) {
        refusedStatus = 400;
        return false;
      }
      path = decodedPath;
    }
    // RFC 2046 keeps a boundary within 70 characters; a longer one only makes the search
    // for it dearer.
    if (auto ct = req.find(http::field::content_type);
        ct != req.end() && MediaTypeIs(ct->value(), "multipart/form-data") &&
        MediaTypeParam(ct->value(), "boundary").size() > kMaxBoundary) {
      refusedStatus = 400;
      return false;
    }
    route = router.Find(req.method_string(), path, ctx.params);
    size_t limit = maxBodyBytes;
    if (route != nullptr && route->maxBodyBytes > 0) limit = std::min(limit, route->maxBodyBytes);
    if (auto declared = parser->content_length(); declared && *declared > limit) {
      refusedStatus = 413;
      return false;
    }
    parser->body_limit(limit);  // a chunked body is counted as it comes
    parser->eager(true);
    return true;
  }
};

Intake::Intake(const Router& router, const ServerOptions& opts)
    : s_(std::make_unique<State>(router, opts)) {}
Intake::~Intake() = default;

void Intake::SetRemote(std::string remote) { s_->remote = std::move(remote); }

void Intake::Begin() {
  State& s = *s_;
  s.ctx.Reset();
  if (s.parser) {
    // Keep the body's capacity for the next request on this connection.
    s.bodyStore = std::move(s.parser->get().body());
    s.bodyStore.clear();
    s.parser.reset();
  }
  s.arena.release();  // back to its own buffer; what a large header took is returned
  s.parser.emplace(std::piecewise_construct, std::make_tuple(std::move(s.bodyStore)),
                   std::make_tuple(FieldAlloc(&s.arena)));
  s.parser->header_limit(static_cast<uint32_t>(
      std::min<size_t>(s.maxHeaderBytes, std::numeric_limits<uint32_t>::max())));
  s.parser->body_limit(s.maxBodyBytes);
  // Stops after the header, so that the route's body limit applies before the body.
  s.parser->eager(false);
  s.refusedStatus = 0;
  s.raised.clear();
  s.routed = false;
  s.headerTaken = 0;
  s.path = {};
  s.route = nullptr;
  s.faultText.clear();
}

Intake::Fed Intake::Put(std::string_view bytes, size_t& consumed) {
  State& s = *s_;
  consumed = 0;
  if (s.refusedStatus != 0) return Fed::Refused;
  while (consumed < bytes.size() && !s.parser->is_done()) {
    // Beast asserts when it parses the end of a chunked body a second time from fewer than
    // 5 bytes ("0\r\n", then "\r"); what is left of a chunked body is never shorter.
    if (s.parser->is_header_done() && s.parser->chunked() && bytes.size() - consumed < 5) break;
    beast::error_code ec;
    size_t taken = 0;
    try {
      taken = s.parser->put(asio::buffer(bytes.substr(consumed)), ec);
      consumed += taken;
    } catch (const std::length_error& e) {
      // Beast keeps a field's name and value within 64 KiB and throws beyond, whatever
      // the header limit.
      s.raised = e.what();
      return s.Refuse(431);
    } catch (const std::exception& e) {
      s.raised = e.what();
      return s.Refuse(500);
    }
    if (ec == http::error::need_more) {
      // Beast applies its header limit to the bytes after the fields it has taken so far,
      // so a header arriving in pieces could outgrow it by a piece: count the whole block.
      if (!s.parser->is_header_done()) {
        s.headerTaken += taken;
        if (s.headerTaken + (bytes.size() - consumed) > s.maxHeaderBytes) return s.Refuse(431);
      }
      break;
    }
    if (ec) {
      if (ec == http::error::header_limit) return s.Refuse(431);
      if (ec == http::error::body_limit) return s.Refuse(413);
      return s.Refuse(400);
    }
    if (!s.routed && s.parser->is_header_done()) {
      // The put that ends the header stops there: what it took ends the block.
      if (s.headerTaken + taken > s.maxHeaderBytes) return s.Refuse(431);
      if (!s.RouteHeader()) return Fed::Refused;
    }
  }
  return s.parser->is_done() ? Fed::Complete : Fed::NeedMore;
}

bool Intake::ExpectsContinue() const {
  const auto& p = *s_->parser;
  if (!p.is_header_done()) return false;
  const auto& req = p.get();
  auto it = req.find(http::field::expect);
  return req.version() >= 11 && it != req.end() && IEquals(it->value(), "100-continue");
}

Intake::Next Intake::Dispatch() {
  State& s = *s_;
  if (s.refusedStatus != 0) return s.Reject(s.refusedStatus);
  const Request& req = s.parser->get();
  s.keepAlive = req.keep_alive();
  s.http10 = req.version() < 11;
  s.isHead = req.method() == http::verb::head;

  std::string_view target = req.target();
  size_t q = target.find('?');
  std::string_view rawQuery = q == std::string_view::npos ? "" : target.substr(q + 1);
  s.ctx.Begin(req, s.path, rawQuery, s.remote);  // Begin() reset the context
  if (s.route == nullptr) {
    s.ctx.Write(404, "text/plain", "404 page not found");
    return Next::Answer;
  }
  return Next::Handler;
}

Intake::Next Intake::RunInline() {
  State& s = *s_;
  try {
    for (const auto& mw : s.route->inlineMiddlewares) {
      if (!mw(s.ctx)) return Next::Answer;
    }
  } catch (const std::exception& e) {
    s.faultText = e.what();
    return Next::Fault;
  } catch (...) {
    s.faultText = "unknown exception";
    return Next::Fault;
  }
  return Next::Handler;
}

void Intake::Fail(int status) {
  bool keepHead = s_->isHead;
  s_->Reject(status);
  s_->isHead = keepHead;
}

Context& Intake::Ctx() { return s_->ctx; }
const Route* Intake::Matched() const { return s_->route; }
const std::string& Intake::FaultText() const { return s_->faultText; }
const std::string& Intake::Raised() const { return s_->raised; }
int Intake::Status() const { return s_->ctx.status; }
const std::string& Intake::ContentType() const { return s_->ctx.contentType; }
const std::string& Intake::AnswerBody() const { return s_->ctx.body; }
bool Intake::KeepAlive() const { return s_->keepAlive; }
bool Intake::Http10() const { return s_->http10; }
bool Intake::IsHead() const { return s_->isHead; }

namespace {

class Connection;

// Listener and connection registry; shared with the connections.
struct Core : std::enable_shared_from_this<Core> {
  Core(asio::io_context& ioc, std::shared_ptr<const Router> r, ServerOptions o)
      : io(ioc),
        router(std::move(r)),
        opts(std::move(o)),
        acceptor(asio::make_strand(ioc)),
        retryTimer(acceptor.get_executor()) {}

  void Accept();
  void CloseAcceptor();
  void CloseAcceptorOnStrand();
  void Stop();
  bool Shutdown(std::chrono::milliseconds grace);
  bool Register(const std::shared_ptr<Connection>& c);
  void Unregister(Connection* c);

  enum class Begin { Run, Busy, Stopped };
  // Whether a request may go on to its inline middlewares. Reads only: a request they
  // answer (most refusals) changes no counter that both I/O threads write.
  Begin Admit() const {
    if (stopped.load()) return Begin::Stopped;
    if (opts.maxInFlight > 0 && running.load() >= opts.maxInFlight) return Begin::Busy;
    return Begin::Run;
  }
  // Counts a handler in unless the server is stopping.
  Begin BeginHandler() {
    int now = running.fetch_add(1) + 1;
    if (stopped.load()) {
      Counted(running, -1);
      return Begin::Stopped;
    }
    // Beyond the bound a request is refused at once: queueing it would only grow the
    // coroutines, connections and descriptors held while something downstream is stuck.
    if (opts.maxInFlight > 0 && now > opts.maxInFlight) {
      Counted(running, -1);
      return Begin::Busy;
    }
    return Begin::Run;
  }
  // Open connections (their descriptors), counted from accepting to closing.
  void ConnectionOpened(int delta) {
    connections.fetch_add(delta);
    if (opts.recordMetrics) metrics::Service().httpConnections.Add(delta);
  }
  bool Full() const { return opts.maxConnections > 0 && connections.load() >= opts.maxConnections; }

  // Waits for the running handlers; false when the io_context stopped first (nobody runs
  // them any more).
  bool WaitHandlers() {
    std::unique_lock lock(mu);
    while (running.load() > 0) {
      if (io.stopped()) return false;
      quiet.wait_for(lock, std::chrono::milliseconds(50));
    }
    return true;
  }

  // Requests from their first byte until their answer is written, and running handlers;
  // an orderly stop waits for both to reach 0. Counted without the lock (every request
  // passes here four times, from every I/O thread); the lock is taken only to wake a
  // waiter, after the change, so a waiter that checks under it cannot miss the wake-up.
  void Counted(std::atomic<int>& counter, int delta) {
    if (counter.fetch_add(delta) + delta != 0) return;
    if (!draining.load() && !stopped.load()) return;  // nobody waits but the polling ones
    std::lock_guard lock(mu);
    quiet.notify_all();
  }

  asio::io_context& io;
  std::shared_ptr<const Router> router;
  ServerOptions opts;
  tcp::acceptor acceptor;
  asio::steady_timer retryTimer;
  std::atomic<uint16_t> port{0};
  std::atomic<bool> accepting{false};
  std::atomic<bool> draining{false};

  std::mutex mu;
  std::condition_variable quiet;
  std::atomic<int> inFlight{0};
  std::atomic<int> running{0};
  std::atomic<int> connections{0};
  std::atomic<bool> stopped{false};  // changed under mu, so that Register sees it in order
  std::unordered_map<Connection*, std::weak_ptr<Connection>> conns;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<Core> srv, tcp::socket sock)
      : srv_(std::move(srv)),
        sock_(std::move(sock)),
        timer_(sock_.get_executor()),
        intake_(*srv_->router, srv_->opts) {
    srv_->ConnectionOpened(+1);
    auto lo = std::min(srv_->opts.readTimeout, srv_->opts.idleTimeout);
    tick_ = std::max(std::chrono::milliseconds(10), lo / 6);
  }
  ~Connection() {
    if (phase_ != Phase::Closed) srv_->ConnectionOpened(-1);
    Leave();
    srv_->Unregister(this);
  }

  void Start() {
    asio::dispatch(sock_.get_executor(), [self = shared_from_this()] {
      boost::system::error_code ec;
      auto ep = self->sock_.remote_endpoint(ec);
      if (ec) return self->Close();
      self->remote_ = FormatEndpoint(ep);
      // Answers are sent without waiting when they fit (WriteAnswer); reads and the rest
      // are asynchronous anyway.
      self->sock_.non_blocking(true, ec);
      if (ec) return self->Close();
      self->intake_.SetRemote(self->remote_);
      self->ArmTimer();
      self->Guarded([&] { self->BeginRequest(true); });
    });
  }

  void CloseLater() {
    asio::post(sock_.get_executor(), [self = shared_from_this()] { self->Close(); });
  }

  // At the start of an orderly stop: a connection without a request is closed now.
  void CloseIfIdleLater() {
    asio::post(sock_.get_executor(), [self = shared_from_this()] {
      if (!self->counted_) self->Close();
    });
  }

 private:
  enum class Phase { Idle, Reading, Handling, Writing, Draining, Closed };

  void SetPhase(Phase p, Clock::time_point now = Clock::now()) {
    phase_ = p;
    phaseStart_ = now;
  }

  // Deadlines are checked by one coarse periodic timer instead of re-arming a timer for
  // every read and write.
  void ArmTimer() {
    timer_.expires_after(tick_);
    timer_.async_wait([self = shared_from_this()](boost::system::error_code) { self->OnTick(); });
  }

  void OnTick() {
    if (phase_ == Phase::Closed) return;
    std::optional<std::chrono::milliseconds> limit;
    switch (phase_) {
      case Phase::Idle:
      case Phase::Writing:
        limit = srv_->opts.idleTimeout;
        break;
      case Phase::Reading:
        limit = srv_->opts.readTimeout;
        break;
      case Phase::Draining:
        limit = kDrainTimeout;
        break;
      default:
        break;
    }
    if (limit && Clock::now() - phaseStart_ >= *limit) return Close();
    ArmTimer();
  }

  void BeginRequest(bool first) {
    intake_.Begin();
    continueSent_ = false;
    SetPhase(first || buf_.size() > 0 ? Phase::Reading : Phase::Idle);
    ParseBuffered();
  }

  void ParseBuffered() {
    if (buf_.size() > 0) Enter();
    size_t n = 0;
    auto data = buf_.data();
    auto fed = intake_.Put({static_cast<const char*>(data.data()), data.size()}, n);
    buf_.consume(n);
    if (fed != Intake::Fed::NeedMore) return OnRequest();
    if (!continueSent_ && intake_.ExpectsContinue()) {
      continueSent_ = true;
      asio::async_write(sock_, asio::buffer(kContinue),
                        [self = shared_from_this()](boost::system::error_code ec, size_t) {
                          if (ec || self->phase_ == Phase::Closed) return self->Close();
                          self->Guarded([&] { self->Read(); });
                        });
      return;
    }
    Read();
  }

  void Read() {
    sock_.async_read_some(buf_.prepare(kReadChunk),
                          [self = shared_from_this()](boost::system::error_code ec, size_t n) {
                            self->Guarded([&] { self->OnRead(ec, n); });
                          });
  }

  void OnRead(boost::system::error_code ec, size_t n) {
    if (phase_ == Phase::Closed) return;
    if (ec) return Close();
    // Stopping: no new request on a kept-alive connection.
    if (!counted_ && srv_->draining) return Close();
    buf_.commit(n);
    if (phase_ == Phase::Idle) SetPhase(Phase::Reading);
    ParseBuffered();
  }

  // A complete request, or one the parser refused (answered and closed without reaching
  // the router).
  void OnRequest() {
    started_ = Clock::now();
    SetPhase(Phase::Handling, started_);
    switch (intake_.Dispatch()) {
      case Intake::Next::Answer:
        if (!intake_.Raised().empty()) NoteFault(intake_.Status(), intake_.Raised());
        return WriteAnswer();
      case Intake::Next::Fault:
        return Fault(500, intake_.FaultText());
      case Intake::Next::Handler:
        break;
    }
    // Admission comes before anything that reads the form: the bound must hold before a
    // request costs work in proportion to its body. The inline middlewares run on this
    // thread and end before it does anything else; the handler is counted in after them.
    if (!Admitted(srv_->Admit())) return;
    switch (intake_.RunInline()) {
      case Intake::Next::Answer:
        return WriteAnswer();
      case Intake::Next::Fault:
        return Fault(500, intake_.FaultText());
      case Intake::Next::Handler:
        break;
    }
    if (!Admitted(srv_->BeginHandler())) return;
    co::Spawn(sock_.get_executor(),
              [self = shared_from_this()] { self->Guarded([&] { self->RunHandler(); }); });
  }

  // False when the request was refused (503) or the server stops (the connection closed).
  bool Admitted(Core::Begin b) {
    switch (b) {
      case Core::Begin::Stopped:
        Close();
        return false;
      case Core::Begin::Busy:
        metrics::Service().httpBusy.Inc();
        intake_.Ctx().JSON(503, R"({"msg":"server busy","status":"503"})");
        WriteAnswer();
        return false;
      case Core::Begin::Run:
        break;
    }
    return true;
  }

  // A coroutine on the connection's strand: a blocking call of the handler (database, peers)
  // suspends it and frees the I/O thread. The connection reads nothing while the handler
  // runs, so the context is the handler's alone.
  void RunHandler() {
    std::optional<co::DeadlineScope> deadline;
    if (srv_->opts.requestTimeout.count() > 0)
      deadline.emplace(started_ + srv_->opts.requestTimeout);
    faultText_.clear();
    Context& ctx = intake_.Ctx();
    const Route* route = intake_.Matched();
    try {
      bool pass = true;
      for (auto it = route->middlewares.begin(); pass && it != route->middlewares.end(); ++it) {
        pass = (*it)(ctx);
      }
      if (pass) route->handler(ctx);
    } catch (const std::exception& e) {
      faultText_ = e.what();
      if (faultText_.empty()) faultText_ = "exception";
    } catch (...) {
      faultText_ = "unknown exception";
    }
    srv_->Counted(srv_->running, -1);
    if (phase_ == Phase::Closed) return;
    if (!faultText_.empty()) {
      if (!intake_.Ctx().Written()) return Fault(500, faultText_);
      NoteFault(intake_.Status(), faultText_);  // the handler's own answer still goes out
    }
    WriteAnswer();
  }

  // Runs one step of the connection; an exception it lets out ends this request with an
  // answer (or the connection, when an answer is already on its way), never the process.
  template <typename Fn>
  void Guarded(Fn&& fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      Fault(500, e.what());
    } catch (...) {
      Fault(500, "unknown exception");
    }
  }

  void NoteFault(int status, std::string_view what) {
    console::Printf("http: fault serving {} {}: {} (answered {})", remote_, intake_.Ctx().Path(),
                    what, status);
    char code[12];
    auto end = std::to_chars(code, code + sizeof code, status).ptr;
    metrics::Service().httpFaults.With({std::string_view(code, end - code)}).Inc();
  }

  // A fault while serving: logged, counted, answered with `status` unless an answer has
  // begun to go out; the connection is closed after it.
  void Fault(int status, std::string_view what) noexcept {
    try {
      NoteFault(status, what);
      if (phase_ != Phase::Reading && phase_ != Phase::Idle && phase_ != Phase::Handling) {
        return Close();
      }
      intake_.Fail(status);
      WriteAnswer();
    } catch (...) {
      Close();
    }
  }

  void WriteAnswer() {
    if (!intake_.Ctx().Written()) intake_.Ctx().Write(200, "", "");
    keepAlive_ = intake_.KeepAlive() && !srv_->draining;
    bool http10 = intake_.Http10();
    bool isHead = intake_.IsHead();
    int status = intake_.Status();
    const std::string& contentType = intake_.ContentType();
    const std::string& body = intake_.AnswerBody();
    auto now = Clock::now();
    if (srv_->opts.recordMetrics)
      RecordAnswer(answerMetrics_, intake_.Matched(), status, now - started_);
    SetPhase(Phase::Writing, now);
    head_.clear();
    head_ += "HTTP/1.1 ";
    AppendNumber(head_, static_cast<uint64_t>(status));
    head_ += ' ';
    std::string_view reason = http::obsolete_reason(static_cast<http::status>(status));
    head_ += reason.starts_with('<') ? std::string_view("Unknown") : reason;
    head_ += "\r\n";
    if (!contentType.empty()) {
      head_ += "Content-Type: ";
      head_ += contentType;
      head_ += "\r\n";
    }
    head_ += "Date: ";
    head_ += HttpDate();
    head_ += "\r\nContent-Length: ";
    AppendNumber(head_, body.size());
    head_ += "\r\n";
    if (!keepAlive_) {
      head_ += "Connection: close\r\n";
    } else if (http10) {
      head_ += "Connection: keep-alive\r\n";
    }
    head_ += "\r\n";
    std::array<asio::const_buffer, 2> bufs{asio::buffer(head_),
                                           isHead ? asio::const_buffer() : asio::buffer(body)};
    // Most answers fit the socket's send buffer: sent here at once (the socket does not
    // block), without an asynchronous write and its completion's round through the
    // scheduler. What did not fit goes the asynchronous way.
    boost::system::error_code ec;
    size_t sent = sock_.send(bufs, 0, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      ec = {};
      sent = 0;
    }
    if (ec || sent == asio::buffer_size(bufs)) {
      // With a pipelined request already read, the next one would be served from here;
      // its turn comes through the strand instead, so that this stack does not grow.
      if (ec || buf_.size() == 0) return OnWritten(ec);
      asio::post(sock_.get_executor(),
                 [self = shared_from_this()] { self->Guarded([&] { self->OnWritten({}); }); });
      return;
    }
    for (auto& b : bufs) {
      size_t skip = std::min(sent, b.size());
      b += skip;
      sent -= skip;
    }
    asio::async_write(sock_, bufs,
                      [self = shared_from_this()](boost::system::error_code ec, size_t) {
                        self->Guarded([&] { self->OnWritten(ec); });
                      });
  }

  void OnWritten(boost::system::error_code ec) {
    if (phase_ == Phase::Closed) return;
    if (ec) return Close();
    Leave();
    if (!keepAlive_) return Shutdown();
    BeginRequest(false);
  }

  // Half-close and read what the peer still sends, so that unread input does not turn
  // the close into a reset that would swallow the answer.
  void Shutdown() {
    SetPhase(Phase::Draining);
    boost::system::error_code ignored;
    sock_.shutdown(tcp::socket::shutdown_send, ignored);
    drained_ = 0;
    Drain();
  }

  void Drain() {
    buf_.clear();
    sock_.async_read_some(buf_.prepare(kReadChunk),
                          [self = shared_from_this()](boost::system::error_code ec, size_t n) {
                            if (ec || self->phase_ == Phase::Closed) return self->Close();
                            self->drained_ += n;
                            if (self->drained_ > kDrainLimit) return self->Close();
                            self->Drain();
                          });
  }

  void Enter() {
    if (counted_) return;
    counted_ = true;
    srv_->Counted(srv_->inFlight, 1);
  }
  void Leave() {
    if (!counted_) return;
    counted_ = false;
    srv_->Counted(srv_->inFlight, -1);
  }

  void Close() {
    Leave();
    if (phase_ == Phase::Closed) return;
    phase_ = Phase::Closed;
    boost::system::error_code ignored;
    sock_.close(ignored);
    srv_->ConnectionOpened(-1);
    timer_.cancel();
  }

  std::shared_ptr<Core> srv_;
  tcp::socket sock_;
  asio::steady_timer timer_;
  std::chrono::milliseconds tick_;
  Phase phase_ = Phase::Reading;
  Clock::time_point phaseStart_ = Clock::now();

  beast::flat_buffer buf_;
  Intake intake_;
  std::string remote_;
  bool continueSent_ = false;
  bool keepAlive_ = true;
  bool counted_ = false;  // a request of this connection is in flight
  size_t drained_ = 0;

  Clock::time_point started_;
  AnswerMetrics answerMetrics_;
  std::string faultText_;
  std::string head_;
};

void Core::Accept() {
  acceptor.async_accept(asio::make_strand(io), [self = shared_from_this()](
                                                   boost::system::error_code ec, tcp::socket sock) {
    if (!self->acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors and the like: back off briefly instead of spinning.
      self->retryTimer.expires_after(std::chrono::milliseconds(50));
      self->retryTimer.async_wait([self](boost::system::error_code e) {
        if (!e) self->Accept();
      });
      return;
    }
    boost::system::error_code ignored;
    if (self->Full()) {
      // Beyond the bound a connection is closed at once, before it costs more than its
      // descriptor for a moment: the descriptors left belong to the pools and the peers.
      sock.close(ignored);
      if (self->opts.recordMetrics) metrics::Service().httpConnectionsRefused.Inc();
      return self->Accept();
    }
    sock.set_option(tcp::no_delay(true), ignored);
    auto conn = std::make_shared<Connection>(self, std::move(sock));
    if (self->Register(conn)) conn->Start();
    self->Accept();
  });
}

bool Core::Register(const std::shared_ptr<Connection>& c) {
  std::lock_guard lock(mu);
  if (stopped) return false;
  conns.emplace(c.get(), c);
  return true;
}

void Core::Unregister(Connection* c) {
  std::lock_guard lock(mu);
  conns.erase(c);
}

void Core::CloseAcceptor() {
  boost::system::error_code ignored;
  acceptor.close(ignored);
  retryTimer.cancel();
}

void Core::CloseAcceptorOnStrand() {
  // The acceptor belongs to its strand; close it there and wait, unless nobody runs the
  // io_context (then there is nobody to race with either).
  if (!accepting || io.stopped()) {
    CloseAcceptor();
  } else {
    auto done = std::make_shared<std::promise<void>>();
    auto fut = done->get_future();
    asio::post(acceptor.get_executor(), [self = shared_from_this(), done] {
      self->CloseAcceptor();
      done->set_value();
    });
    if (fut.wait_for(std::chrono::seconds(2)) != std::future_status::ready) CloseAcceptor();
  }
}

void Core::Stop() {
  std::vector<std::weak_ptr<Connection>> open;
  {
    std::lock_guard lock(mu);
    if (stopped) return;
    stopped = true;
    open.reserve(conns.size());
    for (auto& [p, w] : conns) open.push_back(w);
  }
  CloseAcceptorOnStrand();
  for (auto& w : open) {
    if (auto c = w.lock()) c->CloseLater();
  }
}

bool Core::Shutdown(std::chrono::milliseconds grace) {
  draining = true;
  CloseAcceptorOnStrand();
  std::vector<std::weak_ptr<Connection>> open;
  {
    std::lock_guard lock(mu);
    for (auto& [p, w] : conns) open.push_back(w);
  }
  for (auto& w : open) {
    if (auto c = w.lock()) c->CloseIfIdleLater();
  }
  {
    std::unique_lock lock(mu);
    quiet.wait_for(lock, grace, [&] { return inFlight.load() == 0 && running.load() == 0; });
  }
  Stop();
  return running.load() == 0;
}

}  // namespace

struct Server::Impl : Core {
  using Core::Core;
};

Server::Server(asio::io_context& io, std::shared_ptr<const Router> router, ServerOptions opts)
    : impl_(std::make_shared<Impl>(io, std::move(router), std::move(opts))) {}

Server::~Server() {
  impl_->Stop();
  impl_->WaitHandlers();
}

Error Server::Listen() {
  auto& acc = impl_->acceptor;
  const std::string& host = impl_->opts.address;
  std::string step;
  // Opens, binds and listens on ep; on failure the acceptor is closed again and `step`
  // names what failed.
  auto open = [&](const tcp::endpoint& ep, bool dualStack) {
    boost::system::error_code ec, ignored;
    step = "socket";
    acc.open(ep.protocol(), ec);
    if (ec) return ec;
    if (dualStack) acc.set_option(asio::ip::v6_only(false), ec);
    if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) {
      step = "bind";
      acc.bind(ep, ec);
    }
    if (!ec) {
      step = "listen";
      acc.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (ec) acc.close(ignored);
    return ec;
  };
  boost::system::error_code ec;
  if (host.empty()) {
    ec = open(tcp::endpoint(tcp::v6(), impl_->opts.port), true);
    // No IPv6 on this system (no such family, or the stack switched off): IPv4 alone.
    if (ec && (step == "socket" || ec == boost::system::errc::address_not_available ||
               ec == asio::error::address_family_not_supported)) {
      ec = open(tcp::endpoint(tcp::v4(), impl_->opts.port), false);
    }
  } else {
    auto addr = asio::ip::make_address(host, ec);
    if (ec) step = "address";
    if (!ec) ec = open(tcp::endpoint(addr, impl_->opts.port), false);
  }
  if (ec) {
    std::string text =
        fmt::format("listen tcp {}:{}: {}: {}", host, impl_->opts.port, step, ec.message());
    if (impl_->router && impl_->router->GetMode() == Mode::Debug) {
      console::Err("[WEB-debug] [ERROR] " + text + "\n");
    }
    return Error(text);
  }
  impl_->port = acc.local_endpoint(ec).port();
  impl_->accepting = true;
  impl_->Accept();
  return {};
}

uint16_t Server::BoundPort() const { return impl_->port; }

void Server::Stop() { impl_->Stop(); }

bool Server::Shutdown(std::chrono::milliseconds grace) { return impl_->Shutdown(grace); }

}  // namespace procurat::web
