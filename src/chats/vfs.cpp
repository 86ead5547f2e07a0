// The "adiantum" VFS. An encrypted file is cut into units, each encrypted on
// its own with the tweak le64(offset of the unit) || 24 zero bytes; Adiantum
// preserves length, so the file is exactly as long as its plaintext.
//
// The main database and a rollback journal are cut into 4096-byte blocks at
// 4096-aligned offsets; a remainder of 1..15 bytes (too short for Adiantum)
// joins the block before it. The write-ahead log is cut along SQLite's own
// layout: its 32-byte header, then one unit per frame (24-byte frame header
// and page), so that appending a frame never rewrites the bytes of a frame
// already committed, which readers may be reading and which a crash in the
// middle of a write must not damage. A unit shorter than 16 bytes is XORed
// with a pad (see xorShortPad). Which units a file has depends only on its
// size, so writes that change the size re-encrypt the old tail unit in the
// new geometry.
#include "chats/vfs.h"

#include <sodium.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "chats/adiantum.h"

namespace kelvo::chats {
namespace {

using Offset = sqlite3_int64;
using KeyBytes = std::array<std::uint8_t, Adiantum::KeySize>;

constexpr Offset BlockSize = 4096;
constexpr Offset MinBlock = Adiantum::MinSize;
constexpr Offset WalHeaderSize = 32;
constexpr Offset WalFrameHeaderSize = 24;

// ---- geometry ------------------------------------------------------------

// How a file is cut into units.
struct Geometry {
  Offset head = 0;       // length of a leading unit of its own (the WAL header), or 0
  Offset unit = BlockSize;
  bool absorb = true;    // a remainder under MinBlock joins the unit before it
};

// Start of the unit holding byte off when the file is long enough.
Offset rawStart(const Geometry& g, Offset off) {
  if (off < g.head) return 0;
  return g.head + (off - g.head) / g.unit * g.unit;
}

// End of the unit starting at start when the file is long enough.
Offset fullEnd(const Geometry& g, Offset start) { return start < g.head ? g.head : start + g.unit; }

// Length of the unit starting at start in a file of size bytes.
Offset blockLen(const Geometry& g, Offset size, Offset start) {
  const Offset end = fullEnd(g, start);
  if (g.absorb && size - end < MinBlock) return size - start;
  return std::min(end, size) - start;
}

// Start of the unit holding byte off < size.
Offset blockStart(const Geometry& g, Offset size, Offset off) {
  Offset a = rawStart(g, off);
  if (g.absorb && size - a < MinBlock && a >= g.head + g.unit) a -= g.unit;
  return a;
}

struct Span {
  Offset begin;
  Offset end;
};

// The whole units holding bytes [from, to) of a file of size bytes.
Span cover(const Geometry& g, Offset size, Offset from, Offset to) {
  const Offset last = blockStart(g, size, to - 1);
  return {blockStart(g, size, from), last + blockLen(g, size, last)};
}

// Where the encoding of a file of size bytes stops being valid once it grows:
// its last unit unless that one is whole.
Offset regrowFrom(const Geometry& g, Offset size) {
  if (size == 0) return 0;
  const Offset last = blockStart(g, size, size - 1);
  return blockLen(g, size, last) == fullEnd(g, last) - last ? size : last;
}

// ---- keys ----------------------------------------------------------------

struct Key {
  explicit Key(const KeyBytes& k) : bytes(k), cipher(k) {}
  ~Key() { sodium_memzero(bytes.data(), bytes.size()); }
  KeyBytes bytes;  // kept to answer PRAGMA hexkey
  Adiantum cipher;
};

std::optional<KeyBytes> parseHexKey(std::string_view hex) {
  KeyBytes key;
  std::size_t len = 0;
  if (hex.size() != 2 * key.size() ||
      sodium_hex2bin(key.data(), key.size(), hex.data(), hex.size(), nullptr, &len, nullptr) != 0 ||
      len != key.size())
    return std::nullopt;
  return key;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && sqlite3_strnicmp(a.data(), b.data(), int(a.size())) == 0;
}

// The key in a file name's URI parameters: _pragma=hexkey('<hex>') (the
// opener runs each _pragma as a PRAGMA) or hexkey=<hex>. The first such
// parameter decides; a malformed one means no key.
std::optional<KeyBytes> keyFromName(const char* name) {
  if (!name) return std::nullopt;
  for (int i = 0;; ++i) {
    const char* k = sqlite3_uri_key(name, i);
    if (!k) return std::nullopt;
    // sqlite3_uri_parameter only finds the first of repeated names; each
    // value follows its name in the same NUL-separated list.
    const std::string_view value(k + std::strlen(k) + 1);
    const std::string_view param(k);
    if (param == "hexkey") return parseHexKey(value);
    if (param != "_pragma") continue;
    constexpr std::string_view open = "hexkey('", close = "')";
    if (value.size() < open.size() || !equalsNoCase(value.substr(0, open.size()), open)) continue;
    if (!value.ends_with(close)) return std::nullopt;
    return parseHexKey(value.substr(open.size(), value.size() - open.size() - close.size()));
  }
}

// ---- coding --------------------------------------------------------------

std::array<std::uint8_t, Adiantum::TweakSize> blockTweak(Offset start) {
  std::array<std::uint8_t, Adiantum::TweakSize> t{};
  for (int i = 0; i < 8; ++i) t[i] = std::uint8_t(std::uint64_t(start) >> (8 * i));
  return t;
}

// A unit shorter than 16 bytes cannot be one Adiantum block; it is XORed
// with the encryption of 16 zero bytes under a tweak no unit uses. That is a
// pseudorandom pad fixed per key and offset, like a stream cipher with a
// fixed nonce: sound for the header fragments SQLite leaves that short for a
// moment, not for content rewritten many times.
void xorShortPad(const Key& key, Offset start, std::uint8_t* data, Offset len) {
  std::array<std::uint8_t, MinBlock> pad{};
  auto tweak = blockTweak(start);
  tweak[8] = 1;
  key.cipher.Encrypt(tweak, pad);
  for (Offset i = 0; i < len; ++i) data[i] ^= pad[i];
  sodium_memzero(pad.data(), pad.size());
}

// Encrypts or decrypts in place data = file bytes [s.begin, s.end), whole
// units of a file of size bytes, leaving out units inside [skip.begin, skip.end).
void code(const Key& key, const Geometry& g, bool encrypt, Offset size, Span s, std::uint8_t* data,
          Span skip = {0, 0}) {
  for (Offset pos = s.begin; pos < s.end;) {
    const Offset n = blockLen(g, size, pos);
    if (pos < skip.begin || pos + n > skip.end) {
      std::uint8_t* unit = data + (pos - s.begin);
      if (n < MinBlock) {
        xorShortPad(key, pos, unit, n);
      } else {
        const auto tweak = blockTweak(pos);
        const std::span<std::uint8_t> block(unit, std::size_t(n));
        encrypt ? key.cipher.Encrypt(tweak, block) : key.cipher.Decrypt(tweak, block);
      }
    }
    pos += n;
  }
}

// ---- the file ------------------------------------------------------------

// Whole frames appended at the end of a log, already encrypted, waiting to
// be written with one call (see appendFrame).
struct Batch {
  Offset at = 0;  // where the first of them goes
  std::vector<std::uint8_t> bytes;
  Offset end() const { return at + Offset(bytes.size()); }
};

// Bytes of frames a batch gathers before it is written, and the most one
// write passes on: the system's file layer takes no more than 128 KiB - 1
// bytes in one call (SQLite never writes more than a page at a time).
constexpr std::size_t BatchBytes = 120 * 1024;
constexpr std::size_t MaxWrite = 124 * 1024;

struct File {
  sqlite3_file base;  // first, so SQLite's pointer is ours
  sqlite3_file* real;
  Key* key;
  bool wal;
  // The WAL's frame size (24 + page size) once known from its header, or 0.
  std::atomic<Offset> walFrame;
  // SQLite writes a WAL frame as its 24-byte header and then its page. A
  // header appended at a frame boundary is held here until the page follows,
  // so the frame is encrypted and written once instead of the header being
  // encrypted alone, read back and encrypted again with the page. Any other
  // call on the handle writes it first. No other connection can miss it:
  // a frame counts only once the WAL index names it, after both writes.
  bool pending;
  Offset pendingAt;
  std::array<std::uint8_t, WalFrameHeaderSize> pendingHeader;
  // Frames completed that way are gathered here rather than written one by
  // one: a transaction's frames then cost one write per batch instead of
  // two size queries and a write each. A commit frame writes the batch at
  // once, before SQLite names any of its frames in the WAL index, so no
  // other connection can see a frame that is not in the file; any other
  // call on the handle writes it first too, and so does the end of the
  // connection's write transaction (see fileShmLock), so frames left by a
  // transaction rolled back are never written after another connection's.
  // Null until first used.
  Batch* batch;
  // A database: the name SQLite opens its log by, for this connection
  // (see walOf). A log: the name it was opened by.
  const char* walName;
  // The file's size as this handle last asked the system, or 0: reads far
  // from the end go by it (see fileRead). SQLite changes a database only by
  // whole pages and a log only by whole frames, so another connection's
  // change never makes such a read's units other than they were; this
  // handle's own writes and cuts forget it.
  std::atomic<Offset> seenSize;
};

File* self(sqlite3_file* f) { return reinterpret_cast<File*>(f); }
sqlite3_file* real(sqlite3_file* f) { return self(f)->real; }

// The open logs by the name each was opened with. SQLite gives every
// connection its own copy of the names, and sqlite3_filename_wal of its
// database's name is that connection's log name, so the pointer finds the
// log of the same connection.
struct Logs {
  std::mutex mu;
  std::unordered_map<const char*, File*> byName;
};

Logs& logs() {
  static Logs* all = new Logs;  // never destroyed: files may close at exit
  return *all;
}

// The open log of a database handle's connection, or null.
File* walOf(const File* db) {
  if (db->walName == nullptr) return nullptr;
  Logs& l = logs();
  std::lock_guard lock(l.mu);
  const auto it = l.byName.find(db->walName);
  return it == l.byName.end() ? nullptr : it->second;
}

constexpr std::size_t RealOffset = (sizeof(File) + 15) / 16 * 16;

int realSize(sqlite3_file* f, Offset* size) { return real(f)->pMethods->xFileSize(real(f), size); }

// The frame size named by a plaintext WAL header, or 0.
Offset walFrameOf(const std::uint8_t* header) {
  const std::uint32_t pageSize = std::uint32_t(header[8]) << 24 | std::uint32_t(header[9]) << 16 |
                                 std::uint32_t(header[10]) << 8 | header[11];
  const bool valid = pageSize >= 512 && pageSize <= 65536 && (pageSize & (pageSize - 1)) == 0;
  return valid ? WalFrameHeaderSize + pageSize : 0;
}

// The units of a file. A WAL's frame size comes from its header, which this
// handle may not have seen yet when another connection wrote it; before any
// header exists there are no frames to cut.
Geometry geometry(sqlite3_file* f) {
  File* file = self(f);
  if (!file->wal) return {};
  Offset frame = file->walFrame.load(std::memory_order_relaxed);
  if (frame == 0) {
    Offset size = 0;
    std::array<std::uint8_t, WalHeaderSize> header{};
    if (realSize(f, &size) == SQLITE_OK && size >= WalHeaderSize &&
        file->real->pMethods->xRead(file->real, header.data(), int(header.size()), 0) == SQLITE_OK) {
      file->key->cipher.Decrypt(blockTweak(0), header);
      frame = walFrameOf(header.data());
      file->walFrame.store(frame, std::memory_order_relaxed);
    }
  }
  return {WalHeaderSize, frame != 0 ? frame : WalFrameHeaderSize + BlockSize, false};
}

int flushed(sqlite3_file* f);
int flushPending(sqlite3_file* f);

int fileClose(sqlite3_file* f) {
  File* file = self(f);
  const int flushRc = file->real->pMethods ? flushed(f) : SQLITE_OK;
  int rc = file->real->pMethods ? file->real->pMethods->xClose(file->real) : SQLITE_OK;
  if (rc == SQLITE_OK) rc = flushRc;
  delete file->key;
  file->key = nullptr;
  delete file->batch;
  file->batch = nullptr;
  if (file->wal && file->walName != nullptr) {
    Logs& l = logs();
    std::lock_guard lock(l.mu);
    l.byName.erase(file->walName);
  }
  return rc;
}

// A concurrent writer that grows the file changes its geometry; a read is
// only decoded when the size was the same before and after it.
constexpr int ReadAttempts = 8;

// Whether a read of [off, off + amt) in a file of size bytes ends so far
// before the end that a writer growing the file cannot change its units:
// such a read is decoded without checking the size again.
bool farFromEnd(const Geometry& g, Offset size, Offset off, Offset amt) {
  return off + amt <= size && cover(g, size, off, off + amt).end + g.head + g.unit + MinBlock <= size;
}

int fileRead(sqlite3_file* f, void* out, int amt, Offset off) {
  try {
    if (int rc = flushPending(f); rc != SQLITE_OK) return rc;
    const Key& key = *self(f)->key;
    const Geometry g = geometry(f);
    for (int attempt = 0; attempt < ReadAttempts; ++attempt) {
      // Which units a read covers depends on the size only near the end of
      // the file, so a read far from the end as last seen takes that size
      // instead of asking the system each time (once per page otherwise).
      // Growth since then changes nothing there; a file cut shorter since
      // shows as a short read, and the next attempt asks.
      Offset size = attempt == 0 ? self(f)->seenSize.load(std::memory_order_relaxed) : 0;
      if (!farFromEnd(g, size, off, amt)) {
        if (int rc = realSize(f, &size); rc != SQLITE_OK) return rc;
        self(f)->seenSize.store(size, std::memory_order_relaxed);
      }
      if (off >= size) {
        std::memset(out, 0, std::size_t(amt));
        return SQLITE_IOERR_SHORT_READ;
      }
      const Offset end = std::min(off + amt, size);
      const Span s = cover(g, size, off, end);
      // A read of whole units (a database page) is decoded in the caller's
      // buffer; any other goes through a buffer of the units around it.
      const bool direct = s.begin == off && s.end == off + amt;
      std::vector<std::uint8_t> data(direct ? 0 : std::size_t(s.end - s.begin));
      std::uint8_t* units = direct ? static_cast<std::uint8_t*>(out) : data.data();
      const int rc = real(f)->pMethods->xRead(real(f), units, int(s.end - s.begin), s.begin);
      if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ) return rc;
      if (rc != SQLITE_OK) continue;
      // Only the last unit changes when a writer grows the file: a read that
      // ends further in is decoded as is, one that reaches it only when the
      // size held.
      if (!farFromEnd(g, size, off, amt)) {
        Offset after = 0;
        if (int rc2 = realSize(f, &after); rc2 != SQLITE_OK) return rc2;
        if (after != size) continue;
      }

      code(key, g, false, size, s, units);
      if (direct) return SQLITE_OK;
      std::memcpy(out, data.data() + (off - s.begin), std::size_t(end - off));
      sodium_memzero(data.data(), data.size());
      if (end < off + amt) {
        std::memset(static_cast<std::uint8_t*>(out) + (end - off), 0, std::size_t(off + amt - end));
        return SQLITE_IOERR_SHORT_READ;
      }
      return SQLITE_OK;
    }
    return SQLITE_IOERR_READ;
  } catch (const std::bad_alloc&) {
    return SQLITE_IOERR_NOMEM;
  } catch (...) {
    return SQLITE_IOERR_READ;
  }
}

// Re-encrypts the blocks around [off, off + amt) with the new bytes in
// place and stores them with a single write, so a crash leaves either the
// old or the new span.
int writeAt(sqlite3_file* f, const std::uint8_t* in, Offset amt, Offset off) {
  const Key& key = *self(f)->key;
  // The size this handle reads by is asked for again after its own change.
  self(f)->seenSize.store(0, std::memory_order_relaxed);
  // A WAL header written through this handle names the frame size from now on.
  if (self(f)->wal && off == 0 && amt >= WalHeaderSize) {
    if (const Offset frame = walFrameOf(in)) self(f)->walFrame.store(frame, std::memory_order_relaxed);
  }
  const Geometry g = geometry(f);
  Offset size = 0;
  if (int rc = realSize(f, &size); rc != SQLITE_OK) return rc;
  // SQLite writes a log's header only when it starts the log over, every
  // frame in it already copied to the database and no reader on them: what
  // follows is dead, and cutting it off spares re-encrypting each old unit
  // that the new frames overwrite piecemeal.
  if (self(f)->wal && off == 0 && amt >= WalHeaderSize && size > amt) {
    if (int rc = real(f)->pMethods->xTruncate(real(f), 0); rc != SQLITE_OK) return rc;
    size = 0;
  }
  const Offset end = off + amt;
  const Offset newSize = std::max(size, end);
  Span s;
  Offset oldEnd;  // the existing bytes of the span end here
  if (newSize == size) {
    s = cover(g, size, off, end);
    oldEnd = s.end;
  } else {
    const Offset from = std::min(off, regrowFrom(g, size));
    s = {blockStart(g, newSize, from), newSize};
    oldEnd = size;
  }
  std::vector<std::uint8_t> data(std::size_t(s.end - s.begin));  // a gap reads as zeros
  const bool keepsOld = s.begin < off || (newSize == size && s.end > end);
  if (keepsOld && s.begin < oldEnd) {
    const Span old{s.begin, oldEnd};
    const int rc = real(f)->pMethods->xRead(real(f), data.data(), int(old.end - old.begin), old.begin);
    if (rc != SQLITE_OK) return rc == SQLITE_IOERR_SHORT_READ ? SQLITE_IOERR_WRITE : rc;
    code(key, g, false, size, old, data.data(), {off, end});
  }
  std::memcpy(data.data() + (off - s.begin), in, std::size_t(amt));
  code(key, g, true, newSize, s, data.data());
  return real(f)->pMethods->xWrite(real(f), data.data(), int(data.size()), s.begin);
}

// Writes the gathered frames.
int writeBatch(sqlite3_file* f) {
  Batch* batch = self(f)->batch;
  if (batch == nullptr || batch->bytes.empty()) return SQLITE_OK;
  self(f)->seenSize.store(0, std::memory_order_relaxed);
  int rc = SQLITE_OK;
  for (std::size_t pos = 0; pos < batch->bytes.size() && rc == SQLITE_OK; pos += MaxWrite) {
    const std::size_t n = std::min(MaxWrite, batch->bytes.size() - pos);
    rc = real(f)->pMethods->xWrite(real(f), batch->bytes.data() + pos, int(n), batch->at + Offset(pos));
  }
  batch->bytes.clear();
  return rc;
}

// Writes the gathered frames, then a held-back frame header.
int flushPending(sqlite3_file* f) {
  File* file = self(f);
  if (int rc = writeBatch(f); rc != SQLITE_OK) {
    file->pending = false;
    return rc;
  }
  if (!file->pending) return SQLITE_OK;
  file->pending = false;
  return writeAt(f, file->pendingHeader.data(), WalFrameHeaderSize, file->pendingAt);
}

// Completes the held-back header's frame with its page, appended at the
// log's end: encrypted into the batch, which is written when the frame ends
// a transaction (a commit frame names the database's size in pages) or the
// batch is full.
int appendFrame(sqlite3_file* f, const std::uint8_t* page, Offset amt) {
  File* file = self(f);
  if (file->batch == nullptr) file->batch = new Batch;
  Batch& batch = *file->batch;
  if (batch.bytes.empty()) {
    batch.bytes.reserve(BatchBytes + std::size_t(amt + WalFrameHeaderSize));
    batch.at = file->pendingAt;
  }
  const Offset at = file->pendingAt;
  const Offset frame = WalFrameHeaderSize + amt;
  const std::size_t from = batch.bytes.size();
  batch.bytes.resize(from + std::size_t(frame));
  std::uint8_t* unit = batch.bytes.data() + from;
  std::memcpy(unit, file->pendingHeader.data(), WalFrameHeaderSize);
  std::memcpy(unit + WalFrameHeaderSize, page, std::size_t(amt));
  file->pending = false;
  const bool commit = (unit[4] | unit[5] | unit[6] | unit[7]) != 0;
  code(*file->key, geometry(f), true, at + frame, {at, at + frame}, unit);
  if (commit || batch.bytes.size() >= BatchBytes) return writeBatch(f);
  return SQLITE_OK;
}

int writeFrameAware(sqlite3_file* f, const std::uint8_t* in, Offset amt, Offset off) {
  File* file = self(f);
  if (!file->wal) return writeAt(f, in, amt, off);
  const Offset frame = file->walFrame.load(std::memory_order_relaxed);
  if (file->pending) {
    if (frame != 0 && off == file->pendingAt + WalFrameHeaderSize && amt == frame - WalFrameHeaderSize) {
      return appendFrame(f, in, amt);
    }
    if (int rc = flushPending(f); rc != SQLITE_OK) return rc;
  }
  if (frame != 0 && amt == WalFrameHeaderSize && off >= WalHeaderSize && (off - WalHeaderSize) % frame == 0) {
    // Held back only at the log's end: after the gathered frames, or at the
    // file's end when there are none.
    Offset end = 0;
    if (file->batch != nullptr && !file->batch->bytes.empty()) {
      end = file->batch->end();
    } else if (int rc = realSize(f, &end); rc != SQLITE_OK) {
      return rc;
    }
    if (off == end) {
      std::memcpy(file->pendingHeader.data(), in, WalFrameHeaderSize);
      file->pendingAt = off;
      file->pending = true;
      return SQLITE_OK;
    }
  }
  if (int rc = flushPending(f); rc != SQLITE_OK) return rc;
  return writeAt(f, in, amt, off);
}

int fileWrite(sqlite3_file* f, const void* in, int amt, Offset off) {
  try {
    return writeFrameAware(f, static_cast<const std::uint8_t*>(in), amt, off);
  } catch (const std::bad_alloc&) {
    return SQLITE_IOERR_NOMEM;
  } catch (...) {
    return SQLITE_IOERR_WRITE;
  }
}

// Shrinking re-encrypts the new last block when the cut leaves it other
// than it was: cut the file, then write that block (two steps; SQLite
// truncates only where its journal or WAL can restore the tail).
int truncateTo(sqlite3_file* f, Offset newSize) {
  const Key& key = *self(f)->key;
  self(f)->seenSize.store(0, std::memory_order_relaxed);
  const Geometry g = geometry(f);
  Offset size = 0;
  if (int rc = realSize(f, &size); rc != SQLITE_OK) return rc;
  if (newSize > size) {
    const std::vector<std::uint8_t> zeros(64 * 1024);
    for (Offset pos = size; pos < newSize;) {
      const Offset n = std::min<Offset>(Offset(zeros.size()), newSize - pos);
      if (int rc = writeAt(f, zeros.data(), n, pos); rc != SQLITE_OK) return rc;
      pos += n;
    }
    return SQLITE_OK;
  }
  if (newSize == size) return SQLITE_OK;
  if (newSize == 0) return real(f)->pMethods->xTruncate(real(f), 0);

  const Offset tail = blockStart(g, newSize, newSize - 1);
  const bool sameBlock = blockStart(g, size, tail) == tail && blockLen(g, size, tail) == newSize - tail;
  if (sameBlock) return real(f)->pMethods->xTruncate(real(f), newSize);

  const Span old = cover(g, size, tail, newSize);
  std::vector<std::uint8_t> data(std::size_t(old.end - old.begin));
  int rc = real(f)->pMethods->xRead(real(f), data.data(), int(data.size()), old.begin);
  if (rc != SQLITE_OK) return rc == SQLITE_IOERR_SHORT_READ ? SQLITE_IOERR_TRUNCATE : rc;
  code(key, g, false, size, old, data.data());
  std::uint8_t* block = data.data() + (tail - old.begin);
  code(key, g, true, newSize, {tail, newSize}, block);
  if ((rc = real(f)->pMethods->xTruncate(real(f), newSize)) != SQLITE_OK) return rc;
  return real(f)->pMethods->xWrite(real(f), block, int(newSize - tail), tail);
}

int fileTruncate(sqlite3_file* f, Offset size) {
  try {
    if (int rc = flushPending(f); rc != SQLITE_OK) return rc;
    return truncateTo(f, size);
  } catch (const std::bad_alloc&) {
    return SQLITE_IOERR_NOMEM;
  } catch (...) {
    return SQLITE_IOERR_TRUNCATE;
  }
}

// The calls below that depend on the file's bytes or length write a
// held-back frame header first.
int flushed(sqlite3_file* f) {
  try {
    return flushPending(f);
  } catch (const std::bad_alloc&) {
    return SQLITE_IOERR_NOMEM;
  } catch (...) {
    return SQLITE_IOERR_WRITE;
  }
}

int fileSync(sqlite3_file* f, int flags) {
  if (int rc = flushed(f); rc != SQLITE_OK) return rc;
  return real(f)->pMethods->xSync(real(f), flags);
}
int fileSize(sqlite3_file* f, Offset* size) {
  if (int rc = flushed(f); rc != SQLITE_OK) return rc;
  return realSize(f, size);
}
int fileLock(sqlite3_file* f, int level) { return real(f)->pMethods->xLock(real(f), level); }
int fileUnlock(sqlite3_file* f, int level) {
  if (int rc = flushed(f); rc != SQLITE_OK) return rc;
  return real(f)->pMethods->xUnlock(real(f), level);
}
int fileCheckReservedLock(sqlite3_file* f, int* out) { return real(f)->pMethods->xCheckReservedLock(real(f), out); }

// PRAGMA hexkey('<hex>') succeeds when it names the key the file was opened
// with, so the opener may run it again; any other key is an error.
int hexkeyPragma(File* file, char** args) {
  const char* value = args[2];
  const auto given = value ? parseHexKey(value) : std::nullopt;
  if (given && sodium_memcmp(given->data(), file->key->bytes.data(), given->size()) == 0) return SQLITE_OK;
  args[0] = sqlite3_mprintf("hexkey does not match the key the database was opened with");
  return SQLITE_ERROR;
}

int fileControl(sqlite3_file* f, int op, void* arg) {
  switch (op) {
    case SQLITE_FCNTL_PRAGMA: {
      char** args = static_cast<char**>(arg);
      if (args[1] && sqlite3_stricmp(args[1], "hexkey") == 0) return hexkeyPragma(self(f), args);
      break;
    }
    case SQLITE_FCNTL_MMAP_SIZE:
      // A mapping would show SQLite the ciphertext.
      *static_cast<Offset*>(arg) = 0;
      return SQLITE_OK;
    case SQLITE_FCNTL_SIZE_HINT:
    case SQLITE_FCNTL_CHUNK_SIZE:
      // Hints only; passed on they would make the file grow with unencrypted zeros.
      return SQLITE_OK;
    default:
      break;
  }
  return real(f)->pMethods->xFileControl(real(f), op, arg);
}

int fileSectorSize(sqlite3_file*) { return int(BlockSize); }

// A write rewrites whole blocks around its range: no atomic or
// powersafe-overwrite promises.
int fileDeviceCharacteristics(sqlite3_file* f) {
  return real(f)->pMethods->xDeviceCharacteristics(real(f)) &
         (SQLITE_IOCAP_IMMUTABLE | SQLITE_IOCAP_UNDELETABLE_WHEN_OPEN);
}

// The -shm index holds no content; it is the real file's.
int fileShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  auto* m = real(f)->pMethods;
  return m->iVersion >= 2 ? m->xShmMap(real(f), region, size, extend, out) : SQLITE_IOERR_SHMMAP;
}
int fileShmLock(sqlite3_file* f, int offset, int n, int flags) {
  auto* m = real(f)->pMethods;
  // Slot 0 is the log's write lock. Before it is released, whatever the
  // connection's log still gathers is written, as it would have been
  // without the batch: frames of a transaction rolled back, which must not
  // land on frames another writer commits next.
  if (offset == 0 && (flags & SQLITE_SHM_UNLOCK) && (flags & SQLITE_SHM_EXCLUSIVE)) {
    if (File* wal = walOf(self(f))) flushed(reinterpret_cast<sqlite3_file*>(wal));
  }
  return m->iVersion >= 2 ? m->xShmLock(real(f), offset, n, flags) : SQLITE_IOERR_SHMLOCK;
}
void fileShmBarrier(sqlite3_file* f) {
  auto* m = real(f)->pMethods;
  if (m->iVersion >= 2) m->xShmBarrier(real(f));
}
int fileShmUnmap(sqlite3_file* f, int deleteFlag) {
  auto* m = real(f)->pMethods;
  return m->iVersion >= 2 ? m->xShmUnmap(real(f), deleteFlag) : SQLITE_OK;
}

