// The masking proxy's cost on an agent's model traffic, against the same
// stand-in model API called directly, in one run (the two calls alternate,
// so drift hits both alike):
//   request: a 100 KB conversation (names, e-mails, code and prose, the
//     masking cache warm, as for the next turn of a running session) sent
//     to /v1/messages, answered with a small JSON message that the proxy
//     unmasks.
//   stream: a streamed answer of 500 text deltas holding placeholders; the
//     time to the first byte and the time per event.
// Times are per request; the counters are medians and 99th percentiles in
// milliseconds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "base/json.h"
#include "mask/masker.h"
#include "mask/types.h"
#include "net/http_client.h"
#include "net/http_server.h"
#include "proxy/proxy.h"
#include "proxy/rewrite.h"

namespace {

using namespace kelvo;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes a copy, so sorting leaves the caller's samples in run order. The index is p times the
// count, cut to a whole number: with 300 samples, p 0.5 reads index 150 and p 0.99 reads index
// 297. With 100 samples p 0.99 reads index 99, the slowest one. The min keeps p = 1 inside the
// vector, and no samples give 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

constexpr int kEvents = 500;

// The stand-in model API: a JSON message echoing a placeholder, or a
// stream of kEvents text deltas.
void fakeModelAPI(net::ResponseWriter& w, net::Request& r) {
  // Matched on raw bytes, with no space after the colon, so a request that wants the stream must
  // spell the field exactly so. Quotes inside a message's text are escaped in JSON and cannot
  // match.
  const bool stream = r.body.find("\"stream\":true") != std::string::npos;
  if (!stream) {
    w.header().set("Content-Type", "application/json");
    w.writeHeader(200);
    w.write(R"({"id":"msg_1","type":"message","role":"assistant","content":[{"type":"text","text":"Done, {{PERSON_1}}: mail {{EMAIL_1}}."}],"stop_reason":"end_turn","usage":{"input_tokens":30000,"output_tokens":9}})");
    return;
  }
  w.header().set("Content-Type", "text/event-stream");
  w.writeHeader(200);
  w.write("event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_1\",\"content\":[]}}\n\n"
          "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n");
  // Each flush pushes out what is written so far. Without them the events could gather in a
  // buffer, and neither the first byte nor the cost per event would mean much.
  w.flush();
  // Of the 500 deltas 125 stop in the middle of a placeholder. The last one, i = 499, has
  // remainder 3, so no placeholder is left open when the stream ends.
  for (int i = 0; i < kEvents; ++i) {
    // Every fourth delta ends inside a placeholder that the next completes.
    const char* text = i % 4 == 0 ? "Hello {{PERS" : i % 4 == 1 ? "ON_1}}, the build " : "passes on all targets. ";
    w.write(std::string("event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"") +
            text + "\"}}\n\n");
    w.flush();
  }
  w.write("event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
          "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n");
}

// A 100 KB conversation as a coding agent sends it.
std::string conversation() {
  std::string messages;
  const char* turns[] = {
      "Please ask Иван Петров (ivan.petrov@corp-mail.ru) whether the release of the parser can go out today; "
      "Anna Smirnova wrote that the tests on macOS fail in the linker step.",
      "int main(int argc, char** argv) {\n  std::vector<std::string> args(argv + 1, argv + argc);\n  for (const auto& a : "
      "args) std::printf(\"%s\\n\", a.c_str());\n  return run(args) ? 0 : 1;\n}\n",
      "Сборка проходит на всех машинах, кроме той, где стоит старый компилятор; Мария Иванова обещала обновить его "
      "до пятницы, напишите ей на maria.ivanova@example.org если что-то изменится.",
  };
  int n = 0;
  // The size is checked before each message is added, so the messages pass 102,400 bytes by less
  // than one message, and the wrapper below comes on top.
  while (messages.size() < 100 * 1024) {
    if (!messages.empty()) messages += ',';
    // Roles alternate by 2 and texts by 3, so a pairing of role and text comes back every six
    // turns. The turn number keeps all the texts different.
    const std::string role = n % 2 == 0 ? "user" : "assistant";
    // encodeJSON supplies the quotes around the text and escapes the quotes and newlines in the
    // code sample, which would otherwise break the body.
    messages += R"({"role":")" + role + R"(","content":[{"type":"text","text":)" +
                base::encodeJSON(base::Json(std::string(turns[n % 3]) + " (turn " + std::to_string(n) + ")")) + "}]}";
    ++n;
  }
  return R"({"model":"claude-bench","max_tokens":4096,"system":"You are a careful engineer.","messages":[)" + messages +
         "]}";
}

class Rig {
 public:
  // The handler reads proxy_ when a request comes in, not when it is made here, so it may be set
  // up before the proxy exists. The proxy needs the upstream's port, known only after listen on
  // port 0, and both must be in place before the serving threads start.
  Rig() : upstream_(fakeModelAPI), front_([this](net::ResponseWriter& w, net::Request& r) { proxy_->ServeHTTP(w, r, "bench"); }) {
    upstream_.listen("127.0.0.1:0");
    front_.listen("127.0.0.1:0");
    proxy_ = std::make_unique<proxy::Proxy>("http://127.0.0.1:" + std::to_string(upstream_.port()));
    proxy_->Masker = [this] { return masker_; };
    proxy_->Enabled = [] { return true; };
    threads_.emplace_back([this] { upstream_.serve(); });
    threads_.emplace_back([this] { front_.serve(); });
  }
  ~Rig() {
    // The front goes first, so that it does not forward to an upstream already stopped. Both
    // shutdowns must come before the joins, which wait for serve to return, and a thread still
    // joinable when destroyed would end the program.
    front_.shutdown(2s);
    upstream_.shutdown(2s);
    for (auto& t : threads_) t.join();
  }

  std::string direct(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(upstream_.port()) + path; }
  std::string proxied(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(front_.port()) + path; }

 private:
  mask::Table table_;
  // Built from table_, so it must stay declared below it: members are initialized in the order of
  // declaration.
  std::shared_ptr<mask::Masker> masker_ = std::make_shared<mask::Masker>(table_, mask::Options{});
  net::HttpServer upstream_;
  net::HttpServer front_;
  std::unique_ptr<proxy::Proxy> proxy_;
  std::vector<std::thread> threads_;
};

Rig& rig() {
  static Rig r;
  return r;
}

// One finished line per benchmark, printed by main in key order. A repeated run replaces its line.
std::map<std::string, std::string>& summary() {
  static std::map<std::string, std::string> all;
  return all;
}

void BM_Request100KB(benchmark::State& state) {
  Rig& r = rig();
  net::HttpClient client;
  net::ClientRequest req;
  req.method = "POST";
  req.body = conversation();
  // The clock covers the whole exchange, up to the complete reply. Any status but 200 throws, so a
  // quick error never counts as a sample.
  auto send = [&](const std::string& url) {
    req.url = url;
    const auto start = Clock::now();
    auto resp = client.send(req, base::Context::background());
    if (resp.status != 200) throw std::runtime_error("status " + std::to_string(resp.status));
    return Clock::now() - start;
  };
  for (int i = 0; i < 5; ++i) send(r.proxied("/v1/messages"));  // learn the values, warm the cache

  std::vector<double> proxied, direct;
  bool proxyFirst = false;
  for (auto _ : state) {
    proxyFirst = !proxyFirst;
    Clock::duration p{}, d{};
    if (proxyFirst) {
      p = send(r.proxied("/v1/messages"));
      d = send(r.direct("/v1/messages"));
    } else {
      d = send(r.direct("/v1/messages"));
      p = send(r.proxied("/v1/messages"));
    }
    // The library wants seconds here, while the vectors hold milliseconds. Only the proxied call
    // is reported as the benchmark's time; the direct one shows up in the counters.
    state.SetIterationTime(std::chrono::duration<double>(p).count());
    proxied.push_back(millis(p));
    direct.push_back(millis(d));
  }
  state.counters["proxy_ms"] = percentile(proxied, 0.5);
  state.counters["direct_ms"] = percentile(direct, 0.5);
  state.counters["proxy_p99_ms"] = percentile(proxied, 0.99);
  state.counters["direct_p99_ms"] = percentile(direct, 0.99);
  char line[256];
  // These are differences between percentiles of two separately sorted sets, not percentiles of
  // the differences within pairs.
  std::snprintf(line, sizeof line, "adds %.3f ms at the median (%.3f vs %.3f), %.3f ms at p99 (%.3f vs %.3f)",
                percentile(proxied, 0.5) - percentile(direct, 0.5), percentile(proxied, 0.5), percentile(direct, 0.5),
                percentile(proxied, 0.99) - percentile(direct, 0.99), percentile(proxied, 0.99),
                percentile(direct, 0.99));
  summary()["100 KB request"] = line;
}

void BM_Stream500Events(benchmark::State& state) {
  Rig& r = rig();
  net::HttpClient client;
  net::ClientRequest req;
  req.method = "POST";
  req.body = R"({"model":"claude-bench","stream":true,"messages":[{"role":"user","content":"Hello Иван Петров"}]})";
  struct Timing {
    Clock::duration first{}, total{};
  };
  // Times the first chunk of the body to arrive, whatever part of an event it holds, and then the
  // whole stream. If no chunk came, first would stay zero.
  auto stream = [&](const std::string& url) {
    req.url = url;
    Timing t;
    bool seen = false;
    const auto start = Clock::now();
    client.stream(req, base::Context::background(), [](const net::ClientResponse&) {},
                  [&](std::string_view) {
                    if (!seen) t.first = Clock::now() - start;
                    seen = true;
                    return true;
                  });
    t.total = Clock::now() - start;
    return t;
  };
  for (int i = 0; i < 3; ++i) stream(r.proxied("/v1/messages"));

  std::vector<double> firstP, firstD, perEventP, perEventD;
  bool proxyFirst = false;
  for (auto _ : state) {
    proxyFirst = !proxyFirst;
    Timing p, d;
    if (proxyFirst) {
      p = stream(r.proxied("/v1/messages"));
      d = stream(r.direct("/v1/messages"));
    } else {
      d = stream(r.direct("/v1/messages"));
      p = stream(r.proxied("/v1/messages"));
    }
    state.SetIterationTime(std::chrono::duration<double>(p.total).count());
    firstP.push_back(millis(p.first));
    firstD.push_back(millis(d.first));
    // The whole stream's time is spread over the deltas, so the wait for the first byte and the
    // opening and closing events are included: 25 ms in total counts as 0.05 ms per event.
    perEventP.push_back(millis(p.total) / kEvents);
    perEventD.push_back(millis(d.total) / kEvents);
  }
  state.counters["ttfb_proxy_ms"] = percentile(firstP, 0.5);
  state.counters["ttfb_direct_ms"] = percentile(firstD, 0.5);
  state.counters["event_proxy_ms"] = percentile(perEventP, 0.5);
  state.counters["event_direct_ms"] = percentile(perEventD, 0.5);
  char line[256];
  std::snprintf(line, sizeof line,
                "first byte adds %.3f ms at the median (%.3f at p99); each event adds %.4f ms at the median (%.4f at p99)",
                percentile(firstP, 0.5) - percentile(firstD, 0.5), percentile(firstP, 0.99) - percentile(firstD, 0.99),
                percentile(perEventP, 0.5) - percentile(perEventD, 0.5),
                percentile(perEventP, 0.99) - percentile(perEventD, 0.99));
  summary()["500-event stream"] = line;
}

// The rewriting alone: the 100 KB request masked with a warm cache.
void BM_MaskRequest100KB(benchmark::State& state) {
  // A table and masker of its own, apart from the rig's, with no HTTP involved. The call before
  // the loop fills them.
  mask::Table table;
  mask::Masker masker(table, mask::Options{});
  const std::string body = conversation();
  proxy::MaskRequest(masker, body);
  for (auto _ : state) benchmark::DoNotOptimize(proxy::MaskRequest(masker, body));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

BENCHMARK(BM_MaskRequest100KB)->Unit(benchmark::kMillisecond);
// Manual time is needed because each iteration also makes the direct call, which the library's own
// clock would add in.
BENCHMARK(BM_Request100KB)->Iterations(300)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Stream500Events)->Iterations(100)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize takes the flags it knows out of argv; whatever is left is reported and ends the run
  // with 1.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // A benchmark left out by a filter has no entry, so its line is not printed.
  for (const auto& [what, line] : summary()) std::printf("%s: the proxy %s\n", what.c_str(), line.c_str());
  return 0;
}
