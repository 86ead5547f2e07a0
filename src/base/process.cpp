#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/files.h"
#include "base/strings.h"

extern char** environ;

namespace kelvo::base {

namespace {

using Clock = std::chrono::steady_clock;

// How long output is still read after the direct child has exited, for
// grandchildren that inherited the pipes and may never close them.
constexpr auto kExitGrace = std::chrono::milliseconds(250);
// Poll period when the kernel cannot tell us about the child's exit.
constexpr auto kExitPollTick = std::chrono::milliseconds(20);
constexpr size_t kChunk = 64 * 1024;

ErrorKind kindOfErrno(int err) { return err == ENOENT ? ErrorKind::NotFound : ErrorKind::Generic; }

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Keeps fds away from 0..2 so the dup2 steps in the child never clobber one
// another and never dup an fd onto itself (which would keep close-on-exec).
int above2(int fd) {
  if (fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int err = errno;
  ::close(fd);
  if (moved < 0) throw Error("fcntl: " + errnoText(err));
  return moved;
}

void makePipe(Fd& readEnd, Fd& writeEnd) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) throw Error("pipe: " + errnoText(errno));
  Fd w(p[1]);  // closed if moving the read end fails
  readEnd = Fd(above2(p[0]));
  writeEnd = Fd(above2(w.release()));
}

void setNonBlocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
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

std::string pathOf(const std::vector<std::string>& env) {
  // The last entry wins, as it would for a shell reading the environment.
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    if (it->rfind("PATH=", 0) == 0) return it->substr(5);
  }
  const char* p = ::getenv("PATH");
  return p ? p : "";
}

std::string resolveProgram(const ProcessSpec& spec) {
  if (spec.path.find('/') != std::string::npos) return spec.path;
  std::string found = lookPathIn(spec.path, pathOf(spec.env));
  if (found[0] != '/') {
    // Found relative to our working directory, which the child may not share.
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (!ec) found = cwd.string() + "/" + found;
  }
  return found;
}

class SpawnActions {
 public:
  SpawnActions() {
    if (int rc = posix_spawn_file_actions_init(&fa_); rc != 0) throw Error("posix_spawn: " + errnoText(rc));
  }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&fa_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &fa_; }
  void check(int rc) {
    if (rc != 0) throw Error("posix_spawn: " + errnoText(rc));
  }

 private:
  posix_spawn_file_actions_t fa_;
};

class SpawnAttr {
 public:
  SpawnAttr() {
    if (int rc = posix_spawnattr_init(&a_); rc != 0) throw Error("posix_spawn: " + errnoText(rc));
  }
  ~SpawnAttr() { posix_spawnattr_destroy(&a_); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  posix_spawnattr_t* get() { return &a_; }

 private:
  posix_spawnattr_t a_;
};


int openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#endif
  return -1;
}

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

}  // namespace

std::string lookPath(const std::string& name) {
  const char* p = ::getenv("PATH");
  return lookPathIn(name, p ? p : "");
}

std::vector<std::string> currentEnv() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

SigpipeBlock::SigpipeBlock() {
  sigemptyset(&set_);
  sigaddset(&set_, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  wasPending_ = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &set_, &old_);
}

