// kelvo install and uninstall with the home, state and link directories in
// a temporary directory and fake launchctl and systemctl runners that keep
// what is loaded the way the real service managers do.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/error.h"
#include "base/files.h"
#include "cli/install.h"
#include "testutil/testutil.h"

namespace kelvo::cli {
namespace {

using base::Error;
using testutil::errorOf;

// launchctl and systemctl --user as far as install and uninstall use them.
struct FakeManager {
  std::vector<std::string> calls;  // "program arg arg ..."
  int loads = 0;                   // successful loads and starts
  bool loaded = false;             // launchd: in gui/UID; systemd: enabled and active
  int refusals = 0;                // bootstraps to refuse before one succeeds
  bool missing = false;            // the program is not installed

  // Records the call, then fails or updates loaded according to the verb. Verbs without a branch,
  // such as daemon-reload and enable, succeed and change nothing.
  std::string run(const std::string& program, const std::vector<std::string>& args) {
    std::string call = program;
    for (const auto& a : args) call += " " + a;
    // Recorded before anything can throw, so refused attempts are counted too. The retry test
    // relies on this.
    calls.push_back(call);
    if (missing) {
      throw Error("exec: \"" + program + "\": executable file not found in $PATH", base::ErrorKind::NotFound);
    }
    // systemctl is called with --user first, so its verb is the second argument. For launchctl it
    // is the first.
    const std::string& verb = program == "systemctl" ? args.at(1) : args.at(0);
    if (verb == "bootout" || verb == "disable") {
      // A first install runs into this as well, because it calls bootout with nothing loaded and
      // has to carry on after the error.
      if (!loaded) throw Error(program + " " + args[0] + ": exit status 3: No such process");
      loaded = false;
    } else if (verb == "bootstrap") {
      // A second bootstrap without a bootout fails, which catches an install that forgets to
      // unload the old agent.
      if (loaded) throw Error("launchctl bootstrap: exit status 5: Bootstrap failed: 5: Input/output error");
      if (refusals > 0) {
        --refusals;
        throw Error("launchctl bootstrap: exit status 5: Bootstrap failed: 5: Input/output error");
      }
      loaded = true;
      ++loads;
    } else if (verb == "restart") {
      // Unlike bootstrap, restart works whether or not the service is already running.
      loaded = true;
      ++loads;
    }
    return "";
  }
};

// Runs installWith and uninstallWith against an InstallEnv whose paths all lie in a temporary
// directory. Programs go to fake_ and waits to sleeps_, so a test reads from those two what the
// code asked of the system.
class Install : public ::testing::Test {
 protected:
  // home is named but not created, so install has to make every directory it needs below it.
  void SetUp() override {
    base::makeDirs(dir_.file("build"));
    testutil::writeFile(built(), "kelvo binary v1");
    base::makeDirs(dir_.file("linkA"));
    base::makeDirs(dir_.file("linkB"));
    env_.home = dir_.file("home");
    env_.configHome = dir_.file("home/.config");
    env_.stateDir = dir_.file("home/state");
    env_.executable = built();
    env_.linkDirs = {dir_.file("linkA"), dir_.file("linkB")};
    env_.uid = 501;
    // The lambda goes through this to the member fake_, so a test may replace fake_ halfway and
    // env_.run uses the new one.
    env_.run = [this](const std::string& p, const std::vector<std::string>& a) { return fake_.run(p, a); };
    // Notes the wait and returns at once. The 19 waits of 250 ms in the retry test would otherwise
    // take almost five seconds.
    env_.sleep = [this](std::chrono::milliseconds d) { sleeps_.push_back(d); };
  }

  std::string built() const { return dir_.file("build/kelvo"); }
  std::string installed() const { return dir_.file("home/state/bin/kelvo"); }
  std::string log() const { return dir_.file("home/state/logs/daemon.log"); }

  // The service of each manager over env_.
  std::vector<std::unique_ptr<LoginService>> services() {
    // Both services share fake_ and its single loaded flag.
    std::vector<std::unique_ptr<LoginService>> out;
    out.push_back(launchdService(env_));
    out.push_back(systemdService(env_));
    return out;
  }

  // errorOf catches the exception, so the stdout capture is ended even when install fails, and
  // only then is the error checked.
  std::string install(LoginService& service) {
    testing::internal::CaptureStdout();
    std::string err = errorOf([&] { installWith(env_, service); });
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(err, "");
    return out;
  }

