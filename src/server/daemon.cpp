/*
 * Builds the daemon from its state directory and runs it until its context ends. Daemon::New locks
 * the directory, opens the vault, then creates the audit log, network gate, masking table, hub,
 * chat archive and proxy, each after the parts it is given, and links them with callbacks that
 * hold a plain pointer to the daemon. Run binds the listener, starts the background threads,
 * serves, and then takes things down in an order that stops most workers before the stores are
 * saved and closed. The smaller functions prepare or check the lock, admin token, listen address
 * and gate policy.
 */
#include "server/daemon.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <unistd.h>

#include <thread>

#include "base/error.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/platform.h"
#include "base/strings.h"
#include "builtin/chats.h"
#include "builtin/kelvo.h"
#include "builtin/telegram.h"
#include "net/http_server.h"

namespace kelvo::server {
namespace {

using base::Error;

// The hub's gate interface over the reader, which knows nothing of the hub.
class ReaderGate : public hub::Gate {
 public:
  // Keeps only a reference, so the reader must outlive this gate.
  explicit ReaderGate(dravlen::Reader& reader) : reader_(reader) {}
  void Check() override { reader_.Check(); }
  void Wait(const base::Context& ctx) override { reader_.Wait(ctx); }

 private:
  dravlen::Reader& reader_;
};

// The lock lasts as long as the returned descriptor is open, so the caller must keep it. The
// system drops it when the process dies, so a leftover daemon.lock file blocks nobody.
base::UniqueFd lockStateDir(const std::string& dir) {
  const std::string path = base::joinPath(dir, "daemon.lock");
  // O_CLOEXEC keeps programs the daemon runs from inheriting the descriptor, which would hold the
  // lock after the daemon has gone.
  base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) throw Error(base::sysErrorText("open", path, errno));
  // LOCK_NB makes a second daemon fail at once with EWOULDBLOCK instead of waiting for the first
  // to exit.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) throw Error("another Kelvorin daemon is using " + dir);
    throw Error(base::sysErrorText("lock", path, errno));
  }
  return fd;
}

}  // namespace

std::string ensureAdminToken(const std::string& dir) {
  std::string path = base::joinPath(dir, "admin.token");
  if (auto text = base::tryReadFile(path)) {
    std::string_view t = base::trimSpace(*text);
    // A token made below has 5 characters of prefix and 48 of hex, 53 in all, so it passes this
    // minimum at the next start and is reused.
    if (t.size() >= 32) return std::string(t);
  }
  unsigned char raw[24];
  if (sodium_init() < 0) throw Error("random source unavailable");
  randombytes_buf(raw, sizeof raw);
  std::string token = "kela_" + base::hexEncode(std::string_view(reinterpret_cast<char*>(raw), sizeof raw));
  base::writeFileAtomic(path, token, 0600);
  return token;
}

// Judges the host alone. "localhost" is accepted by name without being resolved; any other name
// must be a loopback IP literal.
void checkLoopback(const std::string& listen) {
  auto [host, port] = net::splitHostPort(listen);
  if (host == "localhost" || (!host.empty() && net::isLoopbackIP(host))) return;
  throw Error("refusing to listen on " + listen + ": Kelvorin serves only loopback");
}

// The match is exact, so "Off" becomes "wait". Normalising a result again changes nothing, which
// lets New detect a value that needs storing by comparing before and after.
std::string normaliseGatePolicy(const std::string& policy) {
  return policy == "off" || policy == "block" ? policy : "wait";
}

