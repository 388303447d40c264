#pragma once
// The prop migration route's shared fixture: the service binary over HTTP on loopback, the
// prop server, club API and user service stand-ins, and the database they share, either one
// MariaDB server or the nodes of a Galera cluster (each service instance on a node of its
// own). The scenarios that must hold on both live here once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/strings.h"
#include "db/database.h"
#include "fault/failpoint.h"
#include "io/http_client.h"
#include "stand_in.h"
#include "support/peer_requests.h"
#include "support/support.h"

namespace procurat::qvtest {

using ::testing::HasSubstr;
using testsupport::SpawnProcess;
using namespace std::chrono_literals;

// Ids of this binary: 46000..46999 (partner users, operator users, clubs).
inline constexpr long kLo = 46000, kHi = 46999;
inline const std::vector<std::string> kRegions = {"jinzhou", "faku", "panjin", "yixian", "huludao"};
inline constexpr char kRoute[] = "/new_procuration/qvopenprop/7/3/1.0.2/210000";

using Fields = std::vector<std::pair<std::string, std::string>>;

inline std::string Env(const char* k, const char* d) {
  const char* v = std::getenv(k);
  return v ? v : d;
}

// `addr` is "host:port"; `extra` more keys of the section, each "  key: value\n".
inline std::string DbSection(const std::string& name, const std::string& schema,
                             const std::string& addr, const std::string& extra) {
  return name + ":\n  username: " + Env("PROCURAT_TEST_DB_USER", "procurat") +
         "\n  password: " + Env("PROCURAT_TEST_DB_PASSWORD", "procurat") + "\n  addr: \"" + addr +
         "\"\n  db: " + schema + "\n  charset: utf8mb4\n" + extra;
}

// The per-channel settings the cases rely on:
//   jinzhou  no signing; 1.5 per room card, 0.25 per diamond
//   faku     sign-open is the text "off"; room-card ratio unquoted 0.5 (reads 0); 2
//   anshan   sign-open is the text "true" (on), no key
//   diaobingshan  sign-open left blank (on), no key
//   panjin   signed with k-panjin; 1 and 1
//   yixian   signing on without a key
//   huludao  diamond ratio "Inf"
//   hejibao  a partner database looser than ours (NULLs, numbers as text); 1 per room card
inline constexpr char kLooseSchema[] = "procurat_qv_loose";
inline std::string ServiceConfig(int propPort, int clubPort, int userPort, const std::string& addr,
                                 const std::string& dbExtra) {
  std::string c = "runmode: release\nport: 0\nlog:\n  level: 0\n";
  auto section = [&](const std::string& name, const std::string& schema) {
    return DbSection(name, schema, addr, dbExtra);
  };
  c += section("mysqlext", "procurat_ext") + section("mysqlclub", "procurat_club") +
       section("mysqllog", "procurat_log");
  for (const auto& r : kRegions) c += section("mysql_" + r, "procurat_region_" + r);
  c += section("mysql_hejibao", kLooseSchema);
  c += "patron:\n  ip: 127.0.0.1\n  port: " + std::to_string(userPort) +
       "\n  app_id: \"1001\"\n  auth_key: devstack-patron-key\n";
  c += "propServer:\n  addr: 127.0.0.1\n  port: " + std::to_string(propPort) + "\n  timeout: 1\n";
  c += "club_api:\n  base_url: \"http://127.0.0.1:" + std::to_string(clubPort) + "/\"\n";
  c += "auth:\n  verify_token: false\n";
  c += "sign-key:\n  panjin: k-panjin\n";
  c += "sign-open:\n  panjin: true\n  yixian: true\n  faku: \"off\"\n  anshan: \"true\"\n  "
       "diaobingshan:\n";
  c += "convert_card:\n  jinzhou: \"1.5\"\n  faku: 0.5\n  panjin: \"1\"\n  huludao: \"1\"\n  "
       "hejibao: \"1\"\n";
  c += "convert_ratio:\n  jinzhou: \"0.25\"\n  faku: \"2\"\n  panjin: \"1\"\n  huludao: \"Inf\"\n";
  // Short leases: a claim left by a killed process is taken over within one request's wait.
  // Club calls end within them; a verdict waits out the slowest prop answer of the cases.
  c += "http:\n  timeout: 2\n";
  c += "migration:\n  claim_lease_ms: 3000\n  claim_poll_ms: 50\n  resolve_margin_ms: 60000\n";
  return c;
}

// One running service binary.
class Service : public testsupport::ServiceProcess {
 public:
  explicit Service(const std::string& config)
      : ServiceProcess(testsupport::MakeTempDir("procurat-qv"), config) {}
};

// The answer body, or "<no answer: ...>".
inline std::string Post(int port, const Fields& fields, const std::string& target = kRoute) {
  HttpExchange ex = testsupport::PostForm(port, target, testsupport::FormBody(fields));
  if (ex.outcome != HttpExchange::Outcome::Answered) return "<no answer: " + ex.error.Text() + ">";
  if (ex.status != 200) return "<status " + std::to_string(ex.status) + ": " + ex.body + ">";
  return ex.body;
}

inline std::string Envelope(int status, const std::string& msg, const std::string& odata = "null",
                            const std::string& xdata = "null", const std::string& data = "null") {
  return R"({"status":)" + std::to_string(status) + R"(,"msg":")" + msg + R"(","odata":)" + odata +
         R"(,"xdata":)" + xdata + R"(,"data":)" + data + R"(,"syncdata":null})";
}
inline const std::string kDone = Envelope(0, "done");

// Where the database is: the fixture's own statements and the club API stand-in go to `base`;
// service instance i to `addrs[i]` ("host:port"), with `dbExtra` in each of its database
// sections. On a cluster every read of the fixture waits for the node to apply every earlier
// commit, and every write of the fixture has reached the service instances' nodes before the
// next step.
struct Placement {
  db::PoolOptions base;
  std::vector<std::string> addrs;
  bool cluster = false;
  std::string dbExtra;
};

class QvRouteFixture : public ::testing::Test {
 protected:
  static void Start(const Placement& p) {
    base_ = new db::PoolOptions(p.base);
    placement_ = new Placement(p);
    try {
      StartPeers(p.base);
    } catch (const std::exception& e) {
      *setupFault_ = e.what();
    }
  }
  static void StartPeers(const db::PoolOptions& o) {
    db::PoolOptions ext = o;
    ext.schema = "procurat_ext";
    auto [db, err] = db::Database::Open(ext);
    if (err) throw std::runtime_error(err.Text());
    db_ = db;
    // The cases share one id range; ctest runs each in a process of its own, perhaps side by
    // side, so they take turns.
    turn_ = db_->Acquire().first.release();
    db::Rows rows;
    if (!turn_ || turn_->QueryParams("SELECT GET_LOCK('procurat.test.qv_route', 900)", {}, rows)) {
      throw std::runtime_error("cannot take the test's turn");
    }
    prop_ = new prop::testing::PropStandIn();
    club_ = new testsupport::StandIn(
        CLUB_API_STAND_IN,
        {"--db-host", o.host.empty() ? "127.0.0.1" : o.host, "--db-port", std::to_string(o.port),
         "--db-user", o.user, "--db-password", o.password, "--db-schema", "procurat_club"});
    users_ = new testsupport::StandIn(USER_SERVICE_STAND_IN);
    std::string loose = kLooseSchema;
    if (Error e = testsupport::RunSql(
            o, "CREATE DATABASE IF NOT EXISTS " + loose + "; CREATE TABLE IF NOT EXISTS " + loose +
                   ".`user` (user_id BIGINT NOT NULL PRIMARY KEY, username VARCHAR(255), "
                   "avatarurl VARCHAR(1024), diamond VARCHAR(32), roomcard VARCHAR(32), sex "
                   "INT); CREATE TABLE IF NOT EXISTS " +
                   loose + ".club LIKE procurat_region_jinzhou.club; CREATE TABLE IF NOT EXISTS " +
                   loose + ".club_member LIKE procurat_region_jinzhou.club_member")) {
      throw std::runtime_error(e.Text());
    }
    service_ = new Service(ConfigFor(0));
  }
  // The configuration of service instance i, with `dbExtra` added to its database sections.
  static std::string ConfigFor(size_t i, const std::string& dbExtra = "") {
    return ServiceConfig(prop_->Port(), club_->Port(), users_->Port(),
                         placement_->addrs.at(i % placement_->addrs.size()),
                         placement_->dbExtra + dbExtra);
  }
  static void TearDownTestSuite() {
    delete service_;
    delete users_;
    delete club_;
    delete prop_;
    delete placement_;
    delete base_;
    if (turn_) {
      db::Rows rows;
      turn_->QueryParams("SELECT RELEASE_LOCK('procurat.test.qv_route')", {}, rows);
      delete turn_;
      turn_ = nullptr;
    }
    db_.reset();
    service_ = nullptr;
  }

