// Agents' JSON configuration files: read into generic values so that every
// member we do not touch survives, written back indented with sorted keys
// through a temporary file and a rename.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string_view>

#include <re2/re2.h>

#include "agents/agents.h"
#include "agents/agents_internal.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/platform.h"
#include "base/strings.h"

namespace kelvo::agents {
namespace {

using base::Error;
using base::Json;

// The library reads an integer literal beyond 64 bits as a double, which
// would change its value on the way back; such literals are kept as their
// digits instead, in a binary value that writeJSON recognises.
class RawNumberParser {
 public:
  using Dom = nlohmann::detail::json_sax_dom_parser<Json>;
  // The tree is built straight into out, which must outlive the parser.
  explicit RawNumberParser(Json& out) : dom_(out) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const Json::string_t& text) {
    // An integer too big for 64 bits arrives here together with its text. 18446744073709551616 has
    // neither point nor exponent and is kept as digits; 1.5 and 1e3 go on as doubles.
    if (text.find_first_of(".eE") != std::string::npos) return dom_.number_float(v, text);
    // JSON text cannot itself produce a binary value, so the subtype marks these numbers without
    // confusion with anything read from the file.
    Json::binary_t digits(std::vector<std::uint8_t>(text.begin(), text.end()), kRawNumberSubtype);
    return dom_.binary(digits);
  }
  bool string(Json::string_t& v) { return dom_.string(v); }
  bool binary(Json::binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) { return dom_.start_object(n); }
  bool key(Json::string_t& k) { return dom_.key(k); }
  bool end_object() { return dom_.end_object(); }
  bool start_array(std::size_t n) { return dom_.start_array(n); }
  bool end_array() { return dom_.end_array(); }
  template <class Exception>
  bool parse_error(std::size_t pos, const std::string& token, const Exception& e) {
    return dom_.parse_error(pos, token, e);
  }

 private:
  Dom dom_;
};

// Looks through nested arrays and objects. An ordinary 1.5 also gives true, which costs readJSON a
// second parse but changes nothing.
bool holdsFloat(const Json& v) {
  if (v.is_number_float()) return true;
  if (!v.is_structured()) return false;
  for (const auto& e : v) {
    if (holdsFloat(e)) return true;
  }
  return false;
}

bool isRawNumber(const Json& v) {
  return v.is_binary() && v.get_binary().has_subtype() && v.get_binary().subtype() == kRawNumberSubtype;
}

void indent(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

// Two-space indentation as Go's MarshalIndent lays it out; every scalar is
// written by the one JSON encoder.
void encodeIndented(std::string& out, const Json& v, int depth) {
  // This test comes first because the digits must go out bare, as a number, and not through the
  // encoder as a binary value.
  if (isRawNumber(v)) {
    const auto& digits = v.get_binary();
    out.append(digits.begin(), digits.end());
    return;
  }
  // Empty objects and arrays fall through to the encoder at the end and get no line breaks. For
  // {"a":[1]} the key stands two spaces in, the 1 four, and the closing bracket two again.
  if (v.is_object() && !v.empty()) {
    out += '{';
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += ',';
      first = false;
      indent(out, depth + 1);
      // The key is wrapped in a Json value so that quotes and control characters in it are escaped
      // as in any string.
      out += base::encodeJSON(Json(it.key()), true);
      out += ": ";
      encodeIndented(out, it.value(), depth + 1);
    }
    indent(out, depth);
    out += '}';
    return;
  }
  if (v.is_array() && !v.empty()) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ',';
      first = false;
      indent(out, depth + 1);
      encodeIndented(out, e, depth + 1);
    }
    indent(out, depth);
    out += ']';
    return;
  }
  out += base::encodeJSON(v, true);
}

const RE2& bearerRE() {
  // The group leaves out "Bearer ", so the result is the token alone. Fewer than 48 digits, or
  // capital letters among them, do not match. The expression is compiled once, on first use.
  static const RE2 re(R"(Bearer\s+(kel_[a-f0-9]{48}))", RE2::Quiet);
  return re;
}

const RE2& proxyRE() {
  static const RE2 re(R"(/(?:anthropic|openai)/(kel_[a-f0-9]{48}))", RE2::Quiet);
  return re;
}

std::string firstGroup(const RE2& re, std::string_view text) {
  std::string group;
  // The length is passed along, so text may be a slice of a larger string, as it is for the
  // section of the Codex file. No match gives an empty string.
  if (!RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re, &group)) return "";
  return group;
}