  testutil::TempDir dir_;
  InstallEnv env_;
  FakeManager fake_;
  std::vector<std::chrono::milliseconds> sleeps_;
};

// Gives 0 for a path that cannot be read. Equal numbers before and after show that the file was
// not replaced by a new one.
ino_t inodeOf(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST_F(Install, TwiceLeavesOneLoadedAgentAndCopiesOnce) {
  auto launchd = launchdService(env_);
  std::string out = install(*launchd);
  EXPECT_EQ(out, "Linked " + dir_.file("linkA/kelvo") + "\nInstalled " + installed() +
                     " and started it at login (dev.kelvorin.daemon).\n");
  EXPECT_EQ(base::readFile(installed()), "kelvo binary v1");
  EXPECT_EQ(testutil::fileMode(installed()), 0755);
  EXPECT_EQ(testutil::fileMode(dir_.file("home/state/bin")), 0700);
  EXPECT_EQ(testutil::fileMode(dir_.file("home/state/logs")), 0700);
  // The copy is written under this name and then renamed into place, so nothing may be left
  // behind.
  EXPECT_FALSE(base::fileExists(installed() + ".new"));
  std::string plist = dir_.file("home/Library/LaunchAgents/dev.kelvorin.daemon.plist");
  EXPECT_EQ(launchd->definitionPath(), plist);
  EXPECT_EQ(testutil::fileMode(plist), 0644);
  // Compares with the generator's own output. The exact text is pinned separately in the
  // LaunchdPlist test.
  EXPECT_EQ(base::readFile(plist), launchdPlist(installed(), log()));

  // Again, now from the installed copy: the same file stays (a copy would be
  // a new file renamed over it), the agent is unloaded and loaded again.
  ino_t before = inodeOf(installed());
  env_.executable = installed();
  out = install(*launchdService(env_));
  // No "Linked" line this time, because the link from the first run is still there.
  EXPECT_EQ(out, "Installed " + installed() + " and started it at login (dev.kelvorin.daemon).\n");
  EXPECT_EQ(inodeOf(installed()), before);
  EXPECT_TRUE(fake_.loaded);
  EXPECT_EQ(fake_.loads, 2);
  const std::string bootout = "launchctl bootout gui/501/dev.kelvorin.daemon";
  const std::string bootstrap = "launchctl bootstrap gui/501 " + plist;
  // bootout comes first in both runs. In the first one it fails, since nothing is loaded, and
  // install goes on to bootstrap.
  EXPECT_EQ(fake_.calls, (std::vector<std::string>{bootout, bootstrap, bootout, bootstrap}));
  // A bootstrap that is accepted at the first try must not wait.
  EXPECT_TRUE(sleeps_.empty());
}

TEST_F(Install, SystemdUnitTwiceLeavesOneService) {
  auto systemd = systemdService(env_);
  std::string out = install(*systemd);
  EXPECT_EQ(out, "Linked " + dir_.file("linkA/kelvo") + "\nInstalled " + installed() +
                     " and started it at login (dev.kelvorin.daemon.service).\n");
  std::string unit = dir_.file("home/.config/systemd/user/dev.kelvorin.daemon.service");
  EXPECT_EQ(systemd->definitionPath(), unit);
  EXPECT_EQ(testutil::fileMode(unit), 0644);
  std::string text = base::readFile(unit);
  // The newlines at both ends make the search match a complete line of the unit.
  EXPECT_NE(text.find("\nExecStart=\"" + installed() + "\" serve\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nEnvironment=\"KELVO_HOME=" + env_.stateDir + "\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nRestart=always\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nStandardOutput=append:" + log() + "\nStandardError=append:" + log() + "\n"),
            std::string::npos)
      << text;

  env_.executable = installed();
  install(*systemdService(env_));
  EXPECT_TRUE(fake_.loaded);
  // The reload makes systemd read the unit file just written before it is enabled. A restart,
  // unlike a start, also replaces a daemon that is already running.
  const std::vector<std::string> once = {"systemctl --user daemon-reload",
                                         "systemctl --user enable dev.kelvorin.daemon.service",
                                         "systemctl --user restart dev.kelvorin.daemon.service"};
  std::vector<std::string> twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  EXPECT_EQ(fake_.calls, twice);

  testing::internal::CaptureStdout();
  uninstallWith(env_, *systemdService(env_));
  testing::internal::GetCapturedStdout();
  EXPECT_FALSE(fake_.loaded);
  EXPECT_FALSE(base::fileExists(unit));
  // The two installs already left six calls, so the uninstall is read from the end: disable --now,
  // then a reload once the unit file is gone.
  EXPECT_EQ(fake_.calls.back(), "systemctl --user daemon-reload");
  EXPECT_EQ(fake_.calls.at(fake_.calls.size() - 2), "systemctl --user disable --now dev.kelvorin.daemon.service");
}

TEST_F(Install, BootstrapIsRetriedTwentyTimes) {
  fake_.refusals = 3;
  install(*launchdService(env_));
  EXPECT_TRUE(fake_.loaded);
  // Three refusals mean three waits of 250 ms, and the fourth bootstrap succeeds.
  EXPECT_EQ(sleeps_, std::vector<std::chrono::milliseconds>(3, std::chrono::milliseconds(250)));

  // Never accepted: 20 attempts, then the last refusal is the error.
  sleeps_.clear();
  // Clears the calls and the loaded flag from the first half, so the count below covers only this
  // install.
  fake_ = FakeManager{};
  fake_.refusals = 1000;
  testing::internal::CaptureStdout();
  std::string err = errorOf([&] { installWith(env_, *launchdService(env_)); });
  // Not even the "Linked" line is printed when the agent cannot be loaded.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(err, "launchctl bootstrap: exit status 5: Bootstrap failed: 5: Input/output error");
  EXPECT_EQ(std::count_if(fake_.calls.begin(), fake_.calls.end(),
                          [](const std::string& c) { return c.rfind("launchctl bootstrap", 0) == 0; }),
            20);
  // Waits fall only between attempts: 20 attempts have 19 gaps, and the last refusal is reported
  // without another wait.
  EXPECT_EQ(sleeps_.size(), 19u);
}

TEST_F(Install, CommandLinkGoesOnlyIntoTheFirstExistingDirectory) {
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::string linked;  // where a new link is expected, "" for none
  };
  // Whatever already holds the name kelvo in the first directory is left alone, even a dangling
  // link, and then no link is made anywhere. Only when the first entry is not a directory does the
  // second get its turn.
  const Case cases[] = {
      {"unrelated kelvo in the first", [&] { testutil::writeFile(dir_.file("linkA/kelvo"), "other"); }, ""},
      {"dangling link in the first",
       [&] { ASSERT_EQ(::symlink("/nonexistent/kelvo", dir_.file("linkA/kelvo").c_str()), 0); }, ""},
      {"our link already there", [&] { ASSERT_EQ(::symlink(installed().c_str(), dir_.file("linkA/kelvo").c_str()), 0); },
       ""},
      {"first missing", [&] { ::rmdir(dir_.file("linkA").c_str()); }, "linkB"},
      {"first is a file", [&] {
         ::rmdir(dir_.file("linkA").c_str());
         testutil::writeFile(dir_.file("linkA"), "");
       }, "linkB"},
      {"none exists", [&] {
         ::rmdir(dir_.file("linkA").c_str());
         ::rmdir(dir_.file("linkB").c_str());
       }, ""},
  };
  for (const auto& c : cases) {
    // Undoes the previous case. The link goes first, because prepare's rmdir needs an empty
    // directory. The second unlink removes linkA where a case made it a plain file; on a directory
    // it fails and the result is ignored.
    for (const char* d : {"linkA", "linkB"}) {
      ::unlink(dir_.file(std::string(d) + "/kelvo").c_str());
      ::unlink(dir_.file(d).c_str());
      base::makeDirs(dir_.file(d));
    }
    c.prepare();
    // The helper also checks that no error came out, so a command link that cannot be made does
    // not fail the install.
    std::string out = install(*launchdService(env_));
    std::string shown = c.linked.empty() ? "" : "Linked " + dir_.file(c.linked + "/kelvo") + "\n";
    EXPECT_EQ(out, shown + "Installed " + installed() + " and started it at login (dev.kelvorin.daemon).\n")
        << c.name;
    if (!c.linked.empty()) {
      // readlink does not end its result with a null byte. The zeroed buffer and the one byte held
      // back provide it.
      char target[4096] = {};
      ASSERT_GT(::readlink(dir_.file(c.linked + "/kelvo").c_str(), target, sizeof target - 1), 0) << c.name;
      EXPECT_EQ(std::string(target), installed()) << c.name;
    }
    // The second directory is not tried while the first exists.
    if (c.linked != "linkB") {
      // lstat looks at the link itself, so even a link with a missing target would be noticed.
      struct stat st{};
      EXPECT_NE(::lstat(dir_.file("linkB/kelvo").c_str(), &st), 0) << c.name;
    }
  }
}

TEST_F(Install, UninstallWithNothingInstalledSucceeds) {
  // Here bootout and disable fail with "No such process", which uninstall has to accept as already
  // done.
  for (auto& service : services()) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(errorOf([&] { uninstallWith(env_, *service); }), "") << service->name();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Stopped the daemon and removed the login item. The vault stays in " + env_.stateDir + "\n");
  }
  // A program that cannot be found is accepted as well, although the same condition makes the
  // systemd install fail in the Failures test.
  fake_.missing = true;  // no service manager at all
  for (auto& service : services()) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(errorOf([&] { uninstallWith(env_, *service); }), "") << service->name();
    testing::internal::GetCapturedStdout();
  }
  // Uninstall must not create the directory of the definition it came to remove.
  EXPECT_FALSE(base::fileExists(env_.home + "/Library"));
}

