// Upkeep of the machine around the Claude Code profiles: the check that no
// Claude Code runs, the global (pre-profile) data and sign-in moved out of
// the way, a profile's cache set aside, the claude shell function, the
// installations a reinstall removes, and the confined copy of session files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <system_error>

#include "agents/agents.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/files_at.h"
#include "base/process.h"
#include "base/strings.h"
#include "cli/claude.h"
#include "vault/keys.h"

namespace kelvo::cli {
namespace {

using base::Error;

// Limit for asking Dravlen and pgrep which clients run, questions they can answer at once; the
// Keychain and Homebrew get the longer limits below.
constexpr std::chrono::seconds kCheckLimit{10};
// The Keychain tool may wait on the user for a locked keychain.
constexpr std::chrono::seconds kKeychainLimit{30};
// Homebrew refreshes itself now and then before answering.
constexpr std::chrono::seconds kBrewListLimit{120};

// The exit status of the find call in retireGlobalClaudeLogin that means there is no such item. It
// ends the removal quietly, while other failures throw.
constexpr int kSecurityNoItem = 44;

// Passes on the whole current environment and returns the result unjudged, a non-zero exit
// included, because callers such as requireClaudeClosed give particular statuses a meaning.
// toolOutput turns those into errors.
base::ProcessResult runTool(const std::string& program, std::vector<std::string> args, std::chrono::seconds limit) {
  base::ProcessSpec spec;
  spec.path = program;
  spec.args = std::move(args);
  spec.env = base::currentEnv();
  spec.timeout = limit;
  return base::runProcess(spec);
}

// How a finished run failed, as the cause of an error.
Error runFailure(const base::ProcessResult& r) {
  // A timeout keeps its own error kind, so a caller can tell it from a tool that ran and failed.
  return Error(base::exitText(r), r.timedOut ? base::ErrorKind::Timeout : base::ErrorKind::Generic);
}

// Runs the tool and returns its standard output; any failure is wrapped in
// prefix.
std::string toolOutput(const std::string& prefix, const std::string& program, std::vector<std::string> args,
                       std::chrono::seconds limit) {
  base::ProcessResult r;
  try {
    r = runTool(program, std::move(args), limit);
  } catch (const std::exception& e) {
    throw Error::wrap(prefix, e);
  }
  // A bad exit does not throw by itself, so it is turned into an error here under the same prefix
  // as a failed start.
  if (!r.ok()) throw Error::wrap(prefix, runFailure(r));
  return std::move(r.out);
}

// The results are views into text, so the string behind it must outlive them; callers keep the
// tool's output in a local for that. A run of whitespace is one gap: " a  b\n" gives "a" and "b",
// and blank text gives an empty list.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < text.size()) {
    while (i < text.size() && space(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !space(text[i])) ++i;
    // Trailing whitespace leaves start at the end of the text; the test keeps that from becoming
    // an empty word.
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

// "/a/b//" becomes "/a/b", while the root "/" keeps its single slash instead of becoming empty.
std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The folder that holds path ("." for a bare name).
std::string parentOf(const std::string& path) {
  // Slashes at the end go first, or "/a/b/" would give "/a/b" instead of "/a". For "/a" the slash
  // is at position 0, and the answer is "/", not an empty string.
  std::string p = withoutTrailingSlashes(path);
  auto slash = p.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : p.substr(0, slash);
}

std::string baseName(const std::string& path) {
  std::string p = withoutTrailingSlashes(path);
  auto slash = p.find_last_of('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// A missing path is no error to remove_all, so cleanClaudeCache can call this without looking
// first. A symbolic link is removed itself; its target stays.
void removeAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) throw Error(base::sysErrorText("remove", path, ec.value()));
}

// rename does not cross file systems: it then fails and this throws, with the source still in
// place, rather than falling back to a copy.
void renamePath(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    throw Error(base::sysErrorText("rename", from + " " + to, errno));
  }
}

// Dravlen's list of the AI clients it sees running.
void requireNoAIClient(const std::string& dravlen) {
  std::string out =
      toolOutput("could not check running Claude clients", dravlen, {"ai-clients"}, kCheckLimit);
  // Whole words are compared without regard to ASCII case: "Claude" matches, "claude-helper" does
  // not.
  for (auto w : words(out)) {
    if (base::equalFoldASCII(w, "claude") || base::equalFoldASCII(w, "claude.exe")) {
      throw Error("Claude is running; close Claude Code and retry the switch");
    }
  }
}

// The item's stand-in where there is no Keychain: the local keychain's
// folder of the service, removed whole.
void retireLocalClaudeLogin() {
  std::string dir = vault::LocalKeychain::ServiceDir(kClaudeCredentialsService);
  bool found = false;
  try {
    // Returns false just for a missing folder; another lstat failure throws, so a folder that
    // cannot be checked is not taken for a sign-in already gone.
    found = existsNoFollow(dir);
  } catch (const std::exception& e) {
    throw Error::wrap("check the default Claude Code Keychain entry", e);
  }
  if (!found) return;
  try {
    removeAll(dir);
  } catch (const std::exception& e) {
    throw Error::wrap("remove the default Claude Code Keychain entry", e);
  }
}

// Nothing can be escaped inside sh single quotes, so a quote in s closes the string, adds the
// quote in double quotes and opens it again: a'b becomes 'a'"'"'b'.
std::string quoteForSh(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\"'\"'";
    else out += c;
  }
  return out + "'";
}

// fish does accept a backslash before a quote or a backslash inside single quotes, so both are
// escaped in place: a'b becomes 'a\'b'.
std::string quoteForFish(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

// bash's login file: the first of these that exists, else .bash_profile.
std::string bashLoginFile(const std::string& home) {
  // A bash login shell reads just the first of these it finds. Creating .bash_profile beside an
  // existing .profile would stop that .profile from being read, so the existing file is chosen.
  for (const char* name : {".bash_profile", ".bash_login", ".profile"}) {
    std::string path = base::joinPath(home, name);
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return path;
    if (errno != ENOENT) throw Error(base::sysErrorText("stat", path, errno));
  }
  return base::joinPath(home, ".bash_profile");
}

// What findClaudeInstalls learns going through the search directories.
class InstallSearch {
 public:
  // found is kept by reference and filled in place, so it must outlive the search. caskInstalled
  // has to be settled beforehand, since directory() uses it to judge links in Homebrew's folders.
  InstallSearch(const ClaudeHost& host, bool caskInstalled, ClaudeInstalls& found)
      : home_(host.home), caskInstalled_(caskInstalled), found_(found) {
    native_ = base::joinPath(home_, ".local/bin/claude");
    std::string versions = base::joinPath(home_, ".local/share/claude");
    // The closing slash makes this a match on the folder itself: a neighbour such as
    // ".local/share/claude-old" does not count as inside it.
    nativeVersions_.push_back(versions + "/");
    // The resolved path has no links left; neither may the folder it is
    // compared with (a home reached through a link).
    if (char* real = ::realpath(versions.c_str(), nullptr)) {
      nativeVersions_.push_back(std::string(real) + "/");
      std::free(real);
    }
  }

  // Decides by the resolved target of dir's claude how that copy was installed, and records a
  // move, an npm uninstall or nothing. An installer it cannot recognize throws; as the search
  // merely collects, nothing has been changed by then.
  void directory(const std::string& dir) {
    std::string d = withoutTrailingSlashes(dir);
    std::string x = base::joinPath(d, "claude");
    char* real = ::realpath(x.c_str(), nullptr);
    if (real == nullptr) {
      // Covers both a folder without claude and a link whose target is gone.
      if (errno == ENOENT) return;
      throw Error(base::sysErrorText("resolve", x, errno));
    }
    std::string resolved(real);
    std::free(real);
    // The native path is left to findClaudeInstalls, which lists it itself. seen_ holds paths
    // without a trailing slash on the folder, so "/x/bin" and "/x/bin/" on PATH, or an nvm folder
    // also on PATH, yield one entry instead of a second uninstall.
    if (x == native_ || !seen_.insert(x).second) return;
    if (insideNativeVersions(resolved)) {
      // During the search moves holds nothing but these links, so its size numbers them 0, 1, 2
      // and so on, and two links get different names in the recovery folder.
      found_.moves.emplace_back(x, "claude-native-link-" + std::to_string(found_.moves.size()));
    } else if (resolved.find("/node_modules/@anthropic-ai/claude-code/") != std::string::npos) {
      npm(d, x);
    } else if (caskInstalled_ && (d == "/opt/homebrew/bin" || d == "/usr/local/bin")) {
      // The cask's own link, gone with the cask.
    } else {
      throw Error("Claude executable " + x +
                  " has an unrecognized installer; uninstall it with its own installer first");
    }
  }

 private:
  bool insideNativeVersions(const std::string& resolved) const {
    for (const auto& prefix : nativeVersions_) {
      if (resolved.starts_with(prefix)) return true;
    }
    return false;
  }

  // A global npm package belongs to one Node installation, so the npm beside the found claude must
  // remove it; another npm would look in its own prefix. Putting d first on PATH also makes that
  // npm find the node next to it.
  void npm(const std::string& d, const std::string& x) {
    std::string npm = base::joinPath(d, "npm");
    struct stat st {};
    if (::stat(npm.c_str(), &st) != 0) {
      throw Error::wrap("could not find the npm used by " + x, Error(base::sysErrorText("stat", npm, errno)));
    }
    found_.uninstall.push_back(
        HostCommand{npm, {"uninstall", "-g", "@anthropic-ai/claude-code"}, {"PATH=" + d + ":" + envOr("PATH")}});
  }

  std::string home_;
  bool caskInstalled_;
  ClaudeInstalls& found_;
  std::string native_;
  std::vector<std::string> nativeVersions_;
  std::set<std::string> seen_;
};

// The bin folders of nvm's Node versions, in name order. Like a glob, an
// unreadable folder matches nothing.
std::vector<std::string> nvmBinDirs(const std::string& home) {
  std::string versions = base::joinPath(home, ".nvm/versions/node");
  base::UniqueFd dir(::open(versions.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return {};
  std::vector<std::string> names;
  try {
    names = base::listDirAt(dir.get(), versions);
  } catch (const Error&) {
    return {};
  }
  std::vector<std::string> out;
  for (const auto& name : names) {
    std::string bin = base::joinPath(base::joinPath(versions, name), "bin");
    struct stat st {};
    if (::lstat(bin.c_str(), &st) == 0) out.push_back(bin);
  }
  return out;
}

// The cask uninstall commands from brew's list, and whether Claude Code's
// cask is among them.
bool brewCasks(const std::string& brew, std::vector<HostCommand>& uninstall) {
  // The output has one cask per line. The desktop cask "claude" is queued for removal too, but
  // does not make the result true: the result vouches for command-line links in Homebrew's
  // folders.
  std::string out = toolOutput("list Homebrew casks", brew, {"list", "--cask", "-1"}, kBrewListLimit);
  bool claudeCode = false;
  for (auto w : words(out)) {
    if (w == "claude") {
      uninstall.push_back(HostCommand{brew, {"uninstall", "--cask", "claude"}, {}});
    } else if (w == "claude-code" || w == "claude-code@latest") {
      uninstall.push_back(HostCommand{brew, {"uninstall", "--cask", std::string(w)}, {}});
      claudeCode = true;
    }
  }
  return claudeCode;
}

// The copy of session files into a destination tree that may hold anything,
// links included: every step on it goes from the destination's descriptor
// without following a symbolic link, so nothing is written outside it.
class SessionCopy {
 public:
  SessionCopy(std::string source, std::string destination)
      : source_(std::move(source)), destination_(std::move(destination)) {}

  // Returns the number of files newly written. A missing source gives 0 before the destination is
  // created, so that case leaves no empty folder behind.
  int run() {
    base::UniqueFd src(::open(source_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!src) {
      if (errno == ENOENT) return 0;
      throw Error(base::sysErrorText("open", source_, errno));
    }
    base::makeDirs(destination_, 0700);
    struct stat st {};
    if (::lstat(destination_.c_str(), &st) != 0) throw Error(base::sysErrorText("lstat", destination_, errno));
    if (!S_ISDIR(st.st_mode)) throw Error("session destination must be a directory");
    // The lstat above gives the clear message; O_NOFOLLOW repeats the demand at the moment of
    // opening, in case the folder was replaced by a link in between. The later writes start from
    // this descriptor, not from the path.
    dest_.reset(::open(destination_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dest_) {
      if (errno == ELOOP || errno == ENOTDIR) throw Error("session destination must be a directory");
      throw Error(base::sysErrorText("open", destination_, errno));
    }
    walk(src.get(), "");
    return copied_;
  }

 private:
  // rel is the path below the source root, "" for the root itself, and is reused below the
  // destination. Links in the source are neither folder nor regular file here, so they are passed
  // over, as are files not ending in ".jsonl". Folders without session files are not created,
  // because copyFile makes parents on demand.
  void walk(int dirFd, const std::string& rel) {
    std::string dirPath = rel.empty() ? source_ : base::joinPath(source_, rel);
    for (const auto& name : base::listDirAt(dirFd, dirPath)) {
      std::string childRel = rel.empty() ? name : rel + "/" + name;
      std::string path = base::joinPath(source_, childRel);
      struct stat st {};
      if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        throw Error(base::sysErrorText("lstat", path, errno));
      }
      if (S_ISDIR(st.st_mode)) {
        base::UniqueFd sub = base::openDirAt(dirFd, name, path);
        walk(sub.get(), childRel);
      } else if (S_ISREG(st.st_mode) && name.ends_with(".jsonl")) {
        copyFile(dirFd, name, childRel);
      }
    }
  }

  void copyFile(int srcDirFd, const std::string& name, const std::string& rel) {
    std::string data = base::readFileAt(srcDirFd, name, base::joinPath(source_, rel));
    base::UniqueFd dir = base::makeParentDirsAt(dest_.get(), destination_, rel, 0700);
    std::string path = base::joinPath(destination_, rel);
    // O_EXCL makes creation and the existence test one step, so an existing file is not truncated
    // or overwritten. EEXIST then leads to a comparison: equal content is passed over uncounted,
    // which lets a repeated copy succeed, and different content throws.
    base::UniqueFd fd(::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
      if (errno != EEXIST) throw Error(base::sysErrorText("open", path, errno));
      if (!sameContent(dir.get(), name, path, data)) throw Error("existing session differs: " + path);
      return;
    }
    try {
      base::writeAllTo(fd.get(), data, path);
      // release() gives up ownership before close, so the descriptor is not closed a second time.
      // close is checked because a write error may surface there.
      if (::close(fd.release()) != 0) throw Error(base::sysErrorText("close", path, errno));
    } catch (const Error& e) {
      fd.reset();
      std::vector<Error> errors{e};
      // The partial file has to go: a retry would find it, see different content and refuse. If
      // the removal fails as well, both errors are reported.
      if (::unlinkat(dir.get(), name.c_str(), 0) != 0) errors.emplace_back(base::sysErrorText("remove", path, errno));
      throw base::joinErrors(errors);
    }
    ++copied_;
  }

  static bool sameContent(int dirFd, const std::string& name, const std::string& path, const std::string& data) {
    try {
      return base::readFileAt(dirFd, name, path) == data;
    } catch (const Error&) {
      return false;  // a link, a folder, unreadable: not the same session
    }
  }

  std::string source_;
  std::string destination_;
  base::UniqueFd dest_;
  // Files written by this run; identical ones already present are not counted.
  int copied_ = 0;
};

}  // namespace

// A link whose target is missing still counts as existing, which suits the callers: rename and
// removal act on the link itself.
bool existsNoFollow(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  throw Error(base::sysErrorText("lstat", path, errno));
}

std::string makeRecoveryFolder(const ClaudeHost& host, const std::string& prefix) {
  std::string recovery = host.recoveryDir();
  base::makeDirs(recovery, 0700);
  // mkdtemp replaces the six X's in place, so pattern afterwards holds the name of the new folder,
  // which is readable by its owner alone. Repeated runs with one prefix therefore get separate
  // folders.
  std::string pattern = base::joinPath(recovery, prefix + "XXXXXX");
  if (::mkdtemp(pattern.data()) == nullptr) throw Error(base::sysErrorText("mkdir", pattern, errno));
  return pattern;
}

// Returns just when the checks find no client; a check that cannot be carried out throws as well,
// so doubt counts as running. It describes one moment and holds nothing closed, so callers run it
// right before changing files.
void requireClaudeClosed(const ClaudeHost& host) {
  // A machine without Dravlen has no list of AI clients to ask.
  if (base::fileExists(host.dravlen.program)) requireNoAIClient(host.dravlen.program);
  for (const char* name : {"claude", "claude.exe"}) {
    base::ProcessResult r;
    try {
      r = runTool(host.pgrep, {"-x", name}, kCheckLimit);
    } catch (const std::exception&) {
      throw Error("could not verify that Claude Code is closed");
    }
    // pgrep exits 1 when no process matched, 0 when one did, and otherwise when it failed. Hence 1
    // is the good answer here and success is the bad one.
    if (r.exitCode == 1) continue;
    if (r.ok()) throw Error("Claude Code is still running; close it and retry");
    throw Error("could not verify that Claude Code is closed");
  }
}

// Keeps one earlier generation: for "/s/p/config" the cache moves to "/s/p/cache-previous",
// outside the profile folder. A profile without a cache returns early and leaves the previous one
// alone.
void cleanClaudeCache(const std::string& profileDir) {
  std::string cache = base::joinPath(profileDir, "cache");
  struct stat st {};
  if (::lstat(cache.c_str(), &st) != 0) {
    if (errno == ENOENT) return;
    throw Error(base::sysErrorText("lstat", cache, errno));
  }
  if (!S_ISDIR(st.st_mode)) throw Error("Claude cache is not a directory");
  std::string previous = base::joinPath(parentOf(profileDir), "cache-previous");
  // Renaming a folder onto one that is not empty fails, so the older generation is removed first.
  removeAll(previous);
  renamePath(cache, previous);
}

// The MCP servers are read before the config is trimmed, so that they can be kept. The sign-in
// goes last, after the moves have succeeded; a failure on the way throws, and the items already
// moved stay in the recovery folder.
void retireGlobalClaudeData(const ClaudeHost& host) {
  const agents::Env env(host.home, host.applications);
  const std::optional<base::Json> servers = env.GlobalClaudeMCPServers();
  try {
    env.TrimGlobalClaudeKeepingMCP(servers);
  } catch (const std::exception& e) {
    throw Error::wrap("trim global Claude config", e);
  }

  const std::pair<std::string, const char*> items[] = {
      {base::joinPath(host.home, ".claude"), "legacy-claude"},
      {base::joinPath(host.home, "Library/Caches/Claude"), "desktop-cache"},
      {base::joinPath(host.home, "Library/Application Support/Claude"), "desktop-data"},
  };
  std::string global;
  for (const auto& [path, name] : items) {
    if (!existsNoFollow(path)) continue;
    try {
      // Made at the first item that exists and shared by the rest, so a machine with no old data
      // gets no empty recovery folder.
      if (global.empty()) global = makeRecoveryFolder(host, "global-");
      renamePath(path, base::joinPath(global, name));
    } catch (const std::exception& e) {
      throw Error::wrap("move old Claude data into Kelvorin", e);
    }
  }
  retireGlobalClaudeLogin(host);
}

// An empty security path means there is no Keychain tool, and the local folder is removed instead.
// Otherwise the item is looked up first, so that a missing one is a quiet return and not a failed
// deletion.
void retireGlobalClaudeLogin(const ClaudeHost& host) {
  if (host.security.empty()) {
    retireLocalClaudeLogin();
    return;
  }
  base::ProcessResult r;
  try {
    r = runTool(host.security, {"find-generic-password", "-s", kClaudeCredentialsService}, kKeychainLimit);
  } catch (const std::exception& e) {
    throw Error::wrap("check the default Claude Code Keychain entry", e);
  }
  if (r.exitCode == kSecurityNoItem) return;
  if (!r.ok()) throw Error::wrap("check the default Claude Code Keychain entry", runFailure(r));
  toolOutput("remove the default Claude Code Keychain entry", host.security,
             {"delete-generic-password", "-s", kClaudeCredentialsService}, kKeychainLimit);
}

// The unalias comes first because an alias named claude would be expanded while the shell reads
// "claude() {" and break the definition; "|| true" hides the failure when there is none. The
// leading newline separates the block from a last line without one. "$@" passes arguments on with
// their spaces intact.
std::string shClaudeBlock(const std::string& launcher) {
  return std::string("\n") + kClaudeShellMarker + "\nunalias claude 2>/dev/null || true\nclaude() {\n    " +
         quoteForSh(launcher) + " claude launch \"$@\"\n}\n";
}

// fish has its own function syntax, and $argv expands to separate arguments without quotes.
std::string fishClaudeBlock(const std::string& launcher) {
  return std::string("\n") + kClaudeShellMarker + "\nfunction claude\n    " + quoteForFish(launcher) +
         " claude launch $argv\nend\n";
}

void installClaudeShell(const ClaudeHost& host) {
  std::string launcher = host.launcher();
  struct stat st {};
  // Checked before a startup file is touched, since a function pointing at a missing launcher
  // would leave claude unusable in new shells.
  if (::stat(launcher.c_str(), &st) != 0) {
    throw Error::wrap("find installed Kelvorin CLI for the Claude launcher",
                      Error(base::sysErrorText("stat", launcher, errno)));
  }
  installClaudeShellFor(host.home, envOr("SHELL"), envOr("ZDOTDIR"), envOr("XDG_CONFIG_HOME"), launcher);
}

// Picks files by the last part of the shell's path: "/bin/zsh" gives "zsh". An empty shell is
// treated as zsh, and an unknown one gets a hint on stderr and no change.
void installClaudeShellFor(const std::string& home, const std::string& shell, const std::string& zdotdir,
                           const std::string& configHome, const std::string& launcher) {
  std::string name = baseName(shell);
  std::vector<std::string> files;
  std::string block = shClaudeBlock(launcher);
  if (name == "zsh" || shell.empty()) {
    files.push_back(base::joinPath(zdotdir.empty() ? home : zdotdir, ".zshrc"));
  } else if (name == "bash") {
    // Interactive bash reads .bashrc when it is not a login shell and the login file when it is,
    // so both get the block.
    files.push_back(base::joinPath(home, ".bashrc"));
    files.push_back(bashLoginFile(home));
  } else if (name == "fish") {
    std::string dir = base::joinPath(configHome.empty() ? base::joinPath(home, ".config") : configHome, "fish/conf.d");
    // conf.d may not exist yet, and opening a file in it would then fail; the rc files of the
    // other shells sit in folders taken to exist.
    base::makeDirs(dir, 0700);
    files.push_back(base::joinPath(dir, "kelvorin-claude.fish"));
    block = fishClaudeBlock(launcher);
  } else {
    std::fputs("To open the active account in this shell, use kelvo claude launch.\n", stderr);
    return;
  }
  for (const auto& file : files) {
    try {
      appendClaudeShellBlock(file, block);
    } catch (const std::exception& e) {
      throw Error::wrap("set up the Claude launcher in " + file, e);
    }
  }
}

// Adds the block once: a file that already holds the marker is left as it is, whatever launcher
// its block names. A missing file is created, and O_APPEND puts the text after existing content.
void appendClaudeShellBlock(const std::string& file, const std::string& block) {
  base::UniqueFd fd(::open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) throw Error(base::sysErrorText("open", file, errno));
  std::vector<Error> errors;
  try {
    if (base::readAllFrom(fd.get(), file).find(kClaudeShellMarker) == std::string::npos) {
      base::writeAllTo(fd.get(), block, file);
    }
  } catch (const Error& e) {
    errors.push_back(e);
  }
  if (::close(fd.release()) != 0) errors.emplace_back(base::sysErrorText("close", file, errno));
  if (!errors.empty()) throw base::joinErrors(errors);
}

// Only collects; reinstallClaudeUnderDravlen carries the commands and moves out. An empty brew
// means no Homebrew, and no cask is then assumed. Empty PATH entries are skipped.
ClaudeInstalls findClaudeInstalls(const ClaudeHost& host, const std::string& brew) {
  ClaudeInstalls found;
  bool cask = !brew.empty() && brewCasks(brew, found.uninstall);
  InstallSearch search(host, cask, found);
  for (const auto& dir : base::split(envOr("PATH"), ':')) {
    if (!dir.empty()) search.directory(dir);
  }
  for (const auto& dir : nvmBinDirs(host.home)) search.directory(dir);

  const std::string& home = host.home;
  // These are listed whether or not they exist, so whoever performs the moves must test each path
  // first.
  found.moves.emplace_back(base::joinPath(home, ".local/bin/claude"), "claude-native-bin");
  found.moves.emplace_back(base::joinPath(home, ".local/share/claude"), "claude-native-versions");
  if (!host.applications.empty()) {
    found.moves.emplace_back(base::joinPath(host.applications, "Claude.app"), "Claude-system.app");
  }
  found.moves.emplace_back(base::joinPath(home, "Applications/Claude.app"), "Claude-user.app");
  found.moves.emplace_back(base::joinPath(home, "Library/Application Support/Claude"), "Claude-Desktop-data");
  found.moves.emplace_back(base::joinPath(home, ".claude"), "legacy-claude");
  return found;
}

int copyClaudeSessions(const std::string& source, const std::string& destination) {
  return SessionCopy(source, destination).run();
}

}  // namespace kelvo::cli
