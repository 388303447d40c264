// The prop migration route end to end: the service binary over HTTP on loopback, the real
// MariaDB, and the prop server, club API and user service stand-ins.
#include <regex>

#include "codec/md5.h"
#include "fault/failpoint.h"
#include "qv_route_fixture.h"

namespace procurat {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace qvtest;

class QvOpenPropTest : public QvRouteFixture {
 protected:
  static void SetUpTestSuite() {
    auto opts = testsupport::TestDbOptions("");
    if (!opts) return;
    const std::string addr = opts->host + ":" + std::to_string(opts->port);
    Start({*opts, {addr}, false, ""});
  }
  // Leader 46011 (operator 46111), migrated, with partner club 46511 to pair with his club
  // 46901; partner user 46001 is a member of it.
  void LeaderWithAClubToPair() {
    PartnerUser("jinzhou", 46011, 0, 0);
    PartnerClub("jinzhou", 46511, 46011, 0);
    Relation("jinzhou", 46011, 46111, 1);
    OperatorClub(46901, 46111);
    PartnerUser("jinzhou", 46001, 0, 0);
    Sql("INSERT INTO procurat_region_jinzhou.club_member(user_id,club_id,identify,isGray) VALUES "
        "(46001,46511,1,0)");
  }
};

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
      // Signing off: absent, or a false in any of its words.
      {"jinzhou, off", "jinzhou", "anything", true},
      {"faku, text off", "faku", "", true},
      // A quoted true or a blank value turns it on (neither channel has a key).
      {"anshan, text true", "anshan", "anything", false},
      {"diaobingshan, blank", "diaobingshan", "anything", false},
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
  // 4 diamonds at 2 give 8.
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
}

// faku's unquoted 0.5 per room card reads as 0: a grant of nothing would close the player's
// migration for good, so nothing is sent or written, and once the ratio is mended in the
// file the same request grants.
TEST_F(QvOpenPropTest, UnusableRatioGrantsNothingUntilMended) {
  PartnerUser("faku", 46003, 4, 0);
  PartnerUser("faku", 46005, 0, 4);  // diamonds only: faku's diamond ratio is fine
  long before = PropRequests();
  EXPECT_EQ(Call(Form("faku", 46103, 46003)), Envelope(120, "兑换比例错误"));
  EXPECT_EQ(Call(Form("faku", 46103, 46003)), Envelope(120, "兑换比例错误"));
  EXPECT_EQ(PropRequests(), before);
  EXPECT_EQ(Balance(46103), "balance user=46103");
  EXPECT_EQ(Row("faku", 46003), "0|||");
  EXPECT_EQ(Claim("faku", 46003), "in_progress|46103");
  EXPECT_TRUE(
      Logged("conversion ratio convert_card.faku is missing, not a number or not above 0 "
             "(\"0\"): channel faku not granted, wb_userid:46003"))
      << service_->Stdout();
  EXPECT_THAT(Call(Form("faku", 46105, 46005)), HasSubstr(R"("status":0)"));
  EXPECT_EQ(Balance(46105), "balance user=46105 258:8");

  // The operator quotes the ratio; the file is read again on saving.
  auto reloads = [] {
    std::string out = service_->Output();
    size_t n = 0;
    for (size_t at = 0; (at = out.find("configuration reloaded", at)) != out.npos; ++at) ++n;
    return n;
  };
  const std::string original = testsupport::ReadFile(service_->ConfigPath());
  auto save = [&](const std::string& content) {
    size_t seen = reloads();
    ASSERT_TRUE(testsupport::WriteFile(service_->ConfigPath(), content));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return reloads() > seen; }, 10s))
        << service_->Output();
  };
  std::string mended = original;
  mended.replace(mended.find("faku: 0.5\n"), 10, "faku: \"0.5\"\n");
  save(mended);
  EXPECT_THAT(Call(Form("faku", 46103, 46003)), HasSubstr(R"("status":0)")) << service_->Output();
  save(original);
  EXPECT_EQ(PropRequests() - before, 2);
  EXPECT_EQ(Balance(46103), "balance user=46103 258:2");
  EXPECT_EQ(Row("faku", 46003), "1|1||46103");
  EXPECT_EQ(Claim("faku", 46003), "done|46103");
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
  EXPECT_EQ(Row("jinzhou", 46001), "1|1|46011|46101");
  EXPECT_EQ(Memberships(46101), "46901");

  // joinflag 1: only "done".
  EXPECT_EQ(Call(Form("jinzhou", 46102, 46002)), kDone);
  EXPECT_EQ(Row("jinzhou", 46002), "1|1||46102");
  EXPECT_EQ(Memberships(46102), "");
  EXPECT_EQ(PropRequests(), before);
  EXPECT_EQ(ClubRequests("join"), 1);
}

