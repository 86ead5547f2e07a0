#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "chats/archive_fixture.h"
#include "chats/sync.h"

namespace kelvo::chats::testing {
namespace {

namespace fs = std::filesystem;

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

const std::string kTranscripts = std::string(KELVO_FIXTURES) + "/transcripts";

// A home folder holding the agents' files written by the real CLIs; the
// Codex thread list points at its own rollout files.
void copyRealHome(const std::string& home) {
  fs::create_directories(home);
  fs::copy(kTranscripts + "/claude", home + "/.claude", fs::copy_options::recursive);
  fs::copy(kTranscripts + "/codex", home + "/.codex", fs::copy_options::recursive);
  fs::copy(kTranscripts + "/qwen", home + "/.qwen", fs::copy_options::recursive);
  Conn state(home + "/.codex/state_5.sqlite", SQLITE_OPEN_READWRITE);
  state.prepare("UPDATE threads SET rollout_path = replace(rollout_path, '/Users/me', ?)").args(home).exec();
}

std::string claudeLine(const std::string& type, const std::string& text, const std::string& time = "2026-01-02T03:04:05Z") {
  return R"({"type":")" + type + R"(","timestamp":")" + time + R"(","cwd":"/w/x","message":{"role":")" + type +
         R"(","content":")" + text + "\"}}\n";
}

void writeTranscript(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  testutil::writeFile(path, claudeLine("user", text) + claudeLine("assistant", "ok " + text));
}

class SyncTest : public ArchiveTest {
 protected:
  std::string home() const { return dir.file("home"); }
  std::string profiles() const { return dir.file("profiles"); }
  Syncer syncer() { return Syncer(*store, home(), nullptr, profiles()); }
  std::set<std::string> hitIDs(const std::string& q) {
    std::set<std::string> out;
    SearchOptions o;
    o.query = q;
    o.subagents = true;
    for (const auto& h : store->Search(ctx, o)) out.insert(h.thread.Source + ":" + h.thread.Title);
    return out;
  }
};

TEST_F(SyncTest, ImportsWhatTheRealAgentsWrote) {
  copyRealHome(home());
  Syncer s(*store, home(), nullptr, profiles());
  auto r = s.Run(ctx);
  EXPECT_TRUE(r.Errors.empty()) << ::testing::PrintToString(r.Errors);
  // Four Claude Code sessions and one sub-agent's transcript.
  EXPECT_EQ(r.Scanned, (std::map<std::string, int>{{"claude", 5}, {"codex", 4}, {"qwen", 3}}));
  // Codex's import of the Claude Code tool-use session is that session again.
  EXPECT_EQ(r.Merged, 1);
  EXPECT_EQ(r.Imported, (std::map<std::string, int>{{"claude", 5}, {"codex", 3}, {"qwen", 3}}));
  EXPECT_FALSE(r.Running);

  // The Russian session of every agent, found by another form of the word.
  std::set<std::string> sources;
  SearchOptions o;
  o.query = "файл";
  for (const auto& h : store->Search(ctx, o)) sources.insert(h.thread.Source);
  EXPECT_EQ(sources, (std::set<std::string>{"claude", "codex", "qwen"}));

  // The tool-use sessions hold the call and its output.
  for (const auto& t : store->Threads(ctx, 0, "", 0)) {
    auto msgs = store->Messages(ctx, t.ID, 0, 0, true, false, 0);
    bool user = false, answer = false, call = false, output = false;
    for (const auto& m : msgs) {
      user = user || (m.Role == "user" && m.Kind == "text");
      answer = answer || (m.Role == "assistant" && m.Kind == "text");
      call = call || m.Kind == "tool_call";
      output = output || (m.Kind == "tool_output" && m.Text.find("hi") != std::string::npos);
    }
    EXPECT_TRUE(user && answer) << t.Source << " " << t.Title;
    if (msgs.front().Text.find("echo hi") != std::string::npos) {
      EXPECT_TRUE(call && output) << t.Source << " " << t.Title;
    }
    EXPECT_FALSE(t.Title.empty());
    EXPECT_EQ(t.Project, "demo-repo");
  }
  EXPECT_EQ(s.Last().Imported, r.Imported);

  // The sub-agent's transcript is archived as a sub-agent of its session:
  // left out of the lists, found when a search includes sub-agents.
  EXPECT_EQ(store->Threads(ctx, 0, "", 0).size(), 10u);
  auto subagents = [&](bool include) {
    SearchOptions q;
    q.query = "how many files does this repository hold";
    q.subagents = include;
    std::vector<Thread> out;
    for (const auto& h : store->Search(ctx, q)) {
      if (h.thread.Subagent) out.push_back(h.thread);
    }
    return out;
  };
  EXPECT_TRUE(subagents(false).empty());
  auto sub = subagents(true);
  ASSERT_EQ(sub.size(), 1u);
  EXPECT_EQ(sub[0].Title, "How many files does this repository hold?");
  EXPECT_EQ(store->FindThread(ctx, "claude:" + sub[0].Parent).Title,
            "Please ask a sub-agent how many files there are.");

  // Nothing changed: nothing is read again.
  auto again = s.Run(ctx);
  EXPECT_TRUE(again.Imported.empty());
  EXPECT_EQ(again.Skipped, 11);
  EXPECT_EQ(again.Merged, 1);
  EXPECT_TRUE(again.Errors.empty());
}

TEST_F(SyncTest, CodexImportOfASessionNotArchivedIsKeptWithItsParent) {
  copyRealHome(home());
  // Without the Claude Code session it came from, Codex's import is the only copy.
  std::string session;
  for (const auto& e : fs::recursive_directory_iterator(home() + "/.claude/projects")) {
    if (e.path().extension() == ".jsonl" && readText(e.path().string()).find("Echo check") != std::string::npos) {
      session = e.path().stem().string();
      fs::remove(e.path());
    }
  }
  ASSERT_FALSE(session.empty());
  auto r = syncer().Run(ctx);
  EXPECT_EQ(r.Merged, 0);
  EXPECT_EQ(r.Imported["codex"], 4);
  bool found = false;
  for (const auto& t : store->Threads(ctx, 0, "codex", 0)) found = found || t.Parent == "claude:" + session;
  EXPECT_TRUE(found);
}

TEST_F(SyncTest, TheFirstFileOfAnIdWins) {
  writeTranscript(home() + "/.claude/projects/p/a.jsonl", "global");
  writeTranscript(profiles() + "/work/config/projects/p/a.jsonl", "profile");
  writeTranscript(profiles() + "/zeta/config/projects/p/b.jsonl", "zeta");
  writeTranscript(profiles() + "/alpha/config/projects/p/b.jsonl", "alpha");
  auto r = syncer().Run(ctx);
  EXPECT_EQ(r.Scanned["claude"], 4);
  EXPECT_EQ(r.Imported["claude"], 2);
  EXPECT_EQ(store->FindThread(ctx, "claude:a").Title, "global");
  EXPECT_EQ(store->FindThread(ctx, "claude:b").Title, "alpha");
}

TEST_F(SyncTest, BadFilesAreReportedAndTheRestGoesOn) {
  writeTranscript(home() + "/.claude/projects/p/good.jsonl", "fine words");
  // A line cut short and bytes that are not UTF-8: the lines that parse count.
  testutil::writeFile(home() + "/.claude/projects/p/cut.jsonl",
                      claudeLine("user", "before the cut") + R"({"type":"assistant","message":{"ro)");
  testutil::writeFile(home() + "/.claude/projects/p/latin1.jsonl", claudeLine("user", "caf\xe9 cr\xe8me"));
  // A file that cannot be read (a folder named like a transcript).
  fs::create_directories(home() + "/.claude/projects/p/folder.jsonl");
  // A Codex folder whose state database is damaged.
  fs::create_directories(home() + "/.codex");
  testutil::writeFile(home() + "/.codex/state_5.sqlite", std::string(4096, 'x'));
  auto r = syncer().Run(ctx);
  ASSERT_EQ(r.Errors.size(), 2u) << ::testing::PrintToString(r.Errors);
  EXPECT_TRUE(r.Errors[0].starts_with("codex: ")) << r.Errors[0];
  EXPECT_TRUE(r.Errors[1].starts_with("claude folder: read ")) << r.Errors[1];
  EXPECT_EQ(r.Imported["claude"], 3);
  EXPECT_EQ(store->FindThread(ctx, "claude:cut").Messages, 1);
  EXPECT_EQ(hitIDs("cut").size(), 1u);

  // Without a Codex folder and the unreadable file there is nothing to report.
  fs::remove_all(home() + "/.codex");
  fs::remove_all(home() + "/.claude/projects/p/folder.jsonl");
  EXPECT_TRUE(syncer().Run(ctx).Errors.empty());
}

TEST_F(SyncTest, AHugeTranscriptIsArchivedBesideTheOthers) {
  writeTranscript(home() + "/.claude/projects/p/small.jsonl", "small words");
  ASSERT_EQ(syncer().Run(ctx).Imported["claude"], 1);

  // 200 MB: a session whose tool printed 2 MB a hundred times, each output
  // different.
  const std::string huge = home() + "/.claude/projects/p/huge.jsonl";
  std::size_t size = 0;
  {
    std::ofstream out(huge, std::ios::binary);
    out << claudeLine("user", "summarise the build logs");
    for (int i = 0; i < 100; ++i) {
      std::string log;
      while (log.size() < (2u << 20)) log += "step " + std::to_string(i) + "." + std::to_string(log.size()) + " compiled\\n";
      out << R"({"type":"user","timestamp":"2026-01-02T03:04:06Z","message":{"role":"user","content":[)"
          << R"({"type":"tool_result","tool_use_id":"t)" << i << R"(","content":")" << log << "\"}]}}\n";
    }
    out << claudeLine("assistant", "the build logs look fine");
    size = static_cast<std::size_t>(out.tellp());
  }
  ASSERT_GT(size, 200u << 20);
  writeTranscript(home() + "/.claude/projects/p/after.jsonl", "later words");

