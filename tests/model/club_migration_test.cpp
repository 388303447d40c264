// Club migration, pending clubs and sync status against the real MariaDB and the club API
// stand-in (which keeps its clubs and members in the same club database).
#include "api/club/club_migration.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "api/handlers/handlers.h"
#include "api/identity.h"
#include "api/model/partner_data.h"
#include "config/settings.h"
#include "io/http_client.h"
#include "json/json_record.h"
#include "model_fixture.h"
#include "support/peer_requests.h"
#include "web/context.h"

namespace procurat::api {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Ids of this binary: 42000..42999.
constexpr long kLo = 42000, kHi = 42999;
// In the seeded relation rows an operator id is the partner id plus 100, as with 42001 and 42101.
// Partner clubs are numbered 425xx and operator clubs 429xx, so a failed comparison shows which
// side an id came from.
constexpr int64_t kLeaderPartner = 42001, kLeader = 42101;
constexpr int64_t kOtherPartner = 42051, kOther = 42151;  // another leader
constexpr int64_t kClub = 42901, kSecondClub = 42902, kOthersClub = 42951;

// A request as the handlers see it after the identity check.
class FakeContext : public web::Context {
 public:
  FakeContext(int64_t userId, std::map<std::string, std::string> form) : form_(std::move(form)) {
    // User id 0 stands for a request without an identity: kUserKey stays unset, and the handlers
    // are expected to answer 119.
    if (userId != 0) {
      pb::User u;
      u.set_id(static_cast<uint32_t>(userId));
      u.set_appid(7);
      u.set_channelid(3);
      u.set_version("1.0.2");
      u.set_region("210000");
      Set(kUserKey, u);
    }
    // Reads form_, since form has been moved from. The map makes the fields sorted by key and free
    // of duplicates.
    for (const auto& kv : form_) fields_.push_back(kv);
  }
  std::string_view Method() const override { return "POST"; }
  std::string_view Path() const override { return "/new_procuration/test"; }
  std::string_view Body() const override { return ""; }
  std::string Header(std::string_view) const override { return ""; }
  std::string RemoteAddr() const override { return "127.0.0.1:40000"; }
  std::string Param(std::string_view) const override { return ""; }
  std::string PostForm(std::string_view key) const override {
    auto it = form_.find(std::string(key));
    return it == form_.end() ? "" : it->second;
  }
  // Tells an absent field from an empty one; PostForm returns "" for both.
  bool HasPostForm(std::string_view key) const override {
    return form_.count(std::string(key)) > 0;
  }
  const std::vector<std::pair<std::string, std::string>>& PostFormFields() const override {
    return fields_;
  }
  std::string Query(std::string_view) const override { return ""; }
  void Write(int status, std::string, std::string body) override {
    // The first answer wins: a later Write changes neither status_ nor body_, so the tests see
    // what a client would have received first.
    if (written_) return;
    written_ = true;
    status_ = status;
    body_ = std::move(body);
  }
  bool Written() const override { return written_; }

  // Stays 0 when a handler writes nothing, which fails the check for 200 in Call.
  int status_ = 0;
  std::string body_;

