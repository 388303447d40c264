// The prop migration route end to end: the service binary over HTTP on loopback, the real
// MariaDB, and the prop server, club API and user service stand-ins.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/http_client.h"
#include "common/md5.h"
#include "common/strings.h"
#include "db/database.h"
#include "stand_in.h"
#include "support/peer_requests.h"
#include "support/support.h"

namespace procurat {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::SpawnProcess;
using namespace std::chrono_literals;

// Ids of this binary: 46000..46999 (partner users, operator users, clubs).
constexpr long kLo = 46000, kHi = 46999;
const std::vector<std::string> kRegions = {"jinzhou", "faku", "panjin", "yixian", "huludao"};
constexpr char kRoute[] = "/new_procuration/qvopenprop/7/3/1.0.2/210000";

using Fields = std::vector<std::pair<std::string, std::string>>;

std::string Env(const char* k, const char* d) {
  const char* v = std::getenv(k);
  return v ? v : d;
}

std::string DbSection(const std::string& name, const std::string& schema) {
  return name + ":\n  username: " + Env("PROCURAT_TEST_DB_USER", "procurat") +
         "\n  password: " + Env("PROCURAT_TEST_DB_PASSWORD", "procurat") + "\n  addr: \"" +
         Env("PROCURAT_TEST_DB_HOST", "127.0.0.1") + ":" + Env("PROCURAT_TEST_DB_PORT", "3306") +
         "\"\n  db: " + schema + "\n  charset: utf8mb4\n";
}

// The per-channel settings the cases rely on:
//   jinzhou  no signing; 1.5 per room card, 0.25 per diamond
//   faku     sign-open is the text "true" (off); room-card ratio unquoted 0.5 (reads 0); 2
//   panjin   signed with k-panjin; 1 and 1
//   yixian   signing on without a key
//   huludao  diamond ratio "Inf"
//   hejibao  a partner database looser than ours (NULLs, numbers as text); 1 per room card
constexpr char kLooseSchema[] = "procurat_qv_loose";
std::string ServiceConfig(int propPort, int clubPort, int userPort) {
  std::string c = "runmode: release\nport: 0\nlog:\n  level: 0\n";
  c += DbSection("mysqlext", "procurat_ext") + DbSection("mysqlclub", "procurat_club") +
       DbSection("mysqllog", "procurat_log");
  for (const auto& r : kRegions) c += DbSection("mysql_" + r, "procurat_region_" + r);
  c += DbSection("mysql_hejibao", kLooseSchema);
  c += "patron:\n  ip: 127.0.0.1\n  port: " + std::to_string(userPort) +
       "\n  app_id: \"1001\"\n  auth_key: devstack-patron-key\n";
  c += "propServer:\n  addr: 127.0.0.1\n  port: " + std::to_string(propPort) + "\n  timeout: 1\n";
  c += "club_api:\n  base_url: \"http://127.0.0.1:" + std::to_string(clubPort) + "/\"\n";
  c += "auth:\n  verify_token: false\n";
  c += "sign-key:\n  panjin: k-panjin\n";
  c += "sign-open:\n  panjin: true\n  yixian: true\n  faku: \"true\"\n";
  c += "convert_card:\n  jinzhou: \"1.5\"\n  faku: 0.5\n  panjin: \"1\"\n  huludao: \"1\"\n  "
       "hejibao: \"1\"\n";
  c += "convert_ratio:\n  jinzhou: \"0.25\"\n  faku: \"2\"\n  panjin: \"1\"\n  huludao: \"Inf\"\n";
  // Short leases: a claim left by a killed process is taken over within one request's wait.
  c += "migration:\n  claim_lease_ms: 1500\n  claim_poll_ms: 50\n";
  return c;
}

// One running service binary.
class Service {
 public:
  explicit Service(const std::string& config) {
    dir_ = testsupport::MakeTempDir("procurat-qv");
    testsupport::WriteFile(dir_ + "/c.yaml", config);
    SpawnProcess::Options o;
    o.program = PROCURAT_EXE;
    o.args = {"procurat", "--config", dir_ + "/c.yaml"};
    o.env = {"WEB_TEST=1", "HOME=" + dir_};
    o.workdir = dir_;
    proc_ = std::make_unique<SpawnProcess>(std::move(o));
    static const std::regex re("listening on :([0-9]+)");
    testsupport::WaitUntil([&] {
      std::smatch m;
      std::string out = proc_->Stdout();
      if (std::regex_search(out, m, re)) port_ = std::stoi(m[1]);
      return port_ != 0 || !proc_->Running();
    });
    // The prop connection is made at start; wait for it so that no case meets a closed client.
    testsupport::WaitUntil([&] {
      return proc_->Stdout().find("[PropSrv]") != std::string::npos || !proc_->Running();
    });
  }
  int Port() const { return port_; }
  std::string ConfigPath() const { return dir_ + "/c.yaml"; }
  void Kill() {
    proc_->Signal(SIGKILL);
    proc_->Wait(30s);
  }
  std::string Output() const { return proc_->Stdout() + proc_->Stderr(); }
  std::string Stdout() const { return proc_->Stdout(); }

