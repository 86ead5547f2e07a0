// kelvo claude: the command family, the active-profile file, the profile
// lock, Claude Code's launch environment and its sign-in check.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "cli/claude.h"
#include "cli/reply.h"
#include "net/http_types.h"
#include "server/claude_profiles.h"
#include "vault/claude_portable.h"

namespace kelvo::cli {
namespace {

using base::Error;
using base::Json;

const char* kUsage =
    "usage: kelvo claude add NAME EMAIL [CONFIG] | list | use NAME [--reinstall] [-- ARGS...] | launch [ARGS...] | "
    "setup-shell | adopt NAME | reinstall | restore [NAME] | copy-config FROM TO [--only PARTS | --all]";

constexpr const char* kNoActive = "no active Claude account; select and sign in to one in Kelvorin";
constexpr const char* kEnv = "/usr/bin/env";

Error usageError() { return Error(kUsage, base::ErrorKind::InvalidInput); }

std::string profilePath(const std::string& name) { return "/api/claude-profiles/" + net::escapePathSegment(name); }

vault::ClaudeProfile fetchProfile(const Client& c, const std::string& name) {
  Json reply;
  c.Do("GET", profilePath(name), nullptr, &reply);
  vault::ClaudeProfile p;
  p.DisplayName = text(reply, "display_name");
  p.Name = text(reply, "name");
  p.Email = text(reply, "email");
  p.DravlenConfig = text(reply, "dravlen_config");
  p.DravlenConfigText = text(reply, "dravlen_config_text");
  return p;
}

std::string profileDir(const ClaudeHost& host, const std::string& name) {
  return vault::ClaudeProfileDir(host.stateDir, name);
}

// Matches exactly these two arguments; with a third one the launch still takes the exclusive lock
// but has to pass the sign-in check like an ordinary one.
bool isAuthLogout(const std::vector<std::string>& args) {
  return args.size() == 2 && args[0] == "auth" && args[1] == "logout";
}

// launch [ARGS...] (no name, adopt false) and adopt NAME (the name, no
// arguments, adopt true).
void runActiveClaude(const Client& c, const ClaudeHost& host, const std::string& given,
                     const std::vector<std::string>& args, bool adopt) {
  // auth login and auth logout change the profile's sign-in, so like adopt they need the lock
  // exclusively; other launches share it and can run side by side.
  const bool signInChange =
      args.size() >= 2 && args[0] == "auth" && (args[1] == "login" || args[1] == "logout");
  ClaudeLock lock = adopt || signInChange ? lockClaudeMaintenance(host) : lockClaudeSession(host);
  // Read after the lock is held: adopt writes this name under the exclusive lock, so an adopt
  // elsewhere cannot change it between this read and its use.
  const std::string name = adopt ? given : readActiveClaudeProfile(host);
  const vault::ClaudeProfile p = fetchProfile(c, name);
  const std::optional<dravlen::EffectiveConfig> wanted = activeDravlenFor(host, p);
  const std::string claude = base::lookPath("claude");
  const std::string dir = profileDir(host, name);
  const ClaudeSignIn login = claudeProfileLogin(dir, claude, p.Email);
  const bool logout = !adopt && isAuthLogout(args);
  // A logout goes on even when the check failed, for instance because another account is signed
  // in; otherwise that account could not be signed out through here.
  if (login.error && !logout) throw Error(*login.error);

  if (adopt) {
    // No error and not signed in means that Claude Code plainly reported no account; a mismatch
    // has already thrown above.
    if (!login.signedIn) throw Error("sign in to the selected Claude account before making it active");
    requireClaudeClosed(host);
    // The order protects the old state. /usr/bin/true does nothing itself, so this run exercises
    // just the wrapper around it. The archive sync throws on a Claude error before the global data
    // is retired, and the active name is written last, so a throw in an earlier step leaves the
    // previous profile active.
    runUnderDravlen(host, wanted, "/usr/bin/true", {});
    syncClaudeArchive(c);
    retireGlobalClaudeData(host);
    installClaudeShell(host);
    writeActiveClaudeProfile(host, name);
    std::fprintf(stderr, "Claude profile %s (%s) is active.\n", name.c_str(), p.Email.c_str());
    return;
  }
  if (!logout) configureClaudeProfileIntegration(c, name);
  launchClaude(host, wanted, dir, claude, args);
}

void addCommand(const Client& c, const Args& rest) {
  if (rest.size() != 2 && rest.size() != 3) throw usageError();
  base::OJson body = base::OJson::object();
  body["name"] = rest[0];
  body["email"] = rest[1];
  if (rest.size() == 3) {
    std::string config = rest[2];
    // The daemon does not share this process's working directory, so a relative path is made
    // absolute here: x.json given in /home/u becomes /home/u/x.json.
    if (!config.starts_with("/")) {
      char* cwd = ::getcwd(nullptr, 0);
      if (cwd == nullptr) throw Error(base::sysErrorText("getwd", "", errno));
      config = base::joinPath(cwd, config);
      std::free(cwd);
    }
    body["dravlen_config"] = server::cleanAbsolutePath(config);
  }
  Json reply;
  c.Do("PUT", "/api/claude-profiles", &body, &reply);
  std::printf("Saved Claude profile %s (%s).\n", cell(reply, "name").c_str(), cell(reply, "email").c_str());
}

void listCommand(const Client& c) {
  Json reply;
  c.Do("GET", "/api/claude-profiles", nullptr, &reply);
  // The list itself is tab-separated lines for scripts; the hint for an
  // empty one goes to standard error so that it stays empty.
  const auto profiles = entries(reply);
  if (profiles.empty()) std::fprintf(stderr, "No Claude profiles yet; add one with: kelvo claude add NAME EMAIL [CONFIG]\n");
  for (const Json& p : profiles) {
    // direct wins over a path; the last wording covers entries with neither.
    std::string where = flag(p, "direct")                     ? "(no Dravlen)"
                        : !text(p, "dravlen_config").empty() ? cell(p, "dravlen_config")
                                                               : "(saved Dravlen configuration)";
    std::printf("%s\t%s\t%s\n", cell(p, "name").c_str(), cell(p, "email").c_str(), where.c_str());
  }
}

void copyConfigCommand(const Client& c, const Args& rest) {
  if (rest.size() < 2) throw usageError();
  std::vector<std::string> items;
  const Args options(rest.begin() + 2, rest.end());
  // No option leaves items empty, and the empty list is sent as it is. --all fills in the known
  // names here, --only splits its value at commas, and other forms end in the usage text with the
  // valid parts added.
  if (options.size() == 1 && options[0] == "--all") {
    for (const auto& name : vault::ClaudeItems::all().names()) items.push_back(name);
  } else if (options.size() == 2 && options[0] == "--only") {
    items = base::split(options[1], ',');
  } else if (!options.empty()) {
    std::string parts;
    for (const auto& name : vault::ClaudeItems::all().names()) parts += (parts.empty() ? "" : ",") + name;
    throw Error(std::string(kUsage) + "\nparts: " + parts, base::ErrorKind::InvalidInput);
  }
  base::OJson body = base::OJson::object();
  body["from"] = rest[0];
  body["items"] = items;
  Json reply;
  c.Do("POST", profilePath(rest[1]) + "/copy-config", &body, &reply);
  const Json& copied = member(reply, "copied");
  const Json& unchanged = member(reply, "unchanged");
  std::printf("Copied %lld, already there %lld.\n", copied.is_number() ? copied.get<long long>() : 0LL,
              unchanged.is_number() ? unchanged.get<long long>() : 0LL);
  for (const Json& kept : entries(member(reply, "kept"))) {
    if (kept.is_string()) {
      std::printf("kept %s (the account has its own version)\n",
                  base::escapeControls(kept.get<std::string>()).c_str());
    }
  }
}

// use NAME [--reinstall] [-- ARGS...]
void useCommand(const Client& c, const ClaudeHost& host, const Args& rest) {
  if (rest.empty()) throw usageError();
  // i walks over the optional parts. For "work --reinstall -- -p hi" it stops at 2, the "--", and
  // claudeArgs becomes "-p hi"; without "--" it reaches the end and claudeArgs is empty. A
  // --reinstall after the "--" belongs to Claude.
  std::size_t i = 1;
  bool reinstall = false;
  if (i < rest.size() && rest[i] == "--reinstall") {
    reinstall = true;
    ++i;
  }
  if (i < rest.size() && rest[i] != "--") throw usageError();
  const Args claudeArgs = i < rest.size() ? Args(rest.begin() + i + 1, rest.end()) : Args{};
  useClaudeProfile(c, host, claudeArgs, reinstall, fetchProfile(c, rest[0]));
}

void restoreCommand(const Client& c, const ClaudeHost& host, const Args& rest) {
  if (rest.size() > 1) throw usageError();
  std::string destination;
  if (rest.empty()) {
    destination = base::joinPath(base::joinPath(host.home, ".claude"), "projects");
  } else {
    const vault::ClaudeProfile p = fetchProfile(c, rest[0]);
    // The directory is built from the name in the daemon's reply, not from the argument as typed.
    destination = base::joinPath(profileDir(host, p.Name), "projects");
  }
  restoreClaudeSessions(host, destination);
}

}  // namespace

// ---- The active profile ----

std::string readActiveClaudeProfile(const ClaudeHost& host) {
  try {
    // Trimming drops the line end that writeActiveClaudeProfile adds.
    return std::string(base::trimSpace(base::readFile(host.activeProfileFile())));
  } catch (const Error& e) {
    // A missing file means that no profile has been made active, so it gets a message that says
    // what to do; other read errors pass unchanged.
    if (e.is(base::ErrorKind::NotFound)) throw Error(kNoActive);
    throw;
  }
}

void writeActiveClaudeProfile(const ClaudeHost& host, const std::string& name) {
  // The name goes to a temporary file that rename then puts in place in one step, so a concurrent
  // reader sees the old name or the new one, not a half-written file.
  std::string tmp = base::joinPath(host.stateDir, ".claude-active-XXXXXX");
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) throw Error(base::sysErrorText("create temp file in", host.stateDir, errno));
  // Deletes the temporary file when the function is left before done is set. It refers to tmp, in
  // which mkstemp has already filled in the real name.
  struct Remove {
    const std::string& path;
    bool done = false;
    ~Remove() {
      if (!done) ::unlink(path.c_str());
    }
  } remove{tmp};
  const std::string data = name + "\n";
  std::size_t off = 0;
  // err keeps the first failure and the later steps respect it, so the descriptor is closed before
  // the error is thrown.
  int err = ::fchmod(fd, 0600) == 0 ? 0 : errno;
  while (err == 0 && off < data.size()) {
    // write may take fewer bytes than asked, so the loop continues from off; an interrupting
    // signal is not a failure.
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    else off += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) throw Error(base::sysErrorText("write", tmp, err));
  if (::rename(tmp.c_str(), host.activeProfileFile().c_str()) != 0) {
    throw Error(base::sysErrorText("rename", tmp, errno));
  }
  remove.done = true;
}

