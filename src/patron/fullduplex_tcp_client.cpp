#include "patron/fullduplex_tcp_client.h"

#include <fmt/core.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <array>
#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <unordered_map>

#include "io/coro.h"

namespace procurat::patron {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

const char* const kClosed = "The Client is already closed";
constexpr auto kStartDialTimeout = std::chrono::seconds(5);
constexpr auto kRequestDialTimeout = std::chrono::seconds(1);
// How long a lookup is waited for before the address that worked last is tried instead.
constexpr auto kLookupPatience = std::chrono::milliseconds(200);

// Connects to the first endpoint that takes the connection, on the context `io`; the caller
// waits (suspended in a coroutine) at most until the deadline ("i/o timeout"). The attempt
// owns its socket: the close posted at the deadline may run after the caller has gone.
std::pair<std::optional<tcp::socket>, boost::system::error_code> connectBefore(
    asio::io_context& io, const std::vector<tcp::endpoint>& endpoints,
    co::Clock::time_point deadline) {
  struct Attempt {
    explicit Attempt(asio::io_context& io) : socket(io) {}
    tcp::socket socket;
    co::Event done;
    boost::system::error_code ec;
  };
  auto at = std::make_shared<Attempt>(io);
  asio::async_connect(at->socket, endpoints,
                      [at](const boost::system::error_code& ec, const tcp::endpoint&) {
                        at->ec = ec;
                        at->done.Set();
                      });
  if (at->done.WaitUntil(deadline)) {
    std::optional<tcp::socket> connected;
    if (!at->ec) connected.emplace(std::move(at->socket));
    return {std::move(connected), at->ec};
  }
  // Closed on its own thread; the handler then ends the attempt. Waited for briefly so that
  // the socket goes before its context; past that the attempt ends on its own.
  asio::post(io, [at] {
    boost::system::error_code ignored;
    at->socket.close(ignored);
  });
  at->done.WaitFor(std::chrono::seconds(1));
  return {std::nullopt, asio::error::timed_out};
}

// Go-style lower-case error texts, so that "connection refused" reads the same everywhere.
std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

void putBE32(char* p, uint32_t v) {
  p[0] = static_cast<char>(v >> 24);
  p[1] = static_cast<char>(v >> 16);
  p[2] = static_cast<char>(v >> 8);
  p[3] = static_cast<char>(v);
}

uint32_t getBE32(const char* p) {
  auto b = [&](int i) { return static_cast<uint32_t>(static_cast<uint8_t>(p[i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

// Scratch buffers of the three frame sizes, shared by every connection.
class BytePool {
 public:
  std::unique_ptr<char[]> Get(size_t size) {
    std::lock_guard lock(mu_);
    auto& list = free_[slot(size)];
    if (list.empty()) return std::make_unique<char[]>(size);
    auto b = std::move(list.back());
    list.pop_back();
    return b;
  }
  void Put(size_t size, std::unique_ptr<char[]> b) {
    std::lock_guard lock(mu_);
    auto& list = free_[slot(size)];
    if (list.size() < 64) list.push_back(std::move(b));
  }

 private:
  static size_t slot(size_t size) { return size == 512 ? 0 : size == 1024 ? 1 : 2; }
  std::mutex mu_;
  std::array<std::vector<std::unique_ptr<char[]>>, 3> free_;
};

BytePool& bytePool() {
  static BytePool pool;
  return pool;
}

struct Packet {
  bool fullDuplex = true;
  uint32_t id = 0;
  std::string body;
};

using Reply = std::pair<std::string, Error>;

// Filled once, under the owner's lock; a request coroutine waits for it without holding
// its thread.
struct Mailbox {
  void Fill(Reply r) {
    reply = std::move(r);
    filled.Set();
  }
  Reply reply;
  co::Event filled;
};

struct Target {
  std::string scheme, host, port;
};

std::pair<Target, Error> parseTarget(const std::string& uri) {
  auto u = boost::urls::parse_uri(uri);
  if (!u) return {{}, Error(u.error().message())};
  std::string host(u->host());
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  Target t{std::string(u->scheme()), host, std::string(u->port())};
  return {t, {}};
}

}  // namespace

FramePlan PlanFrame(bool fullDuplex, size_t n) {
  FramePlan p;
  p.scratch = (n >= 1017 && n <= 1400) ? 2048 : n > 504 ? 1024 : 512;
  p.head = fullDuplex ? 8 : 4;
  if (p.head + n <= p.scratch) {
    p.bodyInFirst = n;
    p.first = p.head + n;
  } else {
    p.bodyInFirst = p.scratch - p.head;
    p.first = p.scratch;
    p.second = n - p.bodyInFirst;
  }
  return p;
}

std::string FrameHead(uint32_t id, size_t bodyLen) {
  std::string h(8, '\0');
  putBE32(h.data(), static_cast<uint32_t>(bodyLen) | 0x80000000u);
  putBE32(h.data() + 4, id);
  return h;
}

std::span<char> FrameReader::Want() {
  switch (stage_) {
    case Stage::Head:
      return {head_.data() + got_, 4 - got_};
    case Stage::Id:
      return {head_.data() + 4 + got_, 4 - got_};
    case Stage::Body:
      break;
  }
  return {body_.data() + got_, body_.size() - got_};
}

std::optional<FrameReader::Frame> FrameReader::Filled(size_t n, Error& err) {
  got_ += n;
  switch (stage_) {
    case Stage::Head: {
      if (got_ < 4) return std::nullopt;
      uint32_t word = getBE32(head_.data());
      got_ = 0;
      len_ = word & 0x7FFFFFFFu;
      if (word & 0x80000000u) {
        stage_ = Stage::Id;
        return std::nullopt;
      }
      id_.reset();
      return startBody(err);
    }
    case Stage::Id:
      if (got_ < 4) return std::nullopt;
      got_ = 0;
      id_ = getBE32(head_.data() + 4);
      return startBody(err);
    case Stage::Body:
      break;
  }
  if (got_ < body_.size()) return std::nullopt;
  stage_ = Stage::Head;
  got_ = 0;
  return Frame{id_, std::move(body_)};
}

std::optional<FrameReader::Frame> FrameReader::startBody(Error& err) {
  if (len_ > maxBody_) {
    err =
        Error(fmt::format("frame body of {} bytes exceeds the limit of {} bytes", len_, maxBody_));
    return std::nullopt;
  }
  // A fresh buffer: it is handed to the waiting caller.
  body_.assign(len_, '\0');
  stage_ = Stage::Body;
  if (len_ > 0) return std::nullopt;
  stage_ = Stage::Head;
  return Frame{id_, std::move(body_)};
}

struct FullDuplexTCPClient::Impl {
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;

  // The limiter: its mutex also guards every connection's pending table and closed mark.
  mutable std::mutex mu;
  co::WaitQueue slots;  // callers waiting for the bound
  int bound = 10;
  int requestCount = 0;
  std::shared_ptr<Conn> conn;  // the current connection

  std::atomic<uint32_t> nextid{0};
  uint64_t generation = 0;              // under mu
  std::vector<tcp::endpoint> lastGood;  // under mu: the address last connected to

  Impl()
      : work(asio::make_work_guard(io)), thread([this] {
          co::IoThreadScope ioThread;
          io.run();
        }) {}
  ~Impl() {
    work.reset();
    io.stop();
    if (thread.joinable()) thread.join();
  }
};

// One connection with its own loops, queue and pending table.
struct FullDuplexTCPClient::Conn : std::enable_shared_from_this<Conn> {
  Conn(Impl& o, tcp::socket s) : owner(o), strand(asio::make_strand(o.io)), socket(std::move(s)) {}

  Impl& owner;
  asio::strand<asio::io_context::executor_type> strand;
  tcp::socket socket;

  // Guarded by owner.mu.
  bool closed = false;
  std::unordered_map<uint32_t, std::shared_ptr<Mailbox>> pending;

  // The send queue.
  std::mutex qmu;
  std::deque<Packet> queue;
  bool writing = false;

  // Strand only.
  FrameReader reader;
  std::unique_ptr<char[]> scratch;
  FramePlan plan;
  Packet current;

  void Enqueue(Packet p) {
    std::lock_guard lock(qmu);
    queue.push_back(std::move(p));
    if (!writing) {
      writing = true;
      asio::post(strand, [self = shared_from_this()] { self->writeNext(); });
    }
  }

  void writeNext() {
    {
      std::lock_guard lock(qmu);
      if (queue.empty()) {
        writing = false;
        return;
      }
      current = std::move(queue.front());
      queue.pop_front();
    }
    size_t n = current.body.size();
    plan = PlanFrame(current.fullDuplex, n);
    scratch = bytePool().Get(plan.scratch);
    char* b = scratch.get();
    if (current.fullDuplex) {
      putBE32(b, static_cast<uint32_t>(n) | 0x80000000u);
      putBE32(b + 4, current.id);
    } else {
      putBE32(b, static_cast<uint32_t>(n));
    }
    std::copy_n(current.body.data(), plan.bodyInFirst, b + plan.head);
    asio::async_write(
        socket, asio::buffer(b, plan.first),
        asio::bind_executor(strand, [self = shared_from_this()](boost::system::error_code ec,
                                                                size_t) { self->afterFirst(ec); }));
  }

  void afterFirst(boost::system::error_code ec) {
    if (ec || plan.second == 0) return afterWrite(ec);
    asio::async_write(socket, asio::buffer(current.body.data() + plan.bodyInFirst, plan.second),
                      asio::bind_executor(
                          strand, [self = shared_from_this()](boost::system::error_code ec2,
                                                              size_t) { self->afterWrite(ec2); }));
  }

  void afterWrite(boost::system::error_code ec) {
    bytePool().Put(plan.scratch, std::move(scratch));
    current = Packet{};
    if (ec) {
      // The send loop ends here; queued packets stay unsent and their callers get
      // the error below or their time-out.
      CloseWith(Error("write: " + lowerFirst(ec.message())));
      return;
    }
    writeNext();
  }

  void StartReading() {
    asio::post(strand, [self = shared_from_this()] { self->readNext(); });
  }

  // Reads exactly what the frame reader wants next: the length word, the id, the body.
  void readNext() {
    std::span<char> want = reader.Want();
    asio::async_read(socket, asio::buffer(want.data(), want.size()),
                     asio::bind_executor(strand, [self = shared_from_this()](
                                                     boost::system::error_code ec, size_t got) {
                       Error err;
                       auto frame = self->reader.Filled(got, err);
                       if (err) return self->CloseWith(err);
                       if (ec) return self->readFailed(ec, self->reader.AtFrameStart());
                       if (frame) self->deliver(frame->id, std::move(frame->body));
                       self->readNext();
                     }));
  }

  void readFailed(boost::system::error_code ec, bool atFrameStart) {
    if (ec == asio::error::eof) {
      CloseWith(Error(atFrameStart ? "EOF" : "unexpected EOF"));
    } else {
      CloseWith(Error("read: " + lowerFirst(ec.message())));
    }
  }

  void deliver(std::optional<uint32_t> id, std::string body) {
    std::lock_guard lock(owner.mu);
    if (id) {
      auto it = pending.find(*id);
      if (it != pending.end()) {
        it->second->Fill(Reply{std::move(body), Error()});
        pending.erase(it);
        --owner.requestCount;
        owner.slots.NotifyAll();  // a slot came free
      }
    }
    // A frame without an id, or one whose request timed out, is dropped.
  }

  // On the strand only.
  void CloseWith(const Error& err) {
    {
      std::lock_guard lock(owner.mu);
      closed = true;
      for (auto& [id, box] : pending) box->Fill(Reply{std::string(), err});
      owner.requestCount -= static_cast<int>(pending.size());
      pending.clear();
      boost::system::error_code ignored;
      socket.close(ignored);
      owner.slots.NotifyAll();
    }
  }
};

FullDuplexTCPClient::FullDuplexTCPClient(std::vector<std::string> uriList)
    : impl_(std::make_shared<Impl>()) {
  if (Error err = SetURIList(std::move(uriList))) throw std::invalid_argument(err.Text());
  SendAndReceive = [this](const std::string& request, ClientContext& ctx) {
    return sendAndReceive(request, ctx);
  };
}

FullDuplexTCPClient::~FullDuplexTCPClient() {
  // The connection must be gone before its I/O context is.
  if (std::shared_ptr<Conn> c = [&] {
        std::lock_guard lock(impl_->mu);
        return std::move(impl_->conn);
      }()) {
    // Fail the waiters and close the socket on its strand before the I/O thread stops.
    std::promise<void> done;
    asio::post(c->strand, [&] {
      c->CloseWith(Error(kClosed));
      done.set_value();
    });
    done.get_future().wait();
  }
  impl_.reset();
}

Error FullDuplexTCPClient::SetURIList(std::vector<std::string> uriList) {
  if (uriList.empty()) return Error("uriList must contain at least one uri");
  std::string scheme;
  for (size_t i = 0; i < uriList.size(); ++i) {
    auto [t, err] = parseTarget(uriList[i]);
    if (err) return err;
    if (i == 0) {
      scheme = t.scheme;
      if (scheme != "tcp" && scheme != "tcp4" && scheme != "tcp6")
        return Error("This client desn't support " + scheme + " scheme.");
    } else if (t.scheme != scheme) {
      return Error("Not support multiple protocol");
    }
  }
  return BaseClient::SetURIList(std::move(uriList));
}

struct FullDuplexTCPClient::Dialed {
  tcp::socket socket;
};

std::pair<std::shared_ptr<FullDuplexTCPClient::Dialed>, Error> FullDuplexTCPClient::Dial(
    std::chrono::steady_clock::time_point until) {
  auto [t, perr] = parseTarget(URI());
  if (perr) return {nullptr, perr};
  // An empty host means this machine, as for any dialer.
  std::string host = t.host.empty() ? (t.scheme == "tcp6" ? "::1" : "127.0.0.1") : t.host;
  std::string addr = fmt::format("{}:{}", t.host, t.port);
  // Looked up and connected beside the caller with a deadline: a request reconnecting must
  // not hold its I/O thread on a slow name server or a peer that does not answer.
  const auto deadline = std::min<co::Clock::time_point>(
      until, co::Clock::now() + (co::InCoroutine() ? kRequestDialTimeout : kStartDialTimeout));
  const auto port = static_cast<uint16_t>(std::strtoul(t.port.c_str(), nullptr, 10));
  // Not the structured binding itself: clang (the fuzzing build) refuses capturing one.
  const std::string scheme = t.scheme;
  std::string lookupErr;
  auto lookup = [&](co::Clock::time_point by) {
    auto [names, err] = co::ResolveHost(host, by);
    lookupErr = err;
    std::vector<tcp::endpoint> endpoints;
    for (const auto& name : names) {
      boost::system::error_code aec;
      auto a = asio::ip::make_address(name, aec);
      if (aec || (scheme == "tcp4" && !a.is_v4()) || (scheme == "tcp6" && !a.is_v6())) continue;
      endpoints.emplace_back(a, port);
    }
    return endpoints;
  };
  std::vector<tcp::endpoint> kept;
  {
    std::lock_guard lock(impl_->mu);
    kept = impl_->lastGood;
  }
  std::optional<tcp::socket> socket;
  boost::system::error_code ec;
  // Knowing an address that worked, a slow or failing name server is not waited for: that
  // address is tried meanwhile, and only if it fails does the lookup (still under way) count.
  std::vector<tcp::endpoint> endpoints =
      lookup(kept.empty() ? deadline : std::min(deadline, co::Clock::now() + kLookupPatience));
  if (endpoints.empty() && !kept.empty()) {
    std::tie(socket, ec) = connectBefore(impl_->io, kept, deadline);
    if (!socket) endpoints = lookup(deadline);
  }
  if (!socket) {
    if (endpoints.empty()) {
      return {nullptr,
              Error(fmt::format("dial {} {}: lookup {}: {}", t.scheme, addr, host,
                                lookupErr.empty() ? "no such host" : lowerFirst(lookupErr)))};
    }
    std::tie(socket, ec) = connectBefore(impl_->io, endpoints, deadline);
    if (!socket) {
      return {nullptr, Error(fmt::format("dial {} {}: connect: {}", t.scheme, addr,
                                         lowerFirst(ec.message())))};
    }
  }

  auto option = [&](auto&& set) -> Error {
    boost::system::error_code oec;
    set(oec);
    return oec ? Error("set socket option: " + lowerFirst(oec.message())) : Error();
  };
  Error err;
  if (Linger >= 0 && (err = option([&](auto& e) {
                        socket->set_option(asio::socket_base::linger(true, Linger), e);
                      })))
    return {nullptr, err};
  if ((err = option([&](auto& e) { socket->set_option(tcp::no_delay(NoDelay), e); })))
    return {nullptr, err};
  if ((err = option(
           [&](auto& e) { socket->set_option(asio::socket_base::keep_alive(KeepAlive), e); })))
    return {nullptr, err};
  if (KeepAlivePeriod.count() > 0) {
    int secs = static_cast<int>(KeepAlivePeriod.count());
    if (::setsockopt(socket->native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs) != 0 ||
        ::setsockopt(socket->native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs) != 0)
      return {nullptr, Error("set socket option: keep-alive period")};
  }
  if (ReadBuffer > 0 && (err = option([&](auto& e) {
                           socket->set_option(asio::socket_base::receive_buffer_size(ReadBuffer),
                                              e);
                         })))
    return {nullptr, err};
  if (WriteBuffer > 0 && (err = option([&](auto& e) {
                            socket->set_option(asio::socket_base::send_buffer_size(WriteBuffer), e);
                          })))
    return {nullptr, err};
  boost::system::error_code rec;
  tcp::endpoint peer = socket->remote_endpoint(rec);
  if (!rec) {
    std::lock_guard lock(impl_->mu);
    impl_->lastGood = {peer};
  }
  return {std::make_shared<Dialed>(Dialed{std::move(*socket)}), {}};
}

void FullDuplexTCPClient::Adopt(std::shared_ptr<Dialed> dialed) {
  auto conn = std::make_shared<Conn>(*impl_, std::move(dialed->socket));
  std::shared_ptr<Conn> previous;
  {
    std::lock_guard lock(impl_->mu);
    // A non-positive setting keeps the bound in force (10 until the first Init).
    if (MaxConcurrentRequests > 0) impl_->bound = MaxConcurrentRequests;
    previous = std::move(impl_->conn);
    impl_->conn = conn;
    ++impl_->generation;
    impl_->slots.NotifyAll();
  }
  conn->StartReading();
  // The owner replaces a connection only when no call is in flight on it; close it so
  // it does not linger until the service drops it.
  if (previous) asio::post(previous->strand, [previous] { previous->CloseWith(Error(kClosed)); });
}

Error FullDuplexTCPClient::Init(std::chrono::steady_clock::time_point until) {
  auto [dialed, err] = Dial(until);
  if (err) return err;
  Adopt(std::move(dialed));
  return {};
}

void FullDuplexTCPClient::Close(Error err) {
  std::shared_ptr<Conn> c;
  {
    std::lock_guard lock(impl_->mu);
    c = impl_->conn;
  }
  if (c) asio::post(c->strand, [c, err] { c->CloseWith(err); });
}

std::pair<std::string, Error> FullDuplexTCPClient::sendAndReceive(const std::string& request,
                                                                  ClientContext& ctx) {
  Impl& im = *impl_;
  uint32_t id = im.nextid.fetch_add(1) + 1;
  Packet packet{true, id, request};
  auto box = std::make_shared<Mailbox>();
  std::shared_ptr<Conn> conn;
  // The call's time-out covers the wait for a slot and the wait for the reply.
  auto timeout = ctx.Settings.Timeout;
  auto deadline = timeout.count() > 0 ? co::Clock::now() + timeout : co::Clock::time_point::max();
  {
    std::unique_lock lock(im.mu);
    // Room is made by replies that reach coroutines of the I/O threads: never hold one.
    if (!im.slots.WaitUntil(
            lock, [&] { return im.requestCount < im.bound; }, deadline)) {
      return {std::string(), Error("timeout")};
    }
    ++im.requestCount;
    conn = im.conn;
    if (!conn || conn->closed) {
      --im.requestCount;
      im.slots.NotifyAll();
      return {std::string(), Error(kClosed)};
    }
    conn->pending.emplace(id, box);
  }
  conn->Enqueue(std::move(packet));
  auto taken = [&] {
    std::lock_guard lock(im.mu);
    return std::move(box->reply);
  };
  if (box->filled.WaitUntil(deadline)) return taken();
  {
    std::lock_guard lock(im.mu);
    auto it = conn->pending.find(id);
    if (it != conn->pending.end()) {
      conn->pending.erase(it);
      --im.requestCount;
      im.slots.NotifyAll();
      return {std::string(), Error("timeout")};
    }
  }
  // The reply (or the close) came in while the time-out was being handled.
  return taken();
}

uint64_t FullDuplexTCPClient::Generation() const {
  std::lock_guard lock(impl_->mu);
  return impl_->generation;
}

int FullDuplexTCPClient::InFlight() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requestCount;
}

uint32_t FullDuplexTCPClient::LastID() const { return impl_->nextid.load(); }

bool FullDuplexTCPClient::Closed() const {
  std::lock_guard lock(impl_->mu);
  return !impl_->conn || impl_->conn->closed;
}

}  // namespace procurat::patron
