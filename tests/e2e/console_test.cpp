// The web console against the real daemon: signing in with the token and
// with a one-time link, the session cookie on the admin API and what it
// needs for changes, the headers of every answer, and `kelvo ui`.
#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <sys/stat.h>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "e2e/kelvo_process.h"
#include "net/http_client.h"
#include "testutil/testutil.h"

namespace kelvo::e2e {
namespace {

using namespace std::chrono_literals;
using base::Json;
using Headers = std::map<std::string, std::string>;

// Runs a real daemon for each test on a free loopback port, with its state in a temporary folder,
// and talks HTTP to it both as a browser and as an admin client. Requests made here go through
// send(), which adds no proof of its own; asAdmin() adds the bearer token and login() the headers
// of a proper sign-in. signIn() turns a login into a Session, whose cookie and anti-forgery token
// the tests then send together, apart or mixed up to pin down what each route demands. stop() and
// start() can also be called inside a test to restart the daemon on the same state and address.
const std::string kExpired = "This login link has expired or was already used. Run kelvo ui again.";

class Console : public ::testing::Test {
 protected:
  // The home folder is new, so the admin token can be read only after start() has waited for a
  // healthy daemon.
  void SetUp() override {
    start();
    admin = base::readFile(home.file("state/admin.token"));
  }

  void TearDown() override { stop(); }

  // Uses the same env and addr each time, so after a restart the state folder, origin and admin
  // token held by the fixture still apply.
  void start() {
    daemon = std::make_unique<Daemon>(env, home.file("daemon.err"));
    ASSERT_TRUE(daemon->waitHealthy(addr)) << daemon->stderrText();
  }

  // Does nothing when no daemon is held. The running() check comes before the signal so that a
  // crash during the test is reported as one, and not as an odd exit code. The final reset lets
  // start() make a new daemon.
  void stop() {
    if (!daemon) return;
    ASSERT_TRUE(daemon->running()) << "the daemon died: " << daemon->stderrText();
    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->wait(15s), 0) << daemon->stderrText();
    daemon.reset();
  }

  // Sends just the headers it is given, so a test that leaves out Origin, the cookie or the bearer
  // token really tests their absence.
  net::ClientResponse send(const std::string& method, const std::string& path, const std::string& body = "",
                           const Headers& headers = {}) {
    net::ClientRequest req;
    req.method = method;
    req.url = "http://" + addr + path;
    req.body = body;
    for (const auto& [k, v] : headers) req.headers.set(k, v);
    return http.send(req, base::Context::background());
  }

  net::ClientResponse asAdmin(const std::string& method, const std::string& path, const std::string& body = "") {
    return send(method, path, body, {{"Authorization", "Bearer " + admin}});
  }

  // emplace keeps an entry that is already there, so a caller's own Origin or Content-Type wins
  // over these defaults. The map is taken by value, which leaves the caller's copy unchanged.
  net::ClientResponse login(const std::string& token, Headers headers = {}) {
    headers.emplace("Origin", origin);
    headers.emplace("Content-Type", "application/json");
    return send("POST", "/ui/login", base::encodeJSON(Json{{"token", token}}), headers);
  }

  // A session: its cookie header and its anti-forgery token.
  struct Session {
    std::string cookie;
    std::string csrf;
    // What the page sends with every read.
    Headers reads() const { return {{"Cookie", cookie}, {"X-Kelvo-CSRF", csrf}}; }
  };
  Session signIn() {
    auto r = login(admin);
    // An EXPECT, since GoogleTest's ASSERT macros return without a value and cannot be used in a
    // function that returns one.
    EXPECT_EQ(r.status, 200) << r.body;
    return {cookieOf(r), base::parseJSON(r.body)["csrf"].get<std::string>()};
  }