std::unique_ptr<Daemon> Daemon::New(const std::string& dir, vault::KeyStore& keys) {
  std::unique_ptr<Daemon> d(new Daemon());
  d->Dir = dir;
  // One daemon per state directory: two would each save their own copy of
  // the vault over the other's, or on a first start each make a key of its
  // own. Nothing is written before this but the directory.
  base::makePrivateDir(dir);
  d->dirLock_ = lockStateDir(dir);
  d->Store = vault::Store::Open(dir, keys);
  try {
    base::makePrivateDir(base::joinPath(dir, "logs"));
  } catch (const Error&) {
    // The hub reports its own trouble with the log directory later.
  }
  // The callbacks below capture this plain pointer. It stays valid when the unique_ptr is
  // returned, since only ownership moves and not the object.
  Daemon* self = d.get();
  auto redact = [self](std::string_view text) { return self->redactStored(text); };
  d->Audit = hub::Audit::Open(base::joinPath(dir, "audit.jsonl"), redact);
  d->admin_ = ensureAdminToken(dir);

  // The address is written into the vault, so it stays in force after the variable is unset. An
  // empty variable counts as unset, and an unchanged value causes no update.
  if (const char* listen = std::getenv("KELVO_LISTEN"); listen != nullptr && *listen != '\0') {
    std::string value = listen;
    if (d->Store->Snapshot().Settings.Listen != value) {
      d->Store->Update([&](vault::State& s) { s.Settings.Listen = value; });
    }
  }
  std::string gate = d->Store->Snapshot().Settings.DravlenGate;
  if (normaliseGatePolicy(gate) != gate) {
    d->Store->Update([](vault::State& s) { s.Settings.DravlenGate = normaliseGatePolicy(s.Settings.DravlenGate); });
  }
  d->start_ = base::Time::now();
  const char* agentsHome = std::getenv("KELVO_AGENTS_HOME");
  d->agentsHome_ = agentsHome != nullptr && *agentsHome != '\0' ? agentsHome : base::homeDir();
  // How often switched-on integrations are repaired; shorter in tests.
  if (const char* every = std::getenv("KELVO_REPAIR_INTERVAL"); every != nullptr && *every != '\0') {
    try {
      // Intervals below the floor are raised to it: "10ms" becomes 100 ms. A value that cannot be
      // parsed leaves the member's default of 60 s.
      d->repairEvery_ = std::max<std::chrono::nanoseconds>(base::parseDuration(every), std::chrono::milliseconds(100));
    } catch (const Error&) {
      base::logWarn("KELVO_REPAIR_INTERVAL is not a duration; repairing every 60s", {{"value", every}});
    }
  }
  d->dravlenAt_ = dravlen::Locations::FromEnvironment();
  dravlen::Reader::Options gateOptions;
  gateOptions.path = dravlen::findProgram(d->dravlenAt_.program);
  d->Dravlen = std::make_unique<dravlen::Reader>(normaliseGatePolicy(gate), std::move(gateOptions));
  d->gate_ = std::make_unique<ReaderGate>(*d->Dravlen);

  // A damaged stored table is not fatal: masking starts over, and the next
  // save replaces it. A table that loads is saved from itself from now on,
  // so its stored text is not kept.
  {
    // The shared pointer keeps the text alive after the temporary snapshot is gone. The enclosing
    // block drops it before releaseFreeMemory runs.
    const std::shared_ptr<const std::string> stored = d->Store->Snapshot().Mask.text();
    if (!stored->empty()) {
      try {
        d->table_->UnmarshalJSON(*stored);
        // What was just loaded counts as already saved, so savedGen_ starts at the table's current
        // generation.
        d->savedGen_ = d->table_->Generation();
        d->Store->SetMaskSource(d->tableSource());
      } catch (const std::exception& e) {
        base::logWarn("masking table damaged, starting empty", {{"err", e.what()}});
      }
    }
  }
  base::releaseFreeMemory();  // what reading a large table took
  // Set after the load, so that loading schedules no save, and before rebuildMasker, so that
  // secrets it adds to the table can.
  d->table_->OnChange = [self] { self->scheduleSave(); };
  d->rebuildMasker();

  d->Hub = std::make_unique<hub::Hub>(*d->Store, d->Approvals, d->Audit.get(), d->gate_.get(),
                                      base::joinPath(dir, "logs"), redact);
  d->Hub->AddBuiltin(std::make_shared<builtin::Kelvo>(*d->Hub, [self] { return self->boxStatus(); }));
  d->Hub->AddBuiltin(std::make_shared<builtin::Telegram>(*d->Store));

  const char* archive = std::getenv("KELVO_CHATS");
  // Only the exact value "0" turns the archive off; unset, empty or any other value leaves it on.
  if (archive == nullptr || std::string_view(archive) != "0") {
    const auto key = d->Store->DeriveKey("chats");
    try {
      d->Chats = chats::Store::Open(base::joinPath(dir, "chats.kel"), key);
    } catch (const std::exception& e) {
      throw Error::wrap("chat archive", e);
    }
    const char* chatsHome = std::getenv("KELVO_CHATS_HOME");
    const std::string home = chatsHome != nullptr && *chatsHome != '\0' ? chatsHome : base::homeDir();
    d->Sync = std::make_unique<chats::Syncer>(
        *d->Chats, home, [self](std::string_view text) { return self->redactSecrets(std::string(text)); },
        base::joinPath(dir, "claude-profiles"));
    d->Hub->AddBuiltin(std::make_shared<builtin::Chats>(
        *d->Chats, d->Sync.get(), [self](std::string_view text) { return self->redactSecrets(std::string(text)); }));
  }

  d->Proxy = std::make_unique<proxy::Proxy>(d->Store->Snapshot().Settings.Upstream);
  // A callback and not a fixed pointer, so the proxy gets the masker that is current when it asks,
  // including one published by a later rebuild.
  d->Proxy->Masker = [self] { return self->masker(); };
  // Asked on every proxied request: reads the one setting, copies nothing.
  d->Proxy->Enabled = [self] {
    bool on = false;
    self->Store->View([&](const vault::State& s) { on = s.Settings.Mask.Enabled; });
    return on;
  };
  d->Proxy->Gate = d->gate_.get();
  d->Proxy->WaitNetwork = [self] { return self->proxyWaitNetwork(); };
  d->Proxy->Audit = d->Audit.get();
  if (const char* dump = std::getenv("KELVO_DUMP_DIR")) d->Proxy->DumpDir = dump;
  return d;
}

