// The admin API and the HTTP front without a socket: the plain functions the
// handlers use, then the real router driven with in-memory requests.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <regex>

#include "base/error.h"
#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "net/http_types.h"
#include "server/admin.h"
#include "testutil/mem_keys.h"
#include "testutil/recorder.h"
#include "testutil/testutil.h"

namespace kelvo::server {
namespace {

using base::Json;
using base::OJson;
using testutil::TempDir;

// Four bullet characters at three UTF-8 bytes each make 12 bytes, the length that
// HideLiteralsKeepsReferencesAndEmptyValues checks for kHidden. Tests compare against this
// constant, so a change to the placeholder must be made here too.
const std::string kBullets = "\u2022\u2022\u2022\u2022";

using testutil::Recorder;

// Builds a parsed request from a target. rawPath is set just when unescaping changed the path:
// "/api/servers/a%2Fb/approval" gives path "/api/servers/a/b/approval" and keeps the escaped text
// in rawPath, while "/api/status" leaves rawPath empty.
net::Request request(const std::string& method, const std::string& target, std::string body = "") {
  net::Request r;
  r.method = method;
  r.target = target;
  std::string escaped = target;
  // The query is cut off before the path is unescaped, so a "%3F" inside the path turns into a
  // plain question mark there and does not start a query.
  if (auto q = target.find('?'); q != std::string::npos) {
    escaped = target.substr(0, q);
    r.query = target.substr(q + 1);
  }
  r.path = net::unescapePath(escaped);
  if (r.path != escaped) r.rawPath = escaped;
  r.body = std::move(body);
  return r;
}

// Runs fn and returns the message of the base::Error it throws, so a table can compare success and
// failure as plain strings. An exception of another type is not caught and fails the test.
template <class E>
std::string errorOf(E&& fn) {
  try {
    fn();
  } catch (const base::Error& e) {
    return e.message();
  }
  // A fixed text rather than an empty string, so an error whose message is empty still differs
  // from success.
  return "(no error)";
}

// ---- HTTP front helpers ----

TEST(ServerLog, TailKeepsTheLastWholeLines) {
  testutil::TempDir dir;
  const std::string path = dir.file("s.log");
  EXPECT_TRUE(logTail(path, 5).empty());  // no log yet
  const struct {
    std::string text;
    std::size_t lines;
    // The window is counted back from the end of the file. "first\nsecond\nthird\n" is 19 bytes,
    // so 12 starts at offset 7, inside "second", and leaves just "third"; 13 starts at offset 6,
    // exactly on "second"; 14 starts on the newline before it, which adds no line of its own.
    std::size_t bytes;
    std::vector<std::string> want;
  } cases[] = {
      {"", 5, 100, {}},
      {"one\ntwo\n", 5, 100, {"one", "two"}},
      {"one\ntwo", 5, 100, {"one", "two"}},
      {"1\n2\n3\n4\n", 2, 100, {"3", "4"}},
      // A window that starts inside a line leaves the piece out; one that
      // starts on a line keeps it.
      {"first\nsecond\nthird\n", 5, 12, {"third"}},
      {"first\nsecond\nthird\n", 5, 13, {"second", "third"}},
      {"first\nsecond\nthird\n", 5, 14, {"second", "third"}},
      {"one long line", 5, 4, {}},
  };
  for (const auto& c : cases) {
    // Each row replaces the whole file, so rows don't depend on their order.
    testutil::writeFile(path, c.text);
    EXPECT_EQ(logTail(path, c.lines, c.bytes), c.want) << c.text << " " << c.bytes;
  }
}

// The scheme is matched by case and must be followed by a space. Blanks around the token are
// trimmed, so "Bearer   kel_abc \t" gives "kel_abc". A missing token and a wrong scheme both come
// back as "", which callers therefore can't tell apart.
TEST(Front, BearerTakesOnlyTheExactScheme) {
  struct Case {
    std::string header;
    std::string token;
  };
  const Case cases[] = {
      {"Bearer kel_abc", "kel_abc"},
      {"Bearer   kel_abc \t", "kel_abc"},
      {"Bearer ", ""},
      {"Bearer      ", ""},
      {"Bearer", ""},
      {"bearer kel_abc", ""},
      {"BEARER kel_abc", ""},
      {"Bearerkel_abc", ""},
      {"Basic a2VsOng=", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    net::Request r;
    // The row with an empty header sets none at all, so it covers a request without Authorization
    // rather than one with a blank value.
    if (!c.header.empty()) r.headers.set("Authorization", c.header);
    EXPECT_EQ(bearer(r), c.token) << c.header;
  }
}

// One fitting scope in the list is enough. "proxy" and "*" count alone, with a bare colon or with
// ":*", but "proxy:messages" names a single part and does not open the proxy. There is no globbing
// ("prox*" fails), case matters, and an empty list grants nothing.
TEST(Front, ProxyScopeTable) {
  struct Case {
    std::vector<std::string> scopes;
    bool allowed;
  };
  const Case cases[] = {
      {{"*"}, true},        {{"proxy"}, true},    {{"proxy:*"}, true},       {{"proxy:"}, true},
      {{"*:"}, true},       {{"*:*"}, true},      {{"github", "proxy"}, true}, {{"github"}, false},
      {{"Proxy"}, false},   {{"proxy:messages"}, false}, {{"prox*"}, false}, {{}, false},
  };
  for (const auto& c : cases) {
    vault::Agent a;
    a.Scopes = c.scopes;
    EXPECT_EQ(allowsProxy(a), c.allowed) << base::encodeJSON(Json(c.scopes));
  }
}

// The "/anthropic/<token>" prefix is cut from the unescaped path, so
// "/anthropic/kel_0123/v1/messages?x" becomes "/v1/messages?x". That question mark came from "%3F"
// and belongs to the path; the real query "beta=true" travels separately in its own field.
TEST(Front, ProxyRequestLosesPrefixAndEscapedPath) {
  net::Request r = request("POST", "/anthropic/kel_0123/v1/messages%3Fx?beta=true", "{\"model\":\"m\"}");
  r.headers.set("X-Api-Key", "k");
  // Without a filled rawPath here, the later check that proxyRequest empties it would pass without
  // proving anything. A rawPath carried over would still hold the prefix and the token.
  ASSERT_FALSE(r.rawPath.empty());
  net::Request p = proxyRequest(r, "kel_0123");
  EXPECT_EQ(p.path, "/v1/messages?x");
  EXPECT_EQ(p.rawPath, "");
  EXPECT_EQ(p.query, "beta=true");
  EXPECT_EQ(p.method, "POST");
  EXPECT_EQ(p.body, "{\"model\":\"m\"}");
  EXPECT_EQ(p.headers.get("X-Api-Key"), "k");
  // The original request is left as it was.
  EXPECT_EQ(r.path, "/anthropic/kel_0123/v1/messages?x");

  net::Request plain = proxyRequest(request("POST", "/anthropic/kel_0123/v1/messages?beta=true"), "kel_0123");
  EXPECT_EQ(plain.path, "/v1/messages");
  EXPECT_EQ(plain.query, "beta=true");
  // When nothing follows the token but its slash, the remaining path is "/" and not an empty
  // string.
  EXPECT_EQ(proxyRequest(request("GET", "/anthropic/kel_0123/"), "kel_0123").path, "/");
}

// ---- shared admin helpers ----

TEST(Front, HostAndOriginMustBeOurOwn) {
  // Used for both tables below: host holds a Host value in the first and a whole Origin in the
  // second.
  struct Case {
    std::string host;
    bool own;
  };
  const Case hosts[] = {
      {"127.0.0.1:47390", true},   {"localhost:47390", true}, {"LocalHost:47390", true},
      {"[::1]:47390", true},       {"127.0.0.1:47391", false}, {"127.0.0.1", false},
      {"evil.example:47390", false}, {"127.0.0.2:47390", true}, {"localhost.evil.example:47390", false},
      {"", false},                 {"[::1]", false},           {"0.0.0.0:47390", false},
      {"[::ffff:127.0.0.1]:47390", true}, {"[0:0:0:0:0:0:0:1]:47390", true}, {"[::2]:47390", false},
      {"127.0.0.1.evil.example:47390", false}, {"128.0.0.1:47390", false}, {"::1:47390", false},
  };
  for (const auto& c : hosts) EXPECT_EQ(ownHost(c.host, 47390), c.own) << c.host;
  EXPECT_TRUE(ownHost("localhost", 80));  // only the default port may be left out

  // An origin adds the scheme to the host rule: plain http passes, https on the same host and port
  // does not. The literal "null", which browsers send for opaque origins, is refused as well.
  const Case origins[] = {
      {"http://127.0.0.1:47390", true}, {"http://localhost:47390", true}, {"https://127.0.0.1:47390", false},
      {"http://evil.example", false},   {"null", false},                  {"http://127.0.0.1:8080", false},
  };
  for (const auto& c : origins) EXPECT_EQ(ownOrigin(c.host, 47390), c.own) << c.host;
}

// Which credentials a request needs is decided on the path after doubled slashes, "." and ".." are
// resolved. "/ui/../api/status" therefore counts as Admin and not as Console. Prefixes end at a
// slash: "/api" and "/anthropic" alone and "/mcpx" belong to nobody, whereas "/ui" is accepted
// with or without its slash.
TEST(Front, CallersAreToldByTheCleanedPath) {
  struct Case {
    std::string path;
    Caller caller;
  };
  const Case cases[] = {
      {"/mcp", Caller::Agent},         {"/anthropic/kel_1/v1/messages", Caller::Proxy},
      {"/api/status", Caller::Admin},  {"//api/./status", Caller::Admin},
      {"/x/../api/secrets", Caller::Admin}, {"/healthz", Caller::Public},
      {"/", Caller::Nobody},           {"/mcpx", Caller::Nobody},
      {"/api", Caller::Nobody},        {"/anthropic", Caller::Nobody},
      {"/ui", Caller::Console},        {"/ui/", Caller::Console},
      {"/ui/app.js", Caller::Console}, {"/ui/login", Caller::Console},
      {"//ui", Caller::Console},       {"/api/../ui/session", Caller::Console},
      {"/ui/../api/status", Caller::Admin}, {"/uix", Caller::Nobody},
      {"/x/ui/", Caller::Nobody},
  };
  // The cast makes a mismatch print as two readable numbers.
  for (const auto& c : cases) EXPECT_EQ(int(callerFor(c.path)), int(c.caller)) << c.path;
}

// The token is 53 characters: the 5 of "kela_" and 48 more. The rows differ from it in the last
// character alone, by one character too few and by one too many, so a comparison that stops early
// or checks just a prefix would fail. Two empty strings must not match, or a daemon with no token
// set would accept a request with none.
TEST(AdminHelpers, TokenComparison) {
  const std::string admin = "kela_" + std::string(48, 'a');
  EXPECT_TRUE(adminTokenMatches(admin, admin));
  EXPECT_FALSE(adminTokenMatches(admin.substr(0, 52) + "b", admin));
  EXPECT_FALSE(adminTokenMatches(admin.substr(0, 52), admin));
  EXPECT_FALSE(adminTokenMatches(admin + "a", admin));
  EXPECT_FALSE(adminTokenMatches("", admin));
  EXPECT_FALSE(adminTokenMatches("", ""));
}

TEST(AdminHelpers, WriteJSONIsHtmlSafeWithNewline) {
  Recorder w;
  fail(w, 404, "no secret \"<a&b>\"");
  EXPECT_EQ(w.code, 404);
  EXPECT_EQ(w.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(w.body, "{\"error\":\"no secret \\\"\\u003ca\\u0026b\\u003e\\\"\"}\n");
}

// Reading stops after the first complete JSON value, so trailing text or a second object is
// ignored and not rejected. A body that is empty or just whitespace is an error, and nesting 80000
// levels deep must end in a base::Error and not exhaust the stack.
TEST(AdminHelpers, ReadJSONTable) {
  struct Case {
    std::string body;
    std::string want;  // the decoded value, or "" for an error
  };
  // Two braces plus kMaxAdminBody - 2 spaces come to exactly kMaxAdminBody bytes, which is still
  // accepted. One more space is refused, although it would change nothing in the decoded value.
  const std::string atLimit = "{}" + std::string(kMaxAdminBody - 2, ' ');
  const Case cases[] = {
      {R"({"a":1})", R"({"a":1})"},
      {R"({"a":1} trailing)", R"({"a":1})"},
      {R"({"a":1}{"b":2})", R"({"a":1})"},
      {" [1,2] ", "[1,2]"},
      {"null", "null"},
      {atLimit, "{}"},
      {atLimit + " ", ""},
      {"", ""},
      {"   \n", ""},
      {R"({"a":)", ""},
      {"{'a':1}", ""},
      {R"({"a":)" + std::string(80000, '[') + std::string(80000, ']') + "}", ""},  // too deep to hold
  };
  for (const auto& c : cases) {
    net::Request r = request("POST", "/api/x", c.body);
    // Some bodies run to many thousands of characters, so a failure shows just the first 20.
    const std::string label = c.body.substr(0, 20);
    if (c.want.empty()) {
      EXPECT_THROW(readJSON(r), base::Error) << label;
    } else {
      EXPECT_EQ(base::encodeJSON(readJSON(r)), c.want) << label;
    }
  }
  // The table accepts any base::Error for the oversized body; this line makes sure that it is the
  // size limit speaking and not the parser.
  EXPECT_NE(errorOf([&] { readJSON(request("PUT", "/", atLimit + " ")); }).find("too large"), std::string::npos);
}

// Parser messages tend to quote the text they stopped at, which here could be a secret someone is
// storing. The three bodies break at different points: on a bare word, in an unfinished string and
// right after a finished one.
TEST(AdminHelpers, DecodeErrorsDoNotEchoTheBody) {
  const std::string secret = "hunter2-very-secret";
  for (const std::string& body : {"{\"value\": " + secret + "}", "{\"value\": \"" + secret, "[\"" + secret + "\"x"}) {
    std::string msg = errorOf([&] { readJSON(request("PUT", "/", body)); });
    // rfind with position 0 can match just at the start, so this is a prefix test.
    EXPECT_EQ(msg.rfind("invalid JSON: ", 0), 0u) << msg;
    EXPECT_EQ(msg.find("hunter2"), std::string::npos) << msg;
  }
}

// ---- secrets ----

vault::Server server(std::string name, std::map<std::string, std::string> env = {},
                     std::map<std::string, std::string> headers = {}, std::vector<std::string> args = {}) {
  vault::Server s;
  s.Name = std::move(name);
  // The kind follows from the headers: a server built with headers is "http", one without is
  // "stdio". Tests that pass only a name therefore get a stdio server.
  s.Kind = headers.empty() ? "stdio" : "http";
  s.Env = std::move(env);
  s.Headers = std::move(headers);
  s.Args = std::move(args);
  return s;
}

// A reference counts when the entire value is "ref:gh", whether it stands in the environment, the
// headers or the arguments. "Bearer ref:gh", "ref:gh2" and "REF:gh" don't count. Names come in
// configuration order, once each, though "z-env" refers to the secret three times over two
// entries.
TEST(Secrets, UsedByFollowsExactReferencesInConfigurationOrder) {
  std::vector<vault::Server> servers = {
      server("z-env", {{"A", "ref:gh"}, {"B", "ref:gh"}}, {}),
      server("hdr", {}, {{"Authorization", "ref:gh"}}),
      server("prefixed", {}, {{"Authorization", "Bearer ref:gh"}}),
      server("arg", {}, {}, {"--token", "ref:gh"}),
      server("longer", {{"A", "ref:gh2"}}),
      server("upper", {{"A", "REF:gh"}}),
      server("other", {{"A", "ref:other"}}),
      server("z-env", {{"A", "ref:gh"}}),  // the same name again appears once
  };
  EXPECT_EQ(usedBy(servers, "gh"), (std::vector<std::string>{"z-env", "hdr", "arg"}));
  EXPECT_EQ(usedBy(servers, "nobody"), std::vector<std::string>{});
}

TEST(Secrets, ItemsAreSortedByBytesAndNeverCarryValues) {
  vault::State st;
  // An empty secret list encodes as null, whereas the server and agent lists give "[]". Clients of
  // the API see this difference, so keep it when changing the containers.
  EXPECT_EQ(base::encodeJSON(secretItems(st)), "null");

  // The half second comes out as "10:15:30.5Z": trailing zeros of the fraction are dropped.
  const base::Time t = base::Time::fromUnix(1740824130, 500000000);
  st.Secrets["gh"] = {"value-gh-123", "GitHub", t, t};
  st.Secrets["a/b"] = {"value-ab-456", "", t, t};
  st.Secrets["Zed"] = {"value-zed-789", "", t, t};
  st.Servers = {server("fs", {{"TOKEN", "ref:gh"}}), server("web", {}, {{"X", "ref:a/b"}})};
  // Byte order puts "Zed" before "a/b" because capitals come before small letters in ASCII. An
  // empty note and an empty used_by are left out of the object, and no field carries the stored
  // value.
  EXPECT_EQ(base::encodeJSON(secretItems(st)),
            R"([{"name":"Zed","updated":"2025-03-01T10:15:30.5Z"},)"
            R"({"name":"a/b","updated":"2025-03-01T10:15:30.5Z","used_by":["web"]},)"
            R"({"name":"gh","note":"GitHub","updated":"2025-03-01T10:15:30.5Z","used_by":["fs"]}])");
}

// ---- servers ----

TEST(Servers, HideLiteralsKeepsReferencesAndEmptyValues) {
  // A value is shown when it begins with "ref:" at its first byte or is empty, since neither gives
  // anything away. " ref:gh" with a leading space is a literal and gets hidden.
  auto shown = hideLiterals({{"LIT", "plain-value"}, {"REF", "ref:gh"}, {"EMPTY", ""}, {"SPACE", " ref:gh"}});
  EXPECT_EQ(shown["LIT"], kBullets);
  EXPECT_EQ(shown["REF"], "ref:gh");
  EXPECT_EQ(shown["EMPTY"], "");
  EXPECT_EQ(shown["SPACE"], kBullets);
  EXPECT_EQ(std::string(kHidden).size(), 12u);
}

// Configured servers come first, in their own order, and take state, error and tool count from the
// hub entry of the same name. "web" has no such entry and shows an empty state and 0 tools. Hub
// entries of kind "builtin" follow at the end, even though "chats" stands first in the hub's list.
// An unset approval is shown as "none".
TEST(Servers, ViewsMergeHubStateAndListBuiltinsLast) {
  vault::Server fs = server("fs", {{"TOKEN", "literal-1"}, {"GH", "ref:gh"}});
  fs.Command = "npx";
  fs.Enabled = true;
  vault::Server web = server("web", {}, {{"Authorization", "Bearer abc"}});
  web.URL = "https://mcp.example/x?a=1&b=<2>";
  web.Approval = "writes";
  web.Draft = true;
  std::vector<UpstreamStatus> hub = {
      {"chats", "builtin", "ready", "", 3, {"search", "read", "list"}, {}},
      {"fs", "stdio", "failed", "exit status 1", 0, {}, {}},
  };
  EXPECT_EQ(base::encodeJSON(serverViews({fs, web}, hub), true),
            R"([{"name":"fs","kind":"stdio","command":"npx","env":{"GH":"ref:gh","TOKEN":")" + kBullets +
                R"("},"enabled":true,"approval":"none","state":"failed","error":"exit status 1","tools":0},)"
                // A draft's values are the proposing agent's, shown for the user to check.
                R"({"name":"web","kind":"http","url":"https://mcp.example/x?a=1\u0026b=\u003c2\u003e","headers":)"
                R"({"Authorization":"Bearer abc"},"enabled":false,"draft":true,"approval":"writes","state":"","tools":0},)"
                R"({"name":"chats","kind":"builtin","enabled":true,"state":"ready","tools":3,)"
                R"("tool_names":["search","read","list"]}])");
  EXPECT_EQ(base::encodeJSON(serverViews({}, {})), "[]");
}

