// The operator endpoint in process: its address setting and what /readyz reports.
#include "shell/admin.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "config/settings.h"
#include "io/http_client.h"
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
    // Neither value is expected by an accepted row, so a successful call that left an output
    // unwritten would fail the comparisons below.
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

// Returns the HTTP status, or -1 when no answer came, so polling loops can simply try again. The
// body is overwritten on each call, so after a wait it holds the last attempt.
long Get(uint16_t port, const std::string& path, std::string* body = nullptr,
         const std::string& authorization = {}) {
  HttpRequest req;
  req.method = "GET";
  req.url = "http://127.0.0.1:" + std::to_string(port) + path;
  if (!authorization.empty()) req.headers.emplace_back("Authorization", authorization);
  HttpExchange ex = HttpPerform(req);
  if (body) *body = ex.body;
  return ex.outcome == HttpExchange::Outcome::Answered ? ex.status : -1;
}

// Readiness follows this instance's own database only; the shared peers are reported with
// ?verbose=1 and in procurat_dependency_up, and a stop makes it 503 at once.
TEST(AdminReadinessTest, FollowsItsOwnDatabaseAndReportsThePeers) {
  // Without WEB_TEST the configured port does not count and the service would go for its fixed
  // default.
  ScopedEnv web("WEB_TEST", "1");
  config::Settings s;
  // Port 0 lets the system pick free ports for both listeners; the real numbers are known only
  // after Start, through AdminPort() and ListeningPort().
  s.SetOverride("port", "0");
  s.SetOverride("admin.addr", "127.0.0.1:0");
  s.SetOverride("shutdown_drain_seconds", "0");
  // Declared before the program: its check threads use them until it is gone.
  std::atomic<bool> db{true}, prop{true}, users{true};
  Program p(s);
  p.Engine = std::make_shared<web::Router>();
  p.Admin.database = [&] { return db.load(); };
  p.Admin.prop = [&] { return prop.load(); };
  p.Admin.userService = [&] { return users.load(); };
  ASSERT_FALSE(p.Init());
  ASSERT_FALSE(p.Start());
  ASSERT_GT(p.AdminPort(), 0);
  ASSERT_NE(p.AdminPort(), p.ListeningPort());

  // Status and plain body follow db alone: {true, false, false} still gives 200 with an empty
  // "down" list. Only the verbose body shows the other two.
  struct Case {
    bool db, prop, users;
    long status;
    const char* body;
    const char* verbose;
  };
  const Case cases[] = {
      {true, true, true, 200, R"({"ready":true,"down":[]})",
       R"({"ready":true,"down":[],"dependencies":{"database":true,"prop":true,"user_service":true}})"},
      {false, true, true, 503, R"({"ready":false,"down":["database"]})",
       R"({"ready":false,"down":["database"],"dependencies":{"database":false,"prop":true,"user_service":true}})"},
      {true, false, true, 200, R"({"ready":true,"down":[]})",
       R"({"ready":true,"down":[],"dependencies":{"database":true,"prop":false,"user_service":true}})"},
      {true, false, false, 200, R"({"ready":true,"down":[]})",
       R"({"ready":true,"down":[],"dependencies":{"database":true,"prop":false,"user_service":false}})"},
      {false, false, false, 503, R"({"ready":false,"down":["database"]})",
       R"({"ready":false,"down":["database"],"dependencies":{"database":false,"prop":false,"user_service":false}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.verbose);
    db = c.db;
    prop = c.prop;
    users = c.users;
    // The checks run in the background: wait for them to see the change.
    std::string verbose;
    // Status and full verbose body have to match in the same answer. Between the third and fourth
    // rows the status and "down" stay the same and only user_service changes, so waiting on the
    // status alone would go on too early to the checks below.
    ASSERT_TRUE(testsupport::WaitUntil([&] {
      return Get(p.AdminPort(), "/readyz?verbose=1", &verbose) == c.status && verbose == c.verbose;
    })) << verbose;
    std::string body;
    EXPECT_EQ(Get(p.AdminPort(), "/readyz", &body), c.status);
    EXPECT_EQ(body, c.body);
    std::string metrics;
    ASSERT_EQ(Get(p.AdminPort(), "/metrics", &metrics), 200);
    // The line is built with its value and newline, so for a failed prop it ends in "} 0" and
    // nothing may follow the digit.
    for (auto [name, up] :
         {std::pair{"database", c.db}, {"prop", c.prop}, {"user_service", c.users}}) {
      std::string line = std::string("procurat_dependency_up{dependency=\"") + name + "\"} " +
                         (up ? "1" : "0") + "\n";
      EXPECT_NE(metrics.find(line), std::string::npos) << line << metrics;
    }
    // The newline in front ties the match to the start of a line, so a longer series name with the
    // same ending cannot satisfy it.
    EXPECT_NE(metrics.find(std::string("\nprocurat_ready ") + (c.status == 200 ? "1" : "0") + "\n"),
              std::string::npos)
        << metrics;
    // Liveness does not depend on the peers.
    EXPECT_EQ(Get(p.AdminPort(), "/healthz"), 200);
  }

  // A stop turns readiness off at once, whatever the checks say.
  db = prop = users = true;
  // The last row left all three checks failing. Readiness has to be back first, or the 503 after
  // the stop could come from the database instead.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Get(p.AdminPort(), "/readyz") == 200; }));
  // The operator endpoint still answers after Stop has returned, and gives "stopping" as its
  // reason.
  ASSERT_FALSE(p.Stop());
  std::string body;
  EXPECT_EQ(Get(p.AdminPort(), "/readyz", &body), 503);
  EXPECT_EQ(body, R"({"ready":false,"down":["stopping"]})");
}

// A check that hangs beyond its deadline turns its dependency down without holding the
// endpoint: /readyz still answers at once, from what the checks last saw.
TEST(AdminReadinessTest, HungCheckCountsAsDown) {
  ScopedEnv web("WEB_TEST", "1");
  config::Settings s;
  s.SetOverride("port", "0");
  s.SetOverride("admin.addr", "127.0.0.1:0");
  std::atomic<bool> hang{false}, released{false};
  std::mutex mu;
  std::condition_variable cv;
  Program p(s);
  p.Engine = std::make_shared<web::Router>();
  p.Admin.database = [&] {
    std::unique_lock lock(mu);
    // Passes at once until hang is set, then blocks until released, like a database call that does
    // not come back.
    cv.wait(lock, [&] { return !hang || released; });
    return true;
  };
  ASSERT_FALSE(p.Init());
  ASSERT_FALSE(p.Start());
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Get(p.AdminPort(), "/readyz") == 200; }));
  hang = true;
  std::string body;
  // released is still false here, so the 503 cannot come from the check returning; it has to come
  // from the deadline.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Get(p.AdminPort(), "/readyz", &body) == 503; }))
      << body;
  EXPECT_EQ(body, R"({"ready":false,"down":["database"]})");
  {
    // The flag changes under the mutex of the waiting check. Otherwise the change and the
    // notification could both fall between its test of the condition and its sleep, and it would
    // stay blocked.
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  // hang stays true; released alone lets the blocked check and later ones pass.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Get(p.AdminPort(), "/readyz") == 200; }));
}

