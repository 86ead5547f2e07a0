// The chat archive from the outside: a daemon syncing the files the real
// agents wrote, its routes, an agent searching it over MCP, and kelvo chats.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "e2e/kelvo_process.h"
#include "net/http_client.h"
#include "testutil/peers.h"

namespace kelvo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::Json;
namespace peers = mcp::testing;

const std::string kTranscripts = std::string(KELVO_FIXTURES) + "/transcripts";
// Assembled here, so that no key-shaped literal sits in the source.
const std::string kSecret = "tok-" + std::string("live-") + "Q9x8W7v6U5t4";

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The agents' files in a home of the test's own, the Codex rollouts moved
// with it, and a Claude Code session of ours holding a secret and a large
// inline image.
void makeHome(const std::string& home) {
  fs::create_directories(home);
  fs::copy(kTranscripts + "/claude", home + "/.claude", fs::copy_options::recursive);
  fs::copy(kTranscripts + "/codex", home + "/.codex", fs::copy_options::recursive);
  fs::copy(kTranscripts + "/qwen", home + "/.qwen", fs::copy_options::recursive);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((home + "/.codex/state_5.sqlite").c_str(), &db), SQLITE_OK);
  const std::string sql = "UPDATE threads SET rollout_path = replace(rollout_path, '/Users/me', '" + home + "')";
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);

  Json user = {{"type", "user"},
               {"timestamp", "2026-12-01T10:00:00Z"},
               {"cwd", "/Users/me/projects/vault-demo"},
               {"message", {{"role", "user"}, {"content", "deploy with token " + kSecret + " to the staging cluster"}}}};
  Json image = {{"type", "user"},
                {"timestamp", "2026-12-01T10:00:01Z"},
                {"cwd", "/Users/me/projects/vault-demo"},
                {"message",
                 {{"role", "user"},
                  {"content", Json::array({Json{{"type", "image"},
                                                {"source", {{"media_type", "image/png"},
                                                            {"data", std::string(3 << 20, 'A')}}}}})}}}};
  Json answer = {{"type", "assistant"},
                 {"timestamp", "2026-12-01T10:00:02Z"},
                 {"message", {{"role", "assistant"}, {"model", "m1"}, {"content", "Deployed to the staging cluster."}}}};
  const std::string dir = home + "/.claude/projects/-Users-me-projects-vault-demo";
  fs::create_directories(dir);
  std::ofstream out(dir + "/secret-session.jsonl", std::ios::binary);
  out << base::encodeJSON(user) << "\n" << base::encodeJSON(image) << "\n" << base::encodeJSON(answer) << "\n";
}

class Archive : public ::testing::Test {
 protected:
  void SetUp() override {
    makeHome(home.file("agents"));
    daemon = std::make_unique<Daemon>(env, home.file("daemon.log"));
    ASSERT_TRUE(daemon->waitHealthy(addr)) << daemon->stderrText();
    admin = std::string(base::trimSpace(base::readFile(home.file("state/admin.token"))));
  }
  void TearDown() override {
    if (!daemon) return;
    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->wait(15s), 0) << daemon->stderrText();
  }

  net::ClientResponse call(const std::string& method, const std::string& path, const std::string& body = "") {
    net::HttpClient http(60s);
    net::ClientRequest req;
    req.method = method;
    req.url = "http://" + addr + path;
    req.headers.set("Authorization", "Bearer " + admin);
    req.body = body;
    return http.send(req, base::Context::background());
  }
  Json get(const std::string& path) {
    auto r = call("GET", path);
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    return base::parseJSON(r.body);
  }
  base::ProcessResult kelvo(const std::vector<std::string>& args) {
    auto r = runKelvo(args, env);
    EXPECT_EQ(r.exitCode, 0) << base::quote(r.err);
    return r;
  }

  testutil::TempDir home;
  std::string addr = "127.0.0.1:" + std::to_string(freePort());
  std::vector<std::string> env =
      kelvoEnv(home.path(), home.file("vault.key"),
               {{"KELVO_LISTEN", addr}, {"KELVO_CHATS", "1"}, {"KELVO_CHATS_HOME", home.file("agents")}});
  std::unique_ptr<Daemon> daemon;
  std::string admin;
};