 private:
  std::string dir_;
  std::unique_ptr<SpawnProcess> proc_;
  int port_ = 0;
};

std::string FormBody(const Fields& fields) {
  std::string body;
  for (const auto& [k, v] : fields) {
    if (!body.empty()) body += '&';
    body += QueryEscape(k) + "=" + QueryEscape(v);
  }
  return body;
}

// The answer body, or "<no answer: ...>".
std::string Post(int port, const Fields& fields, const std::string& target = kRoute) {
  std::string body = FormBody(fields);
  HttpRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + target;
  req.body = body;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  req.timeout = 60s;
  HttpExchange ex = HttpPerform(req);
  if (ex.outcome != HttpExchange::Outcome::Answered) return "<no answer: " + ex.error.Text() + ">";
  if (ex.status != 200) return "<status " + std::to_string(ex.status) + ": " + ex.body + ">";
  return ex.body;
}

std::string Envelope(int status, const std::string& msg, const std::string& odata = "null",
                     const std::string& xdata = "null", const std::string& data = "null") {
  return R"({"status":)" + std::to_string(status) + R"(,"msg":")" + msg + R"(","odata":)" + odata +
         R"(,"xdata":)" + xdata + R"(,"data":)" + data + R"(,"syncdata":null})";
}
const std::string kDone = Envelope(0, "done");

class QvOpenPropTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto opts = testsupport::TestDbOptions("");
    if (!opts) return;
    base_ = new db::PoolOptions(*opts);
    try {
      StartPeers(*opts);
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
    config_ = new std::string(ServiceConfig(prop_->Port(), club_->Port(), users_->Port()));
    service_ = new Service(*config_);
  }
  static void TearDownTestSuite() {
    delete service_;
    delete users_;
    delete club_;
    delete prop_;
    delete config_;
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
    if (!base_) GTEST_SKIP() << "no test database (PROCURAT_TEST_DB_PORT)";
    ASSERT_EQ(*setupFault_, "");
    ASSERT_GT(service_->Port(), 0) << service_->Output();
    ClearRange();
    ClubControl("/_reset", "");
    ASSERT_EQ(prop_->Command("code default 0"), "ok");
    ASSERT_EQ(prop_->Command("silent off"), "ok");
  }

  // --- data ---
  void Sql(const std::string& script) { ASSERT_FALSE(testsupport::RunSql(*base_, script)); }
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
    Error e = db_->Query(sql, rows);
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

  static db::PoolOptions* base_;
  static std::shared_ptr<db::Database> db_;
  static db::Database::Session* turn_;
  static prop::testing::PropStandIn* prop_;
  static testsupport::StandIn* club_;
  static testsupport::StandIn* users_;
  static std::string* config_;
  static Service* service_;
  static std::string* setupFault_;
};
db::PoolOptions* QvOpenPropTest::base_ = nullptr;
std::shared_ptr<db::Database> QvOpenPropTest::db_;
db::Database::Session* QvOpenPropTest::turn_ = nullptr;
prop::testing::PropStandIn* QvOpenPropTest::prop_ = nullptr;
testsupport::StandIn* QvOpenPropTest::club_ = nullptr;
testsupport::StandIn* QvOpenPropTest::users_ = nullptr;
std::string* QvOpenPropTest::config_ = nullptr;
Service* QvOpenPropTest::service_ = nullptr;
std::string* QvOpenPropTest::setupFault_ = new std::string();

