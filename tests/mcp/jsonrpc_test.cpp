/*
 * Checks the JSON-RPC layer from both sides: text is decoded to a Message, and a Message is
 * encoded to one exact line of text. The tables of good and bad input feed decodeMessage and
 * parseMessages, and refusals are told apart by the code and text of the ProtocolError. Later
 * tests cover the framing beneath the messages, where LineSplitter and SseParser keep state
 * between feeds, so input may be cut anywhere. The last two tests cover tool definitions, protocol
 * versions and tool results from the types header.
 */
#include "mcp/jsonrpc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mcp/types.h"

namespace kelvo::mcp {
namespace {

// One accepted message and what it decodes to. The method is "" for results and errors, which
// carry none.
struct DecodeCase {
  const char* text;
  Message::Kind kind;
  const char* id;  // the id as JSON text
  const char* method;
};

TEST(JsonRpc, DecodesEveryKind) {
  const DecodeCase cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", Message::Kind::Request, "1", "tools/list"},
      {R"({"jsonrpc":"2.0","id":"a-7","method":"ping","params":{}})", Message::Kind::Request, "\"a-7\"", "ping"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", Message::Kind::Notification, "null",
       "notifications/initialized"},
      {R"({"jsonrpc":"2.0","id":3,"result":{"tools":[]}})", Message::Kind::Result, "3", ""},
      {R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"nope"}})", Message::Kind::Error, "4", ""},
      // An error for a request whose id could not be read.
      {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"bad"}})", Message::Kind::Error, "null", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Message m = decodeMessage(base::parseJSON(c.text));
    EXPECT_EQ(m.kind, c.kind);
    // Comparing the id as JSON text checks its type as well as its value: the number gives 1,
    // while the string keeps its quotes as "a-7". A missing id and a null id both read as null.
    EXPECT_EQ(base::encodeJSON(m.id), c.id);
    EXPECT_EQ(m.method, c.method);
  }
}

// Each text breaks one rule, and the refusal must name that rule. A null id is refused for a
// request here, though the test above accepts it on an error.
TEST(JsonRpc, RefusesWhatIsNotAMessage) {
  const std::pair<const char*, const char*> cases[] = {
      {R"([1])", "not an object"},
      {R"({"id":1,"method":"ping"})", "\"jsonrpc\" must be \"2.0\""},
      {R"({"jsonrpc":"1.0","id":1,"method":"ping"})", "\"jsonrpc\" must be \"2.0\""},
      {R"({"jsonrpc":"2.0","id":1,"method":7})", "\"method\" must be a string"},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", "\"id\" must be a string or an integer"},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", "\"id\" must be a string or an integer"},
      {R"({"jsonrpc":"2.0","id":{},"result":{}})", "\"id\" must be a string or an integer"},
      {R"({"jsonrpc":"2.0","result":{}})", "\"id\" must be a string or an integer"},
      {R"({"jsonrpc":"2.0","id":1,"method":"x","params":"text"})", "\"params\" must be an object or an array"},
      {R"({"jsonrpc":"2.0","id":1,"result":{},"error":{"code":1,"message":"m"}})", "both \"result\" and \"error\""},
      {R"({"jsonrpc":"2.0","id":1,"error":{"message":"m"}})", "\"error.code\" must be an integer"},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":1}})", "\"error.message\" must be a string"},
      {R"({"jsonrpc":"2.0","id":1})", "no \"method\", \"result\" or \"error\""},
  };
  for (const auto& [text, why] : cases) {
    SCOPED_TRACE(text);
    try {
      decodeMessage(base::parseJSON(text));
      // ADD_FAILURE records the failure without leaving the test, so the remaining cases still
      // run.
      ADD_FAILURE() << "accepted";
    } catch (const ProtocolError& e) {
      EXPECT_EQ(e.code(), kInvalidRequest);
      // The table holds just the reason; the common prefix is added here, and the whole message
      // has to match.
      EXPECT_EQ(e.message(), std::string("invalid message: ") + why);
    }
  }
}

