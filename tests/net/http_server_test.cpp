/*
 * Runs HttpServer on loopback ports and checks parsing, framing, streaming, cancellation, shutdown
 * and resource limits from the client's side. RawConn is used where exact bytes, pauses or
 * connection closes matter, HttpClient where an ordinary exchange is enough. Handlers run on the
 * server's threads, so what they share with a test goes through atomics, mutexes, latches or
 * counters. Locals that a handler captures are declared before the TestServer, so they are
 * destroyed after it and stay valid while handlers run. Long sleeps inside handlers are upper
 * bounds that a cancelled context is expected to cut short.
 */
#include "net/http_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "base/error.h"
#include "net/http_client.h"
#include "test_support.h"
#include "testutil/testutil.h"

namespace kelvo::net {
namespace {

using namespace std::chrono_literals;
using testing::Counter;
using testing::Latch;
using testing::RawConn;
using testing::TestServer;

const base::Context kBg = base::Context::background();

// Builds a request head without a body. Every line in extra must bring its own "\r\n", because the
// last "\r\n" added here forms the blank line that ends the head. Callers append the body
// themselves.
std::string requestText(const std::string& method, const std::string& target, const std::string& extra = "") {
  return method + " " + target + " HTTP/1.1\r\nHost: test\r\n" + extra + "\r\n";
}

TEST(HttpServer, RoundTripThroughClient) {
  TestServer ts([](ResponseWriter& w, Request& r) {
    w.header().set("X-Method", r.method);
    w.header().add("X-Multi", "1");
    w.header().add("X-Multi", "2");
    w.writeHeader(201);
    w.write("path=" + r.path + " query=" + r.query + " token=" + r.headers.get("x-token") + " body=" + r.body +
            " remote=" + r.remoteAddr.substr(0, 10) + " host=" + r.host);
  });
  HttpClient client(5s);

  ClientRequest get;
  get.url = ts.url("/hello?a=1&b=2");
  get.headers.set("X-Token", "t1");
  auto resp = client.send(get, kBg);
  EXPECT_EQ(resp.status, 201);
  EXPECT_EQ(resp.reason, "Created");
  EXPECT_EQ(resp.statusLine(), "201 Created");
  EXPECT_EQ(resp.headers.get("X-Method"), "GET");
  // add keeps both values under one name, in order, whereas set would have replaced the first.
  EXPECT_EQ(resp.headers.values("X-Multi"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(resp.body, "path=/hello query=a=1&b=2 token=t1 body= remote=127.0.0.1: host=127.0.0.1:" +
                           std::to_string(ts.port()));

  ClientRequest post;
  post.method = "POST";
  post.url = ts.url("/submit");
  // Large enough that the body cannot be expected to arrive in a single read.
  post.body = std::string(200000, 'x');
  resp = client.send(post, kBg);
  EXPECT_EQ(resp.headers.get("X-Method"), "POST");
  // The space after the body in the handler's format marks its end, so extra bytes behind it would
  // break the match.
  EXPECT_NE(resp.body.find("body=" + post.body + " "), std::string::npos);
  // The handler never flushes, so the whole body is known before the head goes out and the reply
  // can carry an exact length.
  EXPECT_EQ(resp.headers.get("Content-Length"), std::to_string(resp.body.size()));
}

TEST(HttpServer, FillsPathFieldsFromTarget) {
  struct Seen {
    std::string target, path, rawPath, query;
  };
  std::mutex mu;
  Seen seen;
  TestServer ts([&](ResponseWriter& w, Request& r) {
    std::lock_guard lock(mu);
    seen = {r.target, r.path, r.rawPath, r.query};
  });
  // rawPath is filled only when decoding changed the path: "/a%2Fb/c" becomes "/a/b/c", and
  // without the raw form the escaped slash could not be told from a separator. The query stays
  // undecoded, as "x=%20" shows, and an absolute target loses its scheme and host in path.
  struct Case {
    const char* target;
    const char* path;
    const char* rawPath;
    const char* query;
  } cases[] = {
      {"/plain", "/plain", "", ""},
      {"/a%2Fb/c?x=%20", "/a/b/c", "/a%2Fb/c", "x=%20"},
      {"/sp%20ace", "/sp ace", "/sp%20ace", ""},
      {"/q?", "/q", "", ""},
      {"http://example.com/abs?z=1", "/abs", "", "z=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    RawConn conn(ts.port());
    conn.send(requestText("GET", c.target));
    EXPECT_EQ(conn.readResponse().status, 200);
    // The handler stored these fields on a server thread, so they are read under the same mutex.
    std::lock_guard lock(mu);
    EXPECT_EQ(seen.target, c.target);
    EXPECT_EQ(seen.path, c.path);
    EXPECT_EQ(seen.rawPath, c.rawPath);
    EXPECT_EQ(seen.query, c.query);
  }
}

TEST(HttpServer, MalformedRequestsGet400WithoutHandler) {
  std::atomic<int> calls{0};
  TestServer ts([&](ResponseWriter&, Request&) { ++calls; });
  // A broken percent escape, a line that is no HTTP request line and a length that is not a
  // number. Each is rejected from the head alone.
  for (const char* raw : {"GET /bad%zz HTTP/1.1\r\nHost: x\r\n\r\n", "NOT HTTP\r\n\r\n",
                          "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n"}) {
    SCOPED_TRACE(raw);
    RawConn conn(ts.port());
    conn.send(raw);
    EXPECT_EQ(conn.readResponse().status, 400);
    // After a malformed head there is no reliable point where a next request would start, so the
    // connection must not be kept.
    EXPECT_TRUE(conn.closedByPeer(5s));
  }
  EXPECT_EQ(calls.load(), 0);
}

TEST(HttpServer, KeepAliveServesSeveralRequestsOnOneConnection) {
  std::mutex mu;
  std::vector<std::string> remotes;
  TestServer ts([&](ResponseWriter& w, Request& r) {
    {
      // The inner block releases the lock before the reply is written, so the mutex is not held
      // during output.
      std::lock_guard lock(mu);
      remotes.push_back(r.remoteAddr);
    }
    w.write(r.path + ":" + r.body);
  });
  RawConn conn(ts.port());
  for (int i = 0; i < 3; ++i) {
    conn.send(requestText("GET", "/n" + std::to_string(i)));
    auto resp = conn.readResponse();
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.body, "/n" + std::to_string(i) + ":");
  }
  // Two requests in one packet are answered in order.
  conn.send(requestText("POST", "/p1", "Content-Length: 3\r\n") + "abc" + requestText("GET", "/p2"));
  // Content-Length: 3 ends the first body after "abc"; the bytes behind it must be kept and parsed
  // as the second request.
  EXPECT_EQ(conn.readResponse().body, "/p1:abc");
  EXPECT_EQ(conn.readResponse().body, "/p2:");
  // A request asking to close is answered and the connection ends.
  conn.send(requestText("GET", "/last", "Connection: close\r\n"));
  auto last = conn.readResponse();
  EXPECT_EQ(last.body, "/last:");
  EXPECT_EQ(last.header("Connection"), "close");
  EXPECT_TRUE(conn.closedByPeer(5s));

  std::lock_guard lock(mu);
  // Three requests in the loop, two sent together and the closing one make six. An identical peer
  // address for all of them proves that no second connection was involved.
  ASSERT_EQ(remotes.size(), 6u);
  for (const auto& r : remotes) EXPECT_EQ(r, remotes[0]);
}

TEST(HttpServer, HeadGetsHeadersWithoutBody) {
  TestServer ts([](ResponseWriter& w, Request&) { w.write("twelve bytes"); });
  RawConn conn(ts.port());
  conn.send(requestText("HEAD", "/"));
  // The true tells readResponse to expect no body. The header still announces 12 bytes, and
  // waiting for them would stall the test.
  auto head = conn.readResponse(true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), "12");
  // The next reply starts right after the header: no body was sent.
  conn.send(requestText("GET", "/"));
  auto get = conn.readResponse();
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, "twelve bytes");
}


// A whole reply leaves as its head and the body where the handler left it,
// in as many writes as the socket takes: far more than its buffer holds
// arrives whole and in order, however the handler wrote it, and a HEAD
// reply still carries no body.
TEST(HttpServer, LargeBodiesArriveWholeHoweverWritten) {
  std::string big(8u << 20, '\0');
  // Letters cycle every 23 bytes and shift by one every 4093, so a lost, repeated or swapped block
  // does not line up with the expected text. Index 0 gives 'a'; index 4093 gives 22 + 1, which is
  // 'x'.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23 + (i / 4093) % 3);
  TestServer ts([&](ResponseWriter& w, Request& r) {
    if (r.path == "/copied") {
      w.write(big);
    } else if (r.path == "/owned") {
      w.writeOwned(big);
    } else {  // a piece first, so the owned string joins it
      w.write("<");
      w.writeOwned(big);
      w.write(">");
    }
  });
  RawConn conn(ts.port());
  for (const std::string path : {"/copied", "/owned", "/joined"}) {
    SCOPED_TRACE(path);
    conn.send(requestText("GET", path));
    auto resp = conn.readResponse();
    ASSERT_EQ(resp.status, 200);
    const std::string want = path == "/joined" ? "<" + big + ">" : big;
    EXPECT_EQ(resp.header("Content-Length"), std::to_string(want.size()));
    // Compared with == inside EXPECT_TRUE because EXPECT_EQ would print both 8 MiB strings on a
    // mismatch.
    EXPECT_TRUE(resp.body == want) << "body of " << resp.body.size() << " bytes differs";
  }
  conn.send(requestText("HEAD", "/owned"));
  auto head = conn.readResponse(true);
  EXPECT_EQ(head.header("Content-Length"), std::to_string(big.size()));
  // If the HEAD reply had carried body bytes, they would be read here as the start of this reply.
  conn.send(requestText("GET", "/copied"));
  EXPECT_EQ(conn.readResponse().body.size(), big.size());
}
TEST(HttpServer, BodyLimit) {
  std::atomic<int> calls{0};
  ServerOptions opt;
  opt.maxBodyBytes = 1024;
  TestServer ts(
      [&](ResponseWriter& w, Request& r) {
        ++calls;
        w.write(std::to_string(r.body.size()));
      },
      opt);
  HttpClient client(5s);
  ClientRequest req;
  req.method = "POST";
  req.url = ts.url("/up");

  // Exactly the limit: 1024 bytes are still accepted, so the bound is inclusive.
  req.body = std::string(1024, 'a');
  auto ok = client.send(req, kBg);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "1024");

