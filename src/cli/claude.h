// kelvo claude: Claude Code accounts kept in profiles of their own, switched
// under Dravlen's network gate, and the upkeep around them (internal to the
// command line; the pieces are declared here so tests reach them).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/cli.h"
#include "dravlen/config.h"
#include "vault/state.h"

namespace kelvo::cli {

// Every program and place outside kelvo that the account commands reach.
// The defaults are a Mac's; elsewhere the Mac-only ones are absent or have
// the stand-ins named below, and each can be put elsewhere through the
// environment (tests point them at substitutes).
struct ClaudeHost {
  std::string home;      // $HOME
  std::string stateDir;  // the vault's folder

  // Dravlen's tool and the configuration it runs (KELVO_DRAVLEN,
  // KELVO_DRAVLEN_CONF).
  dravlen::Locations dravlen;
  // Dravlen's app bundle (KELVO_DRAVLEN_APP); its executable is
  // dravlenAppExe().
  std::string dravlenApp = "/Applications/Dravlen.app";
  // The program and leading arguments that bring an app to the front, the
  // app's path following (KELVO_OPEN names the program). Empty where there
  // is no such opener (not a Mac): the app executable alone shows a review.
  std::vector<std::string> opener;
  // The Keychain tool (KELVO_SECURITY). Empty where there is no Keychain:
  // Claude Code's sign-in item is then looked for in the vault's local
  // keychain stand-in.
  std::string security;
  // Finds running processes by name (KELVO_PGREP).
  std::string pgrep = "/usr/bin/pgrep";
  // Where system-wide apps are installed ("" where there is no such folder).
  std::string applications;
  // Whether npm installs Claude Code where Homebrew is missing (not on a
  // Mac, where Homebrew's cask is the installation that is supported).
  bool npmFallback = false;
  // How long a switch waits for the user to apply a reviewed configuration
  // (KELVO_CLAUDE_CONFIRM_SECONDS).
  std::chrono::seconds confirmWait{180};

  std::string dravlenAppExe() const { return dravlenApp + "/Contents/MacOS/Dravlen"; }
  std::string recoveryDir() const;       // stateDir/claude-recovery
  std::string launcher() const;          // stateDir/bin/kelvo
  std::string activeProfileFile() const; // stateDir/claude-active-profile
  std::string lockFile() const;          // stateDir/claude-switch.lock

  // This machine's table with the overrides of this process's environment.
  static ClaudeHost FromEnvironment();
};

// The service of Claude Code's sign-in item in the Keychain.
inline constexpr const char* kClaudeCredentialsService = "Claude Code-credentials";
// The line that marks kelvo's block in a shell start-up file.
inline constexpr const char* kClaudeShellMarker = "# Kelvorin Claude profile";

// An outside program with its arguments, and what is added to (or replaces
// in) this process's environment for it.
struct HostCommand {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::string> env;  // "K=V"

  bool operator==(const HostCommand&) const = default;
};

// ---- The command family (claude.cpp) ----

void claudeCommand(const Args& args);

// The active profile's name, trimmed; throws "no active Claude account;
// select and sign in to one in Kelvorin" when the file is missing.
std::string readActiveClaudeProfile(const ClaudeHost& host);
// Replaces the active-profile file with name and a line feed, through a
// private temporary file in the state folder.
void writeActiveClaudeProfile(const ClaudeHost& host, const std::string& name);

// The profile lock: an open lock file holding a shared or an exclusive
// lock, taken without waiting; closing releases it.
class ClaudeLock {
 public:
  enum class Mode { Shared, Exclusive };
  // Throws busy when another holder blocks the lock, else "lock Claude
  // profile: %w".
  ClaudeLock(const ClaudeHost& host, Mode mode, const std::string& busy);
  ~ClaudeLock();
  ClaudeLock(const ClaudeLock&) = delete;
  ClaudeLock& operator=(const ClaudeLock&) = delete;

  // Turns the exclusive lock into a shared one, then checks that the active
  // profile is still name ("prepare the Claude session lock: %w", "the
  // active Claude profile changed before launch").
  void share(const ClaudeHost& host, const std::string& name);

