#include "support/peer_requests.h"

#include <gtest/gtest.h>

#include "io/http_client.h"

namespace procurat::testsupport {

std::string StandInControl(int port, std::string_view path, std::string_view body) {
  auto [answer, err] =
      Post("http://127.0.0.1:" + std::to_string(port) + std::string(path), body, {});
  EXPECT_FALSE(err) << path << ": " << err.Text();
  return answer;
}

std::vector<PeerRequest> PeerRequests(int port) {
  std::vector<PeerRequest> list;
  Error err = JsonDecodeWithError(StandInControl(port, "/_requests"), list);
  EXPECT_FALSE(err) << err.Text();
  return list;
}

}  // namespace procurat::testsupport
