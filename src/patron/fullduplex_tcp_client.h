#pragma once
// RPC transport over one TCP connection carrying many requests at once: each request
// travels in a frame with bit 31 of the length word set and a 32-bit request id, and
// replies are matched to their callers by id, in any order. The transport bounds the
// requests in flight and gives each a time-out; it never reconnects by itself (its owner
// calls Init again). Socket I/O runs on the transport's own I/O thread.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "patron/base_client.h"

namespace procurat::patron {

// Bodies announced above this size are a read error: the connection closes.
inline constexpr size_t kMaxFrameBody = 64u << 20;

// How a frame is written: the header and as much of the body as fits into a pooled
// scratch buffer go out in the first write, the rest of the body in a second one.
struct FramePlan {
  size_t scratch = 0;      // 512, 1024 or 2048
  size_t head = 0;         // 8 with a request id, else 4
  size_t bodyInFirst = 0;  // body bytes copied behind the header
  size_t first = 0;        // length of the first write
  size_t second = 0;       // length of the second write, 0 when there is none
};
FramePlan PlanFrame(bool fullDuplex, size_t bodyLen);

// The 8-byte head of a frame with a request id.
std::string FrameHead(uint32_t id, size_t bodyLen);

// Splits the reply stream into frames: a 4-byte length word (bit 31 set: a 4-byte request
// id follows), then the body. Takes the bytes in whatever pieces the socket delivers.
class FrameReader {
 public:
  struct Frame {
    std::optional<uint32_t> id;
    std::string body;
  };
  // Bodies announced above maxBody end the stream (the transport keeps kMaxFrameBody).
  explicit FrameReader(size_t maxBody = kMaxFrameBody) : maxBody_(maxBody) {}

  // Where the next bytes of the stream go; never empty.
  std::span<char> Want();
  // The first n bytes of Want() were filled. Returns the frame when one is complete; err is
  // set (and the stream unusable) when a body is announced above the limit.
  std::optional<Frame> Filled(size_t n, Error& err);
  // No byte of the next frame has arrived.
  bool AtFrameStart() const { return stage_ == Stage::Head && got_ == 0; }

 private:
  enum class Stage { Head, Id, Body };
  std::optional<Frame> startBody(Error& err);

  size_t maxBody_;
  Stage stage_ = Stage::Head;
  std::array<char, 8> head_{};
  size_t got_ = 0;  // bytes of the current stage
  uint32_t len_ = 0;
  std::optional<uint32_t> id_;
  std::string body_;
};

class FullDuplexTCPClient : public BaseClient {
 public:
  // Checks the address list (fatal usage error, std::invalid_argument, when it is wrong);
  // opens no connection.
  explicit FullDuplexTCPClient(std::vector<std::string> uriList);
  ~FullDuplexTCPClient() override;

  // Empty list, unparsable entry, scheme other than tcp/tcp4/tcp6, or mixed schemes.
  Error SetURIList(std::vector<std::string> uriList) override;

  // Opens a connection to the current address and starts its loops; replaces (and
  // closes) an earlier connection. A failure leaves the previous state as it was. The name
  // is looked up and the connection made beside the caller, within 1 s in a request
  // coroutine (5 s elsewhere). Dial then Adopt.
  Error Init(std::chrono::steady_clock::time_point deadline =
                 std::chrono::steady_clock::time_point::max());
  // A connection made, not yet in use.
  struct Dialed;
  // The connecting half of Init: while a lookup of the name is slow or fails, the address
  // last connected to is tried.
  std::pair<std::shared_ptr<Dialed>, Error> Dial(std::chrono::steady_clock::time_point deadline);
  // The other half: makes the connection current and closes the earlier one.
  void Adopt(std::shared_ptr<Dialed> dialed);
  // Counts the connections adopted.
  uint64_t Generation() const;

  // Sends one request body and waits for its reply or the context's time-out.
  std::pair<std::string, Error> sendAndReceive(const std::string& request, ClientContext& ctx);

  // Fails every waiting request of the current connection with err and closes it.
  void Close(Error err);

  int ReadBuffer = 0;   // bytes; <= 0 keeps the system default
  int WriteBuffer = 0;  // bytes; <= 0 keeps the system default
  int Linger = -1;      // seconds; -1 keeps the system default
  bool NoDelay = true;
  bool KeepAlive = true;
  std::chrono::seconds KeepAlivePeriod{0};  // <= 0 keeps the system default
  int MaxConcurrentRequests = 0;            // the in-flight bound Init applies (> 0)

  // Observers for monitoring and tests.
  int InFlight() const;
  uint32_t LastID() const;
  bool Closed() const;

 private:
  struct Impl;
  struct Conn;
  std::shared_ptr<Impl> impl_;
};

}  // namespace procurat::patron
