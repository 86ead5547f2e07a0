#include "mask/table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <set>
#include <thread>

#include "base/error.h"

namespace kelvo::mask {
namespace {

// A table that counts its change notices and the size each one saw. The
// callback reads the table: it must run with no lock held.
struct WatchedTable {
  Table t;
  int changes = 0;
  std::size_t lenSeenByCallback = 0;
  WatchedTable() {
    t.OnChange = [this] {
      ++changes;
      lenSeenByCallback = t.Len();
    };
  }
};

TEST(TableTest, NumbersCountUpPerTypeAndRepeatTheSameToken) {
  WatchedTable w;
  Table& t = w.t;
  int& changes = w.changes;
  std::size_t& lenSeenByCallback = w.lenSeenByCallback;

  EXPECT_EQ(t.Token(kPerson, "Иван"), "{{PERSON_1}}");
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(lenSeenByCallback, 1u);
  const auto gen = t.Generation();

  EXPECT_EQ(t.Token(kPerson, "Иван"), "{{PERSON_1}}");
  EXPECT_EQ(t.Generation(), gen);
  EXPECT_EQ(changes, 1);

  EXPECT_EQ(t.Token(kPerson, "Пётр"), "{{PERSON_2}}");
  EXPECT_EQ(t.Token(kEmail, "a@b.ru"), "{{EMAIL_1}}");
  // Identity is the exact bytes per type: no case folding, one token per type.
  EXPECT_EQ(t.Token(kPerson, "иван"), "{{PERSON_3}}");
  EXPECT_EQ(t.Token(kSecret, "Иван"), "{{SECRET_1}}");
  EXPECT_EQ(t.Generation(), gen + 4);
  EXPECT_EQ(changes, 5);
  EXPECT_EQ(t.Len(), 5u);
}

// A text's spans get the tokens Token would give them one by one, a value
// seen twice in the same batch included, and one change for the batch.
TEST(TableTest, TokensOfABatchMatchTokenOneByOne) {
  WatchedTable w;
  Table& t = w.t;
  t.Token(kPerson, "Иван");
  w.changes = 0;
  const std::string text = "Иван, Пётр и a@b.ru; снова Пётр";
  auto span = [&](std::string_view value, const Type& type, std::size_t from = 0) {
    const std::size_t at = text.find(value, from);
    return Span{at, at + value.size(), type, 0};
  };
  const std::vector<Span> spans = {span("Иван", kPerson), span("Пётр", kPerson), span("a@b.ru", kEmail),
                                   span("Пётр", kPerson, text.find("снова"))};
  EXPECT_EQ(t.Tokens(text, spans),
            (std::vector<std::string>{"{{PERSON_1}}", "{{PERSON_2}}", "{{EMAIL_1}}", "{{PERSON_2}}"}));
  EXPECT_EQ(w.changes, 1);
  EXPECT_EQ(w.lenSeenByCallback, 3u);
  // Nothing new: no change.
  EXPECT_EQ(t.Tokens(text, spans).back(), "{{PERSON_2}}");
  EXPECT_TRUE(t.Tokens(text, {}).empty());
  EXPECT_EQ(w.changes, 1);
  EXPECT_EQ(t.Token(kPerson, "Анна"), "{{PERSON_3}}");
}

TEST(TableTest, LookupFindsOnlyIssuedTokens) {
  Table t;
  t.Token(kPhone, "+7 900 123-45-67");
  auto e = t.Lookup("{{PHONE_1}}");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->Token, "{{PHONE_1}}");
  EXPECT_EQ(e->Type, kPhone);
  EXPECT_EQ(e->Value, "+7 900 123-45-67");
  for (const char* missing : {"{{PHONE_999}}", "{{PERSON_1}}", "{{PHONE_1", " {{PHONE_1}}", ""}) {
    EXPECT_FALSE(t.Lookup(missing).has_value()) << missing;
  }
}

TEST(TableTest, MarshalWritesCompactRecordsInKeyOrder) {
  Table t;
  EXPECT_EQ(t.MarshalJSON(), "[]");
  t.Token(kPerson, "Иван");
  EXPECT_EQ(t.MarshalJSON(), R"([{"t":"{{PERSON_1}}","y":"PERSON","v":"Иван"}])");

  Table q;
  q.Token(kSecret, "a<b&\"c\"\n");
  EXPECT_EQ(q.MarshalJSON(), R"([{"t":"{{SECRET_1}}","y":"SECRET","v":"a<b&\"c\"\n"}])");
}

