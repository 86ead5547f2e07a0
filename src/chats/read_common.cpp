/*
 * Holds what the chat parsers share: reading a transcript line by line, tolerant access to JSON,
 * turning values into message text, titles and versions, and opening another program's database
 * for reading. A parser takes a line from LineReader, passes it to parseLine and picks members
 * with helpers that give an empty result instead of failing. Malformed values thus cost a line or
 * a field, while file errors throw. openRO and ROCloser work as a pair through a mutex-guarded map
 * that records which connections read from a temporary copy.
 */
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <unordered_map>

#include "base/error.h"
#include "base/files.h"
#include "base/strings.h"
#include "base/time.h"
#include "chats/readers.h"
#include "chats/readers_internal.h"

namespace kelvo::chats {

using base::Error;
using base::Json;
namespace fs = std::filesystem;

namespace detail {

LineReader::LineReader(const std::string& path, std::size_t maxLine) : path_(path), max_(maxLine) {
  do {
    // An interrupted open is tried again. A missing file gets its own error kind, which ParseCodex
    // relies on to tolerate a rollout that is gone.
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd_ < 0 && errno == EINTR);
  if (fd_ < 0) {
    int err = errno;
    throw Error(base::sysErrorText("open", path, err),
                err == ENOENT ? base::ErrorKind::NotFound : base::ErrorKind::Generic);
  }
  if (::fstat(fd_, &st_) != 0) {
    int err = errno;
    ::close(fd_);
    throw Error(base::sysErrorText("stat", path, err));
  }
  // One byte above the limit leaves room for the newline after a line of exactly max_ bytes.
  buf_.resize(std::min(kFirstLineBuffer, max_ + 1));
}

LineReader::~LineReader() {
  if (fd_ >= 0) ::close(fd_);
}

// The unread bytes are buf_[start_, end_), of which the first scanned_ are known to hold no
// newline, so a long line is not searched again after each read. The view handed out points into
// buf_ and is valid only until the next call, which may move or resize the buffer.
bool LineReader::next(std::string_view& line) {
  auto cut = [&](std::size_t end, std::size_t nextStart) {
    std::size_t n = end - start_;
    // Drops the carriage return of a CRLF ending; just one is removed.
    if (n > 0 && buf_[start_ + n - 1] == '\r') --n;
    line = std::string_view(buf_).substr(start_, n);
    start_ = nextStart;
    scanned_ = 0;
  };
  for (;;) {
    const char* base = buf_.data() + start_;
    if (const void* nl = std::memchr(base + scanned_, '\n', end_ - start_ - scanned_)) {
      std::size_t p = static_cast<const char*>(nl) - buf_.data();
      cut(p, p + 1);
      return true;
    }
    scanned_ = end_ - start_;
    if (eof_) {
      // At the end of the file a last line without a newline is still delivered, while a file
      // ending in a newline gives no extra empty line.
      if (start_ == end_) return false;
      cut(end_, end_);
      return true;
    }
    // This also protects the read below. Past this check the pending bytes number at most max_, so
    // the buffer of up to max_ + 1 always has room; a read of zero bytes would look like the end
    // of the file.
    if (end_ - start_ > max_) throw Error("read " + path_ + ": line longer than " + std::to_string(max_) + " bytes");
    if (start_ > 0) {
      // Moves the unfinished line to the front before growing, so the buffer grows only when a
      // single line fills it. scanned_ counts from start_ and stays right.
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (end_ == buf_.size()) buf_.resize(std::min(buf_.size() * 2, max_ + 1));
    ssize_t n = 0;
    do {
      n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
    } while (n < 0 && errno == EINTR);
    if (n < 0) throw Error(base::sysErrorText("read", path_, errno));
    if (n == 0) eof_ = true;
    end_ += static_cast<std::size_t>(n);
  }
}

bool parseLine(std::string_view line, Json& out) {
  // Declared outside the branch because line may point into it until parsing is done.
  std::string fixed;
  if (!base::validUTF8(line)) {
    fixed.reserve(line.size() + 16);
    for (std::size_t i = 0; i < line.size();) {
      char32_t cp = 0;
      std::size_t n = base::decodeRune(line, i, cp);
      if (n == 0) {
        // Each byte that cannot be decoded becomes one replacement character and the scan resumes
        // at the next byte, so a damaged line can still be parsed instead of being lost.
        fixed += "\xEF\xBF\xBD";
        ++i;
      } else {
        fixed.append(line.substr(i, n));
        i += n;
      }
    }
    line = fixed;
  }
  try {
    // If parsing throws, out keeps its earlier value, so callers must skip the line on false and
    // not look at it.
    out = base::parseJSON(line);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::string str(const Json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  // A null value is treated like a missing key, so callers need only one test. The pointer refers
  // into obj and lives no longer than it does.
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string baseNameWithout(const std::string& path, std::string_view ext) {
  std::string name = fs::path(path).filename().string();
  // Removes the extension only as an exact suffix: "/a/s1.jsonl" gives "s1", and "s1.txt" stays
  // whole.
  if (name.size() >= ext.size() && name.compare(name.size() - ext.size(), ext.size(), ext) == 0) {
    name.erase(name.size() - ext.size());
  }
  return name;
}

void number(Thread& t) {
  // Sequence numbers start at 1 and follow the order in Msgs, so this runs after the last message
  // was added.
  for (std::size_t i = 0; i < t.Msgs.size(); ++i) t.Msgs[i].Seq = static_cast<int>(i + 1);
  t.Messages = static_cast<int>(t.Msgs.size());
}

void widen(Thread& t, std::int64_t ms) {
  // parseTime gives 0 for a time it cannot read, which must not become the earliest one. Times
  // 2000, 1000 and 0 leave Created at 1000 and Updated at 2000.
  if (ms <= 0) return;
  if (t.Created == 0 || ms < t.Created) t.Created = ms;
  if (ms > t.Updated) t.Updated = ms;
}

bool isSpaceRune(char32_t cp) {
  switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default: return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trimUnicodeSpace(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp = 0;
    std::size_t n = base::decodeRune(s, i, cp);
    if (n == 0 || !isSpaceRune(cp)) break;
    i += n;
  }
  std::size_t end = s.size();
  while (end > i) {
    // Step back to the start of the last character.
    std::size_t b = end - 1;
    while (b > i && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80 && end - b < 4) --b;
    char32_t cp = 0;
    std::size_t n = base::decodeRune(s, b, cp);
    // The decoded character must end exactly at end. Otherwise there are stray bytes behind it,
    // and trimming stops rather than cut into damaged text. The result is a view of the caller's
    // string.
    if (n == 0 || b + n != end || !isSpaceRune(cp)) break;
    end = b;
  }
  return s.substr(i, end - i);
}

}  // namespace detail

std::int64_t parseTime(std::string_view s) {
  if (s.empty()) return 0;
  try {
    return base::parseRFC3339(s).unixMillis();
  } catch (const std::exception&) {
    return 0;
  }
}

bool isMetaText(std::string_view s) {
  static constexpr std::array<std::string_view, 13> kPrefixes = {
      "<system-reminder>",  "<command-name>",        "<command-message>",          "<local-command-",
      "<command-args>",     "Caveat: The messages below", "<user-prompt-submit-hook>", "<environment_context>",
      "<user_instructions>", "<permissions instructions>", "# AGENTS.md instructions", "<turn_aborted>",
      "[Request interrupted",
  };
  // Only leading white space matters for the test. A marker further into the text does not make it
  // meta.
  std::string_view t = detail::trimUnicodeSpace(s);
  return std::any_of(kPrefixes.begin(), kPrefixes.end(), [&](std::string_view p) { return t.starts_with(p); });
}

namespace {

// A double in the shortest form that reads back to it, in plain decimal for
// 1e-6 <= |f| < 1e21. (base::formatFloat prints the exact value of large
// whole doubles, 12345678901234567168 where the shortest form is
// 12345678901234567000.)
std::string shortestFloat(double f) {
  double a = std::fabs(f);
  // Values outside the plain decimal range, and those that are not finite, are left to
  // formatFloat, so the code below can assume a finite number that is not zero.
  if (!std::isfinite(f) || (a != 0 && (a < 1e-6 || a >= 1e21))) return base::formatFloat(f);
  if (a == 0) return std::signbit(f) ? "-0" : "0";
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back to the same double. The
  // rest only moves the decimal point: 1234.5 arrives as 1.2345e+03, that is digits "12345" and
  // exponent 3.
  auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  // from_chars does not accept a plus sign, so it is stepped over; a minus is left for it to read.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  const int n = static_cast<int>(digits.size());
  if (exp >= 0) {
    // All digits lie before the point: 1500 has digits "15" and exponent 3, so 3 + 1 - 2 = 2 zeros
    // follow. For 1234.5 the other branch splits after four digits.
    if (n <= exp + 1) {
      out += digits;
      out.append(static_cast<std::size_t>(exp + 1 - n), '0');
    } else {
      out.append(digits, 0, static_cast<std::size_t>(exp + 1));
      out += '.';
      out.append(digits, static_cast<std::size_t>(exp + 1));
    }
  } else {
    out += "0.";
    // 0.00025 has digits "25" and exponent -4, so three zeros stand between the point and the
    // digits.
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  }
  return out;
}

// Integers are read back as doubles: beyond 2^53 they lose digits.
constexpr std::int64_t kExactInt = std::int64_t{1} << 53;

// Compact JSON with sorted keys (the map's order) and HTML-safe strings;
// depth is bounded by the parser's limit.
void encodeText(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::number_integer: {
      auto i = v.get<std::int64_t>();
      // A larger integer is printed as the double it would become: 9007199254740993 comes out as
      // 9007199254740992. At exactly 2^53 the value is still exact.
      out += i > kExactInt || i < -kExactInt ? shortestFloat(static_cast<double>(i)) : std::to_string(i);
      break;
    }
    case Json::value_t::number_unsigned: {
      auto u = v.get<std::uint64_t>();
      out += u > static_cast<std::uint64_t>(kExactInt) ? shortestFloat(static_cast<double>(u)) : std::to_string(u);
      break;
    }
    case Json::value_t::number_float: out += shortestFloat(v.get<double>()); break;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& e : v) {
        if (!first) out += ',';
        first = false;
        encodeText(out, e);
      }
      out += ']';
      break;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        out += base::encodeJSON(Json(it.key()), true);
        out += ':';
        encodeText(out, it.value());
      }
      out += '}';
      break;
    }
    default: out += base::encodeJSON(v, true);
  }
}

}  // namespace

std::string jsonText(const Json* v) { return v == nullptr ? std::string() : jsonText(*v); }

std::string jsonText(const Json& v) {
  if (v.is_null()) return {};
  // A string at the top is returned as it is, without quotes or escapes. Inside an object or list
  // it is encoded as JSON, so {"b":1,"a":"x"} gives {"a":"x","b":1}.
  if (v.is_string()) return v.get<std::string>();
  std::string out;
  try {
    encodeText(out, v);
  } catch (const base::Error&) {
    return {};  // a number that is no double (infinity) has no JSON form
  }
  return out;
}

std::string imageData(const Json& block) {
  const Json* src = detail::member(block, "source");
  if (src == nullptr || !src->is_object()) return "[image]";
  // The "data:" prefix is what ParseClaude looks for to tell an embedded image from the "[image]"
  // placeholder above.
  return "data:" + jsonText(detail::member(*src, "media_type")) + ";base64," + jsonText(detail::member(*src, "data"));
}

BlockText blockText(const Json& content) {
  BlockText out;
  if (content.is_string()) {
    out.text = content.get<std::string>();
    return out;
  }
  if (!content.is_array()) {
    out.text = jsonText(content);
    return out;
  }
  bool first = true;
  for (const Json& b : content) {
    if (!b.is_object()) continue;
    std::string type = detail::str(b, "type");
    std::string part;
    if (type == "text") {
      part = jsonText(detail::member(b, "text"));
    } else if (type == "image") {
      part = imageData(b);
      out.hasImage = true;
    } else {
      part = jsonText(b);
    }
    // Tracks the first block by a flag and not by an empty text, so an empty first block still
    // gets its line break. Elements that are not objects leave no line.
    if (!first) out.text += '\n';
    first = false;
    out.text += part;
  }
  return out;
}

std::string titleFrom(std::string_view text) {
  // Collapse white space runs and trim.
  std::string t;
  t.reserve(text.size());
  bool pendingSpace = false;
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    std::size_t n = base::decodeRune(text, i, cp);
    if (n != 0 && detail::isSpaceRune(cp)) {
      // A run of spaces is only remembered here and written before the next visible character.
      // Leading and trailing runs thus vanish, and "  a \n b " becomes "a b".
      pendingSpace = !t.empty();
      i += n;
      continue;
    }
    // A byte that cannot be decoded is copied as it stands, which also keeps the loop moving.
    if (n == 0) n = 1;
    if (pendingSpace) t += ' ';
    pendingSpace = false;
    t.append(text.substr(i, n));
    i += n;
  }
  static constexpr std::string_view kRequest = "## My request:";
  if (auto p = t.find(kRequest); p != std::string::npos) {
    // Everything up to and including the marker is dropped, so the title starts with the request
    // itself and not with the context placed before it.
    t = std::string(detail::trimUnicodeSpace(std::string_view(t).substr(p + kRequest.size())));
  }
  static constexpr std::string_view kSpace = "&#x20;";
  for (std::size_t p = t.find(kSpace); p != std::string::npos; p = t.find(kSpace, p + 1)) t.replace(p, kSpace.size(), " ");
  // Trimmed again because the replaced entities may have left spaces at either end.
  t = std::string(detail::trimUnicodeSpace(t));
  // At most 90 characters.
  std::size_t i = 0;
  int count = 0;
  while (i < t.size() && count < 90) {
    char32_t cp = 0;
    std::size_t n = base::decodeRune(t, i, cp);
    // Counts decoded characters and not bytes, so i stands on a character boundary when the text
    // is cut there. A shortened title has the 90 characters plus the ellipsis.
    i += n == 0 ? 1 : n;
    ++count;
  }
  if (i < t.size()) {
    t.resize(i);
    t += "…";
  }
  if (t.empty()) return "(untitled)";
  return t;
}

