// The common helpers of the transcript readers, and the Claude Code and
// Qwen Code readers over small hand-made files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "chats/readers.h"
#include "chats/readers_internal.h"
#include "testutil/testutil.h"

namespace kelvo::chats {
namespace {

// Milliseconds since the Unix epoch. The fixtures place their timestamps around this instant, so
// an expected kT0 + 3000 stands for 10:15:33.
constexpr std::int64_t kT0 = 1740824130000;  // 2025-03-01T10:15:30Z

// Puts an LF after each entry, the last one too. A record cut short in a fixture is therefore
// broken JSON on a complete line, and an empty list makes an empty file.
std::string lines(const std::vector<std::string>& ls) {
  std::string out;
  for (const auto& l : ls) out += l + "\n";
  return out;
}

// role/kind/name/text of each message, for whole-list comparisons.
struct Row {
  // Time, Model and Seq are left out, so tests that care about them check them separately on the
  // messages.
  std::string role, kind, name, text;
  bool operator==(const Row&) const = default;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in Row's namespace.
// Without it a failed comparison would print raw bytes instead of the fields.
std::ostream& operator<<(std::ostream& os, const Row& r) {
  return os << "{" << r.role << ", " << r.kind << ", " << r.name << ", " << r.text << "}";
}
std::vector<Row> rows(const Thread& t) {
  std::vector<Row> out;
  for (const auto& m : t.Msgs) out.push_back({m.Role, m.Kind, m.Name, m.Text});
  return out;
}

// ---- helpers ----

TEST(ReadHelpers, ParseTime) {
  // Bad input gives 0 rather than an exception, and a space in place of the T already counts as
  // bad. Offsets are converted to UTC: 12:15:30 at +02:00 is 10:15:30Z, which is kT0. Digits below
  // a millisecond are dropped, so .123456789 adds 123.
  struct Case {
    const char* in;
    std::int64_t want;
  } cases[] = {
      {"2025-03-01T10:15:30Z", kT0},
      {"2025-03-01T10:15:30.5Z", kT0 + 500},
      {"2025-03-01T10:15:30.123456789Z", kT0 + 123},
      {"2025-03-01T12:15:30+02:00", kT0},
      {"", 0},
      {"yesterday", 0},
      {"2025-03-01 10:15:30", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(parseTime(c.in), c.want) << c.in;
}

// A marker counts only at the start of the text, after leading white space, and its case must
// match. The false cases hold a marker in mid-sentence and one in different capitals.
TEST(ReadHelpers, MetaTexts) {
  struct Case {
    const char* in;
    bool want;
  } cases[] = {
      {"<system-reminder>x", true},
      {"   \n\t<system-reminder>x", true},
      {"\xC2\xA0<command-name>/clear</command-name>", true},  // no-break space trimmed too
      {"<command-message>", true},
      {"<local-command-stdout>", true},
      {"<command-args>", true},
      {"Caveat: The messages below were generated", true},
      {"<user-prompt-submit-hook>", true},
      {"<environment_context>", true},
      {"<user_instructions>", true},
      {"<permissions instructions>", true},
      {"# AGENTS.md instructions for /x", true},
      {"<turn_aborted>", true},
      {"[Request interrupted by user]", true},
      {"please read <system-reminder>", false},
      {"<System-Reminder>", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isMetaText(c.in), c.want) << c.in;
}

// Null becomes empty text and a string loses its quotes; other values become compact JSON with
// keys sorted at every depth and <, > and & escaped. Numbers pass through a double:
// 9007199254740993 is 2^53 + 1, which a double cannot hold, so it comes out as 9007199254740992.
// Exponents appear from 1e21 upwards and at 1e-7, while 1e20 and 0.000001 are written out.
TEST(JsonText, EncodesAsStored) {
  struct Case {
    const char* json;
    const char* want;
  } cases[] = {
      {"null", ""},
      {R"("x<y & é")", "x<y & é"},  // a string is itself, unescaped
      {R"({"b":1,"a":"x<y"})", R"({"a":"x\u003cy","b":1})"},
      {R"({"z":{"y":[1,{"b":2,"a":3}]},"a":true})", R"({"a":true,"z":{"y":[1,{"a":3,"b":2}]}})"},
      {R"(["a&b>c","\u2028\u2029","\n\"q\""])", R"(["a\u0026b\u003ec","\u2028\u2029","\n\"q\""])"},
      {"1.0", "1"},
      {"-0.0", "-0"},
      {"0.1", "0.1"},
      {"1e20", "100000000000000000000"},
      {"1e21", "1e+21"},
      {"0.000001", "0.000001"},
      {"0.0000001", "1e-7"},
      {"123.456e1", "1234.56"},
      {"12345678901234567890", "12345678901234567000"},
      {"9007199254740993", "9007199254740992"},
      {"-9007199254740993", "-9007199254740992"},
      {"9007199254740991", "9007199254740991"},
      {"true", "true"},
      {"[]", "[]"},
      {"{}", "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonText(base::parseJSON(c.json)), c.want) << c.json;
  // A nullptr passed directly gives the same empty text as a parsed null.
  EXPECT_EQ(jsonText(nullptr), "");
}

// An array yields one piece per object, joined with LF, and bare strings inside it are dropped. An
// object of another type, such as tool_reference, is kept as its JSON text. An image without
// usable source data still sets hasImage, although its text is only the "[image]" placeholder.
TEST(ReadHelpers, BlockTextAndImageData) {
  struct Case {
    const char* json;
    const char* text;
    bool image;
  } cases[] = {
      {R"("plain <b>")", "plain <b>", false},
      {R"([{"type":"text","text":"one"},"skipped",{"type":"text","text":"two"}])", "one\ntwo", false},
      {R"([{"type":"image","source":{"media_type":"image/png","data":"AAA="}},{"type":"text","text":"t"}])",
       "data:image/png;base64,AAA=\nt", true},
      {R"([{"type":"image","url":"x"}])", "[image]", true},
      {R"([{"type":"tool_reference","name":"<x>"}])", R"({"name":"\u003cx\u003e","type":"tool_reference"})", false},
      {R"({"k":2})", R"({"k":2})", false},
      {"null", "", false},
      {"42", "42", false},
  };
  for (const auto& c : cases) {
    BlockText bt = blockText(base::parseJSON(c.json));
    EXPECT_EQ(bt.text, c.text) << c.json;
    EXPECT_EQ(bt.hasImage, c.image) << c.json;
  }
  EXPECT_EQ(imageData(base::parseJSON(R"({"source":{"media_type":"image/jpeg","data":"/9j/"}})")),
            "data:image/jpeg;base64,/9j/");
  // A source that is a plain string has no media type or data to build a URL from, so the
  // placeholder is returned.
  EXPECT_EQ(imageData(base::parseJSON(R"({"source":"file.png"})")), "[image]");
}

// Text after "## My request:" wins over what precedes it, "&#x20;" counts as a space, and runs of
// white space shrink to one. The space entity is decoded before trimming: "a&#x20;b&#x20;" ends up
// as "a b" with no trailing space.
TEST(TitleFrom, Cases) {
  const std::string ya = "\xD1\x8F";  // я, two bytes
  std::string long200, want90;
  // The limit of 90 counts characters, not bytes: this input is 400 bytes long and the expected
  // part before the ellipsis is 180. A limit in bytes would keep only 45 letters. The ellipsis
  // comes on top of the 90, and exactly 90 characters get none.
  for (int i = 0; i < 200; ++i) long200 += ya;
  for (int i = 0; i < 90; ++i) want90 += ya;
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  fix\n\n the   bug\t", "fix the bug"},
      {"context here\n\n## My request:\n  make   it fast  ", "make it fast"},
      {"a&#x20;b&#x20;", "a b"},
      {long200, want90 + "…"},
      {std::string(90, 'x'), std::string(90, 'x')},
      {std::string(91, 'x'), std::string(90, 'x') + "…"},
      {"", "(untitled)"},
      {"  \n ", "(untitled)"},
      {"## My request:   ", "(untitled)"},
  };
  for (const auto& c : cases) EXPECT_EQ(titleFrom(c.in), c.want) << c.in;
}

TEST(ReadHelpers, LineReaderSplitsLinesAndRefusesOverlongOnes) {
  testutil::TempDir dir;
  // A line longer than the first buffer, CR LF endings, a last line without LF.
  std::string big(3 << 20, 'b');
  testutil::writeFile(dir.file("a"), "one\r\n\ntwo\n" + big + "\nlast\r");
  detail::LineReader in(dir.file("a"), detail::kMaxLine);
  // Each view is copied into its own string, so the comparison does not depend on how long a view
  // stays valid after the next call.
  std::vector<std::string> got;
  std::string_view l;
  while (in.next(l)) got.emplace_back(l);
  EXPECT_EQ(got, (std::vector<std::string>{"one", "", "two", big, "last"}));

  testutil::writeFile(dir.file("b"), "12345\n123456\n");
  // The limit applies to the content without its line end: five bytes pass at a limit of 5 and six
  // fail. The error comes from the call that meets the long line, after the earlier line has been
  // delivered.
  detail::LineReader limited(dir.file("b"), 5);
  ASSERT_TRUE(limited.next(l));
  EXPECT_EQ(l, "12345");
  auto err = testutil::errorOf([&] { limited.next(l); });
  EXPECT_NE(err.find("line longer than 5 bytes"), std::string::npos) << err;

  // The error is copied out of the catch block and checked after it. A check inside the block
  // would be skipped without notice if the constructor threw nothing.
  base::Error missing("");
  try {
    detail::LineReader none(dir.file("none"), 10);
  } catch (const base::Error& e) {
    missing = e;
  }
  EXPECT_TRUE(missing.is(base::ErrorKind::NotFound)) << missing.message();
}

TEST(ReadHelpers, VersionIsSizeAndMtimeInNanoseconds) {
  testutil::TempDir dir;
  auto path = dir.file("s.jsonl");
  testutil::writeFile(path, "12345");
  // The first entry is the access time and the second the modification time. 1700000000 seconds
  // and 123456789 nanoseconds join into 1700000000123456789, and the leading 5 is the file size.
  struct timespec times[2] = {{1700000000, 123456789}, {1700000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  EXPECT_EQ(versionOf(path), "5-1700000000123456789");
  EXPECT_FALSE(testutil::errorOf([&] { versionOf(dir.file("none")); }).empty());
  // The content "12345" is no transcript record, yet parsing succeeds and both readers report the
  // same version string as versionOf.
  EXPECT_EQ(ParseClaude(path).Version, "5-1700000000123456789");
  EXPECT_EQ(ParseQwen(path).Version, "5-1700000000123456789");
}

// ---- Claude Code ----

TEST(ClaudeReader, Titles) {
  // Falls back to "fix it" after titleFrom's clean-up, so it shows up as the title only when no
  // title record has supplied one.
  const std::string firstUser = R"({"type":"user","message":{"role":"user","content":"ctx\n## My request: fix  it"}})";
  // An ai-title replaces a summary, but a summary never replaces a title already set, whether
  // custom or an earlier summary. Without any of these the title comes from the first user text
  // that is not meta by content, flagged isMeta or part of a sidechain.
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::string want;
  } cases[] = {
      {"ai-title after summary",
       {R"({"type":"summary","summary":"From summary"})", firstUser, R"({"type":"ai-title","aiTitle":"AI title"})"},
       "AI title"},
      {"summary after custom title ignored",
       {R"({"type":"custom-title","customTitle":"Mine"})", R"({"type":"summary","summary":"From summary"})"},
       "Mine"},
      {"first summary kept", {R"({"type":"summary","summary":"S1"})", R"({"type":"summary","summary":"S2"})"}, "S1"},
      {"empty titles ignored",
       {R"({"type":"summary","summary":""})", R"({"type":"ai-title","aiTitle":""})", firstUser},
       "fix it"},
      {"first user text after a meta text",
       {R"({"type":"user","message":{"role":"user","content":"  <system-reminder>be careful</system-reminder>"}})",
        R"({"type":"user","isMeta":true,"message":{"role":"user","content":"meta by flag"}})",
        R"({"type":"user","isSidechain":true,"message":{"role":"user","content":"sidechain"}})",
        R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"not user"}]}})",
        R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":"the real ask"}]}})"},
       "the real ask"},
      {"empty transcript", {}, "(untitled)"},
  };
  testutil::TempDir dir;
  for (const auto& c : cases) {
    // The cases share one path, so each write has to replace the previous content completely, down
    // to zero bytes for the empty transcript.
    auto path = dir.file("t.jsonl");
    testutil::writeFile(path, lines(c.lines));
    EXPECT_EQ(ParseClaude(path).Title, c.want) << c.name;
  }
}

TEST(ClaudeReader, MessagesRolesAndKinds) {
  testutil::TempDir dir;
  auto path = dir.file("5f0c-session.jsonl");
  // Spliced into the records below. Adjacent raw literals without a comma form one record; a comma
  // starts the next line of the file.
  const std::string png = R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBO"}})";
  testutil::writeFile(
      path,
      lines({
          R"({"type":"summary","summary":"Sum"})",
          R"({"type":"user","timestamp":"2025-03-01T10:15:31Z","cwd":"/w/p","gitBranch":"main","message":{"role":"user","content":"hello"}})",
          R"({"type":"assistant","timestamp":"2025-03-01T10:15:32Z","message":{"role":"assistant","model":"claude-opus-4","content":[)"
          R"({"type":"thinking","thinking":"hmm"},{"type":"text","text":"ok"},"junk",{"type":"weird"},)"
          R"({"type":"tool_use","id":"t1","name":"Write","input":{"b":1,"a":"x<y"}}]}})",
          R"({"type":"user","timestamp":"2025-03-01T10:15:33Z","message":{"role":"user","content":[)"
          R"({"type":"tool_result","tool_use_id":"t1","content":[)" + png + R"(,{"type":"text","text":"shot"}]},)"
          R"({"type":"tool_result","tool_use_id":"t2","content":[{"type":"text","text":"first"},)" + png + R"(]},)"
          R"({"type":"tool_result","tool_use_id":"t3","content":"plain out"},)" + png + R"(]}})",
          R"({"type":"assistant","timestamp":"2025-03-01T10:15:34Z","isSidechain":true,"message":{"role":"assistant","model":"claude-haiku","content":[{"type":"text","text":"side"}]}})",
          R"({"type":"user","timestamp":"2025-03-01T10:15:29Z","cwd":"/w/q","message":{"role":"user","content":"   <command-name>/clear</command-name>"}})",
          R"({"type":"assistant","timestamp":"2025-03-01T10:15:35Z","message":{"role":"assistant","model":"<synthetic>","content":[{"type":"text","text":"No response requested."}]}})",
          R"({"type":"user","timestamp":"2025-03-01T10:15:36Z","message":{"role":"user","content":[{"type":"text","text":"trunc)",  // cut JSON
          R"({"type":"user","cwd":5,"message":{"role":"user","content":"wrong cwd type"}})",
          R"({"type":"system","content":"skipped type"})",
          R"({"type":"user","timestamp":"2025-03-01T10:15:37Z","message":"not an object"})",
          R"(not json at all)",
      }));
  Thread t = ParseClaude(path);
  EXPECT_EQ(t.Source, "claude");
  EXPECT_EQ(t.SourceID, "5f0c-session");
  EXPECT_EQ(t.SourcePath, path);
  EXPECT_EQ(t.Title, "Sum");
  // The later cwd replaces "/w/p". The record whose cwd is a number is dropped whole, so its text
  // is missing from the rows too.
  EXPECT_EQ(t.Cwd, "/w/q");
  EXPECT_EQ(t.Branch, "main");
  EXPECT_EQ(t.Model, "claude-haiku");  // <synthetic> never replaces it
  // Created is the earliest time, not the first in the file: the 10:15:29 record comes after later
  // ones.
  EXPECT_EQ(t.Created, kT0 - 1000);
  EXPECT_EQ(t.Updated, kT0 + 7000);  // the line with a message that is not an object still counts its time

