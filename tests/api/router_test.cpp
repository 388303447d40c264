/*
 * Builds the API router under different start-up words and settings, then checks it both from
 * inside, through its route list and mode, and from outside, through real requests to a
 * TestServer. The first argument of New decides whether routes exist at all, while runmode and
 * testprop.enabled are read from the process-wide config::Global(). Overrides must therefore be
 * set before New is called, and they stay in force for the tests that follow.
 */
#include "api/handlers/router.h"

#include <gtest/gtest.h>

#include "config/settings.h"
#include "http_harness.h"

namespace procurat::api {
namespace {

using webtest::Client;
using webtest::Post;
using webtest::TestServer;

// Path segment and whether the identity check guards it. The order is part of the test: row i is
// compared with route i, and the request loop takes the first five rows to be the guarded ones.
const char* const kTable[][2] = {
    {"qvopenprop", "yes"},  {"procsyntagma", "yes"},  {"unprocclubid", "yes"},
    {"getsync", "yes"},     {"testprop", "yes"},      {"applesetjson", "no"},
    {"applegetjson", "no"}, {"lumenupgrade", "no"},   {"getoldrecord", "no"},
    {"getoldclub", "no"},   {"getrecordtotal", "no"}, {"getuserjjc", "no"},
};

TEST(ApiRouter, TwelveRoutesInTableOrder) {
  config::Global().SetOverride("runmode", "test");
  auto router = New("procurat");
  EXPECT_EQ(router->GetMode(), web::Mode::Test);
  auto routes = router->Routes();
  ASSERT_EQ(routes.size(), std::size(kTable));
  for (size_t i = 0; i < routes.size(); ++i) {
    EXPECT_EQ(routes[i]->method, "POST");
    EXPECT_EQ(routes[i]->pattern, std::string("/new_procuration/") + kTable[i][0] +
                                      "/:app_id/:channel_id/:version/:region");
    // A guarded route carries exactly one entry in both lists, an open route none in either.
    size_t identity = std::string(kTable[i][1]) == "yes" ? 1 : 0;
    EXPECT_EQ(routes[i]->middlewares.size(), identity) << kTable[i][0];
    EXPECT_EQ(routes[i]->inlineMiddlewares.size(), identity) << kTable[i][0];
  }

  TestServer srv(router);
  Client c(srv.Port());
  // The body has a token but no userid, so the guarded routes answer 401 before any handler result
  // could show.
  for (int i = 0; i < 5; ++i) {
    auto r = c.RoundTrip(
        Post(std::string("/new_procuration/") + kTable[i][0] + "/7/3/1/210000", "token=t"));
    EXPECT_EQ(r.status, 401) << kTable[i][0];
    EXPECT_EQ(r.body, R"({"msg":"userid error","status":"401"})");
  }
  // The path exists for POST only; another method gets 404, even with a userid in the query.
  auto r = c.RoundTrip("GET /new_procuration/getsync/7/3/1/210000?userid=1 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(r.status, 404);
}

TEST(ApiRouter, NoRoutesWithoutTheSubcommand) {
  config::Global().SetOverride("runmode", "release");
  // The word is compared exactly: "Procurat" with a capital registers nothing.
  for (const char* first : {"", "other", "--config", "Procurat"}) {
    auto router = New(first);
    EXPECT_EQ(router->RouteCount(), 0u) << first;
    EXPECT_EQ(router->GetMode(), web::Mode::Release);
  }
  TestServer srv(New("x"));
  Client c(srv.Port());
  EXPECT_EQ(c.RoundTrip(Post("/new_procuration/applesetjson/7/3/1/210000", "")).status, 404);
}

TEST(ApiRouter, RunModes) {
  for (const char* mode : {"", "debug"}) {
    config::Global().SetOverride("runmode", mode);
    // In debug mode the router prints its routes while New runs, so capturing has to start before
    // that call.
    testing::internal::CaptureStdout();
    auto router = New("procurat");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(router->GetMode(), web::Mode::Debug) << mode;
    EXPECT_NE(out.find("/new_procuration/getuserjjc/:app_id/:channel_id/:version/:region"),
              std::string::npos);
  }
}

// The test award route exists only where testing is meant, unless the setting says otherwise;
// off, it is an unknown path like any other while the other player routes stay.
TEST(ApiRouter, TestPropOnlyWhereTestingIsMeant) {
  struct Case {
    const char* runmode;
    const char* enabled;  // "" unset
    bool registered;
  };
  const Case cases[] = {
      {"debug", "", true},       {"test", "", true},         {"release", "", false},
      {"release", "true", true}, {"release", "on", true},    {"debug", "false", false},
      {"test", "off", false},    {"release", "junk", false}, {"debug", "junk", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.runmode) + " testprop.enabled=" + c.enabled);
    config::Global().SetOverride("runmode", c.runmode);
    // An empty override behaves like an unset one, which leaves the decision to runmode.
    config::Global().SetOverride("testprop.enabled", c.enabled);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto router = New("procurat");
    testing::internal::GetCapturedStdout();
    std::string console = testing::internal::GetCapturedStderr();
    // 12 routes with the test route, 11 without it.
    EXPECT_EQ(router->RouteCount(), std::size(kTable) - (c.registered ? 0 : 1));
    EXPECT_EQ(
        console.find("testprop route off (testprop.enabled): not registered") == std::string::npos,
        c.registered)
        << console;

    TestServer srv(router);
    Client cl(srv.Port());
    auto r = cl.RoundTrip(Post("/new_procuration/testprop/7/3/1/210000", "token=t"));
    // 401 proves that the route is there, since its identity check answered; 404 means that the
    // path is unknown.
    EXPECT_EQ(r.status, c.registered ? 401 : 404);
    EXPECT_EQ(cl.RoundTrip(Post("/new_procuration/getsync/7/3/1/210000", "token=t")).status, 401);
  }
  // The store outlives this test, so the last case's "junk" must not linger and remove a route
  // from routers built later.
  config::Global().SetOverride("testprop.enabled", "");
}

TEST(ApiRouterDeathTest, UnknownRunModeStopsStartUp) {
  // This style runs the binary anew for the child, so threads left by earlier tests do not matter.
  // The override is made in the child and does not touch this process's store.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        config::Global().SetOverride("runmode", "Release");
        New("procurat");
      },
      testing::ExitedWithCode(1), "Release");
}

}  // namespace
}  // namespace procurat::api
