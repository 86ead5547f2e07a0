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

constexpr std::string_view kHeader = "[mcp_servers.kelvorin]\n";

// Where kelvo's section lies: its header line at the start of a line, up to
// the next line beginning with "[" or the end of the text.
struct Span {
  std::size_t begin;
  std::size_t end;
};

std::optional<Span> findSection(std::string_view text) {
  std::size_t at = 0;
  while ((at = text.find(kHeader, at)) != std::string_view::npos) {
    if (at == 0 || text[at - 1] == '\n') break;
    ++at;
  }
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t line = at + kHeader.size();
  while (line < text.size() && text[line] != '[') {
    auto nl = text.find('\n', line);
    line = nl == std::string_view::npos ? text.size() : nl + 1;
  }
  return Span{at, line};
}

std::string sectionText(const std::string& url, const std::string& token) {
  return std::string(kHeader) + "url = " + base::quote(url) + "\n" +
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
      // What follows the section starts with the next "[" line (or is
      // empty): one blank line keeps them apart.
      out = text.substr(0, span->begin) + section + "\n" + text.substr(span->end);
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
    replaceFile(path, text->substr(0, span->begin) + text->substr(span->end));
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
