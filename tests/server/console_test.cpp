/*
 * Checks how the browser console signs in and how its requests are admitted to the admin API. The
 * admin token or a one-time login code opens a session, which has an id, carried in a cookie, and
 * a separate anti-forgery token, sent in a header. adminAccess takes either the admin token or a
 * live session with its proofs, looking the session up in the same store that sign-in filled. The
 * store reads the time through a function, so expiry and rate limits are tested on a clock that
 * moves only when a test moves it. The cookie and content-type parsers and the built-in page files
 * are checked on their own.
 */
#include "server/console.h"

#include <gtest/gtest.h>
#include <regex>

#include "base/files.h"
#include "server/admin.h"

namespace kelvo::server {
namespace {

using namespace std::chrono_literals;

// Five characters of prefix and 48 digits make 53. The wrong tokens further down are cut from or
// matched to this length.
const std::string kAdmin = "kela_" + std::string(48, '7');

// The store on a clock the test moves by hand.
struct Sessions {
  ConsoleSessions::Time now{};
  // The lambda captures this and reads now at every call, so moving the clock takes effect at
  // once. A copied or moved Sessions would still read the clock of the object it came from.
  ConsoleSessions store{[this] { return now; }};

  // EXPECT_EQ does not stop the test, so after a failed sign-in the caller gets whatever session
  // came with the result.
  ConsoleSession signIn() {
    auto [result, s] = store.SignIn(kAdmin, kAdmin);
    EXPECT_EQ(result, ConsoleSessions::Login::Ok);
    return s;
  }
  // Find counts as a use and restarts the twelve hours, so asking whether a session is live also
  // prolongs it. Tests that depend on idle time have to count these calls.
  bool live(const ConsoleSession& s) {
    auto found = store.Find(s.id);
    return found && found->csrf == s.csrf;
  }
};

TEST(ConsoleSessions, SignInMakesRandomIdsAndTokens) {
  Sessions t;
  const std::regex hex64("[0-9a-f]{64}");
  const ConsoleSession a = t.signIn();
  const ConsoleSession b = t.signIn();
  for (const auto& s : {a, b}) {
    EXPECT_TRUE(std::regex_match(s.id, hex64)) << s.id;
    EXPECT_TRUE(std::regex_match(s.csrf, hex64)) << s.csrf;
  }
  EXPECT_NE(a.id, b.id);
  EXPECT_NE(a.csrf, b.csrf);
  EXPECT_NE(a.id, a.csrf);
  EXPECT_TRUE(t.live(a));
  EXPECT_TRUE(t.live(b));
  EXPECT_FALSE(t.store.Find(a.csrf));  // the anti-forgery token opens nothing
  EXPECT_FALSE(t.store.Find(""));
  EXPECT_FALSE(t.store.Find(a.id.substr(0, 63)));

  t.store.End(a.id);
  EXPECT_FALSE(t.live(a));
  EXPECT_TRUE(t.live(b));
}

TEST(ConsoleSessions, EndAfterTwelveHoursUnused) {
  struct Step {
    std::chrono::seconds after;  // since the previous step
    bool live;
  };
  // Each use starts the twelve hours again.
  const Step steps[] = {
      {11h, true}, {11h + 59min + 59s, true}, {1h, true}, {12h, false}, {0s, false},
  };
  Sessions t;
  const ConsoleSession s = t.signIn();
  for (const auto& step : steps) {
    t.now += step.after;
    EXPECT_EQ(t.live(s), step.live) << "after " << step.after.count() << " s";
  }
  // A session that was never used again ends as well.
  const ConsoleSession other = t.signIn();
  t.now += 12h;
  EXPECT_FALSE(t.live(other));
}

TEST(ConsoleSessions, LoginCodesOpenOneSessionWithinAMinute) {
  struct Case {
    std::chrono::seconds age;
    bool opens;
  };
  // A code is good for less than sixty seconds: 59 s opens a session, 60 s does not. Each case has
  // its own store, so no code or session carries over.
  const Case cases[] = {{0s, true}, {59s, true}, {60s, false}, {61s, false}, {1h, false}};
  for (const auto& c : cases) {
    Sessions t;
    const std::string code = t.store.IssueCode();
    EXPECT_TRUE(std::regex_match(code, std::regex("[0-9a-f]{64}"))) << code;
    t.now += c.age;
    const auto s = t.store.Redeem(code);
    ASSERT_EQ(s.has_value(), c.opens) << c.age.count() << " s";
    if (s) {
      EXPECT_TRUE(t.live(*s));
    }
    // Used (or spent) once, never again, even at once.
    EXPECT_FALSE(t.store.Redeem(code)) << c.age.count() << " s";
  }
}

TEST(ConsoleSessions, OnlyIssuedCodesOpenSessionsAndTheOldestGiveWay) {
  Sessions t;
  EXPECT_FALSE(t.store.Redeem(""));
  EXPECT_FALSE(t.store.Redeem(std::string(64, '0')));
  std::vector<std::string> codes;
  // The loop runs to kMaxCodes inclusive and so issues one code too many, which pushes out
  // codes[0]. The clock stands still meanwhile, so the oldest code has to be told by order of
  // issue, not by time.
  for (std::size_t i = 0; i <= ConsoleSessions::kMaxCodes; ++i) codes.push_back(t.store.IssueCode());
  const std::string signedIn = t.signIn().id;
  EXPECT_FALSE(t.store.Redeem(signedIn));  // a session id is no code
  EXPECT_FALSE(t.store.Redeem(codes[0])) << "the oldest code was dropped";
  // A shortened code fails without spending the real one, which the loop below still redeems.
  EXPECT_FALSE(t.store.Redeem(codes[1].substr(1)));
  for (std::size_t i = 1; i < codes.size(); ++i) EXPECT_TRUE(t.store.Redeem(codes[i])) << i;
}

TEST(ConsoleSessions, WrongTokensAreLimitedToFiveAMinute) {
  struct Step {
    std::chrono::seconds at;
    bool right;
    ConsoleSessions::Login result;
  };
  using L = ConsoleSessions::Login;
  // Times are counted from the start, not from the previous step. At 60s the wrong attempts from
  // 10s to 40s still count, which is four, so the right token passes. The one at 61s makes five
  // again and 62s is refused; by 70s the one from 10s has lapsed. Had the refused attempt at 59s
  // counted, 60s would have been refused too.
  const Step steps[] = {
      {0s, false, L::Wrong},    {10s, false, L::Wrong},   {20s, false, L::Wrong},
      {30s, false, L::Wrong},   {40s, false, L::Wrong},
      {45s, true, L::TooMany},  // even the right token, or guessing would go on
      {59s, false, L::TooMany},  // refused attempts do not count
      {60s, true, L::Ok},       // the one from 0s is a minute old
      {61s, false, L::Wrong},   {62s, true, L::TooMany},
      {70s, true, L::Ok},       {125s, true, L::Ok},
  };
  Sessions t;
  const auto start = t.now;
  for (const auto& step : steps) {
    t.now = start + step.at;
    // The wrong token has the right length and differs only in its last character.
    auto [result, s] = t.store.SignIn(step.right ? kAdmin : kAdmin.substr(0, 52) + "8", kAdmin);
    EXPECT_EQ(result, step.result) << "at " << step.at.count() << " s";
    EXPECT_EQ(s.id.empty(), result != L::Ok);
  }
}

TEST(ConsoleSessions, WrongTokensOfEveryShapeAreWrong) {
  // The last entry has the right length but lacks the prefix. Each token gets a new store, so the
  // limit on wrong attempts plays no part.
  for (const std::string& given : {std::string(), kAdmin.substr(1), kAdmin + "7", std::string(53, '7')}) {
    Sessions t;
    EXPECT_EQ(t.store.SignIn(given, kAdmin).first, ConsoleSessions::Login::Wrong) << given;
  }
  Sessions t;  // a daemon without an admin token signs nobody in
  EXPECT_EQ(t.store.SignIn("", "").first, ConsoleSessions::Login::Wrong);
}

TEST(ConsoleSessions, TooManySessionsEndTheLongestUnused) {
  Sessions t;
  std::vector<ConsoleSession> all;
  for (std::size_t i = 0; i < ConsoleSessions::kMaxSessions; ++i) {
    all.push_back(t.signIn());
    // One second between sign-ins gives each session its own time of last use, so which one is
    // longest unused is never a tie.
    t.now += 1s;
  }
  ASSERT_TRUE(t.live(all[0]));  // now used more lately than all[1]
  t.now += 1s;
  // The store is full at this point, so this sign-in has to end one session.
  const ConsoleSession last = t.signIn();
  EXPECT_TRUE(t.live(last));
  EXPECT_TRUE(t.live(all[0]));
  EXPECT_FALSE(t.live(all[1]));
  for (std::size_t i = 2; i < all.size(); ++i) EXPECT_TRUE(t.live(all[i])) << i;
}

TEST(ConsoleSessions, AntiForgeryTokensCompareWhole) {
  // The token ends in c after 63 letters b, so the 64 letters b tried below differ from it only in
  // the last character.
  const ConsoleSession s{std::string(64, 'a'), std::string(63, 'b') + "c"};
  EXPECT_TRUE(csrfMatches(s, s.csrf));
  EXPECT_FALSE(csrfMatches(s, ""));
  EXPECT_FALSE(csrfMatches(s, s.csrf.substr(0, 63)));
  EXPECT_FALSE(csrfMatches(s, s.csrf + "c"));
  EXPECT_FALSE(csrfMatches(s, std::string(64, 'b')));
  EXPECT_FALSE(csrfMatches(ConsoleSession{}, ""));  // no token is no match
}

TEST(ConsoleCookies, TheSessionCookieIsFoundAmongOthers) {
  struct Case {
    std::vector<std::string> headers;
    std::vector<std::string> values;
  };
  // Names must match whole and in letter case, and a cookie without an equals sign is skipped.
  // Repeated names give all their values in order, which lets adminAccess get past a stale cookie
  // to a live one.
  const Case cases[] = {
      {{"kelvo_session=abc"}, {"abc"}},
      {{"a=1; kelvo_session=abc; b=2"}, {"abc"}},
      {{"a=1;kelvo_session=abc"}, {"abc"}},
      {{" kelvo_session = \"abc\" "}, {"abc"}},
      {{"kelvo_session=one; kelvo_session=two"}, {"one", "two"}},
      {{"a=1", "kelvo_session=abc"}, {"abc"}},
      {{"kelvo_sessionx=abc; xkelvo_session=abc; kelvo_session"}, {}},
      {{"KELVO_SESSION=abc"}, {}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    net::Headers h;
    for (const auto& line : c.headers) h.add("Cookie", line);
    EXPECT_EQ(cookieValues(h, kSessionCookie), c.values) << (c.headers.empty() ? "" : c.headers[0]);
  }
  EXPECT_EQ(sessionCookie("abc"), "kelvo_session=abc; Path=/; HttpOnly; SameSite=Strict");
  // Max-Age=0 makes the browser drop the cookie. The path has to equal the one it was set with, or
  // the browser would treat this as a different cookie.
  EXPECT_EQ(clearedSessionCookie(), "kelvo_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
}

TEST(ConsoleCookies, JSONContentTypes) {
  struct Case {
    std::string type;
    bool json;
  };
  // Letter case, outer spaces and parameters are ignored, but the type itself must match whole.
  // The plain-text, urlencoded and multipart types are those an HTML form can send to another site
  // without a preflight request, so they must not pass as JSON.
  const Case cases[] = {
      {"application/json", true},        {"application/json; charset=utf-8", true},
      {"Application/JSON", true},        {" application/json ;charset=UTF-8", true},
      {"", false},                       {"text/plain", false},
      {"application/jsonx", false},      {"application/x-www-form-urlencoded", false},
      {"multipart/form-data", false},    {"text/json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isJSONType(c.type), c.json) << c.type;
}

TEST(ConsoleAccess, TheAdminAPIAcceptsATokenOrASessionWithItsProofs) {
  Sessions t;
  const ConsoleSession s = t.signIn();
  const int port = 47390;
  const std::string own = "http://127.0.0.1:47390";
  const std::string cookie = "kelvo_session=" + s.id;
  struct Case {
    std::string method;
    std::map<std::string, std::string> headers;
    AdminAccess access;
  };
  using A = AdminAccess;
  // A wrong bearer token does not end the matter: in the second case the cookie is still tried,
  // giving BadCsrf instead of NoCredential. A live session needs its anti-forgery token for every
  // method listed here. The changing methods also need an Origin naming this host and port, which
  // GET and HEAD do without.
  const Case cases[] = {
      {"PUT", {{"Authorization", "Bearer " + kAdmin}}, A::Token},
      {"PUT", {{"Authorization", "Bearer " + kAdmin.substr(1)}, {"Cookie", cookie}}, A::BadCsrf},
      {"GET", {}, A::NoCredential},
      {"GET", {{"Authorization", "Bearer " + s.id}}, A::NoCredential},
      {"GET", {{"Cookie", "kelvo_session=" + s.csrf}}, A::NoCredential},
      // Reads need the proof too: the cookie also reaches other servers on this host.
      {"GET", {{"Cookie", cookie}}, A::BadCsrf},
      {"GET", {{"Cookie", cookie}, {"X-Kelvo-CSRF", s.csrf}}, A::Session},
      {"HEAD", {{"Cookie", cookie}, {"X-Kelvo-CSRF", s.csrf}}, A::Session},
      {"GET", {{"Cookie", "kelvo_session=stale; " + cookie}, {"X-Kelvo-CSRF", s.csrf}}, A::Session},
      {"PUT", {{"Cookie", cookie}, {"X-Kelvo-CSRF", s.csrf}, {"Origin", own}}, A::Session},
      {"DELETE", {{"Cookie", cookie}, {"X-Kelvo-CSRF", s.csrf}, {"Origin", "http://localhost:47390"}}, A::Session},
      {"POST", {{"Cookie", cookie}, {"Origin", own}}, A::BadCsrf},
      {"POST", {{"Cookie", cookie}, {"X-Kelvo-CSRF", s.id}, {"Origin", own}}, A::BadCsrf},
      {"POST", {{"Cookie", cookie}, {"X-Kelvo-CSRF", s.csrf.substr(1)}, {"Origin", own}}, A::BadCsrf},
      {"POST", {{"Cookie", cookie}, {"X-Kelvo-CSRF", s.csrf}}, A::BadOrigin},
      {"POST", {{"Cookie", cookie}, {"X-Kelvo-CSRF", s.csrf}, {"Origin", "http://127.0.0.1:47391"}}, A::BadOrigin},
      {"POST", {{"Cookie", cookie}, {"X-Kelvo-CSRF", s.csrf}, {"Origin", "null"}}, A::BadOrigin},
      {"OPTIONS", {{"Cookie", cookie}, {"Origin", own}}, A::BadCsrf},
  };
  for (const auto& c : cases) {
    net::Request r;
    r.method = c.method;
    for (const auto& [k, v] : c.headers) r.headers.set(k, v);
    // The enum values are compared as int so that a failure prints readable numbers.
    EXPECT_EQ(int(adminAccess(r, kAdmin, t.store, port)), int(c.access))
        << c.method << " " << base::encodeJSON(base::Json(c.headers));
  }
  // Once the session has ended, the same cookie is no credential at all, where before it gave
  // BadCsrf.
  t.store.End(s.id);
  net::Request r;
  r.method = "GET";
  r.headers.set("Cookie", cookie);
  EXPECT_EQ(int(adminAccess(r, kAdmin, t.store, port)), int(AdminAccess::NoCredential));
}

TEST(ConsoleFiles, TheBuiltInFilesAreThoseOfTheSourceTree) {
  const std::string dir = std::string(KELVO_FIXTURES) + "/../../src/server/ui/";
  for (const char* name : {"index.html", "app.js", "app.css"}) {
    const auto file = consoleFile(name);
    // ASSERT stops here if the file is absent, since the next line dereferences the optional.
    ASSERT_TRUE(file.has_value()) << name;
    EXPECT_EQ(std::string(*file), base::readFile(dir + name)) << name;
  }
  // Names are matched exactly, so a path, a missing extension or other letter case finds nothing.
  for (const char* name : {"", "index", "/index.html", "../app.js", "app.JS"}) EXPECT_FALSE(consoleFile(name)) << name;
}

}  // namespace
}  // namespace kelvo::server
