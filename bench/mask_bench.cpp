// Masking throughput and latency on real text (see corpus.h):
//   cold: every text is new to the masker (no cached result), with a
//         placeholder table of 0, 10,000 and 100,000 entries;
//   warm: every text was masked before (cache hits, bounded by hashing);
//   4 KB: one call on a 4 KB text with 100,000 entries in the table, with
//         and without a new value made by the call before.
// After the Google Benchmark runs, a summary prints medians of repeated runs
// beside their references measured in the same run: the npm package
// redact-pii (a popular regex-based redactor, installed under
// bench/node_modules by scripts/bench) over the same texts, and an empty
// table for the latency figures.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <fstream>
#include <map>
#include <sys/wait.h>
#include <unistd.h>

#include "base/json.h"
#include "base/process.h"
#include "corpus.h"
#include "mask/detectors.h"
#include "mask/masker.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace {

using kelvo::bench::Kind;
using kelvo::mask::Masker;
using kelvo::mask::Table;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kCorpusBytes = 2u << 20;
constexpr int kRepeats = 5;
const Kind kKinds[] = {Kind::Code, Kind::Russian, Kind::English, Kind::Dense, Kind::Mixed};

const std::vector<std::string>& texts(Kind kind) {
  static std::map<Kind, std::vector<std::string>> cache;
  auto it = cache.find(kind);
  if (it == cache.end()) it = cache.emplace(kind, kelvo::bench::corpus(kind, kCorpusBytes)).first;
  return it->second;
}

// The persisted form of a table with n entries, made once per size.
const std::string& tableJSON(std::size_t n) {
  static std::map<std::size_t, std::string> cache;
  auto it = cache.find(n);
  if (it != cache.end()) return it->second;
  Table t;
  for (const auto& [type, value] : kelvo::bench::tableValues(n)) t.Token(type, value);
  return cache.emplace(n, t.MarshalJSON()).first->second;
}

std::unique_ptr<Table> filledTable(std::size_t n) {
  auto t = std::make_unique<Table>();
  if (n > 0) t->UnmarshalJSON(tableJSON(n));
  return t;
}

void maskAll(Masker& m, const std::vector<std::string>& in) {
  for (const auto& t : in) benchmark::DoNotOptimize(m.Mask(t));
}

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Args: kind, table entries.
void BM_MaskCold(benchmark::State& state) {
  const auto& in = texts(static_cast<Kind>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    auto table = filledTable(static_cast<std::size_t>(state.range(1)));
    Masker m(*table, {});
    m.Mask("builds the known values before the clock runs");
    state.ResumeTiming();
    maskAll(m, in);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kelvo::bench::totalSize(in)));
}

void BM_MaskWarm(benchmark::State& state) {
  const auto& in = texts(static_cast<Kind>(state.range(0)));
  Table table;
  Masker m(table, {});
  maskAll(m, in);
  maskAll(m, in);  // the first pass may have made tokens, which stales the cache once
  for (auto _ : state) maskAll(m, in);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kelvo::bench::totalSize(in)));
}

// A fresh 4 KB text with nothing to mask per call, so that no call is a
// cache hit and none adds values by itself.
std::string text4k(std::size_t i) {
  const auto& code = texts(Kind::Code);
  std::string t = "#" + std::to_string(i) + "\n" + code[i % code.size()];
  t.resize(4096);
  return t;
}

// Arg 1: whether the call before each timed one adds a value to the table.
void BM_Mask4K(benchmark::State& state) {
  auto table = filledTable(static_cast<std::size_t>(state.range(0)));
  Masker m(*table, {});
  m.Mask("builds the known values before the clock runs");
  std::size_t i = 0;
  for (auto _ : state) {
    if (state.range(1) != 0) {
      state.PauseTiming();
      m.Mask("новый адрес: fresh." + std::to_string(i) + "@mail.ru");
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(m.Mask(text4k(i++)));
  }
}

// What a save of the table costs before its encryption and write: the
// stored text of 100,000 entries, made while the table's reader lock is held.
void BM_MarshalTable(benchmark::State& state) {
  auto table = filledTable(static_cast<std::size_t>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = table->MarshalJSON();
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["text_MB"] = static_cast<double>(bytes) / 1e6;
}

const int kCode = static_cast<int>(Kind::Code);
const int kRussian = static_cast<int>(Kind::Russian);
const int kEnglish = static_cast<int>(Kind::English);
const int kDense = static_cast<int>(Kind::Dense);
const int kMixed = static_cast<int>(Kind::Mixed);

BENCHMARK(BM_MaskCold)
    ->ArgsProduct({{kCode, kRussian, kEnglish, kDense, kMixed}, {0}})
    ->ArgsProduct({{kDense, kMixed}, {10000, 100000}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_MaskWarm)->Arg(kMixed)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Mask4K)->ArgsProduct({{0, 100000}, {0, 1}})->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_MarshalTable)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

// redact-pii over the same texts, timed inside node: the median MB/s of
// kRepeats runs, or a negative number when it is not installed.
double redactPiiMBps(Kind kind) {
  const std::string script = std::string(KELVO_BENCH_DIR) + "/redact_pii.js";
  const std::string file = "/tmp/kelvo-bench-corpus-" + std::to_string(getpid()) + ".json";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << "[";
    bool first = true;
    for (const auto& t : texts(kind)) {
      out << (first ? "" : ",") << kelvo::base::encodeJSON(kelvo::base::Json(t));
      first = false;
    }
    out << "]";
  }
  kelvo::base::ProcessSpec run;
  run.path = "node";
  run.args = {script, file, std::to_string(kRepeats)};
  run.env = kelvo::base::currentEnv();
  run.timeout = std::chrono::minutes(10);
  kelvo::base::ProcessResult r;
  try {
    r = kelvo::base::runProcess(run);
  } catch (const std::exception&) {
    std::remove(file.c_str());
    return -1;
  }
  std::remove(file.c_str());
  if (!r.ok()) {
    std::fprintf(stderr, "redact-pii: %s\n", r.err.c_str());
    return -1;
  }
  return std::stod(r.out);
}

