/*
 * Pins down the byte layout of prop requests and replies, along with heartbeat timing, log
 * formatting and mix table parsing. Requests are put together by Body from the same appending
 * functions, then read back at fixed offsets; replies are built by hand in ReplyBody and given to
 * ParseReply. Everything works on buffers in memory and on times passed in as arguments, so there
 * is no connection and no waiting.
 */
#include "prop/request.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <set>

#include "prop/message.h"
#include "prop/op_data.h"
#include "prop/socket.h"
#include "prop/startup.h"

namespace procurat::prop {
namespace {

// At 32 characters it is shorter than its 36-byte field, so four zero bytes follow it in both
// requests and replies.
const std::string kGuid = "0123456789abcdef0123456789abcdef";

// Each step appends to the buffer, so the order of the calls is the layout: 365 fixed bytes, an
// optional 20-byte session, then 12 bytes per award. The award count is written in the fixed part,
// before the awards themselves, so it must come from the same map.
Bytes Body(const Awards& awards, const std::vector<std::string>& ext = {},
           std::string_view opType = "testprop", std::optional<std::string> session = {}) {
  Bytes b;
  getWithoutSessionBuffer(b, 42, awards.size(), ext, opType, kGuid, 0);
  if (session) AppendSession(b, 9, *session);
  sortPorps(b, awards);
  return b;
}

bool AllZero(const Bytes& b, size_t from, size_t to) {
  return std::all_of(b.begin() + from, b.begin() + to, [](uint8_t x) { return x == 0; });
}

uint64_t LE(const Bytes& b, size_t at, size_t width) { return GetLE(b.data() + at, width); }

TEST(RequestBody, WithoutSession) {
  Bytes b = Body({{7, 5}, {3, -2}});
  // 365 fixed bytes plus two awards of 12 bytes each.
  ASSERT_EQ(b.size(), 389u);
  EXPECT_EQ(LE(b, 0, 4), 42u);
  EXPECT_EQ(LE(b, 4, 4), 2u);
  EXPECT_TRUE(AllZero(b, 8, 200));  // three ext slots
  EXPECT_EQ(std::string(b.begin() + 200, b.begin() + 208), "testprop");
  EXPECT_TRUE(AllZero(b, 208, 328));
  EXPECT_EQ(std::string(b.begin() + 328, b.begin() + 360), kGuid);
  EXPECT_TRUE(AllZero(b, 360, 365));  // guid padding and options
  // Awards are ordered by amount, not id: -2 comes before 5, so id 3 leads. The casts turn the
  // unsigned bytes back into signed values.
  EXPECT_EQ(static_cast<int32_t>(LE(b, 365, 4)), 3);
  EXPECT_EQ(static_cast<int64_t>(LE(b, 369, 8)), -2);
  EXPECT_EQ(static_cast<int32_t>(LE(b, 377, 4)), 7);
  EXPECT_EQ(static_cast<int64_t>(LE(b, 381, 8)), 5);
}

TEST(RequestBody, WithSession) {
  std::string token = "000102030405060708090a0b0c0d0e0f";
  Bytes b = Body({{7, 5}, {3, -2}}, {}, "testprop", token);
  // The session adds 4 bytes of hall and 16 of token, 365 + 20 + 24 = 409, and moves the first
  // award from 365 to 385.
  ASSERT_EQ(b.size(), 409u);
  EXPECT_EQ(LE(b, 365, 4), 9u);
  for (size_t i = 0; i < 16; ++i) EXPECT_EQ(b[369 + i], i);
  EXPECT_EQ(static_cast<int32_t>(LE(b, 385, 4)), 3);
  EXPECT_EQ(static_cast<int64_t>(LE(b, 389, 8)), -2);
}

TEST(RequestBody, SessionTokens) {
  struct Case {
    std::string token;
    bool decoded;
  } cases[] = {
      {"000102030405060708090a0b0c0d0e0f", true},
      {"000102030405060708090A0B0C0D0E0F", true},
      {"00010203-0405-0607-0809-0a0b0c0d0e0f", false},
      {"000102030405060708090a0b0c0d0e0f10", false},
      {"not hex", false},
  };
  for (const auto& c : cases) {
    // Only 32 plain hex digits, in either case, are decoded. For other tokens the 16 bytes stay
    // zero but are still present, so the length is 385 each time and what follows would not shift.
    Bytes b = Body({}, {}, "t", c.token);
    ASSERT_EQ(b.size(), 385u);
    for (size_t i = 0; i < 16; ++i) EXPECT_EQ(b[369 + i], c.decoded ? i : 0) << c.token;
  }
}

TEST(RequestBody, ExtSlotsAndOpTypeWidth) {
  std::string s63(63, 'a'), s64(64, 'b');
  // Slots of 64 bytes start at 8, 72 and 136. The 63-character string just fits with its
  // terminator, the 64-character one is left out whole, and the fourth has no slot. The operation
  // type is cut to 64 characters although its field is 128 bytes wide.
  Bytes b = Body({}, {s63, s64, "x", "dropped"}, std::string(70, 'T'));
  ASSERT_EQ(b.size(), 365u);
  EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 71), s63);
  EXPECT_EQ(b[71], 0);
  EXPECT_TRUE(AllZero(b, 72, 136));  // a 64-byte string would leave no terminator
  EXPECT_EQ(b[136], 'x');
  EXPECT_TRUE(AllZero(b, 137, 200));
  EXPECT_EQ(std::string(b.begin() + 200, b.begin() + 264), std::string(64, 'T'));
  EXPECT_TRUE(AllZero(b, 264, 328));
}

