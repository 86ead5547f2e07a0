// Claude account profiles through the real daemon's admin API, with a small
// stand-in for Dravlen's tool: profiles created and read, the network
// status matched against the active configuration, configuration copied
// between profiles, and a profile's Claude Code configured as the "claude"
// integration.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "e2e/kelvo_process.h"
#include "net/http_client.h"
#include "testutil/testutil.h"

namespace kelvo::e2e {
namespace {

using namespace std::chrono_literals;
using base::Json;
namespace fs = std::filesystem;

// Creates the parent folders before handing over to testutil::writeFile, because the tests write
// deep paths such as etc/dravlen.conf or rules/style.md whose folders do not exist yet. The tests
// also call it on an existing file and count on the old text being replaced.
void writeFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  testutil::writeFile(path, text);
}

// Runs one daemon per test. gtest builds a new fixture object for each TEST_F, so the temporary
// home, the port and the stored profiles are not shared, and a test may break files or change
// settings without touching the next one.
class ClaudeProfiles : public ::testing::Test {
 protected:
  // The status file, the active configuration and the agents folder exist before the daemon
  // starts, so it finds a complete setup from its first moment. A failed ASSERT here makes gtest
  // skip the test body but still run TearDown.
  void SetUp() override {
    writeFile(home.file("status"), "mode=off\nverdict=protected\n");
    writeFile(currentConf, "anchor-office\n");
    fs::create_directories(agents);
    // Ties the daemon to this test's files. KELVO_DRAVLEN_CONF names the file that stands for the
    // active configuration, so a test changes what is active by rewriting or removing currentConf.
    env = kelvoEnv(home.path(), home.file("vault.key"),
                   {{"KELVO_LISTEN", addr},
                    {"KELVO_AGENTS_HOME", agents},
                    {"KELVO_CHATS", "0"},
                    {"KELVO_DRAVLEN", tool},
                    {"DRAVLEN_STANDIN", home.path()},
                    {"KELVO_DRAVLEN_CONF", currentConf}});
    daemon = std::make_unique<Daemon>(env, home.file("daemon.err"));
    // Requests sent before the daemon listens would fail at random, so the test waits here. The
    // daemon's stderr goes into the message, since it is removed with the folder afterwards.
    ASSERT_TRUE(daemon->waitHealthy(addr)) << daemon->stderrText();
  }

  // Also runs when SetUp failed, so the daemon may be null or may have exited already. Stopping it
  // here, before the members are destroyed, means that it no longer writes into the folder while
  // TempDir goes away.
  void TearDown() override {
    if (daemon && daemon->running()) {
      daemon->signal(SIGTERM);
      daemon->wait(15s);
    }
  }

  // Sends one authorized request. The token is read again from the state folder at each call,
  // because the daemon creates it during startup, and it is trimmed since a line end must not get
  // into the header value.
  net::ClientResponse call(const std::string& method, const std::string& path, const std::string& body = "") {
    net::ClientRequest req;
    req.method = method;
    req.url = "http://" + addr + path;
    req.headers.set("Authorization", "Bearer " + std::string(base::trimSpace(base::readFile(state + "/admin.token"))));
    req.body = body;
    return net::HttpClient(30s).send(req, base::Context::background());
  }

  // Creates or updates a profile and returns the parsed answer for error statuses too, so a caller
  // can read the "error" field from the result. It uses EXPECT because gtest's ASSERT macros do
  // not compile in a function that returns a value.
  Json put(const Json& body, int want = 200) {
    auto res = call("PUT", "/api/claude-profiles", body.dump());
    EXPECT_EQ(res.status, want) << body.dump() << " -> " << res.body;
    return base::parseJSON(res.body);
  }

  // Gives an empty string when the answer has no "error" field, so a comparison with an expected
  // message then fails instead of throwing.
  std::string errorOf(const net::ClientResponse& res) { return base::parseJSON(res.body).value("error", ""); }

  // Reads the settings, changes them and writes the whole object back, so the other settings keep
  // their values. The integrations object is replaced, not merged: off is expressed by the key
  // being absent, not by false. A failed ASSERT ends this helper only, and the calling test goes
  // on.
  void setClaudeSwitch(bool on) {
    Json settings = base::parseJSON(call("GET", "/api/settings").body);
    settings["integrations"] = Json::object();
    if (on) settings["integrations"]["claude"] = true;
    ASSERT_EQ(call("PUT", "/api/settings", settings.dump()).status, 200);
  }

