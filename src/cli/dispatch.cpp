#include <csignal>
#include <cstdio>
#include <functional>
#include <map>
#include <pthread.h>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/process.h"
#include "base/strings.h"
#include "cli/claude.h"
#include "cli/cli.h"
#include "server/daemon.h"
#include "vault/vault.h"

namespace kelvo::cli {
namespace {

using base::Error;

// The daemon in the foreground until SIGINT or SIGTERM.
void serve() {
  std::string dir = vault::Dir();
  std::unique_ptr<vault::KeyStore> keys;
  if (const char* file = std::getenv("KELVO_KEY_FILE"); file != nullptr && *file != '\0') {
    keys = std::make_unique<vault::FileKey>(file);
  } else {
    keys = vault::userKeychain("Kelvorin", "vault-key");
  }
  auto daemon = server::Daemon::New(dir, *keys);

  // The signals are taken by one thread with sigwait: block them before any
  // other thread starts so every thread inherits the mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  base::ignoreSigpipe();

  base::Context ctx = base::Context::background().withCancel();
  // It goes on taking them while the daemon shuts down: a second Ctrl-C
  // must not end the process half way through, or with a signal's status.
  std::jthread signals([ctx, set](std::stop_token stop) {
    int sig = 0;
    while (sigwait(&set, &sig) == 0 && !stop.stop_requested()) ctx.cancel();
  });
  // On every way out the waiting thread is woken by a signal of its own.
  struct StopSignals {
    std::jthread& thread;
    ~StopSignals() {
      thread.request_stop();
      pthread_kill(thread.native_handle(), SIGTERM);
      thread.join();
    }
  };

  vault::State snap = daemon->Store->Snapshot();
  std::fprintf(stderr, "kelvorin: serving on %s (vault %s)\n", snap.Settings.Listen.c_str(),
               daemon->Store->Path().c_str());
  std::fflush(stderr);
  {
    StopSignals stop{signals};
    daemon->Run(ctx);
  }
  // The signals stay blocked: one that comes now is too late to matter,
  // and must not turn a clean end into a death by signal.
}

}  // namespace

int run(const Args& args) {
  if (args.empty()) {
    std::fputs(usageText().c_str(), stdout);
    return 2;
  }
  // A command returns the exit status; most end with 0 when they return.
  using Command = std::function<int(const Args&)>;
  auto zero = [](void (*command)(const Args&)) -> Command {
    return [command](const Args& a) {
      command(a);
      return 0;
    };
  };
  auto usage = [](const Args&) {
    std::fputs(usageText().c_str(), stdout);
    return 0;
  };
  auto version = [](const Args&) {
    std::printf("kelvo %s\n", server::kVersion);
    return 0;
  };
  // Exact, case-sensitive command words.
  static const std::map<std::string, Command> commands = {
      {"serve", [](const Args&) {
         serve();
         return 0;
       }},
      {"status", zero(statusCommand)},
      {"secret", zero(secretCommand)},
      {"server", zero(serverCommand)},
      {"agent", zero(agentCommand)},
      {"approvals", zero(approvalsCommand)},
      {"activity", zero(activityCommand)},
      {"mask", zero(maskCommand)},
      {"chats", zero(chatsCommand)},
      {"run", runCommand},
      {"agents", zero(agentsCommand)},
      {"connect", zero(connectCommand)},
      {"disconnect", zero(disconnectCommand)},
      {"import", zero(importCommand)},
      {"install", zero(installCommand)},
      {"uninstall", zero(uninstallCommand)},
      {"claude", zero(claudeCommand)},
      {"ui", zero(uiCommand)},
      {"help", usage},
      {"--help", usage},
      {"-h", usage},
      {"version", version},
      {"--version", version},
  };
  const std::string& word = args[0];
  auto it = commands.find(word);
  if (it == commands.end()) {
    std::fprintf(stderr, "unknown command %s\n\n%s", base::quote(word).c_str(), usageText().c_str());
    return 2;
  }
  try {
    return it->second(Args(args.begin() + 1, args.end()));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kelvo: %s\n", e.what());
    return 1;
  }
}

}  // namespace kelvo::cli