// Our cold throughput: the median MB/s of kRepeats runs, each with a fresh
// masker over a fresh table of `entries`.
double coldMBps(Kind kind, std::size_t entries) {
  const auto& in = texts(kind);
  std::vector<double> runs;
  for (int r = 0; r < kRepeats; ++r) {
    auto table = filledTable(entries);
    Masker m(*table, {});
    m.Mask("builds the known values before the clock runs");
    const auto start = Clock::now();
    maskAll(m, in);
    runs.push_back(static_cast<double>(kelvo::bench::totalSize(in)) / 1e6 / seconds(start));
  }
  return median(runs);
}

// Median microseconds of one call on a fresh 4 KB text.
double latency4kMicros(std::size_t entries, bool addBefore) {
  auto table = filledTable(entries);
  Masker m(*table, {});
  m.Mask("builds the known values before the clock runs");
  std::vector<double> runs;
  for (std::size_t i = 0; i < 400; ++i) {
    if (addBefore) m.Mask("новый адрес: fresh." + std::to_string(i) + "@mail.ru");
    const std::string t = text4k(i);
    const auto start = Clock::now();
    benchmark::DoNotOptimize(m.Mask(t));
    runs.push_back(seconds(start) * 1e6);
  }
  return median(runs);
}

std::size_t residentBytes() {
  std::ifstream in("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  in >> size >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// What a table of n entries and its known-values index hold in memory: the
// growth of a child process's resident set while it fills one, so that
// nothing else this program allocates is counted. Filled by masking calls,
// or loaded from its stored form as the daemon does at start (the stored
// text itself, which the daemon also holds, is made before and not counted).
double tableMB(std::size_t n, bool loaded) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const std::string json = loaded ? tableJSON(n) : std::string();
  const pid_t child = fork();
  if (child == 0) {
    const auto values = loaded ? decltype(kelvo::bench::tableValues(0)){} : kelvo::bench::tableValues(n);
#ifdef __GLIBC__
    // Free memory the parent left in its heap (making the stored text built
    // and dropped a whole table) is resident here too and would be reused,
    // hiding the table's growth: give it back first.
    malloc_trim(0);
#endif
    const std::size_t before = residentBytes();
    Table table;
    if (loaded) {
      table.UnmarshalJSON(json);
    } else {
      for (const auto& [type, value] : values) table.Token(type, value);
    }
    benchmark::DoNotOptimize(table.findKnown("Иван Петров"));
    const double mb = static_cast<double>(residentBytes() - before) / 1e6;
    [[maybe_unused]] auto w = write(fds[1], &mb, sizeof mb);
    _exit(0);
  }
  double mb = -1;
  [[maybe_unused]] auto r = read(fds[0], &mb, sizeof mb);
  close(fds[0]);
  close(fds[1]);
  waitpid(child, nullptr, 0);
  return mb;
}

// Masks one corpus over and over for a profiler: mask_bench --profile=KIND SECONDS.
// Prints the bytes masked and the throughput by wall clock and by the
// process's processor time (under a tool that counts instructions, divide
// its count by the bytes).
int profile(std::string_view kind, double limit) {
  for (Kind k : kKinds) {
    if (kind != kelvo::bench::kindName(k)) continue;
    const auto& in = texts(k);
    const auto start = Clock::now();
    const std::clock_t cpu = std::clock();
    std::size_t bytes = 0;
    while (seconds(start) < limit) {
      Table table;
      Masker m(table, {});
      maskAll(m, in);
      bytes += kelvo::bench::totalSize(in);
    }
    std::printf("%s: %.1f MB in all, %.1f MB/s, %.1f MB/s of processor time\n", kelvo::bench::kindName(k),
                static_cast<double>(bytes) / 1e6, static_cast<double>(bytes) / 1e6 / seconds(start),
                static_cast<double>(bytes) / 1e6 / (static_cast<double>(std::clock() - cpu) / CLOCKS_PER_SEC));
    return 0;
  }
  std::fprintf(stderr, "unknown corpus %s\n", std::string(kind).c_str());
  return 2;
}

struct Memory {
  double filled = 0;
  double loaded = 0;
};

void printSummary(const Memory& memory100k) {
  std::printf("\n== masking summary (medians of %d runs; the same texts through redact-pii in this run)\n", kRepeats);
  std::printf("%-8s %8s | %9s %11s %7s | %9s %9s\n", "corpus", "MB", "kelvo", "redact-pii", "ratio", "10k table",
              "100k table");
  for (Kind kind : kKinds) {
    const double mb = static_cast<double>(kelvo::bench::totalSize(texts(kind))) / 1e6;
    const double ours = coldMBps(kind, 0);
    const double theirs = redactPiiMBps(kind);
    const double t10k = coldMBps(kind, 10000);
    const double t100k = coldMBps(kind, 100000);
    if (theirs > 0) {
      std::printf("%-8s %8.2f | %9.1f %11.2f %6.1fx | %9.1f %9.1f  MB/s\n", kelvo::bench::kindName(kind), mb, ours,
                  theirs, ours / theirs, t10k, t100k);
    } else {
      std::printf("%-8s %8.2f | %9.1f %11s %7s | %9.1f %9.1f  MB/s\n", kelvo::bench::kindName(kind), mb, ours,
                  "n/a", "", t10k, t100k);
    }
  }
  const double empty = latency4kMicros(0, false);
  const double quiet = latency4kMicros(100000, false);
  const double added = latency4kMicros(100000, true);
  std::printf("4 KB text, table of 100,000: %.0f us (ratio to an empty table %.2fx); after a call that added a "
              "value: %.0f us (%.2fx)\n",
              quiet, quiet / empty, added, added / empty);
  std::printf("table of 100,000 entries with its known-values index: %.1f MB resident when filled by masking, %.1f MB "
              "when loaded from its stored form\n",
              memory100k.filled, memory100k.loaded);
}

}  // namespace

