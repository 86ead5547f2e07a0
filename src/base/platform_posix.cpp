// The platform layer in plain POSIX, as macOS offers it: a pipe pair for
// wake-ups, close-on-exec set right after pipe() and accept(), a polling tick
// for a child's end. Where macOS has a better facility (closing every other
// descriptor at spawn, F_FULLFSYNC, its per-process descriptor ceiling) it is
// used behind #ifdef, with the plain POSIX way elsewhere.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#ifdef __APPLE__
#include <sys/sysctl.h>
#endif

#include "base/error.h"
#include "base/files.h"
#include "base/platform.h"

namespace kelvo::base {
namespace {

// A window remains between creating a descriptor and marking it: a spawn in
// another thread could inherit it then, were it not for
// closeOtherFdsInChild, which every spawn of ours applies.
bool setCloseOnExec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

bool isNumber(const char* s) {
  if (*s == '\0') return false;
  for (; *s != '\0'; ++s) {
    if (*s < '0' || *s > '9') return false;
  }
  return true;
}

// The highest soft limit the system grants one process.
rlim_t descriptorCeiling(rlim_t hard) {
#ifdef __APPLE__
  int perProcess = 0;
  std::size_t len = sizeof perProcess;
  if (::sysctlbyname("kern.maxfilesperproc", &perProcess, &len, nullptr, 0) == 0 && perProcess > 0) {
    hard = std::min(hard, static_cast<rlim_t>(perProcess));
  }
#endif
  return hard;
}

bool raiseSoftLimit(rlimit& lim, rlim_t soft) {
  if (soft <= lim.rlim_cur) return true;
  rlimit raised{soft, lim.rlim_max};
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return false;
  lim = raised;
  return true;
}

}  // namespace

const char* platformName() { return "posix"; }

Wakeup::Wakeup() {
  Pipe p = openPipe();
  if (!setNonBlocking(p.read.get()) || !setNonBlocking(p.write.get())) throw Error("fcntl: " + errnoText(errno));
  readFd_ = p.read.release();
  writeFd_ = p.write.release();
}

Wakeup::~Wakeup() {
  ::close(readFd_);
  ::close(writeFd_);
}

void Wakeup::wake() {
  // A full pipe is already readable: the failed write loses nothing.
  char one = 1;
  [[maybe_unused]] auto n = ::write(writeFd_, &one, 1);
}

void Wakeup::clear() {
  char buf[64];
  while (::read(readFd_, buf, sizeof buf) > 0) {
  }
}

Pipe openPipe() {
  int p[2];
  if (::pipe(p) != 0) throw Error("pipe: " + errnoText(errno));
  Pipe out{UniqueFd(p[0]), UniqueFd(p[1])};
  if (!setCloseOnExec(p[0]) || !setCloseOnExec(p[1])) throw Error("pipe: " + errnoText(errno));
  return out;
}

UniqueFd openSocket(int family, int type, int protocol) {
  UniqueFd fd(::socket(family, type, protocol));
  if (!fd) return fd;
  if (!setCloseOnExec(fd.get())) return UniqueFd();
#ifdef SO_NOSIGPIPE
  // Without MSG_NOSIGNAL on every send, a reset peer would raise SIGPIPE.
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
  return fd;
}

UniqueFd watchChildExit(pid_t) { return UniqueFd(); }

int closeOtherFdsInChild(posix_spawn_file_actions_t* actions, short* flags) {
#ifdef POSIX_SPAWN_CLOEXEC_DEFAULT
  (void)actions;
  *flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
  return 0;
#else
  (void)flags;
  // Close-on-exec descriptors go anyway; the others open now are closed in
  // the child after the standard ones are placed. Without /dev/fd there is
  // no list to work from, and only those go.
  DIR* dir = ::opendir("/dev/fd");
  if (dir == nullptr) return 0;
  int rc = 0;
  while (dirent* entry = ::readdir(dir)) {
    if (!isNumber(entry->d_name)) continue;
    long fd = std::strtol(entry->d_name, nullptr, 10);
    if (fd < 3 || fd == ::dirfd(dir) || fd > INT_MAX) continue;
    int fdFlags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (fdFlags < 0 || (fdFlags & FD_CLOEXEC) != 0) continue;
    rc = posix_spawn_file_actions_addclose(actions, static_cast<int>(fd));
    if (rc != 0) break;
  }
  ::closedir(dir);
  return rc;
#endif
}

int addChdirInChild(posix_spawn_file_actions_t* actions, const char* dir) {
#ifdef KELVO_HAVE_SPAWN_ADDCHDIR
  return posix_spawn_file_actions_addchdir(actions, dir);
#else
  return posix_spawn_file_actions_addchdir_np(actions, dir);
#endif
}

int syncFile(int fd) {
#ifdef F_FULLFSYNC
  if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
  // Some file systems (network, FAT) refuse it; fsync is the most they do.
#endif
  return ::fsync(fd);
}

std::uint64_t raiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (!raiseSoftLimit(lim, descriptorCeiling(lim.rlim_max))) {
#ifdef OPEN_MAX
    // What macOS documents as the soft limit it always accepts.
    raiseSoftLimit(lim, std::min(lim.rlim_max, static_cast<rlim_t>(OPEN_MAX)));
#endif
  }
  return lim.rlim_cur;
}

void releaseFreeMemory() {}

}  // namespace kelvo::base
