// The club API client and the outbound POST clients against the club API stand-in.
#include "api/club_api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <map>

#include "config/settings.h"
#include "io/coro.h"
#include "io/coro_spawn.h"
#include "io/http_client.h"
#include "json/json_record.h"
#include "log/service_log.h"
#include "obs/service_metrics.h"
#include "support/peer_requests.h"
#include "support/support.h"
#include "web/context.h"

namespace procurat::api {
namespace {

// Only what the club client reads of a request.
class FakeContext : public web::Context {
 public:
  explicit FakeContext(std::string remote, std::map<std::string, std::string> headers = {})
      : remote_(std::move(remote)), headers_(std::move(headers)) {}
  std::string_view Method() const override { return "POST"; }
  std::string_view Path() const override { return "/"; }
  std::string_view Body() const override { return ""; }
  // Looks names up without regard to case and returns the value as stored. An absent header reads
  // as an empty string, so the code under test cannot tell it from an empty one.
  std::string Header(std::string_view name) const override {
    for (const auto& [k, v] : headers_)
      if (EqualFold(k, name)) return v;
    return "";
  }
  std::string RemoteAddr() const override { return remote_; }
  std::string Param(std::string_view) const override { return ""; }
  std::string PostForm(std::string_view) const override { return ""; }
  bool HasPostForm(std::string_view) const override { return false; }
  const std::vector<std::pair<std::string, std::string>>& PostFormFields() const override {
    return fields_;
  }
  std::string Query(std::string_view) const override { return ""; }
  void Write(int, std::string, std::string) override {}
  bool Written() const override { return false; }

 private:
  std::string remote_;
  std::map<std::string, std::string> headers_;
  std::vector<std::pair<std::string, std::string>> fields_;
};

using Recorded = testsupport::PeerRequest;

class ClubApiTest : public ::testing::Test {
 protected:
  // Runs once before the first test. The pointer is static because gtest builds a new fixture
  // object for each test, while the process and its port have to stay the same across them.
  static void SetUpTestSuite() {
    club_ = new testsupport::StandIn(testsupport::BinaryPath("tools/devstack/devstack_club_api"));
  }
  static void TearDownTestSuite() {
    delete club_;
    club_ = nullptr;
  }
  void SetUp() override {
    // The reset comes first so that requests recorded by an earlier test, or an answer it scripted
    // and did not use up, cannot leak into this one. Tests that count requests or read the first
    // one depend on it.
    Control("/_reset", "");
    auto& s = config::Global();
    s.SetOverride("club_api.base_url", Base());
    s.SetOverride("club_api.test_base_url", "");
    s.SetOverride("club_api.test_addrs", "");
    s.SetOverride("http.timeout", "");
  }

  // Ends in a slash, so tests append paths without a leading one, as in Base() +
  // "v0/club/join/1/2/v/r".
  static std::string Base() { return "http://127.0.0.1:" + std::to_string(club_->Port()) + "/"; }

  static std::string Control(const std::string& path, const std::string& body) {
    return testsupport::StandInControl(club_->Port(), path, body);
  }

  static std::vector<Recorded> Requests() { return testsupport::PeerRequests(club_->Port()); }

