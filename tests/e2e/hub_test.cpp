// The MCP hub end to end: the real daemon with the reference MCP servers as
// upstreams and an agent on the official SDK.
#include <dirent.h>
#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <regex>
#include <thread>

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

// Processes whose command line holds part and whose environment holds entry.
std::vector<pid_t> processesWith(const std::string& part, const std::string& entry) {
  std::vector<pid_t> out;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  while (dirent* d = ::readdir(proc)) {
    const std::string name = d->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto cmdline = base::tryReadFile("/proc/" + name + "/cmdline");
    auto environ = base::tryReadFile("/proc/" + name + "/environ");
    if (!cmdline || !environ || cmdline->find(part) == std::string::npos) continue;
    for (const auto& e : base::split(*environ, '\0')) {
      if (e == entry) out.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  ::closedir(proc);
  return out;
}

class HubE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    node = peers::nodePath();
    everything = peers::peerScript("server-everything");
    filesystem = peers::peerScript("server-filesystem");
    if (node.empty() || everything.empty() || filesystem.empty()) GTEST_FAIL() << peers::missingPeersText();
    env = kelvoEnv(home.path(), home.file("vault.key"), {{"KELVO_LISTEN", addr}, {"DAEMON_ONLY_MARKER", "leak"}});
    daemon = std::make_unique<Daemon>(env, home.file("daemon.err"));
    ASSERT_TRUE(daemon->waitHealthy(addr)) << daemon->stderrText();
    admin = base::readFile(home.file("state/admin.token"));
    base::makeDirs(home.file("files"), 0700);
    testutil::writeFile(home.file("files/note.txt"), "hello from the hub\n");
  }

  void TearDown() override {
    if (!daemon) return;
    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->wait(15s), 0) << daemon->stderrText();
    // Every upstream child died with the daemon.
    EXPECT_TRUE(processesWith("@modelcontextprotocol", "HOME=" + home.path()).empty());
  }

  base::ProcessResult kelvo(const std::vector<std::string>& args, std::optional<std::string> input = std::nullopt) {
    auto r = runKelvo(args, env, std::move(input));
    EXPECT_EQ(r.exitCode, 0) << base::quote(r.err);
    return r;
  }

  void addEverything(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"server", "add-stdio", "everything"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {"--", node, everything, "stdio"});
    kelvo(args);
  }
  void addFilesystem() { kelvo({"server", "add-stdio", "filesystem", "--", node, filesystem, home.file("files")}); }

  std::string agentToken(const std::string& name, const std::string& scopes = "") {
    std::vector<std::string> args = {"agent", "add", name};
    if (!scopes.empty()) args.insert(args.end(), {"--scopes", scopes});
    return std::string(base::trimSpace(kelvo(args).out));
  }

  base::ProcessSpec agentSpec(const std::string& token, const Json& steps) {
    base::ProcessSpec spec;
    spec.path = node;
    spec.args = {std::string(KELVO_FIXTURES) + "/mcp_agent.mjs", "http://" + addr + "/mcp", token, base::encodeJSON(steps)};
    spec.env = peers::nodeEnv();
    spec.timeout = 120s;
    return spec;
  }

  // Runs the steps as one agent session; one JSON value per step.
  std::vector<Json> agent(const std::string& token, const Json& steps) {
    auto r = base::runProcess(agentSpec(token, steps));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::vector<Json> out;
    for (const auto& line : base::split(base::trimSpace(r.out), '\n')) out.push_back(base::parseJSON(line));
    EXPECT_EQ(out.size(), steps.size()) << r.out << r.err;
    return out;
  }

  static std::string text(const Json& step) { return step["result"]["content"][0]["text"].get<std::string>(); }

  Json servers() {
    net::ClientRequest req;
    req.url = "http://" + addr + "/api/servers";
    req.headers.set("Authorization", "Bearer " + admin);
    auto r = http.send(req, base::Context::background());
    EXPECT_EQ(r.status, 200) << r.body;
    return base::parseJSON(r.body);
  }

  Json serverView(const std::string& name) {
    for (const auto& s : servers()) {
      if (s["name"] == name) return s;
    }
    return nullptr;
  }

  // Waits until the named server shows the state.
  void waitState(const std::string& name, const std::string& state) {
    if (testutil::waitFor([&] { return serverView(name).value("state", "") == state; })) return;
    FAIL() << name << " never became " << state << ": " << serverView(name);
  }

  std::vector<Json> auditLines() {
    std::vector<Json> out;
    for (const auto& line : base::split(base::readFile(home.file("state/audit.jsonl")), '\n')) {
      if (!line.empty()) out.push_back(base::parseJSON(line));
    }
    return out;
  }

  testutil::TempDir home;
  std::string addr = "127.0.0.1:" + std::to_string(freePort());
  std::vector<std::string> env;
  std::unique_ptr<Daemon> daemon;
  std::string admin;
  std::string node, everything, filesystem;
  net::HttpClient http{10s};
};

