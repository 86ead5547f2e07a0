// The admin API: JSON over HTTP for the command line and any other client
// that holds the admin token. Handlers parse, call one store operation and
// write the reply; the logic they need lives in the plain functions below.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/error.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "net/http_types.h"
#include "net/router.h"
#include "hub/hub.h"
#include "server/admin.h"

namespace kelvo::server {
namespace {

using base::Error;
using base::Json;
using base::OJson;

OJson okReply() {
  OJson o = OJson::object();
  o["ok"] = true;
  return o;
}

// A body record must be an object; null decodes to nothing, as for a Go
// decoder.
void requireObject(const Json& j, const char* what) {
  // A body of null passes here, and members read from it afterwards keep their zero values. An
  // array, a number or a string is refused as InvalidInput, which the route wrapper answers with
  // 400.
  if (!j.is_object() && !j.is_null()) throw Error("json: cannot unmarshal " + base::jsonTypeName(j) + " into " + what, base::ErrorKind::InvalidInput);
}

// A member of a request body, decoded as a field of that type.
template <class T>
T member(const Json& body, const char* key) {
  // Starts as an empty string, 0 or false, so a member that the decoder leaves untouched reads as
  // that. Handlers lean on this: an empty "value" is refused, and a decision starts out as a
  // denial.
  T out{};
  base::decodeMember(body, key, out);
  return out;
}

// Searching backwards from position 0 can match only at the start, so this is a prefix test:
// "ref:db" passes, "xref:db" does not.
bool isRef(const std::string& value) { return value.rfind("ref:", 0) == 0; }

// The pointer goes into state.Servers itself, so writes through it change the state. It holds only
// until that vector grows or loses an element. Of several records with one name, the first is
// found.
vault::Server* findServer(vault::State& state, const std::string& name) {
  for (auto& s : state.Servers) {
    if (s.Name == name) return &s;
  }
  return nullptr;
}

// Returned rather than thrown, so that the throw stands in the caller. The NotFound kind becomes a
// 404 in the route wrapper.
Error noServer(const std::string& name) { return Error("no server " + base::quote(name), base::ErrorKind::NotFound); }

// A hidden value sent back means "keep what is stored".
void keepHidden(std::map<std::string, std::string>& next, const std::map<std::string, std::string>& old) {
  for (auto& [key, value] : next) {
    if (value != kHidden) continue;
    auto it = old.find(key);
    // A hidden mark under a key with no stored value becomes an empty string, so the mark itself
    // does not end up as the value.
    value = it == old.end() ? std::string() : it->second;
  }
}

// "state" and "tools" are written for each server, even as "" and 0; "error" and "tool_names" are
// left out when empty. Clients must therefore expect those two to be missing.
void addHubState(OJson& view, const std::string& state, const std::string& error, int tools,
                 const std::vector<std::string>& toolNames) {
  view["state"] = state;
  if (!error.empty()) view["error"] = error;
  view["tools"] = tools;
  if (!toolNames.empty()) view["tool_names"] = toolNames;
}

// Bad input is the client's to fix, a missing object is not found; any
// other failure (a vault that cannot be written) is ours.
int statusOf(base::ErrorKind kind) {
  if (kind == base::ErrorKind::InvalidInput) return 400;
  if (kind == base::ErrorKind::NotFound) return 404;
  return 500;
}

}  // namespace

// The whole value is encoded into one string that ends with a line feed, and that string is handed
// over to the writer.
void writeJSON(net::ResponseWriter& w, int status, const OJson& value) {
  w.header().set("Content-Type", "application/json");
  w.writeHeader(status);
  w.writeOwned(base::encodeJSON(value, true) + "\n");
}

void fail(net::ResponseWriter& w, int status, std::string_view message) {
  OJson o = OJson::object();
  o["error"] = std::string(message);
  writeJSON(w, status, o);
}

Json readJSON(const net::Request& r) {
  // Measured before parsing, so an oversized body costs no parse. A body of exactly kMaxAdminBody
  // bytes is still accepted.
  if (r.body.size() > kMaxAdminBody) {
    throw Error("request body too large: more than " + std::to_string(kMaxAdminBody) + " bytes",
                base::ErrorKind::InvalidInput);
  }
  // The first value only, as a stream decoder reads it.
  return base::parseFirstJSON(r.body);
}

bool adminTokenMatches(std::string_view given, std::string_view admin) {
  // An empty admin token matches nothing, so a daemon without one does not accept an empty
  // credential. The length test must come first because the comparison below reads admin.size()
  // bytes from both sides.
  if (admin.empty() || given.size() != admin.size()) return false;
  // sodium_memcmp takes the same time wherever the first difference lies, unlike ==, so timing
  // does not tell how much of a guess was right.
  return sodium_memcmp(given.data(), admin.data(), admin.size()) == 0;
}

// Names the servers that refer to a secret in an environment value, a header value or an argument.
// Only a whole value counts: for the secret "db", "ref:db" matches, while "ref:db2" and "Bearer
// ref:db" do not. Names come in server order, each once.
std::vector<std::string> usedBy(const std::vector<vault::Server>& servers, const std::string& name) {
  const std::string ref = "ref:" + name;
  auto refers = [&](const vault::Server& s) {
    auto inMap = [&](const std::map<std::string, std::string>& m) {
      return std::any_of(m.begin(), m.end(), [&](const auto& kv) { return kv.second == ref; });
    };
    return inMap(s.Env) || inMap(s.Headers) || std::find(s.Args.begin(), s.Args.end(), ref) != s.Args.end();
  };
  std::vector<std::string> out;
  for (const auto& s : servers) {
    if (refers(s) && std::find(out.begin(), out.end(), s.Name) == out.end()) out.push_back(s.Name);
  }
  return out;
}

OJson secretItems(const vault::State& state) {
  // With no secrets the reply is JSON null, not an empty array as in the agent and approval lists.
  if (state.Secrets.empty()) return nullptr;
  OJson out = OJson::array();
  // Only the name, note, update time and users are copied out. The secret's value must stay out of
  // this view, since the result goes straight to the client.
  for (const auto& [name, secret] : state.Secrets) {  // std::map: byte order
    OJson o = OJson::object();
    o["name"] = name;
    if (!secret.Note.empty()) o["note"] = secret.Note;
    o["updated"] = base::formatRFC3339(secret.Updated);
    auto users = usedBy(state.Servers, name);
    if (!users.empty()) o["used_by"] = users;
    out.push_back(std::move(o));
  }
  return out;
}

// References stay readable because they name a secret without revealing it, and empty values stay
// empty. With {"A": "abc", "B": "ref:db"}, A becomes kHidden and B is unchanged. keepHidden is the
// counterpart that turns kHidden back into the stored value on a write.
std::map<std::string, std::string> hideLiterals(std::map<std::string, std::string> values) {
  for (auto& [key, value] : values) {
    if (!value.empty() && !isRef(value)) value = kHidden;
  }
  return values;
}

// Joins the stored servers with the hub's live status by name. Stored servers come first, in
// stored order, and the hub's builtin entries follow with records made up here, as they are not
// taken from the vault.
OJson serverViews(const std::vector<vault::Server>& servers, const std::vector<UpstreamStatus>& hub) {
  auto entry = [&](const std::string& name) -> const UpstreamStatus* {
    for (const auto& h : hub) {
      // Builtin entries are skipped, so a stored server that shares a builtin's name does not show
      // the builtin's state.
      if (h.Name == name && h.Kind != "builtin") return &h;
    }
    return nullptr;
  };
  OJson out = OJson::array();
  // Taken by copy on purpose: hiding values and filling in the approval mode below must not reach
  // the caller's records.
  for (vault::Server s : servers) {
    // A draft's values came from the agent that proposed it, not from the
    // user: shown whole, so that the user can see what confirming it runs.
    if (!s.Draft) {
      s.Env = hideLiterals(std::move(s.Env));
      s.Headers = hideLiterals(std::move(s.Headers));
    }
    // The view carries the mode that ApprovalMode works out, in place of the raw stored field.
    s.Approval = s.ApprovalMode();
    OJson view = vault::toJSON(s);
    if (const UpstreamStatus* h = entry(s.Name)) {
      addHubState(view, h->State, h->Error, h->Tools, h->ToolNames);
    } else {
      // A server the hub does not report still gets the "state" and "tools" members, as "" and 0,
      // so its record keeps the same shape.
      addHubState(view, "", "", 0, {});
    }
    out.push_back(std::move(view));
  }
  for (const auto& h : hub) {
    if (h.Kind != "builtin") continue;
    vault::Server b;
    b.Name = h.Name;
    b.Kind = "builtin";
    b.Enabled = true;
    OJson view = vault::toJSON(b);
    addHubState(view, h.State, "", h.Tools, h.ToolNames);
    out.push_back(std::move(view));
  }
  return out;
}

vault::Server decodeServer(const Json& body) {
  requireObject(body, "a server record");
  vault::Server s;
  vault::fromJSON(body, s);
  return s;
}

// Returns the last lines of a log, reading no more than the end of the file. A missing, unreadable
// or non-regular file gives an empty list rather than an error.
std::vector<std::string> logTail(const std::string& path, std::size_t maxLines, std::size_t maxBytes) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  // One byte before the window tells whether it starts on a line.
  const off_t from = st.st_size > static_cast<off_t>(maxBytes) ? st.st_size - static_cast<off_t>(maxBytes) - 1 : 0;
  std::string text(static_cast<std::size_t>(st.st_size - from), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    // The size was fixed by fstat, so lines appended meanwhile are not read. If the file shrinks
    // instead, pread returns 0, the loop ends and the resize drops the unfilled rest.
    const ssize_t n = ::pread(fd.get(), text.data() + got, text.size() - got, from + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  if (from > 0) {
    const std::size_t nl = text.find('\n');
    // A window without a line feed lies inside one long line, so nothing of it is kept.
    text.erase(0, nl == std::string::npos ? text.size() : nl + 1);
  }
  std::vector<std::string> lines = base::split(text, '\n');
  // The line feed that ends the last line makes split yield one empty string more, which is not a
  // line of the log.
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.size() > maxLines) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(maxLines));
  return lines;
}

