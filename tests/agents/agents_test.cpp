// The four agents against files in a temporary home, with the agents'
// command-line tools replaced by a recording runner.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>

#include "agents/agents.h"
#include "agents/helpers.h"
#include "base/files.h"
#include "testutil/testutil.h"

namespace kelvo::agents {
namespace {

using base::Json;
using testing::FakeRunner;
using testing::kTokenA;
using testing::kTokenB;
using testing::kURL;
using testing::makeExecutable;
using testing::put;
using testing::readOr;
using testutil::errorOf;
using testutil::fileMode;
using testutil::TempDir;

// The token is the last path segment. The masking tests read it back as MaskingToken, and two URLs
// that differ just in this segment both count as ours.
std::string proxyURL(const std::string& token) { return "http://127.0.0.1:7777/anthropic/" + token; }

// A home with a fake tool on the search path and the runner recording it.
struct Home {
  // Members are built in declaration order, and env takes both the path of dir and the runner of
  // fake, so it has to stay last of the three.
  TempDir dir;
  FakeRunner fake;
  // The empty second argument stands for no applications folder, so a Cursor.app on the test
  // machine cannot make Cursor look installed.
  Env env{dir.path(), "", fake.runner()};

  std::string file(const std::string& name) const { return dir.file(name); }
  // .local/bin under the home is the first folder of Env::searchPath, so the fake is found before
  // a real tool of the same name elsewhere on that path.
  void tool(const std::string& name) { makeExecutable(dir.file(".local/bin/" + name)); }
};

TEST(AgentConstants, NamesTitlesAndWhatEachCanDo) {
  Home home;
  struct Case {
    std::unique_ptr<Agent> agent;
    std::string name, title;
    bool canMask;
    std::string note;
    bool archive;
  };
  // The first two rows share name and title and differ in masking alone, so a name does not tell
  // the variants apart. A profile's name is "ccp-" plus the name it was made with: "work" gives
  // "ccp-work".
  Case cases[] = {
      {home.env.Get("claude"), "claude", "Claude Code", true, "", true},
      {home.env.ClaudeMCPOnly(), "claude", "Claude Code", false, "", true},
      {home.env.ClaudeProfile("work", home.file("profiles/work")), "ccp-work", "Claude Code", true, "", true},
      {home.env.Get("codex"), "codex", "Codex", false, "Codex's model traffic is not masked yet", true},
      {home.env.Get("qwen"), "qwen", "Qwen Code", false, "Qwen's model traffic is not masked yet", true},
      {home.env.Get("cursor"), "cursor", "Cursor", false,
       "Cursor's model traffic goes through Cursor's servers and cannot be masked locally", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.agent->Name(), c.name);
    EXPECT_EQ(c.agent->Title(), c.title);
    Status s = c.agent->Status();
    EXPECT_EQ(s.Name, c.name);
    EXPECT_EQ(s.Title, c.title);
    EXPECT_EQ(s.CanMask, c.canMask);
    EXPECT_EQ(s.MaskingNote, c.note);
    EXPECT_EQ(s.Archive, c.archive);
    EXPECT_FALSE(s.Installed);
    EXPECT_FALSE(s.MCP);
    EXPECT_FALSE(s.Masking);
  }
}

TEST(AgentInstalled, ConfigFolderOrProgramOnThePath) {
  struct Case {
    std::string agent;
    std::function<void(Home&)> setup;
  };
  // Each case leaves one trace and no other, which shows that a configuration folder or a program
  // is enough by itself. The second codex case puts the program in a Node version folder, so the
  // lookup has to cover more than .local/bin.
  for (const Case& c : {
           Case{"claude", [](Home& h) { base::makeDirs(h.file(".claude")); }},
           Case{"claude", [](Home& h) { h.tool("claude"); }},
           Case{"codex", [](Home& h) { base::makeDirs(h.file(".codex")); }},
           Case{"codex", [](Home& h) { makeExecutable(h.file(".nvm/versions/node/v20/bin/codex")); }},
           Case{"qwen", [](Home& h) { base::makeDirs(h.file(".qwen")); }},
           Case{"qwen", [](Home& h) { h.tool("qwen"); }},
           Case{"cursor", [](Home& h) { base::makeDirs(h.file(".cursor")); }},
       }) {
    SCOPED_TRACE(c.agent);
    // A new home for each case keeps the trace of one from satisfying the next; the check before
    // setup confirms that it starts without one.
    Home home;
    EXPECT_FALSE(home.env.Get(c.agent)->Installed());
    c.setup(home);
    EXPECT_TRUE(home.env.Get(c.agent)->Installed());
  }

  Home home;
  // For a profile the given folder is itself the configuration folder. The same object answers no
  // and then yes, so Installed has to look at the disk on each call and not remember its first
  // answer.
  auto profile = home.env.ClaudeProfile("work", home.file("profiles/work"));
  EXPECT_FALSE(profile->Installed());
  base::makeDirs(home.file("profiles/work"));
  EXPECT_TRUE(profile->Installed());
}

TEST(AgentInstalled, CursorAppInTheApplicationsFolder) {
  TempDir home, apps;
  // Here the second argument is a real folder, so Cursor is found by its app bundle while the home
  // stays empty.
  Env env(home.path(), apps.path());
  EXPECT_FALSE(env.Get("cursor")->Installed());
  base::makeDirs(apps.file("Cursor.app/Contents"));
  EXPECT_TRUE(env.Get("cursor")->Installed());
  // Without an applications folder only the home counts.
  EXPECT_FALSE(Env(home.path(), "").Get("cursor")->Installed());
}

// --- Claude Code, global: MCP through the claude tool

const std::vector<std::string> kClaudeRemove = {"mcp", "remove", "kelvorin", "-s", "user"};

// The complete argument list in the order the tool is to receive it. The tests compare it as a
// whole, so a moved or added flag fails them.
std::vector<std::string> claudeAdd(const std::string& token) {
  return {"mcp", "add", "--transport", "http", "--scope", "user", "kelvorin", kURL, "--header",
          "Authorization: Bearer " + token};
}

TEST(ClaudeGlobal, EnableRemovesThenAdds) {
  Home home;
  home.tool("claude");
  // The scripted result goes to the remove: exit status 1, as when there is no entry yet. That
  // failure must not stop the add, or a first enable could not succeed. The add has no scripted
  // result and must count as a success, since a failing add throws.
  home.fake.script = {RunResult{1, 0, false, "No MCP server named kelvorin"}};
  home.env.Get("claude")->EnableMCP(kURL, kTokenA);
  ASSERT_EQ(home.fake.calls.size(), 2u);
  EXPECT_EQ(home.fake.calls[0].program, "claude");
  EXPECT_EQ(home.fake.calls[0].args, kClaudeRemove);
  EXPECT_EQ(home.fake.calls[1].args, claudeAdd(kTokenA));
  // The tool writes the configuration; we do not.
  EXPECT_FALSE(base::fileExists(home.file(".claude.json")));
}

TEST(ClaudeGlobal, FailuresOfTheAddAndAMissingTool) {
  Home home;
  // With no tool in the home the error comes from the lookup, before anything is run.
  EXPECT_EQ(errorOf([&] { home.env.Get("claude")->EnableMCP(kURL, kTokenA); }), "claude not found");

  home.tool("claude");
  // The remove succeeds and the add fails, so the error must name the add. The line feed at the
  // end of the tool's output is trimmed from the message.
  home.fake.script = {RunResult{0, 0, false, ""}, RunResult{1, 0, false, "Invalid URL\n"}};
  EXPECT_EQ(errorOf([&] { home.env.Get("claude")->EnableMCP(kURL, kTokenA); }),
            "claude mcp add: exit status 1: Invalid URL");
}

TEST(ClaudeGlobal, DisableRunsTheToolOnlyWhenTheEntryIsThere) {
  Home home;
  home.tool("claude");
  auto claude = home.env.Get("claude");
  // Neither a missing file nor one that holds just another server may start the tool, so
  // DisableMCP has to read .claude.json before it runs anything.
  claude->DisableMCP();
  put(home.file(".claude.json"), R"({"mcpServers": {"other": {"url": "x"}}})");
  claude->DisableMCP();
  EXPECT_TRUE(home.fake.calls.empty());

  // The entry is written by hand because the fake tool records calls and changes no file. Status
  // takes the token from what follows "Bearer " in the Authorization header.
  put(home.file(".claude.json"),
      R"({"mcpServers": {"kelvorin": {"type": "http", "url": "x", "headers": {"Authorization": "Bearer )" + kTokenA +
          R"("}}}})");
  Status s = claude->Status();
  EXPECT_TRUE(s.MCP);
  EXPECT_EQ(s.MCPToken, kTokenA);
  claude->DisableMCP();
  ASSERT_EQ(home.fake.calls.size(), 1u);
  EXPECT_EQ(home.fake.calls[0].args, kClaudeRemove);
}

