/*
 * Carries JSON-RPC traffic to a server over a Transport and layers the MCP calls on top. A request
 * files a slot in pending_ under a fresh id, sends, then waits; onMessage fills the slot from
 * whichever thread delivers the answer. Requests from the server are answered on the delivering
 * thread. mu_ guards pending_, the closed state and hello_, and closing wakes the waiters.
 * initialize comes before the other calls, which connect arranges.
 */
#include "mcp/client.h"

#include <set>
#include <utility>

#include "base/strings.h"

namespace kelvo::mcp {

namespace {

using namespace std::chrono_literals;

// How long a courtesy message (a cancellation, an answer to the server) may
// take; the caller is not waiting for it.
constexpr auto kCourtesyTimeout = 1s;

std::string calling(const std::string& method) { return "calling " + base::quote(method); }

std::string versionList() {
  std::string out;
  for (const auto& v : kSupportedVersions) out += (out.empty() ? "" : ", ") + v;
  return out;
}

}  // namespace

// Matches by dynamic type, which is why exchange and notify rethrow a ClosedError as a ClosedError
// when they prefix its message.
bool isClosedError(const std::exception& e) { return dynamic_cast<const ClosedError*>(&e) != nullptr; }

Client::Client(std::unique_ptr<Transport> transport, ClientOptions options)
    : transport_(std::move(transport)), options_(std::move(options)) {
  // Started in the body, once the members exist, because the callbacks use them and may run on
  // another thread at once.
  transport_->start([this](Message m) { onMessage(std::move(m)); },
                    [this](const base::Error& why) { onClosed(why); });
}

Client::~Client() { close(); }

void Client::close() {
  // A concurrent second caller blocks here until the first has finished closing. If the transport
  // reports its own reason while closing, that one stands, since onClosed keeps the first.
  std::call_once(closeOnce_, [this] {
    transport_->close();
    onClosed(base::Error("client closed the connection"));
  });
}

bool Client::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void Client::onClosed(const base::Error& why) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  closeReason_ = why.message();
  cv_.notify_all();
}

void Client::onMessage(Message m) {
  if (m.isResponse()) {
    // Our ids are integers from nextId_, so an id of another type cannot match a slot.
    if (!m.id.is_number_integer()) return;  // not one of ours
    {
      std::lock_guard lock(mu_);
      auto it = pending_.find(m.id.get<std::int64_t>());
      if (it == pending_.end()) return;  // answer to a request we gave up on
      // A second answer to one request is dropped: the transport counts one
      // per request.
      if (it->second->answered.load(std::memory_order_acquire)) return;
      // The reply is stored before the flag: the release store pairs with the acquire load in
      // exchange's readUntil predicate, which looks without holding mu_.
      it->second->reply = std::move(m);
      it->second->answered.store(true, std::memory_order_release);
    }
    // Balances the +1 in exchange. This line or forget lowers the count for a request, not both.
    transport_->awaiting(-1);
    // Signalled once mu_ is free, so the waiter does not wake only to wait
    // for it. The transport calls us only while the client is alive.
    cv_.notify_all();
    return;
  }
  if (m.isNotification()) {
    if (options_.onNotification) {
      try {
        options_.onNotification(m.method, m.params);
      } catch (...) {
        // A faulty observer must not take the connection down.
      }
    }
    return;
  }
  answer(m);
}

// Replies under the server's own id. A missing handler, or one that returns nullopt, becomes
// "method not found"; an RpcFailure keeps its code and data, while other standard exceptions turn
// into an internal error carrying their text.
void Client::answer(const Message& req) {
  Message reply;
  if (req.method == "ping") {
    reply = Message::response(req.id, Json::object());
  } else {
    std::optional<Json> result;
    try {
      if (options_.onRequest) result = options_.onRequest(req.method, req.params);
      reply = result ? Message::response(req.id, std::move(*result))
                     : Message::errorResponse(req.id, {kMethodNotFound, "method not found", nullptr});
    } catch (const RpcFailure& e) {
      reply = Message::errorResponse(req.id, {e.code(), e.message(), e.data()});
    } catch (const std::exception& e) {
      reply = Message::errorResponse(req.id, {kInternalError, e.what(), nullptr});
    }
  }
  try {
    transport_->send(reply, base::Context::background().withTimeout(kCourtesyTimeout));
  } catch (...) {
    // The server will time its request out; nothing else to do.
  }
}

