// Fault drills of hostile input: requests shaped to crash the service, to make its parsers
// work in proportion to a product of their sizes, to learn a signature from its output, and
// floods of connections. The service answers each, lives, and serves the others meanwhile.
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "codec/md5.h"
#include "drill_support.h"
#include "io/http_client.h"
#include "json/json_value.h"
#include "support/support.h"

namespace procurat::drills {
namespace {

using ::testing::HasSubstr;
using testsupport::StandIn;
using namespace std::chrono_literals;

// Ids of these drills: 48000..48099.
constexpr long kUser = 48000;
constexpr char kDeviceKey[] = "0123456789ABCDEF0123456789ABCDEF";

std::string Route(const std::string& name) {
  return "/new_procuration/" + name + "/7/3/1.0.2/210000";
}

std::string Msg(const Answer& a) {
  auto v = JsonDecodeWithError(a.body).first;
  if (!v.is_object()) return "<not an object>";
  const auto* f = v.get_object().if_contains("msg");
  return f && f->is_string() ? std::string(f->get_string()) : "<missing>";
}

// A request that needs no database and no peer: a device request without a user.
std::string Probe(int port) {
  Answer a = PostForm(port, Route("applegetjson"), "",
                      {{"appid", "7"}, {"data", DevicePayload("userid=0", "7", kDeviceKey)}}, 10s);
  if (std::string f = EnvelopeFault(a); !f.empty()) return f;
  return Msg(a) == "userid was error" ? "" : "unexpected probe answer " + a.Describe();
}

// GET of the operator endpoint; the status, 0 without an answer.
long AdminGet(int port, const std::string& path, std::string* body = nullptr) {
  HttpRequest req;
  req.method = "GET";
  req.url = "http://127.0.0.1:" + std::to_string(port) + path;
  req.timeout = 10s;
  HttpExchange ex = HttpPerform(req);
  if (body) *body = ex.body;
  return ex.outcome == HttpExchange::Outcome::Answered ? ex.status : 0;
}

// The value of an unlabelled metric, -1 when it is missing.
double Metric(int adminPort, const std::string& name) {
  std::string text;
  if (AdminGet(adminPort, "/metrics", &text) != 200) return -1;
  std::smatch m;
  if (!std::regex_search(text, m, std::regex("\n" + name + " ([0-9.e+]+)\n"))) return -1;
  return std::stod(m[1]);
}

// Sends raw bytes and reads the status line of the answer: 0 when none came.
int RawStatus(int port, const std::string& request) {
  RawClient c(port);
  if (!c.Connected() || !c.Send(request)) return 0;
  return c.ReadStatus();
}

int OpenDescriptors(pid_t pid) {
  DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!d) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

class InputDrillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::TestDbOptions("")) GTEST_SKIP() << "no test database (PROCURAT_TEST_DB_PORT)";
    users_ = std::make_unique<StandIn>(USER_SERVICE_STAND_IN);
    prop_ = std::make_unique<StandIn>(PROP_STAND_IN);
    adminPort_ = FreePort();
  }
  std::string Config(const std::string& extra) const {
    return "runmode: release\nport: 0\nlog:\n  level: 3\nauth:\n  verify_token: false\n"
           "authcode:\n  key: \"" +
           std::string(kDeviceKey) +
           "\"\nadmin:\n  addr: \"127.0.0.1:" + std::to_string(adminPort_) + "\"\n" +
           CoreDbSections(TestDbAddr()) + PatronSection(users_->Port()) +
           PropSection(prop_->Port(), 5) + extra;
  }
  static std::string Sync(int port) {
    Answer a = PostForm(port, Route("getsync"),
                        FormBody({{"userid", std::to_string(kUser)}, {"channelname", "jinzhou"}}));
    return EnvelopeFault(a);
  }

  std::unique_ptr<StandIn> users_, prop_;
  int adminPort_ = 0;
};