// --- Claude Code: the JSON entry of profiles and the MCP-only variant

struct JSONVariant {
  const char* name;
  // A function and not a ready agent, because each loop pass makes its own Home and the agent has
  // to belong to that one.
  std::function<std::unique_ptr<Agent>(Home&)> make;
  std::string mcpFile;  // relative to the home
};

// Both variants edit a .claude.json directly. The profile has its own inside its folder; the
// MCP-only variant uses the one in the home, the same file in which the global agent looks for its
// entry.
std::vector<JSONVariant> jsonVariants() {
  return {
      {"profile", [](Home& h) { return h.env.ClaudeProfile("work", h.file("p/work")); }, "p/work/.claude.json"},
      {"mcp only", [](Home& h) { return h.env.ClaudeMCPOnly(); }, ".claude.json"},
  };
}

TEST(ClaudeJSONEntry, EnableReplaceDisableKeepingEverythingElse) {
  for (const auto& v : jsonVariants()) {
    SCOPED_TRACE(v.name);
    Home home;
    // The tool is made available so that the check for no calls at the end means something: it
    // could have been run and was not.
    home.tool("claude");
    auto agent = v.make(home);
    const std::string path = home.file(v.mcpFile);
    // 9007199254740993 is 2^53 + 1, which a double cannot hold; it would become 9007199254740992.
    // The comparison below thus also checks that large integers pass through the rewrite
    // unchanged.
    const std::string original =
        R"({"numStartups": 9007199254740993, "projects": {"/src": {"history": [{"display": "x"}]}},)"
        R"( "mcpServers": {"other": {"command": "npx", "args": ["-y", "srv"]}}})";
    put(path, original);

    agent->EnableMCP(kURL, kTokenA);
    // The second enable changes both the URL and the token, so the entry must be replaced as a
    // whole and not merely found and kept.
    agent->EnableMCP(kURL + "?v=2", kTokenB);
    Json want = Json::parse(original);
    want["mcpServers"]["kelvorin"] = {
        {"type", "http"}, {"url", kURL + "?v=2"}, {"headers", {{"Authorization", "Bearer " + kTokenB}}}};
    EXPECT_EQ(readJSON(path), want);
    // The backup still has the text from before the first enable. The second enable must not
    // overwrite it, or the user's own version would be lost under one that already has our entry.
    EXPECT_EQ(readOr(path + kBackupSuffix), original);
    Status s = agent->Status();
    EXPECT_TRUE(s.MCP);
    EXPECT_EQ(s.MCPToken, kTokenB);

    agent->DisableMCP();
    // Compared as parsed values, because the file has been written anew and its spacing may differ
    // from the original text.
    EXPECT_EQ(readJSON(path), Json::parse(original));
    EXPECT_FALSE(agent->Status().MCP);
    EXPECT_TRUE(home.fake.calls.empty()) << "the claude tool is not run for JSON entries";
  }
}

