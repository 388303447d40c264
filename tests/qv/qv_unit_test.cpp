// The pieces of the prop migration that need no peer: the signed parameter map, the
// per-channel settings, the award arithmetic and the claim settings.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <limits>

#include "api/prop_migration/award.h"
#include "api/prop_migration/channel_settings.h"
#include "api/prop_migration/claim.h"
#include "api/prop_migration/sign_params.h"
#include "config/settings.h"

namespace procurat::api::prop_migration {
namespace {

// Values are percent-encoded with uppercase hex, and a space becomes %20, not a plus sign.
// Letters, digits, '-', '_', '.' and '~' pass through. A '%' is encoded again, so "%20" gives
// "%2520".
TEST(SignParams, EncodesValuesNotNamesAndKeepsFirstValues) {
  struct Case {
    const char* value;
    const char* encoded;
  };
  const Case cases[] = {
      {"a b+c", "a%20b%2Bc"}, {"x~y.z", "x~y.z"},       {"é", "%C3%A9"},  {"", ""},
      {"A-Z_09", "A-Z_09"},   {"&=/?", "%26%3D%2F%3F"}, {"%20", "%2520"},
  };
  for (const auto& c : cases) EXPECT_EQ(SignEscape(c.value), c.encoded) << c.value;

  // A name keeps its space while its value is encoded. The repeated "twice" keeps "first", and an
  // empty value stays in the map.
  Params p = SignParams({{"b c", "1 2"}, {"empty", ""}, {"twice", "first"}, {"twice", "second"}});
  EXPECT_EQ(p, (Params{{"b c", "1%202"}, {"empty", ""}, {"twice", "first"}}));
}

// Entries are expected in name order whatever the order given, so b, token, a prints as a then b.
// The token goes out together with its name.
TEST(SignParams, LogFormLeavesOutTheToken) {
  Params p{{"b", "2"}, {"token", "secret"}, {"a", "1"}};
  EXPECT_EQ(ParamsForLog(p), "map[a:1 b:2]");
  EXPECT_EQ(ParamsForLog({}), "map[]");
}

TEST(ChannelSettings, RatioText) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* text;
    double want;
  };
  // The whole text has to be a number: a trailing "x", a leading space or a doubled sign gives 0.
  // Hexadecimal counts only with a binary exponent, so "0x1p-2" is 0.25 but "0x10" is 0. "1e400"
  // overflows to 0, whereas a spelled-out infinity stays infinite.
  const Case cases[] = {
      {"1.5", 1.5},        {"0.25", 0.25}, {"2", 2},         {"+3", 3},    {"-0.5", -0.5},
      {"1e2", 100},        {".5", 0.5},    {"0x1p-2", 0.25}, {"", 0},      {"abc", 0},
      {"1.5x", 0},         {" 1", 0},      {"0x10", 0},      {"1e400", 0}, {"Inf", inf},
      {"-infinity", -inf}, {"++1", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseRatio(c.text), c.want) << c.text;
  // NaN compares unequal even to itself, so it cannot sit in the table above.
  EXPECT_TRUE(std::isnan(ParseRatio("NaN")));
}

TEST(ChannelSettings, ReadsTheFileKindsAsTheyAreMeant) {
  std::string path = ::testing::TempDir() + "/qv-channel-settings.yaml";
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_TRUE(f);
  // Quoting matters here. Channel a's quoted "1.5" stays 1.5, while b's bare 0.5 reads as 0 and
  // d's bare 2.9 as 2. The bare .inf of channel c comes back as the largest 64-bit integer, not as
  // infinity.
  std::fputs(
      "sign-key:\n  a: k1\n  b: 12345\n"
      "sign-open:\n  a: true\n  b: \"true\"\n  c: 1\n  d: false\n  e: True\n  f:\n  g: \"off\"\n"
      "convert_card:\n  a: \"1.5\"\n  b: 0.5\n  c: 3\n  d: 2.9\n  e: \"x\"\n"
      "convert_ratio:\n  a: \"0.25\"\n  b: \"Inf\"\n  c: .inf\n",
      f);
  std::fclose(f);
  config::Settings s;
  // ReadFile returns an error that tests true on failure, so false means the file was loaded.
  ASSERT_FALSE(s.ReadFile(path));

  struct Case {
    const char* channel;
    const char* key;
    bool open;
    double card, ratio;
  };
  const Case cases[] = {
      {"a", "k1", true, 1.5, 0.25},
      // Quoted text reads as the boolean it names; an unquoted fraction reads as its whole part.
      {"b", "12345", true, 0, std::numeric_limits<double>::infinity()},
      {"c", "", true, 3, 9223372036854775807.0},
      {"d", "", false, 2, 0},
      {"e", "", true, 0, 0},
      // A blank keeps the check on; only a false turns it off; absent: off.
      {"f", "", true, 0, 0},
      {"g", "", false, 0, 0},
      {"absent", "", false, 0, 0},
  };
  for (const auto& c : cases) {
    ChannelSettings got = ReadChannelSettings(s, c.channel);
    EXPECT_EQ(got.signKey, c.key) << c.channel;
    EXPECT_EQ(got.signOpen, c.open) << c.channel;
    EXPECT_EQ(got.convertCard, c.card) << c.channel;
    EXPECT_EQ(got.convertRatio, c.ratio) << c.channel;
  }
}

// Room cards and club cards are added before the multiplication, diamonds are multiplied apart,
// and each product is cut on its own: (3 + 2) * 1.5 gives 7, 10 * 0.25 gives 2, together 9. With
// no holding above 0 the map is empty, which differs from an entry of 0. A cut goes toward zero,
// so -2.5 becomes -2.
TEST(Award, ConvertsAndCutsTowardZero) {
  struct Case {
    Holdings h;
    double card, ratio;
    prop::Awards want;
  };
  const Case cases[] = {
      {{3, 2, 10}, 1.5, 0.25, {{258, 9}}},  // 7 from 7.5, 2 from 2.5
      {{0, 5, 4}, 1.5, 2, {{258, 8}}},      // club cards only with own room cards
      {{4, 0, 0}, 0, 0, {{258, 0}}},        // UnusableRatio keeps such a ratio from a grant
      {{0, 0, 0}, 1, 1, {}},
      {{-3, 9, -1}, 1, 1, {}},
      {{1, 0, 0}, -2.5, 0, {{258, -2}}},
      {{0, 0, 3}, 0, 0.5, {{258, 1}}},
  };
  for (const auto& c : cases) {
    auto got = ComputeAward(c.h, c.card, c.ratio);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want) << c.h.roomcard << " " << c.h.clubCards << " " << c.h.diamond;
  }
}

