// The admin API and the agent-facing routes of a running `kelvo serve`, from
// the outside, over HTTP on a loopback port.
#include <gtest/gtest.h>
#include <thread>
#include <regex>

#include "base/files.h"
#include "base/json.h"
#include "base/time.h"
#include "e2e/kelvo_process.h"
#include "net/http_client.h"

namespace kelvo::e2e {
namespace {

using namespace std::chrono_literals;
using base::Json;
using testutil::TempDir;

// Each test gets its own daemon process with a fresh home directory and drives it over HTTP, so
// the state is whatever earlier requests of the same test left behind. The fixture waits until the
// daemon is healthy, then reads the admin token from its state directory, and send puts that token
// on a request unless the test passes a header of its own. Many replies are compared byte for
// byte, trailing newline included, so key order and error wording are pinned too. Tables of cases
// run in order against that one daemon, and some rows depend on the rows above them.
const std::string kBullets = "\u2022\u2022\u2022\u2022";
const std::string kNeedToken = "{\"error\":\"admin token required\"}\n";
const std::string kOK = "{\"ok\":true}\n";

class Admin : public ::testing::Test {
 protected:
  // A failed assertion here makes the test framework skip the test body, so no test runs against a
  // daemon that did not come up.
  void SetUp() override {
    daemon = std::make_unique<Daemon>(kelvoEnv(home.path(), home.file("vault.key"), {{"KELVO_LISTEN", addr}}),
                                      home.file("daemon.err"));
    ASSERT_TRUE(daemon->waitHealthy(addr)) << daemon->stderrText();
    // Read only after the health check, since the file lies in the daemon's own state directory.
    // The text is used as it stands, without trimming.
    token = base::readFile(home.file("state/admin.token"));
  }

  // auth: the whole Authorization header, "" for none; by default the admin
  // token as a bearer token.
  net::ClientResponse send(const std::string& method, const std::string& path, const std::string& body = "",
                           std::optional<std::string> auth = std::nullopt) {
    net::ClientRequest req;
    req.method = method;
    req.url = "http://" + addr + path;
    req.body = body;
    const std::string header = auth ? *auth : "Bearer " + token;
    if (!header.empty()) req.headers.set("Authorization", header);
    if (!body.empty()) req.headers.set("Content-Type", "application/json");
    return http.send(req, base::Context::background());
  }

  // A wrong status is recorded but does not stop the helper: the body is still parsed and
  // returned, so a failure here can be followed by others in the caller.
  Json getJSON(const std::string& path) {
    auto r = send("GET", path);
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    return base::parseJSON(r.body);
  }

  // A new agent credential; its token.
  std::string addAgent(const std::string& name, const std::string& scopesJSON) {
    // Both arguments are pasted in unescaped: name must need no JSON escaping, and scopesJSON must
    // be a complete JSON array. For example, addAgent("bot", "[]") sends
    // {"name":"bot","scopes":[]}. The token has to be taken from this reply, because the agent
    // listing leaves it out.
    auto r = send("POST", "/api/agents", R"({"name":")" + name + R"(","scopes":)" + scopesJSON + "}");
    EXPECT_EQ(r.status, 200) << r.body;
    return base::parseJSON(r.body)["token"].get<std::string>();
  }

