// Codex: kelvo's MCP server is one section of ~/.codex/config.toml, edited
// as text so that the rest of the file (comments, layout, other servers)
// stays exactly as the user wrote it.
#include <optional>
#include <string_view>

#include "agents/agents.h"
#include "agents/agents_internal.h"
#include "base/error.h"
#include "base/files.h"
#include "base/strings.h"

namespace kelvo::agents::internal {
namespace {

using base::Error;

constexpr std::string_view kTable = "[mcp_servers.kelvorin]";

// Where kelvo's section lies: its header line (spaces and a comment around
// it allowed), up to the next table header line. Comments that a blank line
// parts from the section's last line belong to what follows and stay.
struct Span {
  std::size_t begin;
  std::size_t end;
};

// The line that starts at pos, without its line feed, and where the next begins.
std::pair<std::string_view, std::size_t> lineAt(std::string_view text, std::size_t pos) {
  const std::size_t nl = text.find('\n', pos);
  if (nl == std::string_view::npos) return {text.substr(pos), text.size()};
  return {text.substr(pos, nl - pos), nl + 1};
}

// A line's text without white space at either end or a trailing comment.
// (Only used on header, blank and comment lines, where a "#" is no string's.)
std::string_view bare(std::string_view line) { return base::trimSpace(line.substr(0, line.find('#'))); }

bool blank(std::string_view line) { return base::trimSpace(line).empty(); }
bool comment(std::string_view line) { return base::trimSpace(line).starts_with('#'); }
bool tableHeader(std::string_view line) { return base::trimSpace(line).starts_with('['); }

std::optional<Span> findSection(std::string_view text) {
  std::size_t at = 0;
  for (;;) {
    if (at >= text.size()) return std::nullopt;
    auto [line, next] = lineAt(text, at);
    if (tableHeader(line) && bare(line) == kTable) break;
    at = next;
  }
  std::size_t pos = lineAt(text, at).second;
  // The first blank line after the section's last line that is neither
  // blank nor a comment, and whether a comment follows it.
  std::size_t gap = std::string_view::npos;
  bool commentAfterGap = false;
  while (pos < text.size()) {
    auto [line, next] = lineAt(text, pos);
    if (tableHeader(line)) break;
    if (blank(line)) {
      if (gap == std::string_view::npos) gap = pos;
    } else if (comment(line)) {
      if (gap != std::string_view::npos) commentAfterGap = true;
    } else {
      gap = std::string_view::npos;
      commentAfterGap = false;
    }
    pos = next;
  }
  return Span{at, commentAfterGap ? gap : pos};
}

std::string sectionText(const std::string& url, const std::string& token) {
  return std::string(kTable) + "\nurl = " + base::quote(url) + "\n" +
         "http_headers = { Authorization = " + base::quote(bearer(token)) + " }\n" +
         "tool_timeout_sec = " + std::to_string(kCodexToolTimeoutSeconds) + "\n";
}

class Codex : public Agent {
 public:
  explicit Codex(const Env& env) : env_(env) {}

  std::string Name() const override { return "codex"; }
  std::string Title() const override { return "Codex"; }
  bool Installed() const override { return exists(env_.Home() + "/.codex") || !env_.look("codex").empty(); }

  agents::Status Status() const override {
    agents::Status s;
    s.Name = Name();
    s.Title = Title();
    s.Installed = Installed();
    s.MaskingNote = "Codex's model traffic is not masked yet";
    s.Archive = true;
    std::string text = base::tryReadFile(configFile()).value_or("");
    if (auto span = findSection(text)) {
      s.MCP = true;
      s.MCPToken = bearerToken(std::string_view(text).substr(span->begin, span->end - span->begin));
    }
    return s;
  }

  void EnableMCP(const std::string& url, const std::string& token) override {
    const std::string path = configFile();
    std::string text;
    try {
      text = base::readFile(path);
    } catch (const Error& e) {
      if (e.kind() != base::ErrorKind::NotFound) throw;
    }
    backup(path);
    const std::string section = sectionText(url, token);
    std::string out;
    if (auto span = findSection(text)) {
      // One blank line keeps the section apart from what follows, unless
      // what follows begins with one.
      const std::string after = text.substr(span->end);
      const bool gap = !after.empty() && blank(lineAt(after, 0).first);
      out = text.substr(0, span->begin) + section + (gap ? "" : "\n") + after;
    } else {
      out = text;
      if (!out.empty() && out.back() != '\n') out += '\n';
      out += "\n" + section;
    }
    base::makeDirs(env_.Home() + "/.codex", 0700);
    replaceFile(path, out);
  }

  void DisableMCP() override {
    const std::string path = configFile();
    auto text = base::tryReadFile(path);
    if (!text) return;
    auto span = findSection(*text);
    if (!span) return;
    std::string before = text->substr(0, span->begin);
    std::string_view after = std::string_view(*text).substr(span->end);
    // No second blank line where the section was.
    if (before.ends_with("\n\n") && after.starts_with('\n')) after.remove_prefix(1);
    replaceFile(path, before + std::string(after));
  }

  void EnableMasking(const std::string&) override { throw Error("not supported yet"); }
  void DisableMasking() override {}

 private:
  std::string configFile() const { return env_.Home() + "/.codex/config.toml"; }

  Env env_;
};

}  // namespace

std::unique_ptr<Agent> newCodex(const Env& env) { return std::make_unique<Codex>(env); }

}  // namespace kelvo::agents::internal
