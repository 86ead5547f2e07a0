/*
 * Matches requests to handlers by method and path, and answers with a redirect or an error when no
 * handler should run. Registering parses a pattern into segments, reduces it to a key that exposes
 * duplicates, and appends it to a list. Serving cleans the path, splits it, and scans the list for
 * the most specific match. The path stays escaped until it is split, so an escaped slash remains
 * inside its segment. One shared mutex guards the table: registration takes it exclusively, while
 * serving shares it and does not hold it while writing a reply or running the handler.
 */
#include "net/router.h"

#include <algorithm>
#include <set>
#include <shared_mutex>
#include <string_view>

#include "base/error.h"

namespace kelvo::net {

namespace {

// The order of the values is a ranking: compareSpecificity subtracts them, so a lower kind is more
// specific and wins.
enum class SegKind {
  Literal,  // also "{$}", stored as a literal that only matches the trailing slash
  Single,
  Multi,  // "{name...}" or the anonymous rest of a subtree pattern
};

struct Segment {
  SegKind kind = SegKind::Literal;
  std::string text;      // the unescaped literal, or the wildcard name ("" when anonymous)
  bool dollar = false;   // "{$}"
};

struct Pattern {
  std::string text;  // as registered
  std::string method;
  std::vector<Segment> segs;
  // Shared so that serve can keep the handler alive after it has let go of the lock.
  std::shared_ptr<const Handler> handler;

