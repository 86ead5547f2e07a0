// The chat archive at a realistic size: 100,000 messages in 2,000 threads of
// real text (English and Russian prose, code, logs, tool output), imported
// into the encrypted store and into one on SQLite's plain file layer; then
// 50 searches on each, against grep -ril over the same text exported as one
// file per thread.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ctime>
#include <random>

#include "base/context.h"
#include <sqlite3.h>

#include "chats/adiantum.h"
#include "chats/db.h"
#include "chats/store.h"
#include "chats/sync.h"
#include "chats/words.h"
#include "chats/words_internal.h"
#include "corpus.h"

namespace kc = kelvo::chats;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kThreads = 2000;
constexpr int kPerThread = 50;

struct Corpus {
  std::vector<kc::Thread> threads;
  std::size_t bytes = 0;
  std::vector<std::string> queries;
};

// Messages cut from the real texts at random places, sized like a
// conversation's: short user turns, longer answers, long tool outputs.
const Corpus& corpus() {
  static Corpus c = [] {
    Corpus c;
    auto texts = kelvo::bench::corpus(kelvo::bench::Kind::Mixed, 48u << 20);
    std::string all;
    for (auto& t : texts) all += t + "\n";
    std::mt19937 rng(11);
    auto slice = [&](std::size_t lo, std::size_t hi) {
      std::size_t n = std::uniform_int_distribution<std::size_t>(lo, hi)(rng);
      std::size_t at = std::uniform_int_distribution<std::size_t>(0, all.size() - n - 1)(rng);
      while (at > 0 && (static_cast<unsigned char>(all[at]) & 0xC0) == 0x80) --at;
      std::size_t end = at + n;
      while (end < all.size() && (static_cast<unsigned char>(all[end]) & 0xC0) == 0x80) ++end;
      return all.substr(at, end - at);
    };
    std::int64_t t0 = 1'760'000'000'000;
    for (int i = 0; i < kThreads; ++i) {
      kc::Thread t;
      t.Source = i % 3 == 0 ? "codex" : "claude";
      t.SourceID = fmt::format("thread-{:04}", i);
      t.Title = slice(20, 60);
      t.Cwd = fmt::format("/Users/me/projects/p{}", i % 40);
      for (int j = 0; j < kPerThread; ++j) {
        kc::Message m;
        m.Seq = j + 1;
        m.Time = t0 + (static_cast<std::int64_t>(i) * kPerThread + j) * 60'000;
        switch (j % 4) {
          case 0: m.Role = "user", m.Kind = "text", m.Text = slice(40, 600); break;
          case 1: m.Role = "assistant", m.Kind = "text", m.Text = slice(200, 2500); break;
          case 2: m.Role = "assistant", m.Kind = "tool_call", m.Name = "Bash", m.Text = slice(40, 300); break;
          default: m.Role = "tool", m.Kind = "tool_output", m.Name = "Bash", m.Text = slice(300, 6000); break;
        }
        c.bytes += m.Text.size();
        t.Msgs.push_back(std::move(m));
      }
      t.Created = t.Msgs.front().Time;
      t.Updated = t.Msgs.back().Time;
      c.threads.push_back(std::move(t));
    }
    // Queries: words of the corpus, one or two at a time, of six letters or
    // more so that they mean something.
    std::vector<std::string> words;
    kc::Words(all.substr(0, 4u << 20), [&](std::string_view w, std::size_t, std::size_t) {
      if (w.size() >= 6 && !kc::isStopWord(w) && (std::isalpha(static_cast<unsigned char>(w[0])) || w[0] & 0x80)) {
        words.emplace_back(w);
      }
      return true;
    });
    std::shuffle(words.begin(), words.end(), rng);
    for (std::size_t i = 0; c.queries.size() < 50 && i + 1 < words.size(); i += 2) {
      c.queries.push_back(c.queries.size() % 3 == 2 ? words[i] + " " + words[i + 1] : words[i]);
    }
    return c;
  }();
  return c;
}

struct Archive {
  std::string dir;
  std::unique_ptr<kc::Store> store;
  double importSeconds = 0;
  double importCPUSeconds = 0;
};

// Processor time of the whole process. The import runs on one thread, so on a
// machine shared with other work this is the figure that does not depend on
// how much of a core the import was given; wall time is reported beside it.
double cpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

Archive stores[2];
// The text exported for grep, one file per thread; removed at exit.
std::string grepDir;

