/*
 * Works on byte strings that are expected to hold UTF-8 but may not. decodeRune is the strict step
 * under the validating, counting and control-character functions: a result of 0 means invalid
 * bytes, and callers that carry on then step over a single byte, so their loops keep moving
 * forward. quote decodes with utf8proc instead and writes Go-style escapes, which escapeControls
 * borrows for just the characters that need them. The trimming, splitting and case helpers look at
 * single bytes. No state is kept between calls.
 */
#include "base/strings.h"

#include <cstdint>
#include <utf8proc.h>

namespace kelvo::base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Printable as a Go program sees it: letters, marks, numbers, punctuation,
// symbols and the ASCII space.
bool isPrint(std::int32_t cp) {
  if (cp == ' ') return true;
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN: case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC: case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE: case UTF8PROC_CATEGORY_PI: case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM: case UTF8PROC_CATEGORY_SC: case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

}  // namespace

// The lead byte gives the length and the top bits of the code point; each following byte adds six
// more. i must be below s.size(), because s[i] is read before any check. After a result of 0, cp
// may hold a partial value.
std::size_t decodeRune(std::string_view s, std::size_t i, char32_t& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t n;
  char32_t min;
  if (b < 0x80) {
    cp = b;
    return 1;
  } else if ((b & 0xE0) == 0xC0) {
    n = 2, cp = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3, cp = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    n = 4, cp = b & 0x07, min = 0x10000;
  } else {
    // A continuation byte (0x80 to 0xBF) or a byte from 0xF8 up cannot start a sequence.
    return 0;
  }
  // Refuses a sequence cut off by the end of s, which also keeps s[i + k] below in bounds.
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  // min catches overlong forms: C0 80 decodes to 0, below 0x80. E2 82 AC decodes to 0x20AC, above
  // 0x800, and is accepted with length 3.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

bool validUTF8(std::string_view s) {
  char32_t cp;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = decodeRune(s, i, cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::size_t runeCount(std::string_view s) {
  std::size_t n = 0;
  char32_t cp;
  for (std::size_t i = 0; i < s.size(); ++n) {
    std::size_t len = decodeRune(s, i, cp);
    i += len == 0 ? 1 : len;
  }
  return n;
}

bool atLeastRunes(std::string_view s, std::size_t n) {
  // Every code point counted spans one to four bytes.
  if (s.size() < n) return false;
  // Enough bytes settle the answer without decoding: 12 bytes hold at least 3 code points.
  // Dividing the size, rather than multiplying n, cannot overflow.
  if (s.size() / 4 >= n) return true;
  char32_t cp;
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size() && count < n; ++count) {
    // ASCII needs no decoding; continue still runs the ++count of the loop header.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = decodeRune(s, i, cp);
    i += len == 0 ? 1 : len;
  }
  return count >= n;
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Empty fields are kept, so there is one more item than separators: "a,,b" gives "a", "" and "b",
// and an empty s gives one empty string.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto p = s.find(sep, start);
    out.emplace_back(s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  return out;
}

std::string toLowerASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                              static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    // Only one byte is escaped before decoding is tried again, so valid text right after a broken
    // byte is still recognised.
    if (n <= 0) {
      auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
      ++i;
      continue;
    }
    switch (cp) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (isPrint(cp)) {
          out.append(s.substr(i, static_cast<std::size_t>(n)));
        } else if (cp < ' ' || cp == 0x7F) {
          // Two digits are enough below 0x80. ESC is 27: 27 >> 4 is 1 and 27 & 0xF is 11, which
          // gives \x1b.
          out += "\\x";
          out += kHex[cp >> 4];
          out += kHex[cp & 0xF];
        } else {
          int width = cp < 0x10000 ? 4 : 8;
          out += width == 4 ? "\\u" : "\\U";
          for (int shift = (width - 1) * 4; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
        }
    }
    i += static_cast<std::size_t>(n);
  }
  out += '"';
  return out;
}

namespace {

bool isControl(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

}  // namespace

bool hasControls(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const std::size_t n = decodeRune(s, i, cp);
    if (n == 0 || isControl(cp)) return true;
    i += n;
  }
  return false;
}

std::string escapeControls(std::string_view s) {
  if (!hasControls(s)) return std::string(s);
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const std::size_t n = decodeRune(s, i, cp);
    if (n != 0 && !isControl(cp)) {
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    // quote() writes the escape between its quotes.
    const std::string q = quote(n == 0 ? s.substr(i, 1) : s.substr(i, n));
    // Control characters are not printable to isPrint, so q holds an escape here and never the raw
    // character. A newline gives four characters, of which the middle two are kept.
    out.append(q, 1, q.size() - 2);
    i += n == 0 ? 1 : n;
  }
  return out;
}

std::string cutText(std::string_view s, std::size_t n) {
  if (s.size() <= n) return std::string(s);
  // The ellipsis is three bytes on top of n, so the result can be n + 3 bytes long.
  return std::string(s.substr(0, n)) + "\xE2\x80\xA6";
}

std::string hexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  // unsigned char keeps b >> 4 within 0 to 15; a negative char would index outside kHex.
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

}  // namespace kelvo::base
