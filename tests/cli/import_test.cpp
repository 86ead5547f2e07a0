// What kelvo import claude makes of Claude Code's ".claude.json", and the
// OAuth probe against local stand-in servers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "base/error.h"
#include "base/json.h"
#include "cli/cli.h"
#include "net/http_server.h"
#include "testutil/testutil.h"
#include "vault/state.h"

namespace kelvo::cli {
namespace {

using base::Json;
using testutil::errorOf;

// Plans an import from config text written inline and checks the resulting server records, the
// secrets split off from them and the URLs that were probed. The fixture points PATH at a
// temporary directory with its own npx and passes planClaudeImport a fake probe, so these tests do
// not depend on the network or the machine's tools. The real probe, needsOAuth, is tested further
// down against StatusServer, which answers on a loopback address with one fixed status and records
// the requests.
class ClaudeImport : public ::testing::Test {
 protected:
  // The execute bit matters because a PATH lookup normally passes over files that cannot be run.
  // With it, a bare "npx" in a config comes out as the full path that npx() returns.
  void SetUp() override {
    // A PATH whose npx is ours, so resolved commands are known.
    testutil::writeFile(dir_.file("npx"), "#!/bin/sh\n");
    ::chmod(dir_.file("npx").c_str(), 0755);
  }
  std::string npx() const { return dir_.file("npx"); }

  // The plan, with a probe that says yes only for URLs holding "needs-oauth"
  // and keeps the URLs it was asked about.
  std::vector<ImportedServer> plan(const std::string& config) {
    // probed_ is not cleared here, so it adds up over all plan calls of one test.
    return planClaudeImport(config, [this](const std::string& url) {
      probed_.push_back(url);
      return url.find("needs-oauth") != std::string::npos;
    });
  }

  // dir_ has to stay above path_: members are initialised in this order and path_ reads
  // dir_.path(). They are destroyed in reverse, so path_ goes while the directory still exists.
  testutil::TempDir dir_;
  testutil::ScopedEnv path_{"PATH", dir_.path()};
  std::vector<std::string> probed_;
};

// Encoding and parsing again gives a plain Json that holds exactly what the encoded text holds, so
// a field left out of the text is absent here too and the comparisons notice it.
Json recordOf(const ImportedServer& s) { return base::parseJSON(base::encodeJSON(vault::toJSON(s.server))); }

// The pairs keep the order of s.secrets, so the comparisons below pin the order as well as the
// contents.
std::vector<std::pair<std::string, std::string>> secretsOf(const ImportedServer& s) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& p : s.secrets) out.emplace_back(p.name, p.value);
  return out;
}

