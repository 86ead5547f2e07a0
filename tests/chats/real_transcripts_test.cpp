// The readers over files the agents' own CLIs wrote (tests/fixtures/transcripts,
// made offline against fake model servers): three sessions per agent, an
// English one, a Russian one and one that runs `echo hi` through the shell
// tool. Skipped when those files are absent.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "chats/readers.h"

namespace kelvo::chats {
namespace {

namespace fs = std::filesystem;

const std::string kDir = std::string(KELVO_FIXTURES) + "/transcripts";
// The prompts double as map keys: parseAll files a thread under its first user text and the tests
// fetch it with threads.at, which throws on a miss. So they must match the transcripts byte for
// byte, punctuation included.
const std::string kEnglish = "Hello! What is in this repository?";
const std::string kEnglishAnswer = "Hello! This repository holds a single README.md file.";
const std::string kRussian = "Привет! Сколько файлов в каталоге?";
const std::string kRussianAnswer = "Здравствуйте! В каталоге один файл: README.md.";
const std::string kTool = "Please run `echo hi` in the shell.";
// The ask opens the parent session and the task opens the sub-agent's own transcript. Being
// different texts, the two threads land under different keys.
const std::string kSubagentAsk = "Please ask a sub-agent how many files there are.";
const std::string kSubagentTask = "How many files does this repository hold?";

// The parts of a message the tests compare. The defaulted operator== lets EXPECT_EQ compare whole
// conversations at once.
struct Row {
  std::string role, kind, name, text;
  bool operator==(const Row&) const = default;
};
// gtest finds this through argument-dependent lookup when it prints rows that differ, so it has to
// stay in the namespace of Row.
std::ostream& operator<<(std::ostream& os, const Row& r) {
  return os << "{" << r.role << ", " << r.kind << ", " << r.name << ", " << r.text << "}";
}

// The messages without their texts where those vary between runs (thinking
// and tool output), to compare whole conversations.
std::vector<Row> rows(const Thread& t, bool withOutputs = false) {
  std::vector<Row> out;
  for (const auto& m : t.Msgs) {
    // Thinking is blanked in both modes, so expected rows carry "" for it, while a tool_output
    // keeps its text if withOutputs is set. Every other kind is compared with its text.
    bool fixed = m.Kind != "thinking" && (withOutputs || m.Kind != "tool_output");
    out.push_back({m.Role, m.Kind, m.Name, fixed ? m.Text : ""});
  }
  return out;
}

// Gives "" when no user message of kind text exists, so such threads would share one key in
// parseAll.
std::string firstUserText(const Thread& t) {
  for (const auto& m : t.Msgs) {
    if (m.Role == "user" && m.Kind == "text") return m.Text;
  }
  return "";
}

// The threads of the *.jsonl files under dir, by their first user text.
template <class Parse>
std::map<std::string, Thread> parseAll(const std::string& dir, Parse parse) {
  std::map<std::string, Thread> out;
  // The walk is recursive because a sub-agent's transcript lies in a directory below that of its
  // session.
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.path().extension() != ".jsonl") continue;
    Thread t = parse(e.path().string());
    // std::move is only a cast here; the thread is moved by the assignment itself, after the key
    // has been read from t. A second file with the same first user text replaces the earlier one,
    // which the callers notice as a wrong map size.
    out[firstUserText(t)] = std::move(t);
  }
  return out;
}

// Checks shared by the Claude and Qwen tests. The source path is streamed into most of them
// because the callers loop over several threads, and a bare failure would not tell which file it
// came from.
void expectCommon(const Thread& t) {
  EXPECT_EQ(t.Cwd, "/Users/me/projects/demo-repo") << t.SourcePath;
  EXPECT_EQ(t.Branch, "main") << t.SourcePath;
  EXPECT_FALSE(t.Model.empty()) << t.SourcePath;
  EXPECT_GT(t.Created, 0) << t.SourcePath;
  // Equality is allowed, since a short session may start and end at the same stamp.
  EXPECT_GE(t.Updated, t.Created) << t.SourcePath;
  EXPECT_FALSE(t.Version.empty());
  for (std::size_t i = 0; i < t.Msgs.size(); ++i) {
    // Seq counts from 1 without gaps, so the message at index 0 has Seq 1 and the one at index 6
    // has Seq 7.
    EXPECT_EQ(t.Msgs[i].Seq, static_cast<int>(i + 1));
    EXPECT_GT(t.Msgs[i].Time, 0);
  }
}

