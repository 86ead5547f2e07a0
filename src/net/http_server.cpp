#include "net/http_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_set>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/error.h"
#include "base/log.h"
#include "base/platform.h"
#include "net/http_parse.h"
#include "net/http_response.h"
#include "net/worker_pool.h"

namespace kelvo::net {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kMaxHeaderBytes = 1u << 20;
// How long a closing connection keeps reading what the client still sends,
// so that unread input does not turn the close into a reset that destroys
// the reply we just wrote.
constexpr auto kLingerTime = 500ms;
// What a handled connection reads ahead (a pipelined request) while it
// watches for its client leaving; past this it stops watching.
constexpr std::size_t kMaxReadAhead = 64 * 1024;
constexpr auto kAcceptBackoff = 100ms;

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

// Connections the descriptor limit leaves room for, keeping some
// descriptors for files, child processes and outgoing connections.
std::size_t defaultMaxConnections() {
  const std::size_t limit = std::min<std::uint64_t>(base::raiseOpenFileLimit(), 1u << 20);
  const std::size_t keep = std::max<std::size_t>(128, limit / 8);
  return limit > keep + 64 ? limit - keep : 64;
}

struct Shared;
class Conn;

// Set on handler threads so shutdown() called from a handler does not wait
// for its own request.
thread_local const Shared* tlsServing = nullptr;
// Set on the thread that runs the server's event loop now.
thread_local const Shared* tlsLoop = nullptr;

struct Shared {
  Shared(Handler h, ServerOptions o)
      : handler(std::move(h)),
        opt(std::move(o)),
        maxConns(opt.maxConnections ? opt.maxConnections : defaultMaxConnections()),
        pool(std::make_unique<WorkerPool>(opt.maxHandlers, opt.reservedHandlers, opt.handlerIdle)) {}

  Handler handler;
  ServerOptions opt;
  std::size_t maxConns;

  // Declared first so it outlives everything that refers to it.
  asio::io_context ioc{1};
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::optional<asio::steady_timer> backoff;
  std::string address;
  int port = 0;

  base::Context root = base::Context::background().withCancel();
  std::atomic<bool> stopping{false};
  std::atomic<std::size_t> connCount{0};
  std::atomic<std::size_t> idleCount{0};  // the size of `idle`, for other threads

  // The event loop only.
  std::unordered_set<std::shared_ptr<Conn>> conns;
  std::list<Conn*> idle;   // waiting for a request, oldest first
  std::list<Conn*> heads;  // reading a request head, oldest first
  bool accepting = false;
  bool acceptPaused = false;
  std::optional<base::Error> failure;

  // Shared with handler threads and shutdown callers.
  std::mutex mu;
  std::condition_variable cv;  // active, serving or shutdownDone changed
  int active = 0;              // handlers running
  std::unordered_set<int> handlingFds;  // their sockets, cut on a forced shutdown
  bool serving = false;
  bool loopRunning = false;  // some thread runs, or is about to run, the loop
  std::condition_variable loopCv;  // loopRunning became false
  bool shutdownDone = false;

  // A request the loop thread runs itself once the current completion
  // handler returns (loop thread only).
  std::function<void()> inlineJob;
  bool inlinePriority = false;  // its lane

  // Declared last: destroyed first, so no handler runs once the rest goes.
  std::unique_ptr<WorkerPool> pool;

  // Runs the event loop on the calling thread until the loop ends or a
  // completion hands this thread a request: then the loop moves on to a
  // pool thread and this one runs the request. The request's handler so
  // starts on the thread that read it, without waking another in between.
  void runLoop();
  void startAccept();
  bool evictOne();
  void onAccepted(const error_code& ec, tcp::socket sock);
  void stopInIo(bool force);
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  enum class Phase { Idle, Head, Body, Handling, Closing, Closed };

  Conn(Shared& s, tcp::socket sock)
      : s_(s), sock_(std::move(sock)), timer_(s.ioc), reader_(kMaxHeaderBytes, s.opt.maxBodyBytes) {}