TEST_F(ClaudeImport, EachKindOfServer) {
  // The entries are deliberately out of order, github before docs, to show that the plan sorts
  // them. Between them they cover a command with secrets in both args and env, a URL with headers,
  // one with an OAuth client, one whose probe says yes and one whose probe says no.
  auto got = plan(R"({"numStartups": 3, "mcpServers": {
    "github": {"type": "stdio", "command": "npx",
               "args": ["-y", "server-github", "Authorization: Bearer ghp_abc", "--flag"],
               "env": {"GITHUB_TOKEN": "ghp_env", "Api_Key": "k2"}},
    "docs": {"type": "http", "url": "https://docs.example/mcp", "headers": {"X-Api-Key": "dk", "Authorization": "Bearer t"}},
    "linear": {"type": "http", "url": "https://mcp.linear.example/mcp",
               "oauth": {"clientId": "cid-9", "callbackPort": 8976}},
    "notion": {"type": "http", "url": "https://needs-oauth.example/mcp"},
    "local": {"type": "http", "url": "http://localhost:3000/mcp"}
  }})");
  // An ASSERT, since the lines below index got[0] to got[4] and must not run on a shorter vector.
  ASSERT_EQ(got.size(), 5u);
  // Byte order of the names.
  EXPECT_EQ(got[0].server.Name, "docs");
  // Each header value moves into a secret named after the server and the lower-cased header, so
  // X-Api-Key of docs becomes docs/x-api-key, and the record keeps only a "ref:" to it.
  EXPECT_EQ(recordOf(got[0]), (Json{{"name", "docs"},
                                    {"kind", "http"},
                                    {"url", "https://docs.example/mcp"},
                                    {"headers", {{"Authorization", "ref:docs/authorization"}, {"X-Api-Key", "ref:docs/x-api-key"}}},
                                    {"enabled", true},
                                    {"note", "Imported from Claude Code"}}));
  EXPECT_EQ(secretsOf(got[0]), (std::vector<std::pair<std::string, std::string>>{
                                   {"docs/authorization", "Bearer t"}, {"docs/x-api-key", "dk"}}));

  // The bearer argument is replaced as a whole, header name included, while the arguments around
  // it keep their text and position. Lower-casing leaves the underscore alone: Api_Key becomes
  // github/api_key.
  EXPECT_EQ(recordOf(got[1]),
            (Json{{"name", "github"},
                  {"kind", "stdio"},
                  {"command", npx()},
                  {"args", {"-y", "server-github", "ref:github/authorization", "--flag"}},
                  {"env", {{"Api_Key", "ref:github/api_key"}, {"GITHUB_TOKEN", "ref:github/github_token"}}},
                  {"enabled", true},
                  {"note", "Imported from Claude Code"}}));
  // Secrets from args come first, then those from env in byte order of the keys, which puts
  // Api_Key before GITHUB_TOKEN.
  EXPECT_EQ(secretsOf(got[1]), (std::vector<std::pair<std::string, std::string>>{
                                   {"github/authorization", "Authorization: Bearer ghp_abc"},
                                   {"github/api_key", "k2"},
                                   {"github/github_token", "ghp_env"}}));

  // A client id together with a callback port turns the URL entry into a stdio server that runs
  // mcp-remote. The port 8976 is passed right after the URL, and the client info goes in as a
  // reference. The server starts disabled because the user may still have to add a client secret.
  EXPECT_EQ(recordOf(got[2]),
            (Json{{"name", "linear"},
                  {"kind", "stdio"},
                  {"command", npx()},
                  {"args",
                   {"-y", "mcp-remote", "https://mcp.linear.example/mcp", "8976", "--host", "localhost", "--callback-path",
                    "/callback", "--static-oauth-client-info", "ref:linear/oauth-client"}},
                  {"enabled", false},
                  {"note",
                   "Imported from Claude Code with OAuth client cid-9. If the app has a client secret, save "
                   "{\"client_id\":\"…\",\"client_secret\":\"…\"} with kelvo secret set linear/oauth-client, then "
                   "enable."}}));
  // The stored value is already valid JSON with the client id alone. The command in the note saves
  // a fuller object under the same name.
  EXPECT_EQ(secretsOf(got[2]),
            (std::vector<std::pair<std::string, std::string>>{{"linear/oauth-client", R"({"client_id":"cid-9"})"}}));

  // The probe said no, so the entry stays a plain http server and is enabled. With no headers to
  // keep, the record has no "headers" key at all.
  EXPECT_EQ(recordOf(got[3]), (Json{{"name", "local"},
                                    {"kind", "http"},
                                    {"url", "http://localhost:3000/mcp"},
                                    {"enabled", true},
                                    {"note", "Imported from Claude Code"}}));
  EXPECT_TRUE(got[3].secrets.empty());

  // The probe said yes and no client is configured, so mcp-remote gets the URL alone, without a
  // port or client info, and there is nothing to store as a secret.
  EXPECT_EQ(recordOf(got[4]),
            (Json{{"name", "notion"},
                  {"kind", "stdio"},
                  {"command", npx()},
                  {"args", {"-y", "mcp-remote", "https://needs-oauth.example/mcp"}},
                  {"enabled", false},
                  {"note", "Imported from Claude Code. Uses OAuth: enable it to sign in once in the browser through "
                           "mcp-remote."}}));
  EXPECT_TRUE(got[4].secrets.empty());

  // Only URLs with neither headers nor an OAuth client are probed.
  EXPECT_EQ(probed_, (std::vector<std::string>{"http://localhost:3000/mcp", "https://needs-oauth.example/mcp"}));

  // The state column is as wide as "disabled (OAuth)", which keeps the secrets aligned between
  // lines. The label is printed even when the list is empty, as for notion below.
  EXPECT_EQ(importLine(got[1]),
            "github                 stdio  enabled           secrets: github/authorization, github/api_key, "
            "github/github_token\n");
  EXPECT_EQ(importLine(got[4]), "notion                 stdio  disabled (OAuth)  secrets: \n");
}

