// status, secret, server, agent and mask: argument checks, one admin
// request each, and the text they print. The text is built by plain
// functions over the decoded replies so that it can be checked without a
// daemon.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/time.h"
#include "cli/cli.h"
#include "cli/reply.h"
#include "net/http_types.h"
#include "vault/vault.h"

namespace kelvo::cli {
namespace {

using base::Error;
using base::Json;
using base::OJson;

// Reads a count. A fraction is cut towards zero, so 3.9 gives 3, and a value that is not a number
// gives 0.
long long whole(const Json& obj, std::string_view key) {
  const Json& v = member(obj, key);
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number()) return static_cast<long long>(v.get<double>());
  return 0;
}

// Collects the strings of an array member in their order. Elements of another type are skipped,
// and a member that is not an array gives an empty list.
std::vector<std::string> texts(const Json& obj, std::string_view key) {
  std::vector<std::string> out;
  const Json& v = member(obj, key);
  if (!v.is_array()) return out;
  for (const auto& e : v) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

// texts for display: control characters are escaped because the tables use tab and newline as
// their separators. Use texts where the raw value is needed.
std::vector<std::string> cells(const Json& obj, std::string_view key) {
  std::vector<std::string> out = texts(obj, key);
  for (auto& s : out) s = base::escapeControls(s);
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// A missing, empty or malformed date gives the zero time instead of an error, so one bad field
// does not lose the whole table. Callers have to expect the zero time.
base::Time timeOf(const Json& obj, std::string_view key) {
  std::string t = text(obj, key);
  if (t.empty()) return {};
  try {
    return base::parseRFC3339(t);
  } catch (const Error&) {
    return {};
  }
}

// %v of a member that may be absent, with the value a record field would
// hold when it is.
std::string valueOr(const Json& obj, std::string_view key, const char* missing) {
  // Only an absent key takes the missing text; a key that is present goes through formatV whatever
  // its type.
  const Json* v = base::findMember(obj, key);
  return v != nullptr ? base::formatV(*v) : missing;
}

// Takes the whole box, not just its "dravlen" member, because the gate and its error lie beside
// that member.
std::string dravlenLines(const Json& box) {
  const Json& d = member(box, "dravlen");
  std::string out;
  const Json& installed = member(d, "installed");
  if (!(installed.is_boolean() && installed.get<bool>())) {
    out = "Dravlen   not installed\n";
  } else {
    std::string mode = text(d, "mode");
    const Json& egressOK = member(d, "egress_ok");
    std::string state;
    // The exit address is shown only when the mode is protected, the phase is open and egress_ok
    // is true. If one of these fails, a protected mode reads "not verified", so the line does not
    // claim more than the daemon confirmed.
    if (mode == "protected" && text(d, "phase") == "open" && egressOK.is_boolean() && egressOK.get<bool>()) {
      state = "protected, exit " + base::formatV(member(d, "egress_ip")) + " " +
              base::formatV(member(d, "egress_country"));
    } else if (mode == "protected") {
      state = "not verified";
    } else {
      state = base::formatV(member(d, "mode"));
    }
    out = "Dravlen   " + base::escapeControls(state) + " (gate: " + base::formatV(member(box, "dravlen_gate")) + ")\n";
  }
  // The gate error is added in the not installed case too. The gate value picks the word: "block"
  // means calls are REFUSED, any other value prints WAITING.
  if (std::string gateError = cell(box, "gate_error"); !gateError.empty()) {
    out += text(box, "dravlen_gate") == "block" ? "          REFUSED: " : "          WAITING: ";
    out += gateError + "\n";
  }
  return out;
}

// server add-stdio NAME [--env K=V]... -- COMMAND [ARGS...]
void addStdio(const Client& c, const Args& args) {
  auto [envs, rest] = flagValues(args, "--env");
  // What is left after the --env pairs must be NAME, "--" and COMMAND, hence at least three words.
  // With fs -- npx -y pkg the command is npx and Args becomes -y and pkg.
  if (rest.size() < 3 || rest[1] != "--") {
    throw Error("usage: kelvo server add-stdio NAME [--env K=ref:secret]... -- COMMAND [ARGS...]");
  }
  auto env = kv(envs);
  std::string command = rest[2];
  try {
    command = lookPath(rest[2]);
  } catch (const std::exception&) {
    // Not found here: the daemon gets the command as typed.
  }
  vault::Server s;
  s.Name = rest[0];
  s.Kind = "stdio";
  s.Command = command;
  s.Args.assign(rest.begin() + 3, rest.end());
  for (const auto& arg : s.Args) {
    // rfind with position 0 is a prefix test, so only an argument that begins with ref: is
    // reported. The warning does not stop the command; the server is still added with that
    // argument.
    if (arg.rfind("ref:", 0) != 0) continue;
    std::fprintf(stderr,
                 "kelvo: warning: the argument %s puts a secret on the command line of the server, where every "
                 "local user can read it in the process list; pass it with --env instead where the server allows\n",
                 arg.c_str());
  }
  // kv may return no value, in which case Env keeps its default.
  if (env) s.Env = *env;
  s.Enabled = true;
  OJson body = vault::toJSON(s);
  c.Do("POST", "/api/servers", &body);
}

// server add-http NAME URL [--header K=V]... | [--oauth-client-id ID --oauth-redirect URL]
void addHTTP(const Client& c, const Args& args) {
  static const char* const kUsage =
      "usage: kelvo server add-http NAME URL [--header K=ref:secret]... | [--oauth-client-id ID --oauth-redirect "
      "URL]  (client secret from stdin or prompt; empty for a public client)";
  // Each call works on what the one before left over, so in the end rest holds only the positional
  // words.
  auto [headers, rest1] = flagValues(args, "--header");
  auto [clientID, rest2] = flagValue(rest1, "--oauth-client-id", "");
  auto [redirect, rest] = flagValue(rest2, "--oauth-redirect", "");
  // The two OAuth flags belong together: the comparison is true when exactly one of them was
  // given.
  if (rest.size() != 2 || clientID.empty() != redirect.empty()) throw Error(kUsage);
  const std::string& name = rest[0];
  const std::string& url = rest[1];

  if (clientID.empty()) {
    auto h = kv(headers);
    vault::Server s;
    s.Name = name;
    s.Kind = "http";
    s.URL = url;
    if (h) s.Headers = *h;
    s.Enabled = true;
    OJson body = vault::toJSON(s);
    c.Do("POST", "/api/servers", &body);
    return;
  }

  // Headers and OAuth exclude each other. This is checked before the secret is read, so nobody is
  // prompted for a value that would then be thrown away.
  if (!headers.empty()) throw Error(kUsage);
  std::string secretName = name + "/oauth-client";
  std::string clientSecret = readSecretValue(secretName + " client secret");
  vault::Server s = oauthServer(name, url, redirect, secretName);

  OJson info = OJson::object();
  info["client_id"] = clientID;
  // An empty answer means a public client, and the key is then left out rather than stored as an
  // empty string.
  if (!clientSecret.empty()) info["client_secret"] = clientSecret;
  OJson secret = OJson::object();
  // The secret value is itself a JSON text, so the object is encoded here and then travels as a
  // plain string inside the request body.
  secret["value"] = base::encodeJSON(info, true);
  secret["note"] = "OAuth client for " + name;
  // The secret goes in before the server that is built with its name. If this request fails, Do
  // throws and no server is added. The name contains a slash and must be escaped to stay one path
  // segment.
  c.Do("PUT", "/api/secrets/" + net::escapePathSegment(secretName), &secret);

  OJson body = vault::toJSON(s);
  c.Do("POST", "/api/servers", &body);
  std::printf("Added %s. Sign in once in the browser that opens; the redirect URL %s must be registered in the "
              "OAuth app.\n",
              name.c_str(), redirect.c_str());
}

}  // namespace

// ---- output ----

std::string statusReport(const Json& reply) {
  // "box" holds the daemon's own state and counts, "servers" one entry for each table row.
  const Json& box = member(reply, "box");
  std::string out = "Kelvorin " + base::formatV(member(box, "version")) + "  listening on " +
                    base::formatV(member(box, "listen")) + "\n";
  // The daemon reports only the parts it runs; a part it lacks gets no line.
  if (base::findMember(box, "dravlen") != nullptr) out += dravlenLines(box);
  if (base::findMember(box, "mask") != nullptr) {
    const Json& mask = member(box, "mask");
    out += "Masking   enabled=" + valueOr(mask, "enabled", "false") +
           "  known values=" + valueOr(box, "mask_entries", "0") +
           "  demask secrets=" + valueOr(mask, "demask_secrets", "false") + "\n";
  }
  out += "Vault     " + valueOr(box, "secrets", "0") + " secrets, " + valueOr(box, "agents", "0") + " agents, " +
         valueOr(box, "pending", "0") + " pending approvals\n\n";

  // As in the other tables, cells are separated by tabs and rows end in a newline; alignTable
  // turns that into columns. A new column needs a change in both the header and the row.
  std::string table = "SERVER\tKIND\tSTATE\tTOOLS\tNOTE\n";
  for (const Json& s : entries(member(reply, "servers"))) {
    table += cell(s, "name") + "\t" + cell(s, "kind") + "\t" + cell(s, "state") + "\t" +
             std::to_string(whole(s, "tools")) + "\t" + base::cutText(cell(s, "error"), 70) + "\n";
  }
  return out + alignTable(table);
}

std::string secretsTable(const Json& items) {
  std::string table = "NAME\tUSED BY\tUPDATED\tNOTE\n";
  for (const Json& s : entries(items)) {
    // The names in used_by share one cell, for example a,b for two of them.
    table += cell(s, "name") + "\t" + join(cells(s, "used_by"), ",") + "\t" +
             base::formatLocalMinute(timeOf(s, "updated")) + "\t" + cell(s, "note") + "\n";
  }
  return alignTable(table);
}

// Sorts a copy of the entries by the raw name. The comparison goes by bytes, so Zed comes before
// alpha, and entries with equal names keep the order of the reply.
std::string serversTable(const Json& views) {
  std::vector<Json> list = entries(views);
  std::stable_sort(list.begin(), list.end(),
                   [](const Json& a, const Json& b) { return text(a, "name") < text(b, "name"); });
  std::string table = "NAME\tKIND\tSTATE\tTOOLS\tTARGET\n";
  for (const Json& s : list) {
    std::string state = cell(s, "state");
    // There is no note column here, so the error is joined to the state and both are cut to 50
    // together.
    if (std::string err = cell(s, "error"); !err.empty()) state = base::cutText(state + ": " + err, 50);
    std::string target = cell(s, "url");
    // A stdio server has no URL to show, so its target is the command line: npx with the arguments
    // -y and pkg gives "npx -y pkg". Trimming removes the space that an empty command would leave
    // in front.
    if (text(s, "kind") == "stdio") {
      std::vector<std::string> parts = {cell(s, "command")};
      for (auto& a : cells(s, "args")) parts.push_back(a);
      target = std::string(base::trimSpace(join(parts, " ")));
    }
    table += cell(s, "name") + "\t" + cell(s, "kind") + "\t" + state + "\t" + std::to_string(whole(s, "tools")) +
             "\t" + base::cutText(target, 60) + "\n";
  }
  return alignTable(table);
}

// now comes from the caller, so the clock is not read here and a test can choose which agents
// count as expired.
std::string agentsTable(const Json& agents, const base::Time& now) {
  std::string table = "NAME\tID\tSCOPES\tEXPIRES\n";
  for (const Json& a : entries(agents)) {
    base::Time expires = timeOf(a, "expires");
    std::string shown = "never";
    // The zero time from timeOf stands for no expiry and keeps "never". An agent that expires
    // exactly at now is not marked yet.
    if (!expires.isZero()) {
      shown = base::formatLocalMinute(expires);
      if (expires < now) shown += " (expired)";
    }
    table += cell(a, "name") + "\t" + cell(a, "id") + "\t" + join(cells(a, "scopes"), ",") + "\t" + shown + "\n";
  }
  return alignTable(table);
}

// Compares the restored text with the input byte for byte; a single changed character makes the
// round trip false. A found that is not an object prints as an empty map, and a missing ms as
// 0.00.
std::string maskSummary(const Json& reply, const std::string& input) {
  const Json& found = member(reply, "found");
  std::string counts = found.is_object() ? base::formatV(found) : "map[]";
  const Json& ms = member(reply, "ms");
  double took = ms.is_number() ? ms.get<double>() : 0;
  const Json& restored = member(reply, "restored");
  bool same = (restored.is_string() ? restored.get<std::string>() : "") == input;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", took);
  return "found " + counts + " in " + buf + " ms; round trip ok: " + (same ? "true" : "false") + "\n";
}

std::string approvalsList(const Json& pending, const base::Time& now) {
  std::vector<Json> list = entries(pending);
  // With nothing waiting, the hint about allow and deny is left out too.
  if (list.empty()) return "No calls waiting.\n";
  std::string out;
  for (const Json& p : list) {
    // Rounded to the nearest second, not cut: 2.6 s is shown as 3 s. Without this the age would
    // carry its fraction into the text.
    auto age = std::chrono::round<std::chrono::seconds>(now.since(timeOf(p, "created")));
    out += cell(p, "id") + "  " + cell(p, "agent") + " → " + cell(p, "server") + "." + cell(p, "tool") + "  (" +
           base::formatDuration(age) + " ago)\n  " + cell(p, "args") + "\n";
  }
  return out + "\nkelvo approvals allow|deny ID\n";
}

std::string activityTable(const Json& events) {
  std::vector<Json> list = entries(events);
  std::string table = "TIME\tKIND\tAGENT\tTARGET\tOUTCOME\tMS\tDETAIL\n";
  // The daemon sends the newest first; the newest is printed last.
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    const Json& e = *it;
    std::string target = cell(e, "tool");
    // A tool on a server reads server.tool, for example gh.search; without a server the tool name
    // stands alone.
    if (std::string server = cell(e, "server"); !server.empty()) target = server + "." + target;
    std::string detail = cell(e, "error");
    // Detail is built from its end: the error first, then the masked object in front of it, then
    // the model in front of both. The finished cell therefore reads model, masked, error.
    if (const Json& masked = member(e, "masked"); masked.is_object() && !masked.empty()) {
      detail = "masked " + base::encodeJSON(masked) + " " + detail;
    }
    if (std::string model = cell(e, "model"); !model.empty()) detail = model + " " + detail;
    const Json& ms = member(e, "ms");
    char millis[32];
    std::snprintf(millis, sizeof millis, "%.1f", ms.is_number() ? ms.get<double>() : 0.0);
    table += base::formatLocalClock(timeOf(e, "time")) + "\t" + cell(e, "kind") + "\t" + cell(e, "agent") + "\t" +
             target + "\t" + cell(e, "outcome") + "\t" + millis + "\t" + detail + "\n";
  }
  return alignTable(table);
}

// ---- agents ----

ScopesTTL parseScopesTTL(const Args& args) {
  // Takes --scopes, then --ttl, and leaves the other words in rest for the caller to count. The
  // default of 2160h is 90 days.
  auto [scopesText, rest1] = flagValue(args, "--scopes", "*");
  auto [ttlText, rest] = flagValue(rest1, "--ttl", "2160h");
  ScopesTTL out;
  for (const auto& piece : base::split(scopesText, ',')) {
    auto scope = base::trimSpace(piece);
    // Blank pieces are dropped, so "a, b,," gives a and b. A list of nothing but commas gives no
    // scopes at all, which addAgent sends as null.
    if (!scope.empty()) out.scopes.emplace_back(scope);
  }
  try {
    out.ttl = base::parseDuration(ttlText);
  } catch (const Error& e) {
    // The parser's message alone would not say which flag was wrong.
    throw Error::wrap("bad --ttl", e);
  }
  out.rest = std::move(rest);
  return out;
}

double ttlHours(std::chrono::nanoseconds ttl) {
  // Whole hours and the rest apart, so long lifetimes keep their precision.
  constexpr long long hour = 3'600'000'000'000LL;
  // For 90 minutes, n / hour is 1 and the remainder is 1.8e12 ns, or 0.5, together 1.5. Both
  // operators cut towards zero, so a negative duration works the same way and -90 minutes gives
  // -1.5.
  long long n = ttl.count();
  return static_cast<double>(n / hour) + static_cast<double>(n % hour) / 3.6e12;
}

// Returns the whole reply because the token stands beside the "agent" object, and agentCommand
// needs both.
Json addAgent(const Client& c, const std::string& name, const std::vector<std::string>& scopes,
              std::chrono::nanoseconds ttl) {
  OJson body = OJson::object();
  body["name"] = name;
  // A default OJson is null, so no scopes are sent as null and not as an empty array.
  body["scopes"] = scopes.empty() ? OJson() : OJson(scopes);
  body["ttl_hours"] = ttlHours(ttl);
  Json reply;
  c.Do("POST", "/api/agents", &body, &reply);
  return reply;
}

// ---- commands ----

void statusCommand(const Args& /*args*/) {
  // Errors thrown by Do are not caught in the commands; run prints them and returns status 1.
  Client c = mustClient();
  Json reply;
  c.Do("GET", "/api/status", nullptr, &reply);
  std::fputs(statusReport(reply).c_str(), stdout);
}

void secretCommand(const Args& args) {
  Client c = mustClient();  // a missing token is reported before any usage error
  if (args.empty()) throw Error("usage: kelvo secret set|ls|rm");
  const std::string& sub = args[0];
  Args rest(args.begin() + 1, args.end());
  if (sub == "set") {
    auto [note, names] = flagValue(rest, "--note", "");
    // Whatever flagValue does not take counts as a name, so a second word ends here with the usage
    // text.
    if (names.size() != 1) throw Error("usage: kelvo secret set NAME [--note N]  (value from stdin or prompt)");
    const std::string& name = names[0];
    // The value is not accepted as an argument, which would leave it in the process list and the
    // shell history.
    std::string value = readSecretValue(name);
    if (value.empty()) throw Error("empty value");
    // Its result is not used, so it can reject a value only by throwing. Both checks come before
    // the request, and a rejected value is not sent.
    vault::CheckSecretValue(value);
    OJson body = OJson::object();
    body["value"] = value;
    body["note"] = note;
    c.Do("PUT", "/api/secrets/" + net::escapePathSegment(name), &body);
    std::printf("Saved %s. Use it as ref:%s\n", name.c_str(), name.c_str());
  } else if (sub == "ls") {
    Json items;
    c.Do("GET", "/api/secrets", nullptr, &items);
    std::fputs(secretsTable(items).c_str(), stdout);
  } else if (sub == "rm") {
    if (rest.size() != 1) throw Error("usage: kelvo secret rm NAME");
    c.Do("DELETE", "/api/secrets/" + net::escapePathSegment(rest[0]));
  } else {
    throw Error("unknown secret command " + base::quote(sub));
  }
}

void serverCommand(const Args& args) {
  Client c = mustClient();  // a missing token is reported before any usage error
  if (args.empty()) throw Error("usage: kelvo server ls|add-stdio|add-http|approval|confirm|enable|disable|reconnect|rm");
  const std::string& sub = args[0];
  Args rest(args.begin() + 1, args.end());
  if (sub == "ls") {
    Json views;
    c.Do("GET", "/api/servers", nullptr, &views);
    std::fputs(serversTable(views).c_str(), stdout);
  } else if (sub == "add-stdio") {
    addStdio(c, rest);
  } else if (sub == "add-http") {
    addHTTP(c, rest);
  } else if (sub == "approval") {
    if (rest.size() != 2) throw Error("usage: kelvo server approval NAME none|writes|all");
    OJson body = OJson::object();
    // The mode is sent as typed; the words in the usage text are not checked here.
    body["mode"] = rest[1];
    c.Do("POST", "/api/servers/" + net::escapePathSegment(rest[0]) + "/approval", &body);
  } else if (sub == "confirm" || sub == "enable" || sub == "disable" || sub == "reconnect") {
    if (rest.size() != 1) throw Error("usage: kelvo server " + sub + " NAME");
    // sub needs no escaping because the condition above limits it to four fixed words. A word
    // added there also becomes the last part of the route, so the daemon must know it by the same
    // name.
    c.Do("POST", "/api/servers/" + net::escapePathSegment(rest[0]) + "/" + sub);
  } else if (sub == "rm") {
    if (rest.size() != 1) throw Error("usage: kelvo server rm NAME");
    c.Do("DELETE", "/api/servers/" + net::escapePathSegment(rest[0]));
  } else {
    throw Error("unknown server command " + base::quote(sub));
  }
}

void agentCommand(const Args& args) {
  Client c = mustClient();  // a missing token is reported before any usage error
  if (args.empty()) throw Error("usage: kelvo agent ls|add|revoke");
  const std::string& sub = args[0];
  Args rest(args.begin() + 1, args.end());
  if (sub == "ls") {
    Json agents;
    c.Do("GET", "/api/agents", nullptr, &agents);
    std::fputs(agentsTable(agents, base::Time::now()).c_str(), stdout);
  } else if (sub == "add") {
    ScopesTTL p = parseScopesTTL(rest);
    // The flags are parsed first, so a bad --ttl is reported before a missing name.
    if (p.rest.size() != 1) throw Error("usage: kelvo agent add NAME [--scopes a,b] [--ttl 720h]");
    Json reply = addAgent(c, p.rest[0], p.scopes, p.ttl);
    // Hints go to stderr so that `kelvo agent add x` can be captured as
    // just the token.
    std::fprintf(stderr, "Agent %s created. The token is shown once:\n", text(member(reply, "agent"), "name").c_str());
    std::fflush(stderr);
    std::printf("%s\n", text(reply, "token").c_str());
    // stdout is usually buffered when it is not a terminal. The flushes keep the token between the
    // two hints when both streams end in the same place.
    std::fflush(stdout);
    std::fprintf(stderr, "MCP endpoint: http://%s/mcp  (Authorization: Bearer <token>)\n", listenAddr().c_str());
  } else if (sub == "revoke") {
    if (rest.size() != 1) throw Error("usage: kelvo agent revoke NAME|ID");
    // Name and ID go into the same path segment; telling them apart is left to the daemon.
    c.Do("DELETE", "/api/agents/" + net::escapePathSegment(rest[0]));
  } else {
    throw Error("unknown agent command " + base::quote(sub));
  }
}

void maskCommand(const Args& /*args*/) {
  // Reads stdin to its end before the client is made, so a missing token is reported only after
  // the input is complete.
  std::string input = readAllStdin();
  Client c = mustClient();
  OJson body = OJson::object();
  body["text"] = input;
  Json reply;
  c.Do("POST", "/api/mask", &body, &reply);
  std::string masked = text(reply, "masked") + "\n";
  // Written by length, since fputs would stop at a NUL byte in the text. The masked text goes to
  // stdout and the summary to stderr, so a pipe receives only the text and its added newline.
  std::fwrite(masked.data(), 1, masked.size(), stdout);
  std::fflush(stdout);
  std::fputs(maskSummary(reply, input).c_str(), stderr);
}

void approvalsCommand(const Args& args) {
  Client c = mustClient();
  // Only allow or deny with exactly one ID answers a call; other arguments fall through to the
  // list.
  if (args.size() == 2 && (args[0] == "allow" || args[0] == "deny")) {
    OJson body = OJson::object();
    body["allow"] = args[0] == "allow";
    c.Do("POST", "/api/approvals/" + net::escapePathSegment(args[1]), &body);
    return;
  }
  Json reply;
  c.Do("GET", "/api/approvals", nullptr, &reply);
  std::fputs(approvalsList(reply, base::Time::now()).c_str(), stdout);
}

void activityCommand(const Args& args) {
  Client c = mustClient();
  auto [n, rest] = flagValue(args, "-n", "50");
  Json reply;
  // n stays text and is not checked here. Escaping keeps it a single query value, so it cannot add
  // parameters of its own.
  c.Do("GET", "/api/activity?n=" + net::escapeQuery(n), nullptr, &reply);
  std::fputs(activityTable(reply).c_str(), stdout);
}

}  // namespace kelvo::cli
