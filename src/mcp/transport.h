// How a Client exchanges messages with one MCP server. Implementations: the
// stdio transport (a child process, stdio_transport.h) and the streamable
// HTTP transport (http_transport.h); tests plug in their own.
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "mcp/jsonrpc.h"

namespace kelvo::mcp {

// The connection has ended for good (the server exited, its session expired,
// or it was closed); calls on it fail until a new connection is made.
class ClosedError : public base::Error {
 public:
  explicit ClosedError(std::string message) : base::Error(std::move(message)) {}
};

// True when e is a ClosedError.
bool isClosedError(const std::exception& e);

class Transport {
 public:
  using MessageHandler = std::function<void(Message)>;
  using CloseHandler = std::function<void(const base::Error& why)>;

  virtual ~Transport() = default;

  // Hands every message the server sends to onMessage, possibly from several
  // threads at once, and calls onClosed once when the connection ends (also
  // after close()). Called once, before the first send. Neither handler may
  // be called after close() has returned.
  virtual void start(MessageHandler onMessage, CloseHandler onClosed) = 0;

  // Sends one message. A transport that carries each answer on the exchange
  // of its request (HTTP) returns only after that answer went to onMessage
  // or the exchange failed. Throws base::Error; ClosedError once the
  // connection has ended. Safe to call from many threads at once.
  virtual void send(const Message& m, const base::Context& ctx) = 0;

  // The protocol version agreed in initialize, for transports that repeat
  // it on every exchange.
  virtual void setProtocolVersion(const std::string& version) {}

  // Ends the connection and releases what it holds (kills a child process,
  // ends an HTTP session). Idempotent; errors are ignored.
  virtual void close() = 0;
};

}  // namespace kelvo::mcp
