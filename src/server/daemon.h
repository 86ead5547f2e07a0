// The daemon: owns the vault store and the admin token, serves HTTP on a
// loopback address until its context ends, and shuts down in a fixed order.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "agents/agents.h"
#include "base/context.h"
#include "base/fd.h"
#include "base/json.h"
#include "base/time.h"
#include "chats/store.h"
#include "chats/sync.h"
#include "dravlen/config.h"
#include "dravlen/reader.h"
#include "net/http_server.h"
#include "net/http_types.h"
#include "hub/approvals.h"
#include "hub/audit.h"
#include "hub/hub.h"
#include "mask/masker.h"
#include "mask/table.h"
#include "proxy/proxy.h"
#include "server/console.h"
#include "vault/vault.h"

namespace kelvo::net {
class Router;
}

namespace kelvo::server {

inline constexpr const char* kVersion = "0.2.0";

// The content of "daemon.json".
struct Info {
  std::string listen;
  long pid = 0;
};

using hub::UpstreamStatus;

// Who may make a request: agents with their token on /mcp and under
// /anthropic/, the admin token (or a console session) under /api/, the
// browser console on /ui and under /ui/, anyone on /healthz; no other path
// exists.
enum class Caller { Public, Agent, Proxy, Admin, Console, Nobody };

class Daemon {
 public:
  // Opens the vault (creating it and its key on first run), creates "logs",
  // ensures the admin token, applies KELVO_LISTEN, normalises the gate
  // policy and makes the gate reader with it ("dravlen" on our search path,
  // else /usr/local/bin/dravlen). Throws base::Error; nothing is started
  // then.
  static std::unique_ptr<Daemon> New(const std::string& dir, vault::KeyStore& keys);

  // Serves until ctx is cancelled, then stops the server (3 s for requests
  // in flight) and closes everything. Throws base::Error when the listen
  // address is refused or cannot be bound, or serving fails.
  void Run(const base::Context& ctx);

  // The request router of the daemon.
  net::Handler Handler();
  // Decides on a request from its head, before its body is read: the Host
  // and any Origin must be the daemon's own (else 403), and the caller's
  // credential must allow the path (else 401; unknown paths 404). The agent
  // that authenticated is left in r.admitted for the handler. Admin requests
  // run in the priority lane, so agents cannot starve the admin API; so do
  // console requests of a live session. A console POST must come from our
  // own origin, with a body of at most 16 KiB.
  net::Lane Admit(net::ResponseWriter& w, net::Request& r);

  const std::string& adminToken() const { return admin_; }

  // Whether the token authenticates an agent credential (known, not expired).
  bool validToken(const std::string& token);
  // Whether the token authenticates a credential whose name is name.
  bool validIntegrationToken(const std::string& token, const std::string& name);

  // The addresses agents are given: "http://" + listen + "/mcp", and
  // "http://" + listen + "/anthropic/" (an agent appends its token).
  std::string mcpURL();
  std::string proxyBase();

  // Agent integrations: the record of each of the four agents (installed
  // ones first), and switching one on (fresh credentials, configuration
  // written) or off (entries removed, credentials revoked). The switch is
  // stored before it is applied; the error of applying it comes back with
  // the record (whose "error" holds it). An unknown name gives an empty
  // record and "unknown agent %q".
  base::OJson Integrations();
  std::pair<base::OJson, std::string> SetIntegration(const std::string& name, bool enabled);

  // The daemon's status record for GET /api/status, keys in ascending order.
  base::OJson boxStatus();
  // The archive's part of it: {"enabled": false} with the archive off.
  base::OJson chatStatus();

  // How long the model proxy keeps retrying an unreachable upstream: the
  // gate's limit while the policy is "wait", else 0 (no retries).
  std::chrono::milliseconds proxyWaitNetwork() const;

  // Masking: the current full masker (for the proxy and the masking test)
  // and the secrets-only one; both are replaced whole and read lock-free.
  std::shared_ptr<mask::Masker> masker() const { return masker_.load(); }
  std::shared_ptr<mask::Masker> secretMasker() const { return secretMasker_.load(); }
  // Rebuilds both maskers from the current settings and secrets, teaching
  // the table every stored secret of 6 bytes or more.
  void rebuildMasker();
  // The text with stored secret values replaced by placeholders.
  std::string redactSecrets(const std::string& text);
  // The same with exact stored values only (no detectors, no result
  // cache): what every text leaving for an agent, the audit log or the
  // status passes through.
  std::string redactStored(std::string_view text);
  // The table's change hook: one save 2 s after the first change of a burst.
  void scheduleSave();
  // Writes the token table into the vault now; failures are not reported.
  void saveTable();
  // The table's stored text, made from the table itself at each save.
  vault::SharedText::Source tableSource() const;
  mask::Table& table() { return *table_; }

