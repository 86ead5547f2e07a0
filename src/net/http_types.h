// Plain HTTP request and response types shared by the server, the router and
// the client. Nothing here depends on Boost or curl.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"

namespace kelvo::net {

// Header fields: names compared without regard to case, repeated fields kept
// in arrival order.
class Headers {
 public:
  // The first value of the field, or "" when absent.
  std::string get(std::string_view name) const;
  std::vector<std::string> values(std::string_view name) const;
  bool has(std::string_view name) const;
  // Replaces every value of the field.
  void set(std::string_view name, std::string value);
  void add(std::string_view name, std::string value);
  void remove(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& all() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// The standard reason phrase of a status code ("Not Found"), or "" when the
// code is unknown.
std::string_view statusText(int status);

struct Request {
  std::string method;   // "GET", upper case as received
  std::string target;   // the request target as received: escaped path and query
  std::string path;     // the unescaped path
  std::string rawPath;  // the escaped path as received, "" when it equals path
  std::string query;    // the raw query, without "?"
  Headers headers;
  std::string body;        // the whole body (bounded by the server's limit)
  std::string remoteAddr;  // "127.0.0.1:53412"
  std::string host;        // the Host header
  // Cancelled when the client goes away or the server shuts down hard.
  base::Context ctx = base::Context::background();
  // Values of the router's wildcards, by name.
  std::map<std::string, std::string> pathValues;
  // What the server's admission hook found out about the caller (say, the
  // credential that authenticated it), handed on to the handler.
  std::any admitted;

  std::string pathValue(const std::string& name) const {
    auto it = pathValues.find(name);
    return it == pathValues.end() ? std::string() : it->second;
  }
  // The escaped path (rawPath when set, else path).
  std::string escapedPath() const { return rawPath.empty() ? path : rawPath; }
};

// Where a handler writes its reply. Without a flush the reply is sent whole
// with a Content-Length when the handler returns; after the first flush the
// body goes out chunk by chunk.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& header() = 0;
  // Sends the status line and headers (once; later calls are ignored).
  virtual void writeHeader(int status) = 0;
  // Appends to the body; writes a 200 header first when none was written.
  // Throws base::Error(Cancelled) once the client has gone.
  virtual void write(std::string_view data) = 0;
  // The same, taking the string: a writer that keeps the body until the
  // handler returns may keep this one rather than a copy.
  virtual void writeOwned(std::string data) { write(data); }
  // Sends everything written so far to the client now.
  virtual void flush() = 0;
  virtual bool headerWritten() const = 0;
  virtual int status() const = 0;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// Writes a complete plain-text reply ("text/plain; charset=utf-8").
void writeText(ResponseWriter& w, int status, std::string_view text);

// Splits "host:port" (with "[::1]:port" for IPv6) like a Go program would;
// throws base::Error on a malformed address.
std::pair<std::string, std::string> splitHostPort(std::string_view hostport);

// Whether host is an IP address literal of this machine's loopback: one of
// 127.0.0.0/8, ::1, or an IPv4 loopback address in IPv6 form (unbracketed).
bool isLoopbackIP(const std::string& host);

// Escapes a text for use as one path segment ("a/b" -> "a%2Fb").
std::string escapePathSegment(std::string_view s);
// Escapes a text for use in a query ("a b&c" -> "a+b%26c").
std::string escapeQuery(std::string_view s);
// Whether every byte of s is unreserved in a URI, one of extra, or part of a
// well-formed %XX escape.
bool onlyURIChars(std::string_view s, std::string_view extra);
// Undoes percent escapes; throws base::Error on a malformed escape.
std::string unescapePath(std::string_view s);
// The value of the first key=value pair of a raw query with that key, with
// "+" as a space and %XX escapes decoded; "" when there is none. Pairs with a
// malformed escape are passed over.
std::string queryValue(std::string_view query, std::string_view key);

}  // namespace kelvo::net
