/*
 * Checks the argument helpers of the command line: taking a flag's values out of a list, reading
 * KEY=VALUE pairs, finding a program on the search path and reading a secret from standard input.
 * Most cases compare results on plain data. The secret cases replace the standard input of the
 * whole process with a pipe for the length of one call, so nothing else may read it meanwhile.
 */
#include <functional>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/error.h"
#include "cli/cli.h"

namespace kelvo::cli {
namespace {

TEST(FlagValues, CollectsEveryValueAnywhere) {
  struct Case {
    Args args;
    std::vector<std::string> values;
    Args rest;
  };
  // A flag at the very end has no value and stays in rest. The argument after a flag is its value
  // even if it looks like a flag, and "--" does not end the search.
  const Case cases[] = {
      {{"a", "--env", "X=1", "b", "--env=Y=2", "--env"}, {"X=1", "Y=2"}, {"a", "b", "--env"}},
      {{"n", "--", "cmd", "--env", "Z=3"}, {"Z=3"}, {"n", "--", "cmd"}},
      {{"--envx", "v"}, {}, {"--envx", "v"}},
      {{"--env", "--env"}, {"--env"}, {}},
      {{}, {}, {}},
  };
  for (const auto& c : cases) {
    auto [values, rest] = flagValues(c.args, "--env");
    EXPECT_EQ(values, c.values);
    EXPECT_EQ(rest, c.rest);
  }
}

TEST(FlagValue, LastValueOrDefault) {
  auto [v, rest] = flagValue({"x", "--note", "a", "--note=b"}, "--note", "def");
  EXPECT_EQ(v, "b");
  EXPECT_EQ(rest, Args{"x"});
  auto [d, rest2] = flagValue({"x"}, "--note", "def");
  EXPECT_EQ(d, "def");
  EXPECT_EQ(rest2, Args{"x"});
}

TEST(KV, SplitsAtEqualsOrColon) {
  EXPECT_FALSE(kv({}).has_value());
  auto m = kv({"Authorization: Bearer x", " K = v=w ", "K2=", "url=http://h:1", "K=later"});
  ASSERT_TRUE(m.has_value());
  std::map<std::string, std::string> want = {
      {"Authorization", "Bearer x"}, {"K", "later"}, {"K2", ""}, {"url", "http://h:1"}};
  EXPECT_EQ(*m, want);
  for (const char* bad : {"=v", "novalue", " :x"}) {
    try {
      kv({bad});
      ADD_FAILURE() << bad;
    } catch (const base::Error& e) {
      EXPECT_EQ(std::string(e.what()), std::string("expected KEY=VALUE, got \"") + bad + "\"");
    }
  }
}

TEST(LookPath, AbsoluteKeptOthersSearched) {
  EXPECT_EQ(lookPath("/no/such/tool"), "/no/such/tool");
  EXPECT_EQ(lookPath("sh").front(), '/');
  EXPECT_THROW(lookPath("kelvo-no-such-program"), base::Error);
}

}  // namespace
}  // namespace kelvo::cli

namespace kelvo::cli {
namespace {

// Runs fn with standard input reading the given bytes from a pipe.
std::string withStdin(const std::string& input, const std::function<std::string()>& fn) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  // Nothing reads the pipe until fn runs, so input must fit its buffer or this write would block.
  // Closing the write end then gives fn an end of file.
  EXPECT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(fds[1]);
  int saved = ::dup(STDIN_FILENO);
  ::dup2(fds[0], STDIN_FILENO);
  ::close(fds[0]);
  std::string out = fn();
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  return out;
}

TEST(ReadSecretValue, PipedInputLosesOnlyTrailingLineBreaks) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"s3cret\r\n\n", "s3cret"},
      {"  spaced value  \n", "  spaced value  "},
      {"multi\nline\n", "multi\nline"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(withStdin(c.in, [] { return readSecretValue("gh"); }), c.want);
  }
}

}  // namespace
}  // namespace kelvo::cli
