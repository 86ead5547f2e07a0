// A writer killed at any moment of an import leaves an archive that opens and
// holds a whole version of the thread: the one before, or the one being
// written when the kill came after its commit.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "chats/archive_fixture.h"

namespace kelvo::chats::testing {
namespace {

constexpr int kMessages = 120;

std::string textOf(int version, int seq) {
  std::string s = "v" + std::to_string(version) + " s" + std::to_string(seq);
  std::uint32_t x = static_cast<std::uint32_t>(version * 7919 + seq);
  while (s.size() < 2000) {
    x = x * 1664525 + 1013904223;
    s += ' ';
    for (int i = 0; i < 3 + static_cast<int>(x >> 28); ++i) s += static_cast<char>('a' + ((x >> (i * 3 % 30)) % 26));
  }
  return s;
}

Thread versionOf(int v) {
  std::vector<Message> msgs;
  for (int i = 1; i <= kMessages; ++i) msgs.push_back(msg(i, i % 2 == 1 ? "user" : "assistant", "text", textOf(v, i), i));
  auto t = thread("claude", "big", msgs, "version " + std::to_string(v));
  t.Version = std::to_string(v);
  return t;
}

// The child: imports versions from..., reporting a byte per indexed message
// (through the redactor, which Put calls for each) and a "C" after each commit.
[[noreturn]] void writer(const std::string& path, int from, int fd) {
  auto ctx = base::Context::background();
  auto store = Store::Open(path, testKey());
  Redactor tick = [fd](std::string_view s) {
    char b = '.';
    (void)!::write(fd, &b, 1);
    return std::string(s);
  };
  for (int v = from;; ++v) {
    store->Put(ctx, versionOf(v), "/p/demo", "demo", tick);
    char c = 'C';
    (void)!::write(fd, &c, 1);
  }
}

TEST(Crash, KilledWritersLeaveAWholeVersion) {
  testutil::TempDir dir;
  auto path = dir.file("chats.kel");
  auto ctx = base::Context::background();
  {
    auto store = Store::Open(path, testKey());
    store->Put(ctx, versionOf(0), "/p/demo", "demo");
  }
  std::mt19937 rng(20261216);
  int committed = 0;
  for (int round = 0; round < 50; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      try {
        writer(path, committed + 1, fds[1]);
      } catch (...) {
        ::_exit(3);
      }
    }
    ::close(fds[1]);
    // Kill after a random number of progress bytes: anywhere in the first
    // import, at its commit, or in the second.
    int wait = std::uniform_int_distribution<int>(0, kMessages * 2)(rng);
    int commits = 0;
    for (int i = 0; i < wait; ++i) {
      char b;
      if (::read(fds[0], &b, 1) != 1) break;
      if (b == 'C') ++commits;
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    char b;
    while (::read(fds[0], &b, 1) == 1) {
      if (b == 'C') ++commits;
    }
    ::close(fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed on its own: " << status;

    auto store = Store::Open(path, testKey());
    auto t = store->FindThread(ctx, "claude:big");
    int v = std::stoi(t.Version);
    // The version of the last reported commit, or one more when the kill came
    // between the commit and its report.
    ASSERT_GE(v, committed + commits) << "round " << round;
    ASSERT_LE(v, committed + commits + 1) << "round " << round;
    committed = v;
    auto msgs = store->Messages(ctx, t.ID, 0, 0, true, true, 0);
    ASSERT_EQ(static_cast<int>(msgs.size()), kMessages);
    for (int i = 0; i < kMessages; i += 37) ASSERT_EQ(msgs[i].Text, textOf(v, i + 1)) << "round " << round;
    auto raw = openRaw(path, testKey());
    EXPECT_EQ(count(*raw, "SELECT count(*) FROM fts"), count(*raw, "SELECT count(*) FROM messages WHERE indexed = 1"));
    auto st = raw->prepare("PRAGMA integrity_check");
    ASSERT_TRUE(st.step());
    ASSERT_EQ(st.text(0), "ok") << "round " << round;
    SearchOptions o;
    o.query = "v" + std::to_string(v);
    EXPECT_EQ(store->Search(ctx, o).size(), 1u);
  }
  EXPECT_GT(committed, 0);
}

TEST(Crash, AFlippedByteGivesErrorsNotCrashes) {
  testutil::TempDir dir;
  auto path = dir.file("chats.kel");
  auto ctx = base::Context::background();
  {
    auto store = Store::Open(path, testKey());
    for (int i = 0; i < 6; ++i) {
      auto t = versionOf(i);
      t.SourceID = "t" + std::to_string(i);
      store->Put(ctx, t, "/p/demo", "demo");
    }
    store->Compact();
  }
  auto size = std::filesystem::file_size(path);
  int failures = 0, fine = 0;
  // One flipped byte in each of several pages, one at a time.
  for (std::uintmax_t at = 4096 * 3 + 100; at < size; at += size / 7) {
    testutil::TempDir copy;
    auto p = copy.file("chats.kel");
    std::filesystem::copy_file(path, p);
    {
      std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
      f.seekg(static_cast<std::streamoff>(at));
      char c = 0;
      f.read(&c, 1);
      c = static_cast<char>(c ^ 0x20);
      f.seekp(static_cast<std::streamoff>(at));
      f.write(&c, 1);
    }
    std::unique_ptr<Store> store;
    try {
      store = Store::Open(p, testKey());
    } catch (const base::Error& e) {
      ++failures;
      continue;
    }
    for (int i = 0; i < 6; ++i) {
      try {
        auto t = store->FindThread(ctx, "claude:t" + std::to_string(i));
        auto msgs = store->Messages(ctx, t.ID, 0, 0, true, true, 0);
        SearchOptions o;
        o.query = "v" + std::to_string(i);
        store->Search(ctx, o);
        ++fine;
      } catch (const base::Error& e) {
        EXPECT_STRNE(e.what(), "");
        ++failures;
      }
    }
  }
  EXPECT_GT(failures, 0) << "a flipped byte went unnoticed everywhere";
  EXPECT_GT(fine, 0) << "one damaged page made everything unreadable";
}

}  // namespace
}  // namespace kelvo::chats::testing
