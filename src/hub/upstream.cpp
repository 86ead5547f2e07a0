// Upstream connections: one live MCP client per configured server, kept in
// line with the vault by Sync.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <thread>

#include "base/error.h"
#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "hub/hub.h"
#include "mcp/http_transport.h"
#include "mcp/stdio_transport.h"

namespace kelvo::hub {
namespace {

using base::Error;
using namespace std::chrono_literals;

// Header names as Go writes them: "x-api-key" becomes "X-Api-Key". A name
// holding anything but letters, digits and "-" stays as written.
std::string canonicalHeader(std::string_view name) {
  for (char c : name) {
    // The cast to unsigned char is needed because isalnum, toupper and tolower are undefined for
    // negative values, which a plain char holding a non-ASCII byte can have.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

// An unset variable and an empty one both give an empty string; building a std::string from the
// null that getenv returns would be undefined.
std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// The child's environment, built from scratch: a configured entry replaces
// one of the four base entries of the same name.
std::vector<std::string> childEnv(vault::Store& store, const vault::Server& server) {
  std::vector<std::pair<std::string, std::string>> env = {
      {"PATH", childPath(server.Command)},
      {"HOME", envOr("HOME")},
      {"LANG", "en_US.UTF-8"},
  };
  // USER is left out when unset or empty, while HOME is passed on even when empty, as "HOME=".
  if (const std::string user = envOr("USER"); !user.empty()) env.emplace_back("USER", user);
  for (const auto& entry : server.Env) {
    const std::string& name = entry.first;
    std::string resolved = store.Resolve(entry.second);
    // The search also covers entries appended earlier in this loop, so the child gets one value
    // for each name.
    auto same = std::find_if(env.begin(), env.end(), [&](const auto& e) { return e.first == name; });
    if (same != env.end()) {
      same->second = std::move(resolved);
    } else {
      env.emplace_back(name, std::move(resolved));
    }
  }
  std::vector<std::string> out;
  out.reserve(env.size());
  for (auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

// Accepts null, for entries that never connected. An exception derived from std::exception ends
// here, so callers can go on to their next step.
void closeQuietly(const std::shared_ptr<mcp::Client>& session) {
  if (!session) return;
  try {
    session->close();
  } catch (const std::exception&) {
    // Errors while closing change nothing for anyone.
  }
}

}  // namespace

base::OJson toJSON(const UpstreamStatus& s) {
  base::OJson o = base::OJson::object();
  o["name"] = s.Name;
  o["kind"] = s.Kind;
  o["state"] = s.State;
  if (!s.Error.empty()) o["error"] = s.Error;
  o["tools"] = s.Tools;
  if (!s.ToolNames.empty()) o["tool_names"] = s.ToolNames;
  o["since"] = base::formatRFC3339(s.Since);
  return o;
}

// Decides whether Sync may keep a live connection. Both sides are encoded with four fields
// blanked, so an edit to those alone causes no reconnect, while a difference in anything else the
// encoding holds does. The lambda takes its server by value, so the clearing touches a copy.
bool sameConfig(const vault::Server& a, const vault::Server& b) {
  auto blank = [](vault::Server s) {
    s.Approval.clear();
    s.WriteTools.clear();
    s.ReadTools.clear();
    s.Note.clear();
    return base::encodeJSON(vault::toJSON(s));
  };
  return blank(a) == blank(b);
}

// Puts the directory of an absolute command before the fixed list: "/srv/tools/run" gives
// "/srv/tools:/opt/homebrew/bin:...", and "/run" gives "/:/opt/homebrew/bin:...". A bare or
// relative command adds nothing.
std::string childPath(const std::string& command) {
  std::string path;
  if (!command.empty() && command[0] == '/') {
    const auto slash = command.rfind('/');
    path = slash == 0 ? "/" : command.substr(0, slash);
    path += ":";
  }
  return path + "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
}

Hub::Hub(vault::Store& store, Approvals& approvals, Audit* audit, Gate* gate, std::string logDir, Redact redact)
    : store_(store),
      approvals_(approvals),
      audit_(audit),
      gate_(gate),
      logDir_(std::move(logDir)),
      redact_(std::move(redact)) {
  rebuildCatalog();
}

// Keeps connecting_ equal to the number of mapped entries in state "connecting", which Settle
// waits on. It looks at the state at the time of the call, so pass -1 before changing the state or
// dropping the entry, and +1 once a new entry has its state. For other states it does nothing.
void Hub::track(const Upstream& entry, int delta) {
  if (entry.status.State == "connecting") connecting_ += delta;
}

// Background threads are detached and use this object, so destruction has to wait until the last
// one is counted out. Close comes first because it cancels the context their Syncs run under.
Hub::~Hub() {
  Close();
  std::unique_lock lock(tasksMu_);
  tasksDone_.wait(lock, [&] { return tasks_ == 0; });
}

// The task is counted on the caller's thread before its own thread starts; counted inside the
// thread, it could be missed by a destructor that already sees zero.
void Hub::background(std::function<void()> fn) {
  {
    std::lock_guard lock(tasksMu_);
    ++tasks_;
  }
  std::thread([this, fn = std::move(fn)] {
    try {
      fn();
    } catch (const std::exception& e) {
      base::logWarn("hub background task failed", {{"err", e.what()}});
    }
    // Notifying with the lock held keeps the destructor from returning, and destroying tasksDone_,
    // before notify_all is done.
    std::lock_guard lock(tasksMu_);
    --tasks_;
    tasksDone_.notify_all();
  }).detach();
}

void Hub::AddBuiltin(std::shared_ptr<Builtin> provider) {
  {
    std::unique_lock lock(mu_);
    builtinSince_[provider->Name()] = base::Time::now();
    builtins_[provider->Name()] = std::move(provider);
  }
  rebuildCatalog();
}

// A connector_, when set, takes the place of the real connection; attempt treats both results
// alike.
Hub::Connection Hub::connect(const base::Context& ctx, const vault::Server& server) {
  return connector_ ? connector_(ctx, server) : connectServer(ctx, server);
}

// Header values, arguments and environment values go through Resolve here, on their way into the
// transport options, so the entry's cfg keeps them as configured. The URL and the command are used
// as written. Failures leave as exceptions, which attempt turns into the entry's error.
Hub::Connection Hub::connectServer(const base::Context& ctx, const vault::Server& server) {
  std::unique_ptr<mcp::Transport> transport;
  if (server.Kind == "http") {
    mcp::HttpOptions options;
    options.url = server.URL;
    for (const auto& [name, value] : server.Headers) options.headers.set(canonicalHeader(name), store_.Resolve(value));
    transport = std::make_unique<mcp::HttpTransport>(std::move(options));
  } else if (server.Kind == "stdio") {
    mcp::ChildOptions options;
    options.command = server.Command;
    for (const auto& arg : server.Args) options.args.push_back(store_.Resolve(arg));
    options.env = childEnv(store_, server);
    if (!logDir_.empty()) options.stderrPath = base::joinPath(logDir_, logFileName(server.Name));
    // Closing the transport kills the child's whole process group.
    transport = std::make_unique<mcp::StdioTransport>(options);
  } else {
    throw Error("unsupported server kind " + base::quote(server.Kind));
  }

  mcp::ClientOptions options;
  options.info = mcp::Implementation{kServerName, kServerVersion, ""};
  std::shared_ptr<mcp::Client> session = mcp::connect(std::move(transport), ctx, options);
  // From here a session is open but not yet handed to anyone, so a failing tool listing must close
  // it before the exception goes on.
  try {
    return Connection{session, session->listTools(ctx)};
  } catch (...) {
    closeQuietly(session);
    throw;
  }
}

// Connects one entry and records the outcome. The slow part runs without mu_, so the entry may be
// replaced, removed or shut down meanwhile; the result counts only if the entry is still the
// mapped one.
void Hub::attempt(const base::Context& ctx, const std::shared_ptr<Upstream>& entry) {
  const base::Context deadline = ctx.withTimeout(connectDeadline);
  Connection conn;
  std::string failure;
  try {
    // Sync, which rewrites cfg, holds connMu_ until this attempt is joined, so cfg is read here
    // without mu_.
    conn = connect(deadline, entry->cfg);
  } catch (const std::exception& e) {
    failure = e.what();
    // Below, an empty failure means success, so an exception without a message must be given a
    // text.
    if (failure.empty()) failure = "connection failed";
  }
  deadline.cancel();

  std::vector<std::shared_ptr<const mcp::Tool>> tools;
  std::vector<std::string> names;
  for (auto& t : conn.tools) {
    // The name is copied first, since the next line moves the tool away.
    names.push_back(t.name);
    tools.push_back(std::make_shared<const mcp::Tool>(std::move(t)));
  }
  // Error texts are kept and shown (status, audit): never with a secret in them.
  if (!failure.empty() && redact_) failure = redact_(failure);

  // Call with mu_ held. It compares the pointer and not just the name, because requeue or Sync may
  // have put a fresh entry under the same name.
  auto isCurrent = [&] {
    auto it = ups_.find(entry->status.Name);
    return !closed_ && it != ups_.end() && it->second == entry;
  };
  bool current = false;
  {
    std::unique_lock lock(mu_);
    current = isCurrent();
    if (current && !failure.empty()) {
      track(*entry, -1);
      entry->status.Since = base::Time::now();
      entry->status.State = "error";
      entry->status.Error = failure;
    } else if (current) {
      entry->session = conn.session;
      entry->tools = std::move(tools);
      entry->status.Tools = static_cast<int>(names.size());
      entry->status.ToolNames = std::move(names);
    }
  }
  if (!current) {
    // The entry was replaced or removed while connecting: the late session
    // belongs to nobody.
    closeQuietly(conn.session);
    return;
  }
  if (failure.empty()) {
    // The tools are offered before the entry counts as ready: whoever sees
    // it ready, or stops waiting for it to connect, finds them; and no other
    // catalog comes out in between, which would leave them out. Replaced
    // meanwhile, the entry is left to whoever replaced it, who closes its
    // session.
    std::lock_guard rebuild(catalogMu_);
    publishCatalog(entry.get());
    // mu_ was free while the catalog was published, so the entry is checked once more. The order
    // is catalogMu_, then mu_; taking them the other way round elsewhere could deadlock.
    std::unique_lock lock(mu_);
    if (isCurrent()) {
      track(*entry, -1);
      entry->status.Since = base::Time::now();
      entry->status.State = "ready";
      entry->status.Error.clear();
    }
    return;
  }
  // A failed entry was never offered: the catalog stays as it is.
  Event e;
  e.Kind = "system";
  e.Server = entry->status.Name;
  e.Outcome = "error";
  e.Error = failure;
  addEvent(audit_, std::move(e));
}

// Brings the entries in line with the vault and returns once every attempt it started is over.
// connMu_ is held throughout, so Syncs run one after another, while mu_ covers just the
// comparison, leaving Status and sessionOf usable during slow connects.
void Hub::Sync(const base::Context& ctx) {
  std::lock_guard conn(connMu_);
  // Taken after connMu_, so a Sync that had to wait works from the state as it is now, not as it
  // was when called.
  const vault::State snap = store_.Snapshot();

  std::vector<std::shared_ptr<Upstream>> toClose;
  std::vector<std::shared_ptr<Upstream>> toConnect;
  {
    std::unique_lock lock(mu_);
    if (closed_) return;
    for (auto it = ups_.begin(); it != ups_.end();) {
      auto configured = std::find_if(snap.Servers.begin(), snap.Servers.end(),
                                     [&](const vault::Server& s) { return s.Name == it->first; });
      // A changed server is handled as a removal plus an addition: erased here, it is missing from
      // the map in the next loop and gets a new entry there.
      if (configured == snap.Servers.end() || !sameConfig(it->second->cfg, *configured)) {
        track(*it->second, -1);
        toClose.push_back(it->second);
        it = ups_.erase(it);
      } else {
        // The connection stays, but the fields sameConfig ignores may have changed and must still
        // be taken over.
        it->second->cfg = *configured;
        ++it;
      }
    }
    for (const auto& server : snap.Servers) {
      auto it = ups_.find(server.Name);
      if (it != ups_.end()) {
        // An entry left by requeue is already in state "connecting" and counted, so it is only
        // queued, without another track call.
        if (it->second->pending) {
          it->second->pending = false;
          toConnect.push_back(it->second);
        }
        continue;
      }
      auto entry = std::make_shared<Upstream>();
      entry->status.Name = server.Name;
      entry->status.Kind = server.Kind;
      entry->status.Since = base::Time::now();
      entry->cfg = server;
      // Draft wins over Enabled. Draft and disabled servers still get an entry, so Status lists
      // them, but no attempt.
      if (server.Draft) {
        entry->status.State = "draft";
      } else if (server.Enabled) {
        entry->status.State = "connecting";
        toConnect.push_back(entry);
      } else {
        entry->status.State = "disabled";
      }
      track(*entry, +1);
      ups_[server.Name] = entry;
    }
  }
  // The catalog is rebuilt before the sessions are closed, so that it stops offering their tools
  // first.
  if (!toClose.empty()) rebuildCatalog();
  // Entries out of the map are reachable from this thread only.
  for (const auto& entry : toClose) closeQuietly(entry->session);

  std::vector<std::thread> attempts;
  attempts.reserve(toConnect.size());
  // The attempts run side by side, so their waits overlap: three that take 5 s each hold connMu_
  // for about 5 s, not 15.
  for (const auto& entry : toConnect) attempts.emplace_back([this, ctx, entry] { attempt(ctx, entry); });
  for (auto& t : attempts) t.join();
}

void Hub::SyncInBackground() {
  base::Context ctx = life_;
  background([this, ctx] { Sync(ctx); });
}

// Swaps the entry for a fresh one that waits for the next Sync, and returns the old one, whose
// session the caller must close. Returns null for an unknown name. A disabled or draft entry is
// just dropped; the next Sync creates it again if the vault still has it.
std::shared_ptr<Upstream> Hub::requeue(const std::string& name) {
  std::unique_lock lock(mu_);
  auto it = ups_.find(name);
  if (it == ups_.end()) return nullptr;
  std::shared_ptr<Upstream> old = it->second;
  track(*old, -1);
  ups_.erase(it);
  if (old->status.State != "disabled" && old->status.State != "draft") {
    auto fresh = std::make_shared<Upstream>();
    fresh->status.Name = old->status.Name;
    fresh->status.Kind = old->status.Kind;
    fresh->status.State = "connecting";
    fresh->status.Since = base::Time::now();
    fresh->cfg = old->cfg;
    // Without this mark Sync would find the name mapped with an unchanged config and leave it
    // "connecting" for good.
    fresh->pending = true;
    track(*fresh, +1);
    ups_[name] = fresh;
  }
  // Out of the map, the old entry is the caller's alone: a late attempt
  // for it finds it replaced and leaves it alone.
  return old;
}

// Returns without waiting for the connection: closing the old session and the Sync both go to
// background threads. The Sync is started even when the name is unknown, which picks up a server
// added to the vault since.
void Hub::Reconnect(const std::string& name) {
  if (auto old = requeue(name)) {
    rebuildCatalog();
    background([old] { closeQuietly(old->session); });
  }
  SyncInBackground();
}

// The same steps on the caller's thread, returning after the attempts have ended. Sync takes
// connMu_, so the caller must not hold it.
void Hub::reconnectNow(const base::Context& ctx, const std::string& name) {
  if (auto old = requeue(name)) {
    rebuildCatalog();
    closeQuietly(old->session);
  }
  Sync(ctx);
}

// Sessions are moved out under mu_ and closed after it is released, so a slow close blocks nobody.
// With closed_ set, a late attempt finds its entry no longer current and closes its own session,
// and a later Sync returns early. A second call finds no sessions left.
void Hub::Close() {
  std::vector<std::shared_ptr<mcp::Client>> sessions;
  {
    std::unique_lock lock(mu_);
    closed_ = true;
    for (auto& [name, entry] : ups_) {
      if (entry->session) sessions.push_back(std::move(entry->session));
      entry->session.reset();
    }
  }
  life_.cancel();
  for (const auto& s : sessions) closeQuietly(s);
}

std::vector<UpstreamStatus> Hub::Status() {
  std::vector<UpstreamStatus> out;
  {
    std::shared_lock lock(mu_);
    for (const auto& [name, provider] : builtins_) {
      UpstreamStatus s;
      s.Name = name;
      s.Kind = "builtin";
      s.State = "ready";
      // Uses find because operator[] could insert, which a shared lock does not allow.
      if (auto since = builtinSince_.find(name); since != builtinSince_.end()) s.Since = since->second;
      for (const auto& t : provider->Tools()) s.ToolNames.push_back(t.name);
      s.Tools = static_cast<int>(s.ToolNames.size());
      out.push_back(std::move(s));
    }
    for (const auto& [name, entry] : ups_) out.push_back(entry->status);
  }
  // The sort is stable, so a builtin stays ahead of an upstream of the same name.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
  return out;
}

// Returns when nothing is connecting, the limit has passed or the sleep is cut short, without
// telling which. With a limit of 250 ms it sleeps about 100, 100 and 50 ms; with zero it only
// looks once.
void Hub::Settle(const base::Context& ctx, std::chrono::nanoseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (connecting_.load() > 0) {
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) return;
    if (!ctx.sleepFor(std::min<std::chrono::steady_clock::duration>(100ms, left))) return;
  }
}

// Null for an unknown name and for an entry without a session. The returned pointer keeps the
// client object alive, but Close or a reconnect may close the session while the caller still uses
// it.
std::shared_ptr<mcp::Client> Hub::sessionOf(const std::string& name) {
  std::shared_lock lock(mu_);
  auto it = ups_.find(name);
  return it == ups_.end() ? nullptr : it->second->session;
}

}  // namespace kelvo::hub
