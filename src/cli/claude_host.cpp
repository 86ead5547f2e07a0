// The table of outside programs and places the account commands reach, with
// this machine's defaults and the environment's overrides.
#include <cstdlib>
#include <string>

#include "base/error.h"
#include "base/files.h"
#include "cli/claude.h"
#include "vault/vault.h"

namespace kelvo::cli {
namespace {

// The variable's value when it is set and not empty.
std::optional<std::string> setting(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

}  // namespace

std::string ClaudeHost::recoveryDir() const { return base::joinPath(stateDir, "claude-recovery"); }
std::string ClaudeHost::launcher() const { return base::joinPath(base::joinPath(stateDir, "bin"), "kelvo"); }
std::string ClaudeHost::activeProfileFile() const { return base::joinPath(stateDir, "claude-active-profile"); }
std::string ClaudeHost::lockFile() const { return base::joinPath(stateDir, "claude-switch.lock"); }

ClaudeHost ClaudeHost::FromEnvironment() {
  ClaudeHost h;
  h.home = base::homeDir();
  h.stateDir = vault::Dir();
  h.dravlen = dravlen::Locations::FromEnvironment();
#ifdef __APPLE__
  h.opener = {"/usr/bin/open", "-a"};
  h.security = "/usr/bin/security";
  h.applications = "/Applications";
  h.npmFallback = false;
#else
  // No Keychain, no /Applications, no app opener: the sign-in item lives in
  // the local keychain stand-in, and npm installs Claude Code.
  h.npmFallback = true;
#endif
  if (auto v = setting("KELVO_DRAVLEN_APP")) h.dravlenApp = *v;
  if (auto v = setting("KELVO_OPEN")) h.opener = {*v, "-a"};
  if (auto v = setting("KELVO_SECURITY")) h.security = *v;
  if (auto v = setting("KELVO_PGREP")) h.pgrep = *v;
  if (auto v = setting("KELVO_CLAUDE_CONFIRM_SECONDS")) {
    char* end = nullptr;
    long n = std::strtol(v->c_str(), &end, 10);
    if (end == nullptr || *end != '\0' || n < 0) {
      throw base::Error("KELVO_CLAUDE_CONFIRM_SECONDS must be a whole number of seconds, not " + *v);
    }
    h.confirmWait = std::chrono::seconds(n);
  }
  return h;
}

}  // namespace kelvo::cli
