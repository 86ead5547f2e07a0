/*
 * Runs real programs through runProcess and checks what comes back: exit code or signal, both
 * output streams, and the error thrown when nothing could start. A typical test fills a
 * ProcessSpec, often with the shell helper, runs it and compares the fields of the ProcessResult.
 * Some let the child report on itself, printing its signal settings, process group or environment.
 * The tests about killing read a background process's pid from the output and wait until it is
 * gone. PATH, the working directory and signal actions belong to the whole test process, so tests
 * that change them put them back.
 */
#include "base/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "testutil/testutil.h"

namespace kelvo::base {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Entries are whole NAME=value strings, and a spec's env is all the child gets, so the scripts
// receive their PATH from here.
const std::string kPath = "PATH=/usr/bin:/bin";

// Leaves input, dir and timeout at their defaults; tests that need them set them on the returned
// spec.
ProcessSpec shell(const std::string& script) {
  ProcessSpec s;
  s.path = "/bin/sh";
  s.args = {"-c", script};
  s.env = {kPath};
  return s;
}

// A unique directory, removed with its contents at the end of the scope. The path is kept in
// canonical form because tests compare it with the output of pwd -P, which has symbolic links
// resolved.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "kelvo-process-XXXXXX").string();
    // mkdtemp writes the chosen name over the XXXXXX, so it needs the string's own writable
    // buffer.
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = fs::canonical(tmpl).string();
  }
  ~TempDir() {
    // An exception leaving a destructor would end the program, so a failed removal goes into ec
    // and is ignored.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name, const std::string& content, fs::perms mode) const {
    std::string p = path_ + "/" + name;
    // The temporary stream closes at the end of this statement. Linux refuses to execute a file
    // that is still open for writing, so the script must be closed before a test runs it.
    std::ofstream(p) << content;
    fs::permissions(p, mode);
    return p;
  }

 private:
  std::string path_;
};

constexpr auto kExec = fs::perms::owner_all;
// With no execute bit set at all, even root may not run the file, so the refusals do not depend on
// which user runs the tests.
constexpr auto kNoExec = fs::perms::owner_read | fs::perms::owner_write;

// Sets a variable for the scope, then puts the old value back, or removes the variable if there
// was none. The optional keeps an empty old value apart from an unset one.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // Copied before setenv, which may invalidate the pointer that getenv returned.
    if (const char* old = ::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name has to outlive the object, as a string literal does.
  const char* name_;
  std::optional<std::string> old_;
};

// Gone or a zombie waiting for whoever inherited it: in either case killed.
bool processGone(pid_t pid) {
  // Signal 0 sends nothing and only checks that the pid exists. A zombie passes that check too, so
  // its state has to be read from /proc.
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may itself hold spaces or a ')', so the last one
  // marks its end and the state letter follows two places on: in "12 (a) b) Z 1" that is Z.
  auto close = stat.rfind(')');
  // Nothing to read means that the process went away after the check above.
  if (close == std::string::npos || close + 2 >= stat.size()) return true;
  char state = stat[close + 2];
  return state == 'Z' || state == 'X';
}

// A killed process takes a moment to disappear, so this polls instead of looking once.
bool goneWithin(pid_t pid, std::chrono::milliseconds limit) {
  return kelvo::testutil::waitFor([&] { return processGone(pid); }, limit);
}

// Output that does not start with a number gives 0. Callers must rule that out before goneWithin,
// because kill takes pid 0 as our own process group.
pid_t firstLineAsPid(const std::string& out) {
  std::istringstream in(out);
  long v = 0;
  in >> v;
  return static_cast<pid_t>(v);
}

