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

  // A transport that reads the server's output on a thread of its own can
  // let a caller waiting for an answer read it itself, so that the answer
  // wakes the caller directly rather than a reader that must wake it in
  // turn. The client reports each request whose answer someone awaits
  // (awaiting(+1) before sending it, awaiting(-1) once it is answered or
  // given up), and waits through readUntil. By default neither does
  // anything and answers come from the transport's own threads.
  virtual void awaiting(int delta) {}
  // Reads on the calling thread, handing what comes to onMessage, until
  // answered() holds, ctx ends or the connection ends. Returns at once,
  // having read nothing, when another thread is reading for now; that
  // thread then delivers the answer.
  virtual void readUntil(const std::function<bool()>& answered, const base::Context& ctx) {}

  // Ends the connection and releases what it holds (kills a child process,
  // ends an HTTP session). Idempotent; errors are ignored.
  virtual void close() = 0;
};

}  // namespace kelvo::mcp