// The expected texts are exact, down to member order: members come out sorted by name, so "id"
// precedes "jsonrpc" however the message was built. Absent params are left out, as in the ping
// case.
TEST(JsonRpc, EncodesTheWireForm) {
  const std::pair<Message, const char*> cases[] = {
      {Message::request(1, "tools/call", {{"name", "echo"}}),
       R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"name":"echo"}})"},
      {Message::request("x", "ping"), R"({"id":"x","jsonrpc":"2.0","method":"ping"})"},
      {Message::notification("notifications/initialized"), R"({"jsonrpc":"2.0","method":"notifications/initialized"})"},
      // A result is never left out, even when the caller had none.
      {Message::response(2, nullptr), R"({"id":2,"jsonrpc":"2.0","result":{}})"},
      {Message::errorResponse(nullptr, {kParseError, "parse error", nullptr}),
       R"({"error":{"code":-32700,"message":"parse error"},"id":null,"jsonrpc":"2.0"})"},
      {Message::errorResponse(5, {kInvalidParams, "bad", {{"field", "name"}}}),
       R"({"error":{"code":-32602,"data":{"field":"name"},"message":"bad"},"id":5,"jsonrpc":"2.0"})"},
      // Line breaks inside values are escaped, so one message is one line.
      {Message::response(3, {{"text", "a\nb"}}), R"({"id":3,"jsonrpc":"2.0","result":{"text":"a\nb"}})"},
  };
  for (const auto& [m, want] : cases) {
    std::string wire = encodeMessage(m);
    EXPECT_EQ(wire, want);
    Message back = decodeMessage(base::parseJSON(wire));
    EXPECT_EQ(back.kind, m.kind);
    // Encoding the decoded message again and comparing texts covers id, params, result and error
    // at once, without comparing Message fields one by one.
    EXPECT_EQ(encodeMessage(back), wire);
  }
}

TEST(JsonRpc, ParsesSingleMessagesAndBatches) {
  Parsed one = parseMessages(R"({"jsonrpc":"2.0","method":"a"})");
  EXPECT_FALSE(one.batch);
  ASSERT_EQ(one.messages.size(), 1u);

  Parsed two = parseMessages(R"([{"jsonrpc":"2.0","method":"a"},{"jsonrpc":"2.0","id":1,"result":{}}])");
  EXPECT_TRUE(two.batch);
  // ASSERT ends the test here on a wrong count, so messages[1] below is never read out of range.
  ASSERT_EQ(two.messages.size(), 2u);
  EXPECT_EQ(two.messages[1].kind, Message::Kind::Result);

  // Text that is not JSON gives kParseError, while sound JSON that is no message gives
  // kInvalidRequest. In the last case the first item is valid, yet the 3 after it makes the whole
  // parse throw.
  const std::pair<const char*, int> bad[] = {
      {"{not json", kParseError},
      {"", kParseError},
      {"[]", kInvalidRequest},
      {R"([{"jsonrpc":"2.0","method":"a"}, 3])", kInvalidRequest},
  };
  for (const auto& [text, code] : bad) {
    SCOPED_TRACE(text);
    try {
      parseMessages(text);
      ADD_FAILURE() << "accepted";
    } catch (const ProtocolError& e) {
      EXPECT_EQ(e.code(), code);
    }
  }
}

