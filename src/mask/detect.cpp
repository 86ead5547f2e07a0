// Detectors of identifiers with a fixed shape: e-mail, phone, INN, SNILS,
// payment card and passport numbers.
#include <algorithm>
#include <array>

#include "base/strings.h"
#include "mask/detectors.h"

namespace kelvo::mask {
namespace {

constexpr std::size_t npos = std::string_view::npos;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The numbers have fixed shapes, matched here by hand rather than by regular
// expressions: a regular-expression call costs more than the whole check on
// the short digit regions they run in. Each matcher gives the end of the
// match that starts exactly at s, or npos, choosing among alternatives as a
// backtracking matcher with greedy quantifiers (and so RE2's leftmost-first
// semantics) would. In the shapes below, \s is Unicode White_Space: numbers
// are often typed with a no-break or thin space.

// Whether p[i, i+n) are n digits.
bool digitsAt(std::string_view p, std::size_t i, std::size_t n) {
  if (i > p.size() || p.size() - i < n) return false;
  for (std::size_t k = 0; k < n; ++k) {
    if (!isDigit(p[i + k])) return false;
  }
  return true;
}

// The length of the Unicode White_Space character at p[i], or 0.
std::size_t whiteSpaceAt(std::string_view p, std::size_t i) {
  if (i >= p.size()) return 0;
  const auto c = static_cast<unsigned char>(p[i]);
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return 1;
  if (c < 0xC2) return 0;
  const std::string_view rest = p.substr(i + 1);
  const auto b1 = rest.size() > 0 ? static_cast<unsigned char>(rest[0]) : 0;
  const auto b2 = rest.size() > 1 ? static_cast<unsigned char>(rest[1]) : 0;
  if (c == 0xC2) return b1 == 0x85 || b1 == 0xA0 ? 2 : 0;   // U+0085, U+00A0
  if (c == 0xE1) return b1 == 0x9A && b2 == 0x80 ? 3 : 0;   // U+1680
  if (c == 0xE3) return b1 == 0x80 && b2 == 0x80 ? 3 : 0;   // U+3000
  if (c != 0xE2) return 0;
  if (b1 == 0x80) return (b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF ? 3 : 0;
  return b1 == 0x81 && b2 == 0x9F ? 3 : 0;  // U+205F
}

// [\s\-.]? of the phone shapes, taken when there: what follows it never
// begins with one.
std::size_t phoneSep(std::string_view p, std::size_t i) {
  if (i < p.size() && (p[i] == '-' || p[i] == '.')) return i + 1;
  return i + whiteSpaceAt(p, i);
}

// c? where what follows never begins with c.
std::size_t optional(std::string_view p, std::size_t i, char c) { return i < p.size() && p[i] == c ? i + 1 : i; }

// \d{12}|\d{10}
std::size_t innAt(std::string_view p, std::size_t s) {
  if (digitsAt(p, s, 12)) return s + 12;
  return digitsAt(p, s, 10) ? s + 10 : npos;
}

// \d{3}[- ]?\d{3}[- ]?\d{3}[- ]?\d{2}
std::size_t snilsAt(std::string_view p, std::size_t s) {
  std::size_t i = s;
  for (std::size_t n : {3, 3, 3}) {
    if (!digitsAt(p, i, n)) return npos;
    i += n;
    if (i < p.size() && (p[i] == '-' || p[i] == ' ')) ++i;
  }
  return digitsAt(p, i, 2) ? i + 2 : npos;
}

// \d{4}(?:[ -]?\d{4}){2}[ -]?\d{4}(?:[ -]?\d{1,3})?
std::size_t cardAt(std::string_view p, std::size_t s) {
  if (!digitsAt(p, s, 4)) return npos;
  std::size_t i = s + 4;
  auto sep = [&](std::size_t at) { return at < p.size() && (p[at] == ' ' || p[at] == '-') ? at + 1 : at; };
  for (int group = 0; group < 3; ++group) {
    const std::size_t j = sep(i);
    if (!digitsAt(p, j, 4)) return npos;
    i = j + 4;
  }
  std::size_t j = sep(i), tail = 0;
  while (tail < 3 && digitsAt(p, j + tail, 1)) ++tail;
  return tail > 0 ? j + tail : i;
}

// \d{2}\s?\d{2}\s?(?:№\s?)?\d{6}
std::size_t passportAt(std::string_view p, std::size_t s) {
  if (!digitsAt(p, s, 2)) return npos;
  std::size_t i = s + 2;
  i += whiteSpaceAt(p, i);
  if (!digitsAt(p, i, 2)) return npos;
  i += 2;
  i += whiteSpaceAt(p, i);
  if (p.substr(i).starts_with("№")) {
    i += std::string_view("№").size();
    i += whiteSpaceAt(p, i);
  }
  return digitsAt(p, i, 6) ? i + 6 : npos;
}

// (?:\+7|8|7)[\s\-.]?\(?\d{3}\)?[\s\-.]?\d{3}[\s\-.]?\d{2}[\s\-.]?\d{2}
std::size_t phoneRuAt(std::string_view p, std::size_t s) {
  std::size_t i = s;
  if (p.substr(i).starts_with("+7")) {
    i += 2;
  } else if (p[i] == '8' || p[i] == '7') {
    i += 1;
  } else {
    return npos;
  }
  i = optional(p, phoneSep(p, i), '(');
  if (!digitsAt(p, i, 3)) return npos;
  i = phoneSep(p, optional(p, i + 3, ')'));
  for (std::size_t n : {3, 2}) {
    if (!digitsAt(p, i, n)) return npos;
    i = phoneSep(p, i + n);
  }
  return digitsAt(p, i, 2) ? i + 2 : npos;
}

// The choices of c? in the order a greedy matcher tries them.
std::array<std::size_t, 2> takeOrSkip(std::size_t i, std::size_t taken) { return {taken, i}; }

// (?:[\s\-.]?\d{2,4}){2,4} from its count'th repetition on, greedily.
std::size_t phoneGroupsAt(std::string_view p, std::size_t i, int count) {
  if (count < 4) {
    const std::size_t sep = phoneSep(p, i);
    for (std::size_t a : takeOrSkip(i, sep)) {
      for (std::size_t d = 4; d >= 2; --d) {
        if (!digitsAt(p, a, d)) continue;
        if (std::size_t e = phoneGroupsAt(p, a + d, count + 1); e != npos) return e;
      }
      if (sep == i) break;
    }
  }
  return count >= 2 ? i : npos;
}

// \+[1-9]\d{0,2}[\s\-.]?\(?\d{2,4}\)?(?:[\s\-.]?\d{2,4}){2,4}, the one shape
// whose greedy parts may have to give digits back.
std::size_t phoneIntlAt(std::string_view p, std::size_t s) {
  if (p[s] != '+' || s + 1 >= p.size() || p[s + 1] < '1' || p[s + 1] > '9') return npos;
  for (std::size_t k = 3; k-- > 0;) {
    if (!digitsAt(p, s + 2, k)) continue;
    const std::size_t i = s + 2 + k;
    const std::size_t sep = phoneSep(p, i);
    for (std::size_t a : takeOrSkip(i, sep)) {
      const std::size_t open = optional(p, a, '(');
      for (std::size_t b : takeOrSkip(a, open)) {
        for (std::size_t d = 4; d >= 2; --d) {
          if (!digitsAt(p, b, d)) continue;
          const std::size_t close = optional(p, b + d, ')');
          for (std::size_t c : takeOrSkip(b + d, close)) {
            if (std::size_t e = phoneGroupsAt(p, c, 0); e != npos) return e;
            if (close == b + d) break;
          }
        }
        if (open == a) break;
      }
      if (sep == i) break;
    }
  }
  return npos;
}

// Every non-overlapping leftmost match of a shape inside each range, as
// findIn gives them for a regular expression.
template <typename At>
std::vector<Range> findShapes(At at, std::string_view text, const std::vector<Range>& ranges) {
  std::vector<Range> out;
  bool haveLast = false;
  std::size_t lastStart = 0;
  for (const Range& r : ranges) {
    if (r.start >= r.end || r.end > text.size()) continue;
    const std::string_view piece = text.substr(r.start, r.end - r.start);
    std::size_t pos = 0;
    while (pos < piece.size()) {
      std::size_t ms = pos, me = npos;
      for (; ms < piece.size(); ++ms) {
        if ((me = at(piece, ms)) != npos) break;
      }
      if (me == npos) break;
      pos = me;  // no shape matches empty text
      const std::size_t absStart = r.start + ms;
      if (haveLast && absStart <= lastStart) continue;
      out.push_back({absStart, r.start + me});
      haveLast = true;
      lastStart = absStart;
    }
  }
  return out;
}

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// [A-Za-z0-9\-]
bool isDomainChar(char c) { return isLetter(c) || isDigit(c) || c == '-'; }
// [A-Za-z0-9._%+\-]
bool isLocalChar(char c) { return isDomainChar(c) || c == '.' || c == '_' || c == '%' || c == '+'; }

// The end of [A-Za-z0-9\-]+(?:\.[A-Za-z0-9\-]+)*\.[A-Za-z]{2,24} starting at
// p[i], or npos. Each run of domain characters is taken whole (what follows
// it must be a dot, which none of them is), so the repetition can only give
// back whole labels: the match ends in the last label after the first that
// begins with two letters, at most 24 of them.
std::size_t emailDomainAt(std::string_view p, std::size_t i) {
  std::size_t end = npos;
  for (std::size_t k = i, labels = 0;; ++labels) {
    const std::size_t from = k;
    while (k < p.size() && isDomainChar(p[k])) ++k;
    if (k == from) break;
    if (labels > 0) {
      std::size_t letters = from;
      while (letters < k && letters - from < 24 && isLetter(p[letters])) ++letters;
      if (letters - from >= 2) end = letters;
    }
    if (k + 1 >= p.size() || p[k] != '.') break;
    ++k;
  }
  return end;
}

// Every non-overlapping leftmost match of the e-mail expression
// [A-Za-z0-9._%+\-]+@ followed by its domain (above) inside each range, as
// findIn gives them. The local part is the whole run of its characters
// before an "@", since "@" is not one of them; runs before different "@"s
// never touch, so the first "@" whose domain matches gives the leftmost
// match.
std::vector<Range> findEmails(std::string_view text, const std::vector<Range>& ranges) {
  std::vector<Range> out;
  bool haveLast = false;
  std::size_t lastStart = 0;
  for (const Range& r : ranges) {
    if (r.start >= r.end || r.end > text.size()) continue;
    const std::string_view piece = text.substr(r.start, r.end - r.start);
    std::size_t pos = 0;
    for (std::size_t at = piece.find('@', pos); at != npos; at = piece.find('@', std::max(at + 1, pos))) {
      std::size_t start = at;
      while (start > pos && isLocalChar(piece[start - 1])) --start;
      if (start == at) continue;
      const std::size_t end = emailDomainAt(piece, at + 1);
      if (end == npos) continue;
      pos = end;
      const std::size_t absStart = r.start + start;
      if (haveLast && absStart <= lastStart) continue;
      out.push_back({absStart, r.start + end});
      haveLast = true;
      lastStart = absStart;
    }
  }
  return out;
}

const WordList& phoneWords() {
  static const WordList w = {"тел",      "phone",    "моб",     "сотов", "номер",  "звон",
                             "whatsapp", "telegram", "контакт", "call",  "mobile", "tel:"};
  return w;
}

const WordList& innWords() {
  static const WordList w = {"инн", "inn", "налог", "taxpayer"};
  return w;
}

const WordList& snilsWords() {
  static const WordList w = {"снилс", "snils", "страхов"};
  return w;
}

const WordList& cardWords() {
  static const WordList w = {"карт", "card", "visa", "mastercard", "мир", "pan", "счёт", "счет"};
  return w;
}

const WordList& passportWords() {
  static const WordList w = {"паспорт", "passport", "серия", "серии", "серию"};
  return w;
}

bool allDigits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), isDigit); }