SigpipeBlock::~SigpipeBlock() {
  if (raised_ && !wasPending_) {
    sigset_t pending;
    sigemptyset(&pending);
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
      timespec zero{0, 0};
      while (sigtimedwait(&set_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

ProcessResult runProcess(const ProcessSpec& spec, const Context& ctx) {
  if (ctx.done()) throw ctx.err();
  std::string program = resolveProgram(spec);

  if (!spec.dir.empty()) {
    // Checked here: a failed chdir in the child would look like a failed exec.
    struct stat st {};
    if (::stat(spec.dir.c_str(), &st) != 0) {
      int err = errno;
      throw Error("chdir " + spec.dir + ": " + errnoText(err), kindOfErrno(err));
    }
    if (!S_ISDIR(st.st_mode)) throw Error("chdir " + spec.dir + ": " + errnoText(ENOTDIR));
  }

  Fd inR, inW, outR, outW, errR, errW;
  if (spec.input) makePipe(inR, inW);
  makePipe(outR, outW);
  makePipe(errR, errW);

  SpawnActions fa;
  if (spec.input) {
    fa.check(posix_spawn_file_actions_adddup2(fa.get(), inR.get(), 0));
  } else {
    fa.check(posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0));
  }
  fa.check(posix_spawn_file_actions_adddup2(fa.get(), outW.get(), 1));
  fa.check(posix_spawn_file_actions_adddup2(fa.get(), errW.get(), 2));
  if (!spec.dir.empty()) fa.check(posix_spawn_file_actions_addchdir_np(fa.get(), spec.dir.c_str()));
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Fds other code opened without close-on-exec must not reach the child.
  fa.check(posix_spawn_file_actions_addclosefrom_np(fa.get(), 3));
#endif

  SpawnAttr attr;
  sigset_t noSignals, defaults;
  sigemptyset(&noSignals);
  sigemptyset(&defaults);
  // An ignored SIGPIPE here would otherwise survive exec into the child.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(attr.get(), 0);
  posix_spawnattr_setsigmask(attr.get(), &noSignals);
  posix_spawnattr_setsigdefault(attr.get(), &defaults);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(spec.path.c_str()));
  for (const auto& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : spec.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), fa.get(), attr.get(), argv.data(), envp.data());
  if (rc != 0) throw Error("fork/exec " + program + ": " + errnoText(rc), kindOfErrno(rc));

  // The child holds its own copies now; ours would keep the pipes open.
  inR.reset();
  outW.reset();
  errW.reset();
  setNonBlocking(outR.get());
  setNonBlocking(errR.get());
  if (inW) setNonBlocking(inW.get());

  ProcessResult res;
  std::optional<Clock::time_point> deadline;
  if (spec.timeout > std::chrono::milliseconds::zero()) deadline = Clock::now() + spec.timeout;
  if (auto d = ctx.deadline(); d && (!deadline || *d < *deadline)) deadline = *d;

  Fd pidfd(openPidfd(pid));
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  std::unique_ptr<Context::Callback> onCancel;
  if (wake) {
    int wfd = wake.get();
    onCancel = ctx.onCancel([wfd] {
      uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wfd, &one, sizeof one);
    });
  }

  std::optional<SigpipeBlock> sigpipe;
  if (inW) sigpipe.emplace();
  std::string_view input = spec.input ? std::string_view(*spec.input) : std::string_view();
  size_t inputOff = 0;
  if (inW && input.empty()) inW.reset();

  bool exited = false;
  bool reaped = false;
  bool killed = false;
  Clock::time_point graceEnd{};

  while (true) {
    if (!exited) {
      // WNOWAIT leaves a zombie, so the group id cannot be reused before we
      // kill the rest of the group below.
      siginfo_t si{};
      int w = ::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT);
      if (w == 0 && si.si_pid == pid) {
        exited = true;
      } else if (w < 0 && errno == ECHILD) {
        exited = reaped = true;  // someone reaped it for us (SIGCHLD ignored)
      }
      if (exited) {
        graceEnd = Clock::now() + kExitGrace;
        inW.reset();
      }
    }
    if (exited && ((!outR && !errR) || Clock::now() >= graceEnd || killed || ctx.done())) break;
    if (!exited && !killed && (ctx.done() || (deadline && Clock::now() >= *deadline))) {
      if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
      killed = true;
      res.timedOut = true;
      inW.reset();
    }

    pollfd fds[5];
    int n = 0;
    int outIdx = -1, errIdx = -1, inIdx = -1, wakeIdx = -1;
    if (outR) {
      outIdx = n;
      fds[n++] = {outR.get(), POLLIN, 0};
    }
    if (errR) {
      errIdx = n;
      fds[n++] = {errR.get(), POLLIN, 0};
    }
    if (inW) {
      inIdx = n;
      fds[n++] = {inW.get(), POLLOUT, 0};
    }
    if (wake && !killed && !exited) {
      wakeIdx = n;
      fds[n++] = {wake.get(), POLLIN, 0};
    }
    if (pidfd && !exited) fds[n++] = {pidfd.get(), POLLIN, 0};

    int timeoutMs = -1;
    auto tighten = [&](int ms) { timeoutMs = timeoutMs < 0 ? ms : std::min(timeoutMs, ms); };
    if (exited) tighten(msUntil(graceEnd));
    if (!exited && !killed && deadline) tighten(msUntil(*deadline));
    if (!exited && (!pidfd || !wake)) tighten(static_cast<int>(kExitPollTick.count()));

    int pr = ::poll(fds, static_cast<nfds_t>(n), timeoutMs);
    if (pr < 0) {
      if (errno == EINTR) continue;
      // Should not happen; fall back to ticking rather than spinning.
      ::usleep(10'000);
      continue;
    }

    const short readable = POLLIN | POLLHUP | POLLERR | POLLNVAL;
    if (outIdx >= 0 && (fds[outIdx].revents & readable) && !drain(outR.get(), res.out)) outR.reset();
    if (errIdx >= 0 && (fds[errIdx].revents & readable) && !drain(errR.get(), res.err)) errR.reset();
    if (inIdx >= 0 && inW && (fds[inIdx].revents & (POLLOUT | POLLERR | POLLHUP | POLLNVAL))) {
      size_t len = std::min(kChunk, input.size() - inputOff);
      ssize_t w = ::write(inW.get(), input.data() + inputOff, len);
      if (w > 0) {
        inputOff += static_cast<size_t>(w);
        if (inputOff == input.size()) inW.reset();
      } else if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        // The child closed its stdin; the rest of the input is not wanted.
        if (errno == EPIPE) sigpipe->noteRaised();
        inW.reset();
      }
    }
    if (wakeIdx >= 0 && (fds[wakeIdx].revents & POLLIN)) {
      uint64_t v;
      [[maybe_unused]] auto r = ::read(wake.get(), &v, sizeof v);
    }
  }

  // Whatever is left of the group (daemons, stuck grandchildren) goes too.
  if (!reaped) ::kill(-pid, SIGKILL);
  if (outR) drain(outR.get(), res.out);
  if (errR) drain(errR.get(), res.err);

  if (!reaped) {
    int status = 0;
    pid_t w;
    while ((w = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (w == pid && WIFEXITED(status)) {
      res.exitCode = WEXITSTATUS(status);
    } else if (w == pid && WIFSIGNALED(status)) {
      res.signal = WTERMSIG(status);
    }
  }
  return res;
}

}  // namespace kelvo::base
