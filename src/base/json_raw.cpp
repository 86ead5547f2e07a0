#include "base/json_raw.h"

#include <algorithm>

#include "base/error.h"
#include "base/json.h"

namespace kelvo::base {
namespace {

constexpr std::size_t npos = std::string_view::npos;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skipSpace(std::string_view t, std::size_t i) {
  while (i < t.size() && isSpace(t[i])) ++i;
  return i;
}

// t[i] is '"': the offset just after the closing quote, or npos.
std::size_t skipString(std::string_view t, std::size_t i) {
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') {
      ++i;
    } else if (t[i] == '"') {
      return i + 1;
    }
  }
  return npos;
}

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

}  // namespace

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
    const char c = t[i];
    if (c != '\\' || i + 1 >= t.size()) {
      out += c;
      continue;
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