TEST(TableTest, RoundTripRestoresEveryTokenAndContinuesNumbering) {
  Table a;
  a.Token(kPerson, "Иван");
  a.Token(kPerson, "Пётр");
  a.Token(kEmail, "ivan@example.com");
  a.Token(kSecret, "sk-\"quoted\"\\tail");

  Table b;
  int changes = 0;
  b.OnChange = [&] { ++changes; };
  b.UnmarshalJSON(a.MarshalJSON());
  EXPECT_EQ(changes, 0);
  EXPECT_EQ(b.Len(), 4u);
  EXPECT_EQ(b.Generation(), 1u);
  for (const char* tok : {"{{PERSON_1}}", "{{PERSON_2}}", "{{EMAIL_1}}", "{{SECRET_1}}"}) {
    auto want = a.Lookup(tok);
    auto got = b.Lookup(tok);
    ASSERT_TRUE(got.has_value()) << tok;
    EXPECT_EQ(got->Type, want->Type);
    EXPECT_EQ(got->Value, want->Value);
  }
  // Known values keep their tokens; new ones continue after the loaded.
  EXPECT_EQ(b.Token(kPerson, "Пётр"), "{{PERSON_2}}");
  EXPECT_EQ(b.Token(kPerson, "Анна"), "{{PERSON_3}}");
  EXPECT_EQ(b.Token(kEmail, "x@y.z"), "{{EMAIL_2}}");
  EXPECT_EQ(changes, 2);
}

TEST(TableTest, LoadMergesSkipsNonPlaceholdersAndCountsByRecordedType) {
  Table t;
  t.Token(kPhone, "+7 900 000-00-01");
  t.UnmarshalJSON(R"([
    {"t":"{{PHONE_7}}","y":"PHONE","v":"+7 900 000-00-07"},
    {"t":"PHONE_9","y":"PHONE","v":"not a placeholder"},
    {"t":"{{phone_12}}","y":"PHONE","v":"lower case"},
    {"t":"x{{PHONE_20}}","y":"PHONE","v":"embedded"},
    {"t":"{{CARD_5}}","y":"INN","v":"7707083893"},
    {"t":"{{EMAIL_3}}","y":"EMAIL","v":"e@mail.ru"}
  ])");
  EXPECT_EQ(t.Len(), 4u);
  EXPECT_EQ(t.Lookup("{{PHONE_1}}")->Value, "+7 900 000-00-01");
  EXPECT_FALSE(t.Lookup("PHONE_9").has_value());
  EXPECT_FALSE(t.Lookup("{{phone_12}}").has_value());
  EXPECT_EQ(t.Lookup("{{CARD_5}}")->Type, kInn);

  EXPECT_EQ(t.Token(kPhone, "+7 900 000-00-08"), "{{PHONE_8}}");
  // The counter follows the entry's "y", not the name inside the token.
  EXPECT_EQ(t.Token(kInn, "500100732259"), "{{INN_6}}");
  EXPECT_EQ(t.Token(kCard, "4111111111111111"), "{{CARD_1}}");
  EXPECT_EQ(t.Token(kEmail, "f@mail.ru"), "{{EMAIL_4}}");
  // A loaded value is known under the loaded token.
  EXPECT_EQ(t.Token(kPhone, "+7 900 000-00-07"), "{{PHONE_7}}");
}

