/*
 * Runs the proxy end to end: a client sends requests to a local front server, whose handler hands
 * them to the proxy, which forwards them to a fake model API running under Node. Tests compare
 * what the client got back, what the fake recorded and what the audit log holds. The fixture owns
 * the table, masker, gate and log the proxy works with, and tests change these or the upstream
 * between requests. Headers named x-fake-* pass through the proxy and steer the fake. The retry
 * loop, doWaiting, is tested apart from all this, on a clock the test moves.
 */
#include "proxy/proxy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>

#include "base/error.h"
#include "base/json.h"
#include "mask/masker.h"
#include "mask/types.h"
#include "proxy/rewrite.h"
#include "testutil/peers.h"
#include "testutil/testutil.h"

namespace kelvo::proxy {
namespace {

using namespace std::chrono_literals;
using mcp::testing::LocalServer;
using mcp::testing::NodeServer;

// A gate whose answer the test sets; counts the waits.
class FakeGate : public hub::Gate {
 public:
  // Empty lets requests through; any other text is thrown as the error message. It has no lock and
  // is read while a request is served, so change it only when no request is under way.
  std::string refusal;
  std::atomic<int> waits{0};
  void Check() override {
    if (!refusal.empty()) throw base::Error(refusal);
  }
  // Never blocks: it counts the call and then answers as Check does, so a refusal shows at once
  // instead of after a real wait.
  void Wait(const base::Context&) override {
    ++waits;
    Check();
  }
};

class ProxyTest : public ::testing::Test {
 protected:
  // The order matters: the proxy needs the fake's URL, and the front server comes last because its
  // handler calls the proxy. Without Node the skip returns from here with the pointers still null,
  // and GoogleTest then does not run the test body.
  void SetUp() override {
    if (mcp::testing::nodePath().empty()) GTEST_SKIP() << mcp::testing::missingPeersText();
    fake = std::make_unique<NodeServer>(std::string(KELVO_FIXTURES) + "/fake_anthropic.mjs",
                                        std::vector<std::string>{}, dir.file("fake.log"));
    audit = hub::Audit::Open(dir.file("audit.jsonl"));
    // The extra slashes check that the upstream URL may end in some: the fake must still see
    // "/v1/messages" and not "///v1/messages".
    proxy = std::make_unique<Proxy>(fake->url("") + "//");
    // Masker and Enabled are functions, not values, so a test can change the fixture's members
    // after the proxy is built.
    proxy->Masker = [this] { return masker; };
    proxy->Enabled = [this] { return enabled.load(); };
    // Gate and Audit are plain pointers to what the fixture owns; both must outlive the proxy.
    proxy->Gate = &gate;
    proxy->Audit = audit.get();
    front = std::make_unique<LocalServer>(
        [this](net::ResponseWriter& w, net::Request& r) { proxy->ServeHTTP(w, r, "tester"); });
  }

  // Sends through the front server, so through the proxy, and returns once the whole answer is in.
  // The path may carry a query.
  net::ClientResponse send(const std::string& method, const std::string& path, const std::string& body = "",
                           const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    net::ClientRequest req;
    req.method = method;
    req.url = front->url(path);
    req.body = body;
    for (const auto& [k, v] : headers) req.headers.set(k, v);
    return client.send(req, base::Context::background());
  }

  // What the fake upstream received, oldest first.
  base::Json received() { return fakeGet("/__received"); }
  // Asks the fake directly, past the proxy, so these calls leave no audit event. Each call has a
  // client of its own, which lets a test call it from inside a streaming callback of the shared
  // client.
  base::Json fakeGet(const std::string& path) {
    net::ClientRequest req;
    req.url = fake->url(path);
    return base::parseJSON(net::HttpClient().send(req, base::Context::background()).body);
  }

  // With no event yet this gives a default one, so a test fails on a comparison instead of reading
  // from an empty list.
  hub::Event lastEvent() {
    auto events = audit->Recent(1);
    return events.empty() ? hub::Event{} : events.back();
  }