// A holding above 0 needs its ratio above 0; a ratio that no holding needs does not matter.
TEST(Award, RatioAHoldingNeedsMustBeAboveZero) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    Holdings h;
    double card, ratio;
    const char* unusable;  // "" when the conversion may go ahead
  };
  // convert_card is looked at first, so {4, 0, 3} with both ratios 0 names only that one. Club
  // cards without room cards need no ratio, hence {0, 5, 3} passes with a card ratio of 0. A tiny
  // ratio such as 1e-9 passes too, although its award would be cut to 0.
  const Case cases[] = {
      {{4, 0, 0}, 0, 1, "convert_card"},
      {{4, 2, 0}, -1.5, 1, "convert_card"},
      {{4, 0, 0}, nan, 1, "convert_card"},
      {{0, 0, 3}, 1, 0, "convert_ratio"},
      {{0, 0, 3}, 1, -0.5, "convert_ratio"},
      {{0, 0, 3}, 1, nan, "convert_ratio"},
      {{4, 0, 3}, 0, 0, "convert_card"},
      {{4, 0, 3}, 1, 0, "convert_ratio"},
      {{0, 5, 3}, 0, 2, ""},
      {{4, 0, 0}, 1.5, 0, ""},
      {{0, 0, 0}, 0, 0, ""},
      {{-3, 0, -1}, 0, 0, ""},
      {{1, 0, 1}, 1e-9, 1e-9, ""},
  };
  for (const auto& c : cases) {
    auto got = UnusableRatio(c.h, c.card, c.ratio);
    EXPECT_EQ(got.value_or(""), std::string_view(c.unusable))
        << c.h.roomcard << " " << c.h.clubCards << " " << c.h.diamond << " " << c.card << " "
        << c.ratio;
  }
}

