// The Codex reader over small databases made here with just the tables and
// columns it reads, and the read-only opening of another program's SQLite file.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"
#include "chats/db.h"
#include "chats/readers.h"
#include "testutil/testutil.h"

namespace kelvo::chats {
namespace {

namespace fs = std::filesystem;

// Milliseconds. Expected times are written as offsets from it, so a timestamp ending in 10:15:31Z
// is kT0 + 1000.
constexpr std::int64_t kT0 = 1740824130000;  // 2025-03-01T10:15:30Z
constexpr int kCreate = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;

// The four fields that decide what a message is. Time, Seq and Model are checked separately where
// they matter, which keeps the expected tables short.
struct Row {
  std::string role, kind, name, text;
  bool operator==(const Row&) const = default;
};
// Lets the test library print a Row in a failure message. It must stay in the namespace of Row,
// where argument-dependent lookup finds it.
std::ostream& operator<<(std::ostream& os, const Row& r) {
  return os << "{" << r.role << ", " << r.kind << ", " << r.name << ", " << r.text << "}";
}
std::vector<Row> rows(const std::vector<Message>& ms) {
  std::vector<Row> out;
  for (const auto& m : ms) out.push_back({m.Role, m.Kind, m.Name, m.Text});
  return out;
}

// Both times exist twice, in milliseconds and in seconds, so a test can leave one of them NULL and
// check the fallback.
const char* kThreadsTable =
    "CREATE TABLE threads(id TEXT PRIMARY KEY, title TEXT, name TEXT, cwd TEXT, git_branch TEXT, model TEXT, "
    "source TEXT, rollout_path TEXT, created_at_ms INTEGER, created_at INTEGER, updated_at_ms INTEGER, "
    "updated_at INTEGER, archived INTEGER);";
const char* kItemsTable =
    "CREATE TABLE thread_items(thread_id TEXT, item_type TEXT, item_json TEXT, created_at_ms INTEGER, "
    "rollout_ordinal INTEGER);";

// The connection closes on return, so the schema and rows are in the file before the reader under
// test opens it.
void makeDB(const std::string& path, const std::string& sql) {
  Conn c(path, kCreate);
  c.exec(sql);
}

// Binds the values as parameters, so JSON with quotes needs no SQL escaping. The argument order
// has to follow the columns of kItemsTable.
void addItem(Conn& c, const std::string& thread, const std::string& type, const std::string& json,
             std::int64_t ms, int ordinal) {
  c.prepare("INSERT INTO thread_items VALUES (?, ?, ?, ?, ?)").args(thread, type, json, ms, ordinal).exec();
}

// Names of the entries of a directory.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  // Lists one level only and in no fixed order, so callers test for emptiness or a single entry.
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

// ---- items ----

TEST(CodexReader, ItemsToMessages) {
  // One item can give no message, one or two. A command or tool call gives a tool_call and, unless
  // its output is null, a tool_output. Text parts and images of a user message are joined by line
  // breaks into one message, and the unsupported "mention" part is dropped.
  struct Case {
    const char* type;
    const char* json;
    // Empty when the item yields nothing, as with reasoning that has no parts or JSON that is cut
    // off.
    std::vector<Row> want;
  } cases[] = {
      {"userMessage",
       R"({"type":"userMessage","content":[{"type":"text","text":"look"},{"type":"image","url":"https://x/y.png"},)"
       R"({"type":"localImage","path":"/tmp/a.png"},{"type":"mention","name":"z"}]})",
       {{"user", "text", "", "look\n[image https://x/y.png]\n[image /tmp/a.png]"}}},
      {"userMessage", R"({"content":[{"type":"text","text":"  <user_instructions>be nice"}]})",
       {{"user", "meta", "", "  <user_instructions>be nice"}}},
      {"agentMessage", R"({"text":"hi <b>"})", {{"assistant", "text", "", "hi <b>"}}},
      {"reasoning", R"({"summary":["s1",{"k":"<"}],"content":["c1"]})",
       {{"assistant", "thinking", "", "s1\n{\"k\":\"\\u003c\"}\nc1"}}},
      {"reasoning", R"({"summary":[],"content":[]})", {}},
      {"commandExecution", R"({"command":"ls -la","aggregatedOutput":"a\nb\n","exitCode":0})",
       {{"assistant", "tool_call", "shell", "ls -la"}, {"tool", "tool_output", "shell", "a\nb\n"}}},
      {"commandExecution", R"({"command":["bash","-lc","x"],"aggregatedOutput":null})",
       {{"assistant", "tool_call", "shell", R"(["bash","-lc","x"])"}}},
      {"mcpToolCall", R"({"server":"kelvo","tool":"search","arguments":{"q":"a<b","n":2},"result":{"content":[]}})",
       {{"assistant", "tool_call", "kelvo.search", R"({"n":2,"q":"a\u003cb"})"},
        {"tool", "tool_output", "kelvo.search", R"({"content":[]})"}}},
      {"mcpToolCall", R"({"server":"s","tool":"t","arguments":{},"result":null})",
       {{"assistant", "tool_call", "s.t", "{}"}}},
      {"webSearch", R"({"query":"weather"})", {{"assistant", "tool_call", "web_search", "weather"}}},
      {"fileChange", R"({"changes":[{"path":"a.txt","kind":"add","diff":"+x"},7,{"path":"b.txt","diff":"-y"}]})",
       {{"assistant", "tool_call", "edit", "a.txt\n+x\nb.txt\n-y\n"}}},
      {"imageView", R"({"path":"/i.png"})", {{"tool", "image", "", "[image /i.png]"}}},
      {"imageGeneration", R"({"path":"/g.png"})", {{"tool", "image", "", "[image /g.png]"}}},
      {"contextCompaction", R"({"id": "c1",  "raw":true})",
       {{"system", "meta", "contextCompaction", R"({"id": "c1",  "raw":true})"}}},
      {"agentMessage", R"({"text":"cut)", {}},
  };
  for (const auto& c : cases) {
    auto got = codexItem(c.type, c.json, kT0, "gpt-5");
    EXPECT_EQ(rows(got), c.want) << c.type << " " << c.json;
    // Every message from an item carries the item's time, including both halves of a command.
    for (const auto& m : got) EXPECT_EQ(m.Time, kT0);
  }
  // The model is attached to what it wrote itself, answers and reasoning, and stays empty for user
  // messages and tool calls.
  EXPECT_EQ(codexItem("agentMessage", R"({"text":"x"})", 1, "gpt-5").at(0).Model, "gpt-5");
  EXPECT_EQ(codexItem("reasoning", R"({"summary":["x"]})", 1, "gpt-5").at(0).Model, "gpt-5");
  // A user message without content still gives one message, or at(0) would throw; empty reasoning
  // gives none.
  EXPECT_EQ(codexItem("userMessage", R"({"content":[]})", 1, "gpt-5").at(0).Model, "");
  EXPECT_EQ(codexItem("commandExecution", R"({"command":"ls"})", 1, "gpt-5").at(0).Model, "");
}

// ---- thread list ----

TEST(CodexReader, ThreadListNamesAndRoots) {
  testutil::TempDir home;
  // The four threads cover the order in which a title is chosen. t1 has a name, t2 an empty name
  // with an index entry, t3 no name and an empty index entry, and t4 a name of blanks only. Root
  // '/w/orphan' points to project 9, which doesn't exist.
  makeDB(home.file("state_5.sqlite"),
         std::string(kThreadsTable) +
             "CREATE TABLE projects(id INTEGER PRIMARY KEY, name TEXT);"
             "CREATE TABLE project_roots(path TEXT, project_id INTEGER);"
             "INSERT INTO projects VALUES (1, 'Kelvo');"
             "INSERT INTO project_roots VALUES ('/w/kelvo', 1), ('/w/orphan', 9);"
             "INSERT INTO threads VALUES ('t1', 'ignored', '  Given  ', '/w/kelvo', 'main', 'gpt-5', 'cli', '/r/1', "
             "1740824130123, 1, 1740824140456, 2, 0);"
             "INSERT INTO threads VALUES ('t2', 'from title', '', '/w', NULL, NULL, 'exec', '', NULL, 1740824130, "
             "NULL, 1740824150, 1);"
             "INSERT INTO threads VALUES ('t3', '  Long\n\n  title  ', NULL, '', NULL, NULL, '', '', 0, 0, 0, 0, 0);"
             "INSERT INTO threads VALUES ('t4', 'x', '   ', '', NULL, NULL, '', '', 0, 0, 0, 0, 0);");
  // t2 appears twice to show that the later line wins. The entry for t1 must lose to the name in
  // the database. The filler line is 5 MiB long, so the "Lost" entry after it must not reach t3.
  testutil::writeFile(home.file("session_index.jsonl"),
                      R"({"id":"t2","thread_name":"Old"})"
                      "\n"
                      R"({"id":"t2","thread_name":"From index"})"
                      "\n"
                      R"({"id":"t3","thread_name":""})"
                      "\n"
                      R"({"id":"t4","thread_name":"Four"})"
                      "\n"
                      R"({"id":"t1","thread_name":"Not used"})"
                      "\n" +
                          std::string(5 << 20, 'x') +  // longer than the index allows: reading stops here
                          "\n"
                          R"({"id":"t3","thread_name":"Lost"})"
                          "\n");
  CodexList list = CodexThreads(base::Context::background(), home.path());
  ASSERT_EQ(list.threads.size(), 4u);
  // Keyed by ID so that the checks below don't depend on the order of the list.
  std::map<std::string, codexMeta> byID;
  for (const auto& m : list.threads) byID[m.ID] = m;

  const codexMeta& t1 = byID.at("t1");
  // The raw title is kept here even though the thread has a name; codexTitle makes the choice
  // later.
  EXPECT_EQ(t1.Title, "ignored");
  EXPECT_EQ(t1.Cwd, "/w/kelvo");
  EXPECT_EQ(t1.Branch, "main");
  EXPECT_EQ(t1.Model, "gpt-5");
  EXPECT_EQ(t1.Source, "cli");
  EXPECT_EQ(t1.Rollout, "/r/1");
  // The millisecond column wins over the seconds column, which holds 1 in this row. 1740824130123
  // is kT0 + 123.
  EXPECT_EQ(t1.Created, kT0 + 123);
  EXPECT_EQ(t1.Updated, kT0 + 10456);
  EXPECT_FALSE(t1.Archived);
  const codexMeta& t2 = byID.at("t2");
  EXPECT_EQ(t2.Created, kT0);  // seconds when the ms column is null
  // 1740824150 seconds times 1000 is 20000 ms past kT0.
  EXPECT_EQ(t2.Updated, kT0 + 20000);
  // A NULL column reads as an empty string.
  EXPECT_EQ(t2.Branch, "");
  EXPECT_TRUE(t2.Archived);

  // t1 also shows that blanks around a name are trimmed, and t3 falls back to the database title
  // with each run of spaces and line breaks reduced to one space.
  struct Case {
    const char* id;
    const char* title;
  } titles[] = {{"t1", "Given"}, {"t2", "From index"}, {"t3", "Long title"}, {"t4", "Four"}};
  for (const auto& c : titles) EXPECT_EQ(codexTitle(byID.at(c.id)), c.title) << c.id;

  // The root without a matching project is left out instead of being listed with an empty name.
  EXPECT_EQ(list.roots, (std::map<std::string, std::string>{{"/w/kelvo", "Kelvo"}}));
}

// The index file and the project tables are optional. Without them the list still loads, with
// empty names and no roots.
TEST(CodexReader, ThreadListWithoutIndexOrRoots) {
  testutil::TempDir home;
  makeDB(home.file("state_5.sqlite"), std::string(kThreadsTable) +
                                          "INSERT INTO threads VALUES ('a', 't', NULL, '', NULL, NULL, '', '', "
                                          "0, 0, 0, 0, 0);");
  CodexList list = CodexThreads(base::Context::background(), home.path());
  ASSERT_EQ(list.threads.size(), 1u);
  EXPECT_EQ(list.threads[0].Name, "");
  EXPECT_TRUE(list.roots.empty());
}

TEST(CodexReader, MissingOrCorruptStateIsAnError) {
  testutil::TempDir dir;
  testutil::TempDir home;
  // Temporary files go to a directory of this test's own, so the last check can tell whether a
  // failed open left a copy there.
  testutil::ScopedEnv tmp("TMPDIR", dir.path());
  EXPECT_NE(testutil::errorOf([&] { CodexThreads(base::Context::background(), home.path()); }), "");
  // The file exists but doesn't begin with an SQLite header, so it fails in a different place from
  // the missing file above.
  testutil::writeFile(home.file("state_5.sqlite"), std::string(8192, 'Z'));
  EXPECT_NE(testutil::errorOf([&] { CodexThreads(base::Context::background(), home.path()); }), "");
  // A table without the columns read.
  fs::remove(home.file("state_5.sqlite"));
  // A valid database this time; the error comes from the query, after the file was opened
  // successfully.
  makeDB(home.file("state_5.sqlite"), "CREATE TABLE threads(id TEXT);");
  EXPECT_NE(testutil::errorOf([&] { CodexThreads(base::Context::background(), home.path()); }), "");
  EXPECT_TRUE(entries(dir.path()).empty()) << "a private copy was left behind";
}

// ---- one thread ----

TEST(CodexReader, SubagentAndParent) {
  // The source column holds either a plain word or JSON. The parent id is taken only from a
  // thread_spawn object, so "review" is a subagent without a parent. In the last case the JSON is
  // broken: the word "subagent" still marks the thread, but no parent is read.
  struct Case {
    const char* source;
    bool subagent;
    const char* parent;
  } cases[] = {
      {"cli", false, ""},
      {R"({"subagent":{"thread_spawn":{"parent_thread_id":"p-1","depth":1}}})", true, "p-1"},
      {R"({"subagent":"review"})", true, ""},
      {"subagent parent_thread_id {broken", true, ""},
  };
  for (const auto& c : cases) {
    codexMeta m;
    m.ID = "s";
    m.Source = c.source;
    // With neither a history database nor a rollout path, the thread is built from the list entry
    // alone, and that must not fail.
    Thread t = ParseCodex(base::Context::background(), nullptr, m);
    EXPECT_EQ(t.Subagent, c.subagent) << c.source;
    EXPECT_EQ(t.Parent, c.parent) << c.source;
  }
}

TEST(CodexReader, HistoryItemsInRolloutOrder) {
  testutil::TempDir dir;
  makeDB(dir.file("h.sqlite"), kItemsTable);
  Conn h(dir.file("h.sqlite"), kCreate);
  // Ordinal 2 is inserted before ordinal 1, so reading the rows in insertion order would put the
  // answer ahead of the question.
  addItem(h, "t1", "agentMessage", R"({"text":"second"})", kT0 + 2, 2);
  addItem(h, "t1", "userMessage", R"({"content":[{"type":"text","text":"first"}]})", kT0 + 1, 1);
  // An item type the reader doesn't know is kept as a system meta message that has the type as its
  // name and the raw JSON as its text.
  addItem(h, "t1", "futureThing", R"({"x":1})", kT0 + 3, 3);
  // Belongs to another thread, so it must show up neither in the messages nor in the count within
  // the version.
  addItem(h, "other", "agentMessage", R"({"text":"not mine"})", kT0, 1);
  // A rollout that must not be read while items exist.
  testutil::writeFile(dir.file("r.jsonl"),
                      R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"text":"r"}]}})"
                      "\n");

  codexMeta m;
  m.ID = "t1";
  m.Title = "ask";
  m.Cwd = "/w";
  m.Branch = "b";
  m.Model = "gpt-5";
  m.Created = kT0;
  m.Updated = kT0 + 9;
  m.Rollout = dir.file("r.jsonl");
  Thread t = ParseCodex(base::Context::background(), &h, m);
  EXPECT_EQ(t.Source, "codex");
  EXPECT_EQ(t.SourceID, "t1");
  EXPECT_EQ(t.SourcePath, m.Rollout);
  EXPECT_EQ(t.Title, "ask");
  EXPECT_EQ(t.Cwd, "/w");
  EXPECT_EQ(t.Branch, "b");
  EXPECT_EQ(t.Model, "gpt-5");
  EXPECT_EQ(t.Created, kT0);
  EXPECT_EQ(t.Updated, kT0 + 9);
  EXPECT_EQ(rows(t.Msgs), (std::vector<Row>{{"user", "text", "", "first"},
                                            {"assistant", "text", "", "second"},
                                            {"system", "meta", "futureThing", R"({"x":1})"}}));
  EXPECT_EQ(t.Msgs[0].Time, kT0 + 1);
  // Messages are numbered from 1 in their final order, so the third has Seq 3.
  EXPECT_EQ(t.Msgs[2].Seq, 3);
  EXPECT_EQ(t.Msgs[1].Model, "gpt-5");
  // The version joins the update time, the number of items and the title, here
  // "1740824130009-3-ask". A change in any of the three gives a new version.
  EXPECT_EQ(t.Version, std::to_string(kT0 + 9) + "-3-ask");
  // CodexVersion must give the same string as the full parse, or an unchanged thread would look
  // changed to a caller comparing the two.
  EXPECT_EQ(CodexVersion(base::Context::background(), &h, m), t.Version);
  m.Name = "Renamed";
  // A name takes precedence over the title in the version too, so a rename alone changes it while
  // time and count stay the same.
  EXPECT_EQ(CodexVersion(base::Context::background(), &h, m), std::to_string(kT0 + 9) + "-3-Renamed");
}

