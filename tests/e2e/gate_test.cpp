// The network gate end to end: a running `kelvo serve` whose search path
// finds a substitute Dravlen first, an upstream MCP server and an agent on
// the official SDK.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <future>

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

// Each test starts a real daemon whose PATH leads first to a shell script playing dravlen, and
// steers the gate by rewriting the file that script prints. SetUp puts the script and an
// unverified status in place before the daemon starts. Tests then change the policy through the
// settings API and the exit state through say(), and read the outcome from the CLI, the HTTP API,
// an agent process or the audit log. The script also logs its runs, which is how a test can tell
// that a held call is being polled.
const std::string kNotVerified =
    "dravlen: protected mode is on but the exit is not verified (connecting, timeout); Kelvorin does not send "
    "traffic until Dravlen confirms the exit";

class GateE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    node = peers::nodePath();
    everything = peers::peerScript("server-everything");
    // Leaves SetUp before the daemon exists. Googletest skips the test body then but still runs
    // TearDown, hence the null check there.
    if (node.empty() || everything.empty()) GTEST_FAIL() << peers::missingPeersText();
    base::makeDirs(home.file("bin"), 0700);
    // Each run appends its arguments as one line to dravlen.runs, which runs() counts, and then
    // prints whatever dravlen.status holds at that moment.
    testutil::writeFile(home.file("bin/dravlen"), "#!/bin/sh\necho \"$*\" >> '" + home.file("dravlen.runs") +
                                                      "'\ncat '" + home.file("dravlen.status") + "'\n");
    ::chmod(home.file("bin/dravlen").c_str(), 0755);
    // Written before the daemon starts, so its first query already finds a status. The phase and
    // error given here are the "(connecting, timeout)" in kNotVerified; change them together.
    say("mode=protected\nphase=connecting\nerror=timeout\negress_ok=0\n");
    // The old PATH stays behind the substitute's directory because the script itself needs cat.
    // The fallback covers an unset PATH, where getenv returns null and cannot be appended to a
    // string.
    const char* path = std::getenv("PATH");
    env = kelvoEnv(home.path(), home.file("vault.key"),
                   {{"KELVO_LISTEN", addr}, {"PATH", home.file("bin") + ":" + (path != nullptr ? path : "/usr/bin:/bin")}});
    daemon = std::make_unique<Daemon>(env, home.file("daemon.err"));
    ASSERT_TRUE(daemon->waitHealthy(addr)) << daemon->stderrText();
    admin = base::readFile(home.file("state/admin.token"));
  }

  void TearDown() override {
    if (!daemon) return;
    daemon->signal(SIGTERM);
    // Makes an orderly exit on SIGTERM within 15 seconds part of what each test checks.
    EXPECT_EQ(daemon->wait(15s), 0) << daemon->stderrText();
  }

  // The daemon is not told of the change: it shows at the script's next run.
  void say(const std::string& output) { base::writeFileAtomic(home.file("dravlen.status"), output, 0644); }
  // How often the daemon has asked the substitute for its status.
  std::size_t runs() {
    // The file does not exist until the script has run once, so a missing file counts as 0 runs.
    const std::string text = base::tryReadFile(home.file("dravlen.runs")).value_or("");
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }

  // An upstream server that leaves the machine as far as the gate knows,
  // and an agent's token.
  std::string readyServer() {
    kelvo({"server", "add-stdio", "everything", "--", node, everything, "stdio"});
    const std::string token = std::string(base::trimSpace(kelvo({"agent", "add", "claude"}).out));
    // Readiness is expected although the exit is still unverified, even under "block": the gate
    // holds the calls, not the start of this server.
    EXPECT_TRUE(testutil::waitFor([&] { return everythingReady(); })) << "everything never became ready";
    return token;
  }

  base::ProcessResult kelvo(const std::vector<std::string>& args) {
    auto r = runKelvo(args, env);
    EXPECT_EQ(r.exitCode, 0) << base::quote(r.err);
    return r;
  }

  net::ClientResponse send(const std::string& method, const std::string& path, const std::string& body = "") {
    net::ClientRequest req;
    req.method = method;
    req.url = "http://" + addr + path;
    req.body = body;
    req.headers.set("Authorization", "Bearer " + admin);
    if (!body.empty()) req.headers.set("Content-Type", "application/json");
    return http.send(req, base::Context::background());
  }

  // Changes only the gate policy, sending the rest of the settings back.
  void setGate(const std::string& policy) {
    // The settings are read afresh, so earlier changes such as a replaced upstream survive. A
    // failed ASSERT leaves this helper only; the calling test goes on.
    Json settings = base::parseJSON(send("GET", "/api/settings").body);
    settings["dravlen_gate"] = policy;
    ASSERT_EQ(send("PUT", "/api/settings", base::encodeJSON(settings)).body, "{\"ok\":true}\n");
  }

  // One call of everything's echo tool by an agent: its result.
  Json echo(const std::string& token, const std::string& message) {
    base::ProcessSpec spec;
    spec.path = node;
    // The message is pasted into the JSON as it is, so it must need no escaping. "hi" gives
    // [{"call":"everything__echo","arguments":{"message":"hi"}}].
    const std::string steps = R"([{"call":"everything__echo","arguments":{"message":")" + message + R"("}}])";
    spec.args = {std::string(KELVO_FIXTURES) + "/mcp_agent.mjs", "http://" + addr + "/mcp", token, steps};
    spec.env = peers::nodeEnv();
    // Long enough for a call that is held at the gate until the test releases it.
    spec.timeout = 120s;
    auto r = base::runProcess(spec);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return base::parseJSON(base::trimSpace(r.out))["result"];
  }

  bool everythingReady() {
    for (const auto& s : base::parseJSON(send("GET", "/api/servers").body)) {
      if (s["name"] == "everything") return s["state"] == "ready";
    }
    return false;
  }

  // Declared before the daemon and so destroyed after it, which keeps the directory in place while
  // the daemon object still exists.
  testutil::TempDir home;
  std::string addr = "127.0.0.1:" + std::to_string(freePort());
  std::vector<std::string> env;
  std::unique_ptr<Daemon> daemon;
  std::string admin;
  std::string node, everything;
  net::HttpClient http{10s};
};

