#pragma once
// Outbound HTTP on libcurl. Every call has a time-out for the whole exchange, connection
// included; HTTPS verifies the server certificate; redirects are followed (http/https only).
#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace procurat {

inline constexpr std::chrono::milliseconds kDefaultHttpTimeout{10000};
inline constexpr size_t kDefaultMaxAnswerBytes = 8u << 20;

struct HttpRequest {
  std::string method = "POST";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // sent as given
  std::string_view body;
  std::chrono::milliseconds timeout = kDefaultHttpTimeout;
  // A longer answer body (after decoding) ends the exchange as NoAnswer with tooLarge set.
  size_t maxAnswerBytes = kDefaultMaxAnswerBytes;
  // When set ("club_api", "partner_api"), the call is counted by outcome and timed.
  std::string_view peer;
};

struct HttpExchange {
  enum class Outcome {
    BadRequest,  // the request could not be built (bad URL, bad method)
    NoAnswer,    // no answer arrived (connection, TLS, time-out before the status line)
    BodyFailed,  // the answer started but its body could not be read to the end
    Answered,
  };
  Outcome outcome = Outcome::NoAnswer;
  Error error;              // set unless Answered
  long status = 0;          // HTTP status of the final answer
  std::string statusLine;   // "500 Internal Server Error"
  std::string body;         // whole body, or what arrived before a failure
  bool tooLarge = false;    // the answer exceeded maxAnswerBytes
  bool timedOut = false;    // the time-out ended the exchange
  long newConnections = 0;  // connections the exchange opened; 0 when a kept one served it
};

// One request on a client of its own.
HttpExchange HttpPerform(const HttpRequest& req);

// POSTs `body` to `address`. Header names are brought into canonical form
// ("content-type" -> "Content-Type"). An answer other than 200 is an error whose text is
// its status line ("500 Internal Server Error") and gives no body. `isHttps` has no
// effect: the scheme of the address decides. An answer longer than maxAnswerBytes is an
// error like a failed transport.
std::pair<std::string, Error> Post(std::string_view address, std::string_view body,
                                   const std::map<std::string, std::string>& headers,
                                   bool isHttps = false,
                                   std::chrono::milliseconds timeout = kDefaultHttpTimeout,
                                   size_t maxAnswerBytes = kDefaultMaxAnswerBytes,
                                   std::string_view peer = {});

// "content-type" -> "Content-Type"; names with characters outside the token set unchanged.
std::string CanonicalHeaderKey(std::string_view name);

}  // namespace procurat