  // The Cookie header a browser would send back for a Set-Cookie.
  static std::string cookieOf(const net::ClientResponse& r) {
    const std::string set = r.headers.get("Set-Cookie");
    // Cuts off the attributes: "kelvo_session=ab; Path=/" becomes "kelvo_session=ab". Without a
    // semicolon find gives npos and the whole value stays.
    return set.substr(0, set.find(';'));
  }

  // Asks with the bearer token, so the answer does not depend on the session a test is probing.
  std::vector<std::string> secretNames() {
    std::vector<std::string> names;
    for (const auto& s : base::parseJSON(asAdmin("GET", "/api/secrets").body)) names.push_back(s["name"]);
    return names;
  }

  std::string loginLink() {
    auto r = asAdmin("POST", "/api/ui/login-link");
    EXPECT_EQ(r.status, 200) << r.body;
    return base::parseJSON(r.body)["url"];
  }

  // The order of these members matters: origin and port are built from addr, and env from home and
  // addr, so each must come after what it reads. daemon comes after home, so it is destroyed
  // before the folder it works in.
  testutil::TempDir home;
  std::string addr = "127.0.0.1:" + std::to_string(freePort());
  std::string origin = "http://" + addr;
  std::string port = addr.substr(addr.rfind(':') + 1);
  std::vector<std::string> env = kelvoEnv(home.path(), home.file("vault.key"), {{"KELVO_LISTEN", addr}});
  std::unique_ptr<Daemon> daemon;
  std::string admin;
  net::HttpClient http{20s};
};

TEST_F(Console, SigningInSetsAStrictCookieThatReadsTheAdminAPI) {
  // Stored first so that the list read later has an entry, and a value whose absence from the
  // answer can be checked.
  ASSERT_EQ(asAdmin("PUT", "/api/secrets/github", R"({"value":"ghp_value_1234567"})").status, 200);
  auto r = login(admin);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers.get("Content-Type"), "application/json");
  const std::string csrf = base::parseJSON(r.body)["csrf"];
  EXPECT_TRUE(std::regex_match(csrf, std::regex("[0-9a-f]{64}"))) << r.body;
  // Counts the values, because a single get would not show a second cookie.
  ASSERT_EQ(r.headers.values("Set-Cookie").size(), 1u);
  const std::string set = r.headers.get("Set-Cookie");
  EXPECT_TRUE(std::regex_match(set, std::regex("kelvo_session=[0-9a-f]{64}; Path=/; HttpOnly; SameSite=Strict"))) << set;
  const std::string cookie = cookieOf(r);

  const Headers both = {{"Cookie", cookie}, {"X-Kelvo-CSRF", csrf}};
  r = send("GET", "/api/secrets", "", both);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(base::parseJSON(r.body)[0]["name"], "github");
  EXPECT_EQ(r.body.find("ghp_value"), std::string::npos);
  r = send("GET", "/ui/session", "", both);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{}\n");

  // Browsers send the cookie to every server on this host: on its own it
  // reads nothing, and does not tell the anti-forgery token.
  r = send("GET", "/api/secrets", "", {{"Cookie", cookie}});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(base::parseJSON(r.body), (Json{{"error", "missing or wrong anti-forgery token"}}));
  r = send("GET", "/ui/session", "", {{"Cookie", cookie}});
  // The session route answers 401 here, just as it does with no cookie at all, while the admin API
  // tells the two cases apart with 403 and 401.
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body.find(csrf), std::string::npos);

  // Without the cookie, or with a made-up one, nothing.
  for (const std::string& c : {std::string(), "kelvo_session=" + std::string(64, 'a'), "kelvo_session=" + csrf}) {
    // The three cookies are an empty one, a well-formed but unknown ID, and the anti-forgery token
    // in place of the session ID, which shows that one cannot stand in for the other.
    r = send("GET", "/api/secrets", "", {{"Cookie", c}});
    EXPECT_EQ(r.status, 401) << c;
    EXPECT_EQ(base::parseJSON(r.body), (Json{{"error", "admin token required"}}));
    r = send("GET", "/ui/session", "", {{"Cookie", c}});
    EXPECT_EQ(r.status, 401) << c;
    EXPECT_EQ(base::parseJSON(r.body), (Json{{"error", "login required"}}));
  }
}