TEST(TableTest, StoredTextRoundTripsUnchanged) {
  // Tokens made here, then loaded ones that are not made from a name and a
  // 32-bit number written plainly (leading zeros, numbers past 32 bits, far beyond the
  // table's size), names that differ from the type, and values that need
  // escaping.
  Table a;
  a.Token(kPerson, "Иван Петрович Сидоров");
  a.Token(kEmail, "ivan@mail.ru");
  a.Token(kSecret, "a<b&\"c\"\n\u2028\x01");
  a.UnmarshalJSON(R"([
    {"t":"{{EMAIL_007}}","y":"EMAIL","v":"zero@mail.ru"},
    {"t":"{{PHONE_0}}","y":"PHONE","v":"+7 900 000-00-00"},
    {"t":"{{CARD_4294967296}}","y":"CARD","v":"4111 1111 1111 1111"},
    {"t":"{{INN_4000000000}}","y":"INN","v":"7707083893"},
    {"t":"{{PHONE_99999999999999999999999}}","y":"PHONE","v":"+7 900 000-00-01"},
    {"t":"{{CARD_5}}","y":"INN","v":"500100732259"},
    {"t":"{{X_1}}","y":"","v":""}
  ])");
  const std::string text = a.MarshalJSON();
  Table b;
  b.UnmarshalJSON(text);
  EXPECT_EQ(b.MarshalJSON(), text);
  EXPECT_EQ(b.Len(), a.Len());
  EXPECT_EQ(b.Len(), 10u);
  for (const char* tok : {"{{EMAIL_007}}", "{{CARD_4294967296}}", "{{INN_4000000000}}",
                          "{{PHONE_99999999999999999999999}}", "{{X_1}}"}) {
    auto want = a.Lookup(tok);
    auto got = b.Lookup(tok);
    ASSERT_TRUE(want.has_value()) << tok;
    ASSERT_TRUE(got.has_value()) << tok;
    EXPECT_EQ(got->Token, tok);
    EXPECT_EQ(got->Type, want->Type);
    EXPECT_EQ(got->Value, want->Value);
  }
  EXPECT_FALSE(b.Lookup("{{EMAIL_7}}").has_value());
  // Numbering continues after the largest loaded number of each type.
  EXPECT_EQ(b.Token(kInn, "7707083830"), "{{INN_4000000001}}");
  EXPECT_EQ(b.Token(kCard, "5469 0000 0000 0008"), "{{CARD_4294967297}}");
  EXPECT_EQ(b.Token(kEmail, "new@mail.ru"), "{{EMAIL_8}}");
}

TEST(TableTest, NewTokenNeverTakesANumberALoadedEntryHolds) {
  Table t;
  // A damaged record files {{PHONE_1}} under another type.
  t.UnmarshalJSON(R"([{"t":"{{PHONE_1}}","y":"EMAIL","v":"a@b.c"}])");
  EXPECT_EQ(t.Token(kPhone, "+7 900 000-00-01"), "{{PHONE_2}}");
  EXPECT_EQ(t.Lookup("{{PHONE_1}}")->Value, "a@b.c");

  // The same for a number so far beyond the table's size that the loaded
  // token is filed by its bytes, not by its number.
  t.UnmarshalJSON(R"([{"t":"{{INN_3999999999}}","y":"INN","v":"7707083893"},
                      {"t":"{{INN_4000000000}}","y":"EMAIL","v":"b@c.d"}])");
  EXPECT_EQ(t.Token(kInn, "500100732259"), "{{INN_4000000001}}");
  EXPECT_EQ(t.Lookup("{{INN_4000000000}}")->Value, "b@c.d");

  // A number no table reaches does not wrap the count round to 0 and 1.
  for (const char* huge : {"18446744073709551615", "9223372036854775808"}) {
    Table w;
    w.UnmarshalJSON(std::string(R"([{"t":"{{SNILS_1}}","y":"SNILS","v":"112-233-445 95"},{"t":"{{SNILS_)") + huge +
                    R"(}}","y":"SNILS","v":"x"}])");
    EXPECT_EQ(w.Token(kSnils, "123-456-789 64"), "{{SNILS_2}}") << huge;
  }
}

TEST(TableTest, DuplicateLoadedValuesKeepBothTokensRestorable) {
  Table t;
  t.UnmarshalJSON(R"([{"t":"{{PERSON_1}}","y":"PERSON","v":"Иван"},{"t":"{{PERSON_4}}","y":"PERSON","v":"Иван"}])");
  EXPECT_EQ(t.Lookup("{{PERSON_1}}")->Value, "Иван");
  EXPECT_EQ(t.Lookup("{{PERSON_4}}")->Value, "Иван");
  // The later record owns the value.
  EXPECT_EQ(t.Token(kPerson, "Иван"), "{{PERSON_4}}");
  Table back;
  back.UnmarshalJSON(t.MarshalJSON());
  EXPECT_TRUE(back.Lookup("{{PERSON_1}}").has_value());
  EXPECT_TRUE(back.Lookup("{{PERSON_4}}").has_value());
}

