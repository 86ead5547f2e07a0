#include "chats/store.h"

#include <sodium.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <zstd.h>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <optional>
#include <thread>

#include "base/digest.h"
#include "base/error.h"
#include "chats/tokenizer.h"
#include "chats/vfs.h"
#include "chats/words_internal.h"

namespace kelvo::chats {

using base::Context;
using base::Error;
using base::OJson;

namespace {

constexpr std::size_t kChunkBytes = 512 * 1024;
constexpr std::size_t kToolsIndexBytes = 4096;
constexpr std::size_t kTextIndexBytes = 16384;
constexpr std::size_t kDedupBytes = 512;
constexpr std::size_t kCacheEntries = 16;
// zstd's level for the "better compression" step of four (fastest, default,
// better, best), with a 1 MiB window.
constexpr int kZstdLevel = 7;
constexpr int kZstdWindowLog = 20;

// The log is copied back into the database once it holds 16,000 pages
// (64 MiB): an import rewrites the same index pages commit after commit, and
// each copy writes a page once however many versions the log holds, so a
// longer log costs fewer writes. A sync that imported anything ends by
// emptying the log.
constexpr const char* kConnPragmas =
    "PRAGMA synchronous=NORMAL; PRAGMA temp_store=MEMORY; PRAGMA foreign_keys=ON; PRAGMA cache_size=-8000; "
    "PRAGMA wal_autocheckpoint=16000;";

// The page size matches the page cipher's 4096-byte blocks, so that no block
// holds parts of two pages.
constexpr const char* kSchema = R"sql(
PRAGMA page_size=4096;
PRAGMA journal_mode=WAL;
PRAGMA synchronous=NORMAL;
PRAGMA temp_store=MEMORY;
PRAGMA foreign_keys=ON;
PRAGMA cache_size=-8000;
CREATE TABLE IF NOT EXISTS projects (
  id INTEGER PRIMARY KEY,
  key TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS threads (
  id INTEGER PRIMARY KEY,
  source TEXT NOT NULL,
  source_id TEXT NOT NULL,
  project_id INTEGER REFERENCES projects(id),
  title TEXT NOT NULL DEFAULT '',
  cwd TEXT NOT NULL DEFAULT '',
  branch TEXT NOT NULL DEFAULT '',
  model TEXT NOT NULL DEFAULT '',
  parent TEXT NOT NULL DEFAULT '',
  subagent INTEGER NOT NULL DEFAULT 0,
  created_ms INTEGER NOT NULL DEFAULT 0,
  updated_ms INTEGER NOT NULL DEFAULT 0,
  messages INTEGER NOT NULL DEFAULT 0,
  source_path TEXT NOT NULL DEFAULT '',
  version TEXT NOT NULL DEFAULT '',
  UNIQUE (source, source_id)
);
CREATE INDEX IF NOT EXISTS threads_project ON threads(project_id, updated_ms DESC);
CREATE INDEX IF NOT EXISTS threads_updated ON threads(updated_ms DESC);
CREATE TABLE IF NOT EXISTS chunks (
  thread_id INTEGER NOT NULL REFERENCES threads(id) ON DELETE CASCADE,
  n INTEGER NOT NULL,
  z BLOB NOT NULL,
  size INTEGER NOT NULL,
  PRIMARY KEY (thread_id, n)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS images (
  hash BLOB PRIMARY KEY,
  data BLOB NOT NULL
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS messages (
  id INTEGER PRIMARY KEY,
  thread_id INTEGER NOT NULL REFERENCES threads(id) ON DELETE CASCADE,
  seq INTEGER NOT NULL,
  role TEXT NOT NULL,
  kind TEXT NOT NULL,
  ts_ms INTEGER NOT NULL DEFAULT 0,
  model TEXT NOT NULL DEFAULT '',
  name TEXT NOT NULL DEFAULT '',
  hash BLOB NOT NULL,
  size INTEGER NOT NULL,
  chunk INTEGER NOT NULL,
  off INTEGER NOT NULL,
  indexed INTEGER NOT NULL DEFAULT 0,
  UNIQUE (thread_id, seq)
);
CREATE INDEX IF NOT EXISTS messages_indexed_hash ON messages(hash) WHERE indexed=1;
CREATE VIRTUAL TABLE IF NOT EXISTS fts USING fts5(user, assistant, tools,
  content='', contentless_delete=1, tokenize='kelvo_stem');
CREATE VIRTUAL TABLE IF NOT EXISTS titles USING fts5(title,
  content='', contentless_delete=1, tokenize='kelvo_stem');
INSERT INTO fts(fts, rank) VALUES('automerge', 16);
PRAGMA user_version=2;
)sql";

// The path part of an SQLite URI: everything outside the unreserved set and
// "/" percent-encoded, so that "?", "#" and "%" in a path stay path.
std::string uriPath(const std::string& path) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char ch : path) {
    if (std::isalnum(ch) != 0 || ch == '/' || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += hex[ch >> 4];
      out += hex[ch & 15];
    }
  }
  return out;
}

std::string hexOf(std::span<const std::uint8_t> key) {
  std::string hex(key.size() * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), key.data(), key.size());
  hex.pop_back();
  return hex;
}

bool blank(std::string_view s) {
  for (char ch : s) {
    if (ch != ' ' && ch != '\t' && ch != '\n' && ch != '\r' && ch != '\v' && ch != '\f') return false;
  }
  return true;
}

// The length of s cut to at most n bytes, moved back to a character start.
std::size_t cutUTF8(std::string_view s, std::size_t n) {
  if (s.size() <= n) return s.size();
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return n;
}

enum class Column { None, User, Assistant, Tools };

Column columnOf(const Message& m) {
  if (m.Kind == "meta" || m.Kind == "image" || m.Kind == "thinking") return Column::None;
  if (m.Kind == "text" && m.Role == "user") return Column::User;
  if (m.Kind == "text" && m.Role == "assistant") return Column::Assistant;
  return Column::Tools;
}

// What a message puts in its column of the index, before redaction: the
// tool's name and the text, cut.
std::string indexText(const Message& m, Column col) {
  std::string_view body(m.Text);
  body = body.substr(0, cutUTF8(body, col == Column::Tools ? kToolsIndexBytes : kTextIndexBytes));
  std::string doc;
  if (!m.Name.empty()) {
    doc.reserve(m.Name.size() + 1 + body.size());
    doc.append(m.Name).append(" ");
  }
  doc.append(body);
  return doc;
}

// How much of a thread the prefetcher takes on: the texts to index up to
// this many bytes (Put stems the rest), and the chunks when they hold no
// more (else Put compresses them), so that a very long conversation is not
// held twice over in memory.
constexpr std::size_t kPrefetchBytes = 2 << 20;

void chmodOwner(const std::string& path) { ::chmod(path.c_str(), 0600); }

}  // namespace