std::string RawPost(const std::string& route, const std::string& contentType,
                    const std::string& body, const std::string& extra = "") {
  return "POST " + Route(route) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + contentType +
         "\r\n" + extra + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// One request beyond each limit of the service's defaults, and the header field of 70,000
// characters that used to end the process.
TEST_F(InputDrillTest, EveryLimitPlusOneIsAnsweredAndTheServiceLives) {
  Service svc(Config(""));
  ASSERT_GT(svc.Port(), 0) << svc.Output();
  std::string manyFields;  // 1 MiB of fields of 1,000 bytes: the header limit, not a field's
  for (int i = 0; manyFields.size() <= (1 << 20); ++i) {
    manyFields += "X-P" + std::to_string(i) + ": " + std::string(990, 'p') + "\r\n";
  }
  const std::string form = "application/x-www-form-urlencoded";
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"a header field of 70,000 characters",
       "GET / HTTP/1.1\r\nX-Big: " + std::string(70000, 'v') + "\r\n\r\n", 431},
      {"a multipart boundary of 70,000 characters",
       RawPost("getsync", "multipart/form-data; boundary=" + std::string(70000, 'b'), ""), 431},
      {"a multipart boundary of 71 characters",
       RawPost("getsync", "multipart/form-data; boundary=" + std::string(71, 'b'), ""), 400},
      {"a header block beyond http.max_header_bytes", "GET / HTTP/1.1\r\n" + manyFields + "\r\n",
       431},
      {"a body beyond the route's limit",
       RawPost("getsync", form, "userid=48000&pad=" + std::string(16 * 1024, 'p')), 413},
      {"a body beyond http.max_body_bytes",
       "POST " + Route("applesetjson") + " HTTP/1.1\r\nContent-Length: 8388609\r\n\r\n", 413},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RawStatus(svc.Port(), c.request), c.status) << c.name;
    ASSERT_TRUE(svc.Running()) << c.name << "\n" << svc.Output();
    EXPECT_EQ(Sync(svc.Port()), "") << "after " << c.name;
  }
  EXPECT_THAT(svc.Output(), HasSubstr("http: fault serving"));
  std::string metrics;
  ASSERT_EQ(AdminGet(adminPort_, "/metrics", &metrics), 200);
  EXPECT_THAT(metrics, HasSubstr("procurat_http_faults_total{status=\"431\"} 2"));
}

// The shapes that made the multipart search quadratic (a boundary of 50,000 characters and a
// body of 400 KB took minutes), two at once to hold both I/O threads, and the largest body
// a form route takes under the longest boundary allowed: probes and the operator endpoint
// are answered meanwhile, the hostile requests too.
TEST_F(InputDrillTest, QuadraticShapedRequestsLeaveProbesAnswered) {
  Service svc(Config(""));
  ASSERT_GT(svc.Port(), 0) << svc.Output();
  // A boundary of dashes and a body of dashes not at a line start: every position began a
  // comparison as long as the boundary.
  const std::string longBoundary(50000, '-');
  const std::string wide = RawPost("qvopenprop", "multipart/form-data; boundary=" + longBoundary,
                                   "x" + std::string(400000, '-'));
  const std::string boundary(70, 'b');
  std::string narrowBody = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"userid\"\r\n\r\n48000\r\n"
                           "--" +
                           boundary +
                           "\r\nContent-Disposition: form-data; name=\"syntdata\"\r\n\r\n";
  while (narrowBody.size() < 250 * 1024) narrowBody += "--" + boundary.substr(0, 69) + "\n";
  narrowBody += "\r\n--" + boundary + "--\r\n";
  const std::string narrow =
      RawPost("procsyntagma", "multipart/form-data; boundary=" + boundary, narrowBody);

  std::vector<int> statuses(4, -1);
  std::vector<std::thread> hostile;
  for (int i = 0; i < 4; ++i) {
    hostile.emplace_back([&, i] { statuses[i] = RawStatus(svc.Port(), i < 2 ? wide : narrow); });
  }
  std::vector<std::string> probes;
  for (int i = 0; i < 4; ++i) {
    probes.push_back(Probe(svc.Port()));
    EXPECT_EQ(AdminGet(adminPort_, "/healthz"), 200);
  }
  for (auto& t : hostile) t.join();
  EXPECT_THAT(probes, ::testing::Each(""));
  EXPECT_EQ(statuses, (std::vector<int>{400, 400, 200, 200}));
  EXPECT_TRUE(svc.Running()) << svc.Output();
}

