/*
 * Forwards one agent request to the upstream and relays the answer, with values masked on the way
 * out and restored on the way back when masking is on. ServeHTTP waits at Gate, rewrites the body
 * through MaskRequest, sends it through doWaiting and takes the answer in two callbacks, onHeaders
 * before onBody. onHeaders picks the mode the rest depends on: chunks copied as they come, events
 * fed to SSEUnmasker, or a body gathered whole for UnmaskResponse. One audit event is filled in
 * along the way and logged when ServeHTTP returns. Concurrent requests share upstream_, which mu_
 * guards.
 */
#include "proxy/proxy.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "proxy/rewrite.h"

namespace kelvo::proxy {
namespace {

using Clock = std::chrono::steady_clock;

// Hop-by-hop fields and those the transfer itself sets; never copied in
// either direction.
constexpr std::array<std::string_view, 11> kExcluded = {
    "Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization", "Te",             "Trailer",
    "Transfer-Encoding", "Upgrade", "Host", "Content-Length", "Accept-Encoding",
};

// HTTP field names are case-insensitive, so "content-length" has to be caught just like
// "Content-Length".
bool excluded(std::string_view name) {
  for (std::string_view x : kExcluded) {
    if (base::equalFoldASCII(name, x)) return true;
  }
  return false;
}

// The path as it goes into the upstream URL: each segment escaped.
std::string escapedPath(std::string_view path) {
  std::string out;
  std::size_t from = 0;
  // The bound is <= so that a trailing slash survives: for "/v1/" the last round starts at 4, the
  // length, adds an empty segment and stops, with the final '/' already written.
  while (from <= path.size()) {
    const std::size_t slash = std::min(path.find('/', from), path.size());
    out += net::escapePathSegment(path.substr(from, slash - from));
    if (slash == path.size()) break;
    out += '/';
    from = slash + 1;
  }
  return out;
}

// ServeHTTP appends a path that starts with "/", so a base URL that kept its own trailing slash
// would yield "//v1/messages".
std::string trimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Milliseconds with two decimals, for X-Kelvorin-Mask-Ms.
std::string twoDecimals(Clock::duration d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", std::chrono::duration<double, std::milli>(d).count());
  return buf;
}

}  // namespace

Proxy::Proxy(std::string upstream) : upstream_(std::move(upstream)) {}

std::string Proxy::Upstream() const {
  // The copy is made under the lock, so a SetUpstream during a request cannot change the string
  // that request works with.
  std::lock_guard lock(mu_);
  return upstream_;
}

void Proxy::SetUpstream(std::string upstream) {
  std::lock_guard lock(mu_);
  upstream_ = std::move(upstream);
}

// The body has the form {"error":{"message":"Kelvorin: ...","type":"api_error"},"type":"error"}.
// It writes the status itself, so it may be called only while no status has gone out on w.
void apiError(net::ResponseWriter& w, int status, const std::string& type, const std::string& message) {
  base::OJson inner = base::OJson::object();
  inner["message"] = "Kelvorin: " + message;
  inner["type"] = type;
  base::OJson body = base::OJson::object();
  body["error"] = std::move(inner);
  body["type"] = "error";
  w.header().set("Content-Type", "application/json");
  w.writeHeader(status);
  w.writeOwned(base::encodeJSON(body, /*htmlSafe=*/true) + "\n");
}

bool unreachable(const base::Error& e) { return e.kind() == base::ErrorKind::Unreachable; }

void doWaiting(const base::Context& ctx, const std::function<void()>& send, std::chrono::milliseconds maxWait,
               const Waiting& waiting) {
  auto now = waiting.now ? waiting.now : [] { return Clock::now(); };
  auto sleep = waiting.sleep ? waiting.sleep
                             : [](const base::Context& c, std::chrono::milliseconds d) { return c.sleepFor(d); };
  const auto deadline = now() + maxWait;
  std::chrono::milliseconds delay(250);
  for (;;) {
    try {
      send();
      return;
    } catch (const base::Error& e) {
      // The wait must fit as well, not just the time already spent. With maxWait 1 s and sends
      // that fail at once, attempts run at 0, 0.25 and 0.75 s; the next wait of 1 s would end at
      // 1.75 s, so the third error is thrown. With maxWait 0 the first failure is final.
      if (!unreachable(e) || now() + delay > deadline) throw;
      if (!sleep(ctx, delay)) throw;
    }
    delay = std::min(delay * 2, std::chrono::milliseconds(5000));
  }
}

void Proxy::ServeHTTP(net::ResponseWriter& w, net::Request& r, const std::string& agent) {
  const auto started = Clock::now();
  hub::Event ev;
  ev.Kind = "proxy";
  ev.Agent = agent;
  ev.Tool = r.path;
  ev.Outcome = "ok";
  // The event goes to the log on every way out.
  struct Record {
    // Holds ev by reference, so whatever ServeHTTP writes to it up to its return is in the logged
    // event. It has to be declared after ev, since the destructor still uses it.
    hub::Audit* audit;
    hub::Event& ev;
    Clock::time_point started;
    ~Record() {
      ev.Millis = static_cast<double>(
                      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started).count()) /
                  1000.0;
      hub::addEvent(audit, std::move(ev));
    }
  } record{Audit, ev, started};
  // Ends a request that has sent nothing yet: the same message goes to the audit event and,
  // prefixed, to the agent.
  auto fail = [&](int status, const std::string& type, const std::string& outcome, const std::string& message) {
    ev.Outcome = outcome;
    ev.Error = message;
    apiError(w, status, type, message);
  };