TEST_F(Console, SigningInWantsOurOriginJSONAndTheToken) {
  const std::string body = base::encodeJSON(Json{{"token", admin}});
  struct Case {
    Headers headers;
    std::string body;
    int status;
  };
  // The rows go through origin (403), content type (415), JSON shape (400), token (401) and size
  // (413). The first three carry the right token, so the origin alone is what refuses them. The
  // 20000-character token sits in well-formed JSON, so its 413 comes from the length. The last row
  // shows that a charset parameter is accepted.
  const Case cases[] = {
      {{{"Content-Type", "application/json"}}, body, 403},
      {{{"Content-Type", "application/json"}, {"Origin", "http://127.0.0.1:1"}}, body, 403},
      {{{"Content-Type", "application/json"}, {"Origin", "null"}}, body, 403},
      {{{"Content-Type", "text/plain"}, {"Origin", origin}}, body, 415},
      {{{"Content-Type", "application/x-www-form-urlencoded"}, {"Origin", origin}}, "token=" + admin, 415},
      {{{"Content-Type", "application/json"}, {"Origin", origin}}, R"({"token":42})", 400},
      {{{"Content-Type", "application/json"}, {"Origin", origin}}, "{", 400},
      {{{"Content-Type", "application/json"}, {"Origin", origin}}, base::encodeJSON(Json{{"token", admin + "x"}}), 401},
      {{{"Content-Type", "application/json"}, {"Origin", origin}}, R"({"token":")" + std::string(20000, 'x') + "\"}", 413},
      {{{"Content-Type", "application/json; charset=utf-8"}, {"Origin", origin}}, body, 200},
  };
  for (const auto& c : cases) {
    auto r = send("POST", "/ui/login", c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << base::encodeJSON(Json(c.headers)) << " " << r.body;
    // Compares in both directions: a success must set the cookie and a refusal must not.
    EXPECT_EQ(r.headers.has("Set-Cookie"), c.status == 200) << r.body;
  }
  auto r = login("kela_guess");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(base::parseJSON(r.body), (Json{{"error", "wrong admin token"}}));
}

TEST_F(Console, ChangesWithTheCookieNeedTheTokenAndOurOrigin) {
  const Session s = signIn();
  const std::string value = R"({"value":"sk-console-value-123"})";
  struct Case {
    Headers headers;
    int status;
    std::string error;
  };
  const std::string noToken = "missing or wrong anti-forgery token";
  const std::string noOrigin = "missing or wrong Origin header";
  // An empty error means that only the status is compared. The third row offers the session ID as
  // the anti-forgery token, and the fifth an origin on the same host with another port. The last
  // has no cookie, so it is a 401 and not a 403.
  const Case cases[] = {
      {{{"Cookie", s.cookie}, {"Origin", origin}}, 403, noToken},
      {{{"Cookie", s.cookie}, {"Origin", origin}, {"X-Kelvo-CSRF", std::string(64, '0')}}, 403, noToken},
      {{{"Cookie", s.cookie}, {"Origin", origin}, {"X-Kelvo-CSRF", s.cookie.substr(s.cookie.find('=') + 1)}}, 403, noToken},
      {{{"Cookie", s.cookie}, {"X-Kelvo-CSRF", s.csrf}}, 403, noOrigin},
      {{{"Cookie", s.cookie}, {"X-Kelvo-CSRF", s.csrf}, {"Origin", "http://127.0.0.1:" + std::to_string(freePort())}}, 403, ""},
      {{{"X-Kelvo-CSRF", s.csrf}, {"Origin", origin}}, 401, "admin token required"},
  };
  for (const auto& c : cases) {
    auto r = send("PUT", "/api/secrets/x", value, c.headers);
    EXPECT_EQ(r.status, c.status) << base::encodeJSON(Json(c.headers)) << " " << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(base::parseJSON(r.body), (Json{{"error", c.error}})) << r.body;
    }
    // No secret named github was stored in this test, so the refusal has to be the same whether or
    // not the target exists.
    r = send("DELETE", "/api/secrets/github", "", c.headers);
    EXPECT_EQ(r.status, c.status);
  }
  // One check after all the rows: had any refused PUT gone through, x would be listed here.
  EXPECT_TRUE(secretNames().empty()) << "a refused request changed something";

  // The same PUT and DELETE now succeed with all three proofs together, so the refusals above were
  // due to the headers and not to the path or the body.
  const Headers both = {{"Cookie", s.cookie}, {"X-Kelvo-CSRF", s.csrf}, {"Origin", origin}};
  auto r = send("PUT", "/api/secrets/x", value, both);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(secretNames(), std::vector<std::string>{"x"});
  r = send("DELETE", "/api/secrets/x", "", both);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(secretNames().empty());
  // The bearer token needs neither.
  EXPECT_EQ(asAdmin("PUT", "/api/secrets/y", value).status, 200);
}

