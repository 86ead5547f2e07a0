// The spawner that both the runner and the MCP children use. The runner's
// own tests (process_test.cpp) cover it through runProcess; these hold what
// only the spawner's interface shows.
#include "base/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/files.h"
#include "base/platform.h"
#include "testutil/testutil.h"

namespace kelvo::base {
namespace {

namespace fs = std::filesystem;

std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// Runs spec with its standard output captured; the output, after reaping.
std::string outputOf(SpawnSpec spec, int* status = nullptr) {
  Pipe out = openPipe();
  spec.stdoutFd = out.write.get();
  pid_t pid = spawnProcess(spec);
  out.write.reset();
  std::string text = readAll(out.read.get());
  int st = 0;
  ::waitpid(pid, &st, 0);
  if (status != nullptr) *status = st;
  return text;
}

// Gone, or a zombie that whoever inherited it has not reaped yet.
bool ended(pid_t pid) {
  std::string stat;
  try {
    stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  } catch (const Error&) {
    return true;
  }
  auto paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] == 'Z' ||
         stat[paren + 2] == 'X';
}

SpawnSpec shell(const std::string& script) {
  return SpawnSpec{"/bin/sh", {"-c", script}, {"PATH=/usr/bin:/bin"}, "", Lookup::ChildPath, -1, -1, -1};
}

std::string tool(const testutil::TempDir& dir, const std::string& name, const std::string& says) {
  std::string path = dir.file(name);
  testutil::writeFile(path, "#!/bin/sh\necho " + says + "\n");
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

TEST(Spawn, ChildGetsOnlyItsThreeStandardDescriptors) {
  // Ours of every kind: made by the platform layer (close-on-exec), and one
  // opened the careless way, without close-on-exec.
  Pipe ours = openPipe();
  Wakeup wake;
  UniqueFd careless(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(careless);
  ASSERT_EQ(::dup2(careless.get(), 61), 61);
  UniqueFd careless61(61);
  // The shell lists its descriptors while ls runs as its child.
  EXPECT_EQ(outputOf(shell("ls /proc/$$/fd; true")), "0\n1\n2\n");
}

TEST(Spawn, StandardDescriptorsGivenAsZeroToTwoLandWhereAsked) {
  // Our own fd 0 is the pipe's write end and is given as the child's stdout:
  // placing /dev/null on the child's 0 first must not lose it.
  Pipe out = openPipe();
  UniqueFd savedStdin(::fcntl(0, F_DUPFD_CLOEXEC, 3));
  ASSERT_TRUE(savedStdin);
  ASSERT_EQ(::dup2(out.write.get(), 0), 0);
  out.write.reset();
  pid_t pid = -1;
  try {
    SpawnSpec spec = shell("echo through");
    spec.stdoutFd = 0;
    pid = spawnProcess(spec);
  } catch (const Error& e) {
    ADD_FAILURE() << e.what();
  }
  ::dup2(savedStdin.get(), 0);  // our end of the pipe goes with it
  ASSERT_GT(pid, 0);
  EXPECT_EQ(readAll(out.read.get()), "through\n");
  ::waitpid(pid, nullptr, 0);
}

TEST(Spawn, NamesAreLookedUpWhereTheSpecSays) {
  testutil::TempDir ours, childs;
  tool(ours, "kelvo-spawn-tool", "ours");
  tool(childs, "kelvo-spawn-tool", "childs");
  testutil::ScopedEnv path("PATH", ours.path() + ":/usr/bin:/bin");
  struct Case {
    Lookup lookup;
    std::vector<std::string> env;
    std::string want;
  };
  const std::vector<Case> cases = {
      {Lookup::ChildPath, {"PATH=" + childs.path()}, "childs\n"},
      {Lookup::ChildPath, {"PATH=/nowhere", "PATH=" + childs.path()}, "childs\n"},  // the last one
      {Lookup::ChildPath, {"HOME=/"}, "ours\n"},  // none in env: ours
      {Lookup::OurPath, {"PATH=" + childs.path()}, "ours\n"},
      {Lookup::OurPath, {}, "ours\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want + " " + (c.env.empty() ? "" : c.env.back()));
    SpawnSpec spec{"kelvo-spawn-tool", {}, c.env, "", c.lookup, -1, -1, -1};
    EXPECT_EQ(outputOf(spec), c.want);
  }

  SpawnSpec missing{"kelvo-spawn-tool", {}, {"PATH=/nowhere"}, "", Lookup::ChildPath, -1, -1, -1};
  EXPECT_EQ(testutil::errorOf([&] { spawnProcess(missing); }),
            "exec: \"kelvo-spawn-tool\": executable file not found in $PATH");
}

TEST(Spawn, FailuresSayWhatAndWhichKind) {
  testutil::TempDir dir;
  std::string plain = dir.file("plain");
  testutil::writeFile(plain, "#!/bin/sh\n");
  std::string file = dir.file("file");
  testutil::writeFile(file, "x");
  struct Case {
    std::string program;
    std::string dir;
    std::string message;
    ErrorKind kind;
  };
  const std::vector<Case> cases = {
      {"/no/such", "", "fork/exec /no/such: no such file or directory", ErrorKind::NotFound},
      {plain, "", "fork/exec " + plain + ": permission denied", ErrorKind::Generic},
      {"kelvo-no-such", "", "exec: \"kelvo-no-such\": executable file not found in $PATH", ErrorKind::NotFound},
      {"/bin/sh", "/no/such/dir", "chdir /no/such/dir: no such file or directory", ErrorKind::NotFound},
      {"/bin/sh", file, "chdir " + file + ": not a directory", ErrorKind::Generic},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program + " in " + c.dir);
    for (Lookup lookup : {Lookup::ChildPath, Lookup::OurPath}) {
      SpawnSpec spec{c.program, {}, {"PATH=" + dir.path()}, c.dir, lookup, -1, -1, -1};
      testutil::ScopedEnv path("PATH", dir.path());
      try {
        pid_t pid = spawnProcess(spec);
        ::waitpid(pid, nullptr, 0);
        ADD_FAILURE() << "started";
      } catch (const Error& e) {
        EXPECT_EQ(e.message(), c.message);
        EXPECT_EQ(e.kind(), c.kind);
      }
    }
  }
}

TEST(Spawn, ChildStartsWithCleanSignals) {
  // A blocked and an ignored signal of ours must not reach the child.
  sigset_t block, oldMask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &oldMask), 0);
  struct sigaction ignore {}, oldPipe{};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &oldPipe), 0);
  std::string status;
  try {
    status = outputOf({"/bin/grep", {"-E", "^Sig(Blk|Ign):", "/proc/self/status"}, {}, "", Lookup::ChildPath,
                       -1, -1, -1});
  } catch (const Error& e) {
    ADD_FAILURE() << e.what();
  }
  sigaction(SIGPIPE, &oldPipe, nullptr);
  pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);

  EXPECT_NE(status.find("SigBlk:\t0000000000000000\n"), std::string::npos) << status;
  auto ign = status.find("SigIgn:\t");
  ASSERT_NE(ign, std::string::npos) << status;
  unsigned long long ignored = std::stoull(status.substr(ign + 8), nullptr, 16);
  EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u) << status;
}

