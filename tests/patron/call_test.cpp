// The call layer: request encoding, reply decoding, stubs, handler chains and retries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_service.h"
#include "patron/base_client.h"
#include "patron/patron_apis.h"
#include "patron/remote.h"
#include "support/one_thread.h"

namespace procurat::patron {
namespace {

using testing::FakeService;

TEST(CallTest, RequestEncoding) {
  struct Case {
    const char* name;
    std::vector<Value> args;
    bool byRef;
    std::string want;
  };
  // A request is C, the name with its length, the arguments as a counted list, t when passed by
  // reference, and z. Single digits are written bare, so 1 and 2 become a2{12}. Without arguments
  // the list is left out, except by reference, where an empty a{} still goes before the t.
  const std::vector<Case> cases = {
      {"UserInfo", {}, false, "Cs8\"UserInfo\"z"},
      {"UserInfo", {Value("abc")}, false, "Cs8\"UserInfo\"a1{s3\"abc\"}z"},
      {"Swap", {Value(int64_t{1}), Value(int64_t{2})}, true, "Cs4\"Swap\"a2{12}tz"},
      {"Swap", {}, true, "Cs4\"Swap\"a{}tz"},
      // The argument list is a serialization of its own: "Mon" is written in full again.
      {"Mon", {Value("Mon"), Value("Mon")}, false, "Cs3\"Mon\"a2{s3\"Mon\"r1;}z"},
  };
  for (const auto& c : cases) {
    auto [req, err] = EncodeRequest(c.name, c.args, c.byRef, false);
    EXPECT_FALSE(err);
    EXPECT_EQ(req, c.want) << c.name;
  }
}

TEST(CallTest, ReplyDecoding) {
  struct Case {
    const char* name;
    std::string reply;
    std::string want;  // the result, or the error text
    bool fails;
  };
  const std::string noEnd = "Rs5\"hello\"";
  // A reply must be one complete result or error followed by z and nothing more. Whatever breaks
  // that is reported with the whole reply quoted, except an empty reply, which counts as an early
  // end of input.
  const std::vector<Case> cases = {
      {"string result", "Rs5\"hello\"z", "hello", false},
      {"one-char result", "Ruxz", "x", false},
      {"service error", "Es15\"service stopped\"z", "service stopped", true},
      {"missing end tag", noEnd, "Wrong Response: \r\n" + noEnd, true},
      {"empty reply", "", "unexpected EOF", true},
      {"unknown tag", "Xz", "Wrong Response: \r\nXz", true},
      {"trailing bytes", "Rs2\"ok\"zz", "Wrong Response: \r\nRs2\"ok\"zz", true},
      {"malformed value", "Rs9\"ok\"z", "Wrong Response: \r\nRs9\"ok\"z", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService svc([&](const testing::Call&) { return c.reply; });
    // The stub's signature decides how a failure arrives: a plain result type raises RemoteError,
    // while a tuple ending in Error returns it. Both must give the same text for the same reply.
    Remote<std::string(std::string)> test;
    test.Bind(&svc.client, "Test");
    Remote<std::tuple<std::string, Error>(std::string)> testErr;
    testErr.Bind(&svc.client, "Test");
    if (c.fails) {
      try {
        test("a");
        ADD_FAILURE() << "no failure raised";
      } catch (const RemoteError& e) {
        EXPECT_EQ(e.what(), c.want);
      }
      EXPECT_EQ(std::get<1>(testErr("a")).Text(), c.want);
    } else {
      EXPECT_EQ(test("a"), c.want);
      auto [s, err] = testErr("a");
      EXPECT_EQ(s, c.want);
      EXPECT_FALSE(err);
    }
  }
}

TEST(CallTest, SeveralResultsTravelAsOneList) {
  // The list entries fill the tuple in order: s2"ok" is the string and i1001; the integer.
  FakeService svc([](const testing::Call&) { return std::string("Ra2{s2\"ok\"i1001;}z"); });
  Remote<std::tuple<std::string, int64_t>()> two;
  two.Bind(&svc.client, "Two");
  EXPECT_EQ(two(), std::make_tuple(std::string("ok"), int64_t{1001}));

  // A failed call gives zero values next to the error.
  FakeService down([](const testing::Call&) { return testing::Failure("nope"); });
  Remote<std::tuple<int64_t, double, Error>(std::string)> risk;
  risk.Bind(&down.client, "RiskLevelPhone");
  auto [level, score, err] = risk("1");
  EXPECT_EQ(level, 0);
  EXPECT_EQ(score, 0.0);
  EXPECT_EQ(err.Text(), "nope");
}

TEST(CallTest, VariadicTailIsSpread) {
  FakeService svc([](const testing::Call&) { return std::string("R1z"); });
  Remote<std::tuple<int64_t, Error>(uint64_t, Rest<int64_t>)> unban;
  unban.Bind(&svc.client, "UnbanAllAccounts");
  unban(uint64_t{9}, Rest<int64_t>{1, 2});
  ASSERT_EQ(svc.calls.size(), 1u);
  // The id and the two tail values count as three arguments; a tail sent as a nested list would
  // make it two.
  EXPECT_EQ(svc.calls[0].args.size(), 3u);
}

TEST(CallTest, RetryPauses) {
  // One address, no fail-switch: 500, 1000, 1500 ... capped at 5000 from the tenth retry.
  for (int r = 0; r < 12; ++r)
    EXPECT_EQ(RetryPause(r, 1, false).count(), std::min(500 * (r + 1), 5000)) << r;
  // With fail-switch over three addresses the first retries go out at once.
  EXPECT_EQ(RetryPause(0, 3, true).count(), 0);
  EXPECT_EQ(RetryPause(1, 3, true).count(), 0);
  // The first send and retries 0 and 1 have tried all three addresses, so retry 2 comes back to
  // the first one and has to wait.
  EXPECT_EQ(RetryPause(2, 3, true).count(), 500);
  EXPECT_EQ(RetryPause(20, 3, true).count(), 5000);
}

TEST(CallTest, IdempotentCallsRetryWithPausesOthersDoNot) {
  BaseClient client;
  int sends = 0;
  client.SendAndReceive = [&](const std::string&, ClientContext&) {
    // The first three sends fail and the fourth answers, so the default retry count must allow at
    // least three retries.
    return ++sends <= 3 ? std::make_pair(std::string(), Error("connection reset"))
                        : std::make_pair(std::string("Rs2\"ok\"z"), Error());
  };
  std::vector<int64_t> pauses;
  // Records the pauses instead of waiting, which keeps the test fast and shows their exact
  // lengths.
  client.Sleep = [&](std::chrono::milliseconds d) { pauses.push_back(d.count()); };

  std::vector<Value> args;
  InvokeSettings idem;
  idem.Idempotent = true;
  idem.ResultTypes = {typeid(std::string)};
  CallResult r = client.Invoke("Test", args, &idem);
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(sends, 4);
  EXPECT_EQ(pauses, (std::vector<int64_t>{500, 1000, 1500}));

  sends = 0;
  pauses.clear();
  // Default settings are not idempotent: a request that may already have taken effect must not be
  // sent twice, so the first error is final.
  InvokeSettings plain;
  r = client.Invoke("Test", args, &plain);
  EXPECT_EQ(r.Err.Text(), "connection reset");
  EXPECT_EQ(sends, 1);
  EXPECT_TRUE(pauses.empty());
}

// The retry pause of a request coroutine leaves its I/O thread to the others.
TEST(CallTest, RetryPauseInACoroutineLeavesTheThread) {
  // Sleep is left as it is here, because the real pause is what is being tested.
  BaseClient client;
  int sends = 0;
  client.SendAndReceive = [&](const std::string&, ClientContext&) {
    return ++sends == 1 ? std::make_pair(std::string(), Error("connection reset"))
                        : std::make_pair(std::string("Rs2\"ok\"z"), Error());
  };
  std::vector<std::string> order;
  ::procurat::testing::OneThread one;
  one.Spawn([&] {
    std::vector<Value> args;
    InvokeSettings idem;
    idem.Idempotent = true;
    idem.Retry = 1;
    idem.ResultTypes = {typeid(std::string)};
    CallResult r = client.Invoke("Test", args, &idem);
    order.push_back(r.Err ? r.Err.Text() : "retried");
  });
  // Spawned second but expected first: it can run before the retry only if the pause gives up the
  // single thread. A pause that blocked the thread would give the order retried, beside.
  one.Spawn([&] { order.push_back("beside"); });
  ASSERT_TRUE(one.Run());
  EXPECT_EQ(order, (std::vector<std::string>{"beside", "retried"}));
}

TEST(CallTest, FailswitchMovesThroughTheAddresses) {
  BaseClient client;
  client.SetURIList({"tcp://a:1", "tcp://b:1", "tcp://c:1"});
  client.SendAndReceive = [](const std::string&, ClientContext&) {
    return std::make_pair(std::string(), Error("down"));
  };
  client.Sleep = [](std::chrono::milliseconds) {};
  // The starting address is read from the client and not assumed, so the checks hold whichever of
  // the three comes first.
  std::vector<std::string> seen{client.URI()};
  InvokeSettings s;
  s.Failswitch = true;
  std::vector<Value> args;
  // The calls are not idempotent, so each sends once, fails and moves on by one address. Three
  // failures over three addresses end at the start and complete one round.
  for (int i = 0; i < 3; ++i) {
    client.Invoke("Test", args, &s);
    seen.push_back(client.URI());
  }
  EXPECT_EQ(seen.front(), seen.back());  // all the way round
  EXPECT_NE(seen[0], seen[1]);
  EXPECT_EQ(client.Failround(), 1);
}

TEST(CallTest, HandlersRunFirstAddedOutermostAndFailuresBecomePanicErrors) {
  FakeService svc([](const testing::Call& c) { return testing::Result(Value(c.name)); });
  std::vector<std::string> order;
  for (std::string tag : {"a", "b"}) {
    // The tag is captured by value because the loop variable is gone by the time the handler runs.
    svc.client.AddInvokeHandler([&order, tag](const std::string& name, std::vector<Value>& args,
                                              ClientContext& ctx, const NextInvoke& next) {
      order.push_back(tag);
      return next(name, args, ctx);
    });
  }
  svc.client.AddAfterFilterHandler([](std::string req, ClientContext& ctx, const NextFilter& next) {
    // Throws only once the test has set boom in the client's UserData, which reaches the filter
    // through the call's context. The first ping therefore passes.
    if (ctx.GetString("boom") == "yes") throw std::runtime_error("filter broke");
    return next(std::move(req), ctx);
  });
  Remote<std::string()> ping;
  ping.Bind(&svc.client, "Ping");
  EXPECT_EQ(ping(), "Ping");
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b"}));

  svc.client.UserData["boom"] = Value("yes");
  std::vector<Value> args;
  CallResult r = svc.client.Invoke("Ping", args);
  // Panic tells an exception thrown inside the handler chain from an error reported by the
  // service. Invoke returns it in the result; the stub raises it.
  ASSERT_TRUE(r.Panic);
  EXPECT_EQ(r.Err.Text(), "filter broke");
  try {
    ping();
    ADD_FAILURE() << "no failure raised";
  } catch (const RemoteError& e) {
    // More text follows the message after the line break, so only the start is compared: rfind
    // with position 0 is a prefix test.
    EXPECT_EQ(std::string(e.what()).rfind("filter broke\r\n", 0), 0u);
  }
}

TEST(CallTest, EveryOperationIsBoundUnderItsOwnName) {
  FakeService svc([](const testing::Call& c) {
    // SystemUserCount returns two values and needs a list of two; the other call made here takes a
    // string.
    return std::string(c.name == "SystemUserCount" ? "Ra2{0s2\"ok\"}z" : "Rs2\"{}\"z");
  });
  PatronAPIs api;
  UseService(svc.client, &api);
  std::vector<std::string> names;
  api.ForEachEntry([&](const char* name, auto& stub) {
    EXPECT_EQ(stub.Name(), name);
    names.push_back(name);
  });
  EXPECT_EQ(names.size(), PatronAPIs::kEntries);
  EXPECT_EQ(names.front(), "Test");
  EXPECT_EQ(names.back(), "PingIP");

  api.UserInfo(Value("abc"));
  ASSERT_EQ(svc.calls.size(), 1u);
  EXPECT_EQ(svc.calls[0].name, "UserInfo");
  api.SystemUserCount();
  EXPECT_TRUE(svc.calls[1].args.empty());

  // A typed null pointer is needed for a call to UseService with the API's type; it must be
  // refused before a stub is bound.
  PatronAPIs* none = nullptr;
  EXPECT_THROW(UseService(svc.client, none), std::invalid_argument);
}

}  // namespace
}  // namespace procurat::patron
