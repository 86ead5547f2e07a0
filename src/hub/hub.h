// The MCP hub: one live client connection per configured upstream server,
// and the MCP server each agent request sees, listing the tools its scopes
// allow as server__tool and routing calls through the network gate, the
// approval rules and the audit log.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/time.h"
#include "hub/approvals.h"
#include "hub/audit.h"
#include "mcp/client.h"
#include "mcp/server.h"
#include "mcp/types.h"
#include "vault/vault.h"

namespace kelvo::hub {

inline constexpr const char* kServerName = "kelvorin";
inline constexpr const char* kServerTitle = "Kelvorin";
inline constexpr const char* kServerVersion = "0.2.0";
// The instructions agents get; the archive part only when they are offered
// the archive's tools.
extern const char* const kInstructions;
extern const char* const kArchiveInstructions;
// Combined tool names are cut to this many bytes: agents put up to 15 bytes
// of their own ("mcp__kelvorin__") before them and models take 64.
inline constexpr std::size_t kMaxToolName = 49;

// The network gate: Wait returns when traffic may flow (possibly after
// waiting) and throws base::Error explaining the refusal otherwise.
class Gate {
 public:
  virtual ~Gate() = default;
  virtual void Check() = 0;
  virtual void Wait(const base::Context& ctx) = 0;
};

// A built-in tool provider, offered to agents beside the upstream servers
// and named like one.
class Builtin {
 public:
  virtual ~Builtin() = default;
  virtual std::string Name() const = 0;
  virtual std::vector<mcp::Tool> Tools() const = 0;
  // Runs one tool: the MCP tool result. arguments is the object the agent
  // sent, null when it sent none. Throws base::Error for a failed call.
  virtual mcp::Json Call(const base::Context& ctx, const vault::Agent& agent, const std::string& tool,
                         const mcp::Json& arguments) = 0;
  // Whether a call of tool waits for the user's decision.
  virtual bool NeedsApproval(const std::string& /*tool*/) const { return false; }
  // Whether the provider talks to the outside network (and so waits at the
  // gate).
  virtual bool Outbound() const { return false; }
};

// One entry of the hub's status list: an upstream server or a built-in
// provider (Kind "builtin").
struct UpstreamStatus {
  std::string Name;
  std::string Kind;   // "stdio", "http" or "builtin"
  std::string State;  // "connecting", "ready", "error", "disabled" or "draft"
  std::string Error;
  int Tools = 0;
  std::vector<std::string> ToolNames;  // in the order the server listed them
  base::Time Since;                    // when the entry was made or last changed state
};

// {"name","kind","state","error"?,"tools","tool_names"?,"since"}.
base::OJson toJSON(const UpstreamStatus& s);

// One live entry per configured server.
struct Upstream {
  UpstreamStatus status;
  vault::Server cfg;
  // The live connection; closing it ends the session and, for stdio
  // servers, kills the child's whole process group.
  std::shared_ptr<mcp::Client> session;
  // The tools as the server listed them.
  std::vector<std::shared_ptr<const mcp::Tool>> tools;
  bool pending = false;  // a reconnect was asked for and not yet started
};

// One tool as agents see it.
struct Offered {
  std::string server;  // the upstream server or built-in provider
  std::string tool;    // the tool's own name
  std::string name;    // the name agents call it by, unique among all tools
  std::string json;    // its definition as agents get it, encoded
  std::shared_ptr<const mcp::Tool> def;  // the tool's own definition
  std::shared_ptr<Builtin> provider;     // null for upstream tools
};

// Every tool of the ready upstreams and the providers, made again whenever
// one of them changes and shared by all requests until then.
struct Catalog {
  std::uint64_t generation = 0;
  std::vector<Offered> tools;  // sorted by name
  std::map<std::string, std::size_t, std::less<>> byName;
};

// ToolName(server, tool): both with every character other than an ASCII
// letter, digit, "_" or "-" replaced by one "_", joined with "__" and cut to
// kMaxToolName bytes. Where two tools end up with one name, the catalog
// gives each of them a short suffix made from its server and tool names.
std::string ToolName(std::string_view server, std::string_view tool);
// The name with that suffix: cut shorter, "_" and hex digits of a hash of
// where the tool comes from (a built-in provider or an upstream server of
// that name) and its own name; at most kMaxToolName bytes.
std::string suffixedToolName(std::string_view server, std::string_view tool, bool builtin, std::size_t hexDigits);
// A server's name as a file name: the same replacement, + ".log".
std::string logFileName(std::string_view server);
// Whether a call of the tool on a server so configured waits for approval.
bool NeedsApproval(const mcp::Tool& tool, const vault::Server& server);
// Whether two configurations are the same connection: equal once the
// approval settings and the note are blanked.
bool sameConfig(const vault::Server& a, const vault::Server& b);
// The search path of a stdio child: the command's own directory when it is
// absolute, then the usual system directories.
std::string childPath(const std::string& command);

class Hub {
 public:
  // One connection attempt: the live session and the server's tools.
  struct Connection {
    std::shared_ptr<mcp::Client> session;
    std::vector<mcp::Tool> tools;
  };
  using Connector = std::function<Connection(const base::Context& ctx, const vault::Server& server)>;

  // Texts that leave the hub (tool results, errors, status) pass through
  // this first, so no stored secret value reaches an agent.
  using Redact = std::function<std::string(std::string_view)>;