TEST(CodexReader, RolloutFallbackAndMissingRollout) {
  testutil::TempDir dir;
  makeDB(dir.file("h.sqlite"), kItemsTable);
  Conn h(dir.file("h.sqlite"), kCreate);
  // The table isn't empty but has nothing for t1. The fallback must depend on this thread's own
  // items, not on whether the database holds any.
  addItem(h, "other", "agentMessage", R"({"text":"x"})", 0, 1);
  const std::string rollout =
      R"({"type":"response_item","timestamp":"2025-03-01T10:15:31Z","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"hi"}]}})"
      "\n";
  testutil::writeFile(dir.file("r.jsonl"), rollout);

  codexMeta m;
  m.ID = "t1";
  m.Title = "T";
  m.Updated = 42;
  m.Rollout = dir.file("r.jsonl");
  // No database at all and a database without items for the thread must both lead to the rollout
  // file, with equal results.
  for (Conn* history : {static_cast<Conn*>(nullptr), &h}) {
    Thread t = ParseCodex(base::Context::background(), history, m);
    EXPECT_EQ(rows(t.Msgs), (std::vector<Row>{{"user", "text", "", "hi"}}));
    EXPECT_EQ(t.Msgs.at(0).Time, kT0 + 1000);
    // The size of the rollout file in bytes, marked with "r", takes the place of the item count,
    // so a file that grows changes the version even when the update time doesn't.
    EXPECT_EQ(t.Version, "42-r" + std::to_string(rollout.size()) + "-T");
  }

  m.Rollout = dir.file("gone.jsonl");
  // A rollout that is gone isn't an error: the thread comes back without messages, and its version
  // has 0 in the middle.
  Thread gone = ParseCodex(base::Context::background(), &h, m);
  EXPECT_TRUE(gone.Msgs.empty());
  EXPECT_EQ(gone.Messages, 0);
  EXPECT_EQ(gone.Version, "42-0-T");

  m.Rollout = dir.path();  // exists but cannot be read as lines
  // Unlike a missing file, one that exists but can't be read throws, so the thread isn't mistaken
  // for an empty one.
  EXPECT_NE(testutil::errorOf([&] { ParseCodex(base::Context::background(), &h, m); }), "");
}

