/*
 * Checks the helpers that narrow a text down before and around pattern matching: digit regions,
 * windows, searches within ranges, boundary tests, the lower-cased text before a position, and
 * word lists. Most tests run a table of cases through one helper and attach the case name to a
 * failure. Offsets are bytes, not characters, and ranges are half-open, so Cyrillic samples shift
 * the expected numbers by two per letter.
 */
#include <gtest/gtest.h>

#include <string>
#include <utf8proc.h>
#include <vector>

#include "mask/detectors.h"

namespace kelvo::mask {

// GoogleTest finds this printer by argument-dependent lookup, which would not search the unnamed
// namespace below. A failed comparison then shows a range as [4,24).
void PrintTo(const Range& r, std::ostream* os) { *os << "[" << r.start << "," << r.end << ")"; }

namespace {

// Expected as both ends of a group that took no part in a match.
constexpr std::size_t npos = std::string_view::npos;

struct RegionCase {
  const char* name;
  std::string text;
  std::size_t minDigits;
  std::vector<Range> want;
};

// In "call 8 (916) 123-45-67 now" the first digit is byte 5 and the "n" that stops the region is
// byte 23, which gives [4, 24). The added bytes are clipped at the ends of the text, and they can
// make neighbours overlap: in "12345x67890" the "x" at byte 5 belongs to both regions.
TEST(DigitRegions, Table) {
  const std::vector<RegionCase> cases = {
      {"whole text", "1234567890", 10, {{0, 10}}},
      {"too few digits", "123456789", 10, {}},
      // Starts one byte before the first digit, ends one byte past the byte
      // that stopped it.
      {"phone in words", "call 8 (916) 123-45-67 now", 10, {{4, 24}}},
      {"plus before the first digit", "+7 916 1234567", 10, {{0, 14}}},
      {"separators do not start a region", "(((( 1234567890", 10, {{4, 15}}},
      {"separators count no digits", "12345 -.-() 67890", 10, {{0, 17}}},
      {"newline splits", "12345\n67890", 10, {}},
      {"letter splits", "12345x67890", 5, {{0, 6}, {5, 11}}},
      // "№" is bytes 0..2, the no-break space two bytes: both continue it.
      {"numero sign and no-break space", "№ 12\u00a034 567890\n", 10, {{3, 18}}},
      // The Cyrillic letter's first byte ends the region.
      {"cut inside a Cyrillic letter", "1234567890д", 10, {{0, 11}}},
      {"two regions", "ИНН 7707083893, КПП 770701001", 9, {{6, 18}, {25, 35}}},
      {"empty text", "", 10, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(digitRegions(c.text, c.minDigits), c.want) << c.name;
  }
}

struct WindowCase {
  const char* name;
  std::size_t length;
  std::vector<std::size_t> positions;
  std::size_t before, after;
  std::vector<Range> want;
};

// Each position p gives [p - before, p + after), clipped to the text. Position 5 with 10 before
// must give 0, as an unsigned subtraction would wrap. Windows that merely touch are joined: 10 and
// 30 with 5 before and 15 after give [5, 25) and [25, 45), hence [5, 45). The result is in
// ascending order even when the positions are not.
TEST(Windows, ClipsAndMerges) {
  const std::vector<WindowCase> cases = {
      {"one inside", 100, {50}, 10, 20, {{40, 70}}},
      {"clipped at both ends", 30, {5}, 10, 40, {{0, 30}}},
      {"clipped at the end", 20, {18}, 5, 10, {{13, 20}}},
      {"apart", 100, {10, 50}, 5, 15, {{5, 25}, {45, 65}}},
      {"touching merge", 100, {10, 30}, 5, 15, {{5, 45}}},
      {"overlapping merge", 100, {10, 12, 60}, 5, 15, {{5, 27}, {55, 75}}},
      {"unsorted positions", 100, {60, 10}, 5, 15, {{5, 25}, {55, 75}}},
      {"none", 100, {}, 5, 15, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(windows(c.length, c.positions, c.before, c.after), c.want) << c.name;
  }
}

// Keeps the order of matches and of groups, so whole results compare at once; group 0 is the full
// match.
std::vector<std::vector<Range>> groupsOf(const std::vector<Match>& ms) {
  std::vector<std::vector<Range>> out;
  for (const auto& m : ms) out.push_back(m.groups);
  return out;
}

TEST(FindIn, OffsetsAreOfTheWholeText) {
  // The second group is optional so that a lone "a" still matches and shows how an absent group is
  // reported.
  const RE2 re("(a)(b)?", RE2::Quiet);
  ASSERT_TRUE(re.ok());
  const std::string text = "xxab__a__ab";
  EXPECT_EQ(groupsOf(findIn(re, text, {{0, text.size()}})),
            (std::vector<std::vector<Range>>{{{2, 4}, {2, 3}, {3, 4}},
                                             {{6, 7}, {6, 7}, {npos, npos}},
                                             {{9, 11}, {9, 10}, {10, 11}}}));
  // Only inside the ranges: the second range sees "a" but not the "b".
  EXPECT_EQ(groupsOf(findIn(re, text, {{5, 8}, {9, 10}})),
            (std::vector<std::vector<Range>>{{{6, 7}, {6, 7}, {npos, npos}}, {{9, 10}, {9, 10}, {npos, npos}}}));
}

TEST(FindIn, OverlappingRangesReportAMatchOnce) {
  const RE2 re("ab", RE2::Quiet);
  const std::string text = "xxab__ab__ab";
  std::vector<std::size_t> starts;
  // The "ab" at 6 lies in both ranges and must appear once, while 2 is only in the first and 10
  // only in the second.
  for (const auto& m : findIn(re, text, {{0, 9}, {5, 12}})) starts.push_back(m.groups[0].start);
  EXPECT_EQ(starts, (std::vector<std::size_t>{2, 6, 10}));
}

// An empty list of ranges means nothing is searched, not the whole text.
TEST(FindIn, NoRangesNoMatches) {
  const RE2 re("a", RE2::Quiet);
  EXPECT_TRUE(findIn(re, "aaa", {}).empty());
}

TEST(IndexAll, NonOverlappingLeftToRight) {
  EXPECT_EQ(indexAll("a@b@@c", "@"), (std::vector<std::size_t>{1, 3, 4}));
  // The search resumes after each hit: matches at 0 and 2 use up four bytes, and the single "a"
  // left cannot match.
  EXPECT_EQ(indexAll("aaaaa", "aa"), (std::vector<std::size_t>{0, 2}));
  // Matching is case-sensitive: the upper-case word at byte 10 is passed over, and the next hit is
  // at 17.
  EXPECT_EQ(indexAll("инн и ИНН инн", "инн"), (std::vector<std::size_t>{0, 17}));
  EXPECT_TRUE(indexAll("no at sign", "@").empty());
  // An empty needle gives no positions rather than one at every offset.
  EXPECT_TRUE(indexAll("abc", "").empty());
}

struct BoundedCase {
  const char* name;
  std::string text;
  std::size_t start, end;
  bool want;
};

// The neighbours are judged as whole characters: before the digits in "ж12345" stands the second
// byte of a two-byte letter, which must still count as a letter. A hyphen in front needs a look
// one character further back, so "id-12345" is refused and "a -12345" accepted. A hyphen behind
// gets no such look, and "12345-a" passes.
TEST(Bounded, Table) {
  const std::vector<BoundedCase> cases = {
      {"whole text", "12345", 0, 5, true},
      {"spaces around", " 12345 ", 1, 6, true},
      {"brackets around", "(12345)", 1, 6, true},
      {"after numero sign", "№12345", 3, 8, true},
      {"Latin letter before", "a12345", 1, 6, false},
      {"Cyrillic letter before", "ж12345", 2, 7, false},
      {"accented letter before", "é12345", 2, 7, false},
      {"underscore before", "_12345", 1, 6, false},
      {"digit before", "912345", 1, 6, false},
      {"Arabic-Indic digit before", "\u066312345", 2, 7, false},
      {"Latin letter after", "12345a", 0, 5, false},
      {"Cyrillic letter after", "12345ж", 0, 5, false},
      {"underscore after", "12345_", 0, 5, false},
      {"digit after", "123456", 0, 5, false},
      {"hyphen glued to a letter", "id-12345", 3, 8, false},
      {"hyphen glued to a digit", "9-12345", 2, 7, false},
      {"hyphen glued to an underscore", "_-12345", 2, 7, false},
      {"hyphen after a space", "a -12345", 3, 8, true},
      {"hyphen at the text start", "-12345", 1, 6, true},
      // Only an ASCII word character glues the hyphen.
      {"hyphen after a Cyrillic letter", "ж-12345", 3, 8, true},
      {"hyphen after the end", "12345-a", 0, 5, true},
      {"full stop after", "12345.", 0, 5, true},
  };
  for (const auto& c : cases) {
    // Stops the test on a mistyped case before its offsets reach past the text.
    ASSERT_LE(c.end, c.text.size()) << c.name;
    EXPECT_EQ(bounded(c.text, c.start, c.end), c.want) << c.name;
  }
}

struct LookbackCase {
  const char* name;
  std::string text;
  std::size_t pos, n;
  std::string want;
};

// Takes at most n bytes before pos and lower-cases them. With pos 7 and n 6 the cut falls on byte
// 1, inside the first letter, so the start moves forward to byte 2 and two letters and the space
// remain. An n larger than pos takes the whole prefix.
TEST(Lookback, Table) {
  const std::string inn = "ИНН 7707083893";  // "ИНН " is 7 bytes
  const std::vector<LookbackCase> cases = {
      {"whole prefix, lower-cased", inn, 7, 24, "инн "},
      {"cut inside a letter moves forward", inn, 7, 6, "нн "},
      {"cut on a boundary", inn, 7, 5, "нн "},
      {"one letter", inn, 7, 4, "н "},
      {"nothing", inn, 7, 0, ""},
      {"Latin", "Phone: 8916", 7, 40, "phone: "},
      {"letter with diaeresis", "СЧЁТ 1", 9, 30, "счёт "},
      {"stops at the position", "ABCDEF", 3, 10, "abc"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lookback(c.text, c.pos, c.n), c.want) << c.name;
  }
}

// Every character of the first 0x500 code points, and stray bytes around
// them, lowered as the Unicode tables say.
TEST(Lookback, LowersAsUnicodeDoes) {
  for (utf8proc_int32_t cp = 0; cp < 0x500; ++cp) {
    utf8proc_uint8_t buf[4], low[4];
    const auto n = static_cast<std::size_t>(utf8proc_encode_char(cp, buf));
    // The lower-case form can differ in length, so it has its own count: U+023A takes two bytes,
    // its lower case U+2C65 three.
    const auto m = static_cast<std::size_t>(utf8proc_encode_char(utf8proc_tolower(cp), low));
    // The explicit length matters for code point 0, whose single zero byte would otherwise end the
    // string.
    const std::string one(reinterpret_cast<const char*>(buf), n);
    const std::string lowered(reinterpret_cast<const char*>(low), m);
    // At most 9 bytes, well under the limit of 64, so nothing is cut off. The stray 0xD0 and 0x80
    // must come through unchanged without disturbing the characters beside them.
    const std::string text = "A" + one + "\xD0" + one + "\x80Я";
    EXPECT_EQ(lookback(text, text.size(), 64), "a" + lowered + "\xD0" + lowered + "\x80я") << cp;
    // Cut just after a lead byte: the byte is kept as it is.
    EXPECT_EQ(lookback(one, n - 1, 64), n == 1 ? "" : one.substr(0, n - 1)) << cp;
  }
}

TEST(WordList, FindsWordsInsideText) {
  // A word counts even as part of a longer one. The extra parentheses keep the preprocessor from
  // splitting the macro argument at the comma inside the braces.
  EXPECT_TRUE((WordList{"phone", "тел"}.foundIn("номер телефона")));
  EXPECT_TRUE(WordList{"tel:"}.foundIn("tel:+7"));
  EXPECT_FALSE(WordList{"tel:"}.foundIn("telephone"));
  EXPECT_FALSE(WordList{"инн"}.foundIn(""));
  EXPECT_FALSE(WordList{}.foundIn("инн"));
}

}  // namespace
}  // namespace kelvo::mask