  std::string Dir;
  // Held for the daemon's life, and let go last: "daemon.lock" in Dir,
  // which no second daemon can take.
  base::UniqueFd dirLock_;
  std::unique_ptr<vault::Store> Store;
  std::unique_ptr<hub::Audit> Audit;
  // The network gate: Dravlen's status, which the hub's outbound calls and
  // the proxy wait at.
  std::unique_ptr<dravlen::Reader> Dravlen;
  // Tool calls waiting for the user; decisions time out after 5 minutes.
  hub::Approvals Approvals{std::chrono::minutes(5)};
  // The chat archive and its syncer; both null when KELVO_CHATS is "0".
  std::unique_ptr<chats::Store> Chats;
  std::unique_ptr<chats::Syncer> Sync;
  // Upstream connections and the agents' MCP endpoint; declared after what
  // it uses, so it is destroyed first.
  std::unique_ptr<hub::Hub> Hub;
  // The model-traffic proxy behind /anthropic/{token}/.
  std::unique_ptr<proxy::Proxy> Proxy;

  ~Daemon();

 private:
  Daemon() = default;

  // Registers every admin route on the router, each behind the admin guard.
  void adminRoutes(net::Router& router);
  // Whether an /api request may proceed: the admin token, or a console
  // session (with its anti-forgery token and our Origin for changes). When
  // not, the refusal (401 or 403) is written.
  bool adminAllowed(net::ResponseWriter& w, const net::Request& r);
  // The console's routes (console_routes.cpp), and a new one-time login
  // link: "http://" + host + "/ui/login?code=" + a fresh code, with the
  // Host the request for it named (already checked to be this daemon: the
  // address it listens on, which a changed setting moves only at the next
  // start).
  void consoleRoutes(net::Router& router);
  std::string consoleLoginLink(const std::string& host);
  // Admission of a console request (see Admit).
  net::Lane admitConsole(net::ResponseWriter& w, const net::Request& r);
  // How adminRoutes registers one guarded route.
  using AdminRoute = std::function<void(const std::string&, std::function<void(net::ResponseWriter&, net::Request&)>)>;
  // The Claude account-profile routes (claude_profiles.cpp).
  void claudeProfileRoutes(const AdminRoute& route);

  // Claude account profiles (claude_profiles.cpp). The effective Dravlen
  // configuration of a profile: of its path, or of a staged copy of its
  // text that is removed afterwards; throws ConfigValues' errors, or when
  // the profile has no configuration.
  dravlen::EffectiveConfig configuredDravlen(const base::Context& ctx, const vault::ClaudeProfile& profile);
  // The name in "claude-active-profile", trimmed, when the vault holds that
  // profile; nullopt otherwise (also when the file cannot be read).
  std::optional<std::string> activeClaudeProfile();
  // The active profile's Claude Code agent, or null without one.
  std::unique_ptr<agents::Agent> activeClaudeIntegration();
  // The Claude Code agent of the profile name, in its profile directory.
  std::unique_ptr<agents::Agent> claudeProfileIntegration(const std::string& name) const;
  // Under claudeIntegrationMu_: with the "claude" switch on, applies the
  // profile's integration (no forced credentials), else removes it; throws
  // what that throws.
  void configureClaudeProfileIntegration(const std::string& name);
  // Under claudeIntegrationMu_: removes every profile's integration;
  // errors are ignored.
  void revokeClaudeProfileIntegrations();
  // The global Claude Code's MCP entry on (applied, not forced) or off, then
  // the global configuration trimmed; both run, and their errors come back
  // joined as "global Claude MCP config: %w".
  void keepGlobalClaudeMCP(bool on);
  // Called after secrets or servers changed: rebuilds the maskers and syncs
  // the hub in the background.
  void changed();
  // Ends a pending table save without saving.
  void stopSaveTimer();
  // Syncs the archive 2 s after the start and 60 s after the end of each
  // run, until ctx ends; runs that stored or failed something are audited.
  void syncChats(const base::Context& ctx);
  std::vector<UpstreamStatus> hubStatus() { return Hub->Status(); }

