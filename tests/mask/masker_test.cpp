#include "mask/masker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "mask/detectors.h"

namespace kelvo::mask {
namespace {

using Detectors = std::vector<std::shared_ptr<const Detector>>;

// Finds every occurrence of fixed words.
class WordDetector : public Detector {
 public:
  WordDetector(std::vector<std::string> words, Type type, int prio)
      : words_(std::move(words)), type_(std::move(type)), prio_(prio) {}
  // Goes word by word, so the spans are not in text order when there are several words; the masker
  // has to sort them. The search resumes one byte after each hit, so occurrences that overlap each
  // other are reported too.
  void Detect(const Scan& scan, std::vector<Span>& spans) const override {
    ++calls;
    for (const auto& w : words_) {
      for (auto p = scan.text.find(w); p != std::string_view::npos; p = scan.text.find(w, p + 1)) {
        spans.push_back(Span{p, p + w.size(), type_, prio_});
      }
    }
  }
  // Mutable because Detect is const, and atomic because the concurrency test shares one detector
  // among threads. A count that stays put shows that a text was skipped or answered from the
  // cache.
  mutable std::atomic<int> calls{0};

 private:
  std::vector<std::string> words_;
  Type type_;
  int prio_;
};

// Reports the spans it was built with, whatever the text.
class FixedDetector : public Detector {
 public:
  // The spans are not checked against any text, so each test must give offsets that fit the text
  // it masks.
  explicit FixedDetector(std::vector<Span> spans) : spans_(std::move(spans)) {}
  void Detect(const Scan&, std::vector<Span>& spans) const override {
    spans.insert(spans.end(), spans_.begin(), spans_.end());
  }

