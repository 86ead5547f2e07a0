// The platform layer on Linux with glibc: single-call close-on-exec
// descriptors, an eventfd for wake-ups and a pidfd for a child's end.
#include <fcntl.h>
#include <malloc.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "base/error.h"
#include "base/files.h"
#include "base/platform.h"

#if !defined(__GLIBC__) || __GLIBC__ < 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ < 34)
#error "this implementation needs glibc 2.34 or later; configure with -DKELVO_PORTABLE_PLATFORM=ON"
#endif

namespace kelvo::base {

const char* platformName() { return "linux"; }

Wakeup::Wakeup() {
  // One descriptor serves both ends, which is why the destructor closes only readFd_. EFD_NONBLOCK
  // lets clear() return at once when no wake is pending.
  readFd_ = writeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (readFd_ < 0) throw Error("eventfd: " + errnoText(errno));
}

Wakeup::~Wakeup() { ::close(readFd_); }

void Wakeup::wake() {
  // An eventfd takes an 8-byte integer and adds it to its counter: three wakes leave 3, and the
  // single read in clear() brings that back to 0.
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(writeFd_, &one, sizeof one);
}

void Wakeup::clear() {
  std::uint64_t count;
  [[maybe_unused]] auto n = ::read(readFd_, &count, sizeof count);
}

Pipe openPipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) throw Error("pipe: " + errnoText(errno));
  return Pipe{UniqueFd(p[0]), UniqueFd(p[1])};
}

UniqueFd openSocket(int family, int type, int protocol) {
  return UniqueFd(::socket(family, type | SOCK_CLOEXEC, protocol));
}

// A failed call gives -1, which must count as empty in UniqueFd for the caller to fall back to
// polling.
UniqueFd watchChildExit(pid_t pid) {
#ifdef SYS_pidfd_open
  // Kernels before 5.3 have no pidfd; the caller then polls.
  return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
  return UniqueFd();
#endif
}

int closeOtherFdsInChild(posix_spawn_file_actions_t* actions, short*) {
  // Spawn actions run in the order they were added, so this one has to follow those that copy from
  // descriptors above 2.
  return posix_spawn_file_actions_addclosefrom_np(actions, 3);
}

int addChdirInChild(posix_spawn_file_actions_t* actions, const char* dir) {
  return posix_spawn_file_actions_addchdir_np(actions, dir);
}

int syncFile(int fd) { return ::fsync(fd); }

std::uint64_t raiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur < lim.rlim_max) {
    // The raise is tried on a copy, so a refusal still reports the limit in force: with soft 1024
    // and hard 4096, success returns 4096 and failure 1024.
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return lim.rlim_cur;
}

void releaseFreeMemory() { ::malloc_trim(0); }

}  // namespace kelvo::base
