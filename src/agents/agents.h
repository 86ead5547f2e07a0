// The AI coding agents installed for the user (Claude Code, Codex, Qwen Code,
// Cursor), and what kelvo writes into their configuration: an MCP server
// named "kelvorin" that reaches the daemon's /mcp endpoint with an agent
// token, and, where the agent allows it, its model traffic pointed at the
// masking proxy. Files are edited through readJSON/writeJSON (every member we
// do not touch survives, the file is replaced by rename) or, for Claude Code's
// global list and Qwen Code, through the agent's own command-line tool.
//
// Every operation throws base::Error with a message meant for a person.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"

namespace kelvo::agents {

// The name of kelvo's MCP entry in every agent.
inline constexpr const char* kServerName = "kelvorin";
// Suffixes of the copy kept before the first change, and of the temporary
// file written before a rename.
inline constexpr const char* kBackupSuffix = ".kelvorin.bak";
inline constexpr const char* kTempSuffix = ".kelvorin.tmp";
// The prefix of Claude Code account-profile agents' names.
inline constexpr const char* kProfilePrefix = "ccp-";
// How long the default runner lets an agent's command-line tool run.
inline constexpr int kRunTimeLimitSeconds = 60;
// The tool-call time limit written into Codex's entry for kelvo: above the
// daemon's 300 s wait for an approval, so that Codex does not give up on a
// call that is still waiting for the user.
inline constexpr int kCodexToolTimeoutSeconds = 330;

// An agent's integration state as read from its files.
struct Status {
  std::string Name;
  std::string Title;
  bool Installed = false;
  bool MCP = false;          // a "kelvorin" MCP entry is present
  std::string MCPToken;      // the agent token in that entry, or empty (never serialised)
  bool Masking = false;      // model traffic points at the proxy
  std::string MaskingToken;  // the agent token in the proxy URL, or empty (never serialised)
  bool CanMask = false;
  std::string MaskingNote;   // why masking is not available
  bool Archive = false;      // its conversations are archived
  std::string Error;         // filled by the daemon when reading or applying failed

  // {"name","title","installed","mcp","masking","can_mask","masking_note"?,
  //  "archive","error"?} in that order; the two tokens are left out.
  base::OJson toJSON() const;
};

class Agent {
 public:
  virtual ~Agent() = default;
  // Removes the "kelvorin" MCP entry (nothing when there is none).
  virtual void DisableMCP() = 0;
  // Stops routing model traffic through the proxy (nothing when it does not).
  virtual void DisableMasking() = 0;
  // Registers url under "kelvorin" with the header
  // Authorization: Bearer <token>, replacing an entry there.
  virtual void EnableMCP(const std::string& url, const std::string& token) = 0;
  // Routes model traffic to the proxy base url (".../anthropic/<token>").
  virtual void EnableMasking(const std::string& url) = 0;
  virtual bool Installed() const = 0;
  // "claude", "ccp-" + profile, "codex", "qwen", "cursor".
  virtual std::string Name() const = 0;
  // Never throws: what cannot be read counts as not configured.
  virtual agents::Status Status() const = 0;
  // "Claude Code", "Codex", "Qwen Code", "Cursor".
  virtual std::string Title() const = 0;
};

// Runs an outside program to its end (program: a path found by Env::look;
// env: exactly what the child gets) and returns how it ended with standard
// output and error together; throws when it cannot be started. Tests hand in
// their own.
struct RunResult {
  int exitCode = -1;      // -1 when a signal ended it
  int signal = 0;         // the signal that ended it, or 0
  bool timedOut = false;  // killed at the time limit
  std::string output;
};
using Runner = std::function<RunResult(const std::string& program, const std::vector<std::string>& args,
                                       const std::vector<std::string>& env)>;

// Where agents are looked for.
class Env {
 public:
  // home: the directory treated as the user's home. applications: where
  // Cursor.app is looked for ("/Applications" on macOS; absent elsewhere:
  // pass an empty string). runner: how programs are run (default: a real
  // run, killed after kRunTimeLimitSeconds).
  explicit Env(std::string home, std::string applications = defaultApplicationsDir(), Runner runner = nullptr);

  const std::string& Home() const { return home_; }
  const std::string& Applications() const { return applications_; }

