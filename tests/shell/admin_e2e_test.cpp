// The operator endpoint of the running service: its routes apart from the public ones, the
// metrics as requests run (read back by promtool), and readiness following the peers.
// The service binary, the test MariaDB, and the prop server and user service stand-ins.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/strings.h"
#include "db/database.h"
#include "io/http_client.h"
#include "stand_in.h"
#include "support/support.h"

namespace procurat {
namespace {

using testsupport::SpawnProcess;
using namespace std::chrono_literals;

// Ids of this binary: 48900..48999 (partner users and operator users).
constexpr long kLo = 48900, kHi = 48999;
constexpr char kAppId[] = "1001";
constexpr char kAuthKey[] = "admin-e2e-key";
// Each route comes as a concrete path to request and as the pattern that labels its metrics.
// Labelling by pattern keeps the number of series fixed however many ids and versions are
// requested.
const std::string kQvOpenProp = "/new_procuration/qvopenprop/7/3/1.0.2/210000";
const std::string kQvPattern = "/new_procuration/qvopenprop/:app_id/:channel_id/:version/:region";
const std::string kGetSync = "/new_procuration/getsync/7/3/1.0.2/210000";
const std::string kGetSyncPattern = "/new_procuration/getsync/:app_id/:channel_id/:version/:region";

// Operator users the user-service stand-in knows (tokens of 32 characters), each with its
// partner account.
struct Player {
  // The user id is sent as userid and the partner id as wb_userid. Both have to stay within
  // kLo..kHi, or ClearRange would leave their rows behind.
  long user;
  long partner;
  std::string token;
};
const Player kGranted{48901, 48911, "aaaaaaaaaaaaaaaaaaaaaaaaaaa47901"};
const Player kRefused{48902, 48912, "aaaaaaaaaaaaaaaaaaaaaaaaaaa47902"};
const Player kUnknown{48903, 48913, "aaaaaaaaaaaaaaaaaaaaaaaaaaa47903"};

// A database section of the configuration on the test server.
std::string DbSection(const db::PoolOptions& o, const std::string& name,
                      const std::string& schema) {
  return name + ":\n  username: " + o.user + "\n  password: " + o.password + "\n  addr: \"" +
         o.host + ":" + std::to_string(o.port) + "\"\n  db: " + schema + "\n  charset: utf8mb4\n";
}

std::string UsersFile(const std::string& dir) {
  std::string users;
  for (const Player* p : {&kGranted, &kRefused, &kUnknown}) {
    if (!users.empty()) users += ",";
    users += R"({"id":)" + std::to_string(p->user) + R"(,"token":")" + p->token +
             R"(","username":"u)" + std::to_string(p->user) +
             R"(","nick":"n","appid":7,"channelid":3})";
  }
  std::string path = dir + "/users.json";
  testsupport::WriteFile(path, std::string(R"({"app_id":")") + kAppId + R"(","auth_key":")" +
                                   kAuthKey + R"(","users":[)" + users + "]}");
  return path;
}

// Both listeners ask for port 0, so the system picks free ports and the tests have to read them
// from the service's output. The short propServer timeout keeps the silent-server case quick. With
// ratios of 1, five room cards convert to exactly 5.
std::string ServiceConfig(const db::PoolOptions& o, int propPort, int userPort) {
  std::string c = "runmode: release\nport: 0\nadmin:\n  addr: \"127.0.0.1:0\"\nlog:\n  level: 0\n";
  c += DbSection(o, "mysqlext", "procurat_ext") + DbSection(o, "mysqlclub", "procurat_club") +
       DbSection(o, "mysqllog", "procurat_log") +
       DbSection(o, "mysql_jinzhou", "procurat_region_jinzhou");
  c += "patron:\n  ip: 127.0.0.1\n  port: " + std::to_string(userPort) + "\n  app_id: \"" + kAppId +
       "\"\n  auth_key: " + kAuthKey + "\n";
  c += "propServer:\n  addr: 127.0.0.1\n  port: " + std::to_string(propPort) + "\n  timeout: 1\n";
  c += "convert_card:\n  jinzhou: \"1\"\nconvert_ratio:\n  jinzhou: \"1\"\n";
  return c;
}

struct Answer {
  long status = -1;  // -1: no answer
  std::string body;
};