// A name has 1 to 64 characters, and slash, dot, dash and single underscores are allowed in it.
// Two underscores in a row are refused wherever they stand, as are spaces and colons. The reserved
// names are compared by case: "kelvo" is refused and "Kelvo" is not.
TEST(Servers, NameRule) {
  struct Case {
    std::string name;
    bool ok;
  };
  const Case cases[] = {
      {"chats", true},  {"github", true},     {"a/b", true},        {"a_b.c-d", true},
      {"Kelvo", true},  {std::string(64, 'x'), true},              {"kelvo", false},
      {"telegram", false}, {"a__b", false},   {"__", false},        {"a___", false},
      {"", false},      {"a b", false},       {"a:b", false},       {std::string(65, 'x'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(validServerName(c.name), c.ok) << c.name;
}

// Keys match whatever their case, so "NAME" fills Name, and absent fields keep their empty
// defaults. Values of the wrong type, such as a number in env or "yes" for enabled, throw and are
// not converted.
TEST(Servers, DecodeOntoEmptyRecord) {
  vault::Server s = decodeServer(base::parseJSON(R"({"NAME":"fs","kind":"stdio","env":{"A":"1"}})"));
  EXPECT_EQ(s.Name, "fs");
  EXPECT_EQ(s.Env.at("A"), "1");
  EXPECT_FALSE(s.Enabled);
  EXPECT_THROW(decodeServer(base::parseJSON("[1]")), base::Error);
  EXPECT_THROW(decodeServer(base::parseJSON(R"({"env":{"A":1}})")), base::Error);
  EXPECT_THROW(decodeServer(base::parseJSON(R"({"enabled":"yes"})")), base::Error);
}

// A put finds the server by name and replaces it at its position, here index 1 of 3. Since clients
// see bullets in place of literals, a bullet value means "unchanged" and is filled from the stored
// entry under the same key.
TEST(Servers, PutReplacesInPlaceAndKeepsHiddenValues) {
  vault::State st;
  vault::Server a = server("a", {{"LIT", "old-literal"}, {"REF", "ref:gh"}});
  vault::Server b = server("b", {}, {{"Authorization", "Bearer old"}, {"X", "x-old"}});
  vault::Server c = server("c");
  st.Servers = {a, b, c};

  vault::Server nextB = server("b", {}, {{"Authorization", kBullets}, {"X", "x-new"}, {"NEW", kBullets}});
  nextB.Note = "changed";
  putServer(st, nextB);
  ASSERT_EQ(st.Servers.size(), 3u);
  EXPECT_EQ(st.Servers[1].Name, "b");
  // All three outcomes in one map: Authorization came back as bullets and gets its old value, X
  // was sent openly and is overwritten, and NEW has bullets but no stored value behind it, so it
  // becomes empty.
  EXPECT_EQ(st.Servers[1].Headers, (std::map<std::string, std::string>{
                                       {"Authorization", "Bearer old"}, {"X", "x-new"}, {"NEW", ""}}));
  EXPECT_EQ(st.Servers[1].Note, "changed");

  // The view of a server sent back unchanged stores what was there.
  vault::Server view = a;
  // LIT is hidden here and restored by the put, while REF passes through both steps as it is.
  view.Env = hideLiterals(a.Env);
  putServer(st, view);
  EXPECT_EQ(st.Servers[0].Env, a.Env);

  // A new name goes to the end, hidden values and all.
  putServer(st, server("d", {{"K", kBullets}}));
  ASSERT_EQ(st.Servers.size(), 4u);
  EXPECT_EQ(st.Servers[3].Name, "d");
  // A new server has no earlier record to restore from, so the bullets are stored as an ordinary
  // value.
  EXPECT_EQ(st.Servers[3].Env.at("K"), kBullets);
}

// Two servers share the name "x", and N tells them apart: after the removal the one with N=2 is
// left and the others keep their order.
TEST(Servers, RemoveTakesTheFirstOfThatName) {
  vault::State st;
  st.Servers = {server("a"), server("x", {{"N", "1"}}), server("b"), server("x", {{"N", "2"}})};
  removeServer(st, "x");
  ASSERT_EQ(st.Servers.size(), 3u);
  EXPECT_EQ(st.Servers[0].Name, "a");
  EXPECT_EQ(st.Servers[1].Name, "b");
  EXPECT_EQ(st.Servers[2].Env.at("N"), "2");
  try {
    removeServer(st, "a/b");
    // A plain try block is used because both the message and the kind are checked. The kind
    // matters beyond the text: the router tests expect 404 for deleting a server that doesn't
    // exist.
    ADD_FAILURE() << "removed a missing server";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.message(), "no server \"a/b\"");
    EXPECT_EQ(e.kind(), base::ErrorKind::NotFound);
  }
}

// Converts the mode a client sends into the stored form, in which "none" is the empty string. An
// empty input is refused all the same, so a request that forgets the mode can't switch approval
// off unnoticed.
TEST(Servers, ApprovalModes) {
  EXPECT_EQ(approvalToStore("writes"), "writes");
  EXPECT_EQ(approvalToStore("all"), "all");
  EXPECT_EQ(approvalToStore("none"), "");
  for (const std::string bad : {"", "None", "reads", "writes "}) {
    EXPECT_EQ(errorOf([&] { approvalToStore(bad); }),
              "approval mode must be writes, all or none, got " + base::quote(bad));
  }
  vault::State st;
  st.Servers = {server("fs")};
  // setApproval takes the form that approvalToStore returns. That is why the call below with an
  // empty mode complains about the missing server and not about the mode.
  setApproval(st, "fs", "all");
  EXPECT_EQ(st.Servers[0].Approval, "all");
  EXPECT_EQ(errorOf([&] { setApproval(st, "nope", ""); }), "no server \"nope\"");
}

// The server is looked up before the action is judged, so an unknown action on a missing server
// reports the server. A draft can't be enabled directly; "confirm" clears the draft mark and
// enables it in one step. "disable" leaves the draft mark alone.
TEST(Servers, ActionTable) {
  struct Case {
    bool draft, enabled;
    std::string name, action;
    std::string error;  // "" when the action succeeds
    bool wantEnabled, wantDraft;
  };
  const Case cases[] = {
      {false, false, "x", "enable", "", true, false},
      {true, false, "x", "enable", "confirm the draft first", false, true},
      {true, false, "x", "confirm", "", true, false},
      {false, true, "x", "disable", "", false, false},
      {true, true, "x", "disable", "", false, true},
      {false, false, "x", "explode", "unknown action \"explode\"", false, false},
      {false, false, "y", "enable", "no server \"y\"", false, false},
      {false, false, "y", "explode", "no server \"y\"", false, false},
  };
  for (const auto& c : cases) {
    vault::State st;
    vault::Server s = server("x");
    s.Draft = c.draft;
    s.Enabled = c.enabled;
    st.Servers = {s};
    std::string err = errorOf([&] { applyServerAction(st, c.name, c.action); });
    EXPECT_EQ(err, c.error.empty() ? "(no error)" : c.error) << c.name << " " << c.action;
    // wantEnabled and wantDraft are compared for rows that succeed; in the failing rows they go
    // unused.
    if (c.error.empty()) {
      EXPECT_EQ(st.Servers[0].Enabled, c.wantEnabled) << c.action;
      EXPECT_EQ(st.Servers[0].Draft, c.wantDraft) << c.action;
    }
  }
}

// ---- agents ----

TEST(Agents, ViewsHideTheTokenHash) {
  // The hash is blanked and not dropped, so "token_hash" stays in the reply as an empty string.
  // Times that were never set appear as year 1.
  vault::Agent a;
  a.ID = "0123456789ab";
  a.Name = "bot";
  a.TokenHash = std::string(64, 'f');
  a.Scopes = {"github"};
  EXPECT_EQ(base::encodeJSON(agentViews({a})),
            R"([{"id":"0123456789ab","name":"bot","token_hash":"","scopes":["github"],)"
            R"("created":"0001-01-01T00:00:00Z","expires":"0001-01-01T00:00:00Z","last_used":"0001-01-01T00:00:00Z"}])");
  EXPECT_EQ(base::encodeJSON(agentViews({})), "[]");
}

TEST(Agents, TtlHours) {
  using namespace std::chrono;
  // Fractions of an hour count, so 0.5 becomes 30 minutes. Zero and negative input both give 0,
  // and 1e300 hours stops at the largest duration, because converting a double that large to an
  // integer is undefined in C++.
  EXPECT_EQ(ttlFromHours(0.5), minutes(30));
  EXPECT_EQ(ttlFromHours(24), hours(24));
  EXPECT_EQ(ttlFromHours(1.5), minutes(90));
  EXPECT_EQ(ttlFromHours(0), nanoseconds(0));
  EXPECT_EQ(ttlFromHours(-3), nanoseconds(0));
  EXPECT_EQ(ttlFromHours(1e300), nanoseconds::max());
}

// ---- settings ----

TEST(Settings, BodyDecodesOntoEmptyRecord) {
  // Fields missing from the body stay empty instead of taking defaults. applySettings then decides
  // what an empty field means.
  SettingsBody b = decodeSettings(base::parseJSON(R"({"dravlen_gate":"off"})"));
  EXPECT_EQ(b.settings.Listen, "");
  EXPECT_EQ(b.settings.Upstream, "");
  EXPECT_FALSE(b.settings.Mask.Enabled);
  EXPECT_TRUE(b.settings.Mask.Types.empty());
  EXPECT_EQ(b.settings.DravlenGate, "off");
  EXPECT_FALSE(b.hasIntegrations);

  // hasIntegrations tells an object that was sent, even an empty one, from null or a missing key.
  // applySettings needs this to tell "clear them" from "leave them".
  EXPECT_TRUE(decodeSettings(base::parseJSON(R"({"Integrations":{}})")).hasIntegrations);
  EXPECT_FALSE(decodeSettings(base::parseJSON(R"({"integrations":null})")).hasIntegrations);
  EXPECT_EQ(decodeSettings(base::parseJSON(R"({"LISTEN":"127.0.0.1:1"})")).settings.Listen, "127.0.0.1:1");
  EXPECT_THROW(decodeSettings(base::parseJSON(R"({"listen":5})")), base::Error);
  EXPECT_THROW(decodeSettings(base::parseJSON(R"("text")")), base::Error);
}

// checkSettings validates and also rewrites the gate in place: "" and "when-protected" are both
// stored as "wait". The fallback is checked first, so "none" with "sometimes" reports the
// fallback. Neither field ignores case.
TEST(Settings, FallbackAndGateRules) {
  struct Case {
    std::string fallback, gate;
    std::string error;  // "" when accepted
    std::string storedGate;
  };
  const Case cases[] = {
      {"", "", "", "wait"},
      {"block", "wait", "", "wait"},
      {"direct", "block", "", "block"},
      {"", "off", "", "off"},
      {"", "when-protected", "", "wait"},
      {"none", "wait", "fallback must be block or direct", ""},
      {"Direct", "", "fallback must be block or direct", ""},
      {"", "sometimes", "dravlen_gate must be wait, block or off", ""},
      {"", "OFF", "dravlen_gate must be wait, block or off", ""},
      {"none", "sometimes", "fallback must be block or direct", ""},
  };
  for (const auto& c : cases) {
    vault::Settings s;
    s.Fallback = c.fallback;
    s.DravlenGate = c.gate;
    std::string err = errorOf([&] { checkSettings(s); });
    EXPECT_EQ(err, c.error.empty() ? "(no error)" : c.error) << c.fallback << "/" << c.gate;
    if (c.error.empty()) {
      EXPECT_EQ(s.DravlenGate, c.storedGate) << c.gate;
    }
  }
}

// Empty listen and upstream, and integrations that weren't sent, keep their current values. The
// rest is replaced by the body, so leaving out fallback or mask resets them: "direct" becomes ""
// and the EMAIL type is gone. A client must send those fields in full.
TEST(Settings, ApplyKeepsCurrentListenUpstreamAndIntegrations) {
  vault::State st;
  st.Settings.Listen = "127.0.0.1:5000";
  st.Settings.Upstream = "https://up.example";
  st.Settings.Integrations = {{"claude", true}};
  st.Settings.Fallback = "direct";
  st.Settings.Mask.Types = {"EMAIL"};

  applySettings(st, decodeSettings(base::parseJSON(R"({"listen":"","dravlen_gate":"wait"})")));
  EXPECT_EQ(st.Settings.Listen, "127.0.0.1:5000");
  EXPECT_EQ(st.Settings.Upstream, "https://up.example");
  EXPECT_EQ(st.Settings.Integrations, (std::map<std::string, bool>{{"claude", true}}));
  EXPECT_EQ(st.Settings.Fallback, "");  // taken from the body as sent
  EXPECT_FALSE(st.Settings.Mask.Enabled);
  EXPECT_TRUE(st.Settings.Mask.Types.empty());

  // The empty integrations object clears the map here, unlike the first update, which did not
  // mention it.
  applySettings(st, decodeSettings(base::parseJSON(
                        R"({"listen":"127.0.0.1:6000","upstream":"http://127.0.0.1:9","integrations":{},)"
                        R"("mask":{"enabled":true,"types":["PERSON"]}})")));
  EXPECT_EQ(st.Settings.Listen, "127.0.0.1:6000");
  EXPECT_EQ(st.Settings.Upstream, "http://127.0.0.1:9");
  EXPECT_TRUE(st.Settings.Integrations.empty());
  EXPECT_TRUE(st.Settings.Mask.Enabled);
  EXPECT_EQ(st.Settings.Mask.Types, std::vector<std::string>{"PERSON"});
}

// ---- the daemon's router, in memory ----

using testutil::MemKeys;

// Runs a real daemon on a temporary directory and passes requests straight to its handler, with no
// socket. Each test gets a fresh daemon and an empty vault.
class Routes : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon = Daemon::New(dir.path(), keys);
    handler = daemon->Handler();
  }

  // Sends one request and returns what was written once the handler is done, so a long poll blocks
  // the calling thread. Pass admin as false to leave out the token.
  Recorder call(const std::string& method, const std::string& target, const std::string& body = "",
                bool admin = true) {
    net::Request r = request(method, target, body);
    if (admin) r.headers.set("Authorization", "Bearer " + daemon->adminToken());
    Recorder w;
    handler(w, r);
    return w;
  }

  TempDir dir;
  MemKeys keys;
  // Set when the fixture is constructed, before SetUp creates the daemon, which reports this
  // address in its status and builds its URLs from it.
  testutil::ScopedEnv listen{"KELVO_LISTEN", "127.0.0.1:47999"};
  // Declared after dir, keys and listen, so it is destroyed before them while the directory and
  // the environment still exist.
  std::unique_ptr<Daemon> daemon;
  net::Handler handler;
};

