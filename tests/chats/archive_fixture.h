// A store in a temporary directory, and raw SQL access to the same file for
// checking what the store wrote.
#pragma once

#include <sqlite3.h>

#include <array>
#include <memory>
#include <string>

#include "base/context.h"
#include "chats/db.h"
#include "chats/store.h"
#include "chats/tokenizer.h"
#include "chats/vfs.h"
#include "testutil/testutil.h"

namespace kelvo::chats::testing {

// Byte i is seed + 13i modulo 256, so the default seed gives 7, 20, 33 and so on. Two different
// seeds differ in every byte.
inline std::array<std::uint8_t, 32> testKey(std::uint8_t seed = 7) {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed + i * 13);
  return k;
}

// Writes the high half of each byte first, as the hexkey parameter of openRaw needs text: 0x2f
// becomes "2f".
inline std::string hexKey(const std::array<std::uint8_t, 32>& k) {
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (auto b : k) {
    s += hex[b >> 4];
    s += hex[b & 15];
  }
  return s;
}

// A second connection to an archive, outside the store.
inline std::unique_ptr<Conn> openRaw(const std::string& path, const std::array<std::uint8_t, 32>& key) {
  // Has to run before the connection is made, because the URI picks the file system by the name
  // adiantum.
  registerAdiantumVFS();
  auto c = std::make_unique<Conn>("file:" + path + "?vfs=adiantum&hexkey=" + hexKey(key),
                                  SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI);
  registerStemTokenizer(c->raw());
  // The store may hold a lock on the same file, so wait up to ten seconds for it instead of
  // failing at once.
  c->exec("PRAGMA busy_timeout=10000");
  return c;
}

// Reads the first column of the first row. A query without rows gives -1, which can't be mistaken
// for a count of 0.
inline std::int64_t count(Conn& c, const std::string& sql) {
  auto st = c.prepare(sql);
  return st.step() ? st.i64(0) : -1;
}

inline Message msg(int seq, std::string role, std::string kind, std::string text, std::int64_t ts = 0,
                   std::string name = "") {
  Message m;
  m.Seq = seq;
  m.Role = std::move(role);
  m.Kind = std::move(kind);
  m.Text = std::move(text);
  m.Time = ts;
  m.Name = std::move(name);
  return m;
}

// Updated is the latest message time but Created is that of the first message in the list: times
// 5, 9, 7 give 5 and 9.
inline Thread thread(std::string source, std::string id, std::vector<Message> msgs, std::string title = "") {
  Thread t;
  t.Source = std::move(source);
  t.SourceID = std::move(id);
  t.Title = std::move(title);
  t.Msgs = std::move(msgs);
  for (const auto& m : t.Msgs) t.Updated = std::max(t.Updated, m.Time);
  t.Created = t.Msgs.empty() ? 0 : t.Msgs.front().Time;
  t.Messages = static_cast<int>(t.Msgs.size());
  return t;
}

class ArchiveTest : public ::testing::Test {
 protected:
  static constexpr std::int64_t kNow = 1'800'000'000'000;  // the tests' clock, ms

  void SetUp() override { open(); }

  // A test may call this again to reopen the archive; the new store is opened before the old one
  // is released.
  void open() {
    Store::Options o;
    o.now = [] { return kNow; };
    store = Store::Open(path(), key, o);
  }
  std::string path() const { return dir.file("chats.kel"); }
  // Opened on first use and then kept. The file must exist by then, as openRaw doesn't create it.
  Conn& raw() {
    if (!raw_) raw_ = openRaw(path(), key);
    return *raw_;
  }
  // The project name is the last path part, "demo" for "/p/demo". Without a slash, rfind gives
  // npos, adding 1 wraps to 0, and the whole string is the name.
  void put(const Thread& t, const std::string& project = "/p/demo", const Redactor& r = nullptr) {
    store->Put(ctx, t, project, project.empty() ? "" : project.substr(project.rfind('/') + 1), r);
  }
  std::int64_t idOf(const std::string& source, const std::string& sourceID) {
    return store->FindThread(ctx, source + ":" + sourceID).ID;
  }
  std::vector<Hit> find(const std::string& q, int limit = 10) {
    SearchOptions o;
    o.query = q;
    o.limit = limit;
    return store->Search(ctx, o);
  }

  // Declared before the connections so that it is destroyed after them, once they have closed
  // their files.
  testutil::TempDir dir;
  std::array<std::uint8_t, 32> key = testKey();
  base::Context ctx = base::Context::background();
  std::unique_ptr<Store> store;
  std::unique_ptr<Conn> raw_;
};

}  // namespace kelvo::chats::testing
