/*
 * Checks how stored threads are looked up, listed and read back, and which shell command continues
 * a thread. The archive tests write threads through the fixture's put and then query the same
 * store, so the expected rows follow from the times, sources and projects given there. The command
 * test needs no store: it builds Thread values by hand and depends on real files in a temporary
 * directory.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "chats/archive_fixture.h"

namespace kelvo::chats::testing {
namespace {

class BrowseTest : public ArchiveTest {};

// A reference may be "source:id", a bare source id or a row number. In "foo:abc" the part before
// the colon is no source, so the whole text is matched as an id. "abc" needs an exact match and
// doesn't find "foo:abc".
TEST_F(BrowseTest, FindThreadByReference) {
  put(thread("codex", "abc", {msg(1, "user", "text", "x")}));
  put(thread("claude", "foo:abc", {msg(1, "user", "text", "y")}));
  put(thread("qwen", "3", {msg(1, "user", "text", "z")}));
  auto codex = idOf("codex", "abc");
  struct Case {
    std::string ref;
    // A case passes on either outcome, since a thrown error's text is put in the same string as a
    // found thread. The last case also shows that a line break is escaped in the message.
    std::string want;  // source:source_id, or the error
  };
  for (const auto& c : std::vector<Case>{{"codex:abc", "codex:abc"},
                                         {"foo:abc", "claude:foo:abc"},
                                         {"abc", "codex:abc"},
                                         {std::to_string(codex), "codex:abc"},
                                         {"3", "qwen:3"},
                                         {"claude:abc", "no thread \"claude:abc\""},
                                         {"nothing\n", "no thread \"nothing\\n\""}}) {
    std::string got;
    try {
      auto t = store->FindThread(ctx, c.ref);
      got = t.Source + ":" + t.SourceID;
    } catch (const base::Error& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.want) << c.ref;
  }
}

TEST_F(BrowseTest, MessagesInRangeWithoutToolsAndMeta) {
  std::vector<Message> msgs;
  const char* kinds[] = {"text", "tool_call", "tool_output", "meta", "thinking", "image"};
  for (int i = 1; i <= 24; ++i) {
    // The remainder picks the kind: 1 is a tool_call, 5 an image, 6 a text, and then the cycle
    // starts again.
    std::string kind = kinds[i % 6];
    std::string text = kind == "image" ? "data:image/png;base64,QUJD" + std::to_string(i) : "m" + std::to_string(i);
    msgs.push_back(msg(i, "assistant", kind, text, i));
  }
  put(thread("claude", "t", msgs));
  auto id = idOf("claude", "t");
  auto got = store->Messages(ctx, id, 10, 20, false, false, 0);
  std::vector<int> seqs;
  for (const auto& m : got) {
    seqs.push_back(m.Seq);
    EXPECT_TRUE(m.Kind == "text" || m.Kind == "image") << m.Kind;
  }
  // Both ends of 10 to 20 are inclusive bounds. Images fall on 11 and 17 and texts on 12 and 18;
  // the other kinds are filtered out with both flags off.
  EXPECT_EQ(seqs, (std::vector<int>{11, 12, 17, 18}));
  EXPECT_EQ(store->Messages(ctx, id, 0, 0, true, true, 0).size(), 24u);
  // An upper bound of 0 means no bound. Messages 20 to 24 are tool_output, meta, thinking, image
  // and text, of which three remain.
  EXPECT_EQ(store->Messages(ctx, id, 20, 0, true, false, 0).size(), 3u);
  EXPECT_TRUE(store->Messages(ctx, 9999, 0, 0, true, true, 0).empty());
}

TEST_F(BrowseTest, MaxBytesCutsAtACharacterStart) {
  std::string ascii(10000, 'a');
  std::string cyr;
  for (int i = 0; i < 100; ++i) cyr += "ж";  // two bytes each
  put(thread("claude", "t", {msg(1, "user", "text", ascii), msg(2, "user", "text", cyr)}));
  auto got = store->Messages(ctx, idOf("claude", "t"), 0, 0, true, true, 101);
  // 10000 bytes less the 101 kept leaves 9899 for the note.
  EXPECT_EQ(got[0].Text, std::string(101, 'a') + "… [9899 bytes more]");
  // Byte 101 would split the 51st two-byte letter, so the cut moves back to 100 and 100 of the 200
  // bytes remain. A limit equal to the length, as below, adds no note.
  EXPECT_EQ(got[1].Text, cyr.substr(0, 100) + "… [100 bytes more]");
  EXPECT_EQ(store->Messages(ctx, idOf("claude", "t"), 0, 0, true, true, 200).at(1).Text, cyr);
}

TEST_F(BrowseTest, ProjectsAndThreadLists) {
  auto mk = [&](const std::string& src, const std::string& id, std::int64_t updated, bool sub, const std::string& proj) {
    auto t = thread(src, id, {msg(1, "user", "text", "x")});
    // Replaces the 0 that thread() took from the message time, so the order of the lists is under
    // the test's control.
    t.Updated = updated;
    t.Subagent = sub;
    put(t, proj);
  };
  mk("claude", "a", 100, false, "/w/one");
  mk("codex", "b", 300, false, "/w/one");
  mk("claude", "c", 200, false, "/w/two");
  mk("codex", "d", 900, true, "/w/subonly");
  mk("claude", "e", 200, false, "/w/two");
  auto names = [](const std::vector<Project>& ps) {
    std::vector<std::string> out;
    for (const auto& p : ps) out.push_back(p.Name + "/" + std::to_string(p.Threads) + "/" + std::to_string(p.Updated));
    return out;
  };
  // The newest project comes first. "subonly" is missing because its single thread belongs to a
  // subagent.
  EXPECT_EQ(names(store->ProjectsOf(ctx, "")), (std::vector<std::string>{"one/2/300", "two/2/200"}));
  // With a source given, counts and times cover that source alone: "one" drops to one thread at
  // 100 and moves behind "two".
  EXPECT_EQ(names(store->ProjectsOf(ctx, "claude")), (std::vector<std::string>{"two/2/200", "one/1/100"}));
  auto ids = [](const std::vector<Thread>& ts) {
    std::vector<std::string> out;
    for (const auto& t : ts) out.push_back(t.SourceID);
    return out;
  };
  // A limit of 0 returns all four. "e" and "c" share the time 200, and the one stored later comes
  // first.
  EXPECT_EQ(ids(store->Threads(ctx, 0, "", 0)), (std::vector<std::string>{"b", "e", "c", "a"}));
  EXPECT_EQ(ids(store->Threads(ctx, 0, "claude", 2)), (std::vector<std::string>{"e", "c"}));
  auto one = store->ProjectsOf(ctx, "").at(0).ID;
  EXPECT_EQ(ids(store->Threads(ctx, one, "", 10)), (std::vector<std::string>{"b", "a"}));
  auto t = store->FindThread(ctx, "codex:b");
  EXPECT_EQ(t.Project, "one");
  EXPECT_EQ(base::encodeJSON(toJSON(t)),
            R"({"id":)" + std::to_string(t.ID) +
                R"(,"source":"codex","source_id":"b","title":"","created_ms":0,"updated_ms":300,"messages":1,"project_id":)" +
                std::to_string(t.ProjectID) + R"(,"project":"one"})");
}

TEST(ResumeCommand, ByAgent) {
  testutil::TempDir dir;
  auto profileFile = dir.path() + "/claude-profiles/work/config/projects/p/abc.jsonl";
  auto plainFile = dir.path() + "/.claude/projects/p/abc.jsonl";
  for (const auto& f : {profileFile, plainFile}) {
    // The command for this source depends on the file being there: a deleted path or a directory
    // gives an empty command, as two cases below show.
    std::filesystem::create_directories(std::filesystem::path(f).parent_path());
    testutil::writeFile(f, "{}\n");
  }
  auto mk = [](std::string source, std::string id, std::string cwd, std::string path) {
    Thread t;
    t.Source = std::move(source);
    t.SourceID = std::move(id);
    t.Cwd = std::move(cwd);
    t.SourcePath = std::move(path);
    return t;
  };
  struct Case {
    Thread t;
    std::string want;
  };
  // Ids of plain characters stay bare, others are put in single quotes, and a quote inside is
  // written as '\'' so the shell can't expand any of it.
  std::vector<Case> cases = {
      {mk("codex", "019a-77", "", ""), "codex resume 019a-77"},
      {mk("qwen", "q1", "/w/demo", ""), "cd '/w/demo' && qwen --resume q1"},
      {mk("qwen", "x$(touch y)", "", ""), "qwen --resume 'x$(touch y)'"},
      {mk("codex", "it's", "", ""), "codex resume 'it'\\''s'"},
      {mk("claude", "abc", "", profileFile), "kelvo claude use 'work' -- --resume 'abc'"},
      {mk("claude", "abc", "/w/it's", profileFile), "cd '/w/it'\\''s' && kelvo claude use 'work' -- --resume 'abc'"},
      {mk("claude", "abc_-9", "", plainFile), "claude --resume abc_-9"},
      {mk("claude", "a b", "", plainFile), "claude --resume 'a b'"},
      {mk("claude", "abc", "/w", dir.path() + "/deleted.jsonl"), ""},
      {mk("claude", "abc", "/w", dir.path()), ""},
      {mk("cursor", "x", "/w", ""), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ResumeCommand(c.t), c.want) << c.t.Source << " " << c.t.SourceID;
}

}  // namespace
}  // namespace kelvo::chats::testing
