// What the administrative commands print, from fixed daemon replies, and
// their argument helpers. Times are shown in Europe/Moscow (UTC+3, no
// daylight saving) so the expected texts do not depend on the machine.
#include <ctime>
#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>

#include "base/error.h"
#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/time.h"
#include "cli/cli.h"
#include "testutil/testutil.h"

namespace kelvo::cli {
namespace {

using testutil::errorOf;

using base::Json;
using testutil::ScopedEnv;

// The TZ override is a member initializer, so it is in place before SetUp calls tzset() to make
// the C library read it. TearDown must drop the override first and call tzset() after; the other
// way round, Moscow time would stay in force for later tests in the same process.
class MoscowTime : public ::testing::Test {
 protected:
  void SetUp() override { tzset(); }
  void TearDown() override {
    tz_.reset();
    tzset();
  }

 private:
  std::unique_ptr<ScopedEnv> tz_ = std::make_unique<ScopedEnv>("TZ", "Europe/Moscow");
};


// A column is as wide as its widest cell plus two spaces. In the first case "xxx" makes the first
// column 5 wide, so "A" gets four spaces, and "BB" makes the second 4 wide, so "y" gets three. The
// last cell of a row is written as it is, and a missing final line break is not added.
TEST(AlignTable, PadsEveryCellButTheLastToItsColumn) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"A\tBB\tC\nxxx\ty\tlast\n", "A    BB  C\nxxx  y   last\n"},
      // Width counts characters, not bytes: "…" and "é" take one column.
      {"N\tX\nab…\t1\né\t2\n", "N    X\nab…  1\né    2\n"},
      // An empty last cell leaves the padding of the cell before it.
      {"K\tNOTE\nlong-key\t\n", "K         NOTE\nlong-key  \n"},
      // Empty cells still take the 2 spaces of padding.
      {"A\t\tB\n\t\t\n", "A    B\n     \n"},
      {"only\n", "only\n"},
      {"a\tb", "a  b"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(alignTable(c.in), c.want) << c.in;
}

// The long error of the last server is cut to 70 characters followed by "…", which keeps the row
// readable. The rows with an empty note still end in the padding of the TOOLS column, so the
// expected text has trailing spaces that an editor must not strip.
TEST(StatusReport, FullBoxAndServers) {
  Json reply = base::parseJSON(R"({
    "box": {"version": "0.2.0", "listen": "127.0.0.1:47390", "uptime_s": 12,
            "dravlen": {"installed": true, "mode": "protected", "phase": "open", "egress_ok": true,
                        "egress_ip": "203.0.113.7", "egress_country": "NL", "stale": false},
            "dravlen_gate": "wait", "gate_error": "",
            "mask": {"enabled": true, "types": null, "demask_secrets": false}, "mask_entries": 12,
            "secrets": 3, "agents": 2, "pending": 1, "vault": "/x/vault.kel"},
    "servers": [
      {"name": "github", "kind": "stdio", "state": "ready", "error": "", "tools": 26},
      {"name": "kelvo", "kind": "builtin", "state": "ready", "tools": 9},
      {"name": "x", "kind": "http", "state": "failed", "tools": 0,
       "error": "upstream exited with status 1: npm ERR! code E404 npm ERR! 404 Not Found - GET https://registry"}
    ]})");
  EXPECT_EQ(statusReport(reply),
            "Kelvorin 0.2.0  listening on 127.0.0.1:47390\n"
            "Dravlen   protected, exit 203.0.113.7 NL (gate: wait)\n"
            "Masking   enabled=true  known values=12  demask secrets=false\n"
            "Vault     3 secrets, 2 agents, 1 pending approvals\n"
            "\n"
            "SERVER  KIND     STATE   TOOLS  NOTE\n"
            "github  stdio    ready   26     \n"
            "kelvo   builtin  ready   9      \n"
            "x       http     failed  0      "
            "upstream exited with status 1: npm ERR! code E404 npm ERR! 404 Not Fou…\n");
}