TEST(RealTranscripts, Claude) {
  const std::string dir = kDir + "/claude/projects";
  // GTEST_SKIP returns from the test body. It has to come before parseAll, whose directory
  // iterator throws on a path that does not exist.
  if (!fs::is_directory(dir)) GTEST_SKIP() << "no real Claude Code transcripts in " << dir;
  auto threads = parseAll(dir, [](const std::string& p) { return ParseClaude(p); });
  // Five distinct first prompts: the English, Russian and tool sessions, the one that asks a
  // sub-agent, and the sub-agent's own. It is an ASSERT because the at() calls below rely on these
  // keys.
  ASSERT_EQ(threads.size(), 5u);
  for (const auto& [first, t] : threads) {
    expectCommon(t);
    EXPECT_EQ(t.Source, "claude");
    // The source ID is the file name without its extension, for the sub-agent's file too.
    EXPECT_EQ(t.SourceID + ".jsonl", fs::path(t.SourcePath).filename().string());
  }

  const Thread& en = threads.at(kEnglish);
  EXPECT_EQ(en.Title, kEnglish);
  EXPECT_EQ(rows(en), (std::vector<Row>{{"user", "text", "", kEnglish},
                                        {"assistant", "thinking", "", ""},
                                        {"assistant", "text", "", kEnglishAnswer}}));

  const Thread& ru = threads.at(kRussian);
  EXPECT_EQ(ru.Title, kRussian);
  EXPECT_EQ(rows(ru), (std::vector<Row>{{"user", "text", "", kRussian},
                                        {"assistant", "thinking", "", ""},
                                        {"assistant", "text", "", kRussianAnswer}}));

  const Thread& tool = threads.at(kTool);
  EXPECT_EQ(tool.Title, "Echo check");  // -n writes a custom-title line
  // Outputs are compared here because `echo hi` prints the same on each run. The expected text is
  // "hi" without a newline, unlike the "hi\n" in the Codex history below.
  EXPECT_EQ(rows(tool, true),
            (std::vector<Row>{{"user", "text", "", kTool},
                              {"assistant", "thinking", "", ""},
                              {"assistant", "text", "", "Running it now."},
                              {"assistant", "tool_call", "Bash",
                               R"({"command":"echo hi","description":"Run the quoted command"})"},
                              {"tool", "tool_output", "", "hi"},
                              {"assistant", "thinking", "", ""},
                              {"assistant", "text", "", "The command printed: hi"}}));

  // The session that handed a question to a sub-agent, and the sub-agent's
  // own transcript in <session>/subagents/: its lines are all sidechain lines
  // and keep their roles.
  const Thread& asked = threads.at(kSubagentAsk);
  EXPECT_FALSE(asked.Subagent);
  // Stops the test before Msgs[3] and Msgs[6] are read if the conversation is shorter. Index 3 is
  // the call that starts the sub-agent and index 6 the closing answer.
  ASSERT_EQ(asked.Msgs.size(), 7u);
  EXPECT_EQ(asked.Msgs[3].Name, "Agent");
  EXPECT_EQ(asked.Msgs[6].Text, "The sub-agent says: " + kEnglishAnswer);
  const Thread& sub = threads.at(kSubagentTask);
  EXPECT_TRUE(sub.Subagent);
  // The link goes from child to parent through the session's source ID, so both files must yield
  // the same ID for it to hold.
  EXPECT_EQ(sub.Parent, asked.SourceID);
  EXPECT_TRUE(sub.SourceID.starts_with("agent-")) << sub.SourceID;
  EXPECT_EQ(sub.Title, kSubagentTask);
  EXPECT_EQ(rows(sub), (std::vector<Row>{{"user", "text", "", kSubagentTask},
                                         {"assistant", "thinking", "", ""},
                                         {"assistant", "text", "", kEnglishAnswer}}));
}

