// The client over streamable HTTP: against servers on the official SDK's
// transport (tests/mcp/fixtures/http_server.mjs), and against scripted
// servers of ours for what the SDK will not do on demand.
#include "mcp/http_transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/strings.h"
#include "mcp/client.h"
#include "testutil/peers.h"
#include "testutil/testutil.h"

namespace kelvo::mcp {
namespace {

using namespace std::chrono_literals;
using testing::LocalServer;
using testing::NodeServer;

// Counted from the moment of the call, so each operation gets a fresh 30 seconds.
base::Context deadline() { return base::Context::background().withTimeout(30s); }

// A connected client and what its transport knows.
struct Connection {
  // Owned by client and valid only as long as it lives.
  HttpTransport* transport = nullptr;
  std::unique_ptr<Client> client;
  // Members are destroyed in reverse order, so notes and mu go before client. The callback holds
  // its own shared pointers to both, which keeps them usable for a notification that arrives while
  // the client shuts down.
  std::shared_ptr<std::vector<std::string>> notes = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();

  Connection(const std::string& url, net::Headers headers = {}) {
    auto t = std::make_unique<HttpTransport>(HttpOptions{url, std::move(headers), {}});
    transport = t.get();
    ClientOptions opts;
    opts.onNotification = [notes = notes, mu = mu](const std::string& method, const Json&) {
      std::lock_guard lock(*mu);
      notes->push_back(method);
    };
    // The handshake is done when the constructor returns. If it fails, the exception leaves the
    // constructor and there is no Connection.
    client = connect(std::move(t), deadline(), opts);
  }
  // Expects the first content item to be text. A tool's error result passes through here like a
  // good one, so tests that care call callTool() themselves.
  std::string text(const std::string& tool, const Json& args = Json::object()) {
    Json r = client->callTool(tool, args, deadline());
    return r["content"][0]["text"].get<std::string>();
  }
  std::vector<std::string> notifications() {
    std::lock_guard lock(*mu);
    return *notes;
  }
};

class SdkServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so missing peers are reported as
    // a failure and not skipped.
    ASSERT_FALSE(testing::nodePath().empty() || testing::peerScript("server-everything").empty())
        << testing::missingPeersText();
  }
  std::unique_ptr<NodeServer> start(const std::string& mode, bool json) {
    std::vector<std::string> args = {mode};
    if (json) args.push_back("json");
    return std::make_unique<NodeServer>(testing::fixture("http_server.mjs"), args, dir_.file(mode + ".log"));
  }
  // Holds the server logs. The servers are locals of the test bodies, so they are gone before the
  // directory is.
  testutil::TempDir dir_;
};

TEST_F(SdkServer, EveryModeListsAndCallsTools) {
  struct Case {
    const char* mode;
    bool json;  // answers as JSON bodies, else as event streams
  };
  for (const Case c : {Case{"stateful", false}, Case{"stateful", true}, Case{"stateless", false}, Case{"stateless", true}}) {
    SCOPED_TRACE(std::string(c.mode) + (c.json ? " json" : " sse"));
    auto server = start(c.mode, c.json);
    net::Headers extra;
    extra.set("X-Api-Key", "k-123");
    // The protocol's own fields are ours, whatever the caller passes.
    extra.set("Accept", "text/html");
    Connection conn(server->url(), extra);

    EXPECT_EQ(conn.client->hello().protocolVersion, "2025-06-18");
    EXPECT_EQ(conn.client->hello().serverInfo.name, std::string("fixture-") + c.mode);
    // Only a stateful server hands out a session id, so it must be empty in exactly the stateless
    // modes.
    EXPECT_EQ(conn.transport->sessionId().empty(), std::string(c.mode) == "stateless");

    auto tools = conn.client->listTools(deadline());
    ASSERT_EQ(tools.size(), 7u);
    EXPECT_EQ(tools[0].name, "echo");
    EXPECT_EQ(tools[0].inputSchema["properties"]["message"]["type"], "string");

    EXPECT_EQ(conn.text("echo", {{"message", "über"}}), "Echo: über");
    EXPECT_EQ(conn.text("header", {{"name", "X-Api-Key"}}), "k-123");
    EXPECT_EQ(conn.text("header", {{"name", "mcp-protocol-version"}}), "2025-06-18");
    // A failing tool comes back as a result marked as an error; callTool() does not throw for it.
    Json failed = conn.client->callTool("fail", Json::object(), deadline());
    EXPECT_TRUE(isErrorResult(failed));
    EXPECT_EQ(failed["content"][0]["text"], "it broke");
    conn.client->ping(deadline());

    if (!c.json) {
      // Notifications travel on the call's event stream, ahead of its answer.
      EXPECT_EQ(conn.text("chatty"), "done");
      auto notes = conn.notifications();
      EXPECT_NE(std::find(notes.begin(), notes.end(), "notifications/message"), notes.end());
    }
    conn.client->close();
  }
}

