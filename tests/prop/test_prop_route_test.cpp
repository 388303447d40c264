// The test-prop route through the real router, identity middleware and prop stand-in.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "api/handlers/router.h"
#include "config/settings.h"
#include "http_harness.h"
#include "log/service_log.h"
#include "prop/client.h"
#include "stand_in.h"
#include "test_support.h"

namespace procurat::api {
namespace {

namespace fs = std::filesystem;
using prop::testing::PropStandIn;

// Compared byte for byte, so key order and the explicit nulls count. A granted and a refused award
// must both return exactly this body.
constexpr char kDone[] =
    R"({"status":0,"msg":"done","odata":null,"xdata":null,"data":null,"syncdata":null})";

class TestPropRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    config::Global().SetOverride("auth.verify_token", "false");
    // The name depends only on the process id, so cases in one process share the directory. Lines
    // left by an earlier case would otherwise turn up in ServiceLog.
    fs::remove_all(logDir);
    slog::Init(logDir.string(), "svc", 4, true);
    prop::Config cfg;
    cfg.Addr = prop.Addr();
    client = prop::Client::NewClient(io.ioc, cfg).first;
    ASSERT_TRUE(client);
    prop::SetCurrentClient(client);
  }
  void TearDown() override {
    // Unset the global client before closing it, so nothing can pick up a closed one.
    prop::SetCurrentClient(nullptr);
    client->Close();
    slog::Flush();
    slog::Init("", "", 2, false);
    fs::remove_all(logDir);
  }
  // Flushes first, then joins the files in directory order, which is unspecified; use the result
  // for substring searches only.
  std::string ServiceLog() {
    slog::Flush();
    std::string all;
    for (auto& f : fs::directory_iterator(logDir)) {
      std::stringstream ss;
      ss << std::ifstream(f.path()).rdbuf();
      all += ss.str();
    }
    return all;
  }
  webtest::Response Call(const std::string& body) {
    webtest::Client c(http.Port());
    return c.RoundTrip(webtest::Post("/new_procuration/testprop/7/3/1.0/210000", body));
  }

  fs::path logDir = fs::temp_directory_path() / ("testprop-slog-" + std::to_string(getpid()));
  prop::testing::LogScope quiet;
  prop::testing::IoThreads io;
  PropStandIn prop;
  std::shared_ptr<prop::Client> client;
  webtest::TestServer http{New("procurat")};
};

TEST_F(TestPropRoute, GrantsTheTestAward) {
  auto r = Call("userid=42");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kDone);
  EXPECT_EQ(prop.Command("balance 42"), "balance user=42 17:10");
  // rfind at position 0 is a prefix check; the rest of the line is left open. The body named no
  // hall, hence hall=0.
  EXPECT_EQ(prop.Command("last").rfind("last msg=4001 user=42 hall=0 type=testprop ", 0), 0u);
}

TEST_F(TestPropRoute, RefusalIsLoggedButAnsweredDone) {
  ASSERT_EQ(prop.Command("code default 3"), "ok");
  auto r = Call("userid=42&hallID=5&token=000102030405060708090a0b0c0d0e0f");
  EXPECT_EQ(r.body, kDone);
  std::string log = ServiceLog();
  // Matched literally, including the spelling and the double space before hallID.
  EXPECT_NE(log.find("propClient OpDataXX fali: optype:testprop userID:42  hallID:5 "
                     "awards:map[17:10] ext:[] err:invalid session code:3"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("同步道具失败[42] type:sgsyncprop award:map[17:10]"), std::string::npos)
      << log;
  // Still 17:0, where the granted case reaches 17:10.
  EXPECT_EQ(prop.Command("balance 42"), "balance user=42 17:0");
}

}  // namespace
}  // namespace procurat::api