TEST(RealTranscripts, Qwen) {
  const std::string dir = kDir + "/qwen/projects";
  if (!fs::is_directory(dir)) GTEST_SKIP() << "no real Qwen Code chats in " << dir;
  auto threads = parseAll(dir, [](const std::string& p) { return ParseQwen(p); });
  ASSERT_EQ(threads.size(), 3u);
  for (const auto& [first, t] : threads) {
    expectCommon(t);
    EXPECT_EQ(t.Source, "qwen");
    // In all three sessions the title equals the first prompt, which is also the map key.
    EXPECT_EQ(t.Title, first);
  }
  EXPECT_EQ(rows(threads.at(kRussian)), (std::vector<Row>{{"user", "text", "", kRussian},
                                                          {"assistant", "thinking", "", ""},
                                                          {"assistant", "text", "", kRussianAnswer}}));
  EXPECT_EQ(rows(threads.at(kEnglish)), (std::vector<Row>{{"user", "text", "", kEnglish},
                                                          {"assistant", "thinking", "", ""},
                                                          {"assistant", "text", "", kEnglishAnswer}}));
  const Thread& tool = threads.at(kTool);
  // Without withOutputs the tool_output row has an empty text but still pins the role, the kind
  // and the tool's name.
  EXPECT_EQ(rows(tool), (std::vector<Row>{{"user", "text", "", kTool},
                                          {"assistant", "thinking", "", ""},
                                          {"assistant", "text", "", "Running it now."},
                                          {"assistant", "tool_call", "run_shell_command",
                                           R"({"command":"echo hi","description":"Run the quoted command"})"},
                                          {"tool", "tool_output", "run_shell_command", ""},
                                          {"assistant", "thinking", "", ""},
                                          {"assistant", "text", "", "The command printed: hi"}}));
  // The output is the fifth message, index 4. It is searched for a part rather than compared
  // whole, as other text may surround it.
  EXPECT_NE(tool.Msgs.at(4).Text.find("Output: hi"), std::string::npos) << tool.Msgs.at(4).Text;
}