// ---- The profile lock ----

ClaudeLock::ClaudeLock(const ClaudeHost& host, Mode mode, const std::string& busy) {
  const std::string path = host.lockFile();
  // The file is created on first use. O_CLOEXEC keeps exec from handing the descriptor, and the
  // lock tied to it, to another program unless the flag is cleared.
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) throw Error::wrap("lock Claude profile", Error(base::sysErrorText("open", path, errno)));
  // LOCK_NB makes a conflicting lock fail at once with EWOULDBLOCK, which becomes the busy
  // message, instead of waiting until a running session ends.
  if (::flock(fd_, (mode == Mode::Shared ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) {
    // close may overwrite errno, so it is saved first. A constructor that throws does not run the
    // destructor, so the descriptor has to be closed here.
    const int e = errno;
    ::close(fd_);
    fd_ = -1;
    if (e == EWOULDBLOCK) throw Error(busy);
    throw Error::wrap("lock Claude profile", Error(base::sysErrorText("flock", path, e)));
  }
}

ClaudeLock::~ClaudeLock() {
  if (fd_ >= 0) ::close(fd_);
}

// Turns a held exclusive lock into a shared one. flock does not do this in one step: the old lock
// goes first and another process may get in between, so the active name is read again afterwards
// and a change stops the launch.
void ClaudeLock::share(const ClaudeHost& host, const std::string& name) {
  if (::flock(fd_, LOCK_SH | LOCK_NB) != 0) {
    throw Error::wrap("prepare the Claude session lock", Error(base::sysErrorText("flock", host.lockFile(), errno)));
  }
  if (readActiveClaudeProfile(host) != name) throw Error("the active Claude profile changed before launch");
}

ClaudeLock lockClaudeMaintenance(const ClaudeHost& host) {
  return ClaudeLock(host, ClaudeLock::Mode::Exclusive, kMaintenanceBusy);
}

ClaudeLock lockClaudeSession(const ClaudeHost& host) {
  return ClaudeLock(host, ClaudeLock::Mode::Shared, kSessionBusy);
}

// ---- Launching Claude Code ----

std::vector<std::string> claudeLaunchArgs(const std::string& profileDir, const std::string& claude,
                                          const std::vector<std::string>& args) {
  // env reads options first, then assignments, then the command, so the order is fixed: the -u
  // pairs, BROWSER and CLAUDE_CONFIG_DIR, claude, args.
  std::vector<std::string> argv = {kEnv};
  // Credentials and provider switches inherited from the user's shell could take the place of the
  // profile's own sign-in, so they are unset.
  for (const char* name : {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "CLAUDE_CODE_OAUTH_TOKEN",
                           "CLAUDE_CODE_OAUTH_TOKEN_FILE", "CLAUDE_CODE_USE_BEDROCK", "CLAUDE_CODE_USE_VERTEX",
                           "CLAUDE_CODE_USE_FOUNDRY"}) {
    argv.push_back("-u");
    argv.push_back(name);
  }
  // A program that honours BROWSER then runs a command that just fails, so it opens no browser
  // window.
  argv.push_back("BROWSER=/usr/bin/false");
  argv.push_back("CLAUDE_CONFIG_DIR=" + profileDir);
  argv.push_back(claude);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

void launchClaude(const ClaudeHost& host, const std::optional<dravlen::EffectiveConfig>& wanted,
                  const std::string& dir, const std::string& claude, const std::vector<std::string>& args) {
  std::vector<std::string> argv = claudeLaunchArgs(dir, claude, args);
  runUnderDravlen(host, wanted, argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()));
}

namespace {

// The member whose name equals key without regard to letter case; an exact
// match wins over others.
const Json* memberFolded(const Json& obj, std::string_view key) {
  // obj must be an object. If several keys differ just in case and none is exact, the first in
  // iteration order wins.
  if (const Json* exact = base::findMember(obj, key)) return exact;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (base::equalFoldASCII(it.key(), key)) return &*it;
  }
  return nullptr;
}

}  // namespace

