// The administrative commands of the real binary against a stand-in admin
// daemon on 127.0.0.1 that records every request and answers canned JSON.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/files.h"
#include "base/json.h"
#include "e2e/fake_admin.h"
#include "e2e/kelvo_process.h"

namespace kelvo::e2e {
namespace {

using base::Json;

// Runs the real binary as a child process for each command, while the daemon side is a FakeAdmin
// that the test can question. The binary finds it through the files in the state folder, the way
// it would find a real daemon.
class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    base::makeDirs(home_.file("state"));
    // The "listen" value is where the commands send their requests. Tests that want a separate
    // recorder per case rewrite this file with another address.
    testutil::writeFile(home_.file("state/daemon.json"), R"({"listen":")" + admin_.addr() + R"(","pid":1})");
    // The line end belongs to the check: the request header is expected to carry the token without
    // it.
    testutil::writeFile(home_.file("state/admin.token"), "kela_test\n");
    // A PATH whose npx is ours, so the resolved command is known.
    base::makeDirs(home_.file("bin"));
    testutil::writeFile(home_.file("bin/npx"), "#!/bin/sh\nexit 0\n");
    ::chmod(home_.file("bin/npx").c_str(), 0755);
    // Our folder goes first so that its npx wins over one installed on the machine. The fallback
    // is needed when PATH is not set, as building a string from a null pointer is undefined. The
    // rest of PATH is kept for other tools.
    std::string path = home_.file("bin") + ":" + (std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin");
    // The fixed time zone makes the printed times the same on every machine. It is three hours
    // ahead of UTC for the dates used here, so 11:05Z is listed as 14:05.
    env_ = kelvoEnv(home_.path(), home_.file("key"), {{"PATH", path}, {"TZ", "Europe/Moscow"}});
  }

  // The input is an empty text unless a test gives one, so a command that reads a value gets the
  // end of input instead of waiting for someone to type.
  base::ProcessResult kelvo(const std::vector<std::string>& args, std::optional<std::string> input = "") {
    return runKelvo(args, env_, std::move(input));
  }
  // The full path that a bare "npx" must be resolved to before the server is stored.
  std::string npx() const { return home_.file("bin/npx"); }

  testutil::TempDir home_;
  // Collects the requests of the whole test, so a count taken after several commands covers them
  // together.
  FakeAdmin admin_;
  std::vector<std::string> env_;
};

TEST_F(Commands, SecretSetFromPipedStdin) {
  // The input ends in a Windows line end and one more newline. Both must be stripped, or the
  // stored value would not match the real one.
  auto r = kelvo({"secret", "set", "gh", "--note", "GitHub"}, "ghp_123456\r\n\n");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Saved gh. Use it as ref:gh\n");
  EXPECT_EQ(r.err, "");
  auto reqs = admin_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[0].target, "/api/secrets/gh");
  EXPECT_EQ(reqs[0].auth, "Bearer kela_test");
  // The extra parentheses are needed because the preprocessor would split the macro's arguments at
  // the commas inside the braces.
  EXPECT_EQ(bodyOf(reqs[0]), (Json{{"value", "ghp_123456"}, {"note", "GitHub"}}));
}

TEST_F(Commands, SecretValuesThatWouldChangeOnTheWayAreRefused) {
  // The byte 0xFF occurs in no valid UTF-8 text. The second value is built with an explicit
  // length, since a string made from a plain literal would end at the first NUL and leave just
  // "nul".
  for (const std::string& value : {std::string("bad\xff\xfe utf-8"), std::string("nul\0inside", 11)}) {
    auto r = kelvo({"secret", "set", "gh"}, value);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "kelvo: a secret value must be UTF-8 text without NUL bytes\n");
  }
  // The value is checked before anything is sent, so the daemon never sees it.
  EXPECT_TRUE(admin_.requests().empty());
}