// Neither a signed request that passes nor one that fails leaves the signature the service
// expects anywhere it writes: with it anyone could sign those parameters.
TEST_F(InputDrillTest, ExpectedSignatureIsNeverWritten) {
  Service svc(Config("sign-open:\n  panjin: true\nsign-key:\n  panjin: drillkey\n"));
  ASSERT_GT(svc.Port(), 0) << svc.Output();
  auto expected = [](long user) {
    return Md5Sum("channelname=panjin&userid=" + std::to_string(user) + "&akey=drillkey");
  };
  auto post = [&](long user, const std::string& sign) {
    return Msg(PostForm(
        svc.Port(), Route("qvopenprop"),
        FormBody({{"channelname", "panjin"}, {"userid", std::to_string(user)}, {"sign", sign}})));
  };
  EXPECT_EQ(post(kUser + 1, expected(kUser + 1)), "done");
  EXPECT_EQ(post(kUser + 2, std::string(32, '0')), "签名验证失败");
  EXPECT_EQ(post(kUser + 3, ""), "签名验证失败");
  ASSERT_TRUE(svc.Running());
  std::string out = svc.Output();  // the service log goes to standard output here
  for (long user : {kUser + 1, kUser + 2, kUser + 3}) {
    std::string lower = expected(user), upper = lower;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_THAT(out, ::testing::Not(HasSubstr(lower))) << user;
    EXPECT_THAT(out, ::testing::Not(HasSubstr(upper))) << user;
  }
}

// Connections beyond http.max_connections are closed at once and counted; the operator
// endpoint answers throughout, and once the flood ends its descriptors are given back and
// players are served.
TEST_F(InputDrillTest, ConnectionFloodBeyondTheCap) {
  constexpr int kCap = 40, kFlood = 200;
  Service svc(Config("http:\n  max_connections: " + std::to_string(kCap) + "\n"));
  ASSERT_GT(svc.Port(), 0) << svc.Output();
  ASSERT_EQ(Sync(svc.Port()), "");
  // The drill's own client keeps its connections open between requests.
  const double openBefore = Metric(adminPort_, "procurat_http_connections");
  ASSERT_GE(openBefore, 0);
  const int before = OpenDescriptors(svc.Pid());
  ASSERT_GT(before, 0);

  std::vector<std::unique_ptr<RawClient>> flood;
  for (int i = 0; i < kFlood; ++i) flood.push_back(std::make_unique<RawClient>(svc.Port()));
  int closed = 0;
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    closed = 0;
    for (auto& c : flood) closed += c->ClosedByPeer();
    return closed >= kFlood - kCap;
  })) << closed;
  // The first ones up to the bound are held, as idle connections are.
  EXPECT_EQ(AdminGet(adminPort_, "/healthz"), 200);
  EXPECT_GE(Metric(adminPort_, "procurat_http_connections_refused_total"), kFlood - kCap);
  EXPECT_EQ(Metric(adminPort_, "procurat_http_connections"), kCap);
  EXPECT_LE(OpenDescriptors(svc.Pid()), before + kCap + 2);

  flood.clear();
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] { return Metric(adminPort_, "procurat_http_connections") == openBefore; }));
  EXPECT_EQ(Sync(svc.Port()), "");
  // A couple of descriptors may be the service's own meanwhile (a database pool growing by a
  // connection on a loaded machine); the flood's forty must all be back.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return OpenDescriptors(svc.Pid()) <= before + 2; }))
      << OpenDescriptors(svc.Pid()) << " open, " << before << " before";
  EXPECT_TRUE(svc.Running());
}

}  // namespace
}  // namespace procurat::drills
