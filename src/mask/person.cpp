// The person-name detector: two or three adjacent Russian words made of one
// known first name plus a patronymic and/or a surname, in any order and case.
#include "base/strings.h"
#include "mask/person.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "mask/detectors.h"

namespace kelvo::mask {
namespace person {

namespace {

// Compared from the end, where words differ first: most calls stop at the
// last byte.
bool endsWith(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  const char* a = s.data() + s.size();
  const char* b = suffix.data() + suffix.size();
  for (std::size_t k = 0; k < suffix.size(); ++k) {
    if (*--a != *--b) return false;
  }
  return true;
}

// Russian letters by their two bytes (lead D0 or D1, then a continuation
// byte): bits 0-15 hold the two bytes of the lower-case letter, bit 16 marks
// a capital; zero for the other characters of those two rows.
constexpr std::uint32_t kLetter = 1u << 17;
constexpr std::uint32_t kCapital = 1u << 16;
constexpr std::array<std::uint32_t, 128> kLetters = [] {
  std::array<std::uint32_t, 128> t{};
  for (std::uint32_t k = 0; k < 128; ++k) {
    const char32_t cp = 0x400 + k;  // D0 80 is U+0400, D1 80 is U+0440
    if (!((cp >= U'А' && cp <= U'я') || cp == U'Ё' || cp == U'ё')) continue;
    const bool capital = cp <= U'Я';  // А–Я and Ё
    char32_t low = cp;
    if (cp == U'Ё') low = U'ё';
    else if (capital) low = cp + 0x20;
    const std::uint32_t b0 = 0xC0 | (low >> 6), b1 = 0x80 | (low & 0x3F);
    t[k] = b0 | b1 << 8 | (capital ? kCapital : 0) | kLetter;
  }
  return t;
}();

// The table entry of the letter at p[i] (i + 1 < n), or zero.
std::uint32_t letterAt(const unsigned char* p, std::size_t i) {
  if ((p[i] & 0xFE) != 0xD0 || (p[i + 1] & 0xC0) != 0x80) return 0;
  return kLetters[(p[i] & 1u) * 64 + (p[i + 1] & 0x3Fu)];
}

// The first position from i on, eight bytes at a time, whose block may hold
// the first byte of a Russian letter (D0 or D1): i itself, or up to the
// last whole block.
std::size_t skipToLead(const unsigned char* p, std::size_t i, std::size_t n) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, sizeof w);
    const std::uint64_t x = (w & (0xFE * kOnes)) ^ (0xD0 * kOnes);  // a zero byte: D0 or D1
    if (((x - kOnes) & ~x & (0x80 * kOnes)) != 0) break;
  }
  return i;
}

// Calls emit(start, end, offset and size of the lower-case form in lowers,
// first letter capital) for every word of at least two Russian letters. Russian
// letters are two bytes whose lower-case forms are two bytes as well, so
// lowers never grows past the text's size. A hyphen followed by a Russian
// character stays inside a word (a double surname); the byte that ends a
// word is never the start of the next.
template <typename Emit>
void eachWord(std::string_view text, std::string& lowers, Emit&& emit) {
  const std::size_t n = text.size();
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  // Written through a pointer: appending byte by byte costs a capacity
  // check each time.
  lowers.resize(n);
  char* out = lowers.data();
  std::size_t used = 0;
  std::size_t i = 0;
  while (i + 1 < n) {
    std::uint32_t e = letterAt(p, i);
    if (e == 0) {
      // Runs of other text (Latin, digits, markup) are passed a block at a
      // time; a gap between Russian words is one byte.
      i = (p[i + 1] & 0xFE) == 0xD0 ? i + 1 : skipToLead(p, i + 1, n);
      continue;
    }
    const std::size_t start = i, lowerStart = used;
    const bool upper = (e & kCapital) != 0;
    for (;;) {
      out[used] = static_cast<char>(e & 0xFF);
      out[used + 1] = static_cast<char>((e >> 8) & 0xFF);
      used += 2;
      i += 2;
      if (i + 1 >= n) break;
      if ((e = letterAt(p, i)) != 0) continue;
      if (p[i] != '-' || (p[i + 1] & 0xFE) != 0xD0) break;
      out[used++] = '-';
      ++i;
      if (i + 1 >= n || (e = letterAt(p, i)) == 0) break;
    }
    if (used - lowerStart >= 4) {
      emit(start, i, lowerStart, used - lowerStart, upper);
    } else {
      used = lowerStart;
    }
    ++i;
  }
}