void writeAll(int fd, const std::string& path, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    // write may take only part of the data: if 4 of 10 bytes went out, the next round starts at
    // offset 4. An interrupted call is repeated.
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error(base::sysErrorText("write", path, errno));
    }
    off += static_cast<std::size_t>(n);
  }
}

}  // namespace

namespace internal {

// lstat looks at the link itself, so a link whose target is gone still counts as existing.
bool exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string bearer(const std::string& token) { return "Bearer " + token; }

// Until the rename, the file at the path keeps its old content, so a reader sees either the old
// text or the new one, never a part. The temporary file lies in the same folder because rename
// cannot cross file systems.
void replaceFile(const std::string& linkOrPath, const std::string& data) {
  // A configuration linked from elsewhere (a dotfiles repository) is edited
  // where it lies, and stays linked.
  std::string path = linkOrPath;
  struct stat link{};
  if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    std::error_code ec;
    // A link that cannot be resolved leaves path as it was, and the rename then puts a regular
    // file in the link's place.
    const auto target = std::filesystem::canonical(path, ec);
    if (!ec) path = target.string();
  }
  auto slash = path.rfind('/');
  // A bare file name has no folder to make, and for "/name" the folder is the root, hence the test
  // for a slash beyond position 0.
  if (slash != std::string::npos && slash > 0) base::makeDirs(path.substr(0, slash), 0700);

  mode_t mode = 0600;
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;

  // A stale temporary file (or a symlink someone put there) goes first, so
  // that O_EXCL creates a fresh file of ours.
  const std::string tmp = path + kTempSuffix;
  ::unlink(tmp.c_str());
  base::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) throw Error(base::sysErrorText("open", tmp, errno));
  try {
    // The mode passed to open is cut by the umask, while fchmod sets the bits exactly; a file that
    // was 0644 is 0644 again.
    if (::fchmod(fd.get(), mode) != 0) throw Error(base::sysErrorText("chmod", tmp, errno));
    writeAll(fd.get(), tmp, data);
    // The data must be on disk before the rename, or a crash could leave the path naming an
    // incomplete file.
    if (base::syncFile(fd.get()) != 0) throw Error(base::sysErrorText("sync", tmp, errno));
    fd.reset();
    if (::rename(tmp.c_str(), path.c_str()) != 0) throw Error(base::sysErrorText("rename", tmp, errno));
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
}

void setMCPEntryJSON(const std::string& path, const Json& entry) {
  // Reading comes before the backup and the write, so a file that is not valid JSON throws here
  // and stays untouched.
  Json root = readJSON(path);
  if (!root.contains("mcpServers") || !root["mcpServers"].is_object()) root["mcpServers"] = Json::object();
  // An existing entry is replaced whole, not merged, so members added to it by hand are lost.
  root["mcpServers"][kServerName] = entry;
  backup(path);
  writeJSON(path, root);
}

void removeMCPEntryJSON(const std::string& path, bool backupOnRemove) {
  Json root = readJSON(path);
  auto servers = root.find("mcpServers");
  if (servers == root.end() || !servers->is_object() || !servers->contains(kServerName)) return;
  // Other servers stay. If this was the last one, an empty "mcpServers" remains, which
  // trimToMCPServers treats like none.
  servers->erase(kServerName);
  if (backupOnRemove) backup(path);
  writeJSON(path, root);
}

}  // namespace internal

// MCPToken and MaskingToken are left out of the result. The note and the error appear only when
// they have text.
base::OJson Status::toJSON() const {
  base::OJson j = base::OJson::object();
  j["name"] = Name;
  j["title"] = Title;
  j["installed"] = Installed;
  j["mcp"] = MCP;
  j["masking"] = Masking;
  j["can_mask"] = CanMask;
  if (!MaskingNote.empty()) j["masking_note"] = MaskingNote;
  j["archive"] = Archive;
  if (!Error.empty()) j["error"] = Error;
  return j;
}

std::string bearerToken(std::string_view text) { return firstGroup(bearerRE(), text); }

std::string proxyToken(std::string_view text) { return firstGroup(proxyRE(), text); }

