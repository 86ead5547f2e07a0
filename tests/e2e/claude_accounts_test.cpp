// kelvo claude end to end: the command line against the real daemon, with
// stand-ins for Dravlen's tool and app, pgrep and the package managers, and
// with the real Claude Code as the program an account starts.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "e2e/kelvo_process.h"
#include "net/http_client.h"
#include "testutil/peers.h"
#include "testutil/testutil.h"

namespace kelvo::e2e {
namespace {

using namespace std::chrono_literals;
using base::Json;
namespace fs = std::filesystem;
namespace peers = mcp::testing;

const std::string kFixtures = KELVO_FIXTURES;
const std::string kUsage =
    "usage: kelvo claude add NAME EMAIL [CONFIG] | list | use NAME [--reinstall] [-- ARGS...] | launch [ARGS...] | "
    "setup-shell | adopt NAME | reinstall | restore [NAME] | copy-config FROM TO [--only PARTS | --all]";
// Dravlen's status while it protects traffic; the daemon's proxy sends
// nothing otherwise.
const std::string kProtected =
    "mode=protected\nphase=open\negress_ok=1\negress_ip=192.0.2.1\negress_country=NL\nverdict=protected\n";
const std::string kBusy = "close running Claude sessions before switching profiles or changing the installation";

void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  fs::create_directories(fs::path(path).parent_path());
  testutil::writeFile(path, text);
  ::chmod(path.c_str(), mode);
}

// The whole file, or "" when there is none.
std::string contents(const std::string& path) { return base::tryReadFile(path).value_or(""); }

class ClaudeAccounts : public ::testing::Test {
 protected:
  void SetUp() override {
    // Dravlen's tool and app are the stand-ins of the fixtures, their state
    // in the test's folder.
    writeFile(home.file("status"), kProtected);
    writeFile(installed, "office\nroute=all\n");
    // The opener only logs.
    writeFile(home.file("bin/open"), "#!/bin/sh\necho \"open $*\" >> " + log + "\n", 0755);
    writeFile(home.file("bin/pgrep"), "#!/bin/sh\nexit 1\n", 0755);
    // A Claude Code stand-in on PATH for the switching tests: signed in
    // when its profile holds a file "signed-in" with the address.
    writeFile(fakeBin + "/claude", "#!/bin/sh\n" + std::string(R"SH(if [ "$1 $2" = "auth status" ]; then
  if [ -f "$CLAUDE_CONFIG_DIR/signed-in" ]; then
    printf '{"loggedIn": true, "email": "%s"}\n' "$(cat "$CLAUDE_CONFIG_DIR/signed-in")"; exit 0
  fi
  echo '{"loggedIn": false}'; exit 1
fi
)SH") + "echo \"claude $* dir=$CLAUDE_CONFIG_DIR key=$ANTHROPIC_API_KEY\" >> " + log + "\n",
              0755);
    fs::create_directories(home.file("tmp"));
    // The launcher the shell function calls.
    fs::create_directories(state + "/bin");
    fs::create_symlink(kelvoBinary(), state + "/bin/kelvo");

    env = kelvoEnv(home.path(), home.file("vault.key"),
                   {{"KELVO_LISTEN", addr},
                    {"KELVO_AGENTS_HOME", home.path()},
                    {"KELVO_DRAVLEN", tool},
                    {"KELVO_DRAVLEN_CONF", installed},
                    {"KELVO_DRAVLEN_APP", kFixtures + "/Dravlen.app"},
                    {"DRAVLEN_STANDIN", home.path()},
                    {"KELVO_OPEN", home.file("bin/open")},
                    {"KELVO_PGREP", home.file("bin/pgrep")},
                    {"KELVO_SECURITY", ""},
                    {"XDG_CONFIG_HOME", home.file(".config")},
                    {"SHELL", "/bin/zsh"},
                    {"TMPDIR", home.file("tmp")},
                    {"PATH", fakeBin + ":/usr/bin:/bin"}});
    daemon = std::make_unique<Daemon>(env, home.file("daemon.err"));
    ASSERT_TRUE(daemon->waitHealthy(addr)) << daemon->stderrText();
  }

  void TearDown() override {
    if (daemon && daemon->running()) {
      daemon->signal(SIGTERM);
      daemon->wait(15s);
    }
  }