  // Members are destroyed in reverse order: the front server goes before the proxy its handler
  // uses, and the proxy before the audit log, gate and masker it points to or calls for.
  testutil::TempDir dir;
  std::unique_ptr<NodeServer> fake;
  mask::Table table;
  std::shared_ptr<mask::Masker> masker = std::make_shared<mask::Masker>(table, mask::Options{});
  // Atomic because the test thread sets it while the proxy's callback reads it as requests are
  // served.
  std::atomic<bool> enabled{true};
  FakeGate gate;
  std::unique_ptr<hub::Audit> audit;
  std::unique_ptr<Proxy> proxy;
  std::unique_ptr<LocalServer> front;
  net::HttpClient client;
};

// One person and one address, so a fresh table gives {{PERSON_1}} and {{EMAIL_1}}. The 0.70 shows
// whether numbers keep their text, as decoding and encoding again could make it 0.7. There is no
// system member, so the note has to be added as a new one.
const std::string kRequest =
    R"({"model":"claude-fake","max_tokens":1024,"temperature":0.70,"messages":[{"role":"user","content":"I am Иван Петров, write to ivan.petrov@corp-mail.ru"}]})";

TEST_F(ProxyTest, MasksTheRequestAndRestoresTheAnswer) {
  proxy->DumpDir = dir.file("dumps");
  std::filesystem::create_directory(proxy->DumpDir);
  auto r = send("POST", "/v1/messages?beta=true", kRequest,
                {{"x-api-key", "sk-the-agents-own"}, {"Accept-Encoding", "gzip"}, {"anthropic-version", "2023-06-01"}});
  ASSERT_EQ(r.status, 200) << r.body;
  // The fake echoes the text it received, which held placeholders; the real values can only be
  // here because the proxy put them back.
  EXPECT_EQ(base::parseJSON(r.body).at("content").at(0).at("text"),
            "You said: I am Иван Петров, write to ivan.petrov@corp-mail.ru");
  EXPECT_EQ(r.headers.get("request-id"), "req_fake");
  // Milliseconds with exactly two decimals, such as 0.42.
  EXPECT_TRUE(std::regex_match(r.headers.get("X-Kelvorin-Mask-Ms"), std::regex("[0-9]+\\.[0-9]{2}")))
      << r.headers.get("X-Kelvorin-Mask-Ms");

  const base::Json got = received().at(0);
  EXPECT_EQ(got.at("url"), "/v1/messages?beta=true");
  const std::string body = got.at("body");
  // Compared as text, not as parsed JSON: member order and 0.70 must survive, and the new system
  // member goes at the end.
  EXPECT_EQ(body,
            R"({"model":"claude-fake","max_tokens":1024,"temperature":0.70,"messages":[{"role":"user","content":"I am {{PERSON_1}}, write to {{EMAIL_1}}"}],"system":[)" +
                base::encodeJSON(base::OJson{{"type", "text"}, {"text", kPlaceholderNote}}) + "]}");
  EXPECT_EQ(got.at("headers").at("x-api-key"), "sk-the-agents-own");
  EXPECT_EQ(got.at("headers").at("anthropic-version"), "2023-06-01");
  // The client asked for gzip. The proxy has to find placeholders in the answer's text, which it
  // could not do in compressed bytes, so it asks for an uncompressed one.
  EXPECT_EQ(got.at("headers").at("accept-encoding"), "identity");
  // Masking changes the length, so the client's own Content-Length would be wrong for the body
  // sent upstream.
  EXPECT_EQ(got.at("headers").at("content-length"), std::to_string(body.size()));

  // The copy is what went upstream, readable by the user only.
  std::vector<std::string> dumps;
  for (const auto& e : std::filesystem::directory_iterator(proxy->DumpDir)) dumps.push_back(e.path());
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_TRUE(std::regex_match(std::filesystem::path(dumps[0]).filename().string(), std::regex("req-[0-9]+\\.json")));
  EXPECT_EQ(testutil::fileMode(dumps[0]), 0600);
  std::ifstream in(dumps[0]);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), body);

