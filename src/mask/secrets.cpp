// Secret detector: vendor tokens found by their fixed prefixes, and
// high-entropy values written after a word such as password or token.
#include <algorithm>
#include <array>
#include <bitset>
#include <cmath>
#include <cstring>
#include <memory>
#include <re2/re2.h>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "mask/detectors.h"

namespace kelvo::mask {

namespace {

constexpr std::size_t npos = std::string_view::npos;

// back: bytes before a literal's start where the token may begin (0: the
// token begins with the literal); window: bytes after the literal's start
// within which it must end; next: when the expression fixes the byte right
// after the literal, the bytes it may be.
struct PrefixRow {
  const char* literal;
  std::size_t back;
  std::size_t window;
  const char* expr;
  const char* next = nullptr;
};

// Literals and prefixes follow the vendors' published token formats.
const std::array<PrefixRow, 17> kPrefixRows{{
    // Anthropic API and admin keys: sk-ant-api03-…, sk-ant-admin01-….
    {"sk-ant-", 0, 300, "sk-ant-[A-Za-z0-9_-]{20,}"},
    // OpenAI: legacy sk-, project sk-proj-, service-account sk-svcacct-,
    // admin sk-admin-.
    {"sk-", 0, 300, "sk-(?:proj-|svcacct-|admin-)?[A-Za-z0-9_-]{32,}"},
    // GitHub classic: ghp_ personal, gho_ OAuth, ghu_ user-to-server,
    // ghs_ server-to-server, ghr_ refresh.
    {"gh", 0, 120, "gh[pousr]_[A-Za-z0-9]{36,}", "pousr"},
    // GitHub fine-grained personal access token.
    {"github_pat_", 0, 200, "github_pat_[A-Za-z0-9_]{60,}"},
    // GitLab personal access token.
    {"glpat-", 0, 120, "glpat-[A-Za-z0-9_-]{20,}"},
    // Slack: xoxb- bot, xoxp- user, xoxa- workspace app, xoxr- refresh,
    // xoxs- session.
    {"xox", 0, 200, "xox[bpars]-[A-Za-z0-9-]{10,}", "bpars"},
    // AWS long-term access key ID.
    {"AKIA", 0, 24, "AKIA[0-9A-Z]{16}"},
    // Google Cloud / Maps API key.
    {"AIza", 0, 48, "AIza[0-9A-Za-z_-]{35}"},
    // Telegram bot token: bot id, colon, then the secret part, which
    // BotFather issues starting with AA; the id lies before the literal.
    {":AA", 12, 40, "[0-9]{8,10}:AA[0-9A-Za-z_-]{33}"},
    // Sentry: sntrys_ organization auth token, sntryu_ user auth token.
    {"sntry", 0, 300, "sntry[su]_[A-Za-z0-9+/=_-]{40,}", "su"},
    // Grafana service-account token; the tail is a CRC32 in hex.
    {"glsa_", 0, 60, "glsa_[A-Za-z0-9]{32}_[0-9A-Fa-f]{8}"},
    // Stripe live secret (sk_live_) and restricted (rk_live_) keys; the
    // literal starts one byte into the prefix, hence back.
    {"k_live", 3, 120, "[sr]k_live_[A-Za-z0-9]{20,}"},
    // JSON Web Token: header and payload are JSON objects starting {"<letter>,
    // which base64url encodes as eyJ.
    {"eyJ", 0, 4096, R"(eyJ[A-Za-z0-9_-]{10,}\.eyJ[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{20,})"},
    // PEM private key: PKCS#8, RSA, EC, DSA, OPENSSH, ENCRYPTED ….
    {"-----BEGIN", 0, 16384,
     R"(-----BEGIN (?:[A-Z]+ )*PRIVATE KEY-----[\s\S]{20,}?-----END (?:[A-Z]+ )*PRIVATE KEY-----)"},
    // Yandex OAuth token.
    {"y0_", 0, 200, "y0_[A-Za-z0-9_-]{40,}"},
    // Our own agent token.
    {"kel_", 0, 60, "kel_[a-f0-9]{48}"},
    // VK ID access token.
    {"vk1.a.", 0, 400, R"(vk1\.a\.[A-Za-z0-9_-]{60,})"},
}};

// The Cyrillic word is listed in its three usual case forms because the
// automaton folds ASCII letters only.
const std::vector<std::string> kKeywords = {
    "password", "passwd",     "pwd",         "secret", "token",  "api_key", "api-key", "apikey",
    "access_key", "access-key", "private_key", "bearer", "пароль", "Пароль", "ПАРОЛЬ",
};

// How far after a keyword its value may reach.
constexpr std::size_t kKeywordReach = 160;

const WordList kDummyMarkers = {
    "xxxx", "your_", "your-", "example", "changeme", "placeholder", "redacted", "env.", "process.", "${", "{{",
};

std::unique_ptr<RE2> compile(const std::string& expr) {
  auto re = std::make_unique<RE2>(expr, RE2::Quiet);
  if (!re->ok()) throw std::logic_error("secret detector: bad expression " + expr + ": " + re->error());
  return re;
}

// Every literal of both lists, found in one pass: a bitmap of the byte pairs
// that can begin one (every case of the keywords' ASCII letters) turns most
// positions away after one test, and the literals of a marked pair are then
// compared in full. Overlapping occurrences are all found, like an
// automaton's overlapping walk.
class LiteralScanner {
 public:
  LiteralScanner() {
    for (std::size_t r = 0; r < kPrefixRows.size(); ++r) add(kPrefixRows[r].literal, static_cast<int>(r), false);
    for (const auto& k : kKeywords) add(k, -1, true);
  }