TEST_F(Console, SigningOutForgetsTheSession) {
  const Session s = signIn();
  const Session other = signIn();
  // Without its proofs the session stays.
  for (const Headers& h : {Headers{{"Cookie", s.cookie}, {"Origin", origin}},
                           Headers{{"Cookie", s.cookie}, {"X-Kelvo-CSRF", other.csrf}, {"Origin", origin}},
                           Headers{{"Cookie", s.cookie}, {"X-Kelvo-CSRF", s.csrf}}}) {
    // The second set pairs this cookie with the other session's token: a valid token counts only
    // for the session it was issued to.
    auto r = send("POST", "/ui/logout", "", h);
    EXPECT_EQ(r.status, 403) << base::encodeJSON(Json(h));
    EXPECT_FALSE(r.headers.has("Set-Cookie"));
  }
  // Shows that the session outlived the refused attempts. Without this, the 401 after the real
  // sign-out could have had another cause.
  ASSERT_EQ(send("GET", "/api/secrets", "", s.reads()).status, 200);

  auto r = send("POST", "/ui/logout", "", {{"Cookie", s.cookie}, {"X-Kelvo-CSRF", s.csrf}, {"Origin", origin}});
  EXPECT_EQ(r.status, 204) << r.body;
  const std::string cleared = r.headers.get("Set-Cookie");
  EXPECT_EQ(cleared.rfind("kelvo_session=;", 0), 0u) << cleared;
  EXPECT_NE(cleared.find("Max-Age=0"), std::string::npos) << cleared;
  // Sends the old cookie again, as a client that ignored the clearing header would: the daemon
  // itself must have dropped the session.
  EXPECT_EQ(send("GET", "/api/secrets", "", s.reads()).status, 401);
  EXPECT_EQ(send("GET", "/ui/session", "", s.reads()).status, 401);
  // The session is gone, so the same request with all its proofs now gets 401, not the 403 given
  // for missing proofs.
  r = send("POST", "/ui/logout", "", {{"Cookie", s.cookie}, {"X-Kelvo-CSRF", s.csrf}, {"Origin", origin}});
  EXPECT_EQ(r.status, 401);
  // Other sessions go on.
  EXPECT_EQ(send("GET", "/api/secrets", "", other.reads()).status, 200);
}

