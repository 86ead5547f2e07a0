// JSON-RPC 2.0 messages as MCP exchanges them, and their framing: one
// message per line on stdio, one message (or a batch array) per HTTP body,
// and server-sent events carrying one message each.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kelvo::mcp {

using Json = base::Json;

// Error codes defined by JSON-RPC.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

// The error member of an error response. data is null when absent.
struct RpcError {
  int code = kInternalError;
  std::string message;
  Json data;
};

// One JSON-RPC message. id is a string or an integer for requests and
// responses; an error response may have a null id (the request's id was
// unreadable). params and result are null when absent.
struct Message {
  enum class Kind { Request, Notification, Result, Error };

  Kind kind = Kind::Notification;
  Json id;
  std::string method;
  Json params;
  Json result;
  RpcError error;
  // params and result as JSON text exactly as the peer wrote them (in a
  // decoded message), or as they are to be sent; when set they are written
  // instead of params and result, so what passes through keeps its numbers
  // and key order. Empty when absent.
  std::string rawParams;
  std::string rawResult;

  static Message request(Json id, std::string method, Json params = nullptr);
  static Message notification(std::string method, Json params = nullptr);
  static Message response(Json id, Json result);
  static Message errorResponse(Json id, RpcError error);

  bool isRequest() const { return kind == Kind::Request; }
  bool isNotification() const { return kind == Kind::Notification; }
  // A result or an error: the answer to a request.
  bool isResponse() const { return kind == Kind::Result || kind == Kind::Error; }
};

// A message that breaks the protocol, with the JSON-RPC code that says how
// (kParseError for text that is not JSON, kInvalidRequest for JSON that is
// not a message).
class ProtocolError : public base::Error {
 public:
  ProtocolError(int code, std::string message) : base::Error(std::move(message)), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// The message as a JSON object, members "jsonrpc", "id", "method",
// "params", "result", "error" as its kind needs them.
Json toJson(const Message& m);
// Compact JSON text without a line break: the wire form of one message
// (rawParams and rawResult written as they are).
std::string encodeMessage(const Message& m);

// Reads one message from a parsed JSON value. Throws ProtocolError
// (kInvalidRequest) naming what is wrong.
Message decodeMessage(const Json& v);
// The same, moving params and result out of v rather than copying them.
Message decodeMessage(Json&& v);

// The JSON value of a body or line. Throws ProtocolError: kParseError for
// text that is not JSON, kInvalidRequest for text nested deeper than
// base::kMaxJSONDepth.
Json parseMessageJSON(std::string_view text);
// Reads one message from a parsed JSON value and the text it was parsed
// from, keeping the raw text of its params or result. Throws as
// decodeMessage does.
Message decodeMessage(const Json& v, std::string_view text);
Message decodeMessage(Json&& v, std::string_view text);

// A body or line holding one message or a batch array of them, each with
// its rawParams and rawResult. batch says which form it had. Throws
// ProtocolError: kParseError for text that is not JSON, kInvalidRequest for
// text nested deeper than base::kMaxJSONDepth, an empty batch or a value
// that is not a message.
struct Parsed {
  std::vector<Message> messages;
  bool batch = false;
};
Parsed parseMessages(std::string_view text);

// For a response that could not be read (nested too deep, say) but whose id
// can still be found: an error response with that id and why's message, so
// that the request waiting for it fails at once rather than at its
// deadline. nullopt when text does not look like a response with an id.
std::optional<Message> unreadableResponse(std::string_view text, const ProtocolError& why);

// Splits a byte stream into newline-delimited lines (a trailing "\r" is
// dropped, blank lines are skipped). Lines longer than maxLine bytes throw
// base::Error, so a peer cannot make us buffer without end.
class LineSplitter {
 public:
  explicit LineSplitter(std::size_t maxLine = 64u << 20) : maxLine_(maxLine) {}
  // Feeds bytes; calls onLine for each complete line.
  void feed(std::string_view data, const std::function<void(std::string_view)>& onLine);

 private:
  std::size_t maxLine_;
  std::string buf_;
};

// One server-sent event. data is the data lines joined with "\n"; id is the
// last event id seen on the stream so far (ids carry over between events).
struct SseEvent {
  std::string event;  // "message" when the stream did not name it
  std::string data;
  std::string id;
};

// Parses a text/event-stream body as it arrives, in pieces of any size:
// "\n", "\r\n" and "\r" line ends, ":" comments, "field: value" with one
// optional space, events dispatched at a blank line. Events without data
// (keep-alives, priming events) are not dispatched.
class SseParser {
 public:
  explicit SseParser(std::size_t maxEvent = 64u << 20) : maxEvent_(maxEvent) {}
  void feed(std::string_view data, const std::function<void(const SseEvent&)>& onEvent);
  // The last event id the stream has set, "" before any.
  const std::string& lastEventId() const { return lastId_; }

 private:
  void line(std::string_view l, const std::function<void(const SseEvent&)>& onEvent);

  std::size_t maxEvent_;
  std::string buf_;
  bool skipLF_ = false;  // the previous piece ended in "\r"
  std::string event_;
  std::string data_;
  bool hasData_ = false;
  std::string lastId_;
};

}  // namespace kelvo::mcp