// --- input checks ---------------------------------------------------------------------

TEST_F(QvOpenPropTest, RequestsThatStopBeforeAnyStep) {
  PartnerUser("jinzhou", 46001, 3, 10);
  struct Case {
    const char* name;
    Fields form;
    std::string answer;
    const char* logged;  // "" when nothing is logged
  };
  const Case cases[] = {
      // Without a channel nothing else counts, not even a valid signature elsewhere.
      {"no channel",
       {{"channelname", ""}, {"userid", "46101"}, {"wb_userid", "46001"}, {"sign", "x"}},
       Envelope(120, "channelname为空"),
       "账号用户同步信息: ,错误: channelname为空"},
      {"no partner user id", {{"channelname", "jinzhou"}, {"userid", "46101"}}, kDone, ""},
      {"unknown partner user", Form("jinzhou", 46101, 46002), Envelope(120, "账号信息错误"),
       "账号用户同步信息错误: ,错误: p_userid：46002账号："},
      // The database would read these as account 46001, the relation row as another id.
      {"partner id with a tail",
       {{"channelname", "jinzhou"}, {"userid", "46101"}, {"wb_userid", "46001x"}},
       Envelope(120, "账号信息错误"),
       "p_userid：46001x账号："},
      {"partner id after a blank",
       {{"channelname", "jinzhou"}, {"userid", "46101"}, {"wb_userid", " 46001"}},
       Envelope(120, "账号信息错误"),
       "p_userid： 46001账号："},
      // Channels are exact: no region is called "Jinzhou".
      {"channel without a region", Form("Jinzhou", 46101, 46001), Envelope(120, "账号信息错误"),
       "p_userid：46001账号："},
      {"signing on without a key", Form("yixian", 46101, 46001), Envelope(120, "签名验证失败"),
       "签名验证失败 failed:%+v url:%s map["},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    long props = PropRequests();
    EXPECT_EQ(Call(c.form), c.answer);
    EXPECT_EQ(PropRequests(), props);
    EXPECT_EQ(ClubRequests("join") + ClubRequests("createBat"), 0);
    if (*c.logged) {
      EXPECT_TRUE(Logged(c.logged)) << service_->Stdout();
    }
  }
  EXPECT_EQ(Row("jinzhou", 46001), "0|||");
  EXPECT_EQ(Row("Jinzhou", 46001), "0|||");
}