  // Looking at the last segment is enough, since parsePattern accepts a rest-of-path wildcard only
  // at the end.
  bool endsInMulti() const { return !segs.empty() && segs.back().kind == SegKind::Multi; }
};

// One piece of a request path. The trailing slash of "/a/" is a segment of
// its own that only "{$}" and rest-of-path wildcards match.
struct PathSeg {
  std::string text;   // unescaped
  std::size_t start;  // offset of the leading '/' in the escaped path
  bool trailing;
};

bool isTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(char(c)) != std::string_view::npos;
}

// Bytes from 0x80 up are accepted, which lets wildcard names hold UTF-8 letters; a digit may not
// come first.
bool isIdentifier(std::string_view s) {
  if (s.empty()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = s[i];
    bool ok = c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80 || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

base::Error patternError(const std::string& pattern, std::string_view why) {
  return base::Error("invalid pattern \"" + pattern + "\": " + std::string(why));
}

// Turns "GET /a/{id}" into the method GET, a literal "a" and a single wildcard "id". An empty
// method means the pattern takes any method. Throws base::Error on bad syntax.
Pattern parsePattern(const std::string& text) {
  Pattern p;
  p.text = text;
  std::string_view s = text;
  if (s.empty()) throw patternError(text, "empty pattern");

  auto sp = s.find_first_of(" \t");
  std::string_view rest = s;
  if (sp != std::string_view::npos) {
    std::string_view method = s.substr(0, sp);
    rest = s.substr(sp);
    while (!rest.empty() && (rest[0] == ' ' || rest[0] == '\t')) rest.remove_prefix(1);
    if (method.empty() || !std::all_of(method.begin(), method.end(), [](char c) { return isTokenChar(c); })) {
      throw patternError(text, "invalid method \"" + std::string(method) + "\"");
    }
    p.method = std::string(method);
  }
  if (rest.empty() || rest[0] != '/') {
    // Patterns bound to a host name are not needed on a loopback listener.
    throw patternError(text, "the path must start with '/' (host patterns are not supported)");
  }
  // serve matches only cleaned paths, so a pattern such as "/a//b" would be dead once registered.
  if (cleanPath(rest) != rest) throw patternError(text, "the path is not clean and could never match");

  std::set<std::string, std::less<>> names;
  while (!rest.empty()) {
    // rest begins with '/' on each pass: it is checked before the loop, and later cuts are made at
    // a slash.
    rest.remove_prefix(1);  // the '/'
    if (rest.empty()) {
      // Nothing after the slash makes this a subtree: "/a/" becomes the literal "a" and an
      // anonymous Multi.
      p.segs.push_back({SegKind::Multi, "", false});
      break;
    }
    auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);

    auto brace = seg.find('{');
    if (brace == std::string_view::npos) {
      std::string lit;
      try {
        // Literals are stored decoded because splitPath decodes request segments too; "/a%20b" and
        // a request for it meet as "a b".
        lit = unescapePath(seg);
      } catch (const base::Error& e) {
        throw patternError(text, e.message());
      }
      p.segs.push_back({SegKind::Literal, std::move(lit), false});
      continue;
    }
    // Rejects "x{id}" and "{id}x". Something like "{a}{b}" passes here and fails as a bad name,
    // since "a}{b" is no identifier.
    if (brace != 0 || seg.back() != '}') throw patternError(text, "a wildcard must be a whole segment \"{name}\"");
    std::string_view name = seg.substr(1, seg.size() - 2);
    if (name == "$") {
      if (!rest.empty()) throw patternError(text, "{$} must be at the end");
      p.segs.push_back({SegKind::Literal, "", true});
      break;
    }
    bool multi = name.size() >= 3 && name.substr(name.size() - 3) == "...";
    if (multi) {
      name.remove_suffix(3);
      if (!rest.empty()) throw patternError(text, "{...} wildcard must be at the end");
    }
    if (name.empty()) throw patternError(text, "empty wildcard name");
    if (!isIdentifier(name)) throw patternError(text, "bad wildcard name \"" + std::string(name) + "\"");
    if (!names.insert(std::string(name)).second) {
      throw patternError(text, "duplicate wildcard name \"" + std::string(name) + "\"");
    }
    p.segs.push_back({multi ? SegKind::Multi : SegKind::Single, std::string(name), false});
  }
  return p;
}

// Two patterns with the same key match exactly the same requests.
std::string patternKey(const Pattern& p) {
  // Wildcard names are left out, so "/a/{x}" and "/a/{y}" share the key " /a/{}" and the second is
  // refused.
  std::string key = p.method + " ";
  for (const auto& s : p.segs) {
    key += '/';
    switch (s.kind) {
      case SegKind::Literal:
        if (s.dollar) {
          key += "{$}";
        } else {
          // Escape the literal so "a/b" and two segments never collide.
          for (char c : s.text) {
            // '{' is escaped so that a literal "{}" cannot pass for a wildcard, and '%' so that
            // the escapes themselves stay unambiguous: '/' becomes "%47;".
            if (c == '/' || c == '%' || c == '{') {
              key += '%';
              key += std::to_string(int(static_cast<unsigned char>(c)));
              key += ';';
            } else {
              key += c;
            }
          }
        }
        break;
      case SegKind::Single:
        key += "{}";
        break;
      case SegKind::Multi:
        key += "{...}";
        break;
    }
  }
  return key;
}

// The path must be empty or start with '/'. "/a/b/" gives "a" at 0, "b" at 2 and a trailing piece
// at 4, while "/a%2Fb" is the single piece "a/b". Throws base::Error on a malformed escape.
std::vector<PathSeg> splitPath(const std::string& escaped) {
  std::vector<PathSeg> out;
  std::size_t i = 0;
  while (i < escaped.size()) {
    // escaped[i] == '/'
    if (i + 1 == escaped.size()) {
      out.push_back({"", i, true});
      break;
    }
    std::size_t j = escaped.find('/', i + 1);
    if (j == std::string::npos) j = escaped.size();
    out.push_back({unescapePath(std::string_view(escaped).substr(i + 1, j - i - 1)), i, false});
    i = j;
  }
  return out;
}

// Matches the path against p; on success fills values (when given).
bool matchPath(const Pattern& p, const std::string& escaped, const std::vector<PathSeg>& path,
               std::map<std::string, std::string>* values) {
  std::size_t i = 0;
  for (const auto& seg : p.segs) {
    if (seg.kind == SegKind::Multi) {
      // The wildcard needs at least a trailing slash to stand on: "/a/{p...}" matches "/a/" with
      // an empty p, but not "/a".
      if (i >= path.size()) return false;
      if (values && !seg.text.empty()) {
        (*values)[seg.text] = unescapePath(std::string_view(escaped).substr(path[i].start + 1));
      }
      return true;
    }
    if (i >= path.size()) return false;
    const PathSeg& ps = path[i];
    if (seg.kind == SegKind::Single) {
      if (ps.trailing) return false;
      if (values) (*values)[seg.text] = ps.text;
    } else if (seg.dollar) {
      if (!ps.trailing) return false;
    } else if (ps.trailing || ps.text != seg.text) {
      return false;
    }
    ++i;
  }
  // Without a Multi the pattern must use up the whole path, so "/a" does not match "/a/b".
  return i == path.size();
}

// How well a pattern's method fits a request method: lower is better, -1 when
// it does not apply.
int methodRank(const std::string& patternMethod, const std::string& method) {
  if (patternMethod.empty()) return 2;
  if (patternMethod == method) return 0;
  // A GET pattern also serves HEAD, but ranks behind one registered for HEAD itself.
  if (patternMethod == "GET" && method == "HEAD") return 1;
  return -1;
}

// Negative when a is more specific than b for the same request.
int compareSpecificity(const Pattern& a, const Pattern& b, const std::string& method) {
  // The path decides before the method, from left to right: for GET /a/b, the pattern "/a/b" beats
  // "GET /a/{x}". A tie would need equal kinds, literals and method, which the key check in handle
  // rules out, so registration order does not matter. Both patterns must already match the
  // request.
  std::size_t n = std::min(a.segs.size(), b.segs.size());
  for (std::size_t i = 0; i < n; ++i) {
    int ka = int(a.segs[i].kind), kb = int(b.segs[i].kind);
    if (ka != kb) return ka - kb;
    if (a.segs[i].kind == SegKind::Multi) break;
  }
  return methodRank(a.method, method) - methodRank(b.method, method);
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

void redirect(ResponseWriter& w, const Request& req, const std::string& location) {
  w.header().set("Location", location);
  if (req.method == "GET" || req.method == "HEAD") {
    w.header().set("Content-Type", "text/html; charset=utf-8");
    w.writeHeader(301);
    // The location carries text from the request, so it is escaped before it goes into the quoted
    // attribute and the page.
    w.write("<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n");
    return;
  }
  w.writeHeader(301);
}

// Lexical clean-up of a slash-separated path: "//", "." and ".." removed.
std::string cleanSlashPath(std::string_view p) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    i = j;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." at the root has nothing to remove and is dropped, so the result never climbs above
      // "/".
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (auto part : parts) {
    out += '/';
    out += part;
  }
  return out.empty() ? "/" : out;
}

}  // namespace

// Always returns a path that starts with '/'. The final slash is put back because it selects
// different patterns: "/a/./b/../c/" becomes "/a/c/". Escapes are left alone, so "%2E%2E" is an
// ordinary segment here.
std::string cleanPath(std::string_view p) {
  std::string in = p.empty() || p[0] != '/' ? "/" + std::string(p) : std::string(p);
  std::string out = cleanSlashPath(in);
  if (in.back() == '/' && out != "/") out += '/';
  return out;
}


// mu guards both containers, and the methods below do not lock it, so callers must hold it. byKey
// stores indexes into patterns, which stay right because patterns are only appended.
struct Router::Impl {
  mutable std::shared_mutex mu;
  std::vector<Pattern> patterns;
  std::map<std::string, std::size_t> byKey;

