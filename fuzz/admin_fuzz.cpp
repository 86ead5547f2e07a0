// The admin API and the agents' MCP endpoint with the right credentials and
// any path names and bodies: each request goes through admission and the
// router as over HTTP. Nothing may crash, and no input is the daemon's
// fault: a reply of 500 is a bug here (the vault's disk never fails).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "fuzz_daemon.h"
#include "net/http_parse.h"

using namespace kelvo;

namespace {

struct Route {
  const char* method;
  const char* path;  // "{}" takes the fuzzed name
  bool escape;       // the name as one escaped path segment, or as it is
};

const Route kRoutes[] = {
    {"PUT", "/api/secrets/{}", true},         {"PUT", "/api/secrets/{}", false},
    {"DELETE", "/api/secrets/{}", true},      {"GET", "/api/secrets", true},
    {"POST", "/api/servers", true},           {"GET", "/api/servers", true},
    {"DELETE", "/api/servers/{}", true},      {"POST", "/api/servers/{}/approval", true},
    {"POST", "/api/servers/fs/{}", true},     {"POST", "/api/servers/{}", false},
    {"POST", "/api/agents", true},            {"GET", "/api/agents", true},
    {"DELETE", "/api/agents/{}", true},       {"GET", "/api/status", true},
    {"GET", "/api/approvals", true},          {"POST", "/api/approvals/{}", true},
    {"GET", "/api/activity?{}", false},       {"GET", "/api/settings", true},
    {"PUT", "/api/settings", true},           {"POST", "/api/mask", true},
    {"POST", "/mcp", true},                   {"POST", "/mcp", true},
};

struct Session {
  fuzz::FuzzDaemon d;
  std::string agentToken;
  int requests = 0;

  Session() {
    fuzz::Recorder w;
    net::Request r;
    r.method = "POST";
    r.target = r.path = "/api/agents";
    r.body = R"({"name":"fuzzer","scopes":["*"]})";
    r.headers.set("Authorization", "Bearer " + d.daemon->adminToken());
    d.handler(w, r);
    agentToken = base::parseJSON(w.body)["token"].get<std::string>();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Session* s = new Session();
  // The vault grows with what the inputs add; start over now and then so
  // that saves stay quick.
  if (++s->requests > 2000) {
    delete s;
    s = new Session();
  }
  if (size == 0) return 0;
  const Route& route = kRoutes[data[0] % std::size(kRoutes)];
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string_view name = rest.substr(0, rest.find('\n'));
  std::string_view body = name.size() < rest.size() ? rest.substr(name.size() + 1) : std::string_view();

  std::string target = route.path;
  if (const auto at = target.find("{}"); at != std::string::npos) {
    target.replace(at, 2, route.escape ? net::escapePathSegment(name) : std::string(name));
  }
  net::Request r;
  r.method = route.method;
  r.target = target;
  r.remoteAddr = "127.0.0.1:40000";
  r.host = "127.0.0.1:47999";
  r.headers.set("Host", r.host);
  r.body = std::string(body);
  if (!net::parseTarget(r)) return 0;
  const bool mcp = r.path == "/mcp";
  r.headers.set("Authorization", "Bearer " + (mcp ? s->agentToken : s->d.daemon->adminToken()));
  r.headers.set("Content-Type", "application/json");
  if (mcp) r.headers.set("Accept", "application/json, text/event-stream");

  fuzz::Recorder w;
  (void)s->d.daemon->Admit(w, r);
  if (!w.headerWritten()) s->d.handler(w, r);
  if (w.code >= 500) {
    fprintf(stderr, "%s %s -> %d %s\n", r.method.c_str(), r.target.c_str(), w.code, w.body.c_str());
    std::abort();
  }
  return 0;
}
