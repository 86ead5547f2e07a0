#include "mask/aho_corasick.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace kelvo::mask {
namespace {

char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool matchesAt(std::string_view text, std::size_t at, const std::string& p, bool ci) {
  if (p.empty() || at + p.size() > text.size()) return false;
  for (std::size_t k = 0; k < p.size(); ++k) {
    char a = text[at + k], b = p[k];
    if (ci ? fold(a) != fold(b) : a != b) return false;
  }
  return true;
}

// The reference: every end offset, longer patterns first, then by index.
std::vector<AcMatch> bruteOverlapping(const std::vector<std::string>& pats, std::string_view text, bool ci) {
  std::vector<std::size_t> idx(pats.size());
  for (std::size_t i = 0; i < idx.size(); ++i) idx[i] = i;
  std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) { return pats[a].size() > pats[b].size(); });
  std::vector<AcMatch> out;
  for (std::size_t end = 1; end <= text.size(); ++end) {
    for (std::size_t i : idx) {
      const auto& p = pats[i];
      if (p.size() <= end && matchesAt(text, end - p.size(), p, ci)) out.push_back({i, end - p.size(), end});
    }
  }
  return out;
}

std::vector<AcMatch> bruteLeftmostLongest(const std::vector<std::string>& pats, std::string_view text, bool ci) {
  std::vector<AcMatch> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    bool found = false;
    for (std::size_t s = pos; s < text.size() && !found; ++s) {
      AcMatch best;
      for (std::size_t i = 0; i < pats.size(); ++i) {
        if (matchesAt(text, s, pats[i], ci) && (!found || pats[i].size() > best.end - best.start)) {
          best = {i, s, s + pats[i].size()};
          found = true;
        }
      }
      if (found) {
        out.push_back(best);
        pos = best.end;
      }
    }
    if (!found) break;
  }
  return out;
}

std::vector<AcMatch> overlapping(const AhoCorasick& ac, std::string_view text) {
  std::vector<AcMatch> out;
  ac.forEachOverlapping(text, [&](const AcMatch& m) {
    out.push_back(m);
    return true;
  });
  return out;
}

std::string show(const std::vector<AcMatch>& ms) {
  std::string s;
  for (const auto& m : ms) {
    s += "(" + std::to_string(m.pattern) + "," + std::to_string(m.start) + "," + std::to_string(m.end) + ")";
  }
  return s;
}

TEST(AhoCorasickTest, LeftmostLongestCases) {
  struct Case {
    std::vector<std::string> patterns;
    bool ci;
    std::string text;
    std::vector<AcMatch> want;
  };
  const std::vector<Case> cases = {
      // A later-found match that starts earlier wins.
      {{"abcd", "bc"}, false, "abcd", {{0, 0, 4}}},
      // The longer match at the same start wins over the first one finished.
      {{"ab", "abcd"}, false, "abcd", {{1, 0, 4}}},
      {{"b", "abc"}, false, "abc", {{1, 0, 3}}},
      // A long candidate that fails falls back to the short one found before.
      {{"ab", "abcde"}, false, "abcdx ab", {{0, 0, 2}, {0, 6, 8}}},
      // Search resumes at the end of a match, never inside it.
      {{"aba"}, false, "ababa", {{0, 0, 3}}},
      {{"abc", "b", "cx"}, false, "xabcb cx", {{0, 1, 4}, {1, 4, 5}, {2, 6, 8}}},
      // Identical patterns: the first one listed wins.
      {{"same", "same"}, false, "the same", {{0, 4, 8}}},
      {{"", "a"}, false, "aa", {{1, 0, 1}, {1, 1, 2}}},
      {{"xyz"}, false, "no match here", {}},
      {{"abc"}, false, "", {}},
      {{"HeLLo"}, true, "say hello, HELLO!", {{0, 4, 9}, {0, 11, 16}}},
      {{"HeLLo"}, false, "say hello, HELLO!", {}},
      // Only ASCII letters fold; other bytes compare exactly.
      {{"\xd0\x98"}, true, "\xd0\xb8\xd0\x98", {{0, 2, 4}}},
      {{"Иван"}, false, "Иван Иванов", {{0, 0, 8}, {0, 9, 17}}},
  };
  for (const auto& c : cases) {
    AhoCorasick ac(c.patterns, c.ci);
    EXPECT_EQ(show(ac.findLeftmostLongest(c.text)), show(c.want)) << c.text;
  }
}

