// kelvo run against a real daemon. The agent programs are small shell
// scripts in a directory first on PATH; they report what they see on their
// output, and the daemon's credential list shows what kelvo left behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <regex>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/time.h"
#include "e2e/kelvo_process.h"
#include "net/http_client.h"

namespace kelvo::e2e {
namespace {

using namespace std::chrono_literals;
using base::Json;

// s as a regular expression that matches exactly s.
std::string lit(const std::string& s) {
  static const std::regex special(R"([\\^$.|?*+()\[\]{}])");
  return std::regex_replace(s, special, R"(\$&)");
}

std::string warning(const std::string& program) {
  return lit("kelvo: warning: only the Anthropic Messages API is masked; " + program +
             " may use another API and then its model traffic is not masked.\n");
}

// What a program prints with this line: every ANTHROPIC_BASE_URL entry of
// its environment.
const std::string kReport = "env | grep '^ANTHROPIC_BASE_URL='\n";

class Run : public ::testing::Test {
 protected:
  void SetUp() override {
    base::makeDirs(home.file("bin"));
    daemon = std::make_unique<Daemon>(kelvoEnv(home.path(), keyFile(), {{"KELVO_LISTEN", addr}}),
                                      home.file("daemon.err"));
    ASSERT_TRUE(daemon->waitHealthy(addr)) << daemon->stderrText();
    adminToken = std::string(base::trimSpace(base::readFile(home.file("state/admin.token"))));
  }

  std::string keyFile() const { return home.file("vault.key"); }
  std::string bin() const { return home.file("bin"); }
  std::string out() const { return home.file("out"); }

  // An agent program on PATH.
  void program(const std::string& name, const std::string& body) {
    testutil::writeFile(bin() + "/" + name, "#!/bin/sh\n" + body);
    ::chmod((bin() + "/" + name).c_str(), 0755);
  }

