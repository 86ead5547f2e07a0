// The HTTP front: one router for the kinds of caller, each with its own
// credential (agent tokens for /mcp and the proxy, the admin token or a
// console session for /api/), checked from the request's head before its
// body is read.
#include <functional>

#include "base/error.h"
#include "base/json.h"
#include "base/strings.h"
#include "mcp/server.h"
#include "net/router.h"
#include "server/admin.h"

namespace kelvo::server {
namespace {

// The token segment of a proxy path: "/anthropic/TOKEN/..." -> "TOKEN".
std::string proxyToken(std::string_view path) {
  constexpr std::string_view kPrefix = "/anthropic/";
  if (path.substr(0, kPrefix.size()) != kPrefix) return {};
  path.remove_prefix(kPrefix.size());
  return std::string(path.substr(0, path.find('/')));
}

// localhost, or a loopback IP literal (IPv6 in brackets): never a name
// that a web page could have rebound to loopback.
bool loopbackName(std::string_view host) {
  if (base::equalFoldASCII(host, "localhost")) return true;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    const std::string v6(host.substr(1, host.size() - 2));
    return v6.find(':') != std::string::npos && net::isLoopbackIP(v6);
  }
  return host.find(':') == std::string_view::npos && net::isLoopbackIP(std::string(host));
}

// An agent admitted from the request's head, with the kind of caller it was
// admitted as: the route that serves the request may be another one (the
// head is read unescaped, routes match the path as sent), and then checks
// again for its own kind.
struct AdmittedAgent {
  Caller caller;
  vault::Agent agent;
};

// The headers every answer to the caller carries, refusals included.
void markAnswer(net::Headers& headers, Caller caller) {
  if (caller == Caller::Admin) setAPIHeaders(headers);
  if (caller == Caller::Console) setConsoleHeaders(headers);
}

// A console request announces no more than this (sign-in bodies are tiny).
constexpr std::size_t kMaxConsoleBody = 16u << 10;

// Whether the body, known from the head alone, is within kMaxConsoleBody;
// one of unknown length (chunked) is not.
bool smallBody(const net::Request& r) {
  if (r.headers.has("Transfer-Encoding")) return false;
  const std::string length = r.headers.get("Content-Length");
  return length.empty() || (length.size() <= 6 && length.find_first_not_of("0123456789") == std::string::npos &&
                            std::stoul(length) <= kMaxConsoleBody);
}

}  // namespace

std::string bearer(const net::Request& r) {
  const std::string h = r.headers.get("Authorization");
  if (h.size() <= 6 || h.rfind("Bearer ", 0) != 0) return {};
  return std::string(base::trimSpace(std::string_view(h).substr(7)));
}

bool allowsProxy(const vault::Agent& agent) { return agent.Allows("proxy", "") || agent.Allows("*", ""); }

net::Request proxyRequest(net::Request r, const std::string& token) {
  net::Request out = std::move(r);
  const std::string prefix = "/anthropic/" + token;
  if (out.path.rfind(prefix, 0) == 0) out.path.erase(0, prefix.size());
  out.rawPath.clear();
  return out;
}

Caller callerFor(std::string_view path) {
  const std::string clean = net::cleanPath(path);
  if (clean == "/mcp") return Caller::Agent;
  if (clean.rfind("/anthropic/", 0) == 0) return Caller::Proxy;
  if (clean.rfind("/api/", 0) == 0) return Caller::Admin;
  if (clean == "/ui" || clean.rfind("/ui/", 0) == 0) return Caller::Console;
  if (clean == "/healthz") return Caller::Public;
  return Caller::Nobody;
}

bool ownHost(std::string_view host, int port) {
  const auto colon = host.rfind(':');
  if (colon == std::string_view::npos || host.find(']', colon) != std::string_view::npos) {
    return port == 80 && loopbackName(host);  // a client leaves out only the default port
  }
  return loopbackName(host.substr(0, colon)) && host.substr(colon + 1) == std::to_string(port);
}

bool ownOrigin(std::string_view origin, int port) {
  constexpr std::string_view kScheme = "http://";
  if (origin.substr(0, kScheme.size()) != kScheme) return false;
  return ownHost(origin.substr(kScheme.size()), port);
}

bool Daemon::validToken(const std::string& token) {
  try {
    Store->Authenticate(token);
    return true;
  } catch (const base::Error&) {
    return false;
  }
}

bool Daemon::validIntegrationToken(const std::string& token, const std::string& name) {
  try {
    return Store->Authenticate(token).Name == name;
  } catch (const base::Error&) {
    return false;
  }
}

