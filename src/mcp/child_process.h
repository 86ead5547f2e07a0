// A long-lived child process spoken to through pipes on its standard input
// and output, as stdio MCP servers are run: started without a shell, with
// exactly the given environment, in a process group of its own that is
// killed as a whole, so helpers it spawned die with it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/fd.h"
#include "base/platform.h"

namespace kelvo::mcp {

struct ChildOptions {
  // A path, or a name looked up on this process's own PATH (not on the PATH
  // given in env).
  std::string command;
  std::vector<std::string> args;  // without argv[0]
  std::vector<std::string> env;   // "K=V": exactly what the child gets
  std::string dir;                // working directory; "" keeps ours
  // Standard error is appended to this file (created with mode 0600); when
  // it is "" or cannot be opened, the child's error output is discarded.
  std::string stderrPath;
};

class ChildProcess {
 public:
  // Starts the child. Throws base::Error as base::spawnProcess does
  // ("fork/exec <path>: <reason>", "exec: \"name\": executable file not
  // found in $PATH"; kind NotFound when the program does not exist).
  explicit ChildProcess(const ChildOptions& options);
  // Kills the group and reaps the child.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Writes all of data to the child's standard input. Throws base::Error
  // when the child no longer reads it (closed pipe) or ctx ends first.
  // Callers serialise writes.
  void write(std::string_view data, const base::Context& ctx);
  // Closes our end of the child's standard input.
  void closeStdin();

  // Waits for output and reads what is there into buf: the number of bytes
  // read, 0 at the end of the output, or nullopt when interrupt() was
  // called. One reader at a time.
  std::optional<std::size_t> read(char* buf, std::size_t size);
  // The same, also ending with nullopt when wakeFd turns readable or after
  // timeoutMs milliseconds (-1: no limit) pass without output.
  std::optional<std::size_t> read(char* buf, std::size_t size, int wakeFd, int timeoutMs);
  // Makes the current and every later read return nullopt. Safe from any
  // thread.
  void interrupt();

  // How the child ended ("exit status 1", "signal 9"), or nullopt while it
  // runs. Does not reap it, so its group id stays ours until kill().
  std::optional<std::string> exitState() const;
  // Waits up to limit for the child to end; its exitState then.
  std::optional<std::string> waitExit(std::chrono::milliseconds limit) const;

  // Sends SIGKILL to the whole process group and reaps the child.
  // Idempotent; safe from any thread.
  void kill();

 private:
  base::Wakeup wake_;  // ends a waiting read
  pid_t pid_ = -1;
  base::UniqueFd stdin_;
  base::UniqueFd stdout_;

  std::mutex stdinMu_;  // guards closing stdin_ against a write in flight
  std::mutex killMu_;
  bool reaped_ = false;
};

}  // namespace kelvo::mcp