// Besides what ValidName demands, a double underscore is refused anywhere in the name ("my__db"
// fails, "my_db" passes this test), and two names are reserved.
bool validServerName(std::string_view name) {
  return vault::ValidName(name) && name.find("__") == std::string_view::npos && name != "kelvo" &&
         name != "telegram";
}

// Adds a server or replaces the one with the same name. A replacement is total: apart from hidden
// values, members that the new record lacks are not carried over from the old one.
void putServer(vault::State& state, vault::Server server) {
  if (vault::Server* old = findServer(state, server.Name)) {
    // Must run before the old record is overwritten, since that is where the hidden values come
    // from. If TOKEN is stored as "abc" and comes back as kHidden, "abc" is stored again.
    keepHidden(server.Env, old->Env);
    keepHidden(server.Headers, old->Headers);
    *old = std::move(server);
    return;
  }
  state.Servers.push_back(std::move(server));
}

void removeServer(vault::State& state, const std::string& name) {
  auto it = std::find_if(state.Servers.begin(), state.Servers.end(), [&](const auto& s) { return s.Name == name; });
  if (it == state.Servers.end()) throw noServer(name);
  state.Servers.erase(it);
}

// "none" is stored as an empty string. An empty mode is refused, so a request that leaves "mode"
// out gets a 400 and does not switch approval off by accident.
std::string approvalToStore(const std::string& mode) {
  if (mode == "writes" || mode == "all") return mode;
  if (mode == "none") return "";
  throw Error("approval mode must be writes, all or none, got " + base::quote(mode), base::ErrorKind::InvalidInput);
}

