/*
 * Parses HTTP requests step by step with a Beast parser. Bytes from feed() collect in buf_, and
 * advance() hands them to the parser and erases what it consumed. Parsing pauses at Head until
 * readBody(), and takeBody() ends the request and starts on the bytes left over. Since takeBody()
 * replaces the parser, head() and the other queries about a request must come before it.
 */
#include "net/http_parse.h"

#include <optional>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/error.h"
#include "base/strings.h"

namespace kelvo::net {

namespace http = boost::beast::http;
using boost::system::error_code;

// The parser is optional so that reset() can build a new one in place: a Beast parser reads a
// single message.
struct RequestReader::Impl {
  std::optional<http::request_parser<http::string_body>> parser;
  bool got = false;  // a byte of this request has arrived
};

RequestReader::RequestReader(std::size_t maxHeaderBytes, std::size_t maxBodyBytes)
    : impl_(std::make_unique<Impl>()), maxHeader_(maxHeaderBytes), maxBody_(maxBodyBytes) {
  reset();
}

// Defined here because unique_ptr needs the complete Impl to destroy it.
RequestReader::~RequestReader() = default;

void RequestReader::reset() {
  impl_->parser.emplace();
  impl_->parser->header_limit(static_cast<std::uint32_t>(maxHeader_));
  impl_->parser->body_limit(static_cast<std::uint64_t>(maxBody_));
  // Not eager, the parser returns once the header is complete, which lets advance() report Head
  // before the body; readBody() turns eager on.
  impl_->parser->eager(false);
  // Pipelined bytes already in buf_ count as the start of the next request.
  impl_->got = !buf_.empty();
  state_ = State::NeedMore;
  errorStatus_ = 0;
  headSeen_ = false;
}

bool RequestReader::started() const { return impl_->got; }

RequestReader::State RequestReader::feed(std::string_view data) {
  if (!data.empty()) impl_->got = true;
  buf_.append(data);
  // In these states bytes are only stored; readBody() or takeBody() resumes from Head or Done,
  // while Error stays.
  if (state_ == State::Head || state_ == State::Done || state_ == State::Error) return state_;
  return advance();
}

RequestReader::State RequestReader::readBody() {
  if (state_ != State::Head) return state_;
  impl_->parser->eager(true);
  state_ = State::NeedMore;
  return advance();
}

RequestReader::State RequestReader::advance() {
  auto& p = *impl_->parser;
  while (true) {
    // Tested before Head, so a request without a body goes straight to Done.
    if (p.is_done()) return state_ = State::Done;
    if (p.is_header_done() && !headSeen_) {
      headSeen_ = true;
      return state_ = State::Head;
    }
    if (buf_.empty()) return state_ = State::NeedMore;
    error_code ec;
    const std::size_t n = p.put(boost::asio::buffer(buf_.data(), buf_.size()), ec);
    buf_.erase(0, n);
    // The unconsumed part stays in buf_ and is offered again, joined with what the next feed()
    // adds.
    if (ec == http::error::need_more) {
      if (p.is_header_done() && !headSeen_) continue;
      if (p.is_done()) continue;
      return state_ = State::NeedMore;
    }
    if (ec) {
      errorStatus_ = ec == http::error::header_limit ? 431 : ec == http::error::body_limit ? 413 : 400;
      return state_ = State::Error;
    }
    // Without progress or a new state to report, another round would loop forever.
    if (n == 0 && !p.is_done() && !(p.is_header_done() && !headSeen_)) return state_ = State::NeedMore;
  }
}

bool RequestReader::head(Request& req) const {
  const auto& msg = impl_->parser->get();
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  // On false, headers and host keep what req held before.
  if (!parseTarget(req)) return false;
  req.headers = Headers();
  for (const auto& f : msg) req.headers.add(std::string(f.name_string()), std::string(f.value()));
  req.host = std::string(msg[http::field::host]);
  return true;
}

bool RequestReader::keepAlive() const { return impl_->parser->get().keep_alive(); }

bool RequestReader::http11() const { return impl_->parser->get().version() >= 11; }

bool RequestReader::expectsContinue() const {
  const auto& msg = impl_->parser->get();
  return msg.version() >= 11 && base::equalFoldASCII(msg[http::field::expect], "100-continue");
}

std::string RequestReader::takeBody() {
  std::string body = std::move(impl_->parser->get().body());
  reset();
  // The next request may be complete already, so state() can be Head or Done here without another
  // feed().
  if (!buf_.empty()) advance();
  return body;
}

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
  if ((path.empty() || path[0] != '/') && path != "*") return false;
  try {
    req.path = unescapePath(path);
  } catch (const base::Error&) {
    return false;
  }
  // rawPath is kept only when unescaping changed the path.
  req.rawPath = req.path == path ? std::string() : std::string(path);
  req.query = std::string(query);
  return true;
}

}  // namespace kelvo::net