TEST(Spawn, ChildLeadsAGroupThatDiesAsAWhole) {
  // The helper left behind must die with the child's group.
  Pipe out = openPipe();
  SpawnSpec spec = shell("sleep 300 & echo $!; exec sleep 300");
  spec.stdoutFd = out.write.get();
  pid_t pid = spawnProcess(spec);
  out.write.reset();
  EXPECT_EQ(::getpgid(pid), pid);
  EXPECT_NE(::getpgid(pid), ::getpgrp());
  std::string line;
  char c;
  while (::read(out.read.get(), &c, 1) == 1 && c != '\n') line += c;
  pid_t helper = static_cast<pid_t>(std::stol(line));
  EXPECT_EQ(::getpgid(helper), pid);

  ASSERT_EQ(::kill(-pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  bool gone = false;
  for (int i = 0; i < 3000 && !gone; ++i) {
    gone = ended(helper);
    if (!gone) ::usleep(10'000);
  }
  EXPECT_TRUE(gone);
}

TEST(Spawn, ChildMayStayInOurGroup) {
  Pipe in = openPipe();
  SpawnSpec spec = shell("read line");
  spec.stdinFd = in.read.get();
  spec.ownGroup = false;
  pid_t pid = spawnProcess(spec);
  in.read.reset();
  EXPECT_EQ(::getpgid(pid), ::getpgrp());
  in.write.reset();  // read sees the end
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
}

TEST(Spawn, SignalsWeIgnoreReachTheChildAtTheirDefaultOnlyWhenNamed) {
  struct sigaction ignore {}, oldInt{};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(sigaction(SIGINT, &ignore, &oldInt), 0);
  struct Case {
    std::vector<int> defaults;
    std::string want;  // the status a shell reports for a child that sent itself SIGINT
  };
  const Case cases[] = {{{}, "0\n"}, {{SIGINT}, "130\n"}, {{SIGUSR1, SIGINT}, "130\n"}};
  for (const auto& c : cases) {
    SpawnSpec spec = shell("sh -c 'kill -INT $$; exit 0'; echo $?");
    spec.defaultSignals = c.defaults;
    try {
      EXPECT_EQ(outputOf(spec), c.want) << c.defaults.size();
    } catch (const Error& e) {
      ADD_FAILURE() << e.what();
    }
  }
  sigaction(SIGINT, &oldInt, nullptr);
}

TEST(Spawn, ArgumentsEnvironmentAndDirectoryAreExactlyTheGivenOnes) {
  testutil::TempDir dir;
  SpawnSpec spec{"/bin/sh",
                 {"-c", "printf '%s|' \"$0\" \"$1\" \"$2\"; pwd -P; /usr/bin/env", "a b", "", "c"},
                 {"ONE=1", "TWO=two words"},
                 dir.path(),
                 Lookup::ChildPath,
                 -1,
                 -1,
                 -1};
  int status = 0;
  std::string out = outputOf(spec, &status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The shell adds PWD (and may add others) to what it passes on; ours stay
  // out.
  EXPECT_EQ(out.rfind("a b||c|" + fs::canonical(dir.path()).string() + "\n", 0), 0u) << out;
  EXPECT_NE(out.find("\nONE=1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\nTWO=two words\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("HOME="), std::string::npos) << out;
}

}  // namespace
}  // namespace kelvo::base