  static testsupport::StandIn* club_;
};
testsupport::StandIn* ClubApiTest::club_ = nullptr;

TEST_F(ClubApiTest, JoinPostsASortedSignedForm) {
  FakeContext c("127.0.0.1:40000");
  Params p = {{"type", "4"},
              {"union", "0"},
              {"game_user_id", "7001"},
              {"userid", "7001"},
              {"club_friends_id", "55"},
              {"username", "bob"},
              {"sex", "1"},
              {"hdavatarurl", "http://a/b.png"},
              {"avatarurl", "http://a/b.png"}};
  // The operation picks the path "v0/club/join", and the four trailing arguments become its last
  // segments in order: 1001, 2, 1.0.3 and ln.
  auto [ok, body] = CreditPay(c, kOpUserJoinFriends, p, 1001, 2, "1.0.3", "ln");
  EXPECT_TRUE(ok);
  // The stand-in checks the signature on its own; status 0 means it matched.
  EXPECT_EQ(body, R"({"status":0,"msg":"success"})");
  auto reqs = Requests();
  // An ASSERT, because the lines below index reqs[0] and would read past the end of an empty
  // vector.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Target, "/v0/club/join/1001/2/1.0.3/ln");
  EXPECT_EQ(reqs[0].ContentType, "application/x-www-form-urlencoded");
  // Fields are in byte order of their names, with sign taking its place among them, between sex
  // and type. The values go out as they are: the colon and slashes of the picture URL are not
  // percent-encoded.
  EXPECT_EQ(reqs[0].Body,
            "avatarurl=http://a/b.png&club_friends_id=55&game_user_id=7001&hdavatarurl=http://a/"
            "b.png&sex=1&sign=4F7E251E6A1CE63715781F7B8FD9415D&type=4&union=0&userid=7001&"
            "username=bob");
}

TEST_F(ClubApiTest, BatchCreationAnswersNewClubIds) {
  FakeContext c("127.0.0.1:40000");
  // friends_num asks for two clubs, which is why two ids are expected below. The non-ASCII
  // username also has to survive signing and sending for the status to be 0.
  Params p = {{"friends_num", "2"}, {"game_user_id", "9"}, {"userid", "9"}, {"username", "张三"}};
  auto [ok, body] = CreditPay(c, kOpCreateClub, p, 1, 22, "v", "r");
  ASSERT_TRUE(ok);
  auto answer = JsonDecode(body);
  ASSERT_TRUE(answer);
  EXPECT_EQ(ToInt(answer->at("status")), 0);
  const auto& ids = answer->at("club_friend_info").as_array();
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_GT(ToInt(ids[0]), 0);
  EXPECT_EQ(Requests().at(0).Target, "/v0/club/createBat/1/22/v/r");
}

// The flag CreditPay returns depends on whether a body came back, not on the HTTP status or the
// JSON in it. A 500 with a body gives true, and so does text that is not JSON; a 200 with an empty
// body gives false.
TEST_F(ClubApiTest, AnswersWhateverTheStatus) {
  FakeContext c("127.0.0.1:40000");
  struct Case {
    std::string script;
    bool ok;
    std::string body;
  };
  const Case cases[] = {
      {R"({"status":500,"body":"{\"status\":1,\"msg\":\"db down\"}"})", true,
       R"({"status":1,"msg":"db down"})"},
      {R"({"status":200,"body":"{\"status\":1}"})", true, R"({"status":1})"},
      {R"({"status":200,"body":"not json","content_type":"text/plain"})", true, "not json"},
      {R"({"status":200,"body":""})", false, ""},
  };
  for (const auto& cs : cases) {
    Control("/_answer", cs.script);
    auto [ok, body] = CreditPay(c, kOpCreateClub, {{"friends_num", "1"}}, 1, 2, "v", "r");
    EXPECT_EQ(ok, cs.ok) << cs.script;
    EXPECT_EQ(body, cs.body) << cs.script;
  }
}

TEST_F(ClubApiTest, UnknownOperationPostsToTheBase) {
  FakeContext c("127.0.0.1:40000");
  auto [ok, body] = CreditPay(c, "procuration_other", {{"a", "1"}}, 1, 2, "v", "r");
  EXPECT_TRUE(ok);
  EXPECT_EQ(body, "404 page not found");
  EXPECT_EQ(Requests().size(), 0u);  // only club paths are recorded
}

TEST_F(ClubApiTest, TestNetworkOnlyForListedAddresses) {
  auto& s = config::Global();
  s.SetOverride("club_api.base_url", "http://127.0.0.1:1/");  // nothing listens there
  s.SetOverride("club_api.test_base_url", Base());
  s.SetOverride("club_api.test_addrs", "10.1.1.1 10.1.1.2");
  struct Case {
    FakeContext c;
    bool reachesStandIn;
  };
  const Case cases[] = {
      {FakeContext("127.0.0.1:40000", {{"X-Forwarded-For", "10.1.1.2"}}), true},
      {FakeContext("10.1.1.1:40000"), true},
      {FakeContext("127.0.0.1:40000", {{"X-Forwarded-For", "10.1.1.22"}}), false},
      {FakeContext("127.0.0.1:40000"), false},
  };
  for (const auto& cs : cases) {
    auto [ok, body] = CreditPay(cs.c, kOpUserJoinFriends, {{"a", "1"}}, 1, 2, "v", "r");
    EXPECT_EQ(ok, cs.reachesStandIn) << cs.c.RemoteAddr();
  }
}

TEST(ClubBaseUrl, DefaultsFromBrandDomain) {
  auto& s = config::Global();
  s.SetOverride("brand.domain", "example.org");
  s.SetOverride("club_api.base_url", "");
  s.SetOverride("club_api.test_base_url", "");
  s.SetOverride("club_api.test_addrs", "");
  EXPECT_EQ(ClubBaseUrl("1.2.3.4"), "https://club.example.org/");
  // An empty address must not match an empty list, or callers of unknown origin would land on the
  // test network.
  EXPECT_EQ(ClubBaseUrl(""), "https://club.example.org/");
  s.SetOverride("club_api.test_addrs", "1.2.3.4");
  EXPECT_EQ(ClubBaseUrl("1.2.3.4"), "http://club-test.example.org/");
  EXPECT_EQ(ClubBaseUrl("1.2.3.40"), "https://club.example.org/");
  s.SetOverride("club_api.base_url", "https://clubs.internal");
  // The configured base has no final slash; ClubBaseUrl adds it, since paths are appended
  // directly.
  EXPECT_EQ(ClubBaseUrl("9.9.9.9"), "https://clubs.internal/");
  // Cleared by hand because the overrides outlive this test and no fixture restores brand.domain.
  s.SetOverride("brand.domain", "");
  s.SetOverride("club_api.test_addrs", "");
  s.SetOverride("club_api.base_url", "");
}

TEST_F(ClubApiTest, CurlPostHeadersAndFailures) {
  std::string url = Base() + "v0/club/join/1/2/v/r";
  EXPECT_EQ(CurlPost(url, "POST", {{"content-type", "text/plain"}}, "x=1"),
            R"({"status":1,"msg":"sign error"})");
  EXPECT_EQ(Requests().at(0).ContentType, "text/plain");
  // CurlPost has no error result: a refused connection, a URL that does not parse and a method
  // containing a space all come back as an empty string.
  EXPECT_EQ(CurlPost("http://127.0.0.1:1/", "POST", {}, "x"), "");
  EXPECT_EQ(CurlPost("http://bad host/", "POST", {}, "x"), "");
  EXPECT_EQ(CurlPost(url, "BAD METHOD", {}, "x"), "");

  // A peer that accepts but does not answer in time is a transport failure.
  config::Global().SetOverride("http.timeout", "0.3");
  Control("/_answer", R"({"status":200,"body":"late","delay_ms":3000})");
  EXPECT_EQ(CurlPost(url, "POST", {}, "x"), "");
}

// Each call to a peer is counted once by how it ended, whatever the caller makes of it.
TEST_F(ClubApiTest, PeerCallsAreCountedByOutcome) {
  std::string url = Base() + "v0/club/join/1/2/v/r";
  struct Case {
    const char* name;
    std::string answer;  // stand-in script; "" keeps its default (200)
    std::string url;
    const char* timeout;
    const char* outcome;
  };
  const Case cases[] = {
      {"answered 200", "", url, "", "ok"},
      {"answered 500", R"({"status":500,"body":"{}"})", url, "", "http_error"},
      {"no answer in time", R"({"status":200,"body":"late","delay_ms":3000})", url, "0.3",
       "timeout"},
      {"refused", "", "http://127.0.0.1:1/", "", "transport_error"},
  };
  auto& family = metrics::Service().peerRequests;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Control("/_reset", "");
    if (!c.answer.empty()) Control("/_answer", c.answer);
    config::Global().SetOverride("http.timeout", c.timeout);
    // The counters belong to the process and other tests raise them too, so the checks compare
    // differences with these starting values, not absolute numbers.
    std::map<std::string, uint64_t> before;
    for (const char* o : metrics::kPeerOutcomes) before[o] = family.With({"club_api", o}).Value();
    const uint64_t partnerOk = family.With({"partner_api", "ok"}).Value();
    CurlPost(c.url, "POST", {}, "x=1");
    // Goes through every outcome, not just the expected one, so a call counted twice or under two
    // outcomes fails as well. For "refused", transport_error must rise by 1 and the others by 0.
    for (const char* o : metrics::kPeerOutcomes) {
      EXPECT_EQ(family.With({"club_api", o}).Value() - before[o],
                std::string(o) == c.outcome ? 1u : 0u)
          << o;
    }
    EXPECT_EQ(family.With({"partner_api", "ok"}).Value(), partnerOk);
  }
  // The partner API's calls go through Post, under their own peer name.
  Control("/_reset", "");
  config::Global().SetOverride("http.timeout", "");
  const uint64_t before = family.With({"partner_api", "http_error"}).Value();
  Control("/_answer", R"({"status":404,"body":""})");
  Post(url, "{}", {}, false, kDefaultHttpTimeout, kDefaultMaxAnswerBytes, "partner_api");
  EXPECT_EQ(family.With({"partner_api", "http_error"}).Value(), before + 1);
}