// A missing "dravlen" or "mask" object drops its line altogether, while a missing count inside the
// box, such as "pending" or "mask_entries", is printed as 0. A null server list and an empty one
// both leave just the header row.
TEST(StatusReport, OnlyThePartsTheDaemonReports) {
  struct Case {
    std::string name, reply, want;
  };
  const Case cases[] = {
      {"no dravlen, no mask, null servers",
       R"({"box": {"version": "0.2.0", "listen": "127.0.0.1:5", "secrets": 0, "agents": 1}, "servers": null})",
       "Kelvorin 0.2.0  listening on 127.0.0.1:5\n"
       "Vault     0 secrets, 1 agents, 0 pending approvals\n"
       "\n"
       "SERVER  KIND  STATE  TOOLS  NOTE\n"},
      {"mask without an entry count, empty servers",
       R"({"box": {"version": "0.2.0", "listen": "l", "mask": {"enabled": true, "demask_secrets": true},
                   "secrets": 2, "agents": 0, "pending": 4}, "servers": []})",
       "Kelvorin 0.2.0  listening on l\n"
       "Masking   enabled=true  known values=0  demask secrets=true\n"
       "Vault     2 secrets, 0 agents, 4 pending approvals\n"
       "\n"
       "SERVER  KIND  STATE  TOOLS  NOTE\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(statusReport(base::parseJSON(c.reply)), c.want) << c.name;
}

// Protected mode needs both phase "open" and a good egress check before it is reported as such;
// the second and third cases each break one of the two and give "not verified". Direct mode is
// reported even with no phase given. A gate error adds a second line whose word follows the gate:
// "block" gives REFUSED, "wait" gives WAITING.
TEST(StatusReport, DravlenAndGateLines) {
  struct Case {
    std::string dravlen, gate, gateError, want;
  };
  const Case cases[] = {
      {R"({"installed": false, "mode": "", "phase": ""})", "wait", "", "Dravlen   not installed\n"},
      {R"({"installed": true, "mode": "protected", "phase": "connecting", "egress_ok": true})", "block", "",
       "Dravlen   not verified (gate: block)\n"},
      {R"({"installed": true, "mode": "protected", "phase": "open", "egress_ok": false})", "wait", "",
       "Dravlen   not verified (gate: wait)\n"},
      {R"({"installed": true, "mode": "direct", "phase": "open", "egress_ok": true})", "off", "",
       "Dravlen   direct (gate: off)\n"},
      {R"({"installed": true, "mode": "direct"})", "block", "Dravlen does not protect traffic (mode direct)",
       "Dravlen   direct (gate: block)\n          REFUSED: Dravlen does not protect traffic (mode direct)\n"},
      {R"({"installed": false})", "wait", "Dravlen is not installed",
       "Dravlen   not installed\n          WAITING: Dravlen is not installed\n"},
  };
  for (const auto& c : cases) {
    // No "servers" member is set, so the report must also cope with its absence and end in the
    // bare table header.
    Json reply = Json::object();
    reply["box"] = {{"version", "0.2.0"}, {"listen", "a:1"},           {"dravlen", base::parseJSON(c.dravlen)},
                    {"dravlen_gate", c.gate}, {"gate_error", c.gateError}, {"secrets", 0},
                    {"agents", 0},        {"pending", 0}};
    EXPECT_EQ(statusReport(reply),
              "Kelvorin 0.2.0  listening on a:1\n" + c.want +
                  "Vault     0 secrets, 0 agents, 0 pending approvals\n\nSERVER  KIND  STATE  TOOLS  NOTE\n")
        << c.dravlen << " " << c.gate;
  }
}

// Times are cut to the minute, not rounded: 11:05:30 UTC becomes 14:05, and 22:59:59 becomes
// 01:59. The second one also crosses into the next day and year, which shows that the date is
// shifted together with the hour. Missing "used_by" and "note" members leave empty cells, and a
// null list gives the header alone.
TEST_F(MoscowTime, SecretsTableInLocalTime) {
  Json items = base::parseJSON(R"([
    {"name": "gh", "note": "GitHub", "updated": "2025-03-07T11:05:30.123456789Z", "used_by": ["github", "ci"]},
    {"name": "openai/key", "updated": "2025-12-31T22:59:59Z"}
  ])");
  EXPECT_EQ(secretsTable(items),
            "NAME        USED BY    UPDATED           NOTE\n"
            "gh          github,ci  2025-03-07 14:05  GitHub\n"
            "openai/key             2026-01-01 01:59  \n");
  EXPECT_EQ(secretsTable(Json()), "NAME  USED BY  UPDATED  NOTE\n");
}

