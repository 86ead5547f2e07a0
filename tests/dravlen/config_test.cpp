// Protection-profile files: reading, staging, and validation against a
// substitute Dravlen, a shell script whose effective configuration is the
// file DRAVLEN_CONF names, printed as it is, unless the file's first line
// asks it to reject the file, fail silently or hang.
#include "dravlen/config.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <optional>
#include <thread>

#include "base/error.h"
#include "base/files.h"
#include "testutil/testutil.h"

namespace kelvo::dravlen {
namespace {

using base::ErrorKind;
using namespace std::chrono_literals;

// The texts are spelled out here, so a changed wording in the code under test fails these tests.
// The limit they name is 65536 bytes, and that size itself is still accepted.
const std::string kTooLarge = "Dravlen configuration is larger than 64 KiB";
const std::string kNotRegular = "Dravlen configuration must be a regular file";
const std::string kEmpty = "Dravlen configuration is empty";
const std::string kNoEffective = "Dravlen did not return an effective configuration";
// A prefix: the tests append the reason, such as "exit status 3" or "context canceled".
const std::string kCannot = "could not validate Dravlen configuration: ";

// The base::Error fn throws, or nullopt when it returns.
std::optional<base::Error> thrown(const std::function<void()>& fn) {
  // An exception that is not a base::Error passes through and fails the test that called this,
  // rather than looking like a normal return.
  try {
    fn();
  } catch (const base::Error& e) {
    return e;
  }
  return std::nullopt;
}

// The names in a directory, "." and ".." left out.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  // A directory that cannot be opened gives the same empty list as one with nothing in it.
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") out.push_back(name);
  }
  ::closedir(d);
  return out;
}

// Each instance has its own directory, holding the script, the configurations a test writes and
// the "runs" log. The configuration's first line picks the script's behaviour, so one program
// serves the success, rejection and hang cases.
class FakeDravlen {
 public:
  FakeDravlen() {
    // The run is logged before the arguments are checked, so a call with wrong arguments still
    // counts as a run. Anything but the single argument "config" exits with 64, and a path that is
    // not a file with 66. The hang uses exec, so sleep takes over the shell's process and a kill
    // of that process leaves no child behind.
    testutil::writeFile(path(), "#!/bin/sh\n"
                                "d='" + dir_.path() + "'\n"
                                "echo \"$*\" >> \"$d/runs\"\n"
                                "[ $# -eq 1 ] && [ \"$1\" = config ] || { echo \"usage: dravlen config\" >&2; exit 64; }\n"
                                "conf=\"$DRAVLEN_CONF\"\n"
                                "[ -f \"$conf\" ] || { echo \"cannot open $conf\" >&2; exit 66; }\n"
                                "case \"$(head -n 1 \"$conf\")\" in\n"
                                "  '#reject') printf '  %s: line 1: unknown key (see %s)\\n\\n' \"$conf\" \"$conf\" >&2; exit 1;;\n"
                                "  '#silent') exit 3;;\n"
                                "  '#hang') exec sleep 600;;\n"
                                "  '#env') echo \"PF_ANCHOR=$KELVO_CONFIG_TEST_MARK\"; exit 0;;\n"
                                "esac\n"
                                "cat \"$conf\"\n");
    ::chmod(path().c_str(), 0755);
  }

  std::string path() const { return dir_.file("dravlen"); }
  // A configuration file holding text.
  std::string config(const std::string& text, const std::string& name = "profile.conf") const {
    // A second call with the same name replaces the first text, so tests that need several
    // configurations at once pass different names.
    testutil::writeFile(dir_.file(name), text);
    return dir_.file(name);
  }
  // The script creates "runs" as its first action, so the file's presence shows that the program
  // really started.
  bool ran() const { return base::fileExists(dir_.file("runs")); }

  // Runs the substitute on configPath. A test passes its own context when it wants to cancel the
  // call or bound its time.
  EffectiveConfig values(const std::string& configPath,
                         const base::Context& ctx = base::Context::background()) const {
    return ConfigValues(ctx, path(), configPath);
  }

 private:
  testutil::TempDir dir_;
};

// ---- ReadConfig

