/*
 * Turns JSON text into library values and back, and copies single members of a parsed object into
 * C++ variables. Parsing runs through parseAny, which checks the depth, repairs escapes and
 * refuses NUL bytes before the library sees the text. Encoding appends to one output string as it
 * walks the value recursively, with strings and floats handled by the two formatters that outside
 * callers can use as well. Member decoding looks a key up by exact and then case-blind match,
 * checks the type and throws on a mismatch. The functions share no mutable state, so the order of
 * calls does not matter.
 */
#include "base/json.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>

#include "base/error.h"
#include "base/json_raw.h"
#include "base/strings.h"

namespace kelvo::base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes the low 16 bits as four digits, highest first: 0x2028 gives 2, 0, 2, 8 at shifts 12, 8, 4
// and 0. A code point above U+FFFF would lose its top bits; the callers here pass only ASCII
// characters, U+2028 and U+2029.
void appendUnicodeEscape(std::string& out, std::uint32_t cp) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
}

// Serves both Json and OJson; the key order is simply the iteration order of the value. It
// recurses once per nesting level, so the depth limit applied when parsing also bounds the stack
// used here for parsed values.
template <class J>
void encodeValue(std::string& out, const J& v, bool htmlSafe) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded: out += "null"; break;
    case nlohmann::json::value_t::boolean: out += v.template get<bool>() ? "true" : "false"; break;
    case nlohmann::json::value_t::number_integer: out += std::to_string(v.template get<std::int64_t>()); break;
    case nlohmann::json::value_t::number_unsigned: out += std::to_string(v.template get<std::uint64_t>()); break;
    case nlohmann::json::value_t::number_float: out += formatFloat(v.template get<double>()); break;
    case nlohmann::json::value_t::string: appendJSONString(out, v.template get_ref<const std::string&>(), htmlSafe); break;
    // Binary values have no JSON form, so they go out as null instead of failing the whole
    // encoding.
    case nlohmann::json::value_t::binary: out += "null"; break;
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        encodeValue(out, e, htmlSafe);
      }
      out += ']';
      break;
    }
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        appendJSONString(out, it.key(), htmlSafe);
        out += ':';
        encodeValue(out, it.value(), htmlSafe);
      }
      out += '}';
      break;
    }
  }
}

// The value of the four hexadecimal digits at t[i], if they are that.
std::optional<unsigned> hexAt(std::string_view t, std::size_t i) {
  if (i + 4 > t.size()) return std::nullopt;
  unsigned v = 0;
  for (std::size_t k = i; k < i + 4; ++k) {
    const char c = t[k];
    unsigned d = 0;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    // For "d83d" v goes 13, 216, 3459, 55357, which is 0xD83D.
    v = v * 16 + d;
  }
  return v;
}

// JSON's grammar allows any \uXXXX, halves of a surrogate pair on their own
// included: JavaScript writes them when it cuts text inside an emoji, and
// agents' transcripts and requests hold them. The library refuses them; each
// becomes U+FFFD, as a Go program decodes it. Returns whether out holds a
// repaired copy.
bool repairLoneSurrogates(std::string_view text, std::string& out) {
  if (text.find("\\u") == std::string_view::npos) return false;
  bool repaired = false;
  std::size_t copied = 0;
  // Every backslash starts a two-character escape, or a \uXXXX one; outside
  // strings there are none in valid JSON. So the walk goes from the first
  // backslash on, escape by escape: the first "\u" in the text may be the
  // end of an escaped backslash.
  for (std::size_t i = 0; (i = text.find('\\', i)) != std::string_view::npos;) {
    if (i + 1 >= text.size() || text[i + 1] != 'u') {
      i += 2;
      continue;
    }
    const auto cp = hexAt(text, i + 2);
    if (!cp || *cp < 0xD800 || *cp >= 0xE000) {
      // Either an ordinary character or bad digits. Bad digits stay as they are, for the library
      // to refuse.
      i += 2;
      continue;
    }
    if (*cp < 0xDC00 && i + 11 < text.size() && text[i + 6] == '\\' && text[i + 7] == 'u') {
      if (const auto low = hexAt(text, i + 8); low && *low >= 0xDC00 && *low < 0xE000) {
        i += 12;  // a whole pair
        continue;
      }
    }
    // The replacement is six characters long, like the escape it replaces, so the copy ends up
    // exactly as long as the text.
    if (!repaired) out.reserve(text.size());
    out.append(text.substr(copied, i - copied));
    out += "\\ufffd";
    copied = i + 6;
    repaired = true;
    i += 6;
  }
  if (repaired) out.append(text.substr(copied));
  return repaired;
}

