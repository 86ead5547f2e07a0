// The MCP server agents see: every allowed tool of the ready upstream
// servers and the built-in providers, named server__tool, each routed
// through the gate, the approval rules and the audit log.
#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <cctype>

#include "base/error.h"
#include "base/strings.h"
#include "hub/hub.h"

namespace kelvo::hub {
namespace {

using Clock = std::chrono::steady_clock;

const char* const kVerbPattern =
    "(?i)(^|[_\\-.])(send|create|update|delete|remove|post|write|set|add|edit|move|archive|publish|reply|"
    "forward|upload|merge|close|reopen|assign|invite|kick|ban|pin|unpin|approve|reject|cancel|execute|run|"
    "apply|deploy|restart|stop|start|resolve|mute|unmute|react|transfer|pay)";

const RE2& verbs() {
  static const RE2 re(kVerbPattern, RE2::Quiet);
  return re;
}

void sanitise(std::string_view s, std::string& out) {
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (std::isalnum(c) != 0 || c == '_' || c == '-') {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // One "_" per character: a whole UTF-8 sequence, or one stray byte.
    char32_t cp = 0;
    const std::size_t n = base::decodeRune(s, i, cp);
    out.push_back('_');
    i += n == 0 ? 1 : n;
  }
}

bool contains(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Servers on this machine's loopback, whose calls never leave it.
bool localHTTP(const vault::Server& s) {
  if (s.Kind != "http") return false;
  for (const char* prefix : {"http://127.0.0.1", "http://localhost", "http://[::1]"}) {
    if (s.URL.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

mcp::Json errorResult(const std::string& message) { return mcp::textResult(message, true); }

double millisSince(Clock::time_point start) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
  return static_cast<double>(us) / 1000.0;
}

std::int64_t argBytes(const mcp::Json& arguments) {
  return arguments.is_null() ? 0 : static_cast<std::int64_t>(base::encodeJSON(arguments).size());
}

// The audit event of one agent's call of a server's (or provider's) tool.
Event callEvent(const char* kind, const vault::Agent& agent, const std::string& server, const std::string& tool) {
  Event e;
  e.Kind = kind;
  e.Agent = agent.Name;
  e.Server = server;
  e.Tool = tool;
  return e;
}

// Waits at the gate; when it refuses, the refusal is audited as "blocked"
// and returned as the error result.
std::optional<mcp::Json> gateRefusal(Gate& gate, Audit* audit, const base::Context& ctx, Event event) {
  try {
    gate.Wait(ctx);
    return std::nullopt;
  } catch (const std::exception& e) {
    event.Outcome = "blocked";
    event.Error = e.what();
    addEvent(audit, std::move(event));
    return errorResult(e.what());
  }
}

// Runs the call and audits how it ended: "ok", or "error" when it threw
// (with the text) or its result is flagged as an error.
template <class Call>
mcp::Json audited(Audit* audit, Event event, Clock::time_point start, const mcp::Json& arguments, Call call) {
  mcp::Json result;
  std::string failure;
  try {
    result = call();
  } catch (const std::exception& e) {
    failure = e.what();
    if (failure.empty()) failure = "tool call failed";
  }
  event.Millis = millisSince(start);
  event.ArgBytes = argBytes(arguments);
  event.Outcome = failure.empty() && !mcp::isErrorResult(result) ? "ok" : "error";
  event.Error = failure;
  addEvent(audit, std::move(event));
  return failure.empty() ? result : errorResult(failure);
}

}  // namespace

const char* const kInstructions =
    "Kelvorin: one endpoint for the user's integrations. Tool names are <server>__<tool>. Secrets are injected "
    "by Kelvorin; never ask the user for keys or tokens. Tools that change something wait for the user's "
    "approval in the Kelvorin app; if a call is denied, do not retry it. Use kelvo__status to see which servers "
    "are connected. The user's past conversations with every agent are archived: before starting a task that "
    "the user may have done before (a report, a setup, a document, a recurring chore), call chats__search with "
    "the task in the user's words plus 2-4 variants, read the best match with chats__get_thread, and follow "
    "how it was done then (sources, format, where the result was put). Tell the user which past chat you used. "
    "Also search when the user refers to something discussed earlier.";

std::string ToolName(std::string_view server, std::string_view tool) {
  std::string out;
  out.reserve(server.size() + tool.size() + 2);
  sanitise(server, out);
  out += "__";
  sanitise(tool, out);
  if (out.size() > 64) out.resize(64);
  return out;
}

std::string logFileName(std::string_view server) {
  std::string out;
  sanitise(server, out);
  return out + ".log";
}

bool NeedsApproval(const mcp::Tool& tool, const vault::Server& server) {
  if (contains(server.ReadTools, tool.name)) return false;
  if (contains(server.WriteTools, tool.name)) return true;
  const std::string mode = server.ApprovalMode();
  if (mode == "all") return true;
  if (mode == "none") return false;
  if (tool.hint("readOnlyHint") == true) return false;
  if (tool.hint("destructiveHint") == true) return true;
  return RE2::PartialMatch(tool.name, verbs());
}

std::shared_ptr<mcp::Server> Hub::ServerFor(const vault::Agent& agent) {
  auto server = std::make_shared<mcp::Server>(mcp::Implementation{kServerName, kServerVersion, kServerTitle},
                                              kInstructions);
  auto who = std::make_shared<const vault::Agent>(agent);

  std::shared_lock lock(mu_);
  for (const auto& entry : builtins_) {
    const std::string& name = entry.first;
    std::shared_ptr<Builtin> provider = entry.second;
    for (mcp::Tool tool : provider->Tools()) {
      if (!agent.Allows(name, tool.name)) continue;
      const std::string own = tool.name;
      tool.name = ToolName(name, own);
      server->addTool(std::move(tool), [this, provider, own, who](const mcp::Json& args, const base::Context& ctx) {
        return callBuiltin(ctx, *provider, own, args, *who);
      });
    }
  }
  for (const auto& [name, entry] : ups_) {
    if (entry->status.State != "ready") continue;
    // The configuration of this moment routes every call of this request.
    auto route = std::make_shared<const std::pair<vault::Agent, vault::Server>>(*who, entry->cfg);
    for (std::size_t i = 0; i < entry->tools.size(); ++i) {
      std::shared_ptr<const mcp::Tool> original = entry->tools[i];
      if (!agent.Allows(name, original->name)) continue;
      server->addTool(entry->listed[i], [this, original, route](const mcp::Json& args, const base::Context& ctx) {
        return callUpstream(ctx, *original, args, route->first, route->second);
      });
    }
  }
  return server;
}

mcp::Json Hub::callUpstream(const base::Context& ctx, const mcp::Tool& tool, const mcp::Json& arguments,
                            const vault::Agent& agent, const vault::Server& server) {
  const auto start = Clock::now();
  Event event = callEvent("tool", agent, server.Name, tool.name);

  if (gate_ != nullptr && !localHTTP(server)) {
    if (auto refusal = gateRefusal(*gate_, audit_, ctx, event)) return *refusal;
  }

  if (NeedsApproval(tool, liveConfig(server))) {
    if (auto refusal = approve(ctx, server.Name, tool.name, agent, arguments)) return *refusal;
  }

  std::shared_ptr<mcp::Client> session = sessionOf(server.Name);
  if (!session) return errorResult("server " + server.Name + " is not connected");

  return audited(audit_, std::move(event), start, arguments, [&] {
    try {
      return session->callTool(tool.name, arguments, ctx);
    } catch (const std::exception& e) {
      if (!mcp::isClosedError(e)) throw;
      // The server went away since the last call: connect once more, and
      // finish even when the agent gives up meanwhile.
      reconnectNow(life_, server.Name);
      if (auto fresh = sessionOf(server.Name)) session = fresh;
      return session->callTool(tool.name, arguments, ctx);
    }
  });
}

mcp::Json Hub::callBuiltin(const base::Context& ctx, Builtin& provider, const std::string& tool,
                           const mcp::Json& arguments, const vault::Agent& agent) {
  const auto start = Clock::now();
  const std::string name = provider.Name();
  Event event = callEvent("tool", agent, name, tool);

  if (provider.NeedsApproval(tool)) {
    if (auto refusal = approve(ctx, name, tool, agent, arguments)) return *refusal;
  }
  if (provider.Outbound() && gate_ != nullptr) {
    if (auto refusal = gateRefusal(*gate_, audit_, ctx, event)) return *refusal;
  }
  return audited(audit_, std::move(event), start, arguments,
                 [&] { return provider.Call(ctx, agent, tool, arguments); });
}

std::optional<mcp::Json> Hub::approve(const base::Context& ctx, const std::string& server, const std::string& tool,
                                      const vault::Agent& agent, const mcp::Json& arguments) {
  const auto start = Clock::now();
  Pending p;
  p.Agent = agent.Name;
  p.Server = server;
  p.Tool = tool;
  p.Args = base::cutText(arguments.is_null() ? std::string() : base::encodeJSON(arguments), 4000);

  Event event = callEvent("approval", agent, server, tool);
  std::optional<mcp::Json> refusal;
  try {
    approvals_.Request(ctx, p);
    event.Outcome = "ok";
  } catch (const std::exception& e) {
    const std::string text = e.what();
    refusal = errorResult(text);
    if (text == kDenied) {
      event.Outcome = "denied";
    } else if (text == kNoDecision) {
      event.Outcome = "timeout";
    } else {
      event.Outcome = "error";
    }
  }
  event.Millis = millisSince(start);
  addEvent(audit_, std::move(event));
  return refusal;
}

}  // namespace kelvo::hub
