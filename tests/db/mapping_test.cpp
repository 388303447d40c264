// Column-to-field conversion of mapped queries, without a server.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "db/database.h"

namespace procurat::db {
namespace {

using V = std::optional<std::string>;

// Runs one conversion on a field that already holds `start` and returns what the field holds
// afterwards. A start that differs from the expected result tells a field set to zero from one
// left alone: "12.00" into an int64_t starting at 99 must give 0, while "5" into a uint32_t
// starting at 9 must still give 9.
template <typename F>
F Converted(const V& v, F start = F{}) {
  F f = start;
  mapping::Assign(f, v);
  return f;
}

TEST(MappingTest, SignedIntegersParseDecimalAndWrapToWidth) {
  struct Case {
    V in;
    int64_t want64;
    int8_t want8;
    int32_t want32;
  };
  // The narrow columns hold the low bits of the 64-bit value: 300 - 256 = 44 and -129 + 256 = 127
  // for int8_t, and 4294967297, which is 2^32 + 1, gives 1 in both narrow types. INT64_MAX has all
  // its low bits set, hence -1.
  const Case cases[] = {
      {std::nullopt, 0, 0, 0},
      {"42", 42, 42, 42},
      {"-7", -7, -7, -7},
      {"+7", 7, 7, 7},
      {"007", 7, 7, 7},
      {"300", 300, 44, 300},
      {"-129", -129, 127, -129},
      {"4294967297", 4294967297, 1, 1},
      {"9223372036854775807", INT64_MAX, -1, -1},
      // Anything that is not a whole decimal number leaves the field at 0.
      {"12.00", 0, 0, 0},
      {"9223372036854775808", 0, 0, 0},
      {"", 0, 0, 0},
      {" 1", 0, 0, 0},
      {"1 ", 0, 0, 0},
      {"1e3", 0, 0, 0},
      {"0x10", 0, 0, 0},
      {"+-1", 0, 0, 0},
      {"-", 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.value_or("NULL"));
    EXPECT_EQ(Converted<int64_t>(c.in, 99), c.want64);
    // Where int64_t is long, long long is a distinct type of the same width, so it needs a check
    // of its own.
    EXPECT_EQ(Converted<long long>(c.in, 99), c.want64);
    EXPECT_EQ(Converted<int8_t>(c.in, 99), c.want8);
    EXPECT_EQ(Converted<int16_t>(c.in, 99), static_cast<int16_t>(c.want64));
    EXPECT_EQ(Converted<int32_t>(c.in, 99), c.want32);
  }
}

TEST(MappingTest, BooleanIsTrueUnlessNullOrExactlyFalse) {
  // The text is compared exactly, so a numeric column holding "0" maps to true, as do an empty
  // text and a "false" with a trailing space.
  const std::pair<V, bool> cases[] = {
      {std::nullopt, false}, {"false", false}, {"0", true}, {"FALSE", true}, {"", true},
      {"true", true},        {"false ", true},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in.value_or("NULL"));
    // Starting from the opposite value makes a conversion that writes nothing fail in each case.
    EXPECT_EQ(Converted<bool>(in, !want), want);
  }
}

TEST(MappingTest, FloatingPointParsesOrStaysZero) {
  const std::pair<V, double> cases[] = {
      {std::nullopt, 0}, {"0.5", 0.5}, {"-2.5", -2.5}, {"+1.5", 1.5}, {"1e3", 1000},
      {"12.00", 12},     {"abc", 0},   {"1.5x", 0},    {"", 0},       {"1e999", 0},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in.value_or("NULL"));
    EXPECT_EQ(Converted<double>(in, 9), want);
    EXPECT_EQ(Converted<float>(in, 9), static_cast<float>(want));
  }
  // 1e39 fits a double but exceeds the largest float, about 3.4e38, and becomes infinity; 1e999 is
  // too large even for a double and gives 0 for both types above.
  EXPECT_TRUE(std::isinf(Converted<float>(std::string("1e39"))));
}

TEST(MappingTest, TextBytesAndUnfilledTypes) {
  EXPECT_EQ(Converted<std::string>(std::nullopt, "old"), "");
  // The explicit length keeps the embedded NUL; built from the bare literal, both strings would
  // end at "a" and the check would prove nothing.
  EXPECT_EQ(Converted<std::string>(std::string("a\0b", 3)), std::string("a\0b", 3));

  // NULL leaves a byte vector as it was, whereas it empties a string. A value replaces the old
  // bytes instead of being appended to them.
  const std::vector<uint8_t> kept{1, 2};
  EXPECT_EQ(Converted<std::vector<uint8_t>>(std::nullopt, kept), kept);
  EXPECT_EQ(Converted<std::vector<uint8_t>>(std::string("\0\xff", 2), kept),
            (std::vector<uint8_t>{0, 255}));

  EXPECT_EQ(Converted<uint32_t>(std::string("5"), 9u), 9u);
  EXPECT_EQ(Converted<uint64_t>(std::string("5"), 9u), 9u);
}

struct Club {
  int64_t ClubId = 0;
  std::string Name;
  int32_t Card = 0;
  int64_t Missing = 0;
  int64_t Unnamed = 0;  // no column declared: never filled
  // Pairs each column name with the member it fills. MapRows can only reach members listed here,
  // and a listed column that the result lacks, such as "missing", leaves its member at the
  // default.
  static constexpr auto kColumns =
      std::make_tuple(Col("club_id", &Club::ClubId), Col("name", &Club::Name),
                      Col("card", &Club::Card), Col("missing", &Club::Missing));
};

TEST(MappingTest, MapRowsMatchesColumnsByExactName) {
  Rows rows;
  // The order differs from kColumns and an unmapped column sits in between, so matching by
  // position would fill the wrong members.
  rows.columns = {"card", "extra", "Name", "club_id", "name"};
  rows.rows = {{"3", "x", "wrong", "1", "first"}, {std::nullopt, "y", "w", "2", std::nullopt}};
  auto list = Database::MapRows<Club>(rows);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ClubId, 1);
  EXPECT_EQ(list[0].Name, "first");  // "Name" differs in case and is skipped
  EXPECT_EQ(list[0].Card, 3);
  EXPECT_EQ(list[0].Missing, 0);
  EXPECT_EQ(list[1].ClubId, 2);
  EXPECT_EQ(list[1].Name, "");
  EXPECT_EQ(list[1].Card, 0);
  EXPECT_EQ(list[1].Unnamed, 0);
}

}  // namespace
}  // namespace procurat::db