Json Client::request(const std::string& method, const Json& params, const base::Context& ctx) {
  return std::move(exchange(method, params, "", ctx).result);
}

Message Client::exchange(const std::string& method, const Json& params, std::string rawParams,
                         const base::Context& ctx) {
  const std::int64_t id = nextId_++;
  // Shared with pending_, so the slot outlives the erase in forget, which still reads it
  // afterwards.
  auto slot = std::make_shared<Pending>();
  {
    // The closed check and the filing share one lock: a close either is seen here or comes later
    // and ends the wait below. Filing precedes sending because the answer may arrive before send
    // returns.
    std::lock_guard lock(mu_);
    if (closed_) throw ClosedError(calling(method) + ": " + closeReason_);
    pending_[id] = slot;
  }
  // Raised before sending, so a quick answer cannot lower the count first.
  transport_->awaiting(+1);
  // Drops the request; unless its answer came (onMessage settled it then),
  // it is no longer awaited.
  auto forget = [&] {
    bool answered = false;
    {
      // Erasing and testing under one lock settles who lowers the count: after the erase onMessage
      // no longer finds the slot, and before it the stored reply shows that onMessage does so.
      std::lock_guard lock(mu_);
      pending_.erase(id);
      answered = slot->reply.has_value();
    }
    if (!answered) transport_->awaiting(-1);
  };
  auto cancelled = [&] {
    // Initialize must not be cancelled; for the rest it lets the server stop
    // work nobody waits for.
    if (method == "initialize") return;
    try {
      // ctx has already ended by now, so the notice gets a time limit of its own.
      transport_->send(Message::notification("notifications/cancelled",
                                             {{"requestId", id}, {"reason", ctx.err().message()}}),
                       base::Context::background().withTimeout(kCourtesyTimeout));
    } catch (...) {
    }
  };

  Message message = Message::request(id, method, params);
  message.rawParams = std::move(rawParams);
  try {
    transport_->send(message, ctx);
  } catch (const ClosedError& e) {
    forget();
    throw ClosedError(calling(method) + ": " + e.message());
  } catch (const std::exception& e) {
    forget();
    // An ended ctx is reported with its own kind rather than as a send failure. The request may
    // have reached the server anyway, hence the cancellation.
    if (ctx.done()) {
      cancelled();
      throw base::Error(calling(method) + ": " + ctx.err().message(), ctx.err().kind());
    }
    throw base::Error::wrap(calling(method), e);
  }

  // Read the answer on this thread when the transport lets us; else (or
  // when the connection ended) it comes from the transport's own.
  transport_->readUntil([&] { return slot->answered.load(std::memory_order_acquire); }, ctx);
  std::unique_lock lock(mu_);
  ctx.wait(cv_, lock, [&] { return slot->reply.has_value() || closed_; });
  // Tested before closed_, so an answer that arrived just before the connection ended is still
  // delivered. forget is not needed: onMessage has already lowered the count.
  if (slot->reply) {
    pending_.erase(id);
    Message reply = std::move(*slot->reply);
    lock.unlock();
    if (reply.kind == Message::Kind::Error) {
      throw RpcFailure(calling(method) + ": " + reply.error.message, reply.error.code, reply.error.data);
    }
    return reply;
  }
  const bool closed = closed_;
  // forget takes mu_ itself, so it must be free. closeReason_ may be read unlocked below because
  // it is written once, together with closed_.
  lock.unlock();
  forget();
  if (closed) throw ClosedError(calling(method) + ": " + closeReason_);
  cancelled();
  throw base::Error(calling(method) + ": " + ctx.err().message(), ctx.err().kind());
}

void Client::notify(const std::string& method, const Json& params, const base::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (closed_) throw ClosedError("notifying " + base::quote(method) + ": " + closeReason_);
  }
  try {
    transport_->send(Message::notification(method, params), ctx);
  } catch (const ClosedError& e) {
    throw ClosedError("notifying " + base::quote(method) + ": " + e.message());
  } catch (const std::exception& e) {
    throw base::Error::wrap("notifying " + base::quote(method), e);
  }
}