template <class J>
J parseAny(std::string_view text) {
  // Must come before the parse, so that text nested too deeply is refused before a value is built
  // from it.
  checkJSONDepth(text);
  std::string repaired;
  // From here text may view the local string, which therefore has to live until the parse is done.
  if (repairLoneSurrogates(text, repaired)) text = repaired;
  // The library takes a NUL byte for the end of the text; valid JSON holds
  // none (not even inside strings, where it must be escaped).
  if (text.find('\0') != std::string_view::npos) {
    throw Error("invalid JSON: syntax error: a NUL byte in the text", ErrorKind::InvalidInput);
  }
  try {
    return J::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    std::string what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag, and the
    // text it quotes after "last read:", which may be part of a secret.
    if (auto p = what.find("] "); p != std::string::npos && what.rfind("[json.exception", 0) == 0) {
      what = what.substr(p + 2);
    }
    // Cuts to the end of the message, so anything the library adds after the quoted text, such as
    // the token it expected, goes too.
    if (auto p = what.find("; last read:"); p != std::string::npos) what.erase(p);
    throw Error("invalid JSON: " + what, ErrorKind::InvalidInput);
  }
}

// Strings are written without quotes or escapes at every level, so the result cannot be parsed
// back: ["a b"] and ["a","b"] both give [a b].
void formatVInto(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: out += "<nil>"; break;
    case Json::value_t::string: out += v.get_ref<const std::string&>(); break;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ' ';
        first = false;
        formatVInto(out, e);
      }
      out += ']';
      break;
    }
    case Json::value_t::object: {
      out += "map[";
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ' ';
        first = false;
        out += it.key();
        out += ':';
        formatVInto(out, it.value());
      }
      out += ']';
      break;
    }
    case Json::value_t::number_float: {
      // %v writes floats as %g with the shortest digits, switching to an
      // exponent (two digits at least) below 1e-4 and from 1e21 on.
      double f = v.get<double>();
      double a = std::fabs(f);
      if (!std::isfinite(f)) {
        out += std::isnan(f) ? "NaN" : (f > 0 ? "+Inf" : "-Inf");
      } else if (a != 0 && (a < 1e-4 || a >= 1e21)) {
        char buf[64];
        auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
        out.append(buf, res.ptr);
      } else {
        out += formatFloat(f);
      }
      break;
    }
    default: encodeValue(out, v, false);
  }
}

}  // namespace

void appendJSONString(std::string& out, std::string_view s, bool htmlSafe) {
  out += '"';
  std::size_t i = 0;
  std::size_t plain = 0;  // start of the bytes that go out as they are
  auto flush = [&] { out.append(s.substr(plain, i - plain)); };
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      const bool html = b == '<' || b == '>' || b == '&';
      if (b >= 0x20 && b != '"' && b != '\\' && !(html && htmlSafe)) {
        ++i;
        continue;
      }
      // Has to run before the escape is written and before i moves, as it copies exactly the bytes
      // from plain up to i.
      flush();
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default: appendUnicodeEscape(out, b);
      }
      plain = ++i;
      continue;
    }
    char32_t cp = 0;
    std::size_t n = decodeRune(s, i, cp);
    if (n != 0 && cp != 0x2028 && cp != 0x2029) {
      i += n;
      continue;
    }
    flush();
    if (n == 0) {
      out += "\\ufffd";
      n = 1;
    } else {
      appendUnicodeEscape(out, cp);
    }
    i += n;
    plain = i;
  }
  flush();
  out += '"';
}