  base::ProcessResult kelvo(const std::vector<std::string>& args, std::optional<std::string> input = std::nullopt) {
    return runKelvo(args, env, std::move(input));
  }

  // A profile through the command line; config is a Dravlen configuration
  // text written to a file of the profile's name, or none (direct).
  void addProfile(const std::string& name, const std::string& email, std::optional<std::string> config = {}) {
    std::vector<std::string> args = {"claude", "add", name, email};
    if (config) {
      writeFile(home.file(name + ".conf"), *config);
      args.push_back(home.file(name + ".conf"));
    }
    auto r = kelvo(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }

  std::string profileDir(const std::string& name) { return state + "/claude-profiles/" + name + "/config"; }
  std::string active() { return contents(state + "/claude-active-profile"); }
  std::string dravlenLog() { return contents(log); }
  void clearLog() { ::unlink(log.c_str()); }

  testutil::TempDir home;
  const std::string state = home.file("state");
  const std::string log = home.file("calls.log");
  const std::string tool = kFixtures + "/bin/dravlen";
  const std::string installed = home.file("etc/dravlen.conf");
  const std::string fakeBin = home.file("fakebin");
  std::string addr = "127.0.0.1:" + std::to_string(freePort());
  std::vector<std::string> env;
  std::unique_ptr<Daemon> daemon;
};

TEST_F(ClaudeAccounts, ArgumentRules) {
  const std::string parts =
      kUsage + "\nparts: instructions,rules,memory,skills,agents,commands,output-styles,chats";
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"claude"}, kUsage},
      {{"claude", "switch", "work"}, kUsage},
      {{"claude", "add", "work"}, kUsage},
      {{"claude", "add", "work", "a@b.c", "x.conf", "extra"}, kUsage},
      {{"claude", "list", "x"}, kUsage},
      {{"claude", "use"}, kUsage},
      {{"claude", "use", "work", "--resume", "abc"}, kUsage},
      {{"claude", "use", "work", "--reinstall", "--resume"}, kUsage},
      {{"claude", "adopt"}, kUsage},
      {{"claude", "adopt", "a", "b"}, kUsage},
      {{"claude", "reinstall", "now"}, kUsage},
      {{"claude", "restore", "a", "b"}, kUsage},
      {{"claude", "setup-shell", "zsh"}, kUsage},
      {{"claude", "copy-config", "a"}, kUsage},
      {{"claude", "copy-config", "a", "b", "--only"}, parts},
      {{"claude", "copy-config", "a", "b", "--some"}, parts},
      {{"claude", "copy-config", "a", "b", "--all", "--only", "rules"}, parts},
  };
  for (const auto& [args, want] : cases) {
    auto r = kelvo(args);
    EXPECT_EQ(r.exitCode, 1) << testing::PrintToString(args);
    EXPECT_EQ(r.err, "kelvo: " + want + "\n") << testing::PrintToString(args);
  }
}

TEST_F(ClaudeAccounts, ProfilesAreAddedAndListed) {
  auto none = kelvo({"claude", "list"});
  EXPECT_EQ(none.exitCode, 0) << none.err;
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "No Claude profiles yet; add one with: kelvo claude add NAME EMAIL [CONFIG]\n");

  addProfile("home", "me@example.com");
  addProfile("work", "me@work.example", "office\nroute=all\n");
  // A configuration saved as text through the daemon's API.
  net::ClientRequest req;
  req.method = "PUT";
  req.url = "http://" + addr + "/api/claude-profiles";
  req.headers.set("Authorization", "Bearer " + std::string(base::trimSpace(base::readFile(state + "/admin.token"))));
  req.body = R"({"name": "saved", "email": "s@example.com", "dravlen_config_text": "office\nroute=all\n"})";
  ASSERT_EQ(net::HttpClient(30s).send(req, base::Context::background()).status, 200);

  auto r = kelvo({"claude", "list"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "home\tme@example.com\t(no Dravlen)\n"
                   "saved\ts@example.com\t(saved Dravlen configuration)\n"
                   "work\tme@work.example\t" + home.file("work.conf") + "\n");

  // A relative configuration path is made absolute; the daemon checks it.
  writeFile(home.file("sub/rel.conf"), "office\nroute=all\n");
  base::ProcessSpec spec;
  spec.path = kelvoBinary();
  spec.args = {"claude", "add", "rel", "r@example.com", "sub/../sub/./rel.conf"};
  spec.env = env;
  spec.dir = home.path();
  auto added = base::runProcess(spec);
  ASSERT_EQ(added.exitCode, 0) << added.err;
  EXPECT_NE(kelvo({"claude", "list"}).out.find("rel\tr@example.com\t" + home.file("sub/rel.conf") + "\n"),
            std::string::npos);
  auto bad = kelvo({"claude", "add", "Bad", "me@example.com"});
  EXPECT_EQ(bad.err, "kelvo: profile name must use lowercase letters, digits, hyphens or underscores\n");
}

