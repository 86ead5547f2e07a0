/*
 * Lets an agent read the state of the hub and propose further MCP servers, which go into the vault
 * as drafts. Call picks the tool by name: the two reading tools answer from the hub and the store,
 * and a proposal goes to proposeServer. There the arguments are decoded, checked for name and
 * size, turned into a vault record and added inside one store update, after which the hub is asked
 * to sync. Each check throws, so a refused proposal adds no server.
 */
#include "builtin/kelvo.h"

#include <map>

#include "base/error.h"
#include "base/strings.h"
#include "builtin/text.h"
#include "vault/vault.h"

namespace kelvo::builtin {

namespace {

using base::Error;
using base::Json;
using base::OJson;

// What an agent may say about a server it proposes.
struct Proposal {
  std::string name, kind, command, url, note;
  std::vector<std::string> args;
  std::map<std::string, std::string> env, headers;
};

// An absent key leaves out as it was, null empties it, and an object replaces its whole content. A
// value that is not a string throws part way through, leaving out half filled, so the caller must
// drop the record, as decodeProposal does by letting the error pass.
void decodeStringMap(const Json& obj, const char* key, std::map<std::string, std::string>& out) {
  const Json* v = base::findMember(obj, key);
  if (v == nullptr) return;
  out.clear();
  if (v->is_null()) return;
  if (!v->is_object()) base::wrongJSONType(key, *v, "map[string]string");
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (!it->is_string()) base::wrongJSONType(key, *it, "string");
    out[it.key()] = it->get<std::string>();
  }
}

Proposal decodeProposal(const Json& j) {
  // The agent must describe the server; saying nothing is malformed input.
  if (j.is_null()) throw Error("unexpected end of JSON input");
  if (!j.is_object()) throw Error("json: cannot unmarshal " + base::jsonTypeName(j) + " into the proposal");
  Proposal p;
  base::decodeMember(j, "name", p.name);
  base::decodeMember(j, "kind", p.kind);
  base::decodeMember(j, "command", p.command);
  base::decodeMember(j, "args", p.args);
  decodeStringMap(j, "env", p.env);
  base::decodeMember(j, "url", p.url);
  decodeStringMap(j, "headers", p.headers);
  base::decodeMember(j, "note", p.note);
  return p;
}

// What one agent may leave in the vault for the user to review: a
// proposal cannot grow the vault (rewritten whole on every change) without
// bound.
constexpr std::size_t kMaxProposalText = 4096;
// Together with the text limit this bounds a whole draft: the arguments, for instance, come to at
// most 64 * 4096 = 262144 bytes.
constexpr std::size_t kMaxProposalItems = 64;
constexpr int kMaxDraftsPerAgent = 10;

// Limits are inclusive: a text of 4096 bytes passes and one of 4097 throws. The name is not
// measured here, because proposeServer has already put it through ValidName.
void checkSize(const Proposal& p) {
  auto text = [](const char* what, const std::string& s) {
    if (s.size() > kMaxProposalText) {
      throw Error(std::string("proposal too large: ") + what + " is over " + std::to_string(kMaxProposalText) +
                  " bytes");
    }
  };
  auto items = [](const char* what, std::size_t n) {
    if (n > kMaxProposalItems) {
      throw Error(std::string("proposal too large: more than ") + std::to_string(kMaxProposalItems) + " " + what);
    }
  };
  text("the kind", p.kind);
  text("the command", p.command);
  text("the URL", p.url);
  text("the note", p.note);
  items("arguments", p.args.size());
  for (const auto& a : p.args) text("an argument", a);
  // Both maps follow the same rules; comparing the pointer only picks the label for the error. The
  // entry count is tested before the texts, so an oversized map is refused without walking it.
  for (const auto* m : {&p.env, &p.headers}) {
    items(m == &p.env ? "environment entries" : "headers", m->size());
    for (const auto& [key, value] : *m) {
      text("a name", key);
      text("a value", value);
    }
  }
}

// Names the built-in providers answer to; an agent's draft may not shadow
// them.
bool reservedName(const std::string& name) { return name == "kelvo" || name == "telegram" || name == "chats"; }

Json stringProp(const char* description) { return Json{{"type", "string"}, {"description", description}}; }

// The schema asks for string values because decodeStringMap throws on anything else.
Json stringMapProp(const char* description) {
  return Json{{"type", "object"}, {"additionalProperties", {{"type", "string"}}}, {"description", description}};
}

}  // namespace

std::vector<mcp::Tool> Kelvo::Tools() const {
  const Json readOnly = {{"readOnlyHint", true}};
  const Json noInput = {{"type", "object"}, {"properties", Json::object()}};
  Json propose = {
      {"type", "object"},
      {"properties",
       {
           {"name", stringProp("Short name, letters, digits, '-', '_'")},
           {"kind", {{"type", "string"}, {"enum", {"stdio", "http"}}}},
           {"command", stringProp("stdio: executable, absolute path preferred")},
           {"args", {{"type", "array"}, {"items", {{"type", "string"}}}}},
           {"env", stringMapProp("Environment; use ref:<secret> for secrets")},
           {"url", stringProp("http: endpoint URL")},
           {"headers", stringMapProp("HTTP headers; use ref:<secret> for secrets")},
           {"note", stringProp("Why this server is useful")},
       }},
      {"required", {"name", "kind"}},
  };
  return {
      makeTool("status", "Kelvorin state: connected MCP servers and their tools, Dravlen exit check, masking. Read-only.",
           noInput, readOnly),
      makeTool("list_secrets",
           "Names of secrets stored in Kelvorin (never values). Use them as ref:<name> in propose_server. Read-only.",
           noInput, readOnly),
      makeTool("propose_server",
           "Propose a new MCP server. It is saved as a draft and does nothing until the user confirms it in the "
           "Kelvorin app. For secrets use ref:<secret name> values in env or headers; ask the user to add missing "
           "secrets in the app, never ask for the secret itself.",
           std::move(propose), nullptr),
  };
}