  // Calls row(r, start) for each occurrence of prefix literal r, in order of
  // start, and keyword(start, end) for each keyword occurrence.
  template <typename Row, typename Keyword>
  void scan(std::string_view text, Row&& row, Keyword&& keyword) const {
    for (std::size_t i : marked(text)) {
      for (std::uint8_t id : byFirst_[static_cast<unsigned char>(text[i])]) {
        const Literal& l = literals_[id];
        if (matchesAt(text, i, l)) {
          if (l.row >= 0) {
            row(static_cast<std::size_t>(l.row), i);
          } else {
            keyword(i, i + l.text.size());
          }
        }
      }
    }
  }

 private:
  struct Literal {
    std::string text;
    int row;  // prefix row, or -1 for a keyword
    bool fold;
  };

  // The positions whose byte pair is marked: a tight loop over locals, the
  // literals are compared afterwards.
  std::vector<std::size_t> marked(std::string_view text) const {
    std::vector<std::size_t> out;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::uint64_t* bits = bits_.data();
    const std::size_t n = text.size();
    auto marked = [&](std::size_t i) -> std::uint64_t {
      const std::uint32_t pair = p[i] | static_cast<std::uint32_t>(p[i + 1]) << 8;
      return (bits[pair >> 6] >> (pair & 63)) & 1;
    };
    // Four positions at a time with one branch: most blocks have no marked
    // pair, and the four look-ups are independent of one another.
    std::size_t i = 0;
    for (; i + 4 < n; i += 4) {
      if ((marked(i) | marked(i + 1) | marked(i + 2) | marked(i + 3)) == 0) continue;
      for (std::size_t k = i; k < i + 4; ++k) {
        if (marked(k)) out.push_back(k);
      }
    }
    for (; i + 1 < n; ++i) {
      if (marked(i)) out.push_back(i);
    }
    return out;
  }

  static char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

  static bool matchesAt(std::string_view text, std::size_t i, const Literal& l) {
    if (text.size() - i < l.text.size()) return false;
    if (!l.fold) return text.compare(i, l.text.size(), l.text) == 0;
    for (std::size_t k = 0; k < l.text.size(); ++k) {
      if (lower(text[i + k]) != lower(l.text[k])) return false;
    }
    return true;
  }