TEST_F(GateE2E, StatusReportsDravlenAndTheRefusal) {
  auto r = send("GET", "/api/status");
  ASSERT_EQ(r.status, 200) << r.body;
  base::OJson box = base::parseOrderedJSON(r.body)["box"];
  std::vector<std::string> keys;
  for (auto it = box.begin(); it != box.end(); ++it) keys.push_back(it.key());
  // The exact list: a key added to box or dropped from it fails here until the list is changed
  // too.
  EXPECT_EQ(keys, (std::vector<std::string>{"agents", "chats", "dravlen", "dravlen_gate", "gate_error", "listen", "mask",
                                            "mask_entries", "pending", "secrets", "uptime_s", "vault", "version"}));
  EXPECT_EQ(box["dravlen"]["installed"], true);
  EXPECT_EQ(box["dravlen"]["mode"], "protected");
  EXPECT_EQ(box["dravlen"]["phase"], "connecting");
  EXPECT_EQ(box["dravlen"]["error"], "timeout");
  EXPECT_EQ(box["gate_error"], kNotVerified);

  // No policy has been set yet, so this also pins "wait" as the default. The same unverified exit
  // reads WAITING here and REFUSED under "block".
  EXPECT_NE(kelvo({"status"}).out.find("Dravlen   not verified (gate: wait)\n          WAITING: " + kNotVerified + "\n"),
            std::string::npos);
  setGate("block");
  EXPECT_NE(kelvo({"status"}).out.find("Dravlen   not verified (gate: block)\n          REFUSED: " + kNotVerified + "\n"),
            std::string::npos);
}

TEST_F(GateE2E, BlockRefusesToolCallsUntilTheGateIsSwitchedOff) {
  setGate("block");
  const std::string token = readyServer();

  Json refused = echo(token, "hi");
  // The refusal is a tool result marked as an error, not a failed exchange: the agent still exits
  // with 0, as echo() expects.
  EXPECT_EQ(refused.value("isError", false), true) << refused;
  EXPECT_EQ(refused["content"][0]["text"], kNotVerified);

  // The exit is still unverified, so the policy alone lets the second call through.
  setGate("off");
  Json passed = echo(token, "hi");
  EXPECT_EQ(passed.value("isError", false), false) << passed;
  EXPECT_EQ(passed["content"][0]["text"], "Echo: hi");

  std::vector<std::string> outcomes;
  for (const auto& line : base::split(base::readFile(home.file("state/audit.jsonl")), '\n')) {
    if (line.empty()) continue;
    Json e = base::parseJSON(line);
    if (e["kind"] != "tool") continue;
    // An entry without an error gives an empty second part, hence "ok " with its trailing space
    // below.
    outcomes.push_back(e["outcome"].get<std::string>() + " " + e.value("error", ""));
  }
  EXPECT_EQ(outcomes, (std::vector<std::string>{"blocked " + kNotVerified, "ok "}));
}

