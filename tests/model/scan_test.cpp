// Single-row reads refuse what list reads would quietly turn into zero.
#include "api/model/scan.h"

#include <gtest/gtest.h>

namespace procurat::api::model::detail {
namespace {

// Builds the result of a query by hand, with columns named c0, c1 and so on. These are the names
// the expected messages quote.
db::Rows OneRow(std::vector<std::optional<std::string>> values) {
  db::Rows r;
  for (size_t i = 0; i < values.size(); ++i) r.columns.push_back("c" + std::to_string(i));
  r.rows.push_back(std::move(values));
  return r;
}

// Conversion is strict: a sign is accepted, but a decimal such as "12.00" or an empty text is an
// error and not 0.
TEST(ScanFirst, ConvertsOrFails) {
  struct Case {
    std::optional<std::string> value;
    int64_t want;     // for an integer target
    std::string err;  // "" when it converts
  } cases[] = {
      {"42", 42, ""},
      {"-7", -7, ""},
      {"+3", 3, ""},
      {std::nullopt, 0, "column c0: converting NULL to int64 is unsupported"},
      {"12.00", 0, "column c0: converting \"12.00\" to int64: invalid syntax"},
      {"", 0, "column c0: converting \"\" to int64: invalid syntax"},
      {"99999999999999999999", 0,
       "column c0: converting \"99999999999999999999\" to int64: value out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("NULL"));
    int64_t v = 0;
    bool found = false;
    Error e = ScanFirst(OneRow({c.value}), &found, v);
    // found tells whether a row was there, not whether it converted, so it is true for the failing
    // cases too.
    EXPECT_TRUE(found);
    EXPECT_EQ(e.Text(), c.err);
    EXPECT_EQ(v, c.want);
  }
}

// Targets are filled from left to right: a gets its 5 before the NULL in c1 fails, and c stays 0
// although "6" would convert.
TEST(ScanFirst, StopsAtTheFirstFailureAndKnowsNoRow) {
  int64_t a = 0, c = 0;
  std::string b = "keep";
  int8_t small = 0;
  bool found = false;
  Error e = ScanFirst(OneRow({"5", std::nullopt, "6"}), &found, a, b, c);
  EXPECT_EQ(e.Text(), "column c1: converting NULL to string is unsupported");
  EXPECT_EQ(a, 5);
  EXPECT_EQ(c, 0);
  EXPECT_TRUE(ScanFirst(OneRow({"300"}), &found, small));  // does not fit 8 bits

  db::Rows none;
  none.columns = {"c0"};
  EXPECT_FALSE(ScanFirst(none, &found, a));
  // The earlier calls left found true, so this also shows that it is reset.
  EXPECT_FALSE(found);
}

}  // namespace
}  // namespace procurat::api::model::detail
