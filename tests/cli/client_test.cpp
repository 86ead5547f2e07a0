#include <gtest/gtest.h>
#include <thread>

#include "base/error.h"
#include "base/files.h"
#include "cli/cli.h"
#include "net/http_server.h"
#include "net/test_support.h"
#include "testutil/testutil.h"

namespace kelvo::cli {
namespace {

using testutil::errorOf;

using testutil::ScopedEnv;
using testutil::TempDir;


// A daemon stand-in answering every request from a table of paths.
class FakeDaemon {
 public:
  // Port 0 lets the system pick a free port. Listening happens here and not in the thread, so
  // addr() is already valid when the constructor returns.
  explicit FakeDaemon(net::Handler h) : server_(std::move(h)) {
    server_.listen("127.0.0.1:0");
    thread_ = std::thread([this] { server_.serve(); });
  }
  // The shutdown makes serve() return so that the join can finish; destroying a thread that is
  // still joinable would end the whole test program.
  ~FakeDaemon() {
    server_.shutdown(std::chrono::seconds(1));
    thread_.join();
  }
  std::string addr() const { return server_.address(); }

 private:
  net::HttpServer server_;
  std::thread thread_;
};

TEST(Client, NewClientNeedsTheAdminToken) {
  TempDir home;
  ScopedEnv env("KELVO_HOME", home.path());
  EXPECT_EQ(errorOf([] { newClient(); }), "the daemon has not run yet: start it with `kelvo serve` or `kelvo install`");
  testutil::writeFile(home.file("admin.token"), "  kela_abc \n");
  // The token loses its surrounding space and line break. No daemon.json exists in this home, so
  // the base falls back to the default address.
  Client c = newClient();
  EXPECT_EQ(c.token, "kela_abc");
  EXPECT_EQ(c.base, "http://127.0.0.1:47390");
}

TEST(Client, ListenAddrFromDaemonJsonOrDefault) {
  TempDir home;
  ScopedEnv env("KELVO_HOME", home.path());
  struct Case {
    std::string content;
    std::string want;
  };
  const Case cases[] = {
      {R"({"listen":"127.0.0.1:5000","pid":1})", "127.0.0.1:5000"},
      {R"({"Listen":"[::1]:7"})", "[::1]:7"},
      {R"({"listen":""})", "127.0.0.1:47390"},
      {"not json", "127.0.0.1:47390"},
  };
  // Must run before the loop, which writes daemon.json: this is the case of no file at all.
  EXPECT_EQ(listenAddr(), "127.0.0.1:47390");
  for (const auto& c : cases) {
    testutil::writeFile(home.file("daemon.json"), c.content);
    EXPECT_EQ(listenAddr(), c.want) << c.content;
  }
}

TEST(Client, DoSendsTokenAndMapsReplies) {
  FakeDaemon daemon([](net::ResponseWriter& w, net::Request& r) {
    if (r.path == "/echo") {
      w.header().set("Content-Type", "application/json");
      // The body goes in unquoted, so sent JSON comes back as a nested value and a missing body as
      // null.
      w.write(R"({"auth":")" + r.headers.get("Authorization") + R"(","ctype":")" + r.headers.get("Content-Type") +
              R"(","body":)" + (r.body.empty() ? std::string("null") : r.body) + "}");
    } else if (r.path == "/missing") {
      w.writeHeader(404);
      w.write(R"({"error":"no secret \"x\""})");
    } else if (r.path == "/bad-gateway") {
      net::writeText(w, 502, "bad gateway\n");
    } else if (r.path == "/empty-error") {
      w.writeHeader(400);
      w.write(R"({"error":""})");
    } else {
      w.writeHeader(500);
      w.write(R"({"error":"invalid JSON: at line 1"})");
    }
  });
  Client c;
  c.base = "http://" + daemon.addr();
  c.token = "kela_t";

  base::OJson body = {{"value", "v"}};
  base::Json out;
  c.Do("PUT", "/echo", &body, &out);
  EXPECT_EQ(out["auth"], "Bearer kela_t");
  EXPECT_EQ(out["ctype"], "application/json");
  EXPECT_EQ(out["body"]["value"], "v");
  c.Do("GET", "/echo", nullptr, &out);
  EXPECT_EQ(out["ctype"], "application/json");  // also without a body
  EXPECT_TRUE(out["body"].is_null());

  // A non-empty "error" member is shown alone, without the status. Otherwise the message is the
  // status line and the raw body, trimmed: "bad gateway\n" gives "502 Bad Gateway: bad gateway".
  EXPECT_EQ(errorOf([&] { c.Do("GET", "/missing"); }), "no secret \"x\"");
  EXPECT_EQ(errorOf([&] { c.Do("GET", "/bad-gateway"); }), "502 Bad Gateway: bad gateway");
  EXPECT_EQ(errorOf([&] { c.Do("GET", "/empty-error"); }), R"(400 Bad Request: {"error":""})");
  EXPECT_EQ(errorOf([&] { c.Do("GET", "/other"); }), "invalid JSON: at line 1");
}

TEST(Client, UnreachableAndSilentDaemons) {
  // A port that was just free: nothing listens there.
  std::string addr;
  {
    net::HttpServer probe([](net::ResponseWriter&, net::Request&) {});
    probe.listen("127.0.0.1:0");
    addr = probe.address();
  }
  Client c;
  c.base = "http://" + addr;
  c.token = "t";
  EXPECT_EQ(errorOf([&] { c.Do("GET", "/api/status"); }),
            "daemon not reachable at http://" + addr + ": start it with `kelvo serve` or `kelvo install`");

  // A request that cannot be made is not a daemon that cannot be reached:
  // the error names the request and the reason.
  std::string bad = errorOf([&] { c.Do("GET", "/api/secrets/with space"); });
  EXPECT_EQ(bad.rfind("Get \"http://" + addr + "/api/secrets/with space\": ", 0), 0u) << bad;

  // Something else on the port, which hangs up without an answer.
  net::testing::CannedServer silent("");
  Client other;
  other.base = "http://127.0.0.1:" + std::to_string(silent.port());
  other.token = "t";
  EXPECT_EQ(errorOf([&] { other.Do("GET", "/api/status"); }),
            "daemon not reachable at " + other.base + ": start it with `kelvo serve` or `kelvo install`");

  FakeDaemon slow([](net::ResponseWriter& w, net::Request& r) { r.ctx.sleepFor(std::chrono::seconds(5)); });
  Client s;
  s.base = "http://" + slow.addr();
  // Far shorter than the handler's five seconds, so the client gives up first.
  s.http = net::HttpClient(std::chrono::milliseconds(200));
  EXPECT_EQ(errorOf([&] { s.Do("GET", "/api/status"); }),
            "the daemon at http://" + slow.addr() + " did not answer GET /api/status in 200ms");
}

}  // namespace
}  // namespace kelvo::cli
