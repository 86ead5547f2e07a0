// The masking proxy end to end: the real daemon between the official
// Anthropic SDK (and Claude Code) and a stand-in for the model API.
#include <gtest/gtest.h>

#include <csignal>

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
namespace peers = mcp::testing;

// Put together here so no key-shaped literal sits in the source.
const std::string kSecret = "ghp_" + std::string("Zx81QmW4") + "kP0vL7sT2yN5bR9cJ3hF6dG1aE";

class ProxyE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    node = peers::nodePath();
    if (node.empty()) GTEST_FAIL() << peers::missingPeersText();
    fake = std::make_unique<peers::NodeServer>(std::string(KELVO_FIXTURES) + "/fake_anthropic.mjs",
                                               std::vector<std::string>{}, home.file("fake.log"));
    env = kelvoEnv(home.path(), home.file("vault.key"), {{"KELVO_LISTEN", addr}});
    daemon = std::make_unique<Daemon>(env, home.file("daemon.err"));
    ASSERT_TRUE(daemon->waitHealthy(addr)) << daemon->stderrText();
    Json settings = base::parseJSON(call("GET", "/api/settings").body);
    settings["upstream"] = fake->url("");
    settings["mask"]["enabled"] = true;
    ASSERT_EQ(call("PUT", "/api/settings", base::encodeJSON(settings)).status, 200);
    ASSERT_EQ(call("PUT", "/api/secrets/github", base::encodeJSON(Json{{"value", kSecret}})).status, 200);
    auto agent = call("POST", "/api/agents", R"({"name":"sdk","scopes":["proxy"]})");
    ASSERT_EQ(agent.status, 200) << agent.body;
    token = base::parseJSON(agent.body).at("token");
  }

  void TearDown() override {
    if (daemon) {
      daemon->signal(SIGTERM);
      daemon->wait(10s);
    }
  }

  net::ClientResponse call(const std::string& method, const std::string& path, const std::string& body = "") {
    net::ClientRequest req;
    req.method = method;
    req.url = "http://" + addr + path;
    req.headers.set("Authorization", "Bearer " + base::readFile(home.file("state/admin.token")));
    req.body = body;
    return net::HttpClient(10s).send(req, base::Context::background());
  }

  Json received() {
    net::ClientRequest req;
    req.url = fake->url("/__received");
    return base::parseJSON(net::HttpClient(10s).send(req, base::Context::background()).body);
  }

  testutil::TempDir home;
  std::string addr = "127.0.0.1:" + std::to_string(freePort());
  std::string node;
  std::unique_ptr<peers::NodeServer> fake;
  std::vector<std::string> env;
  std::unique_ptr<Daemon> daemon;
  std::string token;
};

TEST_F(ProxyE2E, TheAnthropicSDKGetsRestoredAnswers) {
  const std::string prompt = "I am Иван Петров <ivan.petrov@corp-mail.ru>, my token is " + kSecret;
  base::ProcessSpec spec;
  spec.path = node;
  spec.args = {std::string(KELVO_FIXTURES) + "/anthropic_sdk_client.mjs", "http://" + addr + "/anthropic/" + token,
               prompt};
  spec.env = peers::nodeEnv();
  spec.timeout = 60s;
  auto r = base::runProcess(spec);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const Json out = base::parseJSON(r.out);

  // Secrets stay placeholders in answers unless the user asked otherwise.
  const std::string restored = "You said: I am Иван Петров <ivan.petrov@corp-mail.ru>, my token is {{SECRET_1}}";
  for (const char* how : {"created", "streamed"}) {
    EXPECT_EQ(out.at(how).at("text"), restored) << how;
    EXPECT_EQ(out.at(how).at("input"), (Json{{"text", restored}, {"n", 1.5}})) << how;
  }
  std::string joined;
  for (const auto& d : out.at("deltas")) joined += d.get<std::string>();
  EXPECT_EQ(joined, restored);

  const Json got = received();
  ASSERT_EQ(got.size(), 2u);
  for (const Json& req : got) {
    const std::string body = req.at("body");
    EXPECT_EQ(req.at("url"), "/v1/messages");
    EXPECT_EQ(req.at("headers").at("authorization"), "Bearer sk-ant-test-agent-key");
    EXPECT_NE(body.find("I am {{PERSON_1}} <{{EMAIL_1}}>, my token is {{SECRET_1}}"), std::string::npos) << body;
    EXPECT_NE(body.find("Kelvorin placeholders"), std::string::npos);
    for (const std::string& value : {std::string("Петров"), std::string("ivan.petrov"), kSecret}) {
      EXPECT_EQ(body.find(value), std::string::npos) << value;
    }
  }

  // Each request is one audit event with what was masked.
  const Json activity = base::parseJSON(call("GET", "/api/activity?n=10").body);
  int proxied = 0;
  for (const Json& e : activity) {
    if (e.at("kind") != "proxy") continue;
    ++proxied;
    EXPECT_EQ(e.at("agent"), "sdk");
    EXPECT_EQ(e.at("model"), "claude-fake");
    EXPECT_EQ(e.at("masked"), (Json{{"EMAIL", 1}, {"PERSON", 1}, {"SECRET", 1}}));
  }
  EXPECT_EQ(proxied, 2);
}

// Claude Code itself, pointed at the proxy by kelvo run: its model requests
// go out masked and what it prints comes back restored.
TEST_F(ProxyE2E, ClaudeCodeRunsThroughTheProxy) {
  const std::string bin = std::string(KELVO_FIXTURES) + "/../node_modules/.bin";
  const std::string claude = bin + "/claude";
  if (!base::fileExists(claude)) GTEST_FAIL() << peers::missingPeersText();
  testutil::TempDir claudeHome;
  std::vector<std::string> runEnv = env;
  for (auto& e : runEnv) {
    if (e.starts_with("HOME=")) e = "HOME=" + claudeHome.path();
    if (e.starts_with("PATH=")) e = "PATH=" + bin + ":" + e.substr(5);
  }
  for (const char* extra : {"ANTHROPIC_API_KEY=sk-ant-claude-code-key", "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1",
                            "DISABLE_AUTOUPDATER=1", "ANTHROPIC_BASE_URL=https://api.anthropic.com"}) {
    runEnv.push_back(extra);
  }
  base::ProcessSpec spec;
  spec.path = kelvoBinary();
  spec.args = {"run", "claude", "-p", "Please greet Иван Петров at ivan.petrov@corp-mail.ru"};
  spec.env = runEnv;
  spec.dir = claudeHome.path();
  spec.timeout = 120s;
  auto r = base::runProcess(spec);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Please greet Иван Петров at ivan.petrov@corp-mail.ru"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;

  const Json got = received();
  ASSERT_FALSE(got.empty());
  bool sawPrompt = false;
  for (const Json& req : got) {
    const std::string body = req.at("body");
    EXPECT_EQ(req.at("headers").at("x-api-key"), "sk-ant-claude-code-key");
    EXPECT_EQ(body.find("ivan.petrov@corp-mail.ru"), std::string::npos);
    if (body.find("Please greet {{PERSON_1}} at {{EMAIL_1}}") != std::string::npos) sawPrompt = true;
  }
  EXPECT_TRUE(sawPrompt);
  // The run credential is gone with the run.
  EXPECT_EQ(call("GET", "/api/agents").body.find("run-claude-"), std::string::npos);
}

}  // namespace
}  // namespace kelvo::e2e
