#include "base/json_raw.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/error.h"
#include "base/json.h"
#include "base/strings.h"

namespace kelvo::base {
namespace {

constexpr std::size_t npos = std::string_view::npos;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skipSpace(std::string_view t, std::size_t i) {
  while (i < t.size() && isSpace(t[i])) ++i;
  return i;
}

// t[i] is '"': the offset just after the closing quote, or npos. Proxied
// bodies are mostly long strings: the quotes are found with memchr, and a
// quote closes the string when an even number of backslashes precedes it.
std::size_t skipString(std::string_view t, std::size_t i) {
  const std::size_t open = i;
  for (++i; i < t.size();) {
    const void* q = std::memchr(t.data() + i, '"', t.size() - i);
    if (q == nullptr) return npos;
    const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(q) - t.data());
    std::size_t slashes = 0;
    while (at - slashes > open + 1 && t[at - slashes - 1] == '\\') ++slashes;
    if (slashes % 2 == 0) return at + 1;
    i = at + 1;
  }
  return npos;
}

// The bytes that matter when skipping a container: quotes and brackets.
constexpr std::array<bool, 256> kStructural = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : {'"', '{', '}', '[', ']'}) t[c] = true;
  return t;
}();

// The offset just after the value starting at t[i], or npos. Nested values
// are skipped with a counter, never by recursion.
std::size_t skipValue(std::string_view t, std::size_t i) {
  if (i >= t.size()) return npos;
  const char c = t[i];
  if (c == '"') return skipString(t, i);
  if (c == '{' || c == '[') {
    std::size_t depth = 0;
    while (i < t.size()) {
      const char d = t[i];
      if (!kStructural[static_cast<unsigned char>(d)]) {
        ++i;
        continue;
      }
      if (d == '"') {
        i = skipString(t, i);
        if (i == npos) return npos;
        continue;
      }
      if (d == '{' || d == '[') ++depth;
      if ((d == '}' || d == ']') && --depth == 0) return i + 1;
      ++i;
    }
    return npos;
  }
  const std::size_t start = i;
  while (i < t.size() && !isSpace(t[i]) && t[i] != ',' && t[i] != ']' && t[i] != '}' && t[i] != ':') ++i;
  return i == start ? npos : i;
}

unsigned hexDigit(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  return 16;
}

// Four hex digits at t[i..i+4), or nullopt.
std::optional<char32_t> hex4(std::string_view t, std::size_t i) {
  if (i + 4 > t.size()) return std::nullopt;
  char32_t v = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    unsigned d = hexDigit(t[i + k]);
    if (d > 15) return std::nullopt;
    v = v * 16 + d;
  }
  return v;
}

void appendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Walks the members (object) or elements (array) of the container text; fn
// gets the member name token ("" for elements) and the value's text. False
// when the text is not such a container or is malformed.
template <class Fn>
bool eachItem(std::string_view text, char open, Fn fn) {
  const std::string_view t = trimJSONSpace(text);
  const char close = open == '{' ? '}' : ']';
  if (t.size() < 2 || t.front() != open) return false;
  std::size_t i = skipSpace(t, 1);
  if (i < t.size() && t[i] == close) return true;
  while (i < t.size()) {
    std::string_view name;
    if (open == '{') {
      if (t[i] != '"') return false;
      const std::size_t nameEnd = skipString(t, i);
      if (nameEnd == npos) return false;
      name = t.substr(i, nameEnd - i);
      i = skipSpace(t, nameEnd);
      if (i >= t.size() || t[i] != ':') return false;
      i = skipSpace(t, i + 1);
    }
    const std::size_t end = skipValue(t, i);
    if (end == npos) return false;
    fn(name, t.substr(i, end - i));
    i = skipSpace(t, end);
    if (i < t.size() && t[i] == ',') {
      i = skipSpace(t, i + 1);
      continue;
    }
    return i + 1 == t.size() && t[i] == close;
  }
  return false;
}

// A strict reader that only says whether the text is JSON: one pass, no
// recursion (the open containers are a stack of bytes), no allocation
// beyond that stack.
class Validator {
 public:
  explicit Validator(std::string_view t) : t_(t) {}

