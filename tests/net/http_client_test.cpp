/*
 * Exercises HttpClient against loopback servers that the tests start themselves. TestServer runs a
 * handler where a test needs behaviour such as delays, peer addresses or streaming; CannedServer
 * answers with fixed bytes and returns the raw request text, so the exact wire format can be
 * compared. Expected failures go through failureOf, which turns a thrown base::Error into a value
 * whose kind and message can both be checked. Where a handler and the test must stay in step, a
 * Latch orders them, and the long sleeps in handlers are meant to be cut short by cancellation.
 */
#include "net/http_client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <thread>

#include "base/error.h"
#include "test_support.h"

namespace kelvo::net {
namespace {

using namespace std::chrono_literals;
using testing::CannedServer;
using testing::Latch;
using testing::TestServer;

// Root for the contexts used here: passed as is when nothing should cancel the call, or narrowed
// with withCancel and withTimeout.
const base::Context kBg = base::Context::background();

// Runs the request and returns the error it failed with.
base::Error failureOf(const HttpClient& client, const ClientRequest& req, const base::Context& ctx) {
  try {
    // The response is dropped on purpose. An exception that is not a base::Error passes through
    // and fails the test in gtest.
    client.send(req, ctx);
  } catch (const base::Error& e) {
    return e;
  }
  // ADD_FAILURE records the failure but does not leave the function, so an empty error is still
  // returned and the caller's own checks run on it.
  ADD_FAILURE() << "the request succeeded";
  return base::Error("");
}

TEST(HttpClient, ConnectionRefusedIsUnreachable) {
  ClientRequest req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + std::to_string(testing::closedPort()) + "/x";
  auto err = failureOf(HttpClient(5s), req, kBg);
  EXPECT_EQ(err.kind(), base::ErrorKind::Unreachable);
  // The message spells the method "Post" although the request says "POST". rfind with position 0
  // can match only at the very start, so a result of 0 means the message begins with this prefix.
  EXPECT_EQ(err.message().rfind("Post \"" + req.url + "\": ", 0), 0u) << err.message();
  EXPECT_NE(err.message().find("connection refused"), std::string::npos) << err.message();
}

TEST(HttpClient, ConnectionsAreKeptForTheNextRequest) {
  // The peer address includes the client's port, so equal bodies show that the requests came over
  // the same socket.
  TestServer ts([](ResponseWriter& w, Request& r) { w.write(r.remoteAddr); });
  HttpClient client(5s);
  ClientRequest req;
  req.url = ts.url("/");
  const std::string first = client.send(req, kBg).body;
  HttpClient copy = client;  // copies share the connections
  EXPECT_EQ(copy.send(req, kBg).body, first);
  EXPECT_EQ(client.send(req, kBg).body, first);
  EXPECT_EQ(ts.server().connections(), 1u);
}

TEST(HttpClient, PathsGoOutAsWritten) {
  CannedServer canned("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  ClientRequest req;
  // curl collapses dot segments by default, which would turn this into /api/secrets/prod_db and
  // name a different resource.
  req.url = canned.url("/api/secrets/github/../prod_db");
  HttpClient(5s).send(req, kBg);
  EXPECT_EQ(canned.request().rfind("GET /api/secrets/github/../prod_db HTTP/1.1\r\n", 0), 0u);
}

TEST(HttpClient, SlowServerTimesOut) {
  TestServer ts([](ResponseWriter& w, Request& r) {
    // Sleeping on the request context lets the handler end once the client has gone, instead of
    // holding up the server's teardown for the full 5 s.
    r.ctx.sleepFor(5s);
    w.write("late");
  });
  ClientRequest req;
  req.url = ts.url("/slow");
  auto err = failureOf(HttpClient(200ms), req, kBg);
  EXPECT_EQ(err.kind(), base::ErrorKind::Timeout);
  EXPECT_EQ(err.message().rfind("Get \"" + req.url + "\": ", 0), 0u) << err.message();

  // A context deadline limits the request in the same way.
  auto ctxErr = failureOf(HttpClient(), req, kBg.withTimeout(200ms));
  EXPECT_EQ(ctxErr.kind(), base::ErrorKind::Timeout);
  EXPECT_NE(ctxErr.message().find("context deadline exceeded"), std::string::npos) << ctxErr.message();
}

TEST(HttpClient, CancelledContextAbortsRequest) {
  Latch started, serverSawCancel;
  TestServer ts([&](ResponseWriter& w, Request& r) {
    // Opening the latch inside the handler makes sure the cancel hits a request that is in flight,
    // not one still connecting.
    started.open();
    // sleepFor returns false when the context ended before the time was up, so the latch opens
    // only on a real cancellation.
    if (!r.ctx.sleepFor(20s)) serverSawCancel.open();
  });
  ClientRequest req;
  req.url = ts.url("/wait");
  auto ctx = kBg.withCancel();
  std::thread canceller([&] {
    if (started.wait()) ctx.cancel();
  });
  auto err = failureOf(HttpClient(30s), req, ctx);
  canceller.join();
  EXPECT_EQ(err.kind(), base::ErrorKind::Cancelled);
  EXPECT_NE(err.message().find("context canceled"), std::string::npos) << err.message();
  // The abandoned connection cancels the handler's context too.
  EXPECT_TRUE(serverSawCancel.wait());

  // A context that is already over fails before anything is sent.
  auto done = kBg.withCancel();
  done.cancel();
  EXPECT_EQ(failureOf(HttpClient(), req, done).kind(), base::ErrorKind::Cancelled);
}

TEST(HttpClient, ParsesStatusLineAndFinalHeaders) {
  struct Case {
    const char* name;
    std::string reply;
    int status;
    const char* reason;
    const char* xValue;
    const char* body;
  } cases[] = {
      {"custom reason", "HTTP/1.1 299 Custom Thing\r\nX-A: 1\r\nContent-Length: 2\r\n\r\nok", 299, "Custom Thing", "1",
       "ok"},
      {"no reason", "HTTP/1.1 404 \r\nX-A: 2\r\nContent-Length: 0\r\n\r\n", 404, "Not Found", "2", ""},
      {"interim reply dropped",
       "HTTP/1.1 100 Continue\r\nX-A: interim\r\n\r\nHTTP/1.1 200 OK\r\nX-A: final\r\nContent-Length: 1\r\n\r\nz",
       200, "OK", "final", "z"},
      {"redirect not followed", "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nX-A: r\r\nContent-Length: 0\r\n\r\n",
       302, "Found", "r", ""},
      {"folded field", "HTTP/1.1 200 OK\r\nX-A: one\r\n two\r\nConnection: close\r\n\r\nbody until close", 200, "OK",
       "one two", "body until close"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CannedServer srv(c.reply);
    ClientRequest req;
    req.url = srv.url("/");
    auto resp = HttpClient(5s).send(req, kBg);
    EXPECT_EQ(resp.status, c.status);
    EXPECT_EQ(resp.reason, c.reason);
    // For the "no reason" row this gives "404 Not Found": the reply left the phrase empty and the
    // client filled in the standard one.
    EXPECT_EQ(resp.statusLine(), std::to_string(c.status) + " " + c.reason);
    // The lower-case lookup shows that names match regardless of case. Comparing the whole list
    // also proves that the interim reply's X-A was not kept beside the final one.
    EXPECT_EQ(resp.headers.values("x-a"), std::vector<std::string>{c.xValue});
    EXPECT_EQ(resp.body, c.body);
  }
}

TEST(HttpClient, SendsRequestAsGivenWithoutExtras) {
  struct Case {
    const char* method;
    std::string body;
    // Fragments that must and must not occur in the raw request. Header fragments begin with a
    // line break so that they match only at the start of a line.
    std::vector<std::string> present, absent;
  } cases[] = {
      {"POST", "{\"a\":1}", {"POST /p?q=1 HTTP/1.1\r\n", "\r\nContent-Length: 7\r\n", "\r\nX-Key: k\r\n", "{\"a\":1}"},
       {"Expect:", "Content-Type:"}},
      {"PUT", "data", {"PUT /p?q=1 HTTP/1.1\r\n", "\r\nContent-Length: 4\r\n"}, {"Expect:", "Content-Type:"}},
      {"DELETE", "", {"DELETE /p?q=1 HTTP/1.1\r\n"}, {"Content-Length:"}},
      {"GET", "", {"GET /p?q=1 HTTP/1.1\r\n"}, {"Content-Length:"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    CannedServer srv("HTTP/1.1 204 No Content\r\n\r\n");
    ClientRequest req;
    req.method = c.method;
    req.url = srv.url("/p?q=1");
    req.headers.set("X-Key", "k");
    req.body = c.body;
    // A large body would make curl ask for 100-continue unless told not to.
    if (std::string(c.method) == "POST") req.body += std::string(2 << 20, ' ');
    auto resp = HttpClient(5s).send(req, kBg);
    EXPECT_EQ(resp.status, 204);
    std::string got = srv.request();
    for (const auto& p : c.present) {
      // The POST body has grown by 2 << 20 = 2097152 spaces, so its length is 2097159 and the 7 in
      // the table no longer applies.
      if (std::string(c.method) == "POST" && p.starts_with("\r\nContent-Length")) continue;
      EXPECT_NE(got.find(p), std::string::npos) << p;
    }
    for (const auto& a : c.absent) EXPECT_EQ(got.find(a), std::string::npos) << a;
    // The first blank line ends the head, and the 4 skips its "\r\n\r\n". For GET and DELETE this
    // also proves that nothing follows the head.
    EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), req.body);
  }
}

TEST(HttpClient, IgnoresProxyEnvironment) {
  const char* names[] = {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};
  std::vector<std::optional<std::string>> saved;
  for (const char* n : names) {
    const char* v = std::getenv(n);
    // Copied into a string because setenv may invalidate the pointer from getenv. The optional
    // keeps an unset variable apart from one set to an empty value.
    saved.push_back(v ? std::optional<std::string>(v) : std::nullopt);
    ::setenv(n, ("http://127.0.0.1:" + std::to_string(testing::closedPort())).c_str(), 1);
  }
  CannedServer srv("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\ndirect");
  ClientRequest req;
  req.url = srv.url("/");
  std::optional<ClientResponse> resp;
  try {
    // A client that honoured the variables would connect to the closed port and fail. The
    // exception is caught here so that the environment is restored either way.
    resp = HttpClient(5s).send(req, kBg);
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  for (std::size_t i = 0; i < std::size(names); ++i) {
    if (saved[i]) {
      ::setenv(names[i], saved[i]->c_str(), 1);
    } else {
      ::unsetenv(names[i]);
    }
  }
  // ASSERT leaves the test at once, so it has to come after the loop that restores the
  // environment.
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->body, "direct");
}

TEST(HttpClient, StreamStopsWhenCallerDeclines) {
  Latch serverSawCancel;
  TestServer ts([&](ResponseWriter& w, Request& r) {
    w.write("piece");
    w.flush();
    // The handler has more time than the test needs: it opens the latch only if the client drops
    // the connection once its callback has declined.
    if (!r.ctx.sleepFor(20s)) serverSawCancel.open();
  });
  ClientRequest req;
  req.url = ts.url("/");
  int bodyCalls = 0;
  auto resp = HttpClient(30s).stream(
      req, kBg, [](const ClientResponse&) {},
      [&](std::string_view data) {
        ++bodyCalls;
        EXPECT_EQ(data, "piece");
        // Returning false ends the transfer without an error: stream still returns the response,
        // with its status filled in.
        return false;
      });
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(bodyCalls, 1);
  EXPECT_TRUE(serverSawCancel.wait());
}

// A caller that cancels its context while the answer streams (an agent that
// left) must not spoil the client for the next request.
TEST(HttpClient, AStreamCancelledByItsCallerLeavesTheClientUsable) {
  // /next is answered at once; other paths send one piece and then hang until the client goes
  // away.
  TestServer ts([&](ResponseWriter& w, Request& r) {
    if (r.path == "/next") {
      w.write("next");
      return;
    }
    w.write("piece");
    w.flush();
    r.ctx.sleepFor(20s);
  });
  HttpClient client(30s);
  ClientRequest req;
  req.url = ts.url("/");
  // The rounds share one client, so anything a cancelled stream left behind would surface in the
  // request that follows it or in a later round.
  for (int i = 0; i < 3; ++i) {
    auto ctx = kBg.withCancel();
    client.stream(
        req, ctx, [](const ClientResponse&) {},
        [&](std::string_view) {
          ctx.cancel();
          return false;
        });
    ClientRequest next;
    next.url = ts.url("/next");
    EXPECT_EQ(client.send(next, kBg).body, "next");
  }
}

// A value with a line break would smuggle in a header of its own.
TEST(HttpClient, HeaderValuesWithLineBreaksAreRefused) {
  CannedServer canned("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  // Covers CR LF, a bare LF and a NUL. The explicit length 3 keeps the NUL in the string; without
  // it the constructor would stop there and produce a harmless "a".
  for (const std::string& value : {std::string("abc\r\nX-Injected: 1"), std::string("a\nb"), std::string("a\0b", 3)}) {
    ClientRequest req;
    req.url = canned.url("/");
    req.headers.set("Authorization", value);
    const base::Error err = failureOf(HttpClient(5s), req, kBg);
    // Comparing the full message also pins down that it names the field but does not repeat the
    // value, which may be a credential.
    EXPECT_EQ(err.message(), "Get \"" + req.url + "\": invalid header field value for \"Authorization\"");
    EXPECT_EQ(err.kind(), base::ErrorKind::InvalidInput);
  }
  ClientRequest ok;
  ok.url = canned.url("/");
  ok.headers.set("Authorization", "Bearer fine");
  HttpClient(5s).send(ok, kBg);
  EXPECT_NE(canned.request().find("Authorization: Bearer fine\r\n"), std::string::npos);
}

TEST(HttpClient, CallbackExceptionsReachTheCaller) {
  TestServer ts([](ResponseWriter& w, Request&) { w.write("x"); });
  ClientRequest req;
  req.url = ts.url("/");
  HttpClient client(5s);
  // The exception must arrive with its own type, not wrapped in a base::Error. The same client is
  // then used again, so a throwing callback must also leave it usable.
  EXPECT_THROW(client.stream(
                   req, kBg, [](const ClientResponse&) { throw std::logic_error("in headers"); },
                   [](std::string_view) { return true; }),
               std::logic_error);
  EXPECT_THROW(client.stream(
                   req, kBg, [](const ClientResponse&) {},
                   [](std::string_view) -> bool { throw std::out_of_range("in body"); }),
               std::out_of_range);
}

}  // namespace
}  // namespace kelvo::net
