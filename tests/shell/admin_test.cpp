// The operator endpoint in process: its address setting and what /readyz reports.
#include "shell/admin.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "common/http_client.h"
#include "config/settings.h"
#include "shell/program.h"
#include "support/env_and_counter.h"
#include "support/support.h"
#include "web/context.h"

namespace procurat::shell {
namespace {

using testing::ScopedEnv;

TEST(AdminAddressTest, HostAndPort) {
  struct Case {
    const char* addr;
    bool ok;
    const char* host;
    uint16_t port;
  };
  const Case cases[] = {
      {"127.0.0.1:9090", true, "127.0.0.1", 9090},
      {":9090", true, "0.0.0.0", 9090},
      {"[::1]:9090", true, "::1", 9090},
      {"localhost:0", true, "localhost", 0},
      {"::1:9090", false, "", 0},  // an IPv6 address without brackets is ambiguous
      {"127.0.0.1", false, "", 0},
      {"127.0.0.1:", false, "", 0},
      {"127.0.0.1:65536", false, "", 0},
      {"127.0.0.1:90x", false, "", 0},
      {"127.0.0.1:-1", false, "", 0},
  };
  for (const auto& c : cases) {
    std::string host = "unchanged";
    uint16_t port = 7;
    Error e = SplitHostPort(c.addr, host, port);
    EXPECT_EQ(!e, c.ok) << c.addr << ": " << e.Text();
    if (c.ok) {
      EXPECT_EQ(host, c.host) << c.addr;
      EXPECT_EQ(port, c.port) << c.addr;
    }
  }
}

long Get(uint16_t port, const std::string& path, std::string* body = nullptr) {
  HttpRequest req;
  req.method = "GET";
  req.url = "http://127.0.0.1:" + std::to_string(port) + path;
  HttpExchange ex = HttpPerform(req);
  if (body) *body = ex.body;
  return ex.outcome == HttpExchange::Outcome::Answered ? ex.status : -1;
}

TEST(AdminReadinessTest, NamesEveryCheckThatFails) {
  ScopedEnv web("WEB_TEST", "1");
  config::Settings s;
  s.SetOverride("port", "0");
  s.SetOverride("admin.addr", "127.0.0.1:0");
  Program p(s);
  p.Engine = std::make_shared<web::Router>();
  std::atomic<bool> db{true}, prop{true}, users{true};
  p.Admin.database = [&] { return db.load(); };
  p.Admin.prop = [&] { return prop.load(); };
  p.Admin.userService = [&] { return users.load(); };
  ASSERT_FALSE(p.Init());
  ASSERT_FALSE(p.Start());
  ASSERT_GT(p.AdminPort(), 0);
  ASSERT_NE(p.AdminPort(), p.ListeningPort());

  struct Case {
    bool db, prop, users;
    long status;
    const char* body;
  };
  const Case cases[] = {
      {true, true, true, 200, R"({"ready":true,"down":[]})"},
      {false, true, true, 503, R"({"ready":false,"down":["database"]})"},
      {true, false, true, 503, R"({"ready":false,"down":["prop"]})"},
      {false, true, false, 503, R"({"ready":false,"down":["database","user_service"]})"},
      {false, false, false, 503, R"({"ready":false,"down":["database","prop","user_service"]})"},
  };
  for (const auto& c : cases) {
    db = c.db;
    prop = c.prop;
    users = c.users;
    std::string body;
    EXPECT_EQ(Get(p.AdminPort(), "/readyz", &body), c.status) << c.body;
    EXPECT_EQ(body, c.body);
    // Liveness does not depend on the peers.
    EXPECT_EQ(Get(p.AdminPort(), "/healthz"), 200);
  }
}

TEST(AdminEndpointDeathTest, BadAddressEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string port = std::to_string(testsupport::FreeLoopbackPort());
  struct Case {
    std::string addr;
    const char* message;
  };
  const Case cases[] = {
      {"127.0.0.1", "admin.addr 127.0.0.1: missing port"},
      {"127.0.0.1:" + port, "the service port never serves the operator endpoint"},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          ::setenv("WEB_TEST", "1", 1);
          config::Settings s;
          s.SetOverride("port", port);
          s.SetOverride("admin.addr", c.addr);
          Program p(s);
          p.Engine = std::make_shared<web::Router>();
          p.Init();
          p.Start();
        },
        ::testing::ExitedWithCode(1), c.message);
  }
}

}  // namespace
}  // namespace procurat::shell