void setApproval(vault::State& state, const std::string& name, const std::string& stored) {
  vault::Server* s = findServer(state, name);
  if (s == nullptr) throw noServer(name);
  s->Approval = stored;
}

// The server is looked up before the action is judged, so an unknown server is reported first even
// when the action is unknown too.
void applyServerAction(vault::State& state, const std::string& name, const std::string& action) {
  vault::Server* s = findServer(state, name);
  // Answered 400 like the other refusals of this route, not 404.
  if (s == nullptr) throw Error("no server " + base::quote(name), base::ErrorKind::InvalidInput);
  if (action == "enable") {
    // Enabling does not stand in for confirming: a draft is refused here, while "confirm" clears
    // the draft mark and enables the server in one step. "disable" leaves the mark as it is.
    if (s->Draft) throw Error("confirm the draft first", base::ErrorKind::InvalidInput);
    s->Enabled = true;
  } else if (action == "confirm") {
    s->Enabled = true;
    s->Draft = false;
  } else if (action == "disable") {
    s->Enabled = false;
  } else {
    throw Error("unknown action " + base::quote(action), base::ErrorKind::InvalidInput);
  }
}

OJson agentView(vault::Agent agent) {
  // The agent is taken by value, so the hash is cleared in the copy alone and the caller's record
  // keeps it.
  agent.TokenHash.clear();
  return vault::toJSON(agent);
}