  // Members are destroyed in reverse order, so the daemon object goes before the directory that
  // its process keeps its state in.
  TempDir home;
  // Chosen when the fixture is constructed, before SetUp hands it to the daemon as its listen
  // address.
  std::string addr = "127.0.0.1:" + std::to_string(freePort());
  std::unique_ptr<Daemon> daemon;
  std::string token;
  net::HttpClient http{10s};
};

// The table built from this serves two tests: one sends every row with bad credentials, the other
// searches the replies of the GET rows for stored values. A new admin route belongs in it to get
// both checks.
struct Route {
  std::string method, path, body;
};

// Every admin route, with a body that would change something if it ran.
const Route kRoutes[] = {
    {"GET", "/api/status", ""},
    {"GET", "/api/secrets", ""},
    {"PUT", "/api/secrets/gh", R"({"value":"changed"})"},
    {"DELETE", "/api/secrets/gh", ""},
    {"GET", "/api/servers", ""},
    {"POST", "/api/servers", R"({"name":"fs","kind":"stdio","enabled":false})"},
    {"DELETE", "/api/servers/fs", ""},
    {"POST", "/api/servers/fs/approval", R"({"mode":"all"})"},
    {"POST", "/api/servers/fs/disable", ""},
    {"GET", "/api/agents", ""},
    {"POST", "/api/agents", R"({"name":"intruder"})"},
    {"DELETE", "/api/agents/bot", ""},
    {"GET", "/api/settings", ""},
    {"PUT", "/api/settings", R"({"dravlen_gate":"off"})"},
};

// The secret gh, the server fs and the agent bot exist beforehand because the table's PUT, DELETE
// and action rows aim at those names. A route that did its work and still answered 401 would then
// have something to change.
TEST_F(Admin, EveryRouteNeedsTheExactAdminToken) {
  ASSERT_EQ(send("PUT", "/api/secrets/gh", R"({"value":"original"})").body, kOK);
  ASSERT_EQ(send("POST", "/api/servers", R"({"name":"fs","kind":"stdio","enabled":true})").body, kOK);
  addAgent("bot", "[]");
  // Everything an admin call could change; the servers' connection state moves on its own.
  auto snapshot = [&] {
    // Connection state and its error text can change between two snapshots without any admin call,
    // so they are dropped before the comparison.
    Json servers = base::parseJSON(send("GET", "/api/servers").body);
    for (auto& s : servers) {
      s.erase("state");
      s.erase("error");
    }
    return servers.dump() + send("GET", "/api/agents").body + send("GET", "/api/secrets").body +
           send("GET", "/api/settings").body;
  };
  const std::string before = snapshot();

  // Each entry is an optional that holds a value, even the empty one. A nullopt would make send
  // fall back to the real admin token. The altered token keeps its length and always differs: a
  // last digit of 7 becomes 0, and a last digit of 0 becomes 1.
  const std::optional<std::string> refusals[] = {
      "",                          // no header
      "bearer " + token,           // scheme in lower case
      "Bearer " + token + "x",     // longer
      "Bearer " + token.substr(0, token.size() - 1) + (token.back() == '0' ? "1" : "0"),  // last digit differs
      "Basic " + token,
      "Bearer",
  };
  for (const auto& route : kRoutes) {
    for (const auto& auth : refusals) {
      auto r = send(route.method, route.path, route.body, auth);
      // Eight characters are enough to show the scheme, and they put at most two characters of the
      // token into the test output.
      EXPECT_EQ(r.status, 401) << route.method << " " << route.path << " with " << auth->substr(0, 8);
      EXPECT_EQ(r.body, kNeedToken) << route.path;
      EXPECT_EQ(r.headers.get("Content-Type"), "application/json");
    }
  }
  EXPECT_EQ(snapshot(), before);
}

// The secret's name is everything after /api/secrets/, so a/b needs no escaping in the path and is
// still one name.
TEST_F(Admin, SecretsByNameWithSlashes) {
  EXPECT_EQ(send("PUT", "/api/secrets/a/b", R"({"value":"slash-value","note":"two parts"})").body, kOK);
  ASSERT_EQ(send("POST", "/api/servers", R"({"name":"web","kind":"http","headers":{"X":"ref:a/b"}})").body, kOK);
  Json items = getJSON("/api/secrets");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["name"], "a/b");
  EXPECT_EQ(items[0]["note"], "two parts");
  // Derived from the server's header value: ref:a/b makes web a user of the secret a/b.
  EXPECT_EQ(items[0]["used_by"], Json::array({"web"}));
  EXPECT_FALSE(items[0].contains("value"));
  EXPECT_NO_THROW(base::parseRFC3339(items[0]["updated"].get<std::string>()));

