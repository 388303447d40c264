/*
 * Pins down which texts ParseInt64 takes as a signed decimal number, and that a refused text
 * yields 0 together with an error rather than a partial value.
 */
#include "api/request_params.h"

#include <gtest/gtest.h>

namespace procurat::api {
namespace {

TEST(ParseInt64, Forms) {
  struct Case {
    std::string_view text;
    int64_t value;
    bool ok;
  };
  const Case cases[] = {
      {"0", 0, true},
      {"15", 15, true},
      {"+15", 15, true},
      {"-15", -15, true},
      {"0210000", 210000, true},
      {"9223372036854775807", INT64_MAX, true},
      {"-9223372036854775808", INT64_MIN, true},
      {"9223372036854775808", 0, false},
      {"abc", 0, false},
      {"1.0", 0, false},
      {" 1", 0, false},
      {"1 ", 0, false},
      {"+-1", 0, false},
      {"--1", 0, false},
      {"+", 0, false},
      {"-", 0, false},
  };
  for (const auto& c : cases) {
    auto [v, err] = ParseInt64(c.text);
    EXPECT_EQ(v, c.value) << c.text;
    EXPECT_EQ(!err, c.ok) << c.text << ": " << err.Text();
  }
  // The empty text stands apart because its exact message matters, while the table asks only
  // whether an error came back.
  auto [v, err] = ParseInt64("");
  EXPECT_EQ(v, 0);
  EXPECT_EQ(err.Text(), "can not find specified key");
}

}  // namespace
}  // namespace procurat::api