  void SetUp() override {
    if (!base_) GTEST_SKIP() << "no test database";
    ASSERT_EQ(*setupFault_, "");
    ASSERT_GT(service_->Port(), 0) << service_->Output();
    ClearRange();
    ClubControl("/_reset", "");
    ASSERT_EQ(prop_->Command("code default 0"), "ok");
    ASSERT_EQ(prop_->Command("silent off"), "ok");
    ASSERT_EQ(prop_->Command("delay 0"), "ok");
  }

  // --- data ---
  void Sql(const std::string& script) {
    ASSERT_FALSE(testsupport::RunSql(*base_, script));
    if (!placement_->cluster) return;
    for (const auto& addr : placement_->addrs) {
      db::PoolOptions node = *base_;
      node.host = addr.substr(0, addr.rfind(':'));
      node.port = static_cast<unsigned>(std::stoul(addr.substr(addr.rfind(':') + 1)));
      ASSERT_FALSE(testsupport::RunSql(node, "SET SESSION wsrep_sync_wait = 1; SELECT 1"));
    }
  }
  void ClearRange() {
    std::string r = " BETWEEN " + std::to_string(kLo) + " AND " + std::to_string(kHi);
    for (const auto& region : kRegions) {
      std::string s = "procurat_region_" + region;
      Sql("DELETE FROM " + s + ".`user` WHERE user_id" + r + "; DELETE FROM " + s +
          ".club WHERE creater" + r + "; DELETE FROM " + s + ".club_member WHERE club_id" + r);
    }
    Sql("DELETE FROM procurat_ext.hld_realtion_member WHERE olduserid" + r + " OR userid" + r +
        "; DELETE FROM procurat_ext.hld_realtion_club WHERE olduserid" + r +
        "; DELETE FROM procurat_ext.hld_realtion_count WHERE userid" + r +
        "; DELETE FROM procurat_ext.qv_migration_claim WHERE olduserid" + r +
        "; DELETE FROM procurat_club.club_member_friends WHERE game_user_id" + r +
        "; DELETE FROM procurat_club.club_friends WHERE manage_game_user_id" + r + " OR id" + r);
  }
  void PartnerUser(const std::string& channel, long id, long roomcard, long diamond) {
    Sql("INSERT INTO procurat_region_" + channel +
        ".`user`(user_id,username,avatarurl,diamond,roomcard,sex) VALUES (" + std::to_string(id) +
        ",'p" + std::to_string(id) + "','http://img/" + std::to_string(id) + ".png?v=2'," +
        std::to_string(diamond) + "," + std::to_string(roomcard) + ",1)");
  }
  void PartnerClub(const std::string& channel, long clubId, long creater, long card) {
    Sql("INSERT INTO procurat_region_" + channel +
        ".club(club_id,name,card,creater,status) VALUES (" + std::to_string(clubId) + ",'c" +
        std::to_string(clubId) + "'," + std::to_string(card) + "," + std::to_string(creater) +
        ",0)");
  }
  void Relation(const std::string& channel, long partner, long user, int joinflag) {
    Sql("INSERT INTO procurat_ext.hld_realtion_member(olduserid,userid,joinflag,channelname) "
        "VALUES (" +
        std::to_string(partner) + "," + std::to_string(user) + "," + std::to_string(joinflag) +
        ",'" + channel + "')");
  }
  void OperatorClub(long id, long manager) {
    Sql("INSERT INTO procurat_club.club_friends(id,name,manage_game_user_id,`union`) VALUES (" +
        std::to_string(id) + ",'o" + std::to_string(id) + "'," + std::to_string(manager) + ",0)");
  }
  void Membership(long club, long user) {
    Sql("INSERT INTO procurat_club.club_member_friends(club_friends_id,game_user_id,`union`) "
        "VALUES (" +
        std::to_string(club) + "," + std::to_string(user) + ",0)");
  }
  void Pending(const std::string& channel, long member, long newClub, long leader) {
    Sql("INSERT INTO procurat_ext.hld_realtion_club(newclubid,olduserid,group_leader,oldclubid,"
        "channelname) VALUES (" +
        std::to_string(newClub) + "," + std::to_string(member) + "," + std::to_string(leader) +
        ",1,'" + channel + "')");
  }

