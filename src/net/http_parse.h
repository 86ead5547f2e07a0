// Reading HTTP/1.x requests from bytes as they arrive, without a socket: the
// server feeds what it reads, learns when the head is complete (to decide on
// the request before its body is read) and when the whole request is there.
// Bytes after a complete request (a pipelined next one) stay for the next.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "net/http_types.h"

namespace kelvo::net {

class RequestReader {
 public:
  enum class State {
    NeedMore,  // feed more bytes
    Head,      // the head is complete and its body not yet read: see head()
    Done,      // the whole request is there: see head() and takeBody()
    Error,     // malformed or too large: answer errorStatus() and close
  };

  // Header blocks over maxHeaderBytes are refused with 431, bodies over
  // maxBodyBytes with 413.
  RequestReader(std::size_t maxHeaderBytes, std::size_t maxBodyBytes);
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Adds bytes and parses as far as they go. Stops at Head once per request
  // until readBody() is called.
  State feed(std::string_view data);
  // Lets the parser go on into the body after Head.
  State readBody();
  State state() const { return state_; }
  // 400, 413 or 431 in state Error.
  int errorStatus() const { return errorStatus_; }
  // Whether any byte of the current request has arrived.
  bool started() const;

  // The request line and fields (from Head on): method, target, path,
  // rawPath, query, headers and host. False when the target cannot be used
  // (the request is then answered 400).
  bool head(Request& req) const;
  bool keepAlive() const;
  bool http11() const;
  bool expectsContinue() const;
  // The body (in Done); the reader then starts on the next request with the
  // bytes that followed this one.
  std::string takeBody();

 private:
  void reset();
  State advance();

  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::size_t maxHeader_;
  std::size_t maxBody_;
  std::string buf_;  // bytes not yet consumed by the parser
  State state_ = State::NeedMore;
  int errorStatus_ = 0;
  bool headSeen_ = false;
};

// Splits a request target into path, rawPath and query (absolute targets
// lose their scheme and authority); false when it is not a usable target.
bool parseTarget(Request& req);

}  // namespace kelvo::net