std::string digitsOf(std::string_view s) {
  std::string out;
  std::copy_if(s.begin(), s.end(), std::back_inserter(out), isDigit);
  return out;
}

std::string_view slice(std::string_view text, const Range& r) { return text.substr(r.start, r.end - r.start); }

// Whether the candidate has something before it that names it.
bool keywordBefore(std::string_view text, std::size_t pos, std::size_t n, const WordList& words) {
  thread_local std::string before;
  lookbackInto(text, pos, n, before);
  return words.foundIn(before);
}

bool ignoredLocal(std::string_view local) {
  static const std::array<std::string_view, 14> kLocals = {
      "noreply", "no-reply", "donotreply", "example", "test",  "user",       "git",
      "root",    "admin",    "support",    "info",    "hello", "postmaster", "mailer-daemon"};
  return local.size() < 2 || std::find(kLocals.begin(), kLocals.end(), local) != kLocals.end();
}

bool ignoredDomain(std::string_view domain) {
  static const std::array<std::string_view, 6> kDomains = {
      "example.com", "example.org", "example.net", "users.noreply.github.com", "anthropic.com", "localhost"};
  return std::any_of(kDomains.begin(), kDomains.end(), [&](std::string_view d) {
    if (domain == d) return true;
    return domain.size() > d.size() && domain.ends_with(d) && domain[domain.size() - d.size() - 1] == '.';
  });
}

