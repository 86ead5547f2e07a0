// Detectors of identifiers with a fixed shape: e-mail, phone, INN, SNILS,
// payment card and passport numbers.
#include <algorithm>
#include <array>

#include "base/strings.h"
#include "mask/reference/detectors.h"

namespace kelvo::mask::reference {
namespace {

// RE2's \s is ASCII only; numbers are often typed with a no-break or thin
// space, so white space means Unicode White_Space here.
constexpr char kWhiteSpace[] =
    R"(\x{9}-\x{D}\x{20}\x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})";

const RE2& emailRe() {
  static const RE2 re(R"([A-Za-z0-9._%+\-]+@[A-Za-z0-9\-]+(?:\.[A-Za-z0-9\-]+)*\.[A-Za-z]{2,24})", RE2::Quiet);
  return re;
}

const RE2& phoneRuRe() {
  static const std::string sep = std::string("[") + kWhiteSpace + R"(\-\.]?)";
  static const RE2 re(R"((?:\+7|8|7))" + sep + R"(\(?\d{3}\)?)" + sep + R"(\d{3})" + sep + R"(\d{2})" + sep +
                          R"(\d{2})",
                      RE2::Quiet);
  return re;
}

const RE2& phoneIntlRe() {
  static const std::string sep = std::string("[") + kWhiteSpace + R"(\-\.]?)";
  static const RE2 re(R"(\+(?:[1-9]\d{0,2}))" + sep + R"(\(?\d{2,4}\)?(?:)" + sep + R"(\d{2,4}){2,4})",
                      RE2::Quiet);
  return re;
}

const RE2& innRe() {
  static const RE2 re(R"(\d{12}|\d{10})", RE2::Quiet);
  return re;
}

const RE2& snilsRe() {
  static const RE2 re(R"(\d{3}[\- ]?\d{3}[\- ]?\d{3}[\- ]?\d{2})", RE2::Quiet);
  return re;
}

const RE2& cardRe() {
  static const RE2 re(R"(\d{4}(?:[ \-]?\d{4}){2}[ \-]?\d{4}(?:[ \-]?\d{1,3})?)", RE2::Quiet);
  return re;
}

const RE2& passportRe() {
  static const std::string ws = std::string("[") + kWhiteSpace + "]?";
  static const RE2 re(R"(\d{2})" + ws + R"(\d{2})" + ws + "(?:№" + ws + R"()?\d{6})", RE2::Quiet);
  return re;
}

const std::vector<std::string>& phoneWords() {
  static const std::vector<std::string> w = {"тел",      "phone",   "моб",     "сотов", "номер",  "звон",
                                             "whatsapp", "telegram", "контакт", "call",  "mobile", "tel:"};
  return w;
}

const std::vector<std::string>& innWords() {
  static const std::vector<std::string> w = {"инн", "inn", "налог", "taxpayer"};
  return w;
}

const std::vector<std::string>& snilsWords() {
  static const std::vector<std::string> w = {"снилс", "snils", "страхов"};
  return w;
}

const std::vector<std::string>& cardWords() {
  static const std::vector<std::string> w = {"карт", "card", "visa", "mastercard", "мир", "pan", "счёт", "счет"};
  return w;
}

const std::vector<std::string>& passportWords() {
  static const std::vector<std::string> w = {"паспорт", "passport", "серия", "серии", "серию"};
  return w;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool allDigits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), isDigit); }

std::string digitsOf(std::string_view s) {
  std::string out;
  std::copy_if(s.begin(), s.end(), std::back_inserter(out), isDigit);
  return out;
}

std::string_view slice(std::string_view text, const Range& r) { return text.substr(r.start, r.end - r.start); }

// Whether the candidate has something before it that names it.
bool keywordBefore(std::string_view text, std::size_t pos, std::size_t n, const std::vector<std::string>& words) {
  return containsAny(lookback(text, pos, n), words);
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
    for (const Match& m : findIn(emailRe(), text, windows(text.size(), ats, 64, 256))) {
      const Range r = m.groups[0];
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
    for (const Match& m : findIn(phoneRuRe(), text, scan.digitRegions)) {
      const Range r = m.groups[0];
      if (!bounded(text, r.start, r.end)) continue;
      // Besides a leading "+", the expression lets only separators (white
      // space, "-", ".", brackets) be non-digits: a bare run of eleven
      // digits could be anything and needs a keyword.
      const std::string_view s = slice(text, r);
      const bool written = s.front() == '+' || !allDigits(s);
      if (!written && !keywordBefore(text, r.start, 40, phoneWords())) continue;
      spans.push_back({r.start, r.end, kPhone, kPrioPhoneRu});
    }
    for (const Match& m : findIn(phoneIntlRe(), text, scan.digitRegions)) {
      const Range r = m.groups[0];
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
    for (const Match& m : findIn(innRe(), text, scan.digitRegions)) {
      const Range r = m.groups[0];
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
    for (const Match& m : findIn(snilsRe(), text, scan.digitRegions)) {
      const Range r = m.groups[0];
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
    for (const Match& m : findIn(cardRe(), text, scan.digitRegions)) {
      const Range r = m.groups[0];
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
    for (const Match& m : findIn(passportRe(), text, scan.digitRegions)) {
      const Range r = m.groups[0];
      if (!bounded(text, r.start, r.end) || digitsOf(slice(text, r)).size() != 10) continue;
      if (!keywordBefore(text, r.start, 40, passportWords())) continue;
      spans.push_back({r.start, r.end, kPassport, kPrioPassport});
    }
  }
};

}  // namespace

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

}  // namespace kelvo::mask::reference