TEST(ClaudeJSONEntry, ServersThatAreNotAnObjectAreReplacedAndAbsentEntryIsNotWritten) {
  for (const auto& v : jsonVariants()) {
    SCOPED_TRACE(v.name);
    Home home;
    auto agent = v.make(home);
    const std::string path = home.file(v.mcpFile);
    // The run of spaces is there to reveal a rewrite: a file parsed and written again would not
    // keep it. DisableMCP finds no entry in a string and has to leave the bytes alone.
    const std::string odd = "{\"mcpServers\":   \"none\"}";
    put(path, odd);
    agent->DisableMCP();
    EXPECT_EQ(readOr(path), odd);
    EXPECT_FALSE(base::fileExists(path + kBackupSuffix));

    // Enabling cannot add a key to a string, so "none" gives way to an object whose single member
    // is our entry.
    agent->EnableMCP(kURL, kTokenA);
    EXPECT_EQ(readJSON(path)["mcpServers"].size(), 1u);
    EXPECT_EQ(readJSON(path)["mcpServers"]["kelvorin"]["url"], kURL);
  }
}

// --- Claude Code: masking through settings.json

struct MaskingVariant {
  const char* name;
  std::function<std::unique_ptr<Agent>(Home&)> make;
  std::string settings;  // relative to the home
};

// The MCP-only variant is left out because it does not mask. The global agent and a profile differ
// here just in the folder that holds settings.json.
std::vector<MaskingVariant> maskingVariants() {
  return {
      {"global", [](Home& h) { return h.env.Get("claude"); }, ".claude/settings.json"},
      {"profile", [](Home& h) { return h.env.ClaudeProfile("work", h.file("p/work")); }, "p/work/settings.json"},
  };
}

TEST(ClaudeMasking, EnableTwiceReplacesOurURLAndKeepsTheRest) {
  for (const auto& v : maskingVariants()) {
    SCOPED_TRACE(v.name);
    Home home;
    auto agent = v.make(home);
    const std::string path = home.file(v.settings);
    const std::string original = R"({"model": "opus", "env": {"DEBUG": "1"}, "permissions": {"allow": ["Bash"]}})";
    put(path, original);

    agent->EnableMasking(proxyURL(kTokenA));
    // The URL now in the file carries the other token. It must still be recognised as ours and
    // replaced, and not reported as a conflict, or a token could not be changed without disabling
    // first.
    agent->EnableMasking(proxyURL(kTokenB));
    Json want = Json::parse(original);
    want["env"]["ANTHROPIC_BASE_URL"] = proxyURL(kTokenB);
    EXPECT_EQ(readJSON(path), want);
    EXPECT_EQ(readOr(path + kBackupSuffix), original);
    Status s = agent->Status();
    EXPECT_TRUE(s.Masking);
    EXPECT_EQ(s.MaskingToken, kTokenB);

    // Takes out ANTHROPIC_BASE_URL alone. DEBUG is still in env, so env itself stays, unlike in
    // the next test.
    agent->DisableMasking();
    EXPECT_EQ(readJSON(path), Json::parse(original));
    EXPECT_FALSE(agent->Status().Masking);
  }
}

