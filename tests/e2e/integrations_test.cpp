// Agent integrations end to end: the real daemon edits the configuration of
// the agents' own CLIs (Claude Code, Codex, Qwen Code, run offline against
// fake model servers), and those CLIs then reach our /mcp endpoint and proxy
// with what was written.
#include <gtest/gtest.h>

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

const std::string kTests = std::string(KELVO_FIXTURES) + "/..";
const std::string kAsk = "Please call the kelvo__status tool.";

std::string cli(const std::string& name) {
  return name == "qwen" ? kTests + "/qwen/node_modules/.bin/qwen" : kTests + "/node_modules/.bin/" + name;
}

Json readJSONFile(const std::string& path) { return base::parseJSON(base::readFile(path)); }

// Writes a file of an agent's, making its folder as the agent would.
void writeConfig(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  testutil::writeFile(path, text);
}

class Integrations : public ::testing::Test {
 protected:
  virtual std::map<std::string, std::string> extraEnv() { return {}; }

  void SetUp() override {
    if (peers::nodePath().empty()) GTEST_FAIL() << peers::missingPeersText();
    for (const char* name : {"claude", "codex", "qwen"}) {
      if (!base::fileExists(cli(name))) GTEST_FAIL() << cli(name) << " missing: " << peers::missingPeersText();
    }
    // The agents are installed for the user: on the search path the daemon
    // uses (~/.local/bin comes first).
    fs::create_directories(agents + "/.local/bin");
    fs::create_directories(agents + "/repo");
    for (const char* name : {"claude", "codex", "qwen"}) {
      fs::create_symlink(fs::canonical(cli(name)), agents + "/.local/bin/" + name);
    }
    auto extra = extraEnv();
    extra["KELVO_LISTEN"] = addr;
    extra["KELVO_AGENTS_HOME"] = agents;
    extra["KELVO_CHATS"] = "0";
    env = kelvoEnv(home.path(), home.file("vault.key"), extra);
    start();
  }

  void TearDown() override {
    if (daemon && daemon->running()) {
      daemon->signal(SIGTERM);
      daemon->wait(15s);
    }
  }

  void start() {
    daemon = std::make_unique<Daemon>(env, home.file("daemon.err"));
    ASSERT_TRUE(daemon->waitHealthy(addr)) << daemon->stderrText();
  }

  net::ClientResponse call(const std::string& method, const std::string& path, const std::string& body = "") {
    net::ClientRequest req;
    req.method = method;
    req.url = "http://" + addr + path;
    req.headers.set("Authorization", "Bearer " + std::string(base::trimSpace(base::readFile(home.file("state/admin.token")))));
    req.body = body;
    return net::HttpClient(120s).send(req, base::Context::background());
  }

  base::ProcessResult kelvo(const std::vector<std::string>& args) { return runKelvo(args, env); }

  // An agent's CLI as the user would start it in a project folder.
  base::ProcessResult agent(const std::string& name, const std::vector<std::string>& args,
                            const std::vector<std::string>& extra = {}) {
    base::ProcessSpec spec;
    spec.path = agents + "/.local/bin/" + name;
    spec.args = args;
    spec.env = {"HOME=" + agents, "PATH=" + agents + "/.local/bin:/usr/local/bin:/usr/bin:/bin", "LANG=C.UTF-8",
                "DISABLE_AUTOUPDATER=1", "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1", "DISABLE_TELEMETRY=1",
                "DISABLE_ERROR_REPORTING=1"};
    spec.env.insert(spec.env.end(), extra.begin(), extra.end());
    spec.dir = agents + "/repo";
    spec.timeout = 180s;
    return base::runProcess(spec);
  }

  std::string audit() { return base::readFile(home.file("state/audit.jsonl")); }
  // Whether audit.jsonl holds an event with all of these members.
  bool audited(const Json& want) {
    for (const auto& line : base::split(audit(), '\n')) {
      if (line.empty()) continue;
      const Json e = base::parseJSON(line);
      bool all = true;
      for (const auto& [k, v] : want.items()) all = all && e.contains(k) && e[k] == v;
      if (all) return true;
    }
    return false;
  }

  void setUpstream(const std::string& url) {
    Json settings = base::parseJSON(call("GET", "/api/settings").body);
    settings["upstream"] = url;
    ASSERT_EQ(call("PUT", "/api/settings", base::encodeJSON(settings)).status, 200);
  }

