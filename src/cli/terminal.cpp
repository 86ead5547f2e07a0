/*
 * Reads standard input straight from its descriptor, either as one line with echo switched off or
 * as everything up to end of input. Both readers retry a read that a signal interrupted and turn
 * any other failure into base::Error.
 */
#include <cerrno>
#include <cstdio>
#include <termios.h>
#include <unistd.h>

#include "base/error.h"
#include "base/files.h"
#include "cli/cli.h"

namespace kelvo::cli {

bool stdinIsTerminal() { return ::isatty(STDIN_FILENO) == 1; }

std::string readHiddenLine(const std::string& prompt) {
  // Echo goes off before the prompt appears, so nothing typed after it shows;
  // TCSANOW keeps input that is already waiting.
  termios old{};
  // This fails when standard input is a pipe or a file; the line is then read with no terminal
  // settings touched.
  bool restore = ::tcgetattr(STDIN_FILENO, &old) == 0;
  if (restore) {
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  }
  std::fputs(prompt.c_str(), stderr);
  std::fflush(stderr);
  std::string line;
  char c;
  int err = 0;
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0 || c == '\n') break;
    line += c;
  }
  // The saved settings go back before an error is thrown, so a failed read does not leave echo
  // off.
  if (restore) ::tcsetattr(STDIN_FILENO, TCSANOW, &old);
  if (err != 0) throw base::Error(base::sysErrorText("read", "standard input", err));
  return line;
}

std::string readAllStdin() {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw base::Error(base::sysErrorText("read", "standard input", errno));
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace kelvo::cli