 private:
  std::map<std::string, std::string> form_;
  std::vector<std::pair<std::string, std::string>> fields_;
  bool written_ = false;
};

using Recorded = testsupport::PeerRequest;

// The pools and the club API process are started once for the suite, while SetUp rebuilds the rows
// and handles for each test. A test may therefore change any seeded row or handle without undoing
// it.
class ClubMigrationTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pools_ = model::modeltest::OpenPools().release();
    if (!pools_) return;
    const auto& o = pools_->base;
    // Gets the same server and account as the pools, so a club joined over HTTP can be checked
    // with plain SQL. An empty host is passed on as 127.0.0.1.
    club_ = new testsupport::StandIn(
        testsupport::BinaryPath("tools/devstack/devstack_club_api"),
        {"--db-host", o.host.empty() ? "127.0.0.1" : o.host, "--db-port", std::to_string(o.port),
         "--db-user", o.user, "--db-password", o.password, "--db-schema", "procurat_club"});
  }
  static void TearDownTestSuite() {
    delete club_;
    delete pools_;
    club_ = nullptr;
    pools_ = nullptr;
  }

  void SetUp() override {
    if (!pools_) GTEST_SKIP() << "no test database (PROCURAT_TEST_DB_PORT)";
    // Installed for each test because one of them sets the Ext handle to null.
    model::modeltest::InstallHandles(*pools_);
    model::modeltest::ClearRange(*pools_, kLo, kHi);
    // Forgets the requests recorded so far, so the counts and indexes in a test refer to its own
    // calls.
    Control("/_reset", "");
    config::Global().SetOverride("club_api.base_url", Base());
    config::Global().SetOverride("club_api.test_addrs", "");
    SeedLeader();
  }

  static std::string Base() { return "http://127.0.0.1:" + std::to_string(club_->Port()) + "/"; }
  static std::string Control(const std::string& path, const std::string& body) {
    return testsupport::StandInControl(club_->Port(), path, body);
  }
  static std::vector<Recorded> Requests() { return testsupport::PeerRequests(club_->Port()); }
  static size_t JoinRequests() {
    size_t n = 0;
    // Adds 1 for a matching target and 0 otherwise, so requests to other paths do not disturb the
    // count.
    for (const auto& r : Requests()) n += r.Target.starts_with("/v0/club/join/");
    return n;
  }

  // RunSql returns something that tests true on failure. The ASSERT leaves just this helper, so
  // the calling test goes on after a failed script.
  void Sql(const std::string& script) { ASSERT_FALSE(testsupport::RunSql(pools_->base, script)); }
  static std::string Scalar(const std::string& sql) {
    return model::modeltest::Scalar(*pools_, sql);
  }

  // The leader (partner 42001, operator 42101) with two open partner clubs in jinzhou and two
  // operator clubs; members of club 42501 in every state; another leader with his own club.
  void SeedLeader() {
    Sql("INSERT INTO procurat_region_jinzhou.`user`(user_id,username,avatarurl,sex) VALUES "
        "(42001,'lead','http://img/a.png?x=1',1),(42002,'m2','',2),(42003,'m3','',1)");
    // Beside the two usable clubs stand a closed one (status 1), one with club id 0 and one
    // created by partner 42051; the queries have to leave all three out for this leader.
    Sql("INSERT INTO procurat_region_jinzhou.club(club_id,name,card,creater,status) VALUES "
        "(42501,'A',5,42001,0),(42502,'B',7,42001,0),(42503,'shut',1,42001,1),(0,'zero',1,42001,0),"
        "(42551,'theirs',1,42051,0)");
    // 42002 and 42003 migrated (42003 joined leaders 7 and 142001, not 42001), 42004 not yet,
    // 42006 already joined to this leader, 42005 is no manager or member (filtered out).
    Sql("INSERT INTO procurat_region_jinzhou.club_member(user_id,club_id,identify,isGray) VALUES "
        "(42001,42501,100,0),(42002,42501,1,0),(42003,42501,1,0),(42004,42501,99,0),"
        "(42005,42501,2,0),(42006,42501,1,0),(0,42501,1,0),(42002,42551,1,0)");
    Sql("INSERT INTO procurat_ext.hld_realtion_member(app_id,channel_id,olduserid,userid,joinflag,"
        "joined_leaderid,channelname,username,avatarurl) VALUES "
        "(7,3,42001,42101,0,'','jinzhou','lead','http://img/a.png'),"
        "(7,3,42002,42102,0,'','jinzhou','m2','http://img/m2.png'),"
        "(7,3,42003,42103,1,'7,142001','jinzhou','m3',''),"
        "(7,3,42006,42106,1,'42001,9','jinzhou','m6',''),"
        "(7,3,42051,42151,0,'','jinzhou','other','')");
    // syncedcount is not set here and is read as 0 until a migration changes it.
    Sql("INSERT INTO procurat_ext.hld_realtion_count(channelname,userid,synccount) VALUES "
        "('jinzhou',42101,2)");
    Sql("INSERT INTO procurat_club.club_friends(id,name,manage_game_user_id,`union`) VALUES "
        "(42901,'one',42101,0),(42902,'two',42101,0),(42951,'other',42151,0)");
  }

  static std::string Item(const std::string& channel, const std::string& oldGroup, int64_t newGroup,
                          int64_t partner) {
    // The old club id goes in as a JSON string, the new one and the partner id as numbers. Nothing
    // is escaped, so the arguments must not contain quotes or backslashes.
    return R"({"channelname":")" + channel + R"(","oldgroupid":")" + oldGroup +
           R"(","newgroupid":)" + std::to_string(newGroup) + R"(,"puserid":)" +
           std::to_string(partner) + "}";
  }

  static std::string Call(void (*handler)(web::Context&), int64_t userId,
                          std::map<std::string, std::string> form) {
    FakeContext c(userId, std::move(form));
    handler(c);
    // Refusals also arrive with HTTP status 200; the outcome is in the status and msg fields of
    // the returned body.
    EXPECT_EQ(c.status_, 200);
    return c.body_;
  }

  static std::vector<std::string> ClubMembers(int64_t club) {
    db::Rows rows;
    EXPECT_FALSE(pools_->club->Query(
        "SELECT game_user_id FROM club_member_friends WHERE club_friends_id = ? ORDER BY "
        "game_user_id",
        rows, club));
    std::vector<std::string> ids;
    for (const auto& r : rows.rows) ids.push_back(r[0].value_or("NULL"));
    return ids;
  }

  static std::string Joined(int64_t partner) {
    return Scalar("SELECT joined_leaderid FROM procurat_ext.hld_realtion_member WHERE olduserid=" +
                  std::to_string(partner));
  }
  static std::string SyncClubs() {
    // Looks up by operator id alone, which fits as long as the leader has one relation row. The
    // test that adds a row for another channel filters by channelname itself where it checks this
    // column.
    return Scalar("SELECT sync_club_id FROM procurat_ext.hld_realtion_member WHERE userid=42101");
  }
  static std::string Synced() {
    return Scalar("SELECT syncedcount FROM procurat_ext.hld_realtion_count WHERE userid=42101");
  }
  static std::string PendingRows() {
    // Renders a pending row as partner>new club@leader/old club, such as 42004>42901@42001/42501,
    // in insertion order. GROUP_CONCAT over no rows yields SQL NULL, so "NULL" in the tests means
    // that nothing is pending.
    return Scalar(
        "SELECT GROUP_CONCAT(CONCAT(olduserid,'>',newclubid,'@',group_leader,'/',oldclubid) "
        "ORDER BY id) FROM procurat_ext.hld_realtion_club WHERE group_leader BETWEEN 42000 AND "
        "42999");
  }

  static model::modeltest::Pools* pools_;
  static testsupport::StandIn* club_;
};
model::modeltest::Pools* ClubMigrationTest::pools_ = nullptr;
testsupport::StandIn* ClubMigrationTest::club_ = nullptr;