ClaudeSignIn parseClaudeSignIn(const std::string& output, bool exitOK, const std::string& email) {
  // Three results are possible: signedIn set, error set, or neither, which means that no account
  // is signed in. runActiveClaude relies on the third being no error.
  ClaudeSignIn out;
  const Error unverified("could not verify Claude Code authentication status");
  Json status;
  try {
    status = base::parseJSON(output);
  } catch (const Error&) {
    out.error = unverified.what();
    return out;
  }
  const Json* loggedIn = status.is_object() ? memberFolded(status, "loggedIn") : nullptr;
  const Json* mail = status.is_object() ? memberFolded(status, "email") : nullptr;
  // Claude Code leaves the address out (or null) when no account is signed
  // in, or when it signs in with an API key instead of an account.
  if (loggedIn == nullptr || !loggedIn->is_boolean() || (mail != nullptr && !mail->is_string() && !mail->is_null())) {
    out.error = unverified.what();
    return out;
  }
  // Decided before exitOK is looked at, so a signed-out answer with a failing exit code is still
  // no error.
  if (!loggedIn->get<bool>()) return out;
  const std::string got = mail != nullptr && mail->is_string() ? std::string(base::trimSpace(mail->get<std::string>())) : "";
  // An API-key sign-in without an address leaves got empty, which fails against a profile that has
  // one. Addresses differing just in ASCII letter case match; a failing exit code gets the same
  // error as a mismatch.
  if (!exitOK || !base::equalFoldASCII(got, email)) {
    out.error = "Claude login does not match the account selected in Kelvorin";
    return out;
  }
  out.signedIn = true;
  return out;
}

