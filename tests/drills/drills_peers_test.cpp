// Fault drills against the running service: the database, the prop server and the user
// service go away while requests run and come back; the service answers every request
// with a well-formed envelope and recovers without a restart.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/strings.h"
#include "db/database.h"
#include "drill_support.h"
#include "io/http_client.h"
#include "json/json_value.h"
#include "support/support.h"

namespace procurat::drills {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testsupport::SpawnProcess;
using testsupport::StandIn;
using namespace std::chrono_literals;

// Ids of these drills: 47000..47499.
constexpr long kLo = 47000, kHi = 47499;
constexpr char kParams[] = "/7/3/1.0.2/210000";
constexpr char kDeviceKey[] = "0123456789ABCDEF0123456789ABCDEF";

std::string Route(const std::string& name) { return "/new_procuration/" + name + kParams; }

std::string BaseConfig() {
  return "runmode: release\nport: 0\nlog:\n  level: 0\nauthcode:\n  key: \"" +
         std::string(kDeviceKey) + "\"\n";
}

std::string JsonText(const std::string& body, const char* key) {
  auto v = JsonDecodeWithError(body).first;
  if (!v.is_object()) return "<not an object>";
  const auto* f = v.get_object().if_contains(key);
  if (!f) return "<missing>";
  return f->is_string() ? std::string(f->get_string()) : "<" + Tostring(*f) + ">";
}

// --- MariaDB ------------------------------------------------------------------------------

TEST(DrillTest, DatabaseStoppedAndStartedAgainWhileRequestsRun) {
  OwnMariaDb mdb;
  ASSERT_TRUE(mdb.Start());
  StandIn users(USER_SERVICE_STAND_IN);
  // The script makes the account procurat/procurat.
  Service svc(BaseConfig() +
              CoreDbSections("127.0.0.1:" + std::to_string(mdb.Port()), "procurat:procurat") +
              PatronSection(users.Port()) + PropSection(FreePort(), 2));
  ASSERT_GT(svc.Port(), 0) << svc.Output();

  auto device = [&](const std::string& route, const std::string& payload) {
    return PostForm(svc.Port(), Route(route), "",
                    {{"appid", "7"}, {"data", DevicePayload(payload, "7", kDeviceKey)}});
  };
  const std::string doc = R"({"drill":"before"})";
  Answer stored = device("applesetjson", "userid=47001&jsonStr=" + QueryEscape(doc));
  ASSERT_EQ(EnvelopeFault(stored), "");
  ASSERT_EQ(JsonText(stored.body, "msg"), "done");

  // Every read either finds the document or, while the server is away, answers "done"
  // with nothing: never a broken answer, never none.
  std::atomic<long> found{0}, empty{0};
  Load load(3, [&](int t) -> std::string {
    if (t == 2) {  // stores fail or succeed, but always answer
      return EnvelopeFault(device("applesetjson", "userid=47001&jsonStr=" + QueryEscape(doc)));
    }
    Answer a = device("applegetjson", "userid=47001");
    if (std::string f = EnvelopeFault(a); !f.empty()) return f;
    std::string json = JsonText(a.body, "json_data");
    if (json == doc) {
      ++found;
    } else if (json.empty() && JsonText(a.body, "msg") == "done") {
      ++empty;
    } else {
      return "unexpected answer " + a.Describe();
    }
    return "";
  });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return found.load() >= 5; })) << svc.Output();

  ASSERT_TRUE(mdb.Stop());
  EXPECT_TRUE(testsupport::WaitUntil([&] { return empty.load() >= 5; })) << svc.Output();
  std::this_thread::sleep_for(2s);  // down for a few seconds, requests keep coming
  ASSERT_TRUE(mdb.Start());
  long foundBefore = found.load();
  EXPECT_TRUE(testsupport::WaitUntil([&] { return found.load() >= foundBefore + 5; }))
      << svc.Output();
  load.Stop();
  EXPECT_THAT(load.Faults(), IsEmpty());

  // The same process, still serving: a new document goes in and comes back.
  EXPECT_TRUE(svc.Running());
  EXPECT_THAT(svc.Stdout(), HasSubstr("AppleGetJson sqlStr: "));
  const std::string after = R"({"drill":"after"})";
  EXPECT_EQ(
      JsonText(device("applesetjson", "userid=47001&jsonStr=" + QueryEscape(after)).body, "msg"),
      "done");
  EXPECT_EQ(JsonText(device("applegetjson", "userid=47001").body, "json_data"), after);
}

