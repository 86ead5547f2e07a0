/*
 * Checks the text helpers against tables of input and expected output: Go-style quoting, escaping
 * for a terminal, small trimming, splitting and comparing functions, and rune counting. The
 * escaping cases print their input through quote, so a failure stays readable even when the text
 * holds control bytes. The cases share no state.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvo::base {
namespace {

TEST(Quote, QuotesLikeGo) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"frob", R"("frob")"},
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"Привет, мир", "\"Привет, мир\""},
      {"\xc2\xa0nbsp", R"("\u00a0nbsp")"},
      {"\xe2\x80\x8bzw", R"("\u200bzw")"},
      {"\xf3\xa0\x80\x81tag", R"("\U000e0001tag")"},
      {"bad\xff", R"("bad\xff")"},
      {"emoji \xf0\x9f\x98\x80", "\"emoji \xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

TEST(Strings, ControlsAreEscapedForTheTerminal) {
  struct Case {
    std::string in, want;
    bool controls;
  };
  const Case cases[] = {
      {"plain text, \"quotes\" and \\ stay", "plain text, \"quotes\" and \\ stay", false},
      {"Привет €", "Привет €", false},
      {"evil\x1b[2J\x1b[Hfake row", "evil\\x1b[2J\\x1b[Hfake row", true},
      {std::string("nul\0x", 5), "nul\\x00x", true},
      {"line\nbreak\ttab\rcr", "line\\nbreak\\ttab\\rcr", true},
      {"c1\xc2\x9b" "csi", "c1\\u009bcsi", true},
      {"del\x7f", "del\\x7f", true},
      {"bad\xff", "bad\\xff", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escapeControls(c.in), c.want) << quote(c.in);
    EXPECT_EQ(hasControls(c.in), c.controls) << quote(c.in);
  }
}

TEST(Strings, TrimSplitCut) {
  EXPECT_EQ(trimSpace(" \t x y \r\n"), "x y");
  EXPECT_EQ(trimSpace("   "), "");
  EXPECT_EQ(split("a,,b", ','), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(split("", ','), (std::vector<std::string>{""}));
  // The ellipsis comes on top of the limit of 3; a text of exactly 3 is left alone.
  EXPECT_EQ(cutText("abcdef", 3), "abc\xE2\x80\xA6");
  EXPECT_EQ(cutText("abc", 3), "abc");
  EXPECT_TRUE(equalFoldASCII("Bearer", "bEARER"));
  EXPECT_FALSE(equalFoldASCII("Bearer", "Bearer "));
  EXPECT_EQ(hexEncode(std::string("\x00\xff\x10", 3)), "00ff10");
}

TEST(Strings, AtLeastRunesAgreesWithRuneCount) {
  // Whole code points of one to four bytes, and bytes of broken sequences,
  // which count one each.
  const std::vector<std::string> texts = {
      "",
      "abcd",
      "abcde",
      "ёлка",
      "ёлкаа",
      "\xF0\x9F\x98\x80\xF0\x9F\x98\x80",
      "日本語のテキスト",
      "\xFF\xFE\xFD",
      "\xD0",
      "a\xD0\xD1" "b",
      "\xE6\x97",
      "ab\xF0\x9F\x98",
      std::string(25, '\x80'),
  };
  for (const auto& t : texts) {
    // Running n to 10 crosses the real count of the shorter texts: the eight-character Japanese
    // one must give true at 8 and false at 9.
    for (std::size_t n = 0; n <= 10; ++n) {
      EXPECT_EQ(atLeastRunes(t, n), runeCount(t) >= n) << t << " " << n;
    }
  }
}

}  // namespace
}  // namespace kelvo::base