  if (Gate != nullptr) {
    try {
      Gate->Wait(r.ctx);
    } catch (const base::Error& e) {
      return fail(503, "overloaded_error", "blocked", e.what());
    }
  }

  // The server has read the body whole, within the same limit.
  std::string body = std::move(r.body);
  // A body cut in the middle of its JSON no longer parses, so with masking on it ends in the 400
  // below and is not sent on.
  if (body.size() > kMaxBody) body.resize(kMaxBody);
  std::shared_ptr<mask::Masker> masker;
  // The shared_ptr keeps this masker alive until the answer is done, so the one that masked the
  // request also restores the answer, and the reference SSEUnmasker holds stays valid. The path
  // test is by prefix: "/v1/messages/count_tokens" is masked too.
  if (Enabled && Enabled() && r.method == "POST" && r.path.starts_with("/v1/messages") && Masker) masker = Masker();
  const bool masking = masker != nullptr;

  if (masking && !body.empty()) {
    const auto maskStart = Clock::now();
    MaskedRequest masked;
    try {
      masked = MaskRequest(*masker, body);
    } catch (const base::Error& e) {
      return fail(400, "invalid_request_error", "error",
                  std::string("could not parse the request to mask it: ") + e.what());
    }
    body = std::move(masked.body);
    ev.Masked = std::move(masked.counter);
    ev.Model = std::move(masked.model);
    if (!DumpDir.empty()) {
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
      try {
        // body is the masked text by now, so the copy holds placeholders where values were
        // replaced; mode 0600 limits it to the owner.
        base::writeFileAtomic(base::joinPath(DumpDir, "req-" + std::to_string(ns) + ".json"), body, 0600);
      } catch (const std::exception&) {
        // A copy that cannot be written does not stop the request.
      }
    }
    ev.ArgBytes = static_cast<std::int64_t>(body.size());
    w.header().set("X-Kelvorin-Mask-Ms", twoDecimals(Clock::now() - maskStart));
  }

  const std::string upstream = trimSlashes(Upstream());
  if (!upstream.starts_with("http://") && !upstream.starts_with("https://")) {
    return fail(502, "api_error", "error", "bad upstream request");
  }
  net::ClientRequest req;
  req.method = r.method;
  req.url = upstream + escapedPath(r.path) + (r.query.empty() ? "" : "?" + r.query);
  req.body = std::move(body);
  // The masked body follows a redirect here; handed back, the agent would
  // send its own unmasked one to wherever the upstream points.
  req.followRedirects = true;
  for (const auto& [name, value] : r.headers.all()) {
    if (!excluded(name)) req.headers.add(name, value);
  }
  // The agent's own Accept-Encoding was left out above. The unmaskers search the plain bytes for
  // "{{" and line ends, which a compressed answer would hide.
  req.headers.set("Accept-Encoding", "identity");