// Compared as whole text, so the order of the keys and the explicit nulls are part of what the
// tests fix.
constexpr char kDone[] =
    R"({"status":0,"msg":"done","odata":null,"xdata":null,"data":null,"syncdata":null})";

TEST_F(ClubMigrationTest, MigratesAClubAndRepeatsOnlyWhatIsLeft) {
  std::string items = "[" + Item("jinzhou", "42501", kClub, kLeaderPartner) + "]";
  EXPECT_EQ(Call(ProcSyntagma, kLeader, {{"syntdata", items}}), kDone);

  // Migrated members are joined, by whole element of joined_leaderid; the leader is not.
  EXPECT_THAT(ClubMembers(kClub), ElementsAre("42102", "42103"));
  EXPECT_EQ(Joined(42002), "42001");
  // 42001 is a substring of 142001: a plain text search would take 42003 for already joined and
  // skip him. The new leader is appended after a comma, while an empty list, as for 42002 above,
  // becomes just "42001".
  EXPECT_EQ(Joined(42003), "7,142001,42001");
  EXPECT_EQ(Joined(42006), "42001,9");
  // A member's own migration, unfinished, is left to finish his other pending clubs.
  EXPECT_EQ(Scalar("SELECT joinflag FROM procurat_ext.hld_realtion_member WHERE olduserid=42002"),
            "0");
  // The others wait for their own migration (the one already joined included).
  EXPECT_EQ(PendingRows(), "42004>42901@42001/42501,42006>42901@42001/42501");
  EXPECT_EQ(SyncClubs(), "42501");
  // One club of the two in synccount has been migrated; the total itself must not move.
  EXPECT_EQ(Synced(), "1");
  EXPECT_EQ(Scalar("SELECT synccount FROM procurat_ext.hld_realtion_count WHERE userid=42101"),
            "2");
  ASSERT_EQ(JoinRequests(), 2u);
  // 42102 comes first. The path checked below carries app id, channel id, version and region,
  // which are the values FakeContext put into the user.
  EXPECT_THAT(Requests()[0].Body, ::testing::HasSubstr("club_friends_id=42901&game_user_id=42102"));
  EXPECT_THAT(Requests()[0].Target, ::testing::StartsWith("/v0/club/join/7/3/1.0.2/210000"));

  // Again: nobody is joined twice and no pending row is doubled (those joined the first time
  // now count as done and get theirs), the bookkeeping goes on.
  Control("/_reset", "");
  EXPECT_EQ(Call(ProcSyntagma, kLeader, {{"syntdata", items}}), kDone);
  EXPECT_EQ(JoinRequests(), 0u);
  // The rows are in id order: the two from the first run keep their place, and 42002 and 42003,
  // joined in that run, follow.
  EXPECT_EQ(PendingRows(),
            "42004>42901@42001/42501,42006>42901@42001/42501,42002>42901@42001/42501,"
            "42003>42901@42001/42501");
  // The club id is appended and the counter raised on the repeated run too, without a check for an
  // id already in the list.
  EXPECT_EQ(SyncClubs(), "42501,42501");
  EXPECT_EQ(Synced(), "2");
}

