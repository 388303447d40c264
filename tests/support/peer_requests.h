#pragma once
// The test controls of the HTTP stand-ins (tools/devstack/request_script.h): the log of the
// peer requests the service sent, scripted answers, reset. Link `procurat_testsupport`.
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/json_record.h"

namespace procurat::testsupport {

// One entry of GET /_requests.
struct PeerRequest {
  std::string Method, Target, ContentType, Body;
  static constexpr auto kJsonFields = std::make_tuple(
      JsonField("method", &PeerRequest::Method), JsonField("target", &PeerRequest::Target),
      JsonField("content_type", &PeerRequest::ContentType), JsonField("body", &PeerRequest::Body));
};

// POSTs `body` to a control path ("/_reset", "/_answer", "/_requests") of the stand-in on
// 127.0.0.1:port and returns the answer body; a failed call is a test failure.
std::string StandInControl(int port, std::string_view path, std::string_view body = {});

// Every peer request the stand-in on 127.0.0.1:port has received since its last reset.
std::vector<PeerRequest> PeerRequests(int port);

}  // namespace procurat::testsupport
