// The web console in a real browser: headless Chromium, driven by
// tests/console/drive.mjs, against the real daemon with a real MCP server
// and an agent on the official SDK. The driver and this test take turns,
// told apart by lines on the driver's standard output and input.
#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "e2e/kelvo_process.h"
#include "mcp/child_process.h"
#include "net/http_client.h"
#include "testutil/peers.h"
#include "testutil/testutil.h"

namespace kelvo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::Json;
namespace peers = mcp::testing;

// Limits that only keep a broken run from hanging; every step waits for a
// condition, not for time.
constexpr auto kStep = 90s;

// A question in the archive that is markup; drive.mjs looks for it as text.
constexpr const char* kMarkup = "Where is the <b>repository</b> <img src=x onerror=\"window.__pwned=1\"> kept?";

// drive.mjs as a child process: its output read line by line on a thread
// of its own, lines written to its input.
class Driver {
 public:
  Driver(const mcp::ChildOptions& options, std::string errPath) : errPath_(std::move(errPath)), child_(options) {
    reader_ = std::thread([this] { readLines(); });
  }
  ~Driver() {
    child_.interrupt();
    reader_.join();
    child_.kill();
  }

  // The next line, or nullopt when the output ended or the limit passed.
  std::optional<std::string> next(std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return !lines_.empty() || closed_; })) return std::nullopt;
    if (lines_.empty()) return std::nullopt;
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    return line;
  }

  // The next line must start with prefix: the rest of it, or nullopt
  // (and a failure that shows what the driver reported).
  std::optional<std::string> expect(const std::string& prefix) {
    auto line = next(kStep);
    if (!line) {
      ADD_FAILURE() << "the driver stopped before " << base::quote(prefix) << " (" << child_.exitState().value_or("running")
                    << "):\n"
                    << errors();
      return std::nullopt;
    }
    if (line->rfind(prefix, 0) != 0) {
      ADD_FAILURE() << "the driver said " << base::quote(*line) << ", not " << base::quote(prefix) << ":\n" << errors();
      return std::nullopt;
    }
    return line->substr(prefix.size());
  }

  void send(const std::string& line) {
    try {
      child_.write(line + "\n", base::Context::background());
    } catch (const std::exception& e) {
      ADD_FAILURE() << "the driver no longer reads (" << e.what() << "):\n" << errors();
    }
  }

  std::optional<std::string> exitState(std::chrono::milliseconds limit) const { return child_.waitExit(limit); }
  std::string errors() const { return base::tryReadFile(errPath_).value_or(""); }

 private:
  void readLines() {
    char buf[4096];
    std::string partial;
    while (auto n = child_.read(buf, sizeof buf)) {
      if (*n == 0) break;
      partial.append(buf, *n);
      std::size_t nl;
      while ((nl = partial.find('\n')) != std::string::npos) {
        std::lock_guard lock(mu_);
        lines_.push_back(partial.substr(0, nl));
        partial.erase(0, nl + 1);
        cv_.notify_all();
      }
    }
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  std::string errPath_;
  mcp::ChildProcess child_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  bool closed_ = false;
};

class ConsoleBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    node = peers::nodePath();
    everything = peers::peerScript("server-everything");
    if (node.empty() || everything.empty()) GTEST_FAIL() << peers::missingPeersText();
    // Claude Code's transcripts for the archive to find.
    fs::create_directories(home.file("chats-home"));
    fs::copy(std::string(KELVO_FIXTURES) + "/transcripts/claude", home.file("chats-home/.claude"),
             fs::copy_options::recursive);
    // And one whose text is markup, which the page must show as text.
    const std::string markup = home.file("chats-home/.claude/projects/-Users-me-projects-markup-demo");
    fs::create_directories(markup);
    const Json question = {
        {"type", "user"},
        {"timestamp", "2026-12-01T10:00:00Z"},
        {"cwd", "/Users/me/projects/markup-demo"},
        {"message", {{"role", "user"}, {"content", kMarkup}}}};
    const Json answer = {{"type", "assistant"},
                         {"timestamp", "2026-12-01T10:00:02Z"},
                         {"message", {{"role", "assistant"}, {"model", "m1"}, {"content", "In the repository root."}}}};
    testutil::writeFile(markup + "/markup-session.jsonl", base::encodeJSON(question) + "\n" + base::encodeJSON(answer) + "\n");
    fs::create_directories(home.file("agents-home"));
    env = kelvoEnv(home.path(), home.file("vault.key"),
                   {{"KELVO_LISTEN", addr},
                    {"KELVO_CHATS", "1"},
                    {"KELVO_CHATS_HOME", home.file("chats-home")},
                    {"KELVO_AGENTS_HOME", home.file("agents-home")}});
    startDaemon();
    if (HasFatalFailure()) return;
    admin = std::string(base::trimSpace(base::readFile(home.file("state/admin.token"))));
    fs::remove_all(shots);
  }

  void TearDown() override {
    if (!daemon) return;
    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->wait(15s), 0) << daemon->stderrText();
  }

  void startDaemon() {
    daemon = std::make_unique<Daemon>(env, home.file("daemon.log"));
    ASSERT_TRUE(daemon->waitHealthy(addr)) << daemon->stderrText();
  }

  Json get(const std::string& path) {
    net::HttpClient http(30s);
    net::ClientRequest req;
    req.url = "http://" + addr + path;
    req.headers.set("Authorization", "Bearer " + admin);
    auto r = http.send(req, base::Context::background());
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    return base::parseJSON(r.body);
  }

  mcp::ChildOptions driverOptions() {
    mcp::ChildOptions o;
    o.command = node;
    o.args = {KELVO_CONSOLE_DRIVER, addr, shots, node, everything};
    o.env = peers::nodeEnv();
    o.env.push_back("DRIVE_ADMIN_TOKEN=" + admin);
    if (const char* chromium = std::getenv("CHROMIUM"); chromium != nullptr && *chromium != '\0') {
      o.env.push_back(std::string("CHROMIUM=") + chromium);
    }
    o.stderrPath = home.file("drive.err");
    return o;
  }

  // One tool call as an agent on the official SDK: its one result line.
  Json callTool(const std::string& token, const std::string& tool, const Json& arguments) {
    base::ProcessSpec spec;
    spec.path = node;
    const Json steps = Json::array({Json{{"call", tool}, {"arguments", arguments}}});
    spec.args = {std::string(KELVO_FIXTURES) + "/mcp_agent.mjs", "http://" + addr + "/mcp", token,
                 base::encodeJSON(steps)};
    spec.env = peers::nodeEnv();
    spec.timeout = 150s;
    auto r = base::runProcess(spec);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    try {
      return base::parseJSON(base::trimSpace(r.out));
    } catch (const std::exception&) {
      ADD_FAILURE() << "no result line: " << r.out << r.err;
      return nullptr;
    }
  }

  static std::vector<std::string> names(const Json& items) {
    std::vector<std::string> out;
    if (!items.is_array()) return out;
    for (const auto& item : items) out.push_back(item.value("name", ""));
    return out;
  }

  testutil::TempDir home;
  std::string addr = "127.0.0.1:" + std::to_string(freePort());
  std::vector<std::string> env;
  std::unique_ptr<Daemon> daemon;
  std::string admin;
  std::string node, everything;
  // One folder per binary under test, so the plain and the portable suite
  // can run side by side.
  std::string shots = std::string(KELVO_CONSOLE_SHOTS) + "/" + fs::path(kelvoBinary()).filename().string();
};

