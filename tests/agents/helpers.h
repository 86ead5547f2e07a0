// Shared by the agent tests: a temporary home, a runner that records the
// commands instead of running them, and small file helpers.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "agents/agents.h"
#include "base/files.h"
#include "testutil/testutil.h"

namespace kelvo::agents::testing {

// Two well-formed agent tokens.
inline const std::string kTokenA = "kel_" + std::string(48, 'a');
inline const std::string kTokenB = "kel_0123456789abcdef0123456789abcdef0123456789abcdef";
inline const std::string kURL = "http://127.0.0.1:7777/mcp";

struct Call {
  std::string program;  // the file name of the program run
  std::vector<std::string> args;
  std::vector<std::string> env;
};

// Records every run; each answers with the next scripted result (exit 0,
// no output, once the script is used up).
struct FakeRunner {
  std::vector<Call> calls;
  std::vector<RunResult> script;

  Runner runner() {
    return [this](const std::string& program, const std::vector<std::string>& args,
                  const std::vector<std::string>& env) {
      calls.push_back({program.substr(program.rfind('/') + 1), args, env});
      if (calls.size() <= script.size()) return script[calls.size() - 1];
      return RunResult{0, 0, false, ""};
    };
  }
};

// An empty executable file at path (parents made).
inline void makeExecutable(const std::string& path) {
  base::makeDirs(path.substr(0, path.rfind('/')));
  testutil::writeFile(path, "");
  ::chmod(path.c_str(), 0755);
}

// Writes data to path, making its parent folders.
inline void put(const std::string& path, const std::string& data) {
  base::makeDirs(path.substr(0, path.rfind('/')));
  testutil::writeFile(path, data);
}

inline std::string readOr(const std::string& path, const std::string& otherwise = "<missing>") {
  return base::tryReadFile(path).value_or(otherwise);
}

}  // namespace kelvo::agents::testing