TEST_F(ClubMigrationTest, RefusedJoinIsSkippedAndTheClubStillCounts) {
  // An earlier club was migrated already: the counter says "later", it does not count up.
  Sql("UPDATE procurat_ext.hld_realtion_count SET syncedcount=2 WHERE userid=42101");
  // The refusal is scripted for one join. Since 42102 is asked for first it hits him, and 42103
  // still gets through.
  Control("/_answer", R"({"path":"join","times":1,"body":"{\"status\":1,\"msg\":\"full\"}"})");
  std::string items = "[" + Item("jinzhou", "42501", kClub, kLeaderPartner) + "]";
  EXPECT_EQ(Call(ProcSyntagma, kLeader, {{"syntdata", items}}), kDone);
  EXPECT_THAT(ClubMembers(kClub), ElementsAre("42103"));
  EXPECT_EQ(Joined(42002), "");  // joined again by the next migration of the club
  EXPECT_EQ(Joined(42003), "7,142001,42001");
  EXPECT_EQ(SyncClubs(), "42501");
  EXPECT_EQ(Synced(), "2");
}

TEST_F(ClubMigrationTest, StoreFailuresEndTheClubWithTheirMessage) {
  // A pending row that cannot be written stops the club before any join.
  db::Set(db::Handle::Ext, nullptr);
  // Calls the step for a single club directly, so its message comes back as a return value and not
  // inside a handler's body. The null handle lasts until the next SetUp installs the handles
  // again.
  Req req;
  req.Channelname = "jinzhou";
  FakeContext c(kLeader, {});
  EXPECT_EQ(ClumSyntagmaGroup(c, req, "42501", kClub, kLeader, kLeaderPartner),
            "未同步数据操作有误");
  // Nobody has migrated as far as the model can tell, so nothing was joined.
  EXPECT_EQ(JoinRequests(), 0u);
}

