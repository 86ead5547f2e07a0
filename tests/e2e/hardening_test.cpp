// The daemon against hostile input: what a web page, a buggy agent or a
// hostile MCP server may send must not crash it, tie it up or get a stored
// secret out of it.
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "e2e/kelvo_process.h"
#include "net/http_client.h"
#include "testutil/peers.h"
#include "net/test_support.h"

namespace kelvo::e2e {
namespace {

using namespace std::chrono_literals;
using base::Json;
namespace peers = mcp::testing;

// Each test runs its own daemon, feeds it bad input over HTTP, a raw connection, the CLI or an
// upstream MCP server, and checks the answer it gives. TearDown first asserts that the process is
// still running, so a crash fails the test that caused it even when its own checks passed. send()
// adds no credential by itself, which lets tests leave it out or vary the headers; mcp() and
// callTool() build on it to act as an agent. serverStatus() polls until an upstream has left
// "connecting", so tests compare a settled state.
class Hardening : public ::testing::Test {
 protected:
  void SetUp() override {
    env = kelvoEnv(home.path(), home.file("vault.key"), {{"KELVO_LISTEN", addr}});
    daemon = std::make_unique<Daemon>(env, home.file("daemon.err"));
    ASSERT_TRUE(daemon->waitHealthy(addr)) << daemon->stderrText();
    admin = base::readFile(home.file("state/admin.token"));
  }

  void TearDown() override {
    ASSERT_TRUE(daemon->running()) << "the daemon died: " << daemon->stderrText();
    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->wait(15s), 0) << daemon->stderrText();
  }

  // The input carries what a command reads from standard input, such as the value for "secret
  // set", which is not among its arguments.
  base::ProcessResult kelvo(const std::vector<std::string>& args, std::optional<std::string> input = std::nullopt) {
    auto r = runKelvo(args, env, std::move(input));
    EXPECT_EQ(r.exitCode, 0) << base::quote(r.err);
    return r;
  }

  net::ClientResponse send(const std::string& method, const std::string& path, const std::string& body = "",
                           std::map<std::string, std::string> headers = {}) {
    net::ClientRequest req;
    req.method = method;
    req.url = "http://" + addr + path;
    req.body = body;
    for (const auto& [k, v] : headers) req.headers.set(k, v);
    return http.send(req, base::Context::background());
  }

  // One JSON-RPC exchange with /mcp as the agent holding token.
  net::ClientResponse mcp(const std::string& token, const std::string& body) {
    return send("POST", "/mcp", body,
                {{"Authorization", "Bearer " + token},
                 {"Content-Type", "application/json"},
                 {"Accept", "application/json, text/event-stream"}});
  }

  // Both name and arguments go into the request as they are, so arguments must already be JSON.
  // Status 200 is expected even for a tool that fails, since that failure travels inside the
  // result.
  std::string callTool(const std::string& token, const std::string& name, const std::string& arguments = "{}") {
    auto r = mcp(token, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + name +
                            R"(","arguments":)" + arguments + "}}");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.body;
  }

  Json status() {
    auto r = send("GET", "/api/status", "", {{"Authorization", "Bearer " + admin}});
    EXPECT_EQ(r.status, 200);
    return base::parseJSON(r.body);
  }

  Json serverStatus(const std::string& name) {
    Json found;
    // An "error" state counts as settled too, so the caller must check which state it got. The
    // result stays null until the server is listed and past "connecting".
    const bool settled = testutil::waitFor([&] {
      // Kept in a variable because the loop below walks references into it; a temporary could be
      // gone before the first step.
      const Json all = status();
      for (const auto& s : all["servers"]) {
        if (s["name"] == name && s["state"] != "connecting") found = s;
      }
      return !found.is_null();
    });
    EXPECT_TRUE(settled) << name << " never settled";
    return found;
  }

  testutil::TempDir home;
  std::string addr = "127.0.0.1:" + std::to_string(freePort());
  std::vector<std::string> env;
  std::unique_ptr<Daemon> daemon;
  std::string admin;
  net::HttpClient http{20s};
};

