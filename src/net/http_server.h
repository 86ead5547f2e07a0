// A small HTTP/1.1 server for the loopback listener: one thread per
// connection, keep-alive, a read-header time-out, a bound on request bodies,
// streamed replies, and graceful shutdown with a deadline.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "base/context.h"
#include "net/http_types.h"

namespace kelvo::net {

struct ServerOptions {
  std::chrono::milliseconds readHeaderTimeout{10'000};
  // Requests whose body is larger get 413 without reaching the handler.
  std::size_t maxBodyBytes = 64u << 20;
  // Idle keep-alive connections are closed after this long.
  std::chrono::milliseconds idleTimeout{120'000};
};

class Listener;

class HttpServer {
 public:
  HttpServer(Handler handler, ServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Opens a TCP listener on "host:port" (port 0 picks a free one). Throws
  // base::Error with the system's reason, e.g. "listen tcp 127.0.0.1:80:
  // address already in use".
  void listen(const std::string& hostport);
  // The bound address as "host:port" (valid after listen).
  std::string address() const;
  int port() const;

  // Accepts and serves connections until shutdown; returns normally after a
  // shutdown and throws base::Error on any other failure.
  void serve();

  // Stops accepting, closes idle connections, and waits until the requests
  // in flight finish or the grace period ends; then cancels their contexts
  // and closes their connections. Returns true when everything finished in
  // time. Safe to call from any thread, also before serve().
  bool shutdown(std::chrono::milliseconds grace);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvo::net