  void add(const std::string& text, int row, bool fold) {
    const auto id = static_cast<std::uint8_t>(literals_.size());
    literals_.push_back(Literal{text, row, fold});
    auto variants = [fold](char c) {
      std::string v(1, c);
      if (fold && lower(c) != c) v += lower(c);
      if (fold && c >= 'a' && c <= 'z') v += static_cast<char>(c - 'a' + 'A');
      return v;
    };
    for (char a : variants(text[0])) {
      byFirst_[static_cast<unsigned char>(a)].push_back(id);
      for (char b : variants(text[1])) {
        const std::uint32_t pair = static_cast<unsigned char>(a) | static_cast<unsigned char>(b) << 8;
        bits_[pair >> 6] |= 1ull << (pair & 63);
      }
    }
  }

  std::vector<Literal> literals_;
  // Literal numbers by a first byte they may begin with, in list order.
  std::array<std::vector<std::uint8_t>, 256> byFirst_;
  std::array<std::uint64_t, 65536 / 64> bits_{};
};

// The keyword expression, matched by hand (as a regular expression it took a
// quarter of the secret detector's time on text dense with keywords):
//
//   (?i)^(?:password|passwd|pwd|secret|token|api[_\-]?key|access[_\-]?key|
//        private[_\-]?key|bearer|пароль)[A-Za-z_\-]*["']?\s*(?:[:=]|=>)?\s*["']?
//        (?:bearer\s+)?([A-Za-z0-9_\-+/=.~]{16,})
//
// that is: the keyword with any tail (password_hash), an optional quote,
// separator and quote, an optional "bearer", then the candidate value as
// group 1. A backtracking matcher with greedy quantifiers (RE2's
// leftmost-first semantics) tries the choices in the order below and keeps
// the first that matches; the choices that failed from a position are
// remembered, so no input costs more than a few passes over the 160 bytes.
// \s is ASCII white space without the vertical tab, and (?i) lets both letter
// classes take U+017F and U+212A, which fold to s and k.
class KeywordMatcher {
 public:
  explicit KeywordMatcher(std::string_view s) : s_(s.substr(0, std::min(s.size(), kKeywordReach))) {}

  Range valueAfter(std::size_t keyword) {
    // The keyword alternatives exclude one another: the one found is the
    // one the expression takes. Its tail is taken whole, then given back a
    // character at a time.
    std::array<std::size_t, kKeywordReach + 1> tailEnds;
    std::size_t count = 0;
    std::size_t p = std::min(keyword, s_.size());
    tailEnds[count++] = p;
    while (const std::size_t w = tailChar(p)) tailEnds[count++] = p += w;
    while (count > 0) {
      if (at(kQuote1, tailEnds[--count])) return value_;
    }
    return {npos, npos};
  }

 private:
  enum State { kQuote1, kSpace1, kSeparator, kSpace2, kQuote2, kBearer, kValue, kStates };

  static bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
  static bool quote(char c) { return c == '"' || c == '\''; }
  static bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

  // The bytes of U+017F or U+212A at p, or 0.
  std::size_t foldedLetter(std::size_t p) const {
    const std::string_view rest = s_.substr(p);
    if (rest.starts_with("\xC5\xBF")) return 2;
    if (rest.starts_with("\xE2\x84\xAA")) return 3;
    return 0;
  }
  // The bytes of the [A-Za-z_\-] (or value class) character at p, or 0.
  std::size_t tailChar(std::size_t p) const {
    if (p >= s_.size()) return 0;
    const char c = s_[p];
    return letter(c) || c == '_' || c == '-' ? 1 : foldedLetter(p);
  }
  std::size_t valueChar(std::size_t p) const {
    if (p >= s_.size()) return 0;
    const char c = s_[p];
    if (letter(c) || (c >= '0' && c <= '9')) return 1;
    if (c == '_' || c == '-' || c == '+' || c == '/' || c == '=' || c == '.' || c == '~') return 1;
    return foldedLetter(p);
  }
  std::size_t spacesFrom(std::size_t p) const {
    while (p < s_.size() && space(s_[p])) ++p;
    return p;
  }
  bool isBearer(std::size_t p) const {
    if (s_.size() - p < 6) return false;
    for (std::size_t k = 0; k < 6; ++k) {
      char c = s_[p + k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != "bearer"[k]) return false;
    }
    return true;
  }

