// The client's protocol logic against a scripted in-memory server.
#include "mcp/client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <set>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

#include "testutil/testutil.h"

namespace kelvo::mcp {
namespace {

using namespace std::chrono_literals;

// A transport whose "server" is a function run for every message the client
// sends; it answers by calling deliver().
class FakeTransport : public Transport {
 public:
  // Runs on the sending thread, inside send(), so an answer can arrive before send() has returned.
  // Left empty, the server never answers.
  std::function<void(const Message&)> serve;

  void start(MessageHandler onMessage, CloseHandler onClosed) override {
    onMessage_ = std::move(onMessage);
    onClosed_ = std::move(onClosed);
  }
  void send(const Message& m, const base::Context&) override {
    {
      // The lock covers only the record and is released before serve runs. serve may deliver a
      // request that makes the client send its answer from within this call, and that nested
      // send() locks mu_ again.
      std::lock_guard lock(mu_);
      // A message refused after drop() is not recorded, so sent() holds only what went out while
      // the connection stood.
      if (dropped_) throw ClosedError("gone");
      sent_.push_back(m);
    }
    if (serve) serve(m);
  }
  void setProtocolVersion(const std::string& v) override {
    std::lock_guard lock(mu_);
    version_ = v;
  }
  void close() override { (*closes)++; }

  void deliver(Message m) { onMessage_(std::move(m)); }
  void drop(const std::string& why) {
    {
      // The flag is set before the close handler runs, so a send() started from the handler or
      // after it already fails. The handler itself is called without the lock, which leaves it
      // free to use the transport.
      std::lock_guard lock(mu_);
      dropped_ = true;
    }
    onClosed_(ClosedError(why));
  }
  std::vector<Message> sent() {
    std::lock_guard lock(mu_);
    // A copy, so that a test can walk the list while other threads go on sending.
    return sent_;
  }
  std::vector<Message> sentWithMethod(const std::string& method) {
    std::vector<Message> out;
    for (auto& m : sent()) {
      if (m.method == method) out.push_back(m);
    }
    return out;
  }
  std::string version() {
    std::lock_guard lock(mu_);
    return version_;
  }
  // Outlives the transport, which the Client owns.
  std::shared_ptr<std::atomic<int>> closes = std::make_shared<std::atomic<int>>(0);

 private:
  MessageHandler onMessage_;
  CloseHandler onClosed_;
  std::mutex mu_;
  std::vector<Message> sent_;
  std::string version_;
  bool dropped_ = false;
};

Json initResult(const std::string& version) {
  return {{"protocolVersion", version},
          {"capabilities", {{"tools", {{"listChanged", true}}}}},
          {"serverInfo", {{"name", "fake"}, {"version", "9"}}},
          {"instructions", "be nice"}};
}

struct Harness {
  // Points into the transport that client owns, so it is valid only as long as client lives. It is
  // taken before the move, which leaves the unique_ptr empty.
  FakeTransport* fake = nullptr;
  std::unique_ptr<Client> client;

