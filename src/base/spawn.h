// Starting a child process without a shell: the one place that does it, for
// the run-to-end runner (base/process.h) and the long-lived MCP servers
// (mcp/child_process.h).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kelvo::base {

// Where a program named without a "/" is looked up.
enum class Lookup {
  ChildPath,  // the PATH of the child's environment (its last one), else ours
  OurPath,    // this process's own PATH
};

struct SpawnSpec {
  std::string program;             // a path, or a name looked up as `lookup` says; also argv[0]
  std::vector<std::string> args;   // without argv[0]
  std::vector<std::string> env;    // "K=V"; exactly what the child gets
  std::string dir;                 // working directory; "" keeps ours
  Lookup lookup = Lookup::ChildPath;
  // The child's standard descriptors; -1 gives it /dev/null. They are
  // duplicated into the child: the caller keeps and closes its own.
  int stdinFd = -1;
  int stdoutFd = -1;
  int stderrFd = -1;
  // false leaves the child in our process group: with us in the terminal's
  // foreground, so that it may read the terminal and gets what is typed
  // there (Ctrl-C) as we do.
  bool ownGroup = true;
  // Signals put back to their default action in the child. An ignored
  // signal stays ignored across exec: a caller that ignores one for itself
  // names it here so the child does not inherit that.
  std::vector<int> defaultSignals{};
};

// Starts the program in a process group of its own (its pid is the group
// id) unless ownGroup is false, with no signal blocked, SIGPIPE and
// defaultSignals at their default action and no descriptor of ours but the
// three given. Returns its pid; the caller reaps it. Throws base::Error:
//   "exec: \"name\": executable file not found in $PATH" (NotFound);
//   "chdir DIR: reason" when dir is missing (NotFound) or not a directory;
//   "fork/exec PROGRAM: reason" when the system refuses to run it
//   (NotFound when it does not exist);
//   "posix_spawn: reason" when the start cannot be prepared.
pid_t spawnProcess(const SpawnSpec& spec);

// The path of an executable searched in the PATH of this process, as the
// PATH entry spells it (names containing "/" are checked as they are). Throws base::Error(NotFound)
// with "exec: \"name\": executable file not found in $PATH".
std::string lookPath(const std::string& name);

}  // namespace kelvo::base
