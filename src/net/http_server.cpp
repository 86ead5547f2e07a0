#include "net/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/error.h"
#include "base/strings.h"

namespace kelvo::net {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kMaxHeaderBytes = 1u << 20;
// How long a closing connection keeps reading what the client still sends,
// so that unread input does not turn the close into a reset that destroys
// the reply we just wrote.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
// How often the watcher looks for clients that went away mid-request.
constexpr int kWatchIntervalMs = 50;

// "Address already in use" -> "address already in use", the way Go prints it.
std::string sysText(const error_code& ec) {
  std::string s = ec.message();
  if (s.size() > 1 && s[0] >= 'A' && s[0] <= 'Z' && s[1] >= 'a' && s[1] <= 'z') s[0] = char(s[0] - 'A' + 'a');
  return s;
}

std::string endpointText(const asio::ip::address& addr, unsigned short port) {
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(port);
  return addr.to_string() + ":" + std::to_string(port);
}

std::string peerText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    return "[" + std::string(buf) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  return "";
}

// Milliseconds to wait for poll() until the deadline, -1 for none.
int pollTimeout(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  auto left = *deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : int(ms);
}

std::string httpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}


// Header text must not be able to start a new line on the wire.
std::string sanitizeHeaderText(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

// Writes all of data to a non-blocking socket.
bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(std::size_t(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return false;
      continue;
    }
    return false;
  }
  return true;
}

// The socket as a Beast SyncReadStream whose reads give up at a deadline.
class SocketReader {
 public:
  explicit SocketReader(int fd) : fd_(fd) {}
  void setDeadline(std::optional<Clock::time_point> d) { deadline_ = d; }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, error_code& ec) {
    asio::mutable_buffer target;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      asio::mutable_buffer b(*it);
      if (b.size() > 0) {
        target = b;
        break;
      }
    }
    ec = {};
    if (target.size() == 0) return 0;
    for (;;) {
      ssize_t n = ::recv(fd_, target.data(), target.size(), 0);
      if (n > 0) return std::size_t(n);
      if (n == 0) {
        ec = asio::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec = error_code(errno, boost::system::system_category());
        return 0;
      }
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, pollTimeout(deadline_));
      if (r == 0) {
        ec = asio::error::timed_out;
        return 0;
      }
      if (r < 0 && errno != EINTR) {
        ec = error_code(errno, boost::system::system_category());
        return 0;
      }
    }
  }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  int fd_;
  std::optional<Clock::time_point> deadline_;
};

struct Conn {
  explicit Conn(int f) : fd(f) {}
  int fd;
  // The fields below are guarded by Shared::mu.
  bool handling = false;  // a handler runs for this connection
  bool peerGone = false;  // the watcher saw the client leave during this request
  base::Context ctx = base::Context::background();
};

struct Shared {
  Handler handler;
  ServerOptions opt;

  asio::io_context ioc;
  std::optional<tcp::acceptor> acceptor;
  std::string address;
  int port = 0;

  base::Context root = base::Context::background().withCancel();
  int wakeFd = -1;  // readable once shutdown began
  std::atomic<bool> stopping{false};

  std::mutex mu;
  std::condition_variable cv;       // threads, serving, shutdownDone changes
  std::condition_variable watchCv;  // a request started, or the watcher must stop
  bool serving = false;
  bool shutdownDone = false;
  bool watcherStop = false;
  int threads = 0;      // connection threads alive
  int handlingCount = 0;
  std::set<std::shared_ptr<Conn>> conns;
};

// Set on connection threads so shutdown() called from a handler does not wait
// for its own request.
thread_local const Shared* tlsServing = nullptr;

// Reads and drops what the client still sends, for a short while, before the
// socket is closed.
void lingerClose(int fd) {
  ::shutdown(fd, SHUT_WR);
  auto until = Clock::now() + kLingerTime;
  char buf[16 * 1024];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) continue;
    if (n == 0) return;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, pollTimeout(until)) <= 0) return;
  }
}