  bool at(State state, std::size_t p) {
    if (failed_[state][p]) return false;
    if (step(state, p)) return true;
    failed_[state][p] = true;
    return false;
  }

  bool step(State state, std::size_t p) {
    const std::size_t n = s_.size();
    switch (state) {
      case kQuote1:
      case kQuote2: {
        const State next = state == kQuote1 ? kSpace1 : kBearer;
        return (p < n && quote(s_[p]) && at(next, p + 1)) || at(next, p);
      }
      case kSpace1:
      case kSpace2: {
        const State next = state == kSpace1 ? kSeparator : kQuote2;
        // From a space whose successor failed already, only p itself is
        // left to try: the run to try from p + 1 ends where this one does.
        if (p < n && space(s_[p]) && failed_[state][p + 1]) return at(next, p);
        for (std::size_t q = spacesFrom(p) + 1; q-- > p;) {
          if (at(next, q)) return true;
        }
        return false;
      }
      case kSeparator:
        return (p < n && (s_[p] == ':' || s_[p] == '=') && at(kSpace2, p + 1)) ||
               (n - p >= 2 && s_[p] == '=' && s_[p + 1] == '>' && at(kSpace2, p + 2)) || at(kSpace2, p);
      case kBearer:
        if (isBearer(p)) {
          for (std::size_t q = spacesFrom(p + 6) + 1; q-- > p + 7;) {
            if (at(kValue, q)) return true;
          }
        }
        return at(kValue, p);
      case kValue: {
        std::size_t end = p, chars = 0;
        while (const std::size_t w = valueChar(end)) {
          end += w;
          ++chars;
        }
        if (chars < 16) return false;
        value_ = {p, end};
        return true;
      }
      case kStates:
        break;
    }
    return false;
  }

  std::string_view s_;
  std::array<std::bitset<kKeywordReach + 1>, kStates> failed_{};
  Range value_;
};

double entropy(std::string_view value) {
  if (value.empty()) return 0;
  std::array<std::size_t, 256> counts{};
  for (char c : value) ++counts[static_cast<unsigned char>(c)];
  const double n = static_cast<double>(value.size());
  double sum = 0;
  for (std::size_t c : counts) {
    if (c == 0) continue;
    const double p = static_cast<double>(c) / n;
    sum -= p * std::log2(p);
  }
  return sum;
}

class SecretDetector final : public Detector {
 public:
  SecretDetector() {
    for (const auto& row : kPrefixRows) rowRe_.push_back(compile(row.expr));
  }

  void Detect(const Scan& scan, std::vector<Span>& spans) const override {
    const std::string_view text = scan.text;

    std::array<std::vector<std::size_t>, kPrefixRows.size()> starts;
    std::vector<Range> keywords;
    literals_.scan(
        text, [&](std::size_t row, std::size_t start) { starts[row].push_back(start); },
        [&](std::size_t start, std::size_t end) { keywords.push_back({start, end}); });
    for (std::size_t i = 0; i < kPrefixRows.size(); ++i) {
      if (starts[i].empty()) continue;
      const auto ranges = windows(text.size(), starts[i], kPrefixRows[i].back, kPrefixRows[i].window);
      if (kPrefixRows[i].back == 0) {
        findAtStarts(kPrefixRows[i], *rowRe_[i], text, ranges, starts[i], spans);
        continue;
      }
      for (const auto& m : findIn(*rowRe_[i], text, ranges)) {
        spans.push_back(Span{m.groups[0].start, m.groups[0].end, kSecret, kPrioSecretVendor});
      }
    }

    // In the order of an automaton's walk: by end, the longer first.
    std::sort(keywords.begin(), keywords.end(), [](const Range& a, const Range& b) {
      return a.end != b.end ? a.end < b.end : a.start < b.start;
    });
    for (const Range& k : keywords) {
      const Range v = keywordValue(text.substr(k.start), k.end - k.start);
      if (v.start != npos && looksLikeSecret(text.substr(k.start + v.start, v.end - v.start))) {
        spans.push_back(Span{k.start + v.start, k.start + v.end, kSecret, kPrioSecretKeyword});
      }
    }
  }

