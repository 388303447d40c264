#pragma once
// The test controls of the HTTP stand-ins: a log of the peer requests the service sent and
// answers scripted in place of the normal ones.
//   GET  /_requests  every peer request so far: [{"method","target","content_type","body"}]
//   POST /_answer    JSON {"status":500,"body":"...","content_type":"...","delay_ms":0,
//                    "path":"join","times":1}: later peer requests whose path contains
//                    "path" (all when empty) get this answer instead (after the delay), the
//                    next "times" of them (0: until reset)
//   POST /_hold      JSON {"path":"join","delay_ms":12000,"times":0}: later peer requests
//                    whose path contains "path" are handled as usual (their effect applied)
//                    and answered only after the delay, the next "times" of them (0: until
//                    reset or the next /_hold; delay_ms 0 ends holding)
//   POST /_reset     forgets the requests, the scripted answer and the hold
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mini_http.h"

namespace procurat::devstack {

class RequestScript {
 public:
  RequestScript();
  ~RequestScript();

  // The answer to a control path; std::nullopt for any other path.
  std::optional<HttpAnswer> Control(const HttpRequest& req);
  // Logs a peer request; returns the scripted answer for it, if any, after its delay.
  std::optional<HttpAnswer> Record(const HttpRequest& req);
  // After a peer request was handled: waits as long as a hold says, before its answer leaves.
  void Hold(const HttpRequest& req);

  static HttpAnswer Json(std::string body);

 private:
  struct Scripted;
  struct Held;
  std::mutex mu_;
  std::vector<HttpRequest> log_;
  std::unique_ptr<Scripted> scripted_;
  std::unique_ptr<Held> held_;
};

}  // namespace procurat::devstack