TEST(CodexReader, CorruptHistoryFailsTheThread) {
  testutil::TempDir dir;
  testutil::writeFile(dir.file("h.sqlite"), std::string(8192, 'Q'));
  // Opening succeeds because SQLite reads the file only when the first statement needs it. The
  // damage shows up in ParseCodex.
  ROConn h = openRO(dir.file("h.sqlite"));
  codexMeta m;
  m.ID = "t1";
  m.Title = "T";
  m.Updated = 7;
  EXPECT_NE(testutil::errorOf([&] { ParseCodex(base::Context::background(), h.get(), m); }), "");
  // The version check doesn't throw on the same database but counts 0 items, so the error is
  // reported by the parse alone.
  EXPECT_EQ(CodexVersion(base::Context::background(), h.get(), m), "7-0-T");
}

TEST(CodexReader, RolloutLines) {
  testutil::TempDir dir;
  auto path = dir.file("rollout.jsonl");
  // Ends before the last digit of the seconds. Each line adds its own, from 1Z to 9Z, which gives
  // times one second apart.
  std::string ts = R"("timestamp":"2025-03-01T10:15:3)";
  // Fourteen lines give nine messages. The session header, the reasoning with an empty summary,
  // the event that repeats an answer, the web search without a query and the cut-off last line
  // produce nothing, and none of them stops the reading.
  testutil::writeFile(
      path,
      R"({"timestamp":"2025-03-01T10:15:30Z","type":"session_meta","payload":{"id":"x"}})"
      "\n" +
          ("{" + ts + R"(1Z","type":"response_item","payload":{"type":"message","role":"developer","content":[{"type":"input_text","text":"rules"}]}})") +
          "\n{" + ts +
          R"(2Z","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"<environment_context>cwd</environment_context>"}]}})"
          "\n{" +
          ts +
          R"(3Z","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"run"},{"type":"input_text","text":"ls"}]}})"
          "\n{" +
          ts +
          R"(4Z","type":"response_item","payload":{"type":"reasoning","summary":[{"type":"summary_text","text":"think"}],"content":null}})"
          "\n{" +
          ts + R"(5Z","type":"response_item","payload":{"type":"reasoning","summary":[]}})"
               "\n{" +
          ts +
          R"(6Z","type":"response_item","payload":{"type":"function_call","name":"shell","arguments":"{\"command\":[\"ls\"]}","call_id":"c1"}})"
          "\n{" +
          ts + R"(7Z","type":"response_item","payload":{"type":"function_call_output","call_id":"c1","output":"a.txt"}})"
               "\n{" +
          ts +
          R"(8Z","type":"response_item","payload":{"type":"custom_tool_call","name":"apply_patch","input":"*** Begin Patch"}})"
          "\n{" +
          ts + R"(9Z","type":"response_item","payload":{"type":"custom_tool_call_output","output":{"ok":true}}})"
               "\n" +
          R"({"timestamp":"2025-03-01T10:15:40Z","type":"event_msg","payload":{"type":"agent_message","message":"dup"}})"
          "\n" +
          R"({"timestamp":"2025-03-01T10:15:40Z","type":"response_item","payload":{"type":"web_search_call"}})"
          "\n" +
          R"({"timestamp":"2025-03-01T10:15:41Z","type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":"done"}]}})"
          "\n" +
          R"({"timestamp":"2025-03-01T10:15:42Z","type":"response_item","payload":{"type":"message","role":"assistant","cont)"
          "\n");
  Thread t;
  parseRollout(path, t);
  // Developer text and user text that opens with an environment_context tag both become system
  // meta messages. A reasoning summary is kept as a JSON array with sorted keys. Arguments that
  // are already a string are taken as they are, while an output object is encoded. Tool outputs
  // have no name here, even when the call_id matches a named call.
  EXPECT_EQ(rows(t.Msgs), (std::vector<Row>{
                              {"system", "meta", "", "rules"},
                              {"system", "meta", "", "<environment_context>cwd</environment_context>"},
                              {"user", "text", "", "run\nls"},
                              {"assistant", "thinking", "", R"([{"text":"think","type":"summary_text"}])"},
                              {"assistant", "tool_call", "shell", R"({"command":["ls"]})"},
                              {"tool", "tool_output", "", "a.txt"},
                              {"assistant", "tool_call", "apply_patch", "*** Begin Patch"},
                              {"tool", "tool_output", "", R"({"ok":true})"},
                              {"assistant", "text", "", "done"},
                          }));
  // The first line is at kT0 but yields no message, so the first time is one second later.
  EXPECT_EQ(t.Msgs.front().Time, kT0 + 1000);
  // Taken from 10:15:41, as the unfinished line at 10:15:42 is skipped.
  EXPECT_EQ(t.Msgs.back().Time, kT0 + 11000);
}