  const hub::Event ev = lastEvent();
  EXPECT_EQ(ev.Kind, "proxy");
  EXPECT_EQ(ev.Agent, "tester");
  // The audit event has the path without its query, although the request carried "?beta=true".
  EXPECT_EQ(ev.Tool, "/v1/messages");
  EXPECT_EQ(ev.Outcome, "ok");
  EXPECT_EQ(ev.Model, "claude-fake");
  EXPECT_EQ(ev.Masked, (std::map<std::string, int>{{"EMAIL", 1}, {"PERSON", 1}}));
  // The size counted is that of the masked body, not of what the client sent.
  EXPECT_EQ(ev.ArgBytes, static_cast<std::int64_t>(body.size()));
}

TEST_F(ProxyTest, StreamedAnswersComeBackRestored) {
  const std::string request =
      R"({"model":"claude-fake","stream":true,"tools":[{"name":"mail","input_schema":{"type":"object"}}],"messages":[{"role":"user","content":"Иван \"Ваня\" Петров <ivan.petrov@corp-mail.ru>"}]})";
  // The same request runs once per x-fake-split value, and the text and JSON put together from the
  // deltas must come out the same for each.
  for (const char* split : {"1", "2", "3", "5", "8"}) {
    auto r = send("POST", "/v1/messages", request, {{"x-fake-split", split}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.headers.get("Content-Type"), "text/event-stream; charset=utf-8");
    std::string text, json, thinking;
    // Each event has its data on one line: the 6 skips "data: " and the piece runs up to the line
    // end. Only deltas are collected, joined in order of arrival.
    for (std::size_t at = r.body.find("data: "); at != std::string::npos; at = r.body.find("data: ", at + 1)) {
      const base::Json e = base::parseJSON(r.body.substr(at + 6, r.body.find('\n', at) - at - 6));
      if (e.at("type") != "content_block_delta") continue;
      const base::Json& d = e.at("delta");
      if (d.at("type") == "text_delta") text += d.at("text").get<std::string>();
      if (d.at("type") == "input_json_delta") json += d.at("partial_json").get<std::string>();
      if (d.at("type") == "thinking_delta") thinking += d.at("thinking").get<std::string>();
    }
    const std::string said = "You said: Иван \"Ваня\" Петров <ivan.petrov@corp-mail.ru>";
    EXPECT_EQ(text, said) << split;
    // The name contains quotes. In tool input the restored value sits in a JSON string that is
    // itself being streamed, so it must be escaped for that inner JSON too, or this parse would
    // fail.
    EXPECT_EQ(base::parseJSON(json), (base::Json{{"text", said}, {"n", 1.5}})) << split;
    EXPECT_EQ(thinking, "Echo {{PERSON_1}} back.");  // thinking is never rewritten
    // The space after the colon would be lost if the event were decoded and written again.
    EXPECT_NE(r.body.find("event: ping\ndata: {\"type\": \"ping\"}\n\n"), std::string::npos);
  }
  for (const base::Json& got : received()) {
    EXPECT_EQ(got.at("body").get<std::string>().find("ivan.petrov"), std::string::npos);
  }
}

