#pragma once
// What a connection does with the bytes of its requests before the handler pool, without
// the socket: the parser with the server's limits, the target's path and query with
// percent-decoding, the route with its path parameters, and the route's inline
// middlewares. Every connection of the server reads through one; fuzzing drives it directly.
#include <memory>
#include <string>
#include <string_view>

#include "web/context.h"

namespace procurat::web {

struct ServerOptions;

class Intake {
 public:
  // The router must outlive the intake.
  Intake(const Router& router, const ServerOptions& opts);
  ~Intake();
  Intake(const Intake&) = delete;
  Intake& operator=(const Intake&) = delete;

  // The peer's "ip:port", as the handlers see it.
  void SetRemote(std::string remote);

  // Starts the next request; the previous one's buffers are kept for reuse.
  void Begin();

  enum class Fed { NeedMore, Complete, Refused };
  // Parses from the front of `bytes` until the request is complete, refused, or the bytes
  // run out; `consumed` tells how many were taken (bytes of a following request stay).
  Fed Put(std::string_view bytes, size_t& consumed);
  // The header is complete and asks for "100 Continue".
  bool ExpectsContinue() const;

  enum class Next {
    Answer,   // the answer is in the context (refused, 404, or an inline middleware)
    Handler,  // Matched()'s middlewares and handler come next, on the pool
    Fault,    // an inline middleware threw: FaultText()
  };
  // After Complete: the route (found once the header was complete, so that its body limit
  // applied). After Refused: the 400, 413, 431 or 500 answer.
  Next Dispatch();
  // After Dispatch said Handler, and only once the request is admitted: the route's inline
  // middlewares (they may read the form, which costs in proportion to the body).
  Next RunInline();
  // Replaces whatever answer the context holds with a plain `status` answer and closes
  // the connection after it (a fault while serving).
  void Fail(int status);

  Context& Ctx();
  const Route* Matched() const;
  const std::string& FaultText() const;
  // What an exception of the parser said (the request was refused); "" when none was raised.
  const std::string& Raised() const;
  // The answer written into the context; status 0 when nothing was written.
  int Status() const;
  const std::string& ContentType() const;
  const std::string& AnswerBody() const;
  // How the answer goes out: whether the connection stays open, HTTP/1.0, HEAD.
  bool KeepAlive() const;
  bool Http10() const;
  bool IsHead() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace procurat::web