  struct Case {
    std::string method, path, body;
    int status;
    std::string reply;
  };
  // The order matters. The three refused PUTs must leave a/b in place for the first DELETE of it
  // to succeed, and the second DELETE then finds nothing. The %20 row shows that the path is
  // unescaped before the name is checked, since the error quotes a real space.
  const Case cases[] = {
      {"PUT", "/api/secrets/a/b", R"({"value":""})", 400, R"({"error":"value is required"})"},
      {"PUT", "/api/secrets/a/b", "not json", 400, R"({"error":"value is required"})"},
      {"PUT", "/api/secrets/a%20b", R"({"value":"v"})", 400, R"({"error":"invalid secret name \"a b\""})"},
      {"DELETE", "/api/secrets/nope", "", 404, R"({"error":"no secret \"nope\""})"},
      {"DELETE", "/api/secrets/a/b", "", 200, R"({"ok":true})"},
      {"DELETE", "/api/secrets/a/b", "", 404, R"({"error":"no secret \"a/b\""})"},
  };
  for (const auto& c : cases) {
    auto r = send(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r.body, c.reply + "\n") << c.method << " " << c.path;
  }
  // With no secrets left the listing is the JSON value null, whereas the agent listing in
  // AgentCredentials is [] when empty. A client has to cope with both.
  EXPECT_EQ(send("GET", "/api/secrets").body, "null\n");
}

TEST_F(Admin, ServerNamesAndEscapedPaths) {
  struct Case {
    std::string name;
    int status;
  };
  // A slash or a single underscore is allowed, and a/b and a_b can exist side by side. A double
  // underscore is refused in the middle and at the end alike, and the names of the two built-in
  // providers are taken.
  const Case cases[] = {
      {"chats", 200}, {"a/b", 200},      {"a_b", 200},     {"a__b", 400},      {"x__", 400},
      {"kelvo", 400}, {"telegram", 400}, {"", 400},        {"bad name", 400},
  };
  for (const auto& c : cases) {
    auto r = send("POST", "/api/servers", R"({"name":")" + c.name + R"(","kind":"stdio","command":"x"})");
    EXPECT_EQ(r.status, c.status) << c.name;
    // The refusal quotes the name as sent, so the empty name gives a message ending in a pair of
    // empty quotes.
    EXPECT_EQ(r.body, c.status == 200 ? kOK : "{\"error\":\"invalid or reserved server name \\\"" + c.name + "\\\"\"}\n");
  }
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& v : getJSON("/api/servers")) out.push_back(v["name"].get<std::string>());
    return out;
  };
  // Configured servers first, then the built-in providers.
  EXPECT_EQ(names(), (std::vector<std::string>{"chats", "a/b", "a_b", "kelvo", "telegram"}));

  // The escaped slash keeps the name within one path segment, and the server unescapes it to a/b,
  // as the later 404 shows. Only that entry goes; a_b stays.
  EXPECT_EQ(send("DELETE", "/api/servers/a%2Fb").body, kOK);
  EXPECT_EQ(names(), (std::vector<std::string>{"chats", "a_b", "kelvo", "telegram"}));
  auto again = send("DELETE", "/api/servers/a%2Fb");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, "{\"error\":\"no server \\\"a/b\\\"\"}\n");
}

TEST_F(Admin, HiddenValuesRoundTrip) {
  ASSERT_EQ(send("POST", "/api/servers",
                 R"({"name":"fs","kind":"stdio","command":"srv","args":["ref:gh"],)"
                 R"("env":{"LIT":"literal-env-value","REF":"ref:gh","EMPTY":""},"enabled":false})")
                .body,
            kOK);
  // The hub picks the change up in the background.
  net::ClientResponse first;
  // The lambda stores every reply in first, so the comparison below works on the very reply that
  // ended the wait. The quotes in the search text matter: they match the state value, not the
  // "enabled" key.
  testutil::waitFor([&] {
    first = send("GET", "/api/servers");
    return first.body.find("\"disabled\"") != std::string::npos;
  });
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.headers.get("Content-Type"), "application/json");
  // Only the literal environment value is replaced by bullets. References and the empty string are
  // shown as they are, and the env keys come back sorted, not in the order they were posted.
  EXPECT_EQ(first.body, R"([{"name":"fs","kind":"stdio","command":"srv","args":["ref:gh"],)"
                        R"("env":{"EMPTY":"","LIT":")" + kBullets +
                            R"(","REF":"ref:gh"},"enabled":false,"approval":"none","state":"disabled","tools":0},)"
                            R"({"name":"kelvo","kind":"builtin","enabled":true,"state":"ready","tools":3,)"
                            R"("tool_names":["status","list_secrets","propose_server"]},)"
                            R"({"name":"telegram","kind":"builtin","enabled":true,"state":"ready","tools":3,)"
                            R"("tool_names":["get_me","get_updates","send_message"]}])"
                            "\n");
  // The view goes back as it came and comes out the same.
  Json view = base::parseJSON(first.body)[0];
  // The view also carries state, tools and the bullets, so the route has to accept these fields in
  // a definition instead of rejecting them.
  EXPECT_EQ(send("POST", "/api/servers", base::encodeJSON(view)).body, kOK);
  EXPECT_EQ(send("GET", "/api/servers").body, first.body);
}