  // The folder that holds the profile's Claude Code files. Tests read and write it directly, past
  // the API, to prepare configuration and to see what the daemon wrote.
  std::string profileDir(const std::string& name) { return state + "/claude-profiles/" + name + "/config"; }

  // Must stay the first member: state, agents and currentConf are initialized from it in order of
  // declaration, and it is destroyed after them.
  testutil::TempDir home;
  const std::string state = home.file("state");
  const std::string agents = home.file("agents");
  // Dravlen's tool: the stand-in of the fixtures, its state in the test's
  // folder.
  const std::string tool = std::string(KELVO_FIXTURES) + "/bin/dravlen";
  const std::string currentConf = home.file("etc/dravlen.conf");
  // Chosen once per test and used both for KELVO_LISTEN and for the URLs, so the two agree.
  std::string addr = "127.0.0.1:" + std::to_string(freePort());
  std::vector<std::string> env;
  std::unique_ptr<Daemon> daemon;
};

TEST_F(ClaudeProfiles, BadRequestsAreRefusedWithTheirMessages) {
  writeFile(home.file("bad.conf"), "bad key\n");
  // Each body breaks one rule: a capital letter in the name, an address with a display part,
  // neither name nor display name, two configuration sources at once, a relative path, and a file
  // with a line that is not valid. nlohmann::json turns a list of string-led pairs into an object,
  // which is why the bodies need no explicit Json::object.
  const std::pair<Json, std::string> cases[] = {
      {{{"name", "Work"}, {"email", "me@example.com"}},
       "profile name must use lowercase letters, digits, hyphens or underscores"},
      {{{"name", "work"}, {"email", "Me <me@example.com>"}}, "enter the email address used to sign in to Claude"},
      {{{"email", "me@example.com"}}, "enter a name between 1 and 100 characters"},
      {{{"name", "work"}, {"email", "me@example.com"}, {"use_current", true}, {"dravlen_config", "/etc/x.conf"}},
       "choose one Dravlen configuration source"},
      {{{"name", "work"}, {"email", "me@example.com"}, {"dravlen_config", "etc/x.conf"}},
       "Dravlen configuration must be an absolute path"},
      {{{"name", "work"}, {"email", "me@example.com"}, {"dravlen_config", home.file("bad.conf")}},
       "invalid Dravlen configuration: config line 1: unknown key"},
  };
  for (const auto& [body, want] : cases) EXPECT_EQ(put(body, 400).value("error", ""), want) << body.dump();
  // A body that is not complete JSON is a client error as well, not a server failure.
  EXPECT_EQ(call("PUT", "/api/claude-profiles", "{").status, 400);
  // Shows that a refused request leaves no half-made profile behind.
  EXPECT_EQ(base::parseJSON(call("GET", "/api/claude-profiles").body), Json::array());
}

TEST_F(ClaudeProfiles, ProfilesAreStoredListedAndReadBack) {
  // Without a name, a display name makes one.
  const Json made = put({{"display_name", " Personal "}, {"email", "me@example.com"}});
  const std::string generated = made.value("name", "");
  // The prefix "claude-" takes 7 of the 33 characters, which leaves 26 for the generated part.
  EXPECT_TRUE(generated.starts_with("claude-") && generated.size() == 33) << generated;
  EXPECT_EQ(made["display_name"], "Personal");

  // The current configuration, saved as text; the answer leaves it out.
  Json work = put({{"name", "work"}, {"display_name", "Work"}, {"email", "Me@Example.com"}, {"use_current", true}});
  EXPECT_FALSE(work.contains("dravlen_config_text")) << work.dump();
  // The answer for a single profile does carry the text, unlike the PUT answer above and the list
  // below. It equals what SetUp wrote to currentConf.
  Json full = base::parseJSON(call("GET", "/api/claude-profiles/work").body);
  EXPECT_EQ(full["dravlen_config_text"], "anchor-office\n");

  // The same account in other letter case without a display name: the
  // title stays, the configuration fields are replaced.
  writeFile(home.file("home.conf"), "anchor-home\n");
  // The "./" in the path checks normalization: the stored path below is the plain one, without the
  // dot segment.
  work = put({{"name", "work"}, {"email", "me@example.COM"}, {"dravlen_config", home.file("./home.conf")}});
  EXPECT_EQ(work["display_name"], "Work");
  full = base::parseJSON(call("GET", "/api/claude-profiles/work").body);
  EXPECT_EQ(full["dravlen_config"], home.file("home.conf"));
  // A path now replaces the text saved before. Were the old text kept, the profile would have two
  // sources, which a request may not ask for either.
  EXPECT_FALSE(full.contains("dravlen_config_text")) << full.dump();
  // Letter case aside, the email address is fixed once the profile exists.
  EXPECT_EQ(put({{"name", "work"}, {"email", "other@example.com"}}, 400)["error"],
            "this profile already has an account; create a different profile for a different email address");

  const Json list = base::parseJSON(call("GET", "/api/claude-profiles").body);
  ASSERT_EQ(list.size(), 2u);
  // The generated name sorts before "work" and was also created first, so this order fits both
  // sortings.
  EXPECT_EQ(list[0]["name"], generated);
  // A profile stored without any configuration is reported as direct; "work" has a path and is
  // not.
  EXPECT_EQ(list[0]["direct"], true);
  EXPECT_EQ(list[1]["name"], "work");
  EXPECT_EQ(list[1]["direct"], false);
  for (const auto& p : list) EXPECT_FALSE(p.contains("dravlen_config_text")) << p.dump();

  // The new title is trimmed like the one given at creation, and an empty one is refused further
  // down.
  auto renamed = call("PATCH", "/api/claude-profiles/work", R"({"display_name":"  Job  "})");
  EXPECT_EQ(renamed.status, 200);
  EXPECT_EQ(base::parseJSON(renamed.body)["display_name"], "Job");
  EXPECT_EQ(errorOf(call("PATCH", "/api/claude-profiles/nope", R"({"display_name":"X"})")), "Claude profile not found");
  // An unknown profile gives 400 on PATCH but 404 on GET, with the same message in both cases.
  EXPECT_EQ(call("PATCH", "/api/claude-profiles/nope", R"({"display_name":"X"})").status, 400);
  EXPECT_EQ(call("PATCH", "/api/claude-profiles/work", R"({"display_name":""})").status, 400);
  auto missing = call("GET", "/api/claude-profiles/nope");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(errorOf(missing), "Claude profile not found");

  auto current = call("GET", "/api/claude-profiles/config/current");
  EXPECT_EQ(current.status, 200);
  EXPECT_EQ(base::parseJSON(current.body)["text"], "anchor-office\n");
}

TEST_F(ClaudeProfiles, NetworkStatusListsTheProfilesRunningTheCurrentConfiguration) {
  // The comment line makes this file differ from the active one byte for byte, so a match proves
  // that values are compared and not text.
  writeFile(home.file("same.conf"), "anchor-office\n# comments are not among the values\n");
  writeFile(home.file("home.conf"), "anchor-home\n");
  // Covers a match through a path and one through stored text, then two that must stay out: a
  // different anchor, and a profile with no configuration at all.
  put({{"name", "office-path"}, {"email", "a@example.com"}, {"dravlen_config", home.file("same.conf")}});
  put({{"name", "office-text"}, {"email", "b@example.com"}, {"dravlen_config_text", "anchor-office\n"}});
  put({{"name", "home"}, {"email", "c@example.com"}, {"dravlen_config", home.file("home.conf")}});
  put({{"name", "direct"}, {"email", "d@example.com"}});
  // A configuration that has broken since it was stored matches nothing.
  writeFile(home.file("later.conf"), "anchor-office\n");
  put({{"name", "broken"}, {"email", "e@example.com"}, {"dravlen_config", home.file("later.conf")}});
  // The file has to be valid while the profile is stored, since an invalid one is refused with
  // 400. Breaking it afterwards must neither fail the status request nor list the profile.
  writeFile(home.file("later.conf"), "bad now\n");

  auto res = call("GET", "/api/claude-profiles/network/status");
  ASSERT_EQ(res.status, 200);
  const Json status = base::parseJSON(res.body);
  EXPECT_EQ(status["verdict"], "protected");
  EXPECT_EQ(status["configured_profiles"], Json::array({"office-path", "office-text"}));

  // Without an active configuration nothing matches.
  fs::remove(currentConf);
  EXPECT_EQ(base::parseJSON(call("GET", "/api/claude-profiles/network/status").body)["configured_profiles"],
            Json::array());
  EXPECT_EQ(call("GET", "/api/claude-profiles/config/current").status, 404);
}

TEST_F(ClaudeProfiles, ConfigurationIsCopiedBetweenProfilesAndFromTheOldInstallation) {
  // The titles sort opposite to the names, Anna for b and Zed for a, so the order of the sources
  // at the end can only come from the titles.
  put({{"name", "a"}, {"display_name", "Zed"}, {"email", "a@example.com"}});
  put({{"name", "b"}, {"display_name", "Anna"}, {"email", "b@example.com"}});
  writeFile(profileDir("a") + "/CLAUDE.md", "be brief\n");
  writeFile(profileDir("a") + "/rules/style.md", "tabs\n");

  // Takes the body as it is, so a test may leave out "items" or give one that is unknown.
  auto copy = [&](const std::string& to, const Json& body) {
    return call("POST", "/api/claude-profiles/" + to + "/copy-config", body.dump());
  };
  auto res = copy("b", {{"from", "a"}, {"items", {"instructions", "rules"}}});
  ASSERT_EQ(res.status, 200) << res.body;
  // One file under each of the two requested items: CLAUDE.md for the instructions and style.md
  // for the rules.
  EXPECT_EQ(base::parseJSON(res.body)["copied"], 2);
  EXPECT_EQ(base::readFile(profileDir("b") + "/rules/style.md"), "tabs\n");

  const std::string noSource = "choose another account or the old Claude Code installation to copy from";
  // The profile itself, an old installation that is not there, and an unknown name share one
  // message. The "legacy" check has to come before the recovery folder is written below, because
  // the same source is accepted from then on.
  EXPECT_EQ(errorOf(copy("a", {{"from", "a"}})), noSource);
  EXPECT_EQ(errorOf(copy("a", {{"from", "legacy"}})), noSource);
  EXPECT_EQ(errorOf(copy("a", {{"from", "nobody"}})), noSource);
  EXPECT_EQ(copy("a", {{"from", "b"}, {"items", {"everything"}}}).status, 400);
  EXPECT_EQ(errorOf(copy("zz", {{"from", "a"}})), "Claude profile not found");
  EXPECT_EQ(copy("zz", {{"from", "a"}}).status, 404);

  // From here "legacy" has something to resolve to. CLAUDE.md holds the same text as the one in
  // profile a, while the skill is new to it.
  writeFile(state + "/claude-recovery/reset-1/legacy-claude/skills/s/SKILL.md", "skill\n");
  writeFile(state + "/claude-recovery/reset-1/legacy-claude/CLAUDE.md", "be brief\n");
  res = copy("a", {{"from", "legacy"}, {"items", {"instructions", "skills"}}});
  ASSERT_EQ(res.status, 200) << res.body;
  const Json report = base::parseJSON(res.body);
  // The skill is the one copied file; the identical CLAUDE.md is counted as unchanged instead of
  // being copied again.
  EXPECT_EQ(report["copied"], 1);
  EXPECT_EQ(report["unchanged"], 1);
  EXPECT_EQ(base::readFile(profileDir("a") + "/skills/s/SKILL.md"), "skill\n");

  const Json sources = base::parseJSON(call("GET", "/api/claude-profiles/config/sources").body);
  ASSERT_EQ(sources.size(), 3u) << sources.dump();
  EXPECT_EQ(sources[0]["id"], "b");  // "Anna" before "Zed"
  EXPECT_EQ(sources[0]["profile"], true);
  EXPECT_EQ(sources[1]["id"], "a");
  EXPECT_EQ(sources[1]["summary"]["skills"], 1);
  // The id joins "legacy-" with the name of the recovery folder, reset-1.
  EXPECT_EQ(sources[2]["id"], "legacy-reset-1");
  EXPECT_EQ(sources[2]["title"], "Claude Code before accounts");
  EXPECT_TRUE(sources[2].contains("saved"));

  // The folder reset-1 is enough as a copy source but not for recovery. It turns available once
  // reset-2 has both a "ready" file and a "projects" folder.
  EXPECT_EQ(base::parseJSON(call("GET", "/api/claude-profiles/recovery/status").body)["available"], false);
  writeFile(state + "/claude-recovery/reset-2/ready", "");
  fs::create_directories(state + "/claude-recovery/reset-2/projects");
  EXPECT_EQ(base::parseJSON(call("GET", "/api/claude-profiles/recovery/status").body)["available"], true);
}

TEST_F(ClaudeProfiles, TheIntegrationRouteFollowsTheClaudeSwitch) {
  put({{"name", "work"}, {"email", "me@example.com"}});
  const std::string dir = profileDir("work");
  fs::create_directories(dir);
  EXPECT_EQ(call("POST", "/api/claude-profiles/nope/integration").status, 404);
  // Names match by exact letter case, so "Work" does not find the profile "work".
  EXPECT_EQ(call("POST", "/api/claude-profiles/Work/integration").status, 404);

  // Changing the switch comes first and the POST after it: the route brings the profile's files in
  // line with the switch as it stands at that moment.
  setClaudeSwitch(true);
  auto res = call("POST", "/api/claude-profiles/work/integration");
  ASSERT_EQ(res.status, 204) << res.body;
  EXPECT_TRUE(res.body.empty());
  const Json mcp = base::parseJSON(base::readFile(dir + "/.claude.json"));
  ASSERT_TRUE(mcp["mcpServers"].contains("kelvorin")) << mcp.dump();
  EXPECT_EQ(mcp["mcpServers"]["kelvorin"]["url"], "http://" + addr + "/mcp");
  const Json settings = base::parseJSON(base::readFile(dir + "/settings.json"));
  // Only the start of the URL is compared; what follows /anthropic/ is left open.
  EXPECT_TRUE(settings["env"].value("ANTHROPIC_BASE_URL", "").starts_with("http://" + addr + "/anthropic/"))
      << settings.dump();
  const Json creds = base::parseJSON(call("GET", "/api/agents").body);
  int issued = 0;
  // Adds one for each matching credential, so 2 means one for the MCP entry's name and one for the
  // proxy's name.
  for (const auto& a : creds) issued += a["name"] == "ccp-work" || a["name"] == "ccp-work-proxy";
  EXPECT_EQ(issued, 2) << creds.dump();

  setClaudeSwitch(false);
  ASSERT_EQ(call("POST", "/api/claude-profiles/work/integration").status, 204);
  const Json after = base::parseJSON(base::readFile(dir + "/.claude.json"));
  // Passes both when the whole mcpServers object is gone and when just this entry was taken out.
  EXPECT_FALSE(after.contains("mcpServers") && after["mcpServers"].contains("kelvorin")) << after.dump();
  // Switching off may remove settings.json or leave it without the proxy URL, and either is
  // accepted.
  const std::string settingsAfter = base::fileExists(dir + "/settings.json") ? base::readFile(dir + "/settings.json") : "";
  EXPECT_EQ(settingsAfter.find("/anthropic/"), std::string::npos) << settingsAfter;
  // Searching for "ccp-work" covers both credentials, since it is also the start of
  // "ccp-work-proxy".
  EXPECT_EQ(base::parseJSON(call("GET", "/api/agents").body).dump().find("ccp-work"), std::string::npos);
}

TEST_F(ClaudeProfiles, TheActiveProfileStandsInForClaudeCode) {
  put({{"name", "work"}, {"email", "me@example.com"}});
  fs::create_directories(profileDir("work"));
  setClaudeSwitch(true);
  // Asks the daemon anew at each call. If there is no such row it returns a null value, whose
  // fields equal neither true nor false, so the checks on it fail.
  auto claudeRow = [&] {
    for (const auto& row : base::parseJSON(call("GET", "/api/integrations").body)) {
      if (row["name"] == "claude") return row;
    }
    return Json();
  };
  // No active profile: the global Claude Code, not installed in this home.
  EXPECT_EQ(claudeRow()["installed"], false);

  // The spaces and the line end around the name must be ignored. The file is written while the
  // daemon runs and counts from the next request.
  writeFile(state + "/claude-active-profile", "  work\n");
  Json row = claudeRow();
  EXPECT_EQ(row["name"], "claude");
  EXPECT_EQ(row["installed"], true);
  EXPECT_EQ(row["enabled"], true);
  // Claude Code is installed for the user from now on.
  fs::create_directories(agents + "/.claude");

  // Switching on configures the profile's files.
  auto res = call("POST", "/api/integrations/claude", R"({"enabled":true})");
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(base::parseJSON(res.body)["mcp"], true) << res.body;
  EXPECT_TRUE(base::parseJSON(base::readFile(profileDir("work") + "/.claude.json"))["mcpServers"].contains("kelvorin"));
  // The global Claude Code keeps its MCP entry, without masking.
  EXPECT_TRUE(base::parseJSON(base::readFile(agents + "/.claude.json"))["mcpServers"].contains("kelvorin"));
  // The file may be missing or may exist without the proxy URL; what must not happen is that the
  // user's own Claude Code is sent through the daemon's /anthropic/ route.
  EXPECT_FALSE(base::fileExists(agents + "/.claude/settings.json") &&
               base::readFile(agents + "/.claude/settings.json").find("/anthropic/") != std::string::npos);

  // A name the vault does not hold is no active profile.
  writeFile(state + "/claude-active-profile", "home\n");
  EXPECT_EQ(claudeRow()["installed"], false);
}

}  // namespace
}  // namespace kelvo::e2e
