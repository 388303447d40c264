// The facade's result rules, against an in-process service.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "fake_service.h"
#include "patron/patron.h"

namespace procurat::patron {
namespace {

using testing::Call;
using testing::FakeService;
using testing::Result;

// A service whose answer per method the test sets.
struct Fixture {
  std::map<std::string, std::string> replies;
  // A method without a prepared reply makes at() throw, so a forgotten entry shows up as a failed
  // call and not as an empty answer. The lambda captures this, so a Fixture must not be copied or
  // moved.
  FakeService svc{[this](const Call& c) { return replies.at(c.name); }};
  PatronAPIs api;
  Patron p{&api};
  Fixture() { UseService(svc.client, &api); }
};

// The list of two in which a method with two results replies.
Value pair(const Value& a, const Value& b) { return Value(hprose::List{a, b}); }

TEST(FacadeTest, StatusRule) {
  Fixture f;
  // Only the text ok counts as success, and Msg keeps the service's text either way.
  f.replies["Dissolve"] = Result(Value("ok"));
  EXPECT_TRUE(f.p.Dissolve(1));
  EXPECT_EQ(f.p.Msg, "ok");
  f.replies["Dissolve"] = Result(Value("denied"));
  EXPECT_FALSE(f.p.Dissolve(1));
  EXPECT_EQ(f.p.Msg, "denied");

  // An empty change sends nothing.
  EXPECT_TRUE(f.p.SetUserInfo(Value("t"), {}));
  // The two calls are the two Dissolve calls above.
  EXPECT_EQ(f.svc.calls.size(), 2u);
}

TEST(FacadeTest, CodeAndValueRules) {
  Fixture f;
  // Two reply shapes mean success: code 0, or the text ok. When LuaCMD fails, the text comes back
  // both as the value and in Msg; a failed user list comes back empty, with the text in Msg alone.
  f.replies["SystemUserCount"] = Result(pair(Value(int64_t{0}), Value("1234")));
  EXPECT_EQ(f.p.SystemUserCount(), std::make_tuple(std::string("1234"), true));
  f.replies["LuaCMD"] = Result(pair(Value(int64_t{3}), Value("bad script")));
  EXPECT_EQ(f.p.LuaCMD({}), std::make_tuple(std::string("bad script"), false));
  EXPECT_EQ(f.p.Msg, "bad script");

  f.replies["GetClubOnlineUsers"] =
      Result(pair(Value("ok"), Value(hprose::List{Value(int64_t{5})})));
  EXPECT_EQ(f.p.GetClubOnlineUsers(9), std::make_tuple(std::vector<int64_t>{5}, true));
  f.replies["GetClubOnlineUsers"] = Result(pair(Value("no club"), Value()));
  EXPECT_EQ(f.p.GetClubOnlineUsers(9), std::make_tuple(std::vector<int64_t>{}, false));
  EXPECT_EQ(f.p.Msg, "no club");
}

TEST(FacadeTest, ErrorsReturnedOrRaised) {
  Fixture f;
  f.replies["GetAccounts"] = testing::Failure("no such user");
  auto [accounts, err] = f.p.GetAccounts(7);
  EXPECT_EQ(err.Text(), "no such user");
  EXPECT_EQ(f.p.Msg, "no such user");

  // A marker that shows whether the raised error touches Msg. GetAccounts returns its error and
  // stores the text, while Test raises and leaves Msg alone.
  f.p.Msg = "before";
  f.replies["Test"] = testing::Failure("service stopped");
  EXPECT_THROW(f.p.Test("x"), RemoteError);
  EXPECT_EQ(f.p.Msg, "before");
}

TEST(FacadeTest, OpDataXOptionsAndLastResult) {
  Fixture f;
  std::map<int64_t, DataValue> ret{{1, {10, 5, 15}}};
  f.replies["OpDataX"] = Result(pair(Value("ok"), hprose::ToValue(ret)));
  struct Case {
    std::vector<int64_t> extArg;
    int64_t options;
  };
  // The options are sent as one number: 1, 4 and 16 give 21. The 64 adds nothing to it, and an
  // empty list gives 0.
  for (const Case& c : std::vector<Case>{{{1, 4, 16}, 21}, {{1, 4, 16, 64}, 21}, {{}, 0}}) {
    ASSERT_TRUE(f.p.OpDataX("add", Value(int64_t{10001}), {{1, 5}}, {"e"}, c.extArg));
    // Without the instance's guard the client description is still the first argument.
    ASSERT_EQ(f.svc.calls.back().args.size(), 6u);
    EXPECT_EQ(f.svc.calls.back().args[4], Value(c.options));
  }
  EXPECT_EQ(f.p.LastOpDataRet, ret);

  f.replies["OpDataX"] = Result(pair(Value("not enough"), Value()));
  EXPECT_FALSE(f.p.OpDataX("sub", Value(int64_t{10001}), {{1, -50}}, {}));
  EXPECT_EQ(f.p.Msg, "not enough");
  // A refused operation keeps the result of the last successful one; only Reset clears it.
  EXPECT_EQ(f.p.LastOpDataRet, ret);

  f.p.SetClientInfo(1001, 7, 210000);
  EXPECT_EQ(f.p.ClientInfo(), "|1001|7|210000");
  f.p.Reset();
  EXPECT_EQ(f.p.ClientInfo(), "");
  EXPECT_TRUE(f.p.LastOpDataRet.empty());
}

TEST(FacadeTest, SmsCaptchaWantsExactlyTwoEntries) {
  Fixture f;
  struct Case {
    hprose::MapEntries reply;
    bool ok;
    std::string msg;
  };
  // Success needs the flag and exactly two entries, so success alone is still a failure. The
  // message is taken over only on failure, which is why the x of the first case never reaches Msg.
  const std::vector<Case> cases = {
      {{{Value("success"), Value(true)}, {Value("msg"), Value("x")}}, true, ""},
      {{{Value("success"), Value(true)}}, false, ""},
      {{{Value("success"), Value(false)}, {Value("msg"), Value("wrong code")}},
       false,
       "wrong code"},
  };
  for (const auto& c : cases) {
    f.p.Msg.clear();
    f.replies["SmsCaptcha"] = Result(Value(c.reply));
    EXPECT_EQ(f.p.SmsCaptcha("1", "2"), c.ok);
    EXPECT_EQ(f.p.Msg, c.msg);
  }
}

TEST(FacadeTest, CmdMsgSendsSortedFormText) {
  Fixture f;
  f.replies["CmdMsg"] = Result(Value("ok"));
  EXPECT_TRUE(f.p.CmdMsg(Value(int64_t{1}), {{"b", "2"}, {"a", "x y"}}));
  // Keys are sorted, so a comes before b whatever the order given, and a space becomes a plus
  // sign.
  EXPECT_EQ(f.svc.calls.back().args[1], Value("a=x+y&b=2"));
  // Reserved characters are escaped in keys too, and a character outside ASCII is escaped byte by
  // byte, here three bytes.
  EXPECT_EQ(EncodeForm({{"k&", "\xE4\xBD\xA0/"}}), "k%26=%E4%BD%A0%2F");
}

TEST(FacadeTest, JsonResults) {
  Fixture f;
  // LOGINDATA still fills LoginData, because keys are matched without regard to case.
  f.replies["UserInfo"] =
      Result(Value(R"({"id":10001,"nick":"Demo","LOGINDATA":{"session":"s1"}})"));
  User u = f.p.UserInfo(Value("tok"));
  EXPECT_EQ(u.ID, 10001u);
  EXPECT_EQ(u.NickName, "Demo");
  ASSERT_TRUE(u.LoginData);
  EXPECT_EQ(u.LoginData->Session, "s1");
  f.replies["UserInfo"] = Result(Value("not json"));
  // Text that does not decode gives a zero user and raises nothing, so callers have to check the
  // ID.
  EXPECT_EQ(f.p.UserInfo(Value("tok")).ID, 0u);

  // The status ok is not enough: a user with id 0 counts as a failed login.
  f.replies["GuestLogin"] = Result(pair(Value(R"({"id":0})"), Value("ok")));
  EXPECT_FALSE(f.p.GuestLogin("g", "d", 1));
  EXPECT_EQ(f.p.Msg, "ok");
  f.replies["GuestLogin"] = Result(pair(Value(R"({"id":5})"), Value("ok")));
  EXPECT_EQ(f.p.GuestLogin("g", "d", 1)->ID, 5u);

  f.replies["RealAuth"] = Result(Value("oops"));
  RealauthResult r = f.p.RealAuth("id", "name");
  // The -1 keeps an undecodable reply apart from the service's own status 0.
  EXPECT_EQ(r.Status, -1);
  EXPECT_NE(f.p.Msg, "oops");  // the decoder's error text
  f.replies["RealAuth"] = Result(Value(R"({"status":0,"verify":true})"));
  r = f.p.RealAuth("id", "name");
  EXPECT_EQ(r.Status, 0);
  EXPECT_TRUE(r.Verify);

  f.replies["IPInfoJSON"] = Result(Value(R"({"code":0,"info":{"city_name":"Shenyang"}})"));
  EXPECT_EQ(f.p.IPInfo("1.2.3.4").Info.CityName, "Shenyang");
}

}  // namespace
}  // namespace procurat::patron