  void start();
  // Closes at once; safe in any phase but Handling.
  void close();
  // Sends what is pending and closes after the client has had its reply.
  void lingerClose();
  Phase phase() const { return phase_; }

 private:
  void setPhase(Phase p);
  void read();
  void onRead(const error_code& ec, std::size_t n);
  void process(RequestReader::State st);
  void admit();
  void dispatch();
  void runHandler(Request req, bool head, bool http11, bool keepAlive);
  void handled(bool closeAfter);
  void onWatch(const error_code& ec, std::size_t n);
  // Sets the deadline of the current phase (none for 0). A later deadline
  // than the pending wait's leaves the wait alone: when it fires it waits
  // on for the rest, so a busy connection moving from phase to phase does
  // not reprogram the timer every time.
  void armTimer(std::chrono::milliseconds d);
  void startTimer(Clock::time_point at);
  void onTimer();
  void refuse(int status);

  Shared& s_;
  tcp::socket sock_;
  asio::steady_timer timer_;
  RequestReader reader_;
  Phase phase_ = Phase::Closed;
  std::list<Conn*>::iterator pos_;
  std::list<Conn*>* list_ = nullptr;  // the eviction list holding us, if any
  std::string remote_;
  std::array<char, 16 * 1024> rbuf_{};
  std::string readAhead_;
  bool first_ = true;
  bool peerGone_ = false;
  bool reading_ = false;  // a read is outstanding
  std::uint64_t timerGen_ = 0;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point timerAt_{};
  bool timerSet_ = false;  // a wait for timerAt_ is pending
  // The admitted request waiting for its body.
  std::optional<Request> req_;
  bool http11_ = true, keepAlive_ = true, head_ = false;
  Lane lane_ = Lane::Normal;
  base::Context ctx_ = base::Context::background();
};

void Conn::setPhase(Phase p) {
  if (list_ != nullptr) {
    if (list_ == &s_.idle) --s_.idleCount;
    list_->erase(pos_);
    list_ = nullptr;
  }
  phase_ = p;
  std::list<Conn*>* into = p == Phase::Idle ? &s_.idle : p == Phase::Head ? &s_.heads : nullptr;
  if (into != nullptr) {
    pos_ = into->insert(into->end(), this);
    list_ = into;
    if (into == &s_.idle) ++s_.idleCount;
    if (s_.acceptPaused) s_.startAccept();  // this one may now give way
  }
}

void Conn::start() {
  error_code ec;
  remote_ = endpointText(sock_.remote_endpoint(ec).address(), sock_.remote_endpoint(ec).port());
  if (ec) remote_.clear();
  sock_.set_option(tcp::no_delay(true), ec);
  sock_.non_blocking(true, ec);
#ifdef SO_NOSIGPIPE
  int one = 1;
  ::setsockopt(sock_.native_handle(), SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
  setPhase(Phase::Idle);
  armTimer(s_.opt.readHeaderTimeout);
  read();
}

void Conn::armTimer(std::chrono::milliseconds d) {
  if (d.count() <= 0) {
    deadline_ = Clock::time_point::max();
    return;
  }
  deadline_ = Clock::now() + d;
  if (timerSet_ && timerAt_ <= deadline_) return;
  startTimer(deadline_);
}

void Conn::startTimer(Clock::time_point at) {
  const std::uint64_t gen = ++timerGen_;
  timerSet_ = true;
  timerAt_ = at;
  timer_.expires_at(at);
  timer_.async_wait([self = shared_from_this(), gen](const error_code& ec) {
    if (ec || gen != self->timerGen_) return;
    self->timerSet_ = false;
    self->onTimer();
  });
}

void Conn::onTimer() {
  if (deadline_ == Clock::time_point::max()) return;
  if (Clock::now() < deadline_) return startTimer(deadline_);
  const Phase p = phase_;
  if (p == Phase::Idle || p == Phase::Head || p == Phase::Body || p == Phase::Closing) close();
}

void Conn::read() {
  if (reading_) return;
  reading_ = true;
  sock_.async_read_some(asio::buffer(rbuf_), [self = shared_from_this()](const error_code& ec, std::size_t n) {
    self->reading_ = false;
    self->onRead(ec, n);
  });
}

void Conn::onRead(const error_code& ec, std::size_t n) {
  if (phase_ == Phase::Closed) return;
  if (phase_ == Phase::Handling) return onWatch(ec, n);
  if (phase_ == Phase::Closing) {
    if (ec) return close();
    return read();  // drop what the client still sends
  }
  if (ec) return close();
  if (phase_ != Phase::Idle) return process(reader_.feed(std::string_view(rbuf_.data(), n)));
  setPhase(Phase::Head);
  process(reader_.feed(std::string_view(rbuf_.data(), n)));
  // The head's deadline counts from its first byte; a request that came
  // whole in this read has moved on already and needs none.
  if (!first_ && phase_ == Phase::Head) armTimer(s_.opt.readHeaderTimeout);
}

void Conn::process(RequestReader::State st) {
  switch (st) {
    case RequestReader::State::NeedMore: return read();
    case RequestReader::State::Error: return refuse(reader_.errorStatus());
    case RequestReader::State::Head:
    case RequestReader::State::Done:
      if (!req_) return admit();
      if (st == RequestReader::State::Done) return dispatch();
      return read();
  }
}

void Conn::refuse(int status) {
  static const std::pair<int, const char*> kTexts[] = {
      {400, "Bad Request\n"}, {413, "Request Entity Too Large\n"}, {431, "Request Header Fields Too Large\n"}};
  const char* text = "Bad Request\n";
  for (const auto& [code, t] : kTexts) {
    if (code == status) text = t;
  }
  sendSimple(sock_.native_handle(), status, text);
  lingerClose();
}

void Conn::admit() {
  Request req;
  if (!reader_.head(req)) return refuse(400);
  req.remoteAddr = remote_;
  http11_ = reader_.http11();
  keepAlive_ = reader_.keepAlive();
  head_ = req.method == "HEAD";

  lane_ = Lane::Normal;
  if (s_.opt.admit) {
    ConnWriter w(sock_.native_handle(), base::Context::background(), head_, http11_, false, s_.stopping,
                 s_.opt.writeTimeout);
    try {
      lane_ = s_.opt.admit(w, req);
    } catch (const std::exception& e) {
      base::logLine(base::LogLevel::Error, "request admission failed",
                    {{"method", req.method}, {"path", req.path}, {"err", e.what()}});
      if (!w.headerWritten()) w.failInternal();
    }
    if (w.headerWritten()) {
      w.finish();
      return lingerClose();
    }
  }
  req_ = std::move(req);
  // The body is read only now that the request is admitted; what of it has
  // come already may complete the request.
  const RequestReader::State st = reader_.readBody();
  if (st == RequestReader::State::Done) return dispatch();

  setPhase(Phase::Body);
  armTimer(s_.opt.readBodyTimeout);
  if (reader_.expectsContinue() && !sendAll(sock_.native_handle(), "HTTP/1.1 100 Continue\r\n\r\n", 5s)) {
    return close();
  }
  process(st);
}

void Conn::dispatch() {
  setPhase(Phase::Handling);
  armTimer(0ms);
  Request req = std::move(*req_);
  req_.reset();
  req.body = reader_.takeBody();
  req.ctx = s_.root.withCancel();
  ctx_ = req.ctx;
  peerGone_ = false;
  {
    std::lock_guard lock(s_.mu);
    ++s_.active;
    s_.handlingFds.insert(sock_.native_handle());
  }
  // A read stays outstanding while the handler runs: it sees the client
  // leave, and keeps what it sends next. It is queued rather than started,
  // so that its first, usually empty, attempt falls to the next turn of the
  // loop and not before the handler's start.
  asio::post(s_.ioc, [self = shared_from_this()] {
    if (self->phase_ == Phase::Handling) self->read();
  });
  std::function<void()> job = [self = shared_from_this(), req = std::move(req), head = head_, http11 = http11_,
                               keepAlive = keepAlive_]() mutable {
    self->runHandler(std::move(req), head, http11, keepAlive);
  };
  const bool priority = lane_ == Lane::Priority;
  if (tlsLoop == &s_ && !s_.inlineJob && s_.pool->enter(priority)) {
    s_.inlineJob = std::move(job);
    s_.inlinePriority = priority;
    return;
  }
  s_.pool->submit(std::move(job), priority);
}

void Conn::runHandler(Request req, bool head, bool http11, bool keepAlive) {
  tlsServing = &s_;
  ConnWriter w(sock_.native_handle(), req.ctx, head, http11, keepAlive, s_.stopping, s_.opt.writeTimeout);
  bool threw = false;
  try {
    s_.handler(w, req);
  } catch (const std::exception& e) {
    threw = true;
    base::logLine(base::LogLevel::Error, "request handler failed",
                  {{"method", req.method}, {"path", req.path}, {"err", e.what()}});
  } catch (...) {
    threw = true;
    base::logLine(base::LogLevel::Error, "request handler failed", {{"method", req.method}, {"path", req.path}});
  }
  bool closeAfter = false;
  if (threw && (w.headSent() || w.failed())) {
    // Once bytes went out the reply cannot be replaced; cutting the
    // connection tells the client it is incomplete.
    closeAfter = true;
  } else {
    if (threw) {
      w.failInternal();
    } else {
      w.finish();
    }
    closeAfter = w.closeAfter();
  }
  req.ctx.cancel();
  tlsServing = nullptr;
  {
    std::lock_guard lock(s_.mu);
    --s_.active;
    s_.handlingFds.erase(sock_.native_handle());
  }
  s_.cv.notify_all();
  asio::post(s_.ioc, [self = shared_from_this(), closeAfter] { self->handled(closeAfter); });
}

void Conn::handled(bool closeAfter) {
  if (phase_ != Phase::Handling) return;
  if (closeAfter || peerGone_ || s_.stopping.load()) return lingerClose();
  first_ = false;
  std::string ahead = std::move(readAhead_);
  readAhead_.clear();
  if (ahead.empty() && !reader_.started()) {
    setPhase(Phase::Idle);
    armTimer(s_.opt.idleTimeout);
    return read();
  }
  setPhase(Phase::Head);
  armTimer(s_.opt.readHeaderTimeout);
  process(reader_.feed(ahead));
}

// What the client sent while its request is handled: more requests (kept
// for later), or the end of the connection (the request is cancelled). The
// read that brought it goes on, up to a limit, and after the request it is
// the one that waits for the next.
void Conn::onWatch(const error_code& ec, std::size_t n) {
  if (ec) {
    peerGone_ = true;
    ctx_.cancel();
    return;
  }
  readAhead_.append(rbuf_.data(), n);
  if (readAhead_.size() > kMaxReadAhead) return;  // no more watching for this request
  read();
}

void Conn::lingerClose() {
  if (phase_ == Phase::Closed || phase_ == Phase::Closing) return;
  setPhase(Phase::Closing);
  error_code ec;
  sock_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return close();
  armTimer(std::chrono::duration_cast<std::chrono::milliseconds>(kLingerTime));
  read();
}

void Conn::close() {
  if (phase_ == Phase::Closed) return;
  setPhase(Phase::Closed);
  ++timerGen_;
  timerSet_ = false;
  error_code ec;
  timer_.cancel();
  sock_.close(ec);
  --s_.connCount;
  auto self = shared_from_this();
  s_.conns.erase(self);
  if (s_.acceptPaused) s_.startAccept();
}

void Shared::runLoop() {
  // Held apart from `pool`, which the server's destructor clears while the
  // pool waits for this thread's request to end.
  WorkerPool* const workers = pool.get();
  while (true) {
    tlsLoop = this;
    bool ended = false;
    while (!inlineJob) {
      std::size_t n = 0;
      try {
        n = ioc.run_one();
      } catch (const std::exception& e) {
        failure = base::Error(std::string("http server: ") + e.what());
        ended = true;
        break;
      }
      if (n == 0 && !inlineJob) {
        ended = true;  // stopped, or nothing left to serve
        break;
      }
    }
    tlsLoop = nullptr;
    std::function<void()> job = std::move(inlineJob);
    inlineJob = nullptr;
    const bool priority = inlinePriority;
    if (ended) {
      {
        std::lock_guard lock(mu);
        loopRunning = false;
      }
      loopCv.notify_all();
      // A request taken just before a failure still runs, so that it is
      // answered and counted out.
      if (job) {
        job();
        workers->leave(priority);
      }
      return;
    }
    if (!workers->submitLoop([this] { runLoop(); })) {
      // No thread to take the loop over: it stays here, and the request
      // waits for a handler thread like any other.
      workers->leave(priority);
      workers->submit(std::move(job), priority);
      continue;
    }
    job();
    workers->leave(priority);
    return;
  }
}

void Shared::startAccept() {
  if (stopping.load() || !acceptor || accepting) return;
  acceptPaused = false;
  if (conns.size() >= maxConns && idle.empty() && heads.empty()) {
    acceptPaused = true;  // resumed when a connection closes or goes idle
    return;
  }
  accepting = true;
  acceptor->async_accept([this](const error_code& ec, tcp::socket sock) { onAccepted(ec, std::move(sock)); });
}

// Closes the connection that has waited longest for a request, else the
// one that has spent longest on its head.
bool Shared::evictOne() {
  std::list<Conn*>& from = !idle.empty() ? idle : heads;
  if (from.empty()) return false;
  from.front()->close();
  return true;
}

void Shared::onAccepted(const error_code& ec, tcp::socket sock) {
  accepting = false;
  if (stopping.load() || ec == asio::error::operation_aborted) return;
  if (ec) {
    if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
        ec.value() == ENFILE) {
      // Out of descriptors or memory for now: wait and try again.
      backoff.emplace(ioc);
      backoff->expires_after(kAcceptBackoff);
      backoff->async_wait([this](const error_code& e) {
        if (!e) startAccept();
      });
      return;
    }
    if (ec == asio::error::connection_aborted || ec.value() == EPROTO || ec == asio::error::interrupted ||
        ec == asio::error::would_block) {
      return startAccept();
    }
    failure = base::Error("accept tcp " + address + ": " + sysText(ec));
    return stopInIo(false);
  }
  if (conns.size() >= maxConns) evictOne();
  auto conn = std::make_shared<Conn>(*this, std::move(sock));
  conns.insert(conn);
  ++connCount;
  conn->start();
  startAccept();
}

// On the event loop: stops accepting and closes every connection that is
// not in a request; with force, also cuts those that are. serve() returns
// once the remaining connections have closed.
void Shared::stopInIo(bool force) {
  stopping = true;
  if (acceptor) {
    error_code ec;
    acceptor->close(ec);
  }
  if (backoff) backoff->cancel();
  std::vector<std::shared_ptr<Conn>> all(conns.begin(), conns.end());
  for (const auto& c : all) {
    const Conn::Phase p = c->phase();
    if (p != Conn::Phase::Handling && p != Conn::Phase::Closing) c->close();
  }
  if (force) {
    for (const auto& c : all) {
      if (c->phase() == Conn::Phase::Closing) c->close();
    }
    ioc.stop();
  }
  guard.reset();
}

}  // namespace

