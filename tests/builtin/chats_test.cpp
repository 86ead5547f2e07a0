/*
 * Drives the chats tools the way an agent would: threads are put into an archive, a tool is called
 * by name with JSON arguments, and the reply is compared as raw text or as parsed JSON. The
 * fixture builds the provider over the store that the base fixture opens and holds the time zone
 * at UTC, so dates in replies are constant. Message times are offsets from one fixed instant,
 * which also settles the order of the results. Tests that need redaction or sync status set the
 * provider's hooks before calling.
 */
#include "builtin/chats.h"

#include <gtest/gtest.h>

#include <ctime>

#include "base/error.h"
#include "chats/archive_fixture.h"
#include "testutil/testutil.h"

namespace kelvo::builtin {
namespace {

using base::Json;
using base::OJson;
using chats::testing::msg;
using chats::testing::thread;
using testutil::errorOf;

// These constants are in milliseconds, the unit the message times, dateOf and day work in.
constexpr std::int64_t kMinute = 60'000;
constexpr std::int64_t kDay = 86'400'000;
constexpr std::int64_t kMarch1 = 1'740'787'200'000;                      // 2025-03-01T00:00:00Z
constexpr std::int64_t kT0 = kMarch1 + 14 * 60 * kMinute + 5 * kMinute;  // 2025-03-01 14:05 UTC

// The local zone for a scope; the C library reads TZ again on both ends.
class Zone {
  // Members are destroyed in reverse order of declaration, so env_ restores TZ first and this
  // tzset then reads the restored value. Declared the other way round, the C library would keep
  // the test's zone after the scope ends.
  struct Reread {
    ~Reread() { tzset(); }
  };
  Reread reread_;  // destroyed last, after TZ is restored
  testutil::ScopedEnv env_;

 public:
  // env_ has already set TZ when the body runs, so tzset sees the new zone.
  explicit Zone(const char* tz) : env_("TZ", tz) { tzset(); }
};

// A successful reply has no isError key at all and holds exactly one content item, whose text is
// the whole answer.
std::string resultText(const Json& r) {
  EXPECT_FALSE(r.contains("isError"));
  EXPECT_EQ(r.at("content").size(), 1u);
  return r.at("content").at(0).at("text").get<std::string>();
}

// OJson keeps the keys in the order they were written, so comparing this list checks the order of
// the fields as well as their presence.
std::vector<std::string> keysOf(const OJson& o) {
  std::vector<std::string> out;
  for (auto it = o.begin(); it != o.end(); ++it) out.push_back(it.key());
  return out;
}

// The sequence numbers of the message lines of a get_thread text.
std::vector<int> seqsOf(const std::string& text) {
  std::vector<int> out;
  std::size_t at = 0;
  // A message line starts with its number in brackets, and the header always comes before the
  // first one, so the newline is there to match. From "\n[12] user" the text after the bracket is
  // "12] user" and stoi stops at the bracket, giving 12. Message bodies used with this helper must
  // not start a line with a bracket, or it would be taken for a number.
  while ((at = text.find("\n[", at)) != std::string::npos) {
    out.push_back(std::stoi(text.substr(at + 2)));
    // Steps past the newline just matched; without it the same line would be found forever.
    ++at;
  }
  return out;
}

// Both ends are included; from above to gives an empty list.
std::vector<int> range(int from, int to) {
  std::vector<int> out;
  for (int i = from; i <= to; ++i) out.push_back(i);
  return out;
}

class ChatsTest : public chats::testing::ArchiveTest {
 protected:
  void SetUp() override {
    // The base has to run first: the provider is built on the store it sets up.
    ArchiveTest::SetUp();
    provider = std::make_unique<Chats>(*store);
  }

  // Null arguments stand for a call without any, which the tools without required fields accept.
  Json call(const std::string& tool, const Json& args = nullptr) { return provider->Call(ctx, agent, tool, args); }
  std::string text(const std::string& tool, const Json& args = nullptr) { return resultText(call(tool, args)); }
  // Only for tools that answer in JSON; get_thread and resume reply with plain text and are read
  // through text().
  OJson json(const std::string& tool, const Json& args = nullptr) { return base::parseOrderedJSON(text(tool, args)); }
  std::int64_t id(const std::string& source, const std::string& sourceID) {
    // Threads are found by "source:id", which stays clear even if two agents use the same id. The
    // result is the archive's own number for the thread, the one that replies carry.
    return store->FindThread(ctx, source + ":" + sourceID).ID;
  }

