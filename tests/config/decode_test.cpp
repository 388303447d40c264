/*
 * Checks two layers of reading settings: DecodeField, which puts a section's member into a typed
 * variable, and the plain text parsers from convert.h. The DecodeField tests go through a real
 * YAML file, because the result depends on how the value was written there. An Error tests as true
 * when something failed, so EXPECT_FALSE on a call means that it succeeded.
 */
#include "config/decode.h"

#include <gtest/gtest.h>

#include <cmath>

#include "config/convert.h"
#include "support/temp_dir.h"

namespace procurat::config {
namespace {

// Decodes member "v" of section "s" from the given YAML text.
template <typename T>
Error DecodeOne(const std::string& yaml, T& field) {
  // The directory has to outlive ReadFile; after that the values come from the Settings object.
  testing::TempDir dir;
  Settings s;
  Error e = s.ReadFile(dir.Write("c.yaml", yaml));
  if (e) return e;
  auto m = s.Section("s");
  if (!m) return Error("no section");
  return DecodeField(*m, "v", field);
}

TEST(DecodeTest, IntegersAcceptQuotedNumbersAndRejectWords) {
  struct Case {
    const char* yaml;
    bool ok;
    int64_t want;
  };
  // The field starts at 42, which shows when it was left alone: a null or absent member succeeds
  // without touching it, and a refused value fails without touching it. An empty text, by
  // contrast, succeeds and stores 0, and 1.9 is cut to 1.
  const Case cases[] = {
      {"s: {v: 7000}", true, 7000}, {"s: {v: '7000'}", true, 7000}, {"s: {v: \"-1\"}", true, -1},
      {"s: {v: 1.9}", true, 1},     {"s: {v: true}", true, 1},      {"s: {v: ''}", true, 0},
      {"s: {v: ~}", true, 42},      {"s: {other: 1}", true, 42},    {"s: {v: abc}", false, 42},
      {"s: {v: '12a'}", false, 42}, {"s: {v: [1]}", false, 42},     {"s: {v: {a: 1}}", false, 42},
  };
  for (const auto& c : cases) {
    int64_t field = 42;
    Error e = DecodeOne(c.yaml, field);
    EXPECT_EQ(!e, c.ok) << c.yaml << " -> " << e.Text();
    EXPECT_EQ(field, c.want) << c.yaml;
  }
  int64_t field = 0;
  Error e = DecodeOne("s: {v: abc}", field);
  // The message has to name both the member and the offending text, so that the faulty line can be
  // found.
  EXPECT_NE(e.Text().find("'v'"), std::string::npos) << e.Text();
  EXPECT_NE(e.Text().find("abc"), std::string::npos) << e.Text();
}

TEST(DecodeTest, TextTakesNumbersAndBooleans) {
  struct Case {
    const char* yaml;
    bool ok;
    const char* want;
  };
  // A boolean becomes "1" here, unlike Settings::GetString, which returns "true" for it. Null
  // keeps the old text.
  const Case cases[] = {
      {"s: {v: abc}", true, "abc"}, {"s: {v: 12}", true, "12"},  {"s: {v: 0.5}", true, "0.5"},
      {"s: {v: true}", true, "1"},  {"s: {v: ~}", true, "keep"}, {"s: {v: [a]}", false, "keep"},
  };
  for (const auto& c : cases) {
    std::string field = "keep";
    Error e = DecodeOne(c.yaml, field);
    EXPECT_EQ(!e, c.ok) << c.yaml << " -> " << e.Text();
    EXPECT_EQ(field, c.want) << c.yaml;
  }
}

TEST(DecodeTest, BooleansAndFloats) {
  bool b = false;
  EXPECT_FALSE(DecodeOne("s: {v: 'true'}", b));
  EXPECT_TRUE(b);
  EXPECT_FALSE(DecodeOne("s: {v: 0}", b));
  EXPECT_FALSE(b);
  EXPECT_TRUE(DecodeOne("s: {v: maybe}", b));

  double d = 0;
  EXPECT_FALSE(DecodeOne("s: {v: '0.5'}", d));
  EXPECT_DOUBLE_EQ(d, 0.5);
  EXPECT_FALSE(DecodeOne("s: {v: 3}", d));
  EXPECT_DOUBLE_EQ(d, 3);
  EXPECT_TRUE(DecodeOne("s: {v: half}", d));
}

TEST(ConvertTest, IntegerText) {
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  };
  // The prefix picks the base, and a bare leading zero means octal: "017" is 15, while "08" is
  // refused because 8 is no octal digit. A fraction passes only if it is all zeros, so "12.00" is
  // 12 but "1.5" is nothing. Underscores may separate digits one at a time.
  const Case cases[] = {
      {"0", 0},
      {"12", 12},
      {"+12", 12},
      {"-12", -12},
      {"0x1f", 31},
      {"0o17", 15},
      {"017", 15},
      {"0b101", 5},
      {"1_000", 1000},
      {"12.00", 12},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"1.5", std::nullopt},
      {"12a", std::nullopt},
      {" 12", std::nullopt},
      {"1__0", std::nullopt},
      {"0x", std::nullopt},
      {"08", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseInt(c.text), c.want) << c.text;
}

TEST(ConvertTest, FloatAndBoolText) {
  EXPECT_EQ(ParseFloat("0.5"), 0.5);
  EXPECT_EQ(ParseFloat("-1e3"), -1000.0);
  EXPECT_EQ(ParseFloat("7"), 7.0);
  EXPECT_FALSE(ParseFloat("abc").has_value());
  // The hexadecimal form that ParseInt accepts is no float.
  EXPECT_FALSE(ParseFloat("0x10").has_value());
  EXPECT_FALSE(ParseFloat("").has_value());
  // YAML's own spelling of infinity.
  EXPECT_TRUE(std::isinf(*ParseFloat(".inf")));

  for (const char* t : {"1", "t", "T", "true", "TRUE", "True"}) EXPECT_EQ(ParseBool(t), true) << t;
  for (const char* f : {"0", "f", "F", "false", "FALSE", "False"})
    EXPECT_EQ(ParseBool(f), false) << f;
  // ParseBool and ParseBoolWord overlap without one containing the other: "yes" and "on" are words
  // only for the second, "t" and "f" only for the first.
  for (const char* x : {"yes", "on", "", "2"}) EXPECT_FALSE(ParseBool(x).has_value()) << x;

  // The words of a boolean setting, in any case.
  for (const char* t : {"true", "TRUE", "yes", "Yes", "on", "ON", "1"})
    EXPECT_EQ(ParseBoolWord(t), true) << t;
  for (const char* f : {"false", "False", "no", "NO", "off", "Off", "0"})
    EXPECT_EQ(ParseBoolWord(f), false) << f;
  for (const char* x : {"", "t", "f", "y", "n", "2", "-1", "00", " true", "enabled"})
    EXPECT_FALSE(ParseBoolWord(x).has_value()) << x;
}

}  // namespace
}  // namespace procurat::config