std::chrono::milliseconds Daemon::proxyWaitNetwork() const {
  if (!Dravlen->Waits()) return std::chrono::milliseconds::zero();
  return std::chrono::duration_cast<std::chrono::milliseconds>(Dravlen->Limit());
}

void Daemon::Run(const base::Context& ctx) {
  vault::State snap = Store->Snapshot();
  const std::string listen = snap.Settings.Listen;
  // The address comes from stored settings, so it is checked at each start before anything is
  // bound.
  checkLoopback(listen);

  net::ServerOptions options;
  options.admit = [this](net::ResponseWriter& w, net::Request& r) { return Admit(w, r); };
  net::HttpServer server(Handler(), options);
  server.listen(listen);
  // Published before serving begins, because the Origin checks of the handlers compare against it.
  port_ = server.port();

  Info info{listen, static_cast<long>(::getpid())};
  base::OJson j = base::OJson::object();
  j["listen"] = info.listen;
  j["pid"] = info.pid;
  // Written only once the listener is bound, so a start that fails to bind does not overwrite the
  // file.
  try {
    base::writeFileAtomic(base::joinPath(Dir, "daemon.json"), base::encodeJSON(j), 0600);
  } catch (const Error&) {
    // The command line falls back to the default address.
  }

  // serve() blocks the calling thread, so shutdown has to come from another one. The 3 s are the
  // time given to requests in flight.
  std::jthread watcher([&server, ctx](std::stop_token own) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    std::stop_callback wake(own, [&] { cv.notify_all(); });
    ctx.wait(cv, lock, [&] { return own.stop_requested(); });
    server.shutdown(std::chrono::seconds(3));
  });

  // Background work ends with serving, whatever ends it.
  const base::Context work = ctx.withCancel();
  // The first sync of the upstream servers; later ones follow changes.
  std::jthread firstSync([this, work] { Hub->Sync(work); });
  // Stays empty when the archive is off and Sync is null, which is why it is tested with
  // joinable() before the join.
  std::jthread chatSync;
  if (Sync) chatSync = std::jthread([this, work] { syncChats(work); });
  std::jthread repair([this, work] { keepIntegrations(work); });

  hub::Event started;
  started.Kind = "system";
  started.Tool = "start";
  started.Outcome = "ok";
  Audit->Add(started);

  // A serving failure is held back until the end, so the table is still saved and the stores
  // closed before the caller sees it.
  std::exception_ptr failure;
  try {
    server.serve();
  } catch (...) {
    failure = std::current_exception();
  }
  watcher.request_stop();
  watcher.join();
  // Cancelling ends the workers' sleeps. Chat sync must be joined before the archive is closed
  // below, and repair before onShutdown, or a late round could undo the changes made to the agents
  // there.
  work.cancel();
  if (chatSync.joinable()) chatSync.join();
  repair.join();

  onShutdown();
  // The pending timer is stopped first and the table then saved directly, so changes made within
  // the timer's delay are not lost.
  stopSaveTimer();
  saveTable();
  if (Chats) {
    // A failed compaction is only logged, so Close still runs.
    try {
      Chats->Compact();
    } catch (const std::exception& e) {
      base::logWarn("chat archive: compact at shutdown failed", {{"err", e.what()}});
    }
    Chats->Close();
  }
  Hub->Close();
  // Joined after the other workers and after the hub is closed, so a slow first sync does not
  // delay saving the table or closing the archive.
  firstSync.join();
  // Closed last, because the hub and the proxy were given this log and may add to it until they
  // stop.
  try {
    Audit->Close();
  } catch (const Error&) {
    // Nothing is lost: every line was written as it happened.
  }
  if (failure) std::rethrow_exception(failure);
}

void Daemon::syncChats(const base::Context& ctx) {
  // sleepFor returns false once ctx has ended, so a daemon stopped within its first two seconds
  // runs no sync.
  if (!ctx.sleepFor(std::chrono::seconds(2))) return;
  do {
    const chats::Report r = Sync->Run(ctx);
    // Runs that found nothing new leave no audit event. One with both imports and errors is
    // recorded as "error", carrying only the first error's text.
    if (!r.Imported.empty() || !r.Errors.empty()) {
      hub::Event e;
      e.Kind = "system";
      e.Tool = "chats.sync";
      e.Outcome = r.Errors.empty() ? "ok" : "error";
      if (!r.Errors.empty()) e.Error = r.Errors.front();
      e.Millis = static_cast<double>(r.Millis);
      Audit->Add(e);
    }
  } while (ctx.sleepFor(std::chrono::seconds(60)));
}

}  // namespace kelvo::server