  static std::string Scalar(const std::string& sql) {
    db::Rows rows;
    Error e;
    if (placement_->cluster) {
      auto [session, err] = db_->Acquire();
      e = err ? err : session->ExecParams("SET SESSION wsrep_sync_wait = 1", {});
      if (!e) e = session->QueryParams(sql, {}, rows);
    } else {
      e = db_->Query(sql, rows);
    }
    EXPECT_FALSE(e) << e.Text();
    if (e || rows.rows.empty()) return "<none>";
    return rows.rows[0][0].value_or("NULL");
  }
  // "rows|joinflag|joined_leaderid|userid" of the relation rows of a partner user.
  static std::string Row(const std::string& channel, long partner) {
    return Scalar(
        "SELECT CONCAT(COUNT(*),'|',COALESCE(MAX(joinflag),''),'|',COALESCE(MAX(joined_leaderid),"
        "''),'|',COALESCE(MAX(userid),'')) FROM hld_realtion_member WHERE channelname='" +
        channel + "' AND olduserid=" + std::to_string(partner));
  }
  static std::string Ids(const std::string& sql) {
    return Scalar("SELECT COALESCE(GROUP_CONCAT(x ORDER BY x),'') FROM (" + sql + ") t");
  }
  static std::string ManagedClubs(long user) {
    return Ids("SELECT id AS x FROM procurat_club.club_friends WHERE manage_game_user_id=" +
               std::to_string(user));
  }
  static std::string Memberships(long user) {
    return Ids(
        "SELECT club_friends_id AS x FROM procurat_club.club_member_friends WHERE "
        "game_user_id=" +
        std::to_string(user));
  }