// No memory mapping: SQLite falls back to xRead when xFetch gives nothing.
int fileFetch(sqlite3_file*, Offset, int, void** out) {
  *out = nullptr;
  return SQLITE_OK;
}
int fileUnfetch(sqlite3_file*, Offset, void*) { return SQLITE_OK; }

const sqlite3_io_methods kMethods = {
    3,
    fileClose,
    fileRead,
    fileWrite,
    fileTruncate,
    fileSync,
    fileSize,
    fileLock,
    fileUnlock,
    fileCheckReservedLock,
    fileControl,
    fileSectorSize,
    fileDeviceCharacteristics,
    fileShmMap,
    fileShmLock,
    fileShmBarrier,
    fileShmUnmap,
    fileFetch,
    fileUnfetch,
};

// ---- the VFS -------------------------------------------------------------

sqlite3_vfs* inner(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }

constexpr int EncryptedKinds = SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_WAL;

int vfsOpen(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* f, int flags, int* outFlags) {
  sqlite3_vfs* base = inner(vfs);
  // Temp files, sub-journals and super-journals are the inner VFS's own
  // files, opened in place.
  if (!(flags & EncryptedKinds)) return base->xOpen(base, name, f, flags, outFlags);

  File* file = self(f);
  file->base.pMethods = nullptr;
  file->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + RealOffset);
  file->real->pMethods = nullptr;
  file->key = nullptr;
  file->wal = (flags & SQLITE_OPEN_WAL) != 0;
  file->pending = false;
  file->pendingAt = 0;
  file->batch = nullptr;
  file->walName = nullptr;
  new (&file->walFrame) std::atomic<Offset>(0);
  new (&file->seenSize) std::atomic<Offset>(0);
  auto keyBytes = keyFromName(name);
  if (!keyBytes) return SQLITE_AUTH;
  try {
    file->key = new Key(*keyBytes);
  } catch (...) {
    sodium_memzero(keyBytes->data(), keyBytes->size());
    return SQLITE_NOMEM;
  }
  sodium_memzero(keyBytes->data(), keyBytes->size());
  const int rc = base->xOpen(base, name, file->real, flags, outFlags);
  if (rc != SQLITE_OK) {
    if (file->real->pMethods) file->real->pMethods->xClose(file->real);
    delete file->key;
    file->key = nullptr;
    return rc;
  }
  file->base.pMethods = &kMethods;
  if (file->wal) {
    if (name != nullptr) {
      file->walName = name;
      Logs& l = logs();
      std::lock_guard lock(l.mu);
      l.byName[name] = file;
    }
  } else if ((flags & SQLITE_OPEN_MAIN_DB) && name != nullptr) {
    file->walName = sqlite3_filename_wal(name);
  }
  return SQLITE_OK;
}

