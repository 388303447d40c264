// The RPC value format: every kind both ways, references, classes and malformed input.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "patron/hprose_convert.h"
#include "patron/hprose_reader.h"
#include "patron/hprose_utf8.h"
#include "patron/hprose_writer.h"
#include "patron/records.h"

namespace procurat::patron::hprose {
namespace {

// Each call uses a new Writer, so reference indexes start from 0 for every value. An Error tests
// true when something failed, hence EXPECT_FALSE for success.
std::string write(const Value& v) {
  Writer w;
  EXPECT_FALSE(w.WriteValue(v));
  return w.Take();
}

// AtEnd catches a value that parses but leaves bytes behind. The checks do not stop the test, so
// after a failure the caller still gets whatever v holds.
Value read(std::string_view wire) {
  Reader r(wire);
  Value v;
  Error err = r.ReadValue(v);
  EXPECT_FALSE(err) << wire << ": " << err.Text();
  EXPECT_TRUE(r.AtEnd()) << wire;
  return v;
}

// The wire must be exactly what the writer produces for the value. Forms that only the reader
// accepts belong in ReaderAcceptsEveryIntegerAndStringForm.
struct Case {
  const char* name;
  Value value;
  std::string wire;
};

TEST(HproseTest, EveryKindBothWays) {
  // Integers 0 to 9 are a bare digit, others up to 32 bits take i, and 2147483648, one past the
  // int32 maximum, takes l. String lengths count UTF-16 units, not bytes: "a" plus a non-BMP
  // character is 1 + 2 = 3, though it takes 5 bytes. The bytes row passes explicit lengths because
  // its literals contain a zero byte, where a plain C string would end.
  const std::vector<Case> cases = {
      {"zero", Value(int64_t{0}), "0"},
      {"digit", Value(int64_t{7}), "7"},
      {"ten", Value(int64_t{10}), "i10;"},
      {"minus one", Value(int64_t{-1}), "i-1;"},
      {"int32 max", Value(int64_t{2147483647}), "i2147483647;"},
      {"int32 min", Value(int64_t{-2147483648LL}), "i-2147483648;"},
      {"long", Value(int64_t{2147483648LL}), "l2147483648;"},
      {"negative long", Value(int64_t{-9000000000LL}), "l-9000000000;"},
      {"uint64 max", Value(uint64_t{18446744073709551615ULL}), "l18446744073709551615;"},
      {"double", Value(3.5), "d3.5;"},
      {"negative double", Value(-0.25), "d-0.25;"},
      {"tiny double", Value(1.5e-7), "d1.5e-07;"},
      {"NaN", Value(std::numeric_limits<double>::quiet_NaN()), "N"},
      {"+inf", Value(std::numeric_limits<double>::infinity()), "I+"},
      {"-inf", Value(-std::numeric_limits<double>::infinity()), "I-"},
      {"null", Value(), "n"},
      {"true", Value(true), "t"},
      {"false", Value(false), "f"},
      {"empty string", Value(std::string()), "e"},
      {"one char", Value("A"), "uA"},
      {"one 2-byte char", Value("\xC2\xBD"), "u\xC2\xBD"},
      {"one 3-byte char", Value("\xE2\x82\xAC"), "u\xE2\x82\xAC"},
      {"string", Value("hello"), "s5\"hello\""},
      {"string with quote", Value("a\"b"), "s3\"a\"b\""},
      {"accented", Value("h\xC3\xA9llo"), "s5\"h\xC3\xA9llo\""},
      {"chinese", Value("\xE4\xBD\xA0\xE5\xA5\xBD"), "s2\"\xE4\xBD\xA0\xE5\xA5\xBD\""},
      {"non-BMP counts two units", Value("a\xF0\x9F\x98\x80"), "s3\"a\xF0\x9F\x98\x80\""},
      {"lone non-BMP char is a string", Value("\xF0\x9F\x98\x80"), "s2\"\xF0\x9F\x98\x80\""},
      {"bytes", Value(Bytes{std::string("\x00\x22\xFF", 3)}), std::string("b3\"\x00\x22\xFF\"", 7)},
      {"empty list", Value(List{}), "a{}"},
      {"list", Value(List{int64_t{1}, int64_t{2}, int64_t{3}}), "a3{123}"},
      {"nested list", Value(List{Value(List{int64_t{1}, int64_t{2}}), Value(List{})}),
       "a2{a2{12}a{}}"},
      {"empty map", Value(MapEntries{}), "m{}"},
      {"guid", Value::Guid("AFA7F4B1-A64D-46FA-886F-ED7FBCE569B6"),
       "g{AFA7F4B1-A64D-46FA-886F-ED7FBCE569B6}"},
      {"date-time", Value::Time("D20240131T081500Z"), "D20240131T081500Z"},
      {"time with ns", Value::Time("T081500.123456789;"), "T081500.123456789;"},
  };
  for (const auto& c : cases) {
    // The expectations inside write and read do not know the row, so the trace adds its name to
    // their messages.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(write(c.value), c.wire);
    // The NaN row needs a Value equality that treats two NaNs as equal, which plain double
    // comparison does not.
    EXPECT_EQ(read(c.wire), c.value);
  }
}

TEST(HproseTest, RepeatedStringsBecomeReferences) {
  // The list takes index 0, the first "Mon" 1 and "Tue" 2, so the second "Mon" is written as r1;.
  Value days(List{Value("Mon"), Value("Tue"), Value("Mon")});
  EXPECT_EQ(write(days), "a3{s3\"Mon\"s3\"Tue\"r1;}");
  EXPECT_EQ(read("a3{s3\"Mon\"s3\"Tue\"r1;}"), days);

  // Passing true turns references off: the repeated string is written out in full.
  Writer simple(true);
  ASSERT_FALSE(simple.WriteValue(days));
  EXPECT_EQ(simple.Bytes(), "a3{s3\"Mon\"s3\"Tue\"s3\"Mon\"}");
}

TEST(HproseTest, MapWithIntegerKeys) {
  std::map<int64_t, std::string> m{{1, "one"}, {2, "two"}, {100, "many"}};
  // Keys follow the integer rules of values: 1 and 2 are bare digits, 100 needs i100;. std::map
  // iterates in ascending order, which keeps the expected text stable.
  const std::string wire = "m3{1s3\"one\"2s3\"two\"i100;s4\"many\"}";
  EXPECT_EQ(write(ToValue(m)), wire);
  std::map<int64_t, std::string> back;
  ASSERT_FALSE(FromValue(read(wire), back));
  EXPECT_EQ(back, m);
}

TEST(HproseTest, NestedMapsShareKeysThroughReferences) {
  // Indexes run in order of appearance: outer map 0, "user" 1, inner map 2, "uid" 3. The number 7
  // takes none, so r3; in the second map is the key "uid".
  const std::string wire =
      "m2{s4\"user\"m2{s3\"uid\"7s4\"name\"s3\"Tom\"}s4\"prop\"m2{r3;7s5\"count\"i30;}}";
  Value v = read(wire);
  const Value* prop = v.Find("prop");
  ASSERT_NE(prop, nullptr);
  ASSERT_NE(prop->Find("uid"), nullptr);
  EXPECT_EQ(prop->Find("uid")->AsInt(), 7);
  EXPECT_EQ(prop->Find("count")->AsInt(), 30);
  // An identical result shows that entry order survives reading ("user" stays before "prop") and
  // that the repeated key becomes r3; again.
  EXPECT_EQ(write(v), wire);
}

TEST(HproseTest, ReferencesToContainers) {
  // Index 0 the outer list, 1 the inner one.
  Value v = read("a2{a1{s2\"ab\"}r1;}");
  // ASSERT rather than EXPECT, because the next line indexes both elements.
  ASSERT_EQ(v.AsList().size(), 2u);
  EXPECT_EQ(v.AsList()[1], v.AsList()[0]);
}

TEST(HproseTest, ObjectsWithClassDefinitions) {
  // Field names take indexes too: r4; is "Tom".
  const std::string wire = "a2{c4\"User\"2{s3\"uid\"s4\"name\"}o0{i1001;s3\"Tom\"}o0{i1002;r4;}}";
  Value v = read(wire);
  ASSERT_EQ(v.AsList().size(), 2u);
  const Object& second = v.AsList()[1].AsObject();
  EXPECT_EQ(second.className, "User");
  EXPECT_EQ(second.fields[1].second, Value("Tom"));

  // The definition is written once, just before the first object that needs it and so after key 1.
  // The second object only names it with o0.
  std::map<int64_t, DataValue> ret{{1, {5, 10, 15}}, {2, {0, -1, -1}}};
  std::string out = write(ToValue(ret));
  EXPECT_EQ(out,
            "m2{1c9\"DataValue\"3{s6\"before\"s5\"value\"s5\"after\"}o0{5i10;i15;}"
            "2o0{0i-1;i-1;}}");
  std::map<int64_t, DataValue> back;
  ASSERT_FALSE(FromValue(read(out), back));
  EXPECT_EQ(back, ret);
}

TEST(HproseTest, ReaderAcceptsEveryIntegerAndStringForm) {
  struct Form {
    const char* wire;
    int64_t want;
  };
  // The double form is accepted because it is a whole number. 9007199254740993 is 2^53 + 1, which
  // a double cannot hold, so the string must be converted without passing through one.
  for (const Form& f : std::vector<Form>{{"5", 5},
                                         {"i+5;", 5},
                                         {"l5;", 5},
                                         {"d9000000000;", 9000000000},
                                         {"s16\"9007199254740993\"", 9007199254740993},
                                         {"n", 0}}) {
    // Starting at -1 shows that null really stores 0 rather than leaving the target alone.
    int64_t got = -1;
    EXPECT_FALSE(FromValue(read(f.wire), got)) << f.wire;
    EXPECT_EQ(got, f.want) << f.wire;
  }
  for (const char* wire : {"ux", "s1\"x\""}) {
    std::string s;
    EXPECT_FALSE(FromValue(read(wire), s));
    EXPECT_EQ(s, "x");
  }
  // Conversions that would lose something return an error: 2147483648 is one too many for int32_t,
  // -1 has no unsigned form, and 1.5 has a fraction.
  int32_t small = 0;
  EXPECT_TRUE(FromValue(read("l2147483648;"), small));
  uint32_t unsignedSmall = 0;
  EXPECT_TRUE(FromValue(read("i-1;"), unsignedSmall));
  EXPECT_TRUE(FromValue(read("d1.5;"), small));
}

TEST(HproseTest, MalformedInputIsRefused) {
  // In the surrogate row "a" is one unit and the next character two, so length 2 stops halfway.
  // The long l number exceeds the uint64 maximum, and the GUID's last group has 11 digits instead
  // of 12.
  for (const char* wire : {
           "s3\"ab\"",                 // too short
           "s2\"a\xF0\x9F\x98\x80\"",  // length ends inside a surrogate pair
           "s1\"\xFF\"",               // invalid UTF-8
           "a2{1}",                    // missing element
           "r0;",                      // nothing to refer to
           "a1{r0;}",                  // a list containing itself
           "o0{}",                     // undefined class
           "i2147483648;",             // beyond 32 bits
           "l99999999999999999999;",
           "d1.5x;",
           "D20241301;",   // month 13
           "T081500.12Z",  // fraction of two digits
           "g{AFA7F4B1-A64D-46FA-886F-ED7FBCE569B}",
           "x",
       }) {
    // The read helper expects success, so the Reader is used directly here.
    Reader r(wire);
    Value v;
    EXPECT_TRUE(r.ReadValue(v)) << wire;
  }
}

TEST(HproseTest, DeepNestingIsRefused) {
  std::string wire;
  // Opening and closing parts match, so the text is well formed and only its depth can be the
  // reason for refusal.
  for (int i = 0; i < kMaxDepth + 2; ++i) wire += "a1{";
  wire += "1";
  for (int i = 0; i < kMaxDepth + 2; ++i) wire += "}";
  Reader r(wire);
  Value v;
  EXPECT_TRUE(r.ReadValue(v));
}

TEST(HproseTest, InvalidUtf8IsReplacedWhenWritten) {
  Writer w;
  // The literal is split because "\xFFb" would be read as one longer hex escape. The bad byte
  // becomes U+FFFD, three bytes but one UTF-16 unit, so the length written is 3.
  w.WriteString(
      "a\xFF"
      "b");
  EXPECT_EQ(w.Bytes(),
            "s3\"a\xEF\xBF\xBD"
            "b\"");
}

}  // namespace
}  // namespace procurat::patron::hprose
