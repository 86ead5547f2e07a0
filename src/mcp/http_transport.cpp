#include "mcp/http_transport.h"

#include <utility>

#include "base/strings.h"

namespace kelvo::mcp {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMaxBody = 64u << 20;
// Enough of an error reply to tell a person what went wrong.
constexpr std::size_t kMaxErrorText = 4096;
constexpr auto kDeleteTimeout = 2s;

// "Application/JSON; charset=utf-8" -> "application/json"
std::string mediaType(std::string_view v) {
  auto semi = v.find(';');
  if (semi != std::string_view::npos) v = v.substr(0, semi);
  return base::toLowerASCII(base::trimSpace(v));
}

bool ok(int status) { return status >= 200 && status < 300; }

// What one exchange brought back.
struct Reply {
  int status = 0;
  std::string statusLine;
  std::string contentType;
  std::string body;  // a JSON answer, or the start of an error reply
  bool answered = false;
  bool broken = false;  // the event stream failed after it had begun
  std::string breakReason;
  std::string lastEventId;
};

// The server's own words for a failed exchange: the message of a JSON-RPC
// error in the body, else the body's text.
std::string errorText(const Reply& r) {
  std::string text = r.statusLine;
  std::string detail(base::trimSpace(r.body));
  try {
    Message m = decodeMessage(base::parseJSON(detail));
    if (m.kind == Message::Kind::Error) detail = m.error.message;
  } catch (...) {
  }
  if (!detail.empty()) text += ": " + base::cutText(detail, 200);
  return text;
}

}  // namespace

HttpTransport::HttpTransport(HttpOptions options) : options_(std::move(options)), http_(options_.timeout) {}

HttpTransport::~HttpTransport() { close(); }

void HttpTransport::start(MessageHandler onMessage, CloseHandler onClosed) {
  onMessage_ = std::move(onMessage);
  onClosed_ = std::move(onClosed);
}

void HttpTransport::setProtocolVersion(const std::string& version) {
  std::lock_guard lock(mu_);
  version_ = version;
}

std::string HttpTransport::sessionId() const {
  std::lock_guard lock(mu_);
  return session_;
}

net::ClientRequest HttpTransport::newRequest(const std::string& method) const {
  net::ClientRequest req;
  req.method = method;
  req.url = options_.url;
  req.headers = options_.headers;
  std::lock_guard lock(mu_);
  if (!session_.empty()) req.headers.set("Mcp-Session-Id", session_);
  if (!version_.empty()) req.headers.set("MCP-Protocol-Version", version_);
  return req;
}

void HttpTransport::expire(const std::string& why) {
  closed_ = true;
  std::call_once(closedOnce_, [&] {
    if (onClosed_) onClosed_(ClosedError(why));
  });
}

void HttpTransport::send(const Message& m, const base::Context& ctx) {
  if (closed_) throw ClosedError("server connection is closed");
  if (m.isRequest()) return exchange(m, ctx);

  net::ClientRequest req = newRequest("POST");
  req.headers.set("Content-Type", "application/json");
  req.headers.set("Accept", "application/json, text/event-stream");
  req.body = encodeMessage(m);
  const bool hadSession = !sessionId().empty();
  net::ClientResponse resp = http_.send(req, ctx);
  if (resp.status == 404 && hadSession) {
    expire("the server ended the session");
    throw ClosedError("the server ended the session");
  }
  if (!ok(resp.status)) {
    Reply r;
    r.statusLine = resp.statusLine();
    r.body = base::cutText(resp.body, kMaxErrorText);
    throw base::Error("Post " + base::quote(options_.url) + ": " + errorText(r));
  }
}