TEST_F(ClubMigrationTest, ItemsAreCheckedAgainstTheCaller) {
  // Each case breaks one link between caller, partner id, channel, old club and new club and keeps
  // the others plausible, so a missing check shows under its own name.
  struct Case {
    const char* name;
    std::string item;
  } cases[] = {
      {"another leader's partner id", Item("jinzhou", "42551", kClub, kOtherPartner)},
      {"a club the caller does not manage", Item("jinzhou", "42501", kOthersClub, kLeaderPartner)},
      {"a partner club of another leader", Item("jinzhou", "42551", kClub, kLeaderPartner)},
      {"a closed partner club", Item("jinzhou", "42503", kClub, kLeaderPartner)},
      {"the caller's partner id in another channel", Item("faku", "42501", kClub, kLeaderPartner)},
  };
  // The database is not reset between the cases, so a trace left by one of them would also fail
  // those after it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Call(ProcSyntagma, kLeader, {{"syntdata", "[" + c.item + "]"}}),
              R"({"status":0,"msg":"无权操作该亲友圈","odata":null,"xdata":null,"data":null,)"
              R"("syncdata":null})");
    EXPECT_EQ(JoinRequests(), 0u);
    EXPECT_EQ(PendingRows(), "NULL");
    EXPECT_EQ(SyncClubs(), "");
    EXPECT_EQ(Joined(42002), "");
    EXPECT_EQ(Synced(), "0");
  }
  // A refused item does not stop the next one; its message stays.
  std::string items =
      "[" + cases[0].item + "," + Item("jinzhou", "42502", kSecondClub, 42001) + "]";
  // The first item's refusal is still the message although the second succeeded. Club 42502 has no
  // members in the seed, so its success shows in sync_club_id alone.
  EXPECT_THAT(Call(ProcSyntagma, kLeader, {{"syntdata", items}}),
              ::testing::HasSubstr(R"("msg":"无权操作该亲友圈")"));
  EXPECT_EQ(SyncClubs(), "42502");
}

TEST_F(ClubMigrationTest, UnknownRegionOnlyKeepsTheBooks) {
  // The relation row makes the leader's partner id valid in this channel, so the item gets past
  // the ownership check that stops the "faku" case above, and the migration meets a region it does
  // not know.
  Sql("INSERT INTO procurat_ext.hld_realtion_member(olduserid,userid,channelname) VALUES "
      "(42001,42101,'nowhere')");
  std::string items = "[" + Item("nowhere", "42501", kClub, kLeaderPartner) + "]";
  EXPECT_EQ(Call(ProcSyntagma, kLeader, {{"syntdata", items}}), kDone);
  EXPECT_EQ(JoinRequests(), 0u);
  EXPECT_EQ(PendingRows(), "NULL");
  // The leader has two relation rows here, so the channel must be part of the condition.
  EXPECT_EQ(Scalar("SELECT sync_club_id FROM procurat_ext.hld_realtion_member WHERE "
                   "channelname='nowhere' AND userid=42101"),
            "42501");
}

TEST_F(ClubMigrationTest, ProcSyntagmaInput) {
  // The first case has valid data but no user, so it pins the identity error. "null" and "[]" both
  // count as an empty list and succeed, while an object or an array of numbers is a parse failure.
  struct Case {
    int64_t user;
    const char* syntdata;  // nullptr: absent
    int64_t status;
    std::string msg;
  } cases[] = {
      {0, "[]", 119, "uese_id was error"},
      {kLeader, nullptr, 120, "数据为空"},
      {kLeader, "", 120, "数据为空"},
      {kLeader, "nope", 120, "数据解析失败"},
      {kLeader, R"({"channelname":"jinzhou"})", 120, "数据解析失败"},
      {kLeader, "[1]", 120, "数据解析失败"},
      {kLeader, "null", 0, "done"},
      {kLeader, "[]", 0, "done"},
      // More elements than a leader pairs at once: refused before any work.
      {kLeader, nullptr, 120, "数据解析失败"},
  };
  // Index of the oversized case, which therefore has to stay last in the table. Its nullptr is a
  // placeholder that the loop replaces with the 21 items built below.
  const size_t kCapped = std::size(cases) - 1;
  std::string tooMany = "[";
  for (int i = 0; i < 21; ++i) {
    tooMany += (i ? "," : "") + Item("jinzhou", "42501", kClub, kLeaderPartner);
  }
  tooMany += "]";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.syntdata ? c.syntdata : "(absent)");
    std::map<std::string, std::string> form;
    if (c.syntdata) form["syntdata"] = c.syntdata;
    // c is a reference into the array, so its address identifies the case; with a copy the
    // comparison would never match.
    if (&c == &cases[kCapped]) form["syntdata"] = tooMany;
    EXPECT_EQ(Call(ProcSyntagma, c.user, form),
              R"({"status":)" + std::to_string(c.status) + R"(,"msg":")" + c.msg +
                  R"(","odata":null,"xdata":null,"data":null,"syncdata":null})");
  }
  EXPECT_EQ(JoinRequests(), 0u);
  EXPECT_EQ(SyncClubs(), "");
}

