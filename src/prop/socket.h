#pragma once
// One TCP connection to the prop server: a send queue drained by one writer, a receive
// loop that decodes frames and dispatches each message in a task of its own, an idle
// heartbeat that measures the round trip, and a close handler for the owner.
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.h"
#include "io/coro.h"
#include "prop/codec.h"
#include "prop/prop_config.h"

namespace procurat::prop {

constexpr uint16_t kHeartbeatMsgID = 0xFFFF;

// Heartbeat bookkeeping. The body is ts then delay, u32 little-endian each; the reply
// echoes ts first.
class SocketHeartbeat {
 public:
  explicit SocketHeartbeat(int64_t startMs) : startTime_(startMs) {}
  // The body to send now, or nothing while a heartbeat is out.
  std::optional<Bytes> Beat(int64_t nowMs);
  // Sending failed: allow the next idle period to try again.
  void Failed() { sent_ = false; }
  Error OnReply(std::span<const uint8_t> body, int64_t nowMs);

  uint32_t Delay() const { return delay_; }
  uint32_t Ts() const { return ts_; }
  bool Sent() const { return sent_; }
  int64_t StartTime() const { return startTime_; }

 private:
  std::atomic<int64_t> startTime_;
  std::atomic<uint32_t> ts_{0};
  std::atomic<uint32_t> delay_{0};
  std::atomic<bool> sent_{false};
};

class Socket : public std::enable_shared_from_this<Socket> {
 public:
  using Handler = std::function<Error(Socket&, const Message&)>;
  // Owner: closed by its owner on purpose; Lost: the connection broke.
  enum class CloseReason { Lost, Owner };
  using CloseHandler = std::function<void(Socket&, CloseReason)>;

  // Applies the send-queue default to cfg. Tasks start with Run.
  static std::shared_ptr<Socket> NewSocket(boost::asio::ip::tcp::socket conn, Config& cfg);
  ~Socket();

  // Before Run only.
  void RegisterHandler(uint16_t messageID, Handler h) { handlers_[messageID] = std::move(h); }
  void SetCloseHandler(CloseHandler h) { closeFunc_ = std::move(h); }
  void SetName(std::string name) { name_ = std::move(name); }

  void Run();
  // A queued frame's claim to the wire: the writer takes it (kQueued -> kTaken) or the
  // caller withdraws it (kQueued -> kWithdrawn), never both; a withdrawn frame is dropped.
  enum FrameState : int { kQueued, kTaken, kWithdrawn };
  using FrameTicket = std::shared_ptr<std::atomic<int>>;
  // Encodes and queues the message, waiting while the queue is full, at most until the
  // deadline ("request timeout"). Success means queued. With a ticket the caller can
  // withdraw the frame while it waits in the queue.
  Error Send(
      Message& msg,
      std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max(),
      FrameTicket ticket = nullptr);
  // The same without waiting: a full queue is an error.
  Error TrySend(Message& msg);
  // Closes once; the close handler runs first, in the calling task.
  void Close(CloseReason reason = CloseReason::Lost);
  bool IsClosed() const { return closed_.load(); }

  const SocketHeartbeat& Heartbeat() const { return hb_; }
  const std::string& RemoteAddr() const { return remote_; }

 private:
  Socket(boost::asio::ip::tcp::socket conn, const Config& cfg);

  Error enqueue(Message& msg, bool wait, std::chrono::steady_clock::time_point deadline,
                FrameTicket ticket = nullptr);
  void doWrite();
  void startRead();
  void onRead(const boost::system::error_code& ec, size_t n);
  void armTimer();
  void onTimer(const boost::system::error_code& ec);
  void heartbeatStep();
  void dispatch(Message msg);
  void stopRecv();
  void stopSend();

  boost::asio::ip::tcp::socket conn_;
  boost::asio::strand<boost::asio::any_io_executor> strand_;
  boost::asio::steady_timer idle_;
  std::string name_;
  std::string remote_;
  std::unordered_map<uint16_t, Handler> handlers_;
  CloseHandler closeFunc_;

  // Receive side, on the strand.
  Decoder decoder_;
  Bytes rbuf_;
  size_t rbegin_ = 0;
  size_t rend_ = 0;
  std::chrono::steady_clock::duration interval_;
  std::chrono::steady_clock::time_point deadline_;
  bool beatUnanswered_ = false;  // a heartbeat went out (or could not) and nothing came since

  // Send side.
  std::mutex qmu_;
  co::WaitQueue room_;  // senders waiting for the queue to take their frame
  struct Queued {
    Bytes frame;
    FrameTicket ticket;
  };
  std::deque<Queued> queue_;
  size_t capacity_;
  bool writing_ = false;
  bool sendStopped_ = false;
  std::vector<Bytes> batch_;  // on the strand while a write runs

  SocketHeartbeat hb_;
  Message hbMsg_;

  std::atomic<bool> closed_{false};
  std::atomic<bool> recvDone_{false};
  std::atomic<bool> sendDone_{false};
};

// Connects to cfg.Addr with a 5-second time-out and applies SetConn; the returned socket
// belongs to `ioc`.
std::pair<boost::asio::ip::tcp::socket, Error> Dial(boost::asio::io_context& ioc,
                                                    const Config& cfg);
// Buffer sizes (the only settings whose failure counts), no-delay and keep-alive.
Error SetConn(boost::asio::ip::tcp::socket& conn, const Config& cfg);

int64_t NowMillis();

}  // namespace procurat::prop