 private:
  std::vector<Span> spans_;
};

// Remembers what it was handed.
class SpyDetector : public Detector {
 public:
  // Adds no findings and keeps only the latest call. The regions are copied, so they can be
  // inspected after the scan is gone. The fields are plain, so this detector is for
  // single-threaded tests.
  void Detect(const Scan& scan, std::vector<Span>& spans) const override {
    spansBefore = spans.size();
    regions = scan.digitRegions;
  }
  mutable std::size_t spansBefore = 0;
  mutable std::vector<Range> regions;
};

// With default options the tests below expect persons, phones, e-mails, cards and secrets to be
// masked, and secrets to stay masked when text is restored.
Options allTypes() { return Options{}; }

Options onlyTypes(std::set<Type> types, bool demaskSecrets = false) {
  Options o;
  o.Types = std::move(types);
  o.DemaskSecrets = demaskSecrets;
  return o;
}

// The text contains "ab", so only its length of four bytes keeps it unmasked. The second round
// would expose a cached result, and the call count shows that the detector was not even asked.
TEST(MaskerTest, ShortTextsAreLeftAloneAndNotCached) {
  Table t;
  auto words = std::make_shared<WordDetector>(std::vector<std::string>{"ab"}, kPerson, kPrioPerson);
  Masker m(t, allTypes(), {words});
  for (int i = 0; i < 2; ++i) {
    MaskResult r = m.Mask("abcd");
    EXPECT_EQ(r.masked, "abcd");
    EXPECT_EQ(r.found, nullptr);
    EXPECT_FALSE(r.cached);
  }
  EXPECT_EQ(m.Mask("").masked, "");
  EXPECT_EQ(words->calls.load(), 0);
  EXPECT_EQ(t.Len(), 0u);
  // Five bytes are enough.
  EXPECT_EQ(m.Mask("abcde").masked, "{{PERSON_1}}cde");
}

TEST(MaskerTest, ReplacesSpansAndCountsOccurrences) {
  Table t;
  Masker m(t, allTypes(),
           {std::make_shared<WordDetector>(std::vector<std::string>{"Bob"}, kPerson, kPrioPerson),
            std::make_shared<WordDetector>(std::vector<std::string>{"555-0100"}, kPhone, kPrioPhoneIntl)});
  MaskResult r = m.Mask("Bob called 555-0100, then Bob again.");
  EXPECT_EQ(r.masked, "{{PERSON_1}} called {{PHONE_1}}, then {{PERSON_1}} again.");
  ASSERT_NE(r.found, nullptr);
  // Counts are occurrences, not distinct values: "Bob" appears twice under one token and counts as
  // 2.
  EXPECT_EQ(*r.found, (Found{{kPerson, 2}, {kPhone, 1}}));
  EXPECT_FALSE(r.cached);
  EXPECT_EQ(m.Unmask(r.masked), "Bob called 555-0100, then Bob again.");

  MaskResult none = m.Mask("nothing to see here");
  EXPECT_EQ(none.masked, "nothing to see here");
  // No replacement is signalled by a null pointer, not by an empty set of counts, so callers must
  // test it before reading.
  EXPECT_EQ(none.found, nullptr);
}

// Detectors run in the order given and append to one list. With an empty table and no placeholders
// in the text, the spy finds exactly the two names ahead of it.
TEST(MaskerTest, DetectorsShareOneGrowingListAndTheDigitRegions) {
  Table t;
  auto spy = std::make_shared<SpyDetector>();
  Masker m(t, allTypes(),
           {std::make_shared<WordDetector>(std::vector<std::string>{"Anna", "Olga"}, kPerson, kPrioPerson), spy});
  const std::string text = "Anna and Olga, tel 8 900 123 45 67";
  m.spans(text);
  EXPECT_EQ(spy->spansBefore, 2u);
  EXPECT_EQ(spy->regions, digitRegions(text, 10));
  EXPECT_FALSE(spy->regions.empty());
}

// Spans are taken from left to right, and one that starts before the end of the last kept span is
// dropped whole, not trimmed. In the third case 1 to 4 is kept, 3 to 9 starts inside it and goes,
// and bytes 4 to 9 stay as they were. Ends are exclusive, so 0 to 5 and 5 to 10 do not overlap,
// and tokens are numbered by position, not by order of discovery.
TEST(MaskerTest, OverlapsResolveByStartThenPriorityThenLength) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<Span> found;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"higher priority wins at one start",
       "0123456789",
       {{0, 4, kPhone, kPrioPhoneRu}, {0, 2, kCard, kPrioCard}},
       "{{CARD_1}}23456789"},
      {"longer wins at equal priority",
       "0123456789",
       {{0, 2, kInn, kPrioInn}, {0, 6, kInn, kPrioInn}},
       "{{INN_1}}6789"},
      {"earlier start beats a stronger overlap",
       "0123456789",
       {{3, 9, kSecret, kPrioSecretVendor}, {1, 4, kPerson, kPrioPerson}},
       "0{{PERSON_1}}456789"},
      {"adjacent spans both stay",
       "0123456789",
       {{5, 10, kEmail, kPrioEmail}, {0, 5, kEmail, kPrioEmail}},
       "{{EMAIL_1}}{{EMAIL_2}}"},
      {"an existing placeholder stays, findings inside it drop",
       "see {{PERSON_1}} now",
       {{6, 12, kPerson, kPrioPerson}, {4, 16, kSecret, kPrioSecretVendor}, {17, 20, kEmail, kPrioEmail}},
       "see {{PERSON_1}} {{EMAIL_1}}"},
      {"a finding that starts before a placeholder wins over it",
       "see {{PERSON_1}} now",
       {{0, 8, kSecret, kPrioSecretKeyword}},
       "{{SECRET_1}}RSON_1}} now"},
      {"untyped detector spans protect without replacing",
       "keep this text",
       {{0, 9, "", 50}, {5, 9, kPerson, kPrioPerson}},
       "keep this text"},
  };
  for (const auto& c : cases) {
    // A new table for each case restarts the token numbers at 1, which the expected strings rely
    // on.
    Table t;
    Masker m(t, allTypes(), {std::make_shared<FixedDetector>(c.found)});
    EXPECT_EQ(m.Mask(c.text).masked, c.want) << c.name;
    // Untyped spans take part in choosing among overlaps but must be gone from the result, since
    // there is no token to make for them.
    for (const Span& s : m.spans(c.text)) EXPECT_FALSE(s.Type.empty()) << c.name;
  }
}