TEST_F(ClubApiTest, PostReturnsOnlyA200Body) {
  std::string url = Base() + "v0/club/join/1/2/v/r";
  auto [body, err] = Post(url, "{}", {{"content-type", "application/json"}});
  EXPECT_FALSE(err) << err.Text();
  // Post looks at the HTTP status only: a 200 whose JSON reports status 1 is still a success here.
  EXPECT_EQ(body, R"({"status":1,"msg":"sign error"})");
  EXPECT_EQ(Requests().at(0).ContentType, "application/json");

  Control("/_answer", R"({"status":500,"body":"{\"code\":1}"})");
  std::tie(body, err) = Post(url, "{}", {});
  // Unlike CurlPost, Post turns a status other than 200 into an error made of the status line and
  // drops the body.
  EXPECT_EQ(err.Text(), "500 Internal Server Error");
  EXPECT_EQ(body, "");

  std::tie(body, err) = Post("http://127.0.0.1:1/", "{}", {});
  EXPECT_TRUE(err);

  Control("/_answer", R"({"status":200,"body":"late","delay_ms":3000})");
  // The limit is passed with the call here: 300 ms against an answer held back for 3000 ms.
  std::tie(body, err) = Post(url, "{}", {}, false, std::chrono::milliseconds(300));
  EXPECT_TRUE(err);
  EXPECT_EQ(body, "");
}