// The weighted-sum check digit of the taxpayer number.
int innCheck(std::string_view digits, const std::vector<int>& weights) {
  int sum = 0;
  for (std::size_t i = 0; i < weights.size(); ++i) sum += (digits[i] - '0') * weights[i];
  return sum % 11 % 10;
}

class EmailDetector final : public Detector {
 public:
  void Detect(const Scan& scan, std::vector<Span>& spans) const override {
    const std::string_view text = scan.text;
    const auto ats = indexAll(text, "@");
    if (ats.empty()) return;
    for (const Range& r : findShape(Shape::Email, text, windows(text.size(), ats, 64, 256))) {
      const std::string lower = base::toLowerASCII(slice(text, r));
      const std::size_t at = lower.find('@');
      const std::string_view local = std::string_view(lower).substr(0, at);
      const std::string_view domain = std::string_view(lower).substr(at + 1);
      if (ignoredDomain(domain) || ignoredLocal(local) || !bounded(text, r.start, r.end)) continue;
      spans.push_back({r.start, r.end, kEmail, kPrioEmail});
    }
  }
};

class PhoneDetector final : public Detector {
 public:
  void Detect(const Scan& scan, std::vector<Span>& spans) const override {
    const std::string_view text = scan.text;
    for (const Range& r : findShape(Shape::PhoneRu, text, scan.digitRegions)) {
      if (!bounded(text, r.start, r.end)) continue;
      // Besides a leading "+", the expression lets only separators (white
      // space, "-", ".", brackets) be non-digits: a bare run of eleven
      // digits could be anything and needs a keyword.
      const std::string_view s = slice(text, r);
      const bool written = s.front() == '+' || !allDigits(s);
      if (!written && !keywordBefore(text, r.start, 40, phoneWords())) continue;
      spans.push_back({r.start, r.end, kPhone, kPrioPhoneRu});
    }
    for (const Range& r : findShape(Shape::PhoneIntl, text, scan.digitRegions)) {
      if (!bounded(text, r.start, r.end)) continue;
      const std::size_t n = digitsOf(slice(text, r)).size();
      if (n < 10 || n > 15) continue;
      spans.push_back({r.start, r.end, kPhone, kPrioPhoneIntl});
    }
  }
};

