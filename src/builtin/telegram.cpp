/*
 * Lets an agent act through a Telegram bot: read its profile, fetch new messages and send text.
 * Call decodes the arguments once for all tools, then sends each request through api, which
 * resolves the token, posts the form and unwraps the Bot API envelope. The reply comes back both
 * parsed and as raw text, so a tool can either work on the values or pass the received JSON on
 * unchanged. The read position, offset_, is shared between calls and guarded by mu_.
 */
#include "builtin/telegram.h"

#include <limits>

#include "base/error.h"
#include "base/strings.h"
#include "base/time.h"
#include "builtin/text.h"

namespace kelvo::builtin {

namespace {

using base::Error;
using base::Json;
using base::OJson;
using namespace std::chrono_literals;

constexpr const char* kDefaultSecret = "telegram/bot";
constexpr const char* kDefaultBaseURL = "https://api.telegram.org";
// 8 * 1048576 = 8388608 bytes, the most of a reply that api keeps in memory.
constexpr std::size_t kMaxBody = 8 << 20;

// The arguments of every tool in one record, as the agent may send any of
// them.
struct Args {
  // Zero stands for "not given" in the integer fields: Call turns a limit of 0 into 50, refuses a
  // chatID of 0 and leaves a replyTo of 0 out of the request.
  std::int64_t limit = 0;
  std::optional<bool> markRead;  // absent differs from false
  std::int64_t chatID = 0;
  std::string text;
  std::int64_t replyTo = 0;
};

// An absent or null member leaves out at its default; want only changes the wording of the error.
void decodeInt64(const Json& obj, const char* key, std::int64_t& out, const char* want = "int64") {
  const Json* v = base::presentMember(obj, key);
  if (v == nullptr) return;
  // Unsigned values are compared before the conversion because a large one would wrap to a
  // negative number: 9223372036854775807 is accepted, 9223372036854775808 is refused.
  if (!v->is_number_integer() ||
      (v->is_number_unsigned() && v->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))) {
    base::wrongJSONType(key, *v, want);
  }
  out = v->get<std::int64_t>();
}

// An object member decoded onto a record; false when absent or null.
const Json* objectMember(const Json& obj, const char* key, const char* want) {
  const Json* v = base::presentMember(obj, key);
  if (v != nullptr && !v->is_object()) base::wrongJSONType(key, *v, want);
  return v;
}

// Null arguments give the defaults, so a tool without input can be called with nothing. Otherwise
// the listed members are type-checked whichever tool was named: a "limit" holding text fails even
// for get_me.
Args decodeArgs(const Json& j) {
  Args a;
  if (j.is_null()) return a;
  if (!j.is_object()) throw Error("json: cannot unmarshal " + base::jsonTypeName(j) + " into the tool's arguments");
  decodeInt64(j, "limit", a.limit, "int");
  if (const Json* v = base::presentMember(j, "mark_read")) {
    if (!v->is_boolean()) base::wrongJSONType("mark_read", *v, "bool");
    a.markRead = v->get<bool>();
  }
  decodeInt64(j, "chat_id", a.chatID);
  base::decodeMember(j, "text", a.text);
  decodeInt64(j, "reply_to_message_id", a.replyTo);
  return a;
}

// The parts of a Bot API Update we show.
struct User {
  std::string firstName, lastName, username;
};
struct Message {
  std::int64_t messageID = 0, date = 0, chatID = 0;
  std::string text, caption, chatType, chatTitle;
  std::optional<User> from;
};
struct Update {
  std::int64_t updateID = 0;
  std::optional<Message> message;
};

// One value of the wrong type fails the whole list. Call moves offset_ only after this returns, so
// such a failure marks nothing as read.
std::vector<Update> decodeUpdates(const Json& result) {
  std::vector<Update> out;
  if (result.is_null()) return out;
  if (!result.is_array()) throw Error("json: cannot unmarshal " + base::jsonTypeName(result) + " into the updates");
  for (const Json& item : result) {
    Update u;
    if (!item.is_null()) {
      if (!item.is_object()) throw Error("json: cannot unmarshal " + base::jsonTypeName(item) + " into an update");
      decodeInt64(item, "update_id", u.updateID);
      // An update without a message still goes into the list, since its ID counts towards the read
      // position.
      if (const Json* m = objectMember(item, "message", "message")) {
        Message msg;
        decodeInt64(*m, "message_id", msg.messageID);
        decodeInt64(*m, "date", msg.date);
        base::decodeMember(*m, "text", msg.text);
        base::decodeMember(*m, "caption", msg.caption);
        if (const Json* c = objectMember(*m, "chat", "chat")) {
          decodeInt64(*c, "id", msg.chatID);
          base::decodeMember(*c, "type", msg.chatType);
          base::decodeMember(*c, "title", msg.chatTitle);
          // Not shown, but a value of the wrong type is still bad input.
          std::string username;
          base::decodeMember(*c, "username", username);
        }
        if (const Json* f = objectMember(*m, "from", "user")) {
          User user;
          std::int64_t id = 0;
          decodeInt64(*f, "id", id);
          base::decodeMember(*f, "first_name", user.firstName);
          base::decodeMember(*f, "last_name", user.lastName);
          base::decodeMember(*f, "username", user.username);
          msg.from = user;
        }
        u.message = std::move(msg);
      }
    }
    out.push_back(std::move(u));
  }
  return out;
}

// Trimming removes the gap when one of the two names is empty: first name "Ada" and username
// "ada1" give "Ada (@ada1)".
std::string senderName(const User& u) {
  std::string name(base::trimSpace(u.firstName + " " + u.lastName));
  if (!u.username.empty()) name += " (@" + u.username + ")";
  return name;
}

OJson messageRecord(std::int64_t updateID, const Message& m) {
  OJson o = OJson::object();
  o["update_id"] = updateID;
  o["chat_id"] = m.chatID;
  o["chat_type"] = m.chatType;
  if (!m.chatTitle.empty()) o["chat_title"] = m.chatTitle;
  o["message_id"] = m.messageID;
  if (m.from) {
    std::string from = senderName(*m.from);
    if (!from.empty()) o["from"] = from;
  }
  o["date"] = base::formatRFC3339(base::Time::fromUnix(m.date));
  // Media messages carry their words in the caption, so it stands in when there is no text.
  o["text"] = m.text.empty() ? m.caption : m.text;
  return o;
}

// Names and values are both escaped, so a '&' or '=' in a message cannot split the form: chat_id 7
// with text "a&b" becomes chat_id=7&text=a%26b.
std::string formEncode(const std::map<std::string, std::string>& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    out += net::escapeQuery(k) + "=" + net::escapeQuery(v);
  }
  return out;
}

