// Text helpers shared by the detectors.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <utf8proc.h>

#include "mask/detectors.h"

namespace kelvo::mask {
namespace {

constexpr std::size_t npos = std::string_view::npos;

bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isAsciiWord(unsigned char c) { return isDigit(c) || c == '_' || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); }
bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

std::uint64_t load8(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Whether any of the eight bytes of x is an ASCII digit (the test for a byte
// between two values, one byte per lane, without carries between lanes).
bool hasDigit(std::uint64_t x) {
  constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  constexpr std::uint64_t below = '0' - 1, above = '9' + 1;
  return (((ones * (127 + above) - (x & ones * 127)) & ~x & ((x & ones * 127) + ones * (127 - below))) & highs) != 0;
}

// Separators that may stand between the digits of one number; the two
// multi-byte ones are "№" (U+2116) and the no-break space (U+00A0).
std::size_t separatorLength(std::string_view text, std::size_t i) {
  switch (text[i]) {
    case '\t': case ' ': case '(': case ')': case '+': case '-': case '.':
      return 1;
    default:
      break;
  }
  std::string_view rest = text.substr(i);
  if (rest.starts_with("\xE2\x84\x96")) return 3;
  if (rest.starts_with("\xC2\xA0")) return 2;
  return 0;
}

// Code point of the UTF-8 sequence occupying exactly [from, to), or -1.
utf8proc_int32_t decodeExact(std::string_view text, std::size_t from, std::size_t to) {
  utf8proc_int32_t cp = -1;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + from),
                            static_cast<utf8proc_ssize_t>(to - from), &cp);
  return n == static_cast<utf8proc_ssize_t>(to - from) ? cp : -1;
}

// Whether a character glues a candidate to its neighbourhood: "_", any
// Unicode letter or decimal digit.
bool isWordChar(utf8proc_int32_t cp) {
  if (cp < 0) return false;
  if (cp == '_') return true;
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_ND:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::vector<Range> digitRegions(std::string_view text, std::size_t minDigits) {
  std::vector<Range> out;
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    // Eight bytes at a time while none of them is a digit: most text has
    // few of them.
    while (i + 8 <= n && !hasDigit(load8(text.data() + i))) i += 8;
    if (i >= n) break;
    if (!isDigit(static_cast<unsigned char>(text[i]))) {
      ++i;
      continue;
    }
    const std::size_t first = i;
    std::size_t digits = 0;
    while (i < n) {
      if (isDigit(static_cast<unsigned char>(text[i]))) {
        ++digits;
        ++i;
      } else if (std::size_t sep = separatorLength(text, i)) {
        i += sep;
      } else {
        break;
      }
    }
    // i is the byte that ended the region (or n); the range takes one byte
    // on each side so that a leading "+" belongs to the number.
    if (digits >= minDigits) out.push_back({first > 0 ? first - 1 : 0, std::min(i + 1, n)});
    if (i < n) ++i;
  }
  return out;
}

std::vector<Range> windows(std::size_t length, const std::vector<std::size_t>& positions, std::size_t before,
                           std::size_t after) {
  std::vector<std::size_t> sorted = positions;
  if (!std::is_sorted(sorted.begin(), sorted.end())) std::sort(sorted.begin(), sorted.end());
  std::vector<Range> out;
  for (std::size_t p : sorted) {
    std::size_t start = std::min(p > before ? p - before : 0, length);
    std::size_t end = (p >= length || after >= length - p) ? length : p + after;
    if (!out.empty() && start <= out.back().end) {
      out.back().end = std::max(out.back().end, end);
    } else {
      out.push_back({start, end});
    }
  }
  return out;
}

std::vector<Match> findIn(const RE2& re, std::string_view text, const std::vector<Range>& ranges) {
  std::vector<Match> out;
  const int groups = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> sub(static_cast<std::size_t>(groups));
  bool haveLast = false;
  std::size_t lastStart = 0;
  for (const Range& r : ranges) {
    if (r.start >= r.end || r.end > text.size()) continue;
    const re2::StringPiece piece(text.data() + r.start, r.end - r.start);
    std::size_t pos = 0;
    std::size_t prevEnd = npos;
    while (pos <= piece.size()) {
      if (!re.Match(piece, pos, piece.size(), RE2::UNANCHORED, sub.data(), groups)) break;
      const std::size_t ms = static_cast<std::size_t>(sub[0].data() - piece.data());
      const std::size_t me = ms + sub[0].size();
      if (me == ms) {
        // An empty match right after the previous one is not a new match.
        pos = me + 1;
        while (pos < piece.size() && isContinuation(static_cast<unsigned char>(piece[pos]))) ++pos;
        if (ms == prevEnd) continue;
      } else {
        pos = me;
      }
      prevEnd = me;
      const std::size_t absStart = r.start + ms;
      if (haveLast && absStart <= lastStart) continue;
      Match m;
      m.groups.reserve(sub.size());
      for (const auto& g : sub) {
        if (g.data() == nullptr) {
          m.groups.push_back({npos, npos});
        } else {
          std::size_t gs = r.start + static_cast<std::size_t>(g.data() - piece.data());
          m.groups.push_back({gs, gs + g.size()});
        }
      }
      out.push_back(std::move(m));
      haveLast = true;
      lastStart = absStart;
    }
  }
  return out;
}

std::vector<std::size_t> indexAll(std::string_view text, std::string_view needle) {
  std::vector<std::size_t> out;
  if (needle.empty()) return out;
  for (std::size_t i = text.find(needle); i != npos; i = text.find(needle, i + needle.size())) out.push_back(i);
  return out;
}

bool bounded(std::string_view text, std::size_t start, std::size_t end) {
  if (start > 0 && start <= text.size()) {
    std::size_t from = start - 1;
    while (from > 0 && start - from < 4 && isContinuation(static_cast<unsigned char>(text[from]))) --from;
    const utf8proc_int32_t cp = decodeExact(text, from, start);
    if (isWordChar(cp)) return false;
    // "-" glued to a word ("id-123") makes the candidate part of that word.
    if (cp == '-' && start >= 2 && isAsciiWord(static_cast<unsigned char>(text[start - 2]))) return false;
  }
  if (end < text.size()) {
    utf8proc_int32_t cp = -1;
    utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + end),
                     static_cast<utf8proc_ssize_t>(text.size() - end), &cp);
    if (isWordChar(cp)) return false;
  }
  return true;
}