TEST(TableTest, MalformedInputChangesNothing) {
  const std::vector<std::string> bad = {
      "",
      "not json",
      R"({"t":"{{PERSON_1}}"})",
      "[1]",
      R"(["{{PERSON_2}}"])",
      R"([{"t":5,"y":"PERSON","v":"x"}])",
      R"([{"t":"{{PERSON_2}}","y":"PERSON","v":"Пётр"},{"t":"{{PERSON_3}}","y":["PERSON"],"v":"Анна"}])",
      R"([{"t":"{{PERSON_2}}","y":"PERSON","v":"Пётр"},)",
  };
  for (const auto& json : bad) {
    Table t;
    t.Token(kPerson, "Иван");
    const auto gen = t.Generation();
    EXPECT_THROW(t.UnmarshalJSON(json), base::Error) << json;
    EXPECT_EQ(t.Generation(), gen) << json;
    EXPECT_EQ(t.Len(), 1u) << json;
    EXPECT_FALSE(t.Lookup("{{PERSON_2}}").has_value()) << json;
    EXPECT_EQ(t.Token(kPerson, "Анна"), "{{PERSON_2}}") << json;
  }
}

TEST(TableTest, KnownHoldsValuesOfFiveCodePointsOrMore) {
  Table t;
  EXPECT_EQ(t.knownSize(), 0u);
  EXPECT_TRUE(t.findKnown("nothing is known yet").empty());

  t.Token(kPerson, "abcd");  // 4 bytes
  t.Token(kPerson, "Олег");  // 4 code points, 8 bytes
  EXPECT_EQ(t.knownSize(), 0u);
  EXPECT_EQ(t.Lookup("{{PERSON_1}}")->Value, "abcd");

  t.Token(kPerson, "Игорь");  // 5 code points, 10 bytes
  t.Token(kEmail, "ab@cd");
  t.Token(kSecret, "\x80\x81\x82\x83\x84");  // stray bytes count one each
  EXPECT_EQ(t.knownSize(), 3u);

  std::string text = "Игорь wrote to ab@cd, not to Олег";
  std::vector<std::string> got;
  for (const KnownMatch& m : t.findKnown(text)) got.push_back(t.Token(*m.type, text.substr(m.start, m.end - m.start)));
  EXPECT_EQ(got, (std::vector<std::string>{"{{PERSON_3}}", "{{EMAIL_1}}"}));
}

TEST(TableTest, KnownValuesFollowEveryNewEntryAndLoad) {
  Table t;
  t.Token(kEmail, "first@example.com");
  EXPECT_EQ(t.findKnown("first@example.com, second@example.com").size(), 1u);
  t.Token(kEmail, "second@example.com");
  EXPECT_EQ(t.findKnown("first@example.com, second@example.com").size(), 2u);
  EXPECT_EQ(t.knownSize(), 2u);

  // What a load adds is known after it.
  t.UnmarshalJSON("[]");
  EXPECT_EQ(t.knownSize(), 2u);
  t.UnmarshalJSON(R"([{"t":"{{EMAIL_9}}","y":"EMAIL","v":"third@example.com"}])");
  const auto found = t.findKnown("to third@example.com");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].start, 3u);
  EXPECT_EQ(*found[0].type, kEmail);
}

// The reference for the known values: scanning from the left, at each
// position the longest value, the first added among identical ones.
struct Added {
  std::string value;
  Type type;
};
std::vector<std::pair<std::string, Type>> bruteKnown(const std::vector<Added>& all, const std::string& text) {
  std::vector<std::pair<std::string, Type>> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const Added* best = nullptr;
    for (const Added& a : all) {
      if (a.value.size() >= 5 && text.compare(i, a.value.size(), a.value) == 0 &&
          (!best || a.value.size() > best->value.size())) {
        best = &a;
      }
    }
    if (!best) {
      ++i;
      continue;
    }
    out.emplace_back(best->value, best->type);
    i += best->value.size();
  }
  return out;
}