TEST(RequestBody, OptionsKeepOnlyBitZero) {
  for (uint8_t options : {0, 1, 2, 3}) {
    Bytes b;
    getWithoutSessionBuffer(b, 1, 0, {}, "t", kGuid, options);
    // Options sit in the last fixed byte, so 2 is sent as 0 and 3 as 1.
    EXPECT_EQ(b[364], options & 1);
  }
}

TEST(RequestBody, AwardsAscendingByAmount) {
  Awards awards;
  // Odd ids get positive amounts and even ids negative ones: 10, -20, 30 and so on to -120. Id
  // order therefore differs from amount order, and id 12 must come first.
  for (int i = 1; i <= 12; ++i) awards[i] = (i % 2 ? 1 : -1) * i * 10;
  Bytes b = Body(awards);
  ASSERT_EQ(b.size(), 365u + 12 * 12);
  int64_t prev = INT64_MIN;
  // Ordered amounts alone would not reveal a repeated or lost award; twelve distinct ids do.
  std::set<int32_t> ids;
  for (size_t k = 0; k < 12; ++k) {
    ids.insert(static_cast<int32_t>(LE(b, 365 + 12 * k, 4)));
    int64_t v = static_cast<int64_t>(LE(b, 369 + 12 * k, 8));
    EXPECT_GE(v, prev);
    prev = v;
  }
  EXPECT_EQ(ids.size(), 12u);
}

// Builds a reply as ParseReply expects it: four zero bytes, the item count, the key padded to byte
// 44, the code, then 20 bytes per item. The code is signed, so -3 travels as 0xFD.
Bytes ReplyBody(int8_t code, std::vector<std::pair<int32_t, int64_t>> items) {
  Bytes b;
  PutLE(b, 0, 4);
  PutLE(b, items.size(), 4);
  b.insert(b.end(), kGuid.begin(), kGuid.end());
  b.resize(44, 0);
  b.push_back(static_cast<uint8_t>(code));
  for (auto [id, v] : items) {
    PutLE(b, static_cast<uint32_t>(id), 4);
    // A filler unlike the amounts in the tests: if the parser took this field for the amount, 123
    // would show up in the data.
    PutLE(b, 123, 8);
    PutLE(b, static_cast<uint64_t>(v), 8);
  }
  return b;
}

TEST(Reply, CodesAndTheirErrors) {
  // Success depends on the code, not on the text: 0 and 7 succeed, while 9 and -3 have an empty
  // error and still fail.
  struct Case {
    int8_t code;
    const char* err;
    bool ok;
  } cases[] = {{0, "", true},
               {1, "need try again", false},
               {2, "user not logined", false},
               {3, "invalid session", false},
               {4, "data overflow", false},
               {5, "user locked in room", false},
               {6, "invalid param", false},
               {7, "", true},
               {8, "operated timeout", false},
               {9, "", false},
               {-3, "", false}};
  for (const auto& c : cases) {
    auto [reply, err] = ParseReply(ReplyBody(c.code, {}));
    // This error concerns only a body that cannot be parsed; a refusal by the server is carried
    // inside the result.
    ASSERT_FALSE(err);
    EXPECT_EQ(reply.Key, kGuid);
    EXPECT_EQ(reply.Res.Code, c.code);
    EXPECT_EQ(reply.Res.Err.Text(), c.err);
    EXPECT_EQ(reply.Res.IsOK(), c.ok) << int(c.code);
    EXPECT_TRUE(reply.Res.Data.empty());
  }
  EXPECT_FALSE(ClosedResult().IsOK());
  EXPECT_EQ(ClosedResult().Code, -1);
  EXPECT_EQ(ClosedResult().Err.Text(), "client has closed");
}

