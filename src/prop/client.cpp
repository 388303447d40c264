/*
 * Sends requests over one socket and blocks each caller until its reply, a lost connection or its
 * deadline. A request registers a waiter under its GUID and queues its message; the reply handler
 * takes the waiter out by the same GUID and wakes it. A worker thread sleeps until the connection
 * is lost, fails the waiters still registered, then redials and swaps in a new socket. wmu_ guards
 * the worker's flags and mu_ guards the socket pointer; where both are held, wmu_ is taken first.
 */
#include "prop/client.h"

#include <algorithm>
#include <array>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <unordered_map>

#include "io/coro.h"
#include "obs/service_metrics.h"
#include "prop/logger.h"
#include "prop/message.h"
#include "prop/socket.h"

namespace procurat::prop {
namespace {

// A refusal before anything was queued: callers may safely try again.
Result notSent(Result r) {
  r.Via = Delivery::NotSent;
  return r;
}

}  // namespace

// One caller waiting for its reply; a request coroutine waits without holding its thread.
class Waiter {
 public:
  // False when the caller had already given up.
  bool Deliver(const Result& r) {
    {
      std::lock_guard lock(mu_);
      // The first result wins; a second one is refused just like one that comes too late.
      if (gaveUp_ || result_) return false;
      result_ = r;
    }
    // Set after mu_ is released, because the woken caller locks mu_ at once.
    done_.Set();
    return true;
  }
  std::optional<Result> WaitUntil(std::chrono::steady_clock::time_point deadline) {
    // Why the wait ended doesn't matter: result_ decides under the lock, so a reply that slips in
    // just after the deadline is still returned. Otherwise gaveUp_ makes later deliveries fail.
    done_.WaitUntil(deadline);
    std::lock_guard lock(mu_);
    if (!result_) {
      gaveUp_ = true;
      return std::nullopt;
    }
    return std::move(result_);
  }

 private:
  std::mutex mu_;
  co::Event done_;
  std::optional<Result> result_;
  bool gaveUp_ = false;
};

// Request GUID text -> waiter, sharded to keep concurrent callers off one lock.
class PendingTable {
 public:
  // Keys must be unique among requests in flight, as a second Put under the same key replaces the
  // first waiter.
  void Put(const std::string& key, std::shared_ptr<Waiter> w) {
    auto& s = shard(key);
    std::lock_guard lock(s.mu);
    s.map[key] = std::move(w);
  }
  // Removes the entry as it hands it over, so a reply, a time-out and a lost connection can't all
  // claim the same waiter.
  std::shared_ptr<Waiter> Take(const std::string& key) {
    auto& s = shard(key);
    std::lock_guard lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) return nullptr;
    auto w = std::move(it->second);
    s.map.erase(it);
    return w;
  }
  // Shards are emptied one at a time; a waiter added to a shard already passed stays in the table.
  std::vector<std::shared_ptr<Waiter>> TakeAll() {
    std::vector<std::shared_ptr<Waiter>> out;
    for (auto& s : shards_) {
      std::lock_guard lock(s.mu);
      for (auto& [k, w] : s.map) out.push_back(std::move(w));
      s.map.clear();
    }
    return out;
  }

 private:
  struct Shard {
    std::mutex mu;
    std::unordered_map<std::string, std::shared_ptr<Waiter>> map;
  };
  Shard& shard(const std::string& key) {
    return shards_[std::hash<std::string>{}(key) % shards_.size()];
  }

  std::array<Shard, 16> shards_;
};

// make_shared needs a public constructor. The object must be owned by a shared_ptr, since wire()
// relies on weak_from_this().
Client::Client(Token, boost::asio::io_context& ioc, Config cfg)
    : ioc_(ioc), cfg_(std::move(cfg)), pending_(std::make_unique<PendingTable>()) {}

std::pair<std::shared_ptr<Client>, Error> Client::NewClient(boost::asio::io_context& ioc,
                                                            Config cfg) {
  auto [c, err] = Start(ioc, std::move(cfg));
  // Dropping the client here runs its destructor, which stops the reconnection thread that Start
  // launched.
  if (err) return {nullptr, err};
  return {std::move(c), {}};
}

std::pair<std::shared_ptr<Client>, Error> Client::Start(boost::asio::io_context& ioc, Config cfg) {
  ApplyDefaults(cfg);
  auto [conn, err] = Dial(ioc, cfg);
  auto c = std::make_shared<Client>(Token{}, ioc, std::move(cfg));
  if (err) {
    // Not reached yet: the reconnection loop keeps trying, and callers are turned away
    // until it connects.
    c->closed_ = true;
    c->lost_ = true;
  } else {
    auto s = Socket::NewSocket(std::move(conn), c->cfg_);
    // Handlers go in before Run, so that the first message or an immediate loss finds them.
    c->wire(*s);
    c->socket_ = s;
    s->Run();
  }
  // Started last, when the fields it reads are set. A loss reported since Run isn't missed,
  // because the loop tests lost_ before sleeping. It captures a raw pointer, as a shared one would
  // keep the client alive for good.
  c->worker_ = std::thread([c = c.get()] { c->reconnLoop(); });
  return {std::move(c), err};
}