TEST_F(ProxyTest, WhatIsNotMaskedPassesByteForByte) {
  // Masking off: the request body goes as it came, the answer as it went.
  enabled = false;
  // The unusual spacing makes any decoding and encoding on the way visible.
  const std::string spaced = R"({ "model" : "claude-fake", "messages" : [ {"role":"user","content":"Иван Петров"} ] })";
  auto off = send("POST", "/v1/messages", spaced);
  EXPECT_EQ(off.status, 200);
  EXPECT_EQ(off.headers.get("X-Kelvorin-Mask-Ms"), "");
  EXPECT_EQ(received().back().at("body"), spaced);
  enabled = true;

  // Not the Messages API, or no body: forwarded untouched.
  auto models = send("GET", "/v1/models");
  EXPECT_EQ(models.body,
            R"({ "data" : [ {"id":"claude-fake", "type":"model", "display_name":"{{PERSON_1}}"} ], "has_more":false })");
  EXPECT_EQ(models.headers.get("request-id"), "req_models");
  EXPECT_EQ(models.headers.get("X-Kelvorin-Mask-Ms"), "");
  auto empty = send("POST", "/v1/messages", "");
  // This 400 is the fake's answer, not the proxy's: the empty body did arrive upstream, as the
  // last check here shows.
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.headers.get("X-Kelvorin-Mask-Ms"), "");
  EXPECT_EQ(received().back().at("body"), "");

  // count_tokens is part of the Messages API: masked.
  auto count = send("POST", "/v1/messages/count_tokens", kRequest);
  EXPECT_EQ(count.status, 200);
  EXPECT_NE(received().back().at("body").get<std::string>().find("{{EMAIL_1}}"), std::string::npos);

  // Upstream errors pass unchanged, JSON included: never unmasked.
  const std::string name = table.Token(mask::kPerson, "Иван Петров");
  for (const char* status : {"429", "529", "500"}) {
    auto r = send("POST", "/v1/messages", kRequest, {{"x-fake-status", status}});
    EXPECT_EQ(std::to_string(r.status), status);
    EXPECT_EQ(r.headers.get("retry-after"), "7");
    EXPECT_NE(r.body.find("fake {{PERSON_1}} says no"), std::string::npos) << r.body;
    const hub::Event ev = lastEvent();
    EXPECT_EQ(ev.Outcome, "error");
    EXPECT_TRUE(ev.Error.starts_with(std::string(status) + " ")) << ev.Error;
  }
  // The 500 came last in the loop. The audit error is the status with its reason phrase and holds
  // nothing of the upstream's body.
  EXPECT_EQ(lastEvent().Error, "500 Internal Server Error");
}

// One connection to the model API serves request after request: no new
// handshake per request.
TEST_F(ProxyTest, KeepsItsUpstreamConnection) {
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(send("POST", "/v1/messages", kRequest).status, 200);
    EXPECT_EQ(send("POST", "/v1/messages", R"({"stream":true,"messages":[]})").status, 200);
  }
  const base::Json got = received();
  ASSERT_EQ(got.size(), 6u);
  // Equal ports mean one connection. Whole and streamed answers alternate, so the connection must
  // be reusable after either kind.
  for (const base::Json& r : got) EXPECT_EQ(r.at("port"), got.at(0).at("port"));
}

// The first event of an answer reaches the agent while the upstream is
// still writing: the fake holds the rest until it sees that.
TEST_F(ProxyTest, StreamsAreNotHeldBack) {
  for (const auto& [method, path, body] : {std::tuple<std::string, std::string, std::string>{"GET", "/v1/models", ""},
                                           {"POST", "/v1/messages", R"({"stream":true,"messages":[]})"}}) {
    net::ClientRequest req;
    req.method = method;
    req.url = front->url(path);
    req.body = body;
    req.headers.set("x-fake-hold", "1");
    std::string seen;
    bool released = false;
    // A proxy that collected the answer first would pass on no piece before the end, and the end
    // does not come until the release sent from this callback. Only the first piece releases;
    // returning true keeps the stream going, so the ending can be checked too.
    client.stream(req, base::Context::background(), [](const net::ClientResponse&) {},
                  [&](std::string_view chunk) {
                    seen.append(chunk);
                    if (!released) {
                      released = true;
                      fakeGet("/__release");
                    }
                    return true;
                  });
    EXPECT_TRUE(released) << path;
    EXPECT_TRUE(seen.ends_with(method == "GET" ? "false }" : "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n"))
        << seen;
  }
}

