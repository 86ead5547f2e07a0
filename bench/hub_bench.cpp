// The hub's cost on an agent's path, against the same MCP server reached
// directly, in one run:
//   echo: a tools/call of server-everything's "echo" made through the
//     daemon's /mcp endpoint (HTTP, agent token, routing, audit, stdio
//     upstream) against the same call on an mcp::Client speaking stdio to a
//     server-everything of its own. The two calls alternate, so drift hits
//     both alike. Arg 20 repeats it with 20 upstreams configured, since
//     every request builds the agent's whole tool table.
//   list: tools/list through /mcp with 20 server-everything upstreams,
//     against tools/list asked 20 times in turn on a direct session (what
//     an agent configured with the 20 servers itself would pay).
// The echo through the hub is timed twice: with our MCP client over its
// HTTP transport (libcurl), as the hub's own HTTP upstreams are called, and
// with a bare HTTP/1.1 exchange on a kept-alive socket, which leaves out
// what any one client adds on its side.
// Times are per call; the counters are medians in milliseconds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/error.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/process.h"
#include "hub/hub.h"
#include "mcp/client.h"
#include "mcp/http_transport.h"
#include "mcp/stdio_transport.h"
#include "net/http_client.h"
#include "net/http_server.h"
#include "server/daemon.h"
#include "testutil/mem_keys.h"

namespace {

using namespace kelvo;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using mcp::Json;

const base::Context& bg() {
  static const base::Context ctx = base::Context::background();
  return ctx;
}

using testutil::MemKeys;

std::string node() {
  static const std::string path = [] {
    try {
      return base::lookPath("node");
    } catch (const std::exception&) {
      return std::string();
    }
  }();
  return path;
}

std::string everything() {
  return std::string(KELVO_TESTS_DIR) + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
}

// Why the rigs cannot start, or "" when they can.
std::string missingPeers() {
  if (node().empty()) return "node is not on PATH";
  if (!base::fileExists(everything())) {
    return "server-everything is not installed: run `npm ci` in " + std::string(KELVO_TESTS_DIR) + " (scripts/bench does)";
  }
  return "";
}

std::string makeTempDir() {
  std::string pattern = "/tmp/kelvo-hub-bench-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw base::Error("mkdtemp: " + base::errnoText(errno));
  return pattern;
}

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// A server-everything of our own on stdio, with the environment the hub
// would give it.
std::unique_ptr<mcp::Client> directSession(const std::string& dir) {
  mcp::ChildOptions options;
  options.command = node();
  options.args = {everything(), "stdio"};
  const char* home = std::getenv("HOME");
  options.env = {"PATH=" + hub::childPath(node()), std::string("HOME=") + (home ? home : "/tmp"), "LANG=en_US.UTF-8"};
  options.stderrPath = dir + "/direct.log";
  return mcp::connect(std::make_unique<mcp::StdioTransport>(options), bg().withTimeout(60s));
}

// The daemon's request path in this process: its router on a loopback port,
// its hub connected to n server-everything upstreams, and an agent session
// over streamable HTTP with a bearer token, as agents connect.
class Rig {
 public:
  explicit Rig(int servers) : dir_(makeTempDir()) {
    try {
      start(servers);
    } catch (...) {
      stop();
      throw;
    }
  }
  ~Rig() { stop(); }

  mcp::Client& agent() { return *agent_; }
  mcp::Client& direct() { return *direct_; }