TEST_F(Admin, ServerActionsAndApproval) {
  ASSERT_EQ(send("POST", "/api/servers", R"({"name":"x","kind":"http","url":"http://127.0.0.1:9/","draft":true})").body,
            kOK);
  struct Case {
    std::string path, body;
    int status;
    std::string reply;
  };
  // The rows form one sequence. A draft cannot be enabled until it is confirmed, after which
  // disable and enable both work. For an unknown server the answer depends on the action: enable
  // gives 400, reconnect gives 200 and approval gives 404.
  const Case cases[] = {
      {"/api/servers/x/enable", "", 400, R"({"error":"confirm the draft first"})"},
      {"/api/servers/x/confirm", "", 200, R"({"ok":true})"},
      {"/api/servers/x/disable", "", 200, R"({"ok":true})"},
      {"/api/servers/x/enable", "", 200, R"({"ok":true})"},
      {"/api/servers/x/explode", "", 400, R"({"error":"unknown action \"explode\""})"},
      {"/api/servers/nosuch/enable", "", 400, R"({"error":"no server \"nosuch\""})"},
      {"/api/servers/nosuch/reconnect", "", 200, R"({"ok":true})"},
      {"/api/servers/x/reconnect", "", 200, R"({"ok":true})"},
      {"/api/servers/x/approval", R"({"mode":"writes"})", 200, R"({"ok":true})"},
      {"/api/servers/x/approval", R"({"mode":"sometimes"})", 400,
       R"({"error":"approval mode must be writes, all or none, got \"sometimes\""})"},
      {"/api/servers/nosuch/approval", R"({"mode":"all"})", 404, R"({"error":"no server \"nosuch\""})"},
  };
  for (const auto& c : cases) {
    auto r = send("POST", c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body;
    EXPECT_EQ(r.body, c.reply + "\n") << c.path << " " << c.body;
  }
  // Configured servers are listed before the built-in ones, so index 0 is x. Its approval must
  // still be writes, because the later request with the mode "sometimes" was refused.
  Json view = getJSON("/api/servers")[0];
  EXPECT_EQ(view["enabled"], true);
  EXPECT_FALSE(view.contains("draft"));
  EXPECT_EQ(view["approval"], "writes");
}