  req.body = std::string(64 * 1024, 'a');
  auto big = client.send(req, kBg);
  EXPECT_EQ(big.status, 413);
  // Still 1, from the accepted upload: the oversized one was refused without running the handler.
  EXPECT_EQ(calls.load(), 1);

  // Without a length up front the limit applies while reading the chunks.
  RawConn conn(ts.port());
  // 1000 bytes is 3e8 in hexadecimal, the size written before each chunk. The first chunk fits
  // within 1024; the second takes the total to 2000 and crosses the limit.
  std::string chunk(1000, 'c');
  conn.send(requestText("POST", "/up", "Transfer-Encoding: chunked\r\n") + "3e8\r\n" + chunk + "\r\n3e8\r\n" + chunk +
            "\r\n0\r\n\r\n");
  EXPECT_EQ(conn.readResponse().status, 413);
  EXPECT_EQ(calls.load(), 1);
}

TEST(HttpServer, ExpectContinueIsAnswered) {
  TestServer ts([](ResponseWriter& w, Request& r) { w.write(r.body); });
  RawConn conn(ts.port());
  // Only the head goes out. The body is held back until the interim reply arrives, as a client
  // sending this header would do.
  conn.send(requestText("POST", "/", "Content-Length: 5\r\nExpect: 100-continue\r\n"));
  // The interim 100 is read as a response of its own; the final one follows after the body.
  EXPECT_EQ(conn.readResponse().status, 100);
  conn.send("hello");
  auto resp = conn.readResponse();
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "hello");
}