  auto r = syncer().Run(ctx);
  EXPECT_TRUE(r.Errors.empty()) << ::testing::PrintToString(r.Errors);
  EXPECT_EQ(r.Imported["claude"], 2);
  EXPECT_EQ(r.Skipped, 1);
  const Thread t = store->FindThread(ctx, "claude:huge");
  EXPECT_EQ(t.Messages, 102);
  EXPECT_EQ(hitIDs("build logs"), (std::set<std::string>{"claude:summarise the build logs"}));
  EXPECT_EQ(hitIDs("later").size(), 1u);
  EXPECT_EQ(hitIDs("small").size(), 1u);
  // The last output comes back whole.
  auto last = store->Messages(ctx, t.ID, 101, 101, true, false, 0);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_GT(last[0].Text.size(), 1u << 20);
  EXPECT_TRUE(last[0].Text.starts_with("step 99.0 compiled\n")) << last[0].Text.substr(0, 40);
}

TEST_F(SyncTest, ACancelledRunStopsAndIsReported) {
  writeTranscript(home() + "/.claude/projects/p/a.jsonl", "words");
  auto cancelled = base::Context::background().withCancel();
  cancelled.cancel();
  Syncer s(*store, home(), nullptr, profiles());
  auto r = s.Run(cancelled);
  EXPECT_TRUE(r.Imported.empty());
  EXPECT_FALSE(s.Last().Running);
  EXPECT_EQ(s.Run(ctx).Imported["claude"], 1);
}