// A failed exchange becomes status -1 instead of an error, so a polling loop can call this while
// the service is starting or stopping and simply sees a status it does not want.
Answer Get(int port, const std::string& path) {
  HttpRequest req;
  req.method = "GET";
  req.url = "http://127.0.0.1:" + std::to_string(port) + path;
  req.timeout = 30s;
  HttpExchange ex = HttpPerform(req);
  if (ex.outcome != HttpExchange::Outcome::Answered) return {};
  return {ex.status, ex.body};
}

// Without fields the form is empty and names no user, which is how the tests get the 401 of the
// public route.
Answer Post(int port, const std::string& path,
            const std::vector<std::pair<std::string, std::string>>& fields = {}) {
  HttpExchange ex = testsupport::PostForm(port, path, testsupport::FormBody(fields));
  if (ex.outcome != HttpExchange::Outcome::Answered) return {};
  return {ex.status, ex.body};
}

// The channel name has to match the conversion keys in ServiceConfig and the region schema that
// PartnerUser fills.
Answer Migrate(int port, const Player& p) {
  return Post(port, kQvOpenProp,
              {{"userid", std::to_string(p.user)},
               {"token", p.token},
               {"channelname", "jinzhou"},
               {"wb_userid", std::to_string(p.partner)},
               {"username", "p"},
               {"avatarurl", "http://img/p.png"}});
}

// The value of one series ("name{labels}" exactly as exposed); -1 when absent.
double Value(const std::string& text, const std::string& series) {
  // The trailing space in the search keeps a name from matching a longer one that starts with it.
  size_t pos = 0;
  while ((pos = text.find(series + " ", pos)) != std::string::npos) {
    // A match counts only at the start of a line. The name also occurs in comment lines, such as
    // "# TYPE procurat_ready gauge", and std::stod would throw on the word that follows it there.
    if (pos == 0 || text[pos - 1] == '\n') return std::stod(text.substr(pos + series.size() + 1));
    pos += series.size();
  }
  return -1;
}

// What promtool says of an exposition; "" when it accepts it.
std::string PromtoolComplaints(const std::string& text) {
  // Each call gets a directory of its own, so no call reads the text of another.
  std::string path = testsupport::MakeTempDir("procurat-admin") + "/metrics.prom";
  testsupport::WriteFile(path, text);
  // Standard error is folded into the pipe because popen passes on standard output alone, and the
  // complaints would otherwise be missing from the failure message.
  std::string cmd = "promtool check metrics < " + path + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return "cannot run promtool";
  std::string out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // pclose returns a wait status, not an exit code, so it is unpacked first. Output is read to its
  // end before this, or promtool could be cut off while writing.
  int status = ::pclose(p);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "" : "promtool: " + out;
}

class AdminEndpointTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto opts = testsupport::TestDbOptions("");
    // With base_ left null, SetUp skips each test, and nothing is started.
    if (!opts) return;
    base_ = new db::PoolOptions(*opts);
    dir_ = new std::string(testsupport::MakeTempDir("procurat-admin-e2e"));
    // A failed start is kept as text and reported by SetUp, so each test fails with the actual
    // cause.
    try {
      prop_ = new prop::testing::PropStandIn();
      users_ =
          new testsupport::StandIn(testsupport::BinaryPath("tools/devstack/devstack_user_service"),
                                   {"--users", UsersFile(*dir_)});
      StartService();
    } catch (const std::exception& e) {
      *fault_ = e.what();
    }
  }
  static void StartService() {
    testsupport::WriteFile(*dir_ + "/c.yaml", ServiceConfig(*base_, prop_->Port(), users_->Port()));
    SpawnProcess::Options o;
    o.program = testsupport::BinaryPath("procurat");
    o.args = {"procurat", "--config", *dir_ + "/c.yaml"};
    o.env = {"WEB_TEST=1", "HOME=" + *dir_};
    o.workdir = *dir_;
    service_ = new SpawnProcess(std::move(o));
    static const std::regex listening("listening on :([0-9]+)");
    static const std::regex admin("admin endpoint on 127\\.0\\.0\\.1:([0-9]+)");
    // The ports are parsed from standard output as it grows. The admin line ends the wait, so the
    // listening line has to be there by then; SetUp asserts both. The wait also ends when the
    // process has exited, so a failed start does not use up the whole timeout.
    testsupport::WaitUntil([&] {
      std::smatch m;
      std::string out = service_->Stdout();
      if (std::regex_search(out, m, listening)) port_ = std::stoi(m[1]);
      if (std::regex_search(out, m, admin)) adminPort_ = std::stoi(m[1]);
      return adminPort_ != 0 || !service_->Running();
    });
  }
  // The service goes first, so that it does not see its peers vanish while it is still running.
  // Deleting null pointers is harmless when the set-up returned early.
  static void TearDownTestSuite() {
    delete service_;
    delete users_;
    delete prop_;
    delete base_;
    delete dir_;
    service_ = nullptr;
    base_ = nullptr;
  }

  void SetUp() override {
    // The skip has to come before the assertions: without a database both ports are still 0 and
    // the tests would fail instead.
    if (!base_) GTEST_SKIP() << "no test database (PROCURAT_TEST_DB_PORT)";
    ASSERT_EQ(*fault_, "");
    ASSERT_GT(port_, 0) << service_->Stdout() << service_->Stderr();
    ASSERT_GT(adminPort_, 0) << service_->Stdout() << service_->Stderr();
  }

  std::string Output() const { return service_->Stdout() + service_->Stderr(); }

  // A fatal assertion returns only from this helper. The test is marked as failed, but its caller
  // carries on with the next statement.
  void Sql(const std::string& script) { ASSERT_FALSE(testsupport::RunSql(*base_, script)); }
  // Rows are removed by id range, so leftovers of an earlier run go and rows of other tests in the
  // same tables stay. Claims are matched by olduserid alone, so a test's claim needs its partner
  // id within the range.
  void ClearRange() {
    std::string r = " BETWEEN " + std::to_string(kLo) + " AND " + std::to_string(kHi);
    Sql("DELETE FROM procurat_region_jinzhou.`user` WHERE user_id" + r +
        "; DELETE FROM procurat_ext.hld_realtion_member WHERE olduserid" + r + " OR userid" + r +
        "; DELETE FROM procurat_ext.hld_realtion_count WHERE userid" + r +
        "; DELETE FROM procurat_ext.qv_migration_claim WHERE olduserid" + r);
  }
  // Diamonds are 0, so only convert_card takes part in the conversion of this account.
  void PartnerUser(long id, long roomcard) {
    Sql("INSERT INTO procurat_region_jinzhou.`user`(user_id,username,avatarurl,diamond,roomcard,"
        "sex) VALUES (" +
        std::to_string(id) + ",'p','http://img/p.png',0," + std::to_string(roomcard) + ",1)");
  }

  // A fatal assertion needs a void function, so a bad status is recorded here and the body is
  // returned anyway; the lookups in it then give -1.
  std::string Scrape() {
    Answer a = Get(adminPort_, "/metrics");
    EXPECT_EQ(a.status, 200);
    return a.body;
  }

  static db::PoolOptions* base_;
  static std::string* dir_;
  // Created with the variable itself and not in SetUpTestSuite, so it can be read whatever point
  // the set-up reached.
  static inline std::string* fault_ = new std::string();
  static prop::testing::PropStandIn* prop_;
  static testsupport::StandIn* users_;
  static SpawnProcess* service_;
  // The ports stay 0 until the service's output has named them.
  static int port_;
  static int adminPort_;
};

db::PoolOptions* AdminEndpointTest::base_ = nullptr;
std::string* AdminEndpointTest::dir_ = nullptr;
prop::testing::PropStandIn* AdminEndpointTest::prop_ = nullptr;
testsupport::StandIn* AdminEndpointTest::users_ = nullptr;
SpawnProcess* AdminEndpointTest::service_ = nullptr;
int AdminEndpointTest::port_ = 0;
int AdminEndpointTest::adminPort_ = 0;

TEST_F(AdminEndpointTest, EachPortServesOnlyItsOwnRoutes) {
  struct Case {
    bool admin;
    const char* method;
    std::string path;
    long status;
  };
  // A known path with the wrong method answers 404, not 405, as POST /metrics shows. /readyz on
  // the operator port is left out of the table because its answer depends on the peers; it is
  // polled below.
  const Case cases[] = {
      {true, "GET", "/healthz", 200},  {true, "GET", "/metrics", 200},
      {true, "POST", "/metrics", 404}, {true, "POST", kGetSync, 404},
      {true, "GET", "/nowhere", 404},  {false, "GET", "/healthz", 404},
      {false, "GET", "/readyz", 404},  {false, "GET", "/metrics", 404},
      {false, "POST", kGetSync, 401},  // the public route is there: no user in the form
  };
  for (const auto& c : cases) {
    SCOPED_TRACE((c.admin ? "admin " : "public ") + std::string(c.method) + " " + c.path);
    int port = c.admin ? adminPort_ : port_;
    Answer a = std::string(c.method) == "GET" ? Get(port, c.path) : Post(port, c.path);
    EXPECT_EQ(a.status, c.status) << a.body;
  }
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Get(adminPort_, "/readyz").status == 200; }))
      << Get(adminPort_, "/readyz").body;
  EXPECT_EQ(Get(adminPort_, "/readyz").body, R"({"ready":true,"down":[]})");
}

