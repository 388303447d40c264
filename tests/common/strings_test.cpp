/*
 * Covers the text helpers for numbers and for URL queries. Their answers to bad input differ: Atoi
 * and Atoi64 return a fallback, ParseIntSaturating clamps, and ParseQuery drops the broken pair
 * and keeps the rest.
 */
#include "common/strings.h"

#include <gtest/gtest.h>

namespace procurat {
namespace {

TEST(Atoi, Table) {
  struct Case {
    std::string_view text;
    int64_t want;
  };
  const Case cases[] = {
      {"12", 12},
      {"+7", 7},
      {"-13", -13},
      {"12a", 99},
      {"", 99},
      {" 12", 99},
      {"12 ", 99},
      {"+", 99},
      {"-", 99},
      {"0x1f", 99},
      {"1.5", 99},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", 99},
      {"99999999999999999999999", 99},
  };
  for (const auto& c : cases) {
    // No valid row has the value 99, so a 99 can only be the fallback. Numbers that overflow get
    // it as well, instead of a limit.
    EXPECT_EQ(Atoi(c.text, 99), c.want) << c.text;
    EXPECT_EQ(Atoi64(c.text, 99), c.want) << c.text;
  }
  EXPECT_EQ(Atoi("12a"), 0);
}

TEST(ParseIntSaturating, ClampsToLimits) {
  EXPECT_EQ(ParseIntSaturating("99999999999999999999"), INT64_MAX);
  EXPECT_EQ(ParseIntSaturating("-99999999999999999999"), INT64_MIN);
  EXPECT_EQ(ParseIntSaturating("abc"), 0);
  EXPECT_EQ(ParseIntSaturating("-42"), -42);
}

TEST(ParseQuery, LenientPairs) {
  // A broken escape or a semicolon costs only its own pair. Repeated keys keep all their values,
  // and FirstValue returns the earliest; a key without '=' still counts as present.
  QueryValues v = ParseQuery("userid=12&jsonStr=%7B%22a%22%3A1%7D+x&userid=13&bad=%zz&x;y=1&&k");
  EXPECT_EQ(FirstValue(v, "userid"), "12");
  EXPECT_EQ(v["userid"].size(), 2u);
  EXPECT_EQ(FirstValue(v, "jsonStr"), "{\"a\":1} x");
  EXPECT_EQ(v.count("bad"), 0u);
  EXPECT_EQ(v.count("x;y"), 0u);
  EXPECT_EQ(v.count("k"), 1u);
  EXPECT_EQ(FirstValue(v, "missing"), "");
  EXPECT_TRUE(ParseQuery("").empty());
  EXPECT_EQ(FirstValue(ParseQuery("a=%4"), "a"), "");
}

TEST(QueryEscape, RoundTrip) {
  std::string text = "a b&c=d/é%+~";
  // A space becomes '+', so a literal plus has to be written as %2B to survive the way back.
  EXPECT_EQ(QueryEscape(text), "a+b%26c%3Dd%2F%C3%A9%25%2B~");
  std::string back;
  ASSERT_TRUE(QueryUnescape(QueryEscape(text), back));
  EXPECT_EQ(back, text);
}

}  // namespace
}  // namespace procurat