TEST(ProcessTest, ExitCodesAndOutput) {
  struct Case {
    std::string script;
    int exitCode;
    int signal;
    std::string out;
    std::string err;
  };
  // The explicit length 4 keeps the NUL byte in the expected text. The head case writes 1000000
  // and 300000 bytes, more than a pipe holds by default, so both streams must be drained while the
  // child runs. Death by a signal gives exit code -1 and keeps the output written before it.
  const std::vector<Case> cases = {
      {"exit 0", 0, 0, "", ""},
      {"exit 3", 3, 0, "", ""},
      {"exit 255", 255, 0, "", ""},
      {"echo out; echo err >&2; exit 7", 7, 0, "out\n", "err\n"},
      {"printf 'a\\000b\\n'", 0, 0, std::string("a\0b\n", 4), ""},
      {"head -c 1000000 /dev/zero; head -c 300000 /dev/zero >&2", 0, 0, std::string(1000000, '\0'),
       std::string(300000, '\0')},
      {"echo partial; kill -TERM $$", -1, SIGTERM, "partial\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    ProcessResult r = runProcess(shell(c.script));
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(r.signal, c.signal);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.ok(), c.exitCode == 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(ProcessTest, ArgvZeroIsThePathAsGivenAndNamesAreSearchedInTheChildPath) {
  for (const std::string path : {"sh", "/bin/sh"}) {
    SCOPED_TRACE(path);
    // Without further arguments after the script, $0 is the shell's own argv[0]. For "sh" the
    // child must see that short name and not the path at which the search found it.
    ProcessSpec s = shell("echo \"$0\"");
    s.path = path;
    ProcessResult r = runProcess(s);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, path + "\n");
  }
}

TEST(ProcessTest, NameIsLookedUpInTheGivenEnvPathNotOurs) {
  TempDir dir;
  dir.file("kelvo-test-tool", "#!/bin/sh\necho mine \"$@\"\n", kExec);
  ProcessSpec s;
  s.path = "kelvo-test-tool";
  s.args = {"x", "y z"};
  // The directory that does not exist has to be passed over without ending the search.
  s.env = {"PATH=/nonexistent:" + dir.path()};
  ProcessResult r = runProcess(s);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "mine x y z\n");

  // Without a PATH in the given env, ours is used, which does not hold it.
  s.env = {"A=1"};
  EXPECT_THROW(runProcess(s), Error);
}

TEST(ProcessTest, InputReachesTheChild) {
  struct Case {
    std::string name;
    // Unset and empty differ: an empty input gives the child a stdin that is closed at once, an
    // unset one gives it /dev/null, which readlink shows. In both cases cat meets end-of-file and
    // does not hang.
    std::optional<std::string> input;
    std::string script;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"text", std::string("hello\nworld"), "cat", "hello\nworld"},
      {"empty input closes stdin at once", std::string(), "cat; echo end", "end\n"},
      {"no input reads /dev/null", std::nullopt, "cat; readlink /proc/self/fd/0", "/dev/null\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessSpec s = shell(c.script);
    s.input = c.input;
    ProcessResult r = runProcess(s);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
}

TEST(ProcessTest, LargeInputAndOutputOnBothPipesDoNotDeadlock) {
  // 4 MiB is far more than a pipe holds. tee copies each block to both outputs while it still has
  // input to read, so a parent that wrote everything before reading, or read one stream to its end
  // first, would block for good.
  std::string data(4 << 20, '\0');
  uint32_t x = 12345;
  for (auto& ch : data) {
    // A fixed start value gives the same bytes on each run, and a lost or swapped block shows up
    // in the comparison. The top byte is taken because the low bits of such a sequence repeat
    // after a short period.
    x = x * 1664525u + 1013904223u;
    ch = static_cast<char>(x >> 24);
  }
  ProcessSpec s = shell("tee /dev/stderr");
  s.input = data;
  ProcessResult r = runProcess(s);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out.size(), data.size());
  // Compared inside EXPECT_TRUE, so a mismatch does not print megabytes of binary data.
  EXPECT_TRUE(r.out == data);
  EXPECT_TRUE(r.err == data);
}

TEST(ProcessTest, ChildIgnoringLargeInputNeitherHangsNorKillsUs) {
  ProcessSpec s = shell("echo done");
  // 8 MiB cannot fit into the pipe and the child exits without reading, so our write meets a pipe
  // with no reader. By default the SIGPIPE from that would end this program.
  s.input = std::string(8 << 20, 'x');
  auto start = Clock::now();
  ProcessResult r = runProcess(s);
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "done\n");

  // The write side's SIGPIPE must be neither left blocked nor left pending.
  sigset_t mask, pending;
  // With a null set the call changes nothing and only reads the current mask.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &mask), 0);
  EXPECT_EQ(sigismember(&mask, SIGPIPE), 0);
  ASSERT_EQ(sigpending(&pending), 0);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

// Once the process ignores SIGPIPE for good, as the daemon does, the block
// is skipped: a child that leaves its input unread still neither hangs nor
// kills us, and the child starts with SIGPIPE at its default. In a child
// process of the test, since the setting is for good.
TEST(ProcessTest, IgnoredSigpipeForGoodStillLeavesUsStanding) {
  // The block runs in a process of its own, so its findings can come back only as an exit status:
  // 0 if the run succeeded and SIGPIPE is not ignored in the child, otherwise 1.
  EXPECT_EXIT(
      {
        ignoreSigpipe();
        ProcessSpec s = shell("grep ^SigIgn: /proc/self/status");
        s.input = std::string(8 << 20, 'x');
        const ProcessResult r = runProcess(s);
        const auto tab = r.out.find('\t');
        const bool defaultInChild =
            tab != std::string::npos && (std::stoull(r.out.substr(tab + 1), nullptr, 16) & (1ULL << (SIGPIPE - 1))) == 0;
        std::exit(r.exitCode == 0 && defaultInChild ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ProcessTest, EnvIsExactlyWhatWasGiven) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"A=1"},
      {"A=1", "B=two words", "EMPTY="},
  };
  for (const auto& env : cases) {
    ProcessSpec s;
    s.path = "/usr/bin/env";
    s.env = env;
    ProcessResult r = runProcess(s);
    // env prints its variables in the order it received them, so the order is checked too, and an
    // empty list must give no output at all.
    std::string want;
    for (const auto& e : env) want += e + "\n";
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, want);
  }
}