// --- Prop server --------------------------------------------------------------------------

class PropDrillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opts = testsupport::TestDbOptions("");
    if (!opts) GTEST_SKIP() << "no test database (PROCURAT_TEST_DB_PORT)";
    base_ = *opts;
    std::string r = " BETWEEN " + std::to_string(kLo) + " AND " + std::to_string(kHi);
    Sql("DELETE FROM procurat_region_jinzhou.`user` WHERE user_id" + r +
        "; DELETE FROM procurat_ext.hld_realtion_member WHERE olduserid" + r + " OR userid" + r +
        "; DELETE FROM procurat_ext.hld_realtion_count WHERE userid" + r +
        // A killed run leaves claims whose grant outcome is unknown: they would grant nothing.
        "; DELETE FROM procurat_ext.qv_migration_claim WHERE olduserid" + r);
    db::PoolOptions ext = base_;
    ext.schema = "procurat_ext";
    auto [db, err] = db::Database::Open(ext);
    ASSERT_FALSE(err) << err.Text();
    db_ = db;
  }
  void Sql(const std::string& script) { ASSERT_FALSE(testsupport::RunSql(base_, script)); }
  std::string Scalar(const std::string& sql) {
    db::Rows rows;
    Error e = db_->Query(sql, rows);
    if (e || rows.rows.empty()) return "<" + e.Text() + ">";
    return rows.rows[0][0].value_or("NULL");
  }

  db::PoolOptions base_;
  std::shared_ptr<db::Database> db_;
};

// What the prop stand-in applied, per user, from the lines of --log-ops (which survive it).
std::map<long, long> Granted(const std::string& ledger) {
  static const std::regex line(R"(prop-server: msg=\d+ user=(\d+) .* awards=258:(\d+) .* code=0 )");
  std::map<long, long> out;
  for (std::sregex_iterator it(ledger.begin(), ledger.end(), line), end; it != end; ++it) {
    out[std::stol((*it)[1])] += std::stol((*it)[2]);
  }
  return out;
}

long Operations(const std::string& ledger) {
  long n = 0;
  for (size_t p = ledger.find("prop-server: msg="); p != std::string::npos;
       p = ledger.find("prop-server: msg=", p + 1)) {
    ++n;
  }
  return n;
}

