// The long-lived child behind stdio servers, without a protocol on top.
#include "mcp/child_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "base/error.h"
#include "testutil/testutil.h"

namespace kelvo::mcp {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Everything the child writes, up to the end of its output.
std::string outputOf(ChildProcess& child) {
  std::string out;
  char buf[4096];
  // read() gives no value after an interrupt and 0 at the end of the output. Either one stops the
  // loop, so what was collected so far is returned.
  while (auto n = child.read(buf, sizeof buf)) {
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

// The fixed PATH lets scripts find ls and sleep whatever PATH the test run itself has.
ChildOptions shell(const std::string& script) {
  return ChildOptions{"/bin/sh", {"-c", script}, {"PATH=/usr/bin:/bin"}, "", ""};
}

TEST(ChildProcess, CommandIsLookedUpOnOurPathNotOnTheOneItIsGiven) {
  testutil::TempDir ours, given;
  // Both directories hold a tool of the same name that prints a different word, so the output
  // tells which PATH was searched.
  for (const auto& [dir, says] : {std::pair{&ours, "ours"}, std::pair{&given, "given"}}) {
    std::string path = dir->file("kelvo-child-tool");
    testutil::writeFile(path, std::string("#!/bin/sh\necho ") + says + "\n");
    fs::permissions(path, fs::perms::owner_all);
  }
  testutil::ScopedEnv path("PATH", ours.path() + ":/usr/bin:/bin");
  ChildProcess child({"kelvo-child-tool", {}, {"PATH=" + given.path()}, "", ""});
  EXPECT_EQ(outputOf(child), "ours\n");

  // The tool still exists in the child's PATH, so this failure shows that PATH is not used as a
  // fallback either.
  testutil::ScopedEnv none("PATH", "/nowhere");
  EXPECT_EQ(testutil::errorOf([&] { ChildProcess missing({"kelvo-child-tool", {}, {"PATH=" + given.path()}, "", ""}); }),
            "exec: \"kelvo-child-tool\": executable file not found in $PATH");
}

TEST(ChildProcess, StartFailuresSayWhatAndWhichKind) {
  struct Case {
    ChildOptions options;
    std::string message;
    base::ErrorKind kind;
  };
  const std::vector<Case> cases = {
      {{"/no/such", {}, {}, "", ""}, "fork/exec /no/such: no such file or directory", base::ErrorKind::NotFound},
      {{"/bin/sh", {}, {}, "/no/such/dir", ""}, "chdir /no/such/dir: no such file or directory",
       base::ErrorKind::NotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      ChildProcess child(c.options);
      ADD_FAILURE() << "started";
    } catch (const base::Error& e) {
      EXPECT_EQ(e.message(), c.message);
      EXPECT_EQ(e.kind(), c.kind);
    }
  }
}

TEST(ChildProcess, ChildGetsOnlyItsStandardDescriptors) {
  // The shell lists its descriptors while ls runs as its child.
  ChildProcess child(shell("ls /proc/$$/fd; true"));
  // A descriptor leaked from the parent would add a line here. The trailing true keeps the shell
  // from replacing itself with ls, whose own descriptor for the open directory would then be
  // listed.
  EXPECT_EQ(outputOf(child), "0\n1\n2\n");
}

TEST(ChildProcess, InterruptEndsAWaitingReadAndEveryLaterOne) {
  ChildProcess child(shell("exec sleep 300"));
  auto reading = std::async(std::launch::async, [&] {
    char buf[16];
    return child.read(buf, sizeof buf);
  });
  // This may run before or after the other thread has entered read(). Both orders must give
  // nullopt, so an interrupt has to be remembered, not just wake a current reader.
  child.interrupt();
  bool ended = reading.wait_for(30s) == std::future_status::ready;
  EXPECT_TRUE(ended);
  if (!ended) child.kill();  // the read then ends at the end of the output
  EXPECT_EQ(reading.get(), std::nullopt);
  char buf[16];
  EXPECT_EQ(child.read(buf, sizeof buf), std::nullopt);
}

TEST(ChildProcess, WaitExitTellsHowTheChildEnded) {
  struct Case {
    std::string script;
    std::string state;
  };
  const std::vector<Case> cases = {
      {"exit 3", "exit status 3"},
      {"kill -KILL $$", "signal 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    ChildProcess child(shell(c.script));
    EXPECT_EQ(child.waitExit(30s), c.state);
    EXPECT_EQ(child.exitState(), c.state);
  }
  // exec makes sleep the child itself, with no shell left between it and the test. No state means
  // that it has not ended.
  ChildProcess running(shell("exec sleep 300"));
  EXPECT_EQ(running.exitState(), std::nullopt);
}

}  // namespace
}  // namespace kelvo::mcp