void sendSimple(int fd, int status, std::string_view body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(statusText(status)) +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
  sendAll(fd, out);
}

bool bodyAllowed(int status) { return status >= 200 && status != 204 && status != 304; }

class ConnWriter final : public ResponseWriter {
 public:
  ConnWriter(Shared& s, int fd, const Request& req, bool http11, bool keepAlive)
      : s_(s), fd_(fd), ctx_(req.ctx), head_(req.method == "HEAD"), http11_(http11), keepAlive_(keepAlive) {}

  Headers& header() override { return hdr_; }

  void writeHeader(int status) override {
    if (wrote_) return;
    wrote_ = true;
    status_ = (status < 100 || status > 999) ? 500 : status;
    sentHdr_ = hdr_;  // later changes to header() do not reach the client
  }

  void write(std::string_view data) override {
    if (failed_) throw base::Error("write: the client closed the connection", base::ErrorKind::Cancelled);
    if (!wrote_) writeHeader(200);
    if (!bodyAllowed(status_) || data.empty()) return;
    buf_.append(data);
  }

  // Does not throw: a client that went away cancels the request's context,
  // and the next write() reports it.
  void flush() override {
    if (failed_) return;
    if (!wrote_) writeHeader(200);
    if (!headSent_) {
      std::string out = headText(false);
      appendBody(out);
      send(out);
      return;
    }
    std::string out;
    appendBody(out);
    send(out);
  }

  bool headerWritten() const override { return wrote_; }
  int status() const override { return status_; }

  bool headSent() const { return headSent_; }
  bool failed() const { return failed_; }
  bool closeAfter() const { return close_ || failed_; }

  // Completes the reply after the handler returned.
  void finish() {
    if (failed_) return;
    if (!wrote_) writeHeader(200);
    std::string out;
    if (!headSent_) {
      out = headText(true);
      if (!head_ && bodyAllowed(status_)) out += buf_;
      buf_.clear();
    } else {
      appendBody(out);
      if (chunked_) out += "0\r\n\r\n";
    }
    send(out);
  }

  // Replaces whatever the handler prepared with a 500 (nothing was sent yet).
  void failInternal() {
    hdr_ = Headers();
    buf_.clear();
    wrote_ = false;
    hdr_.set("Content-Type", "text/plain; charset=utf-8");
    writeHeader(500);
    buf_ = "Internal Server Error\n";
    finish();
  }

 private:
  std::string headText(bool whole) {
    headSent_ = true;
    if (!keepAlive_) close_ = true;
    if (s_.stopping.load()) close_ = true;
    for (const auto& v : sentHdr_.values("Connection")) {
      if (base::equalFoldASCII(base::trimSpace(v), "close")) close_ = true;
    }
    sentHdr_.remove("Connection");
    sentHdr_.remove("Transfer-Encoding");
    if (!bodyAllowed(status_)) {
      sentHdr_.remove("Content-Length");
    } else if (whole) {
      // A HEAD reply may announce the length of the body a GET would get.
      if (!(head_ && buf_.empty() && sentHdr_.has("Content-Length"))) {
        sentHdr_.set("Content-Length", std::to_string(buf_.size()));
      }
    } else if (!sentHdr_.has("Content-Length") && !head_) {
      if (http11_) {
        chunked_ = true;
        sentHdr_.set("Transfer-Encoding", "chunked");
      } else {
        close_ = true;  // HTTP/1.0 knows no chunks: the end of the body is the close
      }
    }
    if (!sentHdr_.has("Date")) sentHdr_.set("Date", httpDate());
    if (close_ && http11_) sentHdr_.set("Connection", "close");
    if (!close_ && !http11_) sentHdr_.set("Connection", "keep-alive");

    std::string reason(statusText(status_));
    if (reason.empty()) reason = "status code " + std::to_string(status_);
    std::string out = "HTTP/1.1 " + std::to_string(status_) + " " + reason + "\r\n";
    for (const auto& [k, v] : sentHdr_.all()) {
      out += sanitizeHeaderText(k);
      out += ": ";
      out += sanitizeHeaderText(v);
      out += "\r\n";
    }
    out += "\r\n";
    return out;
  }

