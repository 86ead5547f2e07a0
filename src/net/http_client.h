// HTTP client over libcurl. A request runs under a whole-request time-out and
// the caller's Context; failures are base::Error with the kind Timeout,
// Cancelled or Unreachable (the host could not be resolved or connected to).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "net/http_types.h"

namespace kelvo::net {

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // Follow up to 10 redirects, as browsers do: 307 and 308 send the body
  // again, 301 to 303 turn a POST into a GET. The caller sees only the last
  // answer.
  bool followRedirects = false;
};

struct ClientResponse {
  int status = 0;
  std::string reason;  // as the server sent it, else the standard text
  Headers headers;
  std::string body;  // empty when the body was streamed to onBody

  // "404 Not Found"
  std::string statusLine() const;
};

class HttpClient {
 public:
  // timeout covers the whole request, including reading the body; zero means
  // no limit beyond the Context.
  explicit HttpClient(std::chrono::milliseconds timeout = std::chrono::milliseconds(0));

  std::chrono::milliseconds timeout() const { return timeout_; }

  // Connections are kept open between requests and reused (copies of a
  // client share them), as agents and servers expect of a client.

  // Sends the request and reads the whole reply.
  ClientResponse send(const ClientRequest& req, const base::Context& ctx) const;

  // Sends the request; once the status and headers are known, onHeaders is
  // called, then onBody for each piece of the body as it arrives. Returning
  // false from onBody stops the transfer (the call then returns normally).
  ClientResponse stream(const ClientRequest& req, const base::Context& ctx,
                        const std::function<void(const ClientResponse&)>& onHeaders,
                        const std::function<bool(std::string_view)>& onBody) const;

 private:
  ClientResponse perform(const ClientRequest& req, const base::Context& ctx,
                         const std::function<void(const ClientResponse&)>* onHeaders,
                         const std::function<bool(std::string_view)>* onBody) const;

  std::chrono::milliseconds timeout_;
  struct Pool;
  std::shared_ptr<Pool> pool_;

 public:
  struct Slot;  // one curl handle with its open connections (internal)
};

}  // namespace kelvo::net
