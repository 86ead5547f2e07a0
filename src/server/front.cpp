// The HTTP front: one router for the three kinds of caller, each with its
// own credential (agent tokens for /mcp and the proxy, the admin token for
// /api/).
#include <functional>

#include "base/error.h"
#include "base/json.h"
#include "base/strings.h"
#include "mcp/server.h"
#include "net/router.h"
#include "server/admin.h"

namespace kelvo::server {
namespace {

using AgentHandler = std::function<void(net::ResponseWriter&, net::Request&, const vault::Agent&)>;

// Answered in the model API's error format, as the proxy answers its own
// failures, so agents show the reason.
void proxyNotReady(net::ResponseWriter& w, const net::Request&, const std::string& /*agentName*/) {
  base::OJson inner = base::OJson::object();
  inner["message"] = "Kelvorin: masking proxy not ready";
  inner["type"] = "api_error";
  base::OJson body = base::OJson::object();
  body["error"] = std::move(inner);
  body["type"] = "error";
  w.header().set("Content-Type", "application/json");
  w.writeHeader(502);
  w.write(base::encodeJSON(body, true) + "\n");
}

}  // namespace

std::string bearer(const net::Request& r) {
  const std::string h = r.headers.get("Authorization");
  if (h.size() <= 6 || h.rfind("Bearer ", 0) != 0) return {};
  return std::string(base::trimSpace(std::string_view(h).substr(7)));
}

bool allowsProxy(const vault::Agent& agent) { return agent.Allows("proxy", "") || agent.Allows("*", ""); }

net::Request proxyRequest(const net::Request& r, const std::string& token) {
  net::Request out = r;
  const std::string prefix = "/anthropic/" + token;
  if (out.path.rfind(prefix, 0) == 0) out.path.erase(0, prefix.size());
  out.rawPath.clear();
  return out;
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

void Daemon::serveMCP(net::ResponseWriter& w, net::Request& r, const vault::Agent& agent) {
  Hub->Settle(r.ctx, std::chrono::seconds(15));
  mcp::statelessHandler([this, &agent](net::Request&) { return Hub->ServerFor(agent); })(w, r);
}

std::string Daemon::mcpURL() { return "http://" + Store->Snapshot().Settings.Listen + "/mcp"; }

std::string Daemon::proxyBase() { return "http://" + Store->Snapshot().Settings.Listen + "/anthropic/"; }

net::Handler Daemon::Handler() {
  auto router = std::make_shared<net::Router>();

  auto agentAuth = [this](AgentHandler next) -> net::Handler {
    return [this, next](net::ResponseWriter& w, net::Request& r) {
      vault::Agent agent;
      try {
        agent = Store->Authenticate(bearer(r));
      } catch (const base::Error&) {
        w.header().set("WWW-Authenticate", "Bearer realm=\"kelvorin\"");
        net::writeText(w, 401, "unknown or expired Kelvorin agent token\n");
        return;
      }
      next(w, r, agent);
    };
  };
  router->handle("/mcp", agentAuth([this](net::ResponseWriter& w, net::Request& r, const vault::Agent& agent) {
    serveMCP(w, r, agent);
  }));

  router->handle("/anthropic/{token}/", [this](net::ResponseWriter& w, net::Request& r) {
    const std::string token = r.pathValue("token");
    vault::Agent agent;
    bool ok = false;
    try {
      agent = Store->Authenticate(token);
      ok = allowsProxy(agent);
    } catch (const base::Error&) {
    }
    if (!ok) {
      net::writeText(w, 401, "unknown or expired Kelvorin token\n");
      return;
    }
    proxyNotReady(w, proxyRequest(r, token), agent.Name);
  });

  router->handle("GET /healthz", [](net::ResponseWriter& w, net::Request&) { net::writeText(w, 200, "ok\n"); });

  adminRoutes(*router);
  return [router](net::ResponseWriter& w, net::Request& r) { router->serve(w, r); };
}

}  // namespace kelvo::server
