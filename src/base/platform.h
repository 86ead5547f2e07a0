// Every operating-system call that differs between Linux and macOS. Two
// implementations define these: platform_linux.cpp (eventfd, pipe2, accept4,
// pidfd, glibc's closefrom action) and platform_posix.cpp (plain POSIX, with
// macOS's own facilities where it has them). The build links exactly one of
// them into each program; nothing else in the source tree uses those calls.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>

#include "base/fd.h"

namespace kelvo::base {

// The implementation linked in: "linux" or "posix".
const char* platformName();

// Wakes a thread blocked in poll() from any other thread: fd() turns
// readable after wake() and stays so until clear().
class Wakeup {
 public:
  // Throws base::Error when no descriptor can be had.
  Wakeup();
  ~Wakeup();
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  // The descriptor to poll for POLLIN.
  int fd() const { return readFd_; }
  // Never blocks; safe from any thread, and repeated wakes are one wake.
  void wake();
  // Takes back every wake so far.
  void clear();

 private:
  int readFd_ = -1;
  int writeFd_ = -1;  // readFd_ itself where one descriptor serves both ends
};

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// A pipe whose two ends are close-on-exec. Throws base::Error("pipe: ...").
Pipe openPipe();

// A new socket (socket(2)'s arguments) that is close-on-exec and never
// raises SIGPIPE where the system offers that per socket; an empty one with
// errno set when it cannot be had.
UniqueFd openSocket(int family, int type, int protocol);

// A descriptor that turns readable when the child pid (not yet reaped)
// ends, or an empty one where the system has none; callers then look for
// the child's end every kExitPollTick.
UniqueFd watchChildExit(pid_t pid);
inline constexpr std::chrono::milliseconds kExitPollTick{20};

// Adds to a spawn's actions and flags what makes the child start with only
// the descriptors that the actions placed before this call (0, 1 and 2):
// nothing else of ours, close-on-exec or not, reaches it. 0 or an errno.
int closeOtherFdsInChild(posix_spawn_file_actions_t* actions, short* flags);

// Adds a change of working directory to a spawn's actions. 0 or an errno.
int addChdirInChild(posix_spawn_file_actions_t* actions, const char* dir);

// Forces a file's (or directory's) data and metadata to stable storage:
// fsync, or on macOS F_FULLFSYNC, as its fsync stops at the drive's cache.
// 0, or -1 with errno set.
int syncFile(int fd);

// Raises the soft limit on open descriptors as far as the hard limit and the
// system's per-process ceiling allow (macOS starts processes at 256) and
// returns the resulting soft limit. Idempotent; meant for start-up.
std::uint64_t raiseOpenFileLimit();

// Hands memory the allocator holds free back to the system, after work
// that built large transient structures (loading or saving a big table).
// glibc keeps such memory otherwise; where the allocator returns it by
// itself, this does nothing.
void releaseFreeMemory();

}  // namespace kelvo::base