OJson agentViews(const std::vector<vault::Agent>& agents) {
  OJson out = OJson::array();
  for (const auto& a : agents) out.push_back(agentView(a));
  return out;
}

// Turns hours into nanoseconds, at 3.6e12 to the hour: 0.5 gives 1.8e12. The negated test also
// catches NaN, which would pass a plain "hours <= 0"; NaN, zero and negative input all give 0.
std::chrono::nanoseconds ttlFromHours(double hours) {
  if (!(hours > 0)) return std::chrono::nanoseconds(0);
  const double ns = hours * 3600e9;
  // Beyond the range of a duration the credential lives as long as it can.
  if (ns >= 9.2e18) return std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::max());
  return std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
}

SettingsBody decodeSettings(const Json& body) {
  requireObject(body, "a settings record");
  SettingsBody out;
  // Clients send the whole record; what they leave out is empty, not a
  // default (a body without "mask" switches masking off).
  out.settings.Listen.clear();
  out.settings.Upstream.clear();
  out.settings.Mask = vault::MaskSettings{false, {}, false};
  out.settings.DravlenGate.clear();
  vault::fromJSON(body, out.settings);
  const Json* integrations = base::findMember(body, "integrations");
  // Absence has to be remembered apart from the record, because an empty set of integrations is a
  // valid wish. A null counts as absent, so the stored integrations are kept.
  out.hasIntegrations = integrations != nullptr && !integrations->is_null();
  return out;
}

// Run before applySettings, since it also rewrites the gate policy to its normalised form, and
// that is the form to be stored.
void checkSettings(vault::Settings& settings) {
  const std::string& fb = settings.Fallback;
  if (!fb.empty() && fb != "block" && fb != "direct") throw Error("fallback must be block or direct", base::ErrorKind::InvalidInput);
  const std::string& gate = settings.DravlenGate;
  if (!gate.empty() && gate != "wait" && gate != "block" && gate != "off" && gate != "when-protected") {
    throw Error("dravlen_gate must be wait, block or off", base::ErrorKind::InvalidInput);
  }
  settings.DravlenGate = normaliseGatePolicy(gate);
}

void applySettings(vault::State& state, const SettingsBody& body) {
  // The new record replaces the stored one, with three exceptions: an empty listen address, an
  // empty upstream and missing integrations fall back to what is stored. Other fields are taken as
  // they came, empty or not.
  vault::Settings next = body.settings;
  if (next.Listen.empty()) next.Listen = state.Settings.Listen;
  if (next.Upstream.empty()) next.Upstream = state.Settings.Upstream;
  if (!body.hasIntegrations) next.Integrations = state.Settings.Integrations;
  state.Settings = std::move(next);
}

// Called after secrets or servers change. The masker is rebuilt before the call returns, while the
// hub syncs in the background, so a reply may reach the client before the servers have caught up.
void Daemon::changed() {
  rebuildMasker();
  Hub->SyncInBackground();
}

OJson pendingList(const std::vector<hub::Pending>& pending) {
  OJson out = OJson::array();
  for (const auto& p : pending) out.push_back(hub::toJSON(p));
  return out;
}

// "n=20" gives 20; "n=0", "n=5x" and a number too large for an int give 100. The first "n" decides
// alone, so "n=&n=5" is also 100. No upper limit is set here.
int activityCount(std::string_view query) {
  // The first "n" of the query; anything missing, unparsable or below 1 is 100.
  for (const auto& pair : base::split(query, '&')) {
    auto eq = pair.find('=');
    // Without "=", eq is npos and substr takes the whole pair, so a bare "n" is recognised and
    // then falls to 100 for its empty value.
    if (pair.substr(0, eq) != "n") continue;
    const std::string value = eq == std::string::npos ? "" : pair.substr(eq + 1);
    int n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    return ec == std::errc() && end == value.data() + value.size() && n >= 1 ? n : 100;
  }
  return 100;
}

OJson maskReply(mask::Masker& m, const std::string& text) {
  // Only the masking is timed; the restoring further down happens after the clock is read. A run
  // of 1234 microseconds is reported as 1.234.
  const auto start = std::chrono::steady_clock::now();
  mask::MaskResult res = m.Mask(text);
  const auto took = std::chrono::steady_clock::now() - start;
  OJson o = OJson::object();
  o["masked"] = res.masked;
  o["found"] = res.found ? OJson(*res.found) : OJson(nullptr);
  // Milliseconds with microsecond resolution.
  o["ms"] = static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(took).count()) / 1000.0;
  o["restored"] = m.Unmask(res.masked);
  return o;
}

