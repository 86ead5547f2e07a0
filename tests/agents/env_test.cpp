// The agent environment: the agent set, the program search path, running
// the agents' tools, and the global Claude Code operations of the account
// commands.
#include <gtest/gtest.h>

#include <csignal>

#include "agents/agents.h"
#include "agents/helpers.h"
#include "base/files.h"
#include "base/strings.h"
#include "testutil/testutil.h"

namespace kelvo::agents {
namespace {

using base::Json;
using testing::FakeRunner;
using testing::makeExecutable;
using testing::put;
using testing::readOr;
using testutil::errorOf;
using testutil::TempDir;

TEST(EnvGet, TheFourAgentsByNameAndNothingElse) {
  TempDir home;
  Env env(home.path(), "");
  std::vector<std::string> names;
  for (const auto& a : env.All()) names.push_back(a->Name());
  // Order counts in this comparison, so it fixes the sequence in which All returns the agents as
  // well as the set.
  EXPECT_EQ(names, (std::vector<std::string>{"claude", "codex", "qwen", "cursor"}));

  for (const auto& name : names) EXPECT_EQ(env.Get(name)->Name(), name);
  // The global Claude Code agent, the one that can mask.
  EXPECT_TRUE(env.Get("claude")->Status().CanMask);

  struct Case {
    std::string name;
    std::string message;
  };
  // Names are matched exactly, including case, and a profile's name is not known to Get. In the
  // last case the quote and the line feed appear escaped in the message, which keeps it on one
  // line.
  for (const Case& c : {Case{"ccp-x", R"(unknown agent "ccp-x")"}, Case{"Claude", R"(unknown agent "Claude")"},
                        Case{"", R"(unknown agent "")"}, Case{"a\"b\n", R"(unknown agent "a\"b\n")"}}) {
    EXPECT_EQ(errorOf([&] { env.Get(c.name); }), c.message);
  }
}

TEST(EnvSearchPath, FixedFoldersAroundNodeVersionsHighestFirst) {
  TempDir home;
  const std::string& h = home.path();
  Env env(h, "");
  // With no .nvm folder in the home the Node part is simply absent and leaves no empty entry
  // between the colons.
  EXPECT_EQ(env.searchPath(), h + "/.local/bin:/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin");

  // The expected order below is descending by text: v9.0.0 comes before v20.11.1 because '9' sorts
  // after '2', and v18.20.4 is last. The same Env sees these new folders, so searchPath must read
  // the disk on each call.
  for (const char* v : {"v18.20.4", "v20.11.1", "v9.0.0"}) base::makeDirs(h + "/.nvm/versions/node/" + v + "/bin");
  EXPECT_EQ(env.searchPath(), h + "/.local/bin:/opt/homebrew/bin:/usr/local/bin:" +  //
                                  h + "/.nvm/versions/node/v9.0.0/bin:" +             //
                                  h + "/.nvm/versions/node/v20.11.1/bin:" +           //
                                  h + "/.nvm/versions/node/v18.20.4/bin:" +           //
                                  "/usr/bin:/bin:/usr/sbin:/sbin");
}

TEST(EnvLook, FirstExecutableFileOnThePath) {
  TempDir home;
  const std::string& h = home.path();
  Env env(h, "");
  // The search path also includes system folders of the test machine, so the name has to be one
  // that no real program has.
  const std::string name = "kelvo-test-tool-that-is-nowhere";
  EXPECT_EQ(env.look(name), "");

  // A folder and a file without execute permission are passed over.
  base::makeDirs(h + "/.local/bin/" + name);
  put(h + "/.nvm/versions/node/v20/bin/" + name, "");
  EXPECT_EQ(env.look(name), "");

  // v20 is searched before v18 but its file cannot be executed, so the search must go on to the
  // next folder and not stop at the first matching name.
  makeExecutable(h + "/.nvm/versions/node/v18/bin/" + name);
  EXPECT_EQ(env.look(name), h + "/.nvm/versions/node/v18/bin/" + name);
  // v21 comes before both others on the path, so the answer changes although the earlier match is
  // still there.
  makeExecutable(h + "/.nvm/versions/node/v21/bin/" + name);
  EXPECT_EQ(env.look(name), h + "/.nvm/versions/node/v21/bin/" + name);
}

TEST(EnvRun, MissingProgramIsNamed) {
  TempDir home;
  FakeRunner fake;
  Env env(home.path(), "", fake.runner());
  EXPECT_EQ(errorOf([&] { env.run("kelvo-test-tool-that-is-nowhere", {"mcp", "list"}); }),
            "kelvo-test-tool-that-is-nowhere not found");
  // The lookup fails first, so the runner is not called for a program that does not exist.
  EXPECT_TRUE(fake.calls.empty());
}

TEST(EnvRun, ChildEnvironmentIsOursWithPathAndHomeReplaced) {
  TempDir home;
  makeExecutable(home.file(".local/bin/claude"));
  testutil::ScopedEnv mark("KELVO_AGENTS_TEST_MARK", "kept");
  // The claude tool is still found although PATH leads nowhere, because the lookup uses searchPath
  // and not the PATH of this process.
  testutil::ScopedEnv path("PATH", "/nowhere");
  testutil::ScopedEnv homeVar("HOME", "/elsewhere");
  FakeRunner fake;
  Env env(home.path(), "", fake.runner());
  env.run("claude", {"mcp", "list"});

  ASSERT_EQ(fake.calls.size(), 1u);
  const auto& childEnv = fake.calls[0].env;
  // Collects every value given for a name and not just the first. Comparing with a list of one
  // then also catches a duplicate, such as a new PATH added while the inherited one is still
  // there.
  auto values = [&](const std::string& name) {
    std::vector<std::string> out;
    for (const auto& kv : childEnv) {
      if (kv.rfind(name + "=", 0) == 0) out.push_back(kv.substr(name.size() + 1));
    }
    return out;
  };
  EXPECT_EQ(values("PATH"), std::vector<std::string>{env.searchPath()});
  EXPECT_EQ(values("HOME"), std::vector<std::string>{home.path()});
  EXPECT_EQ(values("KELVO_AGENTS_TEST_MARK"), std::vector<std::string>{"kept"});
  EXPECT_EQ(fake.calls[0].args, (std::vector<std::string>{"mcp", "list"}));
}

TEST(EnvRun, FailureNamesCommandStatusAndOutput) {
  TempDir home;
  makeExecutable(home.file(".local/bin/claude"));
  struct Case {
    // The fields are, in order, the exit status, the signal, whether the time ran out, and the
    // output.
    RunResult result;
    std::vector<std::string> args;
    std::string message;
  };
  // The message names the program and at most two arguments, so "x" is missing from the third one,
  // and the output is trimmed at both ends. A run out of time also ends with SIGKILL, so that flag
  // has to be checked before the signal. With no output the message still ends in a colon and a
  // space.
  for (const Case& c : {
           Case{{3, 0, false, "\n  Server not found \n"}, {"mcp", "remove", "kelvorin"},
                "claude mcp remove: exit status 3: Server not found"},
           Case{{-1, SIGKILL, false, ""}, {"mcp", "add"}, "claude mcp add: signal: killed: "},
           Case{{-1, SIGKILL, true, "partial"}, {"mcp", "add", "x"}, "claude mcp add: killed after 60s: partial"},
           Case{{1, 0, false, "usage"}, {"--version"}, "claude --version: exit status 1: usage"},
       }) {
    FakeRunner fake;
    fake.script = {c.result};
    Env env(home.path(), "", fake.runner());
    EXPECT_EQ(errorOf([&] { env.run("claude", c.args); }), c.message);
  }
}

TEST(EnvRun, RealRunCapturesBothOutputsAndSeesTheHome) {
  TempDir home;
  std::string script = home.file(".local/bin/kelvo-agents-test-tool");
  makeExecutable(script);
  // Replaces the content of the file just made executable. The script prints to both outputs
  // before it decides on its exit status, so a failing run has both to report.
  testutil::writeFile(script,
                      "#!/bin/sh\n"
                      "echo \"home=$HOME\"\n"
                      "echo \"to stderr\" >&2\n"
                      "[ \"$1\" = ok ] && exit 0\n"
                      "exit 2\n");
  // Without a runner argument Env starts real processes.
  Env env(home.path(), "");
  EXPECT_NO_THROW(env.run("kelvo-agents-test-tool", {"ok"}));
  std::string err = errorOf([&] { env.run("kelvo-agents-test-tool", {"fail", "now", "third"}); });
  // "third" is not in the message, again because two arguments at most are named.
  EXPECT_EQ(err.rfind("kelvo-agents-test-tool fail now: exit status 2: ", 0), 0u) << err;
  EXPECT_NE(err.find("home=" + home.path()), std::string::npos) << err;
  EXPECT_NE(err.find("to stderr"), std::string::npos) << err;
}

TEST(GlobalClaudeMCPServers, ServersOrNoneOrTheReadError) {
  TempDir home;
  Env env(home.path(), "");
  std::string path = home.file(".claude.json");
  EXPECT_EQ(env.GlobalClaudeMCPServers(), std::nullopt);

  put(path, R"({"mcpServers":{"a":{"command":"x"}},"projects":{}})");
  EXPECT_EQ(env.GlobalClaudeMCPServers(), Json::parse(R"({"a":{"command":"x"}})"));
  // An array is not a set of servers. It counts as none and raises no error, in contrast to a file
  // that cannot be parsed.
  put(path, R"({"mcpServers":[]})");
  EXPECT_EQ(env.GlobalClaudeMCPServers(), std::nullopt);

  put(path, "{");
  std::string err = errorOf([&] { env.GlobalClaudeMCPServers(); });
  // The prefix tells the user which step failed; the path and the parse error follow it.
  EXPECT_EQ(err.rfind("read MCP servers from ~/.claude.json: " + path + " is not valid JSON: ", 0), 0u) << err;
}

TEST(RestoreGlobalClaudeMCP, AddsMissingServersAndNeverOverwrites) {
  TempDir home;
  Env env(home.path(), "");
  std::string path = home.file(".claude.json");
  put(path, R"({"numStartups": 7, "mcpServers": {"a": {"command": "mine"}}})");
  // "a" exists in both. The user's version wins as a whole, with no merging of its fields, and
  // just "b" is added.
  env.RestoreGlobalClaudeMCP(Json::parse(R"({"a": {"command": "saved"}, "b": {"url": "u"}})"));
  Json now = readJSON(path);
  EXPECT_EQ(now["mcpServers"], Json::parse(R"({"a": {"command": "mine"}, "b": {"url": "u"}})"));
  EXPECT_EQ(now["numStartups"], 7);

  // Nothing new: the file is not rewritten.
  const std::string before = readOr(path);
  // The added line feeds do not change the JSON but would vanish in a rewrite. Both names exist
  // already, so the file must keep them.
  put(path, before + "\n\n");
  env.RestoreGlobalClaudeMCP(Json::parse(R"({"a": {}, "b": {}})"));
  EXPECT_EQ(readOr(path), before + "\n\n");

  // Nothing given: no file is made.
  TempDir other;
  Env empty(other.path(), "");
  empty.RestoreGlobalClaudeMCP(Json::object());
  EXPECT_FALSE(base::fileExists(other.file(".claude.json")));
  // Into a missing file: made with the servers alone.
  empty.RestoreGlobalClaudeMCP(Json::parse(R"({"b": {"url": "u"}})"));
  EXPECT_EQ(readJSON(other.file(".claude.json")), Json::parse(R"({"mcpServers": {"b": {"url": "u"}}})"));
}

TEST(TrimGlobalClaude, RetiresEverythingButTheServers) {
  TempDir home;
  const std::string h = home.path();
  Env env(h, "");
  put(h + "/.claude.json", R"({"projects": {"/src": {}}, "mcpServers": {"a": {"command": "x"}}})");
  put(h + "/.claude.json.kelvorin.bak", "old");
  put(h + "/.claude.json.kelvorin.tmp", "half");
  // The address has another port than in the agent tests and is still taken as ours. With it gone,
  // env and then the settings are empty, so nothing remains that is worth keeping the file for.
  put(h + "/.claude/settings.json", R"({"env": {"ANTHROPIC_BASE_URL": "http://127.0.0.1:1/anthropic/kel_x"}})");
  put(h + "/.claude/settings.json.kelvorin.bak", "{}");
  put(h + "/.claude/backups/.claude.json.backup.1700000000000", "{}");
  put(h + "/.claude/backups/.claude.json.backup.1700000000001", "{}");

  env.TrimGlobalClaude();
  EXPECT_EQ(readJSON(h + "/.claude.json"), Json::parse(R"({"mcpServers": {"a": {"command": "x"}}})"));
  // The last entry is the folder itself: once the settings, their backup and Claude Code's own
  // backups are gone it is empty and has to go too.
  for (const char* gone : {"/.claude.json.kelvorin.bak", "/.claude.json.kelvorin.tmp", "/.claude"}) {
    EXPECT_FALSE(base::fileExists(h + gone)) << gone;
  }
}

TEST(TrimGlobalClaude, KeepsTheUsersOwnFilesAndCarriesOnPastFailures) {
  TempDir home;
  const std::string h = home.path();
  Env env(h, "");
  // The unreadable file makes the first part fail. It must stay as it is, while the checks below
  // show that the other steps are still carried out.
  put(h + "/.claude.json", "{broken");
  put(h + "/.claude.json.kelvorin.bak", "old");
  put(h + "/.claude.json.kelvorin.tmp", "half");
  put(h + "/.claude/settings.json",
      R"({"model": "opus", "env": {"ANTHROPIC_BASE_URL": "http://127.0.0.1:1/anthropic/kel_x", "A": "1"}})");
  put(h + "/.claude/backups/.claude.json.backup.1", "{}");
  put(h + "/.claude/backups/notes.txt", "mine");

  // The error reaches the caller after the remaining work is done, so a throw does not mean that
  // nothing was changed.
  std::string err = errorOf([&] { env.TrimGlobalClaude(); });
  EXPECT_NE(err.find(h + "/.claude.json is not valid JSON"), std::string::npos) << err;
  EXPECT_EQ(readOr(h + "/.claude.json"), "{broken");
  EXPECT_FALSE(base::fileExists(h + "/.claude.json.kelvorin.bak"));
  EXPECT_FALSE(base::fileExists(h + "/.claude.json.kelvorin.tmp"));
  // The user's model and the variable A keep both the file and its env object alive; just our URL
  // is taken out.
  EXPECT_EQ(readJSON(h + "/.claude/settings.json"), Json::parse(R"({"model": "opus", "env": {"A": "1"}})"));
  EXPECT_FALSE(base::fileExists(h + "/.claude/backups/.claude.json.backup.1"));
  // Files are chosen by the name .claude.json.backup. and a suffix, so notes.txt stays, and with
  // it the backups folder that it lies in.
  EXPECT_EQ(readOr(h + "/.claude/backups/notes.txt"), "mine");
}

TEST(TrimGlobalClaude, NothingThereIsNothingToDo) {
  TempDir home;
  Env env(home.path(), "");
  EXPECT_NO_THROW(env.TrimGlobalClaude());
  // Trimming must not write an empty configuration or create the folder while looking for things
  // to remove.
  EXPECT_FALSE(base::fileExists(home.file(".claude.json")));
  EXPECT_FALSE(base::fileExists(home.file(".claude")));
}

}  // namespace
}  // namespace kelvo::agents
