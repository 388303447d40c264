/*
 * Pins the exact text the JSON encoder writes and what the decoder accepts or refuses. Generic
 * values go from text to a Dynamic and back, while records are read and written through the
 * kJsonFields table that each struct declares. Numbers in a generic value are held as doubles,
 * which explains the rounded digits expected in several cases. The last test covers the loose
 * conversions of a Dynamic to an integer or a string, which give 0 or an empty string where
 * nothing fits.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <random>

#include "json/json_record.h"

namespace procurat {
namespace {

// A failed decode is recorded here and yields an empty string, so the caller's comparison then
// fails too instead of the test reading an empty optional.
std::string Reencode(std::string_view text) {
  auto v = JsonDecode(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? EncodeJson(*v) : std::string();
}

// Plain digits are used from 1e-6 up to just below 1e21, and an exponent outside that range: 1e20
// is written out, 1e21 becomes 1e+21. 9007199254740993 is 2^53 + 1, which no double can hold, so
// it comes back ending in 992.
TEST(JsonNumbers, ShortestFormWithDecimalRange) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"12345678901234567890", "12345678901234567000"},
      {"1e21", "1e+21"},
      {"1e20", "100000000000000000000"},
      {"999999999999999900000", "999999999999999900000"},
      {"0.0000001", "1e-7"},
      {"0.000001", "0.000001"},
      {"1.5e-10", "1.5e-10"},
      {"-2.5e+300", "-2.5e+300"},
      {"2.50", "2.5"},
      {"1", "1"},
      {"1.0", "1"},
      {"-0", "-0"},
      {"0", "0"},
      {"0.1", "0.1"},
      {"123.456", "123.456"},
      {"5e-324", "5e-324"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {"9007199254740993", "9007199254740992"},
      {"1e-400", "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(Reencode(c.in), c.out) << c.in;
  // Too large is an error, whereas too small (1e-400 above) quietly becomes 0.
  EXPECT_FALSE(JsonDecodeWithError("1e400").second.Text().empty());
}

TEST(JsonNumbers, RandomFloatsReadBackExactly) {
  // The fixed seed makes a failure repeatable.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    // Random bits also form NaN and infinities, for which JSON has no notation.
    if (!std::isfinite(d)) continue;
    std::string text;
    AppendJsonDouble(text, d);
    auto [v, err] = JsonDecodeWithError(text);
    ASSERT_FALSE(err) << text;
    ASSERT_EQ(v.as_double(), d) << text;
  }
}

TEST(JsonText, Escapes) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"亲友圈", "\"亲友圈\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t\x01\x1f\x7f", "\"\\n\\r\\t\\u0001\\u001f\x7f\""},
      {"bad\xff\xc3", R"("bad\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"😀", "\"😀\""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

// Keys of a dynamic object are sorted as text, so "10" precedes "9" and "B" precedes "a". Keys
// given to the writer itself stay in call order: k, e, r, n.
TEST(JsonWriter, StreamingAndDynamicKeysSorted) {
  auto v = JsonDecode(R"({"b":[1,{"z":null,"a":true}],"a":"x","B":2,"10":0,"9":0})");
  ASSERT_TRUE(v);
  JsonWriter w;
  w.BeginObject();
  w.Key("k");
  w.Value(*v);
  w.Key("e");
  w.BeginArray();
  w.EndArray();
  w.Key("r");
  w.Raw("[1]");
  w.Key("n");
  w.Null();
  w.EndObject();
  EXPECT_EQ(
      w.Str(),
      R"({"k":{"10":0,"9":0,"B":2,"a":"x","b":[1,{"a":true,"z":null}]},"e":[],"r":[1],"n":null})");
}

struct Inner {
  int64_t Id = 0;
  DynObject Ext;
  static constexpr auto kJsonFields =
      std::make_tuple(JsonField("id", &Inner::Id), JsonField("Ext", &Inner::Ext));
};

// The optional members let a record tell an absent container, written as null, from an empty one.
struct Sample {
  int64_t Code = 0;
  std::string Msg;
  bool Flag = false;
  uint32_t Small = 0;
  Dynamic Any;
  Inner In;
  std::optional<std::vector<int64_t>> List;
  std::optional<std::map<int32_t, int64_t>> Props;
  std::optional<DynObject> Obj;
  static constexpr auto kJsonFields =
      std::make_tuple(JsonField("code", &Sample::Code), JsonField("msg", &Sample::Msg),
                      JsonField("flag", &Sample::Flag), JsonField("small", &Sample::Small),
                      JsonField("any", &Sample::Any), JsonField("in", &Sample::In),
                      JsonField("list", &Sample::List), JsonField("props", &Sample::Props),
                      JsonField("obj", &Sample::Obj));
};

TEST(JsonRecord, EncodesInDeclaredOrderWithNulls) {
  Sample s;
  EXPECT_EQ(EncodeJson(s),
            R"({"code":0,"msg":"","flag":false,"small":0,"any":null,"in":{"id":0,"Ext":{}},)"
            R"("list":null,"props":null,"obj":null})");
  s.List.emplace();
  // The map iterates as -1, 9, 10, but the output is ordered by the keys' text: "-1", "10", "9".
  s.Props = std::map<int32_t, int64_t>{{10, 1}, {9, 2}, {-1, 3}};
  s.Obj.emplace();
  EXPECT_EQ(EncodeJson(s),
            R"({"code":0,"msg":"","flag":false,"small":0,"any":null,"in":{"id":0,"Ext":{}},)"
            R"("list":[],"props":{"-1":3,"10":1,"9":2},"obj":{}})");
}

TEST(JsonRecord, DecodesLeniently) {
  Sample s;
  // A null in the input leaves the member as it was, so this value must survive the decode.
  s.Msg = "kept";
  Error e = JsonDecodeWithError(
      R"({"CODE":7,"code":5,"unknown":[1],"any":{"n":3,"s":"t"},"in":{"ID":9,"ext":{"x":1}},)"
      R"("list":[1,2],"props":{"3":4},"obj":{"k":12345678901234567890},"msg":null})",
      s);
  ASSERT_FALSE(e) << e.Text();
  EXPECT_EQ(s.Code, 5);  // the exact key wins over a case-insensitive one
  EXPECT_EQ(s.Msg, "kept");
  EXPECT_TRUE(s.Any.at("n").is_double());
  EXPECT_EQ(s.Any.at("s").as_string(), "t");
  EXPECT_EQ(s.In.Id, 9);
  EXPECT_TRUE(s.In.Ext.at("x").is_double());
  EXPECT_EQ(s.List, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(s.Props->at(3), 4);
  EXPECT_EQ(EncodeJson(*s.Obj), R"({"k":12345678901234567000})");
}

// Integer members take only whole-number notation, so 1e2 is refused although it equals 100. The
// range cases are one past the limit: 2^63 for int64_t and 2^32 for uint32_t.
TEST(JsonRecord, RefusesWrongTypes) {
  const char* bad[] = {
      R"({"code":"1"})",     R"({"code":1.5})",
      R"({"code":1e2})",     R"({"code":9223372036854775808})",
      R"({"small":-1})",     R"({"small":4294967296})",
      R"({"msg":1})",        R"({"flag":0})",
      R"({"in":[]})",        R"({"obj":[]})",
      R"({"list":[1,"a"]})", R"([])",
      R"({"code":1)",
  };
  for (const char* text : bad) {
    Sample s;
    EXPECT_TRUE(JsonDecodeWithError(text, s)) << text;
  }
}

TEST(JsonDecode, GenericValue) {
  auto v = JsonDecode(R"({"a":1})");
  ASSERT_TRUE(v && v->is_object());
  EXPECT_TRUE(v->at("a").is_double());
  EXPECT_EQ(v->at("a").as_double(), 1.0);

  // This form of decoding reports failure on stderr and returns an empty result;
  // JsonDecodeWithError hands the error back instead.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(JsonDecode("{"));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Json Decode[{] Error:"), std::string::npos) << err;

  const char* invalid[] = {"", "{} x", "[1,]", "{'a':1}", "nul"};
  for (const char* text : invalid) EXPECT_TRUE(JsonDecodeWithError(text).second) << text;
}

// Doubles are cut toward zero and capped, so 12.9 gives 12 and 1e30 gives INT64_MAX; their text is
// made from that integer. A string must be a whole integer to count: "12.5" gives 0. An unsigned
// value converts to an integer but has no text.
TEST(Conversions, ToIntAndTostring) {
  struct Case {
    Dynamic v;
    int64_t asInt;
    std::string asText;
  };
  const std::vector<Case> cases = {
      {Dynamic(7.0), 7, "7"},
      {Dynamic(12.9), 12, "12"},
      {Dynamic(-12.9), -12, "-12"},
      {Dynamic(1e30), INT64_MAX, "9223372036854775807"},
      {Dynamic(int64_t{-5}), -5, "-5"},
      {Dynamic(uint64_t{5}), 5, ""},
      {Dynamic("42"), 42, "42"},
      {Dynamic("-42"), -42, "-42"},
      {Dynamic("abc"), 0, "abc"},
      {Dynamic("12.5"), 0, "12.5"},
      {Dynamic("99999999999999999999"), INT64_MAX, "99999999999999999999"},
      {Dynamic(true), 0, ""},
      {Dynamic(nullptr), 0, ""},
      {Dynamic(boost::json::array{1}), 0, ""},
      {Dynamic(boost::json::object{{"a", 1}}), 0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToInt(c.v), c.asInt) << EncodeJson(c.v);
    EXPECT_EQ(Tostring(c.v), c.asText) << EncodeJson(c.v);
  }
  // The cast selects the pointer overload, where null counts as a value with nothing to convert.
  EXPECT_EQ(ToInt(static_cast<const Dynamic*>(nullptr)), 0);
  EXPECT_EQ(Tostring(static_cast<const Dynamic*>(nullptr)), "");
  auto decoded = JsonDecode(R"({"n":7,"t":true})");
  EXPECT_EQ(Tostring(decoded->at("n")), "7");
  EXPECT_EQ(Tostring(decoded->at("t")), "");
}

}  // namespace
}  // namespace procurat