TEST_F(Console, ALoginLinkWorksOnce) {
  // Making a link needs the admin token.
  EXPECT_EQ(send("POST", "/api/ui/login-link").status, 401);
  const std::string url = loginLink();
  const std::string prefix = origin + "/ui/login?code=";
  ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
  EXPECT_TRUE(std::regex_match(url.substr(prefix.size()), std::regex("[0-9a-f]{64}"))) << url;
  EXPECT_EQ(url.find(admin), std::string::npos);
  // Dropping the origin leaves "/ui/login?code=...", the form that send() takes.
  const std::string path = url.substr(origin.size());

  // A link checker's HEAD does not spend it.
  EXPECT_EQ(send("HEAD", path).status, 405);
  auto r = send("GET", path);
  EXPECT_EQ(r.status, 303);
  // The page's anti-forgery token rides in the fragment, which no request carries.
  const std::string location = r.headers.get("Location");
  ASSERT_TRUE(std::regex_match(location, std::regex("/ui/#csrf=[0-9a-f]{64}"))) << location;
  EXPECT_TRUE(std::regex_match(r.headers.get("Set-Cookie"),
                               std::regex("kelvo_session=[0-9a-f]{64}; Path=/; HttpOnly; SameSite=Strict")));
  // The first equals sign in "/ui/#csrf=ab" is the one after csrf, so the rest is the token
  // itself.
  const Session s{cookieOf(r), location.substr(location.find('=') + 1)};
  EXPECT_EQ(send("GET", "/ui/session", "", s.reads()).status, 200);
  EXPECT_EQ(send("GET", "/api/status", "", s.reads()).status, 200);
  EXPECT_EQ(send("GET", "/api/status", "", {{"Cookie", s.cookie}}).status, 403);

  // Made before the bad attempts below, so that its success at the end shows they neither used it
  // up nor blocked it.
  const std::string other = loginLink().substr(origin.size());
  for (const std::string& spent : {path, path.substr(0, path.size() - 1) + "x", std::string("/ui/login"),
                                   "/ui/login?code=" + admin}) {
    // Tries the used link, the same link with its last digit turned into an x, which is not a hex
    // digit and so matches no real code, a link with no code, and the admin token as the code. All
    // four get the same page, so the answer does not tell why.
    r = send("GET", spent);
    EXPECT_EQ(r.status, 403) << spent;
    EXPECT_EQ(r.headers.get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(r.body.find(kExpired), std::string::npos) << r.body;
    EXPECT_FALSE(r.headers.has("Set-Cookie"));
  }
  // Each link is its own.
  EXPECT_EQ(send("GET", other).status, 303);
}

TEST_F(Console, ForeignHostsAreRefusedOnEveryRoute) {
  const std::string link = loginLink().substr(origin.size());
  const Session s = signIn();
  for (const std::string& host : {std::string("evil.example"), "evil.example:" + port}) {
    for (const std::string& path : {std::string("/ui/"), std::string("/ui"), std::string("/ui/app.js"), link,
                                    std::string("/ui/session"), std::string("/api/status")}) {
      // The request carries a valid bearer token, so the foreign Host is the reason for the 403.
      // The unused login link is among the paths, and the check after the loop needs it to be
      // still unspent.
      auto r = send("GET", path, "",
                    {{"Host", host}, {"Cookie", s.cookie}, {"Authorization", "Bearer " + admin}});
      EXPECT_EQ(r.status, 403) << host << " " << path;
    }
    // Here login() fills in the right Origin and the token is right too, which again leaves only
    // Host to refuse.
    auto r = login(admin, {{"Host", host}});
    EXPECT_EQ(r.status, 403) << host;
    EXPECT_FALSE(r.headers.has("Set-Cookie"));
  }
  // Refused before anything happened: the link still works.
  EXPECT_EQ(send("GET", link).status, 303);
}

TEST_F(Console, EveryAnswerCarriesItsHeaders) {
  const Headers console = {
      {"Content-Security-Policy",
       "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
       "form-action 'self'; frame-ancestors 'none'; base-uri 'none'"},
      {"X-Frame-Options", "DENY"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"Cache-Control", "no-store"},
  };
  // The page's source files, reached from the fixtures folder, so the served bytes are compared
  // with the source tree.
  const std::string ui = std::string(KELVO_FIXTURES) + "/../../src/server/ui/";
  struct Case {
    std::string method, path;
    Headers headers;
    int status;
    std::string type;
    std::string file;  // the body is this file of the page
  };
  // An empty type or file means that it is not checked for that row. The page answers only at
  // "/ui/": its file name gives 404, and the path without the slash redirects.
  const Case cases[] = {
      {"GET", "/ui/", {}, 200, "text/html; charset=utf-8", "index.html"},
      {"GET", "/ui/app.js", {}, 200, "text/javascript; charset=utf-8", "app.js"},
      {"GET", "/ui/app.css", {}, 200, "text/css; charset=utf-8", "app.css"},
      {"GET", "/ui", {}, 308, "", ""},
      {"GET", "/ui/index.html", {}, 404, "", ""},
      {"GET", "/ui/app.js/x", {}, 404, "", ""},
      {"GET", "/ui/nothing", {}, 404, "", ""},
      {"POST", "/ui/app.js", {{"Origin", origin}}, 404, "", ""},
      {"GET", "/ui/session", {}, 401, "application/json", ""},
      {"GET", "/ui/login?code=0", {}, 403, "text/html; charset=utf-8", ""},
      {"POST", "/ui/login", {}, 403, "", ""},
      {"GET", "/ui/", {{"Origin", "http://evil.example"}}, 403, "", ""},
      {"GET", "/ui/", {{"Host", "evil.example"}}, 403, "", ""},
  };
  for (const auto& c : cases) {
    auto r = send(c.method, c.path, "", c.headers);
    const std::string what = c.method + " " + c.path + " " + base::encodeJSON(Json(c.headers));
    EXPECT_EQ(r.status, c.status) << what;
    if (!c.type.empty()) {
      EXPECT_EQ(r.headers.get("Content-Type"), c.type) << what;
    }
    if (!c.file.empty()) {
      EXPECT_EQ(r.body, base::readFile(ui + c.file)) << what;
    }
    for (const auto& [name, value] : console) {
      // Compares the full list of values, so a header sent twice fails as well as a missing or
      // different one.
      EXPECT_EQ(r.headers.values(name), std::vector<std::string>{value}) << what << " " << name;
    }
    EXPECT_FALSE(r.headers.has("Access-Control-Allow-Origin")) << what;
  }
  auto r = send("GET", "/ui");
  EXPECT_EQ(r.headers.get("Location"), "/ui/");
  r = send("HEAD", "/ui/app.js");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.get("Content-Type"), "text/javascript; charset=utf-8");

  const Session s = signIn();
  // Covers refusals, an unknown route and a wrong method as well as successes. The loop checks
  // only the status, the two headers the API shares with the console, and that no cross-origin
  // header is sent, so type and file stay empty.
  const Case api[] = {
      {"GET", "/api/status", {{"Authorization", "Bearer " + admin}}, 200, "", ""},
      {"GET", "/api/secrets", s.reads(), 200, "", ""},
      {"GET", "/api/secrets", {{"Cookie", s.cookie}}, 403, "", ""},
      {"GET", "/api/status", {}, 401, "", ""},
      {"GET", "/api/nowhere", {{"Authorization", "Bearer " + admin}}, 404, "", ""},
      {"POST", "/api/status", {{"Authorization", "Bearer " + admin}}, 405, "", ""},
      {"PUT", "/api/secrets/x", {{"Cookie", s.cookie}, {"Origin", origin}}, 403, "", ""},
      {"GET", "/api/status", {{"Host", "evil.example"}, {"Authorization", "Bearer " + admin}}, 403, "", ""},
  };
  for (const auto& c : api) {
    r = send(c.method, c.path, "", c.headers);
    const std::string what = c.method + " " + c.path + " " + base::encodeJSON(Json(c.headers));
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_EQ(r.headers.get("Cache-Control"), "no-store") << what;
    EXPECT_EQ(r.headers.get("X-Content-Type-Options"), "nosniff") << what;
    EXPECT_FALSE(r.headers.has("Access-Control-Allow-Origin")) << what;
  }
}