OJson Daemon::boxStatus() {
  // The counts and settings from the vault all come from this one snapshot, so they agree with
  // each other even if a write lands meanwhile.
  const vault::State st = Store->Snapshot();
  const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(base::Time::now().since(start_));
  // One query serves both members, so a Dravlen that hangs costs its time
  // limit once.
  const dravlen::Status gate = Dravlen->Status();
  const std::optional<Error> refusal = Dravlen->RefusalOf(gate);
  // Keys in ascending order, as a text-keyed map is written.
  OJson o = OJson::object();
  o["agents"] = st.Agents.size();
  o["chats"] = chatStatus();
  o["dravlen"] = dravlen::toJSON(gate);
  o["dravlen_gate"] = st.Settings.DravlenGate;
  o["gate_error"] = refusal ? refusal->message() : std::string();
  o["listen"] = st.Settings.Listen;
  o["mask"] = vault::toJSON(st.Settings.Mask);
  o["mask_entries"] = table_->Len();
  o["pending"] = Approvals.List().size();
  o["secrets"] = st.Secrets.size();
  o["uptime_s"] = uptime.count();
  o["vault"] = Store->Path();
  o["version"] = kVersion;
  return o;
}

OJson Daemon::chatStatus() {
  OJson o = OJson::object();
  if (!Chats) {
    o["enabled"] = false;
    return o;
  }
  chats::Stats st;
  try {
    // When this throws, st keeps its initial values, and the reply still says the archive is
    // enabled and still carries the sync reports.
    st = Chats->Stats();
  } catch (const std::exception&) {
    // Shown as far as it was read.
  }
  // Keys in ascending order, as a text-keyed map is written.
  OJson bySource = OJson::object();
  for (const auto& [source, n] : st.BySource) bySource[source] = n;
  o["by_source"] = bySource;
  o["enabled"] = true;
  o["last_sync"] = chats::toJSON(Sync->Last());
  // The counts of a sync under way, for clients that show its progress.
  if (const chats::Report now = Sync->Progress(); now.Running) o["progress"] = chats::toJSON(now);
  o["projects"] = st.Projects;
  o["stored_bytes"] = st.ZBytes;
  o["threads"] = st.Threads;
  return o;
}

namespace {

// A query number: 0 when it is missing or does not parse.
template <class T>
T queryNumber(std::string_view query, std::string_view key) {
  // "12" gives 12, while "12x", an empty value and one out of range for T give 0. A caller
  // therefore cannot tell a bad number from a real 0. Negative numbers pass through for signed
  // types.
  const std::string v = net::queryValue(query, key);
  T n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  return ec == std::errc() && end == v.data() + v.size() ? n : 0;
}

// A data URL above this size is left out of a thread read through the API.
constexpr std::size_t kMaxImageBytes = 2 * 1024 * 1024;
// Each message's text is cut by the archive to this many bytes.
constexpr std::size_t kMessageBytes = 20000;

}  // namespace