TEST_F(AdminEndpointTest, MetricsMoveWithRequestsAndStayWellFormed) {
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) GTEST_SKIP() << "no promtool";
  ClearRange();
  // Each account gets five room cards, so that each migration has something to convert and reaches
  // the prop server.
  for (const Player* p : {&kGranted, &kRefused, &kUnknown}) PartnerUser(p->partner, 5);
  ASSERT_EQ(prop_->Command("code default 0"), "ok");
  ASSERT_EQ(prop_->Command("code user " + std::to_string(kRefused.user) + " 3"), "ok");

  // The baseline is taken before any traffic, since earlier tests may already have moved the
  // counters of the shared service.
  const std::string before = Scrape();
  ASSERT_EQ(PromtoolComplaints(before), "") << before;

  // Requests run on another thread while this one scrapes.
  constexpr int kNoUser = 20;
  std::atomic<bool> done{false};
  // Filled by the traffic thread alone and read only after the join, so it needs no lock.
  std::vector<Answer> migrations;
  std::thread traffic([&] {
    for (int i = 0; i < kNoUser; ++i) {
      Post(port_, kGetSync);
      Post(port_, "/nowhere");
    }
    migrations.push_back(Migrate(port_, kGranted));
    migrations.push_back(Migrate(port_, kGranted));  // the token is known now
    migrations.push_back(Migrate(port_, kRefused));
    prop_->Command("silent on");
    migrations.push_back(Migrate(port_, kUnknown));
    prop_->Command("silent off");
    done = true;
  });
  int scrapes = 0;
  std::string complaints;
  // At least three scrapes are made even if the traffic ends early. The first complaint is kept,
  // so a later clean scrape cannot hide it.
  while (!done || scrapes < 3) {
    std::string text = Scrape();
    if (complaints.empty()) complaints = PromtoolComplaints(text);
    ++scrapes;
  }
  // The join comes before the assertions: leaving the test with a joinable thread would end the
  // process.
  traffic.join();
  EXPECT_EQ(complaints, "");
  ASSERT_EQ(migrations.size(), 4u);
  // A refused or unknown grant is still HTTP 200; the outcome is told in the body.
  for (const auto& m : migrations) EXPECT_EQ(m.status, 200) << m.body << Output();

  const std::string after = Scrape();
  EXPECT_EQ(PromtoolComplaints(after), "") << after;
  // A series missing from the baseline counts as 0, not as the -1 that Value returns, so one that
  // appears with 20 gives 20 and not 21. Missing afterwards is a failure.
  auto delta = [&](const std::string& series) {
    double a = Value(after, series);
    EXPECT_GE(a, 0) << series << " missing\n" << after;
    return a - std::max(0.0, Value(before, series));
  };
  struct Moved {
    std::string series;
    double by;  // at least
  };
  // The four migrations use three tokens, so there are three cache misses, each with one call to
  // the user service, and one hit for the repeated player. The loop adds 20 answers of 401 and 20
  // unmatched paths.
  const Moved moved[] = {
      {"procurat_http_requests_total{route=\"" + kGetSyncPattern + "\",status=\"401\"}", kNoUser},
      {"procurat_http_requests_total{route=\"unmatched\",status=\"404\"}", kNoUser},
      {"procurat_http_requests_total{route=\"" + kQvPattern + "\",status=\"200\"}", 4},
      {"procurat_http_request_duration_seconds_count{route=\"" + kGetSyncPattern + "\"}", kNoUser},
      {"procurat_http_request_duration_seconds_bucket{route=\"" + kQvPattern + "\",le=\"+Inf\"}",
       4},
      {"procurat_grants_total{outcome=\"granted\"}", 1},
      {"procurat_grants_total{outcome=\"refused\"}", 1},
      {"procurat_grants_total{outcome=\"unknown\"}", 1},
      {"procurat_prop_operations_total{code=\"0\"}", 1},
      {"procurat_prop_operations_total{code=\"3\"}", 1},
      {"procurat_prop_operations_total{code=\"-1\"}", 1},
      {"procurat_token_cache_misses_total", 3},
      {"procurat_token_cache_hits_total", 1},
      {"procurat_user_service_calls_total", 3},
  };
  for (const auto& m : moved) EXPECT_GE(delta(m.series), m.by) << m.series;
  // The same partner account is never granted twice: the repeat made no prop operation.
  EXPECT_EQ(delta("procurat_grants_total{outcome=\"granted\"}"), 1);

  // These need only be present, and 0 is enough: a series has to be exposed before its first
  // event. An absent one reads as -1 and fails.
  const std::string present[] = {
      "procurat_user_service_calls_failed_total",
      "procurat_user_service_calls_in_flight",
      "procurat_prop_pending_operations",
      "procurat_prop_reconnections_total",
      "procurat_prop_connected",
      "procurat_db_pool_open_connections{pool=\"mysqlext\"}",
      "procurat_db_pool_idle_connections{pool=\"mysqlext\"}",
      "procurat_db_pool_waiting_callers{pool=\"mysqlext\"}",
      "procurat_db_pool_open_connections{pool=\"mysql_jinzhou\"}",
      "procurat_migration_claims{state=\"in_progress\"}",
      "procurat_migration_claims{state=\"grant_sent\"}",
      "procurat_migration_claims{state=\"granted\"}",
      "procurat_migration_claims{state=\"refused\"}",
      "procurat_migration_claims{state=\"unknown\"}",
      "procurat_migration_claims{state=\"done\"}",
      "procurat_migration_claims_refresh_ok",
      "procurat_peer_requests_total{peer=\"club_api\",outcome=\"ok\"}",
      "procurat_peer_requests_total{peer=\"partner_api\",outcome=\"timeout\"}",
      "procurat_peer_request_duration_seconds_count{peer=\"club_api\"}",
      "procurat_db_statement_errors_total{pool=\"mysqlext\",kind=\"connection\"}",
      "procurat_dependency_up{dependency=\"database\"}",
      "procurat_ready",
      "process_resident_memory_bytes",
      "process_virtual_memory_bytes",
  };
  for (const auto& series : present) EXPECT_GE(Value(after, series), 0) << series << "\n" << after;
  EXPECT_GE(Value(after, "procurat_user_service_calls_in_flight_max"), 1);
  EXPECT_EQ(Value(after, "procurat_prop_connected"), 1);
  EXPECT_GE(Value(after, "procurat_db_pool_open_connections{pool=\"mysqlext\"}"), 1);
  EXPECT_NE(after.find("\nprocurat_build_info{revision=\""), std::string::npos) << after;
  EXPECT_GT(Value(after, "procurat_start_time_seconds"), 1.7e9);
  EXPECT_GE(delta("procurat_db_statement_duration_seconds_count{pool=\"mysqlext\"}"), 4);
  // Every migration answered an envelope, whatever its status.
  double answered = 0;
  // The statuses are added up because only the total is fixed: four migrations give four answers.
  // Each reading is raised to at least 0, so a status that never occurred does not subtract 1.
  for (const char* status : {"0", "100", "119", "120", "other"}) {
    answered +=
        std::max(0.0, Value(after, std::string("procurat_answers_total{route=\"qvopenprop\""
                                               ",status=\"") +
                                       status + "\"}")) -
        std::max(0.0, Value(before, std::string("procurat_answers_total{route=\"qvopenprop\""
                                                ",status=\"") +
                                        status + "\"}"));
  }
  EXPECT_EQ(answered, 4) << after;
  EXPECT_GT(Value(after, "process_cpu_seconds_total"), 0);
  // Standard input, output and error already make three, and the listening sockets come on top.
  EXPECT_GT(Value(after, "process_open_fds"), 3);
  EXPECT_GE(Value(after, "process_max_fds"), Value(after, "process_open_fds"));
  // Compared for equality, so both series have to expose the same start time and not two separate
  // clock readings.
  EXPECT_EQ(Value(after, "process_start_time_seconds"),
            Value(after, "procurat_start_time_seconds"));
  // Scrapes of the operator endpoint are not among the service's requests.
  EXPECT_EQ(after.find("route=\"/metrics\""), std::string::npos) << after;
}