  void appendBody(std::string& out) {
    if (buf_.empty()) return;
    if (head_ || !bodyAllowed(status_)) {
      buf_.clear();
      return;
    }
    if (chunked_) {
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", buf_.size());
      out += size;
      out += buf_;
      out += "\r\n";
    } else {
      out += buf_;
    }
    buf_.clear();
  }

  void send(const std::string& out) {
    if (out.empty() || failed_) return;
    if (!sendAll(fd_, out)) {
      failed_ = true;
      ctx_.cancel();
    }
  }

  Shared& s_;
  int fd_;
  base::Context ctx_;
  bool head_;
  bool http11_;
  bool keepAlive_;

  Headers hdr_;
  Headers sentHdr_;
  std::string buf_;
  int status_ = 0;
  bool wrote_ = false;
  bool headSent_ = false;
  bool chunked_ = false;
  bool close_ = false;
  bool failed_ = false;
};

// A malformed request, as opposed to a socket failure or the client leaving.
bool isParseError(const error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category();
}

enum class Wait { Readable, Wake, Timeout, Error };

// Waits for the first byte of a request, giving up at the deadline or when
// the server shuts down.
Wait waitForRequest(int fd, int wakeFd, std::optional<Clock::time_point> deadline) {
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    int r = ::poll(p, 2, pollTimeout(deadline));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Wait::Error;
    }
    if (r == 0) return Wait::Timeout;
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) return Wait::Readable;
    if (p[1].revents) return Wait::Wake;
  }
}

// Splits the request target into the escaped path and the query.
bool parseTarget(Request& req) {
  std::string_view t = req.target;
  if (t.starts_with("http://") || t.starts_with("https://")) {
    // Absolute form, as sent to proxies: drop the scheme and authority.
    auto start = t.find("//") + 2;
    auto slash = t.find_first_of("/?", start);
    t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
  }
  std::string_view path = t, query;
  if (auto q = t.find('?'); q != std::string_view::npos) {
    path = t.substr(0, q);
    query = t.substr(q + 1);
  }
  if (path.empty() || path[0] != '/') {
    if (path != "*") return false;
  }
  try {
    req.path = unescapePath(path);
  } catch (const base::Error&) {
    return false;
  }
  req.rawPath = req.path == path ? std::string() : std::string(path);
  req.query = std::string(query);
  return true;
}