TEST(AhoCorasickTest, OverlappingOrderAndEarlyStop) {
  AhoCorasick ac({"he", "she", "his", "hers"});
  EXPECT_EQ(ac.patternCount(), 4u);
  // By end offset, then the longer pattern first.
  EXPECT_EQ(show(overlapping(ac, "ushers")), show({{1, 1, 4}, {0, 2, 4}, {3, 2, 6}}));

  std::vector<AcMatch> seen;
  ac.forEachOverlapping("ushers", [&](const AcMatch& m) {
    seen.push_back(m);
    return false;
  });
  EXPECT_EQ(show(seen), show({{1, 1, 4}}));
}

TEST(AhoCorasickTest, EmptyPatternsAreIgnoredButKeepIndexes) {
  AhoCorasick ac({"", "ab", ""});
  EXPECT_EQ(ac.patternCount(), 3u);
  EXPECT_EQ(show(overlapping(ac, "xab")), show({{1, 1, 3}}));
  AhoCorasick none({});
  EXPECT_TRUE(none.findLeftmostLongest("anything").empty());
  EXPECT_TRUE(overlapping(none, "anything").empty());
}

TEST(AhoCorasickTest, MoveKeepsTheAutomaton) {
  AhoCorasick a({"key"});
  AhoCorasick b(std::move(a));
  EXPECT_EQ(show(b.findLeftmostLongest("a key")), show({{0, 2, 5}}));
  AhoCorasick c({"other"});
  c = std::move(b);
  EXPECT_EQ(show(c.findLeftmostLongest("key")), show({{0, 0, 3}}));
}

TEST(AhoCorasickTest, AgreesWithBruteForceOnRandomInputs) {
  std::mt19937 rng(20240517);
  for (bool ci : {false, true}) {
    // Mixed case in the alphabet exercises the folding.
    const std::string alphabet = ci ? "abAB" : "abc";
    auto pick = [&](std::size_t maxLen) {
      std::string s(rng() % (maxLen + 1), 'a');
      for (char& ch : s) ch = alphabet[rng() % alphabet.size()];
      return s;
    };
    for (int round = 0; round < 3000; ++round) {
      std::vector<std::string> pats(1 + rng() % 8);
      for (auto& p : pats) p = pick(5);
      const std::string text = pick(40);
      AhoCorasick ac(pats, ci);
      std::string ctx = "round " + std::to_string(round) + " ci=" + std::to_string(ci) + " text=" + text;
      ASSERT_EQ(show(ac.findLeftmostLongest(text)), show(bruteLeftmostLongest(pats, text, ci))) << ctx;
      ASSERT_EQ(show(overlapping(ac, text)), show(bruteOverlapping(pats, text, ci))) << ctx;
    }
  }
}

TEST(AhoCorasickTest, LargePatternSetsStayCorrect) {
  // Enough states over all 256 byte values that a full transition table
  // would be too large, so the automaton walks failure links instead.
  std::mt19937 rng(7);
  std::vector<std::string> pats(3000);
  for (auto& p : pats) {
    p.resize(30);
    for (char& ch : p) ch = static_cast<char>(rng() % 256);
  }
  // Short patterns sharing prefixes and suffixes with the long ones make
  // failure links matter.
  for (int i = 0; i < 200; ++i) {
    const std::string& src = pats[rng() % 3000];
    std::size_t from = rng() % 20;
    pats.push_back(src.substr(from, 2 + rng() % 8));
  }
  std::string text;
  for (int i = 0; i < 200; ++i) {
    const std::string& src = pats[rng() % pats.size()];
    std::size_t from = rng() % src.size();
    text += src.substr(from, rng() % (src.size() - from + 1));
    text += static_cast<char>(rng() % 256);
  }
  AhoCorasick ac(pats);
  EXPECT_EQ(show(ac.findLeftmostLongest(text)), show(bruteLeftmostLongest(pats, text, false)));
  EXPECT_EQ(show(overlapping(ac, text)), show(bruteOverlapping(pats, text, false)));
  // Whole patterns embedded in the text are all found.
  std::string joined = pats[0] + pats[1] + pats[2];
  auto got = ac.findLeftmostLongest(joined);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (AcMatch{0, 0, 30}));
  EXPECT_EQ(got[2], (AcMatch{2, 60, 90}));
}

}  // namespace
}  // namespace kelvo::mask