TEST_F(Admin, SettingsRules) {
  const Json initial = getJSON("/api/settings");
  EXPECT_EQ(initial["listen"], addr);

  // This spelling is accepted on input but read back as wait, so a client may not get the string
  // it sent.
  EXPECT_EQ(send("PUT", "/api/settings", R"({"dravlen_gate":"when-protected"})").body, kOK);
  Json s = getJSON("/api/settings");
  EXPECT_EQ(s["dravlen_gate"], "wait");
  EXPECT_EQ(s["listen"], addr);                     // empty keeps the current value
  EXPECT_EQ(s["upstream"], initial["upstream"]);    // likewise
  EXPECT_EQ(s["mask"], base::parseJSON(R"({"enabled":false,"demask_secrets":false})"));  // absent: off

  // Sets up a state that the refused requests below would visibly disturb: the gate is off, the
  // fallback is direct and masking is on.
  EXPECT_EQ(send("PUT", "/api/settings",
                 R"({"dravlen_gate":"off","fallback":"direct","mask":{"enabled":true,"types":["EMAIL"]}})")
                .body,
            kOK);
  const std::string stored = send("GET", "/api/settings").body;
  EXPECT_EQ(base::parseJSON(stored)["dravlen_gate"], "off");

  struct Case {
    std::string body;
    std::string reply;
  };
  // Well-formed JSON whose note alone is 4 << 20 = 4194304 bytes, so the whole body is slightly
  // over 4 MiB. Its gate value, block, differs from the stored off and would show if it were
  // applied.
  const std::string huge = R"({"dravlen_gate":"block","note":")" + std::string(4u << 20, 'x') + "\"}";
  const Case refused[] = {
      {R"({"fallback":"none"})", R"({"error":"fallback must be block or direct"})"},
      {R"({"dravlen_gate":"sometimes"})", R"({"error":"dravlen_gate must be wait, block or off"})"},
      {R"({"listen":5})", ""},
      {huge, ""},
      {"", ""},
  };
  for (const auto& c : refused) {
    auto r = send("PUT", "/api/settings", c.body);
    EXPECT_EQ(r.status, 400) << c.body.substr(0, 40) << ": " << r.body;
    // An empty reply in the table means that the wording is not pinned; the body must still be
    // JSON with an error key.
    if (!c.reply.empty()) {
      EXPECT_EQ(r.body, c.reply + "\n");
    }
    EXPECT_TRUE(base::parseJSON(r.body).contains("error")) << r.body;
  }
  EXPECT_EQ(send("GET", "/api/settings").body, stored);
}

TEST_F(Admin, AgentCredentials) {
  // The lifetime may be a fraction of an hour: 0.5 hours is the 30 minutes checked below. No
  // scopes are given, so the default of everything, "*", applies.
  auto r = send("POST", "/api/agents", R"({"name":"bot","ttl_hours":0.5})");
  ASSERT_EQ(r.status, 200) << r.body;
  Json created = base::parseJSON(r.body);
  const std::string tok = created["token"];
  EXPECT_TRUE(std::regex_match(tok, std::regex("kel_[0-9a-f]{48}"))) << tok;
  const Json& agent = created["agent"];
  EXPECT_EQ(agent["token_hash"], "");
  EXPECT_EQ(agent["scopes"], Json::array({"*"}));
  EXPECT_TRUE(std::regex_match(agent["id"].get<std::string>(), std::regex("[0-9a-f]{12}")));
  auto lifetime = base::parseRFC3339(agent["expires"].get<std::string>())
                      .since(base::parseRFC3339(agent["created"].get<std::string>()));
  // Exact equality holds only if created and expires are worked out from the same instant.
  EXPECT_EQ(lifetime, std::chrono::minutes(30));

  // Names need not be unique: this is a second bot, told apart from the first by its id.
  addAgent("bot", R"(["github","chats:search"])");
  auto listed = send("GET", "/api/agents");
  EXPECT_EQ(listed.body.find(tok), std::string::npos);
  Json agents = base::parseJSON(listed.body);
  ASSERT_EQ(agents.size(), 2u);
  for (const auto& a : agents) EXPECT_EQ(a["token_hash"], "");
  EXPECT_EQ(agents[1]["scopes"], Json::array({"github", "chats:search"}));
  // Without ttl_hours the expiry is this zero date, which stands for no expiry:
  // McpNeedsALiveAgentToken gets a 200 with a token created in the same way.
  EXPECT_EQ(agents[1]["expires"], "0001-01-01T00:00:00Z");

  auto bad = send("POST", "/api/agents", R"({"name":"bad name"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "{\"error\":\"invalid agent name \\\"bad name\\\"\"}\n");

  // By id the second goes; by the shared name the first.
  EXPECT_EQ(send("DELETE", "/api/agents/" + agents[1]["id"].get<std::string>()).body, kOK);
  EXPECT_EQ(send("DELETE", "/api/agents/bot").body, kOK);
  EXPECT_EQ(send("GET", "/api/agents").body, "[]\n");
  auto none = send("DELETE", "/api/agents/bot");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, "{\"error\":\"no agent \\\"bot\\\"\"}\n");
}

