// The masker against a frozen copy of itself from before its speed work
// (tests/mask/reference): over real text, generated personal data, edge
// cases and random mutations of them, with empty and filled tables and with
// several sets of enabled types, both must produce the same bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "corpus.h"
#include "mask/detectors.h"
#include "mask/masker.h"
#include "mask/reference/detectors.h"
#include "mask/reference/masker.h"

namespace kelvo::mask {
namespace {

using bench::Kind;

// Texts that sit on the detectors' edges: check digits, keywords at the
// edge of their reach, neighbours that glue, names in odd cases.
const std::vector<std::string> kEdges = {
    "ИНН 7707083893, ИНН 7707083830, ИНН 500100732259, ИНН 500100732258",
    "ИНН7707083893 и inn: 7707083893x",
    "112-233-445 95 и 112 233 445 95, СНИЛС 11223344595, Страховое: 112-233-445-95",
    "4111 1111 1111 1111, 4111-1111-1111-1111, card: 4111111111111111, 4111 1111 1111 1112",
    "6222 0210 0000 0000 009 и 6222 0210 0000 0000 0091",
    "паспорт 45 06 123456, серия 45 06 № 123456, паспорт 45\u00a006\u00a0123456",
    "+7 (916) 123-45-67, 8 916 123 45 67, 89161234567, тел. 89161234567, +44 20 7946 0958",
    "+1 234 5678 9012 3456 и x+7 916 123-45-67 и id-8 916 123 45 67 и 8 916 123 45 67ж",
    "write to ivan.petrov@mail.ru, noreply@mail.ru, ivan@example.com, йivan@mail.ru, ivan@mail.ru5",
    "Иван Петров, Петров Иван, Иван Иванович Петров, Ивану Петровичу, иван петров, иван иванович",
    "улица Ивана Петрова, Анна Машина, Анна Мария, Ярослав петров, Ольги Петровой-Смирновой",
    "[ИВАН ПЕТРОВ] Иван\u00a0Петров Иван   Петров Иван    Петров Гульнара Рашидовна",
    "sk-ant-api03-Zq8Xr2LmNp4Kt7Vw1Yb5Hc9Jd3Fg6Ss0Qa and ghp_abcdefghijklmnopqrstuvwxyz0123456789",
    "password=hunter2hunter2hunter2 password = a1b2c3d4e5f6g7h8i9j0 ПАРОЛЬ: Zx9Qw8Er7Ty6Ui5Op4",
    "token: your_token_here_123456, Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.abcdefghijklmnopqrstuv",
    "-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEAx1234567890abcdefghij\n-----END RSA PRIVATE KEY-----",
    "kel_0123456789abcdef0123456789abcdef0123456789abcdef и kel_0123456789abcdef0123456789abcdef0123456789abcde",
    "see {{PERSON_1}} now, {{EMAIL_77}} and {{ PHONE_1}}",
    "12345678901:AAabcdefghijklmnopqrstuvwxyz0123456 xoxb-1234567890-abcdef",
    "abcd",
    "",
};

// Mutations that move values against their neighbours: cut, glue,
// duplicate, change a byte.
std::string mutate(const std::string& text, std::mt19937& rng) {
  static const std::vector<std::string> kBits = {"a", "Я", "7", "-", " ", "\u00a0", "@", "{{", "}}", "№", "_", ".",
                                                 "тел ", "ИНН ", "карта ", "Иван ", "Петров", "\n", "+7", "ghp_"};
  std::string t = text;
  const int edits = 1 + static_cast<int>(rng() % 4);
  for (int e = 0; e < edits && !t.empty(); ++e) {
    std::size_t at = rng() % (t.size() + 1);
    switch (rng() % 3) {
      case 0: t.insert(at, kBits[rng() % kBits.size()]); break;
      case 1: t.erase(at, 1 + rng() % 3); break;
      default: t.insert(at, t.substr(rng() % t.size(), rng() % 40)); break;
    }
  }
  return t;
}

struct Pair {
  Table table;
  reference::Table refTable;
  std::unique_ptr<Masker> masker;
  std::unique_ptr<reference::Masker> ref;

  Pair(const std::optional<std::set<Type>>& types, std::size_t filled) {
    for (const auto& [type, value] : bench::tableValues(filled)) {
      table.Token(type, value);
      refTable.Token(type, value);
    }
    Options o;
    o.Types = types;
    reference::Options ro;
    ro.Types = types;
    masker = std::make_unique<Masker>(table, o);
    ref = std::make_unique<reference::Masker>(refTable, ro);
  }