TEST(RealTranscripts, Codex) {
  const std::string home = kDir + "/codex";
  if (!fs::is_directory(home)) GTEST_SKIP() << "no real Codex files in " << home;
  const auto ctx = base::Context::background();
  CodexList list = CodexThreads(ctx, home);
  ASSERT_EQ(list.threads.size(), 4u);
  EXPECT_TRUE(list.roots.empty());  // codex exec makes no projects
  // The connection stays open for the whole loop below, because ParseCodex borrows its raw pointer
  // for each thread.
  ROConn history = openRO(home + "/thread_history_1.sqlite");
  // The thread Codex imported from Claude Code starts with the same prompt
  // as the exec tool session: it is filed under "imported".
  auto imported = codexImportedFromClaude(home);
  // Must hold before begin() is dereferenced on the next line. The entry maps a Codex thread ID to
  // the Claude session it came from.
  ASSERT_EQ(imported.size(), 1u);
  const auto [importedID, claudeSession] = *imported.begin();

  std::map<std::string, Thread> threads;
  std::map<std::string, codexMeta> metas;
  // Taken by value, since Rollout is rewritten to a path that exists on this machine before the
  // thread is parsed.
  for (codexMeta m : list.threads) {
    // The files were written under /Users/me/.codex.
    const std::string written = "/Users/me/.codex/";
    ASSERT_TRUE(m.Rollout.starts_with(written)) << m.Rollout;
    // Swaps the recorded prefix for the fixture directory: "/Users/me/.codex/sessions/x.jsonl"
    // becomes home + "/sessions/x.jsonl".
    m.Rollout = home + "/" + m.Rollout.substr(written.size());
    ASSERT_TRUE(fs::exists(m.Rollout)) << m.Rollout;
    Thread t = ParseCodex(ctx, history.get(), m);
    EXPECT_EQ(t.Source, "codex");
    EXPECT_EQ(t.Cwd, "/Users/me/projects/demo-repo");
    EXPECT_GT(t.Created, 0);
    // The ID is tested first, as the imported thread's first prompt equals kTool and would
    // otherwise take the key of the exec session.
    std::string first = t.SourceID == importedID ? "imported" : firstUserText(t);
    metas[first] = m;
    threads[first] = std::move(t);
  }
  // Four threads went in, so four keys prove that no two of them shared a first prompt.
  ASSERT_EQ(threads.size(), 4u);

  const Thread& en = threads.at(kEnglish);
  EXPECT_EQ(en.Title, "Repository tour");
  EXPECT_EQ(en.Model, "gpt-fake");
  EXPECT_EQ(rows(en), (std::vector<Row>{{"user", "text", "", kEnglish},
                                        {"assistant", "thinking", "", ""},
                                        {"assistant", "text", "", kEnglishAnswer}}));
  EXPECT_EQ(en.Msgs[2].Model, "gpt-fake");
  EXPECT_TRUE(en.Version.ends_with("-3-Repository tour")) << en.Version;

  const Thread& ru = threads.at(kRussian);
  // CodexThreads lists archived threads along with the others, and this one comes from the
  // archived side.
  EXPECT_TRUE(metas.at(kRussian).Archived);
  EXPECT_EQ(ru.Title, kRussian);
  EXPECT_EQ(rows(ru), (std::vector<Row>{{"user", "text", "", kRussian},
                                        {"assistant", "thinking", "", ""},
                                        {"assistant", "text", "", kRussianAnswer}}));

  const Thread& tool = threads.at(kTool);
  // The history database names the tool "shell" and gives the command as a plain string. The
  // rollout of the same session, read below, says "exec_command" with JSON arguments, so the
  // expected rows differ between the two readers.
  EXPECT_EQ(rows(tool, true), (std::vector<Row>{{"user", "text", "", kTool},
                                                {"assistant", "thinking", "", ""},
                                                {"assistant", "tool_call", "shell", "/bin/bash -lc 'echo hi'"},
                                                {"tool", "tool_output", "shell", "hi\n"},
                                                {"assistant", "thinking", "", ""},
                                                {"assistant", "text", "", "The command printed: hi"}}));

  // The rollout of the exec thread as the fallback would read it.
  Thread fromRollout;
  // Reads the rollout straight into an empty Thread, without the history connection. The path
  // comes from metas, where Rollout already points into the fixtures.
  parseRollout(metas.at(kTool).Rollout, fromRollout);
  std::vector<Row> got = rows(fromRollout);
  // Guards got[0], got[1] and the begin() + 2 below.
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[0].role, "system");  // developer instructions
  // The row is compared with its own text, so this pins only the role, kind and name; the next
  // line checks how the text begins.
  EXPECT_EQ(got[1], (Row{"system", "meta", "", got[1].text}));
  EXPECT_TRUE(got[1].text.starts_with("<environment_context>"));
  EXPECT_EQ(std::vector<Row>(got.begin() + 2, got.end()),
            (std::vector<Row>{{"user", "text", "", kTool},
                              {"assistant", "thinking", "", ""},
                              {"assistant", "tool_call", "exec_command", R"({"cmd":"echo hi"})"},
                              {"tool", "tool_output", "", ""},
                              {"assistant", "thinking", "", ""},
                              {"assistant", "text", "", "The command printed: hi"}}));

  // The imported thread has no history items: its conversation comes from
  // its rollout, tools flattened into assistant texts.
  const Thread& imp = threads.at("imported");
  EXPECT_EQ(imp.Title, "Echo check");
  EXPECT_NE(imp.Version.find("-r"), std::string::npos) << imp.Version;
  // front() and back() on an empty vector are undefined, so the test stops here if nothing was
  // read.
  ASSERT_FALSE(imp.Msgs.empty());
  EXPECT_EQ(imp.Msgs.front().Text, kTool);
  EXPECT_EQ(imp.Msgs.back().Text, "The command printed: hi");
  // The second half of the import record names a Claude session, whose file must be among the
  // Claude fixtures.
  EXPECT_TRUE(fs::exists(kDir + "/claude/projects/-Users-me-projects-demo-repo/" + claudeSession + ".jsonl"))
      << claudeSession;
}

}  // namespace
}  // namespace kelvo::chats