TEST(AdminAddressTest, LoopbackHosts) {
  for (const char* h : {"127.0.0.1", "127.8.9.10", "::1", "localhost"})
    EXPECT_TRUE(LoopbackHost(h)) << h;
  for (const char* h : {"0.0.0.0", "10.0.0.1", "::", "128.0.0.1", "localhost.example", ""})
    EXPECT_FALSE(LoopbackHost(h)) << h;
}

// With a token every route asks for it (what lets the endpoint listen beyond loopback; the
// test stays on loopback).
TEST(AdminTokenTest, EveryRouteNeedsTheBearerToken) {
  ScopedEnv web("WEB_TEST", "1");
  config::Settings s;
  s.SetOverride("port", "0");
  s.SetOverride("admin.addr", "127.0.0.1:0");
  s.SetOverride("admin.token", "s3cret-token");
  s.SetOverride("shutdown_drain_seconds", "0");
  Program p(s);
  p.Engine = std::make_shared<web::Router>();
  p.Admin.database = [] { return true; };
  ASSERT_FALSE(p.Init());
  ASSERT_FALSE(p.Start());
  uint16_t port = p.AdminPort();
  // The wrong values are near misses: one differs in the last character, one has the right token
  // as its beginning, one lacks the Bearer scheme. A comparison by prefix or of the bare token
  // would let one through.
  for (const char* path : {"/healthz", "/readyz", "/metrics"}) {
    EXPECT_EQ(Get(port, path), 401) << path;
    EXPECT_EQ(Get(port, path, nullptr, "Bearer s3cret-tokex"), 401) << path;
    EXPECT_EQ(Get(port, path, nullptr, "Bearer s3cret-token-and-more"), 401) << path;
    EXPECT_EQ(Get(port, path, nullptr, "s3cret-token"), 401) << path;
    // Only 401 is ruled out, because /readyz may give 200 or 503 depending on whether the database
    // check has run yet.
    EXPECT_NE(Get(port, path, nullptr, "Bearer s3cret-token"), 401) << path;
  }
  p.Stop();
}

TEST(AdminEndpointDeathTest, BadAddressEndsTheProcess) {
  // In this style the child process runs the test again from the top instead of going on from a
  // fork. It may therefore pick another free port than the parent, so the expected messages must
  // not contain the port number.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string port = std::to_string(testsupport::FreeLoopbackPort());
  struct Case {
    std::string addr;
    const char* message;
  };
  // The second row gives the operator endpoint the service's own port; the third has an empty
  // host, which means all interfaces, and sets no token.
  const Case cases[] = {
      {"127.0.0.1", "admin.addr 127.0.0.1: missing port"},
      {"127.0.0.1:" + port, "the service port never serves the operator endpoint"},
      {":0", "an address other than loopback needs admin.token"},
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