  // --- peers ---
  static std::string ClubControl(const std::string& path, const std::string& body) {
    return testsupport::StandInControl(club_->Port(), path, body);
  }
  // How many club API requests went to a path ("join" or "createBat").
  static int ClubRequests(const std::string& kind) {
    int n = 0;
    for (const auto& r : testsupport::PeerRequests(club_->Port())) {
      n += r.Target.starts_with("/v0/club/" + kind + "/");
    }
    return n;
  }
  static long PropRequests() { return prop_->Stat("requests"); }
  // "state|userid" of the migration claim of a partner user.
  static std::string Claim(const std::string& channel, long partner) {
    return Scalar(
        "SELECT COALESCE(MAX(CONCAT(state,'|',userid)),'<none>') FROM qv_migration_claim WHERE "
        "channelname='" +
        channel + "' AND olduserid=" + std::to_string(partner));
  }
  static std::string Balance(long user) {
    return prop_->Command("balance " + std::to_string(user));
  }

  static Fields Form(const std::string& channel, long user, long partner) {
    return {{"channelname", channel},
            {"userid", std::to_string(user)},
            {"wb_userid", std::to_string(partner)},
            {"username", "form-name"},
            {"avatarurl", "http://form/a.png"}};
  }
  static std::string Call(const Fields& f) { return Post(service_->Port(), f); }
  // Whether the service has written the text (log entries and diagnostics share its output).
  static bool Logged(const std::string& text) {
    return testsupport::WaitUntil(
        [&] { return service_->Stdout().find(text) != std::string::npos; }, 10s);
  }

  // The jinzhou claim of `partner` reads unknown and the service logged the grant of 6 room
  // cards to `user` for the operators.
  static void ExpectOutcomeUnknown(long user, long partner) {
    const std::string u = std::to_string(user), p = std::to_string(partner);
    EXPECT_EQ(Claim("jinzhou", partner), "unknown|" + u);
    EXPECT_TRUE(Logged("grant outcome unknown: userid:" + u + " channel:jinzhou wb_userid:" + p +
                       " award:map[258:6]"))
        << service_->Stdout();
  }