std::optional<vault::Agent> Daemon::agentFor(net::ResponseWriter& w, net::Request& r, Caller caller) {
  if (const auto* admitted = std::any_cast<AdmittedAgent>(&r.admitted); admitted && admitted->caller == caller) {
    return admitted->agent;
  }
  try {
    vault::Agent agent = Store->Authenticate(caller == Caller::Proxy ? proxyToken(r.path) : bearer(r));
    if (caller == Caller::Agent || allowsProxy(agent)) return agent;
  } catch (const base::Error&) {
  }
  if (caller == Caller::Agent) {
    w.header().set("WWW-Authenticate", "Bearer realm=\"kelvorin\"");
    net::writeText(w, 401, "unknown or expired Kelvorin agent token\n");
  } else {
    net::writeText(w, 401, "unknown or expired Kelvorin token\n");
  }
  return std::nullopt;
}

bool Daemon::adminAllowed(net::ResponseWriter& w, const net::Request& r) {
  switch (adminAccess(r, admin_, console_, port_.load())) {
    case AdminAccess::Token:
    case AdminAccess::Session:
      return true;
    case AdminAccess::NoCredential:
      fail(w, 401, "admin token required");
      return false;
    case AdminAccess::BadCsrf:
      fail(w, 403, "missing or wrong anti-forgery token");
      return false;
    case AdminAccess::BadOrigin:
      fail(w, 403, "missing or wrong Origin header");
      return false;
  }
  return false;
}

net::Lane Daemon::admitConsole(net::ResponseWriter& w, const net::Request& r) {
  if (r.method == "POST") {
    if (!ownOrigin(r.headers.get("Origin"), port_.load())) {
      fail(w, 403, "missing or wrong Origin header");
      return net::Lane::Normal;
    }
    if (!smallBody(r)) {
      fail(w, 413,
           "request body too large: at most " + std::to_string(kMaxConsoleBody) + " bytes, with a Content-Length");
      return net::Lane::Normal;
    }
  }
  return requestSession(r, console_) ? net::Lane::Priority : net::Lane::Normal;
}

net::Lane Daemon::Admit(net::ResponseWriter& w, net::Request& r) {
  const int port = port_.load();
  const Caller caller = callerFor(r.path);
  markAnswer(w.header(), caller);
  if (!ownHost(r.host, port)) {
    net::writeText(w, 403, "403 forbidden: the Host must be localhost or a loopback address with port " +
                               std::to_string(port) + "\n");
    return net::Lane::Normal;
  }
  if (r.headers.has("Origin") && !ownOrigin(r.headers.get("Origin"), port)) {
    net::writeText(w, 403, "403 forbidden: requests from another origin are refused\n");
    return net::Lane::Normal;
  }
  switch (caller) {
    case Caller::Agent:
    case Caller::Proxy:
      if (auto agent = agentFor(w, r, caller)) r.admitted = AdmittedAgent{caller, std::move(*agent)};
      return net::Lane::Normal;
    case Caller::Admin:
      return adminAllowed(w, r) ? net::Lane::Priority : net::Lane::Normal;
    case Caller::Console:
      return admitConsole(w, r);
    case Caller::Public:
      return net::Lane::Normal;
    case Caller::Nobody:
      break;
  }
  net::writeText(w, 404, "404 page not found\n");
  return net::Lane::Normal;
}

void Daemon::serveMCP(net::ResponseWriter& w, net::Request& r, const vault::Agent& agent) {
  Hub->Settle(r.ctx, std::chrono::seconds(15));
  mcp::serveStateless(w, r, *Hub->ServerFor(agent));
}

std::string Daemon::mcpURL() { return "http://" + Store->Snapshot().Settings.Listen + "/mcp"; }

std::string Daemon::proxyBase() { return "http://" + Store->Snapshot().Settings.Listen + "/anthropic/"; }

net::Handler Daemon::Handler() {
  auto router = std::make_shared<net::Router>();

  router->handle("/mcp", [this](net::ResponseWriter& w, net::Request& r) {
    if (auto agent = agentFor(w, r, Caller::Agent)) serveMCP(w, r, *agent);
  });

  router->handle("/anthropic/{token}/", [this](net::ResponseWriter& w, net::Request& r) {
    if (auto agent = agentFor(w, r, Caller::Proxy)) {
      // The server still owns r once the handler returns: it is rewritten
      // in place, not left moved from.
      const std::string token = r.pathValue("token");
      r = proxyRequest(std::move(r), token);
      Proxy->ServeHTTP(w, r, agent->Name);
    }
  });

  router->handle("GET /healthz", [](net::ResponseWriter& w, net::Request&) { net::writeText(w, 200, "ok\n"); });

  adminRoutes(*router);
  consoleRoutes(*router);
  return [router](net::ResponseWriter& w, net::Request& r) {
    markAnswer(w.header(), callerFor(r.path));
    router->serve(w, r);
  };
}

}  // namespace kelvo::server