struct Store::Codec {
  std::mutex encMu;
  ZSTD_CCtx* enc = nullptr;
  std::mutex decMu;
  ZSTD_DCtx* dec = nullptr;
  ~Codec() {
    ZSTD_freeCCtx(enc);
    ZSTD_freeDCtx(dec);
  }
};

namespace {

bool isStoredImage(const Message& m) { return m.Kind == "image" && m.Text.size() > 4 && m.Text.starts_with("data:"); }

// Where each message's text lies: its chunk and offset, or chunk -1 for an
// image kept in the images table. A chunk is flushed before the text that
// would take it past 512 KiB, so a longer text makes a chunk of its own.
struct Place {
  std::int64_t chunk = -1;
  std::int64_t off = 0;
};

std::vector<Place> placeTexts(const std::vector<Message>& msgs, std::int64_t& chunks, std::size_t& bytes) {
  std::vector<Place> out(msgs.size());
  std::int64_t n = 0;
  std::size_t fill = 0;
  bytes = 0;
  for (std::size_t i = 0; i < msgs.size(); ++i) {
    const Message& m = msgs[i];
    if (isStoredImage(m)) continue;
    if (fill > 0 && fill + m.Text.size() > kChunkBytes) {
      ++n;
      fill = 0;
    }
    out[i] = Place{n, static_cast<std::int64_t>(fill)};
    fill += m.Text.size();
    bytes += m.Text.size();
  }
  chunks = fill > 0 ? n + 1 : n;
  return out;
}

// A frame ready to be stored.
struct Frame {
  std::int64_t n = 0;
  std::string z;
  std::size_t size = 0;
};

Frame compressChunk(std::int64_t n, std::string_view buf, ZSTD_CCtx* enc, std::mutex& encMu) {
  Frame f{n, std::string(ZSTD_compressBound(buf.size()), '\0'), buf.size()};
  std::size_t zn;
  {
    std::lock_guard lock(encMu);
    zn = ZSTD_compress2(enc, f.z.data(), f.z.size(), buf.data(), buf.size());
  }
  if (ZSTD_isError(zn) != 0) throw Error(std::string("chats: compress: ") + ZSTD_getErrorName(zn));
  f.z.resize(zn);
  return f;
}

// The uncompressed chunk n of a thread's texts placed by places.
std::string chunkText(const std::vector<Message>& msgs, const std::vector<Place>& places, std::int64_t n) {
  std::string out;
  for (std::size_t i = 0; i < msgs.size(); ++i) {
    if (places[i].chunk == n) out += msgs[i].Text;
  }
  return out;
}

// Packs a thread's texts into their chunks and compresses them, on a thread
// of its own while the caller indexes the messages: the frames come out in
// order, and at most two wait to be taken, so a long thread is never held
// compressed in memory whole. A thread with little text is compressed on
// the caller's thread when it finishes, where a thread of its own would
// cost more than it saves.
class ChunkWriter {
 public:
  ChunkWriter(const std::vector<Message>& msgs, const std::vector<Place>& places, std::int64_t chunks,
              std::size_t bytes, ZSTD_CCtx* enc, std::mutex& encMu)
      : msgs_(msgs), places_(places), chunks_(chunks), aside_(bytes >= kAsideBytes), enc_(enc), encMu_(encMu) {
    if (aside_) worker_ = std::thread([this] { run(); });
  }
  ~ChunkWriter() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (worker_.joinable()) worker_.join();
  }
  ChunkWriter(const ChunkWriter&) = delete;
  ChunkWriter& operator=(const ChunkWriter&) = delete;