TEST_F(Archive, SyncsSearchesAndReadsWithoutLeakingSecrets) {
  ASSERT_EQ(call("PUT", "/api/secrets/DEPLOY_TOKEN", base::encodeJSON(Json{{"value", kSecret}})).status, 200);

  auto sync = runKelvo({"chats", "sync"}, env);
  ASSERT_EQ(sync.exitCode, 0) << sync.err;
  EXPECT_EQ(sync.out.substr(0, sync.out.find(", unchanged")),
            "scanned map[claude:6 codex:4 qwen:3], imported map[claude:6 codex:3 qwen:3]")
      << sync.out;
  EXPECT_EQ(std::count(sync.out.begin(), sync.out.end(), '\n'), 1) << "no errors line";

  Json status = get("/api/chats/status");
  EXPECT_EQ(status["enabled"], true);
  EXPECT_EQ(status["threads"], 12);
  EXPECT_EQ(status["by_source"], (Json{{"claude", 6}, {"codex", 3}, {"qwen", 3}}));
  EXPECT_EQ(status["last_sync"]["running"], false);
  EXPECT_EQ(get("/api/status")["box"]["chats"]["threads"], 12);

  // Russian stemming over all three agents' sessions.
  Json found = get("/api/chats/search?q=%D1%84%D0%B0%D0%B9%D0%BB%D0%BE%D0%B2");  // файлов
  std::set<std::string> sources;
  for (const auto& h : found["hits"]) {
    sources.insert(h["thread"]["source"].get<std::string>());
    EXPECT_NE(h["snippet"].get<std::string>().find("«"), std::string::npos) << h;
  }
  EXPECT_EQ(sources, (std::set<std::string>{"claude", "codex", "qwen"}));

  // The secret is in neither the index, a snippet nor a message.
  EXPECT_TRUE(get("/api/chats/search?q=Q9x8W7v6U5t4")["hits"].empty());
  Json staging = get("/api/chats/search?q=staging+cluster");
  ASSERT_FALSE(staging["hits"].empty());
  const std::string snippet = staging["hits"][0]["snippet"];
  EXPECT_EQ(snippet.find(kSecret), std::string::npos) << snippet;
  EXPECT_NE(snippet.find("{{SECRET_"), std::string::npos) << snippet;

  Json view = get("/api/chats/threads/claude:secret-session");
  ASSERT_EQ(view["messages"].size(), 3u);
  EXPECT_EQ(view["messages"][0]["text"].get<std::string>().find(kSecret), std::string::npos);
  EXPECT_EQ(view["messages"][1]["kind"], "image");
  EXPECT_EQ(view["messages"][1]["text"], "[image]");
  EXPECT_EQ(view["thread"]["project"], "vault-demo");
  EXPECT_EQ(call("GET", "/api/chats/threads/claude:nothing").status, 404);

  // kelvo chats reads the same.
  auto search = kelvo({"chats", "search", "staging", "cluster"});
  EXPECT_NE(search.out.find("claude · vault-demo · "), std::string::npos) << search.out;
  EXPECT_NE(search.out.find(" results in "), std::string::npos);
  EXPECT_EQ(search.out.find(kSecret), std::string::npos);
  auto show = kelvo({"chats", "show", "claude:secret-session"});
  EXPECT_EQ(show.out.rfind("# ", 0), 0u) << show.out;
  EXPECT_NE(show.out.find("[2] user: [image]"), std::string::npos) << show.out;
  EXPECT_EQ(show.out.find(kSecret), std::string::npos);
  EXPECT_NE(show.out.find("\nContinue: cd '/Users/me/projects/vault-demo' && claude --resume secret-session\n"),
            std::string::npos)
      << show.out;
  // Another case form of a Russian word, an English word by its stem.
  for (const char* q : {"файлами", "repositories"}) {
    auto found = kelvo({"chats", "search", q});
    EXPECT_NE(found.out.find("«"), std::string::npos) << q << ": " << found.out;
    EXPECT_EQ(found.out.find("0 results"), std::string::npos) << q << ": " << found.out;
  }
  EXPECT_NE(kelvo({"chats", "projects"}).out.find("vault-demo"), std::string::npos);
  EXPECT_EQ(kelvo({"chats", "status"}).out.rfind("threads 12, projects 2, by agent map[claude:6 codex:3 qwen:3]", 0), 0u);
  auto bad = runKelvo({"chats", "frob"}, env);
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_EQ(bad.err, "kelvo: unknown chats command \"frob\"\n");

  // An agent reads the archive through the hub.
  const std::string token(base::trimSpace(kelvo({"agent", "add", "reader"}).out));
  base::ProcessSpec spec;
  spec.path = peers::nodePath();
  Json steps = Json::array(
      {Json{{"call", "chats__search"}, {"arguments", {{"query", "развёртывание"}, {"variants", {"staging cluster"}}}}},
       Json{{"call", "chats__get_thread"}, {"arguments", {{"thread", "claude:secret-session"}, {"around", 1}}}},
       Json{{"call", "chats__list_threads"}, {"arguments", {{"project", "VAULT-DEMO"}}}},
       Json{{"call", "chats__resume"}, {"arguments", {{"thread", "claude:secret-session"}}}}});
  spec.args = {std::string(KELVO_FIXTURES) + "/mcp_agent.mjs", "http://" + addr + "/mcp", token, base::encodeJSON(steps)};
  spec.env = peers::nodeEnv();
  spec.timeout = 120s;
  auto agent = base::runProcess(spec);
  ASSERT_EQ(agent.exitCode, 0) << agent.err;
  EXPECT_NE(agent.out.find("vault-demo"), std::string::npos) << agent.out;
  EXPECT_NE(agent.out.find("SECRET_"), std::string::npos) << agent.out;
  EXPECT_EQ(agent.out.find(kSecret), std::string::npos) << agent.out;
  std::vector<Json> results;
  for (const auto& line : base::split(base::trimSpace(agent.out), '\n')) results.push_back(base::parseJSON(line));
  ASSERT_EQ(results.size(), 4u) << agent.out;
  auto textOf = [](const Json& step) { return step["result"]["content"][0]["text"].get<std::string>(); };
  EXPECT_EQ(base::parseJSON(textOf(results[0]))["count"], 1) << "found through the variant";
  EXPECT_NE(textOf(results[1]).find("[1] user"), std::string::npos) << textOf(results[1]);
  EXPECT_EQ(base::parseJSON(textOf(results[2])).size(), 1u) << textOf(results[2]);
  EXPECT_EQ(textOf(results[3]), "cd '/Users/me/projects/vault-demo' && claude --resume secret-session");

  // Nothing changed since: the next sync imports nothing.
  auto again = kelvo({"chats", "sync"});
  EXPECT_EQ(again.out.substr(0, again.out.find(", unchanged")),
            "scanned map[claude:6 codex:4 qwen:3], imported map[]")
      << again.out;
  EXPECT_NE(again.out.find(", unchanged 12, "), std::string::npos) << again.out;

  // No plaintext of any transcript on disk.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string bytes = readAll(home.file(std::string("state/chats.kel") + suffix));
    EXPECT_EQ(bytes.find("staging cluster"), std::string::npos) << suffix;
    EXPECT_EQ(bytes.find("SQLite format 3"), std::string::npos) << suffix;
  }
}