std::string formatFloat(double f) {
  if (!std::isfinite(f)) throw Error("json: unsupported value: " + std::to_string(f));
  char buf[64];
  double a = std::fabs(f);
  bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  // The choice of form also keeps the text within the buffer: plain decimal is used only below
  // 1e21, so 1e308 is never written out digit by digit.
  auto res = std::to_chars(buf, buf + sizeof buf, f, sci ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, res.ptr);
  if (sci) {
    // Two-digit negative exponents lose their leading zero: 1e-07 -> 1e-7.
    std::size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  return s;
}

std::string encodeJSON(const Json& v, bool htmlSafe) {
  std::string out;
  encodeValue(out, v, htmlSafe);
  return out;
}

std::string encodeJSON(const OJson& v, bool htmlSafe) {
  std::string out;
  encodeValue(out, v, htmlSafe);
  return out;
}

Json parseJSON(std::string_view text) { return parseAny<Json>(text); }
OJson parseOrderedJSON(std::string_view text) { return parseAny<OJson>(text); }

// The length counts from the start of the text, leading space included: for {"a":1} xyz it is 7.
// When no end is found the whole text is parsed, so that the parser reports the error.
Json parseFirstJSON(std::string_view text) {
  std::optional<std::size_t> n = firstValueLength(text);
  return parseAny<Json>(n ? text.substr(0, *n) : text);
}

// An exact match wins even over an earlier key that differs only in case. The result points into
// obj, so it holds only while obj lives and is not changed.
const Json* findMember(const Json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(name); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& k = it.key();
    if (k.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < k.size() && same; ++i) {
      // The casts matter: tolower is undefined for negative values, which the bytes of non-ASCII
      // keys can be where char is signed.
      same = std::tolower(static_cast<unsigned char>(k[i])) == std::tolower(static_cast<unsigned char>(name[i]));
    }
    if (same) return &it.value();
  }
  return nullptr;
}

std::string formatV(const Json& v) {
  std::string out;
  formatVInto(out, v);
  return out;
}

[[noreturn]] void wrongJSONType(const char* key, const Json& v, const char* want) {
  throw Error("json: cannot unmarshal " + jsonTypeName(v) + " into field \"" + key + "\" of type " + want,
              ErrorKind::InvalidInput);
}

const Json* presentMember(const Json& obj, const char* key) {
  const Json* v = findMember(obj, key);
  return v == nullptr || v->is_null() ? nullptr : v;
}

// As in the other single-value overloads, the type is checked before out is written, so a mismatch
// leaves out as it was.
void decodeMember(const Json& obj, const char* key, std::string& out) {
  if (const Json* v = presentMember(obj, key)) {
    if (!v->is_string()) wrongJSONType(key, *v, "string");
    out = v->get<std::string>();
  }
}

void decodeMember(const Json& obj, const char* key, bool& out) {
  if (const Json* v = presentMember(obj, key)) {
    if (!v->is_boolean()) wrongJSONType(key, *v, "bool");
    out = v->get<bool>();
  }
}

void decodeMember(const Json& obj, const char* key, int& out) {
  if (const Json* v = presentMember(obj, key)) {
    // Accepts signed and unsigned integers, but not 1.0 or 1e3, which the library holds as floats.
    if (!v->is_number_integer()) wrongJSONType(key, *v, "int");
    out = v->get<int>();
  }
}

void decodeMember(const Json& obj, const char* key, double& out) {
  if (const Json* v = presentMember(obj, key)) {
    if (!v->is_number()) wrongJSONType(key, *v, "float64");
    out = v->get<double>();
  }
}

void decodeMember(const Json& obj, const char* key, Time& out) {
  if (const Json* v = presentMember(obj, key)) {
    if (!v->is_string()) wrongJSONType(key, *v, "time");
    out = parseRFC3339(v->get<std::string>());
  }
}

void decodeMember(const Json& obj, const char* key, std::vector<std::string>& out) {
  // Uses findMember, not presentMember, because null must still empty the list.
  const Json* v = findMember(obj, key);
  if (v == nullptr) return;
  // The list is emptied before the type checks, so after a throw the old content is gone: ["a",1]
  // leaves just "a" in out. A null element throws too.
  out.clear();
  if (v->is_null()) return;
  if (!v->is_array()) wrongJSONType(key, *v, "[]string");
  for (const auto& e : *v) {
    if (!e.is_string()) wrongJSONType(key, e, "string");
    out.push_back(e.get<std::string>());
  }
}

std::string jsonTypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    // Signed, unsigned and floating numbers share one name.
    default: return "number";
  }
}

}  // namespace kelvo::base