TEST(HttpServer, FlushStreamsChunksWhileHandlerRuns) {
  Latch clientSawFirst;
  std::atomic<bool> handlerWaited{false};
  TestServer ts([&](ResponseWriter& w, Request&) {
    w.header().set("Content-Type", "text/event-stream");
    w.write("first;");
    w.flush();
    // The handler blocks until the client has seen the first piece. If flush held the data back,
    // neither side could go on, the wait would run out and handlerWaited would stay false.
    handlerWaited = clientSawFirst.wait();
    w.write("second;");
    w.write("third;");
    w.flush();
    w.write("tail");
  });
  HttpClient client(10s);
  ClientRequest req;
  req.url = ts.url("/stream");
  std::vector<std::string> pieces;
  int headerCalls = 0;
  ClientResponse head;
  auto resp = client.stream(
      req, kBg,
      [&](const ClientResponse& r) {
        ++headerCalls;
        head = r;
        // Headers must be delivered before the first piece of the body.
        EXPECT_TRUE(pieces.empty());
      },
      [&](std::string_view data) {
        pieces.emplace_back(data);
        // Network reads may split or join pieces, so the test joins what has arrived instead of
        // counting on one callback per flush.
        std::string all;
        for (const auto& p : pieces) all += p;
        if (all == "first;") clientSawFirst.open();
        return true;
      });
  EXPECT_TRUE(handlerWaited.load()) << "the first chunk only arrived after the handler ended";
  EXPECT_EQ(headerCalls, 1);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers.get("Transfer-Encoding"), "chunked");
  EXPECT_EQ(head.headers.get("Content-Type"), "text/event-stream");
  std::string all;
  for (const auto& p : pieces) all += p;
  // "tail" was written after the last flush, so the end of the handler must send whatever is still
  // buffered.
  EXPECT_EQ(all, "first;second;third;tail");
  // stream hands the body to the callback and does not also collect it in the response.
  EXPECT_TRUE(resp.body.empty());
}