// The partner user's row was written for another operator account: the route ends on that
// row (the partner user's) and never reports done over a row still unfinished.
TEST_F(QvOpenPropTest, RowWrittenForAnotherOperatorAccountIsFinished) {
  PartnerUser("jinzhou", 46003, 3, 10);
  Relation("jinzhou", 46003, 46103, 0);
  long before = PropRequests();
  EXPECT_EQ(Call(Form("jinzhou", 46104, 46003)), kDone);
  EXPECT_EQ(Row("jinzhou", 46003), "1|1||46103");
  EXPECT_EQ(Claim("jinzhou", 46003), "done|46104");
  EXPECT_EQ(PropRequests(), before);
}

// An earlier attempt of the relation insert, its answer lost, commits just before the
// request's own: one row, read back as written, and the route goes on.
TEST_F(QvOpenPropTest, RelationRowThatLandedLateIsReadBackNotWrittenTwice) {
  if (!failpoint::kCompiled) GTEST_SKIP() << "fault injection is compiled into Debug builds";
  ::setenv("PROCURAT_FAILPOINTS", "relation.insert_landed_late", 1);
  Service late(ConfigFor(1));
  ::unsetenv("PROCURAT_FAILPOINTS");
  ASSERT_GT(late.Port(), 0) << late.Output();
  PartnerUser("jinzhou", 46004, 3, 10);
  long before = PropRequests();
  EXPECT_EQ(Post(late.Port(), Form("jinzhou", 46105, 46004)), kDone);
  EXPECT_EQ(Row("jinzhou", 46004), "1|1||46105");
  EXPECT_EQ(Claim("jinzhou", 46004), "done|46105");
  EXPECT_EQ(PropRequests() - before, 1);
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

TEST_F(QvOpenPropTest, LeaderWhoseRequestEndedAfterClubCreationGetsHisClubOnce) {
  LeaderWhoseRequestEndedAfterClubCreationGetsHisClubOnce();
}

// A leader's request killed after it counted his partner clubs, before the club steps: the
// retry makes his club and pairs it, and counts the clubs no second time.
TEST_F(QvOpenPropTest, LeadersClubsAreCountedOnceAcrossRetries) {
  if (!failpoint::kCompiled) GTEST_SKIP() << "fault injection is compiled into Debug builds";
  PartnerUser("jinzhou", 46009, 0, 0);
  PartnerClub("jinzhou", 46509, 46009, 0);
  ::setenv("PROCURAT_FAILPOINTS", "clubs.counted=kill", 1);
  auto doomed = std::make_unique<Service>(ConfigFor(1));
  ::unsetenv("PROCURAT_FAILPOINTS");
  ASSERT_GT(doomed->Port(), 0) << doomed->Output();
  EXPECT_THAT(Post(doomed->Port(), Form("jinzhou", 46109, 46009)), HasSubstr("<no answer"));
  doomed.reset();
  EXPECT_EQ(Scalar("SELECT synccount FROM hld_realtion_count WHERE userid=46109"), "1");
  EXPECT_EQ(ClubRequests("createBat"), 0);

  EXPECT_EQ(Call(Form("jinzhou", 46109, 46009)), kDone);
  EXPECT_EQ(ClubRequests("createBat"), 1);
  EXPECT_EQ(Scalar("SELECT synccount FROM hld_realtion_count WHERE userid=46109"), "1");
  EXPECT_EQ(Scalar("SELECT sync_club_id FROM hld_realtion_member WHERE olduserid=46009"), "46509");
  EXPECT_EQ(Row("jinzhou", 46009), "1|1||46109");
}

// GET /metrics of the operator endpoint of a service configured with one.
std::string AdminMetrics(Service& s) {
  std::smatch m;
  const std::string out = s.Output();
  static const std::regex admin("admin endpoint on 127\\.0\\.0\\.1:([0-9]+)");
  if (!std::regex_search(out, m, admin)) return "<no admin endpoint>";
  HttpRequest req;
  req.method = "GET";
  req.url = "http://127.0.0.1:" + m[1].str() + "/metrics";
  HttpExchange ex = HttpPerform(req);
  return ex.body;
}

// A request that stood still after its last proof of the claim, its renewals failing, while
// another request took the claim over and finished the migration: when it goes on, it
// writes and calls nothing more.
TEST_F(QvOpenPropTest, RequestThatLostItsClaimChangesNothingMore) {
  if (!failpoint::kCompiled) GTEST_SKIP() << "fault injection is compiled into Debug builds";
  struct Case {
    const char* name;
    const char* point;  // where the first request stands still
    bool leader;
  };
  const Case cases[] = {
      {"member, before his join", "clubs.before_call", false},
      // The renewal went through: the call it allowed is not made once that lease is over.
      {"member, after the renewal for his join", "clubs.after_renewal", false},
      {"leader, after the club API made his club", "clubs.created", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearRange();
    ClubControl("/_reset", "");
    PartnerUser("jinzhou", 46008, 0, 0);
    if (c.leader) {
      // A migrated member of his partner club: the pairing would join him.
      PartnerClub("jinzhou", 46508, 46008, 0);
      Sql("INSERT INTO procurat_region_jinzhou.club_member(user_id,club_id,identify,isGray) "
          "VALUES (46028,46508,1,0)");
      Relation("jinzhou", 46028, 46128, 1);
    } else {
      OperatorClub(46901, 46190);
      Pending("jinzhou", 46008, 46901, 46011);
    }
    const std::string hold = testsupport::MakeTempDir("qv-hold") + "/go";
    ::setenv("PROCURAT_FAILPOINTS",
             (std::string("claim.renewal_stops,") + c.point + "=hold:" + hold).c_str(), 1);
    auto first = std::make_unique<Service>(ConfigFor(1) + "admin:\n  addr: \"127.0.0.1:0\"\n");
    ::unsetenv("PROCURAT_FAILPOINTS");
    ASSERT_GT(first->Port(), 0) << first->Output();
    std::string firstAnswer;
    std::thread firstCall(
        [&] { firstAnswer = Post(first->Port(), Form("jinzhou", 46108, 46008)); });
    struct Release {
      std::string file;
      std::thread& t;
      ~Release() {  // also when an assertion ends the case early
        if (!t.joinable()) return;
        testsupport::WriteFile(file, "");
        t.join();
      }
    } release{hold, firstCall};
    ASSERT_TRUE(testsupport::WaitUntil([&] {
      return ::access((hold + ".reached").c_str(), F_OK) == 0;
    })) << first->Output();

    // Its lease runs out unrenewed; the next request takes the claim over and finishes.
    std::string second = Call(Form("jinzhou", 46108, 46008));
    EXPECT_THAT(second, ::testing::StartsWith(R"({"status":0,)"));
    const int joinsBefore = ClubRequests("join");
    EXPECT_EQ(Claim("jinzhou", 46008), "done|46108");
    testsupport::WriteFile(hold, "");
    firstCall.join();
    EXPECT_EQ(firstAnswer, Envelope(100, "操作频繁，请稍后重试"));
    EXPECT_THAT(AdminMetrics(*first), HasSubstr("\nprocurat_migration_claims_lost_total 1\n"));
    EXPECT_EQ(ClubRequests("join"), joinsBefore) << "a join after the claim was lost";
    EXPECT_EQ(ClubRequests("join"), c.leader ? 0 : 1);
    EXPECT_EQ(ClubRequests("createBat"), c.leader ? 1 : 0);
    EXPECT_EQ(Row("jinzhou", 46008), c.leader ? "1|1||46108" : "1|1|46011|46108");
    EXPECT_EQ(Claim("jinzhou", 46008), "done|46108");
    // Nothing of the pairing: the request that took over leaves it to the pairing route.
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM hld_realtion_club WHERE group_leader=46008"), "0");
    EXPECT_EQ(Scalar("SELECT IFNULL(sync_club_id,'') FROM hld_realtion_member WHERE "
                     "olduserid=46008"),
              "");
  }
}

// A club creation that failed is a failure. Refused in so many words, nothing was made: the
// record is cleared and the retry asks once more. An answer that tells nothing keeps the
// record: the retry does not ask again and leaves the claim to an operator.
TEST_F(QvOpenPropTest, FailedClubCreationIsAnsweredAsAFailure) {
  struct Case {
    const char* name;
    const char* body;  // the club API's answer, as a JSON string's content
    std::string first;
    const char* clubsSent;
    std::string retry;
    int creates;
    long clubs;
    const char* row;
  };
  const std::string unknown = Envelope(100, "同步亲友圈失败code：-01");
  const Case cases[] = {
      {"refused", R"({\"status\":1,\"msg\":\"建圈失败\"})", Envelope(100, "建圈失败"), "NULL",
       kDone, 2, 1, "1|1||46101"},
      {"unreadable", "<html>bad gateway</html>", unknown, "0", unknown, 1, 0, "1|0||46101"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearRange();
    ClubControl("/_reset", "");
    PartnerUser("jinzhou", 46001, 0, 0);
    PartnerClub("jinzhou", 46501, 46001, 0);
    ClubControl("/_answer",
                R"({"path":"createBat","times":1,"body":")" + std::string(c.body) + R"("})");
    EXPECT_EQ(Call(Form("jinzhou", 46101, 46001)), c.first);
    EXPECT_EQ(Row("jinzhou", 46001), "1|0||46101");
    EXPECT_EQ(Scalar("SELECT IFNULL(clubs_sent,'NULL') FROM qv_migration_claim WHERE "
                     "olduserid=46001"),
              c.clubsSent);
    EXPECT_EQ(Call(Form("jinzhou", 46101, 46001)), c.retry);
    EXPECT_EQ(ClubRequests("createBat"), c.creates);
    std::string managed = ManagedClubs(46101);
    EXPECT_EQ(managed.empty() ? 0 : std::count(managed.begin(), managed.end(), ',') + 1, c.clubs);
    EXPECT_EQ(Row("jinzhou", 46001), c.row);
  }
}

// A leader's bookkeeping that fails (his sync counter, a pending row of his club's member)
// ends the request as a failure with the row unfinished; the retry finishes it.
TEST_F(QvOpenPropTest, FailedBookkeepingIsAnsweredAsAFailure) {
  if (!failpoint::kCompiled) GTEST_SKIP() << "fault injection is compiled into Debug builds";
  struct Case {
    const char* point;
    std::string answer;
    const char* counted;  // synccount after the failure
  };
  const Case cases[] = {
      {"clubs.count_fails", Envelope(100, "同步亲友圈失败code：-01"), "<none>"},
      {"pending.insert_fails", Envelope(100, "未同步数据操作有误"), "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.point);
    ClearRange();
    ClubControl("/_reset", "");
    PartnerUser("jinzhou", 46001, 0, 0);
    PartnerClub("jinzhou", 46501, 46001, 0);
    Sql("INSERT INTO procurat_region_jinzhou.club_member(user_id,club_id,identify,isGray) VALUES "
        "(46021,46501,1,0)");
    ::setenv("PROCURAT_FAILPOINTS", c.point, 1);
    auto failing = std::make_unique<Service>(ConfigFor(1));
    ::unsetenv("PROCURAT_FAILPOINTS");
    ASSERT_GT(failing->Port(), 0) << failing->Output();
    EXPECT_EQ(Post(failing->Port(), Form("jinzhou", 46101, 46001)), c.answer);
    failing.reset();
    EXPECT_EQ(Row("jinzhou", 46001), "1|0||46101");
    EXPECT_EQ(Scalar("SELECT synccount FROM hld_realtion_count WHERE userid=46101"), c.counted);

    EXPECT_EQ(Call(Form("jinzhou", 46101, 46001)), kDone);
    EXPECT_EQ(Scalar("SELECT synccount FROM hld_realtion_count WHERE userid=46101"), "1");
    EXPECT_EQ(ClubRequests("createBat"), 1);
    EXPECT_EQ(Row("jinzhou", 46001), "1|1||46101");
  }
}

// A request that stops at a failpoint (hold) on a service of its own until released; released
// and joined also when an assertion ends the test early.
struct Held {
  std::string file = testsupport::MakeTempDir("qv-hold") + "/go";
  std::string answer;
  std::thread call;
  std::string Points(const std::string& point) const { return point + "=hold:" + file; }
  bool Reached() const {
    return testsupport::WaitUntil([&] { return ::access((file + ".reached").c_str(), F_OK) == 0; });
  }
  void Go() {
    testsupport::WriteFile(file, "");
    if (call.joinable()) call.join();
  }
  // A service whose requests stop at `point`, with the failpoints in `more` (each followed by
  // a comma) also armed.
  static std::unique_ptr<Service> Start(const Held& h, const std::string& point,
                                        const std::string& config, const std::string& more = "") {
    ::setenv("PROCURAT_FAILPOINTS", (more + h.Points(point)).c_str(), 1);
    auto s = std::make_unique<Service>(config);
    ::unsetenv("PROCURAT_FAILPOINTS");
    return s;
  }
  ~Held() { Go(); }
};

// Two partner accounts of one operator user, migrating at once, both add to his counter.
TEST_F(QvOpenPropTest, CountersOfOneUserAddUpAcrossConcurrentMigrations) {
  if (!failpoint::kCompiled) GTEST_SKIP() << "fault injection is compiled into Debug builds";
  PartnerUser("jinzhou", 46001, 0, 0);
  PartnerUser("jinzhou", 46002, 0, 0);
  PartnerClub("jinzhou", 46501, 46001, 0);
  PartnerClub("jinzhou", 46502, 46002, 0);
  Sql("INSERT INTO procurat_ext.hld_realtion_count(channelname,userid,synccount) VALUES "
      "('jinzhou',46101,3)");
  Held a, b;
  std::vector<std::unique_ptr<Service>> services;
  for (Held* h : {&a, &b}) {
    ::setenv("PROCURAT_FAILPOINTS", h->Points("clubs.before_count").c_str(), 1);
    services.push_back(std::make_unique<Service>(ConfigFor(1)));
    ::unsetenv("PROCURAT_FAILPOINTS");
    ASSERT_GT(services.back()->Port(), 0) << services.back()->Output();
  }
  a.call =
      std::thread([&] { a.answer = Post(services[0]->Port(), Form("jinzhou", 46101, 46001)); });
  b.call =
      std::thread([&] { b.answer = Post(services[1]->Port(), Form("jinzhou", 46101, 46002)); });
  ASSERT_TRUE(a.Reached());
  ASSERT_TRUE(b.Reached());
  a.Go();
  b.Go();
  EXPECT_THAT(a.answer, ::testing::StartsWith(R"({"status":0,)"));
  EXPECT_THAT(b.answer, ::testing::StartsWith(R"({"status":0,)"));
  EXPECT_EQ(Scalar("SELECT synccount FROM hld_realtion_count WHERE userid=46101"), "5");
}

// A request whose renewals failed and whose lease ran out while it stood still writes nothing
// to its claim any more (no revived lease, no club record): it creates no club. The retry
// creates it once.
TEST_F(QvOpenPropTest, OwnerWhoseLeaseRanOutDoesNotReviveIt) {
  if (!failpoint::kCompiled) GTEST_SKIP() << "fault injection is compiled into Debug builds";
  PartnerUser("jinzhou", 46001, 0, 0);
  PartnerClub("jinzhou", 46501, 46001, 0);
  Held h;
  auto stale = Held::Start(h, "clubs.counted", ConfigFor(1), "claim.renewal_stops,");
  ASSERT_GT(stale->Port(), 0) << stale->Output();
  h.call = std::thread([&] { h.answer = Post(stale->Port(), Form("jinzhou", 46101, 46001)); });
  ASSERT_TRUE(h.Reached()) << stale->Output();
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    return Scalar("SELECT lease_until <= NOW(3) FROM qv_migration_claim WHERE olduserid=46001") ==
           "1";
  }));
  h.Go();
  EXPECT_EQ(h.answer, Envelope(100, "操作频繁，请稍后重试"));
  EXPECT_EQ(ClubRequests("createBat"), 0);

  EXPECT_EQ(Call(Form("jinzhou", 46101, 46001)), kDone);
  EXPECT_EQ(ClubRequests("createBat"), 1);
  EXPECT_EQ(Row("jinzhou", 46001), "1|1||46101");
}

// A take-over inherits only the claim row it read: when the row changed between its read and
// its write (a stale owner recorded a club creation and stood still again), it reads again and
// finds the record, and never asks the club API a second time.
TEST_F(QvOpenPropTest, TakeOverOfAClaimThatChangedMeanwhileReadsItAgain) {
  if (!failpoint::kCompiled) GTEST_SKIP() << "fault injection is compiled into Debug builds";
  PartnerUser("jinzhou", 46001, 0, 0);
  PartnerClub("jinzhou", 46501, 46001, 0);
  Relation("jinzhou", 46001, 46101, 0);
  Sql("INSERT INTO procurat_ext.qv_migration_claim(channelname,olduserid,userid,state,owner,"
      "lease_until,created_at,updated_at) VALUES ('jinzhou',46001,46101,'in_progress','stale:1',"
      "NOW(3) - INTERVAL 1 SECOND,NOW(3),NOW(3))");
  Held h;
  auto next = Held::Start(h, "claim.takeover_read", ConfigFor(1));
  ASSERT_GT(next->Port(), 0) << next->Output();
  h.call = std::thread([&] { h.answer = Post(next->Port(), Form("jinzhou", 46101, 46001)); });
  ASSERT_TRUE(h.Reached()) << next->Output();
  // The stale owner, between that read and the take-over: its lease back for a moment, the
  // creation recorded and made.
  Sql("UPDATE procurat_ext.qv_migration_claim SET clubs_sent = 0, lease_until = NOW(3) + "
      "INTERVAL 200000 MICROSECOND, updated_at = NOW(3) WHERE channelname = 'jinzhou' AND "
      "olduserid "
      "= 46001");
  OperatorClub(46930, 46101);
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    return Scalar("SELECT lease_until <= NOW(3) FROM qv_migration_claim WHERE olduserid=46001") ==
           "1";
  }));
  h.Go();
  EXPECT_EQ(h.answer, kDone);
  EXPECT_EQ(ClubRequests("createBat"), 0);
  EXPECT_EQ(ManagedClubs(46101), "46930");
  EXPECT_EQ(Row("jinzhou", 46001), "1|1||46101");
}

