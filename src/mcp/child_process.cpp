#include "mcp/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <thread>

#include "base/error.h"
#include "base/files.h"
#include "base/process.h"

namespace kelvo::mcp {

namespace {

using Clock = std::chrono::steady_clock;

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Keeps a pipe end off fds 0..2, so the dup2 steps in the child never clobber
// one another.
int above2(int fd) {
  if (fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int err = errno;
  ::close(fd);
  if (moved < 0) throw base::Error("fcntl: " + base::errnoText(err));
  return moved;
}

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) throw base::Error("pipe: " + base::errnoText(errno));
    r = p[0];
    w = p[1];
    try {
      r = above2(r);
      w = above2(w);
    } catch (...) {
      closeFd(r);
      closeFd(w);
      throw;
    }
  }
  ~Pipe() {
    closeFd(r);
    closeFd(w);
  }
  int take(int& fd) {
    int out = fd;
    fd = -1;
    return out;
  }
};


std::string describe(const siginfo_t& si) {
  if (si.si_code == CLD_EXITED) return "exit status " + std::to_string(si.si_status);
  return "signal " + std::to_string(si.si_status);
}

}  // namespace

ChildProcess::ChildProcess(const ChildOptions& options) {
  std::string program =
      options.command.find('/') == std::string::npos ? base::lookPath(options.command) : options.command;

  Pipe in, out;
  int errFd = -1;
  if (!options.stderrPath.empty()) {
    errFd = ::open(options.stderrPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  }
  if (errFd < 0) errFd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (errFd >= 0 && errFd <= 2) errFd = above2(errFd);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in.r, 0);
  posix_spawn_file_actions_adddup2(&fa, out.w, 1);
  if (errFd >= 0) posix_spawn_file_actions_adddup2(&fa, errFd, 2);
  if (!options.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, options.dir.c_str());
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Fds other code opened without close-on-exec must not reach the server.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
#endif

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // An ignored SIGPIPE would otherwise survive exec into the child.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(options.command.c_str()));
  for (const auto& a : options.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : options.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int rc = posix_spawn(&pid_, program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (errFd >= 0) ::close(errFd);
  if (rc != 0) {
    pid_ = -1;
    throw base::Error("fork/exec " + program + ": " + base::errnoText(rc),
                      rc == ENOENT ? base::ErrorKind::NotFound : base::ErrorKind::Generic);
  }

  stdin_ = in.take(in.w);
  stdout_ = out.take(out.r);
  ::fcntl(stdin_, F_SETFL, ::fcntl(stdin_, F_GETFL) | O_NONBLOCK);
  ::fcntl(stdout_, F_SETFL, ::fcntl(stdout_, F_GETFL) | O_NONBLOCK);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

ChildProcess::~ChildProcess() {
  kill();
  closeFd(stdin_);
  closeFd(stdout_);
  closeFd(wake_);
}

void ChildProcess::write(std::string_view data, const base::Context& ctx) {
  std::lock_guard lock(stdinMu_);
  if (stdin_ < 0) throw base::Error("write to server: its standard input is closed");
  base::SigpipeBlock guard;
  while (!data.empty()) {
    ssize_t n = ::write(stdin_, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      // The child is not reading; wait in slices so ctx can end the wait.
      if (ctx.done()) throw base::Error("write to server: " + ctx.err().message(), ctx.err().kind());
      pollfd p{stdin_, POLLOUT, 0};
      ::poll(&p, 1, 100);
      continue;
    }
    int err = errno;
    if (err == EPIPE) guard.noteRaised();
    throw base::Error("write to server: " + base::errnoText(err));
  }
}

void ChildProcess::closeStdin() {
  std::lock_guard lock(stdinMu_);
  closeFd(stdin_);
}

std::optional<std::size_t> ChildProcess::read(char* buf, std::size_t size) {
  while (true) {
    pollfd fds[2] = {{stdout_, POLLIN, 0}, {wake_, POLLIN, 0}};
    int n = ::poll(fds, wake_ >= 0 ? 2 : 1, wake_ >= 0 ? -1 : 100);
    if (n < 0 && errno != EINTR) return 0;
    if (wake_ >= 0 && (fds[1].revents & POLLIN)) return std::nullopt;
    if (n <= 0) continue;
    ssize_t got = ::read(stdout_, buf, size);
    if (got > 0) return static_cast<std::size_t>(got);
    if (got == 0) return 0;
    if (errno == EINTR || errno == EAGAIN) continue;
    return 0;
  }
}

void ChildProcess::interrupt() {
  if (wake_ < 0) return;
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
}

std::optional<std::string> ChildProcess::exitState() const {
  if (pid_ < 0) return std::nullopt;
  siginfo_t si{};
  if (::waitid(P_PID, static_cast<id_t>(pid_), &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid == pid_) {
    return describe(si);
  }
  return std::nullopt;
}

std::optional<std::string> ChildProcess::waitExit(std::chrono::milliseconds limit) const {
  auto until = Clock::now() + limit;
  while (true) {
    if (auto s = exitState()) return s;
    if (Clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void ChildProcess::kill() {
  std::lock_guard lock(killMu_);
  if (pid_ < 0 || reaped_) return;
  // The child is not reaped before this point, so its pid, and with it the
  // group id, cannot have been given to another process.
  if (::kill(-pid_, SIGKILL) != 0) ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

}  // namespace kelvo::mcp
