// The stateless MCP endpoint: direct requests for every refusal, our own
// client over a real socket, and the official SDK's client.
#include "mcp/server.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/process.h"
#include "mcp/client.h"
#include "mcp/http_transport.h"
#include "testutil/peers.h"
#include "testutil/recorder.h"
#include "testutil/testutil.h"

namespace kelvo::mcp {
namespace {

using namespace std::chrono_literals;

using RecordingWriter = testutil::Recorder;

// Every tool gets the same schema with numbers "a" and "b", even those that ignore them. The
// server does not hold calls to it: "args" below runs with no arguments at all.
Tool tool(const std::string& name, const std::string& description) {
  Tool t;
  t.name = name;
  t.description = description;
  t.inputSchema = {{"type", "object"}, {"properties", {{"a", {{"type", "number"}}}, {"b", {{"type", "number"}}}}}};
  return t;
}

// The server every test talks to: add, fail (throws) and args (shows what
// the handler was given).
std::shared_ptr<Server> calculator() {
  auto s = std::make_shared<Server>(Implementation{"kelvo-test", "0.2.0", "Kelvo Test"}, "Use add.");
  // at() throws when "a" or "b" is missing, where operator[] on a const Json would be undefined.
  // The sum is computed as a double, and 2 + 3 is still expected as the text 5.
  s->addTool(tool("add", "Adds"), [](const Json& args, const base::Context&) {
    return textResult(base::encodeJSON(Json(args.at("a").get<double>() + args.at("b").get<double>())));
  });
  // The return type has to be spelled out: the body only throws, so it would be deduced as void
  // and not fit a handler returning Json.
  s->addTool(tool("fail", "Fails"), [](const Json&, const base::Context&) -> Json {
    throw base::Error("the disk is full");
  });
  s->addTool(tool("args", "Shows its arguments"),
             [](const Json& args, const base::Context&) { return textResult(base::encodeJSON(args)); });
  return s;
}

// One HTTP request, with defaults that make a valid POST, so a case states just what it changes.
// Cases fill it by position, as in {body, "text/plain"}, so reordering the fields would silently
// change their meaning. An empty header field means the header is not sent.
struct Exchange {
  std::string body;
  std::string contentType = "application/json";
  std::string accept = "application/json, text/event-stream";
  std::string version = "";  // MCP-Protocol-Version
  std::string method = "POST";
};

// What came back, plus how often the factory ran. That count shows whether a request was refused
// before any server was made for it.
struct Answer {
  int status = 0;
  std::string contentType;
  std::string body;
  int factoryCalls = 0;
  net::Headers headers;
};

// Runs one request through the handler in memory, with no socket. Without a factory of its own, a
// test gets a new calculator for each factory call.
Answer serve(const Exchange& ex, std::function<std::shared_ptr<Server>(net::Request&)> factory = nullptr) {
  Answer a;
  if (!factory) factory = [](net::Request&) { return calculator(); };
  // The wrapper counts calls in the local answer by reference, which holds because the handler
  // runs and is dropped before this function returns.
  auto handler = statelessHandler([&](net::Request& r) {
    a.factoryCalls++;
    return factory(r);
  });
  net::Request req;
  req.method = ex.method;
  req.path = req.target = "/mcp";
  req.body = ex.body;
  // Setting an empty value would send an empty header; skipping it tests a missing one.
  if (!ex.contentType.empty()) req.headers.set("Content-Type", ex.contentType);
  if (!ex.accept.empty()) req.headers.set("Accept", ex.accept);
  if (!ex.version.empty()) req.headers.set("MCP-Protocol-Version", ex.version);
  RecordingWriter w;
  handler(w, req);
  a.status = w.status();
  a.contentType = w.headers.get("Content-Type");
  a.body = w.body;
  a.headers = w.headers;
  return a;
}

// Builds a request with id 7 by pasting the params in as raw text, so tests can send params that
// no encoder would write, such as 80000 nested arrays. With empty params the member is left out:
// call("ping", "") gives {"jsonrpc":"2.0","id":7,"method":"ping"}. Nothing is escaped, so the
// arguments must already be fit for JSON.
std::string call(const std::string& method, const std::string& params) {
  return R"({"jsonrpc":"2.0","id":7,"method":")" + method + "\"" + (params.empty() ? "" : ",\"params\":" + params) + "}";
}

// Covers requests that reach a server, including those it answers with an error. An unsupported
// protocol version in initialize is no error either: the reply offers 2025-06-18 instead.
TEST(StatelessServer, AnswersRequests) {
  struct Case {
    const char* name;
    std::string body;
    std::string want;  // the whole reply body
  };
  const Case cases[] = {
      {"initialize with a version we speak", call("initialize", R"({"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"c","version":"1"}})"),
       R"({"id":7,"jsonrpc":"2.0","result":{"capabilities":{"tools":{"listChanged":false}},"instructions":"Use add.","protocolVersion":"2025-03-26","serverInfo":{"name":"kelvo-test","title":"Kelvo Test","version":"0.2.0"}}})"},
      {"initialize with a version we do not", call("initialize", R"({"protocolVersion":"2099-01-01"})"),
       R"({"id":7,"jsonrpc":"2.0","result":{"capabilities":{"tools":{"listChanged":false}},"instructions":"Use add.","protocolVersion":"2025-06-18","serverInfo":{"name":"kelvo-test","title":"Kelvo Test","version":"0.2.0"}}})"},
      {"ping", call("ping", ""), R"({"id":7,"jsonrpc":"2.0","result":{}})"},
      {"call", call("tools/call", R"({"name":"add","arguments":{"a":2,"b":3}})"),
       R"({"id":7,"jsonrpc":"2.0","result":{"content":[{"text":"5","type":"text"}]}})"},
      {"string id", R"({"jsonrpc":"2.0","id":"abc","method":"ping"})", R"({"id":"abc","jsonrpc":"2.0","result":{}})"},
      // A handler's failure is the tool's result, not a protocol error.
      {"tool fails", call("tools/call", R"({"name":"fail"})"),
       R"({"id":7,"jsonrpc":"2.0","result":{"content":[{"text":"the disk is full","type":"text"}],"isError":true}})"},
      // Arguments reach the handler as sent; none sent is null.
      {"no arguments", call("tools/call", R"({"name":"args"})"),
       R"({"id":7,"jsonrpc":"2.0","result":{"content":[{"text":"null","type":"text"}]}})"},
      {"empty arguments", call("tools/call", R"({"name":"args","arguments":{}})"),
       R"({"id":7,"jsonrpc":"2.0","result":{"content":[{"text":"{}","type":"text"}]}})"},
      {"unknown tool", call("tools/call", R"({"name":"nope"})"),
       R"({"error":{"code":-32602,"message":"unknown tool \"nope\""},"id":7,"jsonrpc":"2.0"})"},
      {"no tool name", call("tools/call", R"({"arguments":{}})"),
       R"({"error":{"code":-32602,"message":"invalid params: \"name\" must be a string"},"id":7,"jsonrpc":"2.0"})"},
      {"arguments not an object", call("tools/call", R"({"name":"add","arguments":[1,2]})"),
       R"({"error":{"code":-32602,"message":"invalid params: \"arguments\" must be an object"},"id":7,"jsonrpc":"2.0"})"},
      {"unknown method", call("resources/list", ""),
       R"({"error":{"code":-32601,"message":"method not found: resources/list"},"id":7,"jsonrpc":"2.0"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = serve({c.body});
    // An unknown method or tool is still HTTP 200, as the JSON-RPC error in the body carries the
    // failure. The 4xx statuses are for requests that never get as far as a server.
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.contentType, "application/json");
    EXPECT_EQ(a.body, c.want);
    EXPECT_EQ(a.factoryCalls, 1);
  }
}