TEST_F(QvOpenPropTest, SignaturesCoverTheEncodedFirstValues) {
  // Without "wb_userid" a request that passes the signature check answers done.
  Fields form = {{"channelname", "panjin"},
                 {"userid", "46101"},
                 {"a", "a b+c"},
                 {"b", "x~y.z"},
                 {"c", "é"},
                 {"e", ""},
                 {"r", "first"},
                 {"r", "second"},
                 {"token", "t0k"}};
  const std::string encoded =
      "a=a%20b%2Bc&b=x~y.z&c=%C3%A9&channelname=panjin&e=&r=first&token=t0k&userid=46101";
  auto upper = [](std::string s) {
    for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s;
  };
  const std::string good = Md5Sum(encoded + "&akey=k-panjin");
  struct Case {
    const char* name;
    std::string channel, sign;
    bool passes;
  };
  const Case cases[] = {
      {"lower case", "panjin", good, true},
      {"upper case", "panjin", upper(good), true},
      {"raw values", "panjin",
       Md5Sum("a=a b+c&b=x~y.z&c=é&channelname=panjin&e=&r=first&token=t0k&userid=46101&akey=k-"
              "panjin"),
       false},
      {"second value", "panjin",
       Md5Sum("a=a%20b%2Bc&b=x~y.z&c=%C3%A9&channelname=panjin&e=&r="
              "second&token=t0k&userid=46101&akey=k-panjin"),
       false},
      {"no key", "panjin", Md5Sum(encoded), false},
      {"missing", "panjin", "", false},
      // Signing off: absent, or the text "true".
      {"jinzhou, off", "jinzhou", "anything", true},
      {"faku, text true", "faku", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fields f = form;
    f[0].second = c.channel;
    if (!c.sign.empty()) f.emplace_back("sign", c.sign);
    EXPECT_EQ(Call(f), c.passes ? kDone : Envelope(120, "签名验证失败"));
  }
  // The failure's log line shows the encoded map without the token, and the path.
  EXPECT_TRUE(
      Logged("签名验证失败 failed:%+v url:%s map[a:a%20b%2Bc b:x~y.z c:%C3%A9 "
             "channelname:panjin "
             "e: r:first userid:46101]/new_procuration/qvopenprop/"))
      << service_->Stdout();
  EXPECT_THAT(service_->Stdout(), Not(HasSubstr("token:t0k")));
}

TEST_F(QvOpenPropTest, SignatureFailureLogsTheTargetAsReceived) {
  const std::string target = "/new_procuration/qvopenprop/7/3/1.0.2/21%30000?x=a%2Fb&y=%E4%B8%AD";
  Fields form = {{"channelname", "panjin"}, {"userid", "46101"}, {"sign", "bad"}};
  EXPECT_EQ(Post(service_->Port(), form, target), Envelope(120, "签名验证失败"));
  EXPECT_TRUE(Logged("channelname:panjin sign:bad userid:46101]" + target + "\n"))
      << service_->Stdout();
}

// --- awards ---------------------------------------------------------------------------

TEST_F(QvOpenPropTest, AwardsFromRoomCardsClubCardsAndDiamonds) {
  // A leader in jinzhou: 3 room cards and 2 club cards at 1.5 give 7, 10 diamonds at 0.25
  // give 2. In faku a leader's club cards do not count without room cards of his own:
  // 4 diamonds at 2 give 8. faku's unquoted 0.5 per room card reads as 0, and the operation
  // is sent all the same.
  PartnerUser("jinzhou", 46001, 3, 10);
  PartnerClub("jinzhou", 46501, 46001, 1);
  PartnerClub("jinzhou", 46502, 46001, 1);
  PartnerUser("faku", 46002, 0, 4);
  PartnerClub("faku", 46503, 46002, 5);
  PartnerUser("faku", 46003, 4, 0);
  PartnerUser("jinzhou", 46004, 0, 0);
  struct Case {
    const char* channel;
    long user, partner;
    const char* balance;
    long requests;
  };
  const Case cases[] = {
      {"jinzhou", 46101, 46001, "balance user=46101 258:9", 1},
      {"faku", 46102, 46002, "balance user=46102 258:8", 1},
      {"faku", 46103, 46003, "balance user=46103 258:0", 1},
      // Nothing to convert: no operation, the relation and club steps still run.
      {"jinzhou", 46104, 46004, "balance user=46104", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.partner);
    long before = PropRequests();
    std::string answer = Call(Form(c.channel, c.user, c.partner));
    EXPECT_THAT(answer, HasSubstr(R"("status":0)"));
    EXPECT_EQ(PropRequests() - before, c.requests);
    EXPECT_EQ(Balance(c.user), c.balance);
    EXPECT_EQ(Row(c.channel, c.partner), "1|1||" + std::to_string(c.user));
  }
  EXPECT_THAT(prop_->Command("last"), HasSubstr("user=46103 hall=0 type=sgsyncprop"));
  EXPECT_THAT(prop_->Command("last"), HasSubstr("awards=258:0 "));
}

TEST_F(QvOpenPropTest, PartnerRowReadWholeOrTheAccountIsUnknown) {
  std::string loose = kLooseSchema;
  Sql("DELETE FROM " + loose + ".`user` WHERE user_id BETWEEN 46000 AND 46999; INSERT INTO " +
      loose + ".`user` VALUES (46301,'n','a','abc','3',1),(46302,NULL,NULL,'0','2',1)");
  // A column that does not convert: nothing is granted or written, the holdings stay
  // grantable once the row is mended.
  long before = PropRequests();
  EXPECT_EQ(Call(Form("hejibao", 46401, 46301)), Envelope(120, "账号信息错误"));
  EXPECT_EQ(PropRequests(), before);
  EXPECT_EQ(Row("hejibao", 46301), "0|||");
  EXPECT_TRUE(Logged("p_userid：46301账号：")) << service_->Stdout();
  EXPECT_TRUE(Logged("GetUserData hejibao querySQL ")) << service_->Stdout();

  // No name and no picture: the holdings are granted all the same.
  EXPECT_THAT(Call(Form("hejibao", 46402, 46302)), HasSubstr(R"("status":0)"));
  EXPECT_EQ(PropRequests() - before, 1);
  EXPECT_EQ(Balance(46402), "balance user=46402 258:2");
  EXPECT_EQ(Row("hejibao", 46302), "1|1||46402");
}

// --- existing relation rows -----------------------------------------------------------

TEST_F(QvOpenPropTest, ExistingRowsAreNotGrantedAgain) {
  PartnerUser("jinzhou", 46001, 3, 10);
  PartnerUser("jinzhou", 46002, 3, 10);
  OperatorClub(46901, 46190);
  Pending("jinzhou", 46001, 46901, 46011);
  Pending("jinzhou", 46002, 46901, 46011);
  Relation("jinzhou", 46001, 46101, 0);
  Relation("jinzhou", 46002, 46102, 1);
  long before = PropRequests();

  // joinflag 0: no grant, no second row, the club steps run.
  EXPECT_EQ(Call(Form("jinzhou", 46101, 46001)),
            Envelope(0, "success", "null", "null", R"({"msg":"success","status":0})"));
  EXPECT_EQ(Row("jinzhou", 46001), "1|1||46101");
  EXPECT_EQ(Memberships(46101), "46901");

  // joinflag 1: only "done".
  EXPECT_EQ(Call(Form("jinzhou", 46102, 46002)), kDone);
  EXPECT_EQ(Row("jinzhou", 46002), "1|1||46102");
  EXPECT_EQ(Memberships(46102), "");
  EXPECT_EQ(PropRequests(), before);
  EXPECT_EQ(ClubRequests("join"), 1);
}

// --- leaders --------------------------------------------------------------------------

TEST_F(QvOpenPropTest, LeaderWithoutClubsGetsOneNewClubPerPartnerClubPairedInOrder) {
  PartnerUser("jinzhou", 46001, 0, 0);
  PartnerClub("jinzhou", 46501, 46001, 0);
  PartnerClub("jinzhou", 46502, 46001, 0);
  // A member of each partner club who has not migrated: he waits for the paired new club.
  Sql("INSERT INTO procurat_region_jinzhou.club_member(user_id,club_id,identify,isGray) VALUES "
      "(46021,46501,1,0),(46022,46502,1,0)");
  EXPECT_EQ(Call(Form("jinzhou", 46101, 46001)), kDone);
  std::string created = ManagedClubs(46101);
  auto comma = created.find(',');
  ASSERT_NE(comma, std::string::npos) << created;
  std::string first = created.substr(0, comma), second = created.substr(comma + 1);
  EXPECT_EQ(Ids("SELECT CONCAT(olduserid,'>',newclubid) AS x FROM procurat_ext.hld_realtion_club "
                "WHERE group_leader=46001"),
            "46021>" + first + ",46022>" + second);
  EXPECT_EQ(Scalar("SELECT sync_club_id FROM hld_realtion_member WHERE olduserid=46001"),
            "46501,46502");
  EXPECT_EQ(Scalar("SELECT synccount FROM hld_realtion_count WHERE userid=46101"), "2");
  EXPECT_EQ(Row("jinzhou", 46001), "1|1||46101");
  EXPECT_THAT(ClubControl("/_requests", ""), HasSubstr(R"(friends_num=2\u0026game_user_id=46101)"));
  EXPECT_THAT(ClubControl("/_requests", ""), HasSubstr("username=p46001"));
}

TEST_F(QvOpenPropTest, LeaderClubPlacesAndTheListsLeftToTheCaller) {
  const std::string club = R"({"avatrurl":"http://img/46001.png","id":)";
  auto clubObject = [&](long id) {
    return club + std::to_string(id) + R"(,"name":"c)" + std::to_string(id) + R"(","sex":1})";
  };
  struct Case {
    const char* name;
    std::vector<long> managed;
    std::vector<long> partnerClubs;  // a 0 is a club without id, which does not count
    int created;
    bool lists;
  };
  const Case cases[] = {
      {"one managed, four partner clubs", {46901}, {46501, 46502, 46503, 46504}, 2, true},
      {"three managed, one partner club", {46901, 46902, 46903}, {46501}, 0, true},
      {"three managed, none with an id", {46901, 46902, 46903}, {0}, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearRange();
    ClubControl("/_reset", "");
    PartnerUser("jinzhou", 46001, 0, 0);
    for (long id : c.managed) OperatorClub(id, 46101);
    for (long id : c.partnerClubs) PartnerClub("jinzhou", id, 46001, 0);
    std::string answer = Call(Form("jinzhou", 46101, 46001));
    EXPECT_EQ(ClubRequests("createBat"), c.created ? 1 : 0);
    std::string managed = ManagedClubs(46101);
    std::string odata, xdata = "[" + managed + "]";
    for (long id : c.partnerClubs) odata += (odata.empty() ? "" : ",") + clubObject(id);
    if (c.lists) {
      EXPECT_EQ(answer, Envelope(0, "done", "[" + odata + "]", xdata));
    } else {
      EXPECT_EQ(answer, kDone);
    }
    EXPECT_EQ(std::count(managed.begin(), managed.end(), ',') + 1,
              static_cast<long>(c.managed.size()) + c.created);
    // Nothing was paired: the partner clubs stay unmigrated.
    EXPECT_EQ(Scalar("SELECT sync_club_id FROM hld_realtion_member WHERE olduserid=46001"), "");
    EXPECT_EQ(Row("jinzhou", 46001), "1|1||46101");
  }
}

TEST_F(QvOpenPropTest, FailedClubCreationKeepsItsMessageAndFinishesTheRow) {
  PartnerUser("jinzhou", 46001, 0, 0);
  PartnerClub("jinzhou", 46501, 46001, 0);
  ClubControl("/_answer",
              R"({"path":"createBat","times":1,"body":"{\"status\":1,\"msg\":\"建圈失败\"}"})");
  EXPECT_EQ(Call(Form("jinzhou", 46101, 46001)), Envelope(0, "建圈失败"));
  EXPECT_EQ(ManagedClubs(46101), "");
  EXPECT_EQ(Row("jinzhou", 46001), "1|1||46101");
}

// --- members --------------------------------------------------------------------------

TEST_F(QvOpenPropTest, MemberJoinsPendingClubsUpToFiveMemberships) {
  PartnerUser("jinzhou", 46001, 0, 0);
  for (long id = 46901; id <= 46909; ++id) OperatorClub(id, 46190);
  // Four pending joins from four leaders (and one without a club, skipped).
  Pending("jinzhou", 46001, 0, 46010);
  for (long k = 1; k <= 4; ++k) Pending("jinzhou", 46001, 46900 + k, 46010 + k);
  struct Case {
    const char* name;
    std::vector<long> memberOf;
    std::string joined;
    int joins;
    std::string answer;
  };
  const std::string ok = Envelope(0, "success", "null", "null", R"({"msg":"success","status":0})");
  const Case cases[] = {
      {"three memberships: two places",
       {46907, 46908, 46909},
       "46901,46902,46907,46908,46909",
       2,
       ok},
      {"five memberships: none",
       {46905, 46906, 46907, 46908, 46909},
       "46905,46906,46907,46908,46909",
       0,
       kDone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sql("DELETE FROM procurat_club.club_member_friends WHERE game_user_id=46101; DELETE FROM "
        "procurat_ext.hld_realtion_member WHERE olduserid=46001");
    ClubControl("/_reset", "");
    for (long club : c.memberOf) Membership(club, 46101);
    EXPECT_EQ(Call(Form("jinzhou", 46101, 46001)), c.answer);
    EXPECT_EQ(Memberships(46101), c.joined);
    EXPECT_EQ(ClubRequests("join"), c.joins);
    EXPECT_EQ(Row("jinzhou", 46001), "1|1||46101");
  }
  // Only the leaders of the clubs joined were noted on the way.
  EXPECT_THAT(service_->Stdout(), HasSubstr(" 46011,46012 2"));
}

TEST_F(QvOpenPropTest, MemberWhoseJoinsAllFailHearsTheLastMessage) {
  PartnerUser("jinzhou", 46001, 0, 0);
  OperatorClub(46901, 46190);
  OperatorClub(46902, 46190);
  Pending("jinzhou", 46001, 46901, 46011);
  Pending("jinzhou", 46001, 46902, 46012);
  ClubControl("/_answer", R"({"path":"join","times":0,"body":"{\"status\":1,\"msg\":\"满员\"}"})");
  EXPECT_EQ(Call(Form("jinzhou", 46101, 46001)), Envelope(0, "满员"));
  EXPECT_EQ(ClubRequests("join"), 2);
  EXPECT_EQ(Row("jinzhou", 46001), "1|1||46101");
}

// --- no lost and no doubled grants ----------------------------------------------------

TEST_F(QvOpenPropTest, RefusedGrantWritesNoRowAndTheRetryGrantsOnce) {
  PartnerUser("jinzhou", 46001, 3, 10);  // no clubs: 3 room cards at 1.5 and 2 from diamonds
  ASSERT_EQ(prop_->Command("code user 46111 1"), "ok");
  EXPECT_EQ(Call(Form("jinzhou", 46111, 46001)), Envelope(100, "同步道具失败code：-02"));
  EXPECT_EQ(Row("jinzhou", 46001), "0|||");
  EXPECT_EQ(Balance(46111), "balance user=46111 258:0");
  EXPECT_TRUE(Logged("同步道具失败[46111] type:sgsyncprop award:map[258:6]")) << service_->Stdout();
  EXPECT_EQ(Claim("jinzhou", 46001), "refused|46111");

  ASSERT_EQ(prop_->Command("code user 46111 0"), "ok");
  long before = PropRequests();
  EXPECT_EQ(Call(Form("jinzhou", 46111, 46001)), kDone);
  EXPECT_EQ(Call(Form("jinzhou", 46111, 46001)), kDone);
  EXPECT_EQ(PropRequests() - before, 1);
  EXPECT_EQ(Balance(46111), "balance user=46111 258:6");
  EXPECT_EQ(Row("jinzhou", 46001), "1|1||46111");
  EXPECT_EQ(Claim("jinzhou", 46001), "done|46111");
}

TEST_F(QvOpenPropTest, UnansweredGrantWritesTheRowAndAReconciliationLine) {
  PartnerUser("jinzhou", 46001, 3, 10);
  ASSERT_EQ(prop_->Command("silent on"), "ok");
  EXPECT_EQ(Call(Form("jinzhou", 46121, 46001)), kDone);
  ASSERT_EQ(prop_->Command("silent off"), "ok");
  EXPECT_EQ(Row("jinzhou", 46001), "1|1||46121");
  EXPECT_EQ(Claim("jinzhou", 46001), "unknown|46121");
  EXPECT_TRUE(
      Logged("grant outcome unknown: userid:46121 channel:jinzhou wb_userid:46001 "
             "award:map[258:6]"))
      << service_->Stdout();
  // The server did apply it; the next request must not grant again.
  long before = PropRequests();
  EXPECT_EQ(Call(Form("jinzhou", 46121, 46001)), kDone);
  EXPECT_EQ(PropRequests(), before);
  EXPECT_EQ(Balance(46121), "balance user=46121 258:6");
}

TEST_F(QvOpenPropTest, RatioOutsideTheRangeGrantsNothing) {
  PartnerUser("huludao", 46001, 0, 10);
  long before = PropRequests();
  EXPECT_EQ(Call(Form("huludao", 46101, 46001)), Envelope(120, "兑换比例错误"));
  EXPECT_EQ(PropRequests(), before);
  EXPECT_EQ(Row("huludao", 46001), "0|||");
  EXPECT_TRUE(Logged("conversion ratio out of range for channel huludao")) << service_->Stdout();
}

// huludao's diamond ratio cannot be used, but this member's grant was made before: his club
// steps still run.
TEST_F(QvOpenPropTest, BrokenRatioDoesNotStopTheClubStepsOfAnEarlierGrant) {
  PartnerUser("huludao", 46001, 0, 10);
  Relation("huludao", 46001, 46101, 0);
  OperatorClub(46901, 46190);
  Pending("huludao", 46001, 46901, 46011);
  long before = PropRequests();
  EXPECT_EQ(Call(Form("huludao", 46101, 46001)),
            Envelope(0, "success", "null", "null", R"({"msg":"success","status":0})"));
  EXPECT_EQ(PropRequests(), before);
  EXPECT_EQ(Memberships(46101), "46901");
  EXPECT_EQ(Row("huludao", 46001), "1|1||46101");
}

TEST_F(QvOpenPropTest, BusyPartnerAnswersRetryLater) {
  PartnerUser("jinzhou", 46001, 3, 10);
  // Another instance holds the partner user's claim for longer than a request waits.
  Sql("INSERT INTO procurat_ext.qv_migration_claim(channelname,olduserid,userid,state,owner,"
      "lease_until,created_at,updated_at) VALUES "
      "('jinzhou',46001,46101,'in_progress','elsewhere/1',"
      "NOW(3) + INTERVAL 60 SECOND,NOW(3),NOW(3))");
  long before = PropRequests();
  // "046001" is the same partner user.
  Fields f = Form("jinzhou", 46101, 46001);
  f[2].second = "046001";
  EXPECT_EQ(Call(f), Envelope(100, "操作频繁，请稍后重试"));
  EXPECT_EQ(PropRequests(), before);
  EXPECT_EQ(Row("jinzhou", 46001), "0|||");
  EXPECT_EQ(Scalar("SELECT owner FROM qv_migration_claim WHERE olduserid=46001"), "elsewhere/1");
}

// Twenty identical requests at once from a leader: one grant, one row, his club created
// once, whether one process serves them or two that share the database.
TEST_F(QvOpenPropTest, ConcurrentRequestsGrantOnce) {
  Service second(*config_);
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
std::pair<int, std::string> ClaimsCommand(const std::string& config,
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
TEST_F(QvOpenPropTest, GrantInFlightOfAKilledProcessIsNeverSentAgain) {
  PartnerUser("jinzhou", 46001, 3, 10);
  // It waits long for the prop server's answer, so that it dies waiting.
  std::string patient = *config_;
  patient.replace(patient.find("timeout: 1\n"), 11, "timeout: 60\n");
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
  EXPECT_EQ(Claim("jinzhou", 46001), "unknown|46141");
  EXPECT_TRUE(
      Logged("grant outcome unknown: userid:46141 channel:jinzhou wb_userid:46001 "
             "award:map[258:6]"))
      << service_->Stdout();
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
  const Case cases[] = {
      {{"resolve", "jinzhou", "46001", "maybe"}, 2, "unknown|46141"},
      {{"resolve", "jinzhou", "46999", "refused"}, 1, "unknown|46141"},
      {{"resolve", "jinzhou", "46001", "refused"}, 0, "refused|46141"},
      // Resolved once: a second verdict is refused.
      {{"resolve", "jinzhou", "46001", "granted"}, 1, "refused|46141"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back() + " " + c.args[2]);
    auto [status, out] = ClaimsCommand(config, c.args);
    EXPECT_EQ(status, c.status) << out;
    EXPECT_EQ(Claim("jinzhou", 46001), c.claim);
  }
  EXPECT_EQ(Call(Form("jinzhou", 46141, 46001)), kDone);
  EXPECT_EQ(Call(Form("jinzhou", 46141, 46001)), kDone);
  EXPECT_EQ(PropRequests() - before, 2);
  EXPECT_EQ(Balance(46141), "balance user=46141 258:6");
  EXPECT_EQ(Claim("jinzhou", 46001), "done|46141");
}

}  // namespace
}  // namespace procurat