TEST(ReadConfig, SizesUpTo64KiBAreRead) {
  testutil::TempDir dir;
  struct Case {
    std::size_t size;
    bool ok;
  };
  // The sizes sit on both sides of the limit: 65536 is read whole and 65537 is refused. An empty
  // file is fine here, while StageConfig refuses empty text.
  for (const Case& c : {Case{0, true}, Case{1, true}, Case{65535, true}, Case{65536, true}, Case{65537, false},
                        Case{200000, false}}) {
    SCOPED_TRACE(c.size);
    std::string text(c.size, 'k');
    // back() on an empty string is undefined, hence the check for size 0.
    if (c.size > 0) text.back() = '\n';
    const std::string path = dir.file("c" + std::to_string(c.size));
    testutil::writeFile(path, text);
    if (c.ok) {
      EXPECT_EQ(ReadConfig(path), text);
    } else {
      auto err = thrown([&] { ReadConfig(path); });
      ASSERT_TRUE(err);
      EXPECT_EQ(err->message(), kTooLarge);
      EXPECT_EQ(err->kind(), ErrorKind::InvalidInput);
    }
  }
}

TEST(ReadConfig, BytesComeBackExactly) {
  testutil::TempDir dir;
  const char raw[] = "PF_ANCHOR=a\r\n\0binary\xff\n  ";
  // The length is passed explicitly because the text has a null byte inside, where construction
  // from the bare pointer would stop. The 1 taken off is the terminator the compiler adds to the
  // literal.
  const std::string text(raw, sizeof raw - 1);
  testutil::writeFile(dir.file("c"), text);
  EXPECT_EQ(ReadConfig(dir.file("c")), text);
}

TEST(ReadConfig, OnlyRegularFilesLinksFollowed) {
  testutil::TempDir dir;
  testutil::writeFile(dir.file("real.conf"), "PF_ANCHOR=linked\n");
  ::mkdir(dir.file("sub").c_str(), 0700);
  ASSERT_EQ(::symlink(dir.file("real.conf").c_str(), dir.file("link.conf").c_str()), 0);
  // With a link to a file and a link to a directory, the test shows that the type of the target
  // decides, not that of the link.
  ASSERT_EQ(::symlink(dir.file("sub").c_str(), dir.file("dirlink").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);

  EXPECT_EQ(ReadConfig(dir.file("link.conf")), "PF_ANCHOR=linked\n");
  // A fifo would block an open without a writer: it is refused before that.
  for (const char* name : {"sub", "dirlink", "fifo"}) {
    SCOPED_TRACE(name);
    auto err = thrown([&] { ReadConfig(dir.file(name)); });
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message(), kNotRegular);
    EXPECT_EQ(err->kind(), ErrorKind::InvalidInput);
  }
}

TEST(ReadConfig, WhatIsMissingIsTheSystemsError) {
  testutil::TempDir dir;
  // The link itself exists but its target does not. Since the check follows links, this reports
  // the same error as an absent file, and the message names the path that was asked for, not the
  // target.
  ASSERT_EQ(::symlink(dir.file("gone").c_str(), dir.file("dangling").c_str()), 0);
  for (const std::string& path : {dir.file("absent.conf"), dir.file("dangling")}) {
    auto err = thrown([&] { ReadConfig(path); });
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message(), "stat " + path + ": no such file or directory");
    EXPECT_EQ(err->kind(), ErrorKind::NotFound);
  }
}

// ---- StageConfig

class StageConfigTest : public ::testing::Test {
 protected:
  testutil::TempDir tmp_;
  // Must stay declared after tmp_, whose path it reads while being constructed. Members are
  // destroyed in reverse order, so this one also goes while tmp_ still exists.
  testutil::ScopedEnv env_{"TMPDIR", tmp_.path()};
};

TEST_F(StageConfigTest, WritesAPrivateFileUnderARandomName) {
  const std::string text = "# profile\nexit = protected\n";
  // The mode is exact whatever the umask lets through.
  const mode_t old = ::umask(0277);
  // Under umask 0277 a file created with mode 0600 ends up as 0400, so the 0600 expected below
  // needs a mode set apart from creation. The umask belongs to the whole process and is put back
  // before the second file is staged.
  const std::string a = StageConfig(text);
  ::umask(old);
  const std::string b = StageConfig(text);

  for (const std::string& path : {a, b}) {
    SCOPED_TRACE(path);
    const std::string prefix = tmp_.path() + "/kelvo-dravlen-";
    // rfind with position 0 can match at the start alone, which makes it a prefix test.
    ASSERT_EQ(path.rfind(prefix, 0), 0u);
    // At least one character must stand between the prefix and ".conf", which also keeps the
    // substr below in range.
    ASSERT_GT(path.size(), prefix.size() + 5);
    EXPECT_EQ(path.substr(path.size() - 5), ".conf");
    EXPECT_EQ(testutil::fileMode(path), 0600);
    EXPECT_EQ(base::readFile(path), text);
  }
  EXPECT_NE(a, b);
  // Exactly the two staged files are there, so no intermediate file is left beside them.
  EXPECT_EQ(entries(tmp_.path()).size(), 2u);
}