  // A tools/call through /mcp as a bare HTTP/1.1 exchange on one kept-alive
  // connection: the request written whole, the reply read by its length.
  // Returns the reply's body.
  std::string bareCall(const std::string& body) {
    if (!bare_) {
      bare_ = base::UniqueFd(::socket(AF_INET, SOCK_STREAM, 0));
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<std::uint16_t>(http_->port()));
      if (!bare_ || ::connect(bare_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        bare_.reset();
        throw base::Error("bare client: connect: " + base::errnoText(errno));
      }
      int one = 1;
      ::setsockopt(bare_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    const std::string req = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(http_->port()) +
                            "\r\nAuthorization: Bearer " + token_ +
                            "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream"
                            "\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body;
    if (::send(bare_.get(), req.data(), req.size(), 0) != static_cast<ssize_t>(req.size())) {
      throw base::Error("bare client: send: " + base::errnoText(errno));
    }
    std::string got;
    char buf[16 * 1024];
    std::size_t bodyAt = std::string::npos, length = 0;
    while (bodyAt == std::string::npos || got.size() < bodyAt + length) {
      const ssize_t n = ::recv(bare_.get(), buf, sizeof buf, 0);
      if (n <= 0) throw base::Error("bare client: the connection ended");
      got.append(buf, static_cast<std::size_t>(n));
      if (bodyAt != std::string::npos) continue;
      const std::size_t end = got.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      std::string head = got.substr(0, end);
      for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const std::size_t at = head.find("\r\ncontent-length:");
      if (head.rfind("http/1.1 200", 0) != 0 || at == std::string::npos) {
        throw base::Error("bare client: unexpected reply: " + got.substr(0, end));
      }
      length = std::stoul(head.substr(at + 17));
      bodyAt = end + 4;
    }
    return got.substr(bodyAt, length);
  }

  // tools/list through /mcp as bytes, as an agent's HTTP client gets them
  // (without our client's decoding into tools).
  std::size_t rawList() {
    net::ClientRequest req;
    req.method = "POST";
    req.url = url_;
    req.headers.set("Authorization", "Bearer " + token_);
    req.headers.set("Content-Type", "application/json");
    req.headers.set("Accept", "application/json, text/event-stream");
    req.body = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
    const net::ClientResponse r = raw_.send(req, bg());
    if (r.status != 200) throw base::Error("tools/list: " + std::to_string(r.status) + " " + r.body);
    return r.body.size();
  }

 private:
  void start(int servers) {
    daemon_ = server::Daemon::New(dir_, keys_);
    daemon_->Store->Update([&](vault::State& st) {
      for (int i = 0; i < servers; ++i) {
        vault::Server s;
        s.Name = servers == 1 ? "everything" : "everything" + std::to_string(i);
        s.Kind = "stdio";
        s.Command = node();
        s.Args = {everything(), "stdio"};
        s.Enabled = true;
        st.Servers.push_back(std::move(s));
      }
    });
    daemon_->Hub->Sync(bg().withTimeout(120s));
    for (const auto& s : daemon_->Hub->Status()) {
      if (s.Kind != "builtin" && s.State != "ready") {
        throw base::Error("upstream " + s.Name + " is " + s.State + ": " + s.Error);
      }
    }
    const std::string token = daemon_->Store->AddAgent("bench", {}, 0ns).token;

    http_ = std::make_unique<net::HttpServer>(daemon_->Handler());
    http_->listen("127.0.0.1:0");
    serving_ = std::thread([this] { http_->serve(); });

    mcp::HttpOptions options;
    options.url = url_ = "http://127.0.0.1:" + std::to_string(http_->port()) + "/mcp";
    options.headers.set("Authorization", "Bearer " + token);
    token_ = token;
    agent_ = mcp::connect(std::make_unique<mcp::HttpTransport>(options), bg().withTimeout(30s));
    direct_ = directSession(dir_);
  }

  void stop() {
    agent_.reset();
    direct_.reset();
    if (http_) http_->shutdown(2s);
    if (serving_.joinable()) serving_.join();
    http_.reset();
    daemon_.reset();  // closes the upstreams, killing their children
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string dir_;
  MemKeys keys_;
  std::unique_ptr<server::Daemon> daemon_;
  std::unique_ptr<net::HttpServer> http_;
  std::thread serving_;
  std::unique_ptr<mcp::Client> agent_;
  std::unique_ptr<mcp::Client> direct_;
  std::string url_, token_;
  net::HttpClient raw_{30s};
  base::UniqueFd bare_;
};

// Started on first use, stopped at the end of main: node children take a
// while to start and must not be started per benchmark.
std::map<int, std::unique_ptr<Rig>>& rigs() {
  static std::map<int, std::unique_ptr<Rig>> all;
  return all;
}

Rig& rig(int servers) {
  auto& slot = rigs()[servers];
  if (!slot) slot = std::make_unique<Rig>(servers);
  return *slot;
}

// Medians for the summary printed after the run, by benchmark name.
std::map<std::string, std::pair<double, double>>& summary() {
  static std::map<std::string, std::pair<double, double>> all;
  return all;
}

// The median of tools/list through /mcp as bytes only, for the summary.
double& rawListMs() {
  static double ms = 0;
  return ms;
}

// The text of an echo result, "" when the call failed.
std::string echoed(const Json& result) {
  if (mcp::isErrorResult(result)) return "";
  try {
    return result.at("content").at(0).at("text").get<std::string>();
  } catch (const std::exception&) {
    return "";
  }
}

void setCounters(benchmark::State& state, const std::string& key, const std::vector<double>& ours,
                 const std::vector<double>& theirs, const char* oursName, const char* theirsName) {
  const double a = median(ours), b = median(theirs);
  state.counters[oursName] = a;
  state.counters[theirsName] = b;
  state.counters["hub_added_ms"] = a - b;
  state.counters["ratio"] = b > 0 ? a / b : 0;
  summary()[key] = {a, b};
}

void BM_EchoHubVsDirect(benchmark::State& state) {
  if (std::string why = missingPeers(); !why.empty()) return state.SkipWithError(why.c_str());
  const int servers = static_cast<int>(state.range(0));
  Rig* r = nullptr;
  try {
    r = &rig(servers);
  } catch (const std::exception& e) {
    return state.SkipWithError(e.what());
  }
  const std::string viaHub = servers == 1 ? "everything__echo" : "everything0__echo";
  const Json args = {{"message", "hello from the bench"}};
  const std::string want = "Echo: hello from the bench";
  // The first calls warm both sides up (JIT, page cache, allocator).
  for (int i = 0; i < 20; ++i) {
    r->direct().callTool("echo", args, bg());
    r->agent().callTool(viaHub, args, bg());
  }

  const std::string bareBody = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + viaHub +
                               R"(","arguments":{"message":"hello from the bench"}}})";
  r->bareCall(bareBody);