struct HttpServer::Impl {
  std::shared_ptr<Shared> s;
};

HttpServer::HttpServer(Handler handler, ServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->s = std::make_shared<Shared>(std::move(handler), std::move(options));
}

HttpServer::~HttpServer() {
  Shared& s = *impl_->s;
  bool done;
  {
    std::lock_guard lock(s.mu);
    done = s.shutdownDone;
  }
  if (!done) shutdown(0ms);
  {
    std::unique_lock lock(s.mu);
    s.cv.wait(lock, [&] { return !s.serving; });
  }
  // Handlers refer to what the owner destroys right after us: wait for them.
  s.pool.reset();
  // Nothing runs the event loop now: close what is left and let the queued
  // completions drop their hold on the connections.
  std::vector<std::shared_ptr<Conn>> left(s.conns.begin(), s.conns.end());
  for (const auto& c : left) c->close();
  s.ioc.restart();
  s.ioc.poll();
  if (s.acceptor) {
    error_code ec;
    s.acceptor->close(ec);
    s.acceptor.reset();
  }
}

void HttpServer::listen(const std::string& hostport) {
  auto& s = *impl_->s;
  std::string host, port;
  try {
    std::tie(host, port) = splitHostPort(hostport);
  } catch (const base::Error& e) {
    throw base::Error("listen tcp " + hostport + ": " + e.message());
  }
  // The resolver would take a number past the last port modulo 65536.
  if (!port.empty() && port.find_first_not_of("0123456789") == std::string::npos &&
      (port.size() > 5 || std::stoul(port) > 65535)) {
    throw base::Error("listen tcp " + hostport + ": address " + port + ": invalid port");
  }

  error_code ec;
  tcp::endpoint ep;
  tcp::resolver resolver(s.ioc);
  if (host.empty()) {
    // Like Go, an empty host means every local address.
    auto results = resolver.resolve("0.0.0.0", port, tcp::resolver::passive, ec);
    if (ec || results.empty()) throw base::Error("listen tcp " + hostport + ": unknown port");
    ep = results.begin()->endpoint();
  } else {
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

std::size_t HttpServer::connections() const { return impl_->s->connCount.load(); }

std::size_t HttpServer::idleConnections() const { return impl_->s->idleCount.load(); }

std::size_t HttpServer::handlerThreads() const {
  const Shared& s = *impl_->s;
  if (!s.pool) return 0;
  std::size_t n = s.pool->threads();
  bool loopInPool;
  {
    std::lock_guard lock(impl_->s->mu);
    loopInPool = s.loopRunning;
  }
  // One of them may be running the event loop rather than handlers.
  return loopInPool && n > 0 ? n - 1 : n;
}

void HttpServer::serve() {
  std::shared_ptr<Shared> sp = impl_->s;
  Shared& s = *sp;
  {
    std::lock_guard lock(s.mu);
    if (s.serving) throw base::Error("http server: serve is already running");
    if (s.stopping) return;
    if (!s.acceptor) throw base::Error("http server: serve called before listen");
    s.serving = true;
    s.loopRunning = true;
    s.guard.emplace(s.ioc.get_executor());
  }
  asio::post(s.ioc, [&s] { s.startAccept(); });
  // The loop runs on pool threads (see runLoop), so that this thread, which
  // only waits for the end, never runs a request that could keep it past a
  // shutdown; here only when the pool cannot have a thread now.
  if (!s.pool->submitLoop([&s] { s.runLoop(); })) s.runLoop();
  std::optional<base::Error> failure;
  {
    std::unique_lock lock(s.mu);
    s.loopCv.wait(lock, [&] { return !s.loopRunning; });
    failure = s.failure;
    s.serving = false;
  }
  s.cv.notify_all();
  if (failure) throw *failure;
}

bool HttpServer::shutdown(std::chrono::milliseconds grace) {
  Shared& s = *impl_->s;
  std::unique_lock lock(s.mu);
  const bool first = !s.stopping.exchange(true);
  if (first) {
    if (s.serving) {
      asio::post(s.ioc, [&s] { s.stopInIo(false); });
    } else if (s.acceptor) {
      error_code ec;
      s.acceptor->close(ec);
    }
  }
  // From inside a handler the caller's own request is still running.
  const int own = tlsServing == &s ? 1 : 0;
  const bool ok = s.cv.wait_for(lock, grace, [&] { return s.active <= own; });
  if (!ok) {
    // Sockets first: a handler woken by the cancellation must not get a
    // late reply out.
    for (int fd : s.handlingFds) ::shutdown(fd, SHUT_RDWR);
    lock.unlock();
    s.root.cancel();
    if (s.serving) asio::post(s.ioc, [&s] { s.stopInIo(true); });
    lock.lock();
  }
  s.shutdownDone = true;
  s.cv.notify_all();
  return ok;
}

}  // namespace kelvo::net
