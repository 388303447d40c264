#pragma once
// One form POST to the service on loopback; the HTTP status, or -1 without an answer.
#include <cstdint>
#include <string>
#include <string_view>

#include "io/http_client.h"

namespace procurat::testing {

inline long PostStatus(int port, const std::string& path, std::string_view body = "") {
  HttpRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + path;
  req.body = body;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  HttpExchange ex = HttpPerform(req);
  return ex.outcome == HttpExchange::Outcome::Answered ? ex.status : -1;
}

}  // namespace procurat::testing
