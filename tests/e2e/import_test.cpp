// kelvo import claude against a running daemon: a ".claude.json" in the home
// directory with every kind of server entry, a dry run that stores nothing,
// an import whose secrets and references land in the daemon, and Claude
// Code's file untouched.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "e2e/kelvo_process.h"
#include "net/http_client.h"
#include "net/http_server.h"

namespace kelvo::e2e {
namespace {

using namespace std::chrono_literals;
using base::Json;

// An MCP endpoint that wants a sign-in: 401 to everything, counting requests.
class SignInWall {
 public:
  explicit SignInWall(const std::string& host)
      : server_([this](net::ResponseWriter& w, net::Request&) {
          ++requests_;
          w.header().set("WWW-Authenticate", "Bearer resource_metadata=\"/.well-known/oauth-protected-resource\"");
          w.writeHeader(401);
          w.write("{\"error\":\"unauthorized\"}");
        }) {
    server_.listen(host + ":0");
    thread_ = std::thread([this] { server_.serve(); });
  }
  ~SignInWall() {
    server_.shutdown(1s);
    thread_.join();
  }
  std::string url() const { return "http://" + server_.address() + "/mcp"; }
  int requests() const { return requests_; }

 private:
  std::atomic<int> requests_{0};
  net::HttpServer server_;
  std::thread thread_;
};

const char* const kLines =
    "docs                   http   enabled           secrets: docs/x-api-key\n"
    "github                 stdio  enabled           secrets: github/authorization, github/github_token\n"
    "linear                 stdio  disabled (OAuth)  secrets: linear/oauth-client\n"
    "local                  http   enabled           secrets: \n"
    "notion                 stdio  disabled (OAuth)  secrets: \n"
    "\n";

class ImportClaude : public ::testing::Test {
 protected:
  void SetUp() override {
    // The probe skips URLs spelled "http://127.0.0.1..."; 127.0.0.2 is
    // loopback too (on Linux) and is asked.
    try {
      wall_ = std::make_unique<SignInWall>("127.0.0.2");
    } catch (const std::exception& e) {
      GTEST_SKIP() << "127.0.0.2 cannot be bound here: " << e.what();
    }
    // A PATH whose npx is ours (never run: the servers that use it are off).
    base::makeDirs(home_.file("bin"));
    testutil::writeFile(home_.file("bin/npx"), "#!/bin/sh\nexit 1\n");
    ::chmod(home_.file("bin/npx").c_str(), 0755);
    std::string path = home_.file("bin") + ":" + (std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin");
    env_ = kelvoEnv(home_.path(), home_.file("vault.key"), {{"KELVO_LISTEN", addr_}, {"PATH", path}});

    // Odd spacing and a member the import does not read: the file must come
    // back byte for byte.
    claudeJSON_ = R"({
  "numStartups": 12,
  "mcpServers": {
    "github": {"type": "stdio", "command": "/bin/true",
               "args": ["-y", "Authorization: Bearer ghp_e2eArgToken", "--read-only"],
               "env": {"GITHUB_TOKEN": "ghp_e2eEnvToken"}},
    "docs": {"type": "http", "url": "http://127.0.0.1:1/mcp", "headers": {"X-Api-Key": "docs-e2e-key"}},
    "linear": {"type": "http", "url": "http://127.0.0.1:1/linear",
               "oauth": {"clientId": "cid-e2e", "callbackPort": 8976}},
    "notion": {"type": "http", "url": ")" + wall_->url() + R"("},
    "local": {"type": "http", "url": "http://localhost:1/mcp"},
    "kelvorin": {"type": "http", "url": "http://127.0.0.1:47390/mcp", "headers": {"Authorization": "Bearer kel_x"}},
    "with space": {"command": "/bin/true"}
  },
  "projects": {"/x": {"allowedTools": []}}
}
)";
    testutil::writeFile(home_.file(".claude.json"), claudeJSON_);

    daemon_ = std::make_unique<Daemon>(env_, home_.file("daemon.err"));
    ASSERT_TRUE(daemon_->waitHealthy(addr_)) << daemon_->stderrText();
    token_ = std::string(base::trimSpace(base::readFile(home_.file("state/admin.token"))));
  }

  Json get(const std::string& path) {
    net::ClientRequest req;
    req.url = "http://" + addr_ + path;
    req.headers.set("Authorization", "Bearer " + token_);
    auto r = http_.send(req, base::Context::background());
    EXPECT_EQ(r.status, 200) << r.body;
    return base::parseJSON(r.body);
  }

  // The configured servers by name (built-in providers left out).
  std::map<std::string, Json> servers() {
    std::map<std::string, Json> out;
    for (const Json& v : get("/api/servers")) {
      if (v["kind"] != "builtin") {
        EXPECT_FALSE(out.count(v["name"].get<std::string>())) << v["name"];
        out[v["name"].get<std::string>()] = v;
      }
    }
    return out;
  }