  // Hands the frames ready so far to store, without waiting.
  template <class Store>
  void take(Store&& store) {
    if (!aside_) return;
    for (Frame& f : ready(false)) store(f);
  }

  // Hands every remaining frame to store; throws what compression failed with.
  template <class Store>
  void finish(Store&& store) {
    if (!aside_) run();
    for (;;) {
      std::deque<Frame> got = ready(true);
      if (got.empty()) break;
      for (Frame& f : got) store(f);
    }
  }

 private:
  static constexpr std::size_t kAsideBytes = 16 * 1024;
  static constexpr std::size_t kWaiting = 2;

  // The frames ready now; with wait, blocks until one is or all are done.
  std::deque<Frame> ready(bool wait) {
    std::unique_lock lock(mu_);
    if (wait) cv_.wait(lock, [this] { return !frames_.empty() || done_; });
    if (frames_.empty() && !error_.empty()) throw Error(error_);
    std::deque<Frame> out;
    out.swap(frames_);
    lock.unlock();
    cv_.notify_all();
    return out;
  }

  void run() {
    try {
      for (std::int64_t n = 0; n < chunks_; ++n) {
        Frame f = compressChunk(n, chunkText(msgs_, places_, n), enc_, encMu_);
        std::unique_lock lock(mu_);
        // On the caller's thread nobody takes frames before the end.
        cv_.wait(lock, [this] { return !aside_ || frames_.size() < kWaiting || stop_; });
        if (stop_) return;
        frames_.push_back(std::move(f));
        lock.unlock();
        cv_.notify_all();
      }
    } catch (const std::exception& e) {
      std::lock_guard lock(mu_);
      error_ = e.what();
    }
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
  }

  const std::vector<Message>& msgs_;
  const std::vector<Place>& places_;
  const std::int64_t chunks_;
  const bool aside_;  // compressing on a thread of its own
  ZSTD_CCtx* enc_;
  std::mutex& encMu_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Frame> frames_;
  std::string error_;
  bool done_ = false;
  bool stop_ = false;
  std::thread worker_;
};

}  // namespace

// Does the work of the threads an importer is about to put that needs no
// database, on a thread of its own, while the store writes and commits the
// thread before: it stems the words of the texts to index and compresses
// the chunks. Each text and chunk goes to whichever of the two threads
// reaches it first, so Put never waits for work the prefetcher has not
// begun, and the two share a thread whose prefetch started late.
class Store::Prefetcher {
 public:
  enum State : int { Pending, Working, Ready, Taken };
  struct Text {
    std::size_t msg = 0;  // the message's place in its thread
    Tokens tokens;
    std::atomic<int> state{Pending};
  };
  struct Chunk {
    std::string raw;
    Frame frame;  // empty z when compression failed
    std::atomic<int> state{Pending};
  };
  struct Job {
    std::string source, sourceID;
    std::deque<Text> texts;    // in message order
    std::deque<Chunk> chunks;  // all of the thread's, or none
    bool passed = false;       // the prefetching thread has been through it
  };

  explicit Prefetcher(Codec& codec) : codec_(codec) {}
  ~Prefetcher() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  void add(std::shared_ptr<Job> job) {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
    // Threads named but never put.
    while (jobs_.size() > kMaxJobs) jobs_.pop_front();
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    cv_.notify_all();
  }

