/*
 * Runs a real server on local sockets and checks what a client sees of it: status, headers, body,
 * order of answers and the end of the connection. The fixture's tests share one routing table
 * whose main routes echo the parsed request as text, so parsing is checked by searching the
 * answer's body. A counter in those handlers tells a request refused early from one that was
 * handled. The shutdown and admission tests use handlers that block until the test releases them,
 * which makes certain that requests are in flight when the server is stopped or full. Metrics are
 * compared before and after a request, never as absolute values.
 */
#include "web/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>

#include "http_harness.h"
#include "io/coro.h"
#include "obs/service_metrics.h"
#include "web/context.h"

namespace procurat::web {
namespace {

using webtest::Client;
using webtest::Post;
using webtest::Response;
using webtest::TestServer;

// Writes back what the handler sees, one item a line.
void Echo(Context& c) {
  std::string out = std::string(c.Method()) + " " + std::string(c.Path()) + "\n";
  out += "a=" + c.Param("a") + " b=" + c.Param("b") + "\n";
  out += "form:";
  // Each field brings its own leading space, so a request without form fields gives exactly
  // "form:" and a line end, which tests can match.
  for (const auto& [k, v] : c.PostFormFields()) out += " " + k + "=" + v;
  // The odd spelling is deliberate: clients send "X-Test", so the value only shows up when header
  // lookup ignores case.
  out += "\nq=" + c.Query("q") + " x-test=" + c.Header("x-TEST") + "\n";
  out += "body=" + std::string(c.Body());
  c.Write(200, "text/plain", out);
}

// The handlers capture the fixture to count calls. Each test therefore keeps its server as a local
// of the test body, which is destroyed before the fixture.
class ServerTest : public ::testing::Test {
 protected:
  std::shared_ptr<Router> MakeRouter() {
    auto r = std::make_shared<Router>();
    r->SetMode(Mode::Test);
    auto counted = [this](Context& c) {
      ++handled_;
      Echo(c);
    };
    r->NewGroup("/e").POST("/:a/:b", counted);
    // Lets only /ok through. For /no it answers 401 with {"stop":"no"} and returns false, which
    // must keep the counted handler from running.
    Middleware guard = [](Context& c) {
      if (c.Param("a") == "ok") return true;
      c.JSON(401, R"({"stop":")" + c.Param("a") + "\"}");
      return false;
    };
    // The same guard is registered twice, here in the list of inline middlewares and below in the
    // pooled one, so that MiddlewaresStopTheChain can demand the same outcome from both.
    r->NewGroup("/inline", {}, {guard}).POST("/:a", counted);
    r->NewGroup("/pooled", {guard}).POST("/:a", counted);
    r->NewGroup("").POST("/throw", [](Context&) { throw std::runtime_error("boom"); });
    // Writes no answer at all; HandlerOutcomes expects the server to turn that into an empty 200.
    r->NewGroup("").POST("/silent", [](Context&) {});
    r->NewGroup("").POST("/remote", [](Context& c) { c.Write(200, "", c.RemoteAddr()); });
    return r;
  }

