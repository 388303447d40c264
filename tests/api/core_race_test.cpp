// Many requests at once, each asking the user service, MariaDB, the prop server and an HTTP
// peer: handlers run as coroutines on two I/O threads, and every one of those waits suspends
// its coroutine. The prop client shares those two threads, as in the service: a wait that
// held its thread would keep the replies from being read, and the requests would time out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/identity.h"
#include "config/settings.h"
#include "db/database.h"
#include "http_harness.h"
#include "io/http_client.h"
#include "patron/instance.h"
#include "patron/token.h"
#include "prop/client.h"
#include "stand_in.h"
#include "support/support.h"
#include "web/context.h"

namespace procurat {
namespace {

const std::pair<uint32_t, std::string> kUsers[] = {
    {10001, "9f1c2a7e4b3d4e6f8a0b1c2d3e4f5a6b"},
    {10002, "0a1b2c3d4e5f60718293a4b5c6d7e8f9"},
};
constexpr int kOpenLimit = 3;

TEST(CoreRaceTest, ConcurrentRequestsEachWaitingOnEveryPeer) {
  auto dbOpts = testsupport::TestDbOptions("procurat_dbtest");
  if (!dbOpts) GTEST_SKIP() << "no test database (PROCURAT_TEST_DB_PORT)";
  ASSERT_FALSE(testsupport::EnsureSchema(*dbOpts));
  dbOpts->maxOpen = kOpenLimit;
  dbOpts->maxIdle = kOpenLimit;
  auto [pool, dbErr] = db::Database::Open(*dbOpts);
  ASSERT_FALSE(dbErr) << dbErr.Text();
  db::Set(db::Handle::Ext, pool);

  testsupport::StandIn users(testsupport::BinaryPath("tools/devstack/devstack_user_service"));
  patron::Option o;
  o.IP = "127.0.0.1";
  o.Port = users.Port();
  o.AppID = "1001";
  o.AuthKey = "devstack-patron-key";
  ASSERT_FALSE(patron::Connect(o));
  patron::SetTokenOwnerLookup(nullptr);
  // Every request asks the user service: nothing is remembered.
  config::Global().SetOverride("auth.verify_token", "true");
  config::Global().SetOverride("auth.token_cache_seconds", "0");

  testsupport::StandIn club(testsupport::BinaryPath("tools/devstack/devstack_club_api"));
  const std::string clubUrl = "http://127.0.0.1:" + std::to_string(club.Port()) + "/nothing";

  prop::testing::PropStandIn propServer;

  std::mutex seenMu;
  std::set<std::string> connectionIds;
  auto router = std::make_shared<web::Router>();
  router->SetMode(web::Mode::Test);
  router->NewGroup("/new_procuration", {api::Authorization})
      .POST("/core/:app_id/:channel_id/:version/:region", [&](web::Context& c) {
        const uint32_t id = api::CurrentUser(c)->id();
        db::Rows rows;
        Error e = db::MySQLExt()->Query("SELECT ? + 0 AS v, CONNECTION_ID() AS c, SLEEP(0.002)",
                                        rows, int64_t{id});
        if (e || rows.rows.size() != 1) return c.Write(500, "text/plain", "db " + e.Text());
        {
          std::lock_guard lock(seenMu);
          connectionIds.insert(*rows.rows[0][1]);
        }
        auto granted = prop::Action("core", id, {{1, 1}}, 0);
        if (!granted || !granted->IsOK()) {
          return c.Write(500, "text/plain", granted ? granted->Err.Text() : "no prop client");
        }
        HttpRequest out;
        out.url = clubUrl;
        HttpExchange ex = HttpPerform(out);
        if (ex.outcome != HttpExchange::Outcome::Answered) {
          return c.Write(500, "text/plain", "http " + ex.error.Text());
        }
        c.Write(200, "text/plain", "ok " + *rows.rows[0][0]);
      });
  webtest::TestServer srv(router);
  prop::Config pc;
  pc.Addr = propServer.Addr();
  pc.RequestTimeout = 3;
  auto [propClient, propErr] = prop::Client::NewClient(srv.Io(), pc);
  ASSERT_FALSE(propErr) << propErr.Text();
  prop::SetCurrentClient(propClient);

  constexpr int kClients = 24, kEach = 8;
  std::atomic<int> good{0};
  std::vector<std::string> failures;
  std::vector<std::thread> clients;
  for (int t = 0; t < kClients; ++t) {
    clients.emplace_back([&, t] {
      webtest::Client cl(srv.Port());
      for (int i = 0; i < kEach; ++i) {
        const auto& [id, token] = kUsers[(t + i) % 2];
        auto r = cl.RoundTrip(webtest::Post("/new_procuration/core/7/3/1.0.2/210000",
                                            "userid=" + std::to_string(id) + "&token=" + token));
        if (r.status == 200 && r.body == "ok " + std::to_string(id)) {
          ++good;
        } else {
          std::lock_guard lock(seenMu);
          failures.push_back(std::to_string(r.status) + " " + r.body);
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(good.load(), kClients * kEach) << ::testing::PrintToString(failures);
  // Connections are kept: the whole run used no more than the pool may open.
  EXPECT_LE(connectionIds.size(), static_cast<size_t>(kOpenLimit));
  EXPECT_GE(propServer.Stat("requests"), kClients * kEach);

  prop::SetCurrentClient(nullptr);
  propClient.reset();
  patron::SetDefaultInstance(nullptr);
  db::Set(db::Handle::Ext, nullptr);
}

}  // namespace
}  // namespace procurat