  // The job made for t, taken out of the queue with every older one.
  std::shared_ptr<Job> take(const Thread& t) {
    std::lock_guard lock(mu_);
    for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
      if ((*it)->source != t.Source || (*it)->sourceID != t.SourceID) continue;
      std::shared_ptr<Job> job = *it;
      jobs_.erase(jobs_.begin(), std::next(it));
      return job;
    }
    return nullptr;
  }

  // The tokens made for x, which the tokenizer takes only for a text equal
  // to theirs; null when Put is to make them, x not being begun.
  const Tokens* claim(Text& x) { return claimed(x.state) ? &x.tokens : nullptr; }

  // The compressed chunk when it was made (and not from other text, which
  // Put checks); null when Put is to compress it.
  const Frame* claim(Chunk& x) {
    if (!claimed(x.state)) return nullptr;
    return x.frame.z.empty() ? nullptr : &x.frame;
  }

  // Drops the jobs not taken and lets the thread free its stem memo.
  void end() {
    std::lock_guard lock(mu_);
    jobs_.clear();
    if (!thread_.joinable()) return;
    release_ = true;
    cv_.notify_all();
  }

 private:
  static constexpr std::size_t kMaxJobs = 2;

  // Whether the prefetcher has done (or is doing, then waited for) the work
  // whose state this is; otherwise it is Put's from now on.
  bool claimed(std::atomic<int>& state) {
    int seen = Pending;
    if (state.compare_exchange_strong(seen, Taken)) return false;
    if (seen == Working) {
      std::unique_lock lock(mu_);
      readyCv_.wait(lock, [&] { return state.load() == Ready; });
    }
    return true;
  }

  // Runs work unless Put has taken it; false once the store is closing.
  template <class Work>
  bool attempt(std::atomic<int>& state, Work&& work) {
    int seen = Pending;
    if (!state.compare_exchange_strong(seen, Working)) return true;
    work();
    bool open = false;
    {
      std::lock_guard lock(mu_);
      state.store(Ready);
      open = !stop_;
    }
    readyCv_.notify_all();
    return open;
  }

  std::shared_ptr<Job> nextJob() {
    for (const auto& job : jobs_) {
      if (!job->passed) return job;
    }
    return nullptr;
  }

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      std::shared_ptr<Job> job;
      cv_.wait(lock, [&] { return stop_ || (job = nextJob()) != nullptr || release_; });
      if (stop_) return;
      if (!job) {
        release_ = false;
        lock.unlock();
        detail::releaseThreadStems();
        lock.lock();
        continue;
      }
      job->passed = true;
      lock.unlock();
      // In the order Put needs them: the texts as it indexes the messages,
      // the chunks before its commit. A failure leaves the work to Put.
      for (Text& x : job->texts) {
        const bool open = attempt(x.state, [&] {
          try {
            tokenize(x.tokens);
          } catch (const std::exception&) {
            x.tokens.text.clear();
          }
        });
        if (!open) return;
      }
      for (std::size_t n = 0; n < job->chunks.size(); ++n) {
        Chunk& x = job->chunks[n];
        const bool open = attempt(x.state, [&] {
          try {
            x.frame = compressChunk(static_cast<std::int64_t>(n), x.raw, codec_.enc, codec_.encMu);
          } catch (const std::exception&) {
            x.frame.z.clear();
          }
        });
        if (!open) return;
      }
      lock.lock();
    }
  }

  Codec& codec_;
  std::mutex mu_;
  std::condition_variable cv_;       // work for the thread
  std::condition_variable readyCv_;  // a text or chunk is ready
  std::deque<std::shared_ptr<Job>> jobs_;
  bool stop_ = false;
  bool release_ = false;
  std::thread thread_;
};

std::unique_ptr<Store> Store::Open(const std::string& path, std::span<const std::uint8_t> key) {
  return Open(path, key, Options{});
}

std::unique_ptr<Store> Store::Open(const std::string& path, std::span<const std::uint8_t> key, Options opts) {
  if (key.size() != 32) throw Error("chats: key must be 32 bytes", base::ErrorKind::InvalidInput);
  return std::unique_ptr<Store>(new Store(path, key, std::move(opts)));
}

