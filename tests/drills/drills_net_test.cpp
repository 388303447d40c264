// Fault drills at the service's edges: a configuration file rewritten under load, peers that
// accept and never answer, and clients that are slow or idle.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "codec/md5.h"
#include "common/strings.h"
#include "drill_support.h"
#include "json/json_value.h"
#include "support/support.h"

namespace procurat::drills {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testsupport::StandIn;
using namespace std::chrono_literals;

// Ids of these drills: 47500..47999.
constexpr long kLo = 47500, kHi = 47999;
constexpr char kParams[] = "/7/3/1.0.2/210000";

std::string Route(const std::string& name) { return "/new_procuration/" + name + kParams; }

Dynamic Field(const Answer& a, const char* key) {
  auto v = JsonDecodeWithError(a.body).first;
  if (!v.is_object()) return Dynamic();
  const auto* f = v.get_object().if_contains(key);
  return f ? *f : Dynamic();
}

// Truncates and writes the file as an editor saving in place does; a slow disk leaves it
// empty for a moment in between.
bool RewriteInPlace(const std::string& path, const std::string& content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return false;
  std::this_thread::sleep_for(20ms);
  bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  return ::close(fd) == 0 && ok;
}

class NetDrillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opts = testsupport::TestDbOptions("");
    if (!opts) GTEST_SKIP() << "no test database (PROCURAT_TEST_DB_PORT)";
    base_ = *opts;
    users_ = std::make_unique<StandIn>(USER_SERVICE_STAND_IN);
    prop_ = std::make_unique<StandIn>(PROP_STAND_IN);
  }
  void Sql(const std::string& script) { ASSERT_FALSE(testsupport::RunSql(base_, script)); }

  // Everything a drill needs besides its own keys.
  std::string Config(const std::string& extra) const {
    return "runmode: release\nport: 0\nlog:\n  level: 0\n" + CoreDbSections(TestDbAddr()) +
           DbSection("mysql_jinzhou", "procurat_region_jinzhou", TestDbAddr()) +
           PatronSection(users_->Port()) + PropSection(prop_->Port(), 5) + extra;
  }
  // getsync of a player without rows: status 0 and zero counts.
  static std::string SyncFault(int port, long user) {
    Answer a = PostForm(port, Route("getsync"),
                        FormBody({{"userid", std::to_string(user)}, {"channelname", "jinzhou"}}));
    if (std::string f = EnvelopeFault(a); !f.empty()) return f;
    if (ToInt(Field(a, "status")) != 0 || !Field(a, "syncdata").is_object()) {
      return "failed: " + a.Describe();
    }
    return "";
  }

  db::PoolOptions base_;
  std::unique_ptr<StandIn> users_, prop_;
};

// --- configuration ------------------------------------------------------------------------