// Only the protocol version is mandatory; other fields that are missing or mistyped keep their
// defaults. hello_ is stored last, so a failed handshake leaves it as it was. The returned
// reference is to hello_ itself, which another initialize would overwrite; hello() gives a copy.
const ServerHello& Client::initialize(const base::Context& ctx) {
  Json params = {{"protocolVersion", std::string(kLatestVersion)},
                 {"capabilities", options_.capabilities.is_object() ? options_.capabilities : Json::object()},
                 {"clientInfo", options_.info.toJson()}};
  Json result = request("initialize", params, ctx);
  if (!result.is_object()) throw base::Error("initialize: the server's answer is not an object");

  ServerHello hello;
  auto version = result.find("protocolVersion");
  if (version == result.end() || !version->is_string()) {
    throw base::Error("initialize: the server's answer has no protocol version");
  }
  hello.protocolVersion = version->get<std::string>();
  if (!supportsVersion(hello.protocolVersion)) {
    throw base::Error("initialize: unsupported protocol version " + base::quote(hello.protocolVersion) +
                      " (we speak " + versionList() + ")");
  }
  if (auto caps = result.find("capabilities"); caps != result.end() && caps->is_object()) hello.capabilities = *caps;
  if (auto info = result.find("serverInfo"); info != result.end()) hello.serverInfo = Implementation::fromJson(*info);
  if (auto text = result.find("instructions"); text != result.end() && text->is_string()) {
    hello.instructions = text->get<std::string>();
  }

  transport_->setProtocolVersion(hello.protocolVersion);
  notify("notifications/initialized", nullptr, ctx);
  std::lock_guard lock(mu_);
  hello_ = std::move(hello);
  return hello_;
}

ServerHello Client::hello() const {
  std::lock_guard lock(mu_);
  return hello_;
}

// Follows nextCursor until it is missing, empty or not a string, keeping the server's order. One
// malformed tool fails the whole listing.
std::vector<Tool> Client::listTools(const base::Context& ctx) {
  std::vector<Tool> tools;
  std::set<std::string> seen;
  std::string cursor;
  while (true) {
    Json params = nullptr;
    if (!cursor.empty()) params = {{"cursor", cursor}};
    Json page = request("tools/list", params, ctx);
    auto list = page.find("tools");
    if (!page.is_object() || list == page.end() || !list->is_array()) {
      throw base::Error("tools/list: the server's answer has no tool list");
    }
    for (const auto& t : *list) {
      try {
        tools.push_back(Tool::fromJson(t));
      } catch (const std::exception& e) {
        throw base::Error::wrap("tools/list", e);
      }
    }
    auto next = page.find("nextCursor");
    if (next == page.end() || !next->is_string() || next->get<std::string>().empty()) return tools;
    cursor = next->get<std::string>();
    // A server that hands out the same cursor twice would keep us here forever.
    if (!seen.insert(cursor).second) throw base::Error("tools/list: the server repeated the cursor " + base::quote(cursor));
  }
}

Json Client::callTool(const std::string& name, const Json& arguments, const base::Context& ctx) {
  Json params = {{"name", name}};
  // Null arguments are left out of the request; an empty object is sent.
  if (!arguments.is_null()) params["arguments"] = arguments;
  Json result = request("tools/call", params, ctx);
  if (!result.is_object()) throw base::Error(calling("tools/call") + ": the result is not an object");
  return result;
}

// Splices arguments in unparsed, so they must already be one complete JSON value: name add with
// {"a":1} gives {"name":"add","arguments":{"a":1}}.
std::string Client::callToolRaw(const std::string& name, std::string_view arguments, const base::Context& ctx) {
  std::string params = "{\"name\":" + base::encodeJSON(Json(name));
  if (!arguments.empty()) {
    params += ",\"arguments\":";
    params += arguments;
  }
  params += '}';
  Message reply = exchange("tools/call", nullptr, std::move(params), ctx);
  if (!reply.result.is_object()) throw base::Error(calling("tools/call") + ": the result is not an object");
  // Prefers the result's raw text; without it, the parsed result is encoded again.
  return reply.rawResult.empty() ? base::encodeJSON(reply.result) : std::move(reply.rawResult);
}

void Client::ping(const base::Context& ctx) { request("ping", nullptr, ctx); }

std::unique_ptr<Client> connect(std::unique_ptr<Transport> transport, const base::Context& ctx, ClientOptions options) {
  auto client = std::make_unique<Client>(std::move(transport), std::move(options));
  try {
    client->initialize(ctx);
  } catch (...) {
    // Closed before the handshake's exception goes on to the caller unchanged.
    client->close();
    throw;
  }
  return client;
}

}  // namespace kelvo::mcp