void serveConn(Shared& s, Conn& c) {
  const int fd = c.fd;
  const std::string remote = peerText(fd);
  const auto acceptedAt = Clock::now();
  SocketReader reader(fd);
  boost::beast::flat_buffer buffer;
  bool first = true;

  auto opt = [](std::chrono::milliseconds d, Clock::time_point from) -> std::optional<Clock::time_point> {
    if (d.count() <= 0) return std::nullopt;
    return from + d;
  };

  for (;;) {
    // Waiting for the next request: the connection is idle.
    Clock::time_point started = acceptedAt;
    if (buffer.size() == 0) {
      auto deadline = first ? opt(s.opt.readHeaderTimeout, acceptedAt) : opt(s.opt.idleTimeout, Clock::now());
      if (waitForRequest(fd, s.wakeFd, deadline) != Wait::Readable) return;
      if (!first) started = Clock::now();
    } else if (!first) {
      started = Clock::now();
    }
    first = false;

    http::request_parser<http::string_body> parser;
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(std::uint64_t(s.opt.maxBodyBytes));

    error_code ec;
    reader.setDeadline(opt(s.opt.readHeaderTimeout, started));
    http::read_header(reader, buffer, parser, ec);
    if (ec == http::error::body_limit) {
      sendSimple(fd, 413, "Request Entity Too Large\n");
      lingerClose(fd);
      return;
    }
    if (ec == http::error::header_limit) {
      sendSimple(fd, 431, "Request Header Fields Too Large\n");
      lingerClose(fd);
      return;
    }
    if (ec && isParseError(ec) && ec != http::error::end_of_stream &&
        ec != http::error::partial_message) {
      sendSimple(fd, 400, "Bad Request\n");
      lingerClose(fd);
      return;
    }
    if (ec) return;  // time-out, the client went away, or another socket failure

    reader.setDeadline(std::nullopt);
    if (!parser.is_done()) {
      auto expect = parser.get()[http::field::expect];
      if (base::equalFoldASCII(expect, "100-continue") && parser.get().version() >= 11) {
        if (!sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n")) return;
      }
      http::read(reader, buffer, parser, ec);
      if (ec == http::error::body_limit) {
        sendSimple(fd, 413, "Request Entity Too Large\n");
        lingerClose(fd);
        return;
      }
      if (ec && isParseError(ec) && ec != http::error::end_of_stream &&
          ec != http::error::partial_message) {
        sendSimple(fd, 400, "Bad Request\n");
        lingerClose(fd);
        return;
      }
      if (ec) return;
    }

    auto& msg = parser.get();
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    if (!parseTarget(req)) {
      sendSimple(fd, 400, "Bad Request\n");
      lingerClose(fd);
      return;
    }
    for (const auto& f : msg) req.headers.add(std::string(f.name_string()), std::string(f.value()));
    req.host = std::string(msg[http::field::host]);
    req.remoteAddr = remote;
    req.body = std::move(msg.body());
    req.ctx = s.root.withCancel();

    const bool http11 = msg.version() >= 11;
    ConnWriter w(s, fd, req, http11, msg.keep_alive());

    {
      std::lock_guard lock(s.mu);
      c.handling = true;
      c.peerGone = false;
      c.ctx = req.ctx;
      ++s.handlingCount;
    }
    s.watchCv.notify_all();

    bool threw = false;
    try {
      s.handler(w, req);
    } catch (...) {
      threw = true;
    }

    {
      std::lock_guard lock(s.mu);
      c.handling = false;
      c.ctx = base::Context::background();
      --s.handlingCount;
    }

    if (threw) {
      // Once bytes went out the reply cannot be replaced; cutting the
      // connection tells the client it is incomplete.
      if (w.headSent() || w.failed()) {
        req.ctx.cancel();
        return;
      }
      w.failInternal();
    } else {
      w.finish();
    }
    req.ctx.cancel();
    if (w.closeAfter() || s.stopping.load()) return;
  }
}

}  // namespace

struct HttpServer::Impl {
  std::shared_ptr<Shared> s;
};

HttpServer::HttpServer(Handler handler, ServerOptions options) : impl_(std::make_unique<Impl>()) {
  auto s = std::make_shared<Shared>();
  s->handler = std::move(handler);
  s->opt = options;
  s->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s->wakeFd < 0) {
    throw base::Error("http server: eventfd: " + sysText(error_code(errno, boost::system::system_category())));
  }
  impl_->s = std::move(s);
}

HttpServer::~HttpServer() {
  auto& s = *impl_->s;
  bool done;
  {
    std::lock_guard lock(s.mu);
    done = s.shutdownDone;
  }
  if (!done) shutdown(std::chrono::milliseconds(0));
  {
    // Connection threads call the handler, which may refer to things the
    // owner destroys right after us.
    std::unique_lock lock(s.mu);
    s.cv.wait(lock, [&] { return s.threads == 0 && !s.serving; });
    if (s.acceptor) {
      error_code ec;
      s.acceptor->close(ec);
      s.acceptor.reset();
    }
  }
  ::close(s.wakeFd);
}

