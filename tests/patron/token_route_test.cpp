// The identity middleware asks the user service who owns the token.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "api/identity.h"
#include "config/settings.h"
#include "http_harness.h"
#include "patron/fullduplex_tcp_client.h"
#include "patron/instance.h"
#include "patron/token.h"
#include "support/support.h"
#include "web/context.h"

namespace procurat::patron {
namespace {

const std::string kToken10001 = "9f1c2a7e4b3d4e6f8a0b1c2d3e4f5a6b";
const std::string kToken10002 = "0a1b2c3d4e5f60718293a4b5c6d7e8f9";
const std::string kDenied = R"({"msg":"token error","status":"401"})";
const std::string kUnavailable = R"({"msg":"user service unavailable","status":"503"})";

TEST(TokenRouteTest, PlayerRoutesNeedTheCallersOwnToken) {
  testsupport::StandIn svc(testsupport::BinaryPath("tools/devstack/devstack_user_service"));
  Option o;
  o.IP = "127.0.0.1";
  o.Port = svc.Port();
  o.AppID = "1001";
  o.AuthKey = "devstack-patron-key";
  // The default reconnection bound (1 s): a check waits no longer for a service that is gone.
  ASSERT_FALSE(Connect(o));
  SetTokenOwnerLookup(nullptr);

  auto router = std::make_shared<web::Router>();
  router->SetMode(web::Mode::Test);
  router->NewGroup("/new_procuration", {api::Authorization})
      .POST("/getsync/:app_id/:channel_id/:version/:region", [](web::Context& c) {
        c.Write(200, "text/plain", "user " + std::to_string(api::CurrentUser(c)->id()));
      });
  webtest::TestServer srv(router);
  webtest::Client c(srv.Port());
  auto post = [&](const std::string& body) {
    return c.RoundTrip(webtest::Post("/new_procuration/getsync/7/3/1.0.2/210000", body));
  };

  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string want;
  };
  const Case cases[] = {
      {"own token", "userid=10001&token=" + kToken10001, 200, "user 10001"},
      {"another user's token", "userid=10001&token=" + kToken10002, 401, kDenied},
      {"unknown token", "userid=10001&token=ffffffffffffffffffffffffffffffff", 401, kDenied},
      {"no token", "userid=10001", 401, kDenied},
      {"own user id as the token", "userid=10001&token=10001", 401, kDenied},
      {"bad user id still says so", "userid=x&token=" + kToken10001, 401,
       R"({"msg":"userid error","status":"401"})"},
  };
  for (const auto& cs : cases) {
    auto r = post(cs.body);
    EXPECT_EQ(r.status, cs.status) << cs.name;
    EXPECT_EQ(r.body, cs.want) << cs.name;
  }

  // Each way the service cannot be asked is an outage, not a bad token: 503 and a log line.
  auto dev = [](const std::string& mode) {
    std::vector<Value> args{Value(mode)};
    CallResult r = DefaultInstance()->Transport().Invoke("DevMode", args);
    ASSERT_FALSE(r.Err) << r.Err.Text();
  };
  auto unavailable = [&](const std::string& body) {
    fflush(stdout);
    ::testing::internal::CaptureStdout();
    auto r = post(body);
    fflush(stdout);
    std::string logged = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, kUnavailable);
    EXPECT_NE(logged.find("[ERR] "), std::string::npos) << logged;
    EXPECT_NE(logged.find(": user service unavailable: "), std::string::npos) << logged;
  };
  const std::string asked = "userid=10002&token=" + kToken10002;
  for (const char* mode : {"stopped", "close"}) {
    SCOPED_TRACE(mode);
    dev(mode);
    unavailable(asked);
    dev("normal");
    // Back without a restart: the check asks again and confirms.
    EXPECT_TRUE(testsupport::WaitUntil([&] { return post(asked).status == 200; }));
    SetTokenOwnerLookup(nullptr);  // forgets the confirmation
  }

  ASSERT_EQ(post("userid=10001&token=" + kToken10001).status, 200);
  int port = svc.Port();
  svc.Stop();
  // Confirmed pairs are remembered for a while; anything else is unavailable while the
  // service is down.
  EXPECT_EQ(post("userid=10001&token=" + kToken10001).status, 200);
  unavailable(asked);
  unavailable(asked);  // the connection counts as closed: the check tries to reopen it, in vain

  testsupport::StandIn again(testsupport::BinaryPath("tools/devstack/devstack_user_service"),
                             {"--port", std::to_string(port)});
  // The first check after the restart reopens the connection and is answered.
  auto first = post(asked);
  EXPECT_EQ(first.status, 200) << first.body;
  // Another user's token is still refused.
  auto denied = post("userid=10001&token=" + kToken10002);
  EXPECT_EQ(denied.status, 401);
  EXPECT_EQ(denied.body, kDenied);

  // A blank or mistyped value keeps the check: no token, no entry.
  for (const char* v : {"", "flase", "disabled", "2"}) {
    config::Global().SetOverride("auth.verify_token", v);
    EXPECT_EQ(post("userid=10002").status, 401) << v;
  }
  // Switched off, in any of the words of false, the route trusts the user id as before.
  for (const char* v : {"false", "no", "OFF", "0"}) {
    config::Global().SetOverride("auth.verify_token", v);
    auto off = post("userid=10002");
    EXPECT_EQ(off.status, 200) << v;
    EXPECT_EQ(off.body, "user 10002") << v;
  }
  SetDefaultInstance(nullptr);
}

}  // namespace
}  // namespace procurat::patron
