#include "mcp/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/error.h"
#include "base/files.h"
#include "base/process.h"
#include "base/spawn.h"

namespace kelvo::mcp {

namespace {

using Clock = std::chrono::steady_clock;

// The file the child's error output is appended to; empty (the output is
// discarded) when there is none or it cannot be opened.
base::UniqueFd openErrorLog(const std::string& path) {
  if (path.empty()) return base::UniqueFd();
  return base::UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
}

std::string describe(const siginfo_t& si) {
  if (si.si_code == CLD_EXITED) return "exit status " + std::to_string(si.si_status);
  return "signal " + std::to_string(si.si_status);
}

}  // namespace

ChildProcess::ChildProcess(const ChildOptions& options) {
  base::Pipe in = base::openPipe();
  base::Pipe out = base::openPipe();
  base::UniqueFd errorLog = openErrorLog(options.stderrPath);
  // Looked up on our own PATH: the one in env is the server's business.
  base::SpawnSpec spec{options.command, options.args,  options.env,      options.dir,   base::Lookup::OurPath,
                       in.read.get(),   out.write.get(), errorLog.get()};
  pid_ = base::spawnProcess(spec);
  stdin_ = std::move(in.write);
  stdout_ = std::move(out.read);
  base::setNonBlocking(stdin_.get());
  base::setNonBlocking(stdout_.get());
}

ChildProcess::~ChildProcess() { kill(); }

void ChildProcess::write(std::string_view data, const base::Context& ctx) {
  std::lock_guard lock(stdinMu_);
  if (!stdin_) throw base::Error("write to server: its standard input is closed");
  base::SigpipeBlock guard;
  const std::size_t whole = data.size();
  while (!data.empty()) {
    ssize_t n = ::write(stdin_.get(), data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      // The child is not reading; wait in slices so ctx can end the wait.
      if (ctx.done()) {
        // Part of a message is in the pipe: whatever came next would be read
        // as its rest. The stream is over; the child sees its end.
        if (data.size() < whole) stdin_.reset();
        throw base::Error("write to server: " + ctx.err().message(), ctx.err().kind());
      }
      pollfd p{stdin_.get(), POLLOUT, 0};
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
  stdin_.reset();
}

std::optional<std::size_t> ChildProcess::read(char* buf, std::size_t size) { return read(buf, size, -1, -1); }

std::optional<std::size_t> ChildProcess::read(char* buf, std::size_t size, int wakeFd, int timeoutMs) {
  while (true) {
    pollfd fds[3] = {{stdout_.get(), POLLIN, 0}, {wake_.fd(), POLLIN, 0}, {wakeFd, POLLIN, 0}};
    int n = ::poll(fds, wakeFd >= 0 ? 3 : 2, timeoutMs);
    if (n < 0 && errno != EINTR) return 0;
    if ((fds[1].revents & POLLIN) || (fds[2].revents & POLLIN)) return std::nullopt;
    if (n == 0 && timeoutMs >= 0) return std::nullopt;
    if (n <= 0) continue;
    ssize_t got = ::read(stdout_.get(), buf, size);
    if (got > 0) return static_cast<std::size_t>(got);
    if (got == 0) return 0;
    if (errno == EINTR || errno == EAGAIN) continue;
    return 0;
  }
}

// The wake is never cleared: every later read ends at once too.
void ChildProcess::interrupt() { wake_.wake(); }

std::optional<std::string> ChildProcess::exitState() const {
  if (pid_ < 0) return std::nullopt;
  siginfo_t si{};
  if (::waitid(P_PID, static_cast<id_t>(pid_), &si, WEXITED | WNOHANG | WNOWAIT) == 0 && base::reportsEnd(si, pid_)) {
    return describe(si);
  }
  return std::nullopt;
}

std::optional<std::string> ChildProcess::waitExit(std::chrono::milliseconds limit) const {
  auto until = Clock::now() + limit;
  base::UniqueFd exitFd = base::watchChildExit(pid_);
  while (true) {
    if (auto s = exitState()) return s;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    if (left <= std::chrono::milliseconds::zero()) return std::nullopt;
    if (!exitFd) left = std::min(left, base::kExitPollTick);
    pollfd p{exitFd.get(), POLLIN, 0};
    ::poll(&p, exitFd ? 1 : 0, static_cast<int>(left.count()));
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