TEST(ProcessTest, ChildDoesNotInheritIgnoredSigpipe) {
  struct sigaction ign {}, old{};
  // An ignored signal stays ignored across exec, while a handler is reset, so runProcess has to
  // set SIGPIPE back to its default for the child.
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  ASSERT_EQ(sigaction(SIGPIPE, &ign, &old), 0);
  ProcessSpec s;
  s.path = "/bin/grep";
  s.args = {"^SigIgn:", "/proc/self/status"};
  ProcessResult r = runProcess(s);
  // Restored before the first ASSERT, which would leave the test on failure with SIGPIPE still
  // ignored in this process.
  sigaction(SIGPIPE, &old, nullptr);

  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto tab = r.out.find('\t');
  ASSERT_NE(tab, std::string::npos) << r.out;
  // SigIgn is a hexadecimal mask in which bit n-1 stands for signal n. On Linux SIGPIPE is 13, so
  // the mask tested is 1 << 12, or 0x1000.
  unsigned long long ignored = std::stoull(r.out.substr(tab + 1), nullptr, 16);
  EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u) << r.out;
}

TEST(ProcessTest, WorkingDirectory) {
  TempDir dir;
  dir.file("here", "#!/bin/sh\necho here\n", kExec);
  struct Case {
    std::string path;
    std::vector<std::string> args;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"/bin/sh", {"-c", "pwd -P"}, dir.path() + "\n"},
      // A relative path is taken relative to the new directory.
      {"./here", {}, "here\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ProcessSpec s;
    s.path = c.path;
    s.args = c.args;
    s.env = {kPath};
    s.dir = dir.path();
    ProcessResult r = runProcess(s);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
}

TEST(ProcessTest, ChildRunsInItsOwnProcessGroup) {
  // Fields of /proc/PID/stat: pid (comm) state ppid pgrp ...
  ProcessResult r = runProcess(shell("read pid comm state ppid pgrp rest < /proc/$$/stat; echo $$ $pgrp"));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::istringstream in(r.out);
  long pid = 0, pgrp = 0;
  in >> pid >> pgrp;
  EXPECT_GT(pid, 0);
  // A group id equal to its own pid makes the child the leader of a new group. Background
  // processes started by its script join that group, which is what lets the tests below expect
  // them to be killed too.
  EXPECT_EQ(pgrp, pid);
  EXPECT_NE(pgrp, static_cast<long>(::getpgrp()));
}

TEST(ProcessTest, OurOtherFdsDoNotReachTheChild) {
  int fd = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(fd, 0);
  // dup2 does not carry close-on-exec over to the copy, so 57 would reach the child unless
  // runProcess keeps it out.
  ASSERT_EQ(::dup2(fd, 57), 57);
  ::close(fd);
  ProcessResult r = runProcess(shell("if [ -e /proc/self/fd/57 ]; then echo leaked; else echo clean; fi"));
  ::close(57);
  EXPECT_EQ(r.out, "clean\n");
}

TEST(ProcessTest, TimeoutKillsTheWholeGroup) {
  // The script prints the pid of the background sleep first. Killing only the shell would leave
  // that sleep running, and the check at the end would find it.
  ProcessSpec s = shell("sleep 30 & echo $!; sleep 30");
  s.timeout = 1000ms;
  auto start = Clock::now();
  ProcessResult r = runProcess(s);
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_TRUE(r.timedOut);
  // A timeout looks like any other death by SIGKILL, with exit code -1; timedOut is what tells the
  // two apart.
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_FALSE(r.ok());
  pid_t grandchild = firstLineAsPid(r.out);
  ASSERT_GT(grandchild, 0) << r.out;
  EXPECT_TRUE(goneWithin(grandchild, 5s));
}

TEST(ProcessTest, LeftoverGroupMembersAreKilledWhenTheChildExits) {
  const std::vector<std::string> scripts = {
      // The grandchild keeps stdout open: we must not wait for its end.
      "sleep 30 & echo $!",
      "sleep 30 >/dev/null 2>&1 & echo $!",
  };
  for (const auto& script : scripts) {
    SCOPED_TRACE(script);
    ProcessSpec s = shell(script);
    // Zero sets no time limit, so the quick return has to come from the shell's own exit.
    s.timeout = 0ms;
    auto start = Clock::now();
    ProcessResult r = runProcess(s);
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_FALSE(r.timedOut);
    // Killing the leftovers must not colour the result, which stays the shell's own exit code.
    EXPECT_EQ(r.exitCode, 0);
    pid_t grandchild = firstLineAsPid(r.out);
    ASSERT_GT(grandchild, 0) << r.out;
    EXPECT_TRUE(goneWithin(grandchild, 5s));
  }
}

TEST(ProcessTest, ContextEndKillsTheChild) {
  struct Case {
    std::string name;
    bool cancel;  // else a deadline
  };
  for (const Case& c : {Case{"cancel", true}, Case{"deadline", false}}) {
    SCOPED_TRACE(c.name);
    ProcessSpec s = shell("sleep 30 & echo $!; sleep 30");
    // With the spec's own limit off, only the context can end this run. Cancelling and a passed
    // deadline must give the same result, both reported as timedOut.
    s.timeout = 0ms;
    auto start = Clock::now();
    ProcessResult r;
    {
      kelvo::testutil::EndingContext ending(c.cancel, 1000ms);
      r = runProcess(s, ending.ctx());
    }
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.exitCode, -1);
    EXPECT_EQ(r.signal, SIGKILL);
    pid_t grandchild = firstLineAsPid(r.out);
    ASSERT_GT(grandchild, 0) << r.out;
    EXPECT_TRUE(goneWithin(grandchild, 5s));
  }
}