// Keys that differ only in case keep a secret each; an empty value is no
// credential and stays as it was.
TEST_F(ClaudeImport, EveryValueKeepsASecretOfItsOwn) {
  auto got = plan(R"({"mcpServers": {"gh": {"command": "gh-mcp",
    "env": {"TOKEN": "upper", "Token": "mixed", "token": "lower", "EMPTY": ""}}}})");
  ASSERT_EQ(got.size(), 1u);
  // The keys are taken in byte order, capitals first: TOKEN gets the bare name gh/token, Token the
  // suffix -2 and token the suffix -3.
  EXPECT_EQ(recordOf(got[0])["env"], (Json{{"EMPTY", ""}, {"TOKEN", "ref:gh/token"}, {"Token", "ref:gh/token-2"},
                                          {"token", "ref:gh/token-3"}}));
  // Three values under one lower-cased name would leave room for only one of them, hence the
  // suffixes. EMPTY does not appear in the list.
  EXPECT_EQ(secretsOf(got[0]), (std::vector<std::pair<std::string, std::string>>{
                                   {"gh/token", "upper"}, {"gh/token-2", "mixed"}, {"gh/token-3", "lower"}}));
}

TEST_F(ClaudeImport, BearerArgumentsAreRecognisedOnlyAtTheStart) {
  struct Case {
    std::string arg;
    bool secret;
  };
  // Letter case is ignored, the blank after the colon is optional, and tabs count as blanks. After
  // "Bearer" there must be at least one blank and then a token.
  const Case cases[] = {
      {"Authorization: Bearer abc", true},
      {"authorization:bearer  x", true},
      {"AUTHORIZATION:\tBEARER\tx.y", true},
      {"Authorization: Bearer", false},    // no token
      {"Authorization: Bearerabc", false}, // no space after the word
      {"X-Authorization: Bearer abc", false},
      {"--header=Authorization: Bearer abc", false},
      {"Authorization: Basic abc", false},
  };
  for (const auto& c : cases) {
    // Building the config and encoding it escapes the tab in the third case. A raw tab pasted into
    // a JSON string would be invalid and fail the parse.
    base::OJson config = {{"mcpServers", {{"s", {{"command", "/bin/tool"}, {"args", {c.arg}}}}}}};
    auto got = plan(base::encodeJSON(config));
    ASSERT_EQ(got.size(), 1u) << c.arg;
    ASSERT_EQ(got[0].server.Args.size(), 1u);
    // An argument that does not match must come through unchanged, not merely without a secret.
    EXPECT_EQ(got[0].server.Args[0], c.secret ? "ref:s/authorization" : c.arg) << c.arg;
    EXPECT_EQ(got[0].secrets.size(), c.secret ? 1u : 0u) << c.arg;
    // An absolute command is kept as written, although no such tool is in the test's PATH.
    EXPECT_EQ(got[0].server.Command, "/bin/tool");
  }
}

TEST_F(ClaudeImport, EntriesLeftOut) {
  // Four of the six are dropped without an error: the name kelvorin, a name with a space, a name
  // with non-ASCII letters, and an entry with neither a command nor a URL.
  auto got = plan(R"({"mcpServers": {
    "kelvorin": {"type": "http", "url": "http://127.0.0.1:47390/mcp", "headers": {"Authorization": "Bearer kel_x"}},
    "with space": {"command": "npx"},
    "ünï": {"command": "npx"},
    "nothing": {"type": "stdio", "args": ["x"]},
    "oauth-without-port": {"url": "https://needs-oauth.example/a", "oauth": {"clientId": "c", "callbackPort": 0}},
    "unknown-tool": {"command": "kelvo-test-no-such-tool"}
  }})");
  ASSERT_EQ(got.size(), 2u);
  // An OAuth entry without a callback port is probed like any other URL.
  EXPECT_EQ(got[0].server.Name, "oauth-without-port");
  // Port 0 counts as no port, so the client id is dropped too: the arguments carry neither a port
  // nor client info.
  EXPECT_EQ(got[0].server.Args, (std::vector<std::string>{"-y", "mcp-remote", "https://needs-oauth.example/a"}));
  EXPECT_EQ(got[1].server.Name, "unknown-tool");
  EXPECT_EQ(got[1].server.Command, "kelvo-test-no-such-tool");  // kept as written
  // A missing or null mcpServers is an empty plan, not an error. An array in its place is refused,
  // as the next test shows.
  EXPECT_TRUE(plan(R"({"projects": {}})").empty());
  EXPECT_TRUE(plan(R"({"mcpServers": null})").empty());
}