TEST_F(ClubMigrationTest, ClubAnswerRules) {
  Req req;
  req.Channelname = "jinzhou";
  req.Appid = 7;
  FakeContext c(kLeader, {});
  // The answer's own status decides, as the number 0 or the string "0", even when the HTTP status
  // is 500. A missing status is a failure, a msg that is not a string becomes empty, and an empty
  // object, null or an empty body shares one message, apart from text that does not parse to an
  // object.
  struct Case {
    std::string script;  // "" : the stand-in answers itself
    bool ok;
    std::string msg;
  } cases[] = {
      {"", true, "success"},
      {R"({"body":"{\"status\":\"0\",\"msg\":\"ok\"}"})", true, "ok"},
      {R"({"status":500,"body":"{\"status\":0,\"msg\":\"fine\"}"})", true, "fine"},
      {R"({"body":"{\"status\":1}"})", false, ""},
      {R"({"body":"{\"status\":2,\"msg\":7}"})", false, ""},
      {R"({"body":"{\"msg\":\"no status\"}"})", false, "no status"},
      {R"({"body":"not json"})", false, "数据解析失败"},
      {R"({"body":"[0]"})", false, "数据解析失败"},
      {R"({"body":"{}"})", false, "返回结果为空"},
      {R"({"body":"null"})", false, "返回结果为空"},
      {R"({"body":""})", false, "返回结果为空"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.script);
    Control("/_reset", "");
    // The scripts name no path and no number of times, so the same answer serves the join and the
    // creation that follow.
    if (!cs.script.empty()) Control("/_answer", cs.script);
    JoinOutcome j = clomJoinGroup(c, 42102, std::to_string(kClub), req);
    EXPECT_EQ(j.ok, cs.ok);
    EXPECT_EQ(j.msg, cs.msg);
    // The parsed answer is handed back on success alone; a failed join leaves it empty.
    EXPECT_EQ(j.answer.empty(), !cs.ok);
    CreateOutcome k = procurationCreateClub(c, 1, kLeader, "lead", req);
    EXPECT_EQ(k.ok, cs.ok);
    // Creation differs from joining here: it drops the message on success and passes it on only on
    // failure.
    EXPECT_EQ(k.msg, cs.ok ? "" : cs.msg);
  }
}

TEST_F(ClubMigrationTest, JoinSendsThePartnerIdentity) {
  Req req;
  req.Channelname = "jinzhou";
  FakeContext c(kLeader, {});
  JoinOutcome j = clomJoinGroup(c, 42102, "42902", req);
  ASSERT_TRUE(j.ok);
  EXPECT_EQ(ToInt(j.answer.at("status")), 0);
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The fields are sorted by name, and the URLs go out unescaped. The seed gives 42002 an empty
  // avatar in the region's user table, so m2.png comes from his relation row, while sex 2 is
  // stored in the user table alone. Of the signature just the form is checked: 32 uppercase hex
  // digits.
  EXPECT_THAT(reqs[0].Body, ::testing::MatchesRegex(
                                "avatarurl=http://img/m2.png&club_friends_id=42902&game_user_id="
                                "42102&hdavatarurl=http://img/m2.png&sex=2&sign=[0-9A-F]{32}&"
                                "type=4&union=0&userid=42102&username=m2"));
  EXPECT_THAT(ClubMembers(kSecondClub), ElementsAre("42102"));
}