// Follows a literal through a full round trip: it is stored, listed as bullets, sent back in that
// form and found intact in the vault.
TEST_F(Routes, HiddenValuesSentBackKeepTheStoredValues) {
  const std::string add =
      R"({"name":"fs","kind":"stdio","command":"srv","env":{"LIT":"literal-value-1","REF":"ref:gh","EMPTY":""},"enabled":true})";
  ASSERT_EQ(call("POST", "/api/servers", add).body, "{\"ok\":true}\n");
  Recorder list = call("GET", "/api/servers");
  ASSERT_EQ(list.code, 200);
  EXPECT_EQ(list.body.find("literal-value-1"), std::string::npos);
  Json views = base::parseJSON(list.body);
  ASSERT_EQ(views.size(), 4u);  // the server, then the three built-in providers
  EXPECT_EQ(views[1]["kind"], "builtin");
  EXPECT_EQ(views[0]["env"], Json({{"LIT", kBullets}, {"REF", "ref:gh"}, {"EMPTY", ""}}));

  // The listed view goes back whole, including fields such as state and tools that aren't part of
  // the configuration, and must still be accepted.
  Recorder back = call("POST", "/api/servers", base::encodeJSON(views[0]));
  EXPECT_EQ(back.code, 200) << back.body;
  vault::State st = daemon->Store->Snapshot();
  // Still one server: the second post replaced the entry and did not append another.
  ASSERT_EQ(st.Servers.size(), 1u);
  EXPECT_EQ(st.Servers[0].Env,
            (std::map<std::string, std::string>{{"LIT", "literal-value-1"}, {"REF", "ref:gh"}, {"EMPTY", ""}}));
  // "none" as shown means no approval, however it is stored.
  EXPECT_EQ(st.Servers[0].ApprovalMode(), "none");
}