// Registers the handlers of the admin API. They capture this, so the daemon has to outlive the
// router's use of them.
void Daemon::adminRoutes(net::Router& router) {
  using W = net::ResponseWriter;
  using R = net::Request;
  auto route = [this, &router](const std::string& pattern, std::function<void(W&, R&)> h) {
    router.handle(pattern, [this, h = std::move(h)](W& w, R& r) {
      // The check comes before the handler in every route registered through this wrapper, so a
      // handler may assume an allowed caller. New admin routes belong here rather than directly on
      // the router.
      if (!adminAllowed(w, r)) return;
      try {
        h(w, r);
      } catch (const std::exception& e) {
        // Handlers throw instead of writing error replies for most failures, and the kind of the
        // error picks the status. Only failures that end as 500 are logged; the others go back to
        // the client alone.
        const int status = statusOf(base::kindOf(e));
        if (status == 500) {
          base::logLine(base::LogLevel::Error, "admin request failed",
                        {{"method", r.method}, {"path", r.path}, {"err", e.what()}});
        }
        fail(w, status, e.what());
      }
    });
  };
  // Captured by value in the handlers, because this local is gone once adminRoutes returns while
  // the handlers live on in the router.
  auto ok = [](W& w) { writeJSON(w, 200, okReply()); };

  route("GET /api/status", [this](W& w, R&) {
    OJson o = OJson::object();
    o["box"] = boxStatus();
    OJson servers = OJson::array();
    for (const auto& h : hubStatus()) servers.push_back(hub::toJSON(h));
    o["servers"] = std::move(servers);
    writeJSON(w, 200, o);
  });

  route("POST /api/ui/login-link", [this](W& w, R& r) {
    OJson o = OJson::object();
    o["url"] = consoleLoginLink(r.host);
    writeJSON(w, 200, o);
  });

  route("GET /api/secrets", [this](W& w, R&) { writeJSON(w, 200, secretItems(Store->Snapshot())); });

  route("PUT /api/secrets/{name...}", [this, ok](W& w, R& r) {
    std::string value, note;
    try {
      Json body = readJSON(r);
      requireObject(body, "a secret");
      value = member<std::string>(body, "value");
      note = member<std::string>(body, "note");
    } catch (const Error&) {
      // An oversized body, broken JSON and members that fail to decode all end in the same 400
      // below. The value is cleared because it may already have been read when the note fails.
      value.clear();
    }
    if (value.empty()) return fail(w, 400, "value is required");
    Store->SetSecret(r.pathValue("name"), value, note);
    changed();
    ok(w);
  });

  route("DELETE /api/secrets/{name...}", [this, ok](W& w, R& r) {
    Store->DeleteSecret(r.pathValue("name"));
    changed();
    ok(w);
  });

  route("GET /api/servers", [this](W& w, R&) { writeJSON(w, 200, serverViews(Store->Snapshot().Servers, hubStatus())); });

  route("POST /api/servers", [this, ok](W& w, R& r) {
    vault::Server s = decodeServer(readJSON(r));
    // Both checks stand before the update, so a refused record does not touch the store. They also
    // need s before it is moved into the state.
    if (!validServerName(s.Name)) return fail(w, 400, "invalid or reserved server name " + base::quote(s.Name));
    vault::CheckServerText(s);
    Store->Update([&](vault::State& st) { putServer(st, std::move(s)); });
    changed();
    ok(w);
  });

  route("GET /api/servers/{name}/log", [this](W& w, R& r) {
    const std::string name = r.pathValue("name");
    const auto servers = Store->Snapshot().Servers;
    // The name must belong to a stored server before it is used to form a file path, so a request
    // cannot pick a log by a name the vault does not know.
    if (std::none_of(servers.begin(), servers.end(), [&](const vault::Server& s) { return s.Name == name; })) {
      return fail(w, 404, "unknown server " + base::quote(name));
    }
    OJson lines = OJson::array();
    for (const std::string& line : logTail(base::joinPath(base::joinPath(Dir, "logs"), hub::logFileName(name)), 50)) {
      // A server may print its own credentials, so each line is redacted before it leaves.
      lines.push_back(redactStored(line));
    }
    OJson o = OJson::object();
    o["lines"] = std::move(lines);
    writeJSON(w, 200, o);
  });

  route("DELETE /api/servers/{name}", [this, ok](W& w, R& r) {
    Store->Update([&](vault::State& st) { removeServer(st, r.pathValue("name")); });
    changed();
    ok(w);
  });

  route("POST /api/servers/{name}/approval", [this, ok](W& w, R& r) {
    Json body = readJSON(r);
    requireObject(body, "an approval request");
    const std::string stored = approvalToStore(member<std::string>(body, "mode"));
    Store->Update([&](vault::State& st) { setApproval(st, r.pathValue("name"), stored); });
    changed();
    ok(w);
  });

  route("POST /api/servers/{name}/{action}", [this, ok](W& w, R& r) {
    const std::string action = r.pathValue("action");
    // Reconnecting needs no stored change, and is answered for any name.
    if (action == "reconnect") {
      // Handled ahead of applyServerAction, which would refuse "reconnect" as an unknown action.
      Hub->Reconnect(r.pathValue("name"));
      return ok(w);
    }
    Store->Update([&](vault::State& st) { applyServerAction(st, r.pathValue("name"), action); });
    changed();
    ok(w);
  });

  route("GET /api/agents", [this](W& w, R&) { writeJSON(w, 200, agentViews(Store->Snapshot().Agents)); });

  route("POST /api/agents", [this](W& w, R& r) {
    Json body = readJSON(r);
    requireObject(body, "an agent request");
    const std::string name = member<std::string>(body, "name");
    auto scopes = member<std::vector<std::string>>(body, "scopes");
    const double hours = member<double>(body, "ttl_hours");
    auto created = Store->AddAgent(name, std::move(scopes), ttlFromHours(hours));
    OJson o = OJson::object();
    // The token goes out beside the agent's record, whose token hash has been cleared by
    // agentView.
    o["agent"] = agentView(created.agent);
    o["token"] = created.token;
    writeJSON(w, 200, o);
  });

  route("DELETE /api/agents/{id}", [this, ok](W& w, R& r) {
    Store->RevokeAgent(r.pathValue("id"));
    ok(w);
  });

  route("GET /api/approvals", [this](W& w, R&) { writeJSON(w, 200, pendingList(Approvals.List())); });

  route("GET /api/approvals/wait", [this](W& w, R& r) {
    auto sub = Approvals.Subscribe();
    // A long poll: the reply comes when the subscription wakes or after 25 seconds, whichever is
    // first. A timeout is not an error and sends the current list, so the client can simply ask
    // again.
    sub->wait(r.ctx, std::chrono::seconds(25));
    if (r.ctx.cancelled()) return;  // the client went away: nobody to answer
    writeJSON(w, 200, pendingList(Approvals.List()));
  });

  route("POST /api/approvals/{id}", [this, ok](W& w, R& r) {
    Json body = readJSON(r);
    requireObject(body, "a decision");
    const std::string id = r.pathValue("id");
    if (!Approvals.Decide(id, member<bool>(body, "allow"))) {
      return fail(w, 404, "no pending call " + base::quote(id));
    }
    ok(w);
  });

  route("GET /api/activity", [this](W& w, R& r) {
    OJson events = OJson::array();
    for (const auto& e : Audit->Recent(activityCount(r.query))) events.push_back(hub::toJSON(e));
    writeJSON(w, 200, events);
  });

  route("GET /api/settings", [this](W& w, R&) { writeJSON(w, 200, vault::toJSON(Store->Snapshot().Settings)); });

  route("PUT /api/settings", [this, ok](W& w, R& r) {
    SettingsBody body = decodeSettings(readJSON(r));
    checkSettings(body.settings);
    Store->Update([&](vault::State& st) { applySettings(st, body); });
    // The gate policy and the proxy's upstream hold for requests that start
    // from now on; the listen address takes effect at the next start.
    const vault::Settings now = Store->Snapshot().Settings;
    Dravlen->SetPolicy(now.DravlenGate);
    Proxy->SetUpstream(now.Upstream);
    rebuildMasker();
    ok(w);
  });

  route("GET /api/integrations", [this](W& w, R&) { writeJSON(w, 200, Integrations()); });

  route("POST /api/integrations/{name}", [this](W& w, R& r) {
    Json body = readJSON(r);
    requireObject(body, "an integration switch");
    auto [record, err] = SetIntegration(r.pathValue("name"), member<bool>(body, "enabled"));
    if (err.empty()) return writeJSON(w, 200, record);
    OJson o = OJson::object();
    o["error"] = err;
    o["integration"] = std::move(record);
    // A switch that fails answers 409 with both the error and the integration's record, so the
    // client can show the state it is in.
    writeJSON(w, 409, o);
  });

  // Handing over the wrapper gives the routes registered through it the same admin check and error
  // replies.
  claudeProfileRoutes(route);

  route("GET /api/chats/status", [this](W& w, R&) { writeJSON(w, 200, chatStatus()); });

  // The archive's routes answer 404 while it is off; each passes the
  // request's context on, so a client that leaves cancels the work.
  auto archive = [this, &route](const std::string& pattern, std::function<void(W&, R&)> h) {
    route(pattern, [this, h = std::move(h)](W& w, R& r) {
      // Tested on each request, after the admin check, so the handlers below may use Chats without
      // testing it again.
      if (!Chats) {
        fail(w, 404, "chat archive is off");
        return;
      }
      h(w, r);
    });
  };

  archive("POST /api/chats/sync", [this](W& w, R& r) { writeJSON(w, 200, chats::toJSON(Sync->Run(r.ctx))); });

  archive("GET /api/chats/projects", [this](W& w, R& r) {
    std::vector<chats::Project> projects;
    try {
      projects = Chats->ProjectsOf(r.ctx, net::queryValue(r.query, "source"));
    } catch (const std::exception& e) {
      fail(w, 500, e.what());
      return;
    }
    OJson out = OJson::array();
    for (const auto& p : projects) out.push_back(chats::toJSON(p));
    writeJSON(w, 200, out);
  });

  archive("GET /api/chats/threads", [this](W& w, R& r) {
    std::vector<chats::Thread> threads;
    try {
      threads = Chats->Threads(r.ctx, queryNumber<std::int64_t>(r.query, "project"), net::queryValue(r.query, "source"),
                               queryNumber<int>(r.query, "limit"));
    } catch (const std::exception& e) {
      fail(w, 500, e.what());
      return;
    }
    OJson out = OJson::array();
    for (auto& t : threads) {
      // Redacted before the record is turned into JSON, since the view takes its title from t at
      // that moment.
      t.Title = redactSecrets(t.Title);
      OJson view = chats::toJSON(t);
      view["resume"] = chats::ResumeCommand(t);
      out.push_back(std::move(view));
    }
    writeJSON(w, 200, out);
  });

  archive("GET /api/chats/threads/{id}", [this](W& w, R& r) {
    chats::Thread t;
    try {
      t = Chats->FindThread(r.ctx, r.pathValue("id"));
    } catch (const std::exception& e) {
      // Any failure to find the thread is answered 404, whatever its kind, while a failure to read
      // its messages below is a 500.
      fail(w, 404, e.what());
      return;
    }
    t.Title = redactSecrets(t.Title);
    std::vector<chats::Message> msgs;
    try {
      // Read whole: a data URL is either sent whole or left out, never cut.
      msgs = Chats->Messages(r.ctx, t.ID, queryNumber<int>(r.query, "from"), queryNumber<int>(r.query, "to"),
                             net::queryValue(r.query, "tools") == "1", net::queryValue(r.query, "meta") == "1", 0);
    } catch (const std::exception& e) {
      fail(w, 500, e.what());
      return;
    }
    OJson list = OJson::array();
    for (auto& m : msgs) {
      if (m.Kind != "image") {
        // Redaction comes before the cut: a secret lying across the 20000-byte mark would
        // otherwise lose its tail and might no longer be recognised.
        m.Text = chats::cutText(redactSecrets(m.Text), kMessageBytes);
      } else if (m.Text.starts_with("data:") && m.Text.size() > kMaxImageBytes) {
        m.Text = "[image]";
      }
      list.push_back(chats::toJSON(m));
    }
    OJson o = OJson::object();
    o["thread"] = chats::toJSON(t);
    o["resume"] = chats::ResumeCommand(t);
    o["messages"] = std::move(list);
    writeJSON(w, 200, o);
  });

  archive("GET /api/chats/search", [this](W& w, R& r) {
    chats::SearchOptions o;
    o.query = net::queryValue(r.query, "q");
    o.project = net::queryValue(r.query, "project");
    o.source = net::queryValue(r.query, "source");
    o.limit = queryNumber<int>(r.query, "limit");
    // The archive gets the redactor as a callback to use during the search; the snippets and
    // titles are redacted once more below before they are sent.
    o.redact = [this](std::string_view text) { return redactSecrets(std::string(text)); };
    const auto start = std::chrono::steady_clock::now();
    std::vector<chats::Hit> hits;
    try {
      hits = Chats->Search(r.ctx, o);
    } catch (const std::exception& e) {
      fail(w, 400, e.what());
      return;
    }
    // Taken before the hits are redacted and encoded, so "ms" covers the search alone.
    const auto took = std::chrono::steady_clock::now() - start;
    OJson list = OJson::array();
    for (auto& h : hits) {
      h.Snippet = redactSecrets(h.Snippet);
      h.thread.Title = redactSecrets(h.thread.Title);
      list.push_back(chats::toJSON(h));
    }
    OJson out = OJson::object();
    out["hits"] = std::move(list);
    // Milliseconds with microsecond resolution.
    out["ms"] = static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(took).count()) / 1000.0;
    writeJSON(w, 200, out);
  });

  route("POST /api/mask", [this](W& w, R& r) {
    Json body = readJSON(r);
    requireObject(body, "a masking request");
    // The masker is fetched for each request, so a rebuild after a change of secrets or settings
    // is picked up by the next call.
    writeJSON(w, 200, maskReply(*masker(), member<std::string>(body, "text")));
  });
}

}  // namespace kelvo::server