bool inList(std::string_view word, std::span<const std::string_view> list) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// Whether s holds part (one or two Russian letters: 2 or 4 bytes) at any
// offset, with fixed-size loads: the words are short.
bool contains(std::string_view s, std::string_view part) {
  if (s.size() < part.size()) return false;
  if (part.size() == 2) {
    std::uint16_t want, got;
    std::memcpy(&want, part.data(), 2);
    for (std::size_t i = 0; i + 2 <= s.size(); ++i) {
      std::memcpy(&got, s.data() + i, 2);
      if (got == want) return true;
    }
    return false;
  }
  std::uint32_t want, got;
  std::memcpy(&want, part.data(), 4);
  for (std::size_t i = 0; i + 4 <= s.size(); ++i) {
    std::memcpy(&got, s.data() + i, 4);
    if (got == want) return true;
  }
  return false;
}

// Every patronymic suffix holds "ич", "вн" or "чн", even less its final
// "а"; one pass over the word looks for all three.
bool mayBePatronymic(std::string_view word) {
  auto code = [](std::string_view pair) {
    std::uint32_t c;
    std::memcpy(&c, pair.data(), sizeof c);
    return c;
  };
  static const std::uint32_t ich = code("ич"), vn = code("вн"), chn = code("чн");
  for (std::size_t i = 0; i + 4 <= word.size(); ++i) {
    std::uint32_t c;
    std::memcpy(&c, word.data() + i, sizeof c);
    if (c == ich || c == vn || c == chn) return true;
  }
  return false;
}

// Whether a candidate (the word, or the word without a case ending) ends
// with a patronymic suffix; a feminine patronymic loses its final "а" to the
// case ending (Ивановна, Ивановне, Ивановной), so a trimmed stem may end
// with the suffix less that letter.
bool patronymicStem(std::string_view cand, bool trimmed) {
  for (std::string_view suffix : patronymicSuffixes()) {
    if (endsWith(cand, suffix) && cand.size() > suffix.size() + 2) return true;
    if (trimmed && endsWith(suffix, "а")) {
      const std::string_view stem = suffix.substr(0, suffix.size() - std::string_view("а").size());
      if (endsWith(cand, stem) && cand.size() > suffix.size()) return true;
    }
  }
  return false;
}

// Whether the endings make the word a surname, before the never-surname list
// and the length rule.
bool surnameEnding(std::string_view word) {
  // Last five letters: every adjective-type ending holds "ск" or "цк" there.
  const std::string_view tail = word.substr(word.size() > 10 ? word.size() - 10 : 0);
  if (contains(tail, "ск") || contains(tail, "цк")) {
    for (std::string_view ending : surnameAdjectiveEndings()) {
      if (endsWith(word, ending) && word.size() > ending.size() + 2) return true;
    }
  }
  for (std::string_view ending : surnameInvariableEndings()) {
    if (endsWith(word, ending) && word.size() > ending.size() + 2) return true;
  }
  // A base suffix ends in "в" or "н", followed by at most two letters of a
  // case ending.
  const std::string_view last4 = word.substr(word.size() > 8 ? word.size() - 8 : 0);
  if (!contains(last4, "в") && !contains(last4, "н")) return false;
  auto baseSuffix = [](std::string_view cand) {
    for (std::string_view suffix : surnameBaseSuffixes()) {
      if (endsWith(cand, suffix) && cand.size() > suffix.size() + 2) return true;
    }
    return false;
  };
  if (baseSuffix(word)) return true;
  for (std::string_view e : surnameCaseEndings()) {
    if (endsWith(word, e) && baseSuffix(word.substr(0, word.size() - e.size()))) return true;
  }
  return false;
}