// The claims gauge is counted in the background on a connection of its own; a grant_sent
// claim whose lease is over has lost its sender and counts as unknown.
TEST_F(AdminEndpointTest, ClaimsCountedOffTheScrapeWithExpiredSendsAsUnknown) {
  ClearRange();
  // The lease argument is a piece of SQL placed after NOW(3), as in "NOW(3) - INTERVAL 1 MINUTE",
  // so expiry is judged by the database clock. The userid of 1 lies outside the range, but the
  // partner id lets ClearRange find the row.
  auto claim = [&](long partner, const char* state, const char* lease) {
    Sql("INSERT INTO procurat_ext.qv_migration_claim (channelname, olduserid, userid, state, "
        "owner, lease_until, created_at, updated_at) VALUES ('jinzhou', " +
        std::to_string(partner) + ", 1, '" + state + "', 'gone:1', NOW(3) " + lease +
        ", NOW(3), NOW(3))");
  };
  claim(kLo, "grant_sent", "- INTERVAL 1 MINUTE");    // its sender died: unknown
  claim(kLo + 1, "grant_sent", "+ INTERVAL 1 HOUR");  // still on its way
  claim(kLo + 2, "unknown", "- INTERVAL 1 MINUTE");

  // Other tests may hold claims in the same table: the gauge must match the table as a whole.
  db::PoolOptions o = *base_;
  // The shared options name no schema, while the queries below use the bare table name.
  o.schema = "procurat_ext";
  auto [ext, err] = db::Database::Open(o);
  ASSERT_FALSE(err) << err.Text();
  // The query has to succeed and give one row; -1 stands for no row at all.
  auto inTable = [&](const std::string& where) {
    db::Rows rows;
    EXPECT_FALSE(ext->Query("SELECT COUNT(*) FROM qv_migration_claim WHERE " + where, rows));
    return rows.rows.empty() ? -1.0 : std::stod(*rows.rows[0][0]);
  };
  // The two conditions split grant_sent by its lease, so a claim is counted in exactly one of
  // them. Of the three rows above, two fall under unknown and one under sending.
  const std::string unknown =
      "state = 'unknown' OR (state = 'grant_sent' AND lease_until <= NOW(3))";
  const std::string sending = "state = 'grant_sent' AND lease_until > NOW(3)";
  EXPECT_GE(inTable(unknown), 2);
  EXPECT_GE(inTable(sending), 1);
  std::string text;
  // The gauge lags behind the table until the next background count, so the comparison is
  // repeated. The table is counted anew on each try, because other tests may change it and leases
  // can run out meanwhile.
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        text = Scrape();
        return Value(text, "procurat_migration_claims_refresh_ok") == 1 &&
               Value(text, "procurat_migration_claims{state=\"unknown\"}") == inTable(unknown) &&
               Value(text, "procurat_migration_claims{state=\"grant_sent\"}") == inTable(sending);
      },
      60s))
      << text;
  // The claims are taken out again so that they do not show up in the counts of later tests.
  ClearRange();
}