TEST(JsonRpc, ParamsAndResultsPassThroughAsWritten) {
  // These values change if they are parsed and written again: the integers do not fit in 64 bits
  // (18446744073709551617 is 2^64 + 1), 1.10 would lose its zero, and "z" before "a" would be
  // sorted. Equality below therefore shows that the text itself was kept.
  const std::string params = R"({"name":"t","arguments":{"z":123456789012345678901234567890,"a":1.10}})";
  const std::string result = R"({"content":[],"n":18446744073709551617})";
  Parsed p = parseMessages(R"([{"jsonrpc":"2.0","id":1,"method":"tools/call","params":)" + params +
                           R"(},{"jsonrpc":"2.0","id":2,"result":)" + result + "}]");
  ASSERT_EQ(p.messages.size(), 2u);
  EXPECT_EQ(p.messages[0].rawParams, params);
  EXPECT_EQ(p.messages[1].rawResult, result);
  // Written again, the raw texts go out as they came in.
  EXPECT_EQ(encodeMessage(p.messages[0]), R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":)" + params + "}");
  EXPECT_EQ(encodeMessage(p.messages[1]), R"({"id":2,"jsonrpc":"2.0","result":)" + result + "}");
}

TEST(JsonRpc, AnUnreadableAnswerWithAnIdBecomesAnErrorForIt) {
  // A thousand nested arrays go well past the limit of 256 levels named in the expected message.
  const std::string deep = std::string(1000, '[') + std::string(1000, ']');
  const std::string line = R"({"jsonrpc":"2.0","id":"q7","result":)" + deep + "}";
  try {
    parseMessages(line);
    FAIL();
  } catch (const ProtocolError& e) {
    EXPECT_EQ(e.code(), kInvalidRequest);
    // The line failed to parse, yet its id is still recovered from the text. The error built from
    // it carries the parse failure's message, so it can be matched to the call with id "q7".
    auto m = unreadableResponse(line, e);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->kind, Message::Kind::Error);
    EXPECT_EQ(m->id, "q7");
    EXPECT_EQ(m->error.message, "invalid message: JSON nested deeper than 256 levels");
    // Stray text, and requests, stay unanswered.
    EXPECT_FALSE(unreadableResponse("not json", e));
    // This line is just as deep and has a readable id, but its "method" makes it a request, so
    // there is no call of ours to fail.
    EXPECT_FALSE(unreadableResponse(R"({"jsonrpc":"2.0","id":3,"method":"x","params":)" + deep + "}", e));
  }
}

TEST(JsonRpc, SplitsLinesAcrossPieces) {
  // The pieces cut lines at arbitrary places. The splitter joins "{\"a\":" with "1}", drops the CR
  // before a LF, skips the empty line and the one of two spaces, and holds back {"d" because no
  // line end has followed it.
  LineSplitter split;
  std::vector<std::string> lines;
  // A string_view does not own its bytes, so each line is copied into a string before the callback
  // returns.
  auto collect = [&](std::string_view l) { lines.emplace_back(l); };
  for (std::string_view piece : {"{\"a\":", "1}\n{\"b\"", ":2}\r\n\n  \n{\"c\":3}\n{\"d\""}) split.feed(piece, collect);
  EXPECT_EQ(lines, (std::vector<std::string>{"{\"a\":1}", "{\"b\":2}", "{\"c\":3}"}));

  // Ten bytes without a line end exceed the limit of 8, so feed throws instead of buffering
  // further.
  LineSplitter small(8);
  EXPECT_THROW(small.feed("0123456789", collect), base::Error);
}