TEST(HttpServer, HandlerExceptionBecomes500) {
  TestServer ts([](ResponseWriter& w, Request& r) {
    w.header().set("X-Partial", "yes");
    w.write("partial");
    // Only /late puts bytes on the wire before the throw. For /early the reply is still buffered,
    // so the server can discard it, headers included, and send a 500 instead.
    if (r.path == "/late") w.flush();
    throw std::runtime_error("boom");
  });
  HttpClient client(5s);
  ClientRequest req;
  req.url = ts.url("/early");
  auto resp = client.send(req, kBg);
  EXPECT_EQ(resp.status, 500);
  EXPECT_EQ(resp.body, "Internal Server Error\n");
  EXPECT_FALSE(resp.headers.has("X-Partial"));

  // Once the reply started, the client learns about the failure from the
  // connection ending mid-body.
  req.url = ts.url("/late");
  // The status 200 is already out and cannot be changed. The chunked body ends without its final
  // chunk, and send must report that instead of returning the partial text.
  EXPECT_THROW(client.send(req, kBg), base::Error);
}

TEST(HttpServer, ClientDisconnectCancelsRequestContext) {
  Latch started, cancelled;
  TestServer ts([&](ResponseWriter&, Request& r) {
    started.open();
    // The handler writes nothing, so the server has to notice the closed connection by itself and
    // not through a failed write.
    if (!r.ctx.sleepFor(20s)) cancelled.open();
  });
  RawConn conn(ts.port());
  conn.send(requestText("GET", "/wait"));
  ASSERT_TRUE(started.wait());
  conn.close();
  EXPECT_TRUE(cancelled.wait());
}

TEST(HttpServer, WriteAfterClientLeftThrowsCancelled) {
  Latch done;
  // -1 means that no error was caught, so a loop that ran to its end is not mistaken for a
  // cancelled one.
  std::atomic<int> kind{-1};
  TestServer ts([&](ResponseWriter& w, Request& r) {
    try {
      // Up to 100000 writes of 4096 bytes, about 400 MB: far more than socket buffers absorb, so
      // the writes must run into the closed connection.
      for (int i = 0; i < 100000; ++i) {
        w.write(std::string(4096, 'z'));
        w.flush();
      }
    } catch (const base::Error& e) {
      kind = int(e.kind());
    }
    done.open();
  });
  {
    // The inner scope ends the connection right after the request is sent, with the reply unread.
    RawConn conn(ts.port());
    conn.send(requestText("GET", "/"));
  }
  ASSERT_TRUE(done.wait());
  EXPECT_EQ(kind.load(), int(base::ErrorKind::Cancelled));
}