  // Atomic because handlers increment it on the server's threads while the test reads it.
  std::atomic<int> handled_{0};
};

// One client object stands for one connection, so every round trip in the loop reuses the same
// socket.
TEST_F(ServerTest, KeepAliveServesManyRequestsOnOneConnection) {
  TestServer srv(MakeRouter());
  Client c(srv.Port());
  for (int i = 0; i < 5; ++i) {
    Response r = c.RoundTrip(Post("/e/x/" + std::to_string(i), "n=" + std::to_string(i)));
    ASSERT_EQ(r.status, 200) << i;
    EXPECT_NE(r.body.find("b=" + std::to_string(i)), std::string::npos);
    EXPECT_NE(r.body.find("form: n=" + std::to_string(i)), std::string::npos);
    // Connections persist by default in HTTP/1.1, so the server is expected to leave this header
    // out.
    EXPECT_EQ(r.Header("Connection"), "");
    EXPECT_FALSE(r.Header("Date").empty());
  }
  // Two requests in one packet are answered in order.
  ASSERT_TRUE(c.Send(Post("/e/p/1", "k=first") + Post("/e/p/2", "k=second")));
  // Each Read takes one answer off the connection, so the order of these two calls is what checks
  // the order of the answers.
  EXPECT_NE(c.Read().body.find("k=first"), std::string::npos);
  EXPECT_NE(c.Read().body.find("k=second"), std::string::npos);
  // Five from the loop and two from the shared packet.
  EXPECT_EQ(handled_, 7);

  // HTTP/1.0 without keep-alive: the answer says close, and the server does.
  Client old(srv.Port());
  // The explicit zero length makes this a complete request with an empty body.
  Response r = old.RoundTrip("POST /e/a/b HTTP/1.0\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Connection"), "close");
  EXPECT_TRUE(old.SeesClose());
}

// An answer goes out at once when the socket takes it whole, the rest of it later; either
// way the answers come in order, however many requests the client sent ahead. A header
// larger than the connection keeps for its fields is read as well, and the next as before.
TEST_F(ServerTest, AnswersOfEverySizeInOrderBehindPipelinedRequests) {
  TestServer srv(MakeRouter());
  Client c(srv.Port());
  std::string filler;
  for (int i = 0; i < 200; ++i) {
    // A line takes 52 to 54 bytes, from "X-Fill-0: " to "X-Fill-199: " plus 40 characters and the
    // line end, so the filler comes to about 10.7 KB.
    filler += "X-Fill-" + std::to_string(i) + ": " + std::string(40, 'f') + "\r\n";
  }
  const std::string big(4 << 20, 'b');  // beyond what a loopback socket takes at once
  std::string batch;
  for (int i = 0; i < 50; ++i) batch += Post("/e/n/" + std::to_string(i), "");
  batch += Post("/e/big/1", "v=" + big);
  // X-Test stands behind the 200 filler fields, so finding it in the echo shows that the block was
  // read to its end.
  batch += Post("/e/deep/1", "", "text/plain", filler + "X-Test: deep\r\n");
  batch += Post("/e/after/1", "");
  // Everything is sent before the first answer is read, so the server has to deal with requests
  // that are already waiting behind the one it answers.
  ASSERT_TRUE(c.Send(batch));
  for (int i = 0; i < 50; ++i) {
    Response r = c.Read();
    ASSERT_EQ(r.status, 200) << i;
    EXPECT_NE(r.body.find("a=n b=" + std::to_string(i) + "\n"), std::string::npos) << i;
  }
  Response r = c.Read();
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("form: v=" + big + "\n"), std::string::npos);
  r = c.Read();
  EXPECT_NE(r.body.find("a=deep b=1\n"), std::string::npos);
  EXPECT_NE(r.body.find("x-test=deep\n"), std::string::npos);
  r = c.Read();
  EXPECT_NE(r.body.find("a=after b=1\n"), std::string::npos);
  // Sent after the oversized header on the same connection; the echo must show "small", not a
  // value left over from the earlier request.
  r = c.RoundTrip(Post("/e/last/1", "", "text/plain", "X-Test: small\r\n"));
  EXPECT_NE(r.body.find("x-test=small\n"), std::string::npos);
  // 50 numbered requests plus big, deep, after and last.
  EXPECT_EQ(handled_, 54);
}