TEST_F(Install, UninstallRemovesTheDefinitionAndKeepsTheRest) {
  auto launchd = launchdService(env_);
  install(*launchd);
  testing::internal::CaptureStdout();
  uninstallWith(env_, *launchd);
  testing::internal::GetCapturedStdout();
  EXPECT_FALSE(fake_.loaded);
  EXPECT_FALSE(base::fileExists(launchd->definitionPath()));
  // Only the definition goes. The binary and the command link stay, so the command can still be
  // run afterwards.
  EXPECT_TRUE(base::fileExists(installed()));
  EXPECT_TRUE(base::fileExists(dir_.file("linkA/kelvo")));
}

TEST_F(Install, Failures) {
  fake_.missing = true;
  // One capture spans both failing installs, so the last check shows that neither printed
  // anything.
  testing::internal::CaptureStdout();
  // The bare "not found" error gets a sentence in front that says what is needed, with the
  // original text kept after it.
  EXPECT_EQ(errorOf([&] { installWith(env_, *systemdService(env_)); }),
            "starting the daemon at login needs systemd's systemctl (a systemd user session): exec: \"systemctl\": "
            "executable file not found in $PATH");
  fake_.missing = false;
  env_.executable = "";
  EXPECT_EQ(errorOf([&] { installWith(env_, *launchdService(env_)); }), "cannot find executable path");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(LaunchdPlist, ExactText) {
  // The ampersand in the log path must become &amp;amp; to keep the XML valid. The spaces in the
  // program path need no quoting, since each argument is its own string element.
  EXPECT_EQ(launchdPlist("/Users/a b/Library/Application Support/Kelvorin/bin/kelvo", "/L&g/daemon.log"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "  <key>Label</key><string>dev.kelvorin.daemon</string>\n"
            "  <key>ProgramArguments</key><array><string>/Users/a b/Library/Application Support/Kelvorin/bin/kelvo"
            "</string><string>serve</string></array>\n"
            "  <key>RunAtLoad</key><true/>\n"
            "  <key>KeepAlive</key><true/>\n"
            "  <key>ProcessType</key><string>Interactive</string>\n"
            "  <key>StandardErrorPath</key><string>/L&amp;g/daemon.log</string>\n"
            "  <key>StandardOutPath</key><string>/L&amp;g/daemon.log</string>\n"
            "</dict>\n"
            "</plist>\n");
}

TEST(SystemdUnit, ValuesAreQuotedForSystemd) {
  // systemd expands % and, in a command line, $, so both are doubled: 100% becomes 100%% and $x
  // becomes $$x. Quotes inside a quoted value get a backslash. The append: paths are written
  // without quotes, with their space as it is, and only the % is doubled.
  std::string unit = systemdUnit("/home/a b/100%/$x\"q/kelvo", "/home/a b/100%/daemon.log", {"KELVO_HOME=/s \"t\""});
  EXPECT_EQ(unit,
            "[Unit]\n"
            "Description=Kelvorin daemon: keys, MCP and masking for AI agents\n"
            "\n"
            "[Service]\n"
            "ExecStart=\"/home/a b/100%%/$$x\\\"q/kelvo\" serve\n"
            "Environment=\"KELVO_HOME=/s \\\"t\\\"\"\n"
            "Restart=always\n"
            "StandardOutput=append:/home/a b/100%%/daemon.log\n"
            "StandardError=append:/home/a b/100%%/daemon.log\n"
            "\n"
            "[Install]\n"
            "WantedBy=default.target\n");
}

TEST(RunProgram, CapturesOutputAndNamesTheFailure) {
  // Standard output and standard error end up in one string, in the order they were written.
  EXPECT_EQ(runProgram("/bin/sh", {"-c", "echo out; echo err >&2"}), "out\nerr\n");
  // The error names the program and its first argument only, not the whole script. Blanks are
  // trimmed at the two ends of the output, so the space after "out" survives.
  EXPECT_EQ(errorOf([] { runProgram("/bin/sh", {"-c", "echo ' out '; echo err >&2; exit 3"}); }),
            "/bin/sh -c: exit status 3: out \nerr");
  // $$ is the shell's own process id, so it kills itself. The error then names the signal in place
  // of an exit status and still includes the earlier output.
  EXPECT_EQ(errorOf([] { runProgram("/bin/sh", {"-c", "echo gone; kill -9 $$"}); }), "/bin/sh -c: signal: killed: gone");
  EXPECT_NE(errorOf([] { runProgram("/bin/true", {}); }), "");
  // A program that cannot be started is reported as an error too, not as empty output.
  EXPECT_NE(errorOf([] { runProgram("kelvo-test-no-such-program", {"x"}); }), "");
}

}  // namespace
}  // namespace kelvo::cli