  const std::string url = "data:image/png;base64,iVBO";
  // The t1 and t2 results hold the same blocks in opposite order: image first gives kind image,
  // text first gives tool_output. Results have no name, even where the id matches a named call.
  // Assistant text from a sidechain is stored as tool output, and "junk" and the "weird" block
  // leave no row.
  std::vector<Row> want = {
      {"user", "text", "", "hello"},
      {"assistant", "thinking", "", "hmm"},
      {"assistant", "text", "", "ok"},
      {"assistant", "tool_call", "Write", R"({"a":"x\u003cy","b":1})"},
      {"tool", "image", "", url + "\nshot"},
      {"tool", "tool_output", "", "first\n" + url},
      {"tool", "tool_output", "", "plain out"},
      {"user", "image", "", url},
      {"tool", "tool_output", "", "side"},
      {"user", "meta", "", "   <command-name>/clear</command-name>"},
      {"assistant", "text", "", "No response requested."},
  };
  EXPECT_EQ(rows(t), want);
  // Stops the test on a wrong count, since the checks below index up to message 10.
  ASSERT_EQ(t.Msgs.size(), want.size());
  EXPECT_EQ(t.Messages, static_cast<int>(want.size()));
  // Seq counts the messages produced, from 1, not the lines of the file; one record can yield
  // several.
  for (std::size_t i = 0; i < t.Msgs.size(); ++i) EXPECT_EQ(t.Msgs[i].Seq, static_cast<int>(i + 1));
  // Text, thinking and tool calls carry the model; outputs and images do not.
  EXPECT_EQ(t.Msgs[1].Model, "claude-opus-4");
  EXPECT_EQ(t.Msgs[3].Model, "claude-opus-4");
  EXPECT_EQ(t.Msgs[4].Model, "");
  // The message keeps the synthetic model name, although the thread's Model ignores it.
  EXPECT_EQ(t.Msgs[10].Model, "<synthetic>");
  EXPECT_EQ(t.Msgs[0].Time, kT0 + 1000);
  EXPECT_EQ(t.Msgs[4].Time, kT0 + 3000);
}

TEST(ClaudeReader, NonUTF8TextIsReplacedNotFatal) {
  testutil::TempDir dir;
  auto path = dir.file("latin1.jsonl");
  // An ordinary literal is used here because a raw one would keep \xE9 as four characters instead
  // of one byte.
  testutil::writeFile(path, lines({"{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":\"caf\xE9 cr\xE8me\"}}",
                                   "\xFF\xFE garbage",
                                   R"({"type":"assistant","message":{"role":"assistant","content":"fine"}})",
                                   // Cut inside an emoji by the agent's own JSON writer.
                                   R"({"type":"assistant","message":{"role":"assistant","content":"cut \ud83d"}})"}));
  Thread t = ParseClaude(path);
  EXPECT_EQ(rows(t), (std::vector<Row>{{"user", "text", "", "caf\uFFFD cr\uFFFDme"},
                                       {"assistant", "text", "", "fine"},
                                       {"assistant", "text", "", "cut \uFFFD"}}));
  EXPECT_EQ(t.Title, "caf\uFFFD cr\uFFFDme");
}

// Broken lines are skipped, but a file that cannot be read must raise an error, or it would look
// like an empty thread.
TEST(ClaudeReader, UnreadableFileFails) {
  testutil::TempDir dir;
  EXPECT_NE(testutil::errorOf([&] { ParseClaude(dir.file("missing.jsonl")); }), "");
  // A directory opens but cannot be read.
  EXPECT_NE(testutil::errorOf([&] { ParseClaude(dir.path()); }), "");
}

// ---- Qwen Code ----

TEST(QwenReader, PartsRolesAndKinds) {
  testutil::TempDir dir;
  auto path = dir.file("qs-1.jsonl");
  testutil::writeFile(
      path,
      lines({
          R"({"type":"system","timestamp":"2025-03-01T10:15:00Z","message":{"role":"user","parts":[{"text":"not counted"}]}})",
          R"({"type":"user","timestamp":"2025-03-01T10:15:31Z","cwd":"/q","gitBranch":"dev","message":{"role":"user","parts":[)"
          R"({"text":"<environment_context>x"},{"text":"Привет, мир — проверь <код>"},{"inlineData":{"mimeType":"image/png","data":"QUJD"}}]}})",
          R"({"type":"assistant","timestamp":"2025-03-01T10:15:32Z","model":"qwen3-coder","message":{"role":"model","parts":[)"
          R"({"text":"plan","thought":true},{"text":"Sure"},{"functionCall":{"id":"c1","name":"read_file","args":{"path":"a&b"}}},{"unknown":1}]}})",
          R"({"type":"tool_result","timestamp":"2025-03-01T10:15:33Z","message":{"role":"user","parts":[{"functionResponse":{"name":"read_file","response":{"output":"data"}}}]}})",
          R"({"type":"user","timestamp":"2025-03-01T10:15:34Z"})",
          R"({"type":"assistant","timestamp":"2025-03-01T10:15:35Z","message":{"role":"model","parts":[{"text":"cut)",
      }));
  Thread t = ParseQwen(path);
  EXPECT_EQ(t.Source, "qwen");
  EXPECT_EQ(t.SourceID, "qs-1");
  EXPECT_EQ(t.Cwd, "/q");
  EXPECT_EQ(t.Branch, "dev");
  EXPECT_EQ(t.Model, "qwen3-coder");
  // The system record at 10:15:00 does not count towards the times. Neither does the user record
  // at 10:15:34 without a message, so Updated stays at 10:15:33. The Claude reader differs: there
  // a record with an unusable message still counts.
  EXPECT_EQ(t.Created, kT0 + 1000);
  EXPECT_EQ(t.Updated, kT0 + 3000);
  // The first text part is meta and is passed over, so the title comes from the second part of the
  // same record.
  EXPECT_EQ(t.Title, "Привет, мир — проверь <код>");
  // The role "model" is stored as assistant, and a tool_result record becomes tool although its
  // message says user. Unlike Claude results, these carry the tool's name, taken from
  // functionResponse. The unknown part adds no row.
  EXPECT_EQ(rows(t), (std::vector<Row>{
                         {"user", "meta", "", "<environment_context>x"},
                         {"user", "text", "", "Привет, мир — проверь <код>"},
                         {"user", "image", "", "data:image/png;base64,QUJD"},
                         {"assistant", "thinking", "", "plan"},
                         {"assistant", "text", "", "Sure"},
                         {"assistant", "tool_call", "read_file", R"({"path":"a\u0026b"})"},
                         {"tool", "tool_output", "read_file", R"({"output":"data"})"},
                     }));
  EXPECT_EQ(t.Msgs[4].Model, "qwen3-coder");
  // Tool calls carry no model here, whereas the Claude reader sets it on them.
  EXPECT_EQ(t.Msgs[5].Model, "");
  EXPECT_EQ(t.Msgs[6].Time, kT0 + 3000);
  EXPECT_EQ(t.Msgs.back().Seq, 7);
}

// Assistant text is never used as a title, even when it is the only text in the file.
TEST(QwenReader, NoUserTextIsUntitled) {
  testutil::TempDir dir;
  auto path = dir.file("q.jsonl");
  testutil::writeFile(path, lines({R"({"type":"assistant","message":{"role":"model","parts":[{"text":"hi"}]}})"}));
  EXPECT_EQ(ParseQwen(path).Title, "(untitled)");
  EXPECT_NE(testutil::errorOf([&] { ParseQwen(dir.file("none.jsonl")); }), "");
}

}  // namespace
}  // namespace kelvo::chats