TEST(ProcessTest, EndedContextStartsNothing) {
  Context ctx = Context::background().withCancel();
  ctx.cancel();
  TempDir dir;
  ProcessSpec s = shell("touch started");
  s.dir = dir.path();
  try {
    runProcess(s, ctx);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Cancelled);
  }
  // The error alone would not prove that nothing ran: a child started and then killed might
  // already have made the file.
  EXPECT_FALSE(fs::exists(dir.path() + "/started"));
}

TEST(ProcessTest, StartFailures) {
  TempDir dir;
  std::string plain = dir.file("plain", "#!/bin/sh\n", kNoExec);
  struct Case {
    std::string path;
    std::string cwd;
    std::string message;
    ErrorKind kind;
  };
  // The message names the step that failed: exec for a path with a slash, the PATH search for a
  // bare name, chdir for a bad directory even though /bin/sh itself exists. Executing a directory
  // is refused with permission denied. Missing things are NotFound, refused ones Generic.
  const std::vector<Case> cases = {
      {"/no/such", "", "fork/exec /no/such: no such file or directory", ErrorKind::NotFound},
      {plain, "", "fork/exec " + plain + ": permission denied", ErrorKind::Generic},
      {dir.path(), "", "fork/exec " + dir.path() + ": permission denied", ErrorKind::Generic},
      {"kelvo-no-such-program", "", "exec: \"kelvo-no-such-program\": executable file not found in $PATH",
       ErrorKind::NotFound},
      {"/bin/sh", "/no/such/dir", "chdir /no/such/dir: no such file or directory", ErrorKind::NotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ProcessSpec s;
    s.path = c.path;
    s.dir = c.cwd;
    s.env = {"PATH=" + dir.path()};
    try {
      runProcess(s);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), c.message);
      EXPECT_EQ(e.kind(), c.kind);
    }
  }
}