ClaudeSignIn claudeProfileLogin(const std::string& profileDir, const std::string& claude, const std::string& email) {
  // The check goes through the same argument builder as launchClaude, so it asks about the sign-in
  // that the session will use.
  std::vector<std::string> argv = claudeLaunchArgs(profileDir, claude, {"auth", "status", "--json"});
  base::ProcessSpec spec;
  spec.path = argv[0];
  spec.args.assign(argv.begin() + 1, argv.end());
  spec.env = base::currentEnv();
  spec.timeout = std::chrono::seconds(10);
  base::ProcessResult r;
  try {
    r = base::runProcess(spec);
  } catch (const std::exception&) {
    // A failure to run becomes an error in the result rather than an exception, because
    // runActiveClaude lets a logout continue past it.
    ClaudeSignIn out;
    out.error = "could not verify Claude Code authentication status";
    return out;
  }
  return parseClaudeSignIn(r.out, r.ok(), email);
}

void configureClaudeProfileIntegration(const Client& c, const std::string& name) {
  try {
    c.Do("POST", profilePath(name) + "/integration");
  } catch (const std::exception& e) {
    throw Error::wrap("configure Kelvorin integration for Claude profile", e);
  }
}

// ---- The archive ----

std::vector<std::string> archiveSyncErrors(const Client& c) {
  Json report;
  try {
    c.Do("POST", "/api/chats/sync", nullptr, &report);
  } catch (const Error& e) {
    // With the archive switched off there is nothing to bring up to date.
    if (std::string_view(e.what()) == "chat archive is off") return {};
    throw Error::wrap("sync chat archive", e);
  }
  std::vector<std::string> lines;
  for (const Json& line : entries(member(report, "errors"))) {
    if (line.is_string()) lines.push_back(line.get<std::string>());
  }
  return lines;
}