TEST_F(SyncTest, RunsNeverOverlap) {
  for (int i = 0; i < 20; ++i) writeTranscript(home() + "/.claude/projects/p/t" + std::to_string(i) + ".jsonl", "x");
  Syncer s(*store, home(), nullptr, profiles());
  Report a, b;
  std::thread first([&] { a = s.Run(ctx); });
  b = s.Run(ctx);
  first.join();
  // One of them imported all, the other found all unchanged.
  EXPECT_EQ(a.Imported["claude"] + b.Imported["claude"], 20);
  EXPECT_EQ(a.Skipped + b.Skipped, 20);
}

TEST(ProjectResolver, FindsTheProjectOfAFolder) {
  testutil::TempDir dir;
  const std::string home = dir.file("me");
  fs::create_directories(home + "/work/app/src");
  fs::create_directories(home + "/work/app/.git");
  fs::create_directories(home + "/work/lib/deep");
  fs::create_directories(home + "/other/x");
  ProjectResolver r(home, {{home + "/work", "Work"}});
  struct Case {
    std::string dir, key, name;
  };
  for (const auto& c : std::vector<Case>{
           {home + "/work/app/src", home + "/work/app", "app"},
           {home + "/work/app/src/", home + "/work/app", "app"},
           {home + "/work/lib/deep", home + "/work", "Work"},
           {home + "/other/x", home + "/other/x", "x"},
           {home, home, "~"},
           {"/", "/", "/"},
           {"", "(none)", "Без папки"},
       }) {
    EXPECT_EQ(r.resolve(c.dir), std::make_pair(c.key, c.name)) << c.dir;
  }

  // A Codex project at the home directory holds the home directory only.
  ProjectResolver atHome(home, {{home, "Everything"}, {home + "/work", "Work"}});
  for (const auto& c : std::vector<Case>{
           {home, home, "Everything"},
           {home + "/other/x", home + "/other/x", "x"},
           {home + "/work/lib/deep", home + "/work", "Work"},
       }) {
    EXPECT_EQ(atHome.resolve(c.dir), std::make_pair(c.key, c.name)) << c.dir;
  }
}

}  // namespace
}  // namespace kelvo::chats::testing