// The calculator registers add, fail and args in that order, but the list comes back as add, args,
// fail, so clients see an order that does not depend on registration.
TEST(StatelessServer, ListsToolsSortedWithTheirDefinitions) {
  Answer a = serve({call("tools/list", "")});
  ASSERT_EQ(a.status, 200);
  Json tools = base::parseJSON(a.body)["result"]["tools"];
  // ASSERT stops the test before the indexing below could go past a shorter list.
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(tools[0]["name"], "add");
  EXPECT_EQ(tools[1]["name"], "args");
  EXPECT_EQ(tools[2]["name"], "fail");
  EXPECT_EQ(tools[0], tool("add", "Adds").toJson());
}

// Both the definition and the handler have to be replaced. Checking the description alone would
// miss a new definition still tied to the first handler, so the tool is called as well.
TEST(StatelessServer, RegisteringANameAgainReplacesTheTool) {
  Server s(Implementation{"s", "1", ""});
  s.addTool(tool("x", "first"), [](const Json&, const base::Context&) { return textResult("first"); });
  s.addTool(tool("x", "second"), [](const Json&, const base::Context&) { return textResult("second"); });
  ASSERT_EQ(s.tools().size(), 1u);
  EXPECT_EQ(s.tools()[0].description, "second");
  // The message goes straight to handle, without HTTP. The reply may be empty, hence the check
  // before it is read.
  auto reply = s.handle(Message::request(1, "tools/call", {{"name", "x"}}), base::Context::background());
  ASSERT_TRUE(reply);
  // The result is held as raw JSON text, so it is parsed to compare values and not spelling.
  EXPECT_EQ(base::parseJSON(reply->rawResult), textResult("second"));
}

