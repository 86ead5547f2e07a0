#include "base/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "base/error.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/platform.h"
#include "base/strings.h"

namespace kelvo::base {
namespace {

ErrorKind kindOfErrno(int err) { return err == ENOENT ? ErrorKind::NotFound : ErrorKind::Generic; }

std::string ourPath() {
  const char* p = ::getenv("PATH");
  return p ? p : "";
}

// 0 when path is an executable regular file, else the errno explaining why not.
int checkExecutable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (!S_ISREG(st.st_mode)) return EACCES;
  if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0) return errno;
  return 0;
}

std::string lookPathIn(const std::string& name, const std::string& pathList) {
  if (name.find('/') != std::string::npos) {
    int err = checkExecutable(name);
    if (err != 0) throw Error("exec: " + quote(name) + ": " + errnoText(err), ErrorKind::NotFound);
    return name;
  }
  if (!name.empty() && !pathList.empty()) {
    size_t start = 0;
    while (true) {
      size_t end = pathList.find(':', start);
      std::string dir = pathList.substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (dir.empty()) dir = ".";
      std::string candidate = dir.back() == '/' ? dir + name : dir + "/" + name;
      if (checkExecutable(candidate) == 0) return candidate;
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  throw Error("exec: " + quote(name) + ": executable file not found in $PATH", ErrorKind::NotFound);
}

std::string searchPathOf(const SpawnSpec& spec) {
  if (spec.lookup == Lookup::OurPath) return ourPath();
  // The last entry wins, as it would for a shell reading the environment.
  for (auto it = spec.env.rbegin(); it != spec.env.rend(); ++it) {
    if (it->rfind("PATH=", 0) == 0) return it->substr(5);
  }
  return ourPath();
}

std::string resolveProgram(const SpawnSpec& spec) {
  if (spec.program.find('/') != std::string::npos) return spec.program;
  std::string found = lookPathIn(spec.program, searchPathOf(spec));
  if (found[0] != '/') {
    // Found relative to our working directory, which the child may not share.
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (!ec) found = cwd.string() + "/" + found;
  }
  return found;
}

// Checked here: a failed chdir in the child would look like a failed exec.
void checkDir(const std::string& dir) {
  if (dir.empty()) return;
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    int err = errno;
    throw Error("chdir " + dir + ": " + errnoText(err), kindOfErrno(err));
  }
  if (!S_ISDIR(st.st_mode)) throw Error("chdir " + dir + ": " + errnoText(ENOTDIR));
}

void check(int rc) {
  if (rc != 0) throw Error("posix_spawn: " + errnoText(rc));
}

class SpawnActions {
 public:
  SpawnActions() { check(posix_spawn_file_actions_init(&fa_)); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&fa_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
};

class SpawnAttr {
 public:
  SpawnAttr() { check(posix_spawnattr_init(&a_)); }
  ~SpawnAttr() { posix_spawnattr_destroy(&a_); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  posix_spawnattr_t* get() { return &a_; }

 private:
  posix_spawnattr_t a_;
};

// Makes fd the child's descriptor slot, or /dev/null when fd is -1. A given
// descriptor numbered 0..2 is first copied above 2 (into copy): the steps
// for the three slots would otherwise clobber one another, or dup one onto
// itself, which leaves it close-on-exec.
void placeStdio(SpawnActions& fa, int slot, int fd, UniqueFd& copy) {
  if (fd < 0) {
    check(posix_spawn_file_actions_addopen(fa.get(), slot, "/dev/null", slot == 0 ? O_RDONLY : O_WRONLY, 0));
    return;
  }
  if (fd <= 2) {
    copy.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
    if (!copy) throw Error("fcntl: " + errnoText(errno));
    fd = copy.get();
  }
  check(posix_spawn_file_actions_adddup2(fa.get(), fd, slot));
}

// A new process group when asked, no blocked signal, and SIGPIPE and the
// named signals at their default: an ignored SIGPIPE of ours would otherwise
// survive exec into the child.
void prepareAttr(SpawnAttr& attr, short flags, const SpawnSpec& spec) {
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  for (int sig : spec.defaultSignals) {
    if (sigaddset(&defaults, sig) != 0) throw Error("posix_spawn: " + errnoText(errno));
  }
  flags = static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (spec.ownGroup) flags = static_cast<short>(flags | POSIX_SPAWN_SETPGROUP);
  check(posix_spawnattr_setflags(attr.get(), flags));
  if (spec.ownGroup) check(posix_spawnattr_setpgroup(attr.get(), 0));
  check(posix_spawnattr_setsigmask(attr.get(), &none));
  check(posix_spawnattr_setsigdefault(attr.get(), &defaults));
}

// The strings as the null-terminated array exec wants; first comes first.
std::vector<char*> cStrings(const std::string* first, const std::vector<std::string>& rest) {
  std::vector<char*> out;
  if (first != nullptr) out.push_back(const_cast<char*>(first->c_str()));
  for (const auto& s : rest) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::string lookPath(const std::string& name) { return lookPathIn(name, ourPath()); }

pid_t spawnProcess(const SpawnSpec& spec) {
  std::string program = resolveProgram(spec);
  checkDir(spec.dir);

  SpawnActions fa;
  UniqueFd copies[3];
  const int given[3] = {spec.stdinFd, spec.stdoutFd, spec.stderrFd};
  for (int slot = 0; slot < 3; ++slot) placeStdio(fa, slot, given[slot], copies[slot]);
  if (!spec.dir.empty()) check(addChdirInChild(fa.get(), spec.dir.c_str()));
  short flags = 0;
  // After the standard descriptors are placed: their sources go too.
  check(closeOtherFdsInChild(fa.get(), &flags));
  SpawnAttr attr;
  prepareAttr(attr, flags, spec);

  std::vector<char*> argv = cStrings(&spec.program, spec.args);
  std::vector<char*> envp = cStrings(nullptr, spec.env);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), fa.get(), attr.get(), argv.data(), envp.data());
  if (rc != 0) throw Error("fork/exec " + program + ": " + errnoText(rc), kindOfErrno(rc));
  return pid;
}

}  // namespace kelvo::base
