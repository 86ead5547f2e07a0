// kelvo import claude: the MCP servers of Claude Code's user configuration
// moved into the daemon, their literal credentials into the vault as
// secrets with "ref:" references left in their place. Claude Code's file is
// only read.
#include <re2/re2.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "cli/cli.h"
#include "net/http_client.h"
#include "net/http_types.h"
#include "vault/vault.h"

namespace kelvo::cli {
namespace {

using base::Error;
using base::Json;
using base::OJson;

constexpr const char* kNote = "Imported from Claude Code";

// One entry of "mcpServers", with the members the import reads.
struct ClaudeServer {
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::string url;
  std::map<std::string, std::string> headers;
  std::string oauthClientID;
  long long oauthCallbackPort = 0;
};

// Member decoders as strict as a decoder into that record: a member of the
// wrong type is an error naming where it is; an absent or null one is empty.
std::string textAt(const Json& obj, const char* key, const std::string& where) {
  const Json* v = base::findMember(obj, key);
  if (v == nullptr || v->is_null()) return "";
  if (!v->is_string()) throw Error(where + "." + key + ": expected a text");
  return v->get<std::string>();
}

std::vector<std::string> textsAt(const Json& obj, const char* key, const std::string& where) {
  std::vector<std::string> out;
  const Json* v = base::findMember(obj, key);
  if (v == nullptr || v->is_null()) return out;
  if (!v->is_array()) throw Error(where + "." + key + ": expected a list of texts");
  for (const Json& e : *v) {
    if (!e.is_string()) throw Error(where + "." + key + ": expected a list of texts");
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::map<std::string, std::string> mapAt(const Json& obj, const char* key, const std::string& where) {
  std::map<std::string, std::string> out;
  const Json* v = base::findMember(obj, key);
  if (v == nullptr || v->is_null()) return out;
  if (!v->is_object()) throw Error(where + "." + key + ": expected an object of texts");
  for (const auto& [k, e] : v->items()) {
    if (!e.is_string()) throw Error(where + "." + key + "." + k + ": expected a text");
    out[k] = e.get<std::string>();
  }
  return out;
}

ClaudeServer decodeServer(const Json& entry, const std::string& where) {
  if (!entry.is_object()) throw Error(where + ": expected an object");
  ClaudeServer s;
  s.command = textAt(entry, "command", where);
  s.args = textsAt(entry, "args", where);
  s.env = mapAt(entry, "env", where);
  s.url = textAt(entry, "url", where);
  s.headers = mapAt(entry, "headers", where);
  if (const Json* oauth = base::findMember(entry, "oauth"); oauth != nullptr && !oauth->is_null()) {
    if (!oauth->is_object()) throw Error(where + ".oauth: expected an object");
    s.oauthClientID = textAt(*oauth, "clientId", where + ".oauth");
    if (const Json* port = base::findMember(*oauth, "callbackPort"); port != nullptr && !port->is_null()) {
      if (!port->is_number_integer()) throw Error(where + ".oauth.callbackPort: expected a whole number");
      s.oauthCallbackPort = port->get<long long>();
    }
  }
  return s;
}

std::string resolvedOr(const std::string& command) {
  try {
    return lookPath(command);
  } catch (const std::exception&) {
    return command;  // not found here: the daemon gets it as written
  }
}

// Moves every value of the map into a planned secret NAME/lower-case key and
// leaves a reference in its place. An empty value is no credential and stays
// as it is; keys that differ only in case ("TOKEN", "Token") get secrets of
// their own ("…/token", "…/token-2"), so neither loses its value.
void moveValues(const std::string& name, std::map<std::string, std::string>& values,
                std::vector<PlannedSecret>& secrets) {
  auto planned = [&](const std::string& secret) {
    return std::any_of(secrets.begin(), secrets.end(), [&](const PlannedSecret& p) { return p.name == secret; });
  };
  for (auto& [key, value] : values) {
    if (value.empty()) continue;
    const std::string stem = name + "/" + base::toLowerASCII(key);
    std::string secret = stem;
    for (int n = 2; planned(secret); ++n) secret = stem + "-" + std::to_string(n);
    secrets.push_back({secret, value});
    value = "ref:" + secret;
  }
}

const RE2& bearerArgument() {
  static const RE2 re(R"((?i)^authorization:\s*bearer\s+\S+)", RE2::Quiet);
  return re;
}

ImportedServer planServer(const std::string& name, ClaudeServer in, const OAuthProbe& probe) {
  ImportedServer out;
  vault::Server& s = out.server;
  s.Name = name;
  s.Enabled = true;
  s.Note = kNote;
  if (!in.command.empty()) {
    s.Kind = "stdio";
    s.Command = resolvedOr(in.command);
    for (const std::string& arg : in.args) {
      if (RE2::PartialMatch(arg, bearerArgument())) {
        std::string secret = name + "/authorization";
        out.secrets.push_back({secret, arg});
        s.Args.push_back("ref:" + secret);
      } else {
        s.Args.push_back(arg);
      }
    }
    moveValues(name, in.env, out.secrets);
    s.Env = std::move(in.env);
  } else if (!in.headers.empty()) {
    s.Kind = "http";
    s.URL = in.url;
    moveValues(name, in.headers, out.secrets);
    s.Headers = std::move(in.headers);
  } else if (!in.oauthClientID.empty() && in.oauthCallbackPort > 0) {
    std::string secret = name + "/oauth-client";
    s = oauthServer(name, in.url, "http://localhost:" + std::to_string(in.oauthCallbackPort) + "/callback", secret);
    s.Enabled = false;
    s.Note = "Imported from Claude Code with OAuth client " + in.oauthClientID +
             ". If the app has a client secret, save {\"client_id\":\"…\",\"client_secret\":\"…\"} with kelvo "
             "secret set " +
             secret + ", then enable.";
    OJson info = OJson::object();
    info["client_id"] = in.oauthClientID;
    out.secrets.push_back({secret, base::encodeJSON(info)});
  } else if (probe(in.url)) {
    s.Kind = "stdio";
    s.Command = resolvedOr("npx");
    s.Args = {"-y", "mcp-remote", in.url};
    s.Enabled = false;
    s.Note = "Imported from Claude Code. Uses OAuth: enable it to sign in once in the browser through mcp-remote.";
  } else {
    s.Kind = "http";
    s.URL = in.url;
  }
  return out;
}

void applyImport(const Client& c, const ImportedServer& planned) {
  const std::string& name = planned.server.Name;
  for (const auto& secret : planned.secrets) {
    OJson body = OJson::object();
    body["value"] = secret.value;
    body["note"] = std::string(kNote) + " (" + name + ")";
    c.Do("PUT", "/api/secrets/" + net::escapePathSegment(secret.name), &body);
  }
  OJson body = vault::toJSON(planned.server);
  try {
    c.Do("POST", "/api/servers", &body);
  } catch (const std::exception& e) {
    throw Error::wrap(name, e);
  }
}

// The entries of "mcpServers" that can be imported, in byte order of their
// names. Every entry is decoded, so a malformed one fails the whole file.
std::vector<std::pair<std::string, ClaudeServer>> claudeServers(std::string_view claudeJSON) {
  Json config = base::parseJSON(claudeJSON);
  if (!config.is_object()) throw Error("expected a JSON object");
  const Json* servers = base::findMember(config, "mcpServers");
  std::vector<std::pair<std::string, ClaudeServer>> out;
  if (servers == nullptr || servers->is_null()) return out;
  if (!servers->is_object()) throw Error("mcpServers: expected an object");
  // A Json object keeps its keys in byte order.
  for (const auto& [name, entry] : servers->items()) {
    ClaudeServer in = decodeServer(entry, "mcpServers." + name);
    // "kelvorin" is the daemon's own entry in Claude Code.
    if (name == "kelvorin" || !vault::ValidName(name)) continue;
    if (in.command.empty() && in.url.empty()) continue;
    out.emplace_back(name, std::move(in));
  }
  return out;
}

}  // namespace

std::vector<ImportedServer> planClaudeImport(std::string_view claudeJSON, const OAuthProbe& probe) {
  std::vector<ImportedServer> out;
  for (auto& [name, in] : claudeServers(claudeJSON)) out.push_back(planServer(name, std::move(in), probe));
  return out;
}

std::string importLine(const ImportedServer& planned) {
  std::vector<std::string> names;
  for (const auto& s : planned.secrets) names.push_back(s.name);
  std::string joined;
  for (std::size_t i = 0; i < names.size(); ++i) joined += (i > 0 ? ", " : "") + names[i];
  char buf[128];
  std::snprintf(buf, sizeof buf, "%-22s %-6s %-17s secrets: ", planned.server.Name.c_str(),
                planned.server.Kind.c_str(), planned.server.Enabled ? "enabled" : "disabled (OAuth)");
  return buf + joined + "\n";
}

bool needsOAuth(const std::string& url) {
  if (url.rfind("http://127.0.0.1", 0) == 0 || url.rfind("http://localhost", 0) == 0) return false;
  net::ClientRequest req;
  req.method = "POST";
  req.url = url;
  req.headers.set("Content-Type", "application/json");
  req.headers.set("Accept", "application/json, text/event-stream");
  req.body =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
      R"("capabilities":{},"clientInfo":{"name":"kelvorin-probe","version":"0"}}})";
  try {
    net::HttpClient http(std::chrono::seconds(10));
    int status = http.send(req, base::Context::background()).status;
    return status == 401 || status == 403;
  } catch (const std::exception&) {
    return false;  // unreachable or not a URL: nothing says it needs a sign-in
  }
}

void importCommand(const Args& args) {
  if (args.empty() || args[0] != "claude") throw Error("usage: kelvo import claude [--apply]");
  bool apply = false;
  for (const auto& a : args) apply = apply || a == "--apply";

  std::string path = base::joinPath(base::homeDir(), ".claude.json");
  std::string data = base::readFile(path);
  std::vector<std::pair<std::string, ClaudeServer>> servers;
  try {
    servers = claudeServers(data);
  } catch (const std::exception& e) {
    throw Error::wrap("decode " + path, e);
  }
  Client c = mustClient();  // in the dry run too: the import is meant for a daemon that runs

  for (auto& [name, in] : servers) {
    ImportedServer planned = planServer(name, std::move(in), needsOAuth);
    std::fputs(importLine(planned).c_str(), stdout);
    std::fflush(stdout);
    if (apply) applyImport(c, planned);
  }
  if (apply) {
    std::puts("\nImported. Claude Code's config was not changed; connect it with `kelvo connect claude`.");
  } else {
    std::puts(
        "\nDry run. Run `kelvo import claude --apply` to copy these servers and keys into Kelvorin.\n"
        "Claude Code's own config is not changed.");
  }
}

}  // namespace kelvo::cli