TEST(ClaudeMasking, NewSettingsFileAndEnvRemovedWhenEmpty) {
  for (const auto& v : maskingVariants()) {
    SCOPED_TRACE(v.name);
    Home home;
    auto agent = v.make(home);
    const std::string path = home.file(v.settings);
    agent->EnableMasking(proxyURL(kTokenA));
    // The exact text fixes the layout of a new file: two spaces per level and a line feed at the
    // end. Mode 0600 matters because the URL contains the token.
    EXPECT_EQ(readOr(path), "{\n  \"env\": {\n    \"ANTHROPIC_BASE_URL\": \"" + proxyURL(kTokenA) + "\"\n  }\n}\n");
    EXPECT_EQ(fileMode(path), 0600);

    // env holds nothing but our URL here, so disabling must drop the whole object and not leave an
    // empty one behind.
    put(path, R"({"env": {"ANTHROPIC_BASE_URL": ")" + proxyURL(kTokenA) + R"("}, "model": "opus"})");
    agent->DisableMasking();
    EXPECT_EQ(readJSON(path), Json::parse(R"({"model": "opus"})"));
  }
}

TEST(ClaudeMasking, SomeoneElsesBaseURLIsAConflictAndLeftAlone) {
  for (const auto& v : maskingVariants()) {
    SCOPED_TRACE(v.name);
    Home home;
    auto agent = v.make(home);
    const std::string path = home.file(v.settings);
    // A URL that is not ours belongs to the user. Enabling refuses with an error that names the
    // value and the file, disabling does nothing, and Status does not count it as masking.
    const std::string theirs = R"({"env": {"ANTHROPIC_BASE_URL": "https://llm.corp.example/v1"}})";
    put(path, theirs);

    EXPECT_EQ(errorOf([&] { agent->EnableMasking(proxyURL(kTokenA)); }),
              "ANTHROPIC_BASE_URL is already set to https://llm.corp.example/v1 in " + path + "; remove it first");
    EXPECT_EQ(readOr(path), theirs);
    agent->DisableMasking();
    EXPECT_EQ(readOr(path), theirs);
    EXPECT_FALSE(agent->Status().Masking);

    // An empty value or one that is not text is no one's setting.
    for (const char* free : {R"({"env": {"ANTHROPIC_BASE_URL": ""}})", R"({"env": {"ANTHROPIC_BASE_URL": 5}})",
                             R"({"env": "not an object"})"}) {
      put(path, free);
      // Each of the three values is replaced without an error. In the last one env is a string, so
      // it must first become an object before the URL can go into it.
      agent->EnableMasking(proxyURL(kTokenA));
      EXPECT_EQ(readJSON(path)["env"], Json({{"ANTHROPIC_BASE_URL", proxyURL(kTokenA)}})) << free;
    }
  }
}

TEST(ClaudeMasking, MCPOnlyVariantNeverMasks) {
  Home home;
  auto agent = home.env.ClaudeMCPOnly();
  // A silent no-op, unlike Codex, Qwen and Cursor, which throw. Callers who need to know whether
  // masking took effect have to look at CanMask.
  agent->EnableMasking(proxyURL(kTokenA));
  EXPECT_FALSE(base::fileExists(home.file(".claude/settings.json")));
  EXPECT_FALSE(agent->Status().CanMask);
}

// --- Broken configuration files are reported and never overwritten