  // What the answer needs, decided when its head arrives.
  enum class Mode { Stream, Events, Whole } mode = Mode::Stream;
  // Set once the head has arrived; until then a failure can still be reported to the agent as a
  // 502.
  bool headers = false;
  int status = 0;
  std::string contentType;
  net::Headers wholeHeaders;  // held back with the body it describes
  std::string whole;
  std::unique_ptr<SSEUnmasker> events;
  bool clientGone = false;

  auto onHeaders = [&](const net::ClientResponse& resp) {
    headers = true;
    status = resp.status;
    // An error status is still relayed to the agent; only the audit event changes. Later failures
    // leave ev.Error alone once it is set, so the first cause is the one logged.
    if (status >= 400) {
      ev.Outcome = "error";
      ev.Error = resp.statusLine();
    }
    contentType = resp.headers.get("Content-Type");
    if (!masking) {
      mode = Mode::Stream;
    } else if (contentType.starts_with("text/event-stream")) {
      mode = Mode::Events;
      events = std::make_unique<SSEUnmasker>(
          *masker, [&](std::string_view text) { w.write(text); }, [&] { w.flush(); });
    } else {
      mode = Mode::Whole;
    }
    net::Headers& to = mode == Mode::Whole ? wholeHeaders : w.header();
    for (const auto& [name, value] : resp.headers.all()) {
      if (!excluded(name)) to.add(name, value);
    }
    // In Whole mode the status waits for the complete body, because a transfer that breaks off
    // must still be able to become a 502. The other modes have to send it now, ahead of the first
    // chunk.
    if (mode != Mode::Whole) w.writeHeader(status);
  };
  auto onBody = [&](std::string_view chunk) {
    try {
      switch (mode) {
        case Mode::Stream:
          w.write(chunk);
          // Flushed chunk by chunk, so that a streamed answer reaches the agent as it is produced.
          w.flush();
          break;
        case Mode::Events:
          events->feed(chunk);
          break;
        case Mode::Whole:
          whole.append(chunk);
          break;
      }
    } catch (const base::Error& e) {
      // The agent went away: the upstream request ends with it.
      clientGone = true;
      if (ev.Error.empty()) {
        ev.Outcome = "error";
        ev.Error = e.what();
      }
      return false;
    }
    return true;
  };

  const std::chrono::milliseconds maxWait = WaitNetwork ? WaitNetwork() : std::chrono::milliseconds(0);
  try {
    doWaiting(r.ctx, [&] { Client.stream(req, r.ctx, onHeaders, onBody); }, maxWait);
  } catch (const base::Error& e) {
    if (!headers) return fail(502, "api_error", "error", std::string("upstream unreachable: ") + e.what());
    // A whole answer that broke off has sent nothing yet: the agent is told,
    // rather than given a success with an empty body.
    if (mode == Mode::Whole) {
      return fail(502, "api_error", "error", std::string("upstream answer incomplete: ") + e.what());
    }
    // Cut off while the answer streamed: the status is gone already.
    if (ev.Error.empty()) {
      ev.Outcome = "error";
      ev.Error = e.what();
    }
    return;
  }
  // The transfer can also end without an exception after onBody returned false; there is nobody
  // left to finish the answer for.
  if (clientGone) return;

  try {
    if (mode == Mode::Events) {
      // Writes out a last line that came without its newline; feed keeps such a line back.
      events->finish();
    } else if (mode == Mode::Whole) {
      // Error answers and bodies that are not JSON go back as they came, placeholders included.
      if (contentType.find("json") != std::string::npos && status < 400) whole = UnmaskResponse(*masker, whole);
      for (const auto& [name, value] : wholeHeaders.all()) {
        if (!base::equalFoldASCII(name, "Content-Length")) w.header().add(name, value);
      }
      w.writeHeader(status);
      w.write(whole);
    }
  } catch (const base::Error& e) {
    if (ev.Error.empty()) {
      ev.Outcome = "error";
      ev.Error = e.what();
    }
  }
}

}  // namespace kelvo::proxy