  explicit Harness(ClientOptions options = {}) {
    auto t = std::make_unique<FakeTransport>();
    fake = t.get();
    client = std::make_unique<Client>(std::move(t), std::move(options));
  }
};

TEST(Client, HandshakeAcceptsTheVersionsWeSpeak) {
  const std::pair<const char*, bool> cases[] = {
      {"2025-06-18", true}, {"2025-03-26", true}, {"2024-11-05", true}, {"2024-10-07", false}, {"2099-01-01", false},
  };
  for (const auto& [version, accepted] : cases) {
    SCOPED_TRACE(version);
    Harness h;
    // The answer is delivered while the client is still inside send(), so the client must have
    // registered the request before sending it.
    h.fake->serve = [&, v = std::string(version)](const Message& m) {
      if (m.method == "initialize") h.fake->deliver(Message::response(m.id, initResult(v)));
    };
    if (!accepted) {
      try {
        h.client->initialize(base::Context::background());
        ADD_FAILURE() << "accepted";
      } catch (const base::Error& e) {
        EXPECT_NE(e.message().find(std::string("unsupported protocol version \"") + version + "\""), std::string::npos)
            << e.message();
      }
      // A refused version must end the handshake there: the server is not told that the client is
      // ready.
      EXPECT_TRUE(h.fake->sentWithMethod("notifications/initialized").empty());
      continue;
    }
    const ServerHello& hello = h.client->initialize(base::Context::background());
    EXPECT_EQ(hello.protocolVersion, version);
    EXPECT_EQ(hello.serverInfo.name, "fake");
    EXPECT_EQ(hello.instructions, "be nice");
    EXPECT_EQ(hello.capabilities["tools"]["listChanged"], true);
    EXPECT_EQ(h.fake->version(), version);

    auto sent = h.fake->sent();
    // The client offers 2025-06-18 whatever the server picks. With an answer of 2024-11-05, the
    // hello and the transport carry 2024-11-05 while the request still shows 2025-06-18.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].method, "initialize");
    EXPECT_EQ(sent[0].params["protocolVersion"], "2025-06-18");
    EXPECT_EQ(sent[0].params["clientInfo"], (Json{{"name", "kelvo"}, {"version", "0.2.0"}}));
    EXPECT_EQ(sent[0].params["capabilities"], Json::object());
    EXPECT_TRUE(sent[1].isNotification());
    EXPECT_EQ(sent[1].method, "notifications/initialized");
  }
}

TEST(Client, NotificationsBeforeTheAnswerReachTheCallback) {
  std::vector<std::string> seen;
  ClientOptions opts;
  opts.info = {"kelvorin", "0.2.0", ""};
  opts.onNotification = [&](const std::string& method, const Json&) { seen.push_back(method); };
  Harness h(opts);
  h.fake->serve = [&](const Message& m) {
    if (m.method != "initialize") return;
    // Sent ahead of the response on the same thread, so it reaches the client while initialize()
    // is still waiting.
    h.fake->deliver(Message::notification("notifications/tools/list_changed"));
    h.fake->deliver(Message::response(m.id, initResult("2025-06-18")));
  };
  h.client->initialize(base::Context::background());
  EXPECT_EQ(seen, std::vector<std::string>{"notifications/tools/list_changed"});
  EXPECT_EQ(h.fake->sent()[0].params["clientInfo"]["name"], "kelvorin");
}

TEST(Client, AnswersRequestsFromTheServer) {
  ClientOptions opts;
  // The three ways a handler can end: a value becomes the result, an RpcFailure becomes an error
  // with its own code and message, and nullopt becomes "method not found".
  opts.onRequest = [](const std::string& method, const Json&) -> std::optional<Json> {
    if (method == "roots/list") return Json{{"roots", Json::array()}};
    if (method == "elicitation/create") throw RpcFailure("declined", -32000, nullptr);
    return std::nullopt;
  };
  Harness h(opts);
  h.fake->serve = [&](const Message& m) {
    if (m.method != "tools/call") return;
    // The handler has no case for ping and would return nullopt, yet an empty result is expected:
    // the client answers ping itself.
    h.fake->deliver(Message::request("s1", "ping"));
    h.fake->deliver(Message::request("s2", "roots/list"));
    h.fake->deliver(Message::request("s3", "sampling/createMessage", {{"messages", Json::array()}}));
    h.fake->deliver(Message::request(4, "elicitation/create"));
    // The result goes last, so callTool() cannot return before the four requests have been
    // delivered.
    h.fake->deliver(Message::response(m.id, textResult("done")));
  };
  h.client->callTool("t", nullptr, base::Context::background());

  std::map<std::string, Message> answers;
  for (auto& m : h.fake->sent()) {
    // The encoded id is the key, which keeps the type visible: the string s1 is found under "s1"
    // with its quotes, the number 4 without. An answer that changed the type of the id would miss
    // its key.
    if (m.isResponse()) answers[base::encodeJSON(m.id)] = m;
  }
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_EQ(answers["\"s1\""].kind, Message::Kind::Result);
  EXPECT_EQ(answers["\"s1\""].result, Json::object());
  EXPECT_EQ(answers["\"s2\""].result, (Json{{"roots", Json::array()}}));
  EXPECT_EQ(answers["\"s3\""].kind, Message::Kind::Error);
  EXPECT_EQ(answers["\"s3\""].error.code, kMethodNotFound);
  EXPECT_EQ(answers["4"].error.code, -32000);
  EXPECT_EQ(answers["4"].error.message, "declined");
}

TEST(Client, WithoutAHandlerEveryServerRequestButPingIsUnknown) {
  Harness h;
  h.fake->serve = [&](const Message& m) {
    // The client's answer to roots/list passes through serve as well, and this check ignores it.
    if (m.method != "ping" || !m.isRequest()) return;
    h.fake->deliver(Message::request(70, "roots/list"));
    h.fake->deliver(Message::response(m.id, Json::object()));
  };
  h.client->ping(base::Context::background());
  auto sent = h.fake->sent();
  // First the ping, then the answer to request 70, which was sent while the ping was still
  // waiting.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].id, 70);
  EXPECT_EQ(sent[1].error.code, kMethodNotFound);
}

TEST(Client, ListsToolsAcrossPages) {
  Harness h;
  std::vector<std::string> cursors;
  h.fake->serve = [&](const Message& m) {
    if (m.method != "tools/list") return;
    // The first request has null params, so the type is tested before the cursor is looked up.
    std::string cursor = m.params.is_object() ? m.params.value("cursor", "") : "";
    cursors.push_back(cursor);
    Json page;
    if (cursor.empty()) {
      page = {{"tools", {{{"name", "a"}}, {{"name", "b"}}}}, {"nextCursor", "p2"}};
    } else if (cursor == "p2") {
      page = {{"tools", {{{"name", "c"}}}}, {"nextCursor", "p3"}};
    } else {
      // An empty nextCursor ends the listing just as a missing one would. The run is: no cursor
      // gives a and b, p2 gives c, p3 gives d, so three requests in all.
      page = {{"tools", {{{"name", "d"}, {"annotations", {{"readOnlyHint", true}}}}}}, {"nextCursor", ""}};
    }
    h.fake->deliver(Message::response(m.id, page));
  };
  auto tools = h.client->listTools(base::Context::background());
  std::vector<std::string> names;
  for (const auto& t : tools) names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(cursors, (std::vector<std::string>{"", "p2", "p3"}));
  EXPECT_EQ(tools[3].hint("readOnlyHint"), true);
  // The first page is asked for without params at all.
  EXPECT_TRUE(h.fake->sent()[0].params.is_null());
}

TEST(Client, RefusesBrokenToolPages) {
  const std::pair<Json, const char*> cases[] = {
      {Json{{"tools", "none"}}, "tools/list: the server's answer has no tool list"},
      {Json{{"tools", {{{"description", "x"}}}}}, "tools/list: tool definition has no name"},
      // A server that hands out the same cursor again would loop forever.
      {Json{{"tools", Json::array()}, {"nextCursor", "same"}}, "tools/list: the server repeated the cursor \"same\""},
  };
  for (const auto& [page, want] : cases) {
    Harness h;
    // The same page answers each request. For the cursor case, the first answer hands out "same",
    // the client asks with it, and the second answer hands it out again, which is where the client
    // stops.
    h.fake->serve = [&, p = page](const Message& m) { h.fake->deliver(Message::response(m.id, p)); };
    try {
      h.client->listTools(base::Context::background());
      ADD_FAILURE() << "accepted " << page;
    } catch (const base::Error& e) {
      EXPECT_EQ(e.message(), want);
    }
  }
}

TEST(Client, CallToolReturnsTheResultAsSent) {
  Harness h;
  Json result = base::parseJSON(
      R"({"content":[{"type":"text","text":"no"}],"isError":true,"structuredContent":{"n":1.5},"_meta":{"x":[1]}})");
  h.fake->serve = [&](const Message& m) { h.fake->deliver(Message::response(m.id, result)); };

  // A result with isError set is still a result: it is returned whole, with fields such as _meta,
  // and does not turn into an exception.
  EXPECT_EQ(h.client->callTool("fail", {{"why", "test"}}, base::Context::background()), result);
  EXPECT_EQ(h.client->callTool("bare", nullptr, base::Context::background()), result);

  auto calls = h.fake->sentWithMethod("tools/call");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].params, (Json{{"name", "fail"}, {"arguments", {{"why", "test"}}}}));
  // No arguments given: none are sent, not even an empty object.
  EXPECT_EQ(calls[1].params, (Json{{"name", "bare"}}));
}