TEST_F(PropDrillTest, PropServerKilledAndRestartedDuringMigrations) {
  constexpr int kUsers = 40, kThreads = 4;
  auto partner = [](int i) { return 47100L + i; };
  auto player = [](int i) { return 47300L + i; };
  auto award = [](int i) { return 1L + i % 4; };  // room cards at 1 each
  std::string values;
  for (int i = 0; i < kUsers; ++i) {
    values += (i ? "," : "") + std::string("(") + std::to_string(partner(i)) + ",'p" +
              std::to_string(partner(i)) + "','',0," + std::to_string(award(i)) + ",1)";
  }
  Sql("INSERT INTO procurat_region_jinzhou.`user`(user_id,username,avatarurl,diamond,roomcard,"
      "sex) VALUES " +
      values);

  std::string ledgerPath = testsupport::MakeTempDir("procurat-drill-prop") + "/ops.log";
  // The first server applies operations and never replies: every migration that reaches it is
  // pending when it dies.
  auto prop = std::make_unique<StandIn>(
      PROP_STAND_IN, std::vector<std::string>{"--log-ops", "--delay-ms", "600000"}, ledgerPath);
  const int propPort = prop->Port();
  StandIn users(USER_SERVICE_STAND_IN);
  Service svc(BaseConfig() + CoreDbSections(TestDbAddr()) +
              DbSection("mysql_jinzhou", "procurat_region_jinzhou", TestDbAddr()) +
              PatronSection(users.Port()) + PropSection(propPort, 60) +
              "club_api:\n  base_url: \"http://127.0.0.1:" + std::to_string(FreePort()) +
              "/\"\nauth:\n  verify_token: false\nconvert_card:\n  jinzhou: \"1\"\n"
              "convert_ratio:\n  jinzhou: \"1\"\n"
              // A grant's time-out fits in the claim's lease, the operators' margin beyond it.
              "migration:\n  claim_lease_ms: 90000\n  resolve_margin_ms: 90000\n");
  ASSERT_GT(svc.Port(), 0) << svc.Output();

  auto migrate = [&](int i) {
    return PostForm(svc.Port(), Route("qvopenprop"),
                    FormBody({{"channelname", "jinzhou"},
                              {"userid", std::to_string(player(i))},
                              {"wb_userid", std::to_string(partner(i))}}));
  };
  const std::string refused = "同步道具失败code：-02";
  std::vector<Answer> answers(kUsers);
  std::atomic<int> next{0}, refusals{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i; (i = next.fetch_add(1)) < kUsers;) {
        answers[i] = migrate(i);
        if (JsonText(answers[i].body, "msg") == refused) ++refusals;
      }
    });
  }
  // One operation per thread has reached the server, none answered: kill it now.
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    return Operations(testsupport::ReadFile(ledgerPath)) >= kThreads;
  })) << svc.Output();
  ::kill(prop->Pid(), SIGKILL);
  prop->Stop();
  // Migrations arriving while it is away are refused before anything is sent.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return refusals.load() > 0; })) << svc.Output();
  prop = std::make_unique<StandIn>(
      PROP_STAND_IN, std::vector<std::string>{"--log-ops", "--port", std::to_string(propPort)},
      ledgerPath);
  for (auto& t : threads) t.join();

  // The client asks again for everything that was refused until the client is back.
  std::vector<bool> done(kUsers);
  for (int i = 0; i < kUsers; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(EnvelopeFault(answers[i]), "");
    std::string msg = JsonText(answers[i].body, "msg");
    EXPECT_THAT(msg, ::testing::AnyOf("done", refused)) << answers[i].Describe();
    done[i] = msg == "done";
  }
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] {
        for (int i = 0; i < kUsers; ++i) {
          if (done[i]) continue;
          Answer a = migrate(i);
          EXPECT_EQ(EnvelopeFault(a), "");
          done[i] = JsonText(a.body, "msg") == "done";
          if (!done[i]) return false;
        }
        return true;
      },
      60s))
      << svc.Output();

  // Each migration was granted exactly once and has its row, across both servers.
  std::map<long, long> granted = Granted(testsupport::ReadFile(ledgerPath));
  for (int i = 0; i < kUsers; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(granted[player(i)], award(i));
    EXPECT_EQ(Scalar("SELECT CONCAT(COUNT(*),'|',MAX(joinflag),'|',MAX(userid)) FROM "
                     "hld_realtion_member WHERE channelname='jinzhou' AND olduserid=" +
                     std::to_string(partner(i))),
              "1|1|" + std::to_string(player(i)));
  }
  // The migrations pending at the kill ended with the closed result, not by waiting.
  std::string out = svc.Stdout();
  long unknown = 0;
  for (size_t p = out.find("grant outcome unknown: "); p != std::string::npos;
       p = out.find("grant outcome unknown: ", p + 1)) {
    ++unknown;
    EXPECT_THAT(out.substr(p, out.find('\n', p) - p), HasSubstr("err:client has closed"));
  }
  EXPECT_EQ(unknown, kThreads) << out;
  EXPECT_TRUE(svc.Running());
}

// A GET on the operator endpoint.
Answer Get(int port, const std::string& path) {
  HttpRequest req;
  req.method = "GET";
  req.url = "http://127.0.0.1:" + std::to_string(port) + path;
  HttpExchange ex = HttpPerform(req);
  return Answer{ex.outcome == HttpExchange::Outcome::Answered, ex.status, ex.body, ex.error.Text()};
}

// The value of an unlabelled metric in the exposition text, or "" when absent.
std::string Metric(const std::string& text, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex("(^|\n)" + name + " ([^\n]*)"))) return "";
  return m[2];
}

