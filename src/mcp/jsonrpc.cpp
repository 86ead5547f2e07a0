/*
 * Turns received text into Message values and back, and cuts incoming bytes into the pieces to be
 * decoded. Text goes through parseMessages, which parses it, checks its shape with decodeFrom and
 * keeps the raw params or result beside the parsed value; encodeMessage puts such raw text back on
 * the wire unchanged. Text that breaks the rules surfaces as ProtocolError, which
 * unreadableResponse can turn into an error answer for the request it names. LineSplitter and
 * SseParser hold unfinished input between calls, so one instance serves one stream and its pieces
 * must be fed in order.
 */
#include "mcp/jsonrpc.h"

#include <type_traits>
#include <utility>

#include "base/json_raw.h"

namespace kelvo::mcp {

namespace {

// Null and fractions such as 1.5 are refused; decodeFrom makes its own exception for a null id on
// an error.
bool validId(const Json& id) { return id.is_string() || id.is_number_integer(); }

// Being noreturn lets decodeFrom use it as a guard and end on it without a return value.
[[noreturn]] void invalid(const std::string& why) { throw ProtocolError(kInvalidRequest, "invalid message: " + why); }

}  // namespace

Message Message::request(Json id, std::string method, Json params) {
  Message m;
  m.kind = Kind::Request;
  m.id = std::move(id);
  m.method = std::move(method);
  m.params = std::move(params);
  return m;
}

Message Message::notification(std::string method, Json params) {
  Message m;
  m.kind = Kind::Notification;
  m.method = std::move(method);
  m.params = std::move(params);
  return m;
}

Message Message::response(Json id, Json result) {
  Message m;
  m.kind = Kind::Result;
  m.id = std::move(id);
  m.result = std::move(result);
  return m;
}

Message Message::errorResponse(Json id, RpcError error) {
  Message m;
  m.kind = Kind::Error;
  m.id = std::move(id);
  m.error = std::move(error);
  return m;
}

// Builds from the parsed values alone: rawParams and rawResult are not looked at here, so text
// that must pass through unchanged has to go through encodeMessage.
Json toJson(const Message& m) {
  Json j = Json::object();
  j["jsonrpc"] = "2.0";
  switch (m.kind) {
    case Message::Kind::Request:
      j["id"] = m.id;
      [[fallthrough]];
    case Message::Kind::Notification:
      j["method"] = m.method;
      if (!m.params.is_null()) j["params"] = m.params;
      break;
    case Message::Kind::Result:
      j["id"] = m.id;
      // A result is never absent: "result": null would read as no result.
      j["result"] = m.result.is_null() ? Json::object() : m.result;
      break;
    case Message::Kind::Error: {
      // Written even when null, which is how an error that belongs to no known request is sent.
      j["id"] = m.id;
      Json e = {{"code", m.error.code}, {"message", m.error.message}};
      if (!m.error.data.is_null()) e["data"] = m.error.data;
      j["error"] = std::move(e);
      break;
    }
  }
  return j;
}

std::string encodeMessage(const Message& m) {
  const bool hasParams = m.kind == Message::Kind::Request || m.kind == Message::Kind::Notification;
  const std::string* raw = hasParams ? &m.rawParams : m.kind == Message::Kind::Result ? &m.rawResult : nullptr;
  // Non-empty raw text wins over the parsed params or result, so changing only the parsed value of
  // a decoded message does not change what is sent.
  if (raw == nullptr || raw->empty()) return base::encodeJSON(toJson(m));
  // The envelope alone, then the raw text as its last member: a result can
  // be hundreds of kilobytes, copied here once.
  Message head;
  head.kind = m.kind;
  head.id = m.id;
  head.method = m.method;
  Json j = toJson(head);
  // Needed for results, where toJson fills in an empty object for the head's null result; left in,
  // the member would appear twice.
  j.erase(hasParams ? "params" : "result");
  const std::string envelope = base::encodeJSON(j);
  const std::string_view member = hasParams ? ",\"params\":" : ",\"result\":";
  std::string out;
  out.reserve(envelope.size() + member.size() + raw->size());
  // The envelope holds at least "jsonrpc", so the comma that opens the raw member is valid. With
  // id 7 and raw result [1], {"id":7,"jsonrpc":"2.0"} loses its brace and gains ,"result":[1]}.
  out.append(envelope, 0, envelope.size() - 1);  // without its closing brace
  out += member;
  out += *raw;
  out += '}';
  return out;
}

namespace {

// A member of the value being decoded: moved out when the caller gave the
// value up (J is Json), copied when it keeps it (J is const Json).
template <typename J>
Json taken(J& member) {
  if constexpr (std::is_const_v<J>) {
    return member;
  } else {
    return std::move(member);
  }
}

template <typename J>
Message decodeFrom(J& v) {
  if (!v.is_object()) invalid("not an object");
  auto version = v.find("jsonrpc");
  if (version == v.end() || *version != "2.0") invalid("\"jsonrpc\" must be \"2.0\"");

  Message m;
  auto id = v.find("id");
  const bool hasId = id != v.end();
  if (hasId) m.id = *id;

  // Looked up first, so an object with a method is a request or notification even if it also
  // carries a result or error.
  if (auto method = v.find("method"); method != v.end()) {
    if (!method->is_string()) invalid("\"method\" must be a string");
    m.method = method->template get<std::string>();
    // An explicit null counts as no params, which matches toJson leaving null params out.
    if (auto params = v.find("params"); params != v.end() && !params->is_null()) {
      if (!params->is_object() && !params->is_array()) invalid("\"params\" must be an object or an array");
      m.params = taken<J>(*params);
    }
    if (!hasId) {
      m.kind = Message::Kind::Notification;
    } else {
      // The presence of the member decides, not its value: "id": null beside a method is refused,
      // not taken for a notification.
      if (!validId(m.id)) invalid("\"id\" must be a string or an integer");
      m.kind = Message::Kind::Request;
    }
    return m;
  }

  auto result = v.find("result");
  auto error = v.find("error");
  if (result != v.end() && error != v.end()) invalid("both \"result\" and \"error\"");
  if (result != v.end()) {
    if (!hasId || !validId(m.id)) invalid("\"id\" must be a string or an integer");
    m.kind = Message::Kind::Result;
    m.result = taken<J>(*result);
    return m;
  }
  if (error != v.end()) {
    // Looser than for a result: a peer that could not read the request's id has none to return, so
    // a missing or null id is accepted.
    if (hasId && !m.id.is_null() && !validId(m.id)) invalid("\"id\" must be a string or an integer");
    if (!error->is_object()) invalid("\"error\" must be an object");
    auto code = error->find("code");
    auto message = error->find("message");
    if (code == error->end() || !code->is_number_integer()) invalid("\"error.code\" must be an integer");
    if (message == error->end() || !message->is_string()) invalid("\"error.message\" must be a string");
    m.kind = Message::Kind::Error;
    m.error.code = code->template get<int>();
    m.error.message = message->template get<std::string>();
    if (auto data = error->find("data"); data != error->end()) m.error.data = taken<J>(*data);
    return m;
  }
  invalid("no \"method\", \"result\" or \"error\"");
}

// The raw text of params or result, kept beside their value.
void keepRaw(Message& m, std::string_view text) {
  if (m.kind == Message::Kind::Request || m.kind == Message::Kind::Notification) {
    if (!m.params.is_null()) {
      // When the member cannot be located the raw text stays empty, and encodeMessage falls back
      // to the parsed value.
      if (auto raw = base::rawMember(text, "params")) m.rawParams = std::string(*raw);
    }
  } else if (m.kind == Message::Kind::Result) {
    if (auto raw = base::rawMember(text, "result")) m.rawResult = std::string(*raw);
  }
}

}  // namespace

Message decodeMessage(const Json& v) { return decodeFrom(v); }
// Inside, v is a plain lvalue, so J deduces to Json and taken moves the large members out; the
// caller's value is left gutted.
Message decodeMessage(Json&& v) { return decodeFrom(v); }

Message decodeMessage(const Json& v, std::string_view text) {
  Message m = decodeFrom(v);
  keepRaw(m, text);
  return m;
}

Message decodeMessage(Json&& v, std::string_view text) {
  Message m = decodeFrom(v);
  keepRaw(m, text);
  return m;
}

Json parseMessageJSON(std::string_view text) {
  try {
    return base::parseJSON(text);
  } catch (const base::Error& e) {
    // Text nested too deeply may be well-formed JSON, so it is reported as an invalid request and
    // not as a parse error. The depth is measured only after parsing has failed.
    if (base::jsonDepth(text) > base::kMaxJSONDepth) throw ProtocolError(kInvalidRequest, std::string("invalid message: ") + e.what());
    throw ProtocolError(kParseError, std::string("parse error: ") + e.what());
  }
}

Parsed parseMessages(std::string_view text) {
  Json v = parseMessageJSON(text);
  Parsed out;
  if (!v.is_array()) {
    out.messages.push_back(decodeMessage(std::move(v), text));
    return out;
  }
  if (v.empty()) throw ProtocolError(kInvalidRequest, "invalid message: empty batch");
  out.batch = true;
  auto items = base::rawElements(text);
  for (std::size_t i = 0; i < v.size(); ++i) {
    Json& item = v[i];
    // Raw slices are paired with elements by index, which holds only if both counts agree;
    // otherwise the elements are decoded without raw text. One bad element throws and discards the
    // whole batch.
    out.messages.push_back(items && items->size() == v.size() ? decodeMessage(std::move(item), (*items)[i])
                                                              : decodeMessage(std::move(item)));
  }
  return out;
}

std::optional<Message> unreadableResponse(std::string_view text, const ProtocolError& why) {
  auto id = base::rawMember(text, "id");
  // Works on the text, since decoding has already failed. For {"jsonrpc":"1.0","id":7,"result":{}}
  // it yields an error answer for id 7, so the waiting call can fail at once. Text without a
  // result or error is no answer and gives nullopt.
  if (!id || (!base::rawMember(text, "result") && !base::rawMember(text, "error"))) return std::nullopt;
  Json value;
  try {
    value = base::parseJSON(*id);
  } catch (const base::Error&) {
    return std::nullopt;
  }
  if (!validId(value)) return std::nullopt;
  return Message::errorResponse(std::move(value), {why.code(), why.message(), nullptr});
}

// Feeding "ab" and then "c\nd" calls onLine with "abc" and keeps "d". A last line without a
// newline stays in the buffer and is not delivered.
void LineSplitter::feed(std::string_view data, const std::function<void(std::string_view)>& onLine) {
  while (!data.empty()) {
    auto nl = data.find('\n');
    if (nl == std::string_view::npos) {
      if (buf_.size() + data.size() > maxLine_) throw base::Error("message line longer than " + std::to_string(maxLine_) + " bytes");
      buf_.append(data);
      return;
    }
    std::string_view line;
    if (buf_.empty()) {
      line = data.substr(0, nl);
    } else {
      buf_.append(data.substr(0, nl));
      line = buf_;
    }
    if (line.size() > maxLine_) throw base::Error("message line longer than " + std::to_string(maxLine_) + " bytes");
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    bool blank = line.find_first_not_of(" \t") == std::string_view::npos;
    if (!blank) onLine(line);
    // Must follow onLine, because line may be a view into buf_; the callback has to copy what it
    // wants to keep.
    buf_.clear();
    data.remove_prefix(nl + 1);
  }
}

void SseParser::feed(std::string_view data, const std::function<void(const SseEvent&)>& onEvent) {
  // The carriage return already ended that line, so a leading newline left in place would read as
  // an empty line and dispatch the event too early.
  if (skipLF_ && !data.empty()) {
    if (data.front() == '\n') data.remove_prefix(1);
    skipLF_ = false;
  }
  while (!data.empty()) {
    auto end = data.find_first_of("\r\n");
    if (end == std::string_view::npos) {
      // Counts the data lines already gathered as well, so an event cannot outgrow the limit by
      // being spread over many lines.
      if (buf_.size() + data.size() + data_.size() > maxEvent_) {
        throw base::Error("server-sent event longer than " + std::to_string(maxEvent_) + " bytes");
      }
      buf_.append(data);
      return;
    }
    std::string_view l;
    if (buf_.empty()) {
      l = data.substr(0, end);
    } else {
      buf_.append(data.substr(0, end));
      l = buf_;
    }
    std::size_t skip = end + 1;
    if (data[end] == '\r') {
      if (end + 1 < data.size()) {
        if (data[end + 1] == '\n') ++skip;
      } else {
        skipLF_ = true;  // the "\n" of a "\r\n" may come in the next piece
      }
    }
    line(l, onEvent);
    buf_.clear();
    data.remove_prefix(skip);
  }
}

void SseParser::line(std::string_view l, const std::function<void(const SseEvent&)>& onEvent) {
  if (l.empty()) {
    // An empty line ends the event. The type and data start afresh, while lastId_ carries over to
    // later events, and an event with an id but no data still updates it without reaching onEvent.
    SseEvent ev{event_.empty() ? "message" : event_, std::move(data_), lastId_};
    event_.clear();
    data_.clear();
    bool dispatch = hasData_ && !ev.data.empty();
    hasData_ = false;
    if (dispatch) onEvent(ev);
    return;
  }
  if (l.front() == ':') return;
  std::string_view field = l, value;
  if (auto colon = l.find(':'); colon != std::string_view::npos) {
    field = l.substr(0, colon);
    value = l.substr(colon + 1);
    // Only one space is dropped: "data:  x" gives " x".
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    if (data_.size() + value.size() > maxEvent_) {
      throw base::Error("server-sent event longer than " + std::to_string(maxEvent_) + " bytes");
    }
    // hasData_, not the length of data_, tells whether a line came before: an empty "data:"
    // followed by "data: x" must give "\nx".
    if (hasData_) data_ += '\n';
    data_.append(value);
    hasData_ = true;
  } else if (field == "event") {
    event_ = std::string(value);
  } else if (field == "id") {
    // An id containing a NUL is ignored and the previous one kept; an empty id clears it, which
    // leaves HttpTransport::exchange nothing to resume from.
    if (value.find('\0') == std::string_view::npos) lastId_ = std::string(value);
  }
}

}  // namespace kelvo::mcp