// A placeholder is neither masked again nor counted, and no table entry is created for it. Without
// this, text masked once and sent through again would get tokens for its tokens.
TEST(MaskerTest, PlaceholdersInTheTextStayWhetherKnownOrNot) {
  for (bool known : {false, true}) {
    Table t;
    if (known) t.Token(kPerson, "Иван");
    Masker m(t, allTypes(), {});
    const std::string text = "Hello {{PERSON_1}} and {{EMAIL_77}}";
    MaskResult r = m.Mask(text);
    EXPECT_EQ(r.masked, text);
    EXPECT_EQ(r.found, nullptr);
    EXPECT_EQ(t.Len(), known ? 1u : 0u);
  }
}

TEST(MaskerTest, KnownValuesAreMaskedWithoutTheirDetector) {
  Table t;
  t.Token(kPerson, "Светлана");
  // Numbering runs separately for each type: this is PHONE_1 although a person was stored before
  // it.
  t.Token(kPhone, "+7 900 123-45-67");
  t.Token(kPerson, "Олег");  // under five code points: never matched as known
  // A known value outranks any detector at the same start.
  auto secretish = std::make_shared<FixedDetector>(std::vector<Span>{{0, 10, kSecret, kPrioSecretVendor}});
  Masker all(t, allTypes(), {secretish});
  // The known phone covers bytes 0 to 16 and the detector's secret 0 to 10. The known value wins
  // at the shared start, so the secret is dropped and never reaches the table. "Олег" is eight
  // bytes but four code points, which shows that the limit counts code points.
  MaskResult r = all.Mask("+7 900 123-45-67 is Светлана, Олег");
  EXPECT_EQ(r.masked, "{{PHONE_1}} is {{PERSON_1}}, Олег");
  ASSERT_NE(r.found, nullptr);
  EXPECT_EQ(*r.found, (Found{{kPerson, 1}, {kPhone, 1}}));
  EXPECT_EQ(t.Len(), 3u);

  // Known values of disabled types stay.
  Masker narrow(t, onlyTypes({kEmail, kSecret}), {});
  EXPECT_EQ(narrow.Mask("+7 900 123-45-67 is Светлана").masked, "+7 900 123-45-67 is Светлана");
  Masker persons(t, onlyTypes({kPerson}), {});
  EXPECT_EQ(persons.Mask("+7 900 123-45-67 is Светлана").masked, "+7 900 123-45-67 is {{PERSON_1}}");

  // Stored as a secret after it was seen as a phone: a secret for every
  // masker, the narrowest included.
  t.Token(kSecret, "+7 900 123-45-67");
  Masker known(t, allTypes(), {});
  // The narrow masker was built before this value became a secret and still masks it, so known
  // values must be read from the table when masking, not copied at construction.
  for (Masker* m : {&known, &narrow}) {
    EXPECT_EQ(m->Mask("call +7 900 123-45-67 now").masked, "call {{SECRET_1}} now");
  }
}

TEST(MaskerTest, EnabledTypesChooseTheBuiltInDetectors) {
  const std::string text = "write to ivan.petrov@mailbox.ru or call +7 (916) 555-12-34 today";
  Table t;
  // No detector list is given, so the detectors follow from the enabled types: the e-mail is
  // replaced and the phone left.
  Masker narrow(t, onlyTypes({kEmail, kSecret}));
  MaskResult r = narrow.Mask(text);
  EXPECT_EQ(r.masked, "write to {{EMAIL_1}} or call +7 (916) 555-12-34 today");
  ASSERT_NE(r.found, nullptr);
  EXPECT_EQ(*r.found, (Found{{kEmail, 1}}));

  // Uses the same table, so the address gets its existing token EMAIL_1 again, not a second one.
  Masker full(t, allTypes());
  MaskResult f = full.Mask(text);
  EXPECT_EQ(f.masked, "write to {{EMAIL_1}} or call {{PHONE_1}} today");
  // The phone is now known, yet the narrow masker still leaves it.
  EXPECT_EQ(narrow.Mask("again +7 (916) 555-12-34").masked, "again +7 (916) 555-12-34");
}

