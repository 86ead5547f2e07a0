// kelvo ui: a one-time login link to the daemon's web console, printed and
// handed to the desktop's opener.
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/error.h"
#include "base/platform.h"
#include "base/process.h"
#include "cli/cli.h"
#include "cli/reply.h"

namespace kelvo::cli {

std::string desktopOpener() {
  if (const char* v = std::getenv("KELVO_OPENER"); v != nullptr && *v != '\0') return v;
#ifdef __APPLE__
  return "/usr/bin/open";
#else
  try {
    return base::lookPath("xdg-open");
  } catch (const base::Error&) {
    return "";  // no desktop here
  }
#endif
}

bool openLink(const std::string& opener, const std::string& url, std::chrono::milliseconds limit) {
  base::SpawnSpec spec;
  spec.program = opener;
  spec.args = {url};
  // The opener needs our session's display and bus to reach the browser.
  spec.env = base::currentEnv();
  spec.lookup = base::Lookup::OurPath;
  pid_t pid = -1;
  try {
    pid = base::spawnProcess(spec);
  } catch (const base::Error&) {
    return false;
  }
  // An opener that starts the browser itself may stay as long as it does:
  // it is left running in its own process group.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (w < 0 && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(base::kExitPollTick);
  }
}

void uiCommand(const Args& args) {
  if (!args.empty()) throw base::Error("usage: kelvo ui");
  Client c = mustClient();
  base::Json reply;
  c.Do("POST", "/api/ui/login-link", nullptr, &reply);
  const std::string url = text(reply, "url");
  if (url.empty()) throw base::Error("the daemon gave no login link");
  std::printf("Kelvorin console: %s/ui/\nLogin link (valid once, for 60 seconds): %s\n", c.base.c_str(), url.c_str());
  std::fflush(stdout);
  // Without an opener, or with one that fails, the printed link is enough.
  if (const std::string opener = desktopOpener(); !opener.empty()) openLink(opener, url, std::chrono::seconds(3));
}

}  // namespace kelvo::cli