  // Integrations (integrations.cpp). The agents over KELVO_AGENTS_HOME, or
  // the user's home.
  agents::Env agentEnv() const;
  // A new credential named name with no expiry, replacing the first one of
  // that id or name; its token.
  std::string issue(const std::string& name, const std::vector<std::string>& scopes);
  // Revokes the first credential of that id or name, if there is one.
  void revokeQuietly(const std::string& name);
  // Configures what is missing or no longer authenticates (everything, with
  // force); throws "%s is not installed" and the agent's own errors.
  void applyIntegration(agents::Agent& agent, bool force);
  // Removes both configurations (both attempted) and revokes both
  // credentials; throws the first configuration error.
  void removeIntegration(agents::Agent& agent);
  // The agent's record: its status with "mcp" and "masking" true only for
  // tokens that still authenticate, err, and the switch.
  base::OJson integrationRecord(const agents::Agent& agent, bool enabled, const std::string& err);
  // Marks the agent's configuration as being changed: with wait, after the
  // change under way ends; without, false when one is under way. release
  // ends the mark. Switching and repairing the same agent at once would
  // revoke each other's credentials and interleave the agent's own tool
  // runs, so they take turns; the mark is not a lock held across those runs.
  bool claimAgent(const std::string& name, bool wait);
  void releaseAgent(const std::string& name);
  // One repair round over the switched-on agents; failures are audited as
  // "agent.repair", unknown, uninstalled and busy agents skipped.
  void repairIntegrations();
  // "claude" while an account profile is active: that profile's
  // integration configured (on) or every profile's removed (off), and the
  // global Claude Code keeping or losing only its MCP entry. Both steps run;
  // their errors joined, or "".
  std::string switchActiveClaude(const std::string& profile, bool on);
  // Repairs 3 s after the start and then every repairEvery_, until ctx ends.
  void keepIntegrations(const base::Context& ctx);
  // With the fallback "direct": masking off in every switched-on agent, so
  // that agents reach the model API while we are down. Errors are logged.
  void onShutdown();
  // POST /mcp: waits up to 15 s for connecting servers, then serves the
  // request with the agent's view of the hub.
  void serveMCP(net::ResponseWriter& w, net::Request& r, const vault::Agent& agent);

  // The agent credential of an /mcp or proxy request: the one admission
  // found, else authenticated now; nullopt (with the 401 written) when the
  // token is not good for the request.
  std::optional<vault::Agent> agentFor(net::ResponseWriter& w, net::Request& r, Caller caller);

  // Dravlen as the hub sees it.
  std::unique_ptr<hub::Gate> gate_;
  std::string admin_;
  base::Time start_;
  std::string agentsHome_;
  std::mutex agentsMu_;
  std::condition_variable agentsFree_;
  std::set<std::string> agentsBusy_;  // guarded by agentsMu_
  std::chrono::nanoseconds repairEvery_ = std::chrono::seconds(60);
  std::atomic<int> port_{0};  // the port the listener is bound to
  // The console's sign-ins; in memory only, so a restart ends them all.
  ConsoleSessions console_;
  // Dravlen's tool and active configuration, fixed at the start.
  dravlen::Locations dravlenAt_;
  // Serialises profile integration changes: routes, the "claude" switch
  // and the repair round may reach the same profile's files at once. Only
  // file edits and vault updates happen under it, never a program run.
  std::mutex claudeIntegrationMu_;

  // Shared with the vault's state, which makes the table's text from it
  // whenever the vault is saved.
  std::shared_ptr<mask::Table> table_ = std::make_shared<mask::Table>();
  std::atomic<std::shared_ptr<mask::Masker>> masker_;
  // One rebuild at a time, so the last one published is made from the
  // newest settings and secrets.
  std::mutex rebuildMu_;
  std::atomic<std::shared_ptr<mask::Masker>> secretMasker_;
  std::atomic<std::shared_ptr<mask::Masker>> storedMasker_;
  // The table generation last written into the vault (or loaded from it).
  std::mutex tableSaveMu_;
  std::uint64_t savedGen_ = 0;

  // The pending save of the token table, if any.
  std::mutex saveMu_;
  bool savePending_ = false;
  std::jthread saveTimer_;
};

// Reads "admin.token" from dir, or makes and writes a new one ("kela_" and 48
// lower-case hex digits, mode 0600) when it is missing or shorter than 32
// characters after trimming.
std::string ensureAdminToken(const std::string& dir);

// Throws "refusing to listen on %s: Kelvorin serves only loopback" unless the
// host of the listen address is "localhost" or a loopback IP literal.
void checkLoopback(const std::string& listen);

// The gate policy as stored: "off" and "block" stay, anything else is "wait".
std::string normaliseGatePolicy(const std::string& policy);

}  // namespace kelvo::server
