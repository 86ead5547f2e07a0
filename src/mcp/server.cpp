/*
 * Turns HTTP POST bodies into MCP answers and holds the fixed tool registry that can stand behind
 * them. A request passes the header and size checks, is parsed and decoded item by item, and each
 * decoded message then goes through respond, which calls the ToolService. Tool lists and call
 * results travel as JSON text from the service to the response body, so they are not parsed again
 * on the way. The service is obtained only once a body is known to hold a request, and is shared
 * by the messages of that body.
 */
#include "mcp/server.h"

#include <utility>

#include "base/json_raw.h"
#include "base/strings.h"

namespace kelvo::mcp {

std::optional<Message> respond(ToolService& service, const Message& m, const base::Context& ctx) {
  if (!m.isRequest()) return std::nullopt;

  if (m.method == "initialize") {
    std::string version(kLatestVersion);
    if (m.params.is_object()) {
      // A missing or non-string protocolVersion, or one we don't support, is no error: version
      // keeps our newest and the client decides whether to go on.
      auto asked = m.params.find("protocolVersion");
      if (asked != m.params.end() && asked->is_string() && supportsVersion(asked->get<std::string>())) {
        version = asked->get<std::string>();
      }
    }
    Json result = {{"protocolVersion", version},
                   {"capabilities", {{"tools", {{"listChanged", false}}}}},
                   {"serverInfo", service.info().toJson()}};
    if (std::string text = service.instructions(); !text.empty()) result["instructions"] = std::move(text);
    return Message::response(m.id, std::move(result));
  }
  if (m.method == "ping") return Message::response(m.id, Json::object());
  if (m.method == "tools/list") {
    // The null result is only a placeholder: encodeMessage writes rawResult in its place when that
    // is set.
    Message reply = Message::response(m.id, nullptr);
    reply.rawResult = service.listTools(ctx);
    return reply;
  }
  if (m.method != "tools/call") {
    return Message::errorResponse(m.id, {kMethodNotFound, "method not found: " + m.method, nullptr});
  }

  auto invalid = [&](const std::string& why) {
    return Message::errorResponse(m.id, {kInvalidParams, "invalid params: " + why, nullptr});
  };
  if (!m.params.is_object()) return invalid("expected an object");
  auto name = m.params.find("name");
  if (name == m.params.end() || !name->is_string()) return invalid("\"name\" must be a string");
  Json arguments;
  std::string rawArguments;
  // An explicit null counts as no arguments: the service then gets a null Json and empty text,
  // just as when the member is missing.
  if (auto args = m.params.find("arguments"); args != m.params.end() && !args->is_null()) {
    if (!args->is_object()) return invalid("\"arguments\" must be an object");
    arguments = *args;
    // The raw text keeps what parsing would lose, so a number written 1e2 reaches the service as
    // 1e2. A message built without rawParams falls back to encoding the parsed object.
    auto raw = m.rawParams.empty() ? std::nullopt : base::rawMember(m.rawParams, "arguments");
    rawArguments = raw ? std::string(*raw) : base::encodeJSON(arguments);
  }
  const std::string tool = name->get<std::string>();
  std::optional<std::string> result = service.callTool(tool, arguments, rawArguments, ctx);
  if (!result) {
    return Message::errorResponse(m.id, {kInvalidParams, "unknown tool " + base::quote(tool), nullptr});
  }
  Message reply = Message::response(m.id, nullptr);
  reply.rawResult = std::move(*result);
  return reply;
}

Server::Server(Implementation info, std::string instructions)
    : info_(std::move(info)), instructions_(std::move(instructions)) {}

void Server::addTool(Tool tool, ToolHandler handler) {
  // The name is copied out first because the assignment below moves the tool before the map key is
  // evaluated; reading tool.name there would find a moved-from string.
  std::string name = tool.name;
  tools_[std::move(name)] = Entry{std::move(tool), std::move(handler)};
}

std::vector<Tool> Server::tools() const {
  std::vector<Tool> out;
  out.reserve(tools_.size());
  for (const auto& [name, e] : tools_) out.push_back(e.tool);
  return out;
}

std::string Server::listTools(const base::Context&) {
  // Starting from an array makes an empty registry answer "tools":[] rather than null.
  Json list = Json::array();
  for (const auto& [name, e] : tools_) list.push_back(e.tool.toJson());
  return base::encodeJSON(Json{{"tools", std::move(list)}});
}

std::optional<std::string> Server::callTool(const std::string& name, const Json& arguments, std::string_view,
                                            const base::Context& ctx) {
  auto it = tools_.find(name);
  if (it == tools_.end()) return std::nullopt;
  Json result;
  // Whatever the handler does wrong, a throw of any type or a value that is not an object, ends as
  // a result with isError true. The caller thus sees nullopt only for an unknown name.
  try {
    result = it->second.handler(arguments, ctx);
    if (!result.is_object()) result = textResult("tool " + base::quote(name) + " returned no result", true);
  } catch (const std::exception& e) {
    result = textResult(e.what(), true);
  } catch (...) {
    result = textResult("tool " + base::quote(name) + " failed", true);
  }
  return base::encodeJSON(result);
}

namespace {

// A JSON reply already encoded.
void writeJSONText(net::ResponseWriter& w, int status, std::string json) {
  w.header().set("Content-Type", "application/json");
  w.writeHeader(status);
  w.writeOwned(std::move(json));
}

// The id is null because the refusal concerns the whole HTTP body, not one message in it.
void refuse(net::ResponseWriter& w, int status, int code, const std::string& message) {
  writeJSONText(w, status, encodeMessage(Message::errorResponse(nullptr, {code, message, nullptr})));
}

// Drops parameters and case, so "Application/JSON; charset=utf-8" compares equal to
// "application/json".
std::string mediaType(std::string_view v) {
  auto semi = v.find(';');
  if (semi != std::string_view::npos) v = v.substr(0, semi);
  return base::toLowerASCII(base::trimSpace(v));
}

// Whether an Accept header lets us answer with application/json; no header
// accepts anything.
bool acceptsJson(const net::Request& req) {
  if (!req.headers.has("Accept")) return true;
  for (const auto& field : req.headers.values("Accept")) {
    for (const auto& item : base::split(field, ',')) {
      std::string type = mediaType(item);
      if (type == "application/json" || type == "application/*" || type == "*/*") return true;
    }
  }
  return false;
}

// The id of a message we could not read, when it has a usable one.
Json idOf(const Json& v) {
  // A missing id, or one such as 1.5, true or null, gives null, which an error response may carry.
  if (!v.is_object()) return nullptr;
  auto id = v.find("id");
  if (id == v.end() || !(id->is_string() || id->is_number_integer())) return nullptr;
  return *id;
}

void servePost(net::ResponseWriter& w, net::Request& req, const std::function<ToolService*()>& service) {
  if (req.body.size() > kMaxRequestBody) {
    return refuse(w, 413, kInvalidRequest, "request body larger than " + std::to_string(kMaxRequestBody) + " bytes");
  }
  if (mediaType(req.headers.get("Content-Type")) != "application/json") {
    return refuse(w, 415, kInvalidRequest, "Content-Type must be application/json");
  }
  if (!acceptsJson(req)) return refuse(w, 406, kInvalidRequest, "the client must accept application/json");
  if (std::string v = req.headers.get("MCP-Protocol-Version"); !v.empty() && !supportsVersion(v)) {
    return refuse(w, 400, kInvalidRequest, "unsupported protocol version " + base::quote(v));
  }

  Json body;
  try {
    body = parseMessageJSON(req.body);
  } catch (const ProtocolError& e) {
    return refuse(w, 400, e.code(), e.message());
  }
  const bool batch = body.is_array();
  if (batch && body.empty()) return refuse(w, 400, kInvalidRequest, "invalid message: empty batch");
  std::vector<std::string_view> texts;
  if (batch) {
    // If the elements can't be split as text, one empty view per item keeps texts[i] in range. The
    // views point into req.body, which must stay unchanged while they are used.
    texts = base::rawElements(req.body).value_or(std::vector<std::string_view>(body.size()));
  } else {
    texts.push_back(req.body);
  }

  // Every item either decodes to a message or leaves its error answer.
  std::vector<std::optional<Message>> messages;
  // Holds the error answers in item order; an empty slot in messages marks where each belongs.
  std::vector<std::string> invalid;
  for (std::size_t i = 0; i < (batch ? body.size() : 1); ++i) {
    Json& item = batch ? body[i] : body;
    try {
      // Its id stays in place for the answer below: only params move.
      messages.push_back(decodeMessage(std::move(item), texts[i]));
    } catch (const ProtocolError& e) {
      messages.push_back(std::nullopt);
      invalid.push_back(encodeMessage(Message::errorResponse(idOf(item), {e.code(), e.message(), nullptr})));
    }
  }
  // Only a lone bad message fails the HTTP request; in a batch its error takes a place in the 200
  // array.
  if (!batch && !messages.front()) return writeJSONText(w, 400, std::move(invalid.front()));

  bool hasRequests = false;
  for (const auto& m : messages) hasRequests = hasRequests || (m && m->isRequest());
  // A batch of one notification and one malformed item has no request but still owes an error, so
  // it does not get 202.
  if (!hasRequests && invalid.empty()) {
    w.writeHeader(202);
    return;
  }

  ToolService* svc = nullptr;
  if (hasRequests) {
    try {
      svc = service();
    } catch (const std::exception& e) {
      return refuse(w, 500, kInternalError, e.what());
    }
    if (svc == nullptr) return refuse(w, 500, kInternalError, "no server for this request");
  }

  std::vector<std::string> replies;
  // Merges the two lists back into item order: for request, bad item, request, the replies are the
  // first answer, invalid[0], then the second answer.
  std::size_t nextInvalid = 0;
  for (const auto& m : messages) {
    if (!m) {
      replies.push_back(invalid[nextInvalid++]);
      continue;
    }
    if (auto reply = svc ? respond(*svc, *m, req.ctx) : std::nullopt) replies.push_back(encodeMessage(*reply));
  }
  // A reply is certain to exist here: a lone message that was invalid or not a request has already
  // returned, and respond answers every request.
  if (!batch) return writeJSONText(w, 200, std::move(replies.front()));
  // The replies are joined as text, since parsing them again would undo the raw results.
  std::string all = "[";
  for (std::size_t i = 0; i < replies.size(); ++i) {
    if (i > 0) all += ',';
    all += replies[i];
  }
  all += ']';
  writeJSONText(w, 200, std::move(all));
}

void serveStatelessWith(net::ResponseWriter& w, net::Request& req, const std::function<ToolService*()>& service) {
  if (req.method == "POST") return servePost(w, req, service);
  w.header().set("Allow", "POST");
  refuse(w, 405, -32000, "method not allowed: this endpoint keeps no sessions and no streams");
}

}  // namespace

net::Handler statelessHandler(std::function<std::shared_ptr<ToolService>(net::Request&)> factory) {
  return [factory = std::move(factory)](net::ResponseWriter& w, net::Request& req) {
    // Owns the service while servePost works with the bare pointer; it must outlive that call, so
    // it is declared outside the callback that fills it.
    std::shared_ptr<ToolService> held;
    serveStatelessWith(w, req, [&]() -> ToolService* {
      held = factory(req);
      return held.get();
    });
  };
}

void serveStateless(net::ResponseWriter& w, net::Request& req, ToolService& service) {
  // The service is borrowed, so the caller keeps it alive until this returns.
  serveStatelessWith(w, req, [&] { return &service; });
}

}  // namespace kelvo::mcp