TEST_F(ServerTest, UnknownPathsAndOtherMethodsAre404) {
  TestServer srv(MakeRouter());
  Client c(srv.Port());
  // In turn: a wrong method on a known path, one segment too few, an unknown path, one segment too
  // many, and another wrong method.
  const std::string requests[] = {
      "GET /e/x/y HTTP/1.1\r\nHost: h\r\n\r\n",
      Post("/e/x", ""),
      Post("/nowhere", "a=1"),
      Post("/e/x/y/z", ""),
      "PUT /e/x/y HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
  };
  // All of them share one connection, so a 404 that closed it would fail the next request.
  for (const auto& req : requests) {
    Response r = c.RoundTrip(req);
    EXPECT_EQ(r.status, 404) << req;
    EXPECT_EQ(r.body, "404 page not found");
    EXPECT_EQ(r.Header("Content-Type"), "text/plain");
  }
  EXPECT_EQ(c.RoundTrip(Post("/e/x/y", "")).status, 200);  // still open
  EXPECT_EQ(handled_, 1);
}

TEST_F(ServerTest, LimitsAnswerWithoutReachingTheHandler) {
  ServerOptions opts;
  opts.maxHeaderBytes = 1024;
  opts.maxBodyBytes = 64;
  TestServer srv(MakeRouter(), opts);
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  // The chunked case declares 0x40 = 64 bytes and then 1 more. Neither chunk exceeds the limit of
  // 64 by itself; only their sum of 65 does, so the limit has to apply to the running total.
  const Case cases[] = {
      {"header block too large",
       Post("/e/a/b", "", "", "X-Pad: " + std::string(2000, 'p') + "\r\n"), 431},
      {"declared body too large", Post("/e/a/b", std::string(65, 'x')), 413},
      {"chunked body too large",
       "POST /e/a/b HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n40\r\n" + std::string(64, 'y') +
           "\r\n1\r\nz\r\n0\r\n\r\n",
       413},
      {"malformed request line", "BROKEN\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    // Each case needs its own connection because every one of these refusals closes it.
    Client cl(srv.Port());
    Response r = cl.RoundTrip(c.request);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.Header("Connection"), "close") << c.name;
    EXPECT_TRUE(cl.SeesClose()) << c.name;
  }
  EXPECT_EQ(handled_, 0);
  Client ok(srv.Port());
  // Exactly 64 bytes is still allowed: the limit is inclusive.
  EXPECT_EQ(ok.RoundTrip(Post("/e/a/b", std::string(64, 'x'))).status, 200);
  EXPECT_EQ(handled_, 1);
}

