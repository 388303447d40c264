// Many keep-alive clients at once on inline and pooled routes, then a stop while they run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "http_harness.h"
#include "web/context.h"

namespace procurat::web {
namespace {

using webtest::Client;
using webtest::Post;

// Requests with and without an id alternate on each connection, so the gate's refusals and the
// handler's answers interleave. Every accepted answer names its client and request, which would
// expose one delivered to the wrong connection or out of order.
TEST(ServerRace, ConcurrentClientsAndStop) {
  auto router = std::make_shared<Router>();
  router->SetMode(Mode::Test);
  std::atomic<int> handled{0};
  Middleware gate = [](Context& c) {
    if (!c.PostForm("id").empty()) return true;
    c.JSON(401, R"({"msg":"no id"})");
    return false;
  };
  // The handler keeps a reference to handled, so the counter is declared before srv: locals are
  // destroyed in reverse order and the server goes first.
  router->NewGroup("/r", {}, {gate}).POST("/:n", [&](Context& c) {
    ++handled;
    c.Set("n", c.Param("n"));
    c.Write(200, "text/plain", c.Param("n") + ":" + c.PostForm("id"));
  });

  webtest::TestServer srv(router);
  constexpr int kClients = 8;
  constexpr int kRequests = 200;
  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < kClients; ++t) {
    clients.emplace_back([&, t] {
      Client c(srv.Port());
      for (int i = 0; i < kRequests; ++i) {
        bool withId = i % 2 == 0;
        auto r =
            c.RoundTrip(Post("/r/" + std::to_string(t), withId ? "id=" + std::to_string(i) : ""));
        // Client 3 at i = 4 sends "id=4" to /r/3 and must read back "3:4"; at i = 5 the body is
        // empty and the gate answers 401.
        bool ok = withId ? r.status == 200 && r.body == std::to_string(t) + ":" + std::to_string(i)
                         : r.status == 401;
        if (ok) ++good;
      }
    });
  }
  for (auto& th : clients) th.join();
  EXPECT_EQ(good, kClients * kRequests);
  // The odd requests end in the gate, so the handler counts 8 * 200 / 2 = 800.
  EXPECT_EQ(handled, kClients * kRequests / 2);

  // Stop while requests are in flight: every client sees its connection end.
  std::atomic<int> started{0};
  std::vector<std::thread> busy;
  for (int t = 0; t < kClients; ++t) {
    busy.emplace_back([&, t] {
      Client c(srv.Port());
      std::string req = Post("/r/" + std::to_string(t), "id=1");
      bool up = c.RoundTrip(req).status == 200;
      // Counted even when the first request failed, since the main thread spins until all eight
      // have reported.
      ++started;
      if (!up) return;
      // Ends with the first result other than 200, which Stop brings about by cutting the
      // connection; the joins below depend on that.
      while (c.RoundTrip(req).status == 200) {
      }
    });
  }
  while (started < kClients) std::this_thread::yield();
  srv.Server().Stop();
  for (auto& th : busy) th.join();
}

// An orderly stop while keep-alive clients keep sending: every answer that arrives is whole
// and right, the clients' connections end, and no handler is left running.
TEST(ServerRace, ShutdownWhileClientsRun) {
  auto router = std::make_shared<Router>();
  router->SetMode(Mode::Test);
  router->NewGroup("/r").POST(
      "/:n", [](Context& c) { c.Write(200, "text/plain", c.Param("n") + ":" + c.PostForm("id")); });
  webtest::TestServer srv(router);
  constexpr int kClients = 8;
  std::atomic<int> started{0}, wrong{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < kClients; ++t) {
    clients.emplace_back([&, t] {
      Client c(srv.Port());
      bool counted = false;
      // There is no last request: the loop runs until the connection ends or an answer announces
      // its close.
      for (int i = 0;; ++i) {
        auto r = c.RoundTrip(Post("/r/" + std::to_string(t), "id=" + std::to_string(i)));
        if (!counted) {
          counted = true;
          ++started;
        }
        if (r.status == 0) return;  // the connection ended
        if (r.status != 200 || r.body != std::to_string(t) + ":" + std::to_string(i)) ++wrong;
        // Tested after the comparison above, so the closing answer is checked as well.
        if (r.Header("Connection") == "close") return;
      }
    });
  }
  while (started < kClients) std::this_thread::yield();
  EXPECT_TRUE(srv.Server().Shutdown(std::chrono::seconds(30)));
  for (auto& th : clients) th.join();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace procurat::web