TEST(Reply, ItemsSkipDataIdZeroAndStopAtTheEnd) {
  Bytes b = ReplyBody(0, {{17, 10}, {0, 99}, {3, -2}, {17, 11}});
  auto [reply, err] = ParseReply(b);
  ASSERT_FALSE(err);
  // Id 17 appears twice and the later amount, 11, wins; the item with id 0 is dropped.
  EXPECT_EQ(reply.Res.Data, (std::unordered_map<int32_t, int64_t>{{17, 11}, {3, -2}}));

  // Announcing more items than the body holds keeps what is there.
  Bytes cut = ReplyBody(0, {{4, 40}, {5, 50}});
  // The body shrinks from 85 to 80 bytes. The first item fills bytes 45 to 64 and is kept; the
  // second would need all 20 bytes up to 85.
  cut.resize(cut.size() - 5);
  EXPECT_EQ(ParseReply(cut).first.Res.Data, (std::unordered_map<int32_t, int64_t>{{4, 40}}));

  // Too short to hold the key.
  Bytes tiny(39, '0');
  EXPECT_TRUE(ParseReply(tiny).second);
}

TEST(Heartbeat, BodyDelayAndRollover) {
  const int64_t start = 1'700'000'000'000;
  SocketHeartbeat hb(start);
  auto first = hb.Beat(start + 1000);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (Bytes{0xE8, 0x03, 0, 0, 0, 0, 0, 0}));  // ts 1000, delay 0
  EXPECT_FALSE(hb.Beat(start + 50'000)) << "one heartbeat at a time";

  Bytes echo{0xE8, 0x03, 0, 0, 0xFF, 0xFF};  // the rest of a reply is ignored
  // The reply echoes ts 1000 and arrives 1250 ms after the start, so the delay is 250. It also
  // allows the next heartbeat, which reports that delay.
  ASSERT_FALSE(hb.OnReply(echo, start + 1250));
  EXPECT_EQ(hb.Delay(), 250u);
  auto second = hb.Beat(start + 5000);
  ASSERT_TRUE(second);
  EXPECT_EQ(GetLE(second->data() + 4, 4), 250u);

  ASSERT_FALSE(hb.OnReply(*second, start + 5001));
  // Time since the start has to fit the four-byte ts field. Past 4,000,000,000 ms, still below the
  // 32-bit limit, the heartbeat makes the current time its new start and sends ts 0.
  const int64_t later = start + 4'000'000'001;
  auto third = hb.Beat(later);
  ASSERT_TRUE(third);
  EXPECT_EQ(GetLE(third->data(), 4), 0u);
  EXPECT_EQ(hb.StartTime(), later);

  EXPECT_TRUE(hb.OnReply(Bytes{1, 2}, later)) << "a reply must carry ts";
}

TEST(Facade, LogFormats) {
  // Ids are sorted as numbers; sorted as text, 17 would come before 3.
  EXPECT_EQ(FormatAwards({{7, 5}, {3, -2}, {17, 10}}), "map[3:-2 7:5 17:10]");
  EXPECT_EQ(FormatAwards({}), "map[]");
  EXPECT_EQ(FormatStrings({}), "[]");
  // Strings are joined by spaces without quotes, so "b c" looks like two entries in the log.
  EXPECT_EQ(FormatStrings({"a", "b c"}), "[a b c]");
}

TEST(MixTableSetting, ParsesExactly512HexDigits) {
  std::string hex;
  // Upper-case digits of a descending table, so entry 0 is 255 and entry 255 is 0; a parser that
  // mixed up positions would be noticed.
  for (int i = 0; i < 256; ++i) hex += fmt::format("{:02X}", 255 - i);
  auto t = ParseMixTable(hex);
  ASSERT_TRUE(t);
  EXPECT_EQ((*t)[0], 255);
  EXPECT_EQ((*t)[255], 0);
  // One entry too few, one too many, and then the right length with a character that is not a hex
  // digit.
  EXPECT_FALSE(ParseMixTable(hex.substr(2)));
  EXPECT_FALSE(ParseMixTable(hex + "00"));
  hex[100] = 'g';
  EXPECT_FALSE(ParseMixTable(hex));
}

}  // namespace
}  // namespace procurat::prop
