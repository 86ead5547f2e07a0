// The daemon under load: 32 agents calling tools through /mcp at once for
// 30 seconds, with a real stdio upstream, and 8 streamed model answers at a
// time through the masking proxy for 30 seconds. Every answer must be right,
// the audit log must hold one line per call, and the load must leave no
// thread or descriptor behind.
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <mutex>
#include <optional>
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
using Clock = std::chrono::steady_clock;
namespace peers = mcp::testing;

constexpr int kAgents = 32;
constexpr auto kLoadTime = 30s;

// The "Threads:" figure of /proc/<pid>/status, -1 when unreadable.
int threadCount(pid_t pid) {
  auto status = base::tryReadFile("/proc/" + std::to_string(pid) + "/status");
  if (!status) return -1;
  for (const auto& line : base::split(*status, '\n')) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(std::string(base::trimSpace(line.substr(8))));
  }
  return -1;
}

// Entries of /proc/<pid>/fd, -1 when unreadable.
int fdCount(pid_t pid) {
  DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (dir == nullptr) return -1;
  int n = 0;
  while (dirent* d = ::readdir(dir)) {
    if (d->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n;
}

struct Usage {
  int threads = 0;
  int fds = 0;
};

// What the agents did, and the first few things that went wrong.
struct Tally {
  std::atomic<long> echoes{0};
  std::atomic<long> statuses{0};
  std::atomic<long> lists{0};
  std::atomic<long> failures{0};
  std::mutex mu;
  std::vector<std::string> firstFailures;

  void fail(const std::string& what) {
    ++failures;
    std::lock_guard lock(mu);
    if (firstFailures.size() < 10) firstFailures.push_back(what);
  }
  long toolCalls() const { return echoes + statuses; }
  std::string report() {
    std::lock_guard lock(mu);
    std::string out;
    for (const auto& f : firstFailures) out += f + "\n";
    return out;
  }
};

class LoadE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    node = peers::nodePath();
    everything = peers::peerScript("server-everything");
    if (node.empty() || everything.empty()) GTEST_FAIL() << peers::missingPeersText();
    env = kelvoEnv(home.path(), home.file("vault.key"), {{"KELVO_LISTEN", addr}});
    daemon = std::make_unique<Daemon>(env, home.file("daemon.err"));
    ASSERT_TRUE(daemon->waitHealthy(addr)) << daemon->stderrText();
  }

  void TearDown() override {
    if (!daemon) return;
    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->wait(15s), 0) << daemon->stderrText();
  }

  base::ProcessResult kelvo(const std::vector<std::string>& args) {
    auto r = runKelvo(args, env);
    EXPECT_EQ(r.exitCode, 0) << base::quote(r.err);
    return r;
  }

  // One JSON-RPC request to /mcp as an agent sends it; the parsed reply, or
  // a description of what was wrong with the exchange in failure.
  Json rpc(const net::HttpClient& http, long id, const std::string& method, const Json& params,
           std::string& failure) const {
    net::ClientRequest req;
    req.method = "POST";
    req.url = "http://" + addr + "/mcp";
    req.headers.set("Authorization", "Bearer " + token);
    req.headers.set("Content-Type", "application/json");
    req.headers.set("Accept", "application/json, text/event-stream");
    req.body = base::encodeJSON(Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}});
    try {
      auto resp = http.send(req, base::Context::background());
      if (resp.status != 200) {
        failure = method + ": HTTP " + resp.statusLine() + ": " + resp.body;
        return nullptr;
      }
      Json reply = base::parseJSON(resp.body);
      if (reply.contains("error")) {
        failure = method + ": JSON-RPC error " + resp.body;
      } else if (reply.value("id", Json()) != Json(id) || !reply.contains("result")) {
        failure = method + ": reply to another request: " + resp.body;
      }
      return reply;
    } catch (const std::exception& e) {
      failure = method + ": " + e.what();
      return nullptr;
    }
  }

  // A call of the tool; the text of its first content item when the call
  // succeeded, else the failure is recorded.
  std::optional<std::string> callTool(const net::HttpClient& http, long id, const std::string& name,
                                      const Json& arguments, Tally& tally) const {
    std::string failure;
    Json reply = rpc(http, id, "tools/call", {{"name", name}, {"arguments", arguments}}, failure);
    if (failure.empty()) {
      const Json& result = reply["result"];
      if (result.value("isError", false)) {
        failure = name + " failed: " + result.dump();
      } else if (!result.contains("content") || result["content"].empty() ||
                 !result["content"][0].contains("text")) {
        failure = name + ": no text in " + result.dump();
      } else {
        return result["content"][0]["text"].get<std::string>();
      }
    }
    tally.fail(failure);
    return std::nullopt;
  }

  void echo(const net::HttpClient& http, long id, const std::string& message, Tally& tally) const {
    ++tally.echoes;
    auto text = callTool(http, id, "everything__echo", {{"message", message}}, tally);
    if (text && *text != "Echo: " + message) tally.fail("echo of " + base::quote(message) + " came back as " + base::quote(*text));
  }

  void status(const net::HttpClient& http, long id, Tally& tally) const {
    ++tally.statuses;
    auto text = callTool(http, id, "kelvo__status", Json::object(), tally);
    if (!text) return;
    try {
      if (!base::parseJSON(*text)["servers"].is_array()) tally.fail("status without servers: " + *text);
    } catch (const std::exception&) {
      tally.fail("status is not JSON: " + *text);
    }
  }

  void list(const net::HttpClient& http, long id, Tally& tally) const {
    ++tally.lists;
    std::string failure;
    Json reply = rpc(http, id, "tools/list", Json::object(), failure);
    if (!failure.empty()) return tally.fail(failure);
    bool found = false;
    for (const auto& t : reply["result"]["tools"]) found = found || t.value("name", "") == "everything__echo";
    if (!found) tally.fail("tools/list without everything__echo: " + reply.dump());
  }

  // Runs body(agent, http, n) on kAgents threads, each with its own client,
  // for n = 0, 1, ... while more(n) holds.
  template <class More, class Body>
  void agents(More more, Body body) {
    std::vector<std::thread> threads;
    for (int a = 0; a < kAgents; ++a) {
      threads.emplace_back([&, a] {
        net::HttpClient http(60s);
        for (long n = 0; more(n); ++n) body(a, http, n);
      });
    }
    for (auto& t : threads) t.join();
  }

  // The daemon's threads and descriptors once two readings a moment apart
  // agree (connection threads of finished requests end on their own time).
  Usage settled() {
    Usage last{threadCount(daemon->pid()), fdCount(daemon->pid())};
    for (int i = 0; i < 50; ++i) {
      std::this_thread::sleep_for(200ms);
      Usage now{threadCount(daemon->pid()), fdCount(daemon->pid())};
      if (now.threads == last.threads && now.fds == last.fds) return now;
      last = now;
    }
    return last;
  }

  testutil::TempDir home;
  std::string addr = "127.0.0.1:" + std::to_string(freePort());
  std::vector<std::string> env;
  std::unique_ptr<Daemon> daemon;
  std::string token;
  std::string node, everything;
};