TEST_F(ClubApiTest, CallsKeepTheirConnection) {
  // After the first call every one goes over the connection it opened, whatever the answer.
  HttpRequest req;
  req.url = Base() + "v0/club/join/1/2/v/r";
  req.body = "x=1";
  std::vector<long> opened;
  for (int i = 0; i < 4; ++i) {
    // Scripted before the third call, so the 0 expected for the fourth shows that a 500 does not
    // cost the connection.
    if (i == 2) Control("/_answer", R"({"status":500,"body":"{}"})");
    HttpExchange ex = HttpPerform(req);
    EXPECT_EQ(ex.outcome, HttpExchange::Outcome::Answered) << ex.error.Text();
    opened.push_back(ex.newConnections);
  }
  // The first call may open one connection or reuse one left by an earlier test, hence at most 1;
  // the later calls must open none.
  EXPECT_THAT(opened, ::testing::ElementsAre(::testing::Le(1), 0, 0, 0));
}

// In a request coroutine a call runs on the I/O thread itself: the thread serves others while
// the call waits, calls keep their connection, and failures read as they do on a thread.
TEST_F(ClubApiTest, CallsInACoroutineLeaveTheThreadToOthers) {
  using namespace std::chrono_literals;
  // Only this thread runs the context, so both coroutines below share it. That lets them use plain
  // variables without locks, and the ticker can advance only while the other one is suspended.
  boost::asio::io_context io(1);
  bool done = false, inCall = false;
  int ticksInCall = 0;
  co::Spawn(boost::asio::make_strand(io), [&] {
    HttpRequest req;
    req.url = Base() + "v0/club/join/1/2/v/r";
    req.body = "x=1";
    std::vector<long> opened;
    for (int i = 0; i < 3; ++i) {
      HttpExchange ex = HttpPerform(req);
      EXPECT_EQ(ex.outcome, HttpExchange::Outcome::Answered) << ex.error.Text();
      EXPECT_EQ(ex.body, R"({"status":1,"msg":"sign error"})");
      opened.push_back(ex.newConnections);
    }
    EXPECT_THAT(opened, ::testing::ElementsAre(::testing::Le(1), 0, 0));

    Control("/_answer", R"({"status":200,"body":"late","delay_ms":300})");
    // Brackets just the delayed call. With 300 ms of waiting and a tick every 20 ms, about 15
    // ticks fit in; the test asks for one, so a slow machine does not break it.
    inCall = true;
    HttpExchange late = HttpPerform(req);
    inCall = false;
    EXPECT_EQ(late.body, "late");

    struct Case {
      const char* name;
      std::string url, answer;
      std::chrono::milliseconds timeout;
      size_t max;
      bool tooLarge;
    };
    const Case failures[] = {
        {"silent peer", req.url, R"({"status":200,"body":"late","delay_ms":3000})", 300ms,
         kDefaultMaxAnswerBytes, false},
        {"refused", "http://127.0.0.1:1/", "", 2000ms, kDefaultMaxAnswerBytes, false},
        {"too long", req.url, R"({"status":200,"body":")" + std::string(100000, 'x') + R"("})",
         2000ms, 64, true},
    };
    for (const auto& f : failures) {
      SCOPED_TRACE(f.name);
      if (!f.answer.empty()) Control("/_answer", f.answer);
      // Starts from a fresh copy each time, so one case's URL, timeout or cap does not carry over
      // to the next.
      HttpRequest bad = req;
      bad.url = f.url;
      bad.timeout = f.timeout;
      bad.maxAnswerBytes = f.max;
      HttpExchange ex = HttpPerform(bad);
      EXPECT_EQ(ex.outcome, HttpExchange::Outcome::NoAnswer);
      // All three failures end as NoAnswer; tooLarge is what sets the 100000-byte answer against a
      // cap of 64 apart from the others.
      EXPECT_EQ(ex.tooLarge, f.tooLarge);
      EXPECT_EQ(ex.body, "");
      EXPECT_TRUE(ex.error);
    }
    // Ends the ticker's loop. Until it is set the ticker keeps the context supplied with work, and
    // io.run() below would not return.
    done = true;
  });
  co::Spawn(boost::asio::make_strand(io), [&] {
    while (!done) {
      co::SleepFor(20ms);
      if (inCall) ++ticksInCall;
    }
  });
  io.run();
  EXPECT_TRUE(done);
  EXPECT_GT(ticksInCall, 0);  // a call that held the thread would leave none
}

