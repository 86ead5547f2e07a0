// The MCP server agents see: every allowed tool of the ready upstream
// servers and the built-in providers, named server__tool, each routed
// through the gate, the approval rules and the audit log. Arguments go
// upstream and results come back as the JSON text the peers wrote.

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>

#include "base/digest.h"
#include "base/error.h"
#include "base/json_raw.h"
#include "base/strings.h"
#include "hub/hub.h"

namespace kelvo::hub {
namespace {

using Clock = std::chrono::steady_clock;

// A verb counts at the start of the name or right after "_", "-" or ".", in either case. Nothing
// is required after it: "createIssue" and "repo.delete" match, while "reset" does not, because its
// "set" follows a letter.
const char* const kVerbPattern =
    "(?i)(^|[_\\-.])(send|create|update|delete|remove|post|write|set|add|edit|move|archive|publish|reply|"
    "forward|upload|merge|close|reopen|assign|invite|kick|ban|pin|unpin|approve|reject|cancel|execute|run|"
    "apply|deploy|restart|stop|start|resolve|mute|unmute|react|transfer|pay)";

// Compiled once, on the first call, and then shared by all threads; matching does not change the
// RE2 object.
const RE2& verbs() {
  static const RE2 re(kVerbPattern, RE2::Quiet);
  return re;
}

// Appends to out instead of replacing it, so ToolName can build both halves in one string. The
// result is plain ASCII: "a é" becomes "a__", one "_" for the space and one for the two-byte
// letter.
void sanitise(std::string_view s, std::string& out) {
  for (std::size_t i = 0; i < s.size();) {
    // isalnum is undefined for negative values, which a plain char can have for bytes above 127.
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
    // A length of 0 still advances by one byte; otherwise the loop would never end.
    i += n == 0 ? 1 : n;
  }
}

bool contains(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Servers on this machine's loopback, whose calls never leave it. The host
// itself counts, not how the address begins: "http://127.0.0.1@host" and
// "http://localhost.example" go elsewhere.
bool localHTTP(const vault::Server& s) {
  constexpr std::string_view scheme = "http://";
  if (s.Kind != "http" || !std::string_view(s.URL).starts_with(scheme)) return false;
  std::string_view authority = std::string_view(s.URL).substr(scheme.size());
  authority = authority.substr(0, authority.find_first_of("/?#"));
  for (std::string_view host : {"127.0.0.1", "localhost", "[::1]"}) {
    if (!authority.starts_with(host)) continue;
    std::string_view port = authority.substr(host.size());
    if (port.empty()) return true;
    if (port.front() != ':') continue;
    port.remove_prefix(1);
    return std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  }
  return false;
}

// Whole microseconds as fractional milliseconds: 1234567 ns is cut to 1234 us and gives 1.234. The
// steady clock keeps changes of the system time out of the figure.
double millisSince(Clock::time_point start) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
  return static_cast<double>(us) / 1000.0;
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

// Whether a tool result (JSON text) is flagged with "isError": true.
bool isErrorResult(std::string_view result) {
  auto flag = base::rawMember(result, "isError");
  return flag && *flag == "true";
}

// The scopes an agent's tool list depends on, as one key.
std::string scopeKey(const vault::Agent& agent) {
  std::string key;
  for (const auto& s : agent.Scopes) {
    // The line feed after each scope keeps different lists apart: "ab","c" and "a","bc" would
    // otherwise give the same key.
    key += s;
    key += '\n';
  }
  return key;
}

// What a request of one agent sees.
class AgentView : public mcp::ToolService {
 public:
  // The agent is copied but the hub is only referenced, so the hub must outlive every view that
  // ServerFor hands out.
  AgentView(Hub& hub, const vault::Agent& agent) : hub_(hub), agent_(agent) {}
  mcp::Implementation info() const override { return {kServerName, kServerVersion, kServerTitle}; }
  std::string instructions() const override { return hub_.instructionsFor(agent_); }
  std::string listTools(const base::Context&) override { return hub_.listTools(agent_); }
  std::optional<std::string> callTool(const std::string& name, const mcp::Json& arguments, std::string_view raw,
                                      const base::Context& ctx) override {
    return hub_.callTool(agent_, name, arguments, raw, ctx);
  }

 private:
  Hub& hub_;
  vault::Agent agent_;
};

}  // namespace

const char* const kInstructions =
    "Kelvorin: one endpoint for the user's integrations. Tool names are <server>__<tool>. Secrets are injected "
    "by Kelvorin; never ask the user for keys or tokens. Tools that change something wait for the user's "
    "approval in the Kelvorin app; if a call is denied, do not retry it. Use kelvo__status to see which servers "
    "are connected.";
const char* const kArchiveInstructions =
    " The user's past conversations with every agent are archived: before starting a task that "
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
  // The text is ASCII by now, so the cut cannot split a character. A server name of 49 bytes or
  // more fills the whole limit, and all its tools then share one name until publishCatalog gives
  // them suffixes.
  if (out.size() > kMaxToolName) out.resize(kMaxToolName);
  return out;
}

std::string suffixedToolName(std::string_view server, std::string_view tool, bool builtin, std::size_t hexDigits) {
  // The zero bytes keep server "a" with tool "bc" apart from "ab" with "c", and the first word
  // separates a provider from an upstream server of the same name. Nothing else enters the hash,
  // so a tool's suffix stays the same from one catalog to the next.
  std::string both(builtin ? "builtin" : "upstream");
  both += '\0';
  both += server;
  both += '\0';
  both += tool;
  const base::Sha256 digest = base::sha256(both);
  const std::string hex = base::hexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  std::string out = ToolName(server, tool);
  // With 6 digits the name is cut to 49 - 1 - 6 = 42 bytes, and "_" plus the digits bring it to 49
  // at most. hexDigits must not exceed 48, or the unsigned subtraction wraps around.
  out.resize(std::min(out.size(), kMaxToolName - 1 - hexDigits));
  return out + "_" + hex.substr(0, hexDigits);
}

std::string logFileName(std::string_view server) {
  std::string out;
  sanitise(server, out);
  return out + ".log";
}

bool NeedsApproval(const mcp::Tool& tool, const vault::Server& server) {
  // The first rule that applies decides: the user's own lists, with ReadTools ahead of WriteTools,
  // then the server's mode, then the tool's hints, then its name. With no list entry, a mode other
  // than "all" or "none" and no hints, "delete_file" waits for approval and "list_files" does not.
  if (contains(server.ReadTools, tool.name)) return false;
  if (contains(server.WriteTools, tool.name)) return true;
  const std::string mode = server.ApprovalMode();
  if (mode == "all") return true;
  if (mode == "none") return false;
  // Only a hint that is true settles the matter; a false or absent one passes the tool on to the
  // next test.
  if (tool.hint("readOnlyHint") == true) return false;
  if (tool.hint("destructiveHint") == true) return true;
  return RE2::PartialMatch(tool.name, verbs());
}

void Hub::rebuildCatalog() {
  std::lock_guard rebuild(catalogMu_);
  publishCatalog(nullptr);
}

// Builds a complete new catalog and swaps it in at the end, so requests holding the previous one
// keep a consistent view. It locks mu_ itself while catalogMu_ is held, so a caller must not hold
// mu_, and code that needs both takes catalogMu_ first.
void Hub::publishCatalog(const Upstream* joining) {
  auto next = std::make_shared<Catalog>();
  {
    std::shared_lock lock(mu_);
    for (const auto& [name, provider] : builtins_) {
      // Tools() runs while mu_ is held, so a provider must not call back into hub methods that
      // lock it.
      for (mcp::Tool& t : provider->Tools()) {
        auto def = std::make_shared<const mcp::Tool>(std::move(t));
        next->tools.push_back(Offered{name, def->name, "", "", def, provider});
      }
    }
    for (const auto& [name, entry] : ups_) {
      if (entry->status.State != "ready" && entry.get() != joining) continue;
      for (const auto& def : entry->tools) next->tools.push_back(Offered{name, def->name, "", "", def, nullptr});
    }
  }

  // Where names collide, every tool of the collision gets a suffix of its
  // own, so that none of them becomes unreachable.
  std::map<std::string, int> uses;
  // All names are counted before any is changed, as a collision shows only once the last tool is
  // known. Servers "a.b" and "a_b" with a tool "x" both give "a_b__x", and then both get a suffix.
  for (auto& t : next->tools) {
    t.name = ToolName(t.server, t.tool);
    ++uses[t.name];
  }
  for (auto& t : next->tools) {
    if (uses[t.name] < 2) continue;
    const bool builtin = t.provider != nullptr;
    // A suffixed name that equals one of the plain names is tried again with four more digits: 6,
    // 10, 14 and so on, up to 34.
    std::size_t digits = 6;
    std::string named = suffixedToolName(t.server, t.tool, builtin, digits);
    while (uses.count(named) != 0 && digits < 32) named = suffixedToolName(t.server, t.tool, builtin, digits += 4);
    t.name = std::move(named);
  }
  for (auto it = uses.begin(); it != uses.end();) it = it->second > 1 ? uses.erase(it) : std::next(it);

  for (auto& t : next->tools) {
    // Works on a copy, since the definition is shared and keeps the name the server knows. An
    // upstream description gets its server in front: "Lists files" from "git" becomes "[git] Lists
    // files". Encoding and redacting here spares every later list request that work.
    mcp::Tool shown = *t.def;
    shown.name = t.name;
    if (!t.provider && !shown.description.empty()) shown.description = "[" + t.server + "] " + shown.description;
    t.json = redactJSON(base::encodeJSON(shown.toJson()));
  }
  std::sort(next->tools.begin(), next->tools.end(), [](const Offered& a, const Offered& b) { return a.name < b.name; });
  // The index stores positions in the vector, so it can be filled only after the sort.
  for (std::size_t i = 0; i < next->tools.size(); ++i) next->byName.emplace(next->tools[i].name, i);
  auto old = catalog_.load();
  // catalogMu_ is held, so no other rebuild can come between the load and the store, and each
  // catalog gets a number of its own. listTools relies on this to notice outdated texts.
  next->generation = old ? old->generation + 1 : 1;
  catalog_.store(std::move(next));
}

std::shared_ptr<mcp::ToolService> Hub::ServerFor(const vault::Agent& agent) {
  return std::make_shared<AgentView>(*this, agent);
}

std::string Hub::listTools(const vault::Agent& agent) {
  // This one snapshot serves the whole request, even if a rebuild publishes another catalog
  // meanwhile.
  auto cat = catalog_.load();
  const std::string key = scopeKey(agent);
  {
    std::lock_guard lock(listsMu_);
    auto it = lists_.find(key);
    // A text from another generation is ignored here and overwritten below, so a rebuild need not
    // touch the cache.
    if (it != lists_.end() && it->second.first == cat->generation) return it->second.second;
  }
  std::string out = "{\"tools\":[";
  bool first = true;
  for (const auto& t : cat->tools) {
    if (!agent.Allows(t.server, t.tool)) continue;
    if (!first) out += ',';
    first = false;
    out += t.json;
  }
  out += "]}";
  // The text was built without the lock, so two requests may do the same work and the later one
  // overwrites the earlier. Should it store an older generation, the next lookup misses and builds
  // the text again.
  std::lock_guard lock(listsMu_);
  if (lists_.size() > 256) lists_.clear();  // scopes of credentials long gone
  lists_[key] = {cat->generation, out};
  return out;
}

std::string Hub::instructionsFor(const vault::Agent& agent) {
  auto cat = catalog_.load();
  const bool archive = std::any_of(cat->tools.begin(), cat->tools.end(), [&](const Offered& t) {
    // The provider test matters: an upstream server that happens to be called "chats" does not
    // bring in the archive instructions.
    return t.provider && t.server == "chats" && agent.Allows(t.server, t.tool);
  });
  return archive ? std::string(kInstructions) + kArchiveInstructions : std::string(kInstructions);
}

std::optional<std::string> Hub::callTool(const vault::Agent& agent, const std::string& name,
                                         const mcp::Json& arguments, std::string_view rawArguments,
                                         const base::Context& ctx) {
  // Holding this pointer until the call returns keeps the reference to the tool valid, and its
  // provider alive, however long the call waits while new catalogs are published.
  auto cat = catalog_.load();
  auto it = cat->byName.find(name);
  if (it == cat->byName.end()) return std::nullopt;
  const Offered& tool = cat->tools[it->second];
  // Scopes are checked against the tool's own server and name, not the combined name. A tool that
  // is not allowed gives the same answer as one that does not exist.
  if (!agent.Allows(tool.server, tool.tool)) return std::nullopt;
  if (tool.provider) return callBuiltin(ctx, tool, arguments, rawArguments, agent);
  return callUpstream(ctx, tool, rawArguments, agent);
}

std::string Hub::errorResult(const std::string& text) const {
  // Redacts before encoding, while the text still has no JSON escapes that could hide a secret.
  return base::encodeJSON(mcp::textResult(redact_ ? redact_(text) : text, true));
}

std::string Hub::redactJSON(std::string json) const {
  if (!redact_) return json;
  // Without escapes every string stands in the text as it is, so one look
  // at the whole text tells whether any holds a secret (most hold none).
  if (json.find('\\') == std::string::npos && redact_(json) == json) return json;
  // A secret containing a quote stands in JSON text with a backslash before it, so searching the
  // whole text would miss it. Going string by string also keeps replacements away from the JSON
  // structure.
  return base::mapJSONStrings(json, [this](const std::string& s) -> std::optional<std::string> {
    std::string r = redact_(s);
    if (r == s) return std::nullopt;
    return r;
  });
}


namespace {

// Waits at the gate; when it refuses, the refusal is audited as "blocked"
// and its text returned.
std::optional<std::string> gateRefusal(Gate& gate, Audit* audit, const base::Context& ctx, Event event) {
  // The event is taken by value, so the caller's own copy stays as it was for the call that
  // follows a passed gate. Any exception counts as a refusal, including one raised because ctx
  // ended.
  try {
    gate.Wait(ctx);
    return std::nullopt;
  } catch (const std::exception& e) {
    event.Outcome = "blocked";
    event.Error = e.what();
    addEvent(audit, std::move(event));
    return std::string(e.what());
  }
}

// Runs the call and audits how it ended: "ok", or "error" when it threw
// (with the text) or its result is flagged as an error. Returns the result,
// or the failure's text (and an empty result).
template <class Call>
std::pair<std::string, std::string> audited(Audit* audit, Event event, Clock::time_point start,
                                            std::string_view rawArguments, Call call) {
  std::string result;
  std::string failure;
  try {
    result = call();
  } catch (const std::exception& e) {
    failure = e.what();
    // Callers recognise a thrown call by a non-empty failure, so an exception without text must be
    // given one.
    if (failure.empty()) failure = "tool call failed";
  }
  event.Millis = millisSince(start);
  event.ArgBytes = static_cast<std::int64_t>(rawArguments.size());
  // A result flagged as an error is audited as "error" but returned as a result, with failure
  // empty, so the agent still gets the server's own message.
  event.Outcome = failure.empty() && !isErrorResult(result) ? "ok" : "error";
  event.Error = failure;
  addEvent(audit, std::move(event));
  return {std::move(result), std::move(failure)};
}

}  // namespace

std::string Hub::callUpstream(const base::Context& ctx, const Offered& tool, std::string_view rawArguments,
                              const vault::Agent& agent) {
  // Taken before the gate and the approval, so the time in the "tool" event includes both waits.
  const auto start = Clock::now();
  Event event = callEvent("tool", agent, tool.server, tool.tool);
  const std::string notConnected = errorResult("server " + tool.server + " is not connected");
  // The server's configuration, by name: a change or a reconnect replaces
  // its entry while a call waits at the gate or for approval.
  auto liveConfig = [&]() -> std::optional<vault::Server> {
    // Returns a copy, so mu_ is not held while the call waits at the gate or for the user.
    std::shared_lock lock(mu_);
    auto it = ups_.find(tool.server);
    if (it == ups_.end()) return std::nullopt;
    return it->second->cfg;
  };
  std::optional<vault::Server> cfg = liveConfig();
  if (!cfg) return notConnected;

  if (gate_ != nullptr && !localHTTP(*cfg)) {
    if (auto refusal = gateRefusal(*gate_, audit_, ctx, event)) return errorResult(*refusal);
  }
  // The approval settings in force once the call is past the gate.
  cfg = liveConfig();
  if (!cfg) return notConnected;
  if (NeedsApproval(*tool.def, *cfg)) {
    if (auto refusal = approve(ctx, tool.server, tool.tool, agent, rawArguments)) return *refusal;
  }
  // Looked up only after the waits, so a connection replaced in the meantime is the one used.
  std::shared_ptr<mcp::Client> session = sessionOf(tool.server);
  if (!session) return notConnected;

  auto [result, failure] = audited(audit_, std::move(event), start, rawArguments, [&] {
    try {
      return session->callToolRaw(tool.tool, rawArguments, ctx);
    } catch (const std::exception& e) {
      // Only a closed connection is worth a second attempt; other errors go straight to audited.
      // The retry stands outside the inner try, so if it fails too, that error ends the call.
      if (!mcp::isClosedError(e)) throw;
      // The server went away since the last call: connect once more, and
      // finish even when the agent gives up meanwhile.
      reconnectNow(life_, tool.server);
      // If the reconnect yields no session the old one is kept, so the line below never calls
      // through a null pointer.
      if (auto fresh = sessionOf(tool.server)) session = fresh;
      return session->callToolRaw(tool.tool, rawArguments, ctx);
    }
  });
  // Both ways out are redacted: results string by string, failure texts inside errorResult.
  return failure.empty() ? redactJSON(std::move(result)) : errorResult(failure);
}

std::string Hub::callBuiltin(const base::Context& ctx, const Offered& tool, const mcp::Json& arguments,
                             std::string_view rawArguments, const vault::Agent& agent) {
  const auto start = Clock::now();
  Builtin& provider = *tool.provider;
  Event event = callEvent("tool", agent, tool.server, tool.tool);

  // Approval comes before the gate here, the reverse of callUpstream, and the gate is asked only
  // for providers that reach the outside network.
  if (provider.NeedsApproval(tool.tool)) {
    if (auto refusal = approve(ctx, tool.server, tool.tool, agent, rawArguments)) return *refusal;
  }
  if (provider.Outbound() && gate_ != nullptr) {
    if (auto refusal = gateRefusal(*gate_, audit_, ctx, event)) return errorResult(*refusal);
  }
  // The provider works on the parsed arguments; the raw text serves only the approval record and
  // the byte count in the audit event.
  auto [result, failure] = audited(audit_, std::move(event), start, rawArguments,
                                   [&] { return base::encodeJSON(provider.Call(ctx, agent, tool.tool, arguments)); });
  return failure.empty() ? redactJSON(std::move(result)) : errorResult(failure);
}

std::optional<std::string> Hub::approve(const base::Context& ctx, const std::string& server, const std::string& tool,
                                        const vault::Agent& agent, std::string_view rawArguments) {
  // The wait gets an "approval" event of its own. An allowed call therefore leaves this event and
  // later one for the call or the gate's refusal, while a refused one leaves only this.
  const auto start = Clock::now();
  Pending p;
  p.Agent = agent.Name;
  p.Server = server;
  p.Tool = tool;
  p.Args = base::cutText(rawArguments, 4000);

  Event event = callEvent("approval", agent, server, tool);
  std::optional<std::string> refusal;
  try {
    approvals_.Request(ctx, p);
    event.Outcome = "ok";
  } catch (const std::exception& e) {
    const std::string text = e.what();
    refusal = errorResult(text);
    // The two refusals are told apart by their exact text, so Request must throw these constants
    // unchanged. Anything else, such as the context's own error, is audited as "error".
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