TEST(BrokenConfig, ReportedWithItsPathAndLeftAsItIs) {
  struct Case {
    const char* name;
    std::string file;  // relative to the home
    std::function<void(Home&)> op;
  };
  const std::string url = proxyURL(kTokenA);
  // Each case pairs one operation with the file it has to read first. The profiles get the folder
  // p itself, so their files are p/.claude.json and p/settings.json, without a .claude folder
  // between.
  const std::vector<Case> cases = {
      {"profile enable MCP", "p/.claude.json",
       [](Home& h) { h.env.ClaudeProfile("w", h.file("p"))->EnableMCP(kURL, kTokenA); }},
      {"profile disable MCP", "p/.claude.json", [](Home& h) { h.env.ClaudeProfile("w", h.file("p"))->DisableMCP(); }},
      {"mcp-only enable", ".claude.json", [](Home& h) { h.env.ClaudeMCPOnly()->EnableMCP(kURL, kTokenA); }},
      {"mcp-only disable", ".claude.json", [](Home& h) { h.env.ClaudeMCPOnly()->DisableMCP(); }},
      {"enable masking", ".claude/settings.json", [url](Home& h) { h.env.Get("claude")->EnableMasking(url); }},
      {"disable masking", ".claude/settings.json", [](Home& h) { h.env.Get("claude")->DisableMasking(); }},
      {"profile masking", "p/settings.json",
       [url](Home& h) { h.env.ClaudeProfile("w", h.file("p"))->EnableMasking(url); }},
      {"cursor enable", ".cursor/mcp.json", [](Home& h) { h.env.Get("cursor")->EnableMCP(kURL, kTokenA); }},
      {"cursor disable", ".cursor/mcp.json", [](Home& h) { h.env.Get("cursor")->DisableMCP(); }},
      {"restore servers", ".claude.json",
       [](Home& h) { h.env.RestoreGlobalClaudeMCP(Json::parse(R"({"a": {"url": "u"}})")); }},
  };
  // Three ways to be unusable: text cut off in the middle, valid JSON whose top level is an array
  // and not an object, and a complete object followed by more text. All get the same wording. With
  // ten operations this makes 30 combinations.
  for (const char* broken : {"{\"mcpServers\": {", "[]", "{\"a\": 1} trailing"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " on " + broken);
      Home home;
      const std::string path = home.file(c.file);
      put(path, broken);
      std::string err = errorOf([&] { c.op(home); });
      // rfind with position 0 tests for a prefix. What follows the colon is the detail of the
      // error and is deliberately left open.
      EXPECT_EQ(err.rfind(path + " is not valid JSON: ", 0), 0u) << err;
      EXPECT_EQ(readOr(path), broken);
      // A temporary file left behind would mean that writing had begun before the old content was
      // found to be unusable.
      EXPECT_FALSE(base::fileExists(path + kTempSuffix));
    }
  }
}

TEST(BrokenConfig, StatusNeverThrows) {
  Home home;
  for (const char* f : {".claude.json", ".claude/settings.json", ".qwen/settings.json", ".cursor/mcp.json"}) {
    put(home.file(f), "{oops");
  }
  // The bytes ff and fe cannot occur in UTF-8, so this file is neither valid text nor a TOML
  // document, and reading it for Status must still not throw.
  put(home.file(".codex/config.toml"), "\xff\xfe not toml [");
  for (const auto& agent : home.env.All()) {
    SCOPED_TRACE(agent->Name());
    // Declared outside the macro because EXPECT_NO_THROW runs its statement in a block of its own;
    // a variable declared there would be gone before the checks below.
    Status s;
    EXPECT_NO_THROW(s = agent->Status());
    EXPECT_FALSE(s.MCP);
    EXPECT_FALSE(s.Masking);
    // Writing the broken files created the four configuration folders, and a folder is enough to
    // count as installed whatever its files contain.
    EXPECT_TRUE(s.Installed);
  }
}

// --- Codex: a section of config.toml

std::string codexSection(const std::string& url, const std::string& token) {
  // Ends with a single line feed and no blank line, so each test has to spell out the blank lines
  // around it. The values go in without escaping; the test of quoting therefore writes out its
  // expected text by hand.
  return "[mcp_servers.kelvorin]\nurl = \"" + url + "\"\nhttp_headers = { Authorization = \"Bearer " + token +
         "\" }\ntool_timeout_sec = 330\n";
}