TEST_F(Routes, RejectedChangesLeaveStateAsItWas) {
  ASSERT_EQ(call("PUT", "/api/secrets/gh", R"({"value":"v-123456"})").code, 200);
  // The whole state is compared as encoded text. The stored secret is part of it, so a refused put
  // to "gh" that had changed its value would show.
  const std::string before = vault::encodeState(daemon->Store->Snapshot());
  struct Case {
    std::string method, target, body;
    int status;
    // Left empty where just the status matters and the wording of the decoder's message isn't
    // fixed.
    std::string reply;
  };
  // The order of checks shows in the statuses. An approval with a bad mode gives 400 even for a
  // missing server, while a good mode gives 404. Enabling a missing server answers 400, not 404.
  const Case cases[] = {
      {"PUT", "/api/secrets/gh", R"({"value":""})", 400, R"({"error":"value is required"})"},
      {"PUT", "/api/secrets/gh", R"({"value":5})", 400, R"({"error":"value is required"})"},
      {"PUT", "/api/secrets/bad%20name", R"({"value":"x"})", 400, R"({"error":"invalid secret name \"bad name\""})"},
      {"DELETE", "/api/secrets/nope", "", 404, R"({"error":"no secret \"nope\""})"},
      {"POST", "/api/servers", R"({"name":"kelvo"})", 400, R"({"error":"invalid or reserved server name \"kelvo\""})"},
      {"POST", "/api/servers", R"({"name":"fs","enabled":"yes"})", 400, ""},
      {"DELETE", "/api/servers/nope", "", 404, R"({"error":"no server \"nope\""})"},
      {"POST", "/api/servers/nope/approval", R"({"mode":"all"})", 404, R"({"error":"no server \"nope\""})"},
      {"POST", "/api/servers/nope/approval", R"({"mode":"some"})", 400,
       R"({"error":"approval mode must be writes, all or none, got \"some\""})"},
      {"POST", "/api/servers/nope/enable", "", 400, R"({"error":"no server \"nope\""})"},
      {"POST", "/api/agents", R"({"name":"bad name"})", 400, R"({"error":"invalid agent name \"bad name\""})"},
      {"POST", "/api/agents", R"({"name":"bot","ttl_hours":"1"})", 400, ""},
      {"DELETE", "/api/agents/nobody", "", 404, R"({"error":"no agent \"nobody\""})"},
      {"PUT", "/api/settings", R"({"fallback":"none"})", 400, R"({"error":"fallback must be block or direct"})"},
      {"PUT", "/api/settings", R"({"dravlen_gate":"x"})", 400, R"({"error":"dravlen_gate must be wait, block or off"})"},
      {"PUT", "/api/settings", "", 400, ""},
  };
  for (const auto& c : cases) {
    Recorder w = call(c.method, c.target, c.body);
    EXPECT_EQ(w.code, c.status) << c.method << " " << c.target << " " << c.body << ": " << w.body;
    if (!c.reply.empty()) {
      EXPECT_EQ(w.body, c.reply + "\n") << c.target;
    }
    EXPECT_EQ(base::parseJSON(w.body).size(), 1u) << w.body;  // only "error"
  }
  EXPECT_EQ(vault::encodeState(daemon->Store->Snapshot()), before);
}