 private:
  // Occurrences in one window past which it is searched through once.
  static constexpr std::size_t kMostAnchored = 8;

  // What findIn finds for a row whose tokens begin with its literal: every
  // match starts at an occurrence, so the expression is tried anchored at
  // each occurrence past the last match, up to its window's end, rather than
  // searched for through the window. An occurrence followed by a byte the
  // expression does not allow there is passed at once ("gh" alone is common
  // in English).
  static void findAtStarts(const PrefixRow& row, const RE2& re, std::string_view text,
                           const std::vector<Range>& ranges, const std::vector<std::size_t>& starts,
                           std::vector<Span>& spans) {
    const std::size_t length = std::strlen(row.literal);
    auto possible = [&](std::size_t start) {
      if (row.next == nullptr) return true;
      return start + length < text.size() && std::string_view(row.next).find(text[start + length]) != npos;
    };
    std::size_t k = 0;
    for (const Range& r : ranges) {
      // A failed attempt may read to the window's end (a long run of
      // base64 after "eyJ"), and close occurrences merge their windows: past
      // a few in one window, one search through it costs less.
      std::size_t count = 0;
      while (k + count < starts.size() && starts[k + count] < r.end) ++count;
      if (count > kMostAnchored) {
        for (const auto& m : findIn(re, text, {r})) {
          spans.push_back(Span{m.groups[0].start, m.groups[0].end, kSecret, kPrioSecretVendor});
        }
        k += count;
        continue;
      }
      const re2::StringPiece piece(text.data() + r.start, r.end - r.start);
      std::size_t from = r.start;  // where the last match ended
      for (; k < starts.size() && starts[k] < r.end; ++k) {
        if (starts[k] < from || !possible(starts[k])) continue;
        re2::StringPiece m;
        if (re.Match(piece, starts[k] - r.start, piece.size(), RE2::ANCHOR_START, &m, 1) && !m.empty()) {
          from = starts[k] + m.size();
          spans.push_back(Span{starts[k], from, kSecret, kPrioSecretVendor});
        }
      }
    }
  }

  LiteralScanner literals_;
  std::vector<std::unique_ptr<RE2>> rowRe_;
};

}  // namespace

Range keywordValue(std::string_view after, std::size_t keyword) { return KeywordMatcher(after).valueAfter(keyword); }

bool looksLikeSecret(std::string_view s) {
  bool digit = false, upper = false, small = false;
  for (char c : s) {
    if (c >= '0' && c <= '9') digit = true;
    else if (c >= 'A' && c <= 'Z') upper = true;
    else if (c >= 'a' && c <= 'z') small = true;
  }
  // Digits are required: words and identifiers alone are too common.
  if (!digit || !(upper || small)) return false;
  std::string lower(s);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return !kDummyMarkers.foundIn(lower) && entropy(s) >= 3.5;
}

std::shared_ptr<const Detector> secretDetector() {
  // Built once; immutable afterwards, so every masker shares it.
  static const std::shared_ptr<const Detector> detector = std::make_shared<const SecretDetector>();
  return detector;
}

}  // namespace kelvo::mask
