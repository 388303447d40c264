// Stopping the built service on SIGTERM while requests run: requests in flight are answered
// within the grace period and their log lines reach the file; a handler stuck on a silent
// prop server is cut off at the end of the grace period. Against the test MariaDB and the
// user-service and prop server stand-ins.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "io/http_client.h"
#include "stand_in.h"
#include "support/support.h"

namespace procurat {
namespace {

using testsupport::SpawnProcess;
using namespace std::chrono_literals;

// Ids of this binary: 47000..47099 (operator users of the test grant).
constexpr int kFirstUser = 47001;
constexpr const char* kAppId = "1001";
constexpr const char* kAuthKey = "shell-stop-key";

class Service {
 public:
  Service(int userPort, int propPort, int propTimeout, int graceSeconds) {
    dir_ = testsupport::MakeTempDir("procurat-stop");
    std::string c =
        "runmode: release\nport: 0\nshutdown_grace_seconds: " + std::to_string(graceSeconds) +
        "\nlog:\n  level: 0\n  savefile: true\n  dir: " + LogDir() + "\n  file: svc\n";
    c += testsupport::DbConfigSection("mysqlext", "procurat_ext") +
         testsupport::DbConfigSection("mysqlclub", "procurat_club") +
         testsupport::DbConfigSection("mysqllog", "procurat_log");
    c += "patron:\n  ip: 127.0.0.1\n  port: " + std::to_string(userPort) + "\n  app_id: \"" +
         kAppId + "\"\n  auth_key: " + kAuthKey + "\n";
    c += "propServer:\n  addr: 127.0.0.1\n  port: " + std::to_string(propPort) +
         "\n  timeout: " + std::to_string(propTimeout) + "\n";
    c += "auth:\n  verify_token: false\ntestprop:\n  enabled: true\n";
    // A grant must fit in a claim's lease and an operator's verdict come after its answer.
    const std::string longer = std::to_string((propTimeout + 60) * 1000);
    c += "migration:\n  claim_lease_ms: " + longer + "\n  resolve_margin_ms: " + longer + "\n";
    service_ = std::make_unique<testsupport::ServiceProcess>(dir_, c);
    port_ = service_->Port();
  }

  std::string LogDir() const { return dir_ + "/log"; }
  // Every log file of the run.
  std::string Log() const {
    std::string all;
    std::error_code ec;
    for (const auto& f : std::filesystem::directory_iterator(LogDir(), ec)) {
      all += testsupport::ReadFile(f.path().string());
    }
    return all;
  }
  int Port() const { return port_; }
  SpawnProcess& Proc() { return service_->Process(); }

  // The HTTP status of a POST, or -1 without an answer.
  long Post(const std::string& path, const std::string& body) const {
    HttpExchange ex = testsupport::PostForm(port_, path, body, 120s);
    return ex.outcome == HttpExchange::Outcome::Answered ? ex.status : -1;
  }

 private:
  std::string dir_;
  std::unique_ptr<testsupport::ServiceProcess> service_;
  int port_ = 0;
};

constexpr char kTestProp[] = "/new_procuration/testprop/7/3/1.0.2/210000";

class OrderlyStopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("PROCURAT_TEST_DB_PORT")) GTEST_SKIP() << "no test database";
    users_ = std::make_unique<testsupport::StandIn>(
        testsupport::BinaryPath("tools/devstack/devstack_user_service"),
        std::vector<std::string>{"--app-id", kAppId, "--auth-key", kAuthKey});
    prop_ = std::make_unique<prop::testing::PropStandIn>();
    ASSERT_EQ(prop_->Command("silent on"), "ok");
  }

  std::unique_ptr<testsupport::StandIn> users_;
  std::unique_ptr<prop::testing::PropStandIn> prop_;
};

TEST_F(OrderlyStopTest, RequestsInFlightAreAnsweredAndTheirLinesKept) {
  // Each grant waits 2 s for the silent prop server, fails, logs its line, and answers.
  Service svc(users_->Port(), prop_->Port(), 2, 120);
  ASSERT_GT(svc.Port(), 0) << svc.Proc().Stdout() << svc.Proc().Stderr();
  constexpr int kRequests = 6;
  std::vector<std::future<long>> answers;
  for (int i = 0; i < kRequests; ++i) {
    answers.push_back(std::async(std::launch::async, [&svc, i] {
      return svc.Post(kTestProp, "userid=" + std::to_string(kFirstUser + i));
    }));
  }
  ASSERT_TRUE(prop::testing::Eventually([&] { return prop_->Stat("requests") >= kRequests; }));
  ASSERT_TRUE(svc.Proc().Signal(SIGTERM));

  for (auto& a : answers) EXPECT_EQ(a.get(), 200);
  auto status = svc.Proc().Wait(120s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << svc.Proc().Stderr();
  std::string log = svc.Log();
  for (int i = 0; i < kRequests; ++i) {
    EXPECT_NE(log.find("同步道具失败[" + std::to_string(kFirstUser + i) + "]"), std::string::npos)
        << log;
  }
  EXPECT_NE(svc.Proc().Stderr().find("server close db redis..."), std::string::npos);
}

TEST_F(OrderlyStopTest, HandlerStuckOnASilentPropServerIsCutOffAfterTheGrace) {
  // The prop time-out is an hour; the grace period one second.
  Service svc(users_->Port(), prop_->Port(), 3600, 1);
  ASSERT_GT(svc.Port(), 0) << svc.Proc().Stdout() << svc.Proc().Stderr();
  // A request that logs and answers at once: no partner API is configured.
  EXPECT_EQ(svc.Post("/new_procuration/getoldrecord/7/3/1.0.2/210000", "user_id=1"), 200);
  auto stuck = std::async(std::launch::async, [&svc] {
    return svc.Post(kTestProp, "userid=" + std::to_string(kFirstUser));
  });
  ASSERT_TRUE(prop::testing::Eventually([&] { return prop_->Stat("requests") >= 1; }));
  ASSERT_TRUE(svc.Proc().Signal(SIGTERM));

  // A generous bound, far below the prop time-out.
  auto status = svc.Proc().Wait(90s);
  ASSERT_TRUE(status.has_value()) << "still waiting for the stuck handler";
  EXPECT_EQ(*status, 0) << svc.Proc().Stderr();
  EXPECT_EQ(stuck.get(), -1);  // cut off without an answer
  EXPECT_NE(svc.Log().find("partner.base_url is not set"), std::string::npos) << svc.Log();
  EXPECT_NE(svc.Proc().Stderr().find("cut off"), std::string::npos) << svc.Proc().Stderr();
}

}  // namespace
}  // namespace procurat