TEST(HttpServer, ShutdownLetsSlowRequestFinishWithinGrace) {
  Latch started;
  TestServer ts([&](ResponseWriter& w, Request& r) {
    started.open();
    r.ctx.sleepFor(300ms);
    // The body records whether the context had ended, so the test can tell a request that was left
    // alone from one that was cancelled but still answered.
    w.write(r.ctx.done() ? "cancelled" : "finished");
  });
  ClientResponse resp;
  // send blocks until the handler is done, so it needs its own thread while the test calls
  // shutdown.
  std::thread client([&] {
    ClientRequest req;
    req.url = ts.url("/slow");
    resp = HttpClient(10s).send(req, kBg);
  });
  ASSERT_TRUE(started.wait());
  // true means that everything finished within the grace period; the 300 ms request fits easily
  // into 10 s.
  EXPECT_TRUE(ts.server().shutdown(10s));
  EXPECT_TRUE(ts.join());
  // resp is written by the client thread, so it may be read only after this join.
  client.join();
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "finished");
  // Shutdown began before this reply's head was sent, so the server can announce that the
  // connection will not be reused.
  EXPECT_EQ(resp.headers.get("Connection"), "close");
}

TEST(HttpServer, ShutdownCancelsRequestsAfterGrace) {
  Latch started, sawCancel;
  TestServer ts([&](ResponseWriter& w, Request& r) {
    started.open();
    if (!r.ctx.sleepFor(30s)) sawCancel.open();
    w.write("too late");
  });
  std::optional<base::Error> err;
  std::thread client([&] {
    ClientRequest req;
    req.url = ts.url("/stuck");
    try {
      HttpClient(30s).send(req, kBg);
    } catch (const base::Error& e) {
      err = e;
    }
  });
  ASSERT_TRUE(started.wait());
  // The handler would sleep for 30 s, so the 100 ms grace runs out. false reports that requests
  // had to be cancelled.
  EXPECT_FALSE(ts.server().shutdown(100ms));
  EXPECT_TRUE(sawCancel.wait());
  EXPECT_TRUE(ts.join());
  client.join();
  // The client must see an error: the handler's "too late" text is not to pass as a normal reply.
  ASSERT_TRUE(err.has_value());
}

TEST(HttpServer, ShutdownClosesIdleConnectionsAndStopsAccepting) {
  TestServer ts([](ResponseWriter& w, Request&) { w.write("ok"); });
  RawConn idle(ts.port());
  idle.send(requestText("GET", "/"));
  // With the reply read in full, the connection is kept alive with no request on it, which is the
  // state shutdown has to close.
  EXPECT_EQ(idle.readResponse().status, 200);

  EXPECT_TRUE(ts.server().shutdown(10s));
  EXPECT_TRUE(idle.closedByPeer(5s));
  EXPECT_TRUE(ts.join());
  // The listening socket is gone, so a new connection must fail in RawConn's constructor.
  EXPECT_THROW(RawConn{ts.port()}, std::exception);
}

TEST(HttpServer, ShutdownBeforeServeMakesServeReturn) {
  HttpServer server([](ResponseWriter&, Request&) {});
  server.listen("127.0.0.1:0");
  EXPECT_TRUE(server.shutdown(1s));
  // The earlier shutdown must be remembered. If it were lost, serve would wait for connections and
  // the test would hang.
  EXPECT_NO_THROW(server.serve());
}

TEST(HttpServer, ReadHeaderTimeoutClosesSilentConnections) {
  std::atomic<int> calls{0};
  ServerOptions opt;
  opt.readHeaderTimeout = 200ms;
  TestServer ts([&](ResponseWriter& w, Request&) { ++calls; }, opt);

  RawConn silent(ts.port());
  RawConn partial(ts.port());
  // The blank line is missing, so the head never completes. Sending some bytes must not save the
  // connection from the deadline.
  partial.send("GET / HTTP/1.1\r\nHost: x\r\n");
  EXPECT_TRUE(silent.closedByPeer(10s));
  EXPECT_TRUE(partial.closedByPeer(10s));
  EXPECT_EQ(calls.load(), 0);

  // Opened only now because its own 200 ms would otherwise have run out while the other two were
  // awaited.
  RawConn prompt(ts.port());
  prompt.send(requestText("GET", "/"));
  EXPECT_EQ(prompt.readResponse().status, 200);
  EXPECT_EQ(calls.load(), 1);
}