TEST_F(NetDrillTest, ConfigurationRewrittenEvery100msUnderLoad) {
  constexpr char kDeviceKey[] = "0123456789ABCDEF0123456789ABCDEF";
  auto config = [&](int round) {
    // The database sections are reopened at every save; the signing key applies at each use.
    return Config("auth:\n  verify_token: false\nauthcode:\n  key: \"" + std::string(kDeviceKey) +
                  "\"\nsign-open:\n  panjin: true\nsign-key:\n  panjin: k" + std::to_string(round) +
                  "\n");
  };
  Service svc(config(0));
  ASSERT_GT(svc.Port(), 0) << svc.Output();
  auto device = [&](const std::string& route, const std::string& payload) {
    return PostForm(svc.Port(), Route(route), "",
                    {{"appid", "7"}, {"data", DevicePayload(payload, "7", kDeviceKey)}});
  };
  const std::string doc = R"({"drill":"reload"})";
  ASSERT_EQ(EnvelopeFault(device("applesetjson", "userid=47501&jsonStr=" + QueryEscape(doc))), "");

  // Reads of a stored document and of the sync counts, both through the pools being swapped.
  Load load(4, [&](int t) -> std::string {
    if (t % 2) return SyncFault(svc.Port(), kLo + t);
    Answer a = device("applegetjson", "userid=47501");
    if (std::string f = EnvelopeFault(a); !f.empty()) return f;
    return Tostring(Field(a, "json_data")) == doc ? "" : "failed: " + a.Describe();
  });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return load.Done() >= 8; })) << svc.Output();
  constexpr int kRounds = 100;  // 10 s
  const long before = load.Done();
  for (int round = 1; round <= kRounds; ++round) {
    ASSERT_TRUE(RewriteInPlace(svc.ConfigPath(), config(round)));
    std::this_thread::sleep_for(80ms);
  }
  load.Stop();
  EXPECT_THAT(load.Faults(), IsEmpty());
  EXPECT_GT(load.Done(), before);  // requests ran while the file changed
  ASSERT_TRUE(svc.Running()) << svc.Output();

  // The last file is in force: a request signed with the last key passes, one signed with
  // the key before it does not.
  auto signedWith = [&](int round) {
    Answer a = PostForm(svc.Port(), Route("qvopenprop"),
                        FormBody({{"channelname", "panjin"},
                                  {"userid", "47502"},
                                  {"sign", Md5Sum("channelname=panjin&userid=47502&akey=k" +
                                                  std::to_string(round))}}));
    return Tostring(Field(a, "msg"));
  };
  EXPECT_TRUE(testsupport::WaitUntil([&] { return signedWith(kRounds) == "done"; }, 10s));
  EXPECT_EQ(signedWith(kRounds - 1), "签名验证失败");
  std::string out = svc.Output();
  EXPECT_THAT(out, HasSubstr("configuration changes file src: "));
  // One listener, the first one.
  EXPECT_EQ(out.find("listening on"), out.rfind("listening on"));
  EXPECT_EQ(svc.ListeningSockets(), 1);
  EXPECT_EQ(SyncFault(svc.Port(), kLo), "");
}

// --- silent peers -------------------------------------------------------------------------

TEST_F(NetDrillTest, PartnerAndClubApisThatNeverAnswer) {
  SilentPeer partner, club;
  Service svc(Config(
      "auth:\n  verify_token: false\nhttp:\n  timeout: 8\npartner:\n  base_url: "
      "\"http://127.0.0.1:" +
      std::to_string(partner.Port()) +
      "\"\nclub_api:\n  base_url: \"http://127.0.0.1:" + std::to_string(club.Port()) + "/\"\n"));
  ASSERT_GT(svc.Port(), 0) << svc.Output();
  // A member with a pending club join: the migration asks the club API to join him.
  std::string r = " BETWEEN " + std::to_string(kLo) + " AND " + std::to_string(kHi);
  Sql("DELETE FROM procurat_region_jinzhou.`user` WHERE user_id" + r +
      "; DELETE FROM procurat_ext.hld_realtion_member WHERE olduserid" + r + " OR userid" + r +
      "; DELETE FROM procurat_ext.hld_realtion_club WHERE olduserid" + r +
      "; DELETE FROM procurat_ext.qv_migration_claim WHERE olduserid" + r +
      "; DELETE FROM procurat_club.club_friends WHERE id" + r +
      "; DELETE FROM procurat_club.club_member_friends WHERE game_user_id" + r);
  Sql("INSERT INTO procurat_club.club_friends(id,name,manage_game_user_id,`union`) VALUES "
      "(47901,'o47901',47990,0)");

  constexpr int kEach = 3;
  std::string partners;
  for (int i = 0; i < kEach; ++i) {
    long p = 47600 + i;
    partners += (i ? "," : "") + std::string("(") + std::to_string(p) + ",'p','',0,0,1)";
    Sql("INSERT INTO procurat_ext.hld_realtion_club(newclubid,olduserid,group_leader,oldclubid,"
        "channelname) VALUES (47901," +
        std::to_string(p) + ",47611,1,'jinzhou')");
  }
  Sql("INSERT INTO procurat_region_jinzhou.`user`(user_id,username,avatarurl,diamond,roomcard,"
      "sex) VALUES " +
      partners);

  std::vector<Answer> partnerAnswers(kEach), clubAnswers(kEach);
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kEach; ++i) {
    threads.emplace_back([&, i] {
      partnerAnswers[i] =
          PostForm(svc.Port(), Route("getuserjjc"), "user_id=47700&app_index=" + std::to_string(i));
      ++finished;
    });
    threads.emplace_back([&, i] {
      clubAnswers[i] = PostForm(svc.Port(), Route("qvopenprop"),
                                FormBody({{"channelname", "jinzhou"},
                                          {"userid", std::to_string(47800 + i)},
                                          {"wb_userid", std::to_string(47600 + i)}}));
      ++finished;
    });
  }
  // Every call is held by a silent peer; the service still serves everyone else.
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    return partner.Accepted() >= kEach && club.Accepted() >= kEach;
  })) << svc.Output();
  std::string served = SyncFault(svc.Port(), kLo);
  int finishedWhileServed = finished.load();
  for (auto& t : threads) t.join();
  EXPECT_EQ(served, "");
  EXPECT_EQ(finishedWhileServed, 0);

  // The time-out ends each call with the answer of a peer that gave none.
  for (const Answer& a : partnerAnswers) {
    EXPECT_EQ(EnvelopeFault(a), "");
    EXPECT_EQ(a.body, R"({"status":0,"msg":"done","data":null})");
  }
  // A join whose outcome is unknown is a failure: the retry joins him.
  for (const Answer& a : clubAnswers) {
    EXPECT_EQ(EnvelopeFault(a), "");
    EXPECT_EQ(ToInt(Field(a, "status")), 100) << a.Describe();
    EXPECT_EQ(Tostring(Field(a, "msg")), "返回结果为空") << a.Describe();
  }
  EXPECT_TRUE(svc.Running());
  EXPECT_EQ(SyncFault(svc.Port(), kLo), "");
}