Store::Store(const std::string& path, std::span<const std::uint8_t> key, Options opts)
    : path_(path),
      opts_(std::move(opts)),
      codec_(std::make_unique<Codec>()),
      prefetch_(std::make_unique<Prefetcher>(*codec_)) {
  std::string uri = "file:" + uriPath(path);
  std::vector<std::string> pragmas;
  if (opts_.encrypt) {
    registerAdiantumVFS();
    std::string hexkey = "hexkey('" + hexOf(key) + "')";
    uri += std::string("?vfs=") + AdiantumVFSName + "&_pragma=" + hexkey + "&_pragma=busy_timeout(10000)";
    pragmas = {hexkey, "busy_timeout(10000)"};
  } else {
    uri += "?_pragma=busy_timeout(10000)";
    pragmas = {"busy_timeout(10000)"};
  }
  auto make = [uri, pragmas] {
    auto c = std::make_unique<Conn>(uri, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                                             SQLITE_OPEN_NOMUTEX);
    for (const auto& p : pragmas) c->exec("PRAGMA " + p);
    registerStemTokenizer(c->raw());
    c->exec(kConnPragmas);
    return c;
  };
  db_ = std::make_unique<Pool>(make, 2);
  try {
    auto c = db_->get();
    c->exec(kSchema);
  } catch (const std::exception& e) {
    db_->close();
    throw Error::wrap("chats: open archive", e);
  }
  for (const char* suffix : {"", "-wal", "-shm"}) chmodOwner(path + suffix);

  codec_->enc = ZSTD_createCCtx();
  codec_->dec = ZSTD_createDCtx();
  if (codec_->enc == nullptr || codec_->dec == nullptr) throw Error("chats: out of memory");
  ZSTD_CCtx_setParameter(codec_->enc, ZSTD_c_compressionLevel, kZstdLevel);
  ZSTD_CCtx_setParameter(codec_->enc, ZSTD_c_windowLog, kZstdWindowLog);
  ZSTD_CCtx_setParameter(codec_->enc, ZSTD_c_checksumFlag, 1);
}

Store::~Store() { Close(); }

void Store::Close() {
  if (db_ != nullptr) db_->close();
}

