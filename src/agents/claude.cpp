// Claude Code: the global installation (MCP through the claude tool), its
// MCP-only variant and account profiles (MCP in .claude.json directly), all
// routing model traffic through "env"."ANTHROPIC_BASE_URL" of settings.json.
#include "agents/agents.h"
#include "agents/agents_internal.h"
#include "base/error.h"

namespace kelvo::agents::internal {
namespace {

using base::Error;
using base::Json;

bool ownBaseURL(const Json& v) {
  return v.is_string() && v.get_ref<const std::string&>().find(kOwnProxyMark) != std::string::npos;
}

class Claude : public Agent {
 public:
  Claude(const Env& env, std::string profile, std::string dir, bool mcpOnly)
      : env_(env), profile_(std::move(profile)), dir_(std::move(dir)), mcpOnly_(mcpOnly) {}

  std::string Name() const override { return profile_.empty() ? "claude" : kProfilePrefix + profile_; }
  std::string Title() const override { return "Claude Code"; }

  // The tool on the search path is enough, even when the folder does not exist yet; this holds for
  // a profile's dir too.
  bool Installed() const override {
    return exists(profile_.empty() ? env_.Home() + "/.claude" : dir_) || !env_.look("claude").empty();
  }

  agents::Status Status() const override {
    agents::Status s;
    s.Name = Name();
    s.Title = Title();
    s.Installed = Installed();
    s.CanMask = !mcpOnly_;
    s.Archive = true;
    // No try is needed here: mcpEntryJSON turns a failed read into "no entry", whereas readJSON
    // below throws.
    std::tie(s.MCP, s.MCPToken) = mcpEntryJSON(mcpFile());
    try {
      Json settings = readJSON(settingsFile());
      auto env = settings.find("env");
      if (env != settings.end() && env->is_object()) {
        auto url = env->find(kBaseURLKey);
        if (url != env->end() && ownBaseURL(*url)) {
          s.Masking = true;
          // proxyToken wants 48 hex digits after "kel_", so a URL that has the mark but a shorter
          // token gives Masking true with an empty MaskingToken.
          s.MaskingToken = proxyToken(url->get_ref<const std::string&>());
        }
      }
    } catch (const std::exception&) {
      // An unreadable settings file counts as not masking.
    }
    return s;
  }

  void EnableMCP(const std::string& url, const std::string& token) override {
    if (editsJSON()) {
      Json entry = {{"type", "http"}, {"url", url}, {"headers", {{"Authorization", bearer(token)}}}};
      setMCPEntryJSON(mcpFile(), entry);
      return;
    }
    // A missing claude tool is swallowed here as well; the add then throws the same "not found"
    // error.
    try {
      env_.run("claude", removeArgs());
    } catch (const Error&) {
      // Nothing to remove, usually; a real failure shows in the add below.
    }
    env_.run("claude", {"mcp", "add", "--transport", "http", "--scope", "user", kServerName, url, "--header",
                        "Authorization: " + bearer(token)});
  }

  void DisableMCP() override {
    if (editsJSON()) {
      removeMCPEntryJSON(mcpFile(), true);
      return;
    }
    // Without an entry the tool is not started, so this succeeds even where claude is not
    // installed.
    if (!mcpEntryJSON(mcpFile()).first) return;
    env_.run("claude", removeArgs());
  }

  void EnableMasking(const std::string& url) override {
    if (mcpOnly_) return;
    const std::string path = settingsFile();
    Json settings = readJSON(path);
    backup(path);
    // This is a copy, put back only after the check below, and an "env" that is not an object
    // gives way to a new one.
    Json env = settings.contains("env") && settings["env"].is_object() ? settings["env"] : Json::object();
    auto current = env.find(kBaseURLKey);
    // Only a non-empty string that is not ours stops the change. An absent, empty or non-string
    // value is overwritten, and so is our own URL, which lets a second call bring in a new token.
    if (current != env.end() && current->is_string() && !current->get_ref<const std::string&>().empty() &&
        !ownBaseURL(*current)) {
      throw Error(std::string(kBaseURLKey) + " is already set to " + current->get<std::string>() + " in " + path +
                  "; remove it first");
    }
    env[kBaseURLKey] = url;
    settings["env"] = std::move(env);
    writeJSON(path, settings);
  }

  void DisableMasking() override {
    const std::string path = settingsFile();
    Json settings = readJSON(path);
    auto env = settings.find("env");
    if (env == settings.end() || !env->is_object()) return;
    auto url = env->find(kBaseURLKey);
    if (url == env->end() || !ownBaseURL(*url)) return;
    env->erase(url);
    // An "env" that held only our URL goes as well, leaving {} if nothing else was set;
    // TrimGlobalClaude needs that to recognise the file as empty and delete it.
    if (env->empty()) settings.erase(env);
    writeJSON(path, settings);
  }

 private:
  // Profiles and the MCP-only variant edit .claude.json themselves; the
  // global installation leaves that to the claude tool.
  bool editsJSON() const { return !profile_.empty() || mcpOnly_; }

  std::string settingsFile() const {
    return profile_.empty() ? env_.Home() + "/.claude/settings.json" : dir_ + "/settings.json";
  }
  std::string mcpFile() const { return profile_.empty() ? env_.Home() + "/.claude.json" : dir_ + "/.claude.json"; }

  static std::vector<std::string> removeArgs() { return {"mcp", "remove", kServerName, "-s", "user"}; }

  Env env_;
  std::string profile_;
  std::string dir_;
  bool mcpOnly_;
};

}  // namespace

std::unique_ptr<Agent> newClaude(const Env& env, std::string profile, std::string dir, bool mcpOnly) {
  return std::make_unique<Claude>(env, std::move(profile), std::move(dir), mcpOnly);
}

}  // namespace kelvo::agents::internal