TEST(ProcessTest, LookPath) {
  TempDir a, b;
  std::string toolA = a.file("tool", "#!/bin/sh\n", kExec);
  b.file("tool", "#!/bin/sh\n", kExec);
  std::string onlyB = b.file("only-b", "#!/bin/sh\n", kExec);
  std::string data = a.file("data", "x", kNoExec);
  fs::create_directory(a.path() + "/subdir");
  // lookPath searches the PATH of this process, so it is replaced for the test. /bin/sh is in
  // neither directory and is still found, because a name with a slash is taken as a path.
  ScopedEnv path("PATH", a.path() + ":" + b.path());

  struct Case {
    std::string name;
    std::optional<std::string> want;  // nullopt: NotFound
  };
  // A file without the execute bit and a directory do not count as programs, so both end in
  // NotFound just like a name that is absent, whether given bare or, for the file, as a full path.
  const std::vector<Case> cases = {
      {"/bin/sh", "/bin/sh"},
      {"tool", toolA},  // the first directory wins
      {"only-b", onlyB},
      {toolA, toolA},
      {"data", std::nullopt},
      {"subdir", std::nullopt},
      {"missing", std::nullopt},
      {data, std::nullopt},
      {"/no/such", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.want) {
      EXPECT_EQ(lookPath(c.name), *c.want);
      continue;
    }
    try {
      lookPath(c.name);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::NotFound);
      // Only the start of the message is pinned here; the wording for a name missing from PATH is
      // checked in full below.
      EXPECT_EQ(e.message().rfind("exec: \"" + c.name + "\": ", 0), 0u) << e.message();
    }
  }
  try {
    lookPath("missing");
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "exec: \"missing\": executable file not found in $PATH");
  }
}

TEST(ProcessTest, LookPathEmptyEntryMeansCurrentDirectory) {
  TempDir dir;
  dir.file("tool", "#!/bin/sh\n", kExec);
  auto old = fs::current_path();
  fs::current_path(dir.path());
  std::string found;
  {
    // The empty entry between the two colons is the current directory. The result keeps its "./",
    // since a bare "tool" would be searched for in PATH again when run.
    ScopedEnv path("PATH", "/nonexistent::/bin");
    found = lookPath("tool");
  }
  // Moves out before dir's destructor removes the directory the process stands in.
  fs::current_path(old);
  EXPECT_EQ(found, "./tool");
}

TEST(ProcessTest, ProgramFoundInOurDirectoryRunsDespiteAnotherWorkingDirectory) {
  TempDir here, there;
  here.file("kelvo-rel-tool", "#!/bin/sh\necho rel; pwd -P\n", kExec);
  auto old = fs::current_path();
  fs::current_path(here.path());
  ProcessSpec s;
  s.path = "kelvo-rel-tool";
  s.env = {"PATH=/nonexistent:"};  // the empty entry is our working directory
  // The tool is found relative to our directory, but the child starts in another one. A relative
  // result such as ./kelvo-rel-tool used after the chdir would be looked up in the wrong place.
  s.dir = there.path();
  std::optional<ProcessResult> r;
  // Caught here so that the working directory is put back even when the start fails; the checks on
  // r wait until then.
  try {
    r = runProcess(s);
  } catch (const Error& e) {
    ADD_FAILURE() << e.what();
  }
  fs::current_path(old);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exitCode, 0) << r->err;
  EXPECT_EQ(r->out, "rel\n" + there.path() + "\n");
}

TEST(ProcessTest, CurrentEnvHoldsOurVariables) {
  // The value itself holds '=' and a space, so the entry has to come through whole and not be cut
  // at a second '='.
  ScopedEnv v("KELVO_PROCESS_TEST_VAR", "a=b c");
  auto env = currentEnv();
  EXPECT_NE(std::find(env.begin(), env.end(), "KELVO_PROCESS_TEST_VAR=a=b c"), env.end());
  // Each entry must have the same NAME=value form that a spec's env uses.
  for (const auto& e : env) EXPECT_NE(e.find('='), std::string::npos) << e;
}

}  // namespace
}  // namespace kelvo::base