// The share of each step of a masking call: mask_bench --steps=KIND.
int steps(std::string_view kind) {
  for (Kind k : kKinds) {
    if (kind != kelvo::bench::kindName(k)) continue;
    const auto& in = texts(k);
    const double mb = static_cast<double>(kelvo::bench::totalSize(in)) / 1e6;
    // The fastest of five passes: other work on the machine only slows a
    // pass down.
    auto time = [&](const char* name, auto&& fn) {
      double best = 1e9;
      for (int r = 0; r < 5; ++r) {
        const auto start = Clock::now();
        for (std::size_t i = 0; i < in.size(); ++i) fn(i);
        best = std::min(best, seconds(start));
      }
      std::printf("%-10s %8.1f MB/s\n", name, mb / best);
    };
    std::vector<std::vector<kelvo::mask::Range>> regions;
    for (const auto& t : in) regions.push_back(kelvo::mask::digitRegions(t, 10));
    time("regions", [&](std::size_t i) { benchmark::DoNotOptimize(kelvo::mask::digitRegions(in[i], 10)); });
    const std::pair<const char*, std::shared_ptr<const kelvo::mask::Detector>> ds[] = {
        {"secret", kelvo::mask::secretDetector()},     {"email", kelvo::mask::emailDetector()},
        {"card", kelvo::mask::cardDetector()},         {"snils", kelvo::mask::snilsDetector()},
        {"inn", kelvo::mask::innDetector()},           {"passport", kelvo::mask::passportDetector()},
        {"phone", kelvo::mask::phoneDetector()},       {"person", kelvo::mask::personDetector()},
    };
    for (const auto& step : ds) {
      const kelvo::mask::Detector& d = *step.second;
      time(step.first, [&](std::size_t i) {
        const kelvo::mask::Scan scan{in[i], regions[i]};
        std::vector<kelvo::mask::Span> spans;
        d.Detect(scan, spans);
        benchmark::DoNotOptimize(spans);
      });
    }
    Table table;
    Masker m(table, {});
    maskAll(m, in);
    std::printf("(%zu known values)\n", table.knownSize());
    time("known", [&](std::size_t i) { benchmark::DoNotOptimize(table.findKnown(in[i])); });
    time("cached", [&](std::size_t i) { benchmark::DoNotOptimize(m.Mask(in[i])); });
    return 0;
  }
  return 2;
}

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]).starts_with("--steps=")) return steps(std::string_view(argv[1]).substr(8));
  if (argc >= 2 && std::string_view(argv[1]).starts_with("--profile=")) {
    return profile(std::string_view(argv[1]).substr(10), argc >= 3 ? std::stod(argv[2]) : 10);
  }
  // Measured first, while this process is small.
  const Memory memory100k{tableMB(100000, false), tableMB(100000, true)};
  // --summary-only skips the Google Benchmark runs.
  if (argc < 2 || std::string_view(argv[1]) != "--summary-only") {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
  }
  printSummary(memory100k);
  return 0;
}