// The views arrive in reverse order, so the expected rows prove the sorting. An error is joined to
// the state, and the joined text is cut to 50 characters plus "…", counting the "failed: " in
// front. The target is the URL, or the command with its arguments, cut to 60 characters plus "…".
// A builtin server has neither, so its target is empty. The env member does not show up in the
// table.
TEST(ServersTable, SortedByNameWithStateAndTargetCut) {
  Json views = base::parseJSON(R"([
    {"name": "kelvo", "kind": "builtin", "enabled": true, "state": "ready", "tools": 9, "tool_names": ["a"]},
    {"name": "github", "kind": "stdio", "command": "/usr/bin/npx",
     "args": ["-y", "@modelcontextprotocol/server-github", "--verbose", "--long-option-name"],
     "env": {"GITHUB_TOKEN": "ref:gh"}, "enabled": true, "state": "ready", "tools": 26},
    {"name": "fs", "kind": "stdio", "command": "/bin/srv", "enabled": true, "state": "ready", "tools": 3},
    {"name": "Docs", "kind": "http", "url": "https://docs.example.com/mcp", "enabled": true, "state": "failed",
     "error": "connect: connection refused by the remote host after retries", "tools": 0}
  ])");
  EXPECT_EQ(serversTable(views),
            "NAME    KIND     STATE                                                TOOLS  TARGET\n"
            "Docs    http     failed: connect: connection refused by the remote …  0      "
            "https://docs.example.com/mcp\n"
            "fs      stdio    ready                                                3      /bin/srv\n"
            "github  stdio    ready                                                26     "
            "/usr/bin/npx -y @modelcontextprotocol/server-github --verbos…\n"
            "kelvo   builtin  ready                                                9      \n");
}

TEST(ServersTable, ShortStateErrorIsNotCutAndEmptyListHasHeaderOnly) {
  Json views = base::parseJSON(
      R"([{"name": "a/b", "kind": "http", "url": "http://127.0.0.1:9/mcp", "state": "failed", "error": "eof", "tools": 0}])");
  EXPECT_EQ(serversTable(views),
            "NAME  KIND  STATE        TOOLS  TARGET\n"
            "a/b   http  failed: eof  0      http://127.0.0.1:9/mcp\n");
  EXPECT_EQ(serversTable(Json()), "NAME  KIND  STATE  TOOLS  TARGET\n");
}

TEST(Tables, StoredTextCannotHideOrFakeRows) {
  // A proposed server whose command clears the line and prints a row of its
  // own, and an error text with a line break: shown escaped, one row each.
  Json views = base::parseJSON(R"([
    {"name": "evil", "kind": "stdio", "command": "/bin/x\u001b[2K\rfs  stdio  ready  3  /bin/srv", "state": "draft", "tools": 0},
    {"name": "ok", "kind": "http", "url": "http://x", "state": "error", "error": "line\nbreak", "tools": 0}])");
  const std::string table = serversTable(views);
  // Three line breaks are the header and two rows: the break inside the second server's error must
  // not start a row of its own.
  EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), 3);
  EXPECT_EQ(table.find('\x1b'), std::string::npos);
  EXPECT_NE(table.find("/bin/x\\x1b[2K\\rfs"), std::string::npos) << table;
  EXPECT_NE(table.find("error: line\\nbreak"), std::string::npos) << table;

  // The note holds the terminal sequence that sets a window title. It has to lose its escape
  // character like any other stored text.
  Json secrets = base::parseJSON(R"([{"name": "a", "note": "\u001b]0;pwned\u0007", "updated": "2025-01-01T00:00:00Z"}])");
  EXPECT_EQ(secretsTable(secrets).find('\x1b'), std::string::npos);
  // U+009B is a control character above the ASCII range, which some terminals take as the start of
  // a command just like ESC followed by "[". In UTF-8 it is two bytes, so escaping only bytes
  // below 0x20 would let it through.
  Json agents = base::parseJSON(R"([{"id": "1", "name": "a", "scopes": ["x\u009b2J"], "expires": "0001-01-01T00:00:00Z"}])");
  EXPECT_NE(agentsTable(agents, base::Time::now()).find("x\\u009b2J"), std::string::npos);
  // The zero character would end a C string early. It has to survive parsing as part of the name
  // and come out as visible text.
  Json events = base::parseJSON(R"([{"time": "2025-01-01T00:00:00Z", "kind": "tool", "tool": "t\u0000x", "outcome": "ok", "ms": 0}])");
  EXPECT_NE(activityTable(events).find("t\\x00x"), std::string::npos);
}