TEST_F(ClaudeAccounts, LaunchNeedsAnActiveProfile) {
  auto r = kelvo({"claude", "launch"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "kelvo: no active Claude account; select and sign in to one in Kelvorin\n");
}

TEST_F(ClaudeAccounts, ADirectProfileNeverAsksDravlenAndStartsClaudeDirectly) {
  addProfile("home", "me@example.com");
  auto r = kelvo({"claude", "use", "home", "--", "--resume", "abc"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "Claude profile home (me@example.com). Use /login if sign-in is required.\n");
  EXPECT_EQ(active(), "home\n");
  const std::string calls = dravlenLog();
  EXPECT_EQ(calls.find("dravlen config"), std::string::npos) << calls;
  EXPECT_EQ(calls.find("dravlen run"), std::string::npos) << calls;
  EXPECT_EQ(calls.find("app "), std::string::npos) << calls;
  EXPECT_NE(calls.find("claude --resume abc dir=" + profileDir("home") + " key=\n"), std::string::npos) << calls;
  EXPECT_TRUE(fs::is_directory(profileDir("home")));
  EXPECT_EQ(testutil::fileMode(profileDir("home")), 0700);
  // The shell function went into ~/.zshrc, once.
  EXPECT_NE(contents(home.file(".zshrc")).find("# Kelvorin Claude profile"), std::string::npos);

  // The launcher starts the active profile, passing everything on.
  clearLog();
  auto launched = kelvo({"claude", "launch", "-p", "hi there"});
  ASSERT_EQ(launched.exitCode, 0) << launched.err;
  EXPECT_EQ(dravlenLog().find("claude -p hi there dir=" + profileDir("home")) != std::string::npos, true)
      << dravlenLog();
}

TEST_F(ClaudeAccounts, ARunningSessionBlocksASwitchAtOnce) {
  addProfile("home", "me@example.com");
  addProfile("work", "me@work.example");
  ASSERT_EQ(kelvo({"claude", "use", "home"}).exitCode, 0);
  // What a session started through the launcher holds while it runs.
  int fd = ::open((state + "/claude-switch.lock").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_SH | LOCK_NB), 0);
  auto r = kelvo({"claude", "use", "work"});
  EXPECT_EQ(r.err, "kelvo: " + kBusy + "\n");
  for (const auto& args : {std::vector<std::string>{"claude", "adopt", "work"},
                           std::vector<std::string>{"claude", "launch", "auth", "logout"},
                           std::vector<std::string>{"claude", "restore"}}) {
    EXPECT_EQ(kelvo(args).err, "kelvo: " + kBusy + "\n") << testing::PrintToString(args);
  }
  // Another session of the same profile may start.
  EXPECT_EQ(kelvo({"claude", "launch", "--version"}).exitCode, 0);
  ::close(fd);
  EXPECT_EQ(active(), "home\n");
  // A running Claude Code found by its process name blocks as well.
  writeFile(home.file("bin/pgrep"), "#!/bin/sh\n[ \"$2\" = claude.exe ] && exit 0\nexit 1\n", 0755);
  EXPECT_EQ(kelvo({"claude", "use", "work"}).err, "kelvo: Claude Code is still running; close it and retry\n");
  writeFile(home.file("bin/pgrep"), "#!/bin/sh\nexit 1\n", 0755);
  writeFile(home.file("clients"), "Safari CLAUDE.exe\n");
  EXPECT_EQ(kelvo({"claude", "use", "work"}).err, "kelvo: Claude is running; close Claude Code and retry the switch\n");
  EXPECT_EQ(active(), "home\n");
}

TEST_F(ClaudeAccounts, AdoptNeedsASignedInProfile) {
  addProfile("home", "me@example.com");
  addProfile("work", "me@work.example");
  ASSERT_EQ(kelvo({"claude", "use", "home"}).exitCode, 0);
  auto r = kelvo({"claude", "adopt", "work"});
  EXPECT_EQ(r.err, "kelvo: sign in to the selected Claude account before making it active\n");
  EXPECT_EQ(active(), "home\n");

  // Signed in to another account: refused as well.
  writeFile(profileDir("work") + "/signed-in", "someone@else.example");
  EXPECT_EQ(kelvo({"claude", "adopt", "work"}).err,
            "kelvo: Claude login does not match the account selected in Kelvorin\n");
  EXPECT_EQ(active(), "home\n");

  // The address differs only in letter case: adopted.
  writeFile(profileDir("work") + "/signed-in", "Me@Work.Example");
  auto adopted = kelvo({"claude", "adopt", "work"});
  ASSERT_EQ(adopted.exitCode, 0) << adopted.err;
  EXPECT_EQ(active(), "work\n");
}

TEST_F(ClaudeAccounts, SigningOutWorksWhileTheSignInCheckFails) {
  addProfile("work", "me@work.example");
  writeFile(profileDir("work") + "/signed-in", "me@work.example");
  ASSERT_EQ(kelvo({"claude", "use", "work"}).exitCode, 0);
  writeFile(profileDir("work") + "/signed-in", "someone@else.example");
  EXPECT_EQ(kelvo({"claude", "launch", "-p", "hi"}).err,
            "kelvo: Claude login does not match the account selected in Kelvorin\n");
  clearLog();
  auto r = kelvo({"claude", "launch", "auth", "logout"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(dravlenLog().find("claude auth logout dir="), std::string::npos) << dravlenLog();
  // It takes the exclusive lock: a running session stops it.
  int fd = ::open((state + "/claude-switch.lock").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_SH | LOCK_NB), 0);
  EXPECT_EQ(kelvo({"claude", "launch", "auth", "logout"}).err, "kelvo: " + kBusy + "\n");
  EXPECT_EQ(kelvo({"claude", "launch", "auth", "login"}).err, "kelvo: " + kBusy + "\n");
  ::close(fd);
}

TEST_F(ClaudeAccounts, EqualEffectiveConfigurationsNeedNoReview) {
  addProfile("work", "me@work.example", "office\nroute=all\n# written by hand\n");
  auto r = kelvo({"claude", "use", "work", "--", "-p", "hi"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string calls = dravlenLog();
  EXPECT_EQ(calls.find("app "), std::string::npos) << calls;
  // Claude Code ran through Dravlen under a copy of the running configuration.
  EXPECT_NE(calls.find("under office route=all \nclaude -p hi dir=" + profileDir("work")), std::string::npos) << calls;
  EXPECT_EQ(active(), "work\n");

  // Dravlen now runs something else: the launcher refuses to start.
  writeFile(installed, "office\nroute=none\n");
  EXPECT_EQ(kelvo({"claude", "launch"}).err,
            "kelvo: Dravlen does not match the selected Claude account; switch accounts in Kelvorin\n");
}

TEST_F(ClaudeAccounts, ADifferentConfigurationIsReviewedAndWaitedFor) {
  addProfile("home", "me@example.com");
  ASSERT_EQ(kelvo({"claude", "use", "home"}).exitCode, 0);
  addProfile("other", "o@example.com", "lab\nroute=all\n");
  addProfile("strict", "me@work.example", "office\nroute=none\n");

  // Another firewall anchor is refused before any review.
  clearLog();
  EXPECT_EQ(kelvo({"claude", "use", "other"}).err, "kelvo: profile cannot change the active Dravlen firewall anchor\n");
  EXPECT_EQ(dravlenLog().find("app "), std::string::npos);

  // Dravlen is not protecting: nothing to review against.
  writeFile(home.file("status"), "mode=off\nverdict=unprotected\n");
  EXPECT_EQ(kelvo({"claude", "use", "strict"}).err,
            "kelvo: turn on the current Dravlen profile before switching to a different configuration\n");
  writeFile(home.file("status"), kProtected);

  // The user does not apply the reviewed configuration in time.
  env.push_back("KELVO_CLAUDE_CONFIRM_SECONDS=0");
  clearLog();
  auto r = kelvo({"claude", "use", "strict"});
  EXPECT_EQ(r.err,
            "Review the profile in Dravlen and choose Apply and Turn On.\n"
            "kelvo: the selected Dravlen configuration was not confirmed; Claude was not launched\n");
  EXPECT_EQ(active(), "home\n");
  const std::string calls = dravlenLog();
  EXPECT_NE(calls.find("app --review-profile"), std::string::npos) << calls;
  EXPECT_NE(calls.find("open -a " + kFixtures + "/Dravlen.app"), std::string::npos) << calls;
  EXPECT_EQ(calls.find("claude "), std::string::npos) << calls;
  EXPECT_EQ(contents(installed), "office\nroute=all\n");
  // No staged copy is left in the temporary folder.
  for (const auto& e : fs::directory_iterator(home.file("tmp"))) ADD_FAILURE() << e.path();

  // Applied in the app: the switch goes on and Claude Code runs under it.
  env.back() = "KELVO_CLAUDE_CONFIRM_SECONDS=30";
  writeFile(home.file("apply"), "");
  clearLog();
  auto applied = kelvo({"claude", "use", "strict", "--", "-p", "go"});
  ASSERT_EQ(applied.exitCode, 0) << applied.err;
  EXPECT_EQ(contents(installed), "office\nroute=none\n");
  EXPECT_NE(dravlenLog().find("under office route=none \nclaude -p go"), std::string::npos) << dravlenLog();
  EXPECT_EQ(active(), "strict\n");
}

TEST_F(ClaudeAccounts, AMissingClaudeCodeIsInstalledUnderTheGate) {
  addProfile("work", "me@work.example", "office\nroute=all\n");
  const std::string claude = base::readFile(fakeBin + "/claude");
  fs::remove(fakeBin + "/claude");
  // Homebrew's install puts Claude Code on PATH.
  writeFile(fakeBin + "/brew",
            "#!/bin/sh\necho \"brew $*\" >> " + log + "\ncat > " + fakeBin + "/claude <<'EOF'\n" + claude +
                "EOF\nchmod 755 " + fakeBin + "/claude\n",
            0755);
  auto r = kelvo({"claude", "use", "work"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string calls = dravlenLog();
  EXPECT_NE(calls.find("dravlen run -- " + fakeBin + "/brew install --cask claude-code\nunder office route=all \nbrew "
                                                     "install --cask claude-code"),
            std::string::npos)
      << calls;
}

TEST_F(ClaudeAccounts, CopyConfigSendsTheChosenParts) {
  addProfile("home", "me@example.com");
  addProfile("work", "me@work.example");
  writeFile(profileDir("home") + "/rules/style.md", "tabs\n");
  writeFile(profileDir("home") + "/skills/review/SKILL.md", "review\n");
  writeFile(profileDir("home") + "/agents/helper.md", "helper\n");
  writeFile(profileDir("work") + "/skills/review/SKILL.md", "mine\n");
  auto r = kelvo({"claude", "copy-config", "home", "work", "--only", "rules,skills"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Copied 1, already there 0.\nkept skills/review/SKILL.md (the account has its own version)\n");
  EXPECT_EQ(contents(profileDir("work") + "/rules/style.md"), "tabs\n");
  EXPECT_FALSE(fs::exists(profileDir("work") + "/agents/helper.md"));
  // Names that would lead out of the profiles are no profiles.
  EXPECT_EQ(kelvo({"claude", "copy-config", "../home", "work"}).err,
            "kelvo: choose another account or the old Claude Code installation to copy from\n");
  EXPECT_EQ(kelvo({"claude", "copy-config", "home", "../work"}).err, "kelvo: Claude profile not found\n");
  EXPECT_EQ(kelvo({"claude", "copy-config", "home", ".."}).exitCode, 1);
  auto all = kelvo({"claude", "copy-config", "home", "work", "--all"});
  ASSERT_EQ(all.exitCode, 0) << all.err;
  EXPECT_EQ(contents(profileDir("work") + "/agents/helper.md"), "helper\n");
}

TEST_F(ClaudeAccounts, ReinstallIsCancelledByAnyOtherAnswer) {
  writeFile(home.file(".claude/projects/p/s.jsonl"), "{}\n");
  for (const std::string answer : {"", "yes\n", "reinstall\n", "REINSTALL please\n"}) {
    auto r = kelvo({"claude", "reinstall"}, answer);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("Type REINSTALL to continue:\nkelvo: Claude reinstall cancelled\n"), std::string::npos)
        << r.err;
  }
  EXPECT_FALSE(fs::exists(state + "/claude-recovery"));
  EXPECT_TRUE(fs::exists(home.file(".claude/projects/p/s.jsonl")));
}

// npm's Claude Code: a link into its package, removed and put back by a
// stand-in npm.
TEST_F(ClaudeAccounts, ReinstallSavesSessionsAndRestoreBringsThemBack) {
  const std::string pkg = home.file("npm/lib/node_modules/@anthropic-ai/claude-code/cli.js");
  writeFile(pkg, base::readFile(fakeBin + "/claude"), 0755);
  fs::remove(fakeBin + "/claude");
  fs::create_symlink(pkg, fakeBin + "/claude");
  writeFile(fakeBin + "/npm",
            "#!/bin/sh\necho \"npm $*\" >> " + log + "\ncase \"$1\" in\nuninstall) rm -f " + fakeBin +
                "/claude ;;\ninstall) ln -s " + pkg + " " + fakeBin + "/claude ;;\nesac\n",
            0755);
  writeFile(home.file(".claude/projects/-repo/one.jsonl"), "{\"n\":1}\n");
  writeFile(home.file(".claude/projects/-repo/two.jsonl"), "{\"n\":2}\n");
  writeFile(home.file(".claude/settings.json"), "{}\n");
  writeFile(home.file(".claude.json"), R"({"mcpServers": {"docs": {"command": "docs-mcp"}}, "numStartups": 3})");

  auto r = kelvo({"claude", "reinstall"}, "REINSTALL\n");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("Saved 2 session files in " + state + "/claude-recovery/reset-"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Claude Code was reinstalled."), std::string::npos) << r.err;
  const std::string calls = dravlenLog();
  // Under the gate of the running configuration.
  EXPECT_NE(calls.find("npm uninstall -g @anthropic-ai/claude-code\n"), std::string::npos) << calls;
  EXPECT_NE(calls.find("dravlen run -- " + fakeBin + "/npm install -g @anthropic-ai/claude-code"), std::string::npos)
      << calls;
  EXPECT_TRUE(fs::is_symlink(fakeBin + "/claude"));
  EXPECT_FALSE(fs::exists(home.file(".claude")));
  EXPECT_TRUE(base::parseJSON(base::readFile(home.file(".claude.json")))["mcpServers"].contains("docs"));

  // Back into a profile: an identical file is skipped, a differing one stops.
  addProfile("work", "me@work.example");
  const std::string projects = profileDir("work") + "/projects";
  writeFile(projects + "/-repo/one.jsonl", "{\"n\":1}\n");
  auto restored = kelvo({"claude", "restore", "work"});
  ASSERT_EQ(restored.exitCode, 0) << restored.err;
  EXPECT_EQ(restored.out, "Restored 1 session files to " + projects +
                              ". Run /resume from the original project directory.\n");
  EXPECT_EQ(contents(projects + "/-repo/two.jsonl"), "{\"n\":2}\n");
  writeFile(projects + "/-repo/two.jsonl", "{\"n\":22}\n");
  EXPECT_EQ(kelvo({"claude", "restore", "work"}).err,
            "kelvo: existing session differs: " + projects + "/-repo/two.jsonl\n");
}

// The real Claude Code in an account: started with the profile's folder and
// without the caller's credentials, its model traffic through the profile's
// proxy integration to a stand-in model server.
TEST_F(ClaudeAccounts, UseStartsRealClaudeCodeInTheProfile) {
  if (peers::nodePath().empty()) GTEST_FAIL() << peers::missingPeersText();
  const std::string real = std::string(KELVO_FIXTURES) + "/../node_modules/.bin/claude";
  if (!base::fileExists(real)) GTEST_FAIL() << real << " missing: " << peers::missingPeersText();
  fs::remove(fakeBin + "/claude");
  fs::create_symlink(fs::canonical(real), fakeBin + "/claude");
  peers::NodeServer model(std::string(KELVO_FIXTURES) + "/fake_anthropic.mjs", {"--agent"}, home.file("model.log"));

  // The daemon's proxy goes to the stand-in, and Claude Code is switched on.
  net::HttpClient http(60s);
  auto call = [&](const std::string& method, const std::string& path, const std::string& body) {
    net::ClientRequest req;
    req.method = method;
    req.url = "http://" + addr + path;
    req.headers.set("Authorization", "Bearer " + std::string(base::trimSpace(base::readFile(state + "/admin.token"))));
    req.body = body;
    return http.send(req, base::Context::background());
  };
  Json settings = base::parseJSON(call("GET", "/api/settings", "").body);
  settings["upstream"] = model.url("");
  settings["integrations"] = Json::object({{"claude", true}});
  ASSERT_EQ(call("PUT", "/api/settings", base::encodeJSON(settings)).status, 200);

  addProfile("work", "work@example.com");
  // Signed in to the account, as Claude Code keeps it where there is no
  // Keychain.
  writeFile(profileDir("work") + "/.credentials.json",
            R"({"claudeAiOauth": {"accessToken": "sk-ant-oat01-profile", "refreshToken": "sk-ant-ort01-profile",
               "expiresAt": 4102444800000, "scopes": ["user:inference", "user:profile"], "subscriptionType": "max"}})");
  writeFile(profileDir("work") + "/.claude.json",
            R"({"oauthAccount": {"emailAddress": "Work@Example.com", "accountUuid": "u1", "organizationUuid": "o1"}})");

  std::vector<std::string> callerEnv = env;
  for (const char* v : {"ANTHROPIC_API_KEY=sk-ant-caller", "ANTHROPIC_AUTH_TOKEN=caller-token",
                        "CLAUDE_CODE_OAUTH_TOKEN=sk-ant-oat01-caller", "CLAUDE_CODE_USE_BEDROCK=1",
                        "DISABLE_AUTOUPDATER=1", "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1", "DISABLE_TELEMETRY=1",
                        "DISABLE_ERROR_REPORTING=1", "LANG=C.UTF-8"}) {
    callerEnv.push_back(v);
  }
  const std::string dump = home.file("claude-env.txt");
  // In a project folder of its own, as a user starts it.
  base::ProcessSpec spec;
  spec.path = kelvoBinary();
  spec.args = {"claude", "use", "work", "--", "-p", "--allowedTools", "Bash", "--", "Please run `env > " + dump + "`"};
  spec.env = callerEnv;
  spec.dir = home.file("repo");
  spec.timeout = 120s;
  fs::create_directories(spec.dir);
  auto r = base::runProcess(spec);
  ASSERT_EQ(r.exitCode, 0) << r.err << r.out;
  EXPECT_NE(r.err.find("Claude profile work (work@example.com)."), std::string::npos) << r.err;

  const std::string seen = contents(dump);
  ASSERT_FALSE(seen.empty()) << r.out << r.err;
  EXPECT_NE(seen.find("CLAUDE_CONFIG_DIR=" + profileDir("work") + "\n"), std::string::npos) << seen;
  for (const char* gone : {"ANTHROPIC_API_KEY=", "ANTHROPIC_AUTH_TOKEN=", "CLAUDE_CODE_OAUTH_TOKEN=",
                           "CLAUDE_CODE_USE_BEDROCK="}) {
    EXPECT_EQ(seen.find(std::string("\n") + gone), std::string::npos) << gone;
  }
  // The model requests carried the profile's own sign-in, through our proxy.
  net::ClientRequest asked;
  asked.method = "GET";
  asked.url = model.url("/__received");
  const Json received = base::parseJSON(http.send(asked, base::Context::background()).body);
  bool profileToken = false;
  for (const Json& req : received) {
    if (req.value("url", "").starts_with("/v1/messages")) {
      profileToken = profileToken || req["headers"].value("authorization", "") == "Bearer sk-ant-oat01-profile";
      EXPECT_EQ(req["headers"].value("authorization", "").find("caller"), std::string::npos);
    }
  }
  EXPECT_TRUE(profileToken) << received.dump();
  EXPECT_NE(base::readFile(state + "/audit.jsonl").find("\"kind\":\"proxy\""), std::string::npos);
  EXPECT_EQ(active(), "work\n");
}

}  // namespace
}  // namespace kelvo::e2e
