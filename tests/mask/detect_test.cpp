/*
 * Feeds texts to the detectors and turns the spans that come back into the pieces of text they
 * cover, so the expected results can be written as plain strings. The checksum functions are
 * tested first on bare digits, because the tables that follow use numbers that pass or fail them.
 * Random strings then compare findShape with RE2 expressions run over the same ranges. The last
 * tests combine detectors: on a list that already has entries, without digit regions, on one mixed
 * text and from several threads. Offsets are in bytes and the end is exclusive.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "mask/detectors.h"

namespace kelvo::mask {

// GoogleTest finds PrintTo through argument-dependent lookup, so this overload has to sit in the
// same namespace as Span. Inside the unnamed namespace below it would not be found, and a failed
// comparison would print raw bytes.
void PrintTo(const Span& s, std::ostream* os) {
  *os << "{" << s.Start << "," << s.End << "," << s.Type << "," << s.Priority << "}";
}

namespace {

// A finding as the text it covers, with its type and priority.
struct Found {
  std::string text;
  Type type;
  int priority = 0;
  // Comparing all three fields lets whole vectors and maps of findings be compared at once, so a
  // right text with a wrong type or priority still fails.
  bool operator==(const Found&) const = default;
};

// Found lives in the unnamed namespace, so its printer must be there too for the lookup to reach
// it.
void PrintTo(const Found& f, std::ostream* os) { *os << "{\"" << f.text << "\"," << f.type << "," << f.priority << "}"; }

// Prepares the scan by hand as a detector expects it. The digit regions use the same argument, 10,
// that the masker's own test expects, so results here match what a detector sees inside the
// masker.
std::vector<Span> detect(const Detector& d, std::string_view text) {
  const Scan scan{text, digitRegions(text, 10)};
  std::vector<Span> spans;
  d.Detect(scan, spans);
  return spans;
}

// Keeps the detector's own order and duplicates: nothing is sorted or merged, so the tables also
// pin the order in which findings are reported.
std::vector<Found> found(const Detector& d, std::string_view text) {
  std::vector<Found> out;
  for (const Span& s : detect(d, text)) {
    // Start and End are byte offsets into the whole text. In "ИНН 7707083893" the three Cyrillic
    // letters take six bytes and the space one, so the span 7 to 17 gives back the ten digits.
    out.push_back({std::string(text.substr(s.Start, s.End - s.Start)), s.Type, s.Priority});
  }
  return out;
}

// Cases for a detector with one type and priority: the covered texts.
struct Case {
  const char* name;
  std::string text;
  std::vector<std::string> want;
};

// Turns the expected strings into full findings with the given type and priority. An empty list
// means the detector must report nothing, so one extra finding fails a case just as a missing one
// does.
void runTable(const Detector& d, const Type& type, int priority, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    std::vector<Found> want;
    for (const auto& w : c.want) want.push_back({w, type, priority});
    EXPECT_EQ(found(d, c.text), want) << c.name << ": " << c.text;
  }
}

// Keywords must lie within the look-back: pad the gap with spaces.
std::string gap(std::size_t n) { return std::string(n, ' '); }

// For ten digits the first nine are weighted 2, 4, 10, 3, 5, 9, 4, 6, 8. For 7707083893 that gives
// 267, and 267 mod 11 is 3, the last digit. Twelve digits carry two check digits, so one case
// spoils the last and another the eleventh. Lengths other than 10 and 12, and a letter, must give
// false.
TEST(InnValid, CheckDigits) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"7707083893", true},     {"7707083894", false},  {"500100732259", true}, {"500100732258", false},
      {"500100732269", false},  {"770708389", false},   {"77070838931", false}, {"", false},
      {"770708389a", false},    {"5001007322590", false},
      {"7707083830", true},  // the weighted sum leaves remainder 10: check digit 0
  };
  for (const auto& [digits, want] : cases) EXPECT_EQ(innValid(digits), want) << digits;
}

// The first nine digits are weighted 9 down to 1. For 112233445 the sum is 95, the control number
// itself; for 123456789 it is 165, and 165 mod 101 is 64. A result of 100 is written as 00. The
// last case shows that separators must be removed before the call.
TEST(SnilsValid, ControlNumber) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"11223344595", true},   // sum 95 is its own control number
      {"11223344596", false},
      {"10058205299", true},   // sum 99
      {"05023431600", true},   // sum 100 -> 00
      {"05023431601", false},
      {"01610339600", true},   // sum 101 -> 00
      {"12345678964", true},   // sum 165 -> 165 mod 101
      {"82098123300", true},   // sum 201 -> 100 -> 00
      {"82098123399", false},
      {"1122334459", false},
      {"112-233-445 95", false},
  };
  for (const auto& [digits, want] : cases) EXPECT_EQ(snilsValid(digits), want) << digits;
}

// Every second digit from the right is doubled, less 9 if the result is above 9, and the total
// must divide by 10. For 79927398713 the total is 70; ending in 0 instead of 3 it is 67. Eleven
// digits pass, so length is not checked here, but an empty string and a space are refused.
TEST(LuhnValid, Checksum) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"4111111111111111", true},     {"4111111111111112", false}, {"79927398713", true},
      {"79927398710", false},         {"4222222222222", true},     {"6222021000000000009", true},
      {"6222021000000000008", false}, {"", false},                 {"4111 1111", false},
  };
  for (const auto& [digits, want] : cases) EXPECT_EQ(luhnValid(digits), want) << digits;
}

// The ignored local parts compare as a whole and without case, so "test" is dropped and "testing"
// kept. Reserved domains match only at a dot boundary at the end: "mail.example.org" is dropped,
// "notexample.com" kept. A letter or digit touching the address drops the finding; it is not
// trimmed to fit.
TEST(EmailDetector, Table) {
  const std::vector<Case> cases = {
      {"plain", "write to ivan.petrov@mail.ru please", {"ivan.petrov@mail.ru"}},
      {"mixed case, full stop after", "Почта: Ivan.Petrov@Mail.RU.", {"Ivan.Petrov@Mail.RU"}},
      {"two addresses", "ivan@mail.ru, petr+news@yandex.ru", {"ivan@mail.ru", "petr+news@yandex.ru"}},
      {"one ignored of two", "ivan@mail.ru and noreply@mail.ru", {"ivan@mail.ru"}},
      {"short local part", "a@mail.ru", {}},
      {"noreply", "noreply@company.ru", {}},
      {"ignored local part in capitals", "NoReply@company.ru", {}},
      {"mailer-daemon", "mailer-daemon@corp.ru", {}},
      {"test", "test@corp.ru", {}},
      {"local part merely contains a word", "testing@corp.ru", {"testing@corp.ru"}},
      {"example.com", "ivan@example.com", {}},
      {"subdomain of example.org", "ivan@mail.example.org", {}},
      {"example.net in capitals", "ivan@EXAMPLE.NET", {}},
      {"GitHub no-reply", "12345+octocat@users.noreply.github.com", {}},
      {"Anthropic", "claude@anthropic.com", {}},
      {"loopback host", "ivan@dev.localhost", {}},
      {"suffix without a dot", "ivan@notexample.com", {"ivan@notexample.com"}},
      {"reserved name not at the end", "ivan@example.com.ru", {"ivan@example.com.ru"}},
      {"no top-level domain", "ivan@mail", {}},
      {"Cyrillic letter before", "йivan@mail.ru", {}},
      {"Cyrillic letter after", "ivan@mail.ruд", {}},
      {"digit after", "ivan@mail.ru5", {}},
      {"angle brackets", "Иван <ivan@mail.ru>", {"ivan@mail.ru"}},
      // The window reaches 64 bytes back, so a longer local part is cut and
      // the cut candidate is glued to letters.
      {"local part beyond the window", std::string(70, 'a') + "@mail.ru", {}},
      {"no at sign", "ivan at mail dot ru", {}},
  };
  runTable(*emailDetector(), kEmail, kPrioEmail, cases);
}

// A detector that looks at a small window around each "@" must still report offsets in the whole
// text. The first address starts after 300 spaces and is 12 bytes long, ending at 312. One space,
// 300 letters and another space put the second at 614 to 626.
TEST(EmailDetector, OffsetsFarIntoTheText) {
  const std::string text = std::string(300, ' ') + "ivan@mail.ru " + std::string(300, 'x') + " petr@mail.ru";
  EXPECT_EQ(detect(*emailDetector(), text),
            (std::vector<Span>{{300, 312, kEmail, kPrioEmail}, {614, 626, kEmail, kPrioEmail}}));
}

// Separators or a leading plus are evidence enough for a phone; a bare run of digits also needs a
// keyword before it. The reach counts bytes: "тел" takes six, so with 34 spaces it starts 40 bytes
// before the number and is found, while "тел:" with 40 spaces starts 47 bytes before and is not.
TEST(PhoneDetector, Table) {
  // Needs its own case type because one text can give two findings with different priorities,
  // which runTable cannot express.
  struct PhoneCase {
    const char* name;
    std::string text;
    std::vector<std::pair<std::string, int>> want;
  };
  const std::vector<PhoneCase> cases = {
      // Both forms match; the masker keeps the Russian one at that start.
      {"Russian with brackets", "+7 (916) 123-45-67",
       {{"+7 (916) 123-45-67", kPrioPhoneRu}, {"+7 (916) 123-45-67", kPrioPhoneIntl}}},
      {"plus and digits only", "+79161234567", {{"+79161234567", kPrioPhoneRu}, {"+79161234567", kPrioPhoneIntl}}},
      {"spaces, no keyword", "8 916 123 45 67", {{"8 916 123 45 67", kPrioPhoneRu}}},
      {"dots", "звоните 8.916.123.45.67!", {{"8.916.123.45.67", kPrioPhoneRu}}},
      {"no-break spaces", "8\u00a0916\u00a0123\u00a045\u00a067", {{"8\u00a0916\u00a0123\u00a045\u00a067", kPrioPhoneRu}}},
      {"bare digits, no keyword", "89161234567", {}},
      {"bare digits after тел", "тел. 89161234567", {{"89161234567", kPrioPhoneRu}}},
      {"bare digits after Mobile", "Mobile: 79161234567", {{"79161234567", kPrioPhoneRu}}},
      {"bare digits after WhatsApp", "WhatsApp 89161234567", {{"89161234567", kPrioPhoneRu}}},
      {"keyword too far", "тел:" + gap(40) + "89161234567", {}},
      {"keyword just within reach", "тел" + gap(34) + "89161234567", {{"89161234567", kPrioPhoneRu}}},
      {"glued to a letter", "x+7 916 123-45-67", {}},
      {"hyphen glued to a word", "id-8 916 123 45 67", {}},
      {"Cyrillic letter after", "8 916 123 45 67ж", {}},
      {"international", "+44 20 7946 0958", {{"+44 20 7946 0958", kPrioPhoneIntl}}},
      {"international, sixteen digits", "+1 234 5678 9012 3456", {}},
      {"too short", "+7 916 123", {}},
  };
  // One detector serves all the cases, so a result that depended on an earlier text would show up
  // here.
  const auto d = phoneDetector();
  for (const auto& c : cases) {
    std::vector<Found> want;
    for (const auto& [t, p] : c.want) want.push_back({t, kPhone, p});
    EXPECT_EQ(found(*d, c.text), want) << c.name << ": " << c.text;
  }
}

// Ten or twelve digits are too common to report alone, so a keyword and a valid checksum are both
// required. A number stuck to its keyword is refused because a letter touches it. In the "too far"
// case the keyword starts 44 bytes before the number.
TEST(InnDetector, Table) {
  const std::vector<Case> cases = {
      {"ten digits after ИНН", "ИНН 7707083893", {"7707083893"}},
      {"English keyword", "INN: 7707083893", {"7707083893"}},
      {"taxpayer", "Taxpayer ID 7707083893", {"7707083893"}},
      {"налог", "Налог. номер 7707083893", {"7707083893"}},
      {"twelve digits", "ИНН 500100732259", {"500100732259"}},
      {"no keyword", "7707083893", {}},
      {"wrong check digit", "ИНН 7707083894", {}},
      {"wrong last digit of twelve", "ИНН 500100732258", {}},
      {"wrong eleventh digit of twelve", "ИНН 500100732269", {}},
      {"eleven digits", "ИНН 77070838931", {}},
      {"glued to the keyword", "ИНН7707083893", {}},
      {"keyword too far", "ИНН организации указан: 7707083893", {}},
      {"two numbers", "ИНН 7707083893, ИНН 500100732259", {"7707083893", "500100732259"}},
  };
  runTable(*innDetector(), kInn, kPrioInn, cases);
}

// Three hyphens in the number would be ambiguous, so only the form with two hyphens and a final
// space is accepted without a keyword. The control number is checked either way: a keyword does
// not rescue a wrong one.
TEST(SnilsDetector, Table) {
  const std::vector<Case> cases = {
      {"usual form, no keyword", "112-233-445 95", {"112-233-445 95"}},
      {"usual form in a sentence", "номер 123-456-789 64.", {"123-456-789 64"}},
      {"control 00 from sum 100", "050-234-316 00", {"050-234-316 00"}},
      {"control 00 from sum 101", "016-103-396 00", {"016-103-396 00"}},
      {"control 00 from remainder 100", "820-981-233 00", {"820-981-233 00"}},
      {"digits only, no keyword", "11223344595", {}},
      {"digits only after СНИЛС", "СНИЛС 11223344595", {"11223344595"}},
      {"spaces after snils", "snils: 112 233 445 95", {"112 233 445 95"}},
      {"spaces, no keyword", "112 233 445 95", {}},
      {"three hyphens, no keyword", "112-233-445-95", {}},
      {"three hyphens after страхов", "Страховое: 112-233-445-95", {"112-233-445-95"}},
      {"wrong control number", "112-233-445 96", {}},
      {"wrong control number with keyword", "СНИЛС 11223344596", {}},
      {"letter after", "112-233-445 95x", {}},
      {"hyphen glued to a word", "a-112-233-445 95", {}},
  };
  runTable(*snilsDetector(), kSnils, kPrioSnils, cases);
}

// Grouped digits with a valid checksum are reported without a keyword; an unbroken run needs one.
// In the last case the first nineteen digits are a valid number, but a twentieth follows, so
// nothing is reported rather than a prefix.
TEST(CardDetector, Table) {
  const std::vector<Case> cases = {
      {"spaces", "4111 1111 1111 1111", {"4111 1111 1111 1111"}},
      {"hyphens", "4111-1111-1111-1111", {"4111-1111-1111-1111"}},
      {"Mastercard", "оплата 5500 0000 0000 0004.", {"5500 0000 0000 0004"}},
      {"nineteen digits", "6222 0210 0000 0000 009", {"6222 0210 0000 0000 009"}},
      {"wrong checksum", "4111 1111 1111 1112", {}},
      {"digits only, no keyword", "4111111111111111", {}},
      {"digits only after card", "card: 4111111111111111", {"4111111111111111"}},
      {"digits only after карты", "Номер карты: 4111111111111111", {"4111111111111111"}},
      {"digits only after Visa", "Visa 4111111111111111", {"4111111111111111"}},
      {"keyword too far", "card" + gap(30) + "4111111111111111", {}},
      {"glued to a letter", "x4111 1111 1111 1111", {}},
      {"digit after a nineteen-digit run", "6222 0210 0000 0000 0091", {}},
  };
  runTable(*cardDetector(), kCard, kPrioCard, cases);
}

// No case here turns on a checksum, so the keyword carries the decision: the same digits that are
// found after "паспорт" are ignored alone. The "№" and any no-break spaces between the digits
// belong to the covered text and are masked with it.
TEST(PassportDetector, Table) {
  const std::vector<Case> cases = {
      {"after паспорт", "паспорт 45 06 123456", {"45 06 123456"}},
      {"no keyword", "45 06 123456", {}},
      {"English, no spaces", "Passport: 4506123456", {"4506123456"}},
      {"numero sign after серия", "серия 45 06 № 123456", {"45 06 № 123456"}},
      {"no-break spaces", "паспорт 45\u00a006\u00a0123456", {"45\u00a006\u00a0123456"}},
      {"eleven digits", "паспорт 45 06 1234567", {}},
      {"keyword too far", "паспорт" + gap(40) + "45 06 123456", {}},
      {"glued to a letter", "паспорт x45 06 123456", {}},
  };
  runTable(*passportDetector(), kPassport, kPrioPassport, cases);
}

// The shapes' matchers against the regular expressions they stand for, run
// by RE2 over random strings of the characters that matter to them: runs of
// digits broken by separators, brackets, plus signs, "№" and several kinds of
// white space.
TEST(NumberShapes, MatchLikeTheirRegularExpressions) {
  // RE2's own \s covers ASCII only, so the Unicode white space is spelled out by code point.
  const std::string ws = R"([\x{9}-\x{D}\x{20}\x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000}])";
  const std::string sep = "(?:" + ws + R"(|[\-\.])?)";
  // RE2 prefers the earlier alternative, so for the INN the twelve-digit form must come first;
  // otherwise a run of twelve would match as ten. These expressions describe form alone: a run of
  // eleven digits still matches its first ten, and checksums, keywords and neighbouring characters
  // are left to the detectors.
  const std::pair<Shape, std::string> shapes[] = {
      {Shape::Inn, R"(\d{12}|\d{10})"},
      {Shape::Snils, R"(\d{3}[\- ]?\d{3}[\- ]?\d{3}[\- ]?\d{2})"},
      {Shape::Card, R"(\d{4}(?:[ \-]?\d{4}){2}[ \-]?\d{4}(?:[ \-]?\d{1,3})?)"},
      {Shape::Passport, R"(\d{2})" + ws + "?" + R"(\d{2})" + ws + "?(?:№" + ws + R"(?)?\d{6})"},
      {Shape::PhoneRu, R"((?:\+7|8|7))" + sep + R"(\(?\d{3}\)?)" + sep + R"(\d{3})" + sep + R"(\d{2})" + sep + R"(\d{2})"},
      {Shape::PhoneIntl, R"(\+(?:[1-9]\d{0,2}))" + sep + R"(\(?\d{2,4}\)?(?:)" + sep + R"(\d{2,4}){2,4})"},
  };
  // The first nine parts are digits only, and the generator below relies on that position. The
  // last two are the opening bytes of a no-break space and a thin space with the rest cut off,
  // which must not count as white space.
  const std::vector<std::string> parts = {"0", "1", "7", "8", "9", "5", "12", "345", "4111", " ", "-", ".", "(", ")",
                                          "+", "+7", "№", "\u00a0", "\u2009", "\u3000", "\t", "x", "Я", "\xC2", "\xE2\x80"};
  // The sequence of mt19937 is fixed by the standard, so a failure repeats on every platform. The
  // generator runs on from shape to shape, so inserting a shape changes the texts of those after
  // it.
  std::mt19937 rng(4242);
  for (const auto& [shape, expr] : shapes) {
    const RE2 re(expr, RE2::Quiet);
    ASSERT_TRUE(re.ok()) << expr;
    int matched = 0;
    for (int round = 0; round < 4000; ++round) {
      std::string text;
      const int n = 1 + static_cast<int>(rng() % 30);
      // Two draws in three come from the nine digit parts, the rest from the whole list. Without
      // this bias the longer shapes would hardly ever appear.
      for (int k = 0; k < n; ++k) text += rng() % 3 == 0 ? parts[rng() % parts.size()] : parts[rng() % 9];
      // The ranges overlap and may cut a number or a multi-byte character. For 12 bytes they are 0
      // to 6 and 4 to 12. Both matchers get the same ranges, so they must agree on the cuts and on
      // anything lying in both.
      const std::vector<Range> ranges = {{0, text.size() / 2}, {text.size() / 3, text.size()}};
      std::vector<Range> want;
      for (const Match& m : findIn(re, text, ranges)) want.push_back(m.groups[0]);
      ASSERT_EQ(findShape(shape, text, ranges), want) << expr << " on " << text;
      matched += !want.empty();
    }
    // Two matchers that find nothing agree as well, so enough rounds must have produced a match
    // for the comparison to mean something.
    EXPECT_GT(matched, 100) << expr;
  }
}

// The e-mail matcher against its regular expression, over random strings of
// the characters it tells apart, with labels of up to 30 letters.
TEST(EmailShape, MatchesLikeItsRegularExpression) {
  // The last label takes 2 to 24 letters, and the expression does not look at what follows. After
  // "a@b." a run of 26 letters therefore matches with its first 24, and the matcher has to stop at
  // the same place.
  const RE2 re(R"([A-Za-z0-9._%+\-]+@[A-Za-z0-9\-]+(?:\.[A-Za-z0-9\-]+)*\.[A-Za-z]{2,24})", RE2::Quiet);
  // The dot and the at sign are listed twice to make complete addresses more likely. The 26 and 27
  // byte parts push labels past the limit of 24.
  const std::vector<std::string> parts = {"a", "b", "Z", "ab", "com", "ru", "x1", "7", "-", "_", "%", "+", ".", ".",
                                          "@", "@", " ", "Я", "\n", std::string(26, 'q'), "abcdefghijklmnopqrstuvwxyz0"};
  std::mt19937 rng(777);
  int matched = 0;
  for (int round = 0; round < 60000; ++round) {
    std::string text;
    const int n = 1 + static_cast<int>(rng() % 24);
    for (int k = 0; k < n; ++k) text += parts[rng() % parts.size()];
    const std::vector<Range> ranges = {{0, text.size() * 2 / 3}, {text.size() / 2, text.size()}};
    std::vector<Range> want;
    for (const Match& m : findIn(re, text, ranges)) want.push_back(m.groups[0]);
    ASSERT_EQ(findShape(Shape::Email, text, ranges), want) << text;
    matched += !want.empty();
  }
  EXPECT_GT(matched, 600);
}

TEST(Detectors, AppendToTheGivenList) {
  const std::string text = "ИНН 7707083893";
  const Scan scan{text, digitRegions(text, 10)};
  // The existing entry is arbitrary; what matters is that it stays first and unchanged, because
  // detectors add to a list shared with others.
  std::vector<Span> spans = {{0, 3, kPerson, kPrioPerson}};
  innDetector()->Detect(scan, spans);
  EXPECT_EQ(spans, (std::vector<Span>{{0, 3, kPerson, kPrioPerson}, {7, 17, kInn, kPrioInn}}));
}

TEST(Detectors, NothingWithoutDigitRegions) {
  // The digit detectors search only the regions they are given.
  const std::string text = "паспорт 45 06 123456, ИНН 7707083893, карта 4111 1111 1111 1111";
  const Scan scan{text, {}};
  for (const auto& d : {phoneDetector(), innDetector(), snilsDetector(), cardDetector(), passportDetector()}) {
    std::vector<Span> spans;
    d->Detect(scan, spans);
    EXPECT_TRUE(spans.empty());
  }
}

// The numbers are chosen to tempt the wrong detector: the INN's ten digits also have the passport
// shape, but "паспорт" comes only later in the text.
const std::string kMixed =
    "Клиент: ivan.petrov@mail.ru, тел. +7 (916) 123-45-67, ИНН 7707083893, СНИЛС 112-233-445 95, "
    "карта 4111 1111 1111 1111, паспорт 45 06 123456.";

// Calls the factories anew each time, so the thread test below exercises them concurrently as well
// as the detection.
std::map<std::string, std::vector<Found>> detectAll(const std::string& text) {
  const std::vector<std::pair<std::string, std::shared_ptr<const Detector>>> ds = {
      {"email", emailDetector()}, {"phone", phoneDetector()}, {"inn", innDetector()},
      {"snils", snilsDetector()}, {"card", cardDetector()},   {"passport", passportDetector()},
  };
  std::map<std::string, std::vector<Found>> out;
  for (const auto& [name, d] : ds) out[name] = found(*d, text);
  return out;
}

TEST(Detectors, EachFindsOnlyItsOwnInMixedText) {
  const auto got = detectAll(kMixed);
  const std::map<std::string, std::vector<Found>> want = {
      {"email", {{"ivan.petrov@mail.ru", kEmail, kPrioEmail}}},
      {"phone", {{"+7 (916) 123-45-67", kPhone, kPrioPhoneRu}, {"+7 (916) 123-45-67", kPhone, kPrioPhoneIntl}}},
      {"inn", {{"7707083893", kInn, kPrioInn}}},
      {"snils", {{"112-233-445 95", kSnils, kPrioSnils}}},
      {"card", {{"4111 1111 1111 1111", kCard, kPrioCard}}},
      {"passport", {{"45 06 123456", kPassport, kPrioPassport}}},
  };
  EXPECT_EQ(got, want);
}

// The expected result is computed before the threads start and then only read. Each thread writes
// its own element of a vector that is not resized, so no lock is needed, and the counts are
// checked after the joins.
TEST(Detectors, SameResultsFromManyThreads) {
  const auto want = detectAll(kMixed);
  std::vector<int> mismatches(4, 0);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < mismatches.size(); ++t) {
    // The index is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        if (detectAll(kMixed) != want) ++mismatches[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace kelvo::mask