// A request that stood still between recording its grant and sending it, past the lease
// recorded with it: the grant is never sent (a take-over or an operator's verdict may act on
// the claim by then), and the player hears that it failed.
TEST_F(QvOpenPropTest, GrantNotOnItsWayWithinItsLeaseIsNeverSent) {
  if (!failpoint::kCompiled) GTEST_SKIP() << "fault injection is compiled into Debug builds";
  PartnerUser("jinzhou", 46001, 3, 10);
  Held h;
  auto stalled = Held::Start(h, "prop.before_send", ConfigFor(1), "claim.renewal_stops,");
  ASSERT_GT(stalled->Port(), 0) << stalled->Output();
  const long before = PropRequests();
  h.call = std::thread([&] { h.answer = Post(stalled->Port(), Form("jinzhou", 46101, 46001)); });
  ASSERT_TRUE(h.Reached()) << stalled->Output();
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    return Scalar("SELECT lease_until <= NOW(3) FROM qv_migration_claim WHERE olduserid=46001") ==
           "1";
  }));
  h.Go();
  EXPECT_EQ(h.answer, Envelope(100, "同步道具失败code：-02"));
  EXPECT_EQ(PropRequests(), before);
  EXPECT_EQ(Row("jinzhou", 46001), "0|||");
  // Its lease over, it could not say so: the claim waits for the operators, who find nothing.
  EXPECT_EQ(Claim("jinzhou", 46001), "grant_sent|46101");
}

