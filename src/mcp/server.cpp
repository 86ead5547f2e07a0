#include "mcp/server.h"

#include <utility>

#include "base/strings.h"

namespace kelvo::mcp {

Server::Server(Implementation info, std::string instructions)
    : info_(std::move(info)), instructions_(std::move(instructions)) {}

void Server::addTool(Tool tool, ToolHandler handler) {
  addTool(std::make_shared<const Tool>(std::move(tool)), std::move(handler));
}

void Server::addTool(std::shared_ptr<const Tool> tool, ToolHandler handler) {
  std::string name = tool->name;
  tools_[std::move(name)] = Entry{std::move(tool), std::move(handler)};
}

std::vector<Tool> Server::tools() const {
  std::vector<Tool> out;
  out.reserve(tools_.size());
  for (const auto& [name, e] : tools_) out.push_back(*e.tool);
  return out;
}

std::optional<Message> Server::handle(const Message& m, const base::Context& ctx) {
  if (!m.isRequest()) return std::nullopt;

  if (m.method == "initialize") {
    std::string version(kLatestVersion);
    if (m.params.is_object()) {
      auto asked = m.params.find("protocolVersion");
      if (asked != m.params.end() && asked->is_string() && supportsVersion(asked->get<std::string>())) {
        version = asked->get<std::string>();
      }
    }
    Json result = {{"protocolVersion", version},
                   {"capabilities", {{"tools", {{"listChanged", false}}}}},
                   {"serverInfo", info_.toJson()}};
    if (!instructions_.empty()) result["instructions"] = instructions_;
    return Message::response(m.id, std::move(result));
  }
  if (m.method == "ping") return Message::response(m.id, Json::object());
  if (m.method == "tools/list") {
    Json list = Json::array();
    for (const auto& [name, e] : tools_) list.push_back(e.tool->toJson());
    return Message::response(m.id, {{"tools", std::move(list)}});
  }
  if (m.method == "tools/call") {
    std::optional<RpcError> error;
    Json result = callTool(m.params, ctx, error);
    if (error) return Message::errorResponse(m.id, std::move(*error));
    return Message::response(m.id, std::move(result));
  }
  return Message::errorResponse(m.id, {kMethodNotFound, "method not found: " + m.method, nullptr});
}

Json Server::callTool(const Json& params, const base::Context& ctx, std::optional<RpcError>& error) {
  if (!params.is_object()) {
    error = RpcError{kInvalidParams, "invalid params: expected an object", nullptr};
    return nullptr;
  }
  auto name = params.find("name");
  if (name == params.end() || !name->is_string()) {
    error = RpcError{kInvalidParams, "invalid params: \"name\" must be a string", nullptr};
    return nullptr;
  }
  Json arguments;
  if (auto args = params.find("arguments"); args != params.end() && !args->is_null()) {
    if (!args->is_object()) {
      error = RpcError{kInvalidParams, "invalid params: \"arguments\" must be an object", nullptr};
      return nullptr;
    }
    arguments = *args;
  }
  auto it = tools_.find(name->get<std::string>());
  if (it == tools_.end()) {
    error = RpcError{kInvalidParams, "unknown tool " + base::quote(name->get<std::string>()), nullptr};
    return nullptr;
  }
  try {
    Json result = it->second.handler(arguments, ctx);
    if (!result.is_object()) return textResult("tool " + base::quote(it->first) + " returned no result", true);
    return result;
  } catch (const std::exception& e) {
    return textResult(e.what(), true);
  } catch (...) {
    return textResult("tool " + base::quote(it->first) + " failed", true);
  }
}

namespace {

void writeJson(net::ResponseWriter& w, int status, const Json& body) {
  w.header().set("Content-Type", "application/json");
  w.writeHeader(status);
  w.write(base::encodeJSON(body));
}

void refuse(net::ResponseWriter& w, int status, int code, const std::string& message) {
  writeJson(w, status, toJson(Message::errorResponse(nullptr, {code, message, nullptr})));
}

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
  if (!v.is_object()) return nullptr;
  auto id = v.find("id");
  if (id == v.end() || !(id->is_string() || id->is_number_integer())) return nullptr;
  return *id;
}

void servePost(net::ResponseWriter& w, net::Request& req,
               const std::function<std::shared_ptr<Server>(net::Request&)>& factory) {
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
    body = base::parseJSON(req.body);
  } catch (const std::exception& e) {
    return refuse(w, 400, kParseError, std::string("parse error: ") + e.what());
  }
  const bool batch = body.is_array();
  if (batch && body.empty()) return refuse(w, 400, kInvalidRequest, "invalid message: empty batch");

  // Every item either decodes to a message or leaves its error answer.
  std::vector<std::optional<Message>> messages;
  std::vector<Json> invalid;
  auto take = [&](const Json& item) {
    try {
      messages.push_back(decodeMessage(item));
    } catch (const ProtocolError& e) {
      messages.push_back(std::nullopt);
      invalid.push_back(toJson(Message::errorResponse(idOf(item), {e.code(), e.message(), nullptr})));
    }
  };
  if (batch) {
    for (const auto& item : body) take(item);
  } else {
    take(body);
  }
  if (!batch && !messages.front()) return writeJson(w, 400, invalid.front());

  bool hasRequests = false;
  for (const auto& m : messages) hasRequests = hasRequests || (m && m->isRequest());
  if (!hasRequests && invalid.empty()) {
    w.writeHeader(202);
    return;
  }

  std::shared_ptr<Server> server;
  if (hasRequests) {
    try {
      server = factory(req);
    } catch (const std::exception& e) {
      return refuse(w, 500, kInternalError, e.what());
    }
    if (!server) return refuse(w, 500, kInternalError, "no server for this request");
  }

  Json replies = Json::array();
  std::size_t nextInvalid = 0;
  for (const auto& m : messages) {
    if (!m) {
      replies.push_back(invalid[nextInvalid++]);
      continue;
    }
    if (auto reply = server ? server->handle(*m, req.ctx) : std::nullopt) replies.push_back(toJson(*reply));
  }
  writeJson(w, 200, batch ? replies : replies.front());
}

}  // namespace

net::Handler statelessHandler(std::function<std::shared_ptr<Server>(net::Request&)> factory) {
  return [factory = std::move(factory)](net::ResponseWriter& w, net::Request& req) {
    if (req.method == "POST") return servePost(w, req, factory);
    w.header().set("Allow", "POST");
    refuse(w, 405, -32000, "method not allowed: this endpoint keeps no sessions and no streams");
  };
}

}  // namespace kelvo::mcp
