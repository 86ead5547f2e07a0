// The hidden prompt, driven through a pseudo-terminal as a person would.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "cli/cli.h"

namespace kelvo::cli {
namespace {

// Reads what arrives within waitMs of quiet, or until the text ends with stop.
std::string readAvailable(int fd, int waitMs, const std::string& stop = "") {
  std::string out;
  char buf[256];
  for (;;) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    // Linux select overwrites the set and may change the timeout, so both are rebuilt for each
    // pass; waitMs therefore bounds the gap before the next bytes, not the whole read.
    timeval tv{0, waitMs * 1000};
    if (::select(fd + 1, &set, nullptr, nullptr, &tv) <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    // On Linux a read from the master fails once the child's side is closed, and the pipe gives 0
    // at its end; both keep the text gathered so far.
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // Compares the tail of everything read so far, so a stop text split over two reads is still
    // found.
    if (!stop.empty() && out.size() >= stop.size() && out.compare(out.size() - stop.size(), stop.size(), stop) == 0) {
      break;
    }
  }
  return out;
}

TEST(ReadSecretValue, TerminalPromptHidesTypingAndTrims) {
  int master = -1;
  int result[2];
  ASSERT_EQ(::pipe(result), 0);
  pid_t child = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(child, 0);
  if (child == 0) {
    // stdin, stdout and stderr are the terminal here.
    ::close(result[0]);
    std::string v = readSecretValue("gh");
    bool echoRestored = false;
    termios t{};
    if (::tcgetattr(STDIN_FILENO, &t) == 0) echoRestored = (t.c_lflag & ECHO) != 0;
    v = (echoRestored ? "echo-on|" : "echo-off|") + v;
    (void)!::write(result[1], v.data(), v.size());
    ::_exit(0);
  }
  ::close(result[1]);
  // Typing waits for the prompt, because a terminal that still echoes would send the typed text
  // back to the master.
  std::string prompt = readAvailable(master, 5000, "(hidden): ");
  EXPECT_EQ(prompt, "Value for gh (hidden): ");
  const std::string typed = "  s3cret value  \n";
  ASSERT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  std::string after = readAvailable(master, 500);
  EXPECT_EQ(after.find("s3cret"), std::string::npos) << "typed text was echoed: " << after;
  int status = 0;
  ::waitpid(child, &status, 0);
  // The child has exited and the parent closed its own write end, so this read reaches the end of
  // the pipe.
  std::string got = readAvailable(result[0], 100);
  EXPECT_EQ(got, "echo-on|s3cret value");
  ::close(result[0]);
  ::close(master);
}

}  // namespace
}  // namespace kelvo::cli