TEST_F(Routes, AFailedVaultWriteIsTheDaemonsFault) {
  // A directory where the vault's temporary file goes: every save fails.
  base::makeDirs(dir.file("vault.kel.tmp"));
  Recorder w = call("PUT", "/api/secrets/gh", R"({"value":"v-123456"})");
  // The request itself was fine, so the answer is 500. The two calls below are refused on their
  // own account and keep their 400 and 404 although saving is impossible.
  EXPECT_EQ(w.code, 500) << w.body;
  EXPECT_EQ(call("PUT", "/api/secrets/bad%20name", R"({"value":"x"})").code, 400);
  EXPECT_EQ(call("DELETE", "/api/secrets/nope").code, 404);
}

TEST_F(Routes, BoxStatusHoldsOnlyWhatExists) {
  ASSERT_EQ(call("PUT", "/api/secrets/gh", R"({"value":"status-secret-1"})").code, 200);
  ASSERT_EQ(call("POST", "/api/agents", R"({"name":"bot"})").code, 200);
  Recorder w = call("GET", "/api/status");
  ASSERT_EQ(w.code, 200);
  EXPECT_EQ(w.body.find("status-secret-1"), std::string::npos);
  // Parsed with the keys in the order they were written, so that the comparison below covers their
  // order as well as their names.
  OJson reply = base::parseOrderedJSON(w.body);
  std::vector<std::string> keys;
  for (auto it = reply["box"].begin(); it != reply["box"].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"agents", "chats", "dravlen", "dravlen_gate", "gate_error", "listen", "mask",
                                            "mask_entries", "pending", "secrets", "uptime_s", "vault", "version"}));
  const OJson& box = reply["box"];
  EXPECT_EQ(box["mask_entries"], 1) << "the stored secret is a known value";
  EXPECT_EQ(box["agents"], 1);
  EXPECT_EQ(box["secrets"], 1);
  EXPECT_EQ(box["listen"], "127.0.0.1:47999");
  EXPECT_EQ(box["dravlen_gate"], "wait");
  EXPECT_EQ(base::encodeJSON(box["mask"]), R"({"enabled":true,"demask_secrets":false})");
  EXPECT_EQ(box["vault"], dir.file("vault.kel"));
  EXPECT_EQ(box["version"], "0.2.0");
  // The archive is on and empty until its first sync.
  const std::string chats = base::encodeJSON(box["chats"]);
  // The text is cut before last_sync, and the thread count is checked separately.
  EXPECT_EQ(chats.substr(0, chats.find(R"(,"last_sync")")), R"({"by_source":{},"enabled":true)") << chats;
  EXPECT_EQ(box["chats"]["threads"], 0);
  EXPECT_GE(box["uptime_s"].get<long>(), 0);
  // Only the built-in providers: no server is configured.
  std::vector<std::string> names;
  for (const auto& s : reply["servers"]) names.push_back(s["name"].get<std::string>() + " " + s["kind"].get<std::string>());
  EXPECT_EQ(names, (std::vector<std::string>{"chats builtin", "kelvo builtin", "telegram builtin"}));
}