namespace kelvo::chats::testing {
namespace {

// A run shows its counts so far while it is under way. The redactor, called
// for every indexed message, holds the run in the middle of its first file
// until the test has looked.
TEST_F(SyncTest, ProgressShowsTheRunUnderWay) {
  for (int i = 0; i < 3; ++i) writeTranscript(home() + "/.claude/projects/p/t" + std::to_string(i) + ".jsonl", "x");
  std::mutex mu;
  std::condition_variable cv;
  bool looked = false, inside = false;
  Redactor hold = [&](std::string_view s) {
    std::unique_lock lock(mu);
    inside = true;
    cv.notify_all();
    cv.wait(lock, [&] { return looked; });
    return std::string(s);
  };
  Syncer s(*store, home(), hold, profiles());
  std::thread run([&] { s.Run(ctx); });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return inside; });
  }
  const Report now = s.Progress();
  EXPECT_TRUE(now.Running);
  // The first thread is put once the second has been read (and handed to
  // the store to prepare while it writes the first).
  EXPECT_EQ(now.Scanned.at("claude"), 2);
  EXPECT_TRUE(s.Last().Running);
  EXPECT_TRUE(s.Last().Scanned.empty()) << "the last finished run's report, of which there is none";
  {
    std::lock_guard lock(mu);
    looked = true;
  }
  cv.notify_all();
  run.join();
  EXPECT_FALSE(s.Progress().Running);
  EXPECT_EQ(s.Progress().Imported.at("claude"), 3);
}

}  // namespace
}  // namespace kelvo::chats::testing

namespace kelvo::chats::testing {
namespace {

// Codex holding its state database locked: the sync reads it from a copy.
TEST_F(SyncTest, ALockedCodexDatabaseIsReadFromACopy) {
  copyRealHome(home());
  Conn codex(home() + "/.codex/state_5.sqlite", SQLITE_OPEN_READWRITE);
  codex.exec("BEGIN EXCLUSIVE");
  auto r = syncer().Run(ctx);
  codex.exec("ROLLBACK");
  EXPECT_TRUE(r.Errors.empty()) << ::testing::PrintToString(r.Errors);
  EXPECT_EQ(r.Imported["codex"], 3);
}

}  // namespace
}  // namespace kelvo::chats::testing
