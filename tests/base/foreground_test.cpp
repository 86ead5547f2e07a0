// runForeground: how the child ends, which descriptors it has, and what
// happens to signals sent to us while it runs. The children here signal
// their parent, which is this test program.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/process.h"
#include "testutil/testutil.h"

namespace kelvo::base {
namespace {

const std::vector<int> kWatched = {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD};

// What runForeground must leave as it found: actions and the mask.
struct SignalState {
  std::vector<void (*)(int)> handlers;
  sigset_t mask;

  static SignalState now() {
    SignalState s;
    for (int sig : kWatched) {
      struct sigaction sa {};
      sigaction(sig, nullptr, &sa);
      s.handlers.push_back(sa.sa_handler);
    }
    pthread_sigmask(SIG_SETMASK, nullptr, &s.mask);
    return s;
  }
  bool blocked(int sig) const { return sigismember(&mask, sig) == 1; }
};

void expectSame(const SignalState& before, const SignalState& after) {
  for (size_t i = 0; i < kWatched.size(); ++i) {
    EXPECT_EQ(after.handlers[i], before.handlers[i]) << "action of signal " << kWatched[i];
    EXPECT_EQ(after.blocked(kWatched[i]), before.blocked(kWatched[i])) << "mask of signal " << kWatched[i];
  }
}

// Sets a signal's action for the test's scope.
class ScopedAction {
 public:
  ScopedAction(int sig, void (*handler)(int)) : sig_(sig) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, &old_);
  }
  ~ScopedAction() { sigaction(sig_, &old_, nullptr); }

 private:
  int sig_;
  struct sigaction old_ {};
};

ExitStatus runShell(const std::string& script, const std::string& out = "/dev/null") {
  return runForeground("/bin/sh", {"-c", script}, {"PATH=/usr/bin:/bin", "OUT=" + out});
}

