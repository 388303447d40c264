/*
 * Checks the Authcode cipher and DecryptPayload, which builds on it to turn an encrypted query
 * into its values. AuthcodeAt takes the clock as an argument, so expiry and the exact output can
 * be tested with fixed times, while Authcode uses the present time. The boolean picks encryption
 * or decryption, and a refused text comes back as an empty string with a line on stderr.
 */
#include "codec/authcode.h"

#include <gtest/gtest.h>

namespace procurat {
namespace {

constexpr int64_t kNow = 1700000000;
const std::string kKey = "wx010123456789ABCDEF0123456789ABCDEFwx01";

// Decodes while holding back stderr, and insists that an empty result was logged as an error. It
// suits texts that should be refused; a message that is truly empty would fail the check.
std::string DecodeQuietly(int64_t now, std::string_view text, std::string_view key) {
  testing::internal::CaptureStderr();
  std::string out = AuthcodeAt(now, text, false, key);
  std::string err = testing::internal::GetCapturedStderr();
  if (out.empty()) {
    EXPECT_NE(err.find("authcode error:"), std::string::npos) << err;
  }
  return out;
}

TEST(Authcode, RoundTrip) {
  const std::string messages[] = {"userid=1&jsonStr=x", "", "中文 & binary \x01\xff"};
  for (const auto& m : messages) {
    // Lengths outside 0 to 32 are accepted too, provided both directions use the same one. The
    // expiry of 0 means no limit, so the text still opens a year later.
    for (int keyLen : {0, 4, 10, 32, 40, -3}) {
      std::string enc = AuthcodeAt(kNow, m, true, kKey, 0, keyLen);
      ASSERT_FALSE(enc.empty());
      EXPECT_EQ(enc.find('='), std::string::npos);
      EXPECT_EQ(AuthcodeAt(kNow + 86400 * 365, enc, false, kKey, 0, keyLen), m) << keyLen;
    }
  }
  std::string now = Authcode("abc", true, kKey);
  EXPECT_EQ(Authcode(now, false, kKey), "abc");
}

TEST(Authcode, ExpiryBoundsTheMessage) {
  std::string enc = AuthcodeAt(kNow, "userid=5", true, kKey, 60);
  // The bound is exclusive: with 60 seconds, second 59 still opens the text and second 60 does
  // not.
  EXPECT_EQ(AuthcodeAt(kNow + 59, enc, false, kKey), "userid=5");
  EXPECT_EQ(DecodeQuietly(kNow + 60, enc, kKey), "");
  EXPECT_EQ(DecodeQuietly(kNow + 3600, enc, kKey), "");
  // A negative expiry counts as none.
  enc = AuthcodeAt(kNow, "userid=5", true, kKey, -60);
  EXPECT_EQ(AuthcodeAt(kNow + 3600, enc, false, kKey), "userid=5");
}

TEST(Authcode, RefusesBadInput) {
  std::string enc = AuthcodeAt(kNow, "userid=77&jsonStr=abc", true, kKey);
  std::string tampered = enc;
  // The last base64 character may carry bits that decoding drops, so the one before it is changed.
  // The choice between A and B makes sure that it really differs.
  tampered[tampered.size() - 2] = tampered[tampered.size() - 2] == 'A' ? 'B' : 'A';
  std::string otherKeyC = enc;
  otherKeyC[0] = otherKeyC[0] == 'a' ? 'b' : 'a';
  // Besides altered texts these cover a key that differs only in its outer four characters at each
  // end, a text cut to its first ten characters, a character outside the alphabet and an empty
  // key.
  const std::pair<std::string, std::string> cases[] = {
      {tampered, kKey},
      {otherKeyC, kKey},
      {enc, "wx02" + kKey.substr(4, 32) + "wx02"},
      {enc.substr(0, 10), kKey},
      {"short", kKey},
      {"", kKey},
      {enc.substr(0, 10) + "*" + enc.substr(10), kKey},
      {enc, ""},
  };
  for (const auto& [text, key] : cases) EXPECT_EQ(DecodeQuietly(kNow, text, key), "") << text;
  EXPECT_EQ(DecodeQuietly(kNow, "x", kKey).size(), 0u);
}

// Made once by a separate implementation of the cipher with the clock at kNow.
constexpr std::string_view kReference =
    "7a28eeafc1MrqEn6vwup8GByiA0f/pocQALSdQPx/dIokygnfcliQ/tpCyNWMB8ZMMqYub6IGrISftiV4VTL4d5PGJXQt"
    "htvujGitqhzYTCSa1atKaL5hPxF+kuHqWpLz2pGbO+3ui1A+K9l/ATH4";
constexpr std::string_view kReferencePlain =
    "userid=4242&jsonStr=%7B%22lv%22%3A3%2C%22name%22%3A%22%E5%BC%A0%E4%B8%89%22%7D";

TEST(Authcode, MatchesReferenceVectors) {
  // This decodes with the present clock, which works because the reference carries no expiry.
  EXPECT_EQ(Authcode(kReference, false, kKey), kReferencePlain);
  EXPECT_EQ(AuthcodeAt(kNow, kReferencePlain, true, kKey), kReference);
  EXPECT_EQ(AuthcodeAt(kNow, "hello", true, "K", 0, 0),
            "jmiUFJRTAE4QKnOD1jOumnqFoDrWc18r5HKmZ8e4Kg");
  // With length 32 the text opens with 32 characters whose last ten also open kReference. Key and
  // message differ between the two, but the clock is the same; with length 0 there is no such
  // prefix.
  EXPECT_EQ(AuthcodeAt(kNow, "hello", true, "K", 60, 32),
            "24920decf83f6960b80f737a28eeafc1+eKXh7iwgAtDqiU8SRrTLptl1ba2QWuFdxi+ka2bEA");
}

TEST(DecryptPayload, TransportFormAndPlainForm) {
  std::string transport(kReference);
  // The transport form swaps '/' for '-' and '+' for ','. Neither substitute occurs in base64, so
  // DecryptPayload can read both forms without being told which one it has.
  for (char& c : transport) {
    if (c == '/')
      c = '-';
    else if (c == '+')
      c = ',';
  }
  for (const std::string& data : {transport, std::string(kReference)}) {
    QueryValues v = DecryptPayload(data, kKey);
    EXPECT_EQ(FirstValue(v, "userid"), "4242");
    EXPECT_EQ(FirstValue(v, "jsonStr"), "{\"lv\":3,\"name\":\"张三\"}");
  }
  testing::internal::CaptureStderr();
  EXPECT_TRUE(DecryptPayload("", kKey).empty());
  testing::internal::GetCapturedStderr();
}

}  // namespace
}  // namespace procurat