// The prop server is down when the service starts: the service says so, and connects once it
// comes up, without a restart.
TEST(DrillTest, PropServerStartedAfterTheService) {
  auto opts = testsupport::TestDbOptions("");
  if (!opts) GTEST_SKIP() << "no test database (PROCURAT_TEST_DB_PORT)";
  const int propPort = FreePort(), adminPort = FreePort();
  StandIn users(USER_SERVICE_STAND_IN);
  Service svc(BaseConfig() + CoreDbSections(TestDbAddr()) + PatronSection(users.Port()) +
              PropSection(propPort, 5) + "admin:\n  addr: 127.0.0.1:" + std::to_string(adminPort) +
              "\nauth:\n  verify_token: false\ntestprop:\n  enabled: true\n");
  ASSERT_GT(svc.Port(), 0) << svc.Output();
  const std::string reconnections = "procurat_prop_reconnections_total";
  auto readiness = [&] { return Get(adminPort, "/readyz?verbose=1"); };
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    return readiness().body.find("\"prop\":false") != std::string::npos;
  })) << readiness().Describe();
  EXPECT_EQ(Metric(Get(adminPort, "/metrics").body, reconnections), "0");

  std::string ledgerPath = testsupport::MakeTempDir("procurat-drill-prop") + "/ops.log";
  StandIn prop(PROP_STAND_IN, {"--log-ops", "--port", std::to_string(propPort)}, ledgerPath);
  // Granted by the stand-in: the test award to user 47490.
  auto granted = [&] {
    return std::regex_search(testsupport::ReadFile(ledgerPath),
                             std::regex(R"(prop-server: msg=\d+ user=47490 .* code=0 )"));
  };
  // One retry interval (5 s) suffices; the bound is generous for a loaded machine.
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] {
        Answer a = PostForm(svc.Port(), Route("testprop"), FormBody({{"userid", "47490"}}));
        EXPECT_EQ(EnvelopeFault(a), "");
        return granted();
      },
      60s))
      << svc.Output();
  EXPECT_EQ(Metric(Get(adminPort, "/metrics").body, reconnections), "1");
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    return readiness().body.find("\"prop\":true") != std::string::npos;
  })) << readiness().Describe();
  EXPECT_EQ(readiness().status, 200);
  EXPECT_TRUE(svc.Running());
}

// --- User service -------------------------------------------------------------------------

TEST(DrillTest, UserServiceStoppedAndStartedAgain) {
  auto opts = testsupport::TestDbOptions("");
  if (!opts) GTEST_SKIP() << "no test database (PROCURAT_TEST_DB_PORT)";
  const std::string own = "9f1c2a7e4b3d4e6f8a0b1c2d3e4f5a6b";      // user 10001
  const std::string another = "0a1b2c3d4e5f60718293a4b5c6d7e8f9";  // user 10002
  const std::string unavailable = R"({"msg":"user service unavailable","status":"503"})";
  const std::string denied = R"({"msg":"token error","status":"401"})";

  auto users = std::make_unique<StandIn>(USER_SERVICE_STAND_IN);
  const int usersPort = users->Port();
  Service svc(BaseConfig() + CoreDbSections(TestDbAddr()) + PatronSection(usersPort) +
              PropSection(FreePort(), 2) +
              "auth:\n  verify_token: true\n  token_cache_seconds: 0\n");
  ASSERT_GT(svc.Port(), 0) << svc.Output();
  auto sync = [&](const std::string& token) {
    return PostForm(svc.Port(), Route("getsync"),
                    FormBody({{"userid", "10001"}, {"token", token}, {"channelname", "jinzhou"}}));
  };
  auto answersAsUser = [](const Answer& a) {
    return a.answered && a.status == 200 && JsonText(a.body, "status") == "<0>";
  };
  ASSERT_TRUE(answersAsUser(sync(own))) << sync(own).Describe();

  users->Stop();
  std::vector<Answer> down(6);
  {
    std::vector<std::thread> threads;
    for (size_t i = 0; i < down.size(); ++i) {
      threads.emplace_back([&, i] { down[i] = sync(i % 2 ? another : own); });
    }
    for (auto& t : threads) t.join();
  }
  for (const Answer& a : down) {
    EXPECT_EQ(EnvelopeFault(a), "");
    EXPECT_EQ(a.status, 503) << a.Describe();
    EXPECT_EQ(a.body, unavailable);
  }

  users = std::make_unique<StandIn>(USER_SERVICE_STAND_IN,
                                    std::vector<std::string>{"--port", std::to_string(usersPort)});
  // The first request after the restart reopens the connection itself and is answered.
  Answer back = sync(own);
  EXPECT_TRUE(answersAsUser(back)) << back.Describe() << svc.Output();
  Answer wrong = sync(another);
  EXPECT_EQ(wrong.status, 401) << wrong.Describe();
  EXPECT_EQ(wrong.body, denied);
  EXPECT_TRUE(svc.Running());
}

}  // namespace
}  // namespace procurat::drills