  // --- scenarios shared by the single server and the cluster ---
  void ConcurrentRequestsGrantOnce();
  void GrantInFlightOfAKilledProcessIsNeverSentAgain();
  void LeaderWhoseRequestEndedAfterClubCreationGetsHisClubOnce();

  inline static db::PoolOptions* base_ = nullptr;
  inline static Placement* placement_ = nullptr;
  inline static std::shared_ptr<db::Database> db_;
  inline static db::Database::Session* turn_ = nullptr;
  inline static prop::testing::PropStandIn* prop_ = nullptr;
  inline static testsupport::StandIn* club_ = nullptr;
  inline static testsupport::StandIn* users_ = nullptr;
  inline static Service* service_ = nullptr;
  inline static std::string* setupFault_ = new std::string();
};

// Twenty identical requests at once from a leader: one grant, one row, his club created
// once, whether one process serves them or two that share the database.
inline void QvRouteFixture::ConcurrentRequestsGrantOnce() {
  Service second(ConfigFor(1));
  ASSERT_GT(second.Port(), 0) << second.Output();
  struct Case {
    const char* name;
    std::vector<int> ports;
    long user, partner;
  };
  const Case cases[] = {
      {"one process", {service_->Port()}, 46131, 46001},
      {"two processes", {service_->Port(), second.Port()}, 46132, 46002},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PartnerUser("jinzhou", c.partner, 3, 10);
    PartnerClub("jinzhou", c.partner + 500, c.partner, 0);
    ClubControl("/_reset", "");
    long before = PropRequests();
    std::vector<std::string> answers(20);
    std::vector<std::thread> threads;
    std::atomic<bool> go{false};
    for (size_t i = 0; i < answers.size(); ++i) {
      threads.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        answers[i] = Post(c.ports[i % c.ports.size()], Form("jinzhou", c.user, c.partner));
      });
    }
    go = true;
    for (auto& t : threads) t.join();
    for (const auto& a : answers) EXPECT_EQ(a, kDone);
    EXPECT_EQ(PropRequests() - before, 1);
    EXPECT_EQ(Balance(c.user), "balance user=" + std::to_string(c.user) + " 258:6");
    EXPECT_EQ(Row("jinzhou", c.partner), "1|1||" + std::to_string(c.user));
    EXPECT_EQ(ClubRequests("createBat"), 1);
    EXPECT_EQ(ManagedClubs(c.user).find(','), std::string::npos) << ManagedClubs(c.user);
    EXPECT_EQ(Claim("jinzhou", c.partner), "done|" + std::to_string(c.user));
  }
}

// The operators' command on the service's configuration; its exit status and output.
inline std::pair<int, std::string> ClaimsCommand(const std::string& config,
                                                 std::vector<std::string> args) {
  SpawnProcess::Options o;
  o.program = PROCURAT_EXE;
  o.args = {"claims", "--config", config};
  o.args.insert(o.args.end(), args.begin(), args.end());
  SpawnProcess p(std::move(o));
  auto status = p.Wait(60s);
  return {status.value_or(-1), p.Stdout() + p.Stderr()};
}

