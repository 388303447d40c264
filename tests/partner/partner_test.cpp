// The partner routes through the HTTP server against the partner export API stand-in.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/envelopes.h"
#include "api/handlers/router.h"
#include "api/signing.h"
#include "config/settings.h"
#include "db/database.h"
#include "http_harness.h"
#include "io/http_client.h"
#include "json/json_record.h"
#include "log/service_log.h"
#include "support/peer_requests.h"
#include "support/support.h"

namespace procurat::api {
namespace {

using webtest::Client;
using webtest::TestServer;

using Recorded = testsupport::PeerRequest;

// The data is pasted in as raw JSON, so a string has to bring its own quotes: Answer("null") ends
// in "data":null, while a text result is passed as "text" with the quotes included.
std::string Answer(const std::string& data) {
  return R"({"status":0,"msg":"done","data":)" + data + "}";
}

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// What one call to the service gave: its answer and the service-log error lines it wrote.
struct Outcome {
  std::string answer;
  std::vector<std::string> errors;
};

class PartnerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    partner_ =
        new testsupport::StandIn(testsupport::BinaryPath("tools/devstack/devstack_partner_api"));
  }
  static void TearDownTestSuite() {
    delete partner_;
    partner_ = nullptr;
  }

  void SetUp() override {
    slog::Init("", "", 4, false);
    auto& s = config::Global();
    s.SetOverride("runmode", "release");
    s.SetOverride("partner.base_url", PartnerBase() + "/");
    s.SetOverride("http.timeout", "");
    Control("/_reset", "");
    server_ = std::make_unique<TestServer>(New("procurat"));

    dbOpts_ = testsupport::TestDbOptions("procurat_ext");
    if (dbOpts_) {
      auto [db, err] = db::Database::Open(*dbOpts_);
      // A fatal failure in SetUp keeps the test body from running, so no test goes on with a
      // half-opened database.
      ASSERT_FALSE(err) << err.Text();
      db::Set(db::Handle::Ext, db);
      // The process id gives each run a block of 1000 user ids, so runs side by side on one
      // database do not touch each other's rows: pid 4321 owns 4321000 to 4321999. The delete
      // clears what an earlier run with the same pid left behind.
      base_ = static_cast<int64_t>(::getpid()) * 1000;
      Sql("DELETE FROM pomo_user_relation WHERE userid BETWEEN " + std::to_string(base_) + " AND " +
          std::to_string(base_ + 999));
    }
  }
  void TearDown() override {
    // The server goes before the database handle is cleared, so that a request still being served
    // does not lose the handle midway.
    server_.reset();
    db::Set(db::Handle::Ext, nullptr);
  }

  // Dereferences dbOpts_, so a caller must have checked it first. The assertion leaves only this
  // helper: a failed statement marks the test as failed, but the caller runs on.
  void Sql(const std::string& script) { ASSERT_FALSE(testsupport::RunSql(*dbOpts_, script)); }

  static std::string PartnerBase() {
    return "http://127.0.0.1:" + std::to_string(partner_->Port());
  }
  static std::string Control(const std::string& path, const std::string& body) {
    return testsupport::StandInControl(partner_->Port(), path, body);
  }
  static std::vector<Recorded> Requests() { return testsupport::PeerRequests(partner_->Port()); }
  // The stand-in answers the next partner call with this instead.
  static void Script(int status, const std::string& body) {
    JsonWriter w;
    w.BeginObject();
    w.Key("status");
    w.Int(status);
    w.Key("body");
    // The body travels as a JSON string, not as nested JSON, which lets a test script answers that
    // are no valid JSON at all.
    w.String(body);
    w.Key("times");
    w.Int(1);
    w.EndObject();
    Control("/_answer", w.Take());
  }

  Outcome Call(const std::string& route, const std::string& form) {
    testing::internal::CaptureStdout();
    Client client(server_->Port());
    auto res =
        client.RoundTrip(webtest::Post("/new_procuration/" + route + "/1001/2/1.0.0/ln", form));
    // The error lines are read back from the captured stdout, so both the log and the stdio buffer
    // must be flushed before the capture is taken. Otherwise late lines would be missing here and
    // turn up in the next call's capture.
    slog::Flush();
    std::fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(res.status, 200) << route;
    Outcome o{res.body, {}};
    size_t pos = 0;
    // Cuts from the tag to the end of its line and searches on from there, so a line counts once
    // even if the tag occurs in it twice. A last line without a newline sets pos to npos, which
    // ends the loop.
    while ((pos = out.find("[ERR]", pos)) != std::string::npos) {
      size_t end = out.find('\n', pos);
      o.errors.push_back(out.substr(pos, end - pos));
      pos = end;
    }
    return o;
  }