std::int64_t Store::nowMs() const {
  if (opts_.now) return opts_.now();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::int64_t Store::projectID(Conn& c, const std::string& key, const std::string& name) {
  {
    auto st = c.prepare("SELECT id, name FROM projects WHERE key = ?");
    st.args(key);
    if (st.step()) {
      std::int64_t id = st.i64(0);
      bool rename = !name.empty() && st.text(1) != name;
      if (rename) c.prepare("UPDATE projects SET name = ? WHERE id = ?").args(name, id).exec();
      return id;
    }
  }
  c.prepare("INSERT INTO projects(key, name) VALUES(?, ?)").args(key, name).exec();
  return c.lastInsertRowid();
}

void Store::Put(const Context& ctx, const Thread& t, const std::string& projectKey, const std::string& projectName,
                const Redactor& redact) {
  std::lock_guard lock(mu_);
  auto c = db_->get();
  std::int64_t id = 0;
  struct Drop {
    Store* s;
    std::int64_t* id;
    ~Drop() {
      if (*id != 0) s->dropCache(*id);
    }
  } drop{this, &id};
  {
    auto st = c->prepare("SELECT id FROM threads WHERE source = ? AND source_id = ?");
    st.args(t.Source, t.SourceID);
    if (st.step()) id = st.i64(0);
  }
  if (id != 0) dropCache(id);
  // The title is made from the first user text, so a secret in that text
  // would reach the title's index and every listing: it is redacted too.
  const std::string title = redact ? redact(t.Title) : t.Title;
  Tx tx(*c);
  std::int64_t pid = projectKey.empty() ? 0 : projectID(*c, projectKey, projectName);
  if (id == 0) {
    c->prepare("INSERT INTO threads(source, source_id) VALUES(?, ?)").args(t.Source, t.SourceID).exec();
    id = c->lastInsertRowid();
  } else {
    c->prepare("DELETE FROM fts WHERE rowid IN (SELECT id FROM messages WHERE thread_id = ? AND indexed = 1)")
        .args(id)
        .exec();
    c->prepare("DELETE FROM messages WHERE thread_id = ?").args(id).exec();
  }
  {
    auto st = c->prepare(
        "UPDATE threads SET project_id = ?, title = ?, cwd = ?, branch = ?, model = ?, parent = ?, subagent = ?, "
        "created_ms = ?, updated_ms = ?, messages = ?, source_path = ?, version = ? WHERE id = ?");
    if (pid != 0) {
      st.bind(1, pid);
    } else {
      st.bindNull(1);
    }
    st.bind(2, title).bind(3, t.Cwd).bind(4, t.Branch).bind(5, t.Model).bind(6, t.Parent);
    st.bind(7, t.Subagent ? 1 : 0).bind(8, t.Created).bind(9, t.Updated).bind(10, static_cast<int>(t.Msgs.size()));
    st.bind(11, t.SourcePath).bind(12, t.Version).bind(13, id);
    st.exec();
  }
  c->prepare("DELETE FROM chunks WHERE thread_id = ?").args(id).exec();
  c->prepare("DELETE FROM titles WHERE rowid = ?").args(id).exec();
  if (!title.empty()) c->prepare("INSERT INTO titles(rowid, title) VALUES(?, ?)").args(id, title).exec();

  std::int64_t chunks = 0;
  std::size_t bytes = 0;
  const std::vector<Place> places = placeTexts(t.Msgs, chunks, bytes);
  // The words of the thread's texts and its compressed chunks, when an
  // importer named it in advance.
  const std::shared_ptr<Prefetcher::Job> prepared = prefetch_->take(t);
  const bool preparedChunks = prepared && chunks > 0 && prepared->chunks.size() == static_cast<std::size_t>(chunks);
  std::optional<ChunkWriter> chunkWriter;
  if (!preparedChunks) chunkWriter.emplace(t.Msgs, places, chunks, bytes, codec_->enc, codec_->encMu);
  auto storeFrame = [&](const Frame& f) {
    c->prepare("INSERT INTO chunks(thread_id, n, z, size) VALUES(?, ?, ?, ?)")
        .bind(1, id)
        .bind(2, f.n)
        .bindBlob(3, {reinterpret_cast<const std::uint8_t*>(f.z.data()), f.z.size()})
        .bind(4, static_cast<std::int64_t>(f.size))
        .exec();
  };

  std::size_t nextText = 0;
  static const char* insertFTS[] = {nullptr, "INSERT INTO fts(rowid, user) VALUES(?, ?)",
                                    "INSERT INTO fts(rowid, assistant) VALUES(?, ?)",
                                    "INSERT INTO fts(rowid, tools) VALUES(?, ?)"};
  for (std::size_t i = 0; i < t.Msgs.size(); ++i) {
    const Message& m = t.Msgs[i];
    ctx.check();
    if (chunkWriter) chunkWriter->take(storeFrame);
    auto hash = base::sha256(m.Text);
    std::span<const std::uint8_t> hash16(hash.data(), 16);
    const auto [chunkNo, off] = places[i];
    if (chunkNo < 0) {
      c->prepare("INSERT OR IGNORE INTO images(hash, data) VALUES(?, ?)")
          .bindBlob(1, hash)
          .bindBlob(2, {reinterpret_cast<const std::uint8_t*>(m.Text.data()), m.Text.size()})
          .exec();
    }
    Column col = columnOf(m);
    bool indexed = col != Column::None && !blank(m.Text);
    if (indexed && m.Text.size() > kDedupBytes) {
      auto st = c->prepare("SELECT 1 FROM messages WHERE hash = ? AND indexed = 1 LIMIT 1");
      st.bindBlob(1, hash16);
      if (st.step()) indexed = false;
    }
    c->prepare(
         "INSERT INTO messages(thread_id, seq, role, kind, ts_ms, model, name, hash, size, chunk, off, indexed) "
         "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
        .bind(1, id)
        .bind(2, m.Seq)
        .bind(3, m.Role)
        .bind(4, m.Kind)
        .bind(5, m.Time)
        .bind(6, m.Model)
        .bind(7, m.Name)
        .bindBlob(8, hash16)
        .bind(9, static_cast<std::int64_t>(m.Text.size()))
        .bind(10, chunkNo)
        .bind(11, off)
        .bind(12, indexed ? 1 : 0)
        .exec();
    if (!indexed) continue;
    std::int64_t mid = c->lastInsertRowid();
    std::string doc = indexText(m, col);
    if (redact) doc = redact(doc);
    const Tokens* tokens = nullptr;
    if (prepared) {
      auto& texts = prepared->texts;
      while (nextText < texts.size() && texts[nextText].msg < i) ++nextText;
      if (nextText < texts.size() && texts[nextText].msg == i) tokens = prefetch_->claim(texts[nextText]);
    }
    ReplayTokens replay(tokens);
    c->prepare(insertFTS[static_cast<int>(col)]).args(mid, doc).exec();
  }
  if (chunkWriter) {
    chunkWriter->finish(storeFrame);
  } else {
    for (std::int64_t n = 0; n < chunks; ++n) {
      Prefetcher::Chunk& x = prepared->chunks[static_cast<std::size_t>(n)];
      const Frame* made = prefetch_->claim(x);
      const std::string text = chunkText(t.Msgs, places, n);
      if (made != nullptr && x.raw == text) {
        storeFrame(*made);
      } else {
        storeFrame(compressChunk(n, text, codec_->enc, codec_->encMu));
      }
    }
  }
  tx.commit();
}

void Store::Prefetch(const Thread& t) {
  auto job = std::make_shared<Prefetcher::Job>();
  job->source = t.Source;
  job->sourceID = t.SourceID;
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < t.Msgs.size() && bytes < kPrefetchBytes; ++i) {
    const Message& m = t.Msgs[i];
    const Column col = columnOf(m);
    if (col == Column::None || blank(m.Text)) continue;
    Prefetcher::Text& x = job->texts.emplace_back();
    x.msg = i;
    x.tokens.text = indexText(m, col);
    bytes += x.tokens.text.size();
  }
  std::int64_t chunks = 0;
  std::size_t chunkBytes = 0;
  const std::vector<Place> places = placeTexts(t.Msgs, chunks, chunkBytes);
  if (chunkBytes <= kPrefetchBytes) {
    for (std::int64_t n = 0; n < chunks; ++n) job->chunks.emplace_back().raw = chunkText(t.Msgs, places, n);
  }
  if (!job->texts.empty() || !job->chunks.empty()) prefetch_->add(std::move(job));
}

void Store::EndPrefetch() { prefetch_->end(); }

std::string Store::ThreadVersion(const std::string& source, const std::string& sourceID) {
  try {
    auto c = db_->get();
    auto st = c->prepare("SELECT version FROM threads WHERE source = ? AND source_id = ?");
    st.args(source, sourceID);
    if (st.step()) return std::string(st.text(0));
  } catch (const std::exception&) {
  }
  return "";
}

std::vector<std::string> Store::SourceIDs(const std::string& source) {
  std::vector<std::string> out;
  try {
    auto c = db_->get();
    auto st = c->prepare("SELECT source_id FROM threads WHERE source = ?");
    st.args(source);
    while (st.step()) {
      if (!st.null(0)) out.emplace_back(st.text(0));
    }
  } catch (const std::exception&) {
    return {};
  }
  return out;
}

std::map<std::string, std::string> Store::Versions(const std::string& source) {
  std::map<std::string, std::string> out;
  try {
    auto c = db_->get();
    auto st = c->prepare("SELECT source_id, version FROM threads WHERE source = ?");
    st.args(source);
    while (st.step()) out.emplace(st.text(0), st.text(1));
  } catch (const std::exception&) {
    return {};
  }
  return out;
}

std::int64_t Store::Prune() {
  auto c = db_->get();
  c->prepare("DELETE FROM images WHERE substr(hash, 1, 16) NOT IN (SELECT hash FROM messages WHERE chunk < 0)").exec();
  return c->changes();
}

int Store::Regroup(const Context& ctx, const Resolver& resolve) {
  std::lock_guard lock(mu_);
  auto c = db_->get();
  struct Row {
    std::int64_t id;
    std::string cwd, key;
  };
  std::vector<Row> rows;
  {
    auto st = c->prepare(
        "SELECT t.id, t.cwd, COALESCE(p.key, '') FROM threads t LEFT JOIN projects p ON p.id = t.project_id");
    while (st.step()) rows.push_back({st.i64(0), std::string(st.text(1)), std::string(st.text(2))});
  }
  struct Move {
    std::int64_t id;
    std::string key, name;
  };
  std::vector<Move> moves;
  for (auto& r : rows) {
    ctx.check();
    auto [key, name] = resolve(r.cwd);
    if (key != r.key) moves.push_back({r.id, std::move(key), std::move(name)});
  }
  if (moves.empty()) return 0;
  Tx tx(*c);
  for (const auto& m : moves) {
    ctx.check();
    auto st = c->prepare("UPDATE threads SET project_id = ? WHERE id = ?");
    if (m.key.empty()) {
      st.bindNull(1);
    } else {
      st.bind(1, projectID(*c, m.key, m.name));
    }
    st.bind(2, m.id).exec();
  }
  c->prepare("DELETE FROM projects WHERE id NOT IN (SELECT project_id FROM threads WHERE project_id IS NOT NULL)")
      .exec();
  tx.commit();
  return static_cast<int>(moves.size());
}

void Store::Compact() {
  std::lock_guard lock(mu_);
  auto c = db_->get();
  auto count = [&](const char* sql) -> std::int64_t {
    try {
      auto st = c->prepare(sql);
      return st.step() ? st.i64(0) : 0;
    } catch (const std::exception&) {
      return 0;
    }
  };
  std::int64_t freePages = count("PRAGMA freelist_count");
  std::int64_t pages = count("PRAGMA page_count");
  if (pages > 0 && pages < 4 * freePages) {
    try {
      c->exec("VACUUM");
    } catch (const std::exception&) {
      // Out of memory or disk space for the copy: the log is emptied all the
      // same, and only that step's error counts.
    }
  }
  c->exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

Stats Store::Stats() {
  chats::Stats s;
  auto c = db_->get();
  {
    auto st = c->prepare(
        "SELECT (SELECT count(*) FROM projects), (SELECT count(*) FROM threads), (SELECT count(*) FROM messages), "
        "(SELECT count(*) FROM messages WHERE indexed = 1), (SELECT count(*) FROM images), "
        "(SELECT COALESCE(sum(size), 0) FROM messages), "
        "(SELECT COALESCE(sum(length(z)), 0) FROM chunks) + (SELECT COALESCE(sum(length(data)), 0) FROM images)");
    if (st.step()) {
      s.Projects = st.i64(0);
      s.Threads = st.i64(1);
      s.Messages = st.i64(2);
      s.Indexed = st.i64(3);
      s.Blobs = st.i64(4);
      s.RawBytes = st.i64(5);
      s.ZBytes = st.i64(6);
    }
  }
  auto st = c->prepare("SELECT source, count(*) FROM threads GROUP BY source");
  while (st.step()) s.BySource[std::string(st.text(0))] = st.i64(1);
  return s;
}

std::string Store::text(Conn& c, std::int64_t threadID, std::int64_t chunkNo, std::int64_t off, std::int64_t size,
                        std::span<const std::uint8_t> hash) {
  if (chunkNo < 0) {
    std::array<std::uint8_t, 32> lo{}, hi{};
    // A damaged row may hold no hash at all (and no pointer to copy from).
    if (!hash.empty()) std::memcpy(lo.data(), hash.data(), std::min<std::size_t>(16, hash.size()));
    hi = lo;
    std::memset(hi.data() + 16, 0xff, 16);
    auto st = c.prepare("SELECT data FROM images WHERE hash BETWEEN ? AND ?");
    st.bindBlob(1, lo).bindBlob(2, hi);
    if (!st.step()) throw Error(fmt::format("chats: image of thread {} is missing", threadID));
    auto b = st.blob(0);
    return {reinterpret_cast<const char*>(b.data()), b.size()};
  }
  if (size == 0) return "";
  // The cache may hold a chunk of an earlier version of the thread (a reader
  // can store what it read just after a writer dropped the thread's
  // entries): a text whose hash is not the message's is read again from the
  // database, which the caller's read transaction keeps consistent.
  auto extract = [&](const std::string& data) -> std::optional<std::string> {
    if (off < 0 || size < 0 || static_cast<std::int64_t>(data.size()) < off + size) return std::nullopt;
    std::string out = data.substr(static_cast<std::size_t>(off), static_cast<std::size_t>(size));
    const auto h = base::sha256(out);
    if (hash.size() != 16 || std::memcmp(h.data(), hash.data(), 16) != 0) return std::nullopt;
    return out;
  };
  if (auto out = extract(*chunk(c, threadID, chunkNo))) return std::move(*out);
  if (auto out = extract(*chunk(c, threadID, chunkNo, true))) return std::move(*out);
  throw Error(fmt::format("chats: damaged chunk {} of thread {}", chunkNo, threadID));
}

std::shared_ptr<const std::string> Store::chunk(Conn& c, std::int64_t threadID, std::int64_t n, bool fresh) {
  auto key = std::make_pair(threadID, n);
  if (!fresh) {
    std::lock_guard lock(cacheMu_);
    auto it = cache_.find(key);
    if (it != cache_.end()) return it->second;
  }
  std::string z;
  std::int64_t size = 0;
  {
    auto st = c.prepare("SELECT z, size FROM chunks WHERE thread_id = ? AND n = ?");
    st.args(threadID, n);
    if (!st.step()) throw Error(fmt::format("chats: chunk {} of thread {} is missing", n, threadID));
    auto b = st.blob(0);
    z.assign(reinterpret_cast<const char*>(b.data()), b.size());
    size = st.i64(1);
  }
  unsigned long long want = ZSTD_getFrameContentSize(z.data(), z.size());
  if (want == ZSTD_CONTENTSIZE_ERROR || want == ZSTD_CONTENTSIZE_UNKNOWN || want > (1ull << 31) ||
      static_cast<std::int64_t>(want) != size) {
    throw Error(fmt::format("chats: damaged chunk {} of thread {}", n, threadID));
  }
  auto out = std::make_shared<std::string>(static_cast<std::size_t>(want), '\0');
  std::size_t got;
  {
    std::lock_guard lock(codec_->decMu);
    got = ZSTD_decompressDCtx(codec_->dec, out->data(), out->size(), z.data(), z.size());
  }
  if (ZSTD_isError(got) != 0 || got != want) throw Error(fmt::format("chats: damaged chunk {} of thread {}", n, threadID));
  std::lock_guard lock(cacheMu_);
  if (cache_.size() >= kCacheEntries) cache_.erase(cache_.begin());
  cache_[key] = out;
  return out;
}

void Store::dropCache(std::int64_t threadID) {
  std::lock_guard lock(cacheMu_);
  auto it = cache_.lower_bound({threadID, INT64_MIN});
  while (it != cache_.end() && it->first.first == threadID) it = cache_.erase(it);
}

std::size_t Store::cachedChunks() {
  std::lock_guard lock(cacheMu_);
  return cache_.size();
}

}  // namespace kelvo::chats