// Each limit, and one byte beyond it: the beyond is answered (431 for a header field the
// parser cannot hold, whatever the header limit), counted when it raised, and the server
// serves on. A field above 64 KiB used to throw out of the I/O thread and end the process.
TEST_F(ServerTest, EveryLimitAndOneByteBeyondIsAnswered) {
  // Larger than the 70,000-character fields below, so those are refused for the single field and
  // not for the size of the whole block.
  constexpr size_t kHeaderLimit = 100000;
  constexpr size_t kFieldLimit = 65533;  // longest field value the parser keeps
  ServerOptions opts;
  opts.maxHeaderBytes = kHeaderLimit;
  opts.maxBodyBytes = 1024;
  auto r = MakeRouter();
  // The last argument is this route's own body limit, well under the server's 1024, so 17 bytes
  // are refused here although other routes take them. Echo is registered directly and does not
  // touch handled_.
  r->NewGroup("").POST("/small", Echo, 16);
  TestServer srv(r, opts);
  auto& faults = metrics::Service().httpFaults;
  // Fields after the request line "GET / HTTP/1.1", none above 50,000 bytes, so that the
  // header block with its blank line takes `size` bytes.
  auto fieldsOf = [](size_t size) {
    // The request line takes 14 characters and its line end 2.
    size -= 16;
    std::string out;
    // Adds fields until only the 2 bytes of the blank line are left. For 100,000 the fields must
    // fill 99,982 bytes: the first takes 6 + 50,000 + 2 = 50,008 and the second 6 + 49,966 + 2 =
    // 49,974. Together with 16 and 2 that is exactly 100,000.
    for (int i = 0; out.size() + 2 < size; ++i) {
      std::string name = "X-P" + std::to_string(i) + ": ";
      size_t room = size - 2 - out.size() - name.size() - 2;
      out += name + std::string(std::min<size_t>(50000, room), 'p') + "\r\n";
    }
    return out;
  };
  // Appends the blank line that fieldsOf leaves room for.
  auto get = [](const std::string& fields) { return "GET / HTTP/1.1\r\n" + fields + "\r\n"; };
  auto multipartWith = [](size_t boundary) {
    std::string b(boundary, 'b');
    return Post(
        "/e/m/n",
        "--" + b + "\r\nContent-Disposition: form-data; name=\"k\"\r\n\r\nv\r\n--" + b + "--\r\n",
        "multipart/form-data; boundary=" + b);
  };
  struct Case {
    std::string name;
    std::string request;
    int status;
    const char* fault;  // the faults counter that grows, if any
  };
  // Both kinds of oversized header give 431, but only a field the parser cannot hold grows the
  // counter; a block beyond maxHeaderBytes has no fault to expect. In the chunked case the size 11
  // is hexadecimal, so the chunk carries 17 bytes, one more than the route's 16.
  const Case cases[] = {
      {"a header field of 70,000 characters", get("X-Big: " + std::string(70000, 'v') + "\r\n"),
       431, "431"},
      {"a field value at the parser's limit",
       get("X-Big: " + std::string(kFieldLimit, 'v') + "\r\n"), 404, nullptr},
      {"a field value one beyond", get("X-Big: " + std::string(kFieldLimit + 1, 'v') + "\r\n"), 431,
       "431"},
      {"a field name of 70,000 characters", get(std::string(70000, 'N') + ": v\r\n"), 431, "431"},
      {"a multipart boundary of 70,000 characters",
       Post("/e/m/n", "", "multipart/form-data; boundary=" + std::string(70000, 'b')), 431, "431"},
      {"a multipart boundary of 70 characters", multipartWith(70), 200, nullptr},
      {"a multipart boundary of 71", multipartWith(71), 400, nullptr},
      {"a header block at its limit", get(fieldsOf(kHeaderLimit)), 404, nullptr},
      {"a header block one byte beyond", get(fieldsOf(kHeaderLimit + 1)), 431, nullptr},
      {"a body at the server's limit", Post("/e/a/b", std::string(1024, 'x')), 200, nullptr},
      {"a body one byte beyond", Post("/e/a/b", std::string(1025, 'x')), 413, nullptr},
      {"a body at the route's limit", Post("/small", std::string(16, 'x')), 200, nullptr},
      {"a body one byte beyond the route's", Post("/small", std::string(17, 'x')), 413, nullptr},
      {"a chunked body one byte beyond the route's",
       "POST /small HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n11\r\n" + std::string(17, 'y') +
           "\r\n0\r\n\r\n",
       413, nullptr},
  };
  for (const auto& c : cases) {
    // Several cases grow the same counter, so each compares with the value just before its own
    // request.
    uint64_t before = c.fault ? faults.With({c.fault}).Value() : 0;
    Client cl(srv.Port());
    EXPECT_EQ(cl.RoundTrip(c.request).status, c.status) << c.name;
    if (c.fault) {
      EXPECT_EQ(faults.With({c.fault}).Value(), before + 1) << c.name;
    }
    // A new connection, because the refused one may be closed; it shows that the server itself
    // still serves.
    Client next(srv.Port());
    EXPECT_EQ(next.RoundTrip(Post("/e/a/b", "k=v")).status, 200) << "after " << c.name;
  }
}