TEST_F(StageConfigTest, WithoutTMPDIRTheSystemDirectory) {
  // Overrides the fixture's TMPDIR for this test. The staged file then lands outside tmp_, which
  // is why the test unlinks it itself.
  testutil::ScopedEnv unset("TMPDIR", std::nullopt);
  const std::string path = StageConfig("PF_ANCHOR=x\n");
  EXPECT_EQ(path.rfind("/tmp/kelvo-dravlen-", 0), 0u) << path;
  EXPECT_EQ(base::readFile(path), "PF_ANCHOR=x\n");
  ::unlink(path.c_str());
}

TEST_F(StageConfigTest, SizeAndEmptinessAreCheckedBeforeAnyFile) {
  struct Case {
    std::string text;
    std::string error;  // "" when it is staged
  };
  // 65537 spaces are reported as too large, not as empty, so the size check comes first. "  x  "
  // is staged with its spaces: blank text is refused, but nothing is trimmed.
  const Case cases[] = {
      {std::string(65536, 'x'), ""},
      {"  x  ", ""},
      {std::string(65537, 'x'), kTooLarge},
      {std::string(65537, ' '), kTooLarge},
      {"", kEmpty},
      {"   ", kEmpty},
      {" \n\n  \n", kEmpty},
      {"\t\r\n\v\f ", kEmpty},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.size());
    // The staged file is read and unlinked inside the call, so the directory is empty afterwards
    // for accepted and refused texts alike.
    auto err = thrown([&] {
      const std::string path = StageConfig(c.text);
      EXPECT_EQ(base::readFile(path), c.text);
      ::unlink(path.c_str());
    });
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err->message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err->message(), c.error);
      EXPECT_EQ(err->kind(), ErrorKind::InvalidInput);
    }
    // For a refused text this shows that no file was left behind by the attempt.
    EXPECT_TRUE(entries(tmp_.path()).empty());
  }
}

TEST_F(StageConfigTest, AFileThatCannotBeWrittenWholeIsRemoved) {
  // A file size limit makes the write fail part way (EFBIG; the signal that
  // comes with it is ignored meanwhile).
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small = old;
  // Lowers the soft limit and leaves the hard one, so the process may raise it again without
  // privileges. Of the 1000 bytes written below, at most 16 fit.
  small.rlim_cur = 16;
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto err = thrown([] { StageConfig(std::string(1000, 'x')); });
  ::setrlimit(RLIMIT_FSIZE, &old);
  // Limit and handler are restored before the first assertion, because a failing ASSERT returns
  // from the test at once and would leave both in force for later tests.
  std::signal(SIGXFSZ, oldHandler);

  ASSERT_TRUE(err);
  EXPECT_EQ(err->message().rfind("write " + tmp_.path() + "/kelvo-dravlen-", 0), 0u) << err->message();
  // The part that did fit must not stay behind as a truncated configuration.
  EXPECT_TRUE(entries(tmp_.path()).empty());
}

TEST_F(StageConfigTest, ADirectoryThatCannotTakeFilesIsTheSystemsError) {
  testutil::ScopedEnv missing("TMPDIR", tmp_.file("absent"));
  auto err = thrown([] { StageConfig("PF_ANCHOR=x\n"); });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message().rfind("open " + tmp_.file("absent") + "/kelvo-dravlen-", 0), 0u) << err->message();
  EXPECT_NE(err->message().find("no such file or directory"), std::string::npos) << err->message();
}

// ---- ConfigValues and Anchor