TEST(TableTest, KnownValuesAgreeWithOneSearchOverAllValuesWhileTheTableGrows) {
  // Few distinct bytes make values prefixes of one another and of the text;
  // thousands of them force the small index to merge into the large one
  // several times. Some values come twice, under a second type: the first
  // added must win. A zero byte orders like the padding of short values.
  std::mt19937 rng(99);
  const std::string alphabet[] = {"a", "b", "Я", std::string(1, '\0')};
  auto pick = [&](std::size_t parts) {
    std::string s;
    for (std::size_t k = 0; k < parts; ++k) s += alphabet[rng() % 4];
    return s;
  };
  Table t;
  std::vector<Added> added;
  std::set<std::pair<std::string, Type>> seen;
  for (int batch = 0; batch < 40; ++batch) {
    for (int k = 0; k < 60; ++k) {
      Added a{pick(5 + rng() % 9), rng() % 4 == 0 ? kEmail : kPerson};
      if (!seen.insert({a.value, a.type}).second) continue;
      t.Token(a.type, a.value);
      added.push_back(a);
    }
    for (int n = 0; n < 3; ++n) {
      const std::string text = pick(150);
      std::vector<std::pair<std::string, Type>> got;
      for (const KnownMatch& m : t.findKnown(text)) got.emplace_back(text.substr(m.start, m.end - m.start), *m.type);
      ASSERT_EQ(got, bruteKnown(added, text)) << "batch " << batch << " text " << text;
    }
  }
  EXPECT_GT(added.size(), 2000u);

  // The same values loaded at once (as at the daemon's start) are found alike.
  Table loaded;
  loaded.UnmarshalJSON(t.MarshalJSON());
  for (int n = 0; n < 20; ++n) {
    const std::string text = pick(150);
    std::vector<std::string> want, got;
    for (const auto& m : bruteKnown(added, text)) want.push_back(m.first);
    for (const KnownMatch& m : loaded.findKnown(text)) got.push_back(text.substr(m.start, m.end - m.start));
    ASSERT_EQ(got, want) << "text " << text;
  }
}

TEST(TableTest, KnownValuesStayFoundWhileOtherThreadsAddValues) {
  Table t;
  for (int i = 0; i < 300; ++i) t.Token(kEmail, "early." + std::to_string(i) + "@mail.ru");
  const std::string text = "write to early.17@mail.ru and early.299@mail.ru";
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (!stop) {
        if (t.findKnown(text).size() != 2) ++wrong;
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 1500; ++i) t.Token(kPhone, "+7 900 " + std::to_string(w) + "-" + std::to_string(i));
    });
  }
  for (auto& th : writers) th.join();
  stop = true;
  for (auto& th : readers) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(t.knownSize(), 300u + 3 * 1500u);
}

TEST(TableTest, ConcurrentInsertsMakeEachValueOnce) {
  Table t;
  std::atomic<int> changes{0};
  t.OnChange = [&] { ++changes; };
  constexpr int kThreads = 8;
  constexpr int kValues = 300;
  std::vector<std::vector<std::string>> seen(kThreads, std::vector<std::string>(kValues));
  std::vector<std::thread> threads;
  for (int n = 0; n < kThreads; ++n) {
    threads.emplace_back([&, n] {
      // Each thread walks the same values from a different point.
      for (int i = 0; i < kValues; ++i) {
        int v = (i + n * 37) % kValues;
        seen[n][v] = t.Token(kPhone, "value-" + std::to_string(v));
      }
    });
  }
  for (auto& th : threads) th.join();

  EXPECT_EQ(t.Len(), static_cast<std::size_t>(kValues));
  EXPECT_EQ(changes.load(), kValues);
  EXPECT_EQ(t.Generation(), static_cast<std::uint64_t>(kValues));
  std::set<std::string> tokens;
  for (int v = 0; v < kValues; ++v) {
    for (int n = 1; n < kThreads; ++n) ASSERT_EQ(seen[n][v], seen[0][v]);
    tokens.insert(seen[0][v]);
    EXPECT_EQ(t.Lookup(seen[0][v])->Value, "value-" + std::to_string(v));
  }
  // Numbers 1..kValues, each issued once.
  EXPECT_EQ(tokens.size(), static_cast<std::size_t>(kValues));
  for (int i = 1; i <= kValues; ++i) EXPECT_EQ(tokens.count("{{PHONE_" + std::to_string(i) + "}}"), 1u);
}

}  // namespace
}  // namespace kelvo::mask