// None of these bodies holds a request, so there is nothing to answer, and the factory is not
// called. That holds for a batch made up of notifications too.
TEST(StatelessServer, NotificationsAndResponsesGetAcceptedWithoutABody) {
  for (const char* body : {R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
                           R"({"jsonrpc":"2.0","id":3,"result":{}})",
                           R"([{"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}}])"}) {
    SCOPED_TRACE(body);
    Answer a = serve({body});
    EXPECT_EQ(a.status, 202);
    EXPECT_EQ(a.body, "");
    EXPECT_EQ(a.factoryCalls, 0);
  }
}

// Five items give four replies, in the order sent: the notification gets none, the bad "method" is
// refused under its own id 2, and the bare 5 has no id and is refused under null. The valid calls
// around them still run, unlike with parseMessages, where one bad item throws for the whole batch.
TEST(StatelessServer, AnswersBatchesItemByItem) {
  Answer a = serve({R"([{"jsonrpc":"2.0","id":1,"method":"ping"},
                                {"jsonrpc":"2.0","method":"notifications/initialized"},
                                {"jsonrpc":"2.0","id":2,"method":7},
                                5,
                                {"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"add","arguments":{"a":1,"b":1}}}])"});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body,
            R"([{"id":1,"jsonrpc":"2.0","result":{}},)"
            R"({"error":{"code":-32600,"message":"invalid message: \"method\" must be a string"},"id":2,"jsonrpc":"2.0"},)"
            R"({"error":{"code":-32600,"message":"invalid message: not an object"},"id":null,"jsonrpc":"2.0"},)"
            R"({"id":3,"jsonrpc":"2.0","result":{"content":[{"text":"2","type":"text"}]}}])");
  // The batch shares one server: the factory runs per HTTP request, not per message.
  EXPECT_EQ(a.factoryCalls, 1);
}