// --- members --------------------------------------------------------------------------

// A member's request killed after the club API joined him: the retry finds the membership
// and does not join him again; his row keeps the leader he joined.
TEST_F(QvOpenPropTest, MemberKilledAfterHisJoinIsNotJoinedAgain) {
  if (!failpoint::kCompiled) GTEST_SKIP() << "fault injection is compiled into Debug builds";
  PartnerUser("jinzhou", 46001, 0, 0);
  OperatorClub(46901, 46190);
  Pending("jinzhou", 46001, 46901, 46011);
  ::setenv("PROCURAT_FAILPOINTS", "clubs.joined=kill", 1);
  auto doomed = std::make_unique<Service>(ConfigFor(1));
  ::unsetenv("PROCURAT_FAILPOINTS");
  ASSERT_GT(doomed->Port(), 0) << doomed->Output();
  EXPECT_THAT(Post(doomed->Port(), Form("jinzhou", 46101, 46001)), HasSubstr("<no answer"));
  doomed.reset();
  EXPECT_EQ(ClubRequests("join"), 1);
  EXPECT_EQ(Row("jinzhou", 46001), "1|0|46011|46101");

  EXPECT_EQ(Call(Form("jinzhou", 46101, 46001)), kDone);
  EXPECT_EQ(ClubRequests("join"), 1);
  EXPECT_EQ(Memberships(46101), "46901");
  EXPECT_EQ(Row("jinzhou", 46001), "1|1|46011|46101");
}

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
    const char* row;
  };
  const std::string ok = Envelope(0, "success", "null", "null", R"({"msg":"success","status":0})");
  const Case cases[] = {
      {"three memberships: two places",
       {46907, 46908, 46909},
       "46901,46902,46907,46908,46909",
       2,
       ok,
       "1|1|46011,46012|46101"},
      {"five memberships: none",
       {46905, 46906, 46907, 46908, 46909},
       "46905,46906,46907,46908,46909",
       0,
       kDone,
       "1|1||46101"},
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
    EXPECT_EQ(Row("jinzhou", 46001), c.row);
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

// --- pairing --------------------------------------------------------------------------

constexpr char kPairRoute[] = "/new_procuration/procsyntagma/7/3/1.0.2/210000";

// Leader 46011 (operator user 46111) pairs his partner club with an operator club.
std::string Pair(int port, long partnerClub = 46511, long club = 46901) {
  return Post(
      port,
      {{"userid", "46111"},
       {"syntdata", R"([{"channelname":"jinzhou","oldgroupid":")" + std::to_string(partnerClub) +
                        R"(","newgroupid":)" + std::to_string(club) + R"(,"puserid":46011}])"}},
      kPairRoute);
}