TEST(ConfigValues, TheEffectiveConfigurationEndsBeforeTUN_IFACE) {
  FakeDravlen fake;
  struct Case {
    std::string output;
    std::string kept;  // the effective configuration; "" when it is refused
    std::string anchor;
  };
  const Case cases[] = {
      {"PF_ANCHOR=x", "PF_ANCHOR=x", "x"},
      {"PF_ANCHOR=x\n", "PF_ANCHOR=x\n", "x"},
      {"MODE=strict\nPF_ANCHOR=com.dravlen/kelvo\nDNS=1.1.1.1\nTUN_IFACE=utun4\nROUTE=default\n",
       "MODE=strict\nPF_ANCHOR=com.dravlen/kelvo\nDNS=1.1.1.1", "com.dravlen/kelvo"},
      {"PF_ANCHOR=a\nTUN_IFACE=utun4\nPF_ANCHOR=b\nTUN_IFACE=utun5\n", "PF_ANCHOR=a", "a"},
      {"A=1\nPF_ANCHOR=\n", "A=1\nPF_ANCHOR=\n", ""},
      {"PF_ANCHOR=a=b\nMODE=1\n", "PF_ANCHOR=a=b\nMODE=1\n", "a=b"},
      // The cut needs a line feed before TUN_IFACE=, which the first line lacks.
      {"TUN_IFACE=utun4\nPF_ANCHOR=x\n", "TUN_IFACE=utun4\nPF_ANCHOR=x\n", "x"},
      // Refused: the anchor line lies past the cut, is not at a line's
      // start, or is missing.
      {"MODE=a\nTUN_IFACE=utun4\nPF_ANCHOR=x\n", "", ""},
      {"MODE=a\nXPF_ANCHOR=x\n", "", ""},
      {"MODE=a PF_ANCHOR=x\n", "", ""},
      {"pf_anchor=x\n", "", ""},
      {"", "", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    const std::string conf = fake.config(c.output, "c" + std::to_string(n++));
    // An empty kept text marks a refusal, since an accepted configuration holds at least its
    // anchor line.
    if (c.kept.empty()) {
      auto err = thrown([&] { fake.values(conf); });
      ASSERT_TRUE(err);
      EXPECT_EQ(err->message(), kNoEffective);
    } else {
      const EffectiveConfig values = fake.values(conf);
      EXPECT_EQ(values.text(), c.kept);
      EXPECT_EQ(values.Anchor(), c.anchor);
    }
  }
}

TEST(ConfigValues, AStagedConfigurationRoundTrips) {
  FakeDravlen fake;
  testutil::TempDir tmp;
  testutil::ScopedEnv env("TMPDIR", tmp.path());
  const std::string staged = StageConfig("MODE=strict\nPF_ANCHOR=kelvo\nTUN_IFACE=utun2\n");
  EXPECT_EQ(fake.values(staged), EffectiveConfig("MODE=strict\nPF_ANCHOR=kelvo"));
  // Equality covers the exact text: one more line feed at the end makes a different configuration.
  EXPECT_NE(fake.values(staged), EffectiveConfig("MODE=strict\nPF_ANCHOR=kelvo\n"));
}

TEST(ConfigValues, ARejectedConfigurationSaysConfigForItsPath) {
  FakeDravlen fake;
  testutil::TempDir tmp;
  testutil::ScopedEnv env("TMPDIR", tmp.path());
  const std::string staged = StageConfig("#reject\nPF_ANCHOR=x\n");
  auto err = thrown([&] { fake.values(staged); });
  ASSERT_TRUE(err);
  // The script prints the path twice, indents the line and ends it with a blank one. The message
  // has "config" in both places and neither the indent nor the trailing line feeds, so the random
  // staged name never reaches the user.
  EXPECT_EQ(err->message(), "invalid Dravlen configuration: config: line 1: unknown key (see config)");
  EXPECT_EQ(err->kind(), ErrorKind::InvalidInput);
}

TEST(ConfigValues, TheProgramGetsConfigAndOurEnvironmentWithThePath) {
  FakeDravlen fake;
  testutil::ScopedEnv mark("KELVO_CONFIG_TEST_MARK", "passed-through");
  // A DRAVLEN_CONF in our own environment does not win over the path given.
  testutil::ScopedEnv stale("DRAVLEN_CONF", "/nonexistent/dravlen.conf");
  // The "#env" branch prints the marker variable as the anchor, so this one value shows both that
  // the environment was inherited and that the right file was opened.
  EXPECT_EQ(fake.values(fake.config("#env\n")).Anchor(), "passed-through");
}

TEST(ConfigValues, FailuresThatAreNotAVerdict) {
  FakeDravlen fake;
  testutil::TempDir dir;
  // The script would give a valid answer if it ran, so the missing execute bit is the sole cause
  // of the failure.
  testutil::writeFile(dir.file("not-executable"), "#!/bin/sh\necho PF_ANCHOR=x\n");
  ::chmod(dir.file("not-executable").c_str(), 0644);
  const std::string good = fake.config("PF_ANCHOR=x\n", "good.conf");

  struct Case {
    std::string name;
    std::string program;
    std::string config;
    std::string message;
    ErrorKind kind;
  };
  // The silent program exits with 3 and prints nothing, which gives a Generic error with the exit
  // status. A non-zero exit with text on stderr, as in the rejection test, is InvalidInput
  // instead.
  const Case cases[] = {
      {"silent failure", fake.path(), fake.config("#silent\n", "silent.conf"), kCannot + "exit status 3",
       ErrorKind::Generic},
      {"missing program", dir.file("missing"), good,
       kCannot + "fork/exec " + dir.file("missing") + ": no such file or directory", ErrorKind::NotFound},
      {"not executable", dir.file("not-executable"), good,
       kCannot + "fork/exec " + dir.file("not-executable") + ": permission denied", ErrorKind::Generic},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto err = thrown([&] { ConfigValues(base::Context::background(), c.program, c.config); });
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message(), c.message);
    EXPECT_EQ(err->kind(), c.kind);
  }
}