TEST(StatelessServer, RefusesClearly) {
  struct Case {
    const char* name;
    Exchange ex;
    int status;
    int code;  // of the JSON-RPC error in the body
    // Compared as a prefix, so a case can leave out the parser's own detail after "parse error: ".
    std::string message;
  };
  // The padding alone is as long as the limit, so the JSON around it pushes the body over.
  const std::string big = call("tools/call", R"({"name":"args","arguments":{"pad":")" + std::string(kMaxRequestBody, 'x') + "\"}}");
  const Case cases[] = {
      {"not JSON", {"{\"jsonrpc\":"}, 400, kParseError, "parse error: "},
      {"not a message", {R"({"jsonrpc":"2.0"})"}, 400, kInvalidRequest,
       "invalid message: no \"method\", \"result\" or \"error\""},
      {"empty batch", {"[]"}, 400, kInvalidRequest, "invalid message: empty batch"},
      {"nested too deep",
       {call("tools/call", R"({"name":"args","arguments":{"x":)" + std::string(80000, '[') + std::string(80000, ']') + "}}")},
       400, kInvalidRequest, "invalid message: JSON nested deeper than 256 levels"},
      {"too large", {big}, 413, kInvalidRequest, "request body larger than 4194304 bytes"},
      {"wrong content type", {call("ping", ""), "text/plain"}, 415, kInvalidRequest,
       "Content-Type must be application/json"},
      {"no content type", {call("ping", ""), ""}, 415, kInvalidRequest,
       "Content-Type must be application/json"},
      {"event streams only", {call("ping", ""), "application/json", "text/event-stream"}, 406, kInvalidRequest,
       "the client must accept application/json"},
      {"unknown protocol version", {call("ping", ""), "application/json", "application/json", "1999-01-01"}, 400, kInvalidRequest,
       "unsupported protocol version \"1999-01-01\""},
      {"GET", {"", "", "", "", "GET"}, 405, -32000, "method not allowed: this endpoint keeps no sessions and no streams"},
      {"DELETE", {"", "", "", "", "DELETE"}, 405, -32000, "method not allowed: this endpoint keeps no sessions and no streams"},
      {"PUT", {call("ping", ""), "application/json", "application/json", "", "PUT"}, 405, -32000,
       "method not allowed: this endpoint keeps no sessions and no streams"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = serve(c.ex);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.contentType, "application/json");
    // A refused request must not cost a server, so these checks have to come before the factory
    // runs.
    EXPECT_EQ(a.factoryCalls, 0);
    Message m = decodeMessage(base::parseJSON(a.body));
    EXPECT_EQ(m.kind, Message::Kind::Error);
    // The error goes out under a null id even where the body was a proper call with id 7, as in
    // the content type and Accept cases.
    EXPECT_TRUE(m.id.is_null());
    EXPECT_EQ(m.error.code, c.code);
    EXPECT_EQ(m.error.message.substr(0, c.message.size()), c.message);
    // HTTP requires a 405 reply to name the allowed methods in an Allow header.
    if (c.status == 405) {
      EXPECT_EQ(a.headers.get("Allow"), "POST");
    }
  }
  // An invalid message whose id can be read gets its error under that id.
  Answer withId = serve({R"({"jsonrpc":"2.0","id":4})"});
  EXPECT_EQ(withId.status, 400);
  EXPECT_EQ(withId.body, R"({"error":{"code":-32600,"message":"invalid message: no \"method\", \"result\" or \"error\""},"id":4,"jsonrpc":"2.0"})");

  // A version we speak is fine, and so is an Accept that allows anything.
  EXPECT_EQ(serve({call("ping", ""), "application/json", "*/*", "2024-11-05"}).status, 200);
  // Parameters after the media type do not matter, and the empty last field means no Accept header
  // is sent, which counts as accepting JSON.
  EXPECT_EQ(serve({call("ping", ""), "application/json; charset=utf-8", ""}).status, 200);
}

// A factory can fail by returning null or by throwing. Both end as status 500 with a JSON-RPC
// error in the body, and the text of a thrown error reaches the client unchanged, so factories
// must word it accordingly.
TEST(StatelessServer, AFactoryWithoutAServerIsAnInternalError) {
  Answer none = serve({call("ping", "")}, [](net::Request&) { return nullptr; });
  EXPECT_EQ(none.status, 500);
  EXPECT_EQ(decodeMessage(base::parseJSON(none.body)).error.code, kInternalError);
  Answer thrown = serve({call("ping", "")}, [](net::Request&) -> std::shared_ptr<Server> {
    throw base::Error("vault is locked");
  });
  EXPECT_EQ(thrown.status, 500);
  EXPECT_EQ(decodeMessage(base::parseJSON(thrown.body)).error.message, "vault is locked");
}