  bool run() {
    std::string open;  // '{' or '[' per open container
    i_ = skipSpace(t_, 0);
    for (;;) {
      // A value is expected here.
      if (i_ >= t_.size()) return false;
      const char c = t_[i_];
      if (c == '{' || c == '[') {
        if (open.size() >= kMaxJSONDepth) return false;
        open += c;
        i_ = skipSpace(t_, i_ + 1);
        if (i_ < t_.size() && t_[i_] == (c == '{' ? '}' : ']')) {
          open.pop_back();
          ++i_;
        } else {
          if (c == '{' && !memberName()) return false;
          continue;
        }
      } else if (!scalar()) {
        return false;
      }
      // After a value: a comma, the end of containers, or the end.
      for (;;) {
        i_ = skipSpace(t_, i_);
        if (open.empty()) return i_ == t_.size();
        if (i_ >= t_.size()) return false;
        const char d = t_[i_];
        if (d == ',') {
          i_ = skipSpace(t_, i_ + 1);
          if (open.back() == '{' && !memberName()) return false;
          break;
        }
        if (d != (open.back() == '{' ? '}' : ']')) return false;
        open.pop_back();
        ++i_;
      }
    }
  }

 private:
  // A member name and its colon, leaving i_ at the value.
  bool memberName() {
    if (i_ >= t_.size() || t_[i_] != '"' || !string()) return false;
    i_ = skipSpace(t_, i_);
    if (i_ >= t_.size() || t_[i_] != ':') return false;
    i_ = skipSpace(t_, i_ + 1);
    return true;
  }

  bool scalar() {
    const char c = t_[i_];
    if (c == '"') return string();
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    for (std::string_view word : {"true", "false", "null"}) {
      if (t_.substr(i_, word.size()) == word) {
        i_ += word.size();
        return true;
      }
    }
    return false;
  }

  bool string() {
    for (++i_; i_ < t_.size();) {
      const auto b = static_cast<unsigned char>(t_[i_]);
      if (b == '"') {
        ++i_;
        return true;
      }
      if (b < 0x20) return false;
      if (b == '\\') {
        if (++i_ >= t_.size()) return false;
        const char e = t_[i_];
        if (e == 'u') {
          // Any four hexadecimal digits: half a surrogate pair on its own
          // is JSON too, read as U+FFFD.
          if (!hex4(t_, i_ + 1)) return false;
          i_ += 5;
        } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
          ++i_;
        } else {
          return false;
        }
        continue;
      }
      if (b < 0x80) {
        ++i_;
        continue;
      }
      char32_t cp = 0;
      const std::size_t n = decodeRune(t_, i_, cp);
      if (n == 0) return false;
      i_ += n;
    }
    return false;
  }

  bool number() {
    const std::size_t start = i_;
    if (!numberSyntax()) return false;
    // Like the decoder, refuse what no double can hold (1e400); only an
    // exponent or hundreds of digits can get there.
    const std::string_view text = t_.substr(start, i_ - start);
    if (text.size() < 300 && text.find_first_of("eE") == std::string_view::npos) return true;
    return std::isfinite(std::strtod(std::string(text).c_str(), nullptr));
  }

  bool numberSyntax() {
    auto digits = [&] {
      const std::size_t start = i_;
      while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') ++i_;
      return i_ > start;
    };
    if (t_[i_] == '-') ++i_;
    if (i_ < t_.size() && t_[i_] == '0') {
      ++i_;
    } else if (!digits()) {
      return false;
    }
    if (i_ < t_.size() && t_[i_] == '.') {
      ++i_;
      if (!digits()) return false;
    }
    if (i_ < t_.size() && (t_[i_] == 'e' || t_[i_] == 'E')) {
      ++i_;
      if (i_ < t_.size() && (t_[i_] == '+' || t_[i_] == '-')) ++i_;
      if (!digits()) return false;
    }
    return true;
  }

  std::string_view t_;
  std::size_t i_ = 0;
};

}  // namespace

bool validJSON(std::string_view text) { return Validator(text).run(); }

std::size_t jsonDepth(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      const std::size_t end = skipString(text, i);
      if (end == npos) break;
      i = end - 1;
    } else if (c == '{' || c == '[') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