TEST_F(ConsoleBrowser, EveryPageWorksInABrowserAndOutlivesARestart) {
  Driver drive(driverOptions(), home.file("drive.err"));

  // Through the pages the driver stored a secret, added the server with
  // that secret in its environment and every call waiting for approval, and
  // made a credential whose token it read once from the page.
  const auto token = drive.expect("AGENT-TOKEN ");
  ASSERT_TRUE(token);
  ASSERT_EQ(token->rfind("kel_", 0), 0u) << *token;
  ASSERT_TRUE(drive.expect("READY-FOR-CALL"));
  Json server;
  for (const auto& s : get("/api/servers")) {
    if (s.value("name", "") == "everything") server = s;
  }
  ASSERT_TRUE(server.is_object()) << get("/api/servers");
  EXPECT_EQ(server["kind"], "stdio");
  EXPECT_EQ(server["command"], node);
  EXPECT_EQ(server["args"], Json::array({everything, "stdio"}));
  EXPECT_EQ(server["env"], (Json{{"API_TOKEN", "ref:everything-token"}}));
  EXPECT_EQ(server["approval"], "all");
  EXPECT_EQ(server["enabled"], true);
  const Json secrets = get("/api/secrets");
  ASSERT_EQ(names(secrets), std::vector<std::string>{"everything-token"});
  EXPECT_EQ(secrets[0]["note"], "for the <em>everything</em> server");
  EXPECT_EQ(secrets[0]["used_by"], Json::array({"everything"}));
  EXPECT_EQ(names(get("/api/agents")), std::vector<std::string>{"console-agent"}) << "the throwaway one was revoked";

  // The agent's call waits until the driver presses Allow on the page.
  auto call = std::async(std::launch::async, [&] {
    return callTool(*token, "everything__echo", Json{{"message", "hello from the console test"}});
  });
  if (!drive.expect("ALLOWED")) {
    daemon->signal(SIGTERM);  // the waiting call ends with the daemon
    return;
  }
  ASSERT_EQ(call.wait_for(kStep), std::future_status::ready) << "the allowed call did not return";
  const Json result = call.get();
  ASSERT_TRUE(result.contains("result")) << result;
  EXPECT_EQ(result["result"]["content"][0]["text"], "Echo: hello from the console test") << result;
  // The agent proposes a server, for the driver to confirm.
  const Json proposal =
      callTool(*token, "kelvo__propose_server",
               Json{{"name", "proposed"}, {"kind", "stdio"}, {"command", node}, {"args", Json::array({everything, "stdio"})}});
  ASSERT_TRUE(proposal.contains("result")) << proposal;
  EXPECT_FALSE(proposal["result"].value("isError", false)) << proposal;
  drive.send("CALL-RETURNED");

  // A page of another origin on the same host tried forms and fetches with
  // the console's cookie: nothing it asked for happened.
  ASSERT_TRUE(drive.expect("HOSTILE-DONE"));
  EXPECT_EQ(names(get("/api/secrets")), std::vector<std::string>{"everything-token"});
  EXPECT_EQ(names(get("/api/agents")), std::vector<std::string>{"console-agent"});
  bool confirmed = false;
  for (const auto& s : get("/api/servers")) {
    EXPECT_NE(s.value("name", ""), "evil");
    if (s.value("name", "") != "proposed") continue;
    confirmed = s.value("enabled", false) && !s.value("draft", false);
  }
  EXPECT_TRUE(confirmed) << "the proposed server was confirmed on the page: " << get("/api/servers");

  // The daemon stops under the open page and comes back on the same address.
  ASSERT_TRUE(drive.expect("READY-FOR-RESTART"));
  daemon->signal(SIGTERM);
  ASSERT_EQ(daemon->wait(15s), 0) << daemon->stderrText();
  drive.send("STOPPED");
  ASSERT_TRUE(drive.expect("SAW-BANNER"));
  startDaemon();
  drive.send("STARTED");
  ASSERT_TRUE(drive.expect("DONE"));
  EXPECT_EQ(drive.exitState(kStep), "exit status 0") << drive.errors();

  for (const char* page : {"login", "approvals", "activity", "servers", "agents", "secrets", "integrations", "archive",
                           "archive-thread", "mask", "offline"}) {
    for (const char* size : {"desktop", "phone"}) {
      const std::string shot = shots + "/" + page + "-" + size + ".png";
      EXPECT_GT(fs::exists(shot) ? fs::file_size(shot) : 0, 1000u) << shot;
    }
  }
}

}  // namespace
}  // namespace kelvo::e2e