TEST(MaskerTest, RepeatedTextsComeFromTheCacheUntilTheTableChanges) {
  Table t;
  auto words = std::make_shared<WordDetector>(std::vector<std::string>{"Mallory", "Trent"}, kPerson, kPrioPerson);
  Masker m(t, allTypes(), {words});

  // This call itself adds a token and so changes the table. Its result has to be stored as valid
  // for the table after that change, or the next call would miss the cache.
  MaskResult first = m.Mask("Mallory was here");
  EXPECT_FALSE(first.cached);
  const auto gen = t.Generation();
  MaskResult second = m.Mask("Mallory was here");
  EXPECT_TRUE(second.cached);
  EXPECT_EQ(second.masked, first.masked);
  EXPECT_EQ(second.found, first.found);  // the very same counts object
  EXPECT_EQ(words->calls.load(), 1);
  // A cache hit must leave the generation alone; if it moved, each hit would make all the other
  // entries stale.
  EXPECT_EQ(t.Generation(), gen);

  // Texts with nothing to replace are cached too.
  EXPECT_FALSE(m.Mask("plain words only").cached);
  MaskResult plain = m.Mask("plain words only");
  EXPECT_TRUE(plain.cached);
  EXPECT_EQ(plain.found, nullptr);
  EXPECT_EQ(plain.masked, "plain words only");

  // A new token anywhere makes every cached result stale.
  EXPECT_FALSE(m.Mask("Trent too").cached);
  // "Trent" does not occur in this text, yet the entry is stale, because validity depends on the
  // whole table. Masking again finds the same token, so the output is unchanged and the new entry
  // is good for the next call.
  MaskResult again = m.Mask("Mallory was here");
  EXPECT_FALSE(again.cached);
  EXPECT_EQ(again.masked, first.masked);
  EXPECT_TRUE(m.Mask("Mallory was here").cached);
  EXPECT_FALSE(m.Mask("plain words only").cached);
}

// Eviction goes by insertion, not by last use. The hits on the oldest text and on number 1 must
// not save them when a further text is stored.
TEST(MaskerTest, CacheEvictsTheFirstInsertedText) {
  Table t;
  Masker m(t, allTypes(), {});
  auto text = [](std::size_t i) { return "text number " + std::to_string(i); };
  m.Mask("the oldest text");
  // A stale entry that is refreshed keeps its place at the front.
  t.Token(kPerson, "someone");
  // The refresh must not use up a second place; otherwise the fill below would exceed the limit
  // and push this text out early.
  EXPECT_FALSE(m.Mask("the oldest text").cached);
  // Together with the oldest text this stores exactly kCacheLimit entries, so the cache is full
  // and nothing has been evicted yet.
  for (std::size_t i = 1; i < Masker::kCacheLimit; ++i) m.Mask(text(i));
  EXPECT_TRUE(m.Mask("the oldest text").cached);
  EXPECT_TRUE(m.Mask(text(1)).cached);

  m.Mask(text(Masker::kCacheLimit));
  EXPECT_FALSE(m.Mask("the oldest text").cached);  // evicted, now stored last
  EXPECT_FALSE(m.Mask(text(1)).cached);            // evicted by that store
  // Each miss above also stores its text: the oldest pushed out number 1, and number 1 then pushed
  // out number 2. Number 3 is therefore the first that must still be there.
  EXPECT_TRUE(m.Mask(text(3)).cached);
  EXPECT_TRUE(m.Mask(text(Masker::kCacheLimit)).cached);
}

