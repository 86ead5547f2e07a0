// Qwen Code (MCP through the qwen tool) and Cursor (MCP in
// ~/.cursor/mcp.json); neither can have its model traffic masked.
#include "agents/agents.h"
#include "agents/agents_internal.h"
#include "base/error.h"

namespace kelvo::agents::internal {
namespace {

using base::Error;
using base::Json;

// Changes Qwen's MCP setup by running its own command-line tool, but reads the present state
// straight from the settings file in the home directory. The path in settingsFile and the user
// scope in the commands belong together: change one without the other and Status and DisableMCP
// look in a place the commands do not write.
class Qwen : public Agent {
 public:
  explicit Qwen(const Env& env) : env_(env) {}

  std::string Name() const override { return "qwen"; }
  std::string Title() const override { return "Qwen Code"; }
  bool Installed() const override { return exists(env_.Home() + "/.qwen") || !env_.look("qwen").empty(); }

  agents::Status Status() const override {
    agents::Status s;
    s.Name = Name();
    s.Title = Title();
    s.Installed = Installed();
    s.MaskingNote = "Qwen's model traffic is not masked yet";
    s.Archive = true;
    // The returned pair is split into the two fields: first says whether the entry is there,
    // second fills MCPToken. DisableMCP relies on the same first value.
    std::tie(s.MCP, s.MCPToken) = mcpEntryJSON(settingsFile(), /*comments=*/true);
    return s;
  }

  // Runs two commands in order, remove then add, so that an entry from an earlier call does not
  // stay beside the new one. The add is outside the try: its failure reaches the caller, and an
  // entry already removed is not put back.
  void EnableMCP(const std::string& url, const std::string& token) override {
    try {
      env_.run("qwen", removeArgs());
    } catch (const Error&) {
      // Nothing to remove, usually; a real failure shows in the add below.
    }
    env_.run("qwen", {"mcp", "add", "--scope", "user", "--transport", "http", kServerName, url, "-H",
                      "Authorization: " + bearer(token)});
  }

  void DisableMCP() override {
    // Without an entry no command runs, so disabling twice is harmless. With one, a failing remove
    // is thrown to the caller, unlike in EnableMCP.
    if (!mcpEntryJSON(settingsFile(), /*comments=*/true).first) return;
    env_.run("qwen", removeArgs());
  }

  void EnableMasking(const std::string&) override { throw Error("not supported yet"); }
  void DisableMasking() override {}

 private:
  std::string settingsFile() const { return env_.Home() + "/.qwen/settings.json"; }
  static std::vector<std::string> removeArgs() { return {"mcp", "remove", kServerName, "--scope", "user"}; }

  Env env_;
};

// Unlike Qwen, edits the MCP file itself and runs no command, so enabling works without a Cursor
// program on the path.
class Cursor : public Agent {
 public:
  explicit Cursor(const Env& env) : env_(env) {}

  std::string Name() const override { return "cursor"; }
  std::string Title() const override { return "Cursor"; }
  bool Installed() const override {
    const std::string& apps = env_.Applications();
    // Either sign is enough. The empty check keeps a missing applications folder from turning into
    // a probe of "/Cursor.app" at the root.
    return (!apps.empty() && exists(apps + "/Cursor.app")) || exists(env_.Home() + "/.cursor");
  }

  agents::Status Status() const override {
    agents::Status s;
    s.Name = Name();
    s.Title = Title();
    s.Installed = Installed();
    s.MaskingNote = "Cursor's model traffic goes through Cursor's servers and cannot be masked locally";
    std::tie(s.MCP, s.MCPToken) = mcpEntryJSON(mcpFile());
    return s;
  }

  void EnableMCP(const std::string& url, const std::string& token) override {
    setMCPEntryJSON(mcpFile(), Json{{"url", url}, {"headers", {{"Authorization", bearer(token)}}}});
  }

  void DisableMCP() override { removeMCPEntryJSON(mcpFile(), false); }

  void EnableMasking(const std::string&) override { throw Error("not supported"); }
  void DisableMasking() override {}

 private:
  std::string mcpFile() const { return env_.Home() + "/.cursor/mcp.json"; }

  Env env_;
};

}  // namespace

std::unique_ptr<Agent> newQwen(const Env& env) { return std::make_unique<Qwen>(env); }
std::unique_ptr<Agent> newCursor(const Env& env) { return std::make_unique<Cursor>(env); }

}  // namespace kelvo::agents::internal
