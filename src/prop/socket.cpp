/*
 * Drives a framed TCP connection on an asio strand and opens such connections. Callers encode a
 * frame and queue it under a mutex. One chained writer on the strand gathers queued frames into
 * batches, while a read chain there decodes the buffer and posts each message to its handler
 * outside the strand. An idle timer sends heartbeats and gives up a silent peer. Read, decode and
 * idle failures end in Close, which calls the owner's handler once. Handlers must be registered
 * before Run, because the table is read without a lock.
 */
#include "prop/socket.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <cstring>

#include "fault/failpoint.h"
#include "io/coro.h"
#include "prop/logger.h"

namespace procurat::prop {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kReadBufferSize = 64 * 1024;
// One gathered write takes at most this much of the queue.
constexpr size_t kMaxBatchFrames = 64;
// Tested before a frame is added, so the last frame may overshoot: with 255 KiB gathered, a 100
// KiB frame still joins the batch.
constexpr size_t kMaxBatchBytes = 256 * 1024;
constexpr auto kDialTimeout = std::chrono::seconds(5);

std::string EndpointText(const tcp::endpoint& ep) {
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

}  // namespace

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void ApplyDefaults(Config& cfg) {
  if (cfg.MaxConcurrentRequests <= 0) cfg.MaxConcurrentRequests = 2048;
  if (cfg.Heartbeat <= 0) cfg.Heartbeat = 10;
  if (cfg.RequestTimeout <= 0) cfg.RequestTimeout = 7;
  if (cfg.RetryConnInterval <= 0) cfg.RetryConnInterval = 5;
  if (cfg.TcpReadBufSize == 0) cfg.TcpReadBufSize = 8 << 20;
  if (cfg.TcpWriteBufSize == 0) cfg.TcpWriteBufSize = 8 << 20;
}

// The exchange lets one heartbeat out at a time; sent_ stays set until OnReply or Failed clears
// it. The body also reports the delay measured by the previous round trip.
std::optional<Bytes> SocketHeartbeat::Beat(int64_t nowMs) {
  if (sent_.exchange(true)) return std::nullopt;
  uint32_t ts = static_cast<uint32_t>(nowMs - startTime_.load());
  if (ts > 4'000'000'000u) {
    // About 46 days: restart the base so the 32-bit stamp keeps room.
    startTime_ = nowMs;
    ts = 0;
  }
  ts_ = ts;
  Bytes body;
  PutLE(body, ts, 4);
  PutLE(body, delay_.load(), 4);
  return body;
}

// The round trip is the time since the base minus the echoed stamp: with base 1000, a beat at 6000
// carries 5000, and a reply at 6030 gives 5030 - 5000 = 30 ms.
Error SocketHeartbeat::OnReply(std::span<const uint8_t> body, int64_t nowMs) {
  if (body.size() < 4) return Error("heartbeat reply too short");
  uint32_t echoed = static_cast<uint32_t>(GetLE(body.data(), 4));
  delay_ = static_cast<uint32_t>(nowMs - startTime_.load()) - echoed;
  sent_ = false;
  return {};
}

std::shared_ptr<Socket> Socket::NewSocket(tcp::socket conn, Config& cfg) {
  if (cfg.MaxConcurrentRequests <= 0) cfg.MaxConcurrentRequests = 2048;
  return std::shared_ptr<Socket>(new Socket(std::move(conn), cfg));
}

// A heartbeat setting of 0 or less gives a zero interval, for which Run arms no timer. The remote
// address is saved as text now because it can't be read from a closed socket.
Socket::Socket(tcp::socket conn, const Config& cfg)
    : conn_(std::move(conn)),
      strand_(asio::make_strand(conn_.get_executor())),
      idle_(strand_),
      interval_(std::chrono::seconds(cfg.Heartbeat > 0 ? cfg.Heartbeat : 0)),
      capacity_(static_cast<size_t>(cfg.MaxConcurrentRequests)),
      hb_(NowMillis()),
      hbMsg_(NewMessage(kHeartbeatMsgID)) {
  boost::system::error_code ec;
  auto ep = conn_.remote_endpoint(ec);
  if (!ec) remote_ = EndpointText(ep);
  rbuf_.resize(kReadBufferSize);
  handlers_[kHeartbeatMsgID] = [](Socket& s, const Message& m) {
    return s.hb_.OnReply(m.Body, NowMillis());
  };
}

Socket::~Socket() = default;

void Socket::Run() {
  // The read state and the timer belong to the strand, so the first steps run there too. The
  // captured pointer keeps the socket alive, as in every later callback.
  asio::dispatch(strand_, [self = shared_from_this()] {
    self->deadline_ = Clock::now() + self->interval_;
    self->startRead();
    if (self->interval_.count() > 0) self->armTimer();
  });
}

Error Socket::Send(Message& msg, Clock::time_point deadline, FrameTicket ticket) {
  return enqueue(msg, true, deadline, std::move(ticket));
}
Error Socket::TrySend(Message& msg) { return enqueue(msg, false, Clock::time_point::min()); }

Error Socket::enqueue(Message& msg, bool wait, Clock::time_point deadline, FrameTicket ticket) {
  if (closed_) return Error("socket has closed");
  // Encoding happens before the lock is taken, so a large message doesn't hold up the writer. Each
  // failure path below gives the buffer back to the pool.
  Bytes buf = FrameBufferPool().Get();
  if (Error err = Encode(msg, buf)) {
    FrameBufferPool().Put(std::move(buf));
    return err;
  }
  std::unique_lock lock(qmu_);
  // The writer that makes room runs on the I/O threads: a coroutine suspends meanwhile.
  bool room =
      !wait || room_.WaitUntil(
                   lock, [&] { return sendStopped_ || queue_.size() < capacity_; }, deadline);
  // Checked again because the wait also ends on a stop or at the deadline. TrySend leaves room
  // true, so a full queue reads "send queue is full"; a Send that ran out of time gets "request
  // timeout".
  if (sendStopped_ || queue_.size() >= capacity_) {
    const char* why = sendStopped_ ? "socket has closed"
                      : room       ? "send queue is full"
                                   : "request timeout";
    lock.unlock();
    FrameBufferPool().Put(std::move(buf));
    return Error(why);
  }
  queue_.push_back({std::move(buf), std::move(ticket)});
  // Only the call that turns writing_ from false to true starts doWrite, which keeps a single
  // writer; frames queued meanwhile are picked up by the running chain.
  bool start = !writing_;
  writing_ = true;
  lock.unlock();
  if (start) asio::post(strand_, [self = shared_from_this()] { self->doWrite(); });
  return {};
}

void Socket::doWrite() {
  {
    std::lock_guard lock(qmu_);
    // A test holds the queue as a stalled connection would; the next frame queued resumes.
    if (sendStopped_ || queue_.empty() || failpoint::Hit("prop.send_hold")) {
      // Cleared under the lock that guards the queue, so a frame pushed afterwards sees no writer
      // and starts one.
      writing_ = false;
      return;
    }
    size_t bytes = 0;
    while (!queue_.empty() && batch_.size() < kMaxBatchFrames && bytes < kMaxBatchBytes) {
      Queued q = std::move(queue_.front());
      queue_.pop_front();
      // A failed exchange overwrites the expected value, so each frame needs a fresh one.
      int queued = kQueued;
      // Its caller gave up waiting: sent now it could act after the caller answered.
      if (q.ticket && !q.ticket->compare_exchange_strong(queued, kTaken)) {
        FrameBufferPool().Put(std::move(q.frame));
        continue;
      }
      bytes += q.frame.size();
      batch_.push_back(std::move(q.frame));
    }
    room_.NotifyAll();
    // An empty batch means the loop drained the queue and every frame was withdrawn, so no frame
    // is left without a writer.
    if (batch_.empty()) writing_ = false;
  }
  if (batch_.empty()) return;
  std::vector<asio::const_buffer> bufs;
  bufs.reserve(batch_.size());
  // These buffers only point into batch_, which must stay untouched until the write completes.
  for (const auto& b : batch_) bufs.emplace_back(asio::buffer(b));
  asio::async_write(conn_, bufs,
                    asio::bind_executor(strand_, [self = shared_from_this()](
                                                     const boost::system::error_code& ec, size_t) {
                      for (auto& b : self->batch_) FrameBufferPool().Put(std::move(b));
                      self->batch_.clear();
                      if (ec) {
                        if (!self->closed_)
                          GetLogger()->Errorf("failed to send data: {}", ec.message());
                        // A failed write ends sending but not reading: replies already on the way
                        // can still arrive, until a read fails or onTimer sees sendDone_ and
                        // closes. writing_ stays true, so no new writer starts.
                        self->sendDone_ = true;
                        self->stopSend();
                        return;
                      }
                      self->doWrite();
                    }));
}

void Socket::stopSend() {
  std::deque<Queued> dropped;
  {
    std::lock_guard lock(qmu_);
    sendStopped_ = true;
    // The queue is emptied under the lock, the frames are released after it. Woken senders find
    // sendStopped_ set and return an error.
    dropped.swap(queue_);
    room_.NotifyAll();
  }
  for (auto& q : dropped) FrameBufferPool().Put(std::move(q.frame));
}

// Undecoded bytes lie in [rbegin_, rend_). Moving or resizing the buffer is allowed here because
// no read is outstanding: only Run and a finished onRead call this.
void Socket::startRead() {
  if (recvDone_) return;
  if (rbegin_ == rend_) rbegin_ = rend_ = 0;
  // Reading needs free space at the end. With 65536 bytes full and rbegin_ at 60000, the 5536
  // remaining bytes move to the front and free 60000; if nothing was consumed, the pending frame
  // needs a bigger buffer.
  if (rend_ == rbuf_.size()) {
    if (rbegin_ > 0) {
      std::memmove(rbuf_.data(), rbuf_.data() + rbegin_, rend_ - rbegin_);
      rend_ -= rbegin_;
      rbegin_ = 0;
    } else {
      rbuf_.resize(rbuf_.size() * 2);
    }
  }
  conn_.async_read_some(
      asio::buffer(rbuf_.data() + rend_, rbuf_.size() - rend_),
      asio::bind_executor(strand_, [self = shared_from_this()](const boost::system::error_code& ec,
                                                               size_t n) { self->onRead(ec, n); }));
}

void Socket::onRead(const boost::system::error_code& ec, size_t n) {
  if (recvDone_) return;
  if (ec) {
    // Once sending has ended a read error is expected and isn't logged again.
    if (!sendDone_) {
      std::span<const uint8_t> pending(rbuf_.data() + rbegin_, rend_ - rbegin_);
      auto stop = decoder_.Interrupted(pending, ec == asio::error::eof, ec.message());
      if (stop.cleanEOF) {
        GetLogger()->Warnf("{} closed, remote addr {}", name_, remote_);
      } else {
        GetLogger()->Errorf("{}", stop.err.Text());
      }
    }
    stopRecv();
    return;
  }
  rend_ += n;
  bool delivered = false;
  // One read may bring several frames or only part of one, so decoding goes on until the decoder
  // needs more bytes.
  for (;;) {
    size_t consumed = 0;
    Message msg;
    Error err;
    auto st = decoder_.Step({rbuf_.data() + rbegin_, rend_ - rbegin_}, consumed, msg, err);
    if (st == DecodeStatus::NeedMore) break;
    if (st == DecodeStatus::Failed) {
      GetLogger()->Errorf("{}", err.Text());
      stopRecv();
      return;
    }
    rbegin_ += consumed;
    if (st == DecodeStatus::Message) dispatch(std::move(msg));
    // A chunk alone is not counted as delivered, so it doesn't postpone the idle deadline.
    delivered = delivered || st != DecodeStatus::Chunk;
  }
  if (delivered) {
    // The running timer isn't touched; onTimer re-arms itself when it fires early. With a 10 s
    // interval, a message at 4 s moves the deadline to 14 s, and the timer firing at 10 s waits 4
    // s more.
    deadline_ = Clock::now() + interval_;
    beatUnanswered_ = false;
  }
  startRead();
}

void Socket::armTimer() {
  idle_.expires_at(deadline_);
  idle_.async_wait(asio::bind_executor(
      strand_,
      [self = shared_from_this()](const boost::system::error_code& ec) { self->onTimer(ec); }));
}

// The first quiet interval sends a heartbeat, the second closes the connection: with 10 s and no
// traffic, the beat goes out at 10 s and the loss is declared at 20 s.
void Socket::onTimer(const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted || recvDone_) return;
  auto now = Clock::now();
  if (now < deadline_) {
    armTimer();
    return;
  }
  if (sendDone_) {
    stopRecv();
    return;
  }
  if (rend_ > rbegin_) {
    // Part of a frame is buffered and the rest did not come: the stream position is lost.
    auto stop =
        decoder_.Interrupted({rbuf_.data() + rbegin_, rend_ - rbegin_}, false, "i/o timeout");
    GetLogger()->Errorf("{}", stop.err.Text());
    stopRecv();
    return;
  }
  // A peer that stays connected but neither reads nor answers would hold every pending
  // operation until its time-out and take new ones for ever: after a whole interval without
  // an answer to the heartbeat (or with no room to queue it) the connection counts as lost.
  if (beatUnanswered_) {
    GetLogger()->Errorf("{} heartbeat not answered within {}s, remote addr {}", name_,
                        std::chrono::duration_cast<std::chrono::seconds>(interval_).count(),
                        remote_);
    stopRecv();
    return;
  }
  heartbeatStep();
  beatUnanswered_ = true;
  deadline_ = now + interval_;
  armTimer();
}