TEST(HttpServer, IdleTimeoutClosesKeptAliveConnection) {
  ServerOptions opt;
  opt.idleTimeout = 200ms;
  TestServer ts([](ResponseWriter& w, Request&) { w.write("ok"); }, opt);
  RawConn conn(ts.port());
  conn.send(requestText("GET", "/"));
  EXPECT_EQ(conn.readResponse().status, 200);
  EXPECT_TRUE(conn.closedByPeer(10s));
}

TEST(HttpServer, LaterRequestHeadsHaveTheirOwnDeadline) {
  // The idle deadline is far off; a request head that stalls on a kept-alive
  // connection is cut at the header deadline all the same.
  ServerOptions opt;
  opt.idleTimeout = 60s;
  opt.readHeaderTimeout = 200ms;
  TestServer ts([](ResponseWriter& w, Request&) { w.write("ok"); }, opt);
  RawConn conn(ts.port());
  for (int i = 0; i < 3; ++i) {
    conn.send(requestText("GET", "/"));
    EXPECT_EQ(conn.readResponse().body, "ok");
  }
  conn.send("GET / HTTP/1.1\r\nHost: x\r\n");
  // The idle limit is 60 s, so a close within 10 s can come only from the header deadline.
  EXPECT_TRUE(conn.closedByPeer(10s));
}

TEST(HttpServer, ListenAddressesAndErrors) {
  HttpServer a([](ResponseWriter&, Request&) {});
  // Port 0 asks the system for a free port; port() and address() then report the one actually
  // bound, with localhost resolved to 127.0.0.1.
  a.listen("localhost:0");
  EXPECT_EQ(a.address(), "127.0.0.1:" + std::to_string(a.port()));
  EXPECT_GT(a.port(), 0);

  HttpServer b([](ResponseWriter&, Request&) {});
  try {
    // a still holds this port, so the second bind must fail.
    b.listen("127.0.0.1:" + std::to_string(a.port()));
    ADD_FAILURE() << "bound a port in use";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.message(), "listen tcp 127.0.0.1:" + std::to_string(a.port()) + ": bind: address already in use");
  }
  // One address has no port, the other too many colons. Only the common start of the message is
  // compared, because the reasons at the end differ.
  for (const char* bad : {"127.0.0.1", "1:2:3"}) {
    SCOPED_TRACE(bad);
    HttpServer c([](ResponseWriter&, Request&) {});
    try {
      c.listen(bad);
      ADD_FAILURE() << "accepted";
    } catch (const base::Error& e) {
      EXPECT_EQ(e.message().rfind(std::string("listen tcp ") + bad + ": address " + bad, 0), 0u) << e.message();
    }
  }
  // Not taken modulo 65536 onto some other port.
  for (const char* port : {"65536", "99999", "123456"}) {
    HttpServer c([](ResponseWriter&, Request&) {});
    const std::string addr = std::string("127.0.0.1:") + port;
    // Reduced modulo 65536, these would become 0, 34463 and 57920: the first would bind a random
    // free port, the others a wrong one, with no error.
    EXPECT_EQ(testutil::errorOf([&] { c.listen(addr); }), "listen tcp " + addr + ": address " + port + ": invalid port");
  }
}

TEST(HttpServer, ServesOverIPv6Loopback) {
  // The first 6 characters are "[::1]:", again without the changing port.
  HttpServer server([](ResponseWriter& w, Request& r) { w.write(r.remoteAddr.substr(0, 6)); });
  try {
    server.listen("[::1]:0");
  } catch (const base::Error& e) {
    // GTEST_SKIP leaves the test here, before the serving thread exists, so there is nothing to
    // join.
    GTEST_SKIP() << "no IPv6 loopback here: " << e.message();
  }
  EXPECT_EQ(server.address(), "[::1]:" + std::to_string(server.port()));
  std::thread serving([&] { server.serve(); });
  ClientRequest req;
  req.url = "http://[::1]:" + std::to_string(server.port()) + "/";
  std::optional<ClientResponse> resp;
  // Exceptions are caught so that shutdown and join still run: destroying a std::thread that is
  // still joinable terminates the program. For the same reason the ASSERT comes after the join.
  try {
    resp = HttpClient(5s).send(req, kBg);
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  server.shutdown(5s);
  serving.join();
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->body, "[::1]:");
}