TEST(Client, ErrorAnswersKeepTheServersCode) {
  Harness h;
  h.fake->serve = [&](const Message& m) {
    h.fake->deliver(Message::errorResponse(m.id, {kInvalidParams, "Unknown tool: nope", {{"tool", "nope"}}}));
  };
  try {
    h.client->callTool("nope", nullptr, base::Context::background());
    FAIL() << "no error";
  } catch (const RpcFailure& e) {
    EXPECT_EQ(e.code(), kInvalidParams);
    // Only the message gains the name of the method as a prefix. The code and data pass through
    // unchanged, so callers can branch on them.
    EXPECT_EQ(e.message(), "calling \"tools/call\": Unknown tool: nope");
    EXPECT_EQ(e.data()["tool"], "nope");
  }
}

TEST(Client, GivingUpSendsCancelled) {
  struct Case {
    const char* name;
    bool cancel;  // else a deadline
    base::ErrorKind kind;
    const char* text;
  };
  const Case cases[] = {
      {"deadline", false, base::ErrorKind::Timeout, "context deadline exceeded"},
      {"cancel", true, base::ErrorKind::Cancelled, "context canceled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;  // the server never answers
    {
      // Ends the context by cancelling it or by its deadline, as the case asks. The inner block
      // ends the helper's life before the messages are checked.
      testutil::EndingContext ending(c.cancel, 50ms);
      try {
        h.client->callTool("slow", nullptr, ending.ctx());
        ADD_FAILURE() << "returned";
      } catch (const base::Error& e) {
        EXPECT_EQ(e.kind(), c.kind);
        EXPECT_EQ(e.message(), std::string("calling \"tools/call\": ") + c.text);
      }
    }
    auto sent = h.fake->sent();
    // The request and then one notification that names its id, so the server can tell which call
    // was given up.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].method, "notifications/cancelled");
    EXPECT_EQ(sent[1].params["requestId"], sent[0].id);

    // A late answer to the abandoned request is dropped quietly, and the
    // client still works.
    h.fake->deliver(Message::response(sent[0].id, textResult("late")));
    // Set only now, when no call is under way. Had it been there from the start, the slow call
    // would have been answered.
    h.fake->serve = [&](const Message& m) {
      if (m.isRequest()) h.fake->deliver(Message::response(m.id, Json::object()));
    };
    EXPECT_NO_THROW(h.client->ping(base::Context::background()));
  }
}

TEST(Client, AConnectionThatEndsFailsWaitingAndLaterCalls) {
  Harness h;
  // callTool() blocks the test's thread, so the drop has to come from another one.
  std::thread dropper([&] {
    // Drop only once the call is waiting.
    testutil::waitFor([&] { return !h.fake->sent().empty(); });
    h.fake->drop("server exited: exit status 3");
  });
  try {
    // The time limit makes a missed wake-up show as a failure instead of a hang.
    h.client->callTool("t", nullptr, base::Context::background().withTimeout(10s));
    ADD_FAILURE() << "returned";
  } catch (const ClosedError& e) {
    EXPECT_EQ(e.message(), "calling \"tools/call\": server exited: exit status 3");
  }
  dropper.join();
  EXPECT_TRUE(h.client->closed());
  // The ping starts after the drop, so it tests the other path: no request is waiting, and the
  // call must fail by itself.
  try {
    h.client->ping(base::Context::background());
    ADD_FAILURE() << "returned";
  } catch (const std::exception& e) {
    EXPECT_TRUE(isClosedError(e)) << e.what();
  }
  h.client->close();
  h.client->close();
  // One close of the transport in total, counted over the drop and both calls to close().
  EXPECT_EQ(h.fake->closes->load(), 1);
}

TEST(Client, ManyThreadsGetTheirOwnAnswers) {
  Harness h;
  // The server answers from its own thread, in scrambled order.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Message> queue;
  bool stop = false;
  // Runs on the callers' threads and only queues the request, so answers come from the server
  // thread while the callers wait.
  h.fake->serve = [&](const Message& m) {
    if (!m.isRequest()) return;
    std::lock_guard lock(mu);
    queue.push_back(m);
    cv.notify_all();
  };
  std::thread server([&] {
    std::mt19937 rng(7);
    std::unique_lock lock(mu);
    while (true) {
      // Waits for five requests to have something to shuffle, but for 2ms at most. Each caller has
      // one call open at a time, so towards the end fewer than five may be left, and without the
      // time limit they would never be answered.
      cv.wait_for(lock, 2ms, [&] { return stop || queue.size() >= 5; });
      // Stopping also needs an empty queue, so no queued request is left without an answer.
      if (stop && queue.empty()) return;
      std::vector<Message> batch(queue.begin(), queue.end());
      queue.clear();
      // deliver() runs without the lock because an answered caller sends its next call at once,
      // and serve needs mu to queue it.
      lock.unlock();
      std::shuffle(batch.begin(), batch.end(), rng);
      for (auto& m : batch) h.fake->deliver(Message::response(m.id, textResult(m.params["arguments"]["tag"].get<std::string>())));
      lock.lock();
    }
  });

  constexpr int kThreads = 8, kCalls = 40;
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        std::string tag = std::to_string(t) + "-" + std::to_string(i);
        Json r = h.client->callTool("echo", {{"tag", tag}}, base::Context::background().withTimeout(20s));
        // The tag is unique to the thread and the call, for example 3-17, so an answer handed to
        // the wrong caller shows up here.
        if (r["content"][0]["text"] != tag) wrong++;
      }
    });
  }
  // The callers must finish before stop is set, since the server thread is what answers them.
  for (auto& c : callers) c.join();
  {
    std::lock_guard lock(mu);
    stop = true;
    cv.notify_all();
  }
  server.join();
  EXPECT_EQ(wrong.load(), 0);
  // Every request had an id of its own.
  std::set<std::string> ids;
  for (auto& m : h.fake->sentWithMethod("tools/call")) ids.insert(base::encodeJSON(m.id));
  // 8 threads with 40 calls each must give 320 different ids. A reused id would make the set
  // smaller.
  EXPECT_EQ(ids.size(), std::size_t(kThreads * kCalls));
}

TEST(Client, ConnectClosesTheTransportWhenTheHandshakeFails) {
  auto t = std::make_unique<FakeTransport>();
  FakeTransport* fake = t.get();
  // connect() takes the transport and destroys it on failure, so fake must not be touched after
  // the throw. The shared counter can still be read.
  auto closes = fake->closes;
  fake->serve = [&](const Message& m) {
    fake->deliver(Message::errorResponse(m.id, {kInvalidRequest, "go away", nullptr}));
  };
  try {
    connect(std::move(t), base::Context::background());
    ADD_FAILURE() << "connected";
  } catch (const RpcFailure& e) {
    EXPECT_EQ(e.message(), "calling \"initialize\": go away");
  }
  EXPECT_EQ(closes->load(), 1);
}

}  // namespace
}  // namespace kelvo::mcp
