/*
 * Tests the encrypting SQLite VFS at two levels. Db opens databases through SQL and checks that
 * rows survive, that only the right key reads them and that no plaintext reaches the disk.
 * EncryptedFile calls the VFS file methods directly and compares the results with a plain string,
 * the model, that receives the same changes. Log files get extra attention, because their layout
 * follows the page size in the log header and several connections share them. Both classes
 * register the VFS before using it.
 */
#include "chats/vfs.h"

#include <gtest/gtest.h>

#include <functional>
#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "testutil/testutil.h"

namespace kelvo::chats {
namespace {

// A key is 64 hex digits, that is 32 bytes.
const std::string kKey(64, 'a');
// Differs from kKey in the last digit alone, so a near miss must fail as well.
const std::string kOtherKey = std::string(63, 'a') + "b";
const std::string kMarker = "kelvo-secret-marker";

// The path is inserted as is, so it must not contain characters with a meaning in a URI, such as ?
// or #.
std::string uriWithKey(const std::string& path, const std::string& key) {
  return "file:" + path + "?vfs=adiantum&_pragma=hexkey('" + key + "')&_pragma=busy_timeout(10000)";
}

// Reads the file without going through the VFS, so callers see the stored bytes. A file that
// cannot be opened gives an empty string.
std::string readRaw(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Looks for the text that starts an unencrypted database file and for the marker that kFill puts
// in its rows. Empty input counts as no leak, so a size check beside it is what shows there was
// something to search.
bool leaksPlaintext(const std::string& bytes) {
  return bytes.find("SQLite format 3") != std::string::npos || bytes.find(kMarker) != std::string::npos;
}

class Db {
 public:
  explicit Db(const std::string& uri) {
    // Runs for each Db, before the open, because the URI names the VFS and SQLite must already
    // know it.
    registerAdiantumVFS();
    openRc_ = sqlite3_open_v2(uri.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI, nullptr);
  }
  // SQLite normally hands back a connection even when opening fails, so it is closed whatever
  // openRc_ says.
  ~Db() { sqlite3_close_v2(db_); }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Opens as the archive store does: the URI, then each _pragma as a PRAGMA.
  static std::unique_ptr<Db> open(const std::string& path, const std::string& key) {
    auto db = std::make_unique<Db>(uriWithKey(path, key));
    EXPECT_EQ(db->openRc(), SQLITE_OK);
    EXPECT_EQ(db->exec("PRAGMA hexkey('" + key + "'); PRAGMA busy_timeout(10000)"), SQLITE_OK) << db->error();
    return db;
  }

  int openRc() const { return openRc_; }
  std::string error() const { return sqlite3_errmsg(db_); }

  int exec(const std::string& sql) { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr); }

  // The first column of every row as text; rc gets the statement's result.
  std::vector<std::string> column(const std::string& sql, int* rc = nullptr) {
    std::vector<std::string> out;
    sqlite3_stmt* stmt = nullptr;
    int r = sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr);
    if (r == SQLITE_OK) {
      while ((r = sqlite3_step(stmt)) == SQLITE_ROW) {
        const auto* text = sqlite3_column_text(stmt, 0);
        out.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
      }
      // Folds the normal end of a scan into SQLITE_OK, so that callers compare with a single
      // success code.
      if (r == SQLITE_DONE) r = SQLITE_OK;
    }
    // The extended code of the failed step, not of finalize.
    if (r != SQLITE_OK) r = sqlite3_extended_errcode(db_);
    sqlite3_finalize(stmt);
    // Passing rc means the caller expects a possible failure and checks it; without rc, a failure
    // fails the test. Rows read before an error are returned either way.
    if (rc) *rc = r;
    else EXPECT_EQ(r, SQLITE_OK) << sql << ": " << error();
    return out;
  }

  // No rows, a NULL and an empty text all come back as "".
  std::string value(const std::string& sql) {
    const auto rows = column(sql);
    return rows.empty() ? "" : rows[0];
  }

 private:
  sqlite3* db_ = nullptr;
  int openRc_ = SQLITE_ERROR;
};

// Makes 300 rows whose filler runs from 40 to 232 characters, so cells differ in size. Row 1000
// holds over 140000 characters and needs overflow pages even at a page size of 65536.
const char* kFill = R"(
  WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 300)
  INSERT INTO t(id, body)
  SELECT x, printf('%s-%05d-%s', 'kelvo-secret-marker', x, replace(hex(zeroblob(20 + x % 97)), '00', 'ab'))
  FROM n;
  INSERT INTO t(id, body) VALUES (1000, 'kelvo-secret-marker-big-' || replace(hex(zeroblob(70000)), '0', 'q'));
)";