TEST_F(Commands, AReferenceInAnArgumentIsWarnedAbout) {
  // What stands after "--" becomes the command line of the server, where a resolved secret can be
  // seen by others listing the processes. That is what the warning is about.
  auto r = kelvo({"server", "add-stdio", "gh", "--", "/bin/gh", "--token", "ref:gh"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("kelvo: warning: the argument ref:gh puts a secret on the command line"), std::string::npos)
      << r.err;
  // The warning does not stop the command: the server is still added.
  EXPECT_EQ(admin_.requests().size(), 1u);
  // The same reference given through --env draws no warning, which shows that it is the place of
  // the reference that counts.
  r = kelvo({"server", "add-stdio", "gh", "--env", "TOKEN=ref:gh", "--", "/bin/gh"});
  EXPECT_EQ(r.err, "");
}

TEST_F(Commands, SecretSetWithoutValueSendsNothing) {
  // Input made of line ends alone is empty after trimming. It must not be saved as an empty
  // secret.
  auto r = kelvo({"secret", "set", "gh"}, "\r\n");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "kelvo: empty value\n");
  EXPECT_TRUE(admin_.requests().empty());
}

// Runs each command against its own recorder and compares method, target and body exactly.
// Commands with nothing to report stay silent on both streams.
TEST_F(Commands, RequestsSentPerCommand) {
  struct Case {
    std::vector<std::string> args;
    std::string method, target;
    Json body;  // null: no body
  };
  // A slash in a name is sent as %2F and a space as %20, while dots stay. Without this,
  // github/../prod_db could be shortened to prod_db on the way and delete another secret. An
  // unknown mode such as "sometimes" is passed on for the daemon to judge. An empty "command"
  // marks the places where the path of our npx is filled in later; a tool that cannot be found
  // keeps the name as typed. Fields without content, such as args or env, are left out of the
  // body.
  const Case cases[] = {
      // Every name is one path segment, whatever it holds.
      {{"secret", "rm", "a/b"}, "DELETE", "/api/secrets/a%2Fb", Json()},
      {{"secret", "rm", "github/../prod_db"}, "DELETE", "/api/secrets/github%2F..%2Fprod_db", Json()},
      {{"secret", "rm", "with space"}, "DELETE", "/api/secrets/with%20space", Json()},
      {{"agent", "revoke", "../../api/settings"}, "DELETE", "/api/agents/..%2F..%2Fapi%2Fsettings", Json()},
      {{"approvals", "deny", "x/../y"}, "POST", "/api/approvals/x%2F..%2Fy", Json{{"allow", false}}},
      {{"server", "rm", "a/b"}, "DELETE", "/api/servers/a%2Fb", Json()},
      {{"server", "approval", "a/b", "writes"}, "POST", "/api/servers/a%2Fb/approval", Json{{"mode", "writes"}}},
      {{"server", "approval", "x", "sometimes"}, "POST", "/api/servers/x/approval", Json{{"mode", "sometimes"}}},
      {{"server", "confirm", "x"}, "POST", "/api/servers/x/confirm", Json()},
      {{"server", "enable", "x"}, "POST", "/api/servers/x/enable", Json()},
      {{"server", "disable", "a b"}, "POST", "/api/servers/a%20b/disable", Json()},
      {{"server", "reconnect", "x"}, "POST", "/api/servers/x/reconnect", Json()},
      {{"agent", "revoke", "a1b2c3d4e5f6"}, "DELETE", "/api/agents/a1b2c3d4e5f6", Json()},
      {{"server", "add-stdio", "fs", "--", "npx", "-y", "server-fs", "/tmp"},
       "POST",
       "/api/servers",
       Json{{"name", "fs"}, {"kind", "stdio"}, {"command", ""}, {"args", {"-y", "server-fs", "/tmp"}}, {"enabled", true}}},
      // Flags count after "--" too: X=1 is the server's, not the tool's.
      {{"server", "add-stdio", "fs", "--", "kelvo-test-no-such-tool", "--env", "X=1", "--env=REF=ref:gh"},
       "POST",
       "/api/servers",
       Json{{"name", "fs"},
            {"kind", "stdio"},
            {"command", "kelvo-test-no-such-tool"},
            {"env", {{"X", "1"}, {"REF", "ref:gh"}}},
            {"enabled", true}}},
      {{"server", "add-http", "docs", "https://docs.example.com/mcp", "--header", "Authorization: Bearer ref:docs"},
       "POST",
       "/api/servers",
       Json{{"name", "docs"},
            {"kind", "http"},
            {"url", "https://docs.example.com/mcp"},
            {"headers", {{"Authorization", "Bearer ref:docs"}}},
            {"enabled", true}}},
      {{"server", "add-http", "docs", "http://127.0.0.1:9/mcp"},
       "POST",
       "/api/servers",
       Json{{"name", "docs"}, {"kind", "http"}, {"url", "http://127.0.0.1:9/mcp"}, {"enabled", true}}},
  };
  for (const auto& c : cases) {
    // A new recorder per case keeps the count at one and the request at index 0, whatever the
    // cases before it sent.
    FakeAdmin fresh;
    // This time the file has no "pid", so these commands must manage with the address alone.
    testutil::writeFile(home_.file("state/daemon.json"), R"({"listen":")" + fresh.addr() + R"("})");
    auto r = kelvo(c.args);
    // Uses the first three arguments, so a new case in the table needs at least that many.
    std::string label = c.args[0] + " " + c.args[1] + " " + c.args[2];
    EXPECT_EQ(r.exitCode, 0) << label << ": " << r.err;
    EXPECT_EQ(r.out, "") << label;
    EXPECT_EQ(r.err, "") << label;
    auto reqs = fresh.requests();
    // Has to be an ASSERT: with no request recorded, the index 0 below would be out of range.
    ASSERT_EQ(reqs.size(), 1u) << label;
    EXPECT_EQ(reqs[0].method, c.method) << label;
    EXPECT_EQ(reqs[0].target, c.target) << label;
    Json want = c.body;
    // Puts the path inside the temporary folder in place of the empty marker. Cases without a body
    // hold null and are passed over.
    if (want.is_object() && want.contains("command") && want["command"] == "") want["command"] = npx();
    // For a command that sends no body, bodyOf has to give null to equal the Json() of the table.
    EXPECT_EQ(bodyOf(reqs[0]), want) << label;
  }
}

