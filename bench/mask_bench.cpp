// Masking throughput on a corpus of agent traffic:
//   cold: every text is new to the masker (no cached result);
//   warm: every text was masked before (cache hits, bounded by hashing);
//   known: cold masking with 1,000 known values in the table.
// The same corpus also goes through the npm package redact-pii (a popular
// regex-based redactor) when it is installed under bench/node_modules, and the
// ratio is printed beside our figure.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <map>

#include "base/json.h"
#include "base/process.h"
#include "corpus.h"
#include "mask/masker.h"

namespace {

using kelvo::bench::Kind;
constexpr std::size_t kCorpusBytes = 4u << 20;

const std::vector<std::string>& texts(Kind kind) {
  static std::map<Kind, std::vector<std::string>> cache;
  auto it = cache.find(kind);
  if (it == cache.end()) it = cache.emplace(kind, kelvo::bench::corpus(kCorpusBytes, kind)).first;
  return it->second;
}

void maskAll(kelvo::mask::Masker& m, const std::vector<std::string>& in) {
  for (const auto& t : in) benchmark::DoNotOptimize(m.Mask(t));
}

void BM_MaskCold(benchmark::State& state) {
  const auto& in = texts(static_cast<Kind>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    kelvo::mask::Table table;
    kelvo::mask::Masker m(table, {});
    state.ResumeTiming();
    maskAll(m, in);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kelvo::bench::totalSize(in)));
}

void BM_MaskWarm(benchmark::State& state) {
  const auto& in = texts(static_cast<Kind>(state.range(0)));
  kelvo::mask::Table table;
  kelvo::mask::Masker m(table, {});
  maskAll(m, in);
  maskAll(m, in);  // the first pass may have made tokens, which stales the cache once
  for (auto _ : state) maskAll(m, in);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kelvo::bench::totalSize(in)));
}

void BM_MaskKnownValues(benchmark::State& state) {
  const auto& in = texts(static_cast<Kind>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    kelvo::mask::Table table;
    for (int i = 0; i < 1000; ++i) table.Token(kelvo::mask::kSecret, "known-value-" + std::to_string(i * 7919));
    kelvo::mask::Masker m(table, {});
    m.Mask("warm up the known-values automaton");
    state.ResumeTiming();
    maskAll(m, in);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kelvo::bench::totalSize(in)));
}

const int kClean = static_cast<int>(Kind::Clean);
const int kMixed = static_cast<int>(Kind::Mixed);
const int kDense = static_cast<int>(Kind::Dense);

BENCHMARK(BM_MaskCold)->Arg(kClean)->Arg(kMixed)->Arg(kDense)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MaskWarm)->Arg(kClean)->Arg(kDense)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MaskKnownValues)->Arg(kMixed)->Unit(benchmark::kMillisecond)->UseRealTime();

// redact-pii over the same texts, timed inside node; MB/s or a negative
// number when it is not installed.
double redactPiiMBps(Kind kind) {
  const std::string script = std::string(KELVO_BENCH_DIR) + "/redact_pii.js";
  const std::string file = "/tmp/kelvo-bench-corpus-" + std::to_string(static_cast<int>(kind)) + ".json";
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
  kelvo::base::ProcessSpec spec;
  spec.path = "node";
  spec.args = {script, file};
  spec.env = kelvo::base::currentEnv();
  spec.timeout = std::chrono::minutes(5);
  kelvo::base::ProcessResult r;
  try {
    r = kelvo::base::runProcess(spec);
  } catch (const std::exception&) {
    return -1;
  }
  std::remove(file.c_str());
  if (!r.ok()) {
    std::fprintf(stderr, "redact-pii: %s\n", r.err.c_str());
    return -1;
  }
  return std::stod(r.out);
}

// Our cold throughput in MB/s measured outside Google Benchmark's loop, for
// the ratio line.
double ourColdMBps(Kind kind) {
  const auto& in = texts(kind);
  kelvo::mask::Table table;
  kelvo::mask::Masker m(table, {});
  auto start = std::chrono::steady_clock::now();
  maskAll(m, in);
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return static_cast<double>(kelvo::bench::totalSize(in)) / 1e6 / s;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (Kind kind : {Kind::Mixed, Kind::Dense}) {
    const char* name = kind == Kind::Mixed ? "mixed" : "dense";
    double ours = ourColdMBps(kind);
    double theirs = redactPiiMBps(kind);
    if (theirs <= 0) {
      std::printf("%s corpus: kelvo %.1f MB/s cold; redact-pii not installed (run scripts/bench)\n", name, ours);
    } else {
      std::printf("%s corpus: kelvo %.1f MB/s cold, redact-pii %.2f MB/s: %.0fx faster\n", name, ours, theirs,
                  ours / theirs);
    }
  }
  return 0;
}