TEST(MaskerTest, UnmaskRestoresKnownPlaceholders) {
  Table t;
  t.Token(kPerson, "Иван");
  t.Token(kSecret, "sk-live-123456");
  struct Case {
    std::string in;
    std::string plain;
    std::string demasked;  // with DemaskSecrets
  };
  const std::vector<Case> cases = {
      {"no braces at all", "no braces at all", "no braces at all"},
      {"Hi {{PERSON_1}}!", "Hi Иван!", "Hi Иван!"},
      {"key {{SECRET_1}}", "key {{SECRET_1}}", "key sk-live-123456"},
      {"{{PERSON_1}}{{PERSON_1}}", "ИванИван", "ИванИван"},
      // Unknown or malformed placeholders stay as written.
      {"{{PERSON_99}} {{PERSON_1} {{person_1}} {{ PERSON_1}}", "{{PERSON_99}} {{PERSON_1} {{person_1}} {{ PERSON_1}}",
       "{{PERSON_99}} {{PERSON_1} {{person_1}} {{ PERSON_1}}"},
      {"{{{PERSON_1}}}", "{Иван}", "{Иван}"},
  };
  Masker keep(t, allTypes(), {});
  // Only persons are enabled here, yet the secret is restored: the enabled types limit masking,
  // while DemaskSecrets alone decides about secrets on the way back.
  Masker demask(t, onlyTypes({kPerson}, true), {});
  for (const auto& c : cases) {
    EXPECT_EQ(keep.Unmask(c.in), c.plain) << c.in;
    EXPECT_EQ(demask.Unmask(c.in), c.demasked) << c.in;
  }
}

TEST(MaskerTest, UnmaskJSONEscapesValuesForTheInsideOfAString) {
  Table t;
  t.Token(kPerson, "say \"hi\" \\ <b>&\n\t\x01 \u2028 ok");
  t.Token(kSecret, "quote\"d");
  Masker m(t, onlyTypes({kPerson}, true), {});
  EXPECT_EQ(m.UnmaskJSON("x={{PERSON_1}};"), "x=say \\\"hi\\\" \\\\ \\u003cb\\u003e\\u0026\\n\\t\\u0001 \\u2028 ok;");
  EXPECT_EQ(m.UnmaskJSON("{{SECRET_1}}"), "quote\\\"d");
  EXPECT_EQ(m.Unmask("{{SECRET_1}}"), "quote\"d");
  Masker keep(t, allTypes(), {});
  EXPECT_EQ(keep.UnmaskJSON("{{SECRET_1}}"), "{{SECRET_1}}");
}

// The result is the number of leading bytes that can be released now. "Hi {{PER" gives 3, holding
// back the open placeholder. The limit applies to the held part, braces included: two braces and
// 30 letters make 32 bytes and are held, 31 letters make 33 and are released. In "{{{" the first
// brace goes, since the last two can still open a placeholder.
TEST(SafeCutTest, HoldsOnlyWhatCanStillBecomeAPlaceholder) {
  struct Case {
    std::string s;
    std::size_t want;
  };
  const std::vector<Case> cases = {
      {"", 0},
      {"plain text", 10},
      {"Hi {", 3},
      {"Hi {{", 3},
      {"Hi {{PER", 3},
      {"Hi {{PERSON_1}", 3},
      {"Hi {{PERSON_1}}", 15},       // complete
      {"Hi {{PERSON_1}} {{EM", 16},  // only the last brace counts
      {"Hi {x", 5},                  // a single brace followed by text
      {"Hi {{per", 8},               // lower case cannot follow
      {"Hi {{PER SON", 12},          // neither can a space
      {"Hi {{" + std::string(31, 'A'), 36},  // longer than 32 bytes
      {"Hi {{" + std::string(30, 'A'), 3},   // exactly 32 bytes
      {"{{{", 1},
      {"a}}{{A_1", 3},
  };
  for (const auto& c : cases) EXPECT_EQ(safeCut(c.s), c.want) << c.s;
}

TEST(StreamUnmaskerTest, HoldsBackASplitPlaceholder) {
  Table t;
  t.Token(kPerson, "Иван");
  Masker m(t, allTypes(), {});
  StreamUnmasker s(m, false);
  // Write returns what is certain and keeps the rest. The five held bytes are joined to the next
  // chunk, so the whole placeholder is replaced there.
  EXPECT_EQ(s.Write("Hi {{PER"), "Hi ");
  EXPECT_TRUE(s.Pending());
  EXPECT_EQ(s.Write("SON_1}} there"), "Иван there");
  EXPECT_FALSE(s.Pending());
  EXPECT_EQ(s.Flush(), "");

  // A trailing brace is held, then given back unchanged.
  EXPECT_EQ(s.Write("open {"), "open ");
  EXPECT_TRUE(s.Pending());
  EXPECT_EQ(s.Flush(), "{");
  EXPECT_FALSE(s.Pending());

  // Held text that cannot become a placeholder is released at once.
  EXPECT_EQ(s.Write("{{" + std::string(31, 'X')), "{{" + std::string(31, 'X'));
  EXPECT_EQ(s.Write("{{PERSON_1"), "");
  // A lower-case letter cannot occur in a placeholder, so all eleven bytes come out at once and
  // unchanged, without waiting for Flush.
  EXPECT_EQ(s.Write("x"), "{{PERSON_1x");
  EXPECT_FALSE(s.Pending());
}