TEST_F(ClubApiTest, AnswersLongerThanTheCapFailAndAreLogged) {
  std::string url = Base() + "v0/club/join/1/2/v/r";
  config::Global().SetOverride("http.max_answer_bytes", "64");
  struct Case {
    size_t length;
    bool passes;
  };
  // The cap is inclusive: 64 bytes pass and 65 fail.
  for (const Case& c : {Case{64, true}, Case{65, false}, Case{100000, false}}) {
    SCOPED_TRACE(c.length);
    std::string big(c.length, 'x');
    // "times":2 because the same answer has to serve two calls, CurlPost and then Post.
    Control("/_answer", R"({"status":200,"body":")" + big + R"(","times":2})");
    // Empties stdio's buffer first, so output from before the capture does not end up in it.
    fflush(stdout);
    ::testing::internal::CaptureStdout();
    std::string form = CurlPost(url, "POST", {}, "x=1");
    // Post takes its limits as arguments, so the configured ones are passed in; CurlPost picks up
    // the override by itself.
    auto [body, err] = Post(url, "{}", {}, false, HttpTimeout(), HttpMaxAnswerBytes());
    // Log lines have to reach stdout before the capture ends, or the search below would miss them.
    slog::Flush();
    fflush(stdout);
    std::string logged = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(form, c.passes ? big : "");
    EXPECT_EQ(body, c.passes ? big : "");
    EXPECT_EQ(bool(err), !c.passes);
    if (!c.passes) {
      EXPECT_NE(err.Text().find("answer larger than 64 bytes"), std::string::npos) << err.Text();
      EXPECT_NE(logged.find("[ERR] "), std::string::npos) << logged;
      EXPECT_NE(logged.find("curl 3 POST \"" + url + "\": answer larger than 64 bytes"),
                std::string::npos)
          << logged;
    }
  }
  // SetUp does not reset this setting, so leaving it would cap the answers of later tests at 64
  // bytes.
  config::Global().SetOverride("http.max_answer_bytes", "");
}

}  // namespace
}  // namespace procurat::api