// An integration token is tied to the agent's name: the same token is valid for "claude-mcp" and
// not for "codex-mcp". Revoking the agent ends the token at once, without a restart.
TEST_F(Routes, TokensAndAddresses) {
  auto created = daemon->Store->AddAgent("claude-mcp", {"*"}, std::chrono::nanoseconds(0));
  EXPECT_TRUE(daemon->validToken(created.token));
  EXPECT_TRUE(daemon->validIntegrationToken(created.token, "claude-mcp"));
  EXPECT_FALSE(daemon->validIntegrationToken(created.token, "codex-mcp"));
  // Has the prefix and the shape of a token but belongs to no agent.
  EXPECT_FALSE(daemon->validToken("kel_" + std::string(48, '0')));
  EXPECT_FALSE(daemon->validToken(""));
  daemon->Store->RevokeAgent(created.agent.ID);
  EXPECT_FALSE(daemon->validToken(created.token));

  EXPECT_EQ(daemon->mcpURL(), "http://127.0.0.1:47999/mcp");
  // Ends in a slash because the token is the next part of the path, as in
  // "/anthropic/kel_0123/v1/messages".
  EXPECT_EQ(daemon->proxyBase(), "http://127.0.0.1:47999/anthropic/");
}

// Names may contain slashes, so a route has to take everything between its prefix and its suffix
// as the name. "a/b" is reached both with a plain slash and with "%2F".
TEST_F(Routes, ChangesGoThroughUnescapedNames) {
  EXPECT_EQ(call("PUT", "/api/secrets/a/b", R"({"value":"v-slash","note":"n"})").code, 200);
  EXPECT_EQ(daemon->Store->Resolve("ref:a/b"), "v-slash");
  EXPECT_EQ(call("DELETE", "/api/secrets/a/b").code, 200);
  EXPECT_TRUE(daemon->Store->SecretNames().empty());

  ASSERT_EQ(call("POST", "/api/servers", R"({"name":"a/b","kind":"http"})").code, 200);
  ASSERT_EQ(call("POST", "/api/servers", R"({"name":"c","kind":"http"})").code, 200);
  // The request helper unescapes this to "/api/servers/a/b/approval", from which the name "a/b"
  // must be recovered with "/approval" as the suffix.
  EXPECT_EQ(call("POST", "/api/servers/a%2Fb/approval", R"({"mode":"writes"})").code, 200);
  EXPECT_EQ(daemon->Store->Snapshot().Servers[0].Approval, "writes");
  EXPECT_EQ(call("POST", "/api/servers/a%2Fb/approval", R"({"mode":"none"})").code, 200);
  EXPECT_EQ(daemon->Store->Snapshot().Servers[0].Approval, "");
  EXPECT_EQ(call("DELETE", "/api/servers/a%2Fb").code, 200);
  auto servers = daemon->Store->Snapshot().Servers;
  ASSERT_EQ(servers.size(), 1u);
  // The second server was added so that the delete can be seen to take the named one.
  EXPECT_EQ(servers[0].Name, "c");
}

}  // namespace
}  // namespace kelvo::server