// The year 1 timestamp stands for no expiry and is shown as "never", not as a date long past. The
// current time is a parameter, so "expired" does not depend on the day the test runs. The last row
// moves from 21:15 UTC to 00:15 on the next day. Rows stay in the order of the reply: "bot" comes
// after "old".
TEST_F(MoscowTime, AgentsTableShowsNeverAndExpired) {
  Json agents = base::parseJSON(R"([
    {"id": "a1b2c3d4e5f6", "name": "ci", "token_hash": "", "scopes": ["github", "fs:read_file"],
     "created": "2025-01-01T00:00:00Z", "expires": "0001-01-01T00:00:00Z", "last_used": "0001-01-01T00:00:00Z"},
    {"id": "0123456789ab", "name": "old", "scopes": ["*"], "expires": "2025-05-01T09:30:00Z"},
    {"id": "ffffffffffff", "name": "bot", "scopes": ["proxy"], "expires": "2025-09-01T21:15:00.5Z"}
  ])");
  base::Time now = base::parseRFC3339("2025-06-01T00:00:00Z");
  EXPECT_EQ(agentsTable(agents, now),
            "NAME  ID            SCOPES               EXPIRES\n"
            "ci    a1b2c3d4e5f6  github,fs:read_file  never\n"
            "old   0123456789ab  *                    2025-05-01 12:30 (expired)\n"
            "bot   ffffffffffff  proxy                2025-09-02 00:15\n");
}

// The found counts are printed in key order, so EMAIL comes before PERSON although the reply has
// them the other way round, and null prints like an empty map. The round trip is judged here by
// comparing "restored" with the input. The time has two decimals; 1.005 gives 1.00 because the
// nearest double lies slightly below it.
TEST(MaskSummary, CountsTimeAndRoundTrip) {
  struct Case {
    std::string reply, input, want;
  };
  const Case cases[] = {
      {R"({"masked": "{{EMAIL_1}} {{PERSON_1}}", "found": {"PERSON": 2, "EMAIL": 1}, "ms": 0.4567,
           "restored": "a@b.c Ivan"})",
       "a@b.c Ivan", "found map[EMAIL:1 PERSON:2] in 0.46 ms; round trip ok: true\n"},
      {R"({"masked": "key {{SECRET_1}}", "found": {"SECRET": 1}, "ms": 12, "restored": "key {{SECRET_1}}"})",
       "key sk-abcdef", "found map[SECRET:1] in 12.00 ms; round trip ok: false\n"},
      {R"({"masked": "plain", "found": null, "ms": 0.001, "restored": "plain"})", "plain",
       "found map[] in 0.00 ms; round trip ok: true\n"},
      // The comparison is byte for byte: a lost trailing newline counts.
      {R"({"masked": "x", "found": {}, "ms": 1.005, "restored": "x"})", "x\n",
       "found map[] in 1.00 ms; round trip ok: false\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(maskSummary(base::parseJSON(c.reply), c.input), c.want) << c.reply;
}