TEST_F(LoadE2E, ManyAgentsAtOnceLoseNothingAndLeakNothing) {
  kelvo({"server", "add-stdio", "everything", "--", node, everything, "stdio"});
  token = std::string(base::trimSpace(kelvo({"agent", "add", "load"}).out));
  ASSERT_FALSE(token.empty());

  // The upstream is connected once a listing shows its tools.
  net::HttpClient http(60s);
  std::string notReady;
  testutil::waitFor([&] {
    Tally probe;
    list(http, 1, probe);
    notReady = probe.report();
    return notReady.empty();
  });
  ASSERT_EQ(notReady, "");

  // Warm-up: every kind of request, from every agent at once, so whatever
  // the daemon makes on first use exists before the baseline is taken.
  Tally tally;
  agents([](long n) { return n < 4; }, [&](int a, const net::HttpClient& h, long n) {
    if (n == 0) return list(h, n, tally);
    if (n == 1) return status(h, n, tally);
    echo(h, n, "warm-up " + std::to_string(a), tally);
  });
  ASSERT_EQ(tally.failures, 0) << tally.report();
  const Usage before = settled();
  ASSERT_GT(before.threads, 0);
  ASSERT_GT(before.fds, 0);

  // The load: mostly echoes with a message of each agent's own (quotes and
  // non-ASCII text included, so escaping is exercised), a status call now
  // and then, and a listing less often.
  const long warmEchoes = tally.echoes;
  const auto end = Clock::now() + kLoadTime;
  agents([&](long) { return Clock::now() < end; }, [&](int a, const net::HttpClient& h, long n) {
    const long id = 1000 + n;
    if (n % 50 == 49) return list(h, id, tally);
    if (n % 20 == 19) return status(h, id, tally);
    echo(h, id, "agent " + std::to_string(a) + " call " + std::to_string(n) + " \"q\" \\ ünï ✓", tally);
  });

  const long calls = tally.toolCalls();
  EXPECT_EQ(tally.failures, 0) << tally.failures << " failed requests, the first ones:\n"
                               << tally.report();
  EXPECT_GE(tally.echoes - warmEchoes, kAgents);  // the load did run
  ASSERT_TRUE(daemon->running()) << daemon->stderrText();

  // What the load took must come back: handler threads end once they have
  // been idle for a while (10 s), and sockets close once the agents hung up.
  Usage after{};
  testutil::waitFor([&] {
    after = {threadCount(daemon->pid()), fdCount(daemon->pid())};
    return after.threads <= before.threads && after.fds <= before.fds;
  });
  EXPECT_LE(after.threads, before.threads) << "threads before the load " << before.threads;
  EXPECT_LE(after.fds, before.fds) << "descriptors before the load " << before.fds;

  // One audit line per tools/call, counting the warm-up; listings are not
  // audited.
  long audited = 0;
  for (const auto& line : base::split(base::readFile(home.file("state/audit.jsonl")), '\n')) {
    if (line.find("\"kind\":\"tool\"") != std::string::npos) ++audited;
  }
  EXPECT_EQ(audited, calls);

  std::printf("[ load     ] %ld tool calls (%ld echo, %ld status), %ld listings in %lld s from %d agents; "
              "daemon threads %d -> %d, descriptors %d -> %d\n",
              calls, tally.echoes.load(), tally.statuses.load(), tally.lists.load(),
              static_cast<long long>(kLoadTime.count()), kAgents, before.threads, after.threads, before.fds,
              after.fds);
}