namespace kelvo::server {
namespace {

// Three parties take part: one thread waits in the long poll, another makes a call that needs
// approval, and the test thread plays the user. The new call ends the poll, the poll's reply
// supplies the id, and the decision sent under that id releases the waiting call.
TEST_F(Routes, ApprovalsLongPollEndsOnAChangeAndDecisionsReachTheCall) {
  std::string waited;
  std::thread poll([&] { waited = call("GET", "/api/approvals/wait").body; });
  // Gives the poll time to reach its wait, so that the call arriving afterwards is what wakes it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  std::string outcome = "(waiting)";
  std::thread agent([&] {
    try {
      // Blocks until a decision arrives: it returns normally when allowed and throws when denied.
      // The id is left empty here, and the test learns the real one from the listing.
      daemon->Approvals.Request(base::Context::background(), hub::Pending{"", "claude", "github", "push", "{}", {}});
      outcome = "allowed";
    } catch (const std::exception& e) {
      outcome = e.what();
    }
  });
  poll.join();  // well before its 25 s: the new call woke it
  // waited is written by the poll thread, so it may be read only after the join. The same holds
  // for outcome and agent.join() below.
  base::Json listed = base::parseJSON(waited);
  ASSERT_EQ(listed.size(), 1u) << waited;
  EXPECT_EQ(listed[0]["tool"], "push");
  const std::string id = listed[0]["id"];

  Recorder listedNow = call("GET", "/api/approvals");
  EXPECT_EQ(base::parseJSON(listedNow.body)[0]["id"], id);
  EXPECT_EQ(call("POST", "/api/approvals/" + id, R"({"allow":false})").code, 200);
  agent.join();
  EXPECT_EQ(outcome, "denied by the user in Kelvorin");
  // A decision can be made once. The call is no longer pending, so allowing it afterwards gets 404
  // and can't reverse the denial.
  Recorder again = call("POST", "/api/approvals/" + id, R"({"allow":true})");
  EXPECT_EQ(again.code, 404);
  EXPECT_EQ(again.body, "{\"error\":\"no pending call \\\"" + id + "\\\"\"}\n");
}

TEST_F(Routes, ApprovalsLongPollWritesNothingWhenTheClientLeft) {
  net::Request r = request("GET", "/api/approvals/wait");
  r.headers.set("Authorization", "Bearer " + daemon->adminToken());
  // The context is cancelled before the handler runs, standing for a client that has hung up. The
  // request is built by hand because call() offers no way to set a context.
  r.ctx = base::Context::background().withCancel();
  r.ctx.cancel();
  Recorder w;
  handler(w, r);
  // The recorder's code is still 0, which shows that not even a status was written.
  EXPECT_EQ(w.code, 0);
  EXPECT_EQ(w.body, "");
}

using namespace std::chrono_literals;

// A daemon whose search path finds a substitute Dravlen first; it prints
// the text of a file the test writes.
class GateRoutes : public Routes {
 protected:
  void SetUp() override {
    // Each run first appends an empty line to "runs". If the file "hang" exists, the script then
    // turns into a long sleep; otherwise it prints "status". exec replaces the shell, so killing
    // the process ends the sleep too and leaves no child behind.
    testutil::writeFile(bin.file("dravlen"), "#!/bin/sh\necho >> '" + bin.file("runs") + "'\n[ -f '" + bin.file("hang") +
                                                 "' ] && exec sleep 600\ncat '" + bin.file("status") + "'\n");
    ::chmod(bin.file("dravlen").c_str(), 0755);
    // The script and its output are in place before the base SetUp starts the daemon, so even a
    // status read during startup finds them.
    say("mode=protected\nphase=connecting\nerror=timeout\n");
    Routes::SetUp();
  }
  void say(const std::string& output) { base::writeFileAtomic(bin.file("status"), output, 0644); }

