/*
 * Drives the request intake without a socket, by handing it bytes as a connection would. A small
 * router supplies the routes, Feed runs the bytes through the intake and records one Seen per
 * request, and the test compares these with a table. Each table row is replayed whole and in
 * several piece sizes, so a parser state lost between two reads shows up as a difference. For each
 * request the order is Begin, Put until it no longer needs more, Dispatch, then RunInline if a
 * handler was chosen.
 */
#include "web/intake.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "web/server.h"

namespace procurat::web {
namespace {

std::shared_ptr<Router> MakeRouter() {
  auto r = std::make_shared<Router>();
  r->SetMode(Mode::Test);
  r->NewGroup("/e").POST("/:a/:b", [](Context&) {});
  // Returning false ends the chain, so the 401 written here is the answer and the handler is not
  // reached. The text takes the parameter from the context, which therefore has to be filled
  // before inline middlewares run.
  Middleware stop = [](Context& c) {
    c.Write(401, "text/plain", "stopped " + c.Param("a"));
    return false;
  };
  r->NewGroup("/inline", {}, {stop}).POST("/:a", [](Context&) {});
  return r;
}

// What the intake made of one request: the answer's status (0: on to the handler), the
// decoded path and parameters, and the form as the handler sees it.
struct Seen {
  int status = 0;
  std::string path;
  std::string params;
  std::string form;
  bool keepAlive = false;
};

// Feeds `raw` in pieces of `piece` bytes (0: whole) the way a connection does, keeping
// unconsumed bytes in front of the next piece; one Seen per request.
std::vector<Seen> Feed(const Router& router, const std::string& raw, size_t piece) {
  ServerOptions opts;
  // Limits small enough to be crossed by short table rows: 600 bytes of padding exceed the header
  // limit, and a chunk of hex 41 = 65 bytes exceeds the body limit by one.
  opts.maxHeaderBytes = 512;
  opts.maxBodyBytes = 64;
  Intake in(router, opts);
  in.SetRemote("127.0.0.1:1");
  in.Begin();
  std::vector<Seen> out;
  std::string buffered;
  for (size_t pos = 0; pos < raw.size();) {
    size_t n = piece == 0 ? raw.size() : piece;
    // append cuts the count at the end of `raw`, so the last piece may be shorter; pos then runs
    // past the end and stops the loop.
    buffered.append(raw, pos, n);
    pos += n;
    // One piece may hold several requests, so the loop goes on until the buffer is empty or the
    // intake asks for more.
    while (!buffered.empty()) {
      size_t used = 0;
      auto fed = in.Put(buffered, used);
      // Only the consumed bytes go. The rest has to stay in front, as Put expects it again
      // together with the next piece.
      buffered.erase(0, used);
      if (fed == Intake::Fed::NeedMore) break;
      Seen s;
      Intake::Next next = in.Dispatch();
      // Dispatch may settle the request itself, as for an unknown route; inline middlewares get
      // their turn only when a handler was found, and can still change the outcome to an answer.
      if (next == Intake::Next::Handler) next = in.RunInline();
      if (next == Intake::Next::Answer) s.status = in.Status();
      s.path = in.Ctx().Path();
      s.params = in.Ctx().Param("a") + "|" + in.Ctx().Param("b");
      for (const auto& [k, v] : in.Ctx().PostFormFields()) s.form += k + "=" + v + ";";
      s.keepAlive = in.KeepAlive();
      out.push_back(s);
      // After a refusal the following bytes cannot be read as a new request, so feeding ends here.
      if (fed == Intake::Fed::Refused) return out;
      // The context is reused for the next request, so everything in Seen has to be copied out
      // before this call.
      in.Begin();
    }
  }
  return out;
}

TEST(IntakeTest, RequestsReadTheSameInAnyPieces) {
  const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
  struct Case {
    std::string name;
    std::string raw;
    std::vector<Seen> want;
  };
  const Case cases[] = {
      {"length body",
       "POST /e/x/y HTTP/1.1\r\n" + form + "Content-Length: 7\r\n\r\nk=v&n=1",
       {{0, "/e/x/y", "x|y", "k=v;n=1;", true}}},
      {"chunked body",
       "POST /e/x/y HTTP/1.1\r\n" + form +
           "Transfer-Encoding: chunked\r\n\r\n3\r\nk=v\r\n4;e=1\r\n&n=1\r\n0\r\n\r\n",
       {{0, "/e/x/y", "x|y", "k=v;n=1;", true}}},
      {"empty chunked body",
       "POST /e/x/y HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       {{0, "/e/x/y", "x|y", "", true}}},
      {"chunked body with trailer",
       "POST /e/x/y HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nT: 1\r\n\r\n",
       {{0, "/e/x/y", "x|y", "", true}}},
      {"percent-decoded path",
       "POST /e/%41b/c%20d HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
       {{0, "/e/Ab/c d", "Ab|c d", "", true}}},
      {"bad escape in the path",
       "POST /e/%zz/b HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
       {{400, "", "|", "", false}}},
      {"inline middleware answers",
       "POST /inline/q HTTP/1.0\r\nContent-Length: 0\r\n\r\n",
       {{401, "/inline/q", "q|", "", false}}},
      {"pipelined, then unknown",
       "POST /e/1/2 HTTP/1.1\r\nContent-Length: 0\r\n\r\nGET /e/1/2 HTTP/1.1\r\n\r\n",
       {{0, "/e/1/2", "1|2", "", true}, {404, "/e/1/2", "|", "", true}}},
      {"chunked body above the limit",
       "POST /e/x/y HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n41\r\n" + std::string(65, 'y') +
           "\r\n0\r\n\r\n",
       {{413, "", "|", "", false}}},
      {"header block above the limit",
       "POST /e/x/y HTTP/1.1\r\nX-Pad: " + std::string(600, 'p') + "\r\n\r\n",
       {{431, "", "|", "", false}}},
  };
  auto router = MakeRouter();
  for (const auto& c : cases) {
    // 0 sends everything at once; 1, 2, 3 and 7 make the cuts fall at different places, among them
    // inside "\r\n", chunk sizes and escapes.
    for (size_t piece : {0, 1, 2, 3, 7}) {
      std::vector<Seen> got = Feed(*router, c.raw, piece);
      // Fatal on a mismatch, because the loop below indexes both lists by the same i.
      ASSERT_EQ(got.size(), c.want.size()) << c.name << " in pieces of " << piece;
      for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(c.name + " in pieces of " + std::to_string(piece) + ", request " +
                     std::to_string(i));
        EXPECT_EQ(got[i].status, c.want[i].status);
        // For 400, 413 and 431 only the status is compared, so the other columns of those rows
        // have no effect. The 401 and 404 rows are compared in full.
        if (c.want[i].status >= 400 && c.want[i].status != 401 && c.want[i].status != 404) continue;
        EXPECT_EQ(got[i].path, c.want[i].path);
        EXPECT_EQ(got[i].params, c.want[i].params);
        EXPECT_EQ(got[i].form, c.want[i].form);
        EXPECT_EQ(got[i].keepAlive, c.want[i].keepAlive);
      }
    }
  }
}

}  // namespace
}  // namespace procurat::web