class InnDetector final : public Detector {
 public:
  void Detect(const Scan& scan, std::vector<Span>& spans) const override {
    const std::string_view text = scan.text;
    for (const Range& r : findShape(Shape::Inn, text, scan.digitRegions)) {
      if (!bounded(text, r.start, r.end) || !innValid(slice(text, r))) continue;
      if (!keywordBefore(text, r.start, 24, innWords())) continue;
      spans.push_back({r.start, r.end, kInn, kPrioInn});
    }
  }
};

class SnilsDetector final : public Detector {
 public:
  void Detect(const Scan& scan, std::vector<Span>& spans) const override {
    const std::string_view text = scan.text;
    for (const Range& r : findShape(Shape::Snils, text, scan.digitRegions)) {
      if (!bounded(text, r.start, r.end)) continue;
      const std::string_view s = slice(text, r);
      if (!snilsValid(digitsOf(s))) continue;
      // The usual written form (123-456-789 01) is distinctive enough alone.
      const bool usual = std::count(s.begin(), s.end(), '-') == 2 && std::count(s.begin(), s.end(), ' ') == 1;
      if (!usual && !keywordBefore(text, r.start, 24, snilsWords())) continue;
      spans.push_back({r.start, r.end, kSnils, kPrioSnils});
    }
  }
};