// Expects i on the opening quote and returns the index just past the closing one, or the end of
// the text if there is none. A backslash skips the character after it, so an escaped quote does
// not end the string.
std::size_t skipString(std::string_view s, std::size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') ++i;
    else if (s[i] == '"') return i + 1;
  }
  return s.size();
}

std::size_t skipSpace(std::string_view s, std::size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

// Returns the index just past the value that starts at i. Braces and brackets share one depth
// counter, which is enough because api has parsed the text before it gets here. For
// [1,{"a":2}],"b" the depth runs 1, 2, 1, 0 and the result is the index of the comma after the
// array.
std::size_t skipValue(std::string_view s, std::size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return skipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        // Strings are jumped over whole, so a bracket inside one, as in {"a":"}"}, does not change
        // the depth.
        i = skipString(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' && s[i] != '\t' && s[i] != '\n' &&
         s[i] != '\r') {
    ++i;
  }
  return i;
}

// The text of a top-level member of a valid JSON object, exactly as
// received, so numbers and key order reach the agent untouched. Keys match
// as the decoder matches them (the last one wins); "null" when absent.
std::string rawMember(std::string_view text, std::string_view key) {
  std::string_view found = "null";
  std::size_t i = skipSpace(text, 0);
  if (i >= text.size() || text[i] != '{') return std::string(found);
  ++i;
  while (true) {
    i = skipSpace(text, i);
    if (i >= text.size() || text[i] != '"') break;
    std::size_t keyEnd = skipString(text, i);
    Json name = base::parseJSON(text.substr(i, keyEnd - i));
    i = skipSpace(text, keyEnd);
    if (i >= text.size() || text[i] != ':') break;
    i = skipSpace(text, i + 1);
    std::size_t valueEnd = skipValue(text, i);
    if (base::equalFoldASCII(name.get_ref<const std::string&>(), key)) found = text.substr(i, valueEnd - i);
    i = skipSpace(text, valueEnd);
    if (i >= text.size() || text[i] != ',') break;
    ++i;
  }
  return std::string(found);
}

Json objectSchema(Json properties) { return Json{{"type", "object"}, {"properties", std::move(properties)}}; }

}  // namespace

