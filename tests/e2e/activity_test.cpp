// The audit log and the approvals queue as the command line sees them.
#include <csignal>
#include <gtest/gtest.h>
#include <regex>

#include "base/files.h"
#include "e2e/kelvo_process.h"

namespace kelvo::e2e {
namespace {

using namespace std::chrono_literals;

// Starts a real daemon on a free loopback port and reads its audit log twice, first through the
// activity command while it runs and then from the JSONL file once it has exited. The daemon and
// the commands share one environment, which is how the commands find the right address and home.
// The approvals part needs no agent: an empty queue has its own message, and a decision on an
// unknown id fails on stderr.
TEST(Activity, StartIsAuditedAndApprovalsAreEmpty) {
  testutil::TempDir home;
  const std::string addr = "127.0.0.1:" + std::to_string(freePort());
  auto env = kelvoEnv(home.path(), home.file("vault.key"), {{"KELVO_LISTEN", addr}});
  {
    Daemon d(env, home.file("log"));
    ASSERT_TRUE(d.waitHealthy(addr)) << d.stderrText();
    auto r = runKelvo({"activity", "-n", "5"}, env);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(std::regex_match(r.out, std::regex("TIME +KIND +AGENT +TARGET +OUTCOME +MS +DETAIL\n"
                                                   "[0-9]{2}:[0-9]{2}:[0-9]{2}  system +start +ok +0\\.0 +\n")))
        << r.out;

    r = runKelvo({"approvals"}, env);
    EXPECT_EQ(r.out, "No calls waiting.\n");
    r = runKelvo({"approvals", "allow", "0123456789ab"}, env);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "kelvo: no pending call \"0123456789ab\"\n");
    d.signal(SIGTERM);
    ASSERT_EQ(d.wait(10s), 0);
  }
  // The log file keeps the start line after the daemon is gone.
  std::string log = base::readFile(home.file("state/audit.jsonl"));
  // The match covers the whole file, so neither the refused approval nor the shutdown may add a
  // record.
  EXPECT_TRUE(std::regex_match(log, std::regex("\\{\"time\":\"[^\"]+Z\",\"kind\":\"system\",\"tool\":\"start\","
                                               "\"outcome\":\"ok\",\"ms\":0\\}\n")))
      << log;
}

}  // namespace
}  // namespace kelvo::e2e