// Debug builds of the HTTP parser assert when an empty chunked body arrives as "0\r\n" and
// then "\r"; the service must answer, not abort.
TEST_F(ServerTest, EmptyChunkedBodyTrickledByteByByte) {
  TestServer srv(MakeRouter());
  Client c(srv.Port());
  // The header goes out by itself, so the server is already waiting for the body when the single
  // bytes arrive.
  ASSERT_TRUE(c.Send("POST /e/t/1 HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"));
  // These 11 bytes are the final zero-size chunk, one trailer field and the blank line that ends
  // the message.
  for (char ch : std::string("0\r\nT: 1\r\n\r\n")) {
    // Pauses so that the server reads the bytes one at a time.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(c.Send(std::string(1, ch)));
  }
  EXPECT_EQ(c.Read().status, 200);
  // Succeeds only if the trickled message was consumed to its exact end, since leftover bytes
  // would spoil this request on the same connection.
  EXPECT_EQ(c.RoundTrip(Post("/e/t/2", "n=2")).status, 200);
  EXPECT_EQ(handled_, 2);
}

TEST_F(ServerTest, RequestPartsReachTheHandler) {
  TestServer srv(MakeRouter());
  Client c(srv.Port());
  struct Case {
    std::string name;
    std::string request;
    // Substrings rather than whole lines: "form:\n" includes the line end to show that no field
    // follows.
    std::vector<std::string> want;  // lines of the echo
  };
  // The part with a filename is a file and must not appear among the form fields, while the part
  // with an empty value must.
  const std::string multipart =
      "--b0\r\nContent-Disposition: form-data; name=\"userid\"\r\n\r\n15\r\n"
      "--b0\r\nContent-Disposition: form-data; name=\"up\"; filename=\"f.bin\"\r\n\r\nBIN\r\n"
      "--b0\r\nContent-Disposition: form-data; name=\"empty\"\r\n\r\n\r\n--b0--\r\n";
  // In the url-encoded case the pair with the invalid escape is dropped, the first userid wins
  // over the repeat, "t%2Bk" becomes "t+k" and hall stays with an empty value. In the query
  // "a+b%21" becomes "a b!". Path segments are decoded too, so %41 arrives as "A".
  const Case cases[] = {
      {"url-encoded with a bad pair and a repeat",
       Post("/e/x/y?q=a+b%21", "userid=15&bad=%G0&token=t%2Bk&userid=16&hall=", "",
            "Content-Type: application/x-www-form-urlencoded; charset=UTF-8\r\nX-Test: yes\r\n"),
       {"POST /e/x/y", "a=x b=y", "form: userid=15 token=t+k hall=", "q=a b! x-test=yes"}},
      {"multipart",
       Post("/e/m/n", multipart, "multipart/form-data; boundary=b0"),
       {"form: userid=15 empty="}},
      {"other body types are no form",
       Post("/e/m/n", "userid=15", "text/plain"),
       {"form:\n", "body=userid=15"}},
      {"escaped path segment", Post("/e/a%20b/%41", ""), {"POST /e/a b/A", "a=a b b=A"}},
      {"absolute target", Post("http://h:1/e/abs/t?q=1", ""), {"a=abs b=t", "q=1"}},
  };
  for (const auto& cs : cases) {
    Response r = c.RoundTrip(cs.request);
    ASSERT_EQ(r.status, 200) << cs.name;
    for (const auto& w : cs.want)
      EXPECT_NE(r.body.find(w), std::string::npos) << cs.name << "\n" << r.body;
  }
  // An invalid escape in the path fails the whole request, unlike one in a form pair, which costs
  // only that pair.
  EXPECT_EQ(c.RoundTrip(Post("/e/%zz/b", "")).status, 400);
}

TEST_F(ServerTest, MiddlewaresStopTheChain) {
  TestServer srv(MakeRouter());
  Client c(srv.Port());
  for (std::string group : {"/inline", "/pooled"}) {
    Response r = c.RoundTrip(Post(group + "/no", ""));
    EXPECT_EQ(r.status, 401) << group;
    EXPECT_EQ(r.body, R"({"stop":"no"})");
    EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(handled_, 0) << group;
    EXPECT_EQ(c.RoundTrip(Post(group + "/ok", "")).status, 200) << group;
    EXPECT_EQ(handled_, 1) << group;
    // Reset so that the next group's check for zero starts afresh.
    handled_ = 0;
  }
}

