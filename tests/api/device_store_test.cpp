// The device-document routes through the HTTP server, against the test MariaDB.
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>

#include "api/envelopes.h"
#include "api/handlers/handlers.h"
#include "codec/authcode.h"
#include "config/settings.h"
#include "db/database.h"
#include "http_harness.h"
#include "log/service_log.h"
#include "support/support.h"

namespace procurat::api {
namespace {

using webtest::Client;
using webtest::TestServer;

// Payload seals with this value and SetUp puts the same one into authcode.key; the two must agree,
// or every stored document would be refused.
constexpr char kShared[] = "0123456789ABCDEF0123456789ABCDEF";
constexpr char kAppId[] = "wx01";

// Seals a query string as the device sends it. The shared key has the app id on both sides, so a
// payload made for wx01 does not open when the request names wx02. Passing now and expiry lets a
// test make a payload that is already some seconds old.
std::string Payload(const std::string& query, const std::string& appid = kAppId,
                    int64_t now = std::time(nullptr), int64_t expiry = 0) {
  std::string data = AuthcodeAt(now, query, true, appid + kShared + appid, expiry);
  // The sealed text travels in the Data header with '/' sent as '-' and '+' as ','.
  for (char& c : data) {
    if (c == '/')
      c = '-';
    else if (c == '+')
      c = ',';
  }
  return data;
}

// The document is escaped because it sits inside a query string: a raw '&' in it would end jsonStr
// early and lose the rest.
std::string Store(int64_t user, const std::string& doc) {
  return "userid=" + std::to_string(user) + "&jsonStr=" + QueryEscape(doc);
}

// Builds the expected body with the service's own encoder, so these tests compare whole answers
// but do not pin the JSON layout itself.
std::string Answer(int64_t status, std::string msg, std::string json = "") {
  AppleRsp r;
  r.Status = status;
  r.Msg = std::move(msg);
  r.JsonData = std::move(json);
  return EncodeJson(r);
}

// Gives each test its own pool and server over one shared table. Tests stay apart by using
// different offsets from base_, so a new test needs an offset below 1000 that no other test uses.
class DeviceStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    opts_ = testsupport::TestDbOptions("procurat_ext");
    // A skip here also skips the test body, but TearDown still runs, with server_ null.
    if (!opts_) GTEST_SKIP() << "no test database";
    slog::Init("", "", 4, false);
    auto [db, err] = db::Database::Open(*opts_);
    ASSERT_FALSE(err) << err.Text();
    db::Set(db::Handle::Ext, db);
    // The settings are global and outlive a test; setting the key again here restores it after the
    // test that empties it.
    config::Global().SetOverride("authcode.key", kShared);
    // Process 4321 gets users 4321000 to 4321999, so two runs on one machine do not touch each
    // other's rows. The delete below clears what an earlier process with the same id left.
    base_ = static_cast<int64_t>(::getpid()) * 1000;
    ASSERT_FALSE(testsupport::RunSql(
        *opts_, "DELETE FROM apple_realtion_data WHERE userid BETWEEN " + std::to_string(base_) +
                    " AND " + std::to_string(base_ + 999)));
    auto router = std::make_shared<web::Router>();
    router->SetMode(web::Mode::Release);
    auto g = router->NewGroup("/new_procuration");
    g.POST("/applesetjson/:app_id/:channel_id/:version/:region", AppleSetJson);
    g.POST("/applegetjson/:app_id/:channel_id/:version/:region", AppleGetJson);
    server_ = std::make_unique<TestServer>(router);
  }
  // The server goes before the handle is cleared, so no handler is left that could ask for the
  // database.
  void TearDown() override {
    server_.reset();
    db::Set(db::Handle::Ext, nullptr);
  }

  // An empty appid or data leaves its header out altogether, which is how the cases for a missing
  // header are made. Refusals also come with HTTP 200; the outcome is in the envelope's status.
  std::string Call(const std::string& route, const std::string& data,
                   const std::string& appid = kAppId) {
    Client client(server_->Port());
    std::string headers;
    if (!appid.empty()) headers += "appid: " + appid + "\r\n";
    if (!data.empty()) headers += "Data: " + data + "\r\n";
    auto res = client.RoundTrip(
        webtest::Post("/new_procuration/" + route + "/1001/2/1.0.0/ln", "", "", headers));
    EXPECT_EQ(res.status, 200);
    return res.body;
  }
  std::string Set(const std::string& data) { return Call("applesetjson", data); }
  std::string Get(int64_t user) {
    return Call("applegetjson", Payload("userid=" + std::to_string(user)));
  }

  std::optional<db::PoolOptions> opts_;
  std::unique_ptr<TestServer> server_;
  int64_t base_ = 0;
};

TEST_F(DeviceStoreTest, StoreThenFetchReturnsTheDocumentUnchanged) {
  // The second literal adds U+2028 in UTF-8, since a raw string takes no escapes. Together they
  // cover multi-byte text, characters JSON may escape and characters that mean something in a
  // query.
  const std::string doc = R"({"lv":3,"name":"张三","note":"<a&b> + / = %"})"
                          "\xe2\x80\xa8";
  EXPECT_EQ(Set(Payload(Store(base_ + 1, doc))), Answer(0, "done"));
  EXPECT_EQ(Get(base_ + 1), Answer(0, "done", doc));
  EXPECT_EQ(Get(base_ + 2), Answer(0, "done"));  // nothing stored
}