  testutil::TempDir home_;
  std::string addr_ = "127.0.0.1:" + std::to_string(freePort());
  std::unique_ptr<SignInWall> wall_;
  std::vector<std::string> env_;
  std::string claudeJSON_;
  std::unique_ptr<Daemon> daemon_;
  std::string token_;
  net::HttpClient http_{10s};
};

TEST_F(ImportClaude, DryRunThenApplyTwice) {
  auto dry = runKelvo({"import", "claude"}, env_);
  EXPECT_EQ(dry.exitCode, 0) << dry.err;
  EXPECT_EQ(dry.out, std::string(kLines) +
                         "Dry run. Run `kelvo import claude --apply` to copy these servers and keys into Kelvorin.\n"
                         "Claude Code's own config is not changed.\n");
  EXPECT_EQ(dry.err, "");
  EXPECT_EQ(wall_->requests(), 1);  // the one probe; the local URL was not asked
  EXPECT_TRUE(get("/api/secrets").is_null());
  EXPECT_TRUE(servers().empty());

  for (int run = 0; run < 2; ++run) {
    auto r = runKelvo({"import", "claude", "--apply"}, env_);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, std::string(kLines) +
                         "Imported. Claude Code's config was not changed; connect it with `kelvo connect claude`.\n");
    // Secret values never reach the output.
    for (const char* value : {"ghp_e2eArgToken", "ghp_e2eEnvToken", "docs-e2e-key"}) {
      EXPECT_EQ(r.out.find(value), std::string::npos);
      EXPECT_EQ(r.err.find(value), std::string::npos);
    }

    std::map<std::string, std::vector<std::string>> usedBy;
    for (const Json& s : get("/api/secrets")) {
      std::vector<std::string> users;
      if (s.contains("used_by")) users = s["used_by"].get<std::vector<std::string>>();
      usedBy[s["name"].get<std::string>()] = users;
      EXPECT_EQ(s["note"], "Imported from Claude Code (" + s["name"].get<std::string>().substr(0, s["name"].get<std::string>().find('/')) + ")");
    }
    EXPECT_EQ(usedBy, (std::map<std::string, std::vector<std::string>>{
                          {"docs/x-api-key", {"docs"}},
                          {"github/authorization", {"github"}},
                          {"github/github_token", {"github"}},
                          {"linear/oauth-client", {"linear"}}}));

    auto got = servers();
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got["github"]["args"], (Json{"-y", "ref:github/authorization", "--read-only"}));
    EXPECT_EQ(got["github"]["env"], (Json{{"GITHUB_TOKEN", "ref:github/github_token"}}));
    EXPECT_EQ(got["github"]["enabled"], true);
    EXPECT_EQ(got["docs"]["headers"], (Json{{"X-Api-Key", "ref:docs/x-api-key"}}));
    EXPECT_EQ(got["linear"]["enabled"], false);
    EXPECT_EQ(got["linear"]["args"].back(), "ref:linear/oauth-client");
    EXPECT_EQ(got["notion"]["kind"], "stdio");
    EXPECT_EQ(got["notion"]["enabled"], false);
    EXPECT_EQ(got["notion"]["command"], home_.file("bin/npx"));
    EXPECT_EQ(got["notion"]["args"], (Json{"-y", "mcp-remote", wall_->url()}));
    EXPECT_FALSE(got["notion"].contains("env"));
    EXPECT_EQ(got["local"]["kind"], "http");
    EXPECT_EQ(got["local"]["url"], "http://localhost:1/mcp");
    EXPECT_EQ(got["local"]["enabled"], true);
  }
  EXPECT_EQ(base::readFile(home_.file(".claude.json")), claudeJSON_);
}

TEST_F(ImportClaude, BadInvocationsAndFilesSendNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string config;  // written as .claude.json; "-" removes it
    std::string err;
  };
  const Case cases[] = {
      {{"import"}, "", "kelvo: usage: kelvo import claude [--apply]\n"},
      {{"import", "codex", "--apply"}, "", "kelvo: usage: kelvo import claude [--apply]\n"},
      {{"import", "--apply", "claude"}, "", "kelvo: usage: kelvo import claude [--apply]\n"},
      {{"import", "claude", "--apply"}, "-",
       "kelvo: open " + home_.file(".claude.json") + ": no such file or directory\n"},
      {{"import", "claude", "--apply"}, R"({"mcpServers": {"a": {"command": ["npx"]}}})",
       "kelvo: decode " + home_.file(".claude.json") + ": mcpServers.a.command: expected a text\n"},
  };
  for (const auto& c : cases) {
    ::unlink(home_.file(".claude.json").c_str());
    if (c.config.empty()) testutil::writeFile(home_.file(".claude.json"), claudeJSON_);
    if (c.config != "-" && !c.config.empty()) testutil::writeFile(home_.file(".claude.json"), c.config);
    auto r = runKelvo(c.args, env_);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(wall_->requests(), 0);
  EXPECT_TRUE(get("/api/secrets").is_null());
  EXPECT_TRUE(servers().empty());
}

}  // namespace
}  // namespace kelvo::e2e