TEST(StreamUnmaskerTest, AnySplitIntoThreeChunksMatchesTheWholeText) {
  Table t;
  t.Token(kPerson, "Иван \"Ваня\"");
  t.Token(kEmail, "a<b>@x.ru");
  t.Token(kSecret, "sk-hidden-value");
  Masker m(t, allTypes(), {});
  // The text mixes known, unknown, secret and broken placeholders, some side by side, and ends
  // with two open braces so that the last bytes come out only through Flush.
  const std::string text =
      "{{PERSON_1}} wrote {{EMAIL_1}}{{EMAIL_1}}, key {{SECRET_1}}, {{PERSON_9}} {x} {{A_1 {{{PERSON_1}}} end{{";
  for (bool json : {false, true}) {
    const std::string want = m.unmask(text, json);
    for (std::size_t i = 0; i <= text.size(); ++i) {
      // Starting at i and running to the full length also produces empty chunks at the beginning,
      // in the middle and at the end.
      for (std::size_t j = i; j <= text.size(); ++j) {
        StreamUnmasker s(m, json);
        std::string got = s.Write(text.substr(0, i));
        got += s.Write(text.substr(i, j - i));
        got += s.Write(text.substr(j));
        got += s.Flush();
        ASSERT_EQ(got, want) << "json=" << json << " cuts " << i << "," << j;
        ASSERT_FALSE(s.Pending());
      }
    }
  }
}

// All names have seven bytes and differ in their numbers, so none is part of another and no
// replacement can hit the wrong one.
TEST(MaskerTest, ConcurrentMaskingCreatesEachTokenOnce) {
  Table t;
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) names.push_back("Name" + std::to_string(100 + i));
  auto words = std::make_shared<WordDetector>(names, kPerson, kPrioPerson);
  Masker shared(t, allTypes(), {words});

  constexpr int kThreads = 8;
  std::vector<std::vector<std::pair<std::string, std::string>>> results(kThreads);
  std::vector<std::thread> threads;
  for (int n = 0; n < kThreads; ++n) {
    threads.emplace_back([&, n] {
      // Half the threads use their own masker over the same table.
      Masker own(t, allTypes(), {words});
      Masker& m = n % 2 == 0 ? shared : own;
      for (int i = 0; i < 200; ++i) {
        // Overlapping pairs of names, visited in a different order per thread.
        int a = (i * 7 + n * 3) % 40, b = (i * 13 + n) % 40;
        std::string text = "from " + names[a] + " to " + names[b] + " #" + std::to_string(i % 5);
        results[n].emplace_back(text, m.Mask(text).masked);
      }
    });
  }
  for (auto& th : threads) th.join();

  // Two threads creating a token for the same name would make the table longer than the list of
  // names.
  EXPECT_EQ(t.Len(), names.size());
  std::set<std::string> tokens;
  for (const auto& name : names) tokens.insert(t.Token(kPerson, name));
  EXPECT_EQ(tokens.size(), names.size());
  // The numbers must run from 1 to 40 without gaps, so a lost race may not use up a number either.
  for (std::size_t i = 1; i <= names.size(); ++i) {
    EXPECT_EQ(tokens.count("{{PERSON_" + std::to_string(i) + "}}"), 1u) << i;
  }
  for (const auto& per : results) {
    for (const auto& [text, masked] : per) {
      ASSERT_EQ(masked.find("Name"), std::string::npos) << masked;
      // Texts masked by the threads' own maskers are restored by the shared one, which works
      // because the tokens belong to the table.
      ASSERT_EQ(shared.Unmask(masked), text);
    }
  }
}

}  // namespace
}  // namespace kelvo::mask