  // The agent named name among claude (the global Claude Code), codex, qwen
  // and cursor; throws "unknown agent %q" otherwise (profile agents too).
  std::unique_ptr<Agent> Get(const std::string& name) const;
  // Those four, in that order.
  std::vector<std::unique_ptr<Agent>> All() const;
  // The global Claude Code agent restricted to MCP (its masking operations
  // do nothing and it cannot mask; its MCP entry is edited in ~/.claude.json
  // directly instead of through the claude tool).
  std::unique_ptr<Agent> ClaudeMCPOnly() const;
  // A Claude Code account profile kept in dir: named "ccp-" + profile, its
  // files dir/settings.json and dir/.claude.json.
  std::unique_ptr<Agent> ClaudeProfile(const std::string& profile, const std::string& dir) const;

  // Home/.local/bin, /opt/homebrew/bin, /usr/local/bin, the bin folders of
  // Home/.nvm/versions/node/* (highest-sorting first), /usr/bin, /bin,
  // /usr/sbin, /sbin, joined with ":".
  std::string searchPath() const;
  // The first executable file named program on the search path, or "".
  std::string look(const std::string& program) const;
  // Runs program (found with look) with our environment plus PATH = the
  // search path and HOME = Home (replacing inherited ones). Throws "%s not
  // found", or on failure "%s %s: %v: %s" (program, its first two
  // arguments, "exit status N" / "signal: killed" / "killed after 60s", the
  // trimmed output).
  void run(const std::string& program, const std::vector<std::string>& args) const;

  // The "mcpServers" object of Home/.claude.json, or nullopt when it has
  // none; throws "read MCP servers from ~/.claude.json: ...".
  std::optional<base::Json> GlobalClaudeMCPServers() const;
  // Adds to Home/.claude.json every server of servers whose name is not
  // there yet (present ones are kept as they are); writes only when
  // something was added.
  void RestoreGlobalClaudeMCP(const base::Json& servers) const;
  // Retires the global Claude Code setup: ~/.claude.json cut down to its
  // MCP servers (or removed), kelvo's backups and masking removed, an empty
  // settings.json and Claude Code's own .claude.json backups removed, empty
  // folders removed. Carries on past failures and throws them joined.
  void TrimGlobalClaude() const;
  // TrimGlobalClaude, then the servers (read before it) put back when
  // given; both run, and their failures are thrown joined.
  void TrimGlobalClaudeKeepingMCP(const std::optional<base::Json>& servers) const;

  static std::string defaultApplicationsDir();

 private:
  std::string home_;
  std::string applications_;
  Runner runner_;
};

// JSON configuration files.

// Copies path to path + ".kelvorin.bak" (0600) unless that exists already or
// path cannot be read: the backup keeps the state before the first change.
void backup(const std::string& path);
// The object in path: a missing, empty or white-space file is an empty
// object; anything else that is not a JSON object (null included) throws
// "%s is not valid JSON: %v"; another read failure throws the
// system's reason. Numbers stay as written: integers as integers, and an
// integer too big for 64 bits as a binary value (subtype
// kRawNumberSubtype) holding its digits, which writeJSON writes back as
// they were.
inline constexpr std::uint8_t kRawNumberSubtype = 0x6e;
base::Json readJSON(const std::string& path);
// Writes object with two-space indentation, keys sorted, "<", ">", "&"
// escaped, a final line feed; the parent folder made (0700) when missing;
// the file's permissions kept (0600 for a new one); through
// path + ".kelvorin.tmp" and a rename.
void writeJSON(const std::string& path, const base::Json& object);
// Whether path's "mcpServers" holds "kelvorin", and the token in its
// Authorization header (or ""). A file that cannot be read or parsed counts
// as absent. With comments, "//" and "/* */" comments are allowed, for a
// file its agent reads as JSON with comments (and we never write).
std::pair<bool, std::string> mcpEntryJSON(const std::string& path, bool comments = false);
// True when path exists, parses and is an object without members.
bool emptyJSON(const std::string& path);
// Removes path; a missing file is not an error.
void removeIfExists(const std::string& path);
// Cuts path down to its "mcpServers": removes the file when it has none (or
// an empty object), rewrites it when it holds other members too. Nothing
// when the file does not exist.
void trimToMCPServers(const std::string& path);

// The agent token in an MCP entry ("Bearer kel_<48 hex>") or in a proxy URL
// ("/anthropic/kel_..." or "/openai/kel_..."), or "".
std::string bearerToken(std::string_view text);
std::string proxyToken(std::string_view text);

}  // namespace kelvo::agents
