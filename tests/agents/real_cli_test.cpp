// The real Claude Code and Codex command-line tools (tests/node_modules,
// both run offline) read back what the agents write: the entry the claude
// tool adds through our commands, and the section we put into Codex's
// config.toml.
#include <gtest/gtest.h>

#include <unistd.h>

#include "agents/agents.h"
#include "agents/helpers.h"
#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "testutil/testutil.h"

namespace kelvo::agents {
namespace {

using base::Json;
using testing::kTokenA;
using testing::kTokenB;
using testutil::ScopedEnv;
using testutil::TempDir;

// Nothing listens there: a health check is refused at once.
const std::string kDeadURL = "http://127.0.0.1:9/mcp";

std::string peerBin(const std::string& name) { return std::string(KELVO_TESTS_DIR) + "/node_modules/.bin/" + name; }

base::ProcessResult runTool(const std::string& path, const std::vector<std::string>& args,
                            const std::vector<std::string>& env) {
  base::ProcessSpec spec;
  spec.path = path;
  spec.args = args;
  spec.env = env;
  spec.timeout = std::chrono::seconds(120);  // a bound for a broken install, not a timing
  return base::runProcess(spec);
}

// Keeps Claude Code off the network and inside the temporary home for the
// runs made through Env::run, which pass our own environment on.
struct OfflineClaude {
  ScopedEnv updater{"DISABLE_AUTOUPDATER", "1"};
  ScopedEnv traffic{"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"};
  ScopedEnv telemetry{"DISABLE_TELEMETRY", "1"};
  ScopedEnv errors{"DISABLE_ERROR_REPORTING", "1"};
  ScopedEnv configDir{"CLAUDE_CONFIG_DIR", std::nullopt};
  ScopedEnv apiKey{"ANTHROPIC_API_KEY", std::nullopt};
};

TEST(RealClaude, McpListShowsWhatEnableAddedAndDisableRemoved) {
  const std::string claude = peerBin("claude");
  if (::access(claude.c_str(), X_OK) != 0) GTEST_SKIP() << claude << " is missing (run scripts/bootstrap)";
  OfflineClaude offline;
  TempDir home;
  // Our own HOME too, so that no fault here can reach the real one.
  ScopedEnv homeVar("HOME", home.path());
  base::makeDirs(home.file(".local/bin"));
  ASSERT_EQ(::symlink(claude.c_str(), home.file(".local/bin/claude").c_str()), 0);

  Env env(home.path());
  auto agent = env.Get("claude");
  const std::vector<std::string> toolEnv = {
      "HOME=" + home.path(), "PATH=" + env.searchPath(), "DISABLE_AUTOUPDATER=1",
      "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1", "DISABLE_TELEMETRY=1", "DISABLE_ERROR_REPORTING=1"};
  auto list = [&] {
    auto r = runTool(env.look("claude"), {"mcp", "list"}, toolEnv);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    return r.out + r.err;
  };

  agent->EnableMCP(kDeadURL, kTokenA);
  std::string listed = list();
  EXPECT_NE(listed.find("kelvorin: " + kDeadURL), std::string::npos) << listed;
  Status s = agent->Status();
  EXPECT_TRUE(s.MCP);
  EXPECT_EQ(s.MCPToken, kTokenA);

  // Enabling again with another token replaces the entry.
  agent->EnableMCP(kDeadURL, kTokenB);
  EXPECT_EQ(agent->Status().MCPToken, kTokenB);
  Json entry = readJSON(home.file(".claude.json"))["mcpServers"]["kelvorin"];
  EXPECT_EQ(entry["type"], "http");
  EXPECT_EQ(entry["headers"]["Authorization"], "Bearer " + kTokenB);

  agent->DisableMCP();
  listed = list();
  EXPECT_EQ(listed.find("kelvorin"), std::string::npos) << listed;
  EXPECT_FALSE(agent->Status().MCP);
  // Nothing left to remove: no command run, no error.
  EXPECT_NO_THROW(agent->DisableMCP());
}

TEST(RealClaude, TheToolReadsTheEntryOfTheMCPOnlyVariant) {
  const std::string claude = peerBin("claude");
  if (::access(claude.c_str(), X_OK) != 0) GTEST_SKIP() << claude << " is missing (run scripts/bootstrap)";
  TempDir home;
  Env env(home.path(), "");
  env.ClaudeMCPOnly()->EnableMCP(kDeadURL, kTokenA);
  auto r = runTool(claude, {"mcp", "get", "kelvorin"},
                   {"HOME=" + home.path(), "PATH=" + env.searchPath(), "DISABLE_AUTOUPDATER=1",
                    "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1", "DISABLE_TELEMETRY=1"});
  std::string out = r.out + r.err;
  EXPECT_EQ(r.exitCode, 0) << out;
  EXPECT_NE(out.find(kDeadURL), std::string::npos) << out;
  EXPECT_NE(out.find("http"), std::string::npos) << out;
}

// The servers `codex mcp list --json` reports, by name.
Json codexServers(const std::string& codex, const std::string& home, const std::string& path) {
  auto r = runTool(codex, {"mcp", "list", "--json"},
                   {"HOME=" + home, "CODEX_HOME=" + home + "/.codex", "PATH=" + path, "NO_COLOR=1"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  Json byName = Json::object();
  Json list = base::parseJSON(r.out);
  for (const auto& server : list) byName[server["name"].get<std::string>()] = server;
  return byName;
}

TEST(RealCodex, McpListShowsOurSectionNextToTheUsersOwn) {
  const std::string codex = peerBin("codex");
  if (::access(codex.c_str(), X_OK) != 0) GTEST_SKIP() << codex << " is missing (run scripts/bootstrap)";
  TempDir home;
  Env env(home.path(), "");
  const std::string config = home.file(".codex/config.toml");
  testing::put(config, "model = \"o3\"\n\n[mcp_servers.docs]\ncommand = \"npx\"\nargs = [\"-y\", \"docs-mcp\"]");

  auto agent = env.Get("codex");
  agent->EnableMCP(kDeadURL, kTokenA);
  agent->EnableMCP(kDeadURL, kTokenB);
  Json servers = codexServers(codex, home.path(), env.searchPath());
  ASSERT_TRUE(servers.contains("kelvorin")) << servers.dump();
  const Json& ours = servers["kelvorin"];
  EXPECT_EQ(ours["transport"]["url"], kDeadURL);
  EXPECT_EQ(ours["transport"]["http_headers"]["Authorization"], "Bearer " + kTokenB);
  EXPECT_EQ(ours["tool_timeout_sec"], 330.0);
  EXPECT_TRUE(servers.contains("docs"));
  EXPECT_EQ(agent->Status().MCPToken, kTokenB);

  agent->DisableMCP();
  servers = codexServers(codex, home.path(), env.searchPath());
  EXPECT_FALSE(servers.contains("kelvorin")) << servers.dump();
  EXPECT_TRUE(servers.contains("docs"));
  EXPECT_FALSE(agent->Status().MCP);
}

}  // namespace
}  // namespace kelvo::agents