TEST_F(LoadE2E, ConcurrentProxiedStreamsLoseNothingAndLeakNothing) {
  constexpr int kStreams = 8;
  peers::NodeServer fake(std::string(KELVO_FIXTURES) + "/fake_anthropic.mjs", {}, home.file("fake.log"));
  const std::string admin = base::readFile(home.file("state/admin.token"));
  auto call = [&](const std::string& method, const std::string& path, const std::string& body) {
    net::ClientRequest req;
    req.method = method;
    req.url = "http://" + addr + path;
    req.headers.set("Authorization", "Bearer " + admin);
    req.body = body;
    return net::HttpClient(10s).send(req, base::Context::background());
  };
  Json settings = base::parseJSON(call("GET", "/api/settings", "").body);
  settings["upstream"] = fake.url("");
  settings["mask"]["enabled"] = true;
  ASSERT_EQ(call("PUT", "/api/settings", base::encodeJSON(settings)).status, 200);
  token = base::parseJSON(call("POST", "/api/agents", R"({"name":"streams","scopes":["proxy"]})").body).at("token");

  // One streamed answer; its text must come back restored.
  auto stream = [&](const net::HttpClient& http, int s, long n, Tally& tally) {
    ++tally.echoes;
    const std::string said = "Иван Петров, stream " + std::to_string(s) + " turn " + std::to_string(n) +
                             ", ivan.petrov@corp-mail.ru";
    net::ClientRequest req;
    req.method = "POST";
    req.url = "http://" + addr + "/anthropic/" + token + "/v1/messages";
    req.headers.set("x-fake-split", std::to_string(1 + (s + n) % 7));
    req.body = base::encodeJSON(Json{{"model", "claude-fake"}, {"stream", true},
                                     {"messages", Json::array({Json{{"role", "user"}, {"content", said}}})}});
    try {
      auto resp = http.send(req, base::Context::background());
      std::string text;
      for (const auto& line : base::split(resp.body, '\n')) {
        if (!line.starts_with("data: ")) continue;
        const Json e = base::parseJSON(line.substr(6));
        if (e.value("type", "") == "content_block_delta" && e["delta"].value("type", "") == "text_delta") {
          text += e["delta"].value("text", "");
        }
      }
      if (resp.status != 200 || text != "You said: " + said) {
        tally.fail("stream " + std::to_string(s) + ": " + resp.statusLine() + ": " + base::quote(text));
      }
    } catch (const std::exception& e) {
      tally.fail(e.what());
    }
  };
  auto streams = [&](auto more, Tally& tally) {
    std::vector<std::thread> threads;
    for (int s = 0; s < kStreams; ++s) {
      threads.emplace_back([&, s] {
        net::HttpClient http(60s);
        for (long n = 0; more(n); ++n) stream(http, s, n, tally);
      });
    }
    for (auto& t : threads) t.join();
  };

  Tally tally;
  streams([](long n) { return n < 3; }, tally);
  ASSERT_EQ(tally.failures, 0) << tally.report();
  const Usage before = settled();
  const long warm = tally.echoes;
  const auto end = Clock::now() + kLoadTime;
  streams([&](long) { return Clock::now() < end; }, tally);
  EXPECT_EQ(tally.failures, 0) << tally.report();
  EXPECT_GE(tally.echoes - warm, kStreams);
  ASSERT_TRUE(daemon->running()) << daemon->stderrText();

  Usage after{};
  testutil::waitFor([&] {
    after = {threadCount(daemon->pid()), fdCount(daemon->pid())};
    return after.threads <= before.threads && after.fds <= before.fds;
  });
  EXPECT_LE(after.threads, before.threads);
  EXPECT_LE(after.fds, before.fds);
  long audited = 0;
  for (const auto& line : base::split(base::readFile(home.file("state/audit.jsonl")), '\n')) {
    if (line.find("\"kind\":\"proxy\"") != std::string::npos) ++audited;
  }
  EXPECT_EQ(audited, tally.echoes.load());
  std::printf("[ load     ] %ld streamed answers through the proxy in %lld s from %d clients; "
              "daemon threads %d -> %d, descriptors %d -> %d\n",
              tally.echoes.load(), static_cast<long long>(kLoadTime.count()), kStreams, before.threads,
              after.threads, before.fds, after.fds);
}

}  // namespace
}  // namespace kelvo::e2e
