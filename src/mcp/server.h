// An MCP server offering registered tools, served over streamable HTTP in
// stateless mode: no sessions, no server-to-client stream, and a fresh
// Server from the caller's factory for every HTTP request, so each request
// sees exactly the tools of that moment.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "mcp/jsonrpc.h"
#include "mcp/types.h"
#include "net/http_types.h"

namespace kelvo::mcp {

// Runs one tool call. arguments is the object the caller sent, or null when
// it sent none. Returns the result object (content, isError, ...). A thrown
// exception becomes a result with isError true and the exception's message
// as its text, never a protocol error.
using ToolHandler = std::function<Json(const Json& arguments, const base::Context& ctx)>;

class Server {
 public:
  explicit Server(Implementation info, std::string instructions = "");

  // Registers a tool; one already registered under the same name is
  // replaced. Register everything before the server answers requests.
  void addTool(Tool tool, ToolHandler handler);
  // The same for a definition shared with other servers, which is not copied.
  void addTool(std::shared_ptr<const Tool> tool, ToolHandler handler);
  // The registered tools, sorted by name.
  std::vector<Tool> tools() const;

  // Answers one message: initialize (the client's version when we speak
  // it, else our newest; capabilities {"tools":{"listChanged":false}}),
  // ping, tools/list, tools/call (an unknown tool is error -32602), and
  // "method not found" for anything else. Notifications and responses get
  // no answer (nullopt).
  std::optional<Message> handle(const Message& m, const base::Context& ctx);

 private:
  Json callTool(const Json& params, const base::Context& ctx, std::optional<RpcError>& error);

  struct Entry {
    std::shared_ptr<const Tool> tool;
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
// (a batch with an array), by a Server that factory makes for this HTTP
// request (a null server or a throwing factory gives 500); a body holding
// only notifications or responses gets 202 with no body. Refusals carry a
// JSON-RPC error body: 400 for text that is not JSON (-32700), for a
// message that is not valid (-32600) and for an unsupported
// MCP-Protocol-Version header; 413 for a body over kMaxRequestBody; 415
// when Content-Type is not application/json; 406 when Accept rules out
// JSON. GET, DELETE and every other method get 405 (no streams, no
// sessions).
net::Handler statelessHandler(std::function<std::shared_ptr<Server>(net::Request&)> factory);

}  // namespace kelvo::mcp