TEST(Codex, EnableWritesTheSection) {
  struct Case {
    const char* name;
    // nullopt means that there is no file, which differs from the empty string, an existing file
    // of no length.
    std::optional<std::string> before;
    std::string after;
  };
  const std::string section = codexSection(kURL, kTokenA);
  const std::string other = "[mcp_servers.other]\ncommand = \"npx\"\n";
  // Appending first supplies a missing final line feed, then adds a blank line and the section:
  // "a" becomes "a\n\n" plus the section. Replacing covers the header up to the next header, or up
  // to comments set off by a blank line, and puts one line feed after the new section.
  for (const Case& c : {
           Case{"no file", std::nullopt, "\n" + section},
           Case{"empty file", "", "\n" + section},
           Case{"no final line feed", "model = \"o3\"", "model = \"o3\"\n\n" + section},
           Case{"final line feed", "model = \"o3\"\n", "model = \"o3\"\n\n" + section},
           Case{"replaced in place, the next section kept",
                "model = \"o3\"\n\n[mcp_servers.kelvorin]\nurl = \"http://old\"\n# note\n\n\n" + other,
                "model = \"o3\"\n\n" + section + "\n" + other},
           Case{"replaced at the end", "a = 1\n\n[mcp_servers.kelvorin]\nurl = \"http://old\"",
                "a = 1\n\n" + section + "\n"},
           Case{"a header that is not at a line start is not ours", "# [mcp_servers.kelvorin]\n",
                "# [mcp_servers.kelvorin]\n\n" + section},
           Case{"a longer header is not ours", "[mcp_servers.kelvorin.env]\nA = \"1\"\n",
                "[mcp_servers.kelvorin.env]\nA = \"1\"\n\n" + section},
           Case{"a header with spaces, a comment and CRLF is ours",
                "a = 1\r\n\r\n  [mcp_servers.kelvorin]  # by kelvo\r\nurl = \"http://old\"\r\n",
                "a = 1\r\n\r\n" + section + "\n"},
           Case{"an indented header ends the section",
                "[mcp_servers.kelvorin]\nurl = \"http://old\"\n  [mcp_servers.github]\n  command = \"gh\"\n",
                section + "\n  [mcp_servers.github]\n  command = \"gh\"\n"},
           Case{"comments after a blank line belong to what follows",
                "[mcp_servers.kelvorin]\nurl = \"http://old\"\n\n# GitHub, by hand\n[mcp_servers.github]\n",
                section + "\n# GitHub, by hand\n[mcp_servers.github]\n"},
           Case{"a comment closing the file stays", "[mcp_servers.kelvorin]\nurl = \"http://old\"\n\n# the end\n",
                section + "\n# the end\n"},
       }) {
    SCOPED_TRACE(c.name);
    Home home;
    const std::string path = home.file(".codex/config.toml");
    if (c.before) put(path, *c.before);
    home.env.Get("codex")->EnableMCP(kURL, kTokenA);
    EXPECT_EQ(readOr(path), c.after);
    // Later repairs change nothing more.
    home.env.Get("codex")->EnableMCP(kURL, kTokenA);
    // The reference is the result of the second run and not of the first. An appended section ends
    // the file directly; the next run treats it as a replacement and adds one line feed, and from
    // then on the text stays the same.
    const std::string twice = readOr(path);
    home.env.Get("codex")->EnableMCP(kURL, kTokenA);
    EXPECT_EQ(readOr(path), twice);
    // Without a file at the start, the first enable has nothing to save and the second saves our
    // own output, so there is no user text to compare with.
    if (c.before) {
      EXPECT_EQ(readOr(path + kBackupSuffix), *c.before);
    }
  }
}

TEST(Codex, EnableTwiceIsStableAndReadsBackTheToken) {
  Home home;
  const std::string path = home.file(".codex/config.toml");
  auto codex = home.env.Get("codex");
  codex->EnableMCP(kURL, kTokenA);
  codex->EnableMCP(kURL, kTokenB);
  const std::string once = readOr(path);
  // Repeating the same values must change neither the file nor the backup, which still shows the
  // state after the first enable with the first token.
  codex->EnableMCP(kURL, kTokenB);
  EXPECT_EQ(readOr(path), once);
  EXPECT_EQ(once, "\n" + codexSection(kURL, kTokenB) + "\n");
  EXPECT_EQ(fileMode(path), 0600);
  // Both the folder and the file are new here, and both are open to the owner alone, since the
  // section contains the token.
  EXPECT_EQ(fileMode(home.file(".codex")), 0700);
  EXPECT_EQ(readOr(path + kBackupSuffix), "\n" + codexSection(kURL, kTokenA));

  Status s = codex->Status();
  EXPECT_TRUE(s.MCP);
  EXPECT_EQ(s.MCPToken, kTokenB);
}

TEST(Codex, TokenIsReadFromOurSectionOnly) {
  Home home;
  // The neighbours before and after carry a token and our section has none. A search that began
  // too early or ran past the next header would report the wrong one; the right answer is an entry
  // without a token.
  put(home.file(".codex/config.toml"),
      "[mcp_servers.other]\nhttp_headers = { Authorization = \"Bearer " + kTokenB + "\" }\n\n" +
          "[mcp_servers.kelvorin]\nurl = \"u\"\n\n[mcp_servers.third]\nx = \"Bearer " + kTokenB + "\"\n");
  Status s = home.env.Get("codex")->Status();
  EXPECT_TRUE(s.MCP);
  EXPECT_EQ(s.MCPToken, "");
}