TEST_F(ServerTest, HandlerOutcomes) {
  TestServer srv(MakeRouter());
  {
    Client c(srv.Port());
    Response r = c.RoundTrip(Post("/silent", ""));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
    r = c.RoundTrip(Post("/remote", ""));
    // The client's port is chosen by the system, so only its form can be checked.
    EXPECT_TRUE(std::regex_match(r.body, std::regex(R"(127\.0\.0\.1:\d+)"))) << r.body;
  }
  {
    // A fault escaping a handler is answered 500 and counted; that connection closes.
    auto& faults = metrics::Service().httpFaults.With({"500"});
    uint64_t before = faults.Value();
    // The fault closes this connection, so the client lives in its own block and the check after
    // it opens another.
    Client c(srv.Port());
    Response r = c.RoundTrip(Post("/throw", ""));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.Header("Connection"), "close");
    EXPECT_EQ(faults.Value(), before + 1);
  }
  Client c(srv.Port());
  EXPECT_EQ(c.RoundTrip(Post("/e/a/b", "")).status, 200);
}

TEST_F(ServerTest, ExpectContinue) {
  TestServer srv(MakeRouter());
  Client c(srv.Port());
  ASSERT_TRUE(
      c.Send("POST /e/a/b HTTP/1.1\r\nExpect: 100-continue\r\nContent-Type: "
             "application/x-www-form-urlencoded\r\nContent-Length: 3\r\n\r\n"));
  // The interim answer must arrive while the body is still held back; the final one comes with the
  // second Read.
  EXPECT_EQ(c.Read().status, 100);
  ASSERT_TRUE(c.Send("k=v"));
  Response r = c.Read();
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("form: k=v"), std::string::npos);
}

// Three ways to fall silent: never sending, stopping in the middle of a header name, and staying
// quiet after a complete exchange.
TEST_F(ServerTest, SilentConnectionsAreClosed) {
  ServerOptions opts;
  opts.readTimeout = std::chrono::milliseconds(100);
  opts.idleTimeout = std::chrono::milliseconds(200);
  TestServer srv(MakeRouter(), opts);
  Client nothing(srv.Port());
  Client partial(srv.Port());
  ASSERT_TRUE(partial.Send("POST /e/a/b HTTP/1.1\r\nContent-Le"));
  Client idle(srv.Port());
  ASSERT_EQ(idle.RoundTrip(Post("/e/a/b", "")).status, 200);
  EXPECT_TRUE(nothing.SeesClose());
  EXPECT_TRUE(partial.SeesClose());
  EXPECT_TRUE(idle.SeesClose());
}

TEST_F(ServerTest, StopClosesListenerAndConnections) {
  TestServer srv(MakeRouter());
  // Kept in a variable because the port is tried again after the server has stopped.
  uint16_t port = srv.Port();
  Client c(port);
  ASSERT_EQ(c.RoundTrip(Post("/e/a/b", "")).status, 200);
  srv.Server().Stop();
  EXPECT_TRUE(c.SeesClose());
  // The Client constructor connects and throws when it cannot, so construction alone is the check.
  EXPECT_THROW(Client again(port), std::runtime_error);
}