void Socket::heartbeatStep() {
  auto body = hb_.Beat(NowMillis());
  if (!body) return;
  hbMsg_.UnFilled();
  hbMsg_.SetBody(std::move(*body));
  // Must not wait for room: this runs on the strand, which the writer needs to drain the queue.
  if (Error err = TrySend(hbMsg_)) {
    // Without this Beat would keep returning nothing, as if a reply were still due.
    hb_.Failed();
    GetLogger()->Errorf("send heartbeat error: {}", err.Text());
  }
}

// Posted outside the strand so that a slow handler doesn't stop reading. With several I/O threads,
// handlers may therefore overlap and finish out of order. Messages with an unregistered id are
// dropped silently.
void Socket::dispatch(Message msg) {
  asio::post(conn_.get_executor(), [self = shared_from_this(), msg = std::move(msg)] {
    uint16_t id = msg.GetMessageID();
    auto it = self->handlers_.find(id);
    if (it == self->handlers_.end()) return;
    // An exception leaving the task would propagate out of the io_context's run call.
    try {
      if (Error err = it->second(*self, msg)) GetLogger()->Errorf("[{}] {}", id, err.Text());
    } catch (const std::exception& e) {
      GetLogger()->Errorf("[{}] handler error: {}", id, e.what());
    } catch (...) {
      GetLogger()->Errorf("[{}] handler error: {}", id, "unknown failure");
    }
  });
}