TEST(Codex, ValuesAreQuotedAndPermissionsKept) {
  Home home;
  const std::string path = home.file(".codex/config.toml");
  put(path, "a = 1\n");
  ::chmod(path.c_str(), 0644);
  // A quote, a backslash and a line feed each need an escape in a TOML basic string. Unescaped,
  // the quote would end the value early and the line feed would break the line.
  home.env.Get("codex")->EnableMCP("http://h/mcp?q=\"x\"\\y\n", kTokenA);
  EXPECT_EQ(readOr(path), "a = 1\n\n[mcp_servers.kelvorin]\nurl = \"http://h/mcp?q=\\\"x\\\"\\\\y\\n\"\n"
                          "http_headers = { Authorization = \"Bearer " + kTokenA + "\" }\ntool_timeout_sec = 330\n");
  // An existing file keeps its mode; 0600 applies to files that did not exist before.
  EXPECT_EQ(fileMode(path), 0644);
}

TEST(Codex, DisableCutsOutTheSectionOnly) {
  struct Case {
    const char* name;
    std::optional<std::string> before;
    std::optional<std::string> after;  // nullopt: no file
  };
  const std::string section = codexSection(kURL, kTokenA);
  // The blank line after the section goes with it and the one before it stays, so the middle case
  // is left with one blank line between its neighbours and not two. A section at the end leaves
  // its preceding blank line behind.
  for (const Case& c : {
           Case{"no file", std::nullopt, std::nullopt},
           Case{"no section", "model = \"o3\"", "model = \"o3\""},
           Case{"section in the middle", "a = 1\n\n" + section + "\n[b]\nc = 2\n", "a = 1\n\n[b]\nc = 2\n"},
           Case{"section at the end", "a = 1\n\n" + section, "a = 1\n\n"},
           Case{"comments and an indented table after it stay",
                "a = 1\n\n" + section + "\n# GitHub, by hand\n  [mcp_servers.github]\n  command = \"gh\"\n",
                "a = 1\n\n# GitHub, by hand\n  [mcp_servers.github]\n  command = \"gh\"\n"},
       }) {
    SCOPED_TRACE(c.name);
    Home home;
    const std::string path = home.file(".codex/config.toml");
    if (c.before) put(path, *c.before);
    home.env.Get("codex")->DisableMCP();
    // tryReadFile gives nullopt for a missing file, so the first case also checks that disabling
    // does not create one.
    EXPECT_EQ(base::tryReadFile(path), c.after);
    EXPECT_FALSE(base::fileExists(path + kBackupSuffix));
    EXPECT_FALSE(home.env.Get("codex")->Status().MCP);
  }
}

TEST(MaskingNotSupported, CodexQwenCursor) {
  Home home;
  struct Case {
    const char* agent;
    const char* message;
  };
  for (const Case& c : {Case{"codex", "not supported yet"}, Case{"qwen", "not supported yet"},
                        Case{"cursor", "not supported"}}) {
    auto agent = home.env.Get(c.agent);
    // The message is the whole error text. Codex and Qwen say "yet" and Cursor does not, in line
    // with their masking notes.
    EXPECT_EQ(errorOf([&] { agent->EnableMasking(proxyURL(kTokenA)); }), c.message);
    // Switching off something that was never on is no error, so code that disables masking need
    // not ask CanMask first.
    EXPECT_NO_THROW(agent->DisableMasking());
  }
  EXPECT_TRUE(home.fake.calls.empty());
}

// --- Qwen Code: MCP through the qwen tool

TEST(Qwen, EnableRemovesThenAddsAndDisableOnlyWithAnEntry) {
  Home home;
  home.tool("qwen");
  auto qwen = home.env.Get("qwen");
  // As with Claude Code, the failed remove must not prevent the add.
  home.fake.script = {RunResult{1, 0, false, "not found"}};
  qwen->EnableMCP(kURL, kTokenA);
  ASSERT_EQ(home.fake.calls.size(), 2u);
  EXPECT_EQ(home.fake.calls[0].program, "qwen");
  // The two tools take different flags: here --scope and -H, for Claude Code -s on the remove and
  // --header on the add. The lists are therefore kept apart.
  EXPECT_EQ(home.fake.calls[0].args, (std::vector<std::string>{"mcp", "remove", "kelvorin", "--scope", "user"}));
  EXPECT_EQ(home.fake.calls[1].args, (std::vector<std::string>{"mcp", "add", "--scope", "user", "--transport", "http",
                                                               "kelvorin", kURL, "-H", "Authorization: Bearer " + kTokenA}));

  home.fake.calls.clear();
  // The fake tool wrote nothing, so there is no entry in the settings and no reason to run the
  // remove.
  qwen->DisableMCP();
  EXPECT_TRUE(home.fake.calls.empty());

  // Qwen Code keeps comments in its settings, and so must we read them.
  put(home.file(".qwen/settings.json"),
      "// my settings\n" R"({"mcpServers": {/* ours: */ "kelvorin": {"httpUrl": "u", "headers": {"Authorization": "Bearer )" +
          kTokenA + R"("}}}})");
  // The entry has its address under httpUrl and not url, and it is still recognised, with the
  // token read from its headers.
  Status s = qwen->Status();
  EXPECT_TRUE(s.MCP);
  EXPECT_EQ(s.MCPToken, kTokenA);
  // During an enable a failed remove is ignored, but here the remove is the operation itself, so
  // its failure has to reach the caller.
  home.fake.script = {RunResult{2, 0, false, "boom"}};
  EXPECT_EQ(errorOf([&] { qwen->DisableMCP(); }), "qwen mcp remove: exit status 2: boom");
  ASSERT_EQ(home.fake.calls.size(), 1u);
}