  // The most specific pattern for method and path, or null.
  const Pattern* match(const std::string& method, const std::string& escaped, const std::vector<PathSeg>& path) const {
    // The result points into patterns, which may move when one is added, so it must not be used
    // after the lock is released.
    const Pattern* best = nullptr;
    for (const auto& p : patterns) {
      if (methodRank(p.method, method) < 0) continue;
      if (!matchPath(p, escaped, path, nullptr)) continue;
      if (!best || compareSpecificity(p, *best, method) < 0) best = &p;
    }
    return best;
  }

  // A match that needs no part of the path beyond what the pattern names:
  // "/a/" matches "/a/" exactly but "/a/b" only as a subtree.
  static bool exact(const Pattern* p, const std::string& path) {
    if (!p) return false;
    if (!p->endsInMulti()) return true;
    if (path.empty() || path.back() != '/') return false;
    // Each slash opens one segment. The pattern "/a/" has two, equal to the slashes in "/a/",
    // while "/a/b/" has three and is only inside the subtree.
    return p->segs.size() == std::size_t(std::count(path.begin(), path.end(), '/'));
  }

  // Lists methods whose patterns would take this path, in sorted order. path must not be empty,
  // which cleanPath ensures.
  std::vector<std::string> allowedMethods(const std::string& path) const {
    std::set<std::string> methods;
    auto collect = [&](const std::string& pth) {
      std::vector<PathSeg> segs = splitPath(pth);
      for (const auto& p : patterns) {
        if (!p.method.empty() && matchPath(p, pth, segs, nullptr)) methods.insert(p.method);
      }
    };
    collect(path);
    // Includes patterns that the path would reach with a slash added, so a wrong method on "/a"
    // still learns what "/a/" accepts.
    if (path.back() != '/') collect(path + "/");
    if (methods.count("GET")) methods.insert("HEAD");
    return {methods.begin(), methods.end()};
  }
};

Router::Router() : impl_(std::make_unique<Impl>()) {}
Router::~Router() = default;

void Router::handle(const std::string& pattern, Handler handler) {
  if (!handler) throw patternError(pattern, "nil handler");
  Pattern p = parsePattern(pattern);
  p.handler = std::make_shared<const Handler>(std::move(handler));
  // Parsing and the key need no shared state, so they are done before the lock, and a bad pattern
  // throws without touching the table.
  std::string key = patternKey(p);
  std::unique_lock lock(impl_->mu);
  if (auto it = impl_->byKey.find(key); it != impl_->byKey.end()) {
    throw base::Error("pattern \"" + pattern + "\" conflicts with pattern \"" + impl_->patterns[it->second].text +
                      "\": both match the same requests");
  }
  impl_->byKey.emplace(std::move(key), impl_->patterns.size());
  impl_->patterns.push_back(std::move(p));
}

void Router::serve(ResponseWriter& w, Request& req) const {
  std::string escaped = req.escapedPath();
  if (escaped == "*") {
    // "OPTIONS *" asks about the server, not about any route.
    w.header().set("Connection", "close");
    w.writeHeader(400);
    return;
  }
  if (escaped.empty()) escaped = "/";
  std::string path = cleanPath(escaped);
  std::string query = req.query.empty() ? std::string() : "?" + req.query;

  std::vector<PathSeg> segs;
  try {
    segs = splitPath(path);
  } catch (const base::Error&) {
    writeText(w, 400, "400 Bad Request\n");
    return;
  }

  std::shared_ptr<const Handler> handler;
  {
    std::shared_lock lock(impl_->mu);
    const Pattern* p = impl_->match(req.method, path, segs);
    // Only a missing or subtree match may give way to the slash form: with "/" and "/a/"
    // registered, "/a" goes to "/a/", but a pattern "/{x}" would keep it.
    if (!Impl::exact(p, path) && path.back() != '/') {
      std::string withSlash = path + "/";
      if (Impl::exact(impl_->match(req.method, withSlash, splitPath(withSlash)), withSlash)) {
        lock.unlock();
        redirect(w, req, withSlash + query);
        return;
      }
    }
    // Comes after the slash check so that one redirect does both: "/x//a" goes straight to "/x/a/"
    // if that is the registered form.
    if (path != escaped) {
      lock.unlock();
      redirect(w, req, path + query);
      return;
    }
    // The path may still be known under other methods; that gives a 405 with an Allow header
    // instead of a 404.
    if (!p) {
      std::vector<std::string> allowed = impl_->allowedMethods(path);
      lock.unlock();
      if (allowed.empty()) {
        writeText(w, 404, "404 page not found\n");
        return;
      }
      std::string allow;
      for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
      w.header().set("Allow", allow);
      writeText(w, 405, "Method Not Allowed\n");
      return;
    }
    req.pathValues.clear();
    // match ran without collecting values, so the chosen pattern is matched once more to fill
    // them. Clearing first keeps out values from an earlier match.
    matchPath(*p, path, segs, &req.pathValues);
    // Copied under the lock; the call can then run without it, so a slow handler does not hold up
    // registration.
    handler = p->handler;
  }
  (*handler)(w, req);
}

Handler Router::handler() const {
  // Captures this, not a copy, so the Router must outlive the returned handler; patterns added
  // later are seen by it.
  return [this](ResponseWriter& w, Request& req) { serve(w, req); };
}

}  // namespace kelvo::net
