// kelvo install and uninstall: what every platform shares. The copy of the
// executable, the command link and the printed lines are here; the service
// manager is behind LoginService (login_service.cpp).
#include "cli/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "base/error.h"
#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"
#include "cli/cli.h"

namespace kelvo::cli {
namespace {

using base::Error;

std::string realPathOr(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) != nullptr ? std::string(buf) : path;
}

// Writes the bytes beside target and renames them into place, so a daemon
// running from target keeps its own file.
void copyExecutable(const std::string& from, const std::string& target) {
  std::string data = base::readFile(from);
  std::string tmp = target + ".new";
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0755);
  if (fd < 0) throw Error(base::sysErrorText("open", tmp, errno));
  bool ok = ::fchmod(fd, 0755) == 0;
  int err = ok ? 0 : errno;
  for (std::size_t done = 0; ok && done < data.size();) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      err = errno;
    } else {
      done += static_cast<std::size_t>(n);
    }
  }
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    throw Error(base::sysErrorText("write", tmp, err));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    err = errno;
    ::unlink(tmp.c_str());
    throw Error(base::sysErrorText("rename", tmp, err));
  }
}

bool isDir(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The command link in the first existing link directory; whatever is
// already there under the name stays. A failure is silent: the command
// still works through its full path.
void linkCommand(const std::vector<std::string>& dirs, const std::string& installed) {
  for (const auto& dir : dirs) {
    if (!isDir(dir)) continue;
    std::string link = base::joinPath(dir, "kelvo");
    struct stat st{};
    if (::lstat(link.c_str(), &st) == 0) return;
    int rc;
    do {
      rc = ::symlink(installed.c_str(), link.c_str());
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) std::printf("Linked %s\n", link.c_str());
    return;
  }
}

}  // namespace

std::string runProgram(const std::string& program, const std::vector<std::string>& args) {
  if (args.empty()) throw Error("run " + program + ": no arguments");
  base::ProcessSpec spec;
  spec.path = program;
  spec.args = args;
  spec.env = base::currentEnv();
  spec.timeout = std::chrono::seconds(30);
  base::ProcessResult r = base::runProcess(spec);
  std::string output = r.out + r.err;
  if (r.ok()) return output;
  const std::string failure = r.timedOut ? "timed out after 30s" : base::exitText(r);
  throw Error(program + " " + args[0] + ": " + failure + ": " + std::string(base::trimSpace(output)));
}

void installWith(const InstallEnv& env, LoginService& service) {
  if (env.executable.empty()) throw Error("cannot find executable path");
  std::string bin = base::joinPath(env.stateDir, "bin");
  base::makeDirs(bin, 0700);
  std::string installed = base::joinPath(bin, "kelvo");
  // From the installed copy itself (a reinstall) there is nothing to copy.
  if (env.executable != realPathOr(installed)) copyExecutable(env.executable, installed);

  std::string logs = base::joinPath(env.stateDir, "logs");
  try {
    base::makeDirs(logs, 0700);
  } catch (const Error&) {
    // The service manager reports a log it cannot open; the daemon still runs.
  }
  service.load(installed, base::joinPath(logs, "daemon.log"));
  linkCommand(env.linkDirs, installed);
  std::printf("Installed %s and started it at login (%s).\n", installed.c_str(), service.name().c_str());
}

void uninstallWith(const InstallEnv& env, LoginService& service) {
  service.unload();
  std::printf("Stopped the daemon and removed the login item. The vault stays in %s\n", env.stateDir.c_str());
}

void installCommand(const Args& /*args*/) {
  InstallEnv env = defaultInstallEnv();
  installWith(env, *platformService(env));
}

void uninstallCommand(const Args& /*args*/) {
  InstallEnv env = defaultInstallEnv();
  uninstallWith(env, *platformService(env));
}

}  // namespace kelvo::cli