TEST(Qwen, MissingToolIsReported) {
  Home home;
  EXPECT_EQ(errorOf([&] { home.env.Get("qwen")->EnableMCP(kURL, kTokenA); }), "qwen not found");
}

// --- Cursor: ~/.cursor/mcp.json

TEST(Cursor, EnableDisableKeepingOtherServers) {
  Home home;
  auto cursor = home.env.Get("cursor");
  const std::string path = home.file(".cursor/mcp.json");
  cursor->EnableMCP(kURL, kTokenA);
  // Keys are written in alphabetical order, headers before url, and the entry has no type, unlike
  // the one written for Claude Code.
  EXPECT_EQ(readOr(path), "{\n  \"mcpServers\": {\n    \"kelvorin\": {\n      \"headers\": {\n"
                          "        \"Authorization\": \"Bearer " + kTokenA + "\"\n      },\n"
                          "      \"url\": \"" + kURL + "\"\n    }\n  }\n}\n");
  EXPECT_EQ(fileMode(path), 0600);
  EXPECT_EQ(cursor->Status().MCPToken, kTokenA);

  // Replaces the file with one that has a second server and an unrelated key, both of which must
  // outlast the removal.
  put(path, R"({"mcpServers": {"kelvorin": {"url": "old"}, "gh": {"command": "gh-mcp"}}, "x": 1})");
  cursor->DisableMCP();
  EXPECT_EQ(readJSON(path), Json::parse(R"({"mcpServers": {"gh": {"command": "gh-mcp"}}, "x": 1})"));
  EXPECT_FALSE(base::fileExists(path + kBackupSuffix)) << "disabling makes no backup";
}

// A configuration linked from a dotfiles folder is edited there and stays a link.
TEST(Cursor, ALinkedConfigurationIsEditedWhereItLies) {
  Home home;
  const std::string path = home.file(".cursor/mcp.json");
  const std::string real = home.file("dotfiles/mcp.json");
  put(real, R"({"mcpServers": {"gh": {"command": "gh-mcp"}}})");
  ::chmod(real.c_str(), 0644);
  // The link needs its folder first; put has made only the one that holds the real file.
  std::filesystem::create_directories(home.file(".cursor"));
  // A relative target is resolved from the folder of the link, so this leads from .cursor up to
  // the home and into dotfiles.
  std::filesystem::create_symlink("../dotfiles/mcp.json", path);
  home.env.Get("cursor")->EnableMCP(kURL, kTokenA);
  // Renaming a finished temporary file onto the link's own path would replace the link with a
  // plain file and leave the dotfiles copy out of date. The write has to go to the target, whose
  // mode is kept too.
  EXPECT_TRUE(std::filesystem::is_symlink(path));
  EXPECT_EQ(readJSON(real)["mcpServers"]["kelvorin"]["url"], kURL);
  EXPECT_EQ(readJSON(real)["mcpServers"]["gh"]["command"], "gh-mcp");
  EXPECT_EQ(fileMode(real), 0644);
  home.env.Get("cursor")->DisableMCP();
  EXPECT_TRUE(std::filesystem::is_symlink(path));
  EXPECT_FALSE(readJSON(real)["mcpServers"].contains("kelvorin"));
}

TEST(Cursor, DisableWithoutTheEntryDoesNotRewrite) {
  Home home;
  const std::string path = home.file(".cursor/mcp.json");
  // The unusual spacing would not outlast a parse and rewrite, and the read-only mode must also be
  // unchanged, so both show that the file was left alone.
  const std::string mine = "{ \"mcpServers\" : { \"gh\" : { \"command\" : \"gh-mcp\" } } }";
  put(path, mine);
  ::chmod(path.c_str(), 0444);
  home.env.Get("cursor")->DisableMCP();
  EXPECT_EQ(readOr(path), mine);
  EXPECT_EQ(fileMode(path), 0444);

  home.env.Get("cursor")->DisableMCP();
  // A home without a .cursor folder: disabling must not create the folder on its way to finding no
  // entry.
  TempDir none;
  Env env(none.path(), "");
  env.Get("cursor")->DisableMCP();
  EXPECT_FALSE(base::fileExists(none.file(".cursor")));
}

}  // namespace
}  // namespace kelvo::agents