// The worker is stopped before the socket is closed, so that the loop can't install another one
// afterwards. A dial in progress is waited for, because stopping_ is checked between attempts.
// Callers still waiting then get the closed result.
Client::~Client() {
  {
    std::lock_guard lock(wmu_);
    stopping_ = true;
  }
  wcv_.notify_all();
  if (worker_.joinable()) {
    if (worker_.get_id() == std::this_thread::get_id()) {
      worker_.detach();
    } else {
      worker_.join();
    }
  }
  if (socket_) socket_->Close(Socket::CloseReason::Owner);
  for (auto& w : pending_->TakeAll()) w->Deliver(ClosedResult());
}

void Client::wire(Socket& s) {
  // Weak, because the client owns the socket and the socket holds these handlers; a shared pointer
  // would form a cycle.
  std::weak_ptr<Client> self = weak_from_this();
  s.SetCloseHandler([self](Socket&, Socket::CloseReason reason) {
    if (reason == Socket::CloseReason::Owner) return;
    if (auto c = self.lock()) c->onLost();
  });
  s.RegisterHandler(kMsgOpReply, [self](Socket& sock, const Message& msg) -> Error {
    auto c = self.lock();
    return c ? c->Recv(sock, msg) : Error();
  });
}

void Client::onLost() {
  {
    std::lock_guard lock(wmu_);
    closed_ = true;
    lost_ = true;
  }
  wcv_.notify_all();
}

void Client::reconnLoop() {
  const auto interval = std::chrono::seconds(cfg_.RetryConnInterval);
  std::unique_lock lock(wmu_);
  for (;;) {
    wcv_.wait(lock, [&] { return lost_ || stopping_; });
    if (stopping_) return;
    // Cleared before the work starts, so that a loss of the next connection sets it anew and is
    // noticed.
    lost_ = false;
    lock.unlock();
    GetLogger()->Infof("reconnection...");
    // Replies to these requests can't come over the lost connection, so their callers are released
    // now instead of waiting for their deadlines.
    for (auto& w : pending_->TakeAll()) w->Deliver(ClosedResult());
    lock.lock();
    // Attempts start one interval apart, however long a failed one took, so a server that
    // comes back is connected within one interval.
    auto next = std::chrono::steady_clock::now() + interval;
    for (;;) {
      if (wcv_.wait_until(lock, next, [&] { return stopping_; })) return;
      next += interval;
      lock.unlock();
      auto [conn, err] = Dial(ioc_, cfg_);
      if (err) {
        GetLogger()->Errorf("failed to reconn server: {}", err.Text());
        lock.lock();
        // With a 5 s interval, an attempt at 5 that fails at 7 is followed by one at 10. If it
        // fails at 12, the next starts at 12, without making up for missed slots.
        next = std::max(next, std::chrono::steady_clock::now());
        continue;
      }
      auto s = Socket::NewSocket(std::move(conn), cfg_);
      wire(*s);
      s->Run();
      lock.lock();
      {
        // onLost also sets its flags under wmu_, held here, so closed_ and lost_ can't disagree
        // after the swap.
        std::unique_lock swap(mu_);
        socket_ = std::move(s);
        // A connection lost again at once keeps the client closed; the loop takes it up.
        closed_ = lost_;
      }
      GetLogger()->Infof("reconnection successfully");
      metrics::Service().propReconnections.Inc();
      break;
    }
  }
}

void Client::Close() {
  std::unique_lock lock(mu_);
  if (socket_ && !socket_->IsClosed()) socket_->Close(Socket::CloseReason::Owner);
}

Result Client::Action(std::string_view opType, uint32_t userID, const Awards& awards,
                      uint8_t options, const std::vector<std::string>& ext,
                      std::string_view guidText) {
  if (closed_) return notSent(ClosedResult());
  // This text goes into the body and is also the waiter's key, so a caller's own GUID must be
  // spelled as the reply's key will be.
  std::string guid = guidText.empty() ? GenerateUUID().Str() : std::string(guidText);
  Bytes body = FrameBufferPool().Get();
  getWithoutSessionBuffer(body, userID, awards.size(), ext, opType, guid, options);
  sortPorps(body, awards);
  return request(kMsgOpWithoutSession, std::move(body), guid);
}

Result Client::ActionWithSession(std::string_view opType, uint32_t userID, uint32_t hallID,
                                 std::string_view session, const Awards& awards, uint8_t options,
                                 const std::vector<std::string>& ext, std::string_view guidText) {
  if (closed_) return notSent(ClosedResult());
  std::string guid = guidText.empty() ? GenerateUUID().Str() : std::string(guidText);
  Bytes body = FrameBufferPool().Get();
  getWithoutSessionBuffer(body, userID, awards.size(), ext, opType, guid, options);
  // The session part goes between the common head and the awards; the order of these calls fixes
  // the layout.
  AppendSession(body, hallID, session);
  sortPorps(body, awards);
  return request(kMsgOpWithSession, std::move(body), guid);
}

