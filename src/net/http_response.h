// Response framing on a connected socket: the ResponseWriter handlers write
// to, whole replies with a Content-Length, streamed ones in chunks, and the
// plain error replies the server sends itself. Internal to the server.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>

#include "base/context.h"
#include "net/http_types.h"

namespace kelvo::net {

// Writes all of data to the non-blocking socket, waiting while its buffer
// is full; false when the peer is gone or no byte could be sent for limit.
bool sendAll(int fd, std::string_view data, std::chrono::milliseconds limit);
// The same for two pieces sent as one: no copy joins them.
bool sendAll(int fd, std::string_view first, std::string_view second, std::chrono::milliseconds limit);

// A complete "Connection: close" plain-text reply.
void sendSimple(int fd, int status, std::string_view body);

class ConnWriter final : public ResponseWriter {
 public:
  // head: the request was HEAD (no body goes out). keepAlive: the client
  // allows another request on the connection. stopping: set once the server
  // shuts down (replies then close the connection).
  ConnWriter(int fd, base::Context ctx, bool head, bool http11, bool keepAlive, const std::atomic<bool>& stopping,
             std::chrono::milliseconds writeTimeout);

  Headers& header() override { return hdr_; }
  void writeHeader(int status) override;
  void write(std::string_view data) override;
  void writeOwned(std::string data) override;
  // Does not throw: a client that went away cancels the request's context,
  // and the next write() reports it.
  void flush() override;
  bool headerWritten() const override { return wrote_; }
  int status() const override { return status_; }

  bool headSent() const { return headSent_; }
  bool failed() const { return failed_; }
  // Whether the connection ends after this reply.
  bool closeAfter() const { return close_ || failed_; }
  void forceClose() { keepAlive_ = false; }

  // Completes the reply after the handler returned.
  void finish();
  // Replaces whatever the handler prepared with a 500 (nothing was sent yet).
  void failInternal();

 private:
  std::string headText(bool whole);
  void appendBody(std::string& out);
  void send(std::string_view out, std::string_view more = {});

  int fd_;
  base::Context ctx_;
  bool head_;
  bool http11_;
  bool keepAlive_;
  const std::atomic<bool>& stopping_;
  std::chrono::milliseconds writeTimeout_;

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

}  // namespace kelvo::net