TEST_F(ClaudeImport, MalformedFilesAreRefused) {
  const char* cases[] = {
      "",
      "{",
      "[]",
      R"({"mcpServers": []})",
      R"({"mcpServers": {"a": "npx"}})",
      R"({"mcpServers": {"a": {"command": 1}}})",
      R"({"mcpServers": {"a": {"command": "npx", "args": "-y"}}})",
      R"({"mcpServers": {"a": {"command": "npx", "env": {"K": 1}}}})",
      R"({"mcpServers": {"a": {"url": "https://x", "oauth": {"clientId": "c", "callbackPort": "8976"}}}})",
      // A malformed entry fails the file even under a name that is skipped.
      R"({"mcpServers": {"kelvorin": {"headers": []}, "b": {"command": "npx"}}})",
  };
  // Only the presence of an error is checked, so the wording may change freely.
  for (const char* c : cases) EXPECT_NE(errorOf([&] { plan(c); }), "") << c;
  // probed_ covers every case above, so a single probe in any of them would show here.
  EXPECT_TRUE(probed_.empty());
}

// A loopback server answering every request with one status, keeping what
// it was sent.
class StatusServer {
 public:
  // The handler runs while the server is serving on thread_, so it takes mu_ before it touches
  // seen_, the same lock that seen() takes.
  StatusServer(const std::string& host, int status)
      : status_(status), server_([this](net::ResponseWriter& w, net::Request& r) {
          std::lock_guard lock(mu_);
          seen_.push_back(r);
          w.writeHeader(status_);
          w.write("{}");
        }) {
    // Port 0 lets the system pick a free port. Listening happens before the thread starts, so the
    // port is known once the constructor returns. If the address cannot be bound, the exception
    // leaves while no thread is running yet.
    server_.listen(host + ":0");
    thread_ = std::thread([this] { server_.serve(); });
  }
  // shutdown has to come first, because join waits for serve() to return. Without the join,
  // destroying a running std::thread would end the process.
  ~StatusServer() {
    server_.shutdown(std::chrono::seconds(1));
    thread_.join();
  }
  std::string port() const { return server_.address().substr(server_.address().rfind(':') + 1); }
  // Returns a copy made under the lock, so the caller can read it while the server keeps running.
  std::vector<net::Request> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  int status_;
  // mu_ and seen_ are declared before server_ so that they are constructed earlier and destroyed
  // later than the server whose handler uses them.
  std::mutex mu_;
  std::vector<net::Request> seen_;
  net::HttpServer server_;
  std::thread thread_;
};

TEST(NeedsOAuth, AnOAuthChallengeSaysYes) {
  // 127.0.0.2 is loopback on Linux; "http://127.0.0.1..." would not be asked.
  struct Case {
    int status;
    bool want;
  };
  // Both 401 and 403 count as a challenge. Other failures such as 404 and 500 do not.
  const Case cases[] = {{401, true}, {403, true}, {200, false}, {404, false}, {500, false}};
  for (const auto& c : cases) {
    // A pointer, so that construction can fail inside the try while the server lives on to the end
    // of the loop body.
    std::unique_ptr<StatusServer> server;
    try {
      server = std::make_unique<StatusServer>("127.0.0.2", c.status);
    } catch (const base::Error& e) {
      // The skip returns from the whole test, so the remaining statuses are not tried either.
      GTEST_SKIP() << "127.0.0.2 cannot be bound here: " << e.what();
    }
    EXPECT_EQ(needsOAuth("http://127.0.0.2:" + server->port() + "/mcp"), c.want) << c.status;
    auto seen = server->seen();
    // Exactly one request: the probe neither retries nor follows up on the answer.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].path, "/mcp");
    EXPECT_EQ(seen[0].headers.get("Content-Type"), "application/json");
    EXPECT_EQ(seen[0].headers.get("Accept"), "application/json, text/event-stream");
    // Both sides are parsed, so key order and spacing in the body do not matter.
    EXPECT_EQ(base::parseJSON(seen[0].body),
              base::parseJSON(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
                              R"("capabilities":{},"clientInfo":{"name":"kelvorin-probe","version":"0"}}})"));
  }
}

TEST(NeedsOAuth, LocalURLsAreNotAskedAndFailuresSayNo) {
  // The server would answer 401, which means yes, so a no here together with an empty seen() shows
  // that the request was not sent at all.
  StatusServer server("127.0.0.1", 401);
  EXPECT_FALSE(needsOAuth("http://127.0.0.1:" + server.port() + "/mcp"));
  EXPECT_FALSE(needsOAuth("http://localhost:" + server.port() + "/mcp"));
  EXPECT_TRUE(server.seen().empty());
  // Nothing listens on port 1; a text that is no URL cannot be asked.
  EXPECT_FALSE(needsOAuth("http://127.0.0.2:1/mcp"));
  EXPECT_FALSE(needsOAuth("not a url"));
}

}  // namespace
}  // namespace kelvo::cli