  static testsupport::StandIn* partner_;
  std::unique_ptr<TestServer> server_;
  std::optional<db::PoolOptions> dbOpts_;
  int64_t base_ = 0;
};
testsupport::StandIn* PartnerTest::partner_ = nullptr;

TEST_F(PartnerTest, RecordProxiesPostNumericBodiesToTheirPaths) {
  struct Case {
    std::string route, form, target, body;
  };
  // Missing or non-numeric fields are sent as 0, signs are accepted (%2B3 arrives as +3 and gives
  // 3), and fields a route does not know are dropped. The type is matched with its case, so MJ
  // falls back to /user/record. The last route sends user_id under the key uid.
  const Case cases[] = {
      {"getoldrecord", "type=mj&club_id=3001&user_id=900&app_index=2&platform=1&extra=5",
       "/user/record-mj", R"({"app_index":2,"club_id":3001,"platform":1,"user_id":900})"},
      {"getoldrecord", "type=jjc&user_id=900", "/user/record-jjc-list",
       R"({"app_index":0,"club_id":0,"platform":0,"user_id":900})"},
      {"getoldrecord", "type=MJ&user_id=900", "/user/record",
       R"({"app_index":0,"club_id":0,"platform":0,"user_id":900})"},
      {"getoldrecord", "club_id=abc&user_id=-7&app_index=%2B3", "/user/record",
       R"({"app_index":3,"club_id":0,"platform":0,"user_id":-7})"},
      {"getoldclub", "user_id=900&app_index=2&club_id=1", "/user/club",
       R"({"app_index":2,"user_id":900})"},
      {"getrecordtotal", "club_id=3001&app_index=2&platform=1&user_id=9", "/user/record-jjc-total",
       R"({"app_index":2,"club_id":3001,"platform":1})"},
      {"getuserjjc", "user_id=900&app_index=2", "/user/jjc", R"({"app_index":2,"uid":900})"},
  };
  for (const auto& c : cases) {
    // Drops the requests recorded for the case before; without it the count below would be 2 from
    // the second case on.
    Control("/_reset", "");
    Outcome o = Call(c.route, c.form);
    EXPECT_TRUE(o.errors.empty()) << c.form;
    auto reqs = Requests();
    ASSERT_EQ(reqs.size(), 1u) << c.form;
    EXPECT_EQ(reqs[0].Method, "POST");
    EXPECT_EQ(reqs[0].Target, c.target) << c.form;
    EXPECT_EQ(reqs[0].ContentType, "application/json") << c.form;
    EXPECT_EQ(reqs[0].Body, c.body) << c.form;
  }
}

TEST_F(PartnerTest, PartnerDataIsRelayedAsItCame) {
  struct Case {
    std::string partner, data;
  };
  const Case cases[] = {
      {R"({"code":0,"data":[1,2]})", "[1,2]"},
      {R"({"code":0,"data":{"b":[true,null],"a":"x<y 老王"}})",
       R"({"a":"x\u003cy 老王","b":[true,null]})"},
      {R"({"code":0,"data":"text"})", R"("text")"},
      {R"({"code":0,"data":7})", "7"},
      {R"({"code":0,"data":-2.5})", "-2.5"},
      {R"({"code":0,"data":false})", "false"},
      {R"({"code":0,"data":null})", "null"},
      {R"({"code":0})", "null"},
      {R"({"code":3,"msg":"refused","data":{"x":1}})", R"({"x":1})"},
      {R"({"Code":0,"DATA":[3]})", "[3]"},
      {R"({"data":[4]})", "[4]"},
  };
  for (const auto& c : cases) {
    Script(200, c.partner);
    Outcome o = Call("getoldclub", "user_id=900");
    EXPECT_EQ(o.answer, Answer(c.data)) << c.partner;
    EXPECT_TRUE(o.errors.empty()) << c.partner;
  }
}