// A process killed while its grant waits for the prop server: the claim remembers that the
// grant went out, so the retry on another instance grants nothing and answers as a grant
// without an answer does. The operator finds it refused on the prop server; one retry grants.
// The killed process and the one that retries are on different database nodes on a cluster.
inline void QvRouteFixture::GrantInFlightOfAKilledProcessIsNeverSentAgain() {
  PartnerUser("jinzhou", 46001, 3, 10);
  // It waits for the prop server's answer longer than the test takes to kill it (and within
  // its lease), so that it dies waiting; an operator's verdict waits longer for it.
  std::string patient = ConfigFor(1);
  patient.replace(patient.find("timeout: 1\n"), 11, "timeout: 2\n");
  patient.replace(patient.find("resolve_margin_ms: 60000"), 24, "resolve_margin_ms: 200000");
  auto doomed = std::make_unique<Service>(patient);
  ASSERT_GT(doomed->Port(), 0) << doomed->Output();
  ASSERT_EQ(prop_->Command("code user 46141 1"), "ok");
  ASSERT_EQ(prop_->Command("silent on"), "ok");
  long before = PropRequests();
  std::thread caller([&] { Post(doomed->Port(), Form("jinzhou", 46141, 46001)); });
  bool sent = testsupport::WaitUntil([&] { return PropRequests() > before; });
  doomed->Kill();
  caller.join();
  ASSERT_TRUE(sent);
  ASSERT_EQ(prop_->Command("silent off"), "ok");
  ASSERT_EQ(prop_->Command("code user 46141 0"), "ok");
  EXPECT_EQ(Claim("jinzhou", 46001), "grant_sent|46141");
  EXPECT_EQ(Row("jinzhou", 46001), "0|||");

  EXPECT_EQ(Call(Form("jinzhou", 46141, 46001)), kDone);
  EXPECT_EQ(PropRequests() - before, 1);
  EXPECT_EQ(Row("jinzhou", 46001), "1|1||46141");
  ExpectOutcomeUnknown(46141, 46001);
  EXPECT_EQ(Call(Form("jinzhou", 46141, 46001)), kDone);
  EXPECT_EQ(PropRequests() - before, 1);

  const std::string config = service_->ConfigPath();
  auto [listed, listOut] = ClaimsCommand(config, {"list", "--state", "unknown"});
  EXPECT_EQ(listed, 0) << listOut;
  EXPECT_THAT(listOut, HasSubstr("jinzhou\t46001\t46141\tunknown\t"));
  EXPECT_THAT(listOut, HasSubstr("\tmap[258:6]\t"));
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* claim;
  };
  const std::string note = "prop log: no 4001 for user 46141 on that day";
  // Its last request has just ended: a frame of it may still be on its way.
  auto [early, earlyOut] =
      ClaimsCommand(config, {"resolve", "jinzhou", "46001", "refused", "--note", note});
  EXPECT_EQ(early, 1) << earlyOut;
  EXPECT_THAT(earlyOut, HasSubstr("is unknown and may still be worked on"));
  EXPECT_THAT(earlyOut, ::testing::ContainsRegex("it can be resolved from 20[0-9-]+ [0-9:.]+\n"));
  EXPECT_EQ(Claim("jinzhou", 46001), "unknown|46141");
  // Quiet for longer than this file's period (lease, prop time-out and margin: 64 s), not for
  // that of the process that sent the grant (its margin was longer: 205 s).
  Sql("UPDATE procurat_ext.qv_migration_claim SET updated_at = updated_at - INTERVAL 100 SECOND, "
      "lease_until = lease_until - INTERVAL 100 SECOND WHERE channelname = 'jinzhou' AND "
      "olduserid = 46001");
  auto [recorded, recordedOut] =
      ClaimsCommand(config, {"resolve", "jinzhou", "46001", "refused", "--note", note});
  EXPECT_EQ(recorded, 1) << recordedOut;
  EXPECT_THAT(recordedOut, HasSubstr("is unknown and may still be worked on"));
  // An hour later.
  Sql("UPDATE procurat_ext.qv_migration_claim SET updated_at = updated_at - INTERVAL 1 HOUR, "
      "lease_until = lease_until - INTERVAL 1 HOUR WHERE channelname = 'jinzhou' AND olduserid = "
      "46001");
  const Case cases[] = {
      {{"resolve", "jinzhou", "46001", "maybe", "--note", note}, 2, "unknown|46141"},
      // Nobody resolves without saying why.
      {{"resolve", "jinzhou", "46001", "refused"}, 2, "unknown|46141"},
      {{"resolve", "jinzhou", "46001", "refused", "--note", " "}, 2, "unknown|46141"},
      {{"resolve", "jinzhou", "46999", "refused", "--note", note}, 1, "unknown|46141"},
      {{"resolve", "jinzhou", "46001", "refused", "--note", note}, 0, "refused|46141"},
      // Resolved once: a second verdict is refused.
      {{"resolve", "jinzhou", "46001", "granted", "--note", "second thoughts"}, 1, "refused|46141"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[3] + " " + c.args[2] + " " + std::to_string(c.args.size()));
    auto [status, out] = ClaimsCommand(config, c.args);
    EXPECT_EQ(status, c.status) << out;
    EXPECT_EQ(Claim("jinzhou", 46001), c.claim);
  }
  // The listing shows who resolved it, when, and the note.
  auto [listedAll, all] = ClaimsCommand(config, {"list", "--state", "refused"});
  EXPECT_EQ(listedAll, 0) << all;
  EXPECT_THAT(all, HasSubstr("\tresolved_by\tresolved_at\tresolved_note\tclubs_sent\tclub_call\n"));
  EXPECT_THAT(all, HasSubstr("jinzhou\t46001\t46141\trefused\toperator\t"));
  const passwd* me = ::getpwuid(::getuid());
  ASSERT_NE(me, nullptr);
  EXPECT_THAT(all, ::testing::ContainsRegex("\t[^\t]*" + std::string(me->pw_name) +
                                            "[^\t]*\t20[0-9-]+ [0-9:.]+\t" + note + "\t\t\n"));
  EXPECT_EQ(Call(Form("jinzhou", 46141, 46001)), kDone);
  EXPECT_EQ(Call(Form("jinzhou", 46141, 46001)), kDone);
  EXPECT_EQ(PropRequests() - before, 2);
  EXPECT_EQ(Balance(46141), "balance user=46141 258:6");
  EXPECT_EQ(Claim("jinzhou", 46001), "done|46141");
}

