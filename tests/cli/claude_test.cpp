// The pieces of kelvo claude that need no daemon: the sign-in status as
// Claude Code prints it, the launch command, the active-profile file and the
// profile lock.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/error.h"
#include "base/files.h"
#include "cli/claude.h"
#include "testutil/testutil.h"

namespace kelvo::cli {
namespace {

namespace fs = std::filesystem;

TEST(ClaudeSignInStatus, ReadsWhatClaudeCodePrints) {
  const std::string unverified = "could not verify Claude Code authentication status";
  const std::string mismatch = "Claude login does not match the account selected in Kelvorin";
  struct Case {
    std::string output;
    bool exitOK;
    bool signedIn;
    std::string error;
  } cases[] = {
      // Signed out: Claude Code exits with a failure and names no address.
      {R"({"loggedIn": false, "authMethod": "none"})", false, false, ""},
      {R"({"loggedIn": true, "email": "me@example.com", "orgId": "o1"})", true, true, ""},
      // Letter case and surrounding space of the address do not matter, nor
      // the letter case of the member names.
      {R"({"LoggedIn": true, "EMAIL": "  Me@Example.COM\n"})", true, true, ""},
      {R"({"loggedIn": true, "email": "other@example.com"})", true, false, mismatch},
      // Signed in with an API key instead of an account: no address.
      {R"({"loggedIn": true, "authMethod": "api_key_helper"})", true, false, mismatch},
      // The right account, but the command itself failed.
      {R"({"loggedIn": true, "email": "me@example.com"})", false, false, mismatch},
      {"", false, false, unverified},
      {"Error: unknown command auth", false, false, unverified},
      {R"({"loggedIn": "yes", "email": "me@example.com"})", true, false, unverified},
      {R"({"email": "me@example.com"})", true, false, unverified},
      {R"({"loggedIn": true, "email": 7})", true, false, unverified},
      {R"([{"loggedIn": true}])", true, false, unverified},
  };
  for (const auto& c : cases) {
    const ClaudeSignIn got = parseClaudeSignIn(c.output, c.exitOK, "me@example.com");
    EXPECT_EQ(got.signedIn, c.signedIn) << c.output;
    EXPECT_EQ(got.error.value_or(""), c.error) << c.output;
  }
}

TEST(ClaudeLaunch, RemovesCredentialsAndProvidersBeforeTheProfile) {
  EXPECT_EQ(claudeLaunchArgs("/s/claude-profiles/work/config", "/opt/bin/claude", {"--resume", "abc"}),
            (std::vector<std::string>{"/usr/bin/env", "-u", "ANTHROPIC_API_KEY", "-u", "ANTHROPIC_AUTH_TOKEN", "-u",
                                      "CLAUDE_CODE_OAUTH_TOKEN", "-u", "CLAUDE_CODE_OAUTH_TOKEN_FILE", "-u",
                                      "CLAUDE_CODE_USE_BEDROCK", "-u", "CLAUDE_CODE_USE_VERTEX", "-u",
                                      "CLAUDE_CODE_USE_FOUNDRY", "BROWSER=/usr/bin/false",
                                      "CLAUDE_CONFIG_DIR=/s/claude-profiles/work/config", "/opt/bin/claude",
                                      "--resume", "abc"}));
}

class ClaudeState : public ::testing::Test {
 protected:
  void SetUp() override {
    host.stateDir = dir.path();
    host.home = dir.path();
  }
  testutil::TempDir dir;
  ClaudeHost host;
};

TEST_F(ClaudeState, ActiveProfileIsWrittenWholeAndReadTrimmed) {
  EXPECT_EQ(testutil::errorOf([&] { readActiveClaudeProfile(host); }),
            "no active Claude account; select and sign in to one in Kelvorin");
  writeActiveClaudeProfile(host, "work");
  EXPECT_EQ(base::readFile(dir.file("claude-active-profile")), "work\n");
  EXPECT_EQ(testutil::fileMode(dir.file("claude-active-profile")), 0600);
  writeActiveClaudeProfile(host, "home");
  EXPECT_EQ(readActiveClaudeProfile(host), "home");
  // No temporary file is left behind.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"claude-active-profile"});

  testutil::writeFile(dir.file("claude-active-profile"), "  spaced \n\n");
  EXPECT_EQ(readActiveClaudeProfile(host), "spaced");
}

TEST_F(ClaudeState, ActiveProfileWriteFailureLeavesTheOldFile) {
  writeActiveClaudeProfile(host, "work");
  // A folder in the file's place: the rename fails and the temporary file goes.
  fs::remove(dir.file("claude-active-profile"));
  fs::create_directories(dir.file("claude-active-profile/x"));
  EXPECT_NE(testutil::errorOf([&] { writeActiveClaudeProfile(host, "home"); }), "");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST_F(ClaudeState, SessionsShareTheLockAndMaintenanceExcludesThem) {
  {
    ClaudeLock one = lockClaudeSession(host);
    ClaudeLock two = lockClaudeSession(host);
    EXPECT_EQ(testutil::errorOf([&] { lockClaudeMaintenance(host); }),
              "close running Claude sessions before switching profiles or changing the installation");
  }
  {
    ClaudeLock maintenance = lockClaudeMaintenance(host);
    EXPECT_EQ(testutil::errorOf([&] { lockClaudeSession(host); }),
              "a profile switch or an older Claude launcher is holding the profile lock");
    EXPECT_EQ(testutil::errorOf([&] { lockClaudeMaintenance(host); }),
              "close running Claude sessions before switching profiles or changing the installation");
  }
  // Released with the file: maintenance may go on now.
  ClaudeLock again = lockClaudeMaintenance(host);
  EXPECT_EQ(testutil::fileMode(dir.file("claude-switch.lock")), 0600);
}

TEST_F(ClaudeState, SharingTheLockChecksTheActiveProfileAgain) {
  writeActiveClaudeProfile(host, "work");
  ClaudeLock lock = lockClaudeMaintenance(host);
  lock.share(host, "work");
  // Shared now: another session may start, maintenance may not.
  ClaudeLock session = lockClaudeSession(host);
  EXPECT_NE(testutil::errorOf([&] { lockClaudeMaintenance(host); }), "");

  writeActiveClaudeProfile(host, "home");
  EXPECT_EQ(testutil::errorOf([&] { lock.share(host, "work"); }), "the active Claude profile changed before launch");
}

TEST_F(ClaudeState, ALockThatCannotBeOpenedSaysSo) {
  host.stateDir = dir.file("missing");
  EXPECT_EQ(testutil::errorOf([&] { lockClaudeSession(host); }).rfind("lock Claude profile: open ", 0), 0u);
}

}  // namespace
}  // namespace kelvo::cli
