/*
 * Exercises the encrypted archive file: opening it with a key, packing texts and images, indexing,
 * replacing, regrouping and compacting. Most tests put threads through the store and then check
 * both sides, the public reads such as Messages and find, and the tables themselves through the
 * SQL connection from raw(). Many rely on Put replacing the whole stored thread of the same source
 * and source ID, which is how they free images, pages and cached chunks. The last tests cover a
 * reader running beside the writer, a cancelled put, and work prepared ahead of a put.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "chats/archive_fixture.h"

namespace kelvo::chats::testing {
namespace {

using ::testing::TestWithParam;

std::string fill(std::size_t n, char ch) { return std::string(n, ch); }

// Binary mode and stream buffer iterators keep each byte as it is, white space and zeros included,
// which the search through the encrypted file needs.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(StoreOpen, RefusesAKeyOfTheWrongLengthAndCreatesNothing) {
  testutil::TempDir dir;
  // One byte short of a valid key. The length has to be checked before the file is created, or the
  // last line of this test would find one.
  std::array<std::uint8_t, 31> shortKey{};
  EXPECT_EQ(testutil::errorOf([&] { Store::Open(dir.file("chats.kel"), shortKey); }), "chats: key must be 32 bytes");
  EXPECT_FALSE(std::filesystem::exists(dir.file("chats.kel")));
}

TEST(StoreOpen, TheSameKeyReopensAndAnotherFails) {
  testutil::TempDir dir;
  auto path = dir.file("chats.kel");
  // The variable shares its name with the namespace. That compiles because a name before :: is
  // looked up among namespaces and types only, so base::Context still resolves here.
  auto base = base::Context::background();
  {
    // The inner scope closes the store before the file is opened again with another key.
    auto s = Store::Open(path, testKey(1));
    s->Put(base, thread("claude", "a", {msg(1, "user", "text", "hello archive")}), "/p", "p");
  }
  // Only the owner may read or write the archive.
  EXPECT_EQ(testutil::fileMode(path), 0600);
  auto err = testutil::errorOf([&] { Store::Open(path, testKey(2)); });
  // Only the prefix is compared, since the rest carries the detail of the failure.
  EXPECT_TRUE(err.starts_with("chats: open archive: ")) << err;
  auto s = Store::Open(path, testKey(1));
  // Bounds of 0, 0 ask for the whole thread, where 1, 1 would ask for the first message alone. The
  // last argument limits the length of each text, and 0 leaves them whole.
  EXPECT_EQ(s->Messages(base, s->FindThread(base, "claude:a").ID, 0, 0, true, true, 0).at(0).Text, "hello archive");
  // Nothing of the text or of SQLite's header is in the file in the clear.
  auto bytes = readFile(path);
  EXPECT_EQ(bytes.find("SQLite format 3"), std::string::npos);
  EXPECT_EQ(bytes.find("hello archive"), std::string::npos);
}

TEST_F(ArchiveTest, SchemaAsWritten) {
  EXPECT_EQ(count(raw(), "PRAGMA user_version"), 2);
  auto st = raw().prepare("PRAGMA journal_mode");
  ASSERT_TRUE(st.step());
  // Write-ahead logging lets readers go on while a put is writing, which ReadersRunBesideAWriter
  // depends on.
  EXPECT_EQ(st.text(0), "wal");
  for (const char* table : {"projects", "threads", "chunks", "images", "messages", "fts", "titles"}) {
    EXPECT_EQ(count(raw(), std::string("SELECT count(*) FROM sqlite_schema WHERE name = '") + table + "'"), 1)
        << table;
  }
}

// One layout to check. sizes and chunkOff need the same length, because the test reads both with
// the index of the message.
struct ChunkCase {
  const char* name;
  std::vector<std::size_t> sizes;
  std::vector<std::pair<int, int>> chunkOff;  // per message: chunk, offset
};

class ChunkLayout : public ArchiveTest, public ::testing::WithParamInterface<ChunkCase> {};

TEST_P(ChunkLayout, PacksTextsIntoChunksOfAtMost512KiB) {
  const auto& c = GetParam();
  std::vector<Message> msgs;
  for (std::size_t i = 0; i < c.sizes.size(); ++i) {
    // Each text repeats a letter of its own, so a text read back from the wrong chunk or offset
    // shows up in the last loop.
    msgs.push_back(msg(static_cast<int>(i) + 1, "assistant", "text", fill(c.sizes[i], static_cast<char>('a' + i))));
  }
  put(thread("claude", "t", msgs));
  auto st = raw().prepare("SELECT chunk, off FROM messages ORDER BY seq");
  // The rows come in order of seq, the order in which chunkOff lists the expected places.
  for (auto [chunk, off] : c.chunkOff) {
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.i64(0), chunk);
    EXPECT_EQ(st.i64(1), off);
  }
  // One row per chunk, numbered from 0, with its uncompressed length.
  std::vector<std::size_t> lengths;
  for (std::size_t i = 0; i < c.sizes.size(); ++i) {
    const auto chunk = static_cast<std::size_t>(c.chunkOff[i].first);
    lengths.resize(std::max(lengths.size(), chunk + 1));
    // Adds up what each chunk should hold from the expected layout: three texts of 100 KiB in
    // chunk 0 give 307200 bytes.
    lengths[chunk] += c.sizes[i];
  }
  auto rows = raw().prepare("SELECT n, size FROM chunks ORDER BY n");
  for (std::size_t n = 0; n < lengths.size(); ++n) {
    ASSERT_TRUE(rows.step()) << "chunk " << n << " is missing";
    EXPECT_EQ(rows.i64(0), static_cast<std::int64_t>(n));
    EXPECT_EQ(rows.i64(1), static_cast<std::int64_t>(lengths[n]));
  }
  // After the expected chunks the result must be at its end, so a spare or empty chunk fails as
  // well.
  EXPECT_FALSE(rows.step()) << "more chunks than texts need";
  auto back = store->Messages(ctx, idOf("claude", "t"), 0, 0, true, true, 0);
  ASSERT_EQ(back.size(), msgs.size());
  for (std::size_t i = 0; i < msgs.size(); ++i) EXPECT_EQ(back[i].Text, msgs[i].Text) << i;
}

// A text joins the current chunk while the sum stays within 512 KiB, 524288 bytes. Two of 300 KiB
// would make 600, so each gets its own; 524278 + 10 fills a chunk exactly, and the next byte opens
// chunk 1. A text above the limit is kept whole in a chunk to itself. In the last case 300 + 100
// KiB share chunk 3, and the following 300 would make 700, so chunk 4 begins.
INSTANTIATE_TEST_SUITE_P(
    Store, ChunkLayout,
    ::testing::Values(ChunkCase{"ThreeOf300KiB", {300 * 1024, 300 * 1024, 300 * 1024}, {{0, 0}, {1, 0}, {2, 0}}},
                      ChunkCase{"ThreeOf100KiB", {100 * 1024, 100 * 1024, 100 * 1024}, {{0, 0}, {0, 102400}, {0, 204800}}},
                      ChunkCase{"ExactlyFull", {512 * 1024 - 10, 10, 1}, {{0, 0}, {0, 512 * 1024 - 10}, {1, 0}}},
                      ChunkCase{"OneTooLargeAlone", {10, 600 * 1024, 10}, {{0, 0}, {1, 0}, {2, 0}}},
                      ChunkCase{"EmptyTexts", {0, 5, 0}, {{0, 0}, {0, 0}, {0, 5}}},
                      // More chunks than are compressed ahead of the inserts.
                      ChunkCase{"SixChunks",
                                {300 * 1024, 300 * 1024, 300 * 1024, 300 * 1024, 100 * 1024, 300 * 1024, 300 * 1024},
                                {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {3, 300 * 1024}, {4, 0}, {5, 0}}}),
    [](const auto& info) { return info.param.name; });

TEST_F(ArchiveTest, ReimportReplacesEverythingOfTheThread) {
  put(thread("claude", "t", {msg(1, "user", "text", "alpha words here"), msg(2, "assistant", "text", "beta reply")},
             "first title"));
  put(thread("codex", "other", {msg(1, "user", "text", "alpha elsewhere")}, "other title"));
  // The same source and ID as the first put, so its two messages and its title are replaced. The
  // thread of the other source stays.
  put(thread("claude", "t", {msg(1, "user", "text", "gamma only")}, "second title"));

  EXPECT_EQ(count(raw(), "SELECT count(*) FROM threads"), 2);
  // One message from each of the two remaining threads.
  EXPECT_EQ(count(raw(), "SELECT count(*) FROM messages"), 2);
  // The index holds rows for exactly the indexed messages and titled threads.
  EXPECT_EQ(count(raw(), "SELECT count(*) FROM fts"), count(raw(), "SELECT count(*) FROM messages WHERE indexed = 1"));
  EXPECT_EQ(count(raw(), "SELECT count(*) FROM titles"), 2);
  // These words stood only in the replaced version, one in a text and one in the title, so neither
  // may be left in the index.
  EXPECT_EQ(find("beta").size(), 0u);
  EXPECT_EQ(find("first").size(), 0u);
  ASSERT_EQ(find("alpha").size(), 1u);
  EXPECT_EQ(find("alpha")[0].thread.Source, "codex");
  ASSERT_EQ(find("gamma").size(), 1u);
  auto t = store->FindThread(ctx, "claude:t");
  EXPECT_EQ(t.Title, "second title");
  EXPECT_EQ(t.Messages, 1);
}

TEST_F(ArchiveTest, LongTextsAreIndexedOnceAcrossTheArchive) {
  // 14 bytes of words and 586 of filling make 600; the second text has 15 + 385 = 400. The test
  // relies on the first being long enough to be indexed once and the second being short enough to
  // be indexed each time.
  std::string long600 = "unique marker " + fill(586, 'x');
  std::string short400 = "compact marker " + fill(385, 'y');
  ASSERT_EQ(long600.size(), 600u);
  put(thread("claude", "a", {msg(1, "user", "text", long600), msg(2, "user", "text", short400)}));
  put(thread("claude", "b", {msg(1, "user", "text", long600), msg(2, "user", "text", short400)}));
  auto st = raw().prepare("SELECT t.source_id, m.seq, m.indexed FROM messages m JOIN threads t ON t.id = m.thread_id "
                          "ORDER BY t.source_id, m.seq");
  std::vector<std::string> got;
  while (st.step()) got.push_back(std::string(st.text(0)) + std::to_string(st.i64(1)) + "=" + std::to_string(st.i64(2)));
  // Each entry is the source ID, the seq and the indexed flag: "b1=0" says that message 1 of
  // thread b repeats a long text already in the index.
  EXPECT_EQ(got, (std::vector<std::string>{"a1=1", "a2=1", "b1=0", "b2=1"}));
  EXPECT_EQ(find("unique").size(), 1u);
  EXPECT_EQ(find("compact").size(), 2u);
  // Leaving a text out of the index does not touch its storage, so both threads still return it
  // whole.
  for (const char* id : {"a", "b"}) {
    EXPECT_EQ(store->Messages(ctx, idOf("claude", id), 1, 1, true, true, 0).at(0).Text, long600);
  }
}

TEST_F(ArchiveTest, AnImageIsStoredOnceAndPrunedWhenNoLongerUsed) {
  std::string image = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk";
  put(thread("claude", "a", {msg(1, "user", "image", image), msg(2, "user", "text", "see picture")}));
  put(thread("claude", "b", {msg(1, "user", "image", image)}));
  EXPECT_EQ(count(raw(), "SELECT count(*) FROM images"), 1);
  EXPECT_EQ(store->Messages(ctx, idOf("claude", "b"), 0, 0, true, true, 0).at(0).Text, image);
  // Prune returns the number of images it removed. Both threads still use this one.
  EXPECT_EQ(store->Prune(), 0);

  put(thread("claude", "a", {msg(1, "user", "text", "see picture")}));
  // Thread a no longer holds the image but b does, so it has to stay until b is replaced too.
  EXPECT_EQ(store->Prune(), 0);
  put(thread("claude", "b", {msg(1, "user", "text", "no picture")}));
  EXPECT_EQ(store->Prune(), 1);
  EXPECT_EQ(count(raw(), "SELECT count(*) FROM images"), 0);
  // A text that merely looks like an image, or an image kind without a data
  // URL, goes into the chunks like any text.
  put(thread("claude", "c", {msg(1, "user", "image", "https://example.com/a.png"), msg(2, "user", "text", image)}));
  EXPECT_EQ(count(raw(), "SELECT count(*) FROM images"), 0);
  // A negative chunk number marks a message whose content is in the images table. None is left
  // here, as both messages of thread c went into chunks.
  EXPECT_EQ(count(raw(), "SELECT count(*) FROM messages WHERE chunk < 0"), 0);
}

TEST_F(ArchiveTest, IndexCutsAtFourKiBForToolsAndSixteenKiBForText) {
  // Builds a text of exactly n bytes that begins with one word and ends with the other. n must be
  // larger than the two words together, because the size arithmetic is unsigned.
  auto body = [](std::size_t n, const std::string& early, const std::string& late) {
    std::string s = early + " ";
    while (s.size() < n - late.size() - 1) s += "lorem ";
    // Cuts the last "lorem " or pads with blanks, so that after the added space the late word ends
    // at byte n. For 16384 bytes "userlate" takes up 16376 to 16384, the last place still within
    // 16 KiB.
    s.resize(n - late.size() - 1, ' ');
    return s + " " + late;
  };
  std::string tool = body(10000, "toolearly", "toollate");
  std::string user = body(16384, "userearly", "userlate");
  std::string userLong = body(20000, "longearly", "longlate");
  put(thread("claude", "t",
             {msg(1, "tool", "tool_output", tool, 0, "Bash"), msg(2, "user", "text", user),
              msg(3, "user", "text", userLong)}));
  struct Q {
    const char* q;
    std::size_t hits;
  };
  // "toollate" starts at byte 9992, past the 4 KiB kept for tools, and "longlate" at 19992, past
  // the 16 KiB kept for text. "bash" is found because the tool's name is indexed with its output.
  for (auto [q, n] : {Q{"toolearly", 1}, Q{"toollate", 0}, Q{"bash", 1}, Q{"userearly", 1}, Q{"userlate", 1},
                      Q{"longearly", 1}, Q{"longlate", 0}}) {
    EXPECT_EQ(find(q).size(), n) << q;
  }
}

TEST_F(ArchiveTest, ColumnsFollowRoleAndKind) {
  put(thread("claude", "t",
             {msg(1, "user", "text", "userword"), msg(2, "assistant", "text", "assistantword"),
              msg(3, "assistant", "tool_call", "{\"cmd\":\"callword\"}", 0, "Bash"),
              msg(4, "system", "text", "systemword"), msg(5, "assistant", "thinking", "thinkword"),
              msg(6, "user", "meta", "metaword"), msg(7, "user", "text", "  \n\t ")}));
  struct Q {
    const char* match;
    std::int64_t rows;
  };
  // FTS5 limits a match to one column when the column's name and a colon come first. System texts
  // share the tools column with tool calls, while thinking and meta messages are not indexed in
  // any column.
  for (auto [match, rows] : {Q{"user : userword", 1}, Q{"assistant : assistantword", 1}, Q{"tools : callword", 1},
                             Q{"tools : systemword", 1}, Q{"thinkword", 0}, Q{"metaword", 0}}) {
    auto st = raw().prepare("SELECT count(*) FROM fts WHERE fts MATCH ?");
    st.args(match);
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.i64(0), rows) << match;
  }
  // Messages 1 to 4. Thinking, meta and the text of white space alone are stored but not indexed.
  EXPECT_EQ(count(raw(), "SELECT count(*) FROM messages WHERE indexed = 1"), 4);
}

TEST_F(ArchiveTest, TheRedactorCleansTheIndexAndTheTitle) {
  Redactor r = [](std::string_view s) {
    std::string out(s);
    // Searches from the start again after each replacement. The loop ends because "[REDACTED]"
    // does not contain the value it replaces, whose length is the 11 below.
    for (auto at = out.find("sk-secret42"); at != std::string::npos; at = out.find("sk-secret42")) {
      out.replace(at, 11, "[REDACTED]");
    }
    return out;
  };
  put(thread("claude", "t", {msg(1, "user", "text", "token sk-secret42 pasted")}, "about sk-secret42"), "/p", r);
  EXPECT_TRUE(find("secret42").empty());
  // The replacement is indexed in place of the secret, so the message can still be found by it.
  auto hits = find("redacted");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].thread.Title, "about [REDACTED]");
  // The stored text itself is kept whole.
  EXPECT_EQ(store->Messages(ctx, idOf("claude", "t"), 0, 0, true, true, 0).at(0).Text, "token sk-secret42 pasted");
}

TEST_F(ArchiveTest, AThreadOfEmptyTextsAndImagesReadsBack) {
  std::string image = "data:image/jpeg;base64,/9j/4AAQ";
  put(thread("qwen", "q", {msg(1, "user", "text", ""), msg(2, "user", "image", image), msg(3, "assistant", "text", "")}));
  auto back = store->Messages(ctx, idOf("qwen", "q"), 0, 0, true, true, 0);
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back[0].Text, "");
  EXPECT_EQ(back[1].Text, image);
  EXPECT_EQ(back[2].Text, "");
  // Empty texts alone need no chunk and the image is kept elsewhere. In the EmptyTexts layout
  // above there is a chunk because one text has five bytes.
  EXPECT_EQ(count(raw(), "SELECT count(*) FROM chunks"), 0);
}

TEST_F(ArchiveTest, VersionsSourceIDsAndStats) {
  auto t = thread("codex", "c1", {msg(1, "user", "text", "one two"), msg(2, "assistant", "text", "three")});
  t.Version = "v7";
  put(t);
  put(thread("codex", "c2", {msg(1, "user", "image", "data:image/png;base64,AAAA")}), "/p/other");
  // A thread without messages and with an empty project key. It counts as a thread, but the
  // statistics below still show two projects.
  put(thread("claude", "k", {}), "");
  EXPECT_EQ(store->ThreadVersion("codex", "c1"), "v7");
  // An unknown thread gives an empty version rather than an error.
  EXPECT_EQ(store->ThreadVersion("codex", "nope"), "");
  auto ids = store->SourceIDs("codex");
  // Sorted here so that the test does not depend on the order SourceIDs returns.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"c1", "c2"}));
  EXPECT_TRUE(store->SourceIDs("qwen").empty());
  auto s = store->Stats();
  EXPECT_EQ(s.Projects, 2);
  EXPECT_EQ(s.Threads, 3);
  EXPECT_EQ(s.Messages, 3);
  // The two texts; the image is a message but is not indexed.
  EXPECT_EQ(s.Indexed, 2);
  EXPECT_EQ(s.Blobs, 1);
  // The bytes of "one two", of "three" and of the image's whole data URL, before compression.
  EXPECT_EQ(s.RawBytes, 7 + 5 + 26);
  EXPECT_GT(s.ZBytes, 27);
  EXPECT_EQ(s.BySource, (std::map<std::string, std::int64_t>{{"claude", 1}, {"codex", 2}}));
  // The first 40 characters pin the order of the leading keys as well as their values.
  EXPECT_EQ(base::encodeJSON(toJSON(s)).substr(0, 40), R"({"projects":2,"threads":3,"messages":3,")");
}

TEST_F(ArchiveTest, RegroupMovesThreadsAndDropsEmptyProjects) {
  auto a = thread("claude", "a", {msg(1, "user", "text", "x")});
  a.Cwd = "/work/one/sub";
  auto b = thread("claude", "b", {msg(1, "user", "text", "y")});
  b.Cwd = "/work/two";
  put(a, "/work/one/sub");
  put(b, "/work/two");
  // Maps a directory to itself, named after its last part: "/work/one/sub" gives "sub". Nothing
  // changes its key, so Regroup reports no moves.
  auto same = [&](const std::string& cwd) -> std::pair<std::string, std::string> {
    return {cwd, cwd.substr(cwd.rfind('/') + 1)};
  };
  EXPECT_EQ(store->Regroup(ctx, same), 0);
  // A changed name alone is no move.
  EXPECT_EQ(store->Regroup(ctx, [](const std::string& cwd) -> std::pair<std::string, std::string> {
              return {cwd, "renamed"};
            }),
            0);
  auto toRoot = [](const std::string& cwd) -> std::pair<std::string, std::string> {
    if (cwd.starts_with("/work/one")) return {"/work/one", "one"};
    return {cwd, "two-renamed"};
  };
  // Only thread a gets a new key, "/work/one" instead of "/work/one/sub". Thread b keeps its key,
  // so its new name is not taken over and the list below still shows "two".
  EXPECT_EQ(store->Regroup(ctx, toRoot), 1);
  auto projects = store->ProjectsOf(ctx, "");
  std::vector<std::string> keys;
  for (const auto& p : projects) keys.push_back(p.Key + "=" + p.Name);
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"/work/one=one", "/work/two=two"}));
  // The move left the old project without threads, so its row is gone.
  EXPECT_EQ(count(raw(), "SELECT count(*) FROM projects WHERE key = '/work/one/sub'"), 0);
  EXPECT_EQ(store->FindThread(ctx, "claude:a").Project, "one");
}

TEST_F(ArchiveTest, CompactVacuumsOnlyWhenMoreThanAQuarterIsFree) {
  // Text that does not compress, so that pages really get used and freed.
  std::string noise;
  std::uint32_t x = 1;
  for (int i = 0; i < 600 * 1024; ++i) {
    // A linear congruential generator with a fixed seed, so the noise is the same on each run; the
    // unsigned product is meant to wrap. The letter is taken from the upper bits, because the low
    // bits of such a generator repeat after short periods.
    x = x * 1103515245 + 12345;
    noise += static_cast<char>('a' + (x >> 16) % 26);
  }
  // Stored as thinking, which is not indexed, so the pages in use come from the text itself and
  // not from index entries.
  put(thread("claude", "big", {msg(1, "assistant", "thinking", noise)}));
  put(thread("claude", "small", {msg(1, "assistant", "thinking", noise.substr(0, 100 * 1024))}));
  store->Compact();
  // Few free pages: nothing to vacuum.
  EXPECT_EQ(count(raw(), "PRAGMA freelist_count"), 0);
  // Replacing the 600 KiB text with a few words puts its pages on the free list. The file keeps
  // its size until it is vacuumed.
  put(thread("claude", "big", {msg(1, "assistant", "text", "now small")}));
  auto freePages = count(raw(), "PRAGMA freelist_count");
  auto pages = count(raw(), "PRAGMA page_count");
  // A precondition of the test: unless more than a quarter of the pages is free, Compact would
  // have no reason to vacuum.
  ASSERT_GT(freePages * 4, pages) << freePages << " of " << pages;
  // Closes the test's own connection first, as another open connection can hold up a vacuum or a
  // truncating checkpoint. The next raw() opens a new one.
  raw_.reset();
  store->Compact();
  EXPECT_EQ(count(raw(), "PRAGMA freelist_count"), 0);
  EXPECT_LT(count(raw(), "PRAGMA page_count"), pages);
  EXPECT_EQ(std::filesystem::file_size(path() + "-wal"), 0u) << "checkpointed in truncate mode";
  EXPECT_EQ(store->Messages(ctx, idOf("claude", "small"), 0, 0, true, true, 0).at(0).Text.size(), 100u * 1024);
}

TEST_F(ArchiveTest, ChunksComeThroughABoundedCacheDroppedOnReimport) {
  std::vector<Message> msgs;
  // Each text has 512000 bytes, so no two fit into one chunk and the thread takes 20 chunks.
  for (int i = 0; i < 20; ++i) msgs.push_back(msg(i + 1, "assistant", "text", fill(500 * 1024, 'a' + i)));
  put(thread("claude", "t", msgs));
  auto id = idOf("claude", "t");
  // Writing the thread leaves the cache empty; it fills as chunks are read.
  EXPECT_EQ(store->cachedChunks(), 0u);
  auto back = store->Messages(ctx, id, 0, 0, true, true, 10);
  ASSERT_EQ(back.size(), 20u);
  // The limit of 10 keeps ten letters and reports the rest, 512000 - 10 = 511990. The letter is
  // 't', 19 places after 'a'.
  EXPECT_EQ(back[19].Text, "tttttttttt… [511990 bytes more]");
  // Reading touched 20 chunks, but the cache holds at most 16.
  EXPECT_EQ(store->cachedChunks(), 16u);
  put(thread("claude", "t", {msg(1, "user", "text", "short")}));
  // Cached chunks of the old version would otherwise be served for the new one, because the thread
  // keeps its ID across a reimport, as the next line shows.
  EXPECT_EQ(store->cachedChunks(), 0u);
  EXPECT_EQ(store->Messages(ctx, id, 0, 0, true, true, 0).at(0).Text, "short");
}

TEST_F(ArchiveTest, ReadersRunBesideAWriter) {
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::thread reader([&] {
    while (!stop) {
      // An exception that left the thread function would end the whole process, so it is caught
      // here and recorded as a failure.
      try {
        for (const auto& h : find("common")) {
          store->Messages(ctx, h.thread.ID, 0, 0, true, true, 0);
        }
      } catch (const std::exception& e) {
        ++failures;
        ADD_FAILURE() << e.what();
      }
    }
  });
  for (int i = 0; i < 40; ++i) {
    // Forty puts over seven IDs: the first seven add threads and the rest replace them, so the
    // reader meets threads in the middle of being replaced.
    put(thread("claude", "t" + std::to_string(i % 7),
               {msg(1, "user", "text", "common word " + std::to_string(i)), msg(2, "assistant", "text", fill(5000, 'z'))}));
  }
  // Has to come before join, since the reader loops until it sees the flag.
  stop = true;
  reader.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(find("common").size(), 7u);
}

TEST_F(ArchiveTest, APutCancelledMidwayLeavesThePreviousVersion) {
  put(thread("claude", "t", {msg(1, "user", "text", "version one")}));
  auto cancelled = base::Context::background().withCancel();
  // The context is cancelled before Put receives it, so the call must fail without changing
  // anything.
  cancelled.cancel();
  EXPECT_NE(testutil::errorOf([&] {
              store->Put(cancelled, thread("claude", "t", {msg(1, "user", "text", "version two")}), "/p", "p");
            }),
            "");
  EXPECT_EQ(store->Messages(ctx, idOf("claude", "t"), 0, 0, true, true, 0).at(0).Text, "version one");
  // The index has to match the stored text: no word of the refused version may be found.
  EXPECT_EQ(find("two").size(), 0u);
}

// An importer names each thread before it puts the one ahead; the store
// prepares the named thread's words and chunks meanwhile. What it prepared
// for texts that then changed, or that the redactor changes, must not reach
// the archive: everything stored is as if each thread had only been put.
TEST_F(ArchiveTest, APrefetchedImportStoresExactlyWhatPlainPutsStore) {
  const std::string big(300 * 1024, 'b');
  auto ruEn = [](int i) {
    return "Файлы загружены, running job " + std::to_string(i) + " с ёлкой and the secret-value here";
  };
  std::vector<Thread> named, later;
  // The messages cover the different ways of storing: indexed texts, a tool call, unindexed
  // thinking, an image, and a tool result that is 600 KiB in the even threads and short in the odd
  // ones.
  for (int i = 0; i < 6; ++i) {
    Thread t = thread("claude", "t" + std::to_string(i),
                      {msg(1, "user", "text", ruEn(i)), msg(2, "assistant", "text", "answer " + fill(20000, 'a')),
                       msg(3, "assistant", "tool_use", "grep " + fill(6000, 'g'), 0, "Bash"),
                       msg(4, "assistant", "thinking", "hidden thought " + std::to_string(i)),
                       msg(5, "user", "image", "data:image/png;base64,AAAA" + std::to_string(i)),
                       msg(6, "tool", "tool_result", i % 2 == 0 ? big + big : "short output")},
                      "title " + std::to_string(i));
    named.push_back(t);
    // The changes are made after the copy in named was taken, so what Prefetch sees for threads 2,
    // 3 and 4 differs from what is put later.
    if (i == 2) t.Msgs[0].Text = "changed after it was named: новые слова";
    if (i == 3) t.Msgs[3].Text = "a thought changed after it was named";
    // The change lies behind 300 KiB of unchanged text, so comparing only the beginning would not
    // notice it.
    if (i == 4) t.Msgs[5].Text = big + "changed in the second chunk" + big;
    later.push_back(std::move(t));
  }
  // Half the threads go through a redactor that changes their texts; thread
  // 0 is named only after it was put, so what was made for it is never used.
  const Redactor redact = [](std::string_view text) {
    std::string out(text);
    for (auto at = out.find("secret-value"); at != std::string::npos; at = out.find("secret-value", at)) {
      out.replace(at, 12, "[REDACTED]");
    }
    return out;
  };
  for (std::size_t i = 0; i < later.size(); ++i) {
    // Names the next thread before the current one is put, as an importer does. The last thread
    // has no successor, hence the bound.
    if (i + 1 < named.size()) store->Prefetch(named[i + 1]);
    if (i == 1) store->Prefetch(named[0]);
    // Threads 0, 2 and 4 are redacted. Prefetch was not told about the redactor, so words prepared
    // from the raw text must not be used for them.
    put(later[i], "/p/demo", i % 2 == 0 ? redact : nullptr);
  }
  store->EndPrefetch();

  testutil::TempDir otherDir;
  auto plain = Store::Open(otherDir.file("chats.kel"), key);
  // The same threads in the same order, because the queries below compare row IDs and these follow
  // the order of insertion.
  for (std::size_t i = 0; i < later.size(); ++i) {
    plain->Put(ctx, later[i], "/p/demo", "demo", i % 2 == 0 ? redact : nullptr);
  }
  auto plainRaw = openRaw(otherDir.file("chats.kel"), key);

  // Reads one column of text. The queries join their columns into a single string and turn blobs
  // into text with hex, so whole tables compare as lists of strings.
  auto rows = [](Conn& c, const std::string& sql) {
    std::vector<std::string> out;
    auto st = c.prepare(sql);
    while (st.step()) out.emplace_back(st.text(0));
    return out;
  };
  // An fts5vocab table of type instance has a row for each occurrence of a term, so the two
  // indexes are compared word by word with their positions. It is made in temp and so is not
  // written to the archive.
  const char* vocab = "CREATE VIRTUAL TABLE temp.words USING fts5vocab('main', 'fts', 'instance')";
  raw().exec(vocab);
  plainRaw->exec(vocab);
  for (const char* sql : {"SELECT term || ' ' || doc || ' ' || col || ' ' || offset FROM temp.words",
                          "SELECT thread_id || ' ' || n || ' ' || size || ' ' || hex(z) FROM chunks",
                          "SELECT id || ' ' || thread_id || ' ' || seq || ' ' || kind || ' ' || hex(hash) || ' ' || "
                          "size || ' ' || chunk || ' ' || off || ' ' || indexed FROM messages"}) {
    SCOPED_TRACE(sql);
    const auto got = rows(raw(), sql);
    // Two empty results would compare as equal, so this makes sure that each query returned at
    // least one row for each of the six threads.
    EXPECT_GE(got.size(), 6u);
    EXPECT_EQ(got, rows(*plainRaw, sql));
  }
  EXPECT_EQ(find("новые").size(), 1u);
  // Threads 1, 3 and 5. The even ones were redacted, and thread 2 had also lost the word when its
  // text was changed.
  EXPECT_EQ(find("secret").size(), 3u) << "only the threads put without the redactor";
  EXPECT_EQ(store->Messages(ctx, idOf("claude", "t3"), 0, 0, true, true, 0).at(3).Text,
            "a thought changed after it was named");
  EXPECT_EQ(store->Messages(ctx, idOf("claude", "t4"), 0, 0, true, true, 0).at(5).Text, later[4].Msgs[5].Text);
}

}  // namespace
}  // namespace kelvo::chats::testing
