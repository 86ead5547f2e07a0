// The person-name detector: two or three adjacent Russian words made of one
// known first name plus a patronymic and/or a surname, in any order and case.
#include "base/strings.h"
#include "mask/reference/person.h"

#include <algorithm>
#include <utf8proc.h>

#include "mask/reference/detectors.h"

namespace kelvo::mask::reference {
namespace person {

namespace {

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}


bool isCyrLead(unsigned char b) { return b == 0xD0 || b == 0xD1; }

// The code point of a Russian letter (А–Я, Ё, а–я, ё) at text[i], or 0.
char32_t russianLetterAt(std::string_view text, std::size_t i) {
  if (i + 1 >= text.size()) return 0;
  auto b0 = static_cast<unsigned char>(text[i]);
  auto b1 = static_cast<unsigned char>(text[i + 1]);
  if (!isCyrLead(b0) || (b1 & 0xC0) != 0x80) return 0;
  char32_t cp = ((b0 & 0x1Fu) << 6) | (b1 & 0x3Fu);
  if ((cp >= U'А' && cp <= U'я') || cp == U'Ё' || cp == U'ё') return cp;
  return 0;
}

bool isCapital(char32_t cp) { return (cp >= U'А' && cp <= U'Я') || cp == U'Ё'; }

void appendLower(std::string& out, char32_t cp) {
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

bool inList(std::string_view word, std::span<const std::string_view> list) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

const std::vector<std::string>& contextWordList() {
  static const std::vector<std::string> words(contextWords().begin(), contextWords().end());
  return words;
}

class PersonDetector final : public Detector {
 public:
  void Detect(const Scan& scan, std::vector<Span>& spans) const override {
    std::string_view text = scan.text;
    if (std::none_of(text.begin(), text.end(), [](char c) { return isCyrLead(static_cast<unsigned char>(c)); })) {
      return;
    }
    std::vector<Word> words = cyrWords(text);
    if (words.size() < 2) return;
    const auto& names = firstNames();
    for (Word& w : words) {
      w.first = names.contains(w.lower);
      w.patr = !w.first && isPatronymic(w.lower);
      w.sur = !w.first && !w.patr && isSurname(w.lower);
    }
    const auto& context = contextWordList();
    for (std::size_t i = 0; i < words.size();) {
      std::size_t n = matchName(text, words, i);
      if (n == 0) {
        ++i;
        continue;
      }
      std::size_t start = words[i].s;
      std::size_t end = words[i + n - 1].e;
      i += n;
      if (containsAny(lookback(text, start, 28), context)) continue;
      spans.push_back(Span{start, end, kPerson, kPrioPerson});
    }
  }
};

}  // namespace

std::vector<std::string> declineName(std::string_view name) {
  auto with = [](std::string_view stem, std::initializer_list<std::string_view> endings) {
    std::vector<std::string> forms;
    for (std::string_view e : endings) forms.push_back(std::string(stem) + std::string(e));
    return forms;
  };
  auto stemOf = [&](std::string_view ending) { return name.substr(0, name.size() - ending.size()); };
  if (endsWith(name, "ия")) return with(stemOf("ия"), {"ии", "ию", "ией"});
  if (endsWith(name, "ья")) return with(stemOf("ья"), {"ьи", "ье", "ью", "ьей"});
  if (endsWith(name, "я")) return with(stemOf("я"), {"и", "е", "ю", "ей"});
  if (endsWith(name, "а")) {
    std::string_view stem = stemOf("а");
    bool soft = false;
    for (std::string_view c : {"г", "к", "х", "ж", "ч", "ш", "щ"}) soft = soft || endsWith(stem, c);
    return with(stem, {"е", "у", "ой", soft ? "и" : "ы"});
  }
  if (endsWith(name, "й")) return with(stemOf("й"), {"я", "ю", "ем", "е"});
  if (endsWith(name, "ь")) return with(stemOf("ь"), {"я", "ю", "ем", "е"});
  return with(name, {"а", "у", "ом", "е"});
}

std::unordered_set<std::string> buildFirstNames() {
  std::unordered_set<std::string> set;
  std::string_view text = firstNameText();
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = text.find_first_not_of(" \t\r\n", i);
    if (start == std::string_view::npos) break;
    std::size_t end = std::min(text.find_first_of(" \t\r\n", start), text.size());
    std::string_view name = text.substr(start, end - start);
    i = end;
    set.emplace(name);
    auto irregular = std::find_if(irregularNames().begin(), irregularNames().end(),
                                  [&](const IrregularName& n) { return n.name == name; });
    if (irregular != irregularNames().end()) {
      for (std::string_view form : irregular->forms) set.emplace(form);
    } else {
      for (std::string& form : declineName(name)) set.insert(std::move(form));
    }
  }
  return set;
}

const std::unordered_set<std::string>& firstNames() {
  static const std::unordered_set<std::string> names = buildFirstNames();
  return names;
}

std::vector<Word> cyrWords(std::string_view text) {
  std::vector<Word> words;
  Word cur;
  bool inWord = false;
  auto finish = [&](std::size_t end) {
    if (inWord && cur.lower.size() >= 4) {
      cur.e = end;
      words.push_back(std::move(cur));
    }
    cur = Word{};
    inWord = false;
  };
  std::size_t i = 0;
  while (i < text.size()) {
    if (char32_t cp = russianLetterAt(text, i)) {
      if (!inWord) {
        inWord = true;
        cur.s = i;
        cur.upper = isCapital(cp);
      }
      appendLower(cur.lower, cp);
      i += 2;
      continue;
    }
    // Keeps a hyphenated double surname in one word.
    if (inWord && text[i] == '-' && i + 1 < text.size() && isCyrLead(static_cast<unsigned char>(text[i + 1]))) {
      cur.lower.push_back('-');
      ++i;
      continue;
    }
    finish(i);
    ++i;
  }
  finish(text.size());
  return words;
}

std::vector<std::string_view> trimAny(std::string_view word, std::span<const std::string_view> endings) {
  std::vector<std::string_view> out{word};
  for (std::string_view e : endings) {
    if (endsWith(word, e)) out.push_back(word.substr(0, word.size() - e.size()));
  }
  return out;
}

bool isPatronymic(std::string_view word) {
  if (base::runeCount(word) < 5) return false;
  for (std::string_view cand : trimAny(word, patronymicCaseEndings())) {
    // A feminine patronymic loses its final "а" to the case ending
    // (Ивановна, Ивановне, Ивановной), so a trimmed stem gets it back.
    std::string restored;
    if (cand.size() < word.size()) restored = std::string(cand) + "а";
    for (std::string_view suffix : patronymicSuffixes()) {
      if (endsWith(cand, suffix) && cand.size() > suffix.size() + 2) return true;
      if (!restored.empty() && endsWith(restored, suffix) && restored.size() > suffix.size() + 2) return true;
    }
  }
  return false;
}

bool isSurname(std::string_view word) {
  if (inList(word, neverSurnames())) return false;
  if (base::runeCount(word) < 4) return false;
  for (auto list : {surnameAdjectiveEndings(), surnameInvariableEndings()}) {
    for (std::string_view ending : list) {
      if (endsWith(word, ending) && word.size() > ending.size() + 2) return true;
    }
  }
  for (std::string_view cand : trimAny(word, surnameCaseEndings())) {
    for (std::string_view suffix : surnameBaseSuffixes()) {
      if (endsWith(cand, suffix) && cand.size() > suffix.size() + 2) return true;
    }
  }
  return false;
}

bool adjacent(std::string_view text, const Word& word, const Word& next) {
  if (next.s <= word.e) return false;
  std::string_view gap = text.substr(word.e, next.s - word.e);
  if (gap.size() > 3) return false;
  for (std::size_t i = 0; i < gap.size();) {
    if (gap[i] == ' ') {
      ++i;
    } else if (gap.substr(i, 2) == "\xC2\xA0") {
      i += 2;
    } else {
      return false;
    }
  }
  return true;
}

std::size_t matchName(std::string_view text, const std::vector<Word>& words, std::size_t i) {
  if (i >= words.size()) return 0;
  const Word& head = words[i];
  if (!head.first && !head.patr && !head.sur) return 0;
  for (std::size_t n : {3u, 2u}) {
    if (i + n > words.size()) continue;
    int firsts = 0, patrs = 0, surs = 0;
    bool ok = true, anyUpper = false;
    for (std::size_t k = i; k < i + n && ok; ++k) {
      const Word& w = words[k];
      if (k > i && !adjacent(text, words[k - 1], w)) ok = false;
      if (w.first) {
        ++firsts;
      } else if (w.patr) {
        ++patrs;
      } else if (w.sur) {
        ++surs;
      } else {
        ok = false;
      }
      anyUpper = anyUpper || w.upper;
    }
    if (!ok || firsts != 1 || patrs > 1 || surs > 1 || patrs + surs == 0) continue;
    // Lower-case pairs like "иван петров" are too often ordinary words.
    if (!anyUpper && patrs == 0) continue;
    return n;
  }
  return 0;
}

}  // namespace person

std::shared_ptr<const Detector> personDetector() {
  // Builds the name set now rather than on the first masking call.
  person::firstNames();
  return std::make_shared<const person::PersonDetector>();
}

}  // namespace kelvo::mask::reference