TEST(CodexReader, ImportedFromClaude) {
  testutil::TempDir home;
  // A missing file and, below, one that isn't JSON both mean that nothing was imported; neither
  // raises an error.
  EXPECT_TRUE(codexImportedFromClaude(home.path()).empty());
  testutil::writeFile(home.file("external_agent_session_imports.json"), "{not json");
  EXPECT_TRUE(codexImportedFromClaude(home.path()).empty());
  testutil::writeFile(home.file("external_agent_session_imports.json"),
                      R"({"records":[{"source_path":"/h/.claude/projects/-w/abc-123.jsonl","imported_thread_id":"th-1"},)"
                      R"({"source_path":"","imported_thread_id":"th-2"},"junk",)"
                      R"({"source_path":"/x/def.jsonl","imported_thread_id":"th-3","extra":1}]})");
  // Maps the imported thread id to the file name of its source without directory and extension, so
  // ".../abc-123.jsonl" gives "abc-123". The record with an empty path and the bare string are
  // skipped one by one without losing the rest, and the unknown field is ignored.
  EXPECT_EQ(codexImportedFromClaude(home.path()),
            (std::map<std::string, std::string>{{"th-1", "abc-123"}, {"th-3", "def"}}));
}

// ---- read-only opening ----

TEST(ReadOnlyOpen, InPlaceWhenPossible) {
  testutil::TempDir dir;
  testutil::TempDir tmp;
  // Any copy that openRO made would land in this directory, so finding it empty proves that the
  // original was opened in place.
  testutil::ScopedEnv env("TMPDIR", tmp.path());
  makeDB(dir.file("s.sqlite"), "CREATE TABLE t(x); INSERT INTO t VALUES (1);");
  ROConn db = openRO(dir.file("s.sqlite"));
  EXPECT_TRUE(entries(tmp.path()).empty());
  EXPECT_NE(testutil::errorOf([&] { db->exec("INSERT INTO t VALUES (2)"); }), "");  // truly read-only
  closeRO(db);
  // closeRO also clears the caller's pointer, so the closed connection can't be used again by
  // accident.
  EXPECT_EQ(db, nullptr);

  // A missing file is reported as such, with no copy attempted.
  const std::string missing = dir.file("thread_history_1.sqlite");
  // The whole text is compared, so the message has to name the path that was asked for and not one
  // of a temporary copy.
  EXPECT_EQ(testutil::errorOf([&] { openRO(missing); }),
            "open " + missing + ": unable to open database file");
  EXPECT_TRUE(entries(tmp.path()).empty());
}