// A member who joined a leader's club in his own migration keeps that leader on his row: a
// later pairing of the club does not join him again.
TEST_F(QvOpenPropTest, MemberJoinedInHisMigrationIsNotJoinedAgainByAPairing) {
  LeaderWithAClubToPair();
  Pending("jinzhou", 46001, 46901, 46011);
  EXPECT_EQ(Call(Form("jinzhou", 46101, 46001)),
            Envelope(0, "success", "null", "null", R"({"msg":"success","status":0})"));
  EXPECT_EQ(Row("jinzhou", 46001), "1|1|46011|46101");
  EXPECT_EQ(Pair(service_->Port()), kDone);
  EXPECT_EQ(ClubRequests("join"), 1);
  EXPECT_EQ(Memberships(46101), "46901");
  EXPECT_EQ(Scalar("SELECT sync_club_id FROM hld_realtion_member WHERE olduserid=46011"), "46511");
}

// Two pairings of one leader at once (a retry, a second device): the second waits for the
// first's claim and joins nobody twice.
TEST_F(QvOpenPropTest, PairingsOfOneLeaderRunOneAtATime) {
  if (!failpoint::kCompiled) GTEST_SKIP() << "fault injection is compiled into Debug builds";
  LeaderWithAClubToPair();
  Relation("jinzhou", 46001, 46101, 1);
  Held h;
  auto first = Held::Start(h, "clubs.before_call", ConfigFor(1));
  ASSERT_GT(first->Port(), 0) << first->Output();
  h.call = std::thread([&] { h.answer = Pair(first->Port()); });
  ASSERT_TRUE(h.Reached()) << first->Output();
  EXPECT_EQ(Pair(service_->Port()), Envelope(100, "操作频繁，请稍后重试"));
  h.Go();
  EXPECT_EQ(h.answer, kDone);
  EXPECT_EQ(ClubRequests("join"), 1);
  EXPECT_EQ(Memberships(46101), "46901");
  EXPECT_EQ(Row("jinzhou", 46001), "1|1|46011|46101");
}