  // Must stay declared before path, whose initialiser uses this directory.
  TempDir bin;
  // Our directory goes first so that the substitute wins, and the old search path stays behind it
  // because the script itself needs cat and sleep.
  testutil::ScopedEnv path{"PATH", bin.path() + ":" + (std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin")};
};

// The words in brackets are the phase and the error that SetUp passes to say(); changing that
// output means changing this text.
const std::string kNotVerifiedConnecting =
    "dravlen: protected mode is on but the exit is not verified (connecting, timeout); Kelvorin does not send "
    "traffic until Dravlen confirms the exit";

TEST_F(GateRoutes, StatusShowsDravlenAndTheGatesRefusal) {
  // Makes sure that the substitute is the one being asked, since a real installation would make
  // the checks below meaningless.
  EXPECT_EQ(daemon->Dravlen->Path(), bin.file("dravlen"));
  Recorder w = call("GET", "/api/status");
  ASSERT_EQ(w.code, 200);
  OJson box = base::parseOrderedJSON(w.body)["box"];
  OJson gate = box["dravlen"];
  const std::string checked = gate["checked"];
  EXPECT_NO_THROW(base::parseRFC3339(checked)) << checked;
  // The time of the check differs on each run. It is tested for being a valid timestamp and then
  // removed, so that the rest can be compared exactly.
  gate.erase("checked");
  EXPECT_EQ(base::encodeJSON(gate),
            R"({"installed":true,"mode":"protected","phase":"connecting","egress_ok":false,"stale":false,"error":"timeout"})");
  EXPECT_EQ(box["gate_error"], kNotVerifiedConnecting);
}

// The status reply needs the reading twice, for the dravlen object and for gate_error. Both must
// come from a single run, or a hanging command would cost its timeout twice.
TEST_F(GateRoutes, AHangingDravlenIsAskedOncePerStatus) {
  testutil::writeFile(bin.file("hang"), "");
  OJson box = base::parseOrderedJSON(call("GET", "/api/status").body)["box"];
  EXPECT_EQ(box["dravlen"]["read_error"], "signal: killed");
  EXPECT_EQ(box["gate_error"],
            "dravlen: cannot read status (signal: killed); outbound calls are blocked until it answers");
  // One newline means one run of the script.
  EXPECT_EQ(base::readFile(bin.file("runs")), "\n");
}

// A settings change must reach the running daemon at once: the reader's policy, the proxy's
// waiting time and the refusal shown in the status. Only the Wait policy has a waiting time, 180
// s; with Block and Off it is 0.
TEST_F(GateRoutes, SettingsReplaceTheReadersPolicy) {
  struct Case {
    std::string sent;
    dravlen::GatePolicy policy;
    std::chrono::milliseconds proxyWait;
    std::string gateError;
  };
  // An "off" row stands before each row that expects Wait, except that "when-protected" and ""
  // would otherwise match a policy left over from the row before. With "off" no refusal is shown,
  // although the script still reports an unverified exit.
  const Case cases[] = {
      {"block", dravlen::GatePolicy::Block, 0ms, kNotVerifiedConnecting},
      {"off", dravlen::GatePolicy::Off, 0ms, ""},
      {"when-protected", dravlen::GatePolicy::Wait, 180s, kNotVerifiedConnecting},
      {"off", dravlen::GatePolicy::Off, 0ms, ""},
      {"", dravlen::GatePolicy::Wait, 180s, kNotVerifiedConnecting},
  };
  EXPECT_EQ(daemon->Dravlen->Policy(), dravlen::GatePolicy::Wait);
  for (const auto& c : cases) {
    ASSERT_EQ(call("PUT", "/api/settings", R"({"dravlen_gate":")" + c.sent + R"("})").code, 200) << c.sent;
    EXPECT_EQ(daemon->Dravlen->Policy(), c.policy) << c.sent;
    EXPECT_EQ(daemon->proxyWaitNetwork(), c.proxyWait) << c.sent;
    EXPECT_EQ(base::parseJSON(call("GET", "/api/status").body)["box"]["gate_error"], c.gateError) << c.sent;
  }
  // A refused update leaves the policy as it was.
  EXPECT_EQ(call("PUT", "/api/settings", R"({"dravlen_gate":"never"})").code, 400);
  EXPECT_EQ(daemon->Dravlen->Policy(), dravlen::GatePolicy::Wait);
}

TEST_F(GateRoutes, TheStoredPolicyHoldsFromTheStart) {
  ASSERT_EQ(call("PUT", "/api/settings", R"({"dravlen_gate":"block"})").code, 200);
  // The old daemon is destroyed first, so two never have the same directory open. Assigning the
  // new one directly would create it while the old one still lived.
  daemon.reset();
  // The same keys object is passed so that the stored vault can be opened again. handler still
  // comes from the old daemon, so from here on the test asks the new daemon directly.
  daemon = Daemon::New(dir.path(), keys);
  EXPECT_EQ(daemon->Dravlen->Policy(), dravlen::GatePolicy::Block);
  EXPECT_EQ(daemon->proxyWaitNetwork(), 0ms);
}

// A missing, zero, negative or not fully numeric n gives 100, so "12x" is not read as 12. When n
// is repeated the first one counts: "x=1&n=7&n=9" gives 7.
TEST(ActivityCount, QueryValues) {
  struct Case {
    std::string query;
    int want;
  };
  const Case cases[] = {{"", 100}, {"n=5", 5}, {"n=0", 100}, {"n=-3", 100}, {"n=abc", 100},
                        {"x=1&n=7&n=9", 7}, {"n=", 100}, {"n=12x", 100}};
  for (const auto& c : cases) EXPECT_EQ(activityCount(c.query), c.want) << c.query;
}

}  // namespace
}  // namespace kelvo::server
