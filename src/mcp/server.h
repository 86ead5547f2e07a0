// The MCP server side, served over streamable HTTP in stateless mode: no
// sessions, no server-to-client stream, and the tools a service offers at
// the moment of each HTTP request. Results pass through as the JSON text the
// service gives.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "mcp/jsonrpc.h"
#include "mcp/types.h"
#include "net/http_types.h"

namespace kelvo::mcp {

// What a stateless endpoint offers one caller: its identity, and the tools
// that caller may see and call. Implemented by a fixed set of registered
// tools (Server, below) and by the hub, which answers per agent.
class ToolService {
 public:
  virtual ~ToolService() = default;
  virtual Implementation info() const = 0;
  virtual std::string instructions() const { return ""; }
  // The tools/list result as JSON text: {"tools":[...]}.
  virtual std::string listTools(const base::Context& ctx) = 0;
  // Runs one call: the tools/call result as JSON text, or nullopt when no
  // tool of that name is offered. arguments is the object the caller sent
  // (null for none) and rawArguments its text as written ("" for none).
  // Failures are results with isError true, never exceptions.
  virtual std::optional<std::string> callTool(const std::string& name, const Json& arguments,
                                              std::string_view rawArguments, const base::Context& ctx) = 0;
};

// Answers one message for the service: initialize (the client's version
// when we speak it, else our newest; capabilities {"tools":{"listChanged":
// false}}), ping, tools/list, tools/call (an unknown tool is error -32602),
// and "method not found" for anything else. Notifications and responses get
// no answer (nullopt).
std::optional<Message> respond(ToolService& service, const Message& m, const base::Context& ctx);

// Runs one tool call. arguments is the object the caller sent, or null when
// it sent none. Returns the result object (content, isError, ...). A thrown
// exception becomes a result with isError true and the exception's message
// as its text, never a protocol error.
using ToolHandler = std::function<Json(const Json& arguments, const base::Context& ctx)>;

// A fixed set of registered tools.
class Server : public ToolService {
 public:
  explicit Server(Implementation info, std::string instructions = "");

  // Registers a tool; one already registered under the same name is
  // replaced. Register everything before the server answers requests.
  void addTool(Tool tool, ToolHandler handler);
  // The registered tools, sorted by name.
  std::vector<Tool> tools() const;
  // respond() for this server.
  std::optional<Message> handle(const Message& m, const base::Context& ctx) { return respond(*this, m, ctx); }

  Implementation info() const override { return info_; }
  std::string instructions() const override { return instructions_; }
  std::string listTools(const base::Context& ctx) override;
  std::optional<std::string> callTool(const std::string& name, const Json& arguments, std::string_view rawArguments,
                                      const base::Context& ctx) override;

 private:
  struct Entry {
    Tool tool;
    ToolHandler handler;
  };
  Implementation info_;
  std::string instructions_;
  std::map<std::string, Entry> tools_;
};

// Request bodies larger than this are refused with 413.
inline constexpr std::size_t kMaxRequestBody = 4u << 20;

// The HTTP handler of a stateless MCP endpoint. POST carries one JSON-RPC
// message or a batch array: requests are answered with application/json
// (a batch with an array), by the service that factory makes for this
// HTTP request (a null service or a throwing factory gives 500); a body holding
// only notifications or responses gets 202 with no body. Refusals carry a
// JSON-RPC error body: 400 for text that is not JSON (-32700), for a
// message that is not valid (-32600) and for an unsupported
// MCP-Protocol-Version header; 413 for a body over kMaxRequestBody; 415
// when Content-Type is not application/json; 406 when Accept rules out
// JSON. GET, DELETE and every other method get 405 (no streams, no
// sessions).
net::Handler statelessHandler(std::function<std::shared_ptr<ToolService>(net::Request&)> factory);
// One request of that endpoint, served by the given service.
void serveStateless(net::ResponseWriter& w, net::Request& req, ToolService& service);

}  // namespace kelvo::mcp
