// The handler edge and the caller address, through the real HTTP server.
#include <gtest/gtest.h>

#include <iterator>
#include <stdexcept>
#include <utility>
#include <vector>

#include "api/request_util.h"
#include "api/serve.h"
#include "http_harness.h"
#include "log/service_log.h"
#include "obs/service_metrics.h"
#include "web/context.h"

namespace procurat::api {
namespace {

using webtest::Client;
using webtest::Post;
using webtest::TestServer;

// Not derived from std::exception, so a handler for that type does not catch it; it takes the
// "unknown exception" way out.
struct Thrown {};

// The last path segment picks how the handler ends. Msg is set to "step 1" before any branch, so
// the body shows how far the handler got.
std::shared_ptr<web::Router> EdgeRouter() {
  auto r = std::make_shared<web::Router>();
  r->SetMode(web::Mode::Release);
  r->Handle("POST", "/edge/:how", {}, [](web::Context& c) {
    // The lambda only fills rsp; Serve writes it, whether the lambda returns or throws. Writing to
    // c in here as well would send a second answer.
    Serve<Rsp>(c, [&](Rsp& rsp) {
      std::string how = c.Param("how");
      rsp.Msg = "step 1";
      if (how == "early") {
        rsp.Status = kStatusBadInput;
        return;
      }
      if (how == "odd") {
        rsp.Status = 7;
        return;
      }
      // Nothing has set Status yet, so the client gets status 0 with "step 1": a throw keeps what
      // was filled so far and reports the failure in the log only.
      if (how == "std") throw std::runtime_error("boom");
      if (how == "other") throw Thrown{};
      rsp.Msg = "done";
      rsp.XData = std::vector<int64_t>{1};
    });
  });
  // The string goes out as given, without quotes, so the address table can compare the bare text.
  r->Handle("POST", "/ip", {}, [](web::Context& c) { c.JSON(200, GetIp(c)); });
  return r;
}

TEST(Serve, WritesTheEnvelopeOnceOnEveryWayOut) {
  TestServer server(EdgeRouter());
  struct Case {
    std::string how, body;
  };
  // Each body is the state of rsp at the moment the handler left: only the normal way reaches
  // "done" and fills xdata.
  const Case cases[] = {
      {"normal",
       R"({"status":0,"msg":"done","odata":null,"xdata":[1],"data":null,"syncdata":null})"},
      {"early",
       R"({"status":120,"msg":"step 1","odata":null,"xdata":null,"data":null,"syncdata":null})"},
      {"odd",
       R"({"status":7,"msg":"step 1","odata":null,"xdata":null,"data":null,"syncdata":null})"},
      {"std",
       R"({"status":0,"msg":"step 1","odata":null,"xdata":null,"data":null,"syncdata":null})"},
      {"other",
       R"({"status":0,"msg":"step 1","odata":null,"xdata":null,"data":null,"syncdata":null})"},
  };
  // Answers are counted by route name (the segment after the group) and envelope status.
  const std::pair<const char*, const char*> counted[] = {
      {"normal", "0"}, {"early", "120"}, {"odd", "other"}, {"std", "0"}, {"other", "0"}};
  auto& answers = metrics::Service().answers;
  // The counters belong to the whole process and may already hold counts, so the test compares
  // with the values read before its requests.
  std::vector<uint64_t> before;
  for (auto [route, status] : counted) before.push_back(answers.With({route, status}).Value());
  slog::Init("", "", 4, false);
  testing::internal::CaptureStdout();
  Client client(server.Port());
  for (const auto& c : cases) {
    // One connection for all: a second answer to one request would break the framing.
    auto res = client.RoundTrip(Post("/edge/" + c.how, ""));
    EXPECT_EQ(res.status, 200) << c.how;
    EXPECT_EQ(res.Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(res.body, c.body) << c.how;
  }
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("handler /edge/std failed: boom"), std::string::npos) << log;
  EXPECT_NE(log.find("handler /edge/other failed: unknown exception"), std::string::npos) << log;
  // Exactly one more per route: this catches an answer counted twice as well as one not counted.
  for (size_t i = 0; i < std::size(counted); ++i) {
    EXPECT_EQ(answers.With({counted[i].first, counted[i].second}).Value(), before[i] + 1)
        << counted[i].first;
  }
}

TEST(GetIp, Table) {
  TestServer server(EdgeRouter());
  struct Case {
    std::string headers, want;
  };
  const Case cases[] = {
      {"X-Forwarded-For: 10.0.0.1, 10.0.0.2\r\n", "10.0.0.1"},
      {"x-forwarded-for: 1.2.3.4:5678\r\nAli-Cdn-Real-Ip: 9.9.9.9\r\n", "1.2.3.4"},
      {"Ali-Cdn-Real-Ip: 9.9.9.9\r\nRemote_addr: 8.8.8.8\r\n", "9.9.9.9"},
      {"REMOTE_ADDR: 8.8.8.8,7.7.7.7\r\n", "8.8.8.8"},
      {"X-Forwarded-For:  1.2.3.4\r\n", "1.2.3.4"},
      {"", "127.0.0.1"},
  };
  for (const auto& c : cases) {
    Client client(server.Port());
    auto res = client.RoundTrip(Post("/ip", "", "", c.headers));
    EXPECT_EQ(res.body, c.want) << c.headers;
  }
}

// "1" and "34" are parts of elements and must not match, as they would in a search through joined
// text. The empty string is found only because the list holds one.
TEST(InStringArray, WholeElementsOnly) {
  const std::vector<std::string> list = {"12", "345", ""};
  EXPECT_TRUE(InStringArray("12", list));
  EXPECT_TRUE(InStringArray("", list));
  EXPECT_FALSE(InStringArray("1", list));
  EXPECT_FALSE(InStringArray("34", list));
  EXPECT_FALSE(InStringArray("12", {}));
}

}  // namespace
}  // namespace procurat::api
