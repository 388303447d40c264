#pragma once
// The test controls of the HTTP stand-ins: a log of the peer requests the service sent and
// answers scripted in place of the normal ones.
//   GET  /_requests  every peer request so far: [{"method","target","content_type","body"}]
//   POST /_answer    JSON {"status":500,"body":"...","content_type":"...","delay_ms":0,
//                    "path":"join","times":1}: later peer requests whose path contains
//                    "path" (all when empty) get this answer instead (after the delay), the
//                    next "times" of them (0: until reset)
//   POST /_reset     forgets the requests and the scripted answer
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

  static HttpAnswer Json(std::string body);

 private:
  struct Scripted;
  std::mutex mu_;
  std::vector<HttpRequest> log_;
  std::unique_ptr<Scripted> scripted_;
};

}  // namespace procurat::devstack