void Socket::stopRecv() {
  if (recvDone_.exchange(true)) return;
  Close(CloseReason::Lost);
}

void Socket::Close(CloseReason reason) {
  // The first caller wins, and closed_ is already set when the handler runs, so new sends from it
  // are refused.
  if (closed_.exchange(true)) return;
  if (closeFunc_) closeFunc_(*this, reason);
  sendDone_ = true;
  recvDone_ = true;
  stopSend();
  // The socket and timer are used on the strand, so they are closed there. This aborts the pending
  // operations, whose callbacks then drop their references to the socket.
  asio::post(strand_, [self = shared_from_this()] {
    boost::system::error_code ec;
    self->conn_.shutdown(tcp::socket::shutdown_both, ec);
    self->conn_.close(ec);
    self->idle_.cancel();
  });
}

Error SetConn(tcp::socket& conn, const Config& cfg) {
  boost::system::error_code ec;
  int rb = cfg.TcpReadBufSize != 0 ? cfg.TcpReadBufSize : 8 << 20;
  int wb = cfg.TcpWriteBufSize != 0 ? cfg.TcpWriteBufSize : 8 << 20;
  conn.set_option(asio::socket_base::receive_buffer_size(rb), ec);
  // Skipped after a failure so that ec keeps the first error.
  if (!ec) conn.set_option(asio::socket_base::send_buffer_size(wb), ec);
  if (ec) return Error("failed to set conn params: " + ec.message());
  conn.set_option(tcp::no_delay(true), ec);
  conn.set_option(asio::socket_base::keep_alive(true), ec);
  return {};
}