  std::vector<std::string> env(const std::map<std::string, std::string>& extra = {}) {
    std::map<std::string, std::string> all = {
        {"PATH", bin() + ":" + (std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin")},
        {"OUT", out()}};
    for (const auto& [k, v] : extra) all[k] = v;
    return kelvoEnv(home.path(), keyFile(), all);
  }

  Json agents() {
    net::ClientRequest req;
    req.url = "http://" + addr + "/api/agents";
    req.headers.set("Authorization", "Bearer " + adminToken);
    auto r = http.send(req, base::Context::background());
    EXPECT_EQ(r.status, 200) << r.body;
    return base::parseJSON(r.body);
  }

  // The names of the credentials that kelvo run made and has not deleted.
  std::vector<std::string> runCredentials() {
    std::vector<std::string> names;
    for (const auto& a : agents()) {
      std::string name = a["name"].get<std::string>();
      if (name.rfind("run-", 0) == 0) names.push_back(name);
    }
    return names;
  }

  // The base URL the daemon's proxy expects, token pattern included.
  std::string urlPattern() const { return lit("http://" + addr + "/anthropic/") + "kel_[0-9a-f]{48}"; }

  testutil::TempDir home;
  std::string addr = "127.0.0.1:" + std::to_string(freePort());
  std::unique_ptr<Daemon> daemon;
  std::string adminToken;
  net::HttpClient http{10s};
};

TEST_F(Run, ProgramsSeeTheProxyAndTheirStatusComesBack) {
  const std::string report = "ANTHROPIC_BASE_URL=" + urlPattern() + "\n";
  program("claude", "printf 'arg:%s\\n' \"$@\"\n" + kReport + "read line; echo \"in:$line\"\n");
  struct Case {
    std::string name;
    std::string program, body;  // a program to put on PATH first, if any
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string input;
    int status;
    std::string out, err;  // regular expressions
  };
  const Case cases[] = {
      {"claude with a flag after --", "", "", {"run", "--", "claude", "--resume"}, {}, "typed\n", 0,
       "arg:--resume\n" + report + "in:typed\n", ""},
      {"claude by its path", "", "", {"run", bin() + "/claude", "a b"}, {}, "", 0, "arg:a b\n" + report + "in:\n",
       ""},
      {"another agent", "codex", kReport, {"run", "codex"}, {}, "", 0, report, warning("codex")},
      // printenv reads the environment as it came; a shell would keep only
      // one of two entries.
      {"a base URL already set", "", "", {"run", "printenv", "ANTHROPIC_BASE_URL"},
       {{"ANTHROPIC_BASE_URL", "http://elsewhere.example/"}}, "", 0, urlPattern() + "\n", warning("printenv")},
      {"exit status", "three", "exit 3\n", {"run", "three"}, {}, "", 3, "", warning("three")},
      {"false", "", "", {"run", "false"}, {}, "", 1, "", warning("false")},
      {"ended by a signal", "killed", "kill -KILL $$\n", {"run", "killed"}, {}, "", 255, "", warning("killed")},
      // What Ctrl-C and Ctrl-\ at the terminal send to kelvo as well.
      {"interrupt and quit", "typed", "kill -INT $PPID; kill -QUIT $PPID; echo survived\n", {"run", "typed"}, {},
       "", 0, "survived\n", warning("typed")},
      {"not on PATH", "", "", {"run", "kelvo-no-such-agent"}, {}, "", 1, "",
       warning("kelvo-no-such-agent") +
           lit("kelvo: exec: \"kelvo-no-such-agent\": executable file not found in $PATH\n")},
      {"missing path", "", "", {"run", "/no/such/agent"}, {}, "", 1, "",
       warning("agent") + lit("kelvo: fork/exec /no/such/agent: no such file or directory\n")},
      {"a name the daemon refuses", "my agent", "touch \"$OUT\"\n", {"run", "my agent"}, {}, "", 1, "",
       warning("my agent") + lit("kelvo: invalid agent name \"run-my agent-") + "[0-9]+" + lit("\"\n")},
      {"nothing to run", "", "", {"run"}, {}, "", 1, "", lit("kelvo: usage: kelvo run [--] COMMAND [ARGS...]\n")},
      {"only --", "", "", {"run", "--"}, {}, "", 1, "", lit("kelvo: usage: kelvo run [--] COMMAND [ARGS...]\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.program.empty()) program(c.program, c.body);
    auto r = runKelvo(c.args, env(c.env), c.input);
    EXPECT_EQ(r.exitCode, c.status) << r.err;
    EXPECT_TRUE(std::regex_match(r.out, std::regex(c.out))) << r.out;
    EXPECT_TRUE(std::regex_match(r.err, std::regex(c.err))) << r.err;
    EXPECT_EQ(runCredentials(), std::vector<std::string>{});
    // Only the refused program writes this: it must not have started.
    EXPECT_FALSE(base::tryReadFile(out()).has_value());
  }
}

TEST_F(Run, SignalsToKelvoReachTheProgramAndTheCredentialGoes) {
  program("sleeper",
          "trap 'kill $! 2>/dev/null; echo TERM >\"$OUT\"; exit 7' TERM\n"
          "trap 'kill $! 2>/dev/null; echo HUP >\"$OUT\"; exit 7' HUP\n"
          "echo $PPID >\"$OUT.tmp\"; mv \"$OUT.tmp\" \"$OUT.pid\"\n"
          "while :; do sleep 1 & wait $!; done\n");
  const std::pair<int, std::string> cases[] = {{SIGTERM, "TERM"}, {SIGHUP, "HUP"}};
  for (const auto& [sig, word] : cases) {
    SCOPED_TRACE(word);
    std::remove(out().c_str());
    std::remove((out() + ".pid").c_str());
    base::ProcessResult r;
    std::jthread kelvo([&] { r = runKelvo({"run", "sleeper"}, env()); });
    ASSERT_TRUE(testutil::waitFor([&] { return base::tryReadFile(out() + ".pid").has_value(); }));
    const std::string pid = std::string(base::trimSpace(base::readFile(out() + ".pid")));

    // While the program runs: its credential, named after it and kelvo's
    // pid, for the proxy only, for 24 hours.
    Json list = agents();
    ASSERT_EQ(list.size(), 1u) << list.dump();
    EXPECT_EQ(list[0]["name"], "run-sleeper-" + pid);
    EXPECT_EQ(list[0]["scopes"], Json::parse(R"(["proxy"])"));
    auto lifetime = base::parseRFC3339(list[0]["expires"].get<std::string>())
                        .since(base::parseRFC3339(list[0]["created"].get<std::string>()));
    EXPECT_EQ(lifetime, std::chrono::hours(24));

    ASSERT_EQ(::kill(std::stoi(pid), sig), 0);
    kelvo.join();
    EXPECT_EQ(r.exitCode, 7) << r.err;
    EXPECT_EQ(base::tryReadFile(out()).value_or(""), word + "\n");
    EXPECT_EQ(runCredentials(), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace kelvo::e2e