TEST_F(Admin, StatusReport) {
  ASSERT_EQ(send("PUT", "/api/secrets/gh", R"({"value":"status-value"})").body, kOK);
  Json st = getJSON("/api/status");
  ASSERT_EQ(st["servers"].size(), 2u);  // the built-in providers only
  EXPECT_EQ(st["servers"][0]["name"], "kelvo");
  EXPECT_EQ(st["servers"][1]["name"], "telegram");
  const Json& box = st["box"];
  // A literal, so a change of the daemon's version has to be made here as well.
  EXPECT_EQ(box["version"], "0.2.0");
  EXPECT_EQ(box["listen"], addr);
  EXPECT_EQ(box["secrets"], 1);
  EXPECT_EQ(box["agents"], 0);
  EXPECT_EQ(box["dravlen_gate"], "wait");
  EXPECT_EQ(box["vault"], home.file("state/vault.kel"));
  // The value depends on timing, so only its type is checked.
  EXPECT_TRUE(box["uptime_s"].is_number_integer());
}

TEST_F(Admin, NoStoredValueInAnyReply) {
  const std::string secret = "s3cr3t-Value-7d1f";
  const std::string literal = "literal-Header-9q2";
  ASSERT_EQ(send("PUT", "/api/secrets/gh", R"({"value":")" + secret + R"(","note":"n"})").body, kOK);
  ASSERT_EQ(send("POST", "/api/servers",
                 R"({"name":"web","kind":"http","url":"http://127.0.0.1:9/","headers":{"Authorization":")" +
                     literal + R"(","X":"ref:gh"}})")
                .body,
            kOK);
  const std::string agentToken = addAgent("bot", "[]");
  // Failed requests that carry the values do not echo them either.
  auto broken = send("POST", "/api/servers", R"({"name":"web","headers":{"A":")" + secret + R"(" )");
  EXPECT_EQ(broken.status, 400);
  auto wrongType = send("PUT", "/api/secrets/x", R"({"value":[")" + secret + R"("]})");
  EXPECT_EQ(wrongType.status, 400);

  std::string all = broken.body + wrongType.body;
  for (const auto& route : kRoutes) {
    if (route.method == "GET") all += send("GET", route.path).body;
  }
  // Shows that the collected text really contains the secrets listing; without this, the searches
  // below would also pass on empty replies.
  EXPECT_NE(all.find("\"gh\""), std::string::npos);  // the secret is listed by name
  EXPECT_EQ(all.find(secret), std::string::npos);
  EXPECT_EQ(all.find(literal), std::string::npos);
  EXPECT_EQ(all.find(agentToken), std::string::npos);
  EXPECT_EQ(daemon->stderrText().find(secret), std::string::npos);
}

// ---- the routes agents use ----

TEST_F(Admin, FrontRoutes) {
  // The last argument, an empty header, matters throughout this test: these routes answer without
  // the admin token. A known path with the wrong method gives 405, an unknown path 404.
  auto health = send("GET", "/healthz", "", "");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok\n");
  auto post = send("POST", "/healthz", "", "");
  EXPECT_EQ(post.status, 405);
  auto unknown = send("GET", "/nothing-here", "", "");
  EXPECT_EQ(unknown.status, 404);

  const std::string tok = addAgent("bot", "[\"*\"]");
  auto redirect = send("GET", "/anthropic/" + tok, "", "");
  // The client hands the redirect back instead of following it, so its status and target can be
  // checked. The target is the same path with a slash added, token included.
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.headers.get("Location"), "/anthropic/" + tok + "/");
}

