/*
 * Checks the person detector at two levels: whole texts in which Russian names must be found or
 * ignored, and the word-level functions that such a search is built from. For whole texts,
 * expected names are written in brackets, unmark turns them into spans, detect runs the detector
 * and the two span lists are compared in order. The word-level tests follow the same path in
 * pieces: splitting text into words, sorting words into first names, patronymics and surnames,
 * checking the gap between neighbours and counting the words of a match. Offsets are bytes of
 * UTF-8 text, so a Russian letter counts as two.
 */
#include <algorithm>
#include <gtest/gtest.h>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mask/detectors.h"
#include "mask/person.h"

namespace kelvo::mask {

// Readable spans in failure messages.
static void PrintTo(const Span& s, std::ostream* os) {
  *os << "{" << s.Start << ", " << s.End << ", " << s.Type << ", " << s.Priority << "}";
}

namespace {

using person::Word;

// Starts from an empty vector, so the result holds only what this one call to Detect appended. The
// second member of Scan stays empty, which leaves the text as the only input.
std::vector<Span> detect(std::string_view text) {
  std::vector<Span> spans;
  personDetector()->Detect(Scan{text, {}}, spans);
  return spans;
}

// A text whose expected names stand in [brackets]: the text without the
// brackets and the spans they mark.
struct Marked {
  std::string text;
  std::vector<Span> spans;
};

// Copies the text byte by byte without the brackets, so both ends of a span are positions in the
// stripped text. "Вчера [Иван Петров]" gives {11, 32}: five letters and a space make 11 bytes, the
// name takes 8 + 1 + 12. Only one opening position is remembered, so brackets must come in pairs
// and cannot be nested, and a test text cannot contain a bracket of its own.
Marked unmark(std::string_view s) {
  Marked m;
  std::size_t open = 0;
  for (char c : s) {
    if (c == '[') {
      open = m.text.size();
    } else if (c == ']') {
      m.spans.push_back(Span{open, m.text.size(), kPerson, kPrioPerson});
    } else {
      m.text.push_back(c);
    }
  }
  return m;
}

// Writes each span as its text and start byte, such as "[Иван Петров]@11 ". The offset tells apart
// two spans that cover equal text. A start beyond the end of the text would make substr throw.
std::string show(const std::string& text, const std::vector<Span>& spans) {
  std::string out;
  for (const Span& s : spans) {
    out += "[" + text.substr(s.Start, s.End - s.Start) + "]@" + std::to_string(s.Start) + " ";
  }
  return out;
}

void expectNames(std::string_view markedText) {
  Marked m = unmark(markedText);
  std::vector<Span> got = detect(m.text);
  // Vector equality also compares the order, so names must be reported from left to right, and
  // each span must agree in type and priority as well as position. EXPECT rather than ASSERT lets
  // the caller's loop go on to the remaining texts.
  EXPECT_EQ(got, m.spans) << m.text << "\n got: " << show(m.text, got) << "\n want: " << show(m.text, m.spans);
}

// Capitals matter only without a patronymic: "иван иванович" is found in small letters, while
// "Ярослав петров" is found because one of its words has a capital. In the last text the name
// starts at byte 55, so the 28 bytes before it begin at byte 27, well after "Музей" has ended at
// byte 10.
TEST(PersonDetector, FindsNamesInEveryCase) {
  const char* cases[] = {
      // nominative, both orders, three words
      "Вчера [Иван Петров] пришёл.",
      "Звонил [Петров Иван], просил перезвонить.",
      "Договор подписал [Иван Иванович Петров] лично.",
      "[Петров Иван Иванович]",
      "Приказ: [Сидорова Анна Петровна] уволена.",
      // feminine patronymics in every case
      "Передал задачу [Марии Ивановне Сидоровой], она ответит.",
      "Позвоните [Анне Сергеевне].",
      "Письмо от [Ольги Петровны Ивановой] пришло.",
      "Встреча с [Еленой Викторовной] завтра.",
      "Поздравили [Анну Сергеевну] с юбилеем.",
      // genitive
      "У [Анны Смирновой] есть ключ.",
      "Нет [Ивана Петрова] на месте.",
      "Жду ответа от [Петра Ильича].",
      // dative
      "Передайте [Ивану Петровичу] привет.",
      "Письмо [Марии Кузнецовой] отправлено.",
      "Позвони [Фёдору Михайловичу] завтра.",
      // accusative
      "Я видел [Марию Кузнецову] утром.",
      "Пригласи [Дарью Волкову] на встречу.",
      // instrumental
      "Говорил с [Сергеем Волковым] вчера.",
      "Встреча со [Львом Николаевичем] перенесена.",
      "Созвонились с [Ильей Ивановичем] сегодня.",
      // prepositional
      "Речь об [Андрее Соколове] и других.",
      "Вспомнили о [Павле Смирнове] снова.",
      // surname shapes
      "Отчёт прислала [Анна Ковалевская].",
      "Счёт выставил [Олег Шевченко].",
      "Пришёл [Тигран Петросян].",
      "Звонил [Давид Чавчавадзе].",
      "Ответил [Георгий Данелашвили].",
      "Заявка от [Ольги Петровой-Смирновой].",
      "Автор [Максим Ковальчук].",
      "Подписал [Артём Соловьёв].",
      // "е" and "ё" spellings
      "[Артем Семенов] и [Пётр Фёдорович] ждут.",
      // Tatar, Bashkir and Caucasian names
      "Руководитель [Айдар Галиев] одобрил.",
      "Ответственная [Гульнара Рашидовна] на связи.",
      "Код проверил [Руслан Магомедов].",
      // capitals and small letters
      "[ИВАН ПЕТРОВ] В СПИСКЕ",
      "[иван иванович] звонил утром.",
      "[Ярослав петров] звонил утром.",  // Я, the last capital of the range
      // the space between words
      "[Иван\xC2\xA0Петров] на связи.",
      "[Иван   Петров] на связи.",
      "[Иван\xC2\xA0 Петров] на связи.",
      // several names; the longest valid run wins, then the walk goes on
      "[Иван Петров] и [Анна Смирнова] пришли.",
      "[Петров Иван] Сидоров",
      "[Иван Петров] Анна",
      // at both ends of the text
      "[Иван Петров]",
      // a context word beyond the 28 bytes before the name does not count
      "Музей открыт с утра до вечера. [Иван Петров] пришёл.",
  };
  for (const char* c : cases) expectNames(c);
}

// Several texts differ from a detected one in a single point, which shows which rule rejects them.
// "Иван    Петров" has one space more than the accepted gap of three, and "писатель Лев
// Николаевич" would be a valid first name and patronymic without the word before it.
TEST(PersonDetector, IgnoresWhatIsNotAPrivatePersonsName) {
  const char* cases[] = {
      // small letters without a patronymic
      "иван петров пришёл",
      // not adjacent
      "Иван, Петров",
      "Иван\nПетров",
      "Иван\tПетров",
      "Иван    Петров",
      "Иван\xC2\xA0\xC2\xA0Петров",
      "Иван - Петров",
      // streets, monuments, public figures
      "улица Ивана Петрова",
      "на ул. Ивана Петрова, дом 5",
      "проспект Андрея Сахарова",
      "музей Фёдора Достоевского",
      "театр имени Евгения Вахтангова",
      "им. Льва Толстого",
      "поэт Александр Пушкин",
      "писатель Лев Николаевич",
      "Станция метро Павла Смирнова",
      // ordinary words that look like surnames
      "Анна Машина",
      "Роман Готов",
      "Вера Новая",
      "Мария Голова",
      // two first names, no first name, lonely words
      "Анна Мария",
      "Иванович Петров",
      "Сегодня Вечером Москва",
      "Иван пришёл домой",
      "Петров",
      // Latin letters only
      "Ivan Petrov and Anna Smirnova",
      "",
  };
  for (const char* c : cases) {
    std::vector<Span> got = detect(c);
    EXPECT_TRUE(got.empty()) << c << "\n got: " << show(c, got);
  }
}

// Pads each context word so that it starts exactly at the edge of the window and then one byte
// outside it. A word of 10 bytes gets 18 spaces, which puts the name at byte 28, and then 19
// spaces, which puts it at byte 29. The subtraction is unsigned, so a context word longer than 28
// bytes would wrap around and make the string constructor throw.
TEST(PersonDetector, ContextWordCountsWithin28BytesBefore) {
  for (std::string_view w : person::contextWords()) {
    // The word's last byte is 1 byte before the name; it counts while the
    // whole word fits into the 28 bytes.
    const std::string inside = std::string(w) + std::string(28 - w.size(), ' ') + "Иван Петров";
    EXPECT_TRUE(detect(inside).empty()) << inside;
    const std::string beyond = std::string(w) + std::string(29 - w.size(), ' ') + "Иван Петров";
    EXPECT_EQ(detect(beyond), (std::vector<Span>{{29, beyond.size(), kPerson, kPrioPerson}})) << beyond;
  }
  // The text before the name is compared in small letters.
  EXPECT_TRUE(detect("УЛИЦА ИВАНА ПЕТРОВА").empty());
  // A first name with a patronymic is dropped after a context word just as one with a surname is.
  EXPECT_TRUE(detect("Памятник Петру Ильичу").empty());
}

// Calls Detect directly because the detect helper always passes an empty vector. The earlier span
// must stay first and unchanged, with the new one added behind it, so several detectors can fill
// one list.
TEST(PersonDetector, AppendsAndKeepsEarlierSpans) {
  Marked m = unmark("тел. 89161234567, [Иван Петров]");
  std::vector<Span> spans{{5, 16, kPhone, kPrioPhoneRu}};
  personDetector()->Detect(Scan{m.text, {}}, spans);
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0], (Span{5, 16, kPhone, kPrioPhoneRu}));
  EXPECT_EQ(spans[1], m.spans[0]);
}

