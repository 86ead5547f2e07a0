// The MCP hub: one live client connection per configured upstream server,
// and the MCP server each agent request sees, listing the tools its scopes
// allow as server__tool and routing calls through the network gate, the
// approval rules and the audit log.
#pragma once

#include <chrono>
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
extern const char* const kInstructions;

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
  // The tools as the server listed them, and as agents see them (combined
  // names, described with the server's name): made once per connection and
  // shared by every request's MCP server.
  std::vector<std::shared_ptr<const mcp::Tool>> tools;
  std::vector<std::shared_ptr<const mcp::Tool>> listed;
  bool pending = false;  // a reconnect was asked for and not yet started
};

// ToolName(server, tool): both with every character other than an ASCII
// letter, digit, "_" or "-" replaced by one "_", joined with "__" and cut to
// 64 bytes.
std::string ToolName(std::string_view server, std::string_view tool);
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

  // gate and audit may be null; logDir "" keeps no child logs.
  Hub(vault::Store& store, Approvals& approvals, Audit* audit, Gate* gate, std::string logDir);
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

  // The MCP server for one agent request: the tools the agent's scopes
  // allow at this moment, each bound to its routing handler.
  std::shared_ptr<mcp::Server> ServerFor(const vault::Agent& agent);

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
  vault::Server liveConfig(const vault::Server& server);
  std::shared_ptr<mcp::Client> sessionOf(const std::string& name);

  mcp::Json callUpstream(const base::Context& ctx, const mcp::Tool& tool, const mcp::Json& arguments,
                         const vault::Agent& agent, const vault::Server& server);
  mcp::Json callBuiltin(const base::Context& ctx, Builtin& provider, const std::string& tool,
                        const mcp::Json& arguments, const vault::Agent& agent);
  // Waits for the user's decision (audited); the error result to return
  // when the call may not go ahead.
  std::optional<mcp::Json> approve(const base::Context& ctx, const std::string& server, const std::string& tool,
               const vault::Agent& agent, const mcp::Json& arguments);

  // Runs fn on a thread of its own; the destructor waits for all of them.
  void background(std::function<void()> fn);

  vault::Store& store_;
  Approvals& approvals_;
  Audit* audit_;
  Gate* gate_;
  std::string logDir_;
  Connector connector_;

  std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Upstream>> ups_;
  std::map<std::string, std::shared_ptr<Builtin>> builtins_;
  bool closed_ = false;

  std::mutex connMu_;

  // Background work ends with this context (cancelled by Close).
  base::Context life_ = base::Context::background().withCancel();
  std::mutex tasksMu_;
  std::condition_variable tasksDone_;
  int tasks_ = 0;
};

}  // namespace kelvo::hub
