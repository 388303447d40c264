/*
 * Checks route registration and lookup on the router alone, without a server or requests. The
 * fixture registers three routes through two groups with the same prefix, and its Find helper
 * turns a lookup into two strings that tables can compare. Other tests rely on the fixture's
 * registration order and middleware counts, so a route added there changes their expectations.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "web/context.h"

namespace procurat::web {
namespace {

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.SetMode(Mode::Test);
    auto g = router_.NewGroup("/g", {[](Context&) { return true; }});
    // The parameter route is registered before the static one, so the match on "new" cannot come
    // from registration order.
    g.POST("/item/:id/:name", [](Context&) {});
    g.POST("/item/new/:name", [](Context&) {});
    router_.NewGroup("/g").POST("/plain", [](Context&) {});
  }

  // pattern of the matched route ("" for none) and its params as "k=v;..."
  std::pair<std::string, std::string> Find(std::string_view method, std::string_view path) {
    PathParams params;
    const Route* r = router_.Find(method, path, params);
    std::string p;
    for (const auto& [k, v] : params) p += std::string(k) + "=" + std::string(v) + ";";
    // A null route means no match and gives an empty pattern. The parameters are returned as well,
    // so a failed lookup that leaves some behind fails the test.
    return {r ? r->pattern : "", p};
  }

  Router router_;
};

TEST_F(RouterTest, Matching) {
  struct Case {
    std::string_view method, path, pattern, params;
  };
  // Matching is exact: "/g/item/7/" has an empty last segment, which :name does not accept,
  // "/g/plain/" differs from "/g/plain", and the method is case-sensitive.
  const Case cases[] = {
      {"POST", "/g/item/7/bob", "/g/item/:id/:name", "id=7;name=bob;"},
      // a static segment wins, a parameter catches what it leaves
      {"POST", "/g/item/new/bob", "/g/item/new/:name", "name=bob;"},
      {"POST", "/g/item/new/bob/x", "", ""},
      {"POST", "/g/plain", "/g/plain", ""},
      // a parameter needs a non-empty segment
      {"POST", "/g/item//bob", "", ""},
      {"POST", "/g/item/7/", "", ""},
      {"POST", "/g/plain/", "", ""},
      {"POST", "/g/unknown", "", ""},
      {"GET", "/g/plain", "", ""},
      {"post", "/g/plain", "", ""},
      {"POST", "", "", ""},
  };
  for (const auto& c : cases) {
    auto [pattern, params] = Find(c.method, c.path);
    EXPECT_EQ(pattern, c.pattern) << c.method << " " << c.path;
    EXPECT_EQ(params, c.params) << c.method << " " << c.path;
  }
}

TEST_F(RouterTest, GroupsAndOrder) {
  auto routes = router_.Routes();
  // Fatal, since the lines below index up to routes[2].
  ASSERT_EQ(routes.size(), 3u);
  EXPECT_EQ(router_.RouteCount(), 3u);
  EXPECT_EQ(routes[0]->pattern, "/g/item/:id/:name");
  EXPECT_EQ(routes[0]->middlewares.size(), 1u);
  EXPECT_EQ(routes[2]->pattern, "/g/plain");
  // Middlewares belong to the group object, not to its prefix: this route came from a second "/g"
  // group created without any.
  EXPECT_TRUE(routes[2]->middlewares.empty());
}

TEST_F(RouterTest, RejectsClashes) {
  auto h = [](Context&) {};
  EXPECT_THROW(router_.Handle("POST", "/g/plain", {}, h), std::invalid_argument);
  // At this position the tree already has :id, and a second parameter name there is refused even
  // though the rest of the path differs.
  EXPECT_THROW(router_.Handle("POST", "/g/item/:other/x", {}, h), std::invalid_argument);
  EXPECT_THROW(router_.Handle("POST", "no-slash", {}, h), std::invalid_argument);
  // The same path under another method is no clash.
  EXPECT_NO_THROW(router_.Handle("GET", "/g/plain", {}, h));
}

TEST(RouterDebug, PrintsRoutes) {
  Router r;
  // Routes are printed while they are registered, so the capture has to start before the first
  // POST call.
  testing::internal::CaptureStdout();
  r.NewGroup("/a").POST("/b/:c", [](Context&) {});
  // The mode counts at the time of registration: "/quiet" is added after the switch and must not
  // appear.
  r.SetMode(Mode::Release);
  r.NewGroup("/a").POST("/quiet", [](Context&) {});
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("POST"), std::string::npos);
  EXPECT_NE(out.find("/a/b/:c"), std::string::npos);
  EXPECT_EQ(out.find("/a/quiet"), std::string::npos);
}

}  // namespace
}  // namespace procurat::web
