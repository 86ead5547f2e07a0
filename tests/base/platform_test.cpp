// The platform layer. This program also runs linked against the portable
// implementation (KELVO_EXPECT_PLATFORM=posix), so both are held to the
// same behaviour.
#include "base/platform.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/spawn.h"
#include "testutil/testutil.h"

namespace kelvo::base {
namespace {

// A bound for waits that should end early: poll returns as soon as the descriptor is readable, so
// the large value costs time only when a test fails.
constexpr int kGenerousMs = 30'000;

// With waitMs 0 this asks without waiting. POLLIN itself must be set, so a descriptor that reports
// only an error or a hang-up counts as not readable.
bool readable(int fd, int waitMs = 0) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, waitMs) == 1 && (p.revents & POLLIN) != 0;
}

// Reaps pid once it has ended, or kills it after waitMs: whether it ended.
bool reapedWithin(pid_t pid, int waitMs) {
  // Counts sleeps, not real time, so the wait can run somewhat over waitMs. With WNOHANG, waitpid
  // returns 0 while the child still runs and pid once it has reaped it.
  for (int waited = 0; waited < waitMs; waited += 10) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return true;
    ::usleep(10'000);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // The child has been killed and reaped by now, so a failing test leaves no process or zombie
  // behind.
  return false;
}

bool closeOnExec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

TEST(Platform, LinkedImplementationIsTheExpectedOne) {
  std::string name = platformName();
  EXPECT_TRUE(name == "linux" || name == "posix") << name;
  // Without the variable either name passes; with it, a build linked to the other implementation
  // fails here.
  if (const char* want = std::getenv("KELVO_EXPECT_PLATFORM")) {
    EXPECT_EQ(name, want);
  }
}

TEST(Platform, WakeupIsReadableFromWakeUntilClear) {
  Wakeup w;
  EXPECT_TRUE(closeOnExec(w.fd()));
  EXPECT_FALSE(readable(w.fd()));
  w.wake();
  EXPECT_TRUE(readable(w.fd()));
  EXPECT_TRUE(readable(w.fd()));  // polling takes nothing back
  w.clear();
  EXPECT_FALSE(readable(w.fd()));
  // A clear that read from an empty descriptor in blocking mode would hang here.
  w.clear();  // nothing to clear is fine
  EXPECT_FALSE(readable(w.fd()));
}

TEST(Platform, ManyWakesNeverBlockAndOneClearTakesThemAll) {
  Wakeup w;
  // More than any pipe buffer holds: a blocking write end would hang here.
  for (int i = 0; i < 200'000; ++i) w.wake();
  EXPECT_TRUE(readable(w.fd()));
  // However much the wakes left behind, one clear has to take it all; anything left over would
  // keep the descriptor readable.
  w.clear();
  EXPECT_FALSE(readable(w.fd()));
}

TEST(Platform, WakeFromAnotherThreadEndsAPoll) {
  Wakeup w;
  // The wake may come before or after the poll begins. Either order works, because the descriptor
  // stays readable until it is cleared.
  std::thread waker([&] { w.wake(); });
  EXPECT_TRUE(readable(w.fd(), kGenerousMs));
  waker.join();
}

TEST(Platform, PipeEndsAreCloseOnExecAndConnected) {
  Pipe p = openPipe();
  ASSERT_TRUE(p.read && p.write);
  EXPECT_TRUE(closeOnExec(p.read.get()));
  EXPECT_TRUE(closeOnExec(p.write.get()));
  // Two bytes fit into an empty pipe, so the write finishes before anyone reads and no second
  // thread is needed.
  ASSERT_EQ(::write(p.write.get(), "hi", 2), 2);
  char buf[2];
  ASSERT_EQ(::read(p.read.get(), buf, 2), 2);
  EXPECT_EQ(std::string(buf, 2), "hi");
}

TEST(Platform, SocketsAreCloseOnExec) {
  UniqueFd listener = openSocket(AF_INET, SOCK_STREAM, 0);
  ASSERT_TRUE(listener);
  // The port stays 0, so bind picks a free one; getsockname then writes it into addr for connect
  // to use.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  EXPECT_TRUE(closeOnExec(listener.get()));
  UniqueFd client = openSocket(AF_INET, SOCK_STREAM, 0);
  ASSERT_TRUE(client);
  EXPECT_TRUE(closeOnExec(client.get()));
  // The backlog set by listen takes the connection before accept is called, which lets one thread
  // play both sides.
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  UniqueFd conn(::accept(listener.get(), nullptr, nullptr));
  ASSERT_EQ(::write(client.get(), "x", 1), 1);
  EXPECT_TRUE(readable(conn.get(), kGenerousMs));

  // errno is cleared first so that a value left by an earlier call cannot satisfy the check.
  errno = 0;
  EXPECT_FALSE(openSocket(-1, SOCK_STREAM, 0));
  EXPECT_NE(errno, 0);
}

TEST(Platform, ChildExitWatchTurnsReadableWhenTheChildEnds) {
  // The child reads from this pipe and stays alive until our write end closes. This depends on the
  // ends being close-on-exec: a write end inherited by the child would keep end-of-file from ever
  // coming.
  Pipe in = openPipe();
  SpawnSpec spec{"/bin/sh", {"-c", "read line"}, {}, "", Lookup::ChildPath, in.read.get(), -1, -1};
  pid_t pid = spawnProcess(spec);
  in.read.reset();
  UniqueFd exitFd = watchChildExit(pid);
  if (exitFd) {
    EXPECT_TRUE(closeOnExec(exitFd.get()));
    EXPECT_FALSE(readable(exitFd.get()));
  } else {
    // Only the portable layer may leave the caller to poll.
    EXPECT_STREQ(platformName(), "posix");
  }
  in.write.reset();  // the child reads end-of-file and exits
  if (exitFd) {
    EXPECT_TRUE(readable(exitFd.get(), kGenerousMs));
  }
  // The exit descriptor only reports the end; the child must still be there for waitpid to reap.
  EXPECT_TRUE(reapedWithin(pid, kGenerousMs));
}

TEST(Platform, SyncFileSyncsFilesAndDirectoriesAndReportsBadOnes) {
  testutil::TempDir dir;
  testutil::writeFile(dir.file("f"), "data");
  for (const std::string& path : {dir.file("f"), dir.path()}) {
    SCOPED_TRACE(path);
    // A directory cannot be opened for writing, so a read-only descriptor has to be enough for
    // syncFile.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    EXPECT_EQ(syncFile(fd.get()), 0) << std::strerror(errno);
  }
  errno = 0;
  EXPECT_EQ(syncFile(-1), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(Platform, RaiseOpenFileLimitTakesTheSoftLimitToTheHardOne) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max == RLIM_INFINITY || before.rlim_max < 128) GTEST_SKIP() << "no finite hard limit to reach";
  // Only the soft limit is lowered: an unprivileged process could not raise the hard one again,
  // and the last line needs to restore both.
  rlimit low{64, before.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

  std::uint64_t got = raiseOpenFileLimit();
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  // The returned value has to be the soft limit really in force, so it is compared with what
  // getrlimit reads back.
  EXPECT_EQ(got, after.rlim_cur);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);  // no lower ceiling on Linux
  EXPECT_EQ(after.rlim_max, before.rlim_max);
  EXPECT_EQ(raiseOpenFileLimit(), got);  // again: nothing changes

  ::setrlimit(RLIMIT_NOFILE, &before);
}

}  // namespace
}  // namespace kelvo::base