// Each failure answers data null with exactly one error line, on every partner route.
TEST_F(PartnerTest, FailuresAnswerNullWithOneErrorLine) {
  struct Case {
    int status;
    std::string partner, logged;
  };
  // A 500 fails even though its body would decode. A code sent as the string "0" is a type error
  // naming the field, unlike the code 3 of the relay test, which passes.
  const Case cases[] = {
      {500, R"({"code":0,"data":[1]})", "500 Internal Server Error"},
      {200, "<html>busy</html>", ""},
      {200, R"({"code":"0","data":[1]})", "code"},
      {200, R"([{"code":0}])", ""},
      {200, "", ""},
  };
  std::vector<std::pair<std::string, std::string>> routes = {
      {"getoldrecord", "user_id=900"},
      {"getoldclub", "user_id=900"},
      {"getrecordtotal", "club_id=3001"},
      {"getuserjjc", "user_id=900"},
  };
  // This route looks up the user's binding row, so it joins the list only when there is a
  // database.
  if (dbOpts_) routes.emplace_back("lumenupgrade", "lumen_id=900");
  for (const auto& [route, form] : routes) {
    for (const auto& c : cases) {
      // The scripted answer is used up by the one call below, so each round starts with its own.
      Script(c.status, c.partner);
      Outcome o = Call(route, form);
      EXPECT_EQ(o.answer, Answer("null")) << route << " " << c.partner;
      ASSERT_EQ(o.errors.size(), 1u) << route << " " << c.partner;
      EXPECT_NE(o.errors[0].find(c.logged), std::string::npos) << o.errors[0];
    }
  }
}

TEST_F(PartnerTest, NoBaseUrlFailsWithoutACall) {
  // The server is already running, so this also shows that the address is read at call time. SetUp
  // sets it again for the next test.
  config::Global().SetOverride("partner.base_url", "");
  Outcome o = Call("getuserjjc", "user_id=900");
  EXPECT_EQ(o.answer, Answer("null"));
  ASSERT_EQ(o.errors.size(), 1u);
  EXPECT_NE(o.errors[0].find("partner.base_url is not set"), std::string::npos);
  EXPECT_TRUE(Requests().empty());
}

// The body sent to /user/prop, checked byte for byte; t is the time of sending and the
// signature covers the decimal app index followed by the decimal t.
void ExpectPropBody(const Recorded& r, int64_t appIndex, int64_t partnerId, int64_t type,
                    int64_t before, int64_t after) {
  EXPECT_EQ(r.Target, "/user/prop");
  EXPECT_EQ(r.ContentType, "application/json");
  auto [decoded, err] = JsonDecodeWithError(r.Body);
  ASSERT_FALSE(err) << r.Body;
  // The time of sending cannot be known beforehand, so it is taken from the body, held between the
  // two clock readings and then used to rebuild the expected text. With app index 4 and t
  // 1700000000 the signed text is 41700000000.
  const int64_t t = ToInt(decoded.as_object().if_contains("t"));
  EXPECT_GE(t, before);
  EXPECT_LE(t, after);
  std::string sign = SingalMd5(std::to_string(appIndex) + std::to_string(t));
  EXPECT_EQ(r.Body, "{\"app_index\":" + std::to_string(appIndex) + ",\"game_user_id\":" +
                        std::to_string(partnerId) + R"(,"open_id":"","password":"","sign":")" +
                        sign + "\",\"t\":" + std::to_string(t) +
                        ",\"type\":" + std::to_string(type) + R"(,"union_id":"","user_name":""})");
}

