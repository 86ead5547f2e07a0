// The console's routes: its three files, and signing in and out. Everything
// else the page does goes through the admin API with the session cookie.
#include "base/json.h"
#include "net/router.h"
#include "server/admin.h"
#include "server/console.h"

namespace kelvo::server {
namespace {

using W = net::ResponseWriter;
using R = net::Request;

constexpr std::string_view kExpiredPage =
    "<!doctype html>\n<html lang=\"en\">\n<head><meta charset=\"utf-8\"><title>Kelvorin console</title></head>\n"
    "<body><p>This login link has expired or was already used. Run kelvo ui again.</p></body>\n</html>\n";

void notFound(W& w) { net::writeText(w, 404, "404 page not found\n"); }

void serveFile(W& w, const R& r) {
  struct File {
    std::string_view path, name, type;
  };
  static constexpr File kFiles[] = {
      {"/ui/", "index.html", "text/html; charset=utf-8"},
      {"/ui/app.js", "app.js", "text/javascript; charset=utf-8"},
      {"/ui/app.css", "app.css", "text/css; charset=utf-8"},
  };
  if (r.method != "GET" && r.method != "HEAD") return notFound(w);
  for (const auto& f : kFiles) {
    if (r.path != f.path) continue;
    const auto body = consoleFile(f.name);
    if (!body) break;
    w.header().set("Content-Type", std::string(f.type));
    w.writeHeader(200);
    w.write(*body);
    return;
  }
  notFound(w);
}

void csrfReply(W& w, int status, const ConsoleSession& s) {
  base::OJson o = base::OJson::object();
  o["csrf"] = s.csrf;
  writeJSON(w, status, o);
}

// POST /ui/login {"token": "..."}.
void signIn(W& w, const R& r, ConsoleSessions& sessions, const std::string& admin, int port) {
  if (!ownOrigin(r.headers.get("Origin"), port)) return fail(w, 403, "missing or wrong Origin header");
  if (!isJSONType(r.headers.get("Content-Type"))) return fail(w, 415, "Content-Type must be application/json");
  std::string token;
  try {
    const base::Json body = readJSON(r);
    const base::Json* t = body.is_object() ? base::findMember(body, "token") : nullptr;
    if (t == nullptr || !t->is_string()) return fail(w, 400, "token is required");
    token = t->get<std::string>();
  } catch (const std::exception& e) {
    return fail(w, 400, e.what());
  }
  auto [result, session] = sessions.SignIn(token, admin);
  switch (result) {
    case ConsoleSessions::Login::Ok:
      w.header().set("Set-Cookie", sessionCookie(session.id));
      return csrfReply(w, 200, session);
    case ConsoleSessions::Login::Wrong:
      return fail(w, 401, "wrong admin token");
    case ConsoleSessions::Login::TooMany:
      return fail(w, 429, "too many attempts; wait a minute");
  }
}

// GET /ui/login?code=CODE, the link `kelvo ui` opens.
void redeem(W& w, const R& r, ConsoleSessions& sessions) {
  // A link checker's HEAD must not spend the code.
  if (r.method != "GET") {
    w.header().set("Allow", "GET");
    return fail(w, 405, "method not allowed");
  }
  const auto session = sessions.Redeem(net::queryValue(r.query, "code"));
  if (!session) {
    w.header().set("Content-Type", "text/html; charset=utf-8");
    w.writeHeader(403);
    w.write(kExpiredPage);
    return;
  }
  // The anti-forgery value goes to the page in the fragment, which no
  // request carries; the page keeps it and takes it out of the address.
  w.header().set("Set-Cookie", sessionCookie(session->id));
  w.header().set("Location", "/ui/#csrf=" + session->csrf);
  w.writeHeader(303);
}

// Whether the page's session is still alive. It needs the anti-forgery value
// besides the cookie, and never hands it out: a cookie replayed from another
// server on this host learns nothing here.
void sessionInfo(W& w, const R& r, ConsoleSessions& sessions) {
  if (const auto s = requestSession(r, sessions); s && csrfMatches(*s, r.headers.get(kCsrfHeader))) {
    return writeJSON(w, 200, base::OJson::object());
  }
  fail(w, 401, "login required");
}

void signOut(W& w, const R& r, ConsoleSessions& sessions, int port) {
  const auto s = requestSession(r, sessions);
  if (!s) return fail(w, 401, "login required");
  if (!csrfMatches(*s, r.headers.get(kCsrfHeader))) return fail(w, 403, "missing or wrong anti-forgery token");
  if (!ownOrigin(r.headers.get("Origin"), port)) return fail(w, 403, "missing or wrong Origin header");
  sessions.End(s->id);
  w.header().set("Set-Cookie", clearedSessionCookie());
  w.writeHeader(204);
}

}  // namespace

std::string Daemon::consoleLoginLink(const std::string& host) {
  return "http://" + host + "/ui/login?code=" + console_.IssueCode();
}

void Daemon::consoleRoutes(net::Router& router) {
  router.handle("GET /ui", [](W& w, R&) {
    w.header().set("Location", "/ui/");
    w.writeHeader(308);
  });
  router.handle("/ui/", [](W& w, R& r) { serveFile(w, r); });
  router.handle("POST /ui/login", [this](W& w, R& r) { signIn(w, r, console_, admin_, port_.load()); });
  router.handle("GET /ui/login", [this](W& w, R& r) { redeem(w, r, console_); });
  router.handle("GET /ui/session", [this](W& w, R& r) { sessionInfo(w, r, console_); });
  router.handle("POST /ui/logout", [this](W& w, R& r) { signOut(w, r, console_, port_.load()); });
}

}  // namespace kelvo::server
