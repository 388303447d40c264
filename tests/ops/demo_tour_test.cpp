// The guided tour (scripts/demo-tour.sh) against a stack like the one ./run.sh starts: the
// service binary with config/demo.yaml and the demo data, on the test MariaDB, with the
// stand-in peers. Run twice: the story the first time, nothing granted the second.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "db/database.h"
#include "stand_in.h"
#include "support/support.h"

namespace procurat {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::SpawnProcess;
using testsupport::StandIn;
using namespace std::chrono_literals;

// Demo ids: operator users 10001-10005, partner users 20001-20008, partner clubs
// 30001-30007, operator club 900001 and the clubs the tour has the club API create.
constexpr char kResetDemoRows[] = R"sql(
DELETE FROM procurat_region_jinzhou.`user` WHERE user_id BETWEEN 20001 AND 20008;
DELETE FROM procurat_region_jinzhou.club WHERE club_id BETWEEN 30001 AND 30007;
DELETE FROM procurat_region_jinzhou.club_member WHERE club_id BETWEEN 30001 AND 30007;
DELETE FROM procurat_ext.hld_realtion_member
  WHERE olduserid BETWEEN 20001 AND 20008 OR userid BETWEEN 10001 AND 10005;
DELETE FROM procurat_ext.hld_realtion_club
  WHERE olduserid BETWEEN 20001 AND 20008 OR group_leader BETWEEN 20001 AND 20008;
DELETE FROM procurat_ext.hld_realtion_count WHERE userid BETWEEN 10001 AND 10005;
DELETE FROM procurat_ext.qv_migration_claim WHERE olduserid BETWEEN 20001 AND 20008;
DELETE FROM procurat_ext.apple_realtion_data WHERE userid BETWEEN 10001 AND 10005;
DELETE FROM procurat_club.club_member_friends WHERE game_user_id BETWEEN 10001 AND 10005
  OR club_friends_id IN (SELECT id FROM procurat_club.club_friends
                         WHERE manage_game_user_id BETWEEN 10001 AND 10005);
DELETE FROM procurat_club.club_friends
  WHERE manage_game_user_id BETWEEN 10001 AND 10005 OR id = 900001;
)sql";

// config/demo.yaml as run.sh rewrites it: the test database and the stand-ins' ports; the
// port 0 (with WEB_TEST) lets the system choose.
std::string DemoConfig(const db::PoolOptions& o, int prop, int users, int club, int partner) {
  std::string c = testsupport::ReadFile(testsupport::SourcePath("config/demo.yaml"));
  auto sub = [&](const std::string& re, const std::string& to) {
    c = std::regex_replace(c, std::regex(re), to);
  };
  sub(R"(username: procurat)", "username: " + o.user);
  sub(R"(password: procurat)", "password: " + o.password);
  sub(R"(\n  port: 9100\n)", "\n  port: " + std::to_string(prop) + "\n");
  sub(R"(\n  port: 9200\n)", "\n  port: " + std::to_string(users) + "\n");
  sub(R"(http://127\.0\.0\.1:9400/)", "http://127.0.0.1:" + std::to_string(club) + "/");
  sub(R"(http://127\.0\.0\.1:9300)", "http://127.0.0.1:" + std::to_string(partner));
  sub(R"(\nport: 9001\n)", "\nport: 0\n");
  sub(R"(\n  dir: \.local/log\n)", "\n  dir: log\n");
  // Any other fixed demo port (an operator endpoint, say) must not collide with other tests.
  sub(R"(127\.0\.0\.1:9[0-9]{3}\b)", "127.0.0.1:0");
  sub(R"(127\.0\.0\.1:3406)", o.host + ":" + std::to_string(o.port));
  return c;
}

class DemoTourTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opts = testsupport::TestDbOptions("procurat_ext");
    if (!opts) GTEST_SKIP() << "no test database (PROCURAT_TEST_DB_PORT)";
    db_ = *opts;
    if (db_.host.empty()) db_.host = "127.0.0.1";
    ASSERT_FALSE(testsupport::RunSql(db_, kResetDemoRows));
    ASSERT_FALSE(testsupport::RunSql(
        db_, testsupport::ReadFile(testsupport::SourcePath("sql/demo-migration.sql"))));

    dir_ = testsupport::MakeTempDir("procurat-demo-tour");
    propLog_ = dir_ + "/prop-server.log";
    prop_ = std::make_unique<prop::testing::PropStandIn>(std::vector<std::string>{"--log-ops"},
                                                         propLog_);
    std::string devstack = testsupport::SourcePath("tools/devstack/");
    users_ = std::make_unique<StandIn>(
        testsupport::BinaryPath("tools/devstack/devstack_user_service"),
        std::vector<std::string>{"--users", devstack + "demo_users.json"});
    club_ = std::make_unique<StandIn>(
        testsupport::BinaryPath("tools/devstack/devstack_club_api"),
        std::vector<std::string>{"--db-host", db_.host, "--db-port", std::to_string(db_.port),
                                 "--db-user", db_.user, "--db-password", db_.password,
                                 "--db-schema", "procurat_club"});
    partner_ = std::make_unique<StandIn>(
        testsupport::BinaryPath("tools/devstack/devstack_partner_api"),
        std::vector<std::string>{"--data", devstack + "demo_partner.json"});
    ASSERT_TRUE(testsupport::WriteFile(
        dir_ + "/demo.yaml",
        DemoConfig(db_, prop_->Port(), users_->Port(), club_->Port(), partner_->Port())));

    service_ = std::make_unique<SpawnProcess>(
        SpawnProcess::Options{.program = testsupport::BinaryPath("procurat"),
                              .args = {"procurat", "--config", dir_ + "/demo.yaml"},
                              .env = {"WEB_TEST=1", "HOME=" + dir_, "PORT"},
                              .workdir = dir_});
    static const std::regex listening("listening on :([0-9]+)");
    testsupport::WaitUntil([&] {
      std::smatch m;
      std::string out = service_->Stdout();
      if (std::regex_search(out, m, listening)) port_ = std::stoi(m[1]);
      return (port_ != 0 && out.find("[PropSrv]") != std::string::npos) || !service_->Running();
    });
    ASSERT_GT(port_, 0) << service_->Stdout() << service_->Stderr();
  }

  // The tour's output; a failed tour fails the case.
  std::string Tour() {
    SpawnProcess tour(
        {.program = "/bin/bash",
         .args = {testsupport::SourcePath("scripts/demo-tour.sh")},
         .env = {"PORT=" + std::to_string(port_), "PROP_LOG=" + propLog_,
                 "PAYLOAD_TOOL=" + testsupport::BinaryPath("tools/devstack/devstack_payload"),
                 "AUTHCODE_KEY=0123456789ABCDEF0123456789ABCDEF"}});
    auto status = tour.Wait(3min);
    std::string out = tour.Stdout() + tour.Stderr();
    EXPECT_EQ(status, 0) << out << "\nservice:\n" << service_->Stdout();
    return out;
  }

  std::string Scalar(const std::string& sql) {
    auto [d, err] = db::Database::Open(db_);
    if (err) return "<" + err.Text() + ">";
    db::Rows rows;
    if (Error e = d->Query(sql, rows)) return "<" + e.Text() + ">";
    return rows.rows.empty() ? "<none>" : rows.rows[0][0].value_or("NULL");
  }
  // The operator clubs of `user`, as "club:manager" in club order.
  std::string Memberships(long user) {
    return Scalar(
        "SELECT COALESCE(GROUP_CONCAT(CONCAT(m.club_friends_id,':',f.manage_game_user_id) "
        "ORDER BY m.club_friends_id),'') FROM procurat_club.club_member_friends m JOIN "
        "procurat_club.club_friends f ON f.id = m.club_friends_id WHERE m.game_user_id = " +
        std::to_string(user));
  }

  db::PoolOptions db_;
  std::string dir_, propLog_;
  std::unique_ptr<prop::testing::PropStandIn> prop_;
  std::unique_ptr<StandIn> users_, club_, partner_;
  std::unique_ptr<SpawnProcess> service_;
  int port_ = 0;
};

TEST_F(DemoTourTest, TellsTheStoryOnceAndGrantsNothingTheSecondTime) {
  std::string first = Tour();
  // The leader: (100 room cards + 15 club cards) x 1 + 40 diamonds x 1; three clubs created,
  // four partner clubs to pair.
  EXPECT_THAT(first, HasSubstr("user=10004 hall=0 type=sgsyncprop"));
  EXPECT_EQ(prop_->Command("balance 10004"), "balance user=10004 258:155");
  std::string created = Scalar(
      "SELECT GROUP_CONCAT(id ORDER BY id) FROM procurat_club.club_friends "
      "WHERE manage_game_user_id = 10004");
  ASSERT_EQ(std::count(created.begin(), created.end(), ','), 2) << created;
  std::string firstClub = created.substr(0, created.find(','));
  EXPECT_THAT(first, HasSubstr(R"("xdata":[)" + created + "]"));
  // Pairing 30004 with the first: 10002 (migrated before) joined at once, 20007 pending.
  EXPECT_THAT(first, HasSubstr("pairs partner club 30004 with his club " + firstClub));
  EXPECT_EQ(Memberships(10002), firstClub + ":10004");
  // The member: 30 room cards + 8 diamonds, joined to the leader's club when he migrates.
  EXPECT_EQ(prop_->Command("balance 10005"), "balance user=10005 258:38");
  EXPECT_EQ(Memberships(10005), firstClub + ":10004");
  EXPECT_THAT(first, HasSubstr(R"("syncdata":{"synccount":4,"syncedcount":1})"));
  EXPECT_THAT(first, HasSubstr(R"("json_data":"{\"seat\":3,\"volume\":0.8,\"nick\":\"老周\"}")"));
  EXPECT_THAT(first, HasSubstr(R"("game":"推倒胡")"));

  std::string second = Tour();
  EXPECT_THAT(second, Not(HasSubstr("type=sgsyncprop")));
  EXPECT_THAT(second, HasSubstr("prop server: no operation (nothing granted)"));
  EXPECT_EQ(prop_->Command("balance 10004"), "balance user=10004 258:155");
  EXPECT_EQ(prop_->Command("balance 10005"), "balance user=10005 258:38");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM procurat_club.club_friends "
                   "WHERE manage_game_user_id = 10004"),
            "3");
  EXPECT_EQ(Memberships(10005), firstClub + ":10004");
  // The next partner club got paired: the counter says "more than one".
  EXPECT_THAT(second, HasSubstr("pairs partner club 30005"));
  EXPECT_THAT(second, HasSubstr(R"("syncdata":{"synccount":4,"syncedcount":2})"));
}

}  // namespace
}  // namespace procurat
