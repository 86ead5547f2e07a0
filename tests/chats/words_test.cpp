/*
 * Checks how text is cut into words, how words are normalized and stemmed, and how stems are
 * cached. The splitting cases compare each reported word with its byte range in the source text.
 * The stemming cases use detail::stemUncached as the reference, and Stem and detail::stemView must
 * agree with it on a first call, on a repeated call and across threads. Cached stems outlive a
 * single test, so the tests that fill the caches build words from a prefix that changes on every
 * run.
 */
#include "chats/words.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "chats/words_internal.h"

namespace kelvo::chats {
namespace {

using Span = std::tuple<std::string, std::size_t, std::size_t>;

std::vector<Span> wordsOf(std::string_view text) {
  std::vector<Span> out;
  Words(text, [&](std::string_view w, std::size_t start, std::size_t end) {
    // The word must be the very bytes between its offsets, end exclusive, so a word reported in
    // normalized form would fail here.
    EXPECT_EQ(text.substr(start, end - start), w);
    out.emplace_back(std::string(w), start, end);
    return true;
  });
  return out;
}

// Distinct lower-case Latin letters for i, so generated words are fresh.
std::string letters(std::size_t i) {
  std::string s;
  // Writes i in base 26, lowest digit first: 0 gives "a", 25 gives "z", 26 gives "ab". The loop
  // tests at its end so that 0 still yields one letter.
  do {
    s.push_back(static_cast<char>('a' + i % 26));
    i /= 26;
  } while (i != 0);
  return s;
}

TEST(Words, SplitsTextIntoWordsWithByteOffsets) {
  const std::string a64(64, 'a');
  const std::string a65(65, 'a');
  // Each я takes two bytes in UTF-8, so ru32 is exactly 64 bytes and ru33 is 66. With a64 and a65
  // they show that the limit counts bytes, not characters.
  std::string ru32, ru33;
  for (int i = 0; i < 32; ++i) ru32 += "я";
  ru33 = ru32 + "я";
  struct Case {
    std::string text;
    std::vector<Span> want;
  };
  // Offsets count bytes: the six letters of "Привет" end at 12, the comma and the blank take two
  // more, and "мир" starts at 14. Literals with \x escapes are split so that a following letter
  // such as c is not read as another hex digit.
  const std::vector<Case> cases = {
      {"", {}},
      {" ,.!? ", {}},
      {"foo_bar-baz", {{"foo", 0, 3}, {"bar", 4, 7}, {"baz", 8, 11}}},
      {"x²", {{"x²", 0, 3}}},
      {"Привет, мир!", {{"Привет", 0, 12}, {"мир", 14, 20}}},
      {"gpt4 в 2024", {{"gpt4", 0, 4}, {"в", 5, 7}, {"2024", 8, 12}}},
      {"naïve café", {{"naïve", 0, 6}, {"café", 7, 12}}},
      {"中文🙂ok", {{"中文", 0, 6}, {"ok", 10, 12}}},
      {"ёлка\u00a0Ёж", {{"ёлка", 0, 8}, {"Ёж", 10, 14}}},
      // Invalid bytes: stray continuation, bad lead, lead cut short, overlong,
      // surrogate, beyond U+10FFFF, truncated at the end.
      {"ab\x80" "cd\xff" "ef", {{"ab", 0, 2}, {"cd", 3, 5}, {"ef", 6, 8}}},
      {"ab\xd0" "cd", {{"ab", 0, 2}, {"cd", 3, 5}}},
      {"a\xc0\x80" "b", {{"a", 0, 1}, {"b", 3, 4}}},
      {"a\xed\xa0\x80" "b", {{"a", 0, 1}, {"b", 4, 5}}},
      {"a\xf4\x90\x80\x80" "b", {{"a", 0, 1}, {"b", 5, 6}}},
      {"мир\xd0", {{"мир", 0, 6}}},
      // Runs longer than 64 bytes are skipped whole.
      {a64, {{a64, 0, 64}}},
      {a65, {}},
      {"x " + a65 + " y", {{"x", 0, 1}, {"y", 68, 69}}},
      {ru32, {{ru32, 0, 64}}},
      {ru33 + " z", {{"z", 67, 68}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wordsOf(c.text), c.want) << c.text;
  }
}

TEST(Words, StopsWhenVisitReturnsFalse) {
  std::vector<std::string> seen;
  Words("one two three", [&](std::string_view w, std::size_t, std::size_t) {
    seen.emplace_back(w);
    // Returns false on the second word, when the size has reached 2, so "three" must not be
    // reported.
    return seen.size() < 2;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "two"}));
}

TEST(Words, WordRunesAreLettersAndNumbers) {
  // Numbers other than decimal digits, such as ² and Ⅻ, count too, while a combining accent on its
  // own does not. 0x110000 is one past the last Unicode code point.
  const std::vector<std::pair<char32_t, bool>> cases = {
      {U'a', true},  {U'Z', true},  {U'7', true},   {U'я', true},  {U'Ё', true},  {U'中', true},
      {U'²', true},  {U'Ⅻ', true},  {U'ʰ', true},   {U'_', false}, {U'-', false}, {U' ', false},
      {U'\u00a0', false}, {U'🙂', false}, {U'\u0301', false}, {char32_t{0x110000}, false},
  };
  for (const auto& [c, want] : cases) {
    EXPECT_EQ(isWordRune(c), want) << static_cast<std::uint32_t>(c);
  }
}

TEST(Words, NormalizeLowerCasesAndFoldsYo) {
  // The last case keeps an invalid byte as it is and still lowers the letter after it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"HeLLo", "hello"}, {"ЁЛКА", "елка"},  {"ёж", "еж"},     {"Ёж", "еж"},
      {"ΣΟΦΊΑ", "σοφία"}, {"NAÏVE", "naïve"}, {"gpt4", "gpt4"}, {"a\xff" "B", "a\xff" "b"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(normalize(in), want) << in;
  }
}

TEST(Stem, ReducesRussianAndEnglishWordsOnly) {
  // Words with digits, with both alphabets mixed or with letters outside the two come back
  // normalized but not cut: "GPT4" gives "gpt4".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Running", "run"}, {"runs", "run"},    {"files", "file"},  {"ox", "ox"},
      {"gpt4", "gpt4"},   {"GPT4", "gpt4"},   {"naïve", "naïve"}, {"ab", "ab"},
      {"да", "да"},       {"the", "the"},     {"файлы", "файл"},  {"Файлов", "файл"},
      {"кошками", "кошк"}, {"testтест", "testтест"}, {"2024", "2024"}, {"中文", "中文"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(Stem(in), want) << in;
  }
}

TEST(Stem, EquatesInflectionsAndYo) {
  const std::vector<std::vector<std::string>> groups = {
      {"Файлы", "файлов", "файлами", "ФАЙЛ"},
      {"ёлка", "елка", "ЁЛКИ", "елкой"},
      {"Running", "runs", "run"},
      {"deploying", "deployed", "deploys"},
  };
  for (const auto& g : groups) {
    for (const auto& w : g) {
      EXPECT_EQ(Stem(w), Stem(g.front())) << w << " vs " << g.front();
    }
  }
}

TEST(Stem, StopWordsFromBothLists) {
  // Letter case makes no difference to the lookup, and the empty word is not a stop word.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"the", true},   {"The", true},    {"don't", true}, {"very", true},  {"и", true},
      {"И", true},     {"ещё", true},    {"между", true}, {"опять", true}, {"deploy", false},
      {"us", false},   {"will", false},  {"файл", false}, {"", false},
  };
  for (const auto& [w, want] : cases) {
    EXPECT_EQ(isStopWord(w), want) << w;
  }
}

TEST(Stem, ConcurrentCallersAgreeWithSingleThreaded) {
  // Fresh words, so the threads race on computing and caching them.
  const std::vector<std::string> endings = {"ing", "ed", "s", "ами", "ов", "ой", "", "4"};
  std::vector<std::string> words;
  for (std::size_t i = 0; i < 3000; ++i) {
    // Even i gets a Latin base of its own, odd i one of seven Cyrillic bases, so odd words can
    // repeat. Bases and endings also mix scripts: i = 1 gives "тред1ed".
    const std::string base = i % 2 == 0 ? "thr" + letters(i) : "тред" + std::to_string(i % 7);
    words.push_back(base + endings[i % endings.size()]);
  }
  constexpr std::size_t Threads = 8;
  // Sized in full before the threads start. Each thread writes only to its own got[t], so the
  // results need no lock.
  std::vector<std::vector<std::string>> got(Threads, std::vector<std::string>(words.size()));
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < Threads; ++t) {
    // t is captured by value because the loop changes it while the threads already run.
    threads.emplace_back([&, t] {
      // Each thread walks the list from a different point.
      for (std::size_t k = 0; k < words.size(); ++k) {
        // With 3000 words and 8 threads, thread 1 starts at index 375 and thread 2 at 750; the
        // remainder wraps each walk round to the start.
        const std::size_t i = (k + t * words.size() / Threads) % words.size();
        got[t][i] = Stem(words[i]);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string want = detail::stemUncached(words[i]);
    for (std::size_t t = 0; t < Threads; ++t) {
      ASSERT_EQ(got[t][i], want) << words[i] << " thread " << t;
    }
  }
}

TEST(Stem, ThreadMemoAnswersLikeAFreshComputation) {
  // Each form twice: the first call fills the thread's memo, the second is
  // answered from it; both through the copying and the view form.
  const std::vector<std::string> forms = {
      "Running", "RUNNING", "running", "runs", "Файлов", "ФАЙЛОВ", "файлов", "Ёлки", "ЁЛКИ", "ёлки",
      "gpt4", "GPT4", "x", "OK", "ab", "naïve", "NAÏVE", "中文", "x²", "testтест", "a\xff" "B",
      std::string(64, 'Q'), std::string(65, 'Q'), std::string(70, 'z') + "ing", "",
  };
  for (int round = 0; round < 2; ++round) {
    for (const auto& w : forms) {
      const std::string want = detail::stemUncached(w);
      EXPECT_EQ(Stem(w), want) << w << " round " << round;
      EXPECT_EQ(detail::stemView(w), want) << w << " round " << round;
    }
  }
  // More distinct words than the memo keeps, so it starts over on the way;
  // a view stays valid until the next call even when that call refills it.
  static std::size_t run = 0;
  // run grows each time the test repeats within one process, so stems cached by an earlier repeat
  // are not met again.
  const std::string prefix = "memo" + letters(run++) + "x";
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < 140000; ++i) {
      const std::string w = prefix + letters(i) + (i % 2 == 0 ? "ing" : "s");
      const std::string_view got = detail::stemView(w);
      // 1009 is odd, so the compared words alternate between the endings "ing" and "s".
      if (i % 1009 == 0) {
        ASSERT_EQ(std::string(got), detail::stemUncached(w)) << w;
      }
    }
    for (const auto& w : forms) {
      ASSERT_EQ(detail::stemView(w), detail::stemUncached(w)) << w;
    }
    // As after a sync run: the memo is given back and starts again.
    detail::releaseThreadStems();
  }
  // Asked once more right after the release, so these answers come from a memo that was just given
  // back.
  for (const auto& w : forms) EXPECT_EQ(detail::stemView(w), detail::stemUncached(w)) << w;
}

TEST(Stem, CacheIsClearedAfterTooManyComputationsAndStaysRight) {
  const std::string probe = "probing";
  const std::string probeStem = Stem(probe);
  const auto before = detail::stemComputations();
  EXPECT_EQ(Stem(probe), probeStem);
  EXPECT_EQ(detail::stemComputations(), before) << "a cached word is not computed again";

  // Words no other test stems, and new on every run of this test.
  static std::size_t run = 0;
  const std::string prefix = "zqzqz" + letters(run++) + "q";
  bool cleared = false;
  // At worst the count starts at 0: StemCacheLimit new words bring it to the limit and the next
  // one clears the cache, which is within the bound.
  for (std::size_t i = 0; i <= detail::StemCacheLimit + 1 && !cleared; ++i) {
    const std::string w = prefix + letters(i) + (i % 3 == 0 ? "ing" : "s");
    const auto n = detail::stemComputations();
    const std::string s = Stem(w);
    // A falling count is how the clearing shows. It drops from exactly the limit to 0, not 1, so
    // the word that sets off the clearing is not counted itself. That is why the probe below
    // brings the count to 1.
    if (detail::stemComputations() < n) {
      cleared = true;
      EXPECT_EQ(n, detail::StemCacheLimit);
      EXPECT_EQ(detail::stemComputations(), 0u);
    } else {
      ASSERT_EQ(detail::stemComputations(), n + 1) << w;
    }
    if (i % 997 == 0) {
      ASSERT_EQ(s, detail::stemUncached(w)) << w;
    }
  }
  ASSERT_TRUE(cleared);

  EXPECT_EQ(Stem(probe), probeStem);
  EXPECT_EQ(detail::stemComputations(), 1u) << "the probe was dropped with the cache";
  EXPECT_EQ(Stem("Running"), "run");
  EXPECT_EQ(Stem("файлов"), "файл");
}

}  // namespace
}  // namespace kelvo::chats
