// runForeground: a child that owns the terminal with us, and the signal
// handling that keeps us alive and in charge while it runs.
//
// SIGTERM, SIGHUP and SIGCHLD stay blocked except inside sigsuspend, and
// the child is reaped only outside it. So the handler that passes a signal
// on runs only while the child has not been reaped: its pid cannot belong
// to another process by then.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <iterator>

#include "base/error.h"
#include "base/files.h"
#include "base/process.h"
#include "base/spawn.h"

namespace kelvo::base {
namespace {

// The child that SIGTERM and SIGHUP go on to; 0 while there is none.
std::atomic<pid_t> gForwardTo{0};
static_assert(std::atomic<pid_t>::is_always_lock_free, "read in a signal handler");

void forwardSignal(int sig) {
  int saved = errno;
  pid_t pid = gForwardTo.load();
  if (pid > 0) ::kill(pid, sig);
  errno = saved;
}

// Only wakes sigsuspend. SIGCHLD at its default action is discarded when
// it is raised on some systems (macOS), blocked or not: it needs a handler
// to stay pending.
void childChanged(int) {}

constexpr int kForwarded[] = {SIGTERM, SIGHUP};
constexpr int kIgnored[] = {SIGINT, SIGQUIT};

// The signal set-up for one foreground child; the destructor undoes it.
class ForegroundSignals {
 public:
  ForegroundSignals() {
    sigset_t block;
    sigemptyset(&block);
    for (int sig : kForwarded) sigaddset(&block, sig);
    sigaddset(&block, SIGCHLD);
    pthread_sigmask(SIG_BLOCK, &block, &oldMask_);
    waitMask_ = oldMask_;
    for (int sig : kForwarded) sigdelset(&waitMask_, sig);
    sigdelset(&waitMask_, SIGCHLD);

    install(SIGCHLD, childChanged, SA_RESTART | SA_NOCLDSTOP);
    for (int sig : kForwarded) {
      if (!ignored(sig)) install(sig, forwardSignal, SA_RESTART);
    }
    for (int sig : kIgnored) {
      if (!ignored(sig)) {
        install(sig, SIG_IGN, 0);
        childDefaults_.push_back(sig);
      }
    }
  }

  ~ForegroundSignals() {
    gForwardTo = 0;
    // Our handlers are still in place when the mask returns: a signal held
    // back till now finds no child and is dropped, rather than ending us
    // before the caller has cleaned up.
    pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
    for (int i = count_; i-- > 0;) ::sigaction(saved_[i].sig, &saved_[i].action, nullptr);
  }

  ForegroundSignals(const ForegroundSignals&) = delete;
  ForegroundSignals& operator=(const ForegroundSignals&) = delete;

  // The signals ignored here only for the child's sake.
  const std::vector<int>& childDefaults() const { return childDefaults_; }

  // Passes signals on to pid until it ends; reaps it and returns its wait
  // status.
  int waitFor(pid_t pid) {
    gForwardTo = pid;
    int status = 0;
    while (true) {
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) break;
      if (r < 0 && errno != EINTR) {
        int err = errno;
        gForwardTo = 0;
        throw Error("wait: " + errnoText(err));
      }
      ::sigsuspend(&waitMask_);
    }
    gForwardTo = 0;
    return status;
  }

 private:
  static bool ignored(int sig) {
    struct sigaction current {};
    return ::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
  }

  void install(int sig, void (*handler)(int), int flags) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = flags;
    Saved& s = saved_[count_];
    s.sig = sig;
    if (::sigaction(sig, &sa, &s.action) == 0) ++count_;
  }

  struct Saved {
    int sig;
    struct sigaction action;
  };
  Saved saved_[5];  // SIGCHLD, kForwarded, kIgnored
  int count_ = 0;
  sigset_t oldMask_;
  sigset_t waitMask_;
  std::vector<int> childDefaults_;
};

// The files RemoveOnSignal guards, readable from a signal handler.
struct GuardedFile {
  std::atomic<bool> used{false};
  char path[4096];
};
GuardedFile gGuarded[4];
constexpr int kRemoving[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction gBeforeRemoving[std::size(kRemoving)];
bool gRemoverInstalled[std::size(kRemoving)];
int gGuards = 0;

void removeGuardedThenResignal(int sig) {
  for (auto& f : gGuarded) {
    if (f.used.load()) ::unlink(f.path);
  }
  // Back to what the signal did before, which takes it when the handler
  // returns (it is blocked till then).
  for (std::size_t i = 0; i < std::size(kRemoving); ++i) {
    if (kRemoving[i] == sig) ::sigaction(sig, &gBeforeRemoving[i], nullptr);
  }
  ::raise(sig);
}

// fd when it is open, else -1 (the child gets /dev/null there).
int openOrNone(int fd) { return ::fcntl(fd, F_GETFD) >= 0 ? fd : -1; }

}  // namespace

RemoveOnSignal::RemoveOnSignal(const std::string& path) {
  if (path.size() >= sizeof(GuardedFile::path)) return;
  for (int i = 0; i < int(std::size(gGuarded)); ++i) {
    if (gGuarded[i].used.load()) continue;
    std::memcpy(gGuarded[i].path, path.c_str(), path.size() + 1);
    gGuarded[i].used.store(true);
    slot_ = i;
    break;
  }
  if (slot_ < 0 || gGuards++ > 0) return;
  for (std::size_t i = 0; i < std::size(kRemoving); ++i) {
    struct sigaction sa {};
    sa.sa_handler = removeGuardedThenResignal;
    sigemptyset(&sa.sa_mask);
    gRemoverInstalled[i] = ::sigaction(kRemoving[i], nullptr, &gBeforeRemoving[i]) == 0 &&
                           gBeforeRemoving[i].sa_handler != SIG_IGN &&
                           ::sigaction(kRemoving[i], &sa, nullptr) == 0;
  }
}

RemoveOnSignal::~RemoveOnSignal() {
  if (slot_ < 0) return;
  gGuarded[slot_].used.store(false);
  if (--gGuards > 0) return;
  for (std::size_t i = 0; i < std::size(kRemoving); ++i) {
    if (gRemoverInstalled[i]) ::sigaction(kRemoving[i], &gBeforeRemoving[i], nullptr);
  }
}

ExitStatus runForeground(const std::string& path, const std::vector<std::string>& args,
                         const std::vector<std::string>& env) {
  ForegroundSignals signals;
  SpawnSpec spec{path, args, env, "", Lookup::OurPath, openOrNone(0), openOrNone(1), openOrNone(2)};
  spec.ownGroup = false;
  spec.defaultSignals = signals.childDefaults();
  int status = signals.waitFor(spawnProcess(spec));
  if (WIFSIGNALED(status)) return {-1, WTERMSIG(status)};
  return {WEXITSTATUS(status), 0};
}

}  // namespace kelvo::base