TEST_F(Commands, AgentAddPrintsOnlyTheTokenOnStdout) {
  // The canned answer plays the part of the daemon creating the agent; the token printed below is
  // taken from it.
  admin_.answer("POST /api/agents", 200,
                R"({"agent":{"id":"a1b2c3d4e5f6","name":"bot","token_hash":"","scopes":["github","fs"],)"
                R"("created":"2025-01-01T00:00:00Z","expires":"2025-01-01T01:30:00Z","last_used":"0001-01-01T00:00:00Z"},)"
                R"("token":"kel_0123456789abcdef0123456789abcdef0123456789abcdef"})");
  // The duration is sent in hours, so 90m becomes 1.5. The scopes are split at the comma and
  // trimmed, so "github, fs" gives "github" and "fs" without the space.
  auto r = kelvo({"agent", "add", "bot", "--ttl", "90m", "--scopes", "github, fs"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // With nothing but the token on stdout, a script can capture it directly. The explanation goes
  // to stderr, where a person still sees it.
  EXPECT_EQ(r.out, "kel_0123456789abcdef0123456789abcdef0123456789abcdef\n");
  EXPECT_EQ(r.err, "Agent bot created. The token is shown once:\nMCP endpoint: http://" + admin_.addr() +
                       "/mcp  (Authorization: Bearer <token>)\n");
  auto reqs = admin_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/agents");
  EXPECT_EQ(bodyOf(reqs[0]), (Json{{"name", "bot"}, {"scopes", {"github", "fs"}}, {"ttl_hours", 1.5}}));
}

TEST_F(Commands, AgentAddDefaults) {
  admin_.answer("POST /api/agents", 200, R"({"agent":{"id":"x","name":"ci"},"token":"kel_x"})");
  auto r = kelvo({"agent", "add", "ci"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  auto reqs = admin_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // Without flags the agent gets the scope "*" and 2160 hours, which is 90 days.
  EXPECT_EQ(bodyOf(reqs[0]), (Json{{"name", "ci"}, {"scopes", {"*"}}, {"ttl_hours", 2160}}));
}

// An OAuth server is stored as a stdio server that runs mcp-remote, with its client data kept as a
// secret. Both variants are checked, with a client secret on stdin and without one.
TEST_F(Commands, AddHttpWithOAuthStoresTheClientThenAddsTheServer) {
  struct Case {
    std::string input, clientInfo;
  };
  const Case cases[] = {
      {"cs_secret&1\n", R"({"client_id":"cid-1","client_secret":"cs_secret\u00261"})"},
      {"", R"({"client_id":"cid-1"})"},  // a public client
  };
  for (const auto& c : cases) {
    FakeAdmin fresh;
    testutil::writeFile(home_.file("state/daemon.json"), R"({"listen":")" + fresh.addr() + R"("})");
    auto r = kelvo({"server", "add-http", "linear", "https://mcp.linear.app/mcp", "--oauth-client-id", "cid-1",
                    "--oauth-redirect", "http://localhost:8976/callback"},
                   c.input);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out,
              "Added linear. Sign in once in the browser that opens; the redirect URL http://localhost:8976/callback "
              "must be registered in the OAuth app.\n");
    EXPECT_EQ(r.err, "");
    auto reqs = fresh.requests();
    // The secret has to come first, because the server's arguments refer to it as
    // ref:linear/oauth-client. In the other order the server would be added while its reference
    // points to nothing.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].method, "PUT");
    // The secret's name, linear/oauth-client, contains a slash and so is encoded as one path
    // segment.
    EXPECT_EQ(reqs[0].target, "/api/secrets/linear%2Foauth-client");
    Json secret = bodyOf(reqs[0]);
    EXPECT_EQ(secret["note"], "OAuth client for linear");
    EXPECT_EQ(secret["value"], c.clientInfo);
    EXPECT_EQ(reqs[1].method, "POST");
    EXPECT_EQ(reqs[1].target, "/api/servers");
    EXPECT_EQ(bodyOf(reqs[1]),
              (Json{{"name", "linear"},
                    {"kind", "stdio"},
                    {"command", npx()},
                    {"args",
                     {"-y", "mcp-remote", "https://mcp.linear.app/mcp", "8976", "--host", "localhost", "--callback-path",
                      "/callback", "--static-oauth-client-info", "ref:linear/oauth-client"}},
                    {"enabled", true},
                    {"note", "OAuth through mcp-remote; redirect http://localhost:8976/callback"}}));
  }
}

TEST_F(Commands, AddHttpWithBadRedirectStoresNothing) {
  // The redirect has no port, and mcp-remote needs one to listen on for the callback.
  auto r = kelvo({"server", "add-http", "linear", "https://mcp.linear.app/mcp", "--oauth-client-id", "cid",
                  "--oauth-redirect", "http://localhost/callback"},
                 "secret\n");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err,
            "kelvo: --oauth-redirect must look like http://localhost:PORT/callback, got \"http://localhost/callback\"\n");
  // The URL is checked before the first request, so no client secret is left in the vault for a
  // server that was never added.
  EXPECT_TRUE(admin_.requests().empty());
}

TEST_F(Commands, UsageErrorsSendNothing) {
  // Shared by several cases: a missing URL, one OAuth flag without the other, and headers combined
  // with OAuth all lead to this usage text.
  const std::string addHTTP =
      "usage: kelvo server add-http NAME URL [--header K=ref:secret]... | [--oauth-client-id ID --oauth-redirect URL]"
      "  (client secret from stdin or prompt; empty for a public client)";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Covers missing arguments, arguments too many, unknown subcommands and values that cannot be
  // parsed. "=v" is refused because its key is empty, and "--env novalue" because it has no equals
  // sign, even though that flag stands after "--".
  const Case cases[] = {
      {{"secret"}, "usage: kelvo secret set|ls|rm"},
      {{"secret", "rm"}, "usage: kelvo secret rm NAME"},
      {{"secret", "rm", "a", "b"}, "usage: kelvo secret rm NAME"},
      {{"secret", "set"}, "usage: kelvo secret set NAME [--note N]  (value from stdin or prompt)"},
      {{"secret", "set", "a", "b", "--note", "n"}, "usage: kelvo secret set NAME [--note N]  (value from stdin or prompt)"},
      {{"secret", "get", "a"}, "unknown secret command \"get\""},
      {{"server"}, "usage: kelvo server ls|add-stdio|add-http|approval|confirm|enable|disable|reconnect|rm"},
      {{"server", "rm"}, "usage: kelvo server rm NAME"},
      {{"server", "enable"}, "usage: kelvo server enable NAME"},
      {{"server", "reconnect", "a", "b"}, "usage: kelvo server reconnect NAME"},
      {{"server", "approval", "x"}, "usage: kelvo server approval NAME none|writes|all"},
      {{"server", "add-stdio", "fs", "npx"}, "usage: kelvo server add-stdio NAME [--env K=ref:secret]... -- COMMAND [ARGS...]"},
      {{"server", "add-stdio", "fs", "--"}, "usage: kelvo server add-stdio NAME [--env K=ref:secret]... -- COMMAND [ARGS...]"},
      {{"server", "add-stdio", "fs", "--", "tool", "--env", "novalue"}, "expected KEY=VALUE, got \"novalue\""},
      {{"server", "add-http", "x"}, addHTTP},
      {{"server", "add-http", "x", "u", "--oauth-client-id", "id"}, addHTTP},
      {{"server", "add-http", "x", "u", "--oauth-redirect", "http://localhost:1/cb"}, addHTTP},
      {{"server", "add-http", "x", "u", "--header", "A=b", "--oauth-client-id", "i", "--oauth-redirect",
        "http://localhost:1/cb"},
       addHTTP},
      {{"server", "add-http", "x", "u", "--header", "=v"}, "expected KEY=VALUE, got \"=v\""},
      {{"server", "start", "x"}, "unknown server command \"start\""},
      {{"agent"}, "usage: kelvo agent ls|add|revoke"},
      {{"agent", "add"}, "usage: kelvo agent add NAME [--scopes a,b] [--ttl 720h]"},
      {{"agent", "add", "a", "b"}, "usage: kelvo agent add NAME [--scopes a,b] [--ttl 720h]"},
      {{"agent", "add", "bot", "--ttl", "soon"}, "bad --ttl: time: invalid duration \"soon\""},
      {{"agent", "revoke"}, "usage: kelvo agent revoke NAME|ID"},
      {{"agent", "rm", "x"}, "unknown agent command \"rm\""},
  };
  for (const auto& c : cases) {
    // A value is supplied on stdin so that "secret set" fails over its arguments and not over an
    // empty value.
    auto r = kelvo(c.args, "value\n");
    EXPECT_EQ(r.exitCode, 1) << c.err;
    EXPECT_EQ(r.out, "") << c.err;
    EXPECT_EQ(r.err, "kelvo: " + c.err + "\n");
  }
  // Checked once after the loop: admin_ was there for the whole table and must not have heard from
  // any of the cases.
  EXPECT_TRUE(admin_.requests().empty());
}

TEST_F(Commands, MissingTokenComesBeforeUsage) {
  ::unlink(home_.file("state/admin.token").c_str());
  // Mixes incomplete, unknown and complete commands. With a token, "secret" would print its usage
  // and "server frob" would be an unknown command; without one, each gives the same advice to
  // start the daemon.
  const std::vector<std::string> cases[] = {{"secret"}, {"server", "frob"}, {"agent"}, {"status"}, {"mask"}};
  for (const auto& args : cases) {
    auto r = kelvo(args, "text");
    EXPECT_EQ(r.exitCode, 1) << args[0];
    EXPECT_EQ(r.err, "kelvo: the daemon has not run yet: start it with `kelvo serve` or `kelvo install`\n") << args[0];
  }
  EXPECT_TRUE(admin_.requests().empty());
}

TEST_F(Commands, DaemonErrorsReachTheUserUnchanged) {
  // Answers are looked up by method and path together. The commands are well formed, so the
  // request is sent and the refusal comes from the daemon.
  admin_.answer("DELETE /api/secrets/nope", 404, R"({"error":"no secret \"nope\""})");
  admin_.answer("POST /api/servers", 400, R"({"error":"invalid or reserved server name \"kelvo\""})");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"secret", "rm", "nope"}, "kelvo: no secret \"nope\"\n"},
      {{"server", "add-http", "kelvo", "http://127.0.0.1:1/mcp"}, "kelvo: invalid or reserved server name \"kelvo\"\n"},
  };
  for (const auto& c : cases) {
    auto r = kelvo(c.args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    // The text of the "error" field is printed as it is, with its quotes; the command adds just
    // the "kelvo: " in front and the line end.
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(Commands, StatusAndListings) {
  // The answer has no field for pending approvals, and the status text is expected to show 0 for
  // it.
  admin_.answer("GET /api/status", 200, R"({"box":{"version":"0.2.0","listen":")" + admin_.addr() +
                                            R"(","mask":{"enabled":true,"types":null,"demask_secrets":false},)"
                                            R"("mask_entries":4,"secrets":1,"agents":2,"vault":"/v"},)"
                                            R"("servers":[{"name":"fs","kind":"stdio","state":"ready","tools":14,)"
                                            R"("since":"2025-01-01T00:00:00Z"}]})");
  // The time has a fraction of a second and is in UTC; the listing shows local time to the minute,
  // 14:05.
  admin_.answer("GET /api/secrets", 200,
                R"([{"name":"gh","note":"GitHub","updated":"2025-03-07T11:05:30.5Z","used_by":["github"]}])");
  // The built-in server comes first in the answer but second in the output, so the listing has to
  // sort by name.
  admin_.answer("GET /api/servers", 200,
                R"([{"name":"kelvo","kind":"builtin","enabled":true,"state":"ready","tools":9},)"
                R"({"name":"github","kind":"stdio","command":"/usr/bin/npx","args":["-y","server-github"],)"
                R"("env":{"GITHUB_TOKEN":"ref:gh"},"enabled":true,"approval":"none","state":"ready","tools":26}])");
  // The date in year 1 means that no expiry is set and is printed as "never". The other agent's
  // expiry in 2020 has passed, so it is marked as expired, with 09:30Z shown as 12:30.
  admin_.answer("GET /api/agents", 200,
                R"([{"id":"a1b2c3d4e5f6","name":"ci","token_hash":"","scopes":["github","fs"],)"
                R"("created":"2025-01-01T00:00:00Z","expires":"0001-01-01T00:00:00Z","last_used":"0001-01-01T00:00:00Z"},)"
                R"({"id":"0123456789ab","name":"old","token_hash":"","scopes":["*"],)"
                R"("created":"2020-01-01T00:00:00Z","expires":"2020-01-02T09:30:00Z","last_used":"0001-01-01T00:00:00Z"}])");
  struct Case {
    std::vector<std::string> args;
    std::string target, out;
  };
  // The tables are compared to the last space. A column is as wide as its longest cell plus two
  // spaces, also before an empty last cell: under TOOLS, five letters wide, "14" is followed by
  // five spaces.
  const Case cases[] = {
      {{"status"},
       "/api/status",
       "Kelvorin 0.2.0  listening on " + admin_.addr() +
           "\n"
           "Masking   enabled=true  known values=4  demask secrets=false\n"
           "Vault     1 secrets, 2 agents, 0 pending approvals\n"
           "\n"
           "SERVER  KIND   STATE  TOOLS  NOTE\n"
           "fs      stdio  ready  14     \n"},
      {{"secret", "ls"},
       "/api/secrets",
       "NAME  USED BY  UPDATED           NOTE\n"
       "gh    github   2025-03-07 14:05  GitHub\n"},
      {{"server", "ls", "ignored"},
       "/api/servers",
       "NAME    KIND     STATE  TOOLS  TARGET\n"
       "github  stdio    ready  26     /usr/bin/npx -y server-github\n"
       "kelvo   builtin  ready  9      \n"},
      {{"agent", "ls"},
       "/api/agents",
       "NAME  ID            SCOPES     EXPIRES\n"
       "ci    a1b2c3d4e5f6  github,fs  never\n"
       "old   0123456789ab  *          2020-01-02 12:30 (expired)\n"},
  };
  for (const auto& c : cases) {
    // The recorder is shared here because it holds the answers to all the listings, so each case
    // counts from the requests made before it.
    std::size_t before = admin_.requests().size();
    auto r = kelvo(c.args);
    EXPECT_EQ(r.exitCode, 0) << c.target << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.target;
    EXPECT_EQ(r.err, "") << c.target;
    auto reqs = admin_.requests();
    ASSERT_EQ(reqs.size(), before + 1) << c.target;
    EXPECT_EQ(reqs.back().method, "GET");
    EXPECT_EQ(reqs.back().target, c.target);
    EXPECT_EQ(reqs.back().body, "");
  }
}

