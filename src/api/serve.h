#pragma once
// The handler edge. Every handler runs its body through Serve, which creates the envelope
// (status 0, msg "done", every other field unset) before anything else and writes it
// exactly once as the JSON body of an HTTP 200 answer, on every way out of the body:
// normal end, early `return`, or an exception, which is logged to the service log with the
// request path and never reaches the HTTP layer. Failures travel inside the envelope.
//
//   void GetSync(web::Context& c) {
//     Serve<Rsp>(c, [&](Rsp& rsp) {
//       const pb::User* user = CurrentUser(c);
//       if (!user || user->id() == 0) {
//         rsp.Status = kStatusBadUser;
//         rsp.Msg = "uese_id was error";
//         return;
//       }
//       ...
//     });
//   }
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "api/envelopes.h"

namespace procurat::web {
class Context;
}

namespace procurat::api {

namespace detail {
void LogHandlerFailure(const web::Context& c, std::string_view what);
// Writes the answer and counts it by route and envelope status.
void WriteEnvelope(web::Context& c, std::string body, int64_t status);
}  // namespace detail

template <typename Envelope, typename Body>
void Serve(web::Context& c, Body&& body) {
  Envelope rsp;
  try {
    std::forward<Body>(body)(rsp);
  } catch (const std::exception& e) {
    detail::LogHandlerFailure(c, e.what());
  } catch (...) {
    detail::LogHandlerFailure(c, "unknown exception");
  }
  std::string encoded;
  int64_t status = rsp.Status;
  try {
    encoded = EncodeJson(rsp);
  } catch (const std::exception& e) {
    detail::LogHandlerFailure(c, e.what());
    encoded = R"({"status":0,"msg":"done"})";
    status = 0;
  }
  detail::WriteEnvelope(c, std::move(encoded), status);
}

}  // namespace procurat::api