// A member migrates while his leader's pairing, having read him as not migrated, stands still:
// the pairing writes his pending row and reads him again, so one of them joins him.
TEST_F(QvOpenPropTest, MemberMigratingDuringHisLeadersPairingIsJoined) {
  if (!failpoint::kCompiled) GTEST_SKIP() << "fault injection is compiled into Debug builds";
  LeaderWithAClubToPair();
  Held h;
  auto pairing = Held::Start(h, "pairing.member_read", ConfigFor(1));
  ASSERT_GT(pairing->Port(), 0) << pairing->Output();
  h.call = std::thread([&] { h.answer = Pair(pairing->Port()); });
  ASSERT_TRUE(h.Reached()) << pairing->Output();
  EXPECT_EQ(Call(Form("jinzhou", 46101, 46001)), kDone);
  h.Go();
  EXPECT_EQ(h.answer, kDone);
  EXPECT_EQ(Memberships(46101), "46901");
  EXPECT_EQ(ClubRequests("join"), 1);
}

// His leader's pairing recorded his join, then its call went unanswered (HTTP 500) while his
// own migration, finding the join recorded, left it to the pairing: the record stays, the
// pairing says it failed, and its retry joins him.
TEST_F(QvOpenPropTest, JoinOfUnknownOutcomeIsKeptForTheRetryOfThePairing) {
  if (!failpoint::kCompiled) GTEST_SKIP() << "fault injection is compiled into Debug builds";
  LeaderWithAClubToPair();
  // Granted, with the pending row of an earlier pairing that did not finish.
  Relation("jinzhou", 46001, 46101, 0);
  Pending("jinzhou", 46001, 46901, 46011);
  Held h;
  auto pairing = Held::Start(h, "clubs.before_call", ConfigFor(1));
  ASSERT_GT(pairing->Port(), 0) << pairing->Output();
  h.call = std::thread([&] { h.answer = Pair(pairing->Port()); });
  ASSERT_TRUE(h.Reached()) << pairing->Output();
  EXPECT_EQ(Call(Form("jinzhou", 46101, 46001)), kDone);
  EXPECT_EQ(ClubRequests("join"), 0);
  ClubControl("/_answer", R"({"path":"join","times":1,"status":500,"body":"busy"})");
  h.Go();
  EXPECT_THAT(h.answer, ::testing::StartsWith(R"({"status":100,)"));
  EXPECT_EQ(Memberships(46101), "");
  EXPECT_EQ(Row("jinzhou", 46001), "1|1|46011|46101");
  EXPECT_EQ(Pair(service_->Port()), kDone);
  EXPECT_EQ(ClubRequests("join"), 2);
  EXPECT_EQ(Memberships(46101), "46901");
}