// The prop migration keeps the partner account it read; the join of the same request reuses
// it (sex 1 here, 2 in the table) and reads only other accounts.
TEST_F(ClubMigrationTest, JoinReusesThePartnerAccountOfItsRequest) {
  Req req;
  req.Channelname = "jinzhou";
  // 42002 is the partner account behind 42102, so the kept copy applies and sex 1 is sent. 42001
  // is somebody else's account, so it must be ignored and sex 2 read from the table.
  for (int64_t kept : {42002, 42001}) {
    SCOPED_TRACE(kept);
    // The account is kept in the request's context, so a fresh one per round keeps the first
    // round's user out of the second.
    FakeContext c(kLeader, {});
    model::UserData u;
    u.UserId = kept;
    u.Sex = 1;
    KeepPartnerUser(c, "jinzhou", u);
    Control("/_reset", "");
    // 42102 is a member of the first club after round one, so the second round joins him to
    // another.
    const int64_t club = kept == 42002 ? kClub : kSecondClub;
    ASSERT_TRUE(clomJoinGroup(c, 42102, std::to_string(club), req).ok);
    auto reqs = Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_THAT(reqs[0].Body, ::testing::HasSubstr(kept == 42002 ? "&sex=1&" : "&sex=2&"));
  }
}

TEST_F(ClubMigrationTest, BatchCreationMakesClubsOfTheLeader) {
  Req req;
  FakeContext c(kLeader, {});
  // 42199 has no clubs in the seed, so the query below finds just the two made here.
  CreateOutcome k = procurationCreateClub(c, 2, 42199, "新人", req);
  ASSERT_TRUE(k.ok);
  ASSERT_EQ(k.clubs.size(), 2u);
  db::Rows rows;
  ASSERT_FALSE(pools_->club->Query(
      "SELECT id FROM club_friends WHERE manage_game_user_id = 42199 AND `union` = 0 ORDER BY id",
      rows));
  ASSERT_EQ(rows.rows.size(), 2u);
  // The ids in the answer must be those of the stored rows, in the same order.
  EXPECT_EQ(std::to_string(ToInt(k.clubs[0])), rows.rows[0][0].value_or(""));
  EXPECT_EQ(std::to_string(ToInt(k.clubs[1])), rows.rows[1][0].value_or(""));
  EXPECT_THAT(Requests().at(0).Body,
              ::testing::MatchesRegex("friends_num=2&game_user_id=42199&sign=[0-9A-F]{32}&"
                                      "userid=42199&username=新人"));
  // An answer without a list is a success with no clubs.
  Control("/_answer", R"({"body":"{\"status\":0,\"club_friend_info\":5}"})");
  CreateOutcome none = procurationCreateClub(c, 2, 42199, "x", req);
  EXPECT_TRUE(none.ok);
  EXPECT_THAT(none.clubs, IsEmpty());
}

