/*
 * Turns a handler's writes into replies on a non-blocking socket. Body text gathers in buf_ until
 * flush() or finish() builds the head, and the framing is settled at that moment: a body finished
 * without a flush gets its exact length, a flushed one may go out in chunks. Bytes then pass
 * through send() to sendAll(). A failed send sets failed_ and cancels the request's context, after
 * which write() throws while flush() and finish() do nothing. closeAfter() is meaningful once the
 * head has been built.
 */
#include "net/http_response.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <utility>

#include "base/error.h"
#include "base/strings.h"

namespace kelvo::net {

namespace {

using Clock = std::chrono::steady_clock;

#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;  // the socket carries SO_NOSIGPIPE instead
#endif

// Uses fixed English names because strftime would take them from the current locale. tm_wday
// counts from Sunday as 0, and tm_year from 1900.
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
    // Replaced one for one, so "a\r\nX: b" becomes "a  X: b" and stays within its header line.
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

// 1xx, 204 and 304 replies end at the blank line after the head; body bytes there would be read as
// the start of the next reply.
bool bodyAllowed(int status) { return status >= 200 && status != 204 && status != 304; }

}  // namespace

bool sendAll(int fd, std::string_view data, std::chrono::milliseconds limit) { return sendAll(fd, data, {}, limit); }

// limit bounds the time without progress, not the whole transfer, so a slow but steady reader can
// take far longer.
bool sendAll(int fd, std::string_view first, std::string_view second, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (!first.empty() || !second.empty()) {
    // Keeps the unsent data in first, so that second being empty means a single iovec is enough.
    if (first.empty()) std::swap(first, second);
    iovec parts[2] = {{const_cast<char*>(first.data()), first.size()},
                      {const_cast<char*>(second.data()), second.size()}};
    msghdr msg{};
    msg.msg_iov = parts;
    msg.msg_iovlen = second.empty() ? 1 : 2;
    ssize_t n = ::sendmsg(fd, &msg, kSendFlags);
    if (n > 0) {
      auto sent = std::size_t(n);
      // A partial send may end in either piece: with 100 and 1000 bytes and 250 sent, first loses
      // 100 and second 150.
      const std::size_t fromFirst = std::min(sent, first.size());
      first.remove_prefix(fromFirst);
      second.remove_prefix(sent - fromFirst);
      deadline = Clock::now() + limit;  // the peer is reading: the clock starts over
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Rounded up, so that a remaining 0.4 ms waits 1 ms instead of counting as expired.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd, POLLOUT, 0};
      // The poll result is not examined further: after a timeout or a hangup the next sendmsg
      // decides.
      if (::poll(&p, 1, left > INT_MAX ? INT_MAX : int(left)) < 0 && errno != EINTR) return false;
      continue;
    }
    return false;
  }
  return true;
}

void sendSimple(int fd, int status, std::string_view body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(statusText(status)) +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
  sendAll(fd, out, std::chrono::seconds(5));
}

ConnWriter::ConnWriter(int fd, base::Context ctx, bool head, bool http11, bool keepAlive,
                       const std::atomic<bool>& stopping, std::chrono::milliseconds writeTimeout)
    : fd_(fd),
      ctx_(std::move(ctx)),
      head_(head),
      http11_(http11),
      keepAlive_(keepAlive),
      stopping_(stopping),
      writeTimeout_(writeTimeout) {}

void ConnWriter::writeHeader(int status) {
  // The first status wins; later calls change nothing.
  if (wrote_) return;
  wrote_ = true;
  status_ = (status < 100 || status > 999) ? 500 : status;
  sentHdr_ = hdr_;  // later changes to header() do not reach the client
}

void ConnWriter::write(std::string_view data) {
  if (failed_) throw base::Error("write: the client closed the connection", base::ErrorKind::Cancelled);
  if (!wrote_) writeHeader(200);
  // Body text for a HEAD request is still buffered, because its size becomes the Content-Length.
  if (!bodyAllowed(status_) || data.empty()) return;
  buf_.append(data);
}

void ConnWriter::writeOwned(std::string data) {
  // Text already buffered must stay in front, so this case appends; otherwise the string is moved
  // in without a copy.
  if (!buf_.empty()) return write(data);
  write({});  // the checks and the header any write makes first
  if (bodyAllowed(status_)) buf_ = std::move(data);
}

void ConnWriter::flush() {
  if (failed_) return;
  if (!wrote_) writeHeader(200);
  std::string out;
  // The head comes before appendBody(), which depends on the chunked_ that headText() sets.
  if (!headSent_) out = headText(false);
  appendBody(out);
  send(out);
}

void ConnWriter::finish() {
  if (failed_) return;
  if (!wrote_) writeHeader(200);
  if (!headSent_) {
    // The head and a whole body go out together, the body from where the
    // handler left it.
    const std::string head = headText(true);
    send(head, !head_ && bodyAllowed(status_) ? std::string_view(buf_) : std::string_view());
    buf_.clear();
    return;
  }
  std::string out;
  appendBody(out);
  // The zero-size chunk marks the end of a chunked body.
  if (chunked_) out += "0\r\n\r\n";
  send(out);
}

void ConnWriter::failInternal() {
  hdr_ = Headers();
  buf_.clear();
  // Lets writeHeader() take effect again; the headers are set before it because it copies them.
  wrote_ = false;
  hdr_.set("Content-Type", "text/plain; charset=utf-8");
  writeHeader(500);
  buf_ = "Internal Server Error\n";
  finish();
}

std::string ConnWriter::headText(bool whole) {
  headSent_ = true;
  if (!keepAlive_ || stopping_.load()) close_ = true;
  // Read before the removal below, so a handler can ask for the close through its own header.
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
  // HTTP/1.1 connections persist unless told otherwise and HTTP/1.0 ones close, so just the
  // departure from the default is announced.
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

void ConnWriter::appendBody(std::string& out) {
  // An empty chunk would end the body early, so a flush without new text adds nothing.
  if (buf_.empty()) return;
  if (head_ || !bodyAllowed(status_)) {
    buf_.clear();
    return;
  }
  if (chunked_) {
    char size[32];
    // The chunk size is hexadecimal: 26 bytes give "1a".
    std::snprintf(size, sizeof size, "%zx\r\n", buf_.size());
    out += size;
    out += buf_;
    out += "\r\n";
  } else {
    out += buf_;
  }
  buf_.clear();
}

void ConnWriter::send(std::string_view out, std::string_view more) {
  if ((out.empty() && more.empty()) || failed_) return;
  if (!sendAll(fd_, out, more, writeTimeout_)) {
    failed_ = true;
    ctx_.cancel();
  }
}

}  // namespace kelvo::net
