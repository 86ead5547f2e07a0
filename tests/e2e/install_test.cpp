// kelvo install and uninstall of the real binary with the service manager's
// tool (systemctl, or launchctl on macOS) replaced by a script first on PATH
// that records its arguments.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/strings.h"
#include "e2e/kelvo_process.h"

namespace kelvo::e2e {
namespace {

#ifdef __APPLE__
const std::string kTool = "launchctl";
const std::string kDefinition = "Library/LaunchAgents/dev.kelvorin.daemon.plist";
const std::string kStop = "launchctl bootout gui/" + std::to_string(::getuid()) + "/dev.kelvorin.daemon";
#else
const std::string kTool = "systemctl";
const std::string kDefinition = ".config/systemd/user/dev.kelvorin.daemon.service";
const std::string kStop = "systemctl --user disable --now dev.kelvorin.daemon.service";
#endif

class InstallCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    base::makeDirs(home_.file("fakebin"));
    std::string script = home_.file("fakebin/" + kTool);
    testutil::writeFile(script,
                        "#!/bin/sh\n"
                        "echo \"$(basename \"$0\") $*\" >> \"$FAKE_TOOL_DIR/calls\"\n"
                        "if [ -f \"$FAKE_TOOL_DIR/fail\" ]; then cat \"$FAKE_TOOL_DIR/fail\" >&2; exit 1; fi\n");
    ::chmod(script.c_str(), 0755);
    std::string path = home_.file("fakebin") + ":" + (std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin");
    env_ = kelvoEnv(home_.path(), home_.file("key"), {{"PATH", path}, {"FAKE_TOOL_DIR", home_.path()}});
  }
  std::vector<std::string> calls() {
    auto text = base::tryReadFile(home_.file("calls"));
    return text ? base::split(std::string(base::trimSpace(*text)), '\n') : std::vector<std::string>{};
  }
  std::string installed() const { return home_.file("state/bin/kelvo"); }

  testutil::TempDir home_;
  std::vector<std::string> env_;
};

TEST_F(InstallCommand, UninstallWithNothingInstalled) {
  auto r = runKelvo({"uninstall"}, env_);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Stopped the daemon and removed the login item. The vault stays in " + home_.file("state") + "\n");
  auto seen = calls();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0], kStop);
}

TEST_F(InstallCommand, ARefusingServiceManagerFailsTheInstall) {
  testutil::writeFile(home_.file("fail"), "Failed to connect to bus: No medium found\n");
  auto r = runKelvo({"install"}, env_);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");  // no link, no success line
  EXPECT_EQ(r.err.rfind("kelvo: " + kTool + " ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find(": exit status 1: Failed to connect to bus: No medium found\n"), std::string::npos) << r.err;
  // The copy and the definition were made before the manager was asked.
  EXPECT_EQ(testutil::fileMode(installed()), 0755);
  EXPECT_TRUE(base::readFile(installed()) == base::readFile(kelvoBinary()));
  std::string definition = base::readFile(home_.file(kDefinition));
  EXPECT_NE(definition.find(installed()), std::string::npos) << definition;
}

TEST_F(InstallCommand, InstallTwiceFromTheInstalledCopy) {
  // A real install links the command into /opt/homebrew/bin or
  // /usr/local/bin; where that would add a link to this machine, skip.
  for (const char* dir : {"/opt/homebrew/bin", "/usr/local/bin"}) {
    struct stat st{};
    if (::stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (::lstat((std::string(dir) + "/kelvo").c_str(), &st) != 0 && ::access(dir, W_OK) == 0) {
      GTEST_SKIP() << "install would link kelvo into " << dir;
    }
    break;
  }
  auto first = runKelvo({"install"}, env_);
  EXPECT_EQ(first.exitCode, 0) << first.err;
  EXPECT_NE(first.out.find("Installed " + installed() + " and started it at login ("), std::string::npos);
  base::ProcessSpec again;
  again.path = installed();
  again.args = {"install"};
  again.env = env_;
  auto second = base::runProcess(again);
  EXPECT_EQ(second.exitCode, 0) << second.err;
  EXPECT_TRUE(base::readFile(installed()) == base::readFile(kelvoBinary()));
  EXPECT_FALSE(base::fileExists(installed() + ".new"));
}

}  // namespace
}  // namespace kelvo::e2e