class CardDetector final : public Detector {
 public:
  void Detect(const Scan& scan, std::vector<Span>& spans) const override {
    const std::string_view text = scan.text;
    for (const Range& r : findShape(Shape::Card, text, scan.digitRegions)) {
      if (!bounded(text, r.start, r.end)) continue;
      const std::string_view s = slice(text, r);
      const std::string digits = digitsOf(s);
      if (digits.size() < 13 || digits.size() > 19 || !luhnValid(digits)) continue;
      const bool grouped = s.find_first_of(" -") != std::string_view::npos;
      if (!grouped && !keywordBefore(text, r.start, 30, cardWords())) continue;
      spans.push_back({r.start, r.end, kCard, kPrioCard});
    }
  }
};

class PassportDetector final : public Detector {
 public:
  void Detect(const Scan& scan, std::vector<Span>& spans) const override {
    const std::string_view text = scan.text;
    for (const Range& r : findShape(Shape::Passport, text, scan.digitRegions)) {
      if (!bounded(text, r.start, r.end) || digitsOf(slice(text, r)).size() != 10) continue;
      if (!keywordBefore(text, r.start, 40, passportWords())) continue;
      spans.push_back({r.start, r.end, kPassport, kPrioPassport});
    }
  }
};

}  // namespace

std::vector<Range> findShape(Shape shape, std::string_view text, const std::vector<Range>& ranges) {
  switch (shape) {
    case Shape::Inn: return findShapes(innAt, text, ranges);
    case Shape::Snils: return findShapes(snilsAt, text, ranges);
    case Shape::Card: return findShapes(cardAt, text, ranges);
    case Shape::Passport: return findShapes(passportAt, text, ranges);
    case Shape::PhoneRu: return findShapes(phoneRuAt, text, ranges);
    case Shape::PhoneIntl: return findShapes(phoneIntlAt, text, ranges);
    case Shape::Email: return findEmails(text, ranges);
  }
  return {};
}

bool innValid(std::string_view digits) {
  if (!allDigits(digits)) return false;
  if (digits.size() == 10) return innCheck(digits, {2, 4, 10, 3, 5, 9, 4, 6, 8}) == digits[9] - '0';
  if (digits.size() == 12) {
    return innCheck(digits, {7, 2, 4, 10, 3, 5, 9, 4, 6, 8}) == digits[10] - '0' &&
           innCheck(digits, {3, 7, 2, 4, 10, 3, 5, 9, 4, 6, 8}) == digits[11] - '0';
  }
  return false;
}

bool snilsValid(std::string_view digits) {
  if (digits.size() != 11 || !allDigits(digits)) return false;
  int s = 0;
  for (int i = 0; i < 9; ++i) s += (digits[static_cast<std::size_t>(i)] - '0') * (9 - i);
  int control = 0;
  if (s < 100) {
    control = s;
  } else if (s > 101) {
    control = s % 101;
    if (control == 100) control = 0;
  }
  return control == (digits[9] - '0') * 10 + (digits[10] - '0');
}

bool luhnValid(std::string_view digits) {
  if (!allDigits(digits)) return false;
  int total = 0;
  bool twice = false;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it, twice = !twice) {
    int d = *it - '0';
    if (twice) {
      d *= 2;
      if (d > 9) d -= 9;
    }
    total += d;
  }
  return total % 10 == 0;
}

std::shared_ptr<const Detector> emailDetector() { return std::make_shared<const EmailDetector>(); }
std::shared_ptr<const Detector> phoneDetector() { return std::make_shared<const PhoneDetector>(); }
std::shared_ptr<const Detector> innDetector() { return std::make_shared<const InnDetector>(); }
std::shared_ptr<const Detector> snilsDetector() { return std::make_shared<const SnilsDetector>(); }
std::shared_ptr<const Detector> cardDetector() { return std::make_shared<const CardDetector>(); }
std::shared_ptr<const Detector> passportDetector() { return std::make_shared<const PassportDetector>(); }

}  // namespace kelvo::mask
