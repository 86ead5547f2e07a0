// Runs the real kelvo binary for black-box tests: in the background (the
// daemon) or to its end (a command), with its own KELVO_HOME and key file.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "base/process.h"
#include "testutil/testutil.h"

namespace kelvo::e2e {

// The environment every kelvo run gets: PATH, HOME and the test's state
// directory and key file, plus extra entries.
std::vector<std::string> kelvoEnv(const std::string& home, const std::string& keyFile,
                                  const std::map<std::string, std::string>& extra = {});

// The binary under test: $KELVO_BINARY when set (the suite linked against
// the portable platform layer runs the kelvo linked likewise), else the one
// built beside these tests.
const char* kelvoBinary();

// A free loopback port (bound and released at once).
int freePort();

// kelvo run to its end.
base::ProcessResult runKelvo(const std::vector<std::string>& args, const std::vector<std::string>& env,
                             std::optional<std::string> input = std::nullopt);

// kelvo serve in the background; stderr is collected in a file.
class Daemon {
 public:
  Daemon(std::vector<std::string> env, std::string stderrPath);
  ~Daemon();

  // Waits until GET /healthz on addr answers (true) or the process exits.
  bool waitHealthy(const std::string& addr, std::chrono::milliseconds limit = std::chrono::seconds(20));
  void signal(int sig);
  // Waits for the exit; the exit status, or -1 on a signal or time-out.
  int wait(std::chrono::milliseconds limit);
  bool running();
  std::string stderrText() const;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::string stderrPath_;
  std::optional<int> status_;
};

}  // namespace kelvo::e2e
