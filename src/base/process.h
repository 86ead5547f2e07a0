// Runs outside programs without a shell: an explicit argument list and
// environment, the child in its own process group, captured output, and a
// time limit after which the whole group is killed.
#pragma once

#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/spawn.h"  // lookPath

namespace kelvo::base {

struct ProcessSpec {
  std::string path;                // absolute path, or a name looked up in env's PATH
  std::vector<std::string> args;   // without argv[0]
  std::vector<std::string> env;    // "K=V"; exactly what the child gets
  std::string dir;                 // working directory; "" keeps ours
  std::optional<std::string> input;  // written to stdin, then closed; else /dev/null
  std::chrono::milliseconds timeout{30'000};
};

struct ProcessResult {
  int exitCode = -1;  // -1 when killed by a signal
  int signal = 0;     // the signal that ended it, or 0
  bool timedOut = false;
  std::string out;
  std::string err;

  bool ok() const { return exitCode == 0; }
};

// Runs the program to its end (or its time limit, or ctx's end, which kill
// the whole process group). Throws base::Error when it cannot be started,
// with the messages and kinds of spawnProcess.
ProcessResult runProcess(const ProcessSpec& spec, const Context& ctx = Context::background());

// While alive, SIGPIPE is blocked in this thread so that writing to a pipe
// whose reader is gone yields EPIPE instead of killing the process; a
// SIGPIPE the writes raised (noteRaised) is taken back before the old mask
// returns.
class SigpipeBlock {
 public:
  SigpipeBlock();
  ~SigpipeBlock();
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;
  void noteRaised() { raised_ = true; }

 private:
  sigset_t set_;
  sigset_t old_;
  bool wasPending_ = false;
  bool raised_ = false;
};

// The current process's environment as "K=V" texts.
std::vector<std::string> currentEnv();

}  // namespace kelvo::base
