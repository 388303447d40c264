/*
 * Compares Md5Sum with known digests and shows how forgiving Base64Decode is: it returns what it
 * could decode and reports no error.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "codec/base64.h"
#include "codec/md5.h"

namespace procurat {
namespace {

TEST(Md5Sum, LowerHex) {
  EXPECT_EQ(Md5Sum(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Md5Sum("abc"), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Base64, DecodeTable) {
  struct Case {
    std::string_view text, want;
  };
  // A bad character loses its whole group of four but keeps the groups before it: "YWJjYW*j" gives
  // "abc". Padding ends the text, a single left-over character is dropped and a newline is
  // skipped.
  const Case cases[] = {
      {"YWJj", "abc"},
      {"YWI", "ab"},
      {"YWI=", "ab"},
      {"YQ", "a"},
      {"YQ==", "a"},
      {"YW*j", ""},
      {"", ""},
      {"YWJjYW*j", "abc"},
      {"Y", ""},
      {"YWJjZ", "abc"},
      {"YQ==YWJj", "a"},
      {"+/+/", "\xfb\xff\xbf"},
      {"YWJj\nYWJj", "abc"},
  };
  for (const auto& c : cases) EXPECT_EQ(Base64Decode(c.text), c.want) << c.text;
}

TEST(Base64, EncodeRoundTrip) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // Lengths 0 to 7 cover each remainder modulo 3, and so each form of padding.
  for (size_t n = 0; n < 8; ++n) {
    std::string s = all.substr(n * 7, n);
    EXPECT_EQ(Base64Decode(Base64Encode(s)), s);
  }
  EXPECT_EQ(Base64Encode("ab"), "YWI=");
  EXPECT_EQ(Base64Decode(Base64Encode(all)), all);
}

}  // namespace
}  // namespace procurat