  // Each iteration makes a call through the hub with each client and two
  // direct ones, hub and direct in turn, starting at a different one each
  // time: drift hits all alike, and both servers answer as many calls.
  static constexpr int kOrder[4] = {0, 2, 1, 2};  // hub (our client), direct, hub (bare), direct
  std::vector<double> hub, bare, direct;
  std::vector<double>* const times[3] = {&hub, &bare, &direct};
  int first = 0;
  for (auto _ : state) {
    first = (first + 1) % 4;
    Json got[3];
    try {
      for (int i = 0; i < 4; ++i) {
        const int side = kOrder[(first + i) % 4];
        const auto start = Clock::now();
        if (side == 0) {
          got[0] = r->agent().callTool(viaHub, args, bg());
        } else if (side == 1) {
          got[1] = Json::parse(r->bareCall(bareBody)).at("result");
        } else {
          got[2] = r->direct().callTool("echo", args, bg());
        }
        times[side]->push_back(millis(Clock::now() - start));
      }
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      break;
    }
    if (echoed(got[0]) != want || echoed(got[1]) != want || echoed(got[2]) != want) {
      state.SkipWithError(("unexpected echo: " + got[0].dump() + " / " + got[1].dump() + " / " + got[2].dump()).c_str());
      break;
    }
    state.SetIterationTime(hub.back() / 1000);
  }
  const std::string what = "echo with " + std::to_string(servers) + " upstream(s)";
  state.counters["bare_ms"] = median(bare);
  state.counters["bare_added_ms"] = median(bare) - median(direct);
  summary()[what + ", bare HTTP client"] = {median(bare), median(direct)};
  setCounters(state, what, hub, direct, "hub_ms", "direct_ms");
}

void BM_ListTools20(benchmark::State& state) {
  if (std::string why = missingPeers(); !why.empty()) return state.SkipWithError(why.c_str());
  Rig* r = nullptr;
  try {
    r = &rig(20);
  } catch (const std::exception& e) {
    return state.SkipWithError(e.what());
  }
  for (int i = 0; i < 5; ++i) {
    r->agent().listTools(bg());
    r->direct().listTools(bg());
  }

  std::vector<double> hub, direct, raw;
  std::size_t listed = 0, each = 0, bytes = 0;
  for (auto _ : state) {
    Clock::duration tHub{}, tDirect{};
    try {
      auto start = Clock::now();
      bytes = r->rawList();
      raw.push_back(millis(Clock::now() - start));
      start = Clock::now();
      listed = r->agent().listTools(bg()).size();
      tHub = Clock::now() - start;
      start = Clock::now();
      for (int i = 0; i < 20; ++i) each = r->direct().listTools(bg()).size();
      tDirect = Clock::now() - start;
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(tHub).count());
    hub.push_back(millis(tHub));
    direct.push_back(millis(tDirect));
  }
  if (listed < 20 * each) {
    return state.SkipWithError(("the hub listed " + std::to_string(listed) + " tools, want at least " +
                                std::to_string(20 * each)).c_str());
  }
  state.counters["tools"] = static_cast<double>(listed);
  state.counters["reply_bytes"] = static_cast<double>(bytes);
  state.counters["bytes_only_ms"] = median(raw);
  rawListMs() = median(raw);
  setCounters(state, "tools/list of 20 upstreams (direct: 20 lists in turn)", hub, direct, "hub_ms", "direct20_ms");
}

BENCHMARK(BM_EchoHubVsDirect)->Arg(1)->Arg(20)->Iterations(2000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListTools20)->Iterations(300)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // As the daemon does at start.
  kelvo::base::ignoreSigpipe();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const auto& [what, m] : summary()) {
    std::printf("%s: hub %.3f ms, direct %.3f ms at the median: the hub adds %.3f ms (%.2fx)\n", what.c_str(),
                m.first, m.second, m.first - m.second, m.second > 0 ? m.first / m.second : 0);
  }
  if (rawListMs() > 0) {
    std::printf("tools/list of 20 upstreams as bytes only (no decoding into tools): %.3f ms at the median\n",
                rawListMs());
  }
  rigs().clear();
  return 0;
}
