/*
 * Tests the portable parts of a Claude configuration: naming and selecting them, walking and
 * counting them, copying them into a profile, and finding older saved configurations and session
 * backups. Most tests build a small tree in a temporary directory, run one function and compare a
 * list, a JSON report or a snapshot of the result. The expected lists also fix the order of the
 * walk, and the copy tests depend on it to know what was done before an error. Symbolic links are
 * planted in sources and targets to check that nothing outside the tree is read or changed.
 */
#include "vault/claude_portable.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "base/error.h"
#include "base/files.h"
#include "testutil/testutil.h"

namespace kelvo::vault {
namespace {

namespace fs = std::filesystem;
using testutil::TempDir;

// The order is part of the expected error text: the default parts as names() lists them, then
// chats, which has to be asked for.
const char* const kAllNames = "instructions, rules, memory, skills, agents, commands, output-styles, chats";

// Writes root/rel, making its directories.
void put(const std::string& root, const std::string& rel, const std::string& data) {
  std::string path = root + "/" + rel;
  fs::create_directories(fs::path(path).parent_path());
  testutil::writeFile(path, data);
}

std::string get(const std::string& path) { return base::readFile(path); }

// The target comes first, as in ln -s, and need not exist. Parent directories are made for the
// link alone.
void symlinkTo(const std::string& target, const std::string& link) {
  fs::create_directories(fs::path(link).parent_path());
  fs::create_symlink(target, link);
}

// Every entry under dir (links not followed) with its content, "<dir>" or
// "-> target".
std::map<std::string, std::string> snapshot(const std::string& dir) {
  // A sorted map makes the comparison independent of the order in which the file system lists
  // entries.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::string rel = fs::relative(e.path(), dir).string();
    // The link test must come first: is_directory() follows links, so a link to a directory would
    // otherwise be recorded as "<dir>".
    if (e.is_symlink()) out[rel] = "-> " + fs::read_symlink(e.path()).string();
    else if (e.is_directory()) out[rel] = "<dir>";
    else out[rel] = get(e.path().string());
  }
  return out;
}

// Turns each visit into one string such as "rules/r.md rules", in visit order. Errors from the
// walk pass through, so errorOf can catch them.
std::vector<std::string> walked(const std::string& root, const ClaudeItems& selected) {
  std::vector<std::string> out;
  walkClaudePortable(root, selected, [&](const std::string& rel, ClaudeItem item) {
    out.push_back(rel + " " + claudeItemName(item));
  });
  return out;
}

// Builds a selection without ParseClaudeItems, so the walk and copy tests do not depend on the
// parser.
ClaudeItems itemsOf(std::initializer_list<ClaudeItem> items) {
  ClaudeItems s;
  for (auto i : items) s.add(i);
  return s;
}

TEST(ClaudeItems, Parse) {
  EXPECT_EQ(ParseClaudeItems({}), ClaudeItems::defaults());
  EXPECT_EQ(ClaudeItems::defaults().names(),
            (std::vector<std::string>{"instructions", "rules", "memory", "skills", "agents", "commands", "output-styles"}));
  // Names are trimmed and repeats collapse, and names() answers in its fixed order rather than the
  // order given, so rules precedes chats here.
  EXPECT_EQ(ParseClaudeItems({" chats ", "rules", "rules"}).names(), (std::vector<std::string>{"rules", "chats"}));
  EXPECT_EQ(ParseClaudeItems({"output-styles"}), itemsOf({ClaudeItem::OutputStyles}));

  struct Case {
    std::string name;
    std::string quoted;
  };
  // Names are case-sensitive and take a hyphen, although the JSON summary spells output_styles
  // with an underscore. In the last case the newline is trimmed away before quoting, and the inner
  // quote is escaped.
  const Case bad[] = {{"foo", "\"foo\""}, {"", "\"\""}, {"Rules", "\"Rules\""}, {"output_styles", "\"output_styles\""},
                      {"a\"b\n", "\"a\\\"b\""}};
  for (const auto& c : bad) {
    try {
      // A valid name comes first to show that one bad name rejects the whole list.
      ParseClaudeItems({"rules", c.name});
      ADD_FAILURE() << c.name;
    } catch (const base::Error& e) {
      EXPECT_EQ(e.message(), "unknown part " + c.quoted + "; use " + kAllNames) << c.name;
      EXPECT_EQ(e.kind(), base::ErrorKind::InvalidInput);
    }
  }
}

// The path alone decides the part; nothing here exists on disk. Under projects/<p>, the name
// memory directly below the project means Memory, and anything else below it means Chats, so
// projects/p/x/memory/y is a chat path. The bare directories projects, projects/p and rules belong
// to no part.
TEST(ClaudeItems, ItemOfPath) {
  struct Case {
    std::string rel;
    std::optional<ClaudeItem> item;
  };
  const Case cases[] = {
      {"CLAUDE.md", ClaudeItem::Instructions},
      {"rules/a.md", ClaudeItem::Rules},
      {"rules/x/y/z.md", ClaudeItem::Rules},
      {"skills/a/SKILL.md", ClaudeItem::Skills},
      {"agents/r.md", ClaudeItem::Agents},
      {"commands/c.md", ClaudeItem::Commands},
      {"output-styles/s.md", ClaudeItem::OutputStyles},
      {"projects/p/memory/MEMORY.md", ClaudeItem::Memory},
      {"projects/p/memory", ClaudeItem::Memory},
      {"projects/p/s.jsonl", ClaudeItem::Chats},
      {"projects/p/sub/deep.jsonl", ClaudeItem::Chats},
      {"projects/p/x/memory/y", ClaudeItem::Chats},
      {"projects/p", std::nullopt},
      {"projects", std::nullopt},
      {"rules", std::nullopt},
      {"settings.json", std::nullopt},
      {"plugins/a/b", std::nullopt},
      {"sub/CLAUDE.md", std::nullopt},
      {"output_styles/s.md", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(claudeItemOf(c.rel), c.item) << c.rel;
}

TEST(ClaudeProfileDir, Path) { EXPECT_EQ(ClaudeProfileDir("/s", "work"), "/s/claude-profiles/work/config"); }

TEST(WalkClaudePortable, OrderSkipsAndLinks) {
  TempDir dir;
  std::string root = dir.file("root"), outside = dir.file("outside");
  put(outside, "secret.md", "s");
  // Files are created out of order on purpose, so the order expected below has to come from the
  // walk itself.
  put(root, "skills/b/SKILL.md", "");
  put(root, "skills/a/run.py", "");
  put(root, "skills/a/SKILL.md", "");
  put(root, "CLAUDE.md", "");
  put(root, "settings.json", "");
  put(root, "projects/p/memory/MEMORY.md", "");
  put(root, "projects/p/s.jsonl", "");
  put(root, "projects/p/sub/deep.jsonl", "");
  // A file directly in projects belongs to no project, so no part claims it.
  put(root, "projects/loose.txt", "");
  put(root, "commands/c.md", "");
  symlinkTo(outside, root + "/rules");                     // top level: ignored
  symlinkTo(outside, root + "/agents");                    // top level: ignored
  symlinkTo(outside + "/secret.md", root + "/commands/l.md");  // inside: ignored
  // If this link were followed, the walk would report skills/c/secret.md.
  symlinkTo(outside, root + "/skills/c");
  ::mkfifo((root + "/commands/fifo").c_str(), 0600);

  // Within a directory names sort by byte value, so SKILL.md precedes run.py because capitals come
  // first. The chats follow memory since both are met while walking projects. The fifo in commands
  // is left out along with the links.
  EXPECT_EQ(walked(root, ClaudeItems::all()),
            (std::vector<std::string>{"CLAUDE.md instructions", "projects/p/memory/MEMORY.md memory",
                                      "projects/p/s.jsonl chats", "projects/p/sub/deep.jsonl chats",
                                      "skills/a/SKILL.md skills", "skills/a/run.py skills", "skills/b/SKILL.md skills",
                                      "commands/c.md commands"}));
  // Memory and chats share the directory projects/p, so selecting one must filter out the other
  // inside the same project.
  EXPECT_EQ(walked(root, itemsOf({ClaudeItem::Memory})),
            (std::vector<std::string>{"projects/p/memory/MEMORY.md memory"}));
  EXPECT_EQ(walked(root, itemsOf({ClaudeItem::Chats})),
            (std::vector<std::string>{"projects/p/s.jsonl chats", "projects/p/sub/deep.jsonl chats"}));
  // A root that does not exist gives an empty walk, not an error.
  EXPECT_TRUE(walked(dir.file("missing"), ClaudeItems::all()).empty());
}

TEST(WalkClaudePortable, SkippedDirectoryIsNotEntered) {
  TempDir dir;
  put(dir.path(), "projects/p/memory/MEMORY.md", "");
  put(dir.path(), "projects/p/sub/x.jsonl", "");
  put(dir.path(), "rules/r.md", "");
  // Unreadable directories: entering one fails the walk, so a selection
  // that skips them proves they were not entered.
  ::chmod(dir.file("projects/p/sub").c_str(), 0);
  ::chmod(dir.file("projects/p/memory").c_str(), 0);
  // Root ignores mode bits, so the locked directories would prove nothing.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any directory";
  EXPECT_EQ(walked(dir.path(), itemsOf({ClaudeItem::Rules})), (std::vector<std::string>{"rules/r.md rules"}));
  // The memory directory sorts before sub and is locked too, so an error that names sub also shows
  // that a chats selection passed memory by.
  std::string err = testutil::errorOf([&] { walked(dir.path(), itemsOf({ClaudeItem::Chats})); });
  // EXPECT instead of ASSERT lets the test go on to restore the modes; without that TempDir could
  // not delete the directories' contents.
  EXPECT_EQ(err, "open " + dir.file("projects/p/sub") + ": permission denied");
  ::chmod(dir.file("projects/p/sub").c_str(), 0700);
  ::chmod(dir.file("projects/p/memory").c_str(), 0700);
}

TEST(WalkClaudePortable, VisitErrorStops) {
  TempDir dir;
  put(dir.path(), "rules/a.md", "");
  put(dir.path(), "rules/b.md", "");
  int calls = 0;
  std::string err = testutil::errorOf([&] {
    walkClaudePortable(dir.path(), ClaudeItems::all(), [&](const std::string&, ClaudeItem) {
      ++calls;
      throw base::Error("stop");
    });
  });
  EXPECT_EQ(err, "stop");
  // Two files are present, so a count of one shows that the visitor's exception ended the walk at
  // once.
  EXPECT_EQ(calls, 1);
}

TEST(ClaudePortableSummary, Counts) {
  TempDir dir;
  std::string root = dir.path();
  put(root, "CLAUDE.md", "x");
  put(root, "rules/a.md", "");
  put(root, "rules/deep/b.md", "");
  put(root, "skills/a/SKILL.md", "");
  put(root, "skills/a/run.py", "");
  put(root, "skills/b/SKILL.md", "");
  put(root, "agents/r.md", "");
  put(root, "commands/c.md", "");
  put(root, "commands/d.md", "");
  put(root, "commands/e.md", "");
  put(root, "output-styles/s.md", "");
  put(root, "projects/p/memory/MEMORY.md", "");
  put(root, "projects/p/memory/notes.md", "");
  put(root, "projects/p/s1.jsonl", "");
  put(root, "projects/q/s2.jsonl", "");
  put(root, "projects/p/notes.txt", "");
  put(root, "projects/p/sub/deep.jsonl", "");
  put(root, "projects/p/sub/more/deeper.jsonl", "");
  symlinkTo(root + "/rules", root + "/agents/linked");

  ClaudePortable s = ClaudePortableSummary(root);
  // Rules count at any depth, but a skill counts once however many files it has: a has two and b
  // one, giving 2. Chats count just the .jsonl files directly in a project, s1 and s2, so
  // notes.txt and the two files under sub add nothing. The link in agents is not counted.
  EXPECT_EQ(base::encodeJSON(s.toJSON()),
            R"({"instructions":true,"rules":2,"skills":2,"agents":1,"commands":3,"output_styles":1,"memory":2,"chats":2})");
  // Instructions count as one: 1+2+2+1+3+1+2+2 = 14.
  EXPECT_EQ(s.total(), 14);
  EXPECT_FALSE(s.empty());

  ClaudePortable none = ClaudePortableSummary(dir.file("missing"));
  EXPECT_TRUE(none.empty());
  // Zero counts are written out here, unlike the empty lists in a copy report.
  EXPECT_EQ(base::encodeJSON(none.toJSON()),
            R"({"instructions":false,"rules":0,"skills":0,"agents":0,"commands":0,"output_styles":0,"memory":0,"chats":0})");
}

// The result holds just the lines to append, not the merged text. A line is identified by the
// target of its first link that has one, or by its trimmed text when it has no link.
TEST(MergeMemoryIndex, Lines) {
  struct Case {
    std::string existing, incoming;
    std::vector<std::string> want;
  };
  // In the first case foo.md is already listed, so its new wording is dropped and bar.md is added.
  // Blank lines and trailing whitespace, including a carriage return, disappear. Repeats within
  // the incoming text count as well: of two lines linking a.md the first wins. An empty target is
  // passed over, so "[x]() then [y](c.md)" is known by c.md.
  const Case cases[] = {
      {"- [Foo](foo.md) old words\n", "- [Foo](foo.md) new words\n- [Bar](bar.md) bar\n", {"- [Bar](bar.md) bar"}},
      {"", "a  \r\n\n  \nb\t\n", {"a", "b"}},
      {"plain line\n", "  plain line  \nplain line 2\n", {"plain line 2"}},
      {"", "[x](a.md)\n[y](a.md) again\n[z](b.md)", {"[x](a.md)", "[z](b.md)"}},
      {"", "[x]() then [y](c.md)\n[w](c.md)\n", {"[x]() then [y](c.md)"}},
      {"[x](a.md)", "same [other](a.md)\n", {}},
      {"a\nb\n", "b\na\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(mergeMemoryIndex(c.existing, c.incoming), c.want) << c.incoming;
}

TEST(ClaudeMemoryIndex, Path) {
  // Only this exact depth and place counts as an index. The name MEMORY.md elsewhere is not
  // enough, nor is another file in the same directory.
  EXPECT_TRUE(isMemoryIndex("projects/p/memory/MEMORY.md"));
  for (const char* rel : {"projects/p/memory/x/MEMORY.md", "projects/p/MEMORY.md", "projects/p/memory/notes.md",
                          "rules/p/memory/MEMORY.md", "MEMORY.md"}) {
    EXPECT_FALSE(isMemoryIndex(rel)) << rel;
  }
}

// Fixture for the copy tests. dir is declared first because the other paths are built from it.
// None of those paths exists at the start, so a test creates what it needs and the copy has to
// make profile/config itself.
class ClaudeCopy : public ::testing::Test {
 protected:
  TempDir dir;
  std::string src = dir.file("src");
  std::string dst = dir.file("profile/config");
  std::string outside = dir.file("outside");

  ClaudeCopyReport copy(const ClaudeItems& items = ClaudeItems::defaults()) {
    auto r = CopyClaudePortable(src, dst, items);
    // A copy returns its error beside the report instead of throwing. The message on the right is
    // evaluated only when the check fails, so an unset Error is not dereferenced.
    EXPECT_FALSE(r.Error) << r.Error->message();
    return r.Report;
  }
};

TEST_F(ClaudeCopy, KeptAndUnchanged) {
  put(src, "CLAUDE.md", "global");
  put(src, "rules/style.md", "tabs");
  put(src, "rules/same.md", "same");
  put(src, "commands/new.md", "new");
  put(dst, "rules/style.md", "spaces");
  put(dst, "rules/same.md", "same");

  ClaudeCopyReport r = copy();
  // CLAUDE.md and commands/new.md are copied and same.md matches. style.md differs, so the
  // target's version wins and its path is listed; a conflict is not an error.
  EXPECT_EQ(base::encodeJSON(r.toJSON()), R"({"copied":2,"unchanged":1,"kept":["rules/style.md"]})");
  EXPECT_EQ(get(dst + "/rules/style.md"), "spaces");
  EXPECT_EQ(get(dst + "/CLAUDE.md"), "global");
  EXPECT_EQ(get(dst + "/commands/new.md"), "new");
  // Files and directories made by the copy are private to the owner, instead of taking the 0644
  // that writeFile normally gives the source.
  EXPECT_EQ(testutil::fileMode(dst + "/commands/new.md"), 0600);
  EXPECT_EQ(testutil::fileMode(dst + "/commands"), 0700);

  // A second copy finds everything in place.
  EXPECT_EQ(base::encodeJSON(copy().toJSON()), R"({"copied":0,"unchanged":3,"kept":["rules/style.md"]})");
}

TEST_F(ClaudeCopy, MemoryIndexMerged) {
  const std::string mem = "projects/p/memory/MEMORY.md";
  put(src, mem, "- [Foo](foo.md) from elsewhere\n- [Bar](bar.md) bar notes  \n");
  put(src, "projects/q/memory/MEMORY.md", "- [Foo](foo.md)\n");
  put(src, "projects/r/memory/MEMORY.md", "- [Baz](baz.md)\n");
  put(src, "projects/p/memory/foo.md", "foo");
  // There is no newline at the end, so the merge has to add one before it appends; otherwise the
  // new entry would join the Foo line.
  put(dst, mem, "# Memory\n- [Foo](foo.md) mine");
  put(dst, "projects/q/memory/MEMORY.md", "- [Foo](foo.md) mine\n");
  put(dst, "projects/r/memory/MEMORY.md", "");

  ClaudeCopyReport r = copy();
  // foo.md is the one plain copy. The index of q gains nothing, because its only link is already
  // there, and so counts as unchanged rather than merged.
  EXPECT_EQ(base::encodeJSON(r.toJSON()),
            R"({"copied":1,"unchanged":1,"merged":["projects/p/memory/MEMORY.md","projects/r/memory/MEMORY.md"]})");
  EXPECT_EQ(get(dst + "/" + mem), "# Memory\n- [Foo](foo.md) mine\n- [Bar](bar.md) bar notes\n");
  EXPECT_EQ(get(dst + "/projects/q/memory/MEMORY.md"), "- [Foo](foo.md) mine\n");
  // Merging into an empty index must not leave a blank line at the top.
  EXPECT_EQ(get(dst + "/projects/r/memory/MEMORY.md"), "- [Baz](baz.md)\n");
}

TEST_F(ClaudeCopy, SelectionDecidesChats) {
  put(src, "CLAUDE.md", "c");
  put(src, "projects/p/s.jsonl", "chat");
  put(src, "projects/p/sub/deep.jsonl", "deep");
  put(src, "projects/p/memory/MEMORY.md", "- m\n");
  put(src, "projects/loose.txt", "no part");
  put(src, "settings.json", "{}");

  ClaudeCopyReport r = copy();
  // The default selection takes CLAUDE.md and the memory index, and leaves out the two chats.
  EXPECT_EQ(r.Copied, 2);
  // Directories above the target, such as profile, are created by the copy too and need the same
  // private mode.
  for (const std::string& d : {dir.file("profile"), dst, dst + "/projects/p/memory"}) {
    EXPECT_EQ(testutil::fileMode(d), 0700) << d;
  }
  EXPECT_EQ(testutil::fileMode(dst + "/CLAUDE.md"), 0600);
  // Comparing the whole tree shows that no empty projects/p/sub is left behind for chats that were
  // not selected.
  EXPECT_EQ(snapshot(dst), (std::map<std::string, std::string>{{"CLAUDE.md", "c"},
                                                               {"projects", "<dir>"},
                                                               {"projects/p", "<dir>"},
                                                               {"projects/p/memory", "<dir>"},
                                                               {"projects/p/memory/MEMORY.md", "- m\n"}}));

  // The reverse selection, into a directory that already exists: both chats arrive and no memory
  // directory is made.
  TempDir other;
  auto chats = CopyClaudePortable(src, other.path(), itemsOf({ClaudeItem::Chats}));
  ASSERT_FALSE(chats.Error);
  EXPECT_EQ(chats.Report.Copied, 2);
  EXPECT_EQ(snapshot(other.path()), (std::map<std::string, std::string>{{"projects", "<dir>"},
                                                                       {"projects/p", "<dir>"},
                                                                       {"projects/p/s.jsonl", "chat"},
                                                                       {"projects/p/sub", "<dir>"},
                                                                       {"projects/p/sub/deep.jsonl", "deep"}}));
}

TEST_F(ClaudeCopy, SourceLinksNotFollowed) {
  put(outside, "secret.md", "secret");
  put(src, "rules/ok.md", "ok");
  // Three places for a link in the source: a file inside a part, a whole part directory, and
  // CLAUDE.md itself.
  symlinkTo(outside + "/secret.md", src + "/rules/evil.md");
  symlinkTo(outside, src + "/skills");
  symlinkTo(outside + "/secret.md", src + "/CLAUDE.md");

  ClaudeCopyReport r = copy(ClaudeItems::all());
  EXPECT_EQ(r.Copied, 1);
  // Links are neither followed nor recreated, and the skipped skills part leaves no directory.
  EXPECT_EQ(snapshot(dst), (std::map<std::string, std::string>{{"rules", "<dir>"}, {"rules/ok.md", "ok"}}));
}

// Links planted in the target, to a directory or a file outside it: the
// copy never writes through them and names the path.
TEST_F(ClaudeCopy, TargetLinksNeverLeadOutside) {
  struct Case {
    std::string link;     // relative to the target
    bool toDir;           // else to outside/file.md
    std::string kept;     // the path listed as kept, or ""
    std::string errPath;  // the path the error names, or ""
  };
  // A link where the copy needs a directory stops it with an error. A link where a file belongs is
  // treated as a conflict: it is kept and the copy goes on.
  const Case cases[] = {
      {"rules", true, "", "rules"},
      {"skills/a", true, "", "skills/a"},
      {"projects/p/memory", true, "", "projects/p/memory"},
      {"projects/p", true, "", "projects/p"},
      {"projects", true, "", "projects"},
      {"rules/style.md", false, "rules/style.md", ""},
      {"skills/a/SKILL.md", false, "skills/a/SKILL.md", ""},
      {"projects/p/memory/MEMORY.md", false, "projects/p/memory/MEMORY.md", ""},
      {"CLAUDE.md", false, "CLAUDE.md", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    // Each case gets its own tree, because links and files left by an earlier case would change
    // the counts.
    TempDir t;
    std::string s = t.file("src"), d = t.file("dst"), out = t.file("outside");
    put(s, "CLAUDE.md", "mine");
    put(s, "rules/style.md", "style");
    put(s, "skills/a/SKILL.md", "skill");
    put(s, "projects/p/memory/MEMORY.md", "- [New](new.md)\n");
    put(s, "projects/p/memory/new.md", "new");
    // This is a valid index, so a merge that went through the MEMORY.md link would append the New
    // line here and show up in the snapshot.
    put(out, "file.md", "- [Old](old.md)\n");
    put(out, "keep/x.md", "x");
    symlinkTo(c.toDir ? out : out + "/file.md", d + "/" + c.link);
    auto before = snapshot(out);

    auto r = CopyClaudePortable(s, d, ClaudeItems::all());

    EXPECT_EQ(snapshot(out), before);
    // The link must survive as it was; replacing it with a real file would also lose the user's
    // setup.
    EXPECT_EQ(fs::read_symlink(d + "/" + c.link), c.toDir ? out : out + "/file.md");
    if (c.errPath.empty()) {
      EXPECT_FALSE(r.Error) << r.Error->message();
      EXPECT_EQ(r.Report.Kept, std::vector<std::string>{c.kept});
      // The source has five files and one is kept because of the link, which leaves 4.
      EXPECT_EQ(r.Report.Copied, 4);
    } else {
      ASSERT_TRUE(r.Error);
      EXPECT_EQ(r.Error->message(), "open " + d + "/" + c.errPath + ": symbolic link in the target; not followed");
      EXPECT_GE(r.Report.Copied, 1);  // CLAUDE.md comes first and was copied
      EXPECT_EQ(get(d + "/CLAUDE.md"), "mine");
    }
  }
}

TEST_F(ClaudeCopy, ErrorCarriesWhatWasDone) {
  put(src, "CLAUDE.md", "c");
  put(src, "rules/a.md", "a");
  put(src, "skills/s/SKILL.md", "s");
  // A plain file takes the name of a needed directory, so the copy cannot create skills/s.
  put(dst, "skills", "a file where a directory belongs");
  auto r = CopyClaudePortable(src, dst, ClaudeItems::defaults());
  ASSERT_TRUE(r.Error);
  EXPECT_EQ(r.Error->message(), "open " + dst + "/skills: not a directory");
  // CLAUDE.md and rules/a.md come before skills in the walk. The report still counts them, and
  // they are not rolled back.
  EXPECT_EQ(r.Report.Copied, 2);
  EXPECT_EQ(get(dst + "/skills"), "a file where a directory belongs");
}

TEST_F(ClaudeCopy, UnreadableSourceStops) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  put(src, "rules/a.md", "a");
  put(src, "rules/b.md", "b");
  ::chmod((src + "/rules/b.md").c_str(), 0);
  auto r = CopyClaudePortable(src, dst, ClaudeItems::defaults());
  ASSERT_TRUE(r.Error);
  EXPECT_EQ(r.Error->message(), "open " + src + "/rules/b.md: permission denied");
  // a.md sorts before the unreadable b.md and is already copied when the error comes.
  EXPECT_EQ(r.Report.Copied, 1);
  // The failed file must not leave an empty target, which a later copy would find as a conflict
  // and keep.
  EXPECT_FALSE(fs::exists(dst + "/rules/b.md"));
}

TEST(ClaudeCopyReport, JSON) {
  ClaudeCopyReport r;
  // The two counts are written even at zero, while empty lists are left out.
  EXPECT_EQ(base::encodeJSON(r.toJSON()), R"({"copied":0,"unchanged":0})");
  r.Merged = {"projects/p/memory/MEMORY.md"};
  EXPECT_EQ(base::encodeJSON(r.toJSON()), R"({"copied":0,"unchanged":0,"merged":["projects/p/memory/MEMORY.md"]})");
}

// Sets access and modification time to a whole second. With AT_SYMLINK_NOFOLLOW a link gets the
// time itself, not the file it points to.
void setMTime(const std::string& path, std::int64_t sec) {
  struct timespec ts[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(LegacyClaude, ListsRedundancyAndPick) {
  TempDir state;
  std::string rec = state.file("claude-recovery");
  // a: 2 rules + instructions (saved 100); b: same content (saved 200);
  // c: 1 rule + instructions (300, covered); d: 3 commands (400);
  // e: empty (left out); f: legacy-claude is a link (left out).
  for (const char* n : {"global-a", "global-b"}) {
    put(rec, std::string(n) + "/legacy-claude/CLAUDE.md", "x");
    put(rec, std::string(n) + "/legacy-claude/rules/1.md", "");
    put(rec, std::string(n) + "/legacy-claude/rules/2.md", "");
  }
  put(rec, "global-c/legacy-claude/CLAUDE.md", "x");
  put(rec, "global-c/legacy-claude/rules/1.md", "");
  for (const char* f : {"1", "2", "3"}) put(rec, std::string("global-d/legacy-claude/commands/") + f + ".md", "");
  fs::create_directories(rec + "/global-e/legacy-claude");
  symlinkTo(rec + "/global-a/legacy-claude", rec + "/global-f/legacy-claude");
  // The times are set after the trees are complete, since creating an entry in a directory updates
  // its modification time.
  setMTime(rec + "/global-a", 100);
  setMTime(rec + "/global-b", 200);
  setMTime(rec + "/global-c", 300);
  setMTime(rec + "/global-d", 400);

  auto list = LegacyClaudeConfigs(state.path());
  std::vector<std::string> got;
  for (const auto& c : list) got.push_back(c.ID + (c.Redundant ? " redundant" : ""));
  // The list is newest first. c is redundant because a and b each have its instructions and at
  // least as many rules. a and b match each other, yet equal content makes neither redundant.
  EXPECT_EQ(got, (std::vector<std::string>{"legacy-global-d", "legacy-global-c redundant", "legacy-global-b",
                                           "legacy-global-a"}));
  // ASSERT stops the test here, before list[3] could read past the end.
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[3].Path, rec + "/global-a/legacy-claude");
  EXPECT_EQ(list[3].Saved, base::Time::fromUnix(100));
  EXPECT_EQ(list[3].Summary.Rules, 2);

  // Totals: a 3, b 3, c 2, d 3: the newest of the largest is d.
  EXPECT_EQ(LegacyClaudeConfig(state.path(), "legacy"), rec + "/global-d/legacy-claude");
  EXPECT_EQ(LegacyClaudeConfig(state.path(), "legacy-global-a"), rec + "/global-a/legacy-claude");
  // An id has to be one from the list: the empty e is not listed, and global-a lacks the legacy-
  // prefix. Both give an empty path, not an error.
  EXPECT_EQ(LegacyClaudeConfig(state.path(), "legacy-global-e"), "");
  EXPECT_EQ(LegacyClaudeConfig(state.path(), "global-a"), "");

  put(rec, "global-a/legacy-claude/agents/x.md", "");  // a now has the largest total
  // The total is now 4 against 3 for d, so size decides before age even though a is the oldest.
  EXPECT_EQ(LegacyClaudeConfig(state.path(), "legacy"), rec + "/global-a/legacy-claude");

  TempDir empty;
  // A state directory with no claude-recovery in it simply has no saved configurations.
  EXPECT_TRUE(LegacyClaudeConfigs(empty.path()).empty());
  EXPECT_EQ(LegacyClaudeConfig(empty.path(), "legacy"), "");
}

TEST(LegacyClaude, InstructionsMustBeCovered) {
  TempDir state;
  std::string rec = state.file("claude-recovery");
  put(rec, "g1/legacy-claude/CLAUDE.md", "x");  // total 1, has instructions
  put(rec, "g2/legacy-claude/rules/a.md", "");  // total 2, no instructions
  put(rec, "g2/legacy-claude/rules/b.md", "");
  // Neither covers the other: g2 has the larger total but no CLAUDE.md, and g1 has no rules.
  // Comparing totals alone would mark g1 as redundant.
  for (const auto& c : LegacyClaudeConfigs(state.path())) EXPECT_FALSE(c.Redundant) << c.ID;
}

TEST(LatestClaudeSessionBackup, PicksNewestReady) {
  TempDir state;
  // With no claude-recovery directory the answer is an empty path, unlike the plain file at the
  // end, which is an error.
  EXPECT_EQ(LatestClaudeSessionBackup(state.path()), "");
  std::string rec = state.file("claude-recovery");
  // Makes a complete backup: a projects directory and a ready file whose modification time is the
  // backup's age.
  auto backup = [&](const std::string& name, std::int64_t ready) {
    fs::create_directories(rec + "/" + name + "/projects");
    put(rec, name + "/ready", "");
    setMTime(rec + "/" + name + "/ready", ready);
  };
  backup("reset-a", 100);
  backup("reset-b", 300);
  backup("reset-c", 300);  // equal time: the earlier name stays
  backup("global-z", 900);  // not a backup
  fs::create_directories(rec + "/reset-d/projects");  // no ready
  put(rec, "reset-e/ready", "");  // no projects
  setMTime(rec + "/reset-e/ready", 900);
  fs::create_directories(rec + "/reset-f/projects");
  symlinkTo(rec + "/reset-b/ready", rec + "/reset-f/ready");  // ready is a link
  fs::create_directories(rec + "/reset-g");
  put(rec, "reset-g/ready", "");
  setMTime(rec + "/reset-g/ready", 900);
  symlinkTo(rec + "/reset-a/projects", rec + "/reset-g/projects");  // projects is a link
  symlinkTo(rec + "/reset-a", rec + "/reset-h");  // the backup itself is a link
  setMTime(rec + "/reset-a/ready", 100);

  // The entries dated 900 would win if they were accepted, so this result also shows that they are
  // rejected. Between b and c at 300 the earlier name is taken, and the path returned is the
  // projects directory inside the backup.
  EXPECT_EQ(LatestClaudeSessionBackup(state.path()), rec + "/reset-b/projects");
  // One second more than 300 is enough to move the choice to a, so the time and not the name
  // decides first.
  setMTime(rec + "/reset-a/ready", 301);
  EXPECT_EQ(LatestClaudeSessionBackup(state.path()), rec + "/reset-a/projects");

  TempDir notDir;
  put(notDir.path(), "claude-recovery", "a file");
  EXPECT_EQ(testutil::errorOf([&] { LatestClaudeSessionBackup(notDir.path()); }),
            "open " + notDir.file("claude-recovery") + ": not a directory");
}

}  // namespace
}  // namespace kelvo::vault