void HttpServer::listen(const std::string& hostport) {
  auto& s = *impl_->s;
  std::string host, port;
  try {
    std::tie(host, port) = splitHostPort(hostport);
  } catch (const base::Error& e) {
    throw base::Error("listen tcp " + hostport + ": " + e.message());
  }

  error_code ec;
  tcp::endpoint ep;
  if (host.empty()) {
    // Like Go, an empty host means every local address.
    tcp::resolver resolver(s.ioc);
    auto results = resolver.resolve("0.0.0.0", port, tcp::resolver::passive, ec);
    if (ec || results.empty()) throw base::Error("listen tcp " + hostport + ": unknown port");
    ep = results.begin()->endpoint();
  } else {
    tcp::resolver resolver(s.ioc);
    auto results = resolver.resolve(host, port, ec);
    if (ec || results.empty()) {
      throw base::Error("listen tcp " + hostport + ": lookup " + host + ": " + (ec ? sysText(ec) : "no such host"));
    }
    // Prefer IPv4 as Go does for "localhost".
    ep = results.begin()->endpoint();
    for (const auto& r : results) {
      if (r.endpoint().address().is_v4()) {
        ep = r.endpoint();
        break;
      }
    }
  }
  const std::string where = "listen tcp " + endpointText(ep.address(), ep.port());

  std::lock_guard lock(s.mu);
  if (s.acceptor) throw base::Error(where + ": the server is already listening");
  if (s.shutdownDone || s.stopping) throw base::Error(where + ": the server is shut down");
  tcp::acceptor acc(s.ioc);
  acc.open(ep.protocol(), ec);
  if (ec) throw base::Error(where + ": socket: " + sysText(ec));
  acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) throw base::Error(where + ": setsockopt: " + sysText(ec));
  acc.bind(ep, ec);
  if (ec) throw base::Error(where + ": bind: " + sysText(ec));
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw base::Error(where + ": listen: " + sysText(ec));
  acc.native_non_blocking(true, ec);
  if (ec) throw base::Error(where + ": " + sysText(ec));
  auto local = acc.local_endpoint(ec);
  if (ec) throw base::Error(where + ": " + sysText(ec));
  s.address = endpointText(local.address(), local.port());
  s.port = local.port();
  s.acceptor.emplace(std::move(acc));
}

std::string HttpServer::address() const {
  std::lock_guard lock(impl_->s->mu);
  return impl_->s->address;
}

int HttpServer::port() const {
  std::lock_guard lock(impl_->s->mu);
  return impl_->s->port;
}