  // Masks text with both; returns false and reports the first mismatch.
  bool same(const std::string& text) {
    const MaskResult got = masker->Mask(text);
    const reference::MaskResult want = ref->Mask(text);
    EXPECT_EQ(got.masked, want.masked) << "input: " << text;
    EXPECT_EQ(got.found == nullptr, want.found == nullptr) << "input: " << text;
    if (got.found && want.found) {
      EXPECT_EQ(*got.found, *want.found) << "input: " << text;
    }
    return got.masked == want.masked && table.Len() == refTable.Len();
  }
};

const std::vector<std::optional<std::set<Type>>>& typeSets() {
  static const std::vector<std::optional<std::set<Type>>> sets = {
      std::nullopt,
      std::set<Type>{kEmail, kSecret},
      std::set<Type>{kPerson, kPhone, kCard},
  };
  return sets;
}

TEST(Differential, RealTextAndGeneratedData) {
  std::vector<std::string> texts;
  for (Kind kind : {Kind::Code, Kind::Russian, Kind::English, Kind::Dense, Kind::Mixed}) {
    for (auto& t : bench::corpus(kind, 24 << 10)) texts.push_back(std::move(t));
  }
  for (const auto& types : typeSets()) {
    for (std::size_t filled : {0u, 400u}) {
      Pair p(types, filled);
      for (const auto& t : texts) ASSERT_TRUE(p.same(t));
      // Again, now that the table knows what the first pass found.
      for (const auto& t : texts) ASSERT_TRUE(p.same(t + " "));
    }
  }
}

TEST(Differential, EdgeCasesAndTheirMutations) {
  std::mt19937 rng(20261216);
  std::uint32_t state = 12345;
  for (const auto& types : typeSets()) {
    Pair p(types, 100);
    for (const auto& t : kEdges) ASSERT_TRUE(p.same(t));
    for (int round = 0; round < 400; ++round) {
      std::string base = round % 2 == 0 ? kEdges[rng() % kEdges.size()] : bench::piiLine(state);
      // Values the table already knows, next to fresh ones.
      if (round % 5 == 0) base += " " + p.table.Lookup("{{PERSON_" + std::to_string(1 + rng() % 20) + "}}").value_or(Entry{}).Value;
      ASSERT_TRUE(p.same(mutate(base, rng)));
    }
  }
}

// The secret detector alone against the frozen one, over random strings of
// the pieces its literals, windows and keyword rule tell apart: overlapping
// and repeated prefixes, stems that cannot begin a token, runs of token
// characters long enough to cross a window's end, keywords with their
// separators, and the letters that case folding adds.
TEST(Differential, SecretDetectorOnTokenPieces) {
  const std::vector<std::string> pieces = {
      "sk-",     "sk-ant-", "api03-", "proj-", "gh",     "ghp_",  "ghs-",  "github_pat_", "glpat-", "xox",
      "xoxb-",   "AKIA",    "AIza",   ":AA",   "1234567890", "sntry", "sntrys_", "glsa_", "k_live_", "rk_live_",
      "eyJ",     ".",       "-----BEGIN PRIVATE KEY-----", "-----END PRIVATE KEY-----", "\n", "y0_", "kel_",
      "vk1.a.",  "password", "Token", "ПАРОЛЬ", "bearer ", ": ", "=", "\"", " ", "\t",
      "A1b2C3d4E5f6G7h8", "0123456789abcdef", "QWERTYUIOPASDFGH", "_", "-", "\xC5\xBF", "\xE2\x84\xAA", "Я"};
  const auto& ours = *secretDetector();
  const auto& frozen = *reference::secretDetector();
  auto sorted = [](const auto& spans) {
    std::vector<std::tuple<std::size_t, std::size_t, std::string, int>> out;
    for (const auto& s : spans) out.emplace_back(s.Start, s.End, s.Type, s.Priority);
    std::sort(out.begin(), out.end());
    return out;
  };
  std::mt19937 rng(51);
  int found = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const int n = 1 + static_cast<int>(rng() % 40);
    for (int k = 0; k < n; ++k) text += pieces[rng() % pieces.size()];
    std::vector<Span> got;
    std::vector<reference::Span> want;
    ours.Detect(Scan{text, {}}, got);
    frozen.Detect(reference::Scan{text, {}}, want);
    ASSERT_EQ(sorted(got), sorted(want)) << text;
    found += !want.empty();
  }
  EXPECT_GT(found, 5000);
}

// The records of a saved table, in sorted order: the frozen copy saves
// them in another order, which the stored form leaves free.
std::vector<std::string> records(const std::string& saved) {
  std::vector<std::string> out;
  for (const auto& r : base::parseJSON(saved)) out.push_back(r.dump());
  std::sort(out.begin(), out.end());
  return out;
}

// Stored tables, usual and odd, loaded into both tables: the same entries,
// the same saved text, the same errors, the same numbers next.
TEST(Differential, LoadedTablesSaveTheSameText) {
  const std::vector<std::string> stored = {
      "null",
      "[]",
      "[null]",
      R"([{"t":"{{PERSON_1}}","y":"PERSON","v":"Иван Петров"},{"t":"{{EMAIL_3}}","y":"EMAIL","v":"a@b.ru"}])",
      R"([{"T":"{{PERSON_1}}","y":"PERSON","v":"upper-case key"},{"t":"{{PERSON_2}}","Y":"CARD","V":"x"}])",
      R"([{"t":"{{PERSON_1}}","t":"{{PERSON_2}}","y":"PERSON","v":"duplicate key"}])",
      R"([{"t":"{{PERSON_1}}","tt":"{{PERSON_9}}","y":"PERSON","v":"long key","x":{"t":[1,{"y":null}]}}])",
      R"([{"t":null,"y":"PERSON","v":"null token"},{"t":"{{PERSON_4}}","y":null,"v":null},{}])",
      R"([{"t":"{{PERSON_1}}","y":"PERSON","v":"a"},{"t":"{{PERSON_1}}","y":"EMAIL","v":"b"}])",
      R"([{"t":"{{EMAIL_01}}","y":"EMAIL","v":"c"},{"t":"{{EMAIL_1}}","y":"EMAIL","v":"d"}])",
      R"([{"t":"{{PHONE_18446744073709551616}}","y":"PHONE","v":"e"},{"t":"{{PHONE_77}}","y":"PHONE","v":"f"}])",
      R"([{"t":" {{PHONE_1}}","y":"PHONE","v":"g"},{"t":"{{PHONE_1}} ","y":"PHONE","v":"h"},{"t":"{{_1}}","y":"PHONE","v":"i"}])",
      R"([{"t":"{{PERSON_1}}","y":"PERSON","v":"\u0418\u0432\u0430\u043d \"q\" \ud83d\ude00"}])",
      R"([{"t":"{{PERSON_1}}","y":"PERSON","v":"x"}] )",
      R"({"t":"{{PERSON_1}}"})",
      R"([1])",
      R"(["{{PERSON_2}}"])",
      R"([{"t":5,"y":"PERSON","v":"x"}])",
      R"([{"t":"{{PERSON_2}}","y":["PERSON"],"v":"x"}])",
      R"([{"t":"{{PERSON_2}}","y":"PERSON","v":"x"},)",
      R"([{"t":"{{PERSON_2}}","y":"PERSON","v":"x"}] x)",
      "[" + std::string(300, '[') + std::string(300, ']') + "]",
      R"([{"t":"{{PERSON_2}}","x":)" + std::string(40, '[') + std::string(40, ']') + "}]",
  };
  for (const auto& json : stored) {
    Table table;
    reference::Table ref;
    table.Token(kPerson, "Анна Сергеевна");
    ref.Token(kPerson, "Анна Сергеевна");
    std::string err, refErr;
    try {
      table.UnmarshalJSON(json);
    } catch (const std::exception& e) {
      err = e.what();
    }
    try {
      ref.UnmarshalJSON(json);
    } catch (const std::exception& e) {
      refErr = e.what();
    }
    EXPECT_EQ(err, refErr) << json;
    EXPECT_EQ(records(table.MarshalJSON()), records(ref.MarshalJSON())) << json;
    EXPECT_EQ(table.Len(), ref.Len()) << json;
    EXPECT_EQ(table.Generation(), ref.Generation()) << json;
    for (const Type& type : {kPerson, kEmail, kPhone, kCard}) {
      EXPECT_EQ(table.Token(type, "next value"), ref.Token(type, "next value")) << json;
    }
  }
}

}  // namespace
}  // namespace kelvo::mask