  // gate and audit may be null; logDir "" keeps no child logs; redact null
  // leaves texts as they are.
  Hub(vault::Store& store, Approvals& approvals, Audit* audit, Gate* gate, std::string logDir,
      Redact redact = nullptr);
  // Closes every connection and waits for the background tasks.
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Registers a provider under its Name(), replacing one of that name.
  void AddBuiltin(std::shared_ptr<Builtin> provider);

  // Brings the live entries in line with the configuration and connects
  // what needs connecting; returns when those attempts have finished.
  void Sync(const base::Context& ctx);
  // Sync on a background thread that only Close and the destructor end.
  void SyncInBackground();
  // Drops the named server's connection and connects it again in the
  // background; returns at once.
  void Reconnect(const std::string& name);
  // Closes every live connection (entries stay) and ends background work;
  // attempts that finish later are closed at once.
  void Close();

  // Built-in providers and upstream entries, sorted by name.
  std::vector<UpstreamStatus> Status();
  // Waits until no entry is connecting, at most limit or until ctx ends.
  void Settle(const base::Context& ctx, std::chrono::nanoseconds limit);

  // What one agent request sees: the tools the agent's scopes allow at this
  // moment, each call routed through the gate, the approval rules and the
  // audit log (listTools and callTool below).
  std::shared_ptr<mcp::ToolService> ServerFor(const vault::Agent& agent);
  // tools/list for the agent: {"tools":[...]} as JSON text.
  std::string listTools(const vault::Agent& agent);
  // One call by its agent-facing name: the result as JSON text (stored
  // secret values replaced by placeholders); nullopt when the agent is not
  // offered a tool of that name. arguments is the object the agent sent
  // (null for none), rawArguments its text, forwarded as written.
  std::optional<std::string> callTool(const vault::Agent& agent, const std::string& name, const mcp::Json& arguments,
                                      std::string_view rawArguments, const base::Context& ctx);
  // The server instructions for the agent.
  std::string instructionsFor(const vault::Agent& agent);

  // One connection attempt to the server (the real one unless a test
  // replaced it with setConnector).
  Connection connect(const base::Context& ctx, const vault::Server& server);
  void setConnector(Connector c) { connector_ = std::move(c); }

  vault::Store& store() { return store_; }

  // How long one connection attempt may take.
  std::chrono::nanoseconds connectDeadline = std::chrono::seconds(45);

 private:
  Connection connectServer(const base::Context& ctx, const vault::Server& server);
  void attempt(const base::Context& ctx, const std::shared_ptr<Upstream>& entry);
  std::shared_ptr<Upstream> requeue(const std::string& name);
  void reconnectNow(const base::Context& ctx, const std::string& name);
  std::shared_ptr<mcp::Client> sessionOf(const std::string& name);
  // Makes the catalog anew from the providers and ready upstreams.
  void rebuildCatalog();
  // The same with catalogMu_ held, also offering the tools of `joining`, an
  // entry its caller marks ready before letting go of catalogMu_ (when it
  // is still in the map).
  void publishCatalog(const Upstream* joining);
  // Keeps the count of connecting entries as an entry goes in (+1) or out
  // (-1) of the map or of the connecting state. Requires mu_.
  void track(const Upstream& entry, int delta);

  std::string callUpstream(const base::Context& ctx, const Offered& tool, std::string_view rawArguments,
                           const vault::Agent& agent);
  std::string callBuiltin(const base::Context& ctx, const Offered& tool, const mcp::Json& arguments,
                          std::string_view rawArguments, const vault::Agent& agent);
  // Waits for the user's decision (audited); the error result to return
  // when the call may not go ahead.
  std::optional<std::string> approve(const base::Context& ctx, const std::string& server, const std::string& tool,
                                     const vault::Agent& agent, std::string_view rawArguments);
  // An error result holding the (redacted) text.
  std::string errorResult(const std::string& text) const;
  // The JSON text with stored secret values in its strings replaced.
  std::string redactJSON(std::string redacted) const;

  // Runs fn on a thread of its own; the destructor waits for all of them.
  void background(std::function<void()> fn);

  vault::Store& store_;
  Approvals& approvals_;
  Audit* audit_;
  Gate* gate_;
  std::string logDir_;
  Redact redact_;
  Connector connector_;

  std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Upstream>> ups_;
  std::map<std::string, std::shared_ptr<Builtin>> builtins_;
  std::map<std::string, base::Time> builtinSince_;
  bool closed_ = false;
  // Entries in the "connecting" state, so that requests need not look when
  // nothing is connecting.
  std::atomic<int> connecting_{0};

  // Serialises rebuilds, so the newest state is the one published.
  std::mutex catalogMu_;
  std::atomic<std::shared_ptr<const Catalog>> catalog_;
  // tools/list texts by the scopes that made them, for the catalog
  // generation they were made from.
  std::mutex listsMu_;
  std::map<std::string, std::pair<std::uint64_t, std::string>> lists_;

  std::mutex connMu_;

  // Background work ends with this context (cancelled by Close).
  base::Context life_ = base::Context::background().withCancel();
  std::mutex tasksMu_;
  std::condition_variable tasksDone_;
  int tasks_ = 0;
};

}  // namespace kelvo::hub