// A leader's request that ends after the club API answered and before the row is finished:
// killed, or its flag update failing. The retry never asks for clubs again: it finishes the
// row when it sees the club, and leaves the claim to an operator when no club came of it.
// The request that ends early and the retry are on different database nodes on a cluster.
inline void QvRouteFixture::LeaderWhoseRequestEndedAfterClubCreationGetsHisClubOnce() {
  if (!failpoint::kCompiled) GTEST_SKIP() << "fault injection is compiled into Debug builds";
  struct Case {
    const char* fault;
    bool clubRefused;    // the club API created nothing
    const char* answer;  // of the request that ends early
    std::string retry;   // the retry's answer
    size_t clubs;        // managed clubs in the end
    const char* row;
    const char* claim;
  };
  const std::string unknown = Envelope(100, "同步亲友圈失败code：-01");
  const Case cases[] = {
      {"clubs.created=kill", false, "<no answer", kDone, 1, "1|1||46106", "done|46106"},
      {"relation.flag_fails", false, "同步亲友圈失败code：-01", kDone, 1, "1|1||46106",
       "done|46106"},
      {"clubs.created=kill", true, "<no answer", unknown, 0, "1|0||46106", "in_progress|46106"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fault) + (c.clubRefused ? " refused" : ""));
    ClearRange();
    ClubControl("/_reset", "");
    PartnerUser("jinzhou", 46005, 0, 0);
    PartnerClub("jinzhou", 46505, 46005, 0);
    if (c.clubRefused) {
      ClubControl("/_answer",
                  R"({"path":"createBat","times":1,"body":"{\"status\":1,\"msg\":\"x\"}"})");
    }
    ::setenv("PROCURAT_FAILPOINTS", c.fault, 1);
    auto first = std::make_unique<Service>(ConfigFor(1));
    ::unsetenv("PROCURAT_FAILPOINTS");
    ASSERT_GT(first->Port(), 0) << first->Output();
    EXPECT_THAT(Post(first->Port(), Form("jinzhou", 46106, 46005)), HasSubstr(c.answer));
    first.reset();
    EXPECT_EQ(ClubRequests("createBat"), 1);
    EXPECT_EQ(Row("jinzhou", 46005), "1|0||46106");

    EXPECT_EQ(Call(Form("jinzhou", 46106, 46005)), c.retry);
    EXPECT_EQ(ClubRequests("createBat"), 1);
    std::string managed = ManagedClubs(46106);
    EXPECT_EQ(managed.empty() ? 0 : std::count(managed.begin(), managed.end(), ',') + 1,
              static_cast<long>(c.clubs))
        << managed;
    EXPECT_EQ(Row("jinzhou", 46005), c.row);
    EXPECT_EQ(Claim("jinzhou", 46005), c.claim);
    if (c.clubRefused) {
      // Listed for the operators with the clubs seen before the club API was asked.
      auto [listed, out] = ClaimsCommand(service_->ConfigPath(), {"list"});
      EXPECT_EQ(listed, 0) << out;
      EXPECT_THAT(out, ::testing::ContainsRegex("jinzhou\t46005\t46106\tin_progress\t.*\t0\t\n"));
    }
  }
}

}  // namespace procurat::qvtest
