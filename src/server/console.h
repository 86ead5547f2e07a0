// The web console under /ui: a browser client of the admin API. Its
// sign-ins are sessions held in memory only (a restart forgets them all),
// opened with the admin token or a one-time login code, each with its own
// anti-forgery token; and the files of the page, compiled into the binary.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_types.h"

namespace kelvo::server {

// A console sign-in as its client holds it.
struct ConsoleSession {
  std::string id;    // the cookie value: 32 random bytes as hex
  std::string csrf;  // sent back in X-Kelvo-CSRF: 32 random bytes as hex
};

// The sessions, login codes and failed sign-ins of the console. Safe to use
// from any thread. Ids and codes are kept only as hashes, so looking one up
// reveals nothing about the others through its timing.
class ConsoleSessions {
 public:
  using Time = std::chrono::steady_clock::time_point;
  using Clock = std::function<Time()>;

  // A session ends after this long unused.
  static constexpr std::chrono::hours kIdle{12};
  // A login code opens a session within this long of being issued.
  static constexpr std::chrono::seconds kCodeLife{60};
  // Login codes not yet used; a new one beyond this drops the oldest.
  static constexpr std::size_t kMaxCodes = 32;
  // Sessions at once; a new one beyond this ends the longest unused.
  static constexpr std::size_t kMaxSessions = 64;
  // After this many wrong admin tokens within kGuessWindow, sign-ins with a
  // token are refused until the oldest of them is that old.
  static constexpr std::size_t kMaxWrongTokens = 5;
  static constexpr std::chrono::minutes kGuessWindow{1};

  // now is the clock every expiry is measured on (tests hand in their own).
  explicit ConsoleSessions(Clock now = std::chrono::steady_clock::now);

  enum class Login { Ok, Wrong, TooMany };
  // A sign-in with a token: a new session when given is the admin token
  // (compared in constant time). While too many wrong tokens were given
  // lately, TooMany, whatever the token.
  std::pair<Login, ConsoleSession> SignIn(std::string_view given, std::string_view admin);

  // A new one-time login code: 32 random bytes as hex.
  std::string IssueCode();
  // A new session for a code issued less than kCodeLife ago and not used
  // before; the code is used up either way.
  std::optional<ConsoleSession> Redeem(std::string_view code);

  // The live session of a cookie value, which counts as a use of it.
  std::optional<ConsoleSession> Find(std::string_view id);
  // Ends the session, if it is live.
  void End(std::string_view id);

 private:
  struct Entry {
    std::string csrf;
    Time used;
  };
  struct Code {
    std::string hash;
    Time issued;
  };

  // A new session; the longest unused one ends when there are too many.
  ConsoleSession openLocked(Time now);
  void dropIdleLocked(Time now);

  Clock now_;
  std::mutex mu_;
  std::map<std::string, Entry> sessions_;  // by the id's hash; guarded by mu_
  std::deque<Code> codes_;                 // oldest first; guarded by mu_
  std::deque<Time> wrong_;                 // wrong tokens lately; guarded by mu_
};

// Whether the anti-forgery token given equals the session's, in constant time.
bool csrfMatches(const ConsoleSession& session, std::string_view given);

// The cookie that holds the session id, and the header of a request that
// carries the session's anti-forgery token.
inline constexpr std::string_view kSessionCookie = "kelvo_session";
inline constexpr std::string_view kCsrfHeader = "X-Kelvo-CSRF";

// Every value of the cookie name in the request's Cookie headers, in order.
std::vector<std::string> cookieValues(const net::Headers& headers, std::string_view name);
// The Set-Cookie values that hand a client its session and take it back.
std::string sessionCookie(const std::string& id);
std::string clearedSessionCookie();

// Whether a Content-Type names JSON: "application/json", any case, with or
// without parameters.
bool isJSONType(std::string_view contentType);

// The headers every console answer carries (a strict content policy, no
// framing, no sniffing, no referrer, no caching), and those of every admin
// API answer (no sniffing, no caching).
void setConsoleHeaders(net::Headers& headers);
void setAPIHeaders(net::Headers& headers);

// How an /api request is authenticated: the admin token as a bearer; else a
// live session, which for any method but GET and HEAD also needs its
// anti-forgery token and an Origin that is our own (present, not only not
// foreign).
enum class AdminAccess { Token, Session, NoCredential, BadCsrf, BadOrigin };
AdminAccess adminAccess(const net::Request& r, std::string_view admin, ConsoleSessions& sessions, int port);
// The live session of the request's cookies, if any.
std::optional<ConsoleSession> requestSession(const net::Request& r, ConsoleSessions& sessions);

// A file of the console page by its name ("index.html", "app.js",
// "app.css"), as it was when the binary was built.
std::optional<std::string_view> consoleFile(std::string_view name);

}  // namespace kelvo::server