TEST(HttpServer, ManyConcurrentClients) {
  TestServer ts([](ResponseWriter& w, Request& r) {
    // A streamed reply sends the path before and after the flush, so the client expects it twice.
    if (r.query == "stream") {
      w.write(r.path);
      w.flush();
    }
    w.write(r.body.empty() ? r.path : r.body);
  });
  constexpr int kThreads = 12, kRequests = 15;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      HttpClient client(20s);
      for (int i = 0; i < kRequests; ++i) {
        ClientRequest req;
        std::string path = "/c" + std::to_string(t) + "/" + std::to_string(i);
        req.url = ts.url(path + (i % 3 == 0 ? "?stream" : ""));
        // i % 3 picks the kind: 0 streams, 1 posts a body, 2 is a plain GET. Thread 2 expects
        // "/c2/3/c2/3" for i = 3 and "/c2/4-body" for i = 4, so a reply delivered to the wrong
        // client is noticed.
        if (i % 3 == 1) {
          req.method = "POST";
          req.body = path + "-body";
        }
        try {
          auto resp = client.send(req, kBg);
          std::string want = i % 3 == 0 ? path + path : i % 3 == 1 ? path + "-body" : path;
          // Failures are not reported one by one; a wrong reply or an exception merely leaves the
          // count short of 12 * 15 = 180. An exception escaping the thread would terminate the
          // program.
          if (resp.status == 200 && resp.body == want) ++good;
        } catch (const std::exception&) {
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), kThreads * kRequests);
}


// ---- bounded resources ----

TEST(HttpServer, AdmissionRefusesFromTheHeadBeforeAnyBodyIsRead) {
  std::atomic<int> calls{0};
  std::mutex mu;
  std::string seenCaller;
  ServerOptions opt;
  // The hook sees the head before the body is read. Writing a reply here refuses the request, and
  // the returned lane then has no effect; otherwise the lane picks the handler pool and r.admitted
  // carries data on to the handler.
  opt.admit = [](ResponseWriter& w, Request& r) {
    if (r.headers.get("Authorization") != "Bearer good") {
      writeText(w, 401, "no\n");
    } else {
      // Wrapped in std::string because any_cast in the handler needs the exact stored type; a bare
      // literal would be stored as const char* and the cast would throw.
      r.admitted = std::string("caller-7");
    }
    return Lane::Normal;
  };
  TestServer ts(
      [&](ResponseWriter& w, Request& r) {
        ++calls;
        std::lock_guard lock(mu);
        seenCaller = std::any_cast<std::string>(r.admitted);
        w.write(std::to_string(r.body.size()));
      },
      opt);

  // The refusal comes while the announced body has not been sent at all.
  RawConn refused(ts.port());
  refused.send(requestText("POST", "/x", "Content-Length: 60000000\r\n"));
  auto resp = refused.readResponse();
  EXPECT_EQ(resp.status, 401);
  EXPECT_EQ(resp.body, "no\n");
  // The announced body was never sent, so the connection cannot carry another request and is
  // closed.
  EXPECT_TRUE(refused.closedByPeer(5s));
  EXPECT_EQ(calls.load(), 0);

  RawConn admitted(ts.port());
  admitted.send(requestText("POST", "/x", "Authorization: Bearer good\r\nContent-Length: 5\r\n") + "hello");
  resp = admitted.readResponse();
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "5");
  std::lock_guard lock(mu);
  EXPECT_EQ(seenCaller, "caller-7");
}

TEST(HttpServer, StalledBodyIsClosedAtItsDeadline) {
  std::atomic<int> calls{0};
  ServerOptions opt;
  opt.readBodyTimeout = 200ms;
  TestServer ts([&](ResponseWriter&, Request&) { ++calls; }, opt);
  RawConn conn(ts.port());
  // Ten of the 100 announced bytes arrive and then nothing, so the 200 ms body deadline has to end
  // the wait.
  conn.send(requestText("POST", "/x", "Content-Length: 100\r\n") + "only ten..");
  EXPECT_TRUE(conn.closedByPeer(10s));
  EXPECT_EQ(calls.load(), 0);
}