std::string lookback(std::string_view text, std::size_t pos, std::size_t n) {
  std::string out;
  lookbackInto(text, pos, n, out);
  return out;
}

void lookbackInto(std::string_view text, std::size_t pos, std::size_t n, std::string& out) {
  pos = std::min(pos, text.size());
  std::size_t start = pos > n ? pos - n : 0;
  while (start < pos && isContinuation(static_cast<unsigned char>(text[start]))) ++start;
  // Written through a pointer: a character lowered here never takes more
  // bytes than it had, so there is always room for the rest; one lowered
  // by the library may, and makes room first.
  out.resize(pos - start);
  char* w = out.data();
  std::size_t k = 0;
  std::size_t i = start;
  while (i < pos) {
    // ASCII and the Russian letters, which are most of what is read here,
    // are lowered without the library.
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80) {
      w[k++] = static_cast<char>(b0 >= 'A' && b0 <= 'Z' ? b0 + 0x20 : b0);
      ++i;
      continue;
    }
    if ((b0 == 0xD0 || b0 == 0xD1) && i + 1 < pos && isContinuation(static_cast<unsigned char>(text[i + 1]))) {
      const auto b1 = static_cast<unsigned char>(text[i + 1]);
      if (b0 == 0xD0 && b1 < 0xB0) {
        if (b1 < 0x90) {  // Ѐ-Џ to ѐ-џ
          w[k] = '\xD1';
          w[k + 1] = static_cast<char>(b1 + 0x10);
        } else if (b1 < 0xA0) {  // А-П to а-п
          w[k] = '\xD0';
          w[k + 1] = static_cast<char>(b1 + 0x20);
        } else {  // Р-Я to р-я
          w[k] = '\xD1';
          w[k + 1] = static_cast<char>(b1 - 0x20);
        }
        k += 2;
        i += 2;
        continue;
      }
      if (b0 == 0xD0 || b1 < 0xA0) {  // а-я, ѐ-џ: already lower case
        w[k] = static_cast<char>(b0);
        w[k + 1] = static_cast<char>(b1);
        k += 2;
        i += 2;
        continue;
      }
    }
    utf8proc_int32_t cp = -1;
    auto len = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                                static_cast<utf8proc_ssize_t>(pos - i), &cp);
    if (len <= 0) {
      w[k++] = text[i++];  // not UTF-8: kept as it is
      continue;
    }
    if (out.size() < k + 4 + (pos - i)) {
      out.resize(k + 4 + (pos - i));
      w = out.data();
    }
    k += static_cast<std::size_t>(
        utf8proc_encode_char(utf8proc_tolower(cp), reinterpret_cast<utf8proc_uint8_t*>(w + k)));
    i += static_cast<std::size_t>(len);
  }
  out.resize(k);
}

namespace {

std::array<std::uint64_t, 4> byteSet(std::string_view s) {
  std::array<std::uint64_t, 4> set{};
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    set[b >> 6] |= 1ull << (b & 63);
  }
  return set;
}

}  // namespace

WordList::WordList(std::span<const std::string_view> words) {
  for (std::string_view w : words) words_.push_back(Word{std::string(w), byteSet(w)});
}

bool WordList::foundIn(std::string_view text) const {
  const ByteSet present = byteSet(text);
  for (const Word& w : words_) {
    const std::uint64_t missing = (w.bytes[0] & ~present[0]) | (w.bytes[1] & ~present[1]) |
                                  (w.bytes[2] & ~present[2]) | (w.bytes[3] & ~present[3]);
    if (missing == 0 && text.find(w.text) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace kelvo::mask