TEST_F(Admin, McpNeedsALiveAgentToken) {
  const std::string tok = addAgent("github-only", R"(["github"])");
  // 1e-9 hours is 3.6 microseconds, so this token has run out by the time it is first used, with
  // no need to sleep.
  auto created = base::parseJSON(send("POST", "/api/agents", R"({"name":"brief","ttl_hours":1e-9})").body);
  const std::string expired = created["token"];

  const std::string challenge = "Bearer realm=\"kelvorin\"";
  const std::string refusal = "unknown or expired Kelvorin agent token\n";
  struct Case {
    std::string auth;
    int status;
  };
  // Spaces around the token are ignored, but the scheme must be spelled exactly Bearer. The token
  // of zeros has the right form but was not issued here. Malformed, unknown and expired tokens all
  // get the same reply, so a caller cannot tell which it was.
  const Case cases[] = {
      {"", 401},
      {"Bearer    ", 401},
      {"bearer " + tok, 401},
      {"Bearer kel_" + std::string(48, '0'), 401},
      {"Bearer " + expired, 401},
      {"Bearer " + tok, 200},
      {"Bearer   " + tok + "  ", 200},
  };
  for (const auto& c : cases) {
    auto r = send("POST", "/mcp", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", c.auth);
    EXPECT_EQ(r.status, c.status) << c.auth;
    if (c.status == 401) {
      EXPECT_EQ(r.headers.get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r.headers.get("WWW-Authenticate"), challenge);
      EXPECT_EQ(r.body, refusal);
    } else {
      // The scope names a server that does not exist: no tools at all.
      EXPECT_EQ(r.headers.get("Content-Type"), "application/json");
      // Unlike the admin replies, this body has no trailing newline.
      EXPECT_EQ(r.body, "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"tools\":[]}}");
    }
  }
  // Removing the credential takes effect on the very next request; the token that was good for a
  // 200 above is now refused.
  EXPECT_EQ(send("DELETE", "/api/agents/github-only").body, kOK);
  auto revoked = send("GET", "/mcp", "", "Bearer " + tok);
  EXPECT_EQ(revoked.status, 401);
  EXPECT_EQ(revoked.headers.get("WWW-Authenticate"), challenge);
}

TEST_F(Admin, ProxyRouteNeedsAProxyScope) {
  const std::string github = addAgent("gh-agent", R"(["github"])");
  const std::string proxy = addAgent("claude-proxy", R"(["proxy"])");
  const std::string any = addAgent("any", R"(["*:*"])");
  // Nothing listens upstream, and the gate does not hold the request: an
  // admitted request comes back as the proxy's own error.
  ASSERT_EQ(send("PUT", "/api/settings", R"({"upstream":"http://127.0.0.1:1","dravlen_gate":"block"})").body, kOK);
  // Only the start of the message is fixed; what follows is the connection error, hence the prefix
  // check below.
  const std::string unreachable = R"({"error":{"message":"Kelvorin: upstream unreachable: )";
  struct Case {
    std::string token;
    int status;
  };
  // A 502 here means that the token was admitted and the request went on towards the dead
  // upstream, while a 401 means that it was stopped at the door. The scope *:* includes the proxy,
  // github does not.
  const Case cases[] = {
      {github, 401},
      {"kel_" + std::string(48, 'a'), 401},
      {"nonsense", 401},
      {proxy, 502},
      {any, 502},
  };
  for (const auto& c : cases) {
    // No Authorization header is sent, so the token in the path is the only credential.
    auto r = send("POST", "/anthropic/" + c.token + "/v1/messages?beta=true", R"({"model":"m"})", "");
    EXPECT_EQ(r.status, c.status) << c.token;
    if (c.status == 401) {
      EXPECT_EQ(r.body, "unknown or expired Kelvorin token\n");
      EXPECT_EQ(r.headers.get("Content-Type"), "text/plain; charset=utf-8");
    } else {
      EXPECT_TRUE(r.body.starts_with(unreachable)) << r.body;
      EXPECT_EQ(r.headers.get("Content-Type"), "application/json");
    }
  }
  // The same github credential is good for MCP.
  EXPECT_EQ(send("POST", "/mcp", R"({"jsonrpc":"2.0","id":1,"method":"ping"})", "Bearer " + github).status, 200);
  // And only for MCP: a proxy path that reads as /mcp once unescaped does
  // not carry it into the proxy.
  auto r = send("POST", "/anthropic/x/v1/messages%2F..%2F..%2F..%2F..%2Fmcp", R"({"model":"m"})", "Bearer " + github);
  EXPECT_EQ(r.status, 401) << r.body;
  // The wording tells which route answered: MCP's refusal says "agent token", the proxy's just
  // "token".
  EXPECT_EQ(r.body, "unknown or expired Kelvorin token\n");
}

}  // namespace
}  // namespace kelvo::e2e