void syncClaudeArchive(const Client& c) {
  for (const std::string& line : archiveSyncErrors(c)) {
    // Lines about other sources are ignored: a failure there does not stop work on Claude's data.
    if (line.starts_with("claude")) throw Error("Claude chat archive: " + line);
  }
}

// ---- The command ----

void claudeCommand(const Args& args) {
  if (args.empty()) throw usageError();
  const std::string& sub = args[0];
  const Args rest(args.begin() + 1, args.end());
  static const char* const known[] = {"add",     "list",      "use",     "launch",     "setup-shell",
                                      "adopt",   "reinstall", "restore", "copy-config"};
  // Checking the name first gives a typo the usage text before a client is set up; it also lets
  // the last line assume copy-config.
  if (std::find(std::begin(known), std::end(known), sub) == std::end(known)) throw usageError();
  if (sub == "setup-shell") {
    if (!rest.empty()) throw usageError();
    installClaudeShell(ClaudeHost::FromEnvironment());
    return;
  }
  const Client c = newClient();
  const ClaudeHost host = ClaudeHost::FromEnvironment();
  if (sub == "add") return addCommand(c, rest);
  if (sub == "list") {
    if (!rest.empty()) throw usageError();
    return listCommand(c);
  }
  if (sub == "use") return useCommand(c, host, rest);
  // rest goes through unchanged, flags included, and the empty name is ignored because adopt is
  // false.
  if (sub == "launch") return runActiveClaude(c, host, "", rest, false);
  if (sub == "adopt") {
    if (rest.size() != 1) throw usageError();
    return runActiveClaude(c, host, rest[0], {}, true);
  }
  if (sub == "reinstall") {
    if (!rest.empty()) throw usageError();
    return reinstallClaude(c, host);
  }
  if (sub == "restore") return restoreCommand(c, host, rest);
  copyConfigCommand(c, rest);
}

}  // namespace kelvo::cli
