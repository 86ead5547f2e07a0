// kelvo claude reinstall and restore: Claude Code removed and installed
// again with every session file saved first, and the saved sessions copied
// back on request.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "agents/agents.h"
#include "base/error.h"
#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"
#include "cli/claude.h"
#include "cli/reply.h"
#include "vault/claude_portable.h"

namespace kelvo::cli {
namespace {

using base::Error;
using base::Json;

// Without a slash rfind gives npos, and npos + 1 wraps to 0, so a bare "npm" comes back whole;
// "/opt/homebrew/bin/brew" gives "brew".
std::string baseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Runs the command attached to the terminal; throws how it failed.
void runAttached(const HostCommand& command) {
  std::vector<std::string> env = base::currentEnv();
  for (const std::string& add : command.env) {
    // The key keeps its "=", so "PATH=" replaces PATH but leaves a variable such as "PATH_X"
    // alone. Entries must have the form KEY=VALUE: without "=" the key would be empty and match
    // the whole environment.
    const std::string key = add.substr(0, add.find('=') + 1);
    std::erase_if(env, [&key](const std::string& e) { return e.starts_with(key); });
    env.push_back(add);
  }
  // Flushes buffered text first, so that it appears before what the child writes to the same
  // terminal.
  std::fflush(nullptr);
  const base::ExitStatus end = base::runForeground(command.program, command.args, env);
  if (end.signal != 0 || end.exitCode != 0) throw Error(base::exitText(end));
}

// The path of name on the search path, or "" when it is not there.
std::string find(const std::string& name) {
  // Just "not found" becomes an empty string; other lookup errors are passed on, so they are not
  // mistaken for a missing program.
  try {
    return base::lookPath(name);
  } catch (const Error& e) {
    if (e.is(base::ErrorKind::NotFound)) return "";
    throw;
  }
}

}  // namespace

// Homebrew wins when both are present, and npm is considered just where npmFallback is set.
// nullopt lets the caller stop before it has removed anything.
std::optional<HostCommand> claudeInstaller(const ClaudeHost& host) {
  if (std::string brew = find("brew"); !brew.empty()) return HostCommand{brew, {"install", "--cask", "claude-code"}, {}};
  if (!host.npmFallback) return std::nullopt;
  if (std::string npm = find("npm"); !npm.empty()) {
    return HostCommand{npm, {"install", "-g", "@anthropic-ai/claude-code"}, {}};
  }
  return std::nullopt;
}

void reinstallClaude(const Client& c, const ClaudeHost& host) {
  // Held until the function returns, so the prompt, the removal and the installation all run under
  // one maintenance lock.
  ClaudeLock lock = lockClaudeMaintenance(host);
  std::fputs(
      "This will uninstall the detected Claude Desktop and Claude Code installations and move the global Claude "
      "data to a recovery folder.\n"
      "Kelvorin will keep an archive and a separate copy of the session files. Type REINSTALL to continue:\n",
      stderr);
  std::fflush(stderr);
  // Read through stdio: the C++ streams would set up their locales in every
  // kelvo process, the daemon's included, for this one line.
  std::string answer;
  // ch is an int so that EOF stays distinct from a byte value. End of input without an answer
  // leaves the string empty, which cancels.
  for (int ch; (ch = std::getc(stdin)) != EOF && ch != '\n';) answer += static_cast<char>(ch);
  if (base::trimSpace(answer) != "REINSTALL") throw Error("Claude reinstall cancelled");
  if (!existsNoFollow(host.dravlen.program)) return reinstallClaudeUnderDravlen(c, host, std::nullopt);
  reinstallClaudeUnderDravlen(
      c, host, dravlen::ConfigValues(base::Context::background(), host.dravlen.program, host.dravlen.installedConfig));
}

// Everything that can refuse comes first: Claude closed, an installer available, Dravlen working,
// installations recognized, chats archived, sessions copied. Removal starts after that, and a
// later failure throws without undoing earlier steps.
void reinstallClaudeUnderDravlen(const Client& c, const ClaudeHost& host,
                                 const std::optional<dravlen::EffectiveConfig>& wanted) {
  requireClaudeClosed(host);
  const std::string brew = find("brew");
  const std::optional<HostCommand> installer = claudeInstaller(host);
  if (!installer) {
    throw Error(host.npmFallback ? "Homebrew or npm is required to reinstall Claude Code"
                                 : "Homebrew is required to reinstall Claude Code on this Mac");
  }
  try {
    // A harmless command takes the same route the installer will take later, so a failure there
    // shows while Claude Code is still installed.
    runUnderDravlen(host, wanted, "/usr/bin/true", {});
  } catch (const std::exception& e) {
    throw Error::wrap("verify Dravlen before reinstalling", e);
  }
  const ClaudeInstalls installs = findClaudeInstalls(host, brew);
  if (std::vector<std::string> errors = archiveSyncErrors(c); !errors.empty()) {
    throw Error("chat import reported errors; first error: " + errors.front());
  }

  const std::string reset = makeRecoveryFolder(host, "reset-");
  int saved = 0;
  try {
    saved = copyClaudeSessions(base::joinPath(base::joinPath(host.home, ".claude"), "projects"),
                               base::joinPath(reset, "projects"));
  } catch (const std::exception& e) {
    throw Error::wrap("back up Claude sessions", e);
  }
  // Written after the copy has finished, so the marker does not appear beside a partial copy, and
  // not at all when there were no sessions to save.
  if (saved > 0) base::writeFileAtomic(base::joinPath(reset, "ready"), "", 0600);
  std::fprintf(stderr, "Saved %d session files in %s\n", saved, reset.c_str());

  // Asked again because the archive and the copy take time, in which Claude may have been started.
  requireClaudeClosed(host);
  const agents::Env env(host.home, host.applications);
  // Read before the uninstall commands and moves can touch the config, and handed back to the trim
  // after them.
  const std::optional<Json> servers = env.GlobalClaudeMCPServers();
  for (const HostCommand& command : installs.uninstall) {
    try {
      runAttached(command);
    } catch (const std::exception& e) {
      throw Error::wrap("could not uninstall " + baseName(command.program), e);
    }
  }
  for (const auto& [path, name] : installs.moves) {
    try {
      // The list names possible places, so missing ones are skipped. rename moves a link itself,
      // leaving its target.
      if (existsNoFollow(path) && ::rename(path.c_str(), base::joinPath(reset, name).c_str()) != 0) {
        throw Error(base::sysErrorText("rename", path, errno));
      }
    } catch (const std::exception& e) {
      throw Error::wrap("move " + path + " to recovery", e);
    }
  }
  try {
    env.TrimGlobalClaudeKeepingMCP(servers);
  } catch (const std::exception& e) {
    throw Error::wrap("keep MCP servers in ~/.claude.json", e);
  }

  // A claude still found now came from something the steps above did not remove, and it could hide
  // the new one on PATH.
  if (!find("claude").empty()) {
    throw Error(
        "another Claude executable still exists on PATH; use its own installer to remove it before reinstalling");
  }
  try {
    runUnderDravlen(host, wanted, installer->program, installer->args);
  } catch (const std::exception& e) {
    // The message names the recovery folder because Claude Code is already gone at this point and
    // the user needs to know where the sessions are.
    throw Error(std::string("reinstall Claude Code: ") + e.what() + " (sessions are in " + reset + ")");
  }
  try {
    base::lookPath("claude");
  } catch (const std::exception& e) {
    throw Error::wrap("reinstalled CLI is not on PATH", e);
  }
  std::fputs("Claude Code was reinstalled. Restore sessions only if you want to resume an old chat.\n", stderr);
}

// Copies from the backup without changing it. Sessions already present with the same content are
// skipped and not counted, so n can be 0 on a repeat; one with different content stops the copy.
void restoreClaudeSessions(const ClaudeHost& host, const std::string& destination) {
  ClaudeLock lock = lockClaudeMaintenance(host);
  std::string backup;
  try {
    backup = vault::LatestClaudeSessionBackup(host.stateDir);
  } catch (const std::exception& e) {
    throw Error::wrap("check Claude session backups", e);
  }
  if (backup.empty()) throw Error("no Claude session backup yet; Kelvorin saves one during a Claude reinstall");
  // Checked after the backup is known to exist and right before files are written into the
  // destination.
  requireClaudeClosed(host);
  const int n = copyClaudeSessions(backup, destination);
  std::printf("Restored %d session files to %s. Run /resume from the original project directory.\n", n,
              destination.c_str());
}

}  // namespace kelvo::cli