TEST_F(DeviceStoreTest, StoringTwiceKeepsTheSecond) {
  EXPECT_EQ(Set(Payload(Store(base_ + 3, "first"))), Answer(0, "done"));
  EXPECT_EQ(Set(Payload(Store(base_ + 3, "second"))), Answer(0, "done"));
  EXPECT_EQ(Get(base_ + 3), Answer(0, "done", "second"));
  // The fetch alone could not tell one replaced row from two rows of which the newer is read, so
  // the rows are counted.
  db::Rows rows;
  ASSERT_FALSE(db::MySQLExt()->Query("SELECT COUNT(*) FROM apple_realtion_data WHERE userid = ?",
                                     rows, base_ + 3));
  EXPECT_EQ(rows.rows.at(0).at(0), "1");
}

TEST_F(DeviceStoreTest, RefusesBadPayloads) {
  const int64_t now = std::time(nullptr);
  std::string good = Payload(Store(base_ + 4, "doc"));
  std::string tampered = good;
  // Picking 'B' when the character is already 'A' makes sure the payload really changes, while its
  // length stays the same.
  tampered[tampered.size() - 3] = tampered[tampered.size() - 3] == 'A' ? 'B' : 'A';
  struct Case {
    std::string name, data, appid, answer;
  };
  const std::string badUser = Answer(kStatusBadUser, "userid was error");
  // A payload that does not open and one with a bad user get the same answer; a missing or empty
  // document has its own message under the same status. The expired payload was made 120 seconds
  // ago to last 60, the valid one 30 seconds ago, so it has 30 left. The valid case must stay in
  // the table, as the fetch after the loop needs its row.
  const Case cases[] = {
      {"no data", "", kAppId, badUser},
      {"garbage", "@@@@@@@@@@@@@@@@@@@@", kAppId, badUser},
      {"tampered", tampered, kAppId, badUser},
      {"other appid", good, "wx02", badUser},
      {"no appid", good, "", badUser},
      {"expired", Payload(Store(base_ + 4, "doc"), kAppId, now - 120, 60), kAppId, badUser},
      {"user 0", Payload(Store(0, "doc")), kAppId, badUser},
      {"user not a number", Payload("userid=12a&jsonStr=doc"), kAppId, badUser},
      {"no user", Payload("jsonStr=doc"), kAppId, badUser},
      {"empty document", Payload("userid=" + std::to_string(base_ + 4) + "&jsonStr="), kAppId,
       Answer(kStatusBadUser, "jsonStr was error")},
      {"no document", Payload("userid=" + std::to_string(base_ + 4)), kAppId,
       Answer(kStatusBadUser, "jsonStr was error")},
      {"valid", Payload(Store(base_ + 4, "doc"), kAppId, now - 30, 60), kAppId, Answer(0, "done")},
  };
  for (const auto& c : cases) {
    // googletest allows one stderr capture at a time, so each round must collect its own before
    // the next begins.
    testing::internal::CaptureStderr();
    EXPECT_EQ(Call("applesetjson", c.data, c.appid), c.answer) << c.name;
    testing::internal::GetCapturedStderr();
  }
  EXPECT_EQ(Get(base_ + 4), Answer(0, "done", "doc"));
  EXPECT_EQ(Call("applegetjson", "", kAppId), badUser);
}

// The payload is still sealed with kShared; only the service has lost its key. The client sees the
// ordinary refusal, and the cause shows on stderr alone.
TEST_F(DeviceStoreTest, NoSharedKeyNoPayload) {
  config::Global().SetOverride("authcode.key", "");
  testing::internal::CaptureStderr();
  std::string answer = Set(Payload(Store(base_ + 5, "doc")));
  std::string console = testing::internal::GetCapturedStderr();
  EXPECT_EQ(answer, Answer(kStatusBadUser, "userid was error"));
  EXPECT_NE(console.find("authcode error:"), std::string::npos);
}

TEST_F(DeviceStoreTest, DatabaseErrorsAreReported) {
  // A schema without the table: every statement fails.
  auto opts = *opts_;
  opts.schema = "procurat_log";
  auto [db, err] = db::Database::Open(opts);
  ASSERT_FALSE(err) << err.Text();
  // Replaces the pool SetUp installed under the same handle, so the running server uses the
  // failing schema from the next request on.
  db::Set(db::Handle::Ext, db);
  testing::internal::CaptureStdout();
  EXPECT_EQ(Set(Payload(Store(base_ + 6, "doc"))), Answer(kStatusDbFailed, "保存失败"));
  // A failed fetch answers just like a user with nothing stored, so only the log tells the two
  // apart; a failed store does reach the client.
  EXPECT_EQ(Get(base_ + 6), Answer(0, "done"));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("InsertAppleData sqlStr: INSERT INTO apple_realtion_data"), std::string::npos)
      << out;
  EXPECT_NE(out.find("AppleGetJson sqlStr: SELECT jsonStr"), std::string::npos) << out;
  EXPECT_NE(out.find("新增错误 "), std::string::npos) << out;
}

}  // namespace
}  // namespace procurat::api