TEST_F(SdkServer, CloseEndsTheSession) {
  auto server = start("stateful", false);
  Connection a(server->url()), b(server->url());
  EXPECT_NE(a.transport->sessionId(), b.transport->sessionId());
  // The count includes b, the session that asks.
  EXPECT_EQ(b.text("sessions"), "2");
  a.client->close();
  // Asked right after close() returns, so close() must have ended the session on the server by
  // then and not leave that for later.
  EXPECT_EQ(b.text("sessions"), "1");
}

TEST_F(SdkServer, AnswersTheServersRequestsOnTheStream) {
  auto server = start("stateful", false);
  Connection conn(server->url());
  // This connection sets no onRequest handler, so the answer the server gets is one the client
  // gives by itself.
  EXPECT_EQ(conn.text("ask"), "the client answered");
}

TEST_F(SdkServer, ADroppedSessionClosesTheClient) {
  auto server = start("stateful", false);
  Connection conn(server->url());
  // The call that drops the session is still answered. The loss shows only with the next message.
  EXPECT_EQ(conn.text("forget"), "forgotten");
  try {
    conn.client->ping(deadline());
    FAIL() << "ping answered";
  } catch (const ClosedError& e) {
    // The error must be a ClosedError and must close the client, because the session that later
    // calls would need is gone.
    EXPECT_EQ(e.message(), "calling \"ping\": the server ended the session");
  }
  EXPECT_TRUE(conn.client->closed());
}

