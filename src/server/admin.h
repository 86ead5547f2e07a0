// The HTTP front and the admin API as plain functions: request parsing,
// replies and the changes each admin route makes, testable without a socket.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "net/http_types.h"
#include "server/daemon.h"
#include "vault/vault.h"

namespace kelvo::server {

// HTTP front

// The token of an "Authorization: Bearer <token>" header (exactly "Bearer "
// and one space), trimmed; "" otherwise.
std::string bearer(const net::Request& r);

// Whether the credential may use the model proxy: a scope that allows the
// server "proxy" or "*" with no tool.
bool allowsProxy(const vault::Agent& agent);

// Who may make a request, told by its (cleaned) path.
Caller callerFor(std::string_view path);

// Whether a Host header names this daemon: localhost or a loopback IP
// literal, with our port. Anything else may be a name rebound to loopback by
// a web page, so it is refused.
bool ownHost(std::string_view host, int port);
// Whether an Origin header is this daemon's own: http:// and such a host.
bool ownOrigin(std::string_view origin, int port);

// The request as the proxy sees it: path without "/anthropic/" + token, the
// escaped path cleared, the query and everything else unchanged.
net::Request proxyRequest(net::Request r, const std::string& token);

// Admin API

inline constexpr std::size_t kMaxAdminBody = 4u << 20;
// What a literal env or header value is shown as: four U+2022 bullets.
inline constexpr const char* kHidden = "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2";

// Writes value as HTML-safe JSON and a newline, "Content-Type: application/json".
void writeJSON(net::ResponseWriter& w, int status, const base::OJson& value);
// Writes {"error": message}.
void fail(net::ResponseWriter& w, int status, std::string_view message);
// The first JSON value of the body. Throws base::Error for a body over
// kMaxAdminBody bytes, an empty body or malformed JSON.
base::Json readJSON(const net::Request& r);

// Whether given equals the admin token, compared in constant time.
bool adminTokenMatches(std::string_view given, std::string_view admin);

// Secret items sorted by name, values left out; null when there are none.
base::OJson secretItems(const vault::State& state);
// The servers (in configuration order) that use "ref:" + name as an env
// value, header value or argument.
std::vector<std::string> usedBy(const std::vector<vault::Server>& servers, const std::string& name);

// Non-empty values that are not secret references, replaced by kHidden.
std::map<std::string, std::string> hideLiterals(std::map<std::string, std::string> values);
// GET /api/servers: the configured servers with their hub state, then the
// built-in providers.
base::OJson serverViews(const std::vector<vault::Server>& servers, const std::vector<UpstreamStatus>& hub);

// A server record decoded from a request body onto an empty record.
vault::Server decodeServer(const base::Json& body);
// A valid name that is not reserved for built-in providers and has no "__".
bool validServerName(std::string_view name);

// The last lines (at most maxLines, from the file's last maxBytes) of a
// server's log, oldest first, without their line feeds; none when the file
// cannot be read. A line cut by the byte window is left out.
std::vector<std::string> logTail(const std::string& path, std::size_t maxLines, std::size_t maxBytes = 65536);
// Replaces the server of the same name in place (kHidden values keep the
// stored ones) or appends it.
void putServer(vault::State& state, vault::Server server);
// Throws "no server %q" (NotFound).
void removeServer(vault::State& state, const std::string& name);
// The mode as stored ("none" becomes ""); throws for anything but writes,
// all and none.
std::string approvalToStore(const std::string& mode);
// Throws "no server %q" (NotFound).
void setApproval(vault::State& state, const std::string& name, const std::string& stored);
// enable, disable or confirm; throws for unknown servers, drafts being
// enabled and unknown actions.
void applyServerAction(vault::State& state, const std::string& name, const std::string& action);

// Agent records with the token hash emptied.
base::OJson agentViews(const std::vector<vault::Agent>& agents);
base::OJson agentView(vault::Agent agent);
// A lifetime of hours (fractions kept); zero or less means no expiry.
std::chrono::nanoseconds ttlFromHours(double hours);

// A PUT /api/settings body: decoded onto an empty record, so what the client
// leaves out is empty rather than a default.
struct SettingsBody {
  vault::Settings settings;
  bool hasIntegrations = false;  // present and not null
};
SettingsBody decodeSettings(const base::Json& body);
// Checks fallback and gate policy and normalises the gate policy; throws.
void checkSettings(vault::Settings& settings);
// Replaces the stored settings by the body, keeping the current listen and
// upstream when empty and the integrations when absent.
void applySettings(vault::State& state, const SettingsBody& body);

// Pending approvals as the admin API lists them.
base::OJson pendingList(const std::vector<hub::Pending>& pending);
// GET /api/activity's count: the first "n" of the query, or 100 when it is
// missing, does not parse or is below 1.
int activityCount(std::string_view query);

// POST /api/mask: the masked text, the counts by type (null when nothing
// was found), the time taken in milliseconds and the text restored again.
base::OJson maskReply(mask::Masker& m, const std::string& text);

}  // namespace kelvo::server