TEST_F(GateE2E, ACallWaitsUntilDravlenConfirmsTheExit) {
  const std::string token = readyServer();
  // Taken after the setup, so status queries made until now do not count as the call waiting. With
  // 3 runs before, the test waits for the fifth.
  const std::size_t before = runs();
  // If an assertion below ends the test early, the future's destructor still waits for the agent,
  // whose own timeout bounds that.
  auto call = std::async(std::launch::async, [&] { return echo(token, "later"); });
  // Asked again and again while the call waits.
  ASSERT_TRUE(testutil::waitFor([&] { return runs() >= before + 2; })) << "the call never waited at the gate";
  // A zero wait only asks whether the call has finished; it must not have, with the exit
  // unverified.
  EXPECT_EQ(call.wait_for(0s), std::future_status::timeout);
  say("mode=protected\nphase=open\negress_ok=1\negress_ip=203.0.113.7\negress_country=NL\n");
  ASSERT_EQ(call.wait_for(120s), std::future_status::ready);
  Json passed = call.get();
  EXPECT_EQ(passed["content"][0]["text"], "Echo: later") << passed;
  EXPECT_NE(kelvo({"status"}).out.find("Dravlen   protected, exit 203.0.113.7 NL (gate: wait)\n"), std::string::npos);
}

// Model requests through the proxy wait at the same gate: refused at once
// under "block" without reaching the model API, held under "wait" until
// the exit is confirmed.
TEST_F(GateE2E, ModelRequestsWaitAtTheGateToo) {
  peers::NodeServer fake(std::string(KELVO_FIXTURES) + "/fake_anthropic.mjs", {}, home.file("fake.log"));
  Json settings = base::parseJSON(send("GET", "/api/settings").body);
  settings["upstream"] = fake.url("");
  settings["dravlen_gate"] = "block";
  ASSERT_EQ(send("PUT", "/api/settings", base::encodeJSON(settings)).status, 200);
  const std::string token = base::parseJSON(send("POST", "/api/agents", R"({"name":"model","scopes":["proxy"]})").body).at("token");
  auto ask = [&] {
    net::ClientRequest req;
    req.method = "POST";
    req.url = "http://" + addr + "/anthropic/" + token + "/v1/messages";
    req.body = R"({"model":"claude-fake","messages":[{"role":"user","content":"hi"}]})";
    // A client of its own, because the fixture's gives up after 10 seconds and a held request may
    // take longer.
    return net::HttpClient(120s).send(req, base::Context::background());
  };
  // Asks the model server directly, past the daemon, so the gate has no part in the count.
  auto received = [&] {
    net::ClientRequest req;
    req.url = fake.url("/__received");
    return base::parseJSON(http.send(req, base::Context::background()).body).size();
  };

  auto refused = ask();
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, base::encodeJSON(Json{{"error", {{"message", "Kelvorin: " + kNotVerified}, {"type", "overloaded_error"}}},
                                                 {"type", "error"}}) + "\n");
  EXPECT_EQ(received(), 0u);

  setGate("wait");
  const std::size_t before = runs();
  auto waiting = std::async(std::launch::async, ask);
  ASSERT_TRUE(testutil::waitFor([&] { return runs() >= before + 2; })) << "the request never waited at the gate";
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);
  // Held means held in front of the model API: nothing has been passed on yet.
  EXPECT_EQ(received(), 0u);
  // No exit address or country this time; the request must be released without them.
  say("mode=protected\nphase=open\negress_ok=1\n");
  ASSERT_EQ(waiting.wait_for(120s), std::future_status::ready);
  auto passed = waiting.get();
  EXPECT_EQ(passed.status, 200) << passed.body;
  // Exactly one: the request refused earlier is not sent on later, and the held one is not sent
  // twice.
  EXPECT_EQ(received(), 1u);
}

}  // namespace
}  // namespace kelvo::e2e