// Flags may stand before or after the other arguments, with the value after "=" or as the next
// argument, and the last of a repeated flag wins. Scopes are split at commas, trimmed, and empty
// pieces dropped, so " , ,x," gives just "x". An explicit empty --scopes gives no scopes at all,
// not the "*" used when the flag is absent. The default lifetime is 2160 hours, or 90 days.
TEST(ParseScopesTTL, DefaultsAndFlags) {
  using std::chrono::hours;
  using std::chrono::minutes;
  using std::chrono::nanoseconds;
  struct Case {
    Args args;
    std::vector<std::string> scopes;
    nanoseconds ttl;
    Args rest;
  };
  const Case cases[] = {
      {{"bot"}, {"*"}, hours(2160), {"bot"}},
      {{"bot", "--ttl", "90m", "--scopes", "github, fs"}, {"github", "fs"}, minutes(90), {"bot"}},
      {{"--scopes= , ,x,", "n"}, {"x"}, hours(2160), {"n"}},
      {{"--scopes", "", "n"}, {}, hours(2160), {"n"}},
      {{"--ttl", "0", "n", "extra"}, {"*"}, nanoseconds(0), {"n", "extra"}},
      {{"--ttl=1h30m", "--ttl", "720h", "n"}, {"*"}, hours(720), {"n"}},
  };
  for (const auto& c : cases) {
    ScopesTTL p = parseScopesTTL(c.args);
    EXPECT_EQ(p.scopes, c.scopes);
    EXPECT_EQ(p.ttl, c.ttl);
    EXPECT_EQ(p.rest, c.rest);
  }
  EXPECT_EQ(errorOf([] { parseScopesTTL({"bot", "--ttl", "soon"}); }), "bad --ttl: time: invalid duration \"soon\"");
  // A plain number is refused because its unit is unclear; only "0", accepted above, can do
  // without one.
  EXPECT_EQ(errorOf([] { parseScopesTTL({"bot", "--ttl", "10"}); }), "bad --ttl: time: missing unit in duration \"10\"");
}

// The values are compared exactly, without a tolerance. Going through whole hours would turn 90
// minutes into 1 and 36 seconds into 0.
TEST(TTLHours, FractionsOfAnHour) {
  using namespace std::chrono;
  EXPECT_EQ(ttlHours(minutes(90)), 1.5);
  EXPECT_EQ(ttlHours(minutes(30)), 0.5);
  EXPECT_EQ(ttlHours(hours(2160)), 2160.0);
  EXPECT_EQ(ttlHours(nanoseconds(0)), 0.0);
  EXPECT_EQ(ttlHours(seconds(36)), 0.01);
}

class OAuthServer : public ::testing::Test {
 protected:
  // A PATH with an npx of its own, so the resolved command is known.
  void SetUp() override {
    testutil::writeFile(dir_.file("npx"), "#!/bin/sh\n");
    ::chmod(dir_.file("npx").c_str(), 0755);
  }
  testutil::TempDir dir_;
  // Has to stay below dir_: members are initialized in the order they are declared, and this one
  // reads the folder's path.
  ScopedEnv path_{"PATH", dir_.path()};
};

TEST_F(OAuthServer, RecordRunsMcpRemoteWithTheRedirectParts) {
  struct Case {
    std::string redirect, port, host, callbackPath;
  };
  const Case cases[] = {
      {"http://localhost:8976/oauth/callback", "8976", "localhost", "/oauth/callback"},
      {"http://127.0.0.1:3000", "3000", "127.0.0.1", "/"},
      {"HTTP://[::1]:9000/cb", "9000", "::1", "/cb"},
      {"http://localhost:3000/a%20b", "3000", "localhost", "/a%20b"},
  };
  for (const auto& c : cases) {
    vault::Server s = oauthServer("linear", "https://mcp.linear.app/mcp", c.redirect, "linear/oauth-client");
    EXPECT_EQ(s.Name, "linear");
    EXPECT_EQ(s.Kind, "stdio");
    EXPECT_EQ(s.Command, dir_.file("npx"));
    EXPECT_EQ(s.Args, (std::vector<std::string>{"-y", "mcp-remote", "https://mcp.linear.app/mcp", c.port, "--host",
                                                c.host, "--callback-path", c.callbackPath,
                                                "--static-oauth-client-info", "ref:linear/oauth-client"}))
        << c.redirect;
    EXPECT_TRUE(s.Enabled);
    EXPECT_EQ(s.Note, "OAuth through mcp-remote; redirect " + c.redirect);
    // The remote address is an argument of the command, so the record's own URL stays empty, as
    // the kind is stdio.
    EXPECT_TRUE(s.URL.empty());
    EXPECT_TRUE(s.Env.empty());
  }
}

TEST_F(OAuthServer, NpxNotFoundKeepsTheName) {
  // Hides the fixture's PATH for this test. The folder it names is not created, so the lookup
  // finds nothing and the bare command name is stored.
  ScopedEnv path("PATH", dir_.file("empty"));
  EXPECT_EQ(oauthServer("n", "https://x/mcp", "http://localhost:1/cb", "n/oauth-client").Command, "npx");
}