  // Built before SetUp runs, so every date a tool renders in these tests is in UTC.
  Zone zone{"UTC"};
  vault::Agent agent;
  std::unique_ptr<Chats> provider;
};

TEST(ChatsTools, NamesOrderSchemasAndHints) {
  testutil::TempDir dir;
  auto store = chats::Store::Open(dir.file("c.kel"), chats::testing::testKey());
  Chats c(*store);
  EXPECT_EQ(c.Name(), "chats");
  EXPECT_FALSE(c.Outbound());

  struct Want {
    const char* name;
    Json required;  // null when nothing is required
    std::vector<std::string> properties;
  };
  // In the order the provider lists its tools, which the test holds it to; the checks further down
  // pick tools by index and rely on that order. Properties are alphabetical because Json walks the
  // keys of an object sorted.
  const std::vector<Want> want = {
      {"search", {"query"}, {"include_subagents", "limit", "project", "query", "since", "source", "until", "variants"}},
      {"get_thread", {"thread"}, {"around", "from", "include_tools", "max_chars", "thread", "to"}},
      {"list_projects", nullptr, {}},
      {"list_threads", nullptr, {"limit", "project", "source"}},
      {"resume", {"thread"}, {"thread"}},
      {"status", nullptr, {}},
  };
  auto tools = c.Tools();
  ASSERT_EQ(tools.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    const auto& t = tools[i];
    EXPECT_EQ(t.name, want[i].name);
    EXPECT_EQ(t.hint("readOnlyHint"), true);
    EXPECT_FALSE(c.NeedsApproval(t.name));
    EXPECT_FALSE(t.description.empty());
    EXPECT_EQ(t.inputSchema.at("type"), "object");
    // A schema without a required list yields null here, which equals the nullptr in the table; an
    // empty list would not match.
    EXPECT_EQ(t.inputSchema.value("required", Json()), want[i].required);
    std::vector<std::string> props;
    for (const auto& [k, v] : t.inputSchema.at("properties").items()) props.push_back(k);
    EXPECT_EQ(props, want[i].properties);
  }

  const Json& search = tools[0].inputSchema.at("properties");
  // Whole objects are compared, so an extra or missing key fails too. That is why
  // include_subagents below is shown to have a type and no description.
  EXPECT_EQ(search.at("source"),
            Json({{"type", "string"}, {"enum", {"claude", "codex", "qwen"}}, {"description", "Only this agent"}}));
  EXPECT_EQ(search.at("variants"), Json({{"type", "array"},
                                         {"items", {{"type", "string"}}},
                                         {"description", "Alternative phrasings; any may match"}}));
  EXPECT_EQ(search.at("limit"), Json({{"type", "integer"}, {"description", "1-30, default 10"}}));
  EXPECT_EQ(search.at("include_subagents"), Json({{"type", "boolean"}}));
  EXPECT_NE(tools[0].description.find("(e.g. query \"заклёпки на сапоги\", variants [\"клёпки ботинки\", "
                                      "\"rivets boots\", \"люверсы обувь\"])"),
            std::string::npos);
  EXPECT_EQ(tools[1].inputSchema.at("properties").at("max_chars"),
            Json({{"type", "integer"}, {"description", "Total budget, default 20000"}}));
  EXPECT_EQ(tools[3].inputSchema.at("properties").at("source"),
            Json({{"type", "string"}, {"enum", {"claude", "codex", "qwen"}}}));
  EXPECT_EQ(tools[5].description, "Archive size, counts per agent and the last sync.");
}

TEST(ChatsDates, LocalMinuteAndCalendarDays) {
  {
    Zone utc("UTC");
    EXPECT_EQ(dateOf(0), "");
    // Seconds are cut off, not rounded: 59.999 seconds past 14:05 is still 14:05.
    EXPECT_EQ(dateOf(kT0 + 59'999), "2025-03-01 14:05");
    struct Case {
      const char* text;
      std::int64_t start, end;
    };
    // The end of a day is its last millisecond, and 0 at both ends means the text is not a date.
    // 2024-02-29 lies 366 days before 2025-03-01, while the same day in 2025 does not exist and
    // must not roll over into March. The format is strict: "+025-03-01" has the right length and
    // would get past a parser that accepts signed numbers.
    const std::vector<Case> cases = {
        {"2025-03-01", kMarch1, kMarch1 + kDay - 1},
        {"2024-02-29", kMarch1 - 366 * kDay, kMarch1 - 365 * kDay - 1},
        {"1970-01-01", 0, kDay - 1},  // midnight of the epoch itself is "no limit"
        {"2025-02-30", 0, 0},
        {"2025-02-29", 0, 0},
        {"2025-04-31", 0, 0},
        {"2025-13-01", 0, 0},
        {"2025-00-10", 0, 0},
        {"2025-03-00", 0, 0},
        {"yesterday", 0, 0},
        {"", 0, 0},
        {"2025-3-1", 0, 0},
        {"2025/03/01", 0, 0},
        {" 2025-03-01", 0, 0},
        {"2025-03-01T00:00", 0, 0},
        {"+025-03-01", 0, 0},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.text);
      EXPECT_EQ(day(c.text, false), c.start);
      EXPECT_EQ(day(c.text, true), c.end);
    }
  }
  // Three hours east of UTC: the local day starts three hours earlier.
  Zone east("XYZ-3");
  // POSIX zone strings count westward, so "XYZ-3" is three hours ahead of UTC and 14:05 becomes
  // 17:05. Local midnight of March 1 is 21:00 UTC on the last day of February.
  EXPECT_EQ(dateOf(kT0), "2025-03-01 17:05");
  EXPECT_EQ(day("2025-03-01", false), kMarch1 - 3 * 60 * kMinute);
  EXPECT_EQ(day("2025-03-01", true), kMarch1 + kDay - 3 * 60 * kMinute - 1);
}

TEST_F(ChatsTest, SearchLimitOutsideOneToThirtyIsTen) {
  // More threads than the largest limit allows, so a reply of 10 or 30 rows can only come from the
  // limit. Each thread holds one matching message.
  for (int i = 0; i < 35; ++i) {
    put(thread("codex", "r" + std::to_string(i),
               {msg(1, "user", "text", "rivets for boots " + std::to_string(i), kT0)}));
  }
  struct Case {
    Json limit;
    std::size_t want;
  };
  // A value out of range falls back to the default instead of being clamped: 31 gives 10 rows, not
  // 30. Null stands for leaving the argument out.
  const std::vector<Case> cases = {{nullptr, 10}, {0, 10}, {-1, 10}, {31, 10}, {30, 30}, {1, 1}, {7, 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit.dump());
    Json args = {{"query", "rivets"}};
    if (!c.limit.is_null()) args["limit"] = c.limit;
    OJson out = json("search", args);
    EXPECT_EQ(out.at("count"), c.want);
    EXPECT_EQ(out.at("results").size(), c.want);
  }
}

TEST_F(ChatsTest, SearchRowsAndRedactedPassages) {
  auto t = thread("claude", "s1",
                  {msg(1, "user", "text", "where is the db login", kT0),
                   msg(2, "assistant", "text", "the password is hunter2xyz, keep that password safe", kT0 + kMinute)},
                  "Database setup");
  t.Model = "claude-opus";
  put(t, "/home/u/Billing");
  put(thread("qwen", "s2", {msg(1, "user", "text", "the kettle boils", kT0)}), "/home/u/other");
  // Replaces each occurrence, 10 being the length of the secret. The loop ends because the
  // replacement does not contain the text searched for.
  provider->Redact = [](std::string_view s) {
    std::string out(s);
    for (std::size_t at; (at = out.find("hunter2xyz")) != std::string::npos;) out.replace(at, 10, "[secret:db]");
    return out;
  };

  OJson out = json("search", {{"query", "password"}});
  EXPECT_EQ(keysOf(out), (std::vector<std::string>{"count", "results"}));
  ASSERT_EQ(out.at("count"), 1);
  OJson row = out.at("results").at(0);
  EXPECT_EQ(keysOf(row), (std::vector<std::string>{"thread", "title", "project", "agent", "model", "when", "seq",
                                                   "role", "passage"}));
  EXPECT_EQ(row.at("thread"), id("claude", "s1"));
  EXPECT_EQ(row.at("title"), "Database setup");
  EXPECT_EQ(row.at("project"), "Billing");
  EXPECT_EQ(row.at("agent"), "claude");
  EXPECT_EQ(row.at("model"), "claude-opus");
  // The time of the matching message, one minute after the thread began, not that of the thread.
  EXPECT_EQ(row.at("when"), "2025-03-01 14:06");
  EXPECT_EQ(row.at("seq"), 2);
  EXPECT_EQ(row.at("role"), "assistant");
  const std::string passage = row.at("passage");
  EXPECT_NE(passage.find("[secret:db]"), std::string::npos) << passage;
  EXPECT_EQ(passage.find("hunter2xyz"), std::string::npos) << passage;

  // Only one word matching, in a thread without a model: a partial match.
  row = json("search", {{"query", "kettle zebra"}}).at("results").at(0);
  // The model key is left out when the thread has none, instead of being sent empty.
  EXPECT_EQ(keysOf(row), (std::vector<std::string>{"thread", "title", "project", "agent", "when", "seq", "role",
                                                   "passage", "partial_match"}));
  EXPECT_EQ(row.at("partial_match"), true);

  // Compared as raw text to hold the two-space indentation and to show that no matches give an
  // empty array, not null.
  EXPECT_EQ(text("search", {{"query", "absentword"}}), "{\n  \"count\": 0,\n  \"results\": []\n}");
}

TEST_F(ChatsTest, SearchFiltersByDateAndIgnoresImpossibleDates) {
  // 400 days before March 2025 falls on 2024-01-26, inside the 2024 range of the last case and
  // before the other lower bounds that are real dates.
  put(thread("codex", "old", {msg(1, "user", "text", "rivets in the old days", kMarch1 - 400 * kDay)}));
  put(thread("codex", "new", {msg(1, "user", "text", "rivets lately", kT0)}));
  // One millisecond before March 2. An until of 2025-03-01 that stopped at the start of that day
  // would lose this thread and the one at 14:05.
  put(thread("codex", "late", {msg(1, "user", "text", "rivets at midnight", kMarch1 + kDay - 1)}));
  struct Case {
    Json args;
    std::size_t want;
  };
  const std::vector<Case> cases = {
      {{{"since", "2025-02-30"}}, 3},  // not a real date: no lower bound
      {{{"since", "lately"}}, 3},      // not a date at all
      {{{"since", "2025-03-01"}}, 2},
      {{{"since", "2025-03-02"}}, 0},
      {{{"until", "2025-03-01"}}, 3},  // the day's last millisecond counts
      {{{"until", "2025-02-28"}}, 1},
      {{{"until", "2025-02-31"}}, 3},
      {{{"since", "2024-01-01"}, {"until", "2024-12-31"}}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    Json args = c.args;
    args["query"] = "rivets";
    EXPECT_EQ(json("search", args).at("count"), c.want);
  }
}

TEST_F(ChatsTest, GetThreadWindows) {
  std::vector<chats::Message> msgs;
  for (int i = 1; i <= 120; ++i)
    msgs.push_back(msg(i, i % 2 ? "user" : "assistant", "text", "line " + std::to_string(i), kT0));
  put(thread("codex", "long", msgs));
  const std::string ref = std::to_string(id("codex", "long"));
  struct Case {
    Json args;
    std::vector<int> want;
  };
  // around shows six messages on either side, clipped to the thread: 3 would span -3 to 9 and
  // gives 1 to 9, and 118 would reach 124 and stops at 120. Zero or a negative value counts as not
  // given, so from and to apply again. A missing from or to leaves that end open.
  const std::vector<Case> cases = {
      {{{"around", 3}}, range(1, 9)},
      {{{"around", 100}}, range(94, 106)},
      {{{"around", 118}}, range(112, 120)},
      {{{"around", 3}, {"from", 50}, {"to", 60}}, range(1, 9)},  // around wins
      {{{"from", 5}, {"to", 7}}, range(5, 7)},
      {{{"from", 115}}, range(115, 120)},
      {{{"to", 3}}, range(1, 3)},
      {{{"around", 0}, {"to", 2}}, range(1, 2)},
      {{{"around", -4}, {"from", 119}}, range(119, 120)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    Json args = c.args;
    args["thread"] = ref;
    EXPECT_EQ(seqsOf(text("get_thread", args)), c.want);
  }
  // By the agent's own id too.
  EXPECT_EQ(seqsOf(text("get_thread", {{"thread", "long"}, {"to", 1}})), range(1, 1));
}

// One thread holding seven messages of different kinds, for the tests of which lines get_thread
// shows and how it labels them.
class ChatsGetThread : public ChatsTest {
 protected:
  void SetUp() override {
    ChatsTest::SetUp();
    auto t = thread("codex", "abc",
                    {msg(1, "user", "image", "", kT0), msg(2, "user", "text", "how do I deploy? token tok-42", kT0),
                     msg(3, "assistant", "tool_call", "ls -la", kT0 + kMinute, "shell"),
                     msg(4, "tool", "tool_output", "Makefile", kT0 + 2 * kMinute),
                     msg(5, "assistant", "thinking", "hmm", kT0 + 3 * kMinute),
                     msg(6, "system", "meta", "cwd changed", kT0 + 3 * kMinute),
                     msg(7, "assistant", "text", "run make deploy", kT0 + 4 * kMinute)},
                    "Deploy notes");
    t.Model = "gpt-5";
    t.Cwd = "/p/demo";
    put(t);
    ref = std::to_string(id("codex", "abc"));
  }
  // The count covers all seven messages, including those the text leaves out. The dates are those
  // of the first and last message, kT0 and four minutes later.
  const std::string header =
      "# Deploy notes\nagent: codex · model: gpt-5 · project: demo · folder: /p/demo · 2025-03-01 14:05 → "
      "2025-03-01 14:09 · 7 messages\nresume: cd '/p/demo' && codex resume abc\n\n";
  std::string ref;
};

TEST_F(ChatsGetThread, WholeTextLabelsAndRedaction) {
  provider->Redact = [](std::string_view s) {
    std::string out(s);
    // A single replacement is enough, since the token occurs once in the thread.
    if (auto at = out.find("tok-42"); at != std::string::npos) out.replace(at, 6, "[token]");
    return out;
  };
  // Tool calls, their output, thinking and meta messages are left out by default, yet the numbers
  // 1, 2 and 7 stay those of the archive, so they can be used for from and around. The image line
  // carries no time.
  EXPECT_EQ(text("get_thread", {{"thread", ref}}), header +
                                                       "[1] user: [image]\n\n"
                                                       "[2] user (2025-03-01 14:05): how do I deploy? token [token]\n\n"
                                                       "[7] assistant (2025-03-01 14:09): run make deploy\n\n");
  // include_tools brings back messages 3 and 4 only; the thinking and meta messages, 5 and 6,
  // remain hidden. A tool call names its tool after the role.
  EXPECT_EQ(text("get_thread", {{"thread", ref}, {"include_tools", true}, {"from", 3}}),
            header +
                "[3] assistant shell (2025-03-01 14:06): ls -la\n\n"
                "[4] tool (2025-03-01 14:07): Makefile\n\n"
                "[7] assistant (2025-03-01 14:09): run make deploy\n\n");
}

TEST_F(ChatsGetThread, Budget) {
  const std::string image = "[1] user: [image]\n\n";
  const std::string line2 = "[2] user (2025-03-01 14:05): how do I deploy? token tok-42\n\n";
  const std::string line7 = "[7] assistant (2025-03-01 14:09): run make deploy\n\n";
  struct Case {
    std::int64_t maxChars;
    std::string want;
  };
  // A budget equal to the size of the text still fits, so line2 is shown in the second case and
  // line7 in the third. The closing note is not charged to the budget. It names the next message
  // that would be shown, 7 and not the hidden 3, so a caller can continue from there. Zero and
  // negative budgets mean the default, which is ample here.
  const std::vector<Case> cases = {
      // The header and image lines are never refused.
      {1, header + image + "… truncated at message 2; continue with from=2\n"},
      {static_cast<std::int64_t>((header + image + line2).size()),
       header + image + line2 + "… truncated at message 7; continue with from=7\n"},
      {static_cast<std::int64_t>((header + image + line2 + line7).size()), header + image + line2 + line7},
      {0, header + image + line2 + line7},
      {-5, header + image + line2 + line7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.maxChars);
    EXPECT_EQ(text("get_thread", {{"thread", ref}, {"max_chars", c.maxChars}}), c.want);
  }
}

TEST_F(ChatsTest, GetThreadCutsLongMessages) {
  put(thread("qwen", "big", {msg(1, "user", "text", std::string(7000, 'a'), kT0)}));
  const std::string out = text("get_thread", {{"thread", "qwen:big"}});
  // The first 6000 of 7000 bytes are kept and the rest is given as a number. The leading colon
  // ties the match to the start of the message, so the cut cannot have been taken from its middle.
  EXPECT_NE(out.find(": " + std::string(6000, 'a') + "… [1000 bytes more]\n\n"), std::string::npos);
}

TEST_F(ChatsTest, ListThreadsByProject) {
  put(thread("claude", "a1", {msg(1, "user", "text", "one", kT0)}, "First"), "/w/Demo");
  put(thread("codex", "a2",
             {msg(1, "user", "text", "two", kT0 + kMinute), msg(2, "assistant", "text", "ok", kT0 + 2 * kMinute)},
             "Second"),
      "/w/Demo");
  put(thread("qwen", "b1", {msg(1, "user", "text", "three", kT0 - kDay)}, "Ёлка"), "/w/Ёлка");
  put(thread("qwen", "c1", {msg(1, "user", "text", "four", kT0 - 2 * kDay)}, "Проект"), "/w/Проект");
  const auto projects = store->ProjectsOf(ctx, "");
  // Turns a project's name into its id as text. A name not found gives "?", which is no valid
  // project, so the case using it fails instead of passing by chance.
  auto projectID = [&](const std::string& name) {
    for (const auto& p : projects) {
      if (p.Name == name) return std::to_string(p.ID);
    }
    return std::string("?");
  };

  struct Case {
    Json args;
    std::vector<std::string> titles;
  };
  // A project may be given by id or by name, and case is ignored for Cyrillic as well as Latin
  // letters. Rows come newest first by the last message: Second ends two minutes after First, and
  // the others are one and two days older. A negative limit does not shorten the list.
  const std::vector<Case> cases = {
      {{{"project", projectID("Demo")}}, {"Second", "First"}},
      {{{"project", "dEMO"}}, {"Second", "First"}},
      {{{"project", "DEMO"}, {"source", "claude"}}, {"First"}},
      {{{"project", "ПРОЕКТ"}}, {"Проект"}},
      {{{"project", "ёЛКА"}}, {"Ёлка"}},
      {{{"project", projectID("Проект")}}, {"Проект"}},
      {Json::object(), {"Second", "First", "Ёлка", "Проект"}},
      {{{"limit", 2}}, {"Second", "First"}},
      {{{"limit", -1}}, {"Second", "First", "Ёлка", "Проект"}},
      {{{"source", "qwen"}}, {"Ёлка", "Проект"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    std::vector<std::string> titles;
    for (const auto& row : json("list_threads", c.args)) titles.push_back(row.at("title"));
    EXPECT_EQ(titles, c.titles);
  }

  OJson row = json("list_threads", {{"project", "demo"}}).at(0);
  EXPECT_EQ(keysOf(row), (std::vector<std::string>{"thread", "title", "agent", "project", "updated", "messages"}));
  EXPECT_EQ(row.at("thread"), id("codex", "a2"));
  EXPECT_EQ(row.at("agent"), "codex");
  EXPECT_EQ(row.at("project"), "Demo");
  // The time of the last message, two minutes after 14:05.
  EXPECT_EQ(row.at("updated"), "2025-03-01 14:07");
  EXPECT_EQ(row.at("messages"), 2);

  // Ignoring case does not loosen anything else: "елка" differs from "Ёлка" by a letter, "Dem" is
  // only the start of a name, and "0" is no project's id. Each is an error, not an empty list.
  for (const char* unknown : {"nothing", "елка", "Dem", "0"}) {
    EXPECT_EQ(errorOf([&] {
                call("list_threads", {{"project", unknown}});
              }),
              std::string("no project \"") + unknown + "\"");
  }
  // A known project with no thread from that agent is an empty array, not an error.
  EXPECT_EQ(text("list_threads", {{"source", "codex"}, {"project", "Ёлка"}}), "[]");
}

TEST_F(ChatsTest, ListProjectsAndResume) {
  // An empty archive answers null here, where list_threads answers [] for no rows. Clients see
  // this text, so the difference is held as it is.
  EXPECT_EQ(text("list_projects"), "null");
  put(thread("codex", "x1", {msg(1, "user", "text", "hello", kT0)}), "/w/alpha");
  auto t = thread("qwen", "x2", {msg(1, "user", "text", "hello", kT0 + kMinute)});
  t.Cwd = "/w/it's";
  put(t, "/w/beta");
  OJson out = json("list_projects");
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(keysOf(out.at(0)), (std::vector<std::string>{"id", "name", "path", "threads", "updated_ms"}));
  // Beta was put last and its message is a minute newer, so it leads the list.
  EXPECT_EQ(out.at(0).at("name"), "beta");
  EXPECT_EQ(out.at(0).at("path"), "/w/beta");
  EXPECT_EQ(out.at(0).at("threads"), 1);
  EXPECT_EQ(out.at(0).at("updated_ms"), kT0 + kMinute);
  EXPECT_EQ(out.at(1).at("name"), "alpha");

  // This thread has no folder of its own, so there is no cd; the project's path is not used in its
  // place.
  EXPECT_EQ(text("resume", {{"thread", "codex:x1"}}), "codex resume x1");
  // A single quote cannot be escaped inside single quotes in a shell, so the quoting is closed, an
  // escaped quote added and the quoting opened again: it's becomes 'it'\''s'.
  EXPECT_EQ(text("resume", {{"thread", std::to_string(id("qwen", "x2"))}}), "cd '/w/it'\\''s' && qwen --resume x2");
}

TEST_F(ChatsTest, Status) {
  put(thread("codex", "x1", {msg(1, "user", "text", "hello there", kT0)}), "/w/alpha");
  OJson out = json("status");
  // Without a syncer attached the last_sync key is absent, not null.
  EXPECT_EQ(keysOf(out), (std::vector<std::string>{"archive"}));
  EXPECT_EQ(keysOf(out.at("archive")),
            (std::vector<std::string>{"projects", "threads", "messages", "indexed", "images", "raw_bytes",
                                      "stored_bytes", "by_source", "last_sync_ms"}));
  EXPECT_EQ(out.at("archive").at("threads"), 1);
  EXPECT_EQ(out.at("archive").at("by_source"), OJson({{"codex", 1}}));

  chats::Syncer syncer(*store, dir.path(), nullptr, "");
  // The provider keeps a plain pointer to a local, so it must not be asked for its status once
  // this test body has ended.
  provider->Sync = &syncer;
  out = json("status");
  EXPECT_EQ(keysOf(out), (std::vector<std::string>{"archive", "last_sync"}));
  EXPECT_EQ(out.at("last_sync"), chats::toJSON(syncer.Last()));
  // The syncer has never run, so its start is the zero time, written as year 1.
  EXPECT_EQ(out.at("last_sync").at("started"), "0001-01-01T00:00:00Z");
}

TEST_F(ChatsTest, Errors) {
  // The thread exists so that the get_thread case naming it can only fail on the type of
  // include_tools, not on the lookup.
  put(thread("codex", "x1", {msg(1, "user", "text", "hello", kT0)}));
  struct Case {
    const char* tool;
    Json args;
    std::string want;
  };
  // Wrong types are reported in the words of Go's JSON decoder, naming the field and the type it
  // wanted; 2.5 is a number but no int, so it is refused and not rounded. Arguments that are not
  // an object fail as a whole, even for status, which takes none. A missing thread is looked up as
  // an empty name and reported as not found.
  const std::vector<Case> cases = {
      {"nope", nullptr, "unknown tool \"nope\""},
      {"search",
       {{"query", "hello"}, {"limit", "ten"}},
       "json: cannot unmarshal string into field \"limit\" of type int"},
      {"search",
       {{"query", "hello"}, {"limit", 2.5}},
       "json: cannot unmarshal number into field \"limit\" of type int"},
      {"search",
       {{"query", "hello"}, {"variants", "x"}},
       "json: cannot unmarshal string into field \"variants\" of type []string"},
      {"get_thread",
       {{"thread", "x1"}, {"include_tools", 1}},
       "json: cannot unmarshal number into field \"include_tools\" of type bool"},
      {"status", Json::array(), "json: cannot unmarshal array into the tool's arguments"},
      {"get_thread", {{"thread", "999"}}, "no thread \"999\""},
      {"resume", Json::object(), "no thread \"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.args.dump());
    EXPECT_EQ(errorOf([&] { call(c.tool, c.args); }), c.want);
  }
}

}  // namespace
}  // namespace kelvo::builtin
