// Switching Claude Code accounts under Dravlen's network gate: making
// Dravlen run a profile's configuration (with the user's review in the app),
// checking before every start that it still does, and running programs
// through Dravlen's "run".
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "base/error.h"
#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"
#include "cli/claude.h"
#include "vault/claude_portable.h"

namespace kelvo::cli {
namespace {

using base::Error;
using dravlen::EffectiveConfig;
using Wanted = std::optional<EffectiveConfig>;

// A staged configuration file, removed on every way out, an interrupt
// during the long wait for the user included.
class Staged {
 public:
  // path_ is declared before guard_, so it already holds the moved string when guard_ is built
  // from it; swapping the two members would hand the guard an empty or unset path.
  explicit Staged(std::string path) : path_(std::move(path)), guard_(path_) {}
  // The result of unlink is ignored, so a file that is already gone does no harm. Copying is
  // deleted because a second owner would remove the file while the first still needs it.
  ~Staged() { ::unlink(path_.c_str()); }
  Staged(const Staged&) = delete;
  Staged& operator=(const Staged&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  base::RemoveOnSignal guard_;
};

bool direct(const vault::ClaudeProfile& p) { return p.DravlenConfig.empty() && p.DravlenConfigText.empty(); }

// A named configuration file wins over text stored in the profile; the text is used only when
// DravlenConfig is empty. Callers rule out direct profiles first, so one of the two is set.
Staged stageClaudeDravlenConfig(const vault::ClaudeProfile& p) {
  return Staged(dravlen::StageConfig(p.DravlenConfig.empty() ? p.DravlenConfigText : dravlen::ReadConfig(p.DravlenConfig)));
}

// Configurations are compared through these values, as Dravlen's tool reports them for a file, and
// not by the files' text.
EffectiveConfig effective(const ClaudeHost& host, const std::string& file) {
  return dravlen::ConfigValues(base::Context::background(), host.dravlen.program, file);
}

// Runs the program to its end within ctx; throws unless it succeeds.
void runChecked(const std::string& program, const std::vector<std::string>& args, const base::Context& ctx) {
  base::ProcessSpec spec;
  spec.path = program;
  spec.args = args;
  spec.env = base::currentEnv();
  // The program gets only what is left of the caller's time: if two commands share a 10 s context
  // and the first takes 4 s, the second has about 6 s.
  if (auto left = ctx.remaining()) {
    spec.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(*left);
  }
  const base::ProcessResult r = base::runProcess(spec, ctx);
  if (!r.ok()) throw Error(base::exitText(r), r.timedOut ? base::ErrorKind::Timeout : base::ErrorKind::Generic);
}

// Whether "dravlen status --porcelain" succeeds with the line
// "verdict=protected".
bool protecting(const ClaudeHost& host) {
  base::ProcessSpec spec;
  spec.path = host.dravlen.program;
  spec.args = {"status", "--porcelain"};
  spec.env = base::currentEnv();
  spec.timeout = std::chrono::seconds(3);
  base::ProcessResult r;
  try {
    r = base::runProcess(spec);
  } catch (const std::exception&) {
    // A tool that can't be run counts as not protecting, as do a failed status and a missing
    // verdict line, so callers go on only after a positive answer.
    return false;
  }
  if (!r.ok()) return false;
  for (std::string line : base::split(r.out, '\n')) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The whole line must match; a longer verdict that merely begins this way is not accepted.
    if (line == "verdict=protected") return true;
  }
  return false;
}

void reviewDravlenProfile(const ClaudeHost& host, const std::string& staged) {
  const base::Context ctx = base::Context::background().withTimeout(std::chrono::seconds(10));
  try {
    runChecked(host.dravlenAppExe(), {"--review-profile", staged}, ctx);
  } catch (const std::exception& e) {
    throw Error::wrap("prepare Dravlen profile for review", e);
  }
  // Returning here also keeps the opener[0] and begin() + 1 below valid, since both need at least
  // one element.
  if (host.opener.empty()) return;
  try {
    std::vector<std::string> args(host.opener.begin() + 1, host.opener.end());
    args.push_back(host.dravlenApp);
    runChecked(host.opener[0], args, ctx);
  } catch (const std::exception& e) {
    throw Error::wrap("open Dravlen to review the saved profile", e);
  }
}

// Polls about once a second until the installed configuration has the wanted values and Dravlen
// reports protection; either one alone is not enough.
void waitDravlenConfig(const ClaudeHost& host, const EffectiveConfig& wanted) {
  const auto until = std::chrono::steady_clock::now() + host.confirmWait;
  for (;;) {
    bool applied = false;
    try {
      applied = effective(host, host.dravlen.installedConfig) == wanted;
    } catch (const std::exception&) {
      // Not readable yet: not applied.
    }
    if (applied && protecting(host)) return;
    // Stops when another one-second sleep would pass the deadline: with 180 s, a check that ends
    // at 179.5 s is the last. Even a zero wait gets one check.
    if (std::chrono::steady_clock::now() + std::chrono::seconds(1) > until) break;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  throw Error("the selected Dravlen configuration was not confirmed; Claude was not launched");
}

// Claude Code's path, installed first when it is missing.
std::string findOrInstallClaude(const ClaudeHost& host, const Wanted& wanted) {
  try {
    return base::lookPath("claude");
  } catch (const Error& e) {
    // Only a missing program leads to an installation; other lookup errors go to the caller.
    if (!e.is(base::ErrorKind::NotFound)) throw;
  }
  const std::optional<HostCommand> install = claudeInstaller(host);
  if (!install) {
    throw Error(host.npmFallback ? "Claude Code, Homebrew and npm are all missing"
                                 : "Claude Code and Homebrew are both missing");
  }
  // The installer runs under the same gate as Claude Code itself, and a failed exit throws before
  // the second lookup.
  runUnderDravlen(host, wanted, install->program, install->args);
  return base::lookPath("claude");
}

void finishClaudeSwitch(const Client& c, const ClaudeHost& host, ClaudeLock& lock, const std::string& dir,
                        const Wanted& wanted, const std::vector<std::string>& args, const vault::ClaudeProfile& p) {
  cleanClaudeCache(dir);
  const std::string claude = findOrInstallClaude(host, wanted);
  if (ClaudeSignIn login = claudeProfileLogin(dir, claude, p.Email); login.error) throw Error(*login.error);
  // A trial run: if the gate can't start a harmless program, this throws before the global data is
  // moved and the active profile is rewritten.
  runUnderDravlen(host, wanted, "/usr/bin/true", {});
  retireGlobalClaudeData(host);
  installClaudeShell(host);
  // Must come before lock.share, which checks that the active-profile file names this profile.
  writeActiveClaudeProfile(host, p.Name);
  configureClaudeProfileIntegration(c, p.Name);
  // From here the lock is shared, so other sessions can hold it too while an exclusive request for
  // a switch is still refused.
  lock.share(host, p.Name);
  std::fprintf(stderr, "Claude profile %s (%s). Use /login if sign-in is required.\n", p.Name.c_str(),
               p.Email.c_str());
  std::fflush(stderr);
  launchClaude(host, wanted, dir, claude, args);
  // The user may have used /login during the session, so the sign-in is checked again with the
  // profile's email.
  if (ClaudeSignIn login = claudeProfileLogin(dir, claude, p.Email); login.error) throw Error(*login.error);
}

}  // namespace

// Only compares and never asks for a review: a mismatch throws and leaves the running
// configuration as it is.
Wanted activeDravlenFor(const ClaudeHost& host, const vault::ClaudeProfile& p) {
  if (direct(p)) return std::nullopt;
  const Staged staged = stageClaudeDravlenConfig(p);
  EffectiveConfig wanted = effective(host, staged.path());
  if (effective(host, host.dravlen.installedConfig) != wanted) {
    throw Error("Dravlen does not match the selected Claude account; switch accounts in Kelvorin");
  }
  return wanted;
}

Wanted switchDravlenFor(const ClaudeHost& host, const vault::ClaudeProfile& p) {
  if (direct(p)) return std::nullopt;
  const Staged staged = stageClaudeDravlenConfig(p);
  EffectiveConfig wanted = effective(host, staged.path());
  const EffectiveConfig current = effective(host, host.dravlen.installedConfig);
  // An empty anchor is refused even when both sides are empty, so a switch goes on only between
  // configurations that share one named anchor.
  if (wanted.Anchor().empty() || wanted.Anchor() != current.Anchor()) {
    throw Error("profile cannot change the active Dravlen firewall anchor");
  }
  if (wanted != current) {
    if (!protecting(host)) {
      throw Error("turn on the current Dravlen profile before switching to a different configuration");
    }
    // The app receives the staged file by path, so staged has to live through the wait below; it
    // is removed when this function returns.
    reviewDravlenProfile(host, staged.path());
    std::fputs("Review the profile in Dravlen and choose Apply and Turn On.\n", stderr);
    std::fflush(stderr);
    waitDravlenConfig(host, wanted);
  }
  return wanted;
}

void runUnderDravlen(const ClaudeHost& host, const Wanted& wanted, const std::string& program,
                     const std::vector<std::string>& args) {
  std::vector<std::string> env = base::currentEnv();
  std::string path = program;
  std::vector<std::string> argv = args;
  // Declared outside the if so that the copy outlives runForeground, which needs the file for the
  // whole run.
  std::optional<Staged> copy;
  if (wanted) {
    copy.emplace(dravlen::StageConfig(dravlen::ReadConfig(host.dravlen.installedConfig)));
    // The check reads the copy, the same file the run is given, so a later change to the installed
    // configuration can't slip in between.
    if (effective(host, copy->path()) != *wanted) throw Error("Dravlen configuration changed before launch");
    path = host.dravlen.program;
    // For program claude with args {"--resume"}, Dravlen is started with run -- claude --resume.
    argv = {"run", "--", program};
    argv.insert(argv.end(), args.begin(), args.end());
    // Drops an inherited DRAVLEN_CONF so that the environment holds a single entry, the one for
    // the copy.
    std::erase_if(env, [](const std::string& e) { return e.starts_with("DRAVLEN_CONF="); });
    env.push_back("DRAVLEN_CONF=" + copy->path());
  }
  // Flushes all output streams so that earlier messages appear before the program's own output.
  std::fflush(nullptr);
  const base::ExitStatus end = base::runForeground(path, argv, env);
  if (end.signal != 0 || end.exitCode != 0) throw Error(base::exitText(end));
}

void useClaudeProfile(const Client& c, const ClaudeHost& host, const std::vector<std::string>& args, bool reinstall,
                      const vault::ClaudeProfile& p) {
  const std::string dir = vault::ClaudeProfileDir(host.stateDir, p.Name);
  base::makeDirs(dir, 0700);
  // Held to the end of the switch, so two switches can't interleave; it is taken without waiting
  // and throws when a session holds it.
  ClaudeLock lock = lockClaudeMaintenance(host);
  requireClaudeClosed(host);
  syncClaudeArchive(c);
  const Wanted wanted = switchDravlenFor(host, p);
  // Checked a second time because the review can take minutes, in which Claude Code may have been
  // started outside the lock.
  requireClaudeClosed(host);
  if (reinstall) reinstallClaudeUnderDravlen(c, host, wanted);
  finishClaudeSwitch(c, host, lock, dir, wanted, args, p);
}

}  // namespace kelvo::cli
