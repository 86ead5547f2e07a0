/*
 * Gives the tests real peers on loopback sockets: a background HttpServer, a raw client that
 * parses responses by hand, and a server that sends fixed bytes to one client. Both servers listen
 * before their thread starts, so the port is known once the constructor returns. The threads'
 * results are read only after a join, which is why they need no lock. RawConn keeps surplus bytes
 * in a buffer, so several responses on one connection can be read in turn.
 */
#include "test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace kelvo::net::testing {

namespace {

// Changes ASCII letters only and keeps the length, so an offset found in the result also fits the
// original text; fieldOf depends on that.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("connect failed");
  }
  return fd;
}

int listenLoopback(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the kernel picks a free one, which getsockname reads back below.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    throw std::runtime_error("listen failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

// The value of a field in a block of header lines, "" when absent.
std::string fieldOf(std::string_view head, std::string_view name) {
  std::string h = lower(head);
  // The leading line break ties the match to the start of a line, so "Length" is not found inside
  // "Content-Length". The first line of the head can therefore never match.
  std::string key = "\r\n" + lower(name) + ":";
  auto pos = h.find(key);
  if (pos == std::string::npos) return "";
  pos += key.size();
  auto end = head.find("\r\n", pos);
  std::string_view v = head.substr(pos, end - pos);
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
  return std::string(v);
}

}  // namespace

TestServer::TestServer(Handler handler, ServerOptions options) : server_(std::move(handler), options) {
  server_.listen("127.0.0.1:0");
  port_ = server_.port();
  thread_ = std::thread([this] {
    // An exception that left the thread function would terminate the whole test program, so it is
    // turned into a flag for join to return.
    try {
      server_.serve();
    } catch (...) {
      serveOk_ = false;
    }
  });
}

TestServer::~TestServer() {
  // Shutdown comes first, because join waits for serve to return.
  server_.shutdown(0ms);
  join();
}

std::string TestServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

bool TestServer::join() {
  // A second call skips the wait, so the destructor can follow a test that has already joined.
  if (thread_.joinable()) thread_.join();
  return serveOk_;
}

std::string RawResponse::header(std::string_view name) const { return fieldOf(head, name); }

RawConn::RawConn(int port) : fd_(connectLoopback(port)) {}

RawConn::~RawConn() { close(); }

void RawConn::send(std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL makes a closed peer an
    // error instead of a SIGPIPE that kills the process.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    data.remove_prefix(std::size_t(n));
  }
}

void RawConn::shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

void RawConn::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Appends the result of one recv to buf_. False covers timeout, end of stream and error alike.
bool RawConn::fill(std::chrono::milliseconds limit) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, int(limit.count())) <= 0) return false;
  char tmp[8192];
  ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
  if (n <= 0) return false;
  buf_.append(tmp, std::size_t(n));
  return true;
}

RawResponse RawConn::readResponse(bool toHead, std::chrono::milliseconds limit) {
  RawResponse r;
  // One deadline covers the whole response. The time left is clamped at 0 because a negative poll
  // timeout would wait forever.
  auto until = std::chrono::steady_clock::now() + limit;
  auto left = [&] {
    auto d = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    return d.count() > 0 ? d : 0ms;
  };
  std::size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(left())) return r;
  }
  // The head keeps the line break of its last field; only the blank line is dropped.
  r.head = buf_.substr(0, end + 2);
  buf_.erase(0, end + 4);
  // The status code follows "HTTP/1.1 ", which is 9 characters long.
  r.status = std::atoi(r.head.c_str() + 9);
  // The answer to a HEAD may state a Content-Length but has no body, so waiting for one would run
  // into the limit.
  if (toHead) return r;
  if (lower(r.header("Transfer-Encoding")) == "chunked") {
    for (;;) {
      std::size_t eol;
      while ((eol = buf_.find("\r\n")) == std::string::npos) {
        if (!fill(left())) return RawResponse{};
      }
      std::size_t size = std::stoul(buf_.substr(0, eol), nullptr, 16);
      // A chunk is its hex size line, the data and a closing line break: for "5\r\nhello\r\n" eol
      // is 1 and 1+2+5+2 = 10 bytes are needed.
      while (buf_.size() < eol + 2 + size + 2) {
        if (!fill(left())) return RawResponse{};
      }
      r.body += buf_.substr(eol + 2, size);
      buf_.erase(0, eol + 2 + size + 2);
      if (size == 0) break;
    }
    return r;
  }
  std::string cl = r.header("Content-Length");
  std::size_t want = cl.empty() ? 0 : std::stoul(cl);
  while (buf_.size() < want) {
    if (!fill(left())) return RawResponse{};
  }
  r.body = buf_.substr(0, want);
  buf_.erase(0, want);
  return r;
}

bool RawConn::closedByPeer(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, int(left.count())) <= 0) return false;
    char tmp[4096];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    // An orderly close and a reset both count as closed.
    if (n <= 0) return true;
  }
}

CannedServer::CannedServer(std::string reply) : reply_(std::move(reply)) {
  listenFd_ = listenLoopback(&port_);
  thread_ = std::thread([this] {
    pollfd lp{listenFd_, POLLIN, 0};
    if (::poll(&lp, 1, 10000) <= 0) return;
    int fd = ::accept(listenFd_, nullptr, nullptr);
    if (fd < 0) return;
    std::string got;
    char tmp[8192];
    auto more = [&] {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) return false;
      ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) return false;
      got.append(tmp, std::size_t(n));
      return true;
    };
    std::size_t end;
    while ((end = got.find("\r\n\r\n")) == std::string::npos && more()) {
    }
    if (end != std::string::npos) {
      std::string cl = fieldOf(got.substr(0, end + 2), "Content-Length");
      // The length counts from the start of the request: a head ending at 50 with Content-Length 5
      // needs 50+4+5 = 59 bytes.
      std::size_t want = end + 4 + (cl.empty() ? 0 : std::stoul(cl));
      while (got.size() < want && more()) {
      }
    }
    request_ = got;
    ::send(fd, reply_.data(), reply_.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    // Reads on until the client closes or stays quiet for ten seconds. Closing with unread input
    // could reset the connection and lose the reply.
    while (more()) {
    }
    ::close(fd);
  });
}

CannedServer::~CannedServer() {
  // The thread polls and accepts on listenFd_, so it must end before the descriptor is closed.
  if (thread_.joinable()) thread_.join();
  ::close(listenFd_);
}

std::string CannedServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::string CannedServer::request() {
  // The thread ends only after its final drain, so a client that keeps its connection open delays
  // this call.
  if (thread_.joinable()) thread_.join();
  return request_;
}

int closedPort() {
  int port = 0;
  // Borrowing a port from the kernel and releasing it avoids a fixed number that might be in use.
  int fd = listenLoopback(&port);
  ::close(fd);
  return port;
}

}  // namespace kelvo::net::testing