// The shared peers going away does not take this instance out of the balancer (every
// instance would go at once); /readyz?verbose=1 and procurat_dependency_up report them.
TEST_F(AdminEndpointTest, SharedPeersAreReportedWithoutTurningUnready) {
  auto readyz = [&] { return Get(adminPort_, "/readyz"); };
  auto verbose = [&] { return Get(adminPort_, "/readyz?verbose=1").body; };
  // The body is compared as text, so the order of the keys and the lack of spaces are part of the
  // expectation.
  constexpr const char* kAllUp =
      R"({"ready":true,"down":[],"dependencies":{"database":true,"prop":true,"user_service":true}})";
  // Start from a state with all peers up, or the changes below could not be put down to this test.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return verbose() == kAllUp; })) << verbose();
  double reconnections = Value(Scrape(), "procurat_prop_reconnections_total");

  // The prop server goes away, then its successor is reconnected to.
  const int propPort = prop_->Port();
  delete prop_;
  // Cleared at once, because a failed assertion below leaves the test and TearDownTestSuite would
  // then delete the old pointer a second time.
  prop_ = nullptr;
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    return verbose() ==
           R"({"ready":true,"down":[],"dependencies":{"database":true,"prop":false,"user_service":true}})";
  })) << verbose();
  EXPECT_EQ(readyz().status, 200);
  EXPECT_EQ(readyz().body, R"({"ready":true,"down":[]})");
  EXPECT_EQ(Get(adminPort_, "/healthz").status, 200);
  std::string text = Scrape();
  EXPECT_EQ(Value(text, "procurat_prop_connected"), 0) << text;
  EXPECT_EQ(Value(text, "procurat_dependency_up{dependency=\"prop\"}"), 0) << text;
  EXPECT_EQ(Value(text, "procurat_ready"), 1) << text;
  prop_ = new prop::testing::PropStandIn({"--port", std::to_string(propPort)});
  ASSERT_TRUE(testsupport::WaitUntil([&] { return verbose() == kAllUp; }, 60s))
      << verbose() << Output();
  // Exactly one more: the attempts made while the server was away must not be counted as
  // reconnections.
  EXPECT_EQ(Value(Scrape(), "procurat_prop_reconnections_total"), reconnections + 1);

  // The same for the user service.
  const int userPort = users_->Port();
  // Stopped but not yet deleted, so users_ stays valid for the tear-down if the next assertion
  // leaves the test.
  users_->Stop();
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    return verbose() ==
           R"({"ready":true,"down":[],"dependencies":{"database":true,"prop":true,"user_service":false}})";
  })) << verbose();
  EXPECT_EQ(readyz().status, 200);
  EXPECT_EQ(Value(Scrape(), "procurat_dependency_up{dependency=\"user_service\"}"), 0);
  delete users_;
  // The same users file and the same port are given again, so the running service finds its peer
  // without a new configuration.
  users_ =
      new testsupport::StandIn(testsupport::BinaryPath("tools/devstack/devstack_user_service"),
                               {"--users", UsersFile(*dir_), "--port", std::to_string(userPort)});
  ASSERT_TRUE(testsupport::WaitUntil([&] { return verbose() == kAllUp; })) << verbose();
}