std::vector<mcp::Tool> Telegram::Tools() const {
  const Json readOnly = {{"readOnlyHint", true}};
  Json updates = objectSchema({
      {"limit", {{"type", "integer"}, {"description", "1-100, default 50"}}},
      {"mark_read", {{"type", "boolean"}, {"description", "Default true"}}},
  });
  Json send = objectSchema({
      {"chat_id", {{"type", "integer"}}},
      {"text", {{"type", "string"}, {"description", "Message text, up to 4096 characters"}}},
      {"reply_to_message_id", {{"type", "integer"}}},
  });
  send["required"] = Json::array({"chat_id", "text"});
  return {
      makeTool("get_me", "The bot's own profile. Read-only.", objectSchema(Json::object()), readOnly),
      makeTool("get_updates",
           "New messages sent to the bot since the last call. Each call marks the returned messages as read unless "
           "mark_read is false.",
           std::move(updates), readOnly),
      makeTool("send_message", "Send a text message to a chat as the bot.", std::move(send), nullptr),
  };
}

// Throws unless the envelope says ok, so callers deal with successful results only.
Telegram::Reply Telegram::api(const base::Context& ctx, const std::string& method,
                              const std::map<std::string, std::string>& params) {
  const std::string secret = SecretName.empty() ? kDefaultSecret : SecretName;
  std::string token;
  try {
    token = Store.Resolve("ref:" + secret);
  } catch (const std::exception&) {
    token.clear();
  }
  // A secret that does not resolve and one that is empty end in the same message, which names the
  // secret to add.
  if (token.empty()) throw Error("add the bot token to Kelvorin as secret " + base::quote(secret));

  net::ClientRequest req;
  req.method = "POST";
  req.url = (BaseURL.empty() ? std::string(kDefaultBaseURL) : BaseURL) + "/bot" + token + "/" + method;
  req.headers.set("Content-Type", "application/x-www-form-urlencoded");
  req.body = formEncode(params);

  std::string body;
  int status = 0;
  try {
    const net::HttpClient fallback(30s);
    const net::HttpClient& client = Client ? *Client : fallback;
    auto resp = client.stream(req, ctx, {}, [&](std::string_view piece) {
      // The append is cut to the room left, so body never passes kMaxBody and the subtraction
      // cannot wrap. With 8388600 bytes held, a piece of 100 adds 8 and the callback returns
      // false. JSON cut off this way fails to parse below and is reported by its HTTP status.
      body.append(piece.substr(0, kMaxBody - body.size()));
      return body.size() < kMaxBody;
    });
    status = resp.status;
  } catch (const std::exception& e) {
    // The client's message holds the URL, and with it the token.
    throw Error("telegram " + method + ": request failed", base::kindOf(e));
  }

  Json envelope;
  bool ok = false;
  std::string description;
  try {
    envelope = base::parseJSON(body);
    if (!envelope.is_object() && !envelope.is_null()) throw Error("not an object");
    base::decodeMember(envelope, "ok", ok);
    base::decodeMember(envelope, "description", description);
  } catch (const std::exception&) {
    // Covers replies that are not the expected JSON, such as a gateway's HTML page, where the
    // status code is the only useful thing to report.
    throw Error("telegram " + method + ": HTTP " + std::to_string(status));
  }
  // The ok member decides, not the HTTP status. It starts out false, so an envelope without it
  // counts as a failure.
  if (!ok) throw Error("telegram " + method + ": " + description);

  Reply r;
  if (const Json* v = base::findMember(envelope, "result")) r.value = *v;
  r.raw = rawMember(body, "result");
  return r;
}