std::pair<tcp::socket, Error> Dial(asio::io_context& ioc, const Config& cfg) {
  tcp::socket out(ioc);
  std::string host = cfg.Addr;
  std::string port;
  // Splitting at the last colon keeps IPv6 whole: "[::1]:9000" gives "[::1]" and "9000", and the
  // brackets go next. Without a colon the port stays empty and is rejected below.
  if (auto colon = host.rfind(':'); colon != std::string::npos) {
    port = host.substr(colon + 1);
    host.resize(colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);

  // The lookup runs beside the caller and connecting on a private context, so that the
  // caller's threads are never held up by a connection attempt; both end by the dial
  // time-out.
  const auto deadline = Clock::now() + kDialTimeout;
  auto [addrs, lookupErr] = co::ResolveHost(host, deadline);
  boost::system::error_code ec;
  tcp::endpoint ep;
  // Only the first address that parses is tried.
  for (const auto& a : addrs) {
    auto ip = asio::ip::make_address(a, ec);
    if (ec) continue;
    char* end = nullptr;
    unsigned long p = std::strtoul(port.c_str(), &end, 10);
    if (port.empty() || *end != '\0' || p > 65535) {
      ec = asio::error::invalid_argument;
      break;
    }
    ep = tcp::endpoint(ip, static_cast<uint16_t>(p));
    break;
  }
  if (addrs.empty() || ec) {
    return {std::move(out), Error("failed to resolve center address: " +
                                  (ec                  ? ec.message()
                                   : lookupErr.empty() ? std::string("no address")
                                                       : lookupErr))};
  }
  asio::io_context local;
  tcp::socket conn(local);
  asio::steady_timer timer(local, deadline);
  boost::system::error_code connectEc = asio::error::would_block;
  bool timedOut = false;
  // Whichever handler runs first ends the other: a finished connect cancels the timer, and an
  // expired timer closes the socket, which aborts the connect. run() returns after both.
  conn.async_connect(ep, [&](const boost::system::error_code& e) {
    connectEc = e;
    timer.cancel();
  });
  timer.async_wait([&](const boost::system::error_code& e) {
    if (e) return;
    timedOut = true;
    boost::system::error_code ignored;
    conn.close(ignored);
  });
  local.run();
  // Tested first, because after a time-out connectEc only says that the connect was aborted.
  if (timedOut)
    return {std::move(out), Error("failed to dial addr: " + EndpointText(ep) + ": i/o timeout")};
  if (connectEc) {
    return {std::move(out),
            Error("failed to dial addr: " + EndpointText(ep) + ": " + connectEc.message())};
  }
  if (Error err = SetConn(conn, cfg)) return {std::move(out), err};
  // The private context ends with this function, so the descriptor is detached from it and handed
  // to a socket on the caller's context. The options set above stay with the descriptor.
  auto fd = conn.release(ec);
  if (ec)
    return {std::move(out),
            Error("failed to dial addr: " + EndpointText(ep) + ": " + ec.message())};
  out.assign(ep.protocol(), fd, ec);
  if (ec)
    return {std::move(out),
            Error("failed to dial addr: " + EndpointText(ep) + ": " + ec.message())};
  return {std::move(out), Error()};
}

}  // namespace procurat::prop