// On SIGTERM /readyz turns 503 at once while the service port goes on answering for the
// drain (default 5 s); then the stop proceeds and the process ends with status 0.
TEST_F(AdminEndpointTest, StopDrainsBehindAnUnreadyAnswer) {
  const std::string dir = testsupport::MakeTempDir("procurat-admin-drain");
  testsupport::WriteFile(dir + "/c.yaml", ServiceConfig(*base_, prop_->Port(), users_->Port()));
  SpawnProcess::Options o;
  o.program = testsupport::BinaryPath("procurat");
  o.args = {"procurat", "--config", dir + "/c.yaml"};
  o.env = {"WEB_TEST=1", "HOME=" + dir};
  o.workdir = dir;
  SpawnProcess service(std::move(o));
  int port = 0, admin = 0;
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    static const std::regex listening("listening on :([0-9]+)");
    static const std::regex adminAt("admin endpoint on 127\\.0\\.0\\.1:([0-9]+)");
    std::smatch m;
    std::string out = service.Stdout();
    if (std::regex_search(out, m, listening)) port = std::stoi(m[1]);
    if (std::regex_search(out, m, adminAt)) admin = std::stoi(m[1]);
    return admin != 0;
  })) << service.Stdout()
      << service.Stderr();
  // Readiness is awaited first; otherwise a 503 from the start-up could be taken for the effect of
  // the signal.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Get(admin, "/readyz").status == 200; }));

  ASSERT_TRUE(service.Signal(SIGTERM));
  // This and the two checks after it have to fit into the drain, since both ports close
  // afterwards. A refused connection reads as -1 and would not pass for the 503.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Get(admin, "/readyz").status == 503; }));
  EXPECT_EQ(Get(admin, "/readyz").body, R"({"ready":false,"down":["stopping"]})");
  // Still serving: the public route answers (401: no user in the form).
  EXPECT_EQ(Post(port, kGetSync).status, 401);
  // The limit leaves room for the drain of 5 s and the closing steps after it. No value means that
  // the process was still running at the end of the wait.
  auto status = service.Wait(60s);
  ASSERT_TRUE(status.has_value()) << service.Stderr();
  EXPECT_EQ(*status, 0) << service.Stderr();
  // The message shows that the drain took its default length, as ServiceConfig sets none. It is
  // looked for on standard error, while the port lines were read from standard output.
  EXPECT_NE(service.Stderr().find("stop: not ready, draining for 5s"), std::string::npos)
      << service.Stderr();
  EXPECT_NE(service.Stderr().find("server close db redis..."), std::string::npos);
}

}  // namespace
}  // namespace procurat
