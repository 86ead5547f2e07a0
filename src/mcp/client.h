// An MCP client session over one transport: the initialize handshake, tool
// listing and calls, ping. Any number of threads may call one Client at
// once; answers are matched to requests by id.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "mcp/transport.h"
#include "mcp/types.h"

namespace kelvo::mcp {

// The server answered a request with a JSON-RPC error. The message reads
// "calling "<method>": <server's message>".
class RpcFailure : public base::Error {
 public:
  RpcFailure(std::string message, int code, Json data)
      : base::Error(std::move(message)), code_(code), data_(std::move(data)) {}
  int code() const { return code_; }
  const Json& data() const { return data_; }

 private:
  int code_;
  Json data_;
};

struct ClientOptions {
  Implementation info{"kelvo", "0.2.0", ""};
  // What we tell the server we can do; nothing by default, so servers do
  // not ask us for roots, sampling or elicitation.
  Json capabilities = Json::object();
  // Notifications from the server (method, params). Runs on a transport
  // thread: must not block. Ignored when unset.
  std::function<void(const std::string& method, const Json& params)> onNotification;
  // Requests from the server other than ping: the result, or nullopt for
  // "method not found"; throw RpcFailure to answer with that error. Runs on
  // a transport thread: must not block. Unset: every such request gets
  // "method not found".
  std::function<std::optional<Json>(const std::string& method, const Json& params)> onRequest;
};

// What the server said in answer to initialize.
struct ServerHello {
  std::string protocolVersion;
  Json capabilities = Json::object();
  Implementation serverInfo;
  std::string instructions;
};

class Client {
 public:
  // Starts the transport; nothing is sent until initialize.
  explicit Client(std::unique_ptr<Transport> transport, ClientOptions options = {});
  // Closes the transport.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The handshake: offers the newest version we speak, accepts any version
  // in kSupportedVersions that the server answers, then sends
  // notifications/initialized. Throws base::Error (RpcFailure when the
  // server refused, "unsupported protocol version" when it answered one we
  // do not speak). Call once, before anything else.
  const ServerHello& initialize(const base::Context& ctx);
  // The answer of initialize (empty before).
  ServerHello hello() const;

  // Every tool of the server, following nextCursor until the server gives
  // none; the pages concatenated in order.
  std::vector<Tool> listTools(const base::Context& ctx);

  // Calls a tool and returns its result object as the server sent it
  // (content, isError, structuredContent, ...). A tool that failed is a
  // result with isError true, not an exception. arguments null sends none.
  Json callTool(const std::string& name, const Json& arguments, const base::Context& ctx);
  // The same with the arguments as the JSON object text to send as it is
  // ("" sends none), and the result as the JSON text the server wrote, so
  // that numbers and key order pass through unchanged.
  std::string callToolRaw(const std::string& name, std::string_view arguments, const base::Context& ctx);

  // Throws unless the server answers ping.
  void ping(const base::Context& ctx);

  // Any request: the result member of the answer. Throws RpcFailure for an
  // error answer, ClosedError when the connection ended first, base::Error
  // with kind Timeout or Cancelled when ctx ended first (the server is then
  // sent notifications/cancelled).
  Json request(const std::string& method, const Json& params, const base::Context& ctx);
  void notify(const std::string& method, const Json& params, const base::Context& ctx);

  // Ends the session and the transport; calls in flight fail with
  // ClosedError. Idempotent.
  void close();
  // True once the connection has ended, by close() or by the server.
  bool closed() const;

 private:
  struct Pending {
    std::optional<Message> reply;
    std::atomic<bool> answered{false};  // reply is set; read without mu_
  };

  // Sends a request (params, or rawParams when not empty) and returns the
  // result message; throws as request() does.
  Message exchange(const std::string& method, const Json& params, std::string rawParams, const base::Context& ctx);
  void onMessage(Message m);
  void onClosed(const base::Error& why);
  void answer(const Message& req);

  std::unique_ptr<Transport> transport_;
  ClientOptions options_;
  std::atomic<std::int64_t> nextId_{1};

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::int64_t, std::shared_ptr<Pending>> pending_;
  bool closed_ = false;
  std::string closeReason_;
  ServerHello hello_;
  std::once_flag closeOnce_;
};

// A Client on the transport with the handshake done. On failure the
// transport is closed and the error thrown.
std::unique_ptr<Client> connect(std::unique_ptr<Transport> transport, const base::Context& ctx,
                                ClientOptions options = {});

}  // namespace kelvo::mcp