TEST_F(ProxyTest, ItsOwnErrorsInTheModelAPIsFormat) {
  // arrange runs just before the request is sent; want is the exact answer without its final line
  // end, and outcome is what the audit event must say.
  struct Case {
    std::function<void()> arrange;
    std::string body;
    int status;
    std::string want;
    std::string outcome;
  };
  const Case cases[] = {
      {[] {}, "[1,2]", 400,
       R"({"error":{"message":"Kelvorin: could not parse the request to mask it: request is not a JSON object","type":"invalid_request_error"},"type":"error"})",
       "error"},
      {[this] { gate.refusal = "dravlen: <no exit> & more"; }, kRequest, 503,
       R"({"error":{"message":"Kelvorin: dravlen: \u003cno exit\u003e \u0026 more","type":"overloaded_error"},"type":"error"})",
       "blocked"},
      {[this] { proxy->SetUpstream("ftp://example.org"); }, kRequest, 502,
       R"({"error":{"message":"Kelvorin: bad upstream request","type":"api_error"},"type":"error"})", "error"},
  };
  for (const Case& c : cases) {
    const std::size_t before = received().size();
    c.arrange();
    auto r = send("POST", "/v1/messages", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.headers.get("Content-Type"), "application/json");
    EXPECT_EQ(r.body, c.want + "\n");
    EXPECT_EQ(lastEvent().Outcome, c.outcome);
    EXPECT_EQ(received().size(), before);  // nothing went upstream
    gate.refusal.clear();
  }

  // Nothing listens: unreachable at once without a wait.
  proxy->SetUpstream("http://127.0.0.1:1");
  auto r = send("POST", "/v1/messages", kRequest);
  EXPECT_EQ(r.status, 502);
  // The reason in the middle comes from the failed connection and its wording can vary, so only
  // the start and the end are fixed.
  EXPECT_TRUE(r.body.starts_with(R"({"error":{"message":"Kelvorin: upstream unreachable: )")) << r.body;
  EXPECT_TRUE(r.body.ends_with(R"(","type":"api_error"},"type":"error"})"
                               "\n"));

  // A new upstream applies to the next request.
  proxy->SetUpstream(fake->url(""));
  EXPECT_EQ(send("GET", "/v1/models").status, 200);
}

// An upstream that redirects gets the masked body again at the new place;
// the agent never sees the redirect, which it would follow with its own
// unmasked body.
TEST_F(ProxyTest, RedirectsAreFollowedWithTheMaskedBody) {
  // The upstream's own path goes in front of the request's, which gives /moved/v1/messages; the
  // fake redirects from there to /v1/messages.
  proxy->SetUpstream(fake->url("/moved"));
  auto r = send("POST", "/v1/messages", kRequest);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(r.headers.has("Location"));
  EXPECT_EQ(base::parseJSON(r.body).at("content").at(0).at("text"),
            "You said: I am Иван Петров, write to ivan.petrov@corp-mail.ru");
  const base::Json got = received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got.at(0).at("url"), "/moved/v1/messages");
  EXPECT_EQ(got.at(1).at("url"), "/v1/messages");
  EXPECT_EQ(got.at(1).at("body"), got.at(0).at("body"));
  EXPECT_EQ(std::string(got.at(1).at("body")).find("Иван"), std::string::npos);
}