TEST(Award, RefusesWhatDoesNotFitSixtyFourBits) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const int64_t max = std::numeric_limits<int64_t>::max();
  struct Case {
    Holdings h;
    double card, ratio;
  };
  // 10 * 1e18 is above the limit of about 9.22e18, and 9.3e18 is just above it. {max, 1, 0}
  // already overflows while the cards are added, before a ratio comes in.
  const Case cases[] = {
      {{1, 0, 0}, inf, 0}, {{0, 0, 1}, 0, nan},   {{10, 0, 0}, 1e18, 0},  {{0, 0, 2}, 0, -1e19},
      {{max, 1, 0}, 1, 0}, {{max, 0, max}, 1, 1}, {{1, 0, 0}, 9.3e18, 0},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(ComputeAward(c.h, c.card, c.ratio).has_value())
        << c.h.roomcard << " " << c.card << " " << c.ratio;
  }
  // A ratio that is never used does not matter.
  EXPECT_TRUE(ComputeAward({0, 0, 2}, nan, 1).has_value());
  // The largest product that fits is kept exactly.
  EXPECT_EQ(TruncatedProduct(1, 9223372036854774784.0), int64_t{9223372036854774784});
  // The range is not symmetric: -2^63 fits, +2^63 does not. Doubles just below 2^63 are 1024
  // apart, which is why the positive case above ends in 4784.
  EXPECT_EQ(TruncatedProduct(-1, 9223372036854775808.0), std::numeric_limits<int64_t>::min());
}

TEST(ClaimSettings, DefaultsAndConfiguredValues) {
  struct Case {
    const char* name;
    const char* yaml;
    int64_t leaseMs, pollMs;
    int retries;
    SyncWait syncWait;
    const char* instance;  // "" the default, host name and process id
  };
  // A setting that is absent, negative or not a number falls back to its default on its own,
  // without spoiling the others. Zero retries is a valid choice and is kept, and sync_wait takes
  // both a quoted "on" and a bare off.
  const Case cases[] = {
      {"defaults", "", 30000, 100, 3, SyncWait::Auto, ""},
      {"set",
       "migration:\n  claim_lease_ms: 1500\n  claim_poll_ms: 50\n  claim_retries: 0\n"
       "  sync_wait: \"on\"\n  instance: a1\n",
       1500, 50, 0, SyncWait::On, "a1"},
      {"junk keeps defaults",
       "migration:\n  claim_lease_ms: -4\n  claim_poll_ms: x\n  sync_wait: off\n", 30000, 100, 3,
       SyncWait::Off, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one path; mode "w" empties the file, so nothing carries over from the case
    // before. An empty file must load without an error.
    std::string path = ::testing::TempDir() + "/qv-claim-settings.yaml";
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_TRUE(f);
    std::fputs(c.yaml, f);
    std::fclose(f);
    config::Settings s;
    ASSERT_FALSE(s.ReadFile(path));
    ClaimSettings cs = ReadClaimSettings(s);
    EXPECT_EQ(cs.lease.count(), c.leaseMs);
    EXPECT_EQ(cs.poll.count(), c.pollMs);
    EXPECT_EQ(cs.retries, c.retries);
    EXPECT_EQ(cs.syncWait, c.syncWait);
    if (*c.instance) {
      EXPECT_EQ(cs.instance, c.instance);
    } else {
      // Only the process id part can be predicted, because the host name differs between machines.
      EXPECT_NE(cs.instance.find(':' + std::to_string(getpid())), std::string::npos) << cs.instance;
    }
  }
}

}  // namespace
}  // namespace procurat::api::prop_migration