TEST_F(PartnerTest, UpgradeSendsTheAccountInEffect) {
  if (!dbOpts_) GTEST_SKIP() << "no test database";
  struct Row {
    int64_t oldUser, appIndex, platform;
  };
  struct Case {
    std::string name;
    std::vector<Row> rows;  // binding rows of the user
    std::string form;       // user_id is added
    int64_t appIndex, partnerId, type;
    std::string data;
  };
  // A binding row supplies the partner id in place of lumen_id. Its platform 1 or 2 is sent as the
  // type; with another platform, or no row, the form's type decides: 35 gives 1, 7 gives 2 and 8
  // gives 0. So the first case sends 2 although its form says 35. An answer without an id, or a
  // refusal, gives data 0 and no error line.
  const Case cases[] = {
      {"platform 2 row beats the form",
       {{880004, 4, 2}},
       "type=35&app_index=4&lumen_id=901",
       4,
       880004,
       2,
       "880004"},
      {"platform 1 row", {{900, 0, 1}}, "type=7", 0, 900, 1, "900"},
      {"other platform keeps the form's kind", {{900, 0, 5}}, "type=7", 0, 900, 2, "900"},
      {"no row: lumen_id and kind 35", {}, "lumen_id=900&type=35&app_index=0", 0, 900, 1, "900"},
      {"no row: kind 8", {}, "lumen_id=900&type=8", 0, 900, 0, "900"},
      {"answer without game_user_id", {}, "lumen_id=901&type=7", 0, 901, 2, "0"},
      {"partner refuses", {}, "lumen_id=902&type=7&app_index=6", 6, 902, 2, "0"},
  };
  int64_t user = base_;
  for (const auto& c : cases) {
    // A user id of its own for each case keeps the rows of earlier cases from binding. The ids
    // stay inside the block that SetUp clears.
    ++user;
    for (const auto& r : c.rows) {
      Sql("INSERT INTO pomo_user_relation(old_userid,userid,app_index,platform) VALUES (" +
          std::to_string(r.oldUser) + "," + std::to_string(user) + "," +
          std::to_string(r.appIndex) + "," + std::to_string(r.platform) + ")");
    }
    Control("/_reset", "");
    int64_t before = Now();
    Outcome o = Call("lumenupgrade", c.form + "&user_id=" + std::to_string(user));
    int64_t after = Now();
    SCOPED_TRACE(c.name);
    EXPECT_EQ(o.answer, Answer(c.data));
    EXPECT_TRUE(o.errors.empty());
    auto reqs = Requests();
    ASSERT_EQ(reqs.size(), 1u);
    ExpectPropBody(reqs[0], c.appIndex, c.partnerId, c.type, before, after);
  }
}

TEST_F(PartnerTest, UpgradeWithoutAnAccountMakesNoCall) {
  if (!dbOpts_) GTEST_SKIP() << "no test database";
  // A user without a row and without lumen_id, an id that is not a number, and an empty form. The
  // answer is null as for a failure, but nothing is logged.
  for (std::string form : {"type=35&app_index=4&user_id=" + std::to_string(base_ + 900),
                           std::string("lumen_id=abc&user_id=0"), std::string()}) {
    Outcome o = Call("lumenupgrade", form);
    EXPECT_EQ(o.answer, Answer("null")) << form;
    EXPECT_TRUE(o.errors.empty()) << form;
  }
  EXPECT_TRUE(Requests().empty());
}

// The demo data answers every partner path, so the local stack shows something.
TEST_F(PartnerTest, StandInServesDemoDataOnEveryPath) {
  const std::string t = std::to_string(Now());
  // The signature is made over the app index 0 followed by t, the same rule the server's own
  // requests follow.
  const std::string prop =
      R"({"app_index":0,"game_user_id":900,"sign":")" + SingalMd5("0" + t) + R"(","t":)" + t + "}";
  struct Case {
    std::string path, body;
  };
  const Case cases[] = {
      {"/user/prop", prop},
      {"/user/record", R"({"user_id":900})"},
      {"/user/record-mj", R"({"user_id":900})"},
      {"/user/record-jjc-list", R"({"user_id":900})"},
      {"/user/club", R"({"user_id":900})"},
      {"/user/record-jjc-total", R"({"club_id":3001})"},
      {"/user/jjc", R"({"uid":900})"},
  };
  for (const auto& c : cases) {
    auto [answer, err] =
        Post(PartnerBase() + c.path, c.body, {{"Content-Type", "application/json"}});
    ASSERT_FALSE(err) << c.path << ": " << err.Text();
    CommonZj zj;
    ASSERT_FALSE(JsonDecodeWithError(answer, zj)) << answer;
    EXPECT_EQ(zj.Code, 0) << c.path;
    // An array has to hold something, while an object passes even when empty.
    EXPECT_TRUE(zj.Data.is_array() ? !zj.Data.get_array().empty() : zj.Data.is_object())
        << c.path << ": " << answer;
  }
}

}  // namespace
}  // namespace procurat::api