// Builds a database whose only row lives in the write-ahead log and then makes that log unusable
// where it is. Reading the row therefore proves that the copy includes the log and not just the
// main file.
TEST(ReadOnlyOpen, ALogThatCannotBeUsedInPlaceIsReadFromACopyRemovedAfterwards) {
  testutil::TempDir home;
  testutil::TempDir tmp;
  testutil::ScopedEnv env("TMPDIR", tmp.path());
  const std::string state = home.file("state_5.sqlite");
  {
    Conn c(state, kCreate);
    c.exec("PRAGMA journal_mode=WAL");
    c.exec(std::string(kThreadsTable) +
           "INSERT INTO threads VALUES ('w1', 'only in the log', NULL, '', NULL, NULL, '', '', 0, 0, 0, 0, 0);");
    // Leave the rows in the write-ahead log.
    ASSERT_EQ(sqlite3_db_config(c.raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr), SQLITE_OK);
  }
  // Confirms the setup: without a filled log the checks below could pass for the wrong reason.
  ASSERT_GT(fs::file_size(state + "-wal"), 0u);
  // Kept for the end of the test, where an unchanged size shows that reading didn't touch the
  // original log.
  const auto walSize = fs::file_size(state + "-wal");
  // An index file that cannot be opened (a link to nowhere, which SQLite
  // refuses to follow) makes the log unusable in place, even for root.
  fs::remove(state + "-shm");
  fs::create_symlink(home.file("nowhere"), state + "-shm");
  // Shows that an ordinary read-only connection really fails on these files, so the success of
  // openRO further down must come from the copy.
  EXPECT_NE(testutil::errorOf([&] {
              Conn c("file:" + state + "?mode=ro", SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
              // The statement is needed because opening alone doesn't read the file, so the error
              // may appear only here.
              c.prepare("SELECT count(*) FROM sqlite_master").exec();
            }),
            "");

  {
    // The inner block limits the connection's life, so the check after it sees the directory once
    // the copy should be gone.
    ROConn db = openRO(state);
    auto made = entries(tmp.path());
    ASSERT_EQ(made.size(), 1u);
    EXPECT_TRUE(made[0].starts_with("kelvorin-codex-")) << made[0];
    // The copy keeps the original file name inside its own directory and can be read and written
    // by the owner alone, since it holds the user's conversations.
    EXPECT_EQ(testutil::fileMode(tmp.path() + "/" + made[0] + "/state_5.sqlite"), 0600);
    auto st = db->prepare("SELECT title FROM threads");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.text(0), "only in the log");
  }
  // Letting the ROConn go out of scope is enough to delete the whole temporary directory; no call
  // to closeRO is needed.
  EXPECT_TRUE(entries(tmp.path()).empty());

  // The same files through the public path: CodexThreads has to use the copying open as well and
  // clean up before it returns.
  CodexList list = CodexThreads(base::Context::background(), home.path());
  ASSERT_EQ(list.threads.size(), 1u);
  EXPECT_EQ(codexTitle(list.threads[0]), "only in the log");
  EXPECT_TRUE(entries(tmp.path()).empty());
  // The other program's files are as they were.
  EXPECT_EQ(fs::file_size(state + "-wal"), walSize);
  // The broken link is still a link, so SQLite's index file wasn't rebuilt in the other program's
  // directory.
  EXPECT_TRUE(fs::is_symlink(state + "-shm"));
}

}  // namespace
}  // namespace kelvo::chats