void HttpTransport::exchange(const Message& m, const base::Context& ctx) {
  const Json& wantId = m.id;
  Reply r;
  SseParser sse;

  auto deliver = [&](std::string_view text) {
    Parsed parsed;
    try {
      parsed = parseMessages(text);
    } catch (const ProtocolError& e) {
      // Not a message; the exchange fails later if the answer never comes,
      // or now when the answer is there but cannot be read.
      if (auto failed = unreadableResponse(text, e)) parsed.messages.push_back(std::move(*failed));
    }
    for (auto& msg : parsed.messages) {
      if (msg.isResponse() && msg.id == wantId) r.answered = true;
      if (onMessage_) onMessage_(std::move(msg));
    }
  };
  auto onEvent = [&](const SseEvent& ev) {
    if (ev.event == "message") deliver(ev.data);
  };
  auto onHeaders = [&](const net::ClientResponse& resp) {
    r.status = resp.status;
    r.statusLine = resp.statusLine();
    r.contentType = mediaType(resp.headers.get("Content-Type"));
    std::string sid = resp.headers.get("Mcp-Session-Id");
    if (ok(resp.status) && !sid.empty()) {
      std::lock_guard lock(mu_);
      session_ = sid;
    }
  };
  auto onBody = [&](std::string_view piece) -> bool {
    if (ok(r.status) && r.contentType == "text/event-stream") {
      sse.feed(piece, onEvent);
      r.lastEventId = sse.lastEventId();
      return !r.answered;  // the rest of the stream is no concern of this call
    }
    std::size_t cap = ok(r.status) ? kMaxBody : kMaxErrorText;
    if (r.body.size() + piece.size() > cap) {
      if (ok(r.status)) throw base::Error("answer larger than " + std::to_string(kMaxBody) + " bytes");
      r.body.append(piece.substr(0, cap - r.body.size()));
      return false;
    }
    r.body.append(piece);
    return true;
  };
  auto run = [&](const net::ClientRequest& req) {
    try {
      http_.stream(req, ctx, onHeaders, onBody);
    } catch (const base::Error& e) {
      // Only a stream that had begun can be resumed; anything else is the
      // caller's failure as it is.
      if (ctx.done() || !ok(r.status) || r.contentType != "text/event-stream") throw;
      r.broken = true;
      r.breakReason = e.message();
    }
  };

  net::ClientRequest req = newRequest("POST");
  req.headers.set("Content-Type", "application/json");
  req.headers.set("Accept", "application/json, text/event-stream");
  req.body = encodeMessage(m);
  const bool hadSession = !sessionId().empty();
  const std::string op = "Post " + base::quote(options_.url);
  run(req);

  if (r.status == 404 && hadSession) {
    expire("the server ended the session");
    throw ClosedError("the server ended the session");
  }
  if (!ok(r.status)) throw base::Error(op + ": " + errorText(r));
  if (r.status == 202) throw base::Error(op + ": the server accepted the request without answering it");

  if (r.contentType == "application/json") {
    deliver(r.body);
    if (!r.answered) throw base::Error(op + ": the reply does not answer request " + base::encodeJSON(wantId));
    return;
  }
  if (r.contentType != "text/event-stream") {
    throw base::Error(op + ": unexpected content type " + base::quote(r.contentType));
  }
  if (r.answered) return;

  // The stream ended without the answer. With an event id the server can
  // replay what we missed; without one, sending the request again could run
  // a tool twice, so we give up.
  std::string why = r.broken ? ": " + r.breakReason : "";
  if (!r.lastEventId.empty()) {
    net::ClientRequest get = newRequest("GET");
    get.headers.set("Accept", "text/event-stream");
    get.headers.set("Last-Event-ID", r.lastEventId);
    r = Reply{};
    sse = SseParser();
    run(get);
    if (r.status == 404 && hadSession) {
      expire("the server ended the session");
      throw ClosedError("the server ended the session");
    }
    if (!ok(r.status)) throw base::Error("resuming the event stream: Get " + base::quote(options_.url) + ": " + errorText(r));
    if (r.answered) return;
    if (r.broken) why = ": " + r.breakReason;
  }
  throw base::Error(op + ": the event stream ended before the answer to request " + base::encodeJSON(wantId) + why);
}

void HttpTransport::close() {
  if (closed_.exchange(true)) {
    std::call_once(closedOnce_, [&] {
      if (onClosed_) onClosed_(ClosedError("connection closed"));
    });
    return;
  }
  std::string session = sessionId();
  if (!session.empty()) {
    net::ClientRequest req = newRequest("DELETE");
    try {
      http_.send(req, base::Context::background().withTimeout(kDeleteTimeout));
    } catch (...) {
      // The server forgets idle sessions on its own.
    }
  }
  std::call_once(closedOnce_, [&] {
    if (onClosed_) onClosed_(ClosedError("connection closed"));
  });
}

}  // namespace kelvo::mcp
