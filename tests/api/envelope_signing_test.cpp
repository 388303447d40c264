/*
 * Pins the exact JSON text of the answer envelopes, the decoding of partner records and the MD5
 * signing of request parameters. The envelope tests fill a struct, encode it and compare the whole
 * string, so a change in field order, escaping or number format fails them. The signing tests
 * follow the parameters from the joined string through the digest to the stored sign and its
 * verification. Nothing here needs a server or a database.
 */
#include <gtest/gtest.h>

#include "api/envelopes.h"
#include "api/signing.h"

namespace procurat::api {
namespace {

// Unset fields keep their key and show null instead of being dropped. json_data is plain text, so
// it shows as an empty string, and the nested data of LumenRsp is a struct, so it shows its zeros.
TEST(Envelopes, UnsetFieldsAreNull) {
  Rsp rsp;
  EXPECT_EQ(EncodeJson(rsp),
            R"({"status":0,"msg":"done","odata":null,"xdata":null,"data":null,"syncdata":null})");
  EXPECT_EQ(EncodeJson(CommonRsp{}), R"({"status":0,"msg":"done","data":null})");
  EXPECT_EQ(EncodeJson(AppleRsp{}), R"({"status":0,"msg":"done","data":null,"json_data":""})");
  EXPECT_EQ(EncodeJson(LumenRsp{}),
            R"({"code":0,"msg":"","data":{"game_user_id":0,"app_index":0,"card_num":0,)"
            R"("diamond":0,"Ext":null},"Ext":null})");
}

TEST(Envelopes, FilledFields) {
  Rsp rsp;
  rsp.Status = 120;
  rsp.Msg = "<a&b> 亲友圈";
  // Object keys come out in byte order, capitals first: Z, club_id, name. An empty list set on
  // purpose gives [], unlike the null of an unset one.
  rsp.OData = std::vector<DynObject>{{{"name", "圈"}, {"club_id", 12}, {"Z", nullptr}}};
  rsp.XData = std::vector<int64_t>{};
  rsp.Data = JsonDecode(R"({"status":0,"club_friend_info":[1e21,2.50]})")->get_object();
  rsp.SyncData = DynObject{{"synccount", 3}, {"syncedcount", 1}};
  EXPECT_EQ(EncodeJson(rsp), R"({"status":120,"msg":"\u003ca\u0026b\u003e 亲友圈",)"
                             R"("odata":[{"Z":null,"club_id":12,"name":"圈"}],"xdata":[],)"
                             R"("data":{"club_friend_info":[1e+21,2.5],"status":0},)"
                             R"("syncdata":{"synccount":3,"syncedcount":1}})");

  AppleRsp apple;
  // Number keys are ordered as text, so "10" comes before "9".
  apple.Data = std::map<int32_t, int64_t>{{10, 1}, {9, 2}};
  apple.JsonData = R"({"k":"v"})";
  EXPECT_EQ(EncodeJson(apple),
            R"({"status":0,"msg":"done","data":{"10":1,"9":2},"json_data":"{\"k\":\"v\"}"})");

  CommonRsp common;
  // Decoded numbers pass through a double and print with the fewest digits that identify it:
  // 12345678901234567890 keeps 17 digits and is filled up with zeros.
  common.Data = *JsonDecode(R"([12345678901234567890,0.0000001])");
  EXPECT_EQ(EncodeJson(common), R"({"status":0,"msg":"done","data":[12345678901234567000,1e-7]})");
}

// Field names match in any case (Code, DATA, ext), unknown fields are ignored and missing ones
// keep their defaults.
TEST(PartnerRecords, Decode) {
  LumenRsp lumen;
  ASSERT_FALSE(JsonDecodeWithError(
      R"({"Code":1,"msg":"ok","DATA":{"game_user_id":7,"card_num":30,"diamond":4,)"
      R"("ext":{"a":1}},"extra":true})",
      lumen));
  EXPECT_EQ(lumen.Code, 1);
  EXPECT_EQ(lumen.Msg, "ok");
  EXPECT_EQ(lumen.Data.GameUserID, 7);
  EXPECT_EQ(lumen.Data.AppIndex, 0);
  EXPECT_EQ(lumen.Data.CardNum, 30);
  EXPECT_EQ(ToInt(lumen.Data.Ext->at("a")), 1);
  EXPECT_TRUE(lumen.Ext.is_null());

  CommonZj zj;
  ASSERT_FALSE(JsonDecodeWithError(R"({"code":0,"data":[{"id":5}]})", zj));
  EXPECT_EQ(ToInt(zj.Data.at(0).at("id")), 5);

  // Types are not converted: a quoted number, or a number where text belongs, is an error.
  for (const char* bad : {R"({"code":"0"})", R"({"data":{"card_num":"3"}})", R"({"msg":1})"}) {
    LumenRsp r;
    EXPECT_TRUE(JsonDecodeWithError(bad, r)) << bad;
  }
}

// The joined string leaves out sign and orders keys by byte, so B, _ and a come in that order;
// empty values and spaces stay as they are. With sign alone, the digest is that of empty input.
TEST(Signing, SignStringAndDigest) {
  struct Case {
    Params params;
    std::string key, joined, digest;
  };
  const Case cases[] = {
      {{{"sign", "x"}}, "", "", "D41D8CD98F00B204E9800998ECF8427E"},
      {{{"b", "2"}, {"a", "1"}, {"sign", "x"}}, "", "a=1&b=2", "ED04C91CF6F6AB5A01A31C0295C5DA34"},
      {{{"b", "2"}, {"a", "1"}}, "K", "a=1&b=2", "53429156445BD61E7DF7629F2A36A466"},
      {{{"a", "1"}}, "", "a=1", "3872C9AE3F427AF0BE0EAD09D07AE2CF"},
      {{{"a", "1"}}, "K", "a=1", "05162194436F4307EFECA82043EE6BAC"},
      {{{"B", ""}, {"a", " x "}, {"_", "1"}}, "", "B=&_=1&a= x ", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JoinStr(c.params).first, c.joined);
    // An empty digest in the table means only the joined string is checked against a literal.
    if (!c.digest.empty()) {
      EXPECT_EQ(Md5(c.params, c.key).first, c.digest) << c.joined;
    }
    // Signing again must give the same result: a sign already present, stale or fresh, is replaced
    // and never signed itself.
    Params p = c.params;
    GetvSign(p, c.key);
    std::string once = p["sign"];
    GetvSign(p, c.key);
    EXPECT_EQ(p["sign"], once);
    EXPECT_EQ(once, Md5(c.params, c.key).first);
  }
}

// The letter case of the sign does not matter. An empty key is refused with its own message, even
// for a correctly signed set.
TEST(Signing, Verify) {
  Params p = {{"a", "1"}, {"b", "2"}};
  GetvSign(p, "K");
  Params lower = p;
  for (char& ch : lower["sign"]) ch = static_cast<char>(std::tolower(ch));
  Params wrong = p;
  wrong["a"] = "9";
  Params unsigned_ = {{"a", "1"}, {"b", "2"}};

  struct Case {
    const Params* params;
    std::string key;
    bool ok;
    std::string msg;
  };
  const Case cases[] = {
      {&p, "K", true, ""},
      {&lower, "K", true, ""},
      {&wrong, "K", false, "签名验证失败"},
      {&unsigned_, "K", false, "签名验证失败"},
      {&p, "", false, "验证参数缺失"},
      {&unsigned_, "", false, "验证参数缺失"},
  };
  for (const auto& c : cases) {
    auto [ok, msg] = VerifyMd5(*c.params, c.key);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(msg, c.msg);
  }
  // This digest is in lower case, unlike the upper-case one of Md5.
  EXPECT_EQ(SingalMd5("abc"), "900150983cd24fb0d6963f7d28e17f72");
}

// Pairs are sorted but not escaped, and unlike in JoinStr the sign stays in.
TEST(Signing, FormBodyKeepsValuesRaw) {
  EXPECT_EQ(HttpBulidData2({}), "");
  EXPECT_EQ(HttpBulidData2({{"username", "a&b=c d"}, {"sign", "S"}, {"a", "1"}}),
            "a=1&sign=S&username=a&b=c d");
}

}  // namespace
}  // namespace procurat::api