TEST_F(ClubMigrationTest, GroupDataOfAPartnerUser) {
  auto [count, clubs] = getgroupdata("42001", "jinzhou");
  // Of the four clubs seeded for this partner, the closed 42503 and the one with id 0 are left
  // out.
  ASSERT_EQ(count, 2);  // open clubs with a club id
  JsonWriter w;
  w.BeginArray();
  for (const auto& o : clubs) w.Value(o);
  w.EndArray();
  EXPECT_EQ(w.Take(), R"([{"avatrurl":"http://img/a.png","id":42501,"name":"A","sex":1},)"
                      R"({"avatrurl":"http://img/a.png","id":42502,"name":"B","sex":1}])");
  EXPECT_EQ(getgroupdata("42009", "jinzhou").first, 0);
  // Channel names are matched with their case: "Jinzhou" finds no region, where "jinzhou" gave two
  // clubs.
  EXPECT_EQ(getgroupdata("42001", "Jinzhou").first, 0);
}

TEST_F(ClubMigrationTest, UnProcClubIdListsWhatIsLeft) {
  // 42501 is marked as migrated and 9 matches none of his clubs, so 42502 is what remains. odata
  // lists these partner clubs, xdata the operator clubs the leader manages.
  Sql("UPDATE procurat_ext.hld_realtion_member SET sync_club_id='42501,9' WHERE userid=42101");
  EXPECT_EQ(Call(UnProcClubId, kLeader, {{"channelname", "jinzhou"}}),
            R"({"status":0,"msg":"done","odata":[{"avatrurl":"http://img/a.png",)"
            R"("channelname":"jinzhou","id":42502,"name":"B","puserid":"42001","sex":1,)"
            R"("wb_appid":"7","wb_channelid":"3"}],"xdata":[42901,42902],"data":null,)"
            R"("syncdata":null})");

  // Migrating the second club takes it off the list.
  std::string items = "[" + Item("jinzhou", "42502", kSecondClub, kLeaderPartner) + "]";
  EXPECT_EQ(Call(ProcSyntagma, kLeader, {{"syntdata", items}}), kDone);
  // With nothing left odata is null, not an empty array, while xdata does not change.
  EXPECT_EQ(Call(UnProcClubId, kLeader, {{"channelname", "jinzhou"}}),
            R"({"status":0,"msg":"done","odata":null,"xdata":[42901,42902],"data":null,)"
            R"("syncdata":null})");

  // Without a relation row the answer is still "done"; xdata then depends only on whether the
  // caller manages operator clubs. An empty channel and a missing user are errors with codes of
  // their own.
  struct Case {
    int64_t user;
    const char* channel;
    std::string body;
  } cases[] = {
      {42199, "jinzhou", kDone},  // no relation row, no club
      {kLeader, "faku",
       R"({"status":0,"msg":"done","odata":null,"xdata":[42901,42902],)"
       R"("data":null,"syncdata":null})"},  // no relation row there
      {kLeader, "",
       R"({"status":120,"msg":"渠道为空","odata":null,"xdata":null,"data":null,)"
       R"("syncdata":null})"},
      {0, "jinzhou",
       R"({"status":119,"msg":"uese_id was error","odata":null,"xdata":null,)"
       R"("data":null,"syncdata":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.channel);
    EXPECT_EQ(Call(UnProcClubId, c.user, {{"channelname", c.channel}}), c.body);
  }
}

TEST_F(ClubMigrationTest, UnProcClubIdOfAClosedRegion) {
  // Unlike the "faku" case above, a relation row exists here, so the null odata is due to the
  // region and not to a missing relation. The operator clubs are listed all the same.
  Sql("INSERT INTO procurat_ext.hld_realtion_member(olduserid,userid,channelname) VALUES "
      "(42001,42101,'hejibao')");
  EXPECT_EQ(Call(UnProcClubId, kLeader, {{"channelname", "hejibao"}}),
            R"({"status":0,"msg":"done","odata":null,"xdata":[42901,42902],"data":null,)"
            R"("syncdata":null})");
}

TEST_F(ClubMigrationTest, GetSyncAnswersTheCounters) {
  // The seeded row gives 2 and 0. A user without a counter row gets zeros instead of null, whereas
  // the two error answers leave syncdata null.
  struct Case {
    int64_t user;
    const char* channel;
    std::string body;
  } cases[] = {
      {kLeader, "jinzhou",
       R"({"status":0,"msg":"done","odata":null,"xdata":null,"data":null,)"
       R"("syncdata":{"synccount":2,"syncedcount":0}})"},
      {42199, "jinzhou",
       R"({"status":0,"msg":"done","odata":null,"xdata":null,"data":null,)"
       R"("syncdata":{"synccount":0,"syncedcount":0}})"},
      {kLeader, "",
       R"({"status":120,"msg":"渠道为空","odata":null,"xdata":null,"data":null,)"
       R"("syncdata":null})"},
      {0, "jinzhou",
       R"({"status":119,"msg":"uese_id was error","odata":null,"xdata":null,)"
       R"("data":null,"syncdata":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    EXPECT_EQ(Call(GetSync, c.user, {{"channelname", c.channel}}), c.body);
  }
}

}  // namespace
}  // namespace procurat::api