TEST(Foreground, ExitStatusOrSignal) {
  struct Case {
    std::string script;
    int exitCode, signal;
  };
  const Case cases[] = {
      {"exit 0", 0, 0},
      {"exit 3", 3, 0},
      {"kill -KILL $$", -1, SIGKILL},
      {"kill -TERM $$", -1, SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    SignalState before = SignalState::now();
    ExitStatus end = runShell(c.script);
    EXPECT_EQ(end.exitCode, c.exitCode);
    EXPECT_EQ(end.signal, c.signal);
    expectSame(before, SignalState::now());
  }
}

TEST(Foreground, ChildUsesOurDescriptorsAndGroupAndExactlyTheGivenEnvironment) {
  testutil::TempDir dir;
  testutil::writeFile(dir.file("in"), "typed\n");
  // Our standard input and output point at files for the call.
  UniqueFd savedIn(::fcntl(0, F_DUPFD_CLOEXEC, 3)), savedOut(::fcntl(1, F_DUPFD_CLOEXEC, 3));
  ASSERT_TRUE(savedIn && savedOut);
  UniqueFd in(::open(dir.file("in").c_str(), O_RDONLY | O_CLOEXEC));
  UniqueFd out(::open(dir.file("out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(in && out);
  ::dup2(in.get(), 0);
  ::dup2(out.get(), 1);
  ExitStatus end;
  try {
    end = runForeground("/bin/sh",
                        {"-c", "read line; echo \"in:$line\"; ps -o pgid= -p $$ | tr -d ' '; /usr/bin/env", "x"},
                        {"PATH=/usr/bin:/bin", "ONE=1"});
  } catch (const Error& e) {
    ADD_FAILURE() << e.what();
  }
  ::dup2(savedIn.get(), 0);
  ::dup2(savedOut.get(), 1);
  EXPECT_EQ(end.exitCode, 0);
  std::string got = readFile(dir.file("out"));
  EXPECT_EQ(got.rfind("in:typed\n" + std::to_string(::getpgrp()) + "\n", 0), 0u) << got;
  EXPECT_NE(got.find("\nONE=1\n"), std::string::npos) << got;
  EXPECT_EQ(got.find("HOME="), std::string::npos) << got;
}

TEST(Foreground, SignalsSentToUsWhileTheChildRuns) {
  // The child's idle loop: a trapped signal interrupts wait at once.
  const std::string idle = "while :; do sleep 1 & wait $!; done";
  struct Case {
    std::string name;
    int ignoredBefore;  // a signal we ignore before the call, or 0
    std::string script;
    int exitCode;
    std::string out;
  };
  const Case cases[] = {
      // Passed on: the child's trap answers, and we are still here.
      {"TERM", 0, "trap 'kill $! 2>/dev/null; echo TERM >\"$OUT\"; exit 7' TERM; kill -TERM $PPID; " + idle, 7,
       "TERM\n"},
      {"HUP", 0, "trap 'kill $! 2>/dev/null; echo HUP >\"$OUT\"; exit 7' HUP; kill -HUP $PPID; " + idle, 7,
       "HUP\n"},
      // Ignored here, at their default in the child (a shell reports 128+n
      // for a command that a signal ended).
      {"INT and QUIT", 0,
       "exec 2>/dev/null; ulimit -c 0; kill -INT $PPID; kill -QUIT $PPID; sh -c 'kill -INT $$; exit 0'; a=$?; "
       "sh -c 'kill -QUIT $$; exit 0'; echo \"$a $?\" >\"$OUT\"",
       0, "130 131\n"},
      // Ignored before: stays ignored by us and by the child.
      {"HUP ignored", SIGHUP, "kill -HUP $PPID; sh -c 'kill -HUP $$; exit 0'; echo $? >\"$OUT\"", 0, "0\n"},
      {"INT ignored", SIGINT, "kill -INT $PPID; sh -c 'kill -INT $$; exit 0'; echo $? >\"$OUT\"", 0, "0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    std::optional<ScopedAction> ignore;
    if (c.ignoredBefore != 0) ignore.emplace(c.ignoredBefore, SIG_IGN);
    SignalState before = SignalState::now();
    ExitStatus end = runShell(c.script, dir.file("out"));
    EXPECT_EQ(end.exitCode, c.exitCode);
    EXPECT_EQ(end.signal, 0);
    EXPECT_EQ(tryReadFile(dir.file("out")).value_or("(none)"), c.out);
    expectSame(before, SignalState::now());
  }
}

TEST(Foreground, FailedStartLeavesSignalsAsTheyWere) {
  SignalState before = SignalState::now();
  Error err("");
  try {
    runForeground("/no/such/program", {}, {});
    ADD_FAILURE() << "started";
  } catch (const Error& e) {
    err = e;
  }
  EXPECT_EQ(err.message(), "fork/exec /no/such/program: no such file or directory");
  EXPECT_TRUE(err.is(ErrorKind::NotFound));
  expectSame(before, SignalState::now());
}

// Runs fn in a forked copy of this process, which then exits with 0;
// returns its wait status.
int inChild(const std::function<void()>& fn) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    fn();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST(RemoveOnSignal, TheFileGoesAndTheSignalStillEndsUs) {
  testutil::TempDir dir;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    const std::string first = dir.file("first"), second = dir.file("second"), released = dir.file("released");
    for (const auto& f : {first, second, released}) testutil::writeFile(f, "secret");
    const int status = inChild([&] {
      RemoveOnSignal a(first);
      { RemoveOnSignal r(released); }
      RemoveOnSignal b(second);
      ::raise(sig);
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << sig;
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_FALSE(fileExists(first)) << sig;
    EXPECT_FALSE(fileExists(second)) << sig;
    EXPECT_TRUE(fileExists(released)) << sig;
  }
}

TEST(RemoveOnSignal, AnIgnoredSignalStaysIgnoredAndAnEndedGuardRemovesNothing) {
  testutil::TempDir dir;
  const std::string file = dir.file("f");
  testutil::writeFile(file, "x");
  int status = inChild([&] {
    ::signal(SIGHUP, SIG_IGN);
    RemoveOnSignal guarded(file);
    ::raise(SIGHUP);
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(fileExists(file));

  status = inChild([&] {
    const SignalState before = SignalState::now();
    { RemoveOnSignal guarded(file); }
    if (SignalState::now().handlers != before.handlers) ::_exit(3);
    ::raise(SIGTERM);
  });
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  EXPECT_TRUE(fileExists(file));
}

}  // namespace
}  // namespace kelvo::base