// A join left in doubt on the leader's claim (answered HTTP 500), then the pairing of his other
// club records a join of its own in the claim's one place for a call: the doubt is settled
// first (no member: his record undone), so the next pairing of the first club joins him.
TEST_F(QvOpenPropTest, JoinInDoubtIsSettledBeforeTheClaimRecordsAnotherCall) {
  LeaderWithAClubToPair();
  Relation("jinzhou", 46001, 46101, 1);
  PartnerClub("jinzhou", 46512, 46011, 0);
  OperatorClub(46902, 46111);
  PartnerUser("jinzhou", 46002, 0, 0);
  Sql("INSERT INTO procurat_region_jinzhou.club_member(user_id,club_id,identify,isGray) VALUES "
      "(46002,46512,1,0)");
  Relation("jinzhou", 46002, 46102, 1);
  ClubControl("/_answer", R"({"path":"join","times":1,"status":500,"body":"busy"})");
  EXPECT_THAT(Pair(service_->Port()), ::testing::StartsWith(R"({"status":100,)"));
  EXPECT_EQ(Pair(service_->Port(), 46512, 46902), kDone);
  EXPECT_EQ(Memberships(46102), "46902");
  EXPECT_EQ(Pair(service_->Port()), kDone);
  EXPECT_EQ(Memberships(46101), "46901");
  EXPECT_EQ(ClubRequests("join"), 3);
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
  ExpectOutcomeUnknown(46121, 46001);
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
  EXPECT_EQ(Row("huludao", 46001), "1|1|46011|46101");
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
// An instance on a database whose routines are gone (a rolling deploy before the upgrade, a
// routine dropped by hand) writes the same rows the long way: the leader's sync counter and
// his member's pending row, the member's claim and relation row, and the member joined once. On a
// database of its own, so that the instances of other cases keep their routines.
TEST_F(QvOpenPropTest, WithoutTheRoutinesTheRowsAreWrittenTheLongWay) {
  const std::string lw = "procurat_ext_longway";
  db::PoolOptions there = *base_;
  there.schema = lw;
  Sql("DROP DATABASE IF EXISTS " + lw + "; CREATE DATABASE " + lw);
  db::Rows tables;
  ASSERT_FALSE(
      db_->Query("SELECT table_name FROM information_schema.tables WHERE "
                 "table_schema = 'procurat_ext' AND table_type = 'BASE TABLE'",
                 tables));
  for (const auto& t : tables.rows) {
    Sql("CREATE TABLE " + lw + "." + *t[0] + " LIKE procurat_ext." + *t[0]);
  }
  const char* const routines[] = {"qv_insert_relation", "qv_insert_pending", "qv_add_sync_count",
                                  "qv_claim_fresh"};
  for (const char* step :
       {"sql/ext/0008-relation-routine.sql", "sql/ext/0009-pending-routine.sql",
        "sql/ext/0010-sync-count-routine.sql", "sql/ext/0011-claim-routine.sql"}) {
    ASSERT_FALSE(testsupport::RunSql(there, testsupport::ReadFile(testsupport::SourcePath(step))));
  }
  std::string config = ConfigFor(1);
  const std::string ext = "db: procurat_ext\n";
  config.replace(config.find(ext), ext.size(), "db: " + lw + "\n");
  Service longWay(config);
  ASSERT_GT(longWay.Port(), 0) << longWay.Output();
  for (const char* r : routines) Sql("DROP PROCEDURE " + lw + "." + r);

  // The leader migrates (his relation row is in the other database): one new club for his
  // partner club, whose member has not migrated; the member has room cards to grant.
  LeaderWithAClubToPair();
  Sql("UPDATE procurat_region_jinzhou.`user` SET roomcard = 2 WHERE user_id = 46001");
  const long grants = PropRequests();
  const std::string leader = Post(longWay.Port(), Form("jinzhou", 46111, 46011));
  const std::string member = Post(longWay.Port(), Form("jinzhou", 46101, 46001));
  const std::string counter =
      Scalar("SELECT COALESCE(MAX(synccount),'none') FROM " + lw +
             ".hld_realtion_count WHERE channelname='jinzhou' AND userid=46111");
  const std::string pending =
      Scalar("SELECT CONCAT(COUNT(*),'|',COALESCE(MAX(newclubid),'')) FROM " + lw +
             ".hld_realtion_club WHERE olduserid=46001 AND "
             "group_leader=46011");
  const std::string row = Scalar("SELECT CONCAT(COUNT(*),'|',MAX(joinflag),'|',MAX(userid)) FROM " +
                                 lw + ".hld_realtion_member WHERE olduserid=46001");
  Sql("DROP DATABASE " + lw);
  EXPECT_THAT(leader, HasSubstr(R"({"status":0,)"));
  EXPECT_THAT(member, HasSubstr(R"({"status":0,)"));
  EXPECT_EQ(PropRequests(), grants + 1);
  EXPECT_EQ(counter, "1");
  const std::string created = ManagedClubs(46111);
  ASSERT_EQ(created.substr(0, 6), "46901,") << created;
  EXPECT_EQ(pending, "1|" + created.substr(6));
  EXPECT_EQ(row, "1|1|46101");
  EXPECT_EQ(Memberships(46101), created.substr(6));
  EXPECT_EQ(ClubRequests("join"), 1);
  for (const char* r : routines) {
    EXPECT_THAT(longWay.Output(), HasSubstr(std::string(r) + " err: Error 1305"));
  }
}

TEST_F(QvOpenPropTest, ConcurrentRequestsGrantOnce) { ConcurrentRequestsGrantOnce(); }

TEST_F(QvOpenPropTest, GrantInFlightOfAKilledProcessIsNeverSentAgain) {
  GrantInFlightOfAKilledProcessIsNeverSentAgain();
}

}  // namespace
}  // namespace procurat
