// Runs outside programs without a shell: an explicit argument list and
// environment, the child in its own process group, captured output, and a
// time limit after which the whole group is killed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <string_view>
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

// Whether a waitid report (WNOWAIT) for pid says the process ended: macOS
// reports a stopped child there too, even when only WEXITED is asked for.
bool reportsEnd(const siginfo_t& si, pid_t pid);

// How a program run in the foreground ended.
struct ExitStatus {
  int exitCode = -1;  // -1 when a signal ended it
  int signal = 0;     // the signal that ended it, or 0
};

// Runs the program as a shell runs a foreground command and waits for its
// end: in our process group, on our standard descriptors, with exactly the
// environment env; path is a path, or a name looked up in our PATH.
// Meanwhile SIGINT and SIGQUIT are ignored here, so what is typed at the
// terminal ends the child and not us (the child gets them at the action
// they had), and SIGTERM and SIGHUP sent to us are passed on to the child
// (those of them we ignored stay ignored, by both). Every signal action and
// the signal mask are back as they were on return. The actions belong to
// the whole process: meant for a caller with no other threads. Throws
// base::Error when the program cannot be started, with the messages and
// kinds of spawnProcess.
ExitStatus runForeground(const std::string& path, const std::vector<std::string>& args,
                         const std::vector<std::string>& env);

// While alive, SIGINT, SIGTERM and SIGHUP (those not ignored) first remove
// the file at path and then act as they would have: for a private file that
// must not outlive a command the user interrupts. Meant, like
// runForeground, for a caller with no other threads; at most four at once
// (more, and longer paths, go unguarded).
class RemoveOnSignal {
 public:
  explicit RemoveOnSignal(const std::string& path);
  ~RemoveOnSignal();
  RemoveOnSignal(const RemoveOnSignal&) = delete;
  RemoveOnSignal& operator=(const RemoveOnSignal&) = delete;

 private:
  int slot_ = -1;
};

// Ignores SIGPIPE in the whole process from now on, as a daemon does: a
// write to a pipe whose reader is gone then fails with EPIPE anywhere, and
// SigpipeBlock has nothing left to do.
void ignoreSigpipe();

// While alive, SIGPIPE is blocked in this thread so that writing to a pipe
// whose reader is gone yields EPIPE instead of killing the process; a
// SIGPIPE the writes raised (noteRaised) is taken back before the old mask
// returns. Costs nothing after ignoreSigpipe.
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
  bool active_ = false;
  bool wasPending_ = false;
  bool raised_ = false;
};

// A signal's name as the system's error texts give it ("killed",
// "terminated", ...), or "" for one without a name here.
std::string_view signalName(int sig);
// How a program ended, as the error of running it: "exit status N",
// "signal: NAME" (or "signal: N"), and "signal: killed" when its time
// limit ran out.
std::string exitText(const ProcessResult& r);
std::string exitText(const ExitStatus& s);

// The current process's environment as "K=V" texts.
std::vector<std::string> currentEnv();

}  // namespace kelvo::base