TEST_F(Commands, MaskSendsStdinAndReportsOnStderr) {
  // Here "restored" is equal to the input, which goes with the "round trip ok: true" in the
  // report.
  admin_.answer("POST /api/mask", 200,
                R"({"masked":"write to {{EMAIL_1}}\n","found":{"EMAIL":1},"ms":0.123,"restored":"write to a@b.co\n"})");
  auto r = kelvo({"mask"}, "write to a@b.co\n");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // The masked text ends in its own newline and the command prints one more, hence two.
  EXPECT_EQ(r.out, "write to {{EMAIL_1}}\n\n");
  // The report goes to stderr so that stdout can be piped on as masked text. The time is rounded
  // to two decimals, 0.123 to 0.12.
  EXPECT_EQ(r.err, "found map[EMAIL:1] in 0.12 ms; round trip ok: true\n");
  auto reqs = admin_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/mask");
  // The final newline is sent along: text to mask is passed on unchanged, unlike a secret, which
  // loses its line ends.
  EXPECT_EQ(bodyOf(reqs[0]), (Json{{"text", "write to a@b.co\n"}}));
}

TEST_F(Commands, SecretValuesNeverReachTheOutput) {
  const std::string value = "s3cr3t-value-9f8e7d";
  auto set = kelvo({"secret", "set", "api/key"}, value);
  auto oauth = kelvo({"server", "add-http", "svc", "https://svc.example/mcp", "--oauth-client-id", "id",
                      "--oauth-redirect", "http://127.0.0.1:7000/cb"},
                     value);
  // Checks both commands that read a secret from stdin, on both of their streams, since a message
  // or a warning could repeat the value as easily as the normal output.
  for (const auto* r : {&set, &oauth}) {
    EXPECT_EQ(r->exitCode, 0) << r->err;
    EXPECT_EQ(r->out.find(value), std::string::npos) << r->out;
    EXPECT_EQ(r->err.find(value), std::string::npos) << r->err;
  }
  auto reqs = admin_.requests();
  // One request from "secret set" and two from the OAuth command, first its client secret and then
  // the server.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].target, "/api/secrets/api%2Fkey");
  EXPECT_EQ(bodyOf(reqs[0])["value"], value);
  // The server's arguments carry a reference to the secret and not its value, so it does not end
  // up in the stored server entry either.
  EXPECT_EQ(bodyOf(reqs[2])["args"].dump().find(value), std::string::npos);
}

}  // namespace
}  // namespace kelvo::e2e
