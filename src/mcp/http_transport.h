// The streamable-HTTP transport: every message is POSTed to one URL; the
// answer to a request comes back as a JSON body or as a server-sent event
// stream on the same exchange. A session id issued by the server is kept
// and sent with every later exchange, and ended with DELETE on close.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>

#include "net/http_client.h"
#include "net/http_types.h"
#include "mcp/transport.h"

namespace kelvo::mcp {

struct HttpOptions {
  std::string url;
  // Sent with every exchange, replacing fields of the same name; the
  // protocol's own fields (Content-Type, Accept, Mcp-Session-Id,
  // MCP-Protocol-Version, Last-Event-ID) are always ours.
  net::Headers headers;
  // Limit of one exchange beyond the caller's Context; zero for none.
  std::chrono::milliseconds timeout{0};
};

class HttpTransport : public Transport {
 public:
  explicit HttpTransport(HttpOptions options);
  ~HttpTransport() override;

  void start(MessageHandler onMessage, CloseHandler onClosed) override;

  // Requests: POSTs and reads the answer, passing every message of the
  // reply (notifications and requests from the server too) to onMessage.
  // When an event stream breaks before the answer came and the server gave
  // its events ids, the stream is resumed once with GET and Last-Event-ID;
  // the request itself is never sent twice. Notifications and responses:
  // POSTs and expects 202 or 200. A 404 while a session is held means the
  // server dropped the session: the transport reports itself closed.
  void send(const Message& m, const base::Context& ctx) override;
  void setProtocolVersion(const std::string& version) override;
  // Sends DELETE for a session the server issued (errors ignored).
  void close() override;

  // The session id the server issued, "" when none.
  std::string sessionId() const;

 private:
  net::ClientRequest newRequest(const std::string& method) const;
  void exchange(const Message& m, const base::Context& ctx);
  void expire(const std::string& why);

  HttpOptions options_;
  net::HttpClient http_;
  MessageHandler onMessage_;
  CloseHandler onClosed_;

  mutable std::mutex mu_;
  std::string session_;
  std::string version_;
  std::atomic<bool> closed_{false};
  std::once_flag closedOnce_;
};

}  // namespace kelvo::mcp