TEST(StatelessServer, OurClientSeesAFreshServerPerRequest) {
  // The factory gives every HTTP request its own server, whose tool list
  // depends on the request: it is never cached between requests.
  std::atomic<int> made{0};
  // The counter is atomic because the handler runs while this thread waits in the client. Each
  // server's extra tool is named after the number of the request it was made for.
  testing::LocalServer http(statelessHandler([&](net::Request& req) {
    int n = ++made;
    auto s = calculator();
    s->addTool(tool("request_" + std::to_string(n), "made for request " + std::to_string(n)),
               [key = req.headers.get("X-Agent")](const Json&, const base::Context&) { return textResult(key); });
    return s;
  }));
  net::Headers headers;
  headers.set("X-Agent", "agent-7");
  // Connecting performs the handshake, so the initialize request is number 1.
  auto client = connect(std::make_unique<HttpTransport>(HttpOptions{http.url(), headers, {}}),
                        base::Context::background().withTimeout(10s));
  EXPECT_EQ(client->hello().protocolVersion, "2025-06-18");
  EXPECT_EQ(client->hello().instructions, "Use add.");
  EXPECT_EQ(made.load(), 1);  // initialized was a notification: no server made

  auto first = client->listTools(base::Context::background());
  auto second = client->listTools(base::Context::background());
  // The added name sorts after add, args and fail, so it is last. The two lists are requests 2 and
  // 3, and each shows its own tool, which a cached list would not.
  EXPECT_EQ(first.back().name, "request_2");
  EXPECT_EQ(second.back().name, "request_3");

  Json r = client->callTool("add", {{"a", 40}, {"b", 2}}, base::Context::background());
  EXPECT_EQ(r["content"][0]["text"], "42");
  Json failed = client->callTool("fail", nullptr, base::Context::background());
  EXPECT_TRUE(isErrorResult(failed));
  try {
    // This call is served by a later server whose extra tool has another number, so request_1 is
    // unknown there and the call fails with an error code instead of a result.
    client->callTool("request_1", nullptr, base::Context::background());
    FAIL() << "a tool of an earlier request was still there";
  } catch (const RpcFailure& e) {
    EXPECT_EQ(e.code(), kInvalidParams);
  }
  client->ping(base::Context::background());
  client->close();  // no session: nothing to DELETE
}

TEST(StatelessServer, TheSdkClientWorksWithIt) {
  // Missing Node or peer packages fail the test with a hint instead of skipping it, so the check
  // cannot drop out unnoticed.
  ASSERT_FALSE(testing::nodePath().empty() || testing::peerScript("server-everything").empty())
      << testing::missingPeersText();
  testing::LocalServer http(statelessHandler([](net::Request&) { return calculator(); }));

  base::ProcessSpec probe;
  probe.path = testing::nodePath();
  // The script takes the endpoint's address as its argument and reports what the client saw as one
  // JSON document on its standard output, which is parsed below.
  probe.args = {testing::fixture("sdk_client.mjs"), http.url()};
  probe.env = testing::nodeEnv();
  // Keeps a hanging child from blocking the test run for good.
  probe.timeout = 60s;
  base::ProcessResult run = base::runProcess(probe);
  ASSERT_TRUE(run.ok()) << run.err;
  Json out = base::parseJSON(run.out);

  EXPECT_EQ(out["protocolVersion"], "2025-06-18");
  // The endpoint keeps no sessions, so the client must not have been given an id.
  EXPECT_TRUE(out["sessionId"].is_null());
  EXPECT_EQ(out["server"], (Json{{"name", "kelvo-test"}, {"title", "Kelvo Test"}, {"version", "0.2.0"}}));
  EXPECT_EQ(out["capabilities"], (Json{{"tools", {{"listChanged", false}}}}));
  EXPECT_EQ(out["instructions"], "Use add.");
  ASSERT_EQ(out["tools"].size(), 3u);
  EXPECT_EQ(out["tools"][0], tool("add", "Adds").toJson());
  EXPECT_EQ(out["add"], textResult("5"));
  EXPECT_EQ(out["fail"], textResult("the disk is full", true));
  EXPECT_EQ(out["unknown"]["code"], kInvalidParams);
  // The text is searched for and not compared whole, so wording that the client adds around the
  // server's message does no harm.
  EXPECT_NE(out["unknown"]["message"].get<std::string>().find("unknown tool \"nope\""), std::string::npos);
  EXPECT_EQ(out["ping"], Json::object());
}

}  // namespace
}  // namespace kelvo::mcp