void backup(const std::string& path) {
  const std::string copy = path + kBackupSuffix;
  // An existing copy is never renewed: after several edits it still holds the file as it was
  // before the first.
  if (internal::exists(copy)) return;
  auto data = base::tryReadFile(path);
  if (!data) return;
  try {
    base::writeFileAtomic(copy, *data, 0600);
  } catch (const Error&) {
    // The backup is a courtesy: a folder we cannot write to fails the edit
    // itself right after, with a clearer message.
  }
}

// A missing or blank file reads as an empty object, so callers can add members without a special
// case. Every other failure throws, which keeps a damaged file from being overwritten by the next
// edit.
Json readJSON(const std::string& path) {
  std::string text;
  try {
    text = base::readFile(path);
  } catch (const Error& e) {
    if (e.kind() == base::ErrorKind::NotFound) return Json::object();
    throw;
  }
  if (base::trimSpace(text).empty()) return Json::object();
  Json v;
  try {
    v = base::parseJSON(text);
  } catch (const Error& e) {
    std::string why = e.message();
    // The prefix is 14 characters long and would repeat what the new message already says.
    if (why.rfind("invalid JSON: ", 0) == 0) why.erase(0, 14);
    throw Error(path + " is not valid JSON: " + why, base::ErrorKind::InvalidInput);
  }
  // A file holding only null is refused like any other non-object: taking
  // it for an empty object would have the next edit overwrite it.
  if (!v.is_object()) {
    throw Error(path + " is not valid JSON: expected an object, found " + base::jsonTypeName(v),
                base::ErrorKind::InvalidInput);
  }
  // An integer that became a double can no longer be told from a real fraction, so one double
  // anywhere is enough to parse again. In the result, oversized integers are binary values and
  // must be written with writeJSON.
  if (holdsFloat(v)) {
    // Parsed once more, keeping integer literals too big for 64 bits.
    Json raw;
    RawNumberParser sax(raw);
    Json::sax_parse(text, &sax);
    return raw;
  }
  return v;
}

void writeJSON(const std::string& path, const Json& object) {
  std::string out;
  encodeIndented(out, object, 0);
  out += '\n';
  internal::replaceFile(path, out);
}

// Never throws: an unreadable or invalid file counts as having no entry. The pair says whether
// there is an entry and which token it carries, and {true, ""} is an entry without a recognisable
// token.
std::pair<bool, std::string> mcpEntryJSON(const std::string& path, bool comments) {
  try {
    Json root;
    if (comments) {
      const auto text = base::tryReadFile(path);
      if (!text) return {false, ""};
      // The comments are dropped in parsing, which does no harm as root is only looked at and not
      // written back.
      root = Json::parse(*text, nullptr, /*allow_exceptions=*/true, /*ignore_comments=*/true);
      if (!root.is_object()) return {false, ""};
    } else {
      root = readJSON(path);
    }
    auto servers = root.find("mcpServers");
    if (servers == root.end() || !servers->is_object()) return {false, ""};
    auto entry = servers->find(kServerName);
    if (entry == servers->end()) return {false, ""};
    // The search runs over the entry's whole text, so the token is found wherever in the entry
    // "Bearer kel_..." stands.
    return {true, bearerToken(base::encodeJSON(*entry, true))};
  } catch (const std::exception&) {
    return {false, ""};
  }
}

// A missing or invalid file gives false, so TrimGlobalClaude deletes only settings that were read
// and found to be an empty object.
bool emptyJSON(const std::string& path) {
  auto data = base::tryReadFile(path);
  if (!data) return false;
  try {
    Json v = base::parseJSON(*data);
    return v.is_object() && v.empty();
  } catch (const Error&) {
    return false;
  }
}

void removeIfExists(const std::string& path) {
  // A file that is already gone counts as removed. For a link, unlink takes the link and leaves
  // its target.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw Error(base::sysErrorText("remove", path, errno));
}

void trimToMCPServers(const std::string& path) {
  if (!internal::exists(path)) return;
  Json root = readJSON(path);
  auto servers = root.find("mcpServers");
  // With no servers to keep, the whole file goes.
  if (servers == root.end() || !servers->is_object() || servers->empty()) {
    removeIfExists(path);
    return;
  }
  // The only member must be "mcpServers", since it was found above, so there is nothing to cut and
  // no write. With {"mcpServers":{"a":{}},"x":1} the size is 2, and the file is rewritten without
  // "x".
  if (root.size() == 1) return;
  Json trimmed = Json::object();
  trimmed["mcpServers"] = std::move(*servers);
  writeJSON(path, trimmed);
}

}  // namespace kelvo::agents
