// kelvo install / uninstall: the daemon started at login and kept running
// by the platform's service manager, from a copy of the executable in the
// state directory. launchd on macOS, a systemd user unit on Linux; both
// drive their tool through one ProgramRunner that tests replace.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kelvo::cli {

// Runs a program to its end with its standard output and error captured
// together and returns that output. Throws base::Error "%s %s: %v: %s"
// (program, first argument, the exit status, the trimmed output) when it
// fails, and the starter's error (kind NotFound for a missing program) when
// it cannot be started. Needs at least one argument.
using ProgramRunner = std::function<std::string(const std::string& program, const std::vector<std::string>& args)>;

// The real runner: our environment, a 30-second limit, no shell.
std::string runProgram(const std::string& program, const std::vector<std::string>& args);

// Everything install and uninstall reach outside the process; the defaults
// (defaultInstallEnv) are the real ones, tests point them into a temporary
// directory and hand in fakes.
struct InstallEnv {
  std::string home;                   // the user's home directory
  std::string configHome;             // $XDG_CONFIG_HOME, else home/.config (systemd units)
  std::string stateDir;               // the state directory
  std::string executable;             // the running executable, symbolic links resolved; "" when unknown
  std::vector<std::string> linkDirs;  // where the command link may go; only the first existing one counts
  unsigned uid = 0;
  ProgramRunner run;
  std::function<void(std::chrono::milliseconds)> sleep;  // between load attempts
};
InstallEnv defaultInstallEnv();

// The agent that keeps the daemon running, as one service manager knows it.
class LoginService {
 public:
  virtual ~LoginService() = default;
  // The name the service manager knows it by.
  virtual std::string name() const = 0;
  // The definition file.
  virtual std::string definitionPath() const = 0;
  // Writes the definition running `exe serve` with its output appended to
  // log, and (re)starts it: one loaded agent however often it is called.
  // Throws base::Error.
  virtual void load(const std::string& exe, const std::string& log) = 0;
  // Stops the agent and removes its definition; never fails (nothing to
  // stop is fine).
  virtual void unload() = 0;
};

// launchd: "dev.kelvorin.daemon.plist" in home/Library/LaunchAgents,
// loaded into gui/UID.
std::unique_ptr<LoginService> launchdService(const InstallEnv& env);
// systemd: "dev.kelvorin.daemon.service" in configHome/systemd/user, driven
// with systemctl --user.
std::unique_ptr<LoginService> systemdService(const InstallEnv& env);
// The one for this platform.
std::unique_ptr<LoginService> platformService(const InstallEnv& env);

// The definitions' texts.
std::string launchdPlist(const std::string& exe, const std::string& log);
std::string systemdUnit(const std::string& exe, const std::string& log, const std::vector<std::string>& environment);

// Copies the executable into stateDir/bin (unless it runs from there),
// loads the service, links the command and prints what it did. Throws
// base::Error.
void installWith(const InstallEnv& env, LoginService& service);
// Unloads the service and prints the line saying so; the installed copy,
// the link, the logs and the vault stay.
void uninstallWith(const InstallEnv& env, LoginService& service);

}  // namespace kelvo::cli