// Folds the whole table into one string in id order, so two states can be compared at once.
const char* kSnapshot = "SELECT group_concat(id || ':' || body, '|') FROM (SELECT * FROM t ORDER BY id)";

struct StoreCase {
  const char* journalMode;
  int pageSize;
};

// Takes the smallest and largest page sizes SQLite allows and one between, each with a write-ahead
// log and with a rollback journal.
const StoreCase kStoreCases[] = {
    {"wal", 512}, {"wal", 4096}, {"wal", 65536}, {"delete", 512}, {"delete", 4096}, {"delete", 65536},
};

TEST(AdiantumVfsTest, StoresRowsEncryptedInEveryJournalModeAndPageSize) {
  for (const StoreCase& c : kStoreCases) {
    SCOPED_TRACE(std::string(c.journalMode) + " " + std::to_string(c.pageSize));
    testutil::TempDir dir;
    const std::string path = dir.file("archive.db");
    const bool wal = std::string(c.journalMode) == "wal";
    std::string snapshot;
    {
      auto db = Db::open(path, kKey);
      // Must precede the journal mode and the first table, since the page size is fixed once the
      // database is written or in WAL mode.
      ASSERT_EQ(db->exec("PRAGMA page_size=" + std::to_string(c.pageSize)), SQLITE_OK);
      ASSERT_EQ(db->value(std::string("PRAGMA journal_mode=") + c.journalMode), c.journalMode);
      // Without automatic checkpoints the frames stay in the log, where the test reads them below.
      ASSERT_EQ(db->exec("PRAGMA wal_autocheckpoint=0; CREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT)"), SQLITE_OK);
      ASSERT_EQ(db->exec(std::string("BEGIN;") + kFill + "COMMIT;"), SQLITE_OK) << db->error();

      // Rewrites in place, with the rollback journal holding old pages.
      ASSERT_EQ(db->exec("BEGIN; UPDATE t SET body = body || '-changed' WHERE id % 3 = 0;"
                         "DELETE FROM t WHERE id % 7 = 0;"),
                SQLITE_OK);
      // Read before COMMIT, because committing in delete mode removes the journal.
      if (!wal) {
        const std::string journal = readRaw(path + "-journal");
        EXPECT_GT(journal.size(), 512u);
        EXPECT_FALSE(leaksPlaintext(journal));
      }
      ASSERT_EQ(db->exec("COMMIT"), SQLITE_OK) << db->error();
      snapshot = db->value(kSnapshot);
      // 300 rows plus row 1000 make 301; the 42 multiples of 7 up to 294 are deleted, and 1000 is
      // not a multiple, which leaves 259.
      EXPECT_EQ(db->value("SELECT count(*) FROM t"), "259");

      if (wal) {
        // Un-checkpointed frames, page 1 among them.
        const std::string log = readRaw(path + "-wal");
        EXPECT_GT(log.size(), std::size_t(c.pageSize) * 4);
        EXPECT_FALSE(leaksPlaintext(log));
      }
      EXPECT_FALSE(leaksPlaintext(readRaw(path)));
    }
    // Closing the last connection moves the log into the database file, so in WAL mode this second
    // look covers rows that were not there at the first.
    EXPECT_FALSE(leaksPlaintext(readRaw(path)));

    auto db = Db::open(path, kKey);
    // A new connection has no cached pages, so the content has to come from decrypting the file.
    EXPECT_EQ(db->value(kSnapshot), snapshot);
    EXPECT_EQ(db->value("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(db->value("PRAGMA page_size"), std::to_string(c.pageSize));
    EXPECT_EQ(db->value("PRAGMA journal_mode"), c.journalMode);
    ASSERT_EQ(db->exec("INSERT INTO t(id, body) VALUES (5000, 'after reopen')"), SQLITE_OK);
    EXPECT_EQ(db->value("SELECT body FROM t WHERE id = 5000"), "after reopen");
  }
}

TEST(AdiantumVfsTest, OnlyTheSameKeyOpensTheDatabase) {
  testutil::TempDir dir;
  const std::string path = dir.file("keyed.db");
  {
    auto db = Db::open(path, kKey);
    ASSERT_EQ(db->exec("PRAGMA journal_mode=wal; CREATE TABLE t(x); INSERT INTO t VALUES ('kept')"), SQLITE_OK);
  }

  {
    Db other(uriWithKey(path, kOtherKey));
    ASSERT_EQ(other.openRc(), SQLITE_OK);  // nothing is read before the first query
    int rc = SQLITE_OK;
    other.column("SELECT x FROM t", &rc);
    // Under another key, page 1 decrypts to something without the SQLite header, which SQLite
    // reports as not being a database.
    EXPECT_EQ(rc, SQLITE_NOTADB);
  }

  // A missing or malformed key is refused at open with SQLITE_AUTH, unlike a well-formed wrong
  // key, which shows only at the first read.
  Db noKey("file:" + path + "?vfs=adiantum");
  EXPECT_EQ(noKey.openRc(), SQLITE_AUTH);
  Db badKey("file:" + path + "?vfs=adiantum&_pragma=hexkey('abc')");
  EXPECT_EQ(badKey.openRc(), SQLITE_AUTH);

  // The VFS takes the key from a _pragma entry or from a plain hexkey parameter, and both must
  // read the same file.
  for (const std::string& uri :
       {uriWithKey(path, kKey), "file:" + path + "?vfs=adiantum&hexkey=" + kKey, uriWithKey(path, kKey)}) {
    SCOPED_TRACE(uri);
    Db db(uri);
    ASSERT_EQ(db.openRc(), SQLITE_OK);
    EXPECT_EQ(db.value("SELECT x FROM t"), "kept");
    EXPECT_EQ(db.exec("PRAGMA hexkey('" + kKey + "')"), SQLITE_OK);
    EXPECT_EQ(db.exec("PRAGMA hexkey('" + kOtherKey + "')"), SQLITE_ERROR);
    EXPECT_EQ(db.exec("PRAGMA hexkey"), SQLITE_ERROR);
  }
}

TEST(AdiantumVfsTest, AFlippedByteBreaksOnlyItsPage) {
  testutil::TempDir dir;
  const std::string path = dir.file("damaged.db");
  std::string rootOfA;
  std::string sumOfB;
  {
    auto db = Db::open(path, kKey);
    ASSERT_EQ(db->exec("PRAGMA page_size=4096; CREATE TABLE a(id INTEGER PRIMARY KEY, body TEXT);"
                       "CREATE TABLE b(id INTEGER PRIMARY KEY, body TEXT);"
                       "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 200)"
                       "  INSERT INTO a SELECT x, printf('a-%05d-%s', x, hex(zeroblob(100))) FROM n;"
                       "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 200)"
                       "  INSERT INTO b SELECT x, printf('b-%05d-%s', x, hex(zeroblob(100))) FROM n;"),
              SQLITE_OK);
    // Page numbers are needed to find the table in the file; they are read while the database is
    // still intact.
    rootOfA = db->value("SELECT rootpage FROM sqlite_schema WHERE name = 'a'");
    sumOfB = db->value("SELECT sum(length(body)) FROM b");
    EXPECT_GT(std::stoi(db->value("PRAGMA page_count")), 10);
  }
  {
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    // Pages count from 1, so root page 2, for example, starts at 4096 and the changed byte is at
    // 4396.
    const std::streamoff at = (std::stoi(rootOfA) - 1) * 4096 + 300;
    f.seekg(at);
    char byte = 0;
    f.read(&byte, 1);
    byte ^= 0x01;
    // A stream needs a seek between reading and writing, and the read has moved the position one
    // byte on.
    f.seekp(at);
    f.write(&byte, 1);
  }

  auto db = Db::open(path, kKey);
  // Both queries enter table a through its root page, so both meet the damage whichever row they
  // want.
  for (const char* sql : {"SELECT count(*) FROM a", "SELECT body FROM a WHERE id = 150"}) {
    SCOPED_TRACE(sql);
    int rc = SQLITE_OK;
    db->column(sql, &rc);
    // The low byte is the primary code; the extended codes for corruption differ in the higher
    // bits.
    EXPECT_EQ(rc & 0xff, SQLITE_CORRUPT);
  }
  // Table b shares no page with the root of a, so it must read back complete.
  EXPECT_EQ(db->value("SELECT sum(length(body)) FROM b"), sumOfB);
  EXPECT_EQ(db->value("SELECT body FROM b WHERE id = 7"), "b-00007-" + std::string(200, '0'));
  int rc = SQLITE_OK;
  const auto check = db->column("PRAGMA integrity_check", &rc);
  // The check may either fail outright or return a list of problems; only a plain "ok" would be
  // wrong.
  EXPECT_TRUE(rc != SQLITE_OK || check != std::vector<std::string>{"ok"});
}

// ---- the file layer, against a plain copy in memory ------------------------

class EncryptedFile {
 public:
  EncryptedFile(const std::string& path, const std::string& key, int kind = SQLITE_OPEN_MAIN_DB) {
    registerAdiantumVFS();
    vfs_ = sqlite3_vfs_find(AdiantumVFSName);
    const char* params[] = {"hexkey", key.c_str()};
    // The VFS finds the key through SQLite's URI parameters, which can be looked up only on a name
    // built by this function. The 1 counts key and value pairs, not strings.
    name_ = sqlite3_create_filename(path.c_str(), (path + "-journal").c_str(), (path + "-wal").c_str(), 1, params);
    // The VFS states how large its file structure is. Zeroed memory leaves pMethods null unless
    // xOpen sets it.
    file_ = static_cast<sqlite3_file*>(std::calloc(1, std::size_t(vfs_->szOsFile)));
    int out = 0;
    openRc_ = vfs_->xOpen(vfs_, name_, file_, kind | SQLITE_OPEN_CREATE | SQLITE_OPEN_READWRITE, &out);
  }
  ~EncryptedFile() {
    // A null pMethods means there is nothing to close. The name is freed last because the open
    // file may still refer to it.
    if (file_->pMethods) file_->pMethods->xClose(file_);
    std::free(file_);
    sqlite3_free_filename(name_);
  }
  EncryptedFile(const EncryptedFile&) = delete;
  EncryptedFile& operator=(const EncryptedFile&) = delete;

  int openRc() const { return openRc_; }
  int write(const std::string& data, sqlite3_int64 off) {
    return file_->pMethods->xWrite(file_, data.data(), int(data.size()), off);
  }
  // The length of out is the number of bytes asked for, so callers size the string first.
  int read(std::string& out, sqlite3_int64 off) { return file_->pMethods->xRead(file_, out.data(), int(out.size()), off); }
  int truncate(sqlite3_int64 size) { return file_->pMethods->xTruncate(file_, size); }
  sqlite3_int64 size() {
    sqlite3_int64 s = -1;
    EXPECT_EQ(file_->pMethods->xFileSize(file_, &s), SQLITE_OK);
    return s;
  }

 private:
  sqlite3_vfs* vfs_ = nullptr;
  sqlite3_filename name_ = nullptr;
  sqlite3_file* file_ = nullptr;
  int openRc_ = SQLITE_ERROR;
};

std::string bytes(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  // Gives characters from 'A' to 'u', never a zero byte, so data cannot be mistaken for zero
  // filling. The i / 251 term shifts the pattern so that it does not simply repeat every 53 bytes.
  // Seeds that are equal modulo 53 give the same content.
  for (std::size_t i = 0; i < n; ++i) s[i] = char('A' + (seed * 31 + i * 7 + i / 251) % 53);
  return s;
}

struct Step {
  enum Kind { Write, Truncate } kind;
  sqlite3_int64 offset;  // or the new size
  std::size_t length;
};

// Sizes on both sides of every geometry edge: short files, a remainder
// joining the block before it, a block of its own, aligned ends.
const Step kSteps[] = {
    {Step::Write, 0, 5},          {Step::Write, 3, 10},         {Step::Write, 13, 4},
    {Step::Write, 4090, 100},     {Step::Truncate, 4100, 0},    {Step::Truncate, 4096, 0},
    {Step::Write, 4096, 3},       {Step::Write, 4099, 20},      {Step::Write, 1000, 5000},
    {Step::Write, 8190, 8},       {Step::Write, 12288, 4096},   {Step::Truncate, 8200, 0},
    {Step::Write, 20000, 24},     {Step::Truncate, 16390, 0},   {Step::Write, 32, 65560},
    {Step::Truncate, 4111, 0},    {Step::Truncate, 4112, 0},    {Step::Truncate, 17, 0},
    {Step::Truncate, 15, 0},      {Step::Write, 0, 1},          {Step::Truncate, 0, 0},
    {Step::Write, 70000, 512},    {Step::Truncate, 70000 + 100, 0},
};

void expectSameContent(EncryptedFile& f, const std::string& model, const std::string& path) {
  ASSERT_EQ(f.size(), sqlite3_int64(model.size()));
  // The file on disk must be exactly as long as its content, so encryption may not add bytes.
  ASSERT_EQ(std::filesystem::file_size(path), model.size());
  std::string all(model.size(), '\0');
  if (!model.empty()) {
    ASSERT_EQ(f.read(all, 0), SQLITE_OK);
  }
  ASSERT_EQ(all, model);
}

// A WAL header naming a page size (big-endian at bytes 8..11).
std::string walHeader(std::uint32_t pageSize) {
  std::string h = bytes(32, 99);
  for (int i = 0; i < 4; ++i) h[8 + i] = char(pageSize >> (24 - 8 * i));
  return h;
}

// The parameter is the SQLite open flag for the kind of file, which decides how the VFS divides
// it.
class FileLayer : public ::testing::TestWithParam<int> {};

TEST_P(FileLayer, ReadsBackWhatWasWrittenAtAnyOffsetAndSize) {
  testutil::TempDir dir;
  // SQLite opens a log beside its database, whose mode it copies.
  testutil::writeFile(dir.file("raw"), "");
  const std::string path = dir.file(GetParam() == SQLITE_OPEN_WAL ? "raw-wal" : "raw");
  std::string model;
  EncryptedFile f(path, kKey, GetParam());
  ASSERT_EQ(f.openRc(), SQLITE_OK);
  // A log's units follow the frame size its header names: the header stays,
  // and every step works past it.
  sqlite3_int64 base = 0;
  if (GetParam() == SQLITE_OPEN_WAL) {
    model = walHeader(1024);
    ASSERT_EQ(f.write(model, 0), SQLITE_OK);
    base = sqlite3_int64(model.size());
  }

  auto apply = [&](Step s, unsigned seed) {
    // The step is a copy, so kSteps keeps its offsets. In a log the first write goes to 32 instead
    // of 0, and a cut to 0 keeps the 32-byte header.
    s.offset += base;
    if (s.kind == Step::Write) {
      const std::string data = bytes(s.length, seed);
      ASSERT_EQ(f.write(data, s.offset), SQLITE_OK);
      // A write beyond the end leaves a gap, which the model fills with zeros just as the file
      // must.
      if (model.size() < s.offset + s.length) model.resize(s.offset + s.length, '\0');
      model.replace(std::size_t(s.offset), s.length, data);
    } else {
      ASSERT_EQ(f.truncate(s.offset), SQLITE_OK);
      model.resize(std::size_t(s.offset), '\0');
    }
    // A read at the start first, while the handle still knows the size from
    // before the step: a cut may have made that block the last one.
    std::string head(std::min<std::size_t>(model.size(), 4096), '\0');
    if (!head.empty()) {
      ASSERT_EQ(f.read(head, 0), SQLITE_OK);
      ASSERT_EQ(head, model.substr(0, head.size()));
    }
    expectSameContent(f, model, path);
  };
  unsigned seed = 0;
  for (const Step& s : kSteps) {
    SCOPED_TRACE("step " + std::to_string(seed));
    apply(s, ++seed);
  }

  // A fixed seed repeats the same steps in each run, so the number in the trace identifies a
  // failure.
  std::mt19937 rng(7);
  for (int i = 0; i < 300; ++i) {
    SCOPED_TRACE("random step " + std::to_string(i));
    const bool truncate = rng() % 6 == 0;
    const auto offset = sqlite3_int64(rng() % 20000);
    apply(truncate ? Step{Step::Truncate, offset, 0} : Step{Step::Write, offset, 1 + rng() % 9000}, ++seed);
    // Unaligned reads inside the file.
    if (!model.empty()) {
      const std::size_t from = rng() % model.size();
      // from is below the size, so the divisor is at least 1 and the slice holds at least one byte
      // and ends inside the file.
      std::string slice(1 + rng() % (model.size() - from), '\0');
      ASSERT_EQ(f.read(slice, sqlite3_int64(from)), SQLITE_OK);
      ASSERT_EQ(slice, model.substr(from, slice.size()));
    }
  }

  // Past the end: the rest is zeros and the read is short.
  std::string tail(model.size() + 100, '\x55');
  EXPECT_EQ(f.read(tail, 0), SQLITE_IOERR_SHORT_READ);
  EXPECT_EQ(tail, model + std::string(100, '\0'));

  // This handle knows nothing of the earlier writes, so the file alone must be enough to decrypt
  // the content.
  EncryptedFile again(path, kKey, GetParam());
  ASSERT_EQ(again.openRc(), SQLITE_OK);
  expectSameContent(again, model, path);
  EXPECT_NE(readRaw(path), model);
}

INSTANTIATE_TEST_SUITE_P(AdiantumVfsTest, FileLayer, ::testing::Values(SQLITE_OPEN_MAIN_DB, SQLITE_OPEN_WAL),
                         [](const auto& info) { return info.param == SQLITE_OPEN_WAL ? "Wal" : "Database"; });

// Two handles on one file, as two connections have: one changes the file by
// whole pages (a database) or whole frames (a log), cutting it shorter and
// growing it again with other bytes; the other reads every unit back right.
TEST_P(FileLayer, AnotherHandleSeesChangesMadeByWholeUnits) {
  testutil::TempDir dir;
  testutil::writeFile(dir.file("raw"), "");
  const bool wal = GetParam() == SQLITE_OPEN_WAL;
  const std::string path = dir.file(wal ? "raw-wal" : "raw");
  EncryptedFile writer(path, kKey, GetParam());
  EncryptedFile reader(path, kKey, GetParam());
  ASSERT_EQ(writer.openRc(), SQLITE_OK);
  ASSERT_EQ(reader.openRc(), SQLITE_OK);
  // A frame is a 24-byte header followed by its page; the log's own 32-byte header comes before
  // the first one.
  const std::size_t unit = wal ? 24 + 4096 : 4096;
  const std::size_t base = wal ? 32 : 0;
  std::string model = wal ? walHeader(4096) : "";
  // Cuts the file to its base and writes the units one after another, keeping model equal to the
  // result. A log gets its header again before the first frame.
  auto fill = [&](std::size_t units, unsigned seed) {
    ASSERT_EQ(writer.truncate(sqlite3_int64(base)), SQLITE_OK);
    model.resize(base);
    if (wal) {
      ASSERT_EQ(writer.write(model, 0), SQLITE_OK);
    }
    for (std::size_t i = 0; i < units; ++i) {
      const std::string data = bytes(unit, seed + unsigned(i));
      ASSERT_EQ(writer.write(data, sqlite3_int64(model.size())), SQLITE_OK);
      model += data;
    }
  };
  // The reader stays open throughout, so whatever it remembers from one round must not spoil the
  // next, when the size and the bytes have changed.
  auto readEvery = [&] {
    for (std::size_t at = base; at < model.size(); at += unit) {
      std::string got(unit, '\0');
      ASSERT_EQ(reader.read(got, sqlite3_int64(at)), SQLITE_OK) << at;
      ASSERT_EQ(got, model.substr(at, unit)) << at;
    }
  };
  fill(12, 1);
  readEvery();
  fill(3, 100);  // shorter, other bytes
  readEvery();
  fill(8, 200);  // longer again, other bytes
  readEvery();
  std::string past(unit, '\x55');
  EXPECT_EQ(reader.read(past, sqlite3_int64(model.size())), SQLITE_IOERR_SHORT_READ);
}

// Appending a frame to the log, as SQLite does (its 24-byte header, then the
// page), never rewrites a byte of the frames before it: readers may be
// reading those, and a crash mid-write must leave them whole.
TEST(AdiantumVfsTest, AppendingAWalFrameLeavesEarlierFramesUntouched) {
  for (std::uint32_t pageSize : {512u, 4096u, 65536u}) {
    SCOPED_TRACE(pageSize);
    testutil::TempDir dir;
    // SQLite opens a log beside its database, whose mode it copies.
    testutil::writeFile(dir.file("db"), "");
    const std::string path = dir.file("db-wal");
    std::string model = walHeader(pageSize);
    {
      EncryptedFile f(path, kKey, SQLITE_OPEN_WAL);
      ASSERT_EQ(f.openRc(), SQLITE_OK);
      ASSERT_EQ(f.write(model, 0), SQLITE_OK);
      for (unsigned frame = 0; frame < 6; ++frame) {
        // Taken from the disk between frames, so it holds the log header and the frames completed
        // so far.
        const std::string before = readRaw(path);
        const std::string header = bytes(24, frame), page = bytes(pageSize, frame + 100);
        const auto at = sqlite3_int64(model.size());
        ASSERT_EQ(f.write(header, at), SQLITE_OK);
        ASSERT_EQ(f.write(page, at + 24), SQLITE_OK);
        model += header + page;
        // Compares stored bytes, not content: encrypting an old frame again would show here even
        // if it still read back correctly.
        ASSERT_EQ(readRaw(path).substr(0, before.size()), before) << "frame " << frame;
      }
    }
    // Another handle learns the frame size from the header.
    EncryptedFile g(path, kKey, SQLITE_OPEN_WAL);
    ASSERT_EQ(g.openRc(), SQLITE_OK);
    expectSameContent(g, model, path);
  }
}

// A frame's header may be held back until its page follows; whatever comes
// after the header instead, the handle shows it in place and the file ends
// up holding the same bytes as when every unit is written in one piece.
TEST(AdiantumVfsTest, AFrameHeaderAloneIsSeenAndStoredLikeAnyWrite) {
  constexpr std::uint32_t pageSize = 1024;
  constexpr sqlite3_int64 frame = 24 + pageSize;
  const std::string header = bytes(24, 5), page = bytes(pageSize, 6);
  struct Case {
    const char* name;
    // What follows the header written at `at`; updates the expected content.
    std::function<void(EncryptedFile&, sqlite3_int64 at, std::string& model)> next;
  };
  const std::vector<Case> cases = {
      {"its page", [&](EncryptedFile& f, sqlite3_int64 at, std::string& model) {
         ASSERT_EQ(f.write(page, at + 24), SQLITE_OK);
         model += page;
       }},
      {"a read of it", [&](EncryptedFile& f, sqlite3_int64 at, std::string&) {
         std::string got(24, '\0');
         ASSERT_EQ(f.read(got, at), SQLITE_OK);
         EXPECT_EQ(got, header);
       }},
      {"the size", [&](EncryptedFile& f, sqlite3_int64 at, std::string&) { EXPECT_EQ(f.size(), at + 24); }},
      {"a write into an earlier frame", [&](EncryptedFile& f, sqlite3_int64, std::string& model) {
         const std::string patch = bytes(40, 7);
         // Offset 100 lies inside the first frame, which covers 32 to 1080, so the write lands
         // well before the waiting header.
         ASSERT_EQ(f.write(patch, 100), SQLITE_OK);
         model.replace(100, patch.size(), patch);
       }},
      {"part of its page", [&](EncryptedFile& f, sqlite3_int64 at, std::string& model) {
         const std::string part = bytes(100, 8);
         ASSERT_EQ(f.write(part, at + 24), SQLITE_OK);
         model += part;
       }},
      {"a cut before it", [&](EncryptedFile& f, sqlite3_int64 at, std::string& model) {
         // The header starts at 2128, so the file is cut to 1628, in the middle of the second
         // frame, and the header must vanish with it.
         ASSERT_EQ(f.truncate(at - 500), SQLITE_OK);
         model.resize(std::size_t(at - 500));
       }},
      {"nothing before the handle closes", [](EncryptedFile&, sqlite3_int64, std::string&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    testutil::writeFile(dir.file("db"), "");
    const std::string path = dir.file("db-wal");
    // The log header and two complete frames: 32 + 2 * 1048 = 2128 bytes.
    std::string model = walHeader(pageSize) + bytes(std::size_t(frame), 1) + bytes(std::size_t(frame), 2);
    {
      EncryptedFile f(path, kKey, SQLITE_OPEN_WAL);
      ASSERT_EQ(f.openRc(), SQLITE_OK);
      ASSERT_EQ(f.write(model, 0), SQLITE_OK);
      const auto at = sqlite3_int64(model.size());
      ASSERT_EQ(f.write(header, at), SQLITE_OK);
      model += header;
      c.next(f, at, model);
    }
    EncryptedFile g(path, kKey, SQLITE_OPEN_WAL);
    ASSERT_EQ(g.openRc(), SQLITE_OK);
    expectSameContent(g, model, path);

    // The same content written unit by unit in one call each.
    testutil::writeFile(dir.file("ref"), "");
    const std::string ref = dir.file("ref-wal");
    {
      EncryptedFile r(ref, kKey, SQLITE_OPEN_WAL);
      ASSERT_EQ(r.openRc(), SQLITE_OK);
      ASSERT_EQ(r.write(model.substr(0, 32), 0), SQLITE_OK);
      // substr stops at the end of the model, so the last piece may be shorter than a frame, as
      // after the cut or a partial page.
      for (std::size_t at = 32; at < model.size(); at += std::size_t(frame)) {
        ASSERT_EQ(r.write(model.substr(at, std::size_t(frame)), sqlite3_int64(at)), SQLITE_OK);
      }
    }
    // Equal stored bytes mean that the result depends on the key, the position and the content,
    // not on how the writes were divided or on the file's name.
    EXPECT_EQ(readRaw(path), readRaw(ref));
  }
}

// A transaction larger than its page cache writes frames to the log before
// it commits. Given up, it leaves them past the log's last commit, where the
// next writer, another connection, puts its own frames: the given-up frames
// must be in the file before that, never after.
TEST(AdiantumVfsTest, FramesOfAGivenUpTransactionNeverLandOnLaterCommits) {
  // Inserts ids from + 1 to from + 200 with bodies of 600 digits, so the ids tell which connection
  // wrote a row.
  auto fill = [](int from) {
    return "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 200) "
           "INSERT INTO t(id, body) SELECT x + " +
           std::to_string(from) + ", printf('%0600d', x) FROM n;";
  };
  testutil::TempDir dir;
  const std::string path = dir.file("archive.db");
  auto a = Db::open(path, kKey);
  ASSERT_EQ(a->value("PRAGMA journal_mode=wal"), "wal");
  // An empty log: a's rollback then reads nothing from it.
  ASSERT_EQ(a->exec("PRAGMA wal_autocheckpoint=0; PRAGMA cache_size=10;"
                    "CREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT); PRAGMA wal_checkpoint(TRUNCATE)"),
            SQLITE_OK);
  auto b = Db::open(path, kKey);
  ASSERT_EQ(a->exec("BEGIN;" + fill(0)), SQLITE_OK) << a->error();
  ASSERT_EQ(a->exec("ROLLBACK"), SQLITE_OK) << a->error();
  // b starts again at the end of the last commit, over the place where a's abandoned frames lie.
  // If a wrote one of them later, it would damage this commit.
  ASSERT_EQ(b->exec(fill(1000)), SQLITE_OK) << b->error();

  // a reads the log again after b's commit.
  EXPECT_EQ(a->value("SELECT count(*) FROM t WHERE id > 1000"), "200");
  EXPECT_EQ(a->value("PRAGMA integrity_check"), "ok");
  auto c = Db::open(path, kKey);
  // Exactly b's rows remain: 200 bodies of 600 characters make 120000.
  EXPECT_EQ(c->value("SELECT count(*) || ' ' || sum(length(body)) FROM t"), "200 120000");
  EXPECT_EQ(c->value("PRAGMA integrity_check"), "ok");
}

TEST(AdiantumVfsTest, EqualBlocksAtDifferentOffsetsDiffer) {
  testutil::TempDir dir;
  const std::string path = dir.file("raw");
  EncryptedFile f(path, kKey);
  ASSERT_EQ(f.openRc(), SQLITE_OK);
  const std::string block = bytes(4096, 1);
  ASSERT_EQ(f.write(block + block + block, 0), SQLITE_OK);
  const std::string raw = readRaw(path);
  ASSERT_EQ(raw.size(), 3 * 4096u);
  // Identical plaintext must not show up as identical stored blocks, so the offset has to take
  // part in the encryption.
  EXPECT_NE(raw.substr(0, 4096), raw.substr(4096, 4096));
  EXPECT_NE(raw.substr(4096, 4096), raw.substr(8192, 4096));
  EXPECT_EQ(raw.find(block.substr(0, 64)), std::string::npos);
}

TEST(AdiantumVfsTest, FileWithoutKeyDoesNotOpen) {
  testutil::TempDir dir;
  registerAdiantumVFS();
  sqlite3_vfs* vfs = sqlite3_vfs_find(AdiantumVFSName);
  ASSERT_NE(vfs, nullptr);
  // Databases opened without naming a VFS must keep using the platform's own.
  EXPECT_NE(sqlite3_vfs_find(nullptr), vfs);  // not the default
  const std::string path = dir.file("raw");
  // A valid SQLite file name with no URI parameters, so the VFS finds no key in it.
  sqlite3_filename name = sqlite3_create_filename(path.c_str(), "", "", 0, nullptr);
  std::vector<char> file(std::size_t(vfs->szOsFile));
  int out = 0;
  for (int kind : {SQLITE_OPEN_MAIN_DB, SQLITE_OPEN_MAIN_JOURNAL, SQLITE_OPEN_WAL}) {
    auto* f = reinterpret_cast<sqlite3_file*>(file.data());
    f->pMethods = nullptr;
    EXPECT_EQ(vfs->xOpen(vfs, name, f, kind | SQLITE_OPEN_CREATE | SQLITE_OPEN_READWRITE, &out), SQLITE_AUTH);
    // A null pMethods tells SQLite that the open failed and that xClose must not be called.
    EXPECT_EQ(f->pMethods, nullptr);
  }
  sqlite3_free_filename(name);
  // The open asked for creation, so the refusal has to come before the file is made.
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace kelvo::chats