int vfsDelete(sqlite3_vfs* v, const char* name, int syncDir) { return inner(v)->xDelete(inner(v), name, syncDir); }
int vfsAccess(sqlite3_vfs* v, const char* name, int flags, int* out) {
  return inner(v)->xAccess(inner(v), name, flags, out);
}
int vfsFullPathname(sqlite3_vfs* v, const char* name, int n, char* out) {
  return inner(v)->xFullPathname(inner(v), name, n, out);
}
void* vfsDlOpen(sqlite3_vfs* v, const char* name) { return inner(v)->xDlOpen(inner(v), name); }
void vfsDlError(sqlite3_vfs* v, int n, char* out) { inner(v)->xDlError(inner(v), n, out); }
void (*vfsDlSym(sqlite3_vfs* v, void* lib, const char* sym))(void) { return inner(v)->xDlSym(inner(v), lib, sym); }
void vfsDlClose(sqlite3_vfs* v, void* lib) { inner(v)->xDlClose(inner(v), lib); }
int vfsRandomness(sqlite3_vfs* v, int n, char* out) { return inner(v)->xRandomness(inner(v), n, out); }
int vfsSleep(sqlite3_vfs* v, int micros) { return inner(v)->xSleep(inner(v), micros); }
int vfsCurrentTime(sqlite3_vfs* v, double* out) { return inner(v)->xCurrentTime(inner(v), out); }
int vfsGetLastError(sqlite3_vfs* v, int n, char* out) {
  return inner(v)->xGetLastError ? inner(v)->xGetLastError(inner(v), n, out) : 0;
}
int vfsCurrentTimeInt64(sqlite3_vfs* v, sqlite3_int64* out) {
  return inner(v)->xCurrentTimeInt64(inner(v), out);
}

