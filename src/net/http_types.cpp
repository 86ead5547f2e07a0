/*
 * Stores and edits HTTP header fields, maps status codes to phrases, and converts between the raw
 * and decoded forms of addresses, paths and queries. Headers keeps a flat list that lookups scan
 * from the front, which is what preserves arrival order. The escapers and decoders work byte by
 * byte and know nothing of character encodings. Malformed input is reported in different ways:
 * splitHostPort and unescapePath throw, onlyURIChars returns false, and queryValue passes over the
 * bad pair. The functions keep no state between calls.
 */
#include "net/http_types.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <optional>

#include "base/error.h"
#include "base/strings.h"

namespace kelvo::net {

namespace {


// Takes either case; -1 is no digit's value, so callers test for a negative result before
// combining two digits.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Compares plain ASCII ranges, so the answer does not depend on the locale and bytes from 0x80 up
// are rejected. The escapers thus write UTF-8 text as one escape per byte, "é" becoming "%C3%A9".
bool isUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// What a path segment may carry unescaped: the unreserved set plus the
// sub-delimiters that cannot be mistaken for structure inside a segment.
bool segmentSafe(unsigned char c) {
  if (isUnreserved(c)) return true;
  switch (c) {
    case '$': case '&': case '+': case ':': case '=': case '@':
      return true;
    default:
      return false;
  }
}

// c must be unsigned so that both halves index kHex within 0 to 15. For '/' (0x2F) they are 2 and
// 15, giving "%2F".
void appendEscaped(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

base::Error addrError(std::string_view addr, std::string_view why) {
  if (addr.empty()) return base::Error(std::string(why));
  return base::Error("address " + std::string(addr) + ": " + std::string(why));
}

}  // namespace

// A field present with an empty value gives the same "" as a missing one; has() tells them apart.
std::string Headers::get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (base::equalFoldASCII(k, name)) return v;
  }
  return {};
}

std::vector<std::string> Headers::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (base::equalFoldASCII(k, name)) out.push_back(v);
  }
  return out;
}

bool Headers::has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return base::equalFoldASCII(f.first, name); });
}

void Headers::set(std::string_view name, std::string value) {
  // Keep the field where it first appeared so the order stays stable.
  auto it = std::find_if(fields_.begin(), fields_.end(), [&](const auto& f) { return base::equalFoldASCII(f.first, name); });
  if (it == fields_.end()) {
    fields_.emplace_back(std::string(name), std::move(value));
    return;
  }
  // Only the value changes, so the name keeps the spelling it was first stored with.
  it->second = std::move(value);
  // Starts one past the kept field, or the erase would take that too. With A:1, B:2, a:3, set("A",
  // "9") leaves A:9, B:2.
  auto pos = it - fields_.begin() + 1;
  fields_.erase(std::remove_if(fields_.begin() + pos, fields_.end(),
                               [&](const auto& f) { return base::equalFoldASCII(f.first, name); }),
                fields_.end());
}

void Headers::add(std::string_view name, std::string value) { fields_.emplace_back(std::string(name), std::move(value)); }

void Headers::remove(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(), [&](const auto& f) { return base::equalFoldASCII(f.first, name); }),
                fields_.end());
}

// The phrases are string literals, so the returned view stays valid for the life of the program.
std::string_view statusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

void writeText(ResponseWriter& w, int status, std::string_view text) {
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  // Sends the headers, so the content type has to be set before this call.
  w.writeHeader(status);
  w.write(text);
}

std::pair<std::string, std::string> splitHostPort(std::string_view hostport) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";

  // The last colon is the only one that can precede the port: in "[::1]:80" it is the one at index
  // 5.
  auto colon = hostport.rfind(':');
  if (colon == std::string_view::npos) throw addrError(hostport, kMissingPort);

  std::string_view host;
  std::size_t j = 0, k = 0;  // no '[' before j, no ']' before k
  if (hostport[0] == '[') {
    auto end = hostport.find(']');
    if (end == std::string_view::npos) throw addrError(hostport, "missing ']' in address");
    // "[::1]" gets this far because the colon search above found one inside the brackets.
    if (end + 1 == hostport.size()) throw addrError(hostport, kMissingPort);
    if (end + 1 != colon) {
      // After the ']' a colon that is not the last means there are several, as in "[::1]:80:90";
      // any other character means the port is not where it belongs, as in "[::1]x:80".
      throw addrError(hostport, hostport[end + 1] == ':' ? kTooManyColons : kMissingPort);
    }
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, colon);
    // Without brackets, "::1:80" does not show where the host ends.
    if (host.find(':') != std::string_view::npos) throw addrError(hostport, kTooManyColons);
  }
  // j and k step over the one legal pair of brackets, so a stray bracket in the host or the port
  // is still found. For "[::1]:80" they are 1 and 5.
  if (hostport.find('[', j) != std::string_view::npos) throw addrError(hostport, "unexpected '[' in address");
  if (hostport.find(']', k) != std::string_view::npos) throw addrError(hostport, "unexpected ']' in address");
  // Either part may be empty and the port need not be a number: ":80" gives an empty host and "a:"
  // an empty port.
  return {std::string(host), std::string(hostport.substr(colon + 1))};
}

bool isLoopbackIP(const std::string& host) {
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

// A space becomes "%20" and '+' stays as it is, which matches unescapePath, where '+' has no
// special meaning.
std::string escapePathSegment(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (segmentSafe(c)) {
      out += char(c);
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

std::string escapeQuery(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (isUnreserved(c)) {
      out += char(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      // A real '+' ends up here as "%2B"; left bare, it would be read back as a space.
      appendEscaped(out, c);
    }
  }
  return out;
}

bool onlyURIChars(std::string_view s, std::string_view extra) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Tested before extra, so listing '%' there does not let a bare '%' through.
    if (s[i] == '%') {
      // The length test comes first so that the digits are not read past the end: in "%2", 0 + 2
      // >= 2 already fails.
      if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) return false;
      i += 2;
    } else if (!isUnreserved(static_cast<unsigned char>(s[i])) && extra.find(s[i]) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// Decodes in a single pass, so "%252F" becomes "%2F" and not "/".
std::string unescapePath(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // A digit missing at the end counts as a bad one, so "%4" reaches the error below.
    int hi = i + 1 < s.size() ? hexValue(s[i + 1]) : -1;
    int lo = i + 2 < s.size() ? hexValue(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      std::string bad(s.substr(i, 3));
      throw base::Error("invalid URL escape \"" + bad + "\"");
    }
    out += char(hi * 16 + lo);
    i += 2;
  }
  return out;
}

namespace {

// Form decoding of one query part: "+" is a space; nullopt for a bad escape.
std::optional<std::string> unescapeQueryPart(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] != '%') {
      out += s[i];
    } else {
      int hi = i + 1 < s.size() ? hexValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? hexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) return std::nullopt;
      out += char(hi * 16 + lo);
      i += 2;
    }
  }
  return out;
}

}  // namespace

// Keys are compared after decoding, so "a%62=1" answers to the key "ab".
std::string queryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const auto eq = pair.find('=');
    auto k = unescapeQueryPart(pair.substr(0, eq));
    // A pair without '=' is a key with an empty value, so the result is "" just as for an absent
    // key.
    auto v = unescapeQueryPart(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    // Skipping the pair lets a later one answer: "a=%zz&a=1" gives "1" for "a".
    if (!k || !v) continue;
    if (*k == key) return *v;
  }
  return "";
}

}  // namespace kelvo::net