Archive& archive(bool encrypt) {
  Archive& a = stores[encrypt ? 1 : 0];
  if (a.store) return a;
  const auto& c = corpus();
  char tmpl[] = "/tmp/kelvo-chats-bench-XXXXXX";
  a.dir = ::mkdtemp(tmpl);
  std::array<std::uint8_t, 32> key{};
  key.fill(9);
  kc::Store::Options o;
  o.encrypt = encrypt;
  a.store = kc::Store::Open(a.dir + "/chats.kel", key, o);
  auto ctx = kelvo::base::Context::background();
  // Each import starts with no stems known, like the first sync of a new
  // archive, whichever of the two runs first.
  kc::detail::clearStemCaches();
  auto start = Clock::now();
  const double cpuStart = cpuSeconds();
  // As the syncer does: each thread is named to the store before the one
  // ahead of it is put.
  if (!c.threads.empty()) a.store->Prefetch(c.threads[0]);
  for (std::size_t i = 0; i < c.threads.size(); ++i) {
    const auto& t = c.threads[i];
    if (i + 1 < c.threads.size()) a.store->Prefetch(c.threads[i + 1]);
    a.store->Put(ctx, t, t.Cwd, t.Cwd.substr(t.Cwd.rfind('/') + 1));
  }
  a.store->EndPrefetch();
  a.store->Compact();
  a.importSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  a.importCPUSeconds = cpuSeconds() - cpuStart;
  return a;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

std::vector<double> searchTimes(kc::Store& s, std::vector<double>* cpuMs = nullptr) {
  auto ctx = kelvo::base::Context::background();
  std::vector<double> ms;
  for (const auto& q : corpus().queries) {
    kc::SearchOptions o;
    o.query = q;
    auto start = Clock::now();
    const double cpuStart = cpuSeconds();
    auto hits = s.Search(ctx, o);
    benchmark::DoNotOptimize(hits);
    if (cpuMs != nullptr) cpuMs->push_back((cpuSeconds() - cpuStart) * 1000);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return ms;
}

void BM_Import(benchmark::State& state) {
  bool encrypt = state.range(0) != 0;
  for (auto _ : state) {
    auto& a = archive(encrypt);
    state.SetIterationTime(a.importSeconds);
  }
  auto& a = archive(encrypt);
  auto st = a.store->Stats();
  double mb = static_cast<double>(corpus().bytes) / 1e6;
  state.counters["MB_text"] = mb;
  state.counters["MB_per_s"] = mb / a.importSeconds;
  state.counters["MB_per_cpu_s"] = mb / a.importCPUSeconds;
  state.counters["stored_ratio"] =
      static_cast<double>(fs::file_size(a.dir + "/chats.kel")) / static_cast<double>(corpus().bytes);
  state.counters["chunk_ratio"] = static_cast<double>(st.ZBytes) / static_cast<double>(st.RawBytes);
  if (!encrypt) {
    // What the full-text index takes, read straight from the plain file.
    kc::Conn c(a.dir + "/chats.kel", SQLITE_OPEN_READONLY);
    auto q = c.prepare("SELECT sum(length(block)) FROM fts_data");
    if (q.step()) state.counters["index_ratio"] = q.f64(0) / static_cast<double>(corpus().bytes);
  }
  if (encrypt) {
    auto& plain = archive(false);
    state.counters["cipher_cost_x"] = a.importSeconds / plain.importSeconds;
    state.counters["cipher_cost_cpu_x"] = a.importCPUSeconds / plain.importCPUSeconds;
  }
}
BENCHMARK(BM_Import)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_Search(benchmark::State& state) {
  bool encrypt = state.range(0) != 0;
  auto& a = archive(encrypt);
  std::vector<double> ms, cpu;
  for (auto _ : state) {
    cpu.clear();
    ms = searchTimes(*a.store, &cpu);
    double total = 0;
    for (double m : ms) total += m;
    state.SetIterationTime(total / 1000 / static_cast<double>(ms.size()));
  }
  state.counters["p50_ms"] = percentile(ms, 0.5);
  state.counters["p99_ms"] = percentile(ms, 0.99);
  state.counters["p50_cpu_ms"] = percentile(cpu, 0.5);
  if (encrypt) {
    std::vector<double> plainCPU;
    auto plain = searchTimes(*archive(false).store, &plainCPU);
    state.counters["cipher_cost_x"] = percentile(ms, 0.5) / percentile(plain, 0.5);
    state.counters["cipher_cost_cpu_x"] = percentile(cpu, 0.5) / percentile(plainCPU, 0.5);
  }
}
BENCHMARK(BM_Search)->Arg(0)->Arg(1)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// The same 50 queries (their first word) through grep -ril over one file per
// thread, as a user without the archive would search.
void BM_Grep(benchmark::State& state) {
  const auto& c = corpus();
  std::string& dir = grepDir;
  if (dir.empty()) {
    char tmpl[] = "/tmp/kelvo-chats-grep-XXXXXX";
    dir = ::mkdtemp(tmpl);
    for (const auto& t : c.threads) {
      std::ofstream out(dir + "/" + t.SourceID + ".txt", std::ios::binary);
      for (const auto& m : t.Msgs) out << m.Text << "\n";
    }
  }
  std::vector<double> ms;
  for (auto _ : state) {
    ms.clear();
    for (const auto& q : c.queries) {
      std::string word = q.substr(0, q.find(' '));
      std::string cmd = "grep -ril -F -- '" + word + "' " + dir + " >/dev/null";
      auto start = Clock::now();
      int rc = std::system(cmd.c_str());
      benchmark::DoNotOptimize(rc);
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    double total = 0;
    for (double m : ms) total += m;
    state.SetIterationTime(total / 1000 / static_cast<double>(ms.size()));
  }
  auto mine = searchTimes(*archive(true).store);
  state.counters["p50_ms"] = percentile(ms, 0.5);
  state.counters["p99_ms"] = percentile(ms, 0.99);
  state.counters["archive_faster_x"] = percentile(ms, 0.5) / percentile(mine, 0.5);
}
BENCHMARK(BM_Grep)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The syncer over 5,000 Claude Code transcripts of the real line format:
// the first import, then a pass with nothing changed against listing and
// examining the same files.
void BM_SyncTranscripts(benchmark::State& state) {
  const auto& c = corpus();
  char tmpl[] = "/tmp/kelvo-chats-sync-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string projects = dir + "/home/.claude/projects";
  std::size_t bytes = 0;
  for (int i = 0; i < 5000; ++i) {
    const auto& t = c.threads[static_cast<std::size_t>(i) % c.threads.size()];
    const std::string folder = projects + "/-Users-me-projects-p" + std::to_string(i % 40);
    fs::create_directories(folder);
    std::ofstream out(folder + "/" + fmt::format("{:08x}-0000-4000-8000-{:012x}", i, i) + ".jsonl", std::ios::binary);
    for (int j = 0; j < 6; ++j) {
      const auto& m = t.Msgs[static_cast<std::size_t>((i + j) % 40)];
      kelvo::base::Json line = {
          {"type", j % 2 == 0 ? "user" : "assistant"},
          {"sessionId", "s"},
          {"timestamp", "2026-12-01T10:00:0" + std::to_string(j) + "Z"},
          {"cwd", t.Cwd},
          {"gitBranch", "main"},
          {"message", {{"role", j % 2 == 0 ? "user" : "assistant"}, {"content", m.Text}}}};
      const std::string text = kelvo::base::encodeJSON(line) + "\n";
      bytes += m.Text.size();
      out << text;
    }
  }
  std::array<std::uint8_t, 32> key{};
  auto store = kc::Store::Open(dir + "/chats.kel", key);
  kc::Syncer syncer(*store, dir + "/home", nullptr, "");
  auto ctx = kelvo::base::Context::background();
  auto start = Clock::now();
  auto first = syncer.Run(ctx);
  const double importS = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> steady, listing;
  for (auto _ : state) {
    start = Clock::now();
    auto r = syncer.Run(ctx);
    steady.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    benchmark::DoNotOptimize(r);
    start = Clock::now();
    std::size_t n = 0;
    for (const auto& d : fs::directory_iterator(projects)) {
      for (const auto& f : fs::directory_iterator(d.path())) {
        struct stat st {};
        n += ::stat(f.path().c_str(), &st) == 0 ? 1 : 0;
      }
    }
    benchmark::DoNotOptimize(n);
    listing.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    state.SetIterationTime(steady.back() / 1000);
  }
  state.counters["import_MB_per_s"] = static_cast<double>(bytes) / 1e6 / importS;
  state.counters["imported"] = first.Imported["claude"];
  state.counters["steady_ms"] = percentile(steady, 0.5);
  state.counters["list_stat_ms"] = percentile(listing, 0.5);
  state.counters["steady_vs_listing_x"] = percentile(steady, 0.5) / percentile(listing, 0.5);
  store.reset();
  fs::remove_all(dir);
}
BENCHMARK(BM_SyncTranscripts)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (auto& a : stores) {
    a.store.reset();
    if (!a.dir.empty()) fs::remove_all(a.dir);
  }
  if (!grepDir.empty()) fs::remove_all(grepDir);
  return 0;
}

namespace {

// The word splitter and stemmer over the text the import indexes (the first
// 16 KiB of a message, 4 KiB of a tool's), as the index's tokenizer runs them.
void BM_Tokenize(benchmark::State& state) {
  const auto& c = corpus();
  std::size_t bytes = 0, tokens = 0;
  for (auto _ : state) {
    for (const auto& t : c.threads) {
      for (const auto& m : t.Msgs) {
        std::string_view text(m.Text);
        text = text.substr(0, m.Kind == "text" ? 16384 : 4096);
        bytes += text.size();
        kc::Words(text, [&](std::string_view w, std::size_t, std::size_t) {
          benchmark::DoNotOptimize(kc::Stem(w));
          ++tokens;
          return true;
        });
      }
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["tokens"] = static_cast<double>(tokens);
}
BENCHMARK(BM_Tokenize)->Iterations(2)->Unit(benchmark::kMillisecond);

// One 4096-byte page through the page cipher, each way.
void BM_PageCipher(benchmark::State& state) {
  std::array<std::uint8_t, 32> key{};
  key.fill(3);
  kc::Adiantum cipher(key);
  std::array<std::uint8_t, 32> tweak{};
  std::vector<std::uint8_t> page(4096, 'x');
  for (auto _ : state) {
    cipher.Encrypt(tweak, page);
    cipher.Decrypt(tweak, page);
    benchmark::DoNotOptimize(page.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 2 * 4096);
}
BENCHMARK(BM_PageCipher);

}  // namespace
