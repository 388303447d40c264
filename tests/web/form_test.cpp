/*
 * Checks how request bodies and header values become form fields, from raw text to an ordered
 * FieldList. URL-encoded and multipart bodies go through different parsers but fill the same list,
 * and in both the first value of a repeated name counts. The percent decoder and the media type
 * helpers are tested on their own. Most checks are tables of input and expected items, so a new
 * rule usually needs just one more row.
 */
#include "web/form.h"

#include <gtest/gtest.h>

namespace procurat::web {
namespace {

using Items = FieldList::Items;

Items Parse(std::string_view text) {
  FieldList f;
  ParseUrlEncoded(text, f);
  return f.items();
}

TEST(UrlEncoded, PairByPair) {
  struct Case {
    std::string_view text;
    Items want;
  };
  // Pairs are split at "&" only. In "a=1;b=2&c=3" the semicolon spoils the whole first pair, so
  // just c remains, while "bare" without "=" counts as a field with an empty value and "&&" adds
  // nothing.
  const Case cases[] = {
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"name=a+b%2Bc", {{"name", "a b+c"}}},
      // a bad escape loses only its own pair
      {"a=%zz&b=2&c=%4", {{"b", "2"}}},
      {"k%=1&ok=%41", {{"ok", "A"}}},
      // the first value of a repeated field counts, order of first appearance kept
      {"x=1&y=2&x=3", {{"x", "1"}, {"y", "2"}}},
      {"empty=&bare&=v", {{"empty", ""}, {"bare", ""}, {"", "v"}}},
      {"&&a=1&", {{"a", "1"}}},
      {"a=1;b=2&c=3", {{"c", "3"}}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Parse(c.text), c.want) << c.text;
}

TEST(UrlEncoded, ManyFieldsKeepFirstValues) {
  std::string text;
  for (int i = 0; i < 100; ++i) text += "f" + std::to_string(i) + "=" + std::to_string(i) + "&";
  // A second round repeats all 100 names with the value "dup". The list must stay at 100 items and
  // f77 must still give "77", so lookup and duplicate detection have to hold for long lists too.
  for (int i = 0; i < 100; ++i) text += "f" + std::to_string(i) + "=dup&";
  FieldList f;
  ParseUrlEncoded(text, f);
  ASSERT_EQ(f.items().size(), 100u);
  EXPECT_EQ(*f.Find("f77"), "77");
  EXPECT_EQ(f.Find("f100"), nullptr);
  f.Clear();
  EXPECT_EQ(f.Find("f1"), nullptr);
}

TEST(PercentDecode, PathKeepsPlus) {
  std::string out;
  // The flag decides whether "+" becomes a space: false, as for paths, keeps it. A cut-off escape
  // such as "%2" or a non-hex digit as in "%g1" makes the call fail.
  EXPECT_TRUE(PercentDecode("a+b%20c", false, out));
  EXPECT_EQ(out, "a+b c");
  EXPECT_FALSE(PercentDecode("%2", false, out));
  EXPECT_FALSE(PercentDecode("%g1", true, out));
}

TEST(MediaTypeParams, Parse) {
  EXPECT_TRUE(MediaTypeIs(" Multipart/Form-Data ; boundary=x", "multipart/form-data"));
  EXPECT_FALSE(MediaTypeIs("multipart/form-data-x", "multipart/form-data"));
  EXPECT_EQ(MediaTypeParam("multipart/form-data; charset=utf-8; Boundary=abc", "boundary"), "abc");
  // Inside quotes a semicolon does not end the value, and a backslash escape gives the bare quote
  // character.
  EXPECT_EQ(MediaTypeParam(R"(multipart/form-data; boundary="a;b \"c\"")", "boundary"),
            "a;b \"c\"");
  EXPECT_EQ(MediaTypeParam("text/plain", "boundary"), "");
}

TEST(Multipart, Fields) {
  struct Case {
    std::string name;
    std::string body;
    bool ok;
    Items want;
  };
  const std::string b = "XyZ";
  // A delimiter counts only as a full line: "--XyZabc" starts like one but stays part of the
  // value. The line break before a delimiter belongs to the delimiter, so "line1\r\nline2" ends
  // without one. A body lacking the closing "--XyZ--" is refused and leaves no fields, even those
  // already complete.
  const Case cases[] = {
      {"fields and repeated name",
       "preamble\r\n--XyZ\r\n"
       "Content-Disposition: form-data; name=\"userid\"\r\n\r\n15\r\n"
       "--XyZ\r\n"
       "content-disposition: form-data; name=token\r\nContent-Type: text/plain\r\n\r\n"
       "line1\r\nline2\r\n"
       "--XyZ\r\n"
       "Content-Disposition: form-data; name=\"userid\"\r\n\r\n99\r\n"
       "--XyZ--\r\nepilogue",
       true,
       {{"userid", "15"}, {"token", "line1\r\nline2"}}},
      {"file part skipped, empty value kept",
       "--XyZ\r\n"
       "Content-Disposition: form-data; name=\"f\"; filename=\"a.txt\"\r\n\r\nDATA\r\n"
       "--XyZ\r\n"
       "Content-Disposition: form-data; name=\"e\"\r\n\r\n\r\n"
       "--XyZ--",
       true,
       {{"e", ""}}},
      {"boundary text inside content",
       "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx\r\n--XyZabc\r\n"
       "--XyZ--\r\n",
       true,
       {{"a", "x\r\n--XyZabc"}}},
      {"bare line feeds",
       "--XyZ\nContent-Disposition: form-data; name=\"a\"\n\n1\n--XyZ--\n",
       true,
       {{"a", "1"}}},
      {"no closing delimiter",
       "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n",
       false,
       {}},
      {"no boundary at all", "name=a", false, {}},
  };
  for (const auto& c : cases) {
    FieldList f;
    EXPECT_EQ(ParseMultipart(c.body, b, f), c.ok) << c.name;
    EXPECT_EQ(f.items(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace procurat::web