mcp::Json Kelvo::Call(const base::Context& /*ctx*/, const vault::Agent& agent, const std::string& tool,
                      const mcp::Json& arguments) {
  if (tool == "status") {
    OJson out = OJson::object();
    if (Status) out["box"] = Status();
    // A default OJson is null and becomes an array at the first push_back, so an empty hub gives
    // "servers": null rather than [].
    OJson servers;  // null when there is nothing, as for the secrets
    for (const auto& s : Hub.Status()) servers.push_back(hub::toJSON(s));
    out["servers"] = std::move(servers);
    return jsonResult(out);
  }
  if (tool == "list_secrets") {
    OJson names;
    for (const auto& n : Hub.store().SecretNames()) names.push_back(n);
    return jsonResult(names);
  }
  if (tool == "propose_server") return proposeServer(agent, arguments);
  throw Error("unknown tool " + base::quote(tool));
}

mcp::Json Kelvo::proposeServer(const vault::Agent& agent, const mcp::Json& arguments) {
  Proposal p = decodeProposal(arguments);
  // "__" separates server and tool in the names agents see.
  if (!vault::ValidName(p.name) || p.name.find("__") != std::string::npos || reservedName(p.name)) {
    throw Error("invalid server name " + base::quote(p.name));
  }
  checkSize(p);
  // Only the field that the kind needs is required. A filled field of the other kind is not
  // refused at this point and is copied into the record below.
  if ((p.kind == "stdio" && p.command.empty()) || (p.kind == "http" && p.url.empty())) {
    throw Error("stdio needs command, http needs url");
  }

  vault::Server s;
  s.Name = p.name;
  s.Kind = p.kind;
  s.Command = p.command;
  s.Args = p.args;
  s.Env = p.env;
  s.URL = p.url;
  s.Headers = p.headers;
  // These two flags keep the proposal from being a running server, and Draft also makes it count
  // towards the agent's limit below.
  s.Enabled = false;
  s.Draft = true;
  const std::string byAgent = "Proposed by " + agent.Name + ".";
  // Trimming matters when the agent gives no note: the text then ends exactly at the full stop of
  // byAgent, which is the equality case in the count below.
  s.Note = std::string(base::trimSpace(byAgent + " " + p.note));
  // Runs on the finished record, note included, and before the store is touched.
  vault::CheckServerText(s);

  vault::Store& store = Hub.store();
  // The duplicate test, the count and the insertion share one callback, so they judge the same
  // state they change. Both throws come before push_back, which leaves st unaltered when a
  // proposal is refused.
  store.Update([&](vault::State& st) {
    int waiting = 0;
    for (const auto& existing : st.Servers) {
      if (existing.Name == s.Name) throw Error("server " + base::quote(s.Name) + " already exists");
      // The note is byAgent, then a space and the agent's own note: an agent
      // named "a" does not count the drafts of one named "a.b".
      if (existing.Draft && (existing.Note == byAgent || existing.Note.starts_with(byAgent + " "))) ++waiting;
    }
    // With ten drafts waiting the eleventh is refused. Servers whose Draft flag is off do not
    // count, whatever their note says.
    if (waiting >= kMaxDraftsPerAgent) {
      throw Error(std::to_string(waiting) + " drafts proposed by " + agent.Name +
                  " are waiting for the user; they must be confirmed or removed first");
    }
    st.Servers.push_back(s);
  });
  // Reached only when Update has returned normally, so a refused proposal starts no sync.
  Hub.SyncInBackground();

  // Tell the agent which references the user still has to fill, by name.
  std::vector<std::string> missing;
  // The draft is already stored here, so an unresolved reference is reported but does not undo it.
  // Resolve is called only to see whether it throws; its result is dropped and never enters the
  // reply. A secret used in two values is listed twice.
  for (const auto* values : {&s.Env, &s.Headers}) {
    for (const auto& [key, value] : *values) {
      if (!value.starts_with("ref:")) continue;
      try {
        store.Resolve(value);
      } catch (const std::exception&) {
        // Cuts off the four characters of "ref:", so "ref:db/key" is listed as "db/key", the form
        // in which the user has to add it.
        missing.push_back(value.substr(4));
      }
    }
  }

  std::string text = "Draft " + base::quote(s.Name) +
                     " saved. The user must confirm it in the Kelvorin app before it starts.";
  if (!missing.empty()) {
    text += " Missing secrets the user should add in the app: ";
    for (std::size_t i = 0; i < missing.size(); ++i) text += (i ? ", " : "") + missing[i];
    text += ".";
  }
  return mcp::textResult(text);
}

}  // namespace kelvo::builtin