TEST_F(Hardening, JSONNestedTooDeepIsRefusedEverywhere) {
  const std::string node = peers::nodePath();
  if (node.empty()) GTEST_FAIL() << peers::missingPeersText();
  const std::string token(base::trimSpace(kelvo({"agent", "add", "bot"}).out));
  // The brackets balance, so this is well-formed JSON and depth is the reason to refuse it: 80000
  // levels against a limit of 256.
  const std::string deep = std::string(80000, '[') + std::string(80000, ']');

  // From an agent: a JSON-RPC error, not a crash.
  auto r = mcp(token, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"kelvo__status","arguments":{"x":)" +
                          deep + "}}}");
  EXPECT_EQ(r.status, 400);
  Json err = base::parseJSON(r.body);
  // JSON-RPC's code for an invalid request, as opposed to -32700 for text that cannot be parsed.
  EXPECT_EQ(err["error"]["code"], -32600);
  EXPECT_EQ(err["error"]["message"], "invalid message: JSON nested deeper than 256 levels");

  // On the admin API: 400.
  r = send("PUT", "/api/settings", R"({"mask":)" + deep + "}", {{"Authorization", "Bearer " + admin}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(base::parseJSON(r.body)["error"], "JSON nested deeper than 256 levels");

  // From upstream servers: a tool list too deep is an error state, a
  // result too deep an error result.
  kelvo({"server", "add-stdio", "deeplist", "--", node, peers::fixture("deep_server.mjs"), "list"});
  // The same script in its other mode: here the tool list is fine and the depth comes with the
  // answer to a call.
  kelvo({"server", "add-stdio", "deepresult", "--", node, peers::fixture("deep_server.mjs"), "result"});
  Json list = serverStatus("deeplist");
  EXPECT_EQ(list["state"], "error");
  EXPECT_EQ(list["error"], "calling \"tools/list\": invalid message: JSON nested deeper than 256 levels");
  // Must be ready, or the call below would fail for another reason than the deep result.
  ASSERT_EQ(serverStatus("deepresult")["state"], "ready");
  // Agents see an upstream tool under its server's name, two underscores and the tool's own name.
  Json result = base::parseJSON(callTool(token, "deepresult__dig"))["result"];
  EXPECT_EQ(result["isError"], true);
  EXPECT_EQ(result["content"][0]["text"], "calling \"tools/call\": invalid message: JSON nested deeper than 256 levels");
}

TEST_F(Hardening, CallersWithoutACredentialNeverGetToSendABody) {
  for (const char* path : {"/api/secrets/x", "/mcp", "/anthropic/kel_0/v1/messages", "/nowhere"}) {
    SCOPED_TRACE(path);
    net::testing::RawConn conn(std::stoi(addr.substr(addr.rfind(':') + 1)));
    // Announces 60 MB and sends none of it: the answer comes all the same.
    conn.send(std::string("PUT ") + path + " HTTP/1.1\r\nHost: " + addr + "\r\nContent-Length: 60000000\r\n\r\n");
    auto resp = conn.readResponse(false, 10s);
    // An unknown path is answered 404 without asking for a credential; the other three demand one.
    EXPECT_EQ(resp.status, std::string(path) == "/nowhere" ? 404 : 401);
    // The connection has to close: if it were kept open, the announced 60 MB would still be due
    // before another request could be read from it.
    EXPECT_TRUE(conn.closedByPeer(10s));
  }
}

TEST_F(Hardening, OnlyOurOwnHostAndOriginAreServed) {
  const std::string port = addr.substr(addr.rfind(':') + 1);
  struct Case {
    std::map<std::string, std::string> headers;
    int status;
  };
  const Case cases[] = {
      {{}, 200},
      {{{"Host", "localhost:" + port}}, 200},
      {{{"Host", "attacker.example:" + port}}, 403},  // a name rebound to 127.0.0.1
      {{{"Host", "127.0.0.1:1"}}, 403},
      {{{"Origin", "http://127.0.0.1:" + port}}, 200},
      {{{"Origin", "http://attacker.example"}}, 403},
      {{{"Origin", "null"}}, 403},
  };
  for (const auto& c : cases) {
    auto headers = c.headers;
    // With a valid credential on every case, a 403 can be put down to the Host or Origin header.
    headers["Authorization"] = "Bearer " + admin;
    auto r = send("GET", "/api/status", "", headers);
    EXPECT_EQ(r.status, c.status) << base::encodeJSON(Json(c.headers)) << " " << r.body;
    // Sent without the credential: the same rule holds on a path that needs none.
    EXPECT_EQ(send("GET", "/healthz", "", c.headers).status, c.status);
  }
}

TEST_F(Hardening, NamesAreNeverPathsOfTheirOwn) {
  kelvo({"secret", "set", "prod_db"}, "the-production-password\n");
  // The listing to return to once the second secret has been set and removed again.
  const std::string before = kelvo({"secret", "ls"}).out;
  // A name holding "../" stays one name: prod_db is not touched.
  auto r = runKelvo({"secret", "set", "github/../prod_db"}, env, "other-value-123\n");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  auto secrets = base::parseJSON(send("GET", "/api/secrets", "", {{"Authorization", "Bearer " + admin}}).body);
  std::vector<std::string> names;
  for (const auto& s : secrets) names.push_back(s["name"]);
  // Resolved as a path, "github/../prod_db" would become prod_db and the list would hold one name
  // instead of two.
  EXPECT_EQ(names, (std::vector<std::string>{"github/../prod_db", "prod_db"}));
  r = runKelvo({"secret", "rm", "github/../prod_db"}, env);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // Removing the odd name must not take prod_db with it.
  EXPECT_EQ(kelvo({"secret", "ls"}).out, before);
  // A name the daemon refuses is refused by the daemon, not unreachable.
  r = runKelvo({"secret", "rm", "with space"}, env);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "kelvo: no secret \"with space\"\n");
}

TEST_F(Hardening, AnUpstreamThatEchoesItsTokenLeaksNothing) {
  const std::string value = "sk-live-Echo4Me2718281828";
  // A remote MCP server that refuses every request and quotes the
  // Authorization header it got, as some do.
  peers::LocalServer upstream([](net::ResponseWriter& w, net::Request& r) {
    net::writeText(w, 401, "unauthorized: bad credentials (" + r.headers.get("Authorization") + ")\n");
  });
  // Stored before the server is added, because the header below refers to it by name.
  kelvo({"secret", "set", "remote/token"}, value + "\n");
  kelvo({"server", "add-http", "remote", upstream.url(), "--header", "Authorization=ref:remote/token"});
  Json remote = serverStatus("remote");
  EXPECT_EQ(remote["state"], "error");
  // The placeholder shows that the quoted token was replaced within the error text, not that the
  // text was dropped.
  EXPECT_NE(remote["error"].get<std::string>().find("{{SECRET_"), std::string::npos) << remote;

  const std::string token(base::trimSpace(kelvo({"agent", "add", "bot"}).out));
  // Gathers what an agent, the admin API and the CLI show, so that one search covers them
  // together.
  std::string seen = callTool(token, "kelvo__status");
  seen += base::encodeJSON(status());
  seen += kelvo({"activity"}).out;
  seen += kelvo({"server", "ls"}).out;
  seen += kelvo({"status"}).out;
  // Without this the next check would prove nothing: output that lacks the upstream's error would
  // lack the token as well.
  EXPECT_NE(seen.find("unauthorized: bad credentials"), std::string::npos) << "the error was seen";
  EXPECT_EQ(seen.find(value), std::string::npos) << seen;
  // The audit log on disk is searched separately, since the gathered output need not show all it
  // holds.
  EXPECT_EQ(base::readFile(home.file("state/audit.jsonl")).find(value), std::string::npos);
}

}  // namespace
}  // namespace kelvo::e2e