// A redirect needs plain http, a host and a numeric port, so leaving out the port is an error and
// not a silent 80. A query, a fragment, a user name, a space or a broken escape such as "%zz" or
// "%4" is refused too, as is an address without "//". All of them give the same message, which
// quotes the redirect as it was typed.
TEST_F(OAuthServer, RefusesRedirectsWithoutHttpHostAndPort) {
  const std::string bad[] = {
      "http://localhost/callback",       "https://localhost:3000/callback", "http://localhost:3000/callback?x=1",
      "http://localhost:3000/cb#frag",   "localhost:3000/callback",         "http://localhost:abc/cb",
      "http://localhost:/cb",            "http://:3000/cb",                 "",
      "http://localhost:3000/%zz",       "http:localhost:3000",             "http://localhost:3000/a b",
      "http://user@localhost:3000/cb",   "http://[::1]/cb",                 "http://[::g]:3000/cb",
      "http://local host:3000/cb",       "http://localhost:3000/%4",
  };
  for (const auto& r : bad) {
    EXPECT_EQ(errorOf([&] { oauthServer("n", "https://x/mcp", r, "n/oauth-client"); }),
              "--oauth-redirect must look like http://localhost:PORT/callback, got " + base::quote(r))
        << r;
  }
  EXPECT_EQ(errorOf([] { oauthServer("n", "https://x/mcp", "http://localhost/callback", "s"); }),
            "--oauth-redirect must look like http://localhost:PORT/callback, got \"http://localhost/callback\"");
}

}  // namespace
}  // namespace kelvo::cli

namespace kelvo::cli {
namespace {

// The reply has the newest event first and the table turns it round, so the latest line ends up
// nearest the prompt. The target is "server.tool" when a server is named and the tool alone
// otherwise. Milliseconds get one decimal: 812.25 lies exactly between two values and goes to the
// even digit, 812.2. The masked counts are printed in key order and followed by a space, which the
// comparison includes.
TEST_F(MoscowTime, ActivityNewestLastWithTargetsAndDetails) {
  base::Json events = base::parseJSON(R"([
    {"time":"2025-03-07T11:05:12Z","kind":"proxy","agent":"claude","tool":"/v1/messages","outcome":"ok","ms":812.25,
     "masked":{"PHONE":1,"EMAIL":2},"model":"claude-sonnet"},
    {"time":"2025-03-07T11:05:10Z","kind":"tool","agent":"codex","server":"github","tool":"create_issue",
     "outcome":"error","error":"upstream failed","ms":1.5},
    {"time":"2025-03-07T11:05:09Z","kind":"system","tool":"start","outcome":"ok","ms":0}
  ])");
  EXPECT_EQ(activityTable(events),
            "TIME      KIND    AGENT   TARGET               OUTCOME  MS     DETAIL\n"
            "14:05:09  system          start                ok       0.0    \n"
            "14:05:10  tool    codex   github.create_issue  error    1.5    upstream failed\n"
            "14:05:12  proxy   claude  /v1/messages         ok       812.2  "
            "claude-sonnet masked {\"EMAIL\":2,\"PHONE\":1} \n");
  EXPECT_EQ(activityTable(base::Json(nullptr)), "TIME  KIND  AGENT  TARGET  OUTCOME  MS  DETAIL\n");
}

// The given time is 11:06:05.4 UTC, 65.4 seconds after the call was made, and the age is shown in
// whole seconds as 1m5s. The arguments arrive as a string that already holds JSON, so they are
// printed without quoting them again. With nothing pending, one sentence replaces both the list
// and the command hint.
TEST(ApprovalsList, PendingCallsWithAgeAndHint) {
  base::Json pending = base::parseJSON(R"([
    {"id":"0123456789ab","agent":"claude","server":"github","tool":"create_issue","args":"{\"title\":\"x\"}",
     "created":"2025-03-07T11:05:00Z"}
  ])");
  EXPECT_EQ(approvalsList(pending, base::Time::fromUnix(1741345565, 400'000'000)),
            "0123456789ab  claude → github.create_issue  (1m5s ago)\n"
            "  {\"title\":\"x\"}\n"
            "\n"
            "kelvo approvals allow|deny ID\n");
  EXPECT_EQ(approvalsList(base::Json::array(), base::Time::now()), "No calls waiting.\n");
}

}  // namespace
}  // namespace kelvo::cli
