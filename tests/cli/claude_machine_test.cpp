// The upkeep around Claude Code profiles, against a home, a state folder and
// substitute outside programs (Dravlen's tool, pgrep, security, brew, npm)
// in a temporary directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "cli/claude.h"
#include "testutil/testutil.h"

namespace kelvo::cli {
namespace {

using testutil::errorOf;
namespace fs = std::filesystem;

// The code under test starts these files by path, so they need the interpreter line and the
// execute bits. The function returns void because ASSERT_EQ leaves it with a plain return.
void writeScript(const std::string& path, const std::string& body) {
  testutil::writeFile(path, "#!/bin/sh\n" + body);
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
}

std::string contentOf(const std::string& path) { return base::tryReadFile(path).value_or("<missing>"); }

bool existsNoFollow(const std::string& path) {
  struct stat st {};
  // lstat looks at the entry itself, so a link whose target is gone still counts as existing. Any
  // failure of the call counts as absent.
  return ::lstat(path.c_str(), &st) == 0;
}

// Every entry under dir, links not followed: relative path -> content,
// "<dir>" or "-> target".
std::map<std::string, std::string> treeOf(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  // A folder that cannot be opened sets ec and gives an empty map instead of an exception, so an
  // empty result can also mean that dir does not exist.
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string rel = it->path().lexically_relative(dir).string();
    // The link test has to come first: is_directory follows links, and a linked folder would
    // otherwise be recorded as "<dir>".
    if (it->is_symlink()) out[rel] = "-> " + fs::read_symlink(it->path()).string();
    else if (it->is_directory()) out[rel] = "<dir>";
    else out[rel] = contentOf(it->path().string());
  }
  return out;
}

std::vector<std::string> linesOf(const std::string& path) {
  auto text = base::tryReadFile(path);
  if (!text) return {};
  std::vector<std::string> out = base::split(*text, '\n');
  // Splitting "a\nb\n" leaves an empty piece after the last line break; without it the result is
  // just a and b.
  if (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

class ClaudeMachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::makeDirs(home());
    host_.home = home();
    host_.stateDir = dir_.file("state");
    // Nothing exists at these two paths, so a test that installs no substitutes cannot start a
    // real tool of the machine it runs on.
    host_.dravlen.program = dir_.file("no-dravlen");
    host_.pgrep = dir_.file("no-pgrep");
  }

  std::string home() const { return dir_.file("home"); }
  std::string homeFile(const std::string& rel) const { return home() + "/" + rel; }

  testutil::TempDir dir_;
  ClaudeHost host_;
};

// ---- The shell function.

std::string shBlock(const std::string& launcher) {
  // The launcher is passed in already quoted. unalias stands before the function because a shell
  // expands an alias named claude while reading the definition, and "|| true" keeps a missing
  // alias from counting as a failure. The block opens with a line break so that it can follow a
  // file whose last line is unfinished.
  return "\n# Kelvorin Claude profile\nunalias claude 2>/dev/null || true\nclaude() {\n    " + launcher +
         " claude launch \"$@\"\n}\n";
}

std::string fishBlock(const std::string& launcher) {
  // In fish, $argv expands to one word for each argument, so arguments with blanks stay whole
  // without quotes.
  return "\n# Kelvorin Claude profile\nfunction claude\n    " + launcher + " claude launch $argv\nend\n";
}

TEST(ClaudeMachineShellBlock, QuotesTheLauncherForEachShell) {
  struct Case {
    std::string launcher, sh, fish;
  };
  const Case cases[] = {
      {"/Users/ann/Library/Application Support/Kelvorin/bin/kelvo",
       shBlock("'/Users/ann/Library/Application Support/Kelvorin/bin/kelvo'"),
       fishBlock("'/Users/ann/Library/Application Support/Kelvorin/bin/kelvo'")},
      {"/Users/o'neil/kelvo", shBlock("'/Users/o'\"'\"'neil/kelvo'"), fishBlock("'/Users/o\\'neil/kelvo'")},
      {"/tmp/a\\b/$HOME/kelvo", shBlock("'/tmp/a\\b/$HOME/kelvo'"), fishBlock("'/tmp/a\\\\b/$HOME/kelvo'")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shClaudeBlock(c.launcher), c.sh) << c.launcher;
    EXPECT_EQ(fishClaudeBlock(c.launcher), c.fish) << c.launcher;
  }
}

// The sh block really runs the launcher, quote and all, with the arguments
// as given.
TEST_F(ClaudeMachineTest, ShBlockRunsTheLauncherWithItsArguments) {
  // The blank and the quote in the folder name make the call fail unless the block quotes the
  // launcher correctly.
  std::string folder = dir_.file("it's here");
  base::makeDirs(folder);
  std::string launcher = folder + "/kelvo";
  // Brackets show where each argument ends: "a b" has to arrive as [a b], not as [a][b].
  writeScript(launcher, "for a in \"$@\"; do printf '[%s]' \"$a\"; done\n");
  std::string rc = dir_.file("rc");
  testutil::writeFile(rc, shClaudeBlock(launcher));
  std::string out = dir_.file("out");
  // With sh -c, the words after the script become $0 and $1, here the start-up file to read and
  // the file for the output.
  std::string command = "/bin/sh -c '. \"$0\"; claude --resume \"a b\" > \"$1\"' " + rc + " " + out;
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(contentOf(out), "[claude][launch][--resume][a b]");
}

TEST_F(ClaudeMachineTest, InstallForEachShell) {
  const std::string launcher = "/opt/kelvo's/kelvo";
  const std::string sh = shClaudeBlock(launcher);
  const std::string fish = fishClaudeBlock(launcher);
  const std::string hint = "To open the active account in this shell, use kelvo claude launch.\n";
  struct Case {
    // zdotdir and configHome are relative to the test folder; empty means that the setting is
    // absent.
    std::string name, shell, zdotdir, configHome;
    std::map<std::string, std::string> before;  // relative to the test folder
    std::map<std::string, std::string> after;   // every file under the folder
    std::string stderrText;
  };
  // bash gets the block in .bashrc and in one login file. As bash reads only the first login file
  // it finds, .bash_login is chosen over .profile, and .bash_profile is created when there is
  // none. An empty SHELL is handled like zsh. tcsh gets the hint on stderr and no file is touched.
  // A marker line already in the file is enough to leave it unchanged.
  const Case cases[] = {
      {"zsh", "/bin/zsh", "", "", {}, {{"home/.zshrc", sh}}, ""},
      {"no SHELL", "", "", "", {{"home/.zshrc", "export A=1"}}, {{"home/.zshrc", "export A=1" + sh}}, ""},
      {"ZDOTDIR", "/usr/local/bin/zsh", "zd", "", {{"zd/.keep", ""}}, {{"zd/.keep", ""}, {"zd/.zshrc", sh}}, ""},
      {"bash with only .profile",
       "/bin/bash",
       "",
       "",
       {{"home/.profile", "export A=1\n"}},
       {{"home/.bashrc", sh}, {"home/.profile", "export A=1\n" + sh}},
       ""},
      {"bash with nothing", "/bin/bash", "", "", {}, {{"home/.bashrc", sh}, {"home/.bash_profile", sh}}, ""},
      {"bash login before profile",
       "/bin/bash",
       "",
       "",
       {{"home/.bash_login", "L\n"}, {"home/.profile", "P\n"}},
       {{"home/.bashrc", sh}, {"home/.bash_login", "L\n" + sh}, {"home/.profile", "P\n"}},
       ""},
      {"block there already",
       "/bin/zsh",
       "",
       "",
       {{"home/.zshrc", "a\n# Kelvorin Claude profile\nb\n"}},
       {{"home/.zshrc", "a\n# Kelvorin Claude profile\nb\n"}},
       ""},
      {"fish", "/usr/bin/fish", "", "xdg", {}, {{"xdg/fish/conf.d/kelvorin-claude.fish", fish}}, ""},
      {"fish without XDG", "/usr/bin/fish", "", "", {}, {{"home/.config/fish/conf.d/kelvorin-claude.fish", fish}}, ""},
      {"tcsh", "/usr/bin/tcsh", "", "", {{"home/.zshrc", "z\n"}}, {{"home/.zshrc", "z\n"}}, hint},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a folder of its own, because after lists every file in it and leftovers of
    // an earlier case would not match.
    testutil::TempDir t;
    std::string h = t.file("home");
    base::makeDirs(h);
    for (const auto& [rel, text] : c.before) {
      base::makeDirs(fs::path(t.file(rel)).parent_path().string());
      testutil::writeFile(t.file(rel), text);
    }
    std::string zd = c.zdotdir.empty() ? "" : t.file(c.zdotdir);
    std::string xdg = c.configHome.empty() ? "" : t.file(c.configHome);
    for (int run = 0; run < 2; ++run) {  // the second run changes nothing
      // Captured separately for each run, so the tcsh hint is expected both times, although no
      // file changes.
      testing::internal::CaptureStderr();
      std::string err = errorOf([&] { installClaudeShellFor(h, c.shell, zd, xdg, launcher); });
      EXPECT_EQ(testing::internal::GetCapturedStderr(), c.stderrText);
      EXPECT_EQ(err, "");
      std::map<std::string, std::string> files;
      // Folders are left out here, so after needs to name files only.
      for (const auto& [rel, text] : treeOf(t.path())) {
        if (text != "<dir>") files[rel] = text;
      }
      EXPECT_EQ(files, c.after);
    }
    // Only files the installation created are checked for mode 0600; those listed in before were
    // written by the test itself.
    for (const auto& [rel, text] : c.after) {
      if (!c.before.contains(rel)) {
        EXPECT_EQ(testutil::fileMode(t.file(rel)), 0600) << rel;
      }
    }
    if (c.shell == "/usr/bin/fish") {
      std::string confd = (xdg.empty() ? h + "/.config" : xdg) + "/fish/conf.d";
      EXPECT_EQ(testutil::fileMode(confd), 0700);
    }
  }
}

TEST_F(ClaudeMachineTest, InstallReportsTheFileItCouldNotWrite) {
  std::string zd = dir_.file("missing");
  // The folder named by ZDOTDIR is not created on the way. The message has to give the file, the
  // failed step and the cause.
  EXPECT_EQ(errorOf([&] { installClaudeShellFor(home(), "/bin/zsh", zd, "", "/k"); }),
            "set up the Claude launcher in " + zd + "/.zshrc: open " + zd + "/.zshrc: no such file or directory");
}

TEST_F(ClaudeMachineTest, AppendThroughALinkedStartupFile) {
  // Dotfile managers link the start-up files; the block goes into the file.
  std::string real = dir_.file("dotfiles/zshrc");
  base::makeDirs(dir_.file("dotfiles"));
  testutil::writeFile(real, "setopt x");
  ASSERT_EQ(::symlink(real.c_str(), homeFile(".zshrc").c_str()), 0);
  appendClaudeShellBlock(homeFile(".zshrc"), "\n# Kelvorin Claude profile\nB\n");
  // The second call finds the marker line and adds nothing. The file ended without a line break,
  // so the block's own first one finishes "setopt x".
  appendClaudeShellBlock(homeFile(".zshrc"), "\n# Kelvorin Claude profile\nB\n");
  EXPECT_EQ(contentOf(real), "setopt x\n# Kelvorin Claude profile\nB\n");
}

TEST_F(ClaudeMachineTest, InstallShellNeedsTheInstalledLauncher) {
  // installClaudeShell works from the environment, so all three variables are pinned. Otherwise
  // the ZDOTDIR of whoever runs the tests could move the file out of the test's home.
  testutil::ScopedEnv shell("SHELL", "/bin/zsh");
  testutil::ScopedEnv zdotdir("ZDOTDIR", std::nullopt);
  testutil::ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  std::string launcher = host_.launcher();
  EXPECT_EQ(errorOf([&] { installClaudeShell(host_); }),
            "find installed Kelvorin CLI for the Claude launcher: stat " + launcher +
                ": no such file or directory");
  // The launcher is looked up before anything is written, so a failed installation leaves no
  // start-up file that calls a program that is not there.
  EXPECT_FALSE(existsNoFollow(homeFile(".zshrc")));

  base::makeDirs(host_.stateDir + "/bin");
  writeScript(launcher, "exit 0\n");
  installClaudeShell(host_);
  EXPECT_EQ(contentOf(homeFile(".zshrc")), shClaudeBlock(launcher));
}

// ---- Whether Claude Code runs.

class ClaudeMachineClosed : public ClaudeMachineTest {
 protected:
  // Dravlen's tool printing clients and ending with status; pgrep ending
  // with the statuses for claude and claude.exe. Both note their calls.
  void substitutes(std::optional<std::string> clients, int dravlenStatus, int claudeStatus, int exeStatus) {
    // Both scripts append to the same log, so it shows the order of the calls as well as their
    // arguments.
    std::string log = dir_.file("calls");
    // Without clients, host_.dravlen.program keeps the value it had; a caller that goes through
    // several cases has to reset it first.
    if (clients) {
      host_.dravlen.program = dir_.file("dravlen");
      // The list goes through a file and cat, so tabs and line breaks in it reach the output
      // without any shell quoting.
      testutil::writeFile(dir_.file("clients"), *clients);
      writeScript(host_.dravlen.program, "echo \"dravlen $*\" >> '" + log + "'\n[ \"$1\" = ai-clients ] || exit 9\n" +
                                             "cat '" + dir_.file("clients") + "'\nexit " +
                                             std::to_string(dravlenStatus) + "\n");
    }
    host_.pgrep = dir_.file("pgrep");
    // Called with anything but -x and one of the two names, the script ends with 9, which the code
    // under test has to report as a failed check.
    writeScript(host_.pgrep, "echo \"pgrep $*\" >> '" + log + "'\n[ \"$1\" = -x ] || exit 9\ncase \"$2\" in\n" +
                                 "claude) exit " + std::to_string(claudeStatus) + ";;\nclaude.exe) exit " +
                                 std::to_string(exeStatus) + ";;\nesac\nexit 9\n");
  }
};

TEST_F(ClaudeMachineClosed, ChecksDravlenThenPgrep) {
  const std::vector<std::string> both = {"pgrep -x claude", "pgrep -x claude.exe"};
  const std::vector<std::string> withDravlen = {"dravlen ai-clients", "pgrep -x claude", "pgrep -x claude.exe"};
  struct Case {
    std::string name;
    std::optional<std::string> clients;  // nullopt: Dravlen is not installed
    int dravlenStatus, claudeStatus, exeStatus;
    std::string error;
    std::vector<std::string> calls;
  };
  // pgrep ends with 0 when a process matches, 1 when none does and a higher number on an error, so
  // the switch may go on only after 1 for both names. Dravlen's list is compared by whole words
  // and without regard to case: claude-code and not-claude do not count, CLAUDE.EXE does. A
  // failing Dravlen is an error whatever it printed. The first hit or failure ends the check,
  // which is why some call lists are shorter.
  const Case cases[] = {
      {"nothing runs, no Dravlen", std::nullopt, 0, 1, 1, "", both},
      {"nothing runs", "codex\nclaude-code\nnot-claude\n", 0, 1, 1, "", withDravlen},
      {"Dravlen sees claude", "codex claude\n", 0, 1, 1, "Claude is running; close Claude Code and retry the switch",
       {"dravlen ai-clients"}},
      {"Dravlen sees CLAUDE.EXE", "codex\tCLAUDE.EXE\n", 0, 1, 1,
       "Claude is running; close Claude Code and retry the switch", {"dravlen ai-clients"}},
      {"Dravlen fails", "claude", 3, 1, 1, "could not check running Claude clients: exit status 3",
       {"dravlen ai-clients"}},
      {"pgrep finds claude", std::nullopt, 0, 0, 1, "Claude Code is still running; close it and retry",
       {"pgrep -x claude"}},
      {"pgrep finds claude.exe", "", 0, 1, 0, "Claude Code is still running; close it and retry", withDravlen},
      {"pgrep fails", std::nullopt, 0, 2, 1, "could not verify that Claude Code is closed", {"pgrep -x claude"}},
      {"pgrep fails on the second name", std::nullopt, 0, 1, 3, "could not verify that Claude Code is closed", both},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(dir_.file("calls").c_str());
    // A case without Dravlen would otherwise run the script left by the case before it.
    host_.dravlen.program = dir_.file("no-dravlen");
    substitutes(c.clients, c.dravlenStatus, c.claudeStatus, c.exeStatus);
    EXPECT_EQ(errorOf([&] { requireClaudeClosed(host_); }), c.error);
    EXPECT_EQ(linesOf(dir_.file("calls")), c.calls);
  }
}

TEST_F(ClaudeMachineClosed, MissingPgrepIsNoAnswer) {
  // A pgrep that cannot be started must not pass for one that found no process.
  host_.pgrep = dir_.file("nowhere/pgrep");
  EXPECT_EQ(errorOf([&] { requireClaudeClosed(host_); }), "could not verify that Claude Code is closed");
}

// ---- A profile's cache.

TEST_F(ClaudeMachineTest, CacheSetAsideReplacingThePreviousOne) {
  std::string profile = dir_.file("profiles/work");
  std::string config = profile + "/config";
  base::makeDirs(config + "/cache/sub");
  testutil::writeFile(config + "/cache/sub/new", "new");
  base::makeDirs(profile + "/cache-previous");
  testutil::writeFile(profile + "/cache-previous/old", "old");

  cleanClaudeCache(config);
  EXPECT_FALSE(existsNoFollow(config + "/cache"));
  // The whole tree is compared: the old file is gone and not merged with the new cache, so one
  // previous cache is kept at a time.
  EXPECT_EQ(treeOf(profile + "/cache-previous"), (std::map<std::string, std::string>{{"sub", "<dir>"}, {"sub/new", "new"}}));

  // Nothing to set aside: the previous one stays.
  cleanClaudeCache(config);
  EXPECT_EQ(contentOf(profile + "/cache-previous/sub/new"), "new");
}

TEST_F(ClaudeMachineTest, CacheThatIsNoDirectory) {
  std::string config = dir_.file("p/config");
  base::makeDirs(config);
  testutil::writeFile(config + "/cache", "x");
  // Anything but a directory at this path is refused before it is moved, and the file stays as it
  // was.
  EXPECT_EQ(errorOf([&] { cleanClaudeCache(config); }), "Claude cache is not a directory");
  EXPECT_EQ(contentOf(config + "/cache"), "x");
}

TEST_F(ClaudeMachineTest, PreviousCacheLinkedElsewhereIsNotEmptied) {
  std::string config = dir_.file("p/config");
  base::makeDirs(config + "/cache");
  base::makeDirs(dir_.file("elsewhere"));
  testutil::writeFile(dir_.file("elsewhere/keep"), "k");
  // Making room for the new cache has to remove this link and not what lies behind it.
  ASSERT_EQ(::symlink(dir_.file("elsewhere").c_str(), dir_.file("p/cache-previous").c_str()), 0);
  cleanClaudeCache(config);
  EXPECT_EQ(contentOf(dir_.file("elsewhere/keep")), "k");
  struct stat st {};
  // lstat shows whether the link itself was replaced: a real directory, the cache just set aside,
  // now stands in its place.
  ASSERT_EQ(::lstat(dir_.file("p/cache-previous").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

// ---- Retiring the global data and sign-in.

class ClaudeMachineRetire : public ClaudeMachineTest {
 protected:
  void SetUp() override {
    // The base class has to run first, since it fills host_. An empty security program selects the
    // keychain kept in files, which lies under XDG_CONFIG_HOME.
    ClaudeMachineTest::SetUp();
    host_.security = "";
    xdg_.emplace("XDG_CONFIG_HOME", dir_.file("xdg"));
  }

  std::string keychainItem() const { return dir_.file("xdg/kelvorin/keychain/Claude Code-credentials"); }

  // The recovery folder's entries.
  std::vector<std::string> recovery() const {
    // A recovery folder that does not exist gives an empty list. Directory order is unspecified,
    // so the entries can be compared directly only when there is a single one.
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(host_.recoveryDir(), ec), end; !ec && it != end; it.increment(ec)) {
      out.push_back(it->path().filename().string());
    }
    return out;
  }

  // Optional, so that SetUp can build it once the folder is known. It lives as long as the
  // fixture, which keeps the variable set for the whole test, and is destroyed before dir_.
  std::optional<testutil::ScopedEnv> xdg_;
};

TEST_F(ClaudeMachineRetire, MovesWhatExistsIntoOneFolderAndKeepsMCPServers) {
  testutil::writeFile(homeFile(".claude.json"),
                      R"({"mcpServers":{"docs":{"command":"docs-server","args":["--x"]}},"oauthAccount":{"emailAddress":"a@b.c"},"numStartups":4})");
  base::makeDirs(homeFile(".claude/projects/p"));
  testutil::writeFile(homeFile(".claude/projects/p/s.jsonl"), "{}\n");
  testutil::writeFile(homeFile(".claude/CLAUDE.md"), "be brief");
  base::makeDirs(homeFile("Library/Application Support/Claude"));
  testutil::writeFile(homeFile("Library/Application Support/Claude/config.json"), "{}");
  base::makeDirs(keychainItem());
  testutil::writeFile(keychainItem() + "/ann", "secret");
  // A second keychain item beside Claude Code's shows that the removal goes by name and does not
  // clear the whole keychain.
  base::makeDirs(dir_.file("xdg/kelvorin/keychain/Kelvorin"));
  testutil::writeFile(dir_.file("xdg/kelvorin/keychain/Kelvorin/vault"), "key");

  retireGlobalClaudeData(host_);

  auto config = base::parseJSON(contentOf(homeFile(".claude.json")));
  // The file stays in the home folder, reduced to its mcpServers; the account and the start
  // counter are dropped.
  EXPECT_EQ(config, base::parseJSON(R"({"mcpServers":{"docs":{"command":"docs-server","args":["--x"]}}})"));
  EXPECT_FALSE(existsNoFollow(homeFile(".claude")));
  EXPECT_FALSE(existsNoFollow(homeFile("Library/Application Support/Claude")));

  auto entries = recovery();
  ASSERT_EQ(entries.size(), 1u);
  // Only the prefix of the folder name is fixed here; the rest may differ between runs.
  EXPECT_TRUE(entries[0].starts_with("global-")) << entries[0];
  std::string global = host_.recoveryDir() + "/" + entries[0];
  EXPECT_EQ(testutil::fileMode(host_.recoveryDir()), 0700);
  EXPECT_EQ(testutil::fileMode(global), 0700);
  // Comparing the whole tree also proves what is not there: neither the previous .claude.json nor
  // the sign-in is copied into the recovery folder.
  EXPECT_EQ(treeOf(global), (std::map<std::string, std::string>{
                                {"desktop-data", "<dir>"},
                                {"desktop-data/config.json", "{}"},
                                {"legacy-claude", "<dir>"},
                                {"legacy-claude/CLAUDE.md", "be brief"},
                                {"legacy-claude/projects", "<dir>"},
                                {"legacy-claude/projects/p", "<dir>"},
                                {"legacy-claude/projects/p/s.jsonl", "{}\n"},
                            }));

  // Claude Code's sign-in is gone; kelvo's own key stays.
  EXPECT_FALSE(existsNoFollow(keychainItem()));
  EXPECT_EQ(contentOf(dir_.file("xdg/kelvorin/keychain/Kelvorin/vault")), "key");
}

TEST_F(ClaudeMachineRetire, NothingToMoveMakesNoFolder) {
  retireGlobalClaudeData(host_);
  // The recovery folder is created only once there is something to put in it.
  EXPECT_FALSE(existsNoFollow(host_.recoveryDir()));
}

TEST_F(ClaudeMachineRetire, LinkedClaudeFolderIsMovedNotFollowed) {
  base::makeDirs(dir_.file("dotfiles/claude"));
  testutil::writeFile(dir_.file("dotfiles/claude/CLAUDE.md"), "mine");
  ASSERT_EQ(::symlink(dir_.file("dotfiles/claude").c_str(), homeFile(".claude").c_str()), 0);
  base::makeDirs(homeFile("Library/Caches/Claude"));

  retireGlobalClaudeData(host_);

  auto entries = recovery();
  ASSERT_EQ(entries.size(), 1u);
  std::string global = host_.recoveryDir() + "/" + entries[0];
  // The link moves as a link and still names the same absolute target, whose content stays where
  // it was. An empty cache folder is moved too.
  EXPECT_EQ(treeOf(global), (std::map<std::string, std::string>{{"desktop-cache", "<dir>"},
                                                                 {"legacy-claude", "-> " + dir_.file("dotfiles/claude")}}));
  EXPECT_EQ(contentOf(dir_.file("dotfiles/claude/CLAUDE.md")), "mine");
}

TEST_F(ClaudeMachineRetire, BrokenGlobalConfigStopsBeforeMoving) {
  testutil::writeFile(homeFile(".claude.json"), "{not json");
  base::makeDirs(homeFile(".claude"));
  std::string err = errorOf([&] { retireGlobalClaudeData(host_); });
  // Only the start is compared, as the rest is the parser's own text. The configuration is read
  // before the first move, so a failure here leaves the home folder whole and no recovery folder
  // behind.
  EXPECT_TRUE(err.starts_with("read MCP servers from ~/.claude.json: ")) << err;
  EXPECT_TRUE(existsNoFollow(homeFile(".claude")));
  EXPECT_FALSE(existsNoFollow(host_.recoveryDir()));
}

TEST_F(ClaudeMachineRetire, KeychainThroughTheSecurityTool) {
  struct Case {
    std::string name;
    int findStatus, deleteStatus;
    std::string error;
    std::vector<std::string> calls;
  };
  const std::string find = "find-generic-password -s Claude Code-credentials";
  const std::string del = "delete-generic-password -s Claude Code-credentials";
  // The security tool ends with 44 when the item does not exist, which counts as done without a
  // removal. Status 2 from the lookup is an error and stops before the removal is tried.
  const Case cases[] = {
      {"no item", 44, 0, "", {find}},
      {"item removed", 0, 0, "", {find, del}},
      {"lookup fails", 2, 0, "check the default Claude Code Keychain entry: exit status 2", {find}},
      {"removal fails", 0, 1, "remove the default Claude Code Keychain entry: exit status 1", {find, del}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string log = dir_.file("calls");
    ::unlink(log.c_str());
    host_.security = dir_.file("security");
    // "$*" joins the arguments with blanks, so the log shows their order and text but not where
    // one ends.
    writeScript(host_.security, "echo \"$*\" >> '" + log + "'\ncase \"$1\" in\nfind-generic-password) exit " +
                                    std::to_string(c.findStatus) + ";;\ndelete-generic-password) exit " +
                                    std::to_string(c.deleteStatus) + ";;\nesac\nexit 9\n");
    EXPECT_EQ(errorOf([&] { retireGlobalClaudeLogin(host_); }), c.error);
    EXPECT_EQ(linesOf(log), c.calls);
  }
}

TEST_F(ClaudeMachineRetire, LocalKeychainWithoutTheItem) {
  EXPECT_EQ(errorOf([&] { retireGlobalClaudeLogin(host_); }), "");
  // With a plain file in place of the config folder, the lookup fails with "not a directory"
  // instead of "no such file". Only a missing item may be passed over; this failure has to be
  // reported.
  testutil::writeFile(dir_.file("xdg-file"), "");
  testutil::ScopedEnv blocked("XDG_CONFIG_HOME", dir_.file("xdg-file"));
  EXPECT_EQ(errorOf([&] { retireGlobalClaudeLogin(host_); }),
            "check the default Claude Code Keychain entry: lstat " + dir_.file("xdg-file") +
                "/kelvorin/keychain/Claude Code-credentials: not a directory");
}

// ---- Installations a reinstall removes.

class ClaudeMachineInstalls : public ClaudeMachineTest {
 protected:
  // A folder on the search path.
  std::string bin(const std::string& name) {
    std::string d = dir_.file(name);
    base::makeDirs(d);
    return d;
  }

  void link(const std::string& target, const std::string& at) {
    base::makeDirs(fs::path(at).parent_path().string());
    // The target is stored as given, so a relative one counts from the folder of the link, not
    // from the test's working directory.
    ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at;
  }

  // An npm installation of Claude Code under prefix, linked from prefix/bin.
  std::string npmInstall(const std::string& prefix, bool withNpm) {
    // Follows npm's global layout: the package lies under lib/node_modules and the command in bin
    // is a relative link into it. The link's target is what marks the installation as npm's, so an
    // empty cli.js will do.
    std::string cli = prefix + "/lib/node_modules/@anthropic-ai/claude-code/cli.js";
    base::makeDirs(fs::path(cli).parent_path().string());
    testutil::writeFile(cli, "");
    link("../lib/node_modules/@anthropic-ai/claude-code/cli.js", prefix + "/bin/claude");
    if (withNpm) writeScript(prefix + "/bin/npm", "exit 0\n");
    return prefix + "/bin";
  }

  // The moves expected whether or not these paths exist; the npm and Homebrew tests create none of
  // them. The order counts, because the lists are compared entry by entry.
  std::vector<std::pair<std::string, std::string>> standardMoves() const {
    return {
        {homeFile(".local/bin/claude"), "claude-native-bin"},
        {homeFile(".local/share/claude"), "claude-native-versions"},
        {homeFile("Applications/Claude.app"), "Claude-user.app"},
        {homeFile("Library/Application Support/Claude"), "Claude-Desktop-data"},
        {homeFile(".claude"), "legacy-claude"},
    };
  }

  HostCommand npmUninstall(const std::string& binDir, const std::string& path) const {
    // npm starts node through PATH, so its own folder goes in front to pick the node that belongs
    // to it. The caller's PATH follows unchanged, repeated entries included.
    return HostCommand{binDir + "/npm", {"uninstall", "-g", "@anthropic-ai/claude-code"}, {"PATH=" + binDir + ":" + path}};
  }
};

TEST_F(ClaudeMachineInstalls, NpmInstallationsOnPathAndUnderNvm) {
  std::string global = npmInstall(dir_.file("npm-global"), true);
  // This one is not on PATH; it can only be found by looking through nvm's versions in the home
  // folder.
  std::string nvm = npmInstall(homeFile(".nvm/versions/node/v20.11.0"), true);
  std::string empty = bin("empty");
  std::string path = empty + ":" + global + "/:" + global;  // listed twice: removed once
  testutil::ScopedEnv env("PATH", path);

  ClaudeInstalls found = findClaudeInstalls(host_, "");
  EXPECT_EQ(found.uninstall, (std::vector<HostCommand>{npmUninstall(global, path), npmUninstall(nvm, path)}));
  EXPECT_EQ(found.moves, standardMoves());
}

TEST_F(ClaudeMachineInstalls, NpmInstallationWithoutItsNpm) {
  std::string global = npmInstall(dir_.file("npm-global"), false);
  testutil::ScopedEnv env("PATH", global);
  // A link into an npm package with no npm beside it is an error, not something to skip, since the
  // installation could not be uninstalled.
  EXPECT_EQ(errorOf([&] { findClaudeInstalls(host_, ""); }), "could not find the npm used by " + global +
                                                                 "/claude: stat " + global +
                                                                 "/npm: no such file or directory");
}

TEST_F(ClaudeMachineInstalls, LinksToTheNativeInstallationAreMoved) {
  std::string version = homeFile(".local/share/claude/versions/2.1.3");
  base::makeDirs(fs::path(version).parent_path().string());
  writeScript(version, "exit 0\n");
  link(version, homeFile(".local/bin/claude"));  // the native executable itself: moved last
  std::string a = bin("a");
  std::string b = bin("b");
  link(version, a + "/claude");
  link("../home/.local/bin/claude", b + "/claude");
  link(dir_.file("nowhere"), bin("dangling") + "/claude");
  // The native folder itself gives no link entry, the dangling link is passed over, and the second
  // a is not counted again. That leaves a as link 0 and b as link 1, numbered in the order of
  // PATH.
  testutil::ScopedEnv env("PATH", homeFile(".local/bin") + ":" + a + ":" + dir_.file("dangling") + ":" + b + ":" + a);
  host_.applications = dir_.file("Applications");

  ClaudeInstalls found = findClaudeInstalls(host_, "");
  EXPECT_TRUE(found.uninstall.empty());
  auto want = standardMoves();
  // The system application goes in at position 2, between the native versions and the user's
  // application, while the positions are still those of the standard list. The links are then put
  // in front, b before a, so that a ends up first.
  want.insert(want.begin() + 2, {dir_.file("Applications/Claude.app"), "Claude-system.app"});
  want.insert(want.begin(), {b + "/claude", "claude-native-link-1"});
  want.insert(want.begin(), {a + "/claude", "claude-native-link-0"});
  EXPECT_EQ(found.moves, want);
}

TEST_F(ClaudeMachineInstalls, UnrecognisedInstallationStopsTheSearch) {
  std::string other = bin("other");
  // A plain script is neither a link into an npm package nor one to the native installation, so no
  // way to remove it is known.
  writeScript(other + "/claude", "exit 0\n");
  testutil::ScopedEnv env("PATH", other);
  EXPECT_EQ(errorOf([&] { findClaudeInstalls(host_, ""); }),
            "Claude executable " + other +
                "/claude has an unrecognized installer; uninstall it with its own installer first");
}

TEST_F(ClaudeMachineInstalls, HomebrewCasks) {
  // An empty folder as the whole search path keeps a claude installed on the machine out of the
  // result.
  testutil::ScopedEnv env("PATH", bin("empty"));
  std::string brew = dir_.file("brew");
  // The script accepts exactly the listing call. claude-codex shares the prefix but is a different
  // cask, so it must not be uninstalled, while the @latest variant must be.
  writeScript(brew, "[ \"$*\" = 'list --cask -1' ] || exit 9\nprintf 'claude\\nfirefox\\nclaude-code@latest\\nclaude-codex\\n'\n");
  ClaudeInstalls found = findClaudeInstalls(host_, brew);
  EXPECT_EQ(found.uninstall, (std::vector<HostCommand>{{brew, {"uninstall", "--cask", "claude"}, {}},
                                                       {brew, {"uninstall", "--cask", "claude-code@latest"}, {}}}));
  EXPECT_EQ(found.moves, standardMoves());

  writeScript(brew, "exit 1\n");
  EXPECT_EQ(errorOf([&] { findClaudeInstalls(host_, brew); }), "list Homebrew casks: exit status 1");
}

// ---- Copying session files.

class ClaudeMachineSessions : public ClaudeMachineTest {
 protected:
  // Without an argument this is the root folder itself, with no slash at the end, the form the
  // expected messages use.
  std::string src(const std::string& rel = "") const { return dir_.file("src") + (rel.empty() ? "" : "/" + rel); }
  std::string dst(const std::string& rel = "") const { return dir_.file("dst") + (rel.empty() ? "" : "/" + rel); }

  void put(const std::string& path, const std::string& text) {
    base::makeDirs(fs::path(path).parent_path().string());
    testutil::writeFile(path, text);
  }
};

TEST_F(ClaudeMachineSessions, CopiesSessionFilesOnly) {
  put(src("-Users-ann-code/a.jsonl"), "a\n");
  put(src("-Users-ann-code/a/subagents/agent-1.jsonl"), "s\n");
  put(src("-Users-ann-code/notes.txt"), "n");
  put(src("-Users-ann-web/b.jsonl"), "b\n");
  put(src("top.jsonl"), "t\n");
  base::makeDirs(src("empty"));

  // The four are the .jsonl files, at whatever depth they lie. notes.txt is passed over, and the
  // folder empty does not appear in the copy, as folders are made only for files that go into
  // them.
  EXPECT_EQ(copyClaudeSessions(src(), dst()), 4);
  EXPECT_EQ(treeOf(dst()), (std::map<std::string, std::string>{
                               {"-Users-ann-code", "<dir>"},
                               {"-Users-ann-code/a", "<dir>"},
                               {"-Users-ann-code/a.jsonl", "a\n"},
                               {"-Users-ann-code/a/subagents", "<dir>"},
                               {"-Users-ann-code/a/subagents/agent-1.jsonl", "s\n"},
                               {"-Users-ann-web", "<dir>"},
                               {"-Users-ann-web/b.jsonl", "b\n"},
                               {"top.jsonl", "t\n"},
                           }));
  // The copies are for the owner alone, folders as well as files.
  EXPECT_EQ(testutil::fileMode(dst("-Users-ann-code/a.jsonl")), 0600);
  EXPECT_EQ(testutil::fileMode(dst("-Users-ann-code/a/subagents")), 0700);

  // Again: everything is there already and identical.
  EXPECT_EQ(copyClaudeSessions(src(), dst()), 0);
}

TEST_F(ClaudeMachineSessions, MissingSourceCopiesNothing) {
  EXPECT_EQ(copyClaudeSessions(src(), dst()), 0);
  // Not even the destination folder is created when there is no source.
  EXPECT_FALSE(existsNoFollow(dst()));
}

TEST_F(ClaudeMachineSessions, DifferingSessionStopsTheCopy) {
  put(src("p/a.jsonl"), "new\n");
  put(src("p/b.jsonl"), "b\n");
  put(dst("p/a.jsonl"), "mine\n");
  // A session that is already there with other content is never overwritten. What happens to
  // b.jsonl is left open, since it depends on which file comes first.
  EXPECT_EQ(errorOf([&] { copyClaudeSessions(src(), dst()); }), "existing session differs: " + dst("p/a.jsonl"));
  EXPECT_EQ(contentOf(dst("p/a.jsonl")), "mine\n");
}

TEST_F(ClaudeMachineSessions, LinkedSessionInTheDestinationDiffers) {
  put(src("p/a.jsonl"), "same\n");
  put(dir_.file("outside/a.jsonl"), "same\n");
  base::makeDirs(dst("p"));
  // The content behind the link is identical, yet it has to count as different: a link is not
  // taken for a copied session, even when following it would give the same bytes.
  ASSERT_EQ(::symlink(dir_.file("outside/a.jsonl").c_str(), dst("p/a.jsonl").c_str()), 0);
  EXPECT_EQ(errorOf([&] { copyClaudeSessions(src(), dst()); }), "existing session differs: " + dst("p/a.jsonl"));
}

TEST_F(ClaudeMachineSessions, LinksInTheSourceAreNotFollowed) {
  put(dir_.file("outside/secret.jsonl"), "secret\n");
  put(dir_.file("outside/dir/x.jsonl"), "x\n");
  put(src("p/a.jsonl"), "a\n");
  ASSERT_EQ(::symlink(dir_.file("outside/secret.jsonl").c_str(), src("p/linked.jsonl").c_str()), 0);
  ASSERT_EQ(::symlink(dir_.file("outside/dir").c_str(), src("linked-dir").c_str()), 0);
  // Only the regular file counts. Neither the linked file nor the linked folder is copied or
  // recreated as a link.
  EXPECT_EQ(copyClaudeSessions(src(), dst()), 1);
  EXPECT_EQ(treeOf(dst()), (std::map<std::string, std::string>{{"p", "<dir>"}, {"p/a.jsonl", "a\n"}}));
}

TEST_F(ClaudeMachineSessions, DestinationThatIsALinkIsRefused) {
  put(src("p/a.jsonl"), "a\n");
  base::makeDirs(dir_.file("outside"));
  ASSERT_EQ(::symlink(dir_.file("outside").c_str(), dst().c_str()), 0);
  // The destination is checked as an entry of its own, so a link to a perfectly good directory is
  // refused as well, and nothing is written behind it.
  EXPECT_EQ(errorOf([&] { copyClaudeSessions(src(), dst()); }), "session destination must be a directory");
  EXPECT_TRUE(treeOf(dir_.file("outside")).empty());

  ::unlink(dst().c_str());
  put(dst(), "a file");
  // A plain file in the way fails when the folder is made, hence the different message, and keeps
  // its content.
  EXPECT_EQ(errorOf([&] { copyClaudeSessions(src(), dst()); }), "mkdir " + dst() + ": not a directory");
  EXPECT_EQ(contentOf(dst()), "a file");
}

TEST_F(ClaudeMachineSessions, LinkedFolderInsideTheDestinationIsNotWrittenThrough) {
  put(src("p/a.jsonl"), "a\n");
  base::makeDirs(dir_.file("outside"));
  base::makeDirs(dst());
  ASSERT_EQ(::symlink(dir_.file("outside").c_str(), dst("p").c_str()), 0);
  // The check covers folders below the destination too, not just its root. The message names the
  // linked folder p, not the session that was to go into it.
  EXPECT_EQ(errorOf([&] { copyClaudeSessions(src(), dst()); }),
            "open " + dst("p") + ": symbolic link in the target; not followed");
  EXPECT_TRUE(treeOf(dir_.file("outside")).empty());
}

}  // namespace
}  // namespace kelvo::cli