bool registerOnce() {
  static sqlite3_vfs vfs{};
  sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
  if (!base) throw base::Error("adiantum VFS: SQLite has no default VFS");
  if (sodium_init() < 0) throw base::Error("adiantum VFS: libsodium failed to initialise");
  vfs.iVersion = 2;
  vfs.szOsFile = int(RealOffset) + base->szOsFile;
  vfs.mxPathname = base->mxPathname;
  vfs.zName = AdiantumVFSName;
  vfs.pAppData = base;
  vfs.xOpen = vfsOpen;
  vfs.xDelete = vfsDelete;
  vfs.xAccess = vfsAccess;
  vfs.xFullPathname = vfsFullPathname;
  vfs.xDlOpen = vfsDlOpen;
  vfs.xDlError = vfsDlError;
  vfs.xDlSym = vfsDlSym;
  vfs.xDlClose = vfsDlClose;
  vfs.xRandomness = vfsRandomness;
  vfs.xSleep = vfsSleep;
  vfs.xCurrentTime = vfsCurrentTime;
  vfs.xGetLastError = vfsGetLastError;
  vfs.xCurrentTimeInt64 = base->iVersion >= 2 && base->xCurrentTimeInt64 ? vfsCurrentTimeInt64 : nullptr;
  if (!vfs.xCurrentTimeInt64) vfs.iVersion = 1;
  if (const int rc = sqlite3_vfs_register(&vfs, 0); rc != SQLITE_OK)
    throw base::Error(std::string("adiantum VFS: cannot register: ") + sqlite3_errstr(rc));
  return true;
}

}  // namespace

void registerAdiantumVFS() {
  // A static's initialisation runs once even under concurrent callers, and
  // again on the next call if it threw.
  static const bool registered = registerOnce();
  (void)registered;
}

}  // namespace kelvo::chats
