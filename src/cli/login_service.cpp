// The service managers that start the daemon at login: launchd (macOS) and
// a systemd user unit (Linux). Both are plain files plus their tool run
// through the ProgramRunner, so both build and are tested everywhere; which
// one the command uses, and how the running executable is found, are the
// only things decided per platform (at the end of this file).
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <thread>

#include "base/error.h"
#include "base/files.h"
#include "cli/install.h"
#include "vault/vault.h"

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

namespace kelvo::cli {
namespace {

using base::Error;

constexpr const char* kLabel = "dev.kelvorin.daemon";

std::string xmlEscaped(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

class Launchd : public LoginService {
 public:
  explicit Launchd(const InstallEnv& env) : env_(env) {}

  std::string name() const override { return kLabel; }
  std::string definitionPath() const override {
    return base::joinPath(env_.home, std::string("Library/LaunchAgents/") + kLabel + ".plist");
  }

  void load(const std::string& exe, const std::string& log) override {
    try {
      base::makeDirs(base::joinPath(env_.home, "Library/LaunchAgents"), 0755);
    } catch (const Error&) {
      // Writing the definition reports what is wrong with the directory.
    }
    base::writeFileAtomic(definitionPath(), launchdPlist(exe, log), 0644);
    bootout();
    // launchd may refuse a bootstrap right after a bootout: about 5 seconds
    // of attempts.
    constexpr int kAttempts = 20;
    for (int attempt = 1;; ++attempt) {
      try {
        env_.run("launchctl", {"bootstrap", domain(), definitionPath()});
        return;
      } catch (const Error&) {
        if (attempt == kAttempts) throw;
      }
      env_.sleep(std::chrono::milliseconds(250));
    }
  }

  void unload() override {
    bootout();
    ::unlink(definitionPath().c_str());
  }

 private:
  std::string domain() const { return "gui/" + std::to_string(env_.uid); }

  // Stops an agent loaded before; there may be none.
  void bootout() {
    try {
      env_.run("launchctl", {"bootout", domain() + "/" + kLabel});
    } catch (const std::exception&) {
    }
  }

  InstallEnv env_;
};

// A value for a unit file: "%" would start a specifier, and in ExecStart
// "$" a variable.
std::string unitQuoted(const std::string& s, bool exec) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    if (exec && c == '$') out += '$';
    out += c;
  }
  return out + "\"";
}

std::string unitPath(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

class Systemd : public LoginService {
 public:
  explicit Systemd(const InstallEnv& env) : env_(env) {}

  std::string name() const override { return std::string(kLabel) + ".service"; }
  std::string definitionPath() const override {
    return base::joinPath(env_.configHome, "systemd/user/" + name());
  }

  void load(const std::string& exe, const std::string& log) override {
    try {
      base::makeDirs(base::joinPath(env_.configHome, "systemd/user"), 0755);
    } catch (const Error&) {
      // Writing the definition reports what is wrong with the directory.
    }
    base::writeFileAtomic(definitionPath(), systemdUnit(exe, log, daemonEnvironment()), 0644);
    try {
      systemctl({"daemon-reload"});
    } catch (const Error& e) {
      if (e.kind() != base::ErrorKind::NotFound) throw;
      throw Error::wrap("starting the daemon at login needs systemd's systemctl (a systemd user session)", e);
    }
    systemctl({"enable", name()});
    // restart starts it when it is stopped and picks up a new executable
    // when it runs.
    systemctl({"restart", name()});
  }

  void unload() override {
    try {
      systemctl({"disable", "--now", name()});
    } catch (const std::exception&) {
      // Nothing installed, or no systemd: nothing to stop.
    }
    bool removed = ::unlink(definitionPath().c_str()) == 0;
    if (!removed) return;
    try {
      systemctl({"daemon-reload"});
    } catch (const std::exception&) {
    }
  }

 private:
  void systemctl(std::vector<std::string> args) {
    args.insert(args.begin(), "--user");
    env_.run("systemctl", args);
  }

  // systemd starts user services with its own environment: the daemon gets
  // the state directory and key file this command was given.
  std::vector<std::string> daemonEnvironment() const {
    std::vector<std::string> out = {"KELVO_HOME=" + env_.stateDir};
    if (const char* key = std::getenv("KELVO_KEY_FILE"); key != nullptr && *key != '\0') {
      out.push_back(std::string("KELVO_KEY_FILE=") + key);
    }
    return out;
  }

  InstallEnv env_;
};

}  // namespace

std::string launchdPlist(const std::string& exe, const std::string& log) {
  std::string e = xmlEscaped(exe);
  std::string l = xmlEscaped(log);
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n"
         "<dict>\n"
         "  <key>Label</key><string>" + std::string(kLabel) + "</string>\n"
         "  <key>ProgramArguments</key><array><string>" + e + "</string><string>serve</string></array>\n"
         "  <key>RunAtLoad</key><true/>\n"
         "  <key>KeepAlive</key><true/>\n"
         "  <key>ProcessType</key><string>Interactive</string>\n"
         "  <key>StandardErrorPath</key><string>" + l + "</string>\n"
         "  <key>StandardOutPath</key><string>" + l + "</string>\n"
         "</dict>\n"
         "</plist>\n";
}

std::string systemdUnit(const std::string& exe, const std::string& log, const std::vector<std::string>& environment) {
  std::string out =
      "[Unit]\n"
      "Description=Kelvorin daemon: keys, MCP and masking for AI agents\n"
      "\n"
      "[Service]\n"
      "ExecStart=" + unitQuoted(exe, true) + " serve\n";
  for (const auto& e : environment) out += "Environment=" + unitQuoted(e, false) + "\n";
  out += "Restart=always\n"
         "StandardOutput=append:" + unitPath(log) + "\n"
         "StandardError=append:" + unitPath(log) + "\n"
         "\n"
         "[Install]\n"
         "WantedBy=default.target\n";
  return out;
}

std::unique_ptr<LoginService> launchdService(const InstallEnv& env) { return std::make_unique<Launchd>(env); }
std::unique_ptr<LoginService> systemdService(const InstallEnv& env) { return std::make_unique<Systemd>(env); }

// ---- per platform ----

namespace {

// The running executable with symbolic links resolved (as found when they
// cannot be), or "".
std::string executablePath() {
  std::string path;
#ifdef __APPLE__
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) == 0) path = buf.c_str();
#else
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) path.assign(buf, static_cast<std::size_t>(n));
#endif
  if (path.empty()) return "";
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

}  // namespace

std::unique_ptr<LoginService> platformService(const InstallEnv& env) {
#ifdef __APPLE__
  return launchdService(env);
#else
  return systemdService(env);
#endif
}

InstallEnv defaultInstallEnv() {
  InstallEnv env;
  env.home = base::homeDir();
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  env.configHome = xdg != nullptr && *xdg == '/' ? xdg : base::joinPath(env.home, ".config");
  env.stateDir = vault::Dir();
  env.executable = executablePath();
  env.linkDirs = {"/opt/homebrew/bin", "/usr/local/bin"};
  env.uid = ::getuid();
  env.run = runProgram;
  env.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  return env;
}

}  // namespace kelvo::cli