// A whole answer that breaks off is an error for the agent, not a success
// with an empty body.
TEST_F(ProxyTest, AnAnswerCutOffBeforeItsEndIsAnError) {
  auto r = send("POST", "/v1/messages", kRequest, {{"x-fake-cut", "1"}});
  // A 502 is still possible only if no part of the answer has been passed on: once a 200 is sent,
  // it cannot be taken back.
  EXPECT_EQ(r.status, 502);
  EXPECT_TRUE(r.body.starts_with(R"({"error":{"message":"Kelvorin: upstream answer incomplete: )")) << r.body;
  EXPECT_EQ(r.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(lastEvent().Outcome, "error");
}

// An agent that leaves mid-answer ends the upstream request with it.
TEST_F(ProxyTest, ALeavingClientCancelsTheUpstream) {
  net::ClientRequest req;
  req.method = "POST";
  req.url = front->url("/v1/messages");
  req.body = R"({"stream":true,"messages":[{"role":"user","content":"hi"}]})";
  // The hold keeps the fake from finishing by itself, so the upstream request can end only by
  // being aborted.
  req.headers.set("x-fake-hold", "1");
  client.stream(req, base::Context::background(), [](const net::ClientResponse&) {},
                [](std::string_view) { return false; });  // gone after the first piece
  // The abort reaches the fake some time after the client has left, so the state is polled.
  EXPECT_TRUE(testutil::waitFor([&] { return fakeGet("/__state").at("aborted") == 1; }));
  EXPECT_EQ(fakeGet("/__state").at("open"), 0);
}

TEST(DoWaiting, BacksOffWhileTheUpstreamIsUnreachable) {
  using Clock = std::chrono::steady_clock;
  // Time moves only when the fake wait below adds to it, so three minutes of retries take no real
  // time.
  Clock::time_point now{};
  std::vector<long> waits;
  // The two functions are the clock and the wait. The wait returns true when its time has passed
  // and false when the request ended first.
  Waiting fake{[&] { return now; },
               [&](const base::Context&, std::chrono::milliseconds d) {
                 waits.push_back(static_cast<long>(d.count()));
                 now += d;
                 return true;
               }};
  int attempts = 0;
  // The Unreachable kind is what allows another attempt; the plain error further down is not
  // retried.
  auto refused = [] { throw base::Error("dial tcp: connection refused", base::ErrorKind::Unreachable); };
  auto down = [&] {
    ++attempts;
    refused();
  };
  EXPECT_EQ(testutil::errorOf([&] { doWaiting(base::Context::background(), down, 180s, fake); }),
            "dial tcp: connection refused");
  std::vector<long> want = {250, 500, 1000, 2000, 4000};
  // The wait doubles from 250 ms and stops growing at 5 s. The first five add up to 7.75 s and 34
  // more of 5 s bring it to 177.75 s; another would make 182.75 s. These 39 waits lie between 40
  // attempts.
  want.insert(want.end(), 34, 5000);  // the next 5 s would pass 180 s
  EXPECT_EQ(waits, want);
  EXPECT_EQ(attempts, 40);

  // No wait allowed, another kind of error, or success: one attempt.
  waits.clear();
  attempts = 0;
  EXPECT_NE(testutil::errorOf([&] { doWaiting(base::Context::background(), down, 0s, fake); }), "");
  EXPECT_NE(testutil::errorOf([&] {
              doWaiting(base::Context::background(), [&] { ++attempts; throw base::Error("reset by peer"); }, 180s, fake);
            }),
            "");
  doWaiting(base::Context::background(), [&] { ++attempts; }, 180s, fake);
  // One attempt for each of the three calls above, which share the counter.
  EXPECT_EQ(attempts, 3);
  EXPECT_TRUE(waits.empty());

  // Up after a while: the attempt that succeeds ends it.
  attempts = 0;
  doWaiting(base::Context::background(), [&] { if (++attempts < 3) refused(); }, 180s, fake);
  EXPECT_EQ(waits, (std::vector<long>{250, 500}));

  // The request ends while waiting: the last error.
  Waiting cancelled{[&] { return now; }, [](const base::Context&, std::chrono::milliseconds) { return false; }};
  EXPECT_EQ(testutil::errorOf([&] { doWaiting(base::Context::background(), down, 180s, cancelled); }),
            "dial tcp: connection refused");
}

}  // namespace
}  // namespace kelvo::proxy