TEST_F(SdkServer, ConcurrentCallsOnOneClient) {
  auto server = start("stateful", false);
  Connection conn(server->url());
  // Counted in an atomic and checked once the threads have joined. A message such as 2/7 names its
  // thread and call, so a swapped answer is noticed.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        std::string msg = std::to_string(t) + "/" + std::to_string(i);
        if (conn.text("echo", {{"message", msg}}) != "Echo: " + msg) wrong++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

// A server of ours that answers tools/call on an event stream it may cut
// short, to see what the client does when a stream breaks.
struct Script {
  bool eventIds = true;     // the POST stream's events carry ids
  bool resumeAnswers = true;  // GET with Last-Event-ID delivers the answer
  int status = 200;          // for tools/call, when not 200
  std::string contentType = "text/event-stream";
  std::string body;  // for a status other than 200

  // Guards the counters and what was last seen, which the server's threads write and the test
  // reads. The settings above are filled in before the server starts.
  std::mutex mu;
  int posts = 0, gets = 0, calls = 0;
  std::string lastEventId;
  Json callId;
};

net::Handler scripted(Script& s) {
  // Holds the Script by reference, so the Script must be declared before the server that uses this
  // handler. The lock is kept for the whole exchange, so requests are handled one at a time.
  return [&s](net::ResponseWriter& w, net::Request& req) {
    std::lock_guard lock(s.mu);
    if (req.method == "GET") {
      s.gets++;
      s.lastEventId = req.headers.get("Last-Event-ID");
      w.header().set("Content-Type", "text/event-stream");
      w.writeHeader(200);
      // Replays the answer under the id of the last call. With resumeAnswers off, the stream is
      // opened and ends with no event in it.
      if (s.resumeAnswers) w.write("id: ev2\ndata: " + encodeMessage(Message::response(s.callId, textResult("resumed"))) + "\n\n");
      return;
    }
    s.posts++;
    Message m = decodeMessage(base::parseJSON(req.body));
    // Notifications and responses expect no reply, so they get a bare 202.
    if (!m.isRequest()) {
      w.writeHeader(202);
      return;
    }
    // The handshake succeeds whatever the settings say, so a test's fault hits only the tool call.
    // No session id is given out, so the connection has no session.
    if (m.method == "initialize") {
      w.header().set("Content-Type", "application/json");
      w.write(encodeMessage(Message::response(m.id, {{"protocolVersion", "2025-03-26"},
                                                     {"capabilities", Json::object()},
                                                     {"serverInfo", {{"name", "scripted"}, {"version", "1"}}}})));
      return;
    }
    s.calls++;
    s.callId = m.id;
    if (s.status != 200) {
      w.header().set("Content-Type", s.contentType);
      w.writeHeader(s.status);
      w.write(s.body);
      return;
    }
    w.header().set("Content-Type", s.contentType);
    w.writeHeader(200);
    if (s.contentType != "text/event-stream") {
      w.write(s.body);
      return;
    }
    std::string note = encodeMessage(Message::notification("notifications/progress", {{"progress", 1}}));
    // An event is an optional id line, a data line and a blank line: "id: ev1", then "data:
    // {...}". Only with the id does the client have something to send as Last-Event-ID.
    w.write((s.eventIds ? "id: ev1\n" : "") + std::string("data: ") + note + "\n\n");
    w.flush();
    // ...and the stream ends here, without the answer.
  };
}

TEST(HttpTransport, ResumesABrokenStreamOnceWithTheLastEventId) {
  struct Case {
    const char* name;
    bool eventIds;
    bool resumeAnswers;
    const char* error;  // "" when the call succeeds
    int gets;
  };
  const Case cases[] = {
      {"resumed", true, true, "", 1},
      {"resumed stream ends too", true, false, "the event stream ended before the answer to request 2", 1},
      // Without ids the server cannot replay, and sending the call again
      // could run the tool twice.
      {"no event ids", false, true, "the event stream ended before the answer to request 2", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script s;
    s.eventIds = c.eventIds;
    s.resumeAnswers = c.resumeAnswers;
    LocalServer server(scripted(s));
    Connection conn(server.url());
    // The check inside runs only if the call returned. Otherwise errorOf() gives the message, in
    // which the call is request 2 because initialize was request 1.
    std::string err = testutil::errorOf([&] {
      Json r = conn.client->callTool("t", nullptr, deadline());
      EXPECT_EQ(r["content"][0]["text"], "resumed");
    });
    if (*c.error) {
      EXPECT_EQ(err, "calling \"tools/call\": Post \"" + server.url() + "\": " + c.error);
    } else {
      EXPECT_EQ(err, "");
    }
    std::lock_guard lock(s.mu);
    EXPECT_EQ(s.calls, 1) << "the call was sent again";
    // 0 in the case without ids also shows that the client opens no GET stream of its own accord.
    // 1 in the case that ends again shows that it resumes once and then gives up.
    EXPECT_EQ(s.gets, c.gets);
    if (c.gets) {
      EXPECT_EQ(s.lastEventId, "ev1");
    }
    // The progress event came before the break, so it is passed on exactly once, even when the
    // call fails.
    EXPECT_EQ(conn.notifications(), std::vector<std::string>{"notifications/progress"});
  }
}

TEST(HttpTransport, FailedExchangesSayWhy) {
  struct Case {
    const char* name;
    int status;
    std::string contentType, body;
    std::string want;  // after "calling "tools/call": POST "<url>": "
  };
  // The error text is built from the status and the body. "bad token\n" loses its newline, a
  // JSON-RPC body contributes only its message, and an empty body adds nothing, not even a colon.
  // The last case answers id 99 while the call has id 2.
  const Case cases[] = {
      {"plain refusal", 401, "text/plain", "bad token\n", "401 Unauthorized: bad token"},
      {"json-rpc error body", 400, "application/json",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32000,"message":"Bad Request: Unsupported protocol version"}})",
       "400 Bad Request: Bad Request: Unsupported protocol version"},
      // Without a session a 404 is just a failure, not a dropped session.
      {"not found", 404, "text/plain", "", "404 Not Found"},
      {"accepted", 202, "text/plain", "", "the server accepted the request without answering it"},
      {"other type", 200, "text/html", "<p>hi</p>", "unexpected content type \"text/html\""},
      {"answer missing", 200, "application/json", R"({"jsonrpc":"2.0","id":99,"result":{}})",
       "the reply does not answer request 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script s;
    s.status = c.status;
    s.contentType = c.contentType;
    s.body = c.body;
    LocalServer server(scripted(s));
    Connection conn(server.url());
    std::string err = testutil::errorOf([&] { conn.client->callTool("t", nullptr, deadline()); });
    EXPECT_EQ(err, "calling \"tools/call\": Post \"" + server.url() + "\": " + c.want);
    // A failed exchange concerns one call. Unlike a dropped session, it leaves the client open.
    EXPECT_FALSE(conn.client->closed());
  }
}

TEST(HttpTransport, UnreachableServer) {
  // Bind and release a port so nothing listens there.
  int port;
  {
    LocalServer probe([](net::ResponseWriter&, net::Request&) {});
    port = std::stoi(probe.url("").substr(std::string("http://127.0.0.1:").size()));
  }
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
  try {
    connect(std::make_unique<HttpTransport>(HttpOptions{url, {}, {}}), deadline());
    FAIL() << "connected";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.kind(), base::ErrorKind::Unreachable) << e.message();
    // rfind() from position 0 is a "starts with" test. The rest of the message is left open, and
    // the kind above tells what went wrong.
    EXPECT_EQ(e.message().rfind("calling \"initialize\": Post \"" + url + "\": ", 0), 0u) << e.message();
  }
}

}  // namespace
}  // namespace kelvo::mcp