TEST(JsonRpc, ParsesServerSentEvents) {
  struct Case {
    // Fed in order to one parser, so a case can cut an event at any byte.
    std::vector<std::string> pieces;
    std::vector<std::string> data;  // each dispatched event as "event|id|data"
  };
  const Case cases[] = {
      {{"event: message\ndata: {\"a\":1}\n\n"}, {"message||{\"a\":1}"}},
      // No event name means "message"; no space after the colon is fine.
      {{"data:x\n\n"}, {"message||x"}},
      // Data lines join with "\n"; comments and retry are skipped.
      {{": keep-alive\nretry: 100\ndata: a\ndata: b\n\n"}, {"message||a\nb"}},
      // Ids carry over to later events.
      {{"id: 7\ndata: a\n\ndata: b\n\n"}, {"message|7|a", "message|7|b"}},
      // A priming event has an id but no data: not dispatched, id kept.
      {{"id: 9\ndata: \n\n", "data: z\n\n"}, {"message|9|z"}},
      // CRLF and lone CR line ends, split anywhere, even between CR and LF.
      {{"data: a\r", "\n\r", "\ndata: b\r\r"}, {"message||a", "message||b"}},
      {{"da", "ta: {\"x\"", ":1}", "\n", "\n"}, {"message||{\"x\":1}"}},
      // An unfinished event is not dispatched.
      {{"data: never\n"}, {}},
      {{"event: ping\ndata: p\n\n"}, {"ping||p"}},
  };
  for (const auto& c : cases) {
    // A new parser for each case, since the last id carries over and would show up in the next
    // case's events.
    SseParser p;
    std::vector<std::string> got;
    for (const auto& piece : c.pieces) {
      p.feed(piece, [&](const SseEvent& ev) { got.push_back(ev.event + "|" + ev.id + "|" + ev.data); });
    }
    EXPECT_EQ(got, c.data) << c.pieces.front();
  }

  // The data line is 26 characters long against a limit of 16. No blank line has ended the event
  // yet, so the limit applies while it is still being gathered.
  SseParser small(16);
  EXPECT_THROW(small.feed("data: 0123456789abcdefghij\n", [](const SseEvent&) {}), base::Error);
}

TEST(McpTypes, ToolDefinitionsRoundTripUnknownMembers) {
  Json def = base::parseJSON(R"({"name":"read","title":"Read","description":"Reads",
    "inputSchema":{"type":"object","properties":{"p":{"type":"string"}}},
    "annotations":{"readOnlyHint":true},"outputSchema":{"type":"object"},"_meta":{"k":1}})");
  Tool t = Tool::fromJson(def);
  EXPECT_EQ(t.name, "read");
  EXPECT_EQ(t.description, "Reads");
  EXPECT_EQ(t.hint("readOnlyHint"), true);
  // A hint that is not given is nullopt, which callers can tell apart from an explicit false.
  EXPECT_EQ(t.hint("destructiveHint"), std::nullopt);
  // The title, outputSchema and _meta members have to survive as well, so a definition can be
  // passed on without loss.
  EXPECT_EQ(t.toJson(), def);

  Tool bare = Tool::fromJson(base::parseJSON(R"({"name":"x"})"));
  // A tool that came without an input schema is written with the minimal {"type":"object"}. A
  // missing name has no such default and throws.
  EXPECT_EQ(base::encodeJSON(bare.toJson()), R"({"inputSchema":{"type":"object"},"name":"x"})");
  EXPECT_THROW(Tool::fromJson(base::parseJSON(R"({"description":"no name"})")), base::Error);
}

TEST(McpTypes, VersionsAndResults) {
  for (const char* v : {"2025-06-18", "2025-03-26", "2024-11-05"}) EXPECT_TRUE(supportsVersion(v)) << v;
  // Support goes by listed version and not by date order: 2025-11-25 is later than every accepted
  // version and is still refused.
  for (const char* v : {"2024-10-07", "2025-11-25", ""}) EXPECT_FALSE(supportsVersion(v)) << v;
  EXPECT_EQ(kSupportedVersions.front(), kLatestVersion);

  EXPECT_EQ(base::encodeJSON(textResult("boom", true)), R"({"content":[{"text":"boom","type":"text"}],"isError":true})");
  EXPECT_TRUE(isErrorResult(textResult("boom", true)));
  EXPECT_FALSE(isErrorResult(textResult("fine")));
  // A string in "isError" does not count as true, so this result is not taken for a failure.
  EXPECT_FALSE(isErrorResult(base::parseJSON(R"({"isError":"yes"})")));
}

}  // namespace
}  // namespace kelvo::mcp
