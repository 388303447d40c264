/*
 * Checks how a request's path, form and query become the user a handler sees, or which 401 answer
 * is sent instead. Requests go through the real HTTP server to a handler that prints the current
 * user as text, so one string comparison covers every printed field. The same cases run against a
 * group with the middleware alone and one with the precheck in front, and both must answer alike.
 * Token checking is switched off in the global settings before the routes are built.
 */
#include "api/identity.h"

#include <gtest/gtest.h>

#include "config/settings.h"
#include "http_harness.h"
#include "web/context.h"

namespace procurat::api {
namespace {

using webtest::Client;
using webtest::Post;
using webtest::TestServer;

// The identity as the handler behind the middleware sees it.
void DumpUser(web::Context& c) {
  // The pointer is null when Authorization has not run for the route, so it is tested before use;
  // the /open route gets here that way.
  const pb::User* u = CurrentUser(c);
  if (u == nullptr) return c.Write(500, "text/plain", "no user");
  c.Write(200, "text/plain",
          "ID=" + std::to_string(u->id()) + " AppID=" + std::to_string(u->appid()) +
              " ChannelID=" + std::to_string(u->channelid()) + " Region=" + u->region() +
              " Version=" + u->version() + " HallID=" + std::to_string(u->hallid()) +
              " Token=" + u->token());
}

class IdentityTest : public ::testing::Test {
 protected:
  // Builds three groups: the middleware alone, the middleware with the precheck, and one with
  // neither, for the case without a user.
  static std::shared_ptr<web::Router> MakeRouter() {
    // These cases are about reading the identity; token ownership is tested with the
    // user-service stand-in.
    config::Global().SetOverride("auth.verify_token", "false");
    auto r = std::make_shared<web::Router>();
    r->SetMode(web::Mode::Test);
    r->NewGroup("/new_procuration", {Authorization})
        .POST("/getsync/:app_id/:channel_id/:version/:region", DumpUser);
    // As the service arranges it: the precheck answers the refusals on its own.
    r->NewGroup("/prechecked", {Authorization}, {IdentityPrecheck})
        .POST("/getsync/:app_id/:channel_id/:version/:region", DumpUser);
    r->NewGroup("/new_procuration").POST("/open/:app_id", DumpUser);
    return r;
  }
};

// A form userid that is a non-zero number wins; 0 or unreadable text falls back to the query. With
// 42 in the query, a form value of 0 or abc gives 42, and 9 gives 9. If neither yields a user, the
// answer is 401.
TEST_F(IdentityTest, FromPathFormAndQuery) {
  TestServer srv(MakeRouter());
  Client c(srv.Port());
  struct Case {
    std::string params;  // path after the route name
    std::string body;
    std::string want;  // the dump, or the exact 401 body
  };
  // Two parts, userid 77 and token tk, to show that the identity is also read from a multipart
  // body.
  const std::string multipart =
      "--b\r\nContent-Disposition: form-data; name=\"userid\"\r\n\r\n77\r\n"
      "--b\r\nContent-Disposition: form-data; name=\"token\"\r\n\r\ntk\r\n--b--\r\n";
  // The userid is taken as 32 bits without sign: -1 becomes 4294967295, but 4294967296 is refused.
  // A bare '+' in a form means a space, so "+5" fails where "%2B5" gives 5. Region is read as a
  // number: 0210000 loses its leading zero, while 109999, 1000000 and abc become 000000. Of two
  // hallID values the first counts, and an unreadable one gives 0, not a refusal.
  const Case cases[] = {
      {"7/3/1.0.2/210000", "userid=15",
       "ID=15 AppID=7 ChannelID=3 Region=210000 Version=1.0.2 HallID=0 Token="},
      {"7/3/v/109999", "userid=15",
       "ID=15 AppID=7 ChannelID=3 Region=000000 Version=v HallID=0 Token="},
      {"7/3/v/1000000", "userid=15",
       "ID=15 AppID=7 ChannelID=3 Region=000000 Version=v HallID=0 Token="},
      {"7/3/v/abc", "userid=15",
       "ID=15 AppID=7 ChannelID=3 Region=000000 Version=v HallID=0 Token="},
      {"7/3/v/0210000", "userid=15",
       "ID=15 AppID=7 ChannelID=3 Region=210000 Version=v HallID=0 Token="},
      {"7/3/v/999999", "userid=15",
       "ID=15 AppID=7 ChannelID=3 Region=999999 Version=v HallID=0 Token="},
      {"7/3/v/1?userid=42", "userid=0",
       "ID=42 AppID=7 ChannelID=3 Region=000000 Version=v HallID=0 Token="},
      {"7/3/v/1?userid=42", "userid=abc",
       "ID=42 AppID=7 ChannelID=3 Region=000000 Version=v HallID=0 Token="},
      {"7/3/v/1?userid=42", "userid=9",
       "ID=9 AppID=7 ChannelID=3 Region=000000 Version=v HallID=0 Token="},
      {"7/3/v/1?userid=-1", "",
       "ID=4294967295 AppID=7 ChannelID=3 Region=000000 Version=v HallID=0 Token="},
      {"7/3/v/1", "userid=-1",
       "ID=4294967295 AppID=7 ChannelID=3 Region=000000 Version=v HallID=0 Token="},
      {"+7/-3/v/1", "userid=%2B5&hallID=-12&token=a%2Bb&hallID=4",
       "ID=5 AppID=7 ChannelID=-3 Region=000000 Version=v HallID=-12 Token=a+b"},
      // only the low 32 bits of a 64-bit number count
      {"4294967297/3/v/1", "userid=1&hallID=4294967295",
       "ID=1 AppID=1 ChannelID=3 Region=000000 Version=v HallID=-1 Token="},
      {"7/3/v/1", "userid=1&hallID=x",
       "ID=1 AppID=7 ChannelID=3 Region=000000 Version=v HallID=0 Token="},
      {"x/3/v/1", "userid=15", R"({"msg":"app_id error","status":"401"})"},
      {"7/y/v/1", "userid=15", R"({"msg":"channel_id error","status":"401"})"},
      {"7/3/v/1", "userid=abc", R"({"msg":"userid error","status":"401"})"},
      {"7/3/v/1", "userid=+5", R"({"msg":"userid error","status":"401"})"},
      {"7/3/v/1", "userid=4294967296", R"({"msg":"userid error","status":"401"})"},
      {"7/3/v/1?userid=4294967296", "", R"({"msg":"userid error","status":"401"})"},
      {"7/3/v/1?userid=x", "userid=0", R"({"msg":"userid error","status":"401"})"},
      {"7/3/v/1", "", R"({"msg":"userid error","status":"401"})"},
  };
  // The precheck must refuse with the same status and body as the middleware, and must let through
  // whatever the middleware accepts.
  for (std::string group : {"/new_procuration", "/prechecked"}) {
    for (const auto& cs : cases) {
      auto r = c.RoundTrip(Post(group + "/getsync/" + cs.params, cs.body));
      EXPECT_EQ(r.body, cs.want) << group << " " << cs.params << " " << cs.body;
      // A dump starts with "ID=", so a leading brace marks the cases that expect a refusal.
      bool denied = cs.want.front() == '{';
      EXPECT_EQ(r.status, denied ? 401 : 200) << group << " " << cs.params << " " << cs.body;
      if (denied) {
        EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
      }
    }
  }
  // The path values sit in their order of app, channel, version and region: 3 is the version, and
  // region 4 is out of range and becomes 000000.
  auto r = c.RoundTrip(
      Post("/new_procuration/getsync/1/2/3/4", multipart, "multipart/form-data; boundary=b"));
  EXPECT_EQ(r.body, "ID=77 AppID=1 ChannelID=2 Region=000000 Version=3 HallID=0 Token=tk");
}

// The body is 37 bytes with no newline after it, and its status is the text "401", not a number.
// Clients that compare the raw answer depend on both.
TEST_F(IdentityTest, WireBytesOf401) {
  TestServer srv(MakeRouter());
  Client c(srv.Port());
  ASSERT_TRUE(c.Send(Post("/new_procuration/getsync/x/3/v/1", "userid=1")));
  auto r = c.Read();
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, R"({"msg":"app_id error","status":"401"})");
  EXPECT_EQ(r.Header("Content-Length"), "37");
}

// The form carries a valid userid, yet there is no user: the identity comes from the middleware,
// not from the request by itself. A handler on such a route must expect null from CurrentUser.
TEST_F(IdentityTest, NoUserWithoutTheMiddleware) {
  TestServer srv(MakeRouter());
  Client c(srv.Port());
  auto r = c.RoundTrip(Post("/new_procuration/open/7", "userid=15"));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "no user");
}

}  // namespace
}  // namespace procurat::api