// --- slow and idle clients ----------------------------------------------------------------

TEST_F(NetDrillTest, SlowAndIdleClientsAreClosedOthersServed) {
  Service svc(
      Config("auth:\n  verify_token: false\nhttp:\n  read_timeout: 2\n  idle_timeout: 2\n"));
  ASSERT_GT(svc.Port(), 0) << svc.Output();

  // Headers at one byte per second: closed long before they are complete.
  const std::string request = "POST " + Route("getsync") +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                              "application/x-www-form-urlencoded\r\nContent-Length: 8\r\n\r\n";
  RawClient slow(svc.Port());
  ASSERT_TRUE(slow.Connected());
  std::atomic<size_t> sent{0};
  std::atomic<bool> stopSlow{false};
  std::thread slowWriter([&] {
    while (sent < request.size() && !stopSlow) {
      if (!slow.Send(request.substr(sent, 1))) break;
      ++sent;
      std::this_thread::sleep_for(1s);
    }
  });

  // 500 connections that never send a byte, and one that goes quiet after a request.
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 500; ++i) {
    idle.push_back(std::make_unique<RawClient>(svc.Port()));
    EXPECT_TRUE(idle.back()->Connected()) << i;
  }
  RawClient quiet(svc.Port());
  EXPECT_TRUE(quiet.Send("POST " + Route("getsync") +
                         " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n"));

  // Others are served meanwhile.
  EXPECT_EQ(SyncFault(svc.Port(), kLo), "");

  EXPECT_TRUE(testsupport::WaitUntil([&] {
    for (auto& c : idle) {
      if (!c->ClosedByPeer()) return false;
    }
    return quiet.ClosedByPeer() && slow.ClosedByPeer();
  }));
  stopSlow = true;
  slowWriter.join();
  EXPECT_LT(sent, request.size());
  EXPECT_TRUE(svc.Running());
  EXPECT_EQ(SyncFault(svc.Port(), kLo), "");
}

}  // namespace
}  // namespace procurat::drills