TEST(ConfigValues, ACancelledContextRunsNothing) {
  FakeDravlen fake;
  const base::Context ctx = base::Context::background().withCancel();
  // Cancelled before the call, so the error has to come without the program being started.
  ctx.cancel();
  auto err = thrown([&] { fake.values(fake.config("PF_ANCHOR=x\n"), ctx); });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), kCannot + "context canceled");
  EXPECT_EQ(err->kind(), ErrorKind::Cancelled);
  EXPECT_FALSE(fake.ran());
}

TEST(ConfigValues, TheCallersEndStopsAHangingProgram) {
  FakeDravlen fake;
  const std::string conf = fake.config("#hang\n");
  {
    const base::Context ctx = base::Context::background().withCancel();
    // Cancels once the script has logged its run, so the context ends while the program hangs and
    // not before it starts, which is the case of the test above.
    std::thread canceller([&] {
      testutil::waitFor([&] { return fake.ran(); });
      ctx.cancel();
    });
    auto err = thrown([&] { fake.values(conf, ctx); });
    // Joined before any assertion: a failing ASSERT would return early, and destroying a thread
    // that is still joinable ends the process.
    canceller.join();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message(), kCannot + "context canceled");
    EXPECT_EQ(err->kind(), ErrorKind::Cancelled);
  }
  {
    // Here the deadline does what the thread did above; the kind is Timeout rather than Cancelled.
    auto err = thrown([&] { fake.values(conf, base::Context::background().withTimeout(100ms)); });
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message(), kCannot + "context deadline exceeded");
    EXPECT_EQ(err->kind(), ErrorKind::Timeout);
  }
}

TEST(ConfigValues, AHangingProgramIsKilledAtItsOwnLimit) {
  FakeDravlen fake;
  // The caller's minute is only a bound for a missing limit, which would end
  // with the context's message instead.
  auto err = thrown([&] { fake.values(fake.config("#hang\n"), base::Context::background().withTimeout(60s)); });
  ASSERT_TRUE(err);
  // The text says how the process ended and the kind says why. A context that ran out would have
  // given "context deadline exceeded".
  EXPECT_EQ(err->message(), kCannot + "signal: killed");
  EXPECT_EQ(err->kind(), ErrorKind::Timeout);
}

TEST(EffectiveConfig, AnchorIsTheFirstPF_ANCHORLine) {
  // The name counts only at the start of a line and with its "=", so "XPF_ANCHOR=a" is passed over
  // and a bare "PF_ANCHOR" gives "". An empty result therefore stands for a missing line as well
  // as for an empty value.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"PF_ANCHOR=a", "a"},
      {"MODE=x\nPF_ANCHOR=a\nPF_ANCHOR=b\n", "a"},
      {"XPF_ANCHOR=a\nPF_ANCHOR=b", "b"},
      {"PF_ANCHOR", ""},
      {"MODE=PF_ANCHOR=a\n", ""},
  };
  for (const auto& [text, anchor] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(EffectiveConfig(text).Anchor(), anchor);
  }
}

}  // namespace
}  // namespace kelvo::dravlen