TEST_F(HubE2E, OneEndpointForEveryServer) {
  kelvo({"secret", "set", "everything/token"}, "tok-3141592653\n");
  addEverything({"--env", "API_TOKEN=ref:everything/token"});
  addFilesystem();
  kelvo({"server", "add-stdio", "broken", "--env", "K=ref:nosuch", "--", node, everything, "stdio"});
  const std::string all = agentToken("claude");

  auto out = agent(all, Json::parse(R"([{"list":true},{"call":"everything__get-env"},
      {"call":"filesystem__read_file","arguments":{"path":")" + home.file("files/note.txt") + R"("}},
      {"call":"kelvo__status"}])"));
  std::vector<std::string> names = out[0]["tools"];
  for (const char* want : {"everything__echo", "everything__get-env", "filesystem__read_file",
                           "filesystem__write_file", "kelvo__status", "kelvo__propose_server", "telegram__get_me"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
  }
  for (const auto& n : names) EXPECT_EQ(n.rfind("broken__", 0), std::string::npos) << n;

  // The child got the resolved secret and nothing of the daemon's own
  // environment beyond PATH, HOME, LANG and USER; the agent sees the
  // secret only as its placeholder, the very one masking gives its value.
  Json childEnv = base::parseJSON(text(out[1]));
  EXPECT_EQ(out[1].dump().find("tok-3141592653"), std::string::npos);
  EXPECT_EQ(childEnv["API_TOKEN"], base::trimSpace(kelvo({"mask"}, "tok-3141592653").out));
  EXPECT_EQ(childEnv["API_TOKEN"].get<std::string>().rfind("{{SECRET_", 0), 0u);
  EXPECT_EQ(childEnv["HOME"], home.path());
  EXPECT_EQ(childEnv["LANG"], "en_US.UTF-8");
  EXPECT_EQ(childEnv["PATH"], node.substr(0, node.rfind('/')) +
                                  ":/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin");
  std::vector<std::string> keys;
  for (const auto& [key, value] : childEnv.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"API_TOKEN", "HOME", "LANG", "PATH"}));

  EXPECT_EQ(text(out[2]), "hello from the hub\n");
  Json status = base::parseJSON(text(out[3]));
  bool sawBroken = false;
  for (const auto& s : status["servers"]) {
    if (s["name"] != "broken") continue;
    sawBroken = true;
    EXPECT_EQ(s["state"], "error");
    EXPECT_EQ(s["error"], "secret \"nosuch\" is not in the vault");
  }
  EXPECT_TRUE(sawBroken) << status;
  EXPECT_EQ(serverView("broken")["error"], "secret \"nosuch\" is not in the vault");
  EXPECT_EQ(serverView("everything")["tools"], 13);

  bool sawRead = false;
  for (const auto& e : auditLines()) {
    if (e.value("tool", "") != "read_file") continue;
    sawRead = true;
    EXPECT_EQ(e["kind"], "tool");
    EXPECT_EQ(e["outcome"], "ok");
    EXPECT_EQ(e["agent"], "claude");
    EXPECT_EQ(e["server"], "filesystem");
    EXPECT_GT(e["ms"].get<double>(), 0);
    EXPECT_EQ(e["arg_bytes"], 9 + base::encodeJSON(Json(home.file("files/note.txt"))).size());
  }
  EXPECT_TRUE(sawRead);
  // The child's error output went to its log file.
  EXPECT_TRUE(base::fileExists(home.file("state/logs/everything.log")));

  // A narrow token sees exactly its one tool; anything else is unknown.
  const std::string reader = agentToken("reader", "filesystem:read_file");
  out = agent(reader, Json::parse(R"([{"list":true},{"call":"everything__echo","arguments":{"message":"hi"}}])"));
  EXPECT_EQ(out[0]["tools"], Json::parse(R"(["filesystem__read_file"])"));
  EXPECT_EQ(out[1]["error"]["code"], -32602) << out[1];
}