mcp::Json Telegram::Call(const base::Context& ctx, const vault::Agent& /*agent*/, const std::string& tool,
                         const mcp::Json& arguments) {
  const Args args = decodeArgs(arguments);

  if (tool == "get_me") return mcp::textResult(api(ctx, "getMe", {}).raw);

  if (tool == "get_updates") {
    // Out-of-range limits fall back to 50 instead of being clamped: 0 and 101 both give 50, while
    // 100 stays 100.
    const std::int64_t limit = args.limit < 1 || args.limit > 100 ? 50 : args.limit;
    std::int64_t offset = 0;
    {
      // The lock covers only the copy, so a slow request does not hold up other callers.
      std::lock_guard lock(mu_);
      offset = offset_;
    }
    std::map<std::string, std::string> params = {
        {"limit", std::to_string(limit)},
        {"timeout", "0"},
        {"allowed_updates", "[\"message\"]"},
    };
    // Sending an offset makes Telegram drop the updates below it, so messages are confirmed there
    // by the next call, not by the one that returned them.
    if (offset > 0) params["offset"] = std::to_string(offset);
    const auto updates = decodeUpdates(api(ctx, "getUpdates", params).value);

    OJson messages = OJson::array();
    std::int64_t last = 0;
    for (const auto& u : updates) {
      // Taken from every update, with or without a message, as otherwise one that shows nothing
      // would be fetched again.
      last = u.updateID;
      if (u.message) messages.push_back(messageRecord(u.updateID, *u.message));
    }
    if (last > 0 && args.markRead.value_or(true)) {
      std::lock_guard lock(mu_);
      // Another call may have moved offset_ during the request, so it only ever grows: last 41
      // sets it to 42, but a value of 50 already there stays.
      if (offset_ < last + 1) offset_ = last + 1;
    }
    OJson out = OJson::object();
    // Read before the move on the next line empties messages.
    out["count"] = messages.size();
    out["messages"] = std::move(messages);
    return jsonResult(out);
  }

  if (tool == "send_message") {
    // Text of only whitespace is refused, but accepted text is sent untrimmed. Negative chat IDs
    // pass, as Telegram uses them for groups.
    if (args.chatID == 0 || base::trimSpace(args.text).empty()) throw Error("chat_id and text are required");
    std::map<std::string, std::string> params = {
        {"chat_id", std::to_string(args.chatID)},
        {"text", args.text},
    };
    if (args.replyTo != 0) params["reply_to_message_id"] = std::to_string(args.replyTo);
    const Json result = api(ctx, "sendMessage", params).value;
    std::int64_t id = 0;
    // The message has been sent by now, so an unreadable ID must not turn into an error, which
    // could lead the agent to send it again. The reply then says message_id 0.
    try {
      if (result.is_object()) decodeInt64(result, "message_id", id);
    } catch (const std::exception&) {
      id = 0;
    }
    return mcp::textResult("Sent, message_id " + std::to_string(id));
  }

  throw Error("unknown tool " + base::quote(tool));
}

}  // namespace kelvo::builtin