void checkJSONDepth(std::string_view text) {
  if (jsonDepth(text) > kMaxJSONDepth) {
    throw Error("JSON nested deeper than " + std::to_string(kMaxJSONDepth) + " levels", ErrorKind::InvalidInput);
  }
}

std::optional<std::size_t> firstValueLength(std::string_view text) {
  const std::size_t end = skipValue(text, skipSpace(text, 0));
  if (end == npos) return std::nullopt;
  return end;
}

std::string_view trimJSONSpace(std::string_view text) {
  std::size_t b = 0, e = text.size();
  while (b < e && isSpace(text[b])) ++b;
  while (e > b && isSpace(text[e - 1])) --e;
  return text.substr(b, e - b);
}

std::optional<std::string_view> rawMember(std::string_view object, std::string_view key) {
  std::optional<std::string_view> found;
  const bool ok = eachItem(object, '{', [&](std::string_view name, std::string_view value) {
    std::string_view inner = name.substr(1, name.size() - 2);
    const bool same = inner.find('\\') == npos ? inner == key : decodeJSONString(name) == key;
    if (same) found = value;
  });
  return ok ? found : std::nullopt;
}

std::optional<std::vector<std::string_view>> rawElements(std::string_view array) {
  std::vector<std::string_view> out;
  if (!eachItem(array, '[', [&](std::string_view, std::string_view value) { out.push_back(value); })) {
    return std::nullopt;
  }
  return out;
}

std::string decodeJSONString(std::string_view token) {
  std::string_view t = token;
  if (t.size() >= 2 && t.front() == '"' && t.back() == '"') t = t.substr(1, t.size() - 2);
  std::string out;
  out.reserve(t.size());
  for (std::size_t i = 0; i < t.size(); ++i) {
    // The run up to the next escape goes over whole.
    const void* slash = std::memchr(t.data() + i, '\\', t.size() - i);
    const std::size_t at = slash == nullptr ? t.size() : static_cast<std::size_t>(static_cast<const char*>(slash) - t.data());
    out.append(t.substr(i, at - i));
    i = at;
    if (i >= t.size()) break;
    if (i + 1 >= t.size()) {
      out += '\\';
      break;
    }
    const char e = t[++i];
    switch (e) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        std::optional<char32_t> cp = hex4(t, i + 1);
        if (!cp) {
          out += "\\u";
          break;
        }
        i += 4;
        if (*cp >= 0xD800 && *cp < 0xDC00) {
          // A high surrogate counts only with the low half right after it.
          std::optional<char32_t> low;
          if (i + 2 < t.size() && t[i + 1] == '\\' && t[i + 2] == 'u') low = hex4(t, i + 3);
          if (low && *low >= 0xDC00 && *low < 0xE000) {
            *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
            i += 6;
          } else {
            *cp = 0xFFFD;
          }
        } else if (*cp >= 0xDC00 && *cp < 0xE000) {
          *cp = 0xFFFD;
        }
        appendUTF8(out, *cp);
        break;
      }
      default: out += e;  // \" \\ \/
    }
  }
  return out;
}

std::string mapJSONStrings(std::string_view text,
                           const std::function<std::optional<std::string>(const std::string&)>& fn,
                           bool memberNames) {
  std::string out;
  bool changed = false;
  std::size_t copied = 0;  // text before this offset is in out (once changed)
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '"') {
      ++i;
      continue;
    }
    const std::size_t end = skipString(text, i);
    if (end == npos) break;
    if (!memberNames) {
      // A member name is the string that a colon follows.
      const std::size_t next = skipSpace(text, end);
      if (next < text.size() && text[next] == ':') {
        i = end;
        continue;
      }
    }
    std::optional<std::string> replacement = fn(decodeJSONString(text.substr(i, end - i)));
    if (replacement) {
      if (!changed) {
        out.reserve(text.size() + 64);
        changed = true;
      }
      out.append(text.substr(copied, i - copied));
      out += encodeJSON(Json(*replacement));
      copied = end;
    }
    i = end;
  }
  if (!changed) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

}  // namespace kelvo::base