  testutil::TempDir home;
  const std::string agents = home.file("agents");
  std::string addr = "127.0.0.1:" + std::to_string(freePort());
  std::vector<std::string> env;
  std::unique_ptr<Daemon> daemon;
};

TEST_F(Integrations, ClaudeCodeCallsOurToolsAndSendsItsModelTrafficThroughTheProxy) {
  peers::NodeServer model(std::string(KELVO_FIXTURES) + "/fake_anthropic.mjs", {"--agent"}, home.file("model.log"));
  setUpstream(model.url(""));
  const std::string settings = agents + "/.claude/settings.json";
  const std::string list = agents + "/.claude.json";
  writeConfig(settings, R"({"theme": "dark", "env": {"EDITOR": "vi"}})");
  writeConfig(list, R"({"mcpServers": {"other": {"type": "http", "url": "http://127.0.0.1:1/mcp"}}})");

  auto on = kelvo({"connect", "claude"});
  ASSERT_EQ(on.exitCode, 0) << on.err;
  EXPECT_EQ(on.out, "Claude Code is on: MCP yes, masking yes, archive yes.\nStart a new session of the agent to pick it up.\n");
  const std::string base = readJSONFile(settings)["env"]["ANTHROPIC_BASE_URL"];
  EXPECT_TRUE(base.starts_with("http://" + addr + "/anthropic/kel_")) << base;

  auto listed = agent("claude", {"mcp", "list"});
  EXPECT_NE(listed.out.find("kelvorin: http://" + addr + "/mcp (HTTP)"), std::string::npos) << listed.out << listed.err;
  EXPECT_NE(listed.out.find("Connected"), std::string::npos) << listed.out;

  // No base URL of its own: the one in settings.json takes it to the proxy.
  auto r = agent("claude", {"-p", "--allowedTools", "mcp__kelvorin__kelvo__status", "--", kAsk},
                 {"ANTHROPIC_API_KEY=sk-ant-integration-test", "ENABLE_TOOL_SEARCH=false"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("The tool answered:"), std::string::npos) << r.out;
  EXPECT_TRUE(audited({{"kind", "tool"}, {"agent", "claude"}, {"server", "kelvo"}, {"tool", "status"}, {"outcome", "ok"}}))
      << audit();
  EXPECT_TRUE(audited({{"kind", "proxy"}, {"agent", "claude-proxy"}})) << audit();

  auto off = kelvo({"disconnect", "claude"});
  ASSERT_EQ(off.exitCode, 0) << off.err;
  EXPECT_EQ(off.out, "Claude Code is off: Kelvorin entries removed from its config.\n");
  EXPECT_EQ(readJSONFile(settings), base::parseJSON(R"({"theme": "dark", "env": {"EDITOR": "vi"}})"));
  EXPECT_EQ(readJSONFile(settings + ".kelvorin.bak"), base::parseJSON(R"({"theme": "dark", "env": {"EDITOR": "vi"}})"));
  const Json servers = readJSONFile(list)["mcpServers"];
  EXPECT_FALSE(servers.contains("kelvorin")) << servers;
  EXPECT_TRUE(servers.contains("other")) << servers;
  Json creds = base::parseJSON(call("GET", "/api/agents").body);
  EXPECT_TRUE(creds.empty()) << creds;
}

TEST_F(Integrations, CodexCallsOurTools) {
  peers::NodeServer model(std::string(KELVO_FIXTURES) + "/fake_openai_responses.mjs", {}, home.file("model.log"));
  const std::string config = agents + "/.codex/config.toml";
  const std::string own = "# the user's own settings\nmodel = \"gpt-fake\"\nmodel_provider = \"fake\"\n"
                          "check_for_update_on_startup = false\n\n[model_providers.fake]\nname = \"Fake\"\n"
                          "base_url = \"" + model.url("/v1") + "\"\nwire_api = \"responses\"\n"
                          "env_key = \"FAKE_OPENAI_API_KEY\"\nrequest_max_retries = 0\nstream_max_retries = 0\n";
  writeConfig(config, own);

  auto on = kelvo({"connect", "codex"});
  ASSERT_EQ(on.exitCode, 0) << on.err;
  EXPECT_EQ(on.out, "Codex is on: MCP yes, masking —, archive yes.\nNote: Codex's model traffic is not masked yet\n"
                    "Start a new session of the agent to pick it up.\n");

  auto listed = agent("codex", {"mcp", "list", "--json"});
  ASSERT_EQ(listed.exitCode, 0) << listed.err;
  Json servers = base::parseJSON(listed.out);
  ASSERT_EQ(servers.size(), 1u) << servers;
  EXPECT_EQ(servers[0]["name"], "kelvorin");
  EXPECT_EQ(servers[0]["transport"]["url"], "http://" + addr + "/mcp");
  const std::string auth = servers[0]["transport"]["http_headers"]["Authorization"];
  EXPECT_TRUE(auth.starts_with("Bearer kel_")) << auth;
  // An unanswered approval ends with our own message, not Codex's time-out.
  EXPECT_GT(servers[0]["tool_timeout_sec"].get<double>(), 300) << servers[0];

  auto r = agent("codex", {"exec", "--dangerously-bypass-approvals-and-sandbox", kAsk}, {"FAKE_OPENAI_API_KEY=x"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("The tool answered:"), std::string::npos) << r.out;
  EXPECT_TRUE(audited({{"kind", "tool"}, {"agent", "codex"}, {"server", "kelvo"}, {"tool", "status"}})) << audit();

  ASSERT_EQ(kelvo({"disconnect", "codex"}).exitCode, 0);
  EXPECT_EQ(base::trimSpace(base::readFile(config)), base::trimSpace(own));
}

TEST_F(Integrations, QwenCodeCallsOurTools) {
  peers::NodeServer model(std::string(KELVO_FIXTURES) + "/fake_openai_chat.mjs", {}, home.file("model.log"));
  const std::string settings = agents + "/.qwen/settings.json";
  // Quiet and offline; MCP tools offered directly rather than behind a
  // tool search.
  const Json own = base::parseJSON(R"({
    "general": {"enableAutoUpdate": false}, "privacy": {"usageStatisticsEnabled": false},
    "telemetry": {"enabled": false}, "tools": {"toolSearch": {"enabled": false}},
    "memory": {"enableManagedAutoMemory": false, "enableManagedAutoDream": false, "enableAutoSkill": false}})");
  writeConfig(settings, base::encodeJSON(own));

  auto on = kelvo({"connect", "qwen"});
  ASSERT_EQ(on.exitCode, 0) << on.err;
  EXPECT_TRUE(on.out.starts_with("Qwen Code is on: MCP yes, masking —, archive yes.\n")) << on.out;

  auto listed = agent("qwen", {"mcp", "list"});
  EXPECT_NE(listed.out.find("kelvorin: http://" + addr + "/mcp (http) - Connected"), std::string::npos)
      << listed.out << listed.err;

  auto r = agent("qwen", {"--auth-type", "openai", "--telemetry", "false", "--yolo", "-p", kAsk},
                 {"OPENAI_BASE_URL=" + model.url("/v1"), "OPENAI_API_KEY=sk-fake", "OPENAI_MODEL=qwen-fake",
                  "QWEN_CODE_SUPPRESS_YOLO_WARNING=1"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("The tool answered:"), std::string::npos) << r.out;
  EXPECT_TRUE(audited({{"kind", "tool"}, {"agent", "qwen"}, {"server", "kelvo"}, {"tool", "status"}})) << audit();

  ASSERT_EQ(kelvo({"disconnect", "qwen"}).exitCode, 0);
  Json after = readJSONFile(settings);
  EXPECT_FALSE(after.contains("mcpServers") && after["mcpServers"].contains("kelvorin")) << after;
  for (const auto& [k, v] : own.items()) EXPECT_EQ(after[k], v) << k;
}

TEST_F(Integrations, AnotherProxyInSettingsIsAConflictAndNothingIsWritten) {
  const std::string settings = agents + "/.claude/settings.json";
  const std::string mine = R"({"env": {"ANTHROPIC_BASE_URL": "https://llm-gateway.example/v1"}})";
  writeConfig(settings, mine);

  auto r = kelvo({"connect", "claude"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("ANTHROPIC_BASE_URL is already set to https://llm-gateway.example/v1 in " + settings +
                       "; remove it first"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(base::readFile(settings), mine);
  // The switch stays on, and the reply carries the record.
  EXPECT_EQ(base::parseJSON(call("GET", "/api/settings").body)["integrations"]["claude"], true);
  auto again = call("POST", "/api/integrations/claude", R"({"enabled": true})");
  EXPECT_EQ(again.status, 409);
  Json body = base::parseJSON(again.body);
  EXPECT_EQ(body["integration"]["name"], "claude");
  EXPECT_EQ(body["integration"]["enabled"], true);
  EXPECT_EQ(body["integration"]["masking"], false);
  EXPECT_EQ(body["integration"]["error"], body["error"]);

  auto unknown = call("POST", "/api/integrations/frob", R"({"enabled": true})");
  EXPECT_EQ(unknown.status, 409);
  EXPECT_EQ(base::parseJSON(unknown.body)["error"], "unknown agent \"frob\"");
  EXPECT_EQ(base::parseJSON(unknown.body)["integration"]["name"], "");
  // A name is one path segment, whatever it holds.
  auto odd = kelvo({"connect", "../settings"});
  EXPECT_EQ(odd.exitCode, 1);
  EXPECT_NE(odd.err.find("unknown agent \"../settings\""), std::string::npos) << odd.err;
}

TEST_F(Integrations, AConfigFileThatIsNotAnObjectIsReportedAndKept) {
  const std::string path = agents + "/.cursor/mcp.json";
  for (const std::string bad : {"{\"mcpServers\": ", "null", "[1, 2]"}) {
    writeConfig(path, bad);
    auto r = kelvo({"connect", "cursor"});
    EXPECT_EQ(r.exitCode, 1) << bad;
    EXPECT_NE(r.err.find(path + " is not valid JSON"), std::string::npos) << bad << ": " << r.err;
    EXPECT_EQ(base::readFile(path), bad);
    EXPECT_FALSE(base::fileExists(path + ".kelvorin.tmp"));
  }
}

TEST_F(Integrations, AgentsListsEveryAgent) {
  fs::create_directories(agents + "/.cursor");
  ASSERT_EQ(kelvo({"connect", "cursor"}).exitCode, 0);
  Json list = base::parseJSON(call("GET", "/api/integrations").body);
  std::vector<std::string> names;
  for (const auto& i : list) names.push_back(i["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"claude", "codex", "qwen", "cursor"}));
  auto r = kelvo({"agents"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("cursor  yes        yes  yes  —        —        Cursor's model traffic goes through"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(readJSONFile(agents + "/.cursor/mcp.json")["mcpServers"].contains("kelvorin"));
}

class Repair : public Integrations {
 protected:
  std::map<std::string, std::string> extraEnv() override { return {{"KELVO_REPAIR_INTERVAL", "200ms"}}; }
};

TEST_F(Repair, WhatWasRevokedOrEditedAwayComesBack) {
  const std::string settings = agents + "/.claude/settings.json";
  const std::string config = agents + "/.codex/config.toml";
  ASSERT_EQ(kelvo({"connect", "claude"}).exitCode, 0);
  ASSERT_EQ(kelvo({"connect", "codex"}).exitCode, 0);
  const std::string before = readJSONFile(settings)["env"]["ANTHROPIC_BASE_URL"];

  ASSERT_EQ(call("DELETE", "/api/agents/claude-proxy").status, 200);
  EXPECT_TRUE(testutil::waitFor([&] {
    const Json s = readJSONFile(settings);
    return s["env"]["ANTHROPIC_BASE_URL"] != before;
  })) << base::readFile(settings);
  EXPECT_NE(call("GET", "/api/agents").body.find("\"claude-proxy\""), std::string::npos);

  const std::string withSection = base::readFile(config);
  writeConfig(config, withSection.substr(0, withSection.find("[mcp_servers.kelvorin]")));
  EXPECT_TRUE(testutil::waitFor([&] { return base::readFile(config).find("[mcp_servers.kelvorin]") != std::string::npos; }));

  // Switched on before it is installed: refused, and skipped quietly until
  // it appears.
  auto cursor = call("POST", "/api/integrations/cursor", R"({"enabled": true})");
  EXPECT_EQ(cursor.status, 409);
  EXPECT_EQ(base::parseJSON(cursor.body)["error"], "Cursor is not installed");
  // A few rounds pass: each repairs the removed Codex entry again.
  for (int round = 0; round < 3; ++round) {
    writeConfig(config, withSection.substr(0, withSection.find("[mcp_servers.kelvorin]")));
    ASSERT_TRUE(testutil::waitFor([&] { return base::readFile(config).find("[mcp_servers.kelvorin]") != std::string::npos; }));
  }
  EXPECT_FALSE(audited({{"tool", "agent.repair"}})) << audit();
  fs::create_directories(agents + "/.cursor");
  EXPECT_TRUE(testutil::waitFor([&] {
    return base::fileExists(agents + "/.cursor/mcp.json") &&
           readJSONFile(agents + "/.cursor/mcp.json")["mcpServers"].contains("kelvorin");
  }));
}

// A round that is busy with one agent leaves alone another that was
// switched off meanwhile.
TEST_F(Repair, ADisconnectMadeDuringARoundStays) {
  // Claude Code's CLI waits while the file "hold" exists, having said so in
  // "held".
  const std::string bin = agents + "/.local/bin/claude";
  const std::string real = fs::read_symlink(bin);
  const std::string hold = home.file("hold"), held = home.file("held");
  fs::remove(bin);
  testutil::writeFile(bin, "#!/bin/sh\n"
                           "if [ \"$1\" = mcp ] && [ -f '" + hold + "' ]; then\n"
                           "  touch '" + held + "'\n"
                           "  while [ -f '" + hold + "' ]; do sleep 0.05; done\n"
                           "fi\n"
                           "exec '" + real + "' \"$@\"\n");
  fs::permissions(bin, fs::perms(0755));
  ASSERT_EQ(kelvo({"connect", "claude"}).exitCode, 0);
  ASSERT_EQ(kelvo({"connect", "codex"}).exitCode, 0);
  auto credential = [&](const std::string& name) {
    return call("GET", "/api/agents").body.find("\"" + name + "\"") != std::string::npos;
  };
  ASSERT_TRUE(credential("codex"));

  // With its credential gone, the next round repairs Claude Code's entry
  // through its CLI, and waits there.
  testutil::writeFile(hold, "");
  ASSERT_EQ(call("DELETE", "/api/agents/claude").status, 200);
  ASSERT_TRUE(testutil::waitFor([&] { return base::fileExists(held); }));
  ASSERT_EQ(kelvo({"disconnect", "codex"}).exitCode, 0);
  fs::remove(hold);
  // A second repair of Claude Code's entry comes in a later round: the
  // round that held, with its Codex step, is over by then.
  ASSERT_TRUE(testutil::waitFor([&] { return credential("claude"); }));
  ASSERT_EQ(call("DELETE", "/api/agents/claude").status, 200);
  ASSERT_TRUE(testutil::waitFor([&] { return credential("claude"); }));

  EXPECT_EQ(base::readFile(agents + "/.codex/config.toml").find("[mcp_servers.kelvorin]"), std::string::npos);
  EXPECT_FALSE(credential("codex"));
}

TEST_F(Integrations, TheDirectFallbackTurnsMaskingOffUntilTheNextStart) {
  const std::string settings = agents + "/.claude/settings.json";
  Json s = base::parseJSON(call("GET", "/api/settings").body);
  s["fallback"] = "direct";
  ASSERT_EQ(call("PUT", "/api/settings", base::encodeJSON(s)).status, 200);
  ASSERT_EQ(kelvo({"connect", "claude"}).exitCode, 0);
  ASSERT_TRUE(readJSONFile(settings).contains("env"));

  daemon->signal(SIGTERM);
  ASSERT_EQ(daemon->wait(30s), 0) << daemon->stderrText();
  EXPECT_FALSE(readJSONFile(settings).contains("env")) << base::readFile(settings);
  EXPECT_TRUE(readJSONFile(agents + "/.claude.json")["mcpServers"].contains("kelvorin"));

  start();
  EXPECT_TRUE(testutil::waitFor([&] { return readJSONFile(settings).contains("env"); })) << base::readFile(settings);
  const std::string url = readJSONFile(settings)["env"]["ANTHROPIC_BASE_URL"];
  EXPECT_TRUE(url.starts_with("http://" + addr + "/anthropic/kel_")) << url;
}

}  // namespace
}  // namespace kelvo::e2e
