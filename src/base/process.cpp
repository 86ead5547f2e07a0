#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"
#include "base/platform.h"

extern char** environ;

namespace kelvo::base {

namespace {

using Clock = std::chrono::steady_clock;

// How long output is still read after the direct child has exited, for
// grandchildren that inherited the pipes and may never close them.
constexpr auto kExitGrace = std::chrono::milliseconds(250);
constexpr size_t kChunk = 64 * 1024;

int msUntil(Clock::time_point t) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
  if (left <= 0) return 0;
  // Round up so we do not wake just before the moment and spin.
  return static_cast<int>(std::min<long long>(left + 1, 60'000));
}

// Reads what is available; false once the pipe is closed or broken.
bool drain(int fd, std::string& into) {
  char buf[kChunk];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

// Follows one started child to its end: feeds its input, collects its
// output, and kills its group at the deadline or when ctx ends. Nothing here
// throws, so a started child is always reaped.
class Supervisor {
 public:
  Supervisor(pid_t pid, const ProcessSpec& spec, const Context& ctx, Wakeup& wake, UniqueFd inW, UniqueFd outR,
             UniqueFd errR)
      : pid_(pid), ctx_(ctx), wake_(wake), inW_(std::move(inW)), outR_(std::move(outR)), errR_(std::move(errR)),
        exitFd_(watchChildExit(pid)) {
    if (spec.timeout > std::chrono::milliseconds::zero()) deadline_ = Clock::now() + spec.timeout;
    if (auto d = ctx.deadline(); d && (!deadline_ || *d < *deadline_)) deadline_ = *d;
    setNonBlocking(outR_.get());
    setNonBlocking(errR_.get());
    if (inW_) {
      setNonBlocking(inW_.get());
      sigpipe_.emplace();
      if (spec.input) input_ = *spec.input;
      if (input_.empty()) inW_.reset();
    }
  }

  ProcessResult run() {
    while (true) {
      if (!exited_) noteExit();
      if (exited_ && ((!outR_ && !errR_) || Clock::now() >= graceEnd_ || killed_ || ctx_.done())) break;
      if (!exited_ && !killed_ && (ctx_.done() || (deadline_ && Clock::now() >= *deadline_))) killGroup();
      waitAndServe();
    }
    // Whatever is left of the group (daemons, stuck grandchildren) goes too.
    if (!reaped_) ::kill(-pid_, SIGKILL);
    if (outR_) drain(outR_.get(), res_.out);
    if (errR_) drain(errR_.get(), res_.err);
    if (!reaped_) reap();
    return std::move(res_);
  }

 private:
  void noteExit() {
    // WNOWAIT leaves a zombie, so the group id cannot be reused before the
    // rest of the group is killed.
    siginfo_t si{};
    int w = ::waitid(P_PID, static_cast<id_t>(pid_), &si, WEXITED | WNOHANG | WNOWAIT);
    if (w == 0 && reportsEnd(si, pid_)) {
      exited_ = true;
    } else if (w < 0 && errno == ECHILD) {
      exited_ = reaped_ = true;  // someone reaped it for us (SIGCHLD ignored)
    }
    if (exited_) {
      graceEnd_ = Clock::now() + kExitGrace;
      inW_.reset();
    }
  }

  void killGroup() {
    if (::kill(-pid_, SIGKILL) != 0) ::kill(pid_, SIGKILL);
    killed_ = true;
    res_.timedOut = true;
    inW_.reset();
  }

  int pollTimeout() const {
    int ms = -1;
    auto tighten = [&](int t) { ms = ms < 0 ? t : std::min(ms, t); };
    if (exited_) tighten(msUntil(graceEnd_));
    if (!exited_ && !killed_ && deadline_) tighten(msUntil(*deadline_));
    if (!exited_ && !exitFd_) tighten(static_cast<int>(kExitPollTick.count()));
    return ms;
  }

  // One poll over the pipes, the wake-up and the child's end; then serves
  // whatever became ready.
  void waitAndServe() {
    pollfd fds[5];
    int n = 0;
    auto add = [&](bool want, int fd, short events) {
      if (!want) return -1;
      fds[n] = {fd, events, 0};
      return n++;
    };
    int outIdx = add(bool(outR_), outR_.get(), POLLIN);
    int errIdx = add(bool(errR_), errR_.get(), POLLIN);
    int inIdx = add(bool(inW_), inW_.get(), POLLOUT);
    int wakeIdx = add(!killed_ && !exited_, wake_.fd(), POLLIN);
    add(exitFd_ && !exited_, exitFd_.get(), POLLIN);

    int pr = ::poll(fds, static_cast<nfds_t>(n), pollTimeout());
    if (pr < 0) {
      // EINTR; anything else should not happen: tick rather than spin.
      if (errno != EINTR) ::usleep(10'000);
      return;
    }
    const short readable = POLLIN | POLLHUP | POLLERR | POLLNVAL;
    if (outIdx >= 0 && (fds[outIdx].revents & readable) && !drain(outR_.get(), res_.out)) outR_.reset();
    if (errIdx >= 0 && (fds[errIdx].revents & readable) && !drain(errR_.get(), res_.err)) errR_.reset();
    if (inIdx >= 0 && (fds[inIdx].revents & (POLLOUT | POLLERR | POLLHUP | POLLNVAL))) feedInput();
    if (wakeIdx >= 0 && (fds[wakeIdx].revents & POLLIN)) wake_.clear();
  }

  void feedInput() {
    size_t len = std::min(kChunk, input_.size() - inputOff_);
    ssize_t w = ::write(inW_.get(), input_.data() + inputOff_, len);
    if (w > 0) {
      inputOff_ += static_cast<size_t>(w);
      if (inputOff_ == input_.size()) inW_.reset();
    } else if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      // The child closed its stdin; the rest of the input is not wanted.
      if (errno == EPIPE) sigpipe_->noteRaised();
      inW_.reset();
    }
  }

  void reap() {
    int status = 0;
    pid_t w;
    while ((w = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    if (w == pid_ && WIFEXITED(status)) {
      res_.exitCode = WEXITSTATUS(status);
    } else if (w == pid_ && WIFSIGNALED(status)) {
      res_.signal = WTERMSIG(status);
    }
  }

  const pid_t pid_;
  const Context& ctx_;
  Wakeup& wake_;
  UniqueFd inW_, outR_, errR_;
  UniqueFd exitFd_;  // empty where the system cannot watch: we tick then
  std::optional<Clock::time_point> deadline_;
  std::optional<SigpipeBlock> sigpipe_;
  std::string_view input_;
  size_t inputOff_ = 0;
  bool exited_ = false;
  bool reaped_ = false;
  bool killed_ = false;
  Clock::time_point graceEnd_{};
  ProcessResult res_;
};

}  // namespace

std::vector<std::string> currentEnv() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

namespace {
std::atomic<bool> gSigpipeIgnored{false};
}  // namespace

void ignoreSigpipe() {
  std::signal(SIGPIPE, SIG_IGN);
  gSigpipeIgnored.store(true);
}

SigpipeBlock::SigpipeBlock() {
  if (gSigpipeIgnored.load(std::memory_order_relaxed)) return;
  active_ = true;
  sigemptyset(&set_);
  sigaddset(&set_, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  wasPending_ = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &set_, &old_);
}

SigpipeBlock::~SigpipeBlock() {
  if (!active_) return;
  if (raised_ && !wasPending_) {
    sigset_t pending;
    sigemptyset(&pending);
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
      // It is pending, so this takes it without waiting.
      int sig = 0;
      sigwait(&set_, &sig);
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

ProcessResult runProcess(const ProcessSpec& spec, const Context& ctx) {
  if (ctx.done()) throw ctx.err();
  // Everything that can fail comes before the start.
  Wakeup wake;
  auto onCancel = ctx.onCancel([&wake] { wake.wake(); });
  Pipe in;
  if (spec.input) in = openPipe();
  Pipe out = openPipe();
  Pipe err = openPipe();

  SpawnSpec start{spec.path, spec.args, spec.env, spec.dir, Lookup::ChildPath, in.read.get(), out.write.get(),
                  err.write.get()};
  pid_t pid = spawnProcess(start);
  // The child holds its own copies now; ours would keep the pipes open.
  in.read.reset();
  out.write.reset();
  err.write.reset();
  return Supervisor(pid, spec, ctx, wake, std::move(in.write), std::move(out.read), std::move(err.read)).run();
}

std::string_view signalName(int sig) {
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGILL: return "illegal instruction";
    case SIGTRAP: return "trace/breakpoint trap";
    case SIGABRT: return "aborted";
    case SIGBUS: return "bus error";
    case SIGFPE: return "floating point exception";
    case SIGKILL: return "killed";
    case SIGSEGV: return "segmentation fault";
    case SIGPIPE: return "broken pipe";
    case SIGALRM: return "alarm clock";
    case SIGTERM: return "terminated";
    default: return {};
  }
}

std::string exitText(const ExitStatus& s) {
  if (s.signal != 0) {
    std::string_view name = signalName(s.signal);
    return "signal: " + (name.empty() ? std::to_string(s.signal) : std::string(name));
  }
  return "exit status " + std::to_string(s.exitCode);
}

bool reportsEnd(const siginfo_t& si, pid_t pid) {
  return si.si_pid == pid && (si.si_code == CLD_EXITED || si.si_code == CLD_KILLED || si.si_code == CLD_DUMPED);
}

std::string exitText(const ProcessResult& r) {
  if (r.timedOut) return "signal: killed";
  return exitText(ExitStatus{r.exitCode, r.signal});
}

}  // namespace kelvo::base