Result Client::request(uint16_t messageID, std::vector<uint8_t> body, const std::string& guid) {
  Message msg = NewMessage(messageID);
  msg.Body = std::move(body);
  Result r = Send(guid, msg);
  // The storage is recycled as soon as Send returns, even after a time-out, so nothing may refer
  // to msg.Body beyond that call.
  FrameBufferPool().Put(std::move(msg.Body));
  return r;
}

Result Client::Send(const std::string& guid, Message& msg) {
  metrics::GaugeScope pending(metrics::Service().propPending);
  // The time-out covers the wait for room in the send queue and the wait for the reply.
  // Inside a request it ends by the request's deadline too.
  const auto own = std::chrono::steady_clock::now() + std::chrono::seconds(cfg_.RequestTimeout);
  const auto deadline = co::Clamp(own);
  auto w = std::make_shared<Waiter>();
  // Registered before sending, otherwise a fast reply would find no waiter and be dropped.
  pending_->Put(guid, w);
  Error err;
  auto ticket = std::make_shared<std::atomic<int>>(Socket::kQueued);
  {
    std::shared_ptr<Socket> socket;
    {
      // Held just long enough to copy the pointer: waiting for queue room must not block the swap,
      // and the copy keeps the old socket alive meanwhile.
      std::shared_lock lock(mu_);
      socket = socket_;
    }
    err = socket ? socket->Send(msg, deadline, ticket) : Error("client has closed");
  }
  if (err) {
    pending_->Take(guid);
    return Result{-1, err, {}, Delivery::NotSent};
  }
  if (auto r = w->WaitUntil(deadline)) return std::move(*r);
  pending_->Take(guid);
  if (deadline < own) metrics::Service().requestDeadlines.With({"prop"}).Inc();
  // Still queued: withdrawn, it is never sent, so the caller knows it was not applied.
  int queued = Socket::kQueued;
  // The exchange succeeds if the ticket still reads kQueued. If it fails, the message has left
  // that state and may have been applied, so the result below doesn't claim NotSent.
  if (ticket->compare_exchange_strong(queued, Socket::kWithdrawn)) {
    return Result{-1, Error("request timeout (never sent)"), {}, Delivery::NotSent};
  }
  return Result{-1, Error("request timeout"), {}};
}

Error Client::Recv(Socket&, const Message& msg) {
  auto [reply, err] = ParseReply(msg.Body);
  if (err) return err;
  auto w = pending_->Take(reply.Key);
  // No waiter means the caller timed out or was released earlier; a late reply is ignored and is
  // no error.
  if (!w) return {};
  w->Deliver(reply.Res);
  return {};
}

namespace {

struct Process {
  std::mutex mu;
  bool attempted = false;
  std::atomic<std::shared_ptr<Client>> current;
};

// Never destroyed: the client may outlive the io_context at exit.
Process& TheProcess() {
  static Process* p = new Process();
  return *p;
}

}  // namespace

Error InitClient(boost::asio::io_context& ioc, Config cfg) {
  Process& p = TheProcess();
  std::lock_guard lock(p.mu);
  if (auto c = p.current.load()) c->Close();
  if (p.attempted) return {};
  // Set before the attempt, so a failed first connection counts too; Start returns a client even
  // then, and it is stored along with its error.
  p.attempted = true;
  auto [client, err] = Client::Start(ioc, std::move(cfg));
  p.current.store(std::move(client));
  return err;
}

std::shared_ptr<Client> CurrentClient() { return TheProcess().current.load(); }

void SetCurrentClient(std::shared_ptr<Client> client) {
  TheProcess().current.store(std::move(client));
}

std::optional<Result> Action(std::string_view opType, uint32_t userID, const Awards& awards,
                             uint8_t options, const std::vector<std::string>& ext,
                             std::string_view guid) {
  // The local shared_ptr keeps the client alive for the whole call, even if another one is
  // installed meanwhile. An existing but closed client gives a NotSent result, not an empty one.
  auto client = CurrentClient();
  if (!client) return std::nullopt;
  return client->Action(opType, userID, awards, options, ext, guid);
}

std::optional<Result> ActionWithSession(std::string_view opType, uint32_t userID, uint32_t hallID,
                                        std::string_view session, const Awards& awards,
                                        uint8_t options, const std::vector<std::string>& ext,
                                        std::string_view guid) {
  auto client = CurrentClient();
  if (!client) return std::nullopt;
  return client->ActionWithSession(opType, userID, hallID, session, awards, options, ext, guid);
}

}  // namespace procurat::prop