TEST(PersonDetector, SameResultsFromManyThreads) {
  const std::vector<std::string> texts = {
      "Передайте Ивану Петровичу привет, а Анне Смирновой — документы.",
      "улица Ивана Петрова",
      "Петров Иван Иванович и Тигран Петросян",
      "no cyrillic here at all",
  };
  // The expected results come from one thread before the others start. The two size checks make
  // sure that the comparison is not merely between empty lists, and they stand before the first
  // thread because a failed ASSERT returns at once, and destroying a thread that was not joined
  // ends the program.
  std::vector<std::vector<Span>> want;
  for (const auto& t : texts) want.push_back(detect(t));
  ASSERT_EQ(want[0].size(), 2u);
  ASSERT_EQ(want[2].size(), 2u);

  auto detector = personDetector();
  // One counter per thread, so no two threads write to the same element and no lock is needed. The
  // main thread reads the counters only after all joins.
  std::vector<int> mismatches(8, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The index is captured by value because the loop changes it while earlier threads still run.
    // Everything else is captured by reference and outlives the threads, which are joined before
    // the function ends.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round) {
        for (std::size_t k = 0; k < texts.size(); ++k) {
          std::vector<Span> spans;
          detector->Detect(Scan{texts[k], {}}, spans);
          if (spans != want[k]) ++mismatches[t];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

// The lists are compared in order and leave out the name itself. Names in "ия" have three forms
// because "марии" serves several cases, while "дарья" needs both "дарьи" and "дарье". For names in
// "а" the genitive comes last, with "и" after "г" as in "ольги" and "ы" in "анны".
TEST(PersonNames, DeclineByEnding) {
  struct Case {
    std::string name;
    std::vector<std::string> forms;
  };
  const Case cases[] = {
      {"мария", {"марии", "марию", "марией"}},
      {"дарья", {"дарьи", "дарье", "дарью", "дарьей"}},
      {"илья", {"ильи", "илье", "илью", "ильей"}},
      {"зоя", {"зои", "зое", "зою", "зоей"}},
      {"анна", {"анне", "анну", "анной", "анны"}},
      {"ольга", {"ольге", "ольгу", "ольгой", "ольги"}},
      {"никита", {"никите", "никиту", "никитой", "никиты"}},
      {"андрей", {"андрея", "андрею", "андреем", "андрее"}},
      {"игорь", {"игоря", "игорю", "игорем", "игоре"}},
      {"иван", {"ивана", "ивану", "иваном", "иване"}},
  };
  for (const auto& c : cases) EXPECT_EQ(person::declineName(c.name), c.forms) << c.name;
}

TEST(PersonNames, DictionaryAndItsForms) {
  // The dictionary is lower-case Russian words, each once.
  std::string_view text = person::firstNameText();
  std::vector<Word> words = person::cyrWords(text);
  std::set<std::string> unique;
  // Counts the pieces between spaces and line breaks independently of cyrWords. If the two counts
  // differ, some entry is not exactly one Russian word: a number would yield no word, and two
  // names joined by a comma would yield two.
  std::size_t tokens = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t b = text.find_first_not_of(" \n", i);
    if (b == std::string_view::npos) break;
    // At the last entry find_first_of returns npos, the largest value, and min turns it into the
    // end of the text so that the loop stops.
    std::size_t e = std::min(text.find_first_of(" \n", b), text.size());
    ++tokens;
    i = e;
  }
  for (const Word& w : words) {
    EXPECT_FALSE(w.upper) << w.lower;
    unique.insert(w.lower);
  }
  EXPECT_EQ(words.size(), tokens);
  EXPECT_EQ(unique.size(), words.size());
  EXPECT_GE(words.size(), 140u);
  EXPECT_LE(words.size(), 160u);

  const auto& names = person::firstNames();
  for (const char* n : {"александр", "анна", "дарья", "илья", "лев", "любовь", "мария", "павел", "айдар", "гульнара",
                        "артем", "артём", "семен", "семён", "петр", "пётр", "федор", "фёдор"}) {
    EXPECT_TRUE(names.contains(n)) << n;
  }
  // Irregular names take their own forms instead of the ending rules.
  for (const char* n : {"льва", "льву", "львом", "льве", "павла", "павлом", "петра", "петру", "фёдора", "федором",
                        "анной", "ивану", "андрее", "гульнаре"}) {
    EXPECT_TRUE(names.contains(n)) << n;
  }
  // These are forms the plain ending rules would produce from "лев", "павел" and "пётр", plus a
  // surname and a patronymic. None may enter the set, since a word found there is not considered
  // as a patronymic or surname.
  for (const char* n : {"лева", "левом", "павелу", "павелом", "пётру", "петрем", "петров", "иванович"}) {
    EXPECT_FALSE(names.contains(n)) << n;
  }
}

// Shows where words begin and end: a hyphen between letters joins, as in "Петров-Водкин", but
// hyphens at the edges are left out, as around "Анна". The single letters "я" and "и" yield no
// word, "І" is not a Russian letter so only "ван" remains, and the lone first byte of a letter at
// the end is ignored.
TEST(PersonWords, SplitsRussianWords) {
  struct Want {
    std::string_view text;  // the word as written
    std::string lower;
    bool upper;
  };
  const std::string text = "Иван Петров-Водкин, я и ЁЖ ёлка x-Анна- Іван 12Ольга\xD0";
  const Want want[] = {
      {"Иван", "иван", true},  {"Петров-Водкин", "петров-водкин", true},
      {"ЁЖ", "ёж", true},      {"ёлка", "ёлка", false},
      {"Анна", "анна", true},  {"ван", "ван", false},
      {"Ольга", "ольга", true},
  };
  std::vector<Word> words = person::cyrWords(text);
  ASSERT_EQ(words.size(), std::size(want));
  std::size_t from = 0;
  for (std::size_t i = 0; i < words.size(); ++i) {
    // Searching from the end of the previous word keeps the expected offsets in text order.
    std::size_t at = text.find(want[i].text, from);
    ASSERT_NE(at, std::string::npos) << want[i].lower;
    EXPECT_EQ(words[i].s, at) << want[i].lower;
    EXPECT_EQ(words[i].e, at + want[i].text.size()) << want[i].lower;
    EXPECT_EQ(words[i].lower, want[i].lower);
    EXPECT_EQ(words[i].upper, want[i].upper) << want[i].lower;
    from = words[i].e;
  }
}

TEST(PersonWords, WordsAfterRunsOfOtherTextOfAnyLength) {
  // Runs without Russian letters are passed eight bytes at a time: a word
  // must be found at its offset whatever the run's length, also when the run
  // holds bytes close to a letter's (Ñ is C3 91, ѐ is D1 90 but no word of
  // its own here, · is C2 B7) or the text ends right after the word.
  for (const std::string unit : {"a", "1 ", "\xC3\x91", "\xC2\xB7"}) {
    // Up to 20 bytes covers runs shorter than one step of eight, whole steps and steps with a
    // remainder. The run grows by whole units, so a two-byte unit with a length of 5 gives 6
    // bytes.
    for (std::size_t len = 0; len <= 20; ++len) {
      std::string run;
      while (run.size() < len) run += unit;
      for (const std::string tail : {" ", ", x "}) {
        const std::string text = run + "Ольга" + tail + run + "ёж";
        const std::vector<Word> words = person::cyrWords(text);
        ASSERT_EQ(words.size(), 2u) << run.size() << " " << unit;
        EXPECT_EQ(words[0].s, run.size());
        EXPECT_EQ(words[1].e, text.size());
        EXPECT_EQ(words[1].lower, "ёж");
      }
    }
  }
}

// The untouched word comes first, followed by one stem for each ending that fits, in the order of
// the endings. "ивановна" loses "на" to give "иванов", then "а" to give "ивановн", each cut from
// the full word; "х" does not fit and adds nothing.
TEST(PersonWords, TrimAnyKeepsListOrder) {
  EXPECT_EQ(person::trimAny("петровой", person::surnameCaseEndings()),
            (std::vector<std::string_view>{"петровой", "петров"}));
  const std::string_view endings[] = {"на", "а", "х"};
  EXPECT_EQ(person::trimAny("ивановна", endings), (std::vector<std::string_view>{"ивановна", "иванов", "ивановн"}));
  EXPECT_EQ(person::trimAny("иван", endings), (std::vector<std::string_view>{"иван"}));
}

// An ending alone is not a patronymic: "ович" and "ивич" need a stem before them.
TEST(PersonWords, Patronymics) {
  struct Case {
    std::string word;
    bool want;
  };
  const Case cases[] = {
      {"иванович", true},  {"ивановича", true}, {"ивановичу", true}, {"ивановичем", true}, {"ивановиче", true},
      {"сергеевич", true}, {"ильич", true},     {"ильича", true},    {"петровна", true},   {"сергеевна", true},
      {"никитична", true}, {"ильинична", true}, {"айдарович", true},
      {"ович", false},     {"ивич", false},     {"петров", false},   {"москва", false},    {"иван", false},
  };
  for (const auto& c : cases) EXPECT_EQ(person::isPatronymic(c.word), c.want) << c.word;
}

// As with patronymics, a bare ending such as "ский" or "енко" is refused, and so are short words
// like "сын" that merely end like a surname. A double surname counts as one word.
TEST(PersonWords, Surnames) {
  struct Case {
    std::string word;
    bool want;
  };
  const Case cases[] = {
      {"петров", true},      {"петрова", true},     {"петрову", true},     {"петровым", true},
      {"петровом", true},    {"петрове", true},     {"петровой", true},    {"петровых", true},
      {"петровы", true},     {"соловьёв", true},    {"лебедев", true},     {"пушкин", true},
      {"пушкиным", true},    {"бородин", true},     {"ковалевская", true}, {"достоевского", true},
      {"вознесенскому", true}, {"троцкий", true},   {"шевченко", true},    {"ковальчук", true},
      {"петросян", true},    {"чавчавадзе", true},  {"данелашвили", true}, {"петров-водкин", true},
      {"ский", false},       {"цкая", false},       {"енко", false},       {"иван", false},
      {"москва", false},     {"ов", false},         {"сын", false},        {"дом", false},
  };
  for (const auto& c : cases) EXPECT_EQ(person::isSurname(c.word), c.want) << c.word;
  // Common nouns with surname endings never count.
  for (std::string_view w : person::neverSurnames()) EXPECT_FALSE(person::isSurname(w)) << w;
  // Pins the size of the list, so adding or removing a word means changing this number too. It
  // also keeps the loop above from passing on an empty list.
  EXPECT_EQ(person::neverSurnames().size(), 37u);
}

// The limit is three bytes, not three characters. A no-break space takes two, so one of them plus
// a plain space still fits, while two of them make four and do not. Any other character breaks the
// link even in a short gap, as ", " shows.
TEST(PersonWords, AdjacentOnlyAcrossShortRunsOfSpaces) {
  struct Case {
    std::string gap;
    bool want;
  };
  const Case cases[] = {
      {" ", true},          {"   ", true},         {"\xC2\xA0", true},  {"\xC2\xA0 ", true},
      {" \xC2\xA0", true},  {"    ", false},       {"\xC2\xA0\xC2\xA0", false},
      {", ", false},        {"\n", false},         {"\t", false},       {" - ", false},
  };
  for (const auto& c : cases) {
    const std::string text = "Иван" + c.gap + "Петров";
    std::vector<Word> words = person::cyrWords(text);
    ASSERT_EQ(words.size(), 2u) << c.gap;
    EXPECT_EQ(person::adjacent(text, words[0], words[1]), c.want) << "gap of " << c.gap.size() << " bytes";
  }
}

// The result is the number of words in the longest valid name that starts at the given word, or 0.
// "Иван Петров Сидоров" gives 2 because a second surname cannot extend the name.
TEST(PersonWords, MatchNameCountsWords) {
  struct Case {
    std::string text;
    std::size_t want;  // at the first word
  };
  const Case cases[] = {
      {"Иван Иванович Петров", 3}, {"Иван Петров пришёл", 2}, {"Иван Петров Сидоров", 2},
      {"Иван Иванович Иванович", 2}, {"пришёл Иван Петров", 0}, {"Иван пришёл", 0},
      {"Иван Анна Петров", 0},     {"иван петров", 0},        {"иван иванович", 2},
      {"Иванович Петров", 0},
  };
  const auto& names = person::firstNames();
  for (const auto& c : cases) {
    std::vector<Word> words = person::cyrWords(c.text);
    for (Word& w : words) {
      // The three flags exclude each other, with the dictionary first, then patronymics, then
      // surnames. A word that fits several kinds keeps only the first, so the order of these lines
      // matters.
      w.first = names.contains(w.lower);
      w.patr = !w.first && person::isPatronymic(w.lower);
      w.sur = !w.first && !w.patr && person::isSurname(w.lower);
    }
    EXPECT_EQ(person::matchName(c.text, words, 0), c.want) << c.text;
  }
}

}  // namespace
}  // namespace kelvo::mask
