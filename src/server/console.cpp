/*
 * Keeps console sign-ins in memory and judges requests by them. SignIn (admin token) and Redeem
 * (one-time code) both end in openLocked, which creates the session; later the cookie's id goes
 * through requestSession to Find, and adminAccess adds the anti-forgery and Origin checks. One
 * mutex guards sessions, codes and wrong attempts, and the methods ending in Locked expect it to
 * be held already. The remaining functions keep no state: they parse cookies and media types and
 * set response headers.
 */
#include "server/console.h"

#include <sodium.h>

#include "base/digest.h"
#include "base/error.h"
#include "base/strings.h"
#include "server/admin.h"

namespace kelvo::server {
namespace {

std::string randomHex() {
  unsigned char raw[32];
  randombytes_buf(raw, sizeof raw);
  return base::hexEncode(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
}

// What ids and codes are kept as.
std::string hashOf(std::string_view secret) {
  // The digest stays as raw bytes, since it serves only as a map key and for comparison. The
  // hashed values are long and random, so a plain hash without salt is enough.
  const base::Sha256 out = base::sha256(secret);
  return std::string(reinterpret_cast<const char*>(out.data()), out.size());
}

// b is the expected value: an empty one matches nothing, so a missing header cannot equal a
// missing token. sodium_memcmp reads the same length from both sides, hence the size check before
// it.
bool sameSecret(std::string_view a, std::string_view b) {
  return !b.empty() && a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

ConsoleSessions::ConsoleSessions(Clock now) : now_(std::move(now)) {
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure.
  if (sodium_init() < 0) throw base::Error("random source unavailable");
}

ConsoleSession ConsoleSessions::openLocked(Time now) {
  // Idle sessions go first, so a live one is evicted only when the map is still full without them.
  dropIdleLocked(now);
  // With 64 live sessions the least recently used is erased, leaving 63, and the new one becomes
  // the 64th.
  while (sessions_.size() >= kMaxSessions) {
    auto oldest = sessions_.begin();
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
      if (it->second.used < oldest->second.used) oldest = it;
    }
    sessions_.erase(oldest);
  }
  ConsoleSession s{randomHex(), randomHex()};
  sessions_[hashOf(s.id)] = Entry{s.csrf, now};
  return s;
}

void ConsoleSessions::dropIdleLocked(Time now) {
  std::erase_if(sessions_, [&](const auto& kv) { return now - kv.second.used >= kIdle; });
}

std::pair<ConsoleSessions::Login, ConsoleSession> ConsoleSessions::SignIn(std::string_view given,
                                                                         std::string_view admin) {
  std::lock_guard lock(mu_);
  const auto now = now_();
  while (!wrong_.empty() && now - wrong_.front() >= kGuessWindow) wrong_.pop_front();
  // Tested before the token is compared, so even the right token is refused here, and refusals are
  // not recorded. Wrong tokens at 0, 10, 20, 30 and 40 s block sign-ins until 60 s, when the first
  // drops out and one more try is possible.
  if (wrong_.size() >= kMaxWrongTokens) return {Login::TooMany, {}};
  if (!adminTokenMatches(given, admin)) {
    wrong_.push_back(now);
    return {Login::Wrong, {}};
  }
  return {Login::Ok, openLocked(now)};
}

std::string ConsoleSessions::IssueCode() {
  std::string code = randomHex();
  std::lock_guard lock(mu_);
  const auto now = now_();
  while (!codes_.empty() && (codes_.size() >= kMaxCodes || now - codes_.front().issued >= kCodeLife)) {
    codes_.pop_front();
  }
  codes_.push_back(Code{hashOf(code), now});
  return code;
}

std::optional<ConsoleSession> ConsoleSessions::Redeem(std::string_view code) {
  const std::string hash = hashOf(code);
  std::lock_guard lock(mu_);
  const auto now = now_();
  for (auto it = codes_.begin(); it != codes_.end(); ++it) {
    if (it->hash != hash) continue;
    // Read before the erase, which invalidates the iterator. A code aged 59 s still works; at
    // exactly 60 s it does not.
    const bool fresh = now - it->issued < kCodeLife;
    codes_.erase(it);
    if (!fresh) return std::nullopt;
    return openLocked(now);
  }
  return std::nullopt;
}

std::optional<ConsoleSession> ConsoleSessions::Find(std::string_view id) {
  if (id.empty()) return std::nullopt;
  const std::string hash = hashOf(id);
  std::lock_guard lock(mu_);
  const auto now = now_();
  auto it = sessions_.find(hash);
  if (it == sessions_.end()) return std::nullopt;
  // Idle sessions are otherwise dropped only when a new one opens, so without this test an old
  // cookie would still work until then.
  if (now - it->second.used >= kIdle) {
    sessions_.erase(it);
    return std::nullopt;
  }
  it->second.used = now;
  return ConsoleSession{std::string(id), it->second.csrf};
}

void ConsoleSessions::End(std::string_view id) {
  const std::string hash = hashOf(id);
  std::lock_guard lock(mu_);
  sessions_.erase(hash);
}

bool csrfMatches(const ConsoleSession& session, std::string_view given) { return sameSecret(given, session.csrf); }

std::vector<std::string> cookieValues(const net::Headers& headers, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& line : headers.values("Cookie")) {
    for (const auto& pair : base::split(line, ';')) {
      const std::string_view p = base::trimSpace(pair);
      const auto eq = p.find('=');
      if (eq == std::string_view::npos || base::trimSpace(p.substr(0, eq)) != name) continue;
      std::string_view value = base::trimSpace(p.substr(eq + 1));
      // The size test keeps a value that is a single quote from counting as both opening and
      // closing quote.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      out.emplace_back(value);
    }
  }
  return out;
}

std::string sessionCookie(const std::string& id) {
  return std::string(kSessionCookie) + "=" + id + "; Path=/; HttpOnly; SameSite=Strict";
}

// Name and Path must equal those of sessionCookie, or the browser keeps the old cookie beside this
// one.
std::string clearedSessionCookie() {
  return std::string(kSessionCookie) + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict";
}

bool isJSONType(std::string_view contentType) {
  const std::string_view media = base::trimSpace(contentType.substr(0, contentType.find(';')));
  return base::equalFoldASCII(media, "application/json");
}

void setConsoleHeaders(net::Headers& headers) {
  headers.set("Content-Security-Policy",
              "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
              "connect-src 'self'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'");
  headers.set("X-Frame-Options", "DENY");
  headers.set("X-Content-Type-Options", "nosniff");
  headers.set("Referrer-Policy", "no-referrer");
  headers.set("Cache-Control", "no-store");
}

void setAPIHeaders(net::Headers& headers) {
  headers.set("X-Content-Type-Options", "nosniff");
  headers.set("Cache-Control", "no-store");
}

std::optional<ConsoleSession> requestSession(const net::Request& r, ConsoleSessions& sessions) {
  // Tries each value, so a stale cookie of the same name does not hide a live one.
  for (const auto& id : cookieValues(r.headers, kSessionCookie)) {
    if (auto s = sessions.Find(id)) return s;
  }
  return std::nullopt;
}

AdminAccess adminAccess(const net::Request& r, std::string_view admin, ConsoleSessions& sessions, int port) {
  // A bearer token needs no anti-forgery or Origin check, because browsers do not attach it on
  // their own.
  if (adminTokenMatches(bearer(r), admin)) return AdminAccess::Token;
  const auto session = requestSession(r, sessions);
  if (!session) return AdminAccess::NoCredential;
  // Browsers send the cookie to every web server on this host, whatever its
  // port: the cookie alone reads nothing either. The anti-forgery value
  // lives only in the console's own page.
  if (!csrfMatches(*session, r.headers.get(kCsrfHeader))) return AdminAccess::BadCsrf;
  if (r.method == "GET" || r.method == "HEAD") return AdminAccess::Session;
  if (!ownOrigin(r.headers.get("Origin"), port)) return AdminAccess::BadOrigin;
  return AdminAccess::Session;
}

}  // namespace kelvo::server