TEST_F(Console, ARestartForgetsEverySession) {
  const Session s = signIn();
  // The link is left unused before the restart, so its 403 afterwards cannot come from having been
  // spent.
  const std::string link = loginLink().substr(origin.size());
  ASSERT_EQ(send("GET", "/api/secrets", "", s.reads()).status, 200);
  stop();
  start();
  EXPECT_EQ(send("GET", "/api/secrets", "", s.reads()).status, 401);
  EXPECT_EQ(send("GET", "/ui/session", "", s.reads()).status, 401);
  EXPECT_EQ(send("GET", link).status, 403);
  // Signs in with the token read in SetUp: the admin token survives the restart on disk, although
  // sessions and links do not.
  EXPECT_EQ(send("GET", "/api/secrets", "", signIn().reads()).status, 200);
}

TEST_F(Console, KelvoUiPrintsALinkAndHandsItToTheOpener) {
  const std::string record = home.file("opened");
  const std::string opener = home.file("opener");
  // The script writes to a .tmp file and then renames it, so the wait below cannot see a
  // half-written record. "$*" joins all arguments with spaces, so the comparison with url also
  // shows that the link was the only argument.
  testutil::writeFile(opener, "#!/bin/sh\nprintf '%s' \"$*\" > " + record + ".tmp && mv " + record + ".tmp " + record + "\n");
  // Without the execute bit the script could not be started as a program.
  ASSERT_EQ(::chmod(opener.c_str(), 0755), 0);
  std::vector<std::string> withOpener = env;
  withOpener.push_back("KELVO_OPENER=" + opener);

  auto r = runKelvo({"ui"}, withOpener);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.out, m,
                               std::regex("Kelvorin console: (http://[^\n]+)/ui/\n"
                                          "Login link \\(valid once, for 60 seconds\\): (http://[^\n]+)\n")))
      << r.out;
  EXPECT_EQ(m[1].str(), origin);
  // Copied into a string of its own, because m holds iterators into r.out, and r is assigned again
  // further down.
  const std::string url = m[2].str();
  ASSERT_EQ(url.rfind(origin + "/ui/login?code=", 0), 0u) << url;
  // Waits for the record, as the opener may still be at work when kelvo ui returns.
  ASSERT_TRUE(testutil::waitFor([&] { return base::tryReadFile(record).has_value(); }, 30s));
  EXPECT_EQ(base::readFile(record), url);
  // The opener only recorded the link, so the first GET still finds it unused and the second finds
  // it spent.
  EXPECT_EQ(send("GET", url.substr(origin.size())).status, 303);
  EXPECT_EQ(send("GET", url.substr(origin.size())).status, 403);

  // An opener that is missing or fails changes nothing: the link is printed.
  for (const std::string& bad : {home.file("no-such-opener"), std::string("false")}) {
    std::vector<std::string> e = env;
    // Covers an opener that cannot be started and one that starts but exits with a failure, as the
    // standard false command does.
    e.push_back("KELVO_OPENER=" + bad);
    r = runKelvo({"ui"}, e);
    EXPECT_EQ(r.exitCode, 0) << bad << ": " << r.err;
    EXPECT_TRUE(std::regex_search(r.out, m, std::regex("for 60 seconds\\): http://[^\n]+/ui/login\\?code=([0-9a-f]{64})\n$")))
        << r.out;
    // Follows the printed link to show that it is a working one even though the opener did not do
    // its part.
    EXPECT_EQ(send("GET", "/ui/login?code=" + m[1].str()).status, 303) << bad;
  }
  // An extra argument is an error even with a working opener configured: usage goes to standard
  // error and the exit code is 1.
  r = runKelvo({"ui", "now"}, withOpener);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "kelvo: usage: kelvo ui\n");
}

}  // namespace
}  // namespace kelvo::e2e
