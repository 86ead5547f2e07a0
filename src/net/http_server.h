// A small HTTP/1.1 server for the loopback listener. Connections are read by
// one event loop, so idle or slow clients cost a descriptor and a little
// memory but no thread; complete requests run on a bounded pool of handler
// threads. The loop itself moves between the pool's threads: the thread
// that finds a request complete runs its handler and leaves the loop to
// another, so no thread is woken between the read and the handler's start.
// A request is admitted (or refused) from its head before its body
// is read; header and body reads have deadlines; connections are capped
// below the descriptor limit, the longest-idle one giving way to a new one.
// Keep-alive, streamed replies, and graceful shutdown with a deadline.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "net/http_types.h"

namespace kelvo::net {

// The lane a request's handler runs in: priority requests may use threads
// that normal ones leave free, so a flood of one kind of caller cannot
// starve the other.
enum class Lane { Normal, Priority };

// Looks at a request whose head has arrived (req.body is still empty). To
// refuse it, writes a whole reply to w: the body is then never read and the
// connection closes. Otherwise returns the lane its handler runs in; what it
// puts in req.admitted reaches the handler. Runs on the server's event loop:
// it must be quick and must not block.
using Admit = std::function<Lane(ResponseWriter& w, Request& req)>;

struct ServerOptions {
  // From the first byte of a request (from the accept for a connection's
  // first request) until its head is complete.
  std::chrono::milliseconds readHeaderTimeout{10'000};
  // From the end of the head until the body is complete.
  std::chrono::milliseconds readBodyTimeout{30'000};
  // How long a reply may make no progress before the client is given up.
  std::chrono::milliseconds writeTimeout{60'000};
  // Requests whose body is larger get 413 without reaching the handler.
  std::size_t maxBodyBytes = 64u << 20;
  // Idle keep-alive connections are closed after this long.
  std::chrono::milliseconds idleTimeout{120'000};
  // Connections held at once; 0 derives it from the descriptor limit.
  std::size_t maxConnections = 0;
  // Handler threads at most, and how many of them only priority requests
  // may take. Requests beyond that wait for a thread.
  std::size_t maxHandlers = 256;
  std::size_t reservedHandlers = 16;
  // How long an unused handler thread waits for work before it ends.
  std::chrono::milliseconds handlerIdle{10'000};
  // Decides on each request before its body is read; unset admits all.
  Admit admit;
};

class HttpServer {
 public:
  HttpServer(Handler handler, ServerOptions options = {});
  // Shuts down (without grace) if that has not happened, and waits for the
  // handlers still running.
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

  // Accepts and serves connections on the calling thread until shutdown;
  // returns normally after a shutdown and throws base::Error on any other
  // failure.
  void serve();

  // Stops accepting, closes connections that are not in a request, and
  // waits until the requests in flight finish or the grace period ends;
  // then cancels their contexts and cuts their connections. Returns true
  // when everything finished in time. Safe to call from any thread (also
  // from a handler, whose own request is not waited for) and before serve().
  bool shutdown(std::chrono::milliseconds grace);

  // Connections open now, those of them waiting for a request, and handler
  // threads alive (for tests and load checks).
  std::size_t connections() const;
  std::size_t idleConnections() const;
  std::size_t handlerThreads() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvo::net