// Holds handlers until opened; counts those that entered.
class Gate {
 public:
  // Announces the entry before waiting, so a test can tell that the handler is inside. Waiting
  // releases mu_, which lets other handlers enter and Open get through.
  void Pass() {
    std::unique_lock lock(mu_);
    ++entered_;
    // Tests and handlers wait on the same condition variable, so all are woken and each checks its
    // own predicate again.
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  void WaitEntered(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return entered_ >= n; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    // Stays set, so a handler that enters later passes without waiting.
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool open_ = false;
};

// The /gated handler refers to the caller's gate, so the gate must be declared before the server
// and outlive it. /quick never touches it and shows that the server answers normally.
std::shared_ptr<Router> GatedRouter(Gate& gate) {
  auto r = std::make_shared<Router>();
  r->SetMode(Mode::Test);
  r->NewGroup("").POST("/gated", [&gate](Context& c) {
    gate.Pass();
    c.Write(200, "text/plain", "late");
  });
  r->NewGroup("").POST("/quick", [](Context& c) { c.Write(200, "text/plain", "quick"); });
  return r;
}

// Connects and drops the connection at once; no request is sent.
bool Refused(uint16_t port) {
  try {
    Client c(port);
    return false;
  } catch (const std::runtime_error&) {
    return true;
  }
}

TEST(ServerShutdown, AnswersRequestsInFlightAndTakesNoNewOnes) {
  Gate gate;
  TestServer srv(GatedRouter(gate));
  uint16_t port = srv.Port();
  Client idle(port);
  ASSERT_EQ(idle.RoundTrip(Post("/quick", "")).status, 200);
  Client busy(port);
  ASSERT_TRUE(busy.Send(Post("/gated", "")));
  // Without this wait the shutdown could begin before the request had reached its handler.
  gate.WaitEntered(1);

  // Shutdown blocks until the gated handler is done, so it runs on a thread of its own while the
  // test goes on. The grace is far longer than the test needs, so opening the gate decides when it
  // ends. Leaving the test before gate.Open() would make the destructor of done wait for that
  // shutdown.
  auto done = std::async(std::launch::async,
                         [&] { return srv.Server().Shutdown(std::chrono::minutes(5)); });
  // Seeing this connection end also proves that the shutdown has begun, so the port is tried only
  // after it.
  EXPECT_TRUE(idle.SeesClose());  // nothing in flight there
  EXPECT_TRUE(Refused(port));
  gate.Open();
  Response r = busy.Read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "late");
  EXPECT_EQ(r.Header("Connection"), "close");
  EXPECT_TRUE(done.get());  // no handler left running
}

TEST(ServerShutdown, CutsOffWhatOutlastsTheGrace) {
  Gate gate;
  TestServer srv(GatedRouter(gate));
  Client busy(srv.Port());
  ASSERT_TRUE(busy.Send(Post("/gated", "")));
  gate.WaitEntered(1);
  // False means that the handler was still running when the 50 ms were over; the gate is still
  // shut, so it cannot have finished.
  EXPECT_FALSE(srv.Server().Shutdown(std::chrono::milliseconds(50)));
  EXPECT_EQ(busy.Read().status, 0);  // closed without an answer
  gate.Open();                       // lets the pool end with the server
}

// Beyond the in-flight bound a request is refused at once, whatever it asks for, while the
// handlers under way (suspended, not holding a thread) go on; afterwards requests are served.
TEST(ServerAdmission, RequestsBeyondTheBoundAreRefusedAtOnce) {
  co::Event release[2];  // one waiter each
  std::atomic<int> entered{0};
  auto r = std::make_shared<Router>();
  r->SetMode(Mode::Test);
  r->NewGroup("").POST("/held", [&](Context& c) {
    // The old value of entered picks the event: the first handler waits on release[0], the second
    // on release[1]. The bound of two requests in flight keeps a third from indexing past the
    // array.
    release[entered++].Wait();
    c.Write(200, "text/plain", "held");
  });
  r->NewGroup("").POST("/quick", [](Context& c) { c.Write(200, "text/plain", "quick"); });
  // An inline check reads the form: work in proportion to the body, only once admitted.
  std::atomic<int> checked{0};
  Middleware check = [&](Context& c) {
    ++checked;
    return !c.PostForm("k").empty();
  };
  r->NewGroup("", {}, {check}).POST("/checked", [](Context& c) { c.Write(200, "", "ok"); });
  ServerOptions opts;
  opts.maxInFlight = 2;
  TestServer srv(r, opts);
  auto& busy = metrics::Service().httpBusy;
  uint64_t busyBefore = busy.Value();

  // Two connections, because requests on a single one are answered in order and the second would
  // wait behind the first.
  Client a(srv.Port()), b(srv.Port());
  ASSERT_TRUE(a.Send(Post("/held", "")));
  ASSERT_TRUE(b.Send(Post("/held", "")));
  while (entered.load() < 2) std::this_thread::yield();
  // The body would satisfy the inline check, and /quick never blocks, so a 503 can only come from
  // the bound itself.
  for (const char* path : {"/held", "/quick", "/checked"}) {
    Client c(srv.Port());
    Response refused = c.RoundTrip(Post(path, "k=v"));
    EXPECT_EQ(refused.status, 503) << path;
    EXPECT_EQ(refused.body, R"({"msg":"server busy","status":"503"})") << path;
    EXPECT_EQ(refused.Header("Content-Type"), "application/json; charset=utf-8");
  }
  EXPECT_EQ(busy.Value() - busyBefore, 3u);
  EXPECT_EQ(entered.load(), 2);
  // The refusal of /checked came before its inline check ran, so no form was parsed for it.
  EXPECT_EQ(checked.load(), 0);

  for (auto& e : release) e.Set();
  EXPECT_EQ(a.Read().body, "held");
  EXPECT_EQ(b.Read().body, "held");
  Client later(srv.Port());
  EXPECT_EQ(later.RoundTrip(Post("/quick", "")).status, 200);
  EXPECT_EQ(later.RoundTrip(Post("/checked", "k=v")).status, 200);
  // Only the admitted request to /checked has reached the check.
  EXPECT_EQ(checked.load(), 1);
}

TEST(ServerListen, EveryInterfaceByDefaultIncludingIpv6) {
  auto r = std::make_shared<Router>();
  r->SetMode(Mode::Test);
  r->NewGroup("").POST("/remote", [](Context& c) { c.Write(200, "", c.RemoteAddr()); });
  TestServer srv(r, {}, "");
  // IPv4 clients keep their plain address, not the IPv4-mapped IPv6 form.
  Client v4(srv.Port());
  Response a = v4.RoundTrip(Post("/remote", ""));
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(a.body.starts_with("127.0.0.1:")) << a.body;

  // Binding to the loopback address tells whether IPv6 is usable; creating the socket alone can
  // succeed on a system that has no such address.
  int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 lo{};
  lo.sin6_family = AF_INET6;
  lo.sin6_addr = in6addr_loopback;
  bool haveV6 = probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&lo), sizeof lo) == 0;
  if (probe >= 0) ::close(probe);
  // Ends the test here, after the IPv4 checks above have already run.
  if (!haveV6) GTEST_SKIP() << "no IPv6 loopback on this system";
  Client v6(srv.Port(), true);
  Response b = v6.RoundTrip(Post("/remote", ""));
  EXPECT_EQ(b.status, 200);
  // The brackets keep the colons of the address apart from the one before the port.
  EXPECT_TRUE(b.body.starts_with("[::1]:")) << b.body;
}

TEST(ServerListen, BusyPortIsAnError) {
  TestServer first(std::make_shared<Router>());
  boost::asio::io_context io;
  ServerOptions opts;
  opts.address = "127.0.0.1";
  // The port the first server is listening on, so the second is bound to collide with it.
  opts.port = first.Port();
  auto r = std::make_shared<Router>();
  r->SetMode(Mode::Test);
  // Built directly rather than through TestServer, so that the error returned by Listen can be
  // examined.
  Server second(io, r, opts);
  Error err = second.Listen();
  EXPECT_TRUE(err);
  // The message has to name the port, so that whoever reads it knows which one is taken.
  EXPECT_NE(err.Text().find(std::to_string(first.Port())), std::string::npos) << err.Text();
}

}  // namespace
}  // namespace procurat::web