// File size, a dash and the modification time in nanoseconds: 120 bytes changed at 5 gives
// "120-5". A change of either gives another version without reading the content.
std::string versionOf(const struct stat& st) {
  return std::to_string(static_cast<std::int64_t>(st.st_size)) + "-" + std::to_string(base::modTimeNanos(st));
}

std::string versionOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    int err = errno;
    throw Error(base::sysErrorText("stat", path, err),
                err == ENOENT ? base::ErrorKind::NotFound : base::ErrorKind::Generic);
  }
  return versionOf(st);
}

// ---- openRO ----

namespace {

std::mutex gCopiesMu;
// Maps a connection to the temporary directory it reads from; connections opened in place have no
// entry. Every access must hold gCopiesMu.
std::unordered_map<const Conn*, std::string>& copies() {
  static std::unordered_map<const Conn*, std::string> m;
  return m;
}

// A path in a "file:" URI: the characters that end or escape the path part
// are percent-encoded.
std::string uriPath(const std::string& path) {
  std::string out;
  for (char c : path) {
    // A "?" would start the URI's parameters and a "#" its fragment, and "%" must be escaped as it
    // begins an escape: "a?b" becomes "a%3Fb".
    if (c == '%' || c == '?' || c == '#') {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += '%';
      out += kHex[static_cast<unsigned char>(c) >> 4];
      out += kHex[static_cast<unsigned char>(c) & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

std::unique_ptr<Conn> openChecked(const std::string& uri, int flags) {
  // SQLITE_OPEN_URI is needed for the "file:" form and its mode parameter to be understood rather
  // than taken as a file name.
  auto c = std::make_unique<Conn>(uri, flags | SQLITE_OPEN_URI);
  sqlite3_busy_timeout(c->raw(), 5000);
  return c;
}

void copyPrivate(const fs::path& from, const fs::path& to) {
  fs::copy_file(from, to);
  // Owner access only, as the copy lies in a shared temporary directory. Write permission is set
  // even if the source had none, since the copy is opened for writing.
  fs::permissions(to, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
}

}  // namespace

void ROCloser::operator()(Conn* db) const noexcept {
  if (db == nullptr) return;
  std::string dir;
  {
    std::lock_guard lock(gCopiesMu);
    auto it = copies().find(db);
    if (it != copies().end()) {
      dir = std::move(it->second);
      // The entry is removed before the connection is deleted. Once freed, its address could be
      // given to a new connection in another thread, which would then find or lose the wrong
      // entry.
      copies().erase(it);
    }
  }
  delete db;
  if (!dir.empty()) {
    std::error_code ec;
    // Runs after the connection has closed its files. The error code form does not throw, which
    // this noexcept function needs.
    fs::remove_all(dir, ec);
  }
}

void closeRO(ROConn& db) { db.reset(); }

ROConn openRO(const std::string& path) {
  std::string firstErr;
  try {
    auto c = openChecked("file:" + uriPath(path) + "?mode=ro", SQLITE_OPEN_READONLY);
    // Opening alone hardly touches the file. This query makes SQLite read it, so a database that
    // cannot be used in place fails here, where the fallback can still take over.
    c->prepare("SELECT count(*) FROM sqlite_master").exec();
    return ROConn(c.release());
  } catch (const std::exception& e) {
    firstErr = e.what();
  }
  // In place failed (often a write-ahead log we may not touch): read a
  // private copy that can take the log in. A file that is not there has
  // nothing to copy; the open's own error says so.
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) throw Error("open " + path + ": " + firstErr);
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  std::string pattern = (tmp / "kelvorin-codex-XXXXXX").string();
  // mkdtemp writes the chosen name into the pattern itself, so pattern holds the real directory
  // afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw Error("open " + path + ": " + firstErr);
  const fs::path dir = pattern;
  const fs::path src = path;
  const std::string name = src.filename().string();
  try {
    copyPrivate(src, dir / name);
    for (const char* suffix : {"-wal", "-shm"}) {
      // SQLite finds the log by the database's name plus the suffix, so the copies keep the
      // original name.
      fs::path side = src.string() + suffix;
      // Only regular files: a FIFO would block, a dangling link has nothing.
      if (fs::is_regular_file(side, ec)) copyPrivate(side, dir / (name + suffix));
    }
    auto c = openChecked("file:" + uriPath((dir / name).string()), SQLITE_OPEN_READWRITE);
    std::lock_guard lock(gCopiesMu);
    // Recorded before the pointer is released, so that ROCloser finds the directory and removes
    // it.
    copies()[c.get()] = dir.string();
    return ROConn(c.release());
  } catch (const std::exception& e) {
    // The connection was local to the try block and is already closed here, so the directory can
    // go with whatever was copied.
    fs::remove_all(dir, ec);
    throw Error("open " + path + ": " + e.what());
  }
}

}  // namespace kelvo::chats
