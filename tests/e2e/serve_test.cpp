// `kelvo serve` from the outside: files it leaves, addresses it refuses, how
// it stops.
#include <arpa/inet.h>
#include <csignal>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <regex>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "base/files.h"
#include "base/json.h"
#include "e2e/kelvo_process.h"
#include "net/http_client.h"

namespace kelvo::e2e {
namespace {

using namespace std::chrono_literals;
using testutil::TempDir;

struct Fixture {
  TempDir home;
  std::string keyFile = home.file("vault.key");
  std::string state = home.file("state");
  std::string addr = "127.0.0.1:" + std::to_string(freePort());
  std::vector<std::string> env(std::map<std::string, std::string> extra = {}) {
    if (!extra.count("KELVO_LISTEN")) extra["KELVO_LISTEN"] = addr;
    return kelvoEnv(home.path(), keyFile, extra);
  }
};

TEST(Serve, FirstStartCreatesStateAndSecondReusesIt) {
  Fixture s;
  std::string token;
  {
    Daemon d(s.env(), s.home.file("err1"));
    ASSERT_TRUE(d.waitHealthy(s.addr)) << d.stderrText();
    EXPECT_EQ(d.stderrText(),
              "kelvorin: serving on " + s.addr + " (vault " + s.state + "/vault.kel)\n");
    EXPECT_EQ(testutil::fileMode(s.state), 0700);
    EXPECT_EQ(testutil::fileMode(s.state + "/vault.kel"), 0600);
    EXPECT_EQ(testutil::fileMode(s.keyFile), 0600);
    EXPECT_EQ(testutil::fileMode(s.state + "/logs"), 0700);
    token = base::readFile(s.state + "/admin.token");
    EXPECT_TRUE(std::regex_match(token, std::regex("kela_[0-9a-f]{48}"))) << token;
    EXPECT_EQ(testutil::fileMode(s.state + "/admin.token"), 0600);
    EXPECT_EQ(base::readFile(s.state + "/daemon.json"),
              R"({"listen":")" + s.addr + R"(","pid":)" + std::to_string(d.pid()) + "}");
    EXPECT_EQ(testutil::fileMode(s.state + "/daemon.json"), 0600);

    // The key never appears in the daemon's output.
    std::string key = base::readFile(s.keyFile);
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait(10s), 0);
    EXPECT_EQ(d.stderrText().find(key), std::string::npos);
  }
  std::string key = base::readFile(s.keyFile);
  Daemon d(s.env(), s.home.file("err2"));
  ASSERT_TRUE(d.waitHealthy(s.addr)) << d.stderrText();
  EXPECT_EQ(base::readFile(s.state + "/admin.token"), token);
  EXPECT_EQ(base::readFile(s.keyFile), key);
  d.signal(SIGINT);
  EXPECT_EQ(d.wait(10s), 0);
}

TEST(Serve, RefusesVaultWithoutKeyAndDamagedVault) {
  Fixture s;
  {
    Daemon d(s.env(), s.home.file("err"));
    ASSERT_TRUE(d.waitHealthy(s.addr)) << d.stderrText();
    d.signal(SIGTERM);
    ASSERT_EQ(d.wait(10s), 0);
  }
  const std::string key = base::readFile(s.keyFile);
  ::unlink(s.keyFile.c_str());
  auto r = runKelvo({"serve"}, s.env());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "kelvo: vault " + s.state + "/vault.kel exists but its key is missing from " + s.keyFile + "\n");
  EXPECT_FALSE(base::fileExists(s.keyFile)) << "no new key may be made";

  testutil::writeFile(s.keyFile, key);
  std::string vault = base::readFile(s.state + "/vault.kel");
  vault[vault.size() / 2] = static_cast<char>(vault[vault.size() / 2] ^ 0x20);
  testutil::writeFile(s.state + "/vault.kel", vault);
  r = runKelvo({"serve"}, s.env());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "kelvo: vault: wrong key or damaged file\n");
  EXPECT_EQ(base::readFile(s.state + "/vault.kel"), vault) << "a damaged vault is left as it is";
}

TEST(Serve, ListensOnlyOnLoopback) {
  struct Case {
    std::string listen;
    bool ok;
  };
  const Case cases[] = {
      {"0.0.0.0:47390", false},
      {":47390", false},
      {"localhost:" + std::to_string(freePort()), true},
      {"[::1]:" + std::to_string(freePort()), true},
  };
  for (const auto& c : cases) {
    Fixture s;
    if (!c.ok) {
      auto r = runKelvo({"serve"}, s.env({{"KELVO_LISTEN", c.listen}}));
      EXPECT_EQ(r.exitCode, 1) << c.listen;
      // The start line comes first, then the refusal.
      EXPECT_EQ(r.err, "kelvorin: serving on " + c.listen + " (vault " + s.state + "/vault.kel)\nkelvo: refusing to listen on " +
                           c.listen + ": Kelvorin serves only loopback\n");
      continue;
    }
    Daemon d(s.env({{"KELVO_LISTEN", c.listen}}), s.home.file("err"));
    ASSERT_TRUE(d.waitHealthy(c.listen)) << c.listen << ": " << d.stderrText();
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait(10s), 0);
  }
}

TEST(Serve, PortInUseIsReportedAfterTheStartLine) {
  Fixture s;
  Daemon first(s.env(), s.home.file("err"));
  ASSERT_TRUE(first.waitHealthy(s.addr)) << first.stderrText();
  TempDir other;
  auto r = runKelvo({"serve"}, kelvoEnv(other.path(), other.file("key"), std::map<std::string, std::string>{{"KELVO_LISTEN", s.addr}}));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("\nkelvo: listen tcp " + s.addr), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("address already in use"), std::string::npos) << r.err;
}

TEST(Serve, HealthzAndRouterReplies) {
  Fixture s;
  Daemon d(s.env(), s.home.file("err"));
  ASSERT_TRUE(d.waitHealthy(s.addr)) << d.stderrText();
  net::HttpClient http(5s);
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"GET", "/healthz", 200, "ok\n"},
      {"POST", "/healthz", 405, "Method Not Allowed\n"},
      {"GET", "/nowhere", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    net::ClientRequest req;
    req.method = c.method;
    req.url = "http://" + s.addr + c.path;
    auto resp = http.send(req, base::Context::background());
    EXPECT_EQ(resp.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(resp.body, c.body);
  }
}

// A request that is still sending its body when SIGTERM arrives: the daemon
// gives it the grace period and then exits cleanly anyway.
TEST(Serve, StopsOnSigtermWithARequestInFlight) {
  Fixture s;
  Daemon d(s.env(), s.home.file("err"));
  ASSERT_TRUE(d.waitHealthy(s.addr)) << d.stderrText();

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(s.addr.substr(s.addr.find(':') + 1))));
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string partial = "POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nonly part";
  ASSERT_EQ(::write(fd, partial.data(), partial.size()), static_cast<ssize_t>(partial.size()));
  std::this_thread::sleep_for(200ms);

  auto start = std::chrono::steady_clock::now();
  d.signal(SIGTERM);
  // Generous bound: the grace period is 3 s; without it the daemon would wait
  // for the body forever.
  EXPECT_EQ(d.wait(8s), 0) << d.stderrText();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  ::close(fd);
}

}  // namespace
}  // namespace kelvo::e2e