// Whether only one to three bytes of spaces and no-break spaces lie in
// text[from, to).
bool spacesBetween(std::string_view text, std::size_t from, std::size_t to) {
  if (to <= from) return false;
  std::string_view gap = text.substr(from, to - from);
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

template <typename W>
std::size_t matchWords(std::string_view text, const std::vector<W>& words, std::size_t i) {
  if (i >= words.size()) return 0;
  const W& head = words[i];
  if (!head.first && !head.patr && !head.sur) return 0;
  for (std::size_t n : {3u, 2u}) {
    if (i + n > words.size()) continue;
    int firsts = 0, patrs = 0, surs = 0;
    bool ok = true, anyUpper = false;
    for (std::size_t k = i; k < i + n && ok; ++k) {
      const W& w = words[k];
      if (k > i && !spacesBetween(text, words[k - 1].e, w.s)) ok = false;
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

// A word of the text being searched; its lower-case form lives in a buffer
// shared by all words of the text. The classes past the first-name one are
// worked out only for words near a first name (see classified).
struct TextWord {
  std::size_t s = 0;
  std::size_t e = 0;
  std::size_t lowerStart = 0;
  std::size_t lowerSize = 0;
  bool upper = false;
  bool first = false;
  bool patr = false;
  bool sur = false;
  bool classified = false;
};

// The first names in an open-addressing table with a power-of-two size and a
// hash of a word's first and last 8 bytes: a look-up costs no division. A
// slot holds 16 bits of the hash beside the name's number, so the table
// stays in the first-level cache and most misses compare no bytes. In front
// of it, two bitmaps by first and by last letter of which byte lengths any
// name has turn most words away before their lower-case form is hashed.
class NameIndex {
 public:
  explicit NameIndex(const WordSet& names) {
    slots_.resize(std::bit_ceil(names.size() * 4));
    for (const std::string& n : names) {
      const std::size_t h = hash(n);
      std::size_t i = h & (slots_.size() - 1);
      while (slots_[i] != 0) i = (i + 1) & (slots_.size() - 1);
      names_.push_back(n);
      slots_[i] = tag(h) << 16 | static_cast<std::uint32_t>(names_.size());
      minSize_ = std::min(minSize_, n.size());
      maxSize_ = std::max(maxSize_, n.size());
      if (n.size() < 64 && n.size() >= 2) {
        const auto* b = reinterpret_cast<const unsigned char*>(n.data());
        byFirst_[letterIndex(b[0], b[1])] |= 1ull << n.size();
        byLast_[letterIndex(b[n.size() - 2], b[n.size() - 1])] |= 1ull << n.size();
      }
    }
  }

  // Whether a lower-case word of size bytes that starts and ends with the
  // given letters (see letterIndex) may be a name.
  bool mayHold(unsigned first, unsigned last, std::size_t size) const {
    return size < 64 && ((byFirst_[first] & byLast_[last]) >> size & 1) != 0;
  }

  bool contains(std::string_view w) const {
    if (w.size() > maxSize_ || w.size() < minSize_) return false;
    const std::size_t h = hash(w);
    const std::uint32_t t = tag(h);
    for (std::size_t i = h & (slots_.size() - 1); slots_[i] != 0; i = (i + 1) & (slots_.size() - 1)) {
      if (slots_[i] >> 16 == t && names_[(slots_[i] & 0xFFFF) - 1] == w) return true;
    }
    return false;
  }

  // A number below 128 for the two bytes of a lower-case Russian letter.
  static unsigned letterIndex(unsigned char b0, unsigned char b1) { return (b0 & 1u) * 64 + (b1 & 0x3Fu); }

 private:
  static std::uint64_t edge(std::string_view w, std::size_t at) {
    std::uint64_t v = 0;
    std::memcpy(&v, w.data() + at, std::min<std::size_t>(8, w.size() - at));
    return v;
  }
  static std::size_t hash(std::string_view w) {
    const std::uint64_t h = (edge(w, 0) ^ (edge(w, w.size() > 8 ? w.size() - 8 : 0) * 0x9E3779B97F4A7C15ull) ^ w.size()) *
                            0xD6E8FEB86659FD93ull;
    return static_cast<std::size_t>(h >> 32);
  }
  static std::uint32_t tag(std::size_t h) { return static_cast<std::uint32_t>(h >> 16) & 0xFFFF; }

  std::vector<std::string_view> names_;  // views of the static name set
  std::vector<std::uint32_t> slots_;     // 0, or hash bits << 16 | name number + 1
  std::size_t minSize_ = SIZE_MAX;
  std::size_t maxSize_ = 0;
  std::array<std::uint64_t, 128> byFirst_{};  // bit k: some name of k bytes starts with the letter
  std::array<std::uint64_t, 128> byLast_{};   // bit k: some name of k bytes ends with the letter
};

const NameIndex& nameIndex() {
  static const NameIndex index(firstNames());
  return index;
}

const WordList& contextWordList() {
  static const WordList words(contextWords());
  return words;
}

// Buffers kept by each thread between calls, so that a call on a text of
// ordinary size allocates nothing; given back after a large text, so that
// no thread holds on to much.
struct Scratch {
  std::string lowers;
  std::vector<TextWord> words;
  std::vector<std::size_t> firsts;
  void trim() {
    if (lowers.capacity() > (64u << 10)) std::string().swap(lowers);
    if (words.capacity() > 4096) std::vector<TextWord>().swap(words);
    if (firsts.capacity() > 4096) std::vector<std::size_t>().swap(firsts);
  }
};

class PersonDetector final : public Detector {
 public:
  void Detect(const Scan& scan, std::vector<Span>& spans) const override {
    const std::string_view text = scan.text;
    if (!std::memchr(text.data(), 0xD0, text.size()) && !std::memchr(text.data(), 0xD1, text.size())) return;
    thread_local Scratch scratch;
    std::string& lowers = scratch.lowers;
    std::vector<TextWord>& words = scratch.words;
    std::vector<std::size_t>& firsts = scratch.firsts;
    words.clear();
    firsts.clear();
    const NameIndex& names = nameIndex();
    // Every name holds exactly one first name, so only the words up to two
    // places before and after one can start or join a name: the others are
    // only split off and, where their letters and length allow no name,
    // never hashed.
    eachWord(text, lowers, [&](std::size_t s, std::size_t e, std::size_t lowerStart, std::size_t size, bool upper) {
      const auto* l = reinterpret_cast<const unsigned char*>(lowers.data() + lowerStart);
      const bool first =
          names.mayHold(NameIndex::letterIndex(l[0], l[1]), NameIndex::letterIndex(l[size - 2], l[size - 1]), size) &&
          names.contains(std::string_view(lowers.data() + lowerStart, size));
      if (first) firsts.push_back(words.size());
      words.push_back(TextWord{s, e, lowerStart, size, upper, first});
    });
    if (words.size() >= 2 && !firsts.empty()) walk(text, lowers, words, firsts, spans);
    scratch.trim();
  }

 private:
  // The walk over the words, from left to right: a name found at word i
  // takes its n words and the walk goes on after them; a position with no
  // first name among the three words from it starts no name and is passed.
  static void walk(std::string_view text, std::string_view lowers, std::vector<TextWord>& words,
                   const std::vector<std::size_t>& firsts, std::vector<Span>& spans) {
    const auto& context = contextWordList();
    std::string before;  // the lower-cased text before a name
    const std::size_t count = words.size();
    std::size_t next = 0;  // the walk's position
    for (std::size_t f : firsts) {
      std::size_t i = std::max<std::size_t>(next, f >= 2 ? f - 2 : 0);
      for (; i <= f; ++i) {
        for (std::size_t k = i; k < std::min(i + 3, count); ++k) classified(words[k], lowers);
        const std::size_t n = matchWords(text, words, i);
        if (n == 0) continue;
        const std::size_t start = words[i].s;
        const std::size_t end = words[i + n - 1].e;
        i += n - 1;  // the loop's step adds the last one
        lookbackInto(text, start, 28, before);
        if (!context.foundIn(before)) spans.push_back(Span{start, end, kPerson, kPrioPerson});
      }
      next = std::max(next, i);
    }
  }

  // Works out the classes after the first-name one, once per word.
  static void classified(TextWord& w, std::string_view lowers) {
    if (w.classified) return;
    w.classified = true;
    if (w.first) return;
    const std::string_view lower = lowers.substr(w.lowerStart, w.lowerSize);
    w.patr = isPatronymic(lower);
    w.sur = !w.patr && isSurname(lower);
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

WordSet buildFirstNames() {
  WordSet set;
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

const WordSet& firstNames() {
  static const WordSet names = buildFirstNames();
  return names;
}

std::vector<Word> cyrWords(std::string_view text) {
  std::string lowers;
  std::vector<Word> words;
  eachWord(text, lowers, [&](std::size_t s, std::size_t e, std::size_t lowerStart, std::size_t size, bool upper) {
    Word w;
    w.s = s;
    w.e = e;
    w.lower = lowers.substr(lowerStart, size);
    w.upper = upper;
    words.push_back(std::move(w));
  });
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
  if (!mayBePatronymic(word)) return false;
  if (!base::atLeastRunes(word, 5)) return false;
  if (patronymicStem(word, false)) return true;
  for (std::string_view e : patronymicCaseEndings()) {
    if (endsWith(word, e) && patronymicStem(word.substr(0, word.size() - e.size()), true)) return true;
  }
  return false;
}

bool isSurname(std::string_view word) {
  // The endings first: they turn most words away at once.
  return surnameEnding(word) && !inList(word, neverSurnames()) && base::atLeastRunes(word, 4);
}

bool adjacent(std::string_view text, const Word& word, const Word& next) {
  return spacesBetween(text, word.e, next.s);
}

std::size_t matchName(std::string_view text, const std::vector<Word>& words, std::size_t i) {
  return matchWords(text, words, i);
}

}  // namespace person

std::shared_ptr<const Detector> personDetector() {
  // Builds the name set now rather than on the first masking call.
  person::nameIndex();
  return std::make_shared<const person::PersonDetector>();
}

}  // namespace kelvo::mask