 private:
  int fd_ = -1;
};
inline constexpr const char* kMaintenanceBusy =
    "close running Claude sessions before switching profiles or changing the installation";
inline constexpr const char* kSessionBusy = "a profile switch or an older Claude launcher is holding the profile lock";
ClaudeLock lockClaudeMaintenance(const ClaudeHost& host);
ClaudeLock lockClaudeSession(const ClaudeHost& host);

// "/usr/bin/env", the -u of every credential and provider variable,
// BROWSER=/usr/bin/false, CLAUDE_CONFIG_DIR=profileDir, claude, then args.
std::vector<std::string> claudeLaunchArgs(const std::string& profileDir, const std::string& claude,
                                          const std::vector<std::string>& args);

// What "claude auth status --json" printed: whether signed in, and the
// error of the check. exitOK says whether the command succeeded.
struct ClaudeSignIn {
  bool signedIn = false;
  std::optional<std::string> error;
};
ClaudeSignIn parseClaudeSignIn(const std::string& output, bool exitOK, const std::string& email);
// Runs the status command in the profile's launch environment (10 s).
ClaudeSignIn claudeProfileLogin(const std::string& profileDir, const std::string& claude, const std::string& email);

// The error lines of POST /api/chats/sync ("sync chat archive: %w" when
// the request fails); none when the archive is switched off.
std::vector<std::string> archiveSyncErrors(const Client& c);
// A sync that fails on its first "claude" error line.
void syncClaudeArchive(const Client& c);
// Asks the daemon to point the profile's Claude Code at kelvo.
void configureClaudeProfileIntegration(const Client& c, const std::string& name);

// ---- Switching under the gate (claude_gate.cpp) ----

// The profile's wanted effective configuration when it equals the one
// Dravlen runs; nullopt for a direct profile.
std::optional<dravlen::EffectiveConfig> activeDravlenFor(const ClaudeHost& host, const vault::ClaudeProfile& p);
// Makes Dravlen run the profile's configuration (a review and a wait when
// it differs from the running one); nullopt for a direct profile.
std::optional<dravlen::EffectiveConfig> switchDravlenFor(const ClaudeHost& host, const vault::ClaudeProfile& p);
// Runs program with args attached to the terminal: directly without a
// wanted configuration, else through Dravlen's "run" under a copy of the
// running configuration, which must still be wanted.
void runUnderDravlen(const ClaudeHost& host, const std::optional<dravlen::EffectiveConfig>& wanted,
                     const std::string& program, const std::vector<std::string>& args);
// Claude Code with args, attached to the terminal, in the launch
// environment of the profile folder dir and under the gate.
void launchClaude(const ClaudeHost& host, const std::optional<dravlen::EffectiveConfig>& wanted,
                  const std::string& dir, const std::string& claude, const std::vector<std::string>& args);
// kelvo claude use NAME [--reinstall] [-- ARGS...].
void useClaudeProfile(const Client& c, const ClaudeHost& host, const std::vector<std::string>& args, bool reinstall,
                      const vault::ClaudeProfile& p);

// ---- Upkeep around the profiles (claude_machine.cpp) ----

// Whether path exists, a final symbolic link not followed; throws the
// examination's error other than not-existing.
bool existsNoFollow(const std::string& path);
// A new folder prefix + random suffix in the recovery folder, which is made
// (0700) when missing.
std::string makeRecoveryFolder(const ClaudeHost& host, const std::string& prefix);
// Fails when Claude Code runs: Dravlen's list of running AI clients (when
// its tool is installed) and then pgrep -x for "claude" and "claude.exe".
void requireClaudeClosed(const ClaudeHost& host);
// Moves profileDir/cache to profileDir/../cache-previous, replacing it.
void cleanClaudeCache(const std::string& profileDir);
// Trims the global ~/.claude.json (its MCP servers kept), moves ~/.claude
// and Claude's desktop data into a new "global-" recovery folder, and
// removes the global sign-in item.
void retireGlobalClaudeData(const ClaudeHost& host);
void retireGlobalClaudeLogin(const ClaudeHost& host);
// The sh-family and fish blocks for a launcher path.
std::string shClaudeBlock(const std::string& launcher);
std::string fishClaudeBlock(const std::string& launcher);
// Installs the claude shell function for $SHELL (the launcher must exist).
void installClaudeShell(const ClaudeHost& host);
void installClaudeShellFor(const std::string& home, const std::string& shell, const std::string& zdotdir,
                           const std::string& configHome, const std::string& launcher);
void appendClaudeShellBlock(const std::string& file, const std::string& block);
// The Claude Code installations to remove: the uninstall commands in order,
// and the paths to move into a reset folder with their names there. brew is
// Homebrew's path, or "" when it is missing.
struct ClaudeInstalls {
  std::vector<HostCommand> uninstall;
  std::vector<std::pair<std::string, std::string>> moves;
};
ClaudeInstalls findClaudeInstalls(const ClaudeHost& host, const std::string& brew);
// Copies every .jsonl file under source into destination (never outside
// it); returns how many were copied. Identical files already there are
// skipped; a different one stops the copy.
int copyClaudeSessions(const std::string& source, const std::string& destination);

// ---- Reinstall and restore (claude_reinstall.cpp) ----

// How Claude Code is installed here: Homebrew's cask, or, where npm stands
// in for a missing Homebrew, npm's package; nullopt when neither is found.
std::optional<HostCommand> claudeInstaller(const ClaudeHost& host);

// kelvo claude reinstall, and the reinstall step of a switch.
void reinstallClaude(const Client& c, const ClaudeHost& host);
void reinstallClaudeUnderDravlen(const Client& c, const ClaudeHost& host,
                                 const std::optional<dravlen::EffectiveConfig>& wanted);
// kelvo claude restore [NAME]: the latest session backup into destination.
void restoreClaudeSessions(const ClaudeHost& host, const std::string& destination);

}  // namespace kelvo::cli