TEST_F(HubE2E, WriteCallsWaitForTheUser) {
  addFilesystem();
  kelvo({"server", "approval", "filesystem", "writes"});
  const std::string token = agentToken("claude");
  auto write = [&](const std::string& file) {
    return Json::parse(R"([{"call":"filesystem__write_file","arguments":{"path":")" + home.file("files/" + file) +
                       R"(","content":"written"}}])");
  };
  // Waits until `kelvo approvals` lists one call; its id.
  auto pendingID = [&]() -> std::string {
    std::string id;
    testutil::waitFor([&] {
      auto r = kelvo({"approvals"});
      std::smatch m;
      if (!std::regex_search(r.out, m, std::regex("([0-9a-f]{12})  claude → filesystem\\.write_file"))) return false;
      id = m[1];
      return true;
    });
    if (id.empty()) ADD_FAILURE() << "no call waited";
    return id;
  };

  struct Case {
    std::string verb, file, want;
    bool written;
  } cases[] = {
      {"allow", "a.txt", "Successfully wrote to " + home.file("files/a.txt"), true},
      {"deny", "b.txt", "denied by the user in Kelvorin", false},
  };
  for (const auto& c : cases) {
    auto run = std::async(std::launch::async, [&] { return agent(token, write(c.file)); });
    const std::string id = pendingID();
    kelvo({"approvals", c.verb, id});
    auto out = run.get();
    EXPECT_EQ(text(out[0]), c.want);
    EXPECT_EQ(out[0]["result"].value("isError", false), !c.written);
    EXPECT_EQ(base::fileExists(home.file("files/" + c.file)), c.written);
  }

  std::vector<std::string> events;
  for (const auto& e : auditLines()) {
    if (e["kind"] == "system") continue;
    events.push_back(e["kind"].get<std::string>() + " " + e["outcome"].get<std::string>());
  }
  EXPECT_EQ(events, (std::vector<std::string>{"approval ok", "tool ok", "approval denied"}));

  // An agent that goes away while waiting ends the wait.
  base::ProcessSpec spec = agentSpec(token, write("c.txt"));
  auto gone = std::async(std::launch::async, [&] {
    spec.timeout = 6s;  // killed while its call waits
    return base::runProcess(spec);
  });
  pendingID();
  gone.get();
  testutil::waitFor([&] { return kelvo({"approvals"}).out == "No calls waiting.\n"; });
  EXPECT_EQ(kelvo({"approvals"}).out, "No calls waiting.\n");
  EXPECT_FALSE(base::fileExists(home.file("files/c.txt")));
}

TEST_F(HubE2E, DeadChildrenReconnectAndRemovedServersLeaveNoProcess) {
  addEverything();
  const std::string token = agentToken("claude");
  const Json echo = Json::parse(R"([{"call":"everything__echo","arguments":{"message":"one"}}])");
  EXPECT_EQ(text(agent(token, echo)[0]), "Echo: one");

  auto children = processesWith("server-everything", "HOME=" + home.path());
  ASSERT_EQ(children.size(), 1u);
  ::kill(children[0], SIGKILL);

  // The next call finds the connection closed, reconnects once and succeeds.
  EXPECT_EQ(text(agent(token, echo)[0]), "Echo: one");
  auto again = processesWith("server-everything", "HOME=" + home.path());
  ASSERT_EQ(again.size(), 1u);
  EXPECT_NE(again[0], children[0]);

  // The admin action starts a fresh child too.
  kelvo({"server", "reconnect", "everything"});
  testutil::waitFor([&] {
    auto now = processesWith("server-everything", "HOME=" + home.path());
    return now.size() == 1 && now[0] != again[0];
  });
  waitState("everything", "ready");

  kelvo({"server", "rm", "everything"});
  testutil::waitFor([&] { return processesWith("server-everything", "HOME=" + home.path()).empty(); });
  EXPECT_TRUE(processesWith("server-everything", "HOME=" + home.path()).empty());
  EXPECT_TRUE(serverView("everything").is_null());
}

}  // namespace
}  // namespace kelvo::e2e
