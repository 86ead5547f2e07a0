// Helpers for the net tests: an in-memory ResponseWriter, a server running in
// the background, and raw sockets for what a well-behaved client never does.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "net/http_server.h"
#include "net/http_types.h"

namespace kelvo::net::testing {

using namespace std::chrono_literals;

class RecordingWriter : public ResponseWriter {
 public:
  Headers& header() override { return headers; }
  void writeHeader(int s) override {
    if (wrote) return;
    wrote = true;
    code = s;
  }
  void write(std::string_view data) override {
    if (!wrote) writeHeader(200);
    body.append(data);
  }
  void flush() override { ++flushes; }
  bool headerWritten() const override { return wrote; }
  int status() const override { return code; }

  Headers headers;
  std::string body;
  int code = 0;
  bool wrote = false;
  int flushes = 0;
};

// A one-shot signal between threads, with a bounded wait so a broken server
// fails the test instead of hanging it.
class Latch {
 public:
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool wait(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return open_; });
  }
  bool isOpen() {
    std::lock_guard lock(mu_);
    return open_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A count that other threads raise, waited on until it reaches a number,
// with the same bounded wait as Latch.
class Counter {
 public:
  void add() {
    std::lock_guard lock(mu_);
    ++n_;
    cv_.notify_all();
  }
  bool reaches(int n, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return n_ >= n; });
  }
  int value() {
    std::lock_guard lock(mu_);
    return n_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

// An HttpServer on 127.0.0.1 with a free port, serving on its own thread.
class TestServer {
 public:
  explicit TestServer(Handler handler, ServerOptions options = {});
  ~TestServer();

  HttpServer& server() { return server_; }
  int port() const { return port_; }
  std::string url(std::string_view path) const;
  // Waits for serve() to return; true when it returned normally.
  bool join();

 private:
  HttpServer server_;
  int port_ = 0;
  std::thread thread_;
  bool serveOk_ = true;
};

struct RawResponse {
  int status = 0;
  std::string head;  // status line and fields
  std::string body;
  std::string header(std::string_view name) const;
};

// A plain TCP connection to 127.0.0.1.
class RawConn {
 public:
  explicit RawConn(int port);
  ~RawConn();
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  void send(std::string_view data);
  void shutdownWrite();
  void close();
  // Reads one response framed by Content-Length or chunks (only the head when
  // it answers a HEAD); status 0 when the connection ended first.
  RawResponse readResponse(bool toHead = false, std::chrono::milliseconds limit = 10s);
  // True when the server closed the connection within the limit (anything
  // received before is dropped).
  bool closedByPeer(std::chrono::milliseconds limit);

 private:
  bool fill(std::chrono::milliseconds limit);
  int fd_ = -1;
  std::string buf_;
};

// A one-connection server that answers whatever comes with canned bytes and
// keeps the request it got; for client behaviour HttpServer cannot provoke.
class CannedServer {
 public:
  explicit CannedServer(std::string reply);
  ~CannedServer();
  int port() const { return port_; }
  std::string url(std::string_view path) const;
  // The request as received (head and body), after the reply was sent.
  std::string request();

 private:
  int listenFd_ = -1;
  int port_ = 0;
  std::string reply_;
  std::string request_;
  std::thread thread_;
};

// A port on 127.0.0.1 where nothing listens.
int closedPort();

}  // namespace kelvo::net::testing