TEST(ArchiveOff, StatusSaysSoAndTheRoutesAreAbsent) {
  testutil::TempDir home;
  const std::string addr = "127.0.0.1:" + std::to_string(freePort());
  auto env = kelvoEnv(home.path(), home.file("vault.key"), {{"KELVO_LISTEN", addr}, {"KELVO_CHATS", "0"}});
  Daemon d(env, home.file("daemon.log"));
  ASSERT_TRUE(d.waitHealthy(addr)) << d.stderrText();
  net::HttpClient http(10s);
  auto send = [&](const std::string& method, const std::string& path) {
    net::ClientRequest req;
    req.method = method;
    req.url = "http://" + addr + path;
    req.headers.set("Authorization", "Bearer " + std::string(base::trimSpace(base::readFile(home.file("state/admin.token")))));
    return http.send(req, base::Context::background());
  };
  auto status = send("GET", "/api/chats/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.body, "{\"enabled\":false}\n");
  auto search = send("GET", "/api/chats/search?q=x");
  EXPECT_EQ(search.status, 404);
  EXPECT_EQ(search.body, "{\"error\":\"chat archive is off\"}\n");
  auto r = runKelvo({"chats", "sync"}, env);
  EXPECT_EQ(r.err, "kelvo: chat archive is off\n");
  EXPECT_FALSE(fs::exists(home.file("state/chats.kel")));
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait(15s), 0);
}

}  // namespace
}  // namespace kelvo::e2e