TEST(HttpServer, HeaderBlockOverOneMebibyteIs431) {
  TestServer ts([](ResponseWriter&, Request&) {});
  RawConn conn(ts.port());
  std::string big = "GET / HTTP/1.1\r\nHost: x\r\n";
  // 1100 values of 1000 bytes come to 1100000, already above 1048576 before the names are counted.
  for (int i = 0; i < 1100; ++i) big += "X-Filler-" + std::to_string(i) + ": " + std::string(1000, 'f') + "\r\n";
  try {
    conn.send(big + "\r\n");
  } catch (const std::exception&) {
    // The server may stop reading once it has answered.
  }
  EXPECT_EQ(conn.readResponse().status, 431);
}

TEST(HttpServer, IdleConnectionsHoldNoThreads) {
  TestServer ts([](ResponseWriter& w, Request&) { w.write("ok"); });
  std::vector<std::unique_ptr<RawConn>> idle;
  for (int i = 0; i < 200; ++i) idle.push_back(std::make_unique<RawConn>(ts.port()));
  RawConn conn(ts.port());
  conn.send(requestText("GET", "/"));
  EXPECT_EQ(conn.readResponse().status, 200);
  EXPECT_EQ(ts.server().connections(), 201u);
  // A single request was sent, so one handler thread is enough however many connections are open.
  EXPECT_LE(ts.server().handlerThreads(), 1u);
}

TEST(HttpServer, AtTheConnectionCapTheLongestIdleGivesWay) {
  ServerOptions opt;
  opt.maxConnections = 4;
  TestServer ts([](ResponseWriter& w, Request&) { w.write("ok"); }, opt);
  std::vector<std::unique_ptr<RawConn>> idle;
  for (std::size_t i = 0; i < 4; ++i) {
    idle.push_back(std::make_unique<RawConn>(ts.port()));
    // Served one by one, so the order of their idleness is known. A
    // connection waits for its next request only once its handler's thread
    // has handed it back, which may come after the client has its reply.
    idle.back()->send(requestText("GET", "/"));
    ASSERT_EQ(idle.back()->readResponse().status, 200);
    ASSERT_TRUE(testutil::waitFor([&] { return ts.server().idleConnections() == i + 1; }));
  }
  // The fifth connection exceeds the cap of 4. idle[0] was served first and has waited longest, so
  // it is the one closed.
  RawConn late(ts.port());
  late.send(requestText("GET", "/"));
  EXPECT_EQ(late.readResponse().status, 200);
  EXPECT_TRUE(idle[0]->closedByPeer(10s));
  // The others are still served.
  idle[3]->send(requestText("GET", "/"));
  EXPECT_EQ(idle[3]->readResponse().status, 200);
}

TEST(HttpServer, PriorityLaneIsServedWhileNormalHandlersAreAllBusy) {
  Latch release;
  Counter blocked;
  ServerOptions opt;
  opt.maxHandlers = 4;
  // One of the four handlers is kept for the priority lane, which leaves three for normal
  // requests.
  opt.reservedHandlers = 1;
  opt.admit = [](ResponseWriter&, Request& r) { return r.path == "/admin" ? Lane::Priority : Lane::Normal; };
  TestServer ts(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/slow") {
          blocked.add();
          release.wait(30s);
        }
        w.write(r.path);
      },
      opt);
  std::vector<std::unique_ptr<RawConn>> slow;
  // Six slow requests compete for three normal handlers, so three block in the handler and three
  // wait.
  for (int i = 0; i < 6; ++i) {
    slow.push_back(std::make_unique<RawConn>(ts.port()));
    slow.back()->send(requestText("GET", "/slow"));
  }
  ASSERT_TRUE(blocked.reaches(3));
  // reaches(3) may already hold with a fourth on its way in, so the exact count is checked as
  // well.
  ASSERT_EQ(blocked.value(), 3);
  RawConn admin(ts.port());
  admin.send(requestText("GET", "/admin"));
  auto resp = admin.readResponse(false, 20s);
  EXPECT_EQ(resp.body, "/admin");
  // Three normal handlers at most; the other slow requests wait their turn.
  EXPECT_EQ(blocked.value(), 3);
  // The latch stays open, so the waiting requests pass straight through once a handler is free,
  // and all six get their reply.
  release.open();
  for (auto& c : slow) EXPECT_EQ(c->readResponse(false, 20s).body, "/slow");
}

}  // namespace
}  // namespace kelvo::net