void HttpServer::serve() {
  std::shared_ptr<Shared> sp = impl_->s;
  Shared& s = *sp;
  int listenFd;
  {
    std::lock_guard lock(s.mu);
    if (s.serving) throw base::Error("http server: serve is already running");
    if (s.stopping) return;
    if (!s.acceptor) throw base::Error("http server: serve called before listen");
    s.serving = true;
    listenFd = s.acceptor->native_handle();
  }

  std::thread watcher([&s] {
    std::unique_lock lock(s.mu);
    while (!s.watcherStop) {
      if (s.handlingCount == 0) {
        s.watchCv.wait(lock, [&] { return s.watcherStop || s.handlingCount > 0; });
        continue;
      }
      std::vector<pollfd> fds;
      std::vector<std::shared_ptr<Conn>> who;
      for (const auto& c : s.conns) {
        if (c->handling && !c->peerGone) {
          // Only a hang-up is of interest: further input (a pipelined
          // request) must not wake the watcher again and again.
          fds.push_back({c->fd, POLLRDHUP, 0});
          who.push_back(c);
        }
      }
      lock.unlock();
      int r = ::poll(fds.data(), fds.size(), kWatchIntervalMs);
      std::vector<base::Context> gone;
      lock.lock();
      if (r > 0) {
        for (std::size_t i = 0; i < fds.size(); ++i) {
          // A connection that finished its request meanwhile may have been
          // closed and its descriptor reused: only still-busy ones count.
          if ((fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) && who[i]->handling && !who[i]->peerGone &&
              s.conns.count(who[i])) {
            who[i]->peerGone = true;
            gone.push_back(who[i]->ctx);
          }
        }
      }
      if (!gone.empty()) {
        lock.unlock();
        for (const auto& ctx : gone) ctx.cancel();
        lock.lock();
      }
    }
  });

  std::optional<base::Error> failure;
  auto backoff = std::chrono::milliseconds(0);
  while (!s.stopping.load()) {
    pollfd p[2] = {{listenFd, POLLIN, 0}, {s.wakeFd, POLLIN, 0}};
    int r = ::poll(p, 2, backoff.count() > 0 ? int(backoff.count()) : -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      failure = base::Error("accept: poll: " + sysText(error_code(errno, boost::system::system_category())));
      break;
    }
    if (p[1].revents) break;
    if (!(p[0].revents & POLLIN)) continue;

    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // Out of descriptors or memory for now: wait and try again.
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5) : std::min(backoff * 2, std::chrono::milliseconds(1000));
        pollfd w{s.wakeFd, POLLIN, 0};
        ::poll(&w, 1, int(backoff.count()));
        continue;
      }
      failure = base::Error("accept tcp " + s.address + ": " + sysText(error_code(err, boost::system::system_category())));
      break;
    }
    backoff = std::chrono::milliseconds(0);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    auto conn = std::make_shared<Conn>(fd);
    {
      std::lock_guard lock(s.mu);
      if (s.stopping) {
        ::close(fd);
        break;
      }
      s.conns.insert(conn);
      ++s.threads;
    }
    try {
      std::thread([sp, conn] {
        tlsServing = sp.get();
        try {
          serveConn(*sp, *conn);
        } catch (...) {
        }
        std::lock_guard lock(sp->mu);
        sp->conns.erase(conn);
        // Closed under the lock: a forced shutdown never touches a
        // descriptor that was handed out again.
        ::close(conn->fd);
        --sp->threads;
        sp->cv.notify_all();
      }).detach();
    } catch (const std::system_error&) {
      std::lock_guard lock(s.mu);
      s.conns.erase(conn);
      ::close(fd);
      --s.threads;
      s.cv.notify_all();
    }
  }

  {
    std::unique_lock lock(s.mu);
    if (s.acceptor) {
      error_code ec;
      s.acceptor->close(ec);
      s.acceptor.reset();
    }
    if (!failure) s.cv.wait(lock, [&] { return s.threads == 0 || s.shutdownDone; });
    s.watcherStop = true;
  }
  s.watchCv.notify_all();
  watcher.join();
  {
    std::lock_guard lock(s.mu);
    s.watcherStop = false;
    s.serving = false;
  }
  s.cv.notify_all();
  if (failure) throw *failure;
}

bool HttpServer::shutdown(std::chrono::milliseconds grace) {
  Shared& s = *impl_->s;
  std::unique_lock lock(s.mu);
  if (!s.stopping.exchange(true)) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(s.wakeFd, &one, sizeof one);
    if (!s.serving && s.acceptor) {
      error_code ec;
      s.acceptor->close(ec);
      s.acceptor.reset();
    }
  }
  // From inside a handler the caller's own request is still running.
  const int own = tlsServing == &s ? 1 : 0;
  bool ok = s.cv.wait_for(lock, grace, [&] { return s.threads <= own; });
  if (!ok) {
    // Sockets first: a handler woken by the cancellation must not get a
    // late reply out.
    for (const auto& c : s.conns) ::shutdown(c->fd, SHUT_RDWR);
    lock.unlock();
    s.root.cancel();
    lock.lock();
  }
  s.shutdownDone = true;
  s.cv.notify_all();
  return ok;
}

}  // namespace kelvo::net
