// kelvo agents, connect and disconnect of the real binary against the
// stand-in admin daemon: the requests they send and what they print.
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "e2e/fake_admin.h"
#include "e2e/kelvo_process.h"

namespace kelvo::e2e {
namespace {

using base::Json;

class Connect : public ::testing::Test {
 protected:
  void SetUp() override {
    base::makeDirs(home_.file("state"));
    // The address is pasted into the JSON text as it is, so it must hold no character that JSON
    // would escape.
    testutil::writeFile(home_.file("state/daemon.json"), R"({"listen":")" + admin_.addr() + R"(","pid":1})");
    // The file ends in a newline, yet the switch test expects exactly "Bearer kela_test": the
    // binary has to strip it.
    testutil::writeFile(home_.file("state/admin.token"), "kela_test\n");
    env_ = kelvoEnv(home_.path(), home_.file("key"));
  }
  base::ProcessResult kelvo(const std::vector<std::string>& args) { return runKelvo(args, env_, ""); }

  testutil::TempDir home_;
  FakeAdmin admin_;
  std::vector<std::string> env_;
};

TEST_F(Connect, SwitchesSendTheFlagAndPrintTheRecord) {
  admin_.answer("POST /api/integrations/cursor", 200,
                R"({"name":"cursor","title":"Cursor","installed":true,"mcp":true,"masking":false,"can_mask":false,)"
                R"("masking_note":"Cursor sends model traffic through its own servers","archive":false,"enabled":true})");
  admin_.answer("POST /api/integrations/codex", 200,
                R"({"name":"codex","title":"Codex","installed":true,"mcp":false,"masking":false,"can_mask":true,)"
                R"("archive":true,"enabled":false})");
  struct Case {
    std::vector<std::string> args;
    std::string target;
    bool enabled;
    std::string out;
  };
  const Case cases[] = {
      {{"connect", "cursor"},
       "/api/integrations/cursor",
       true,
       "Cursor is on: MCP yes, masking —, archive —.\n"
       "Note: Cursor sends model traffic through its own servers\n"
       "Start a new session of the agent to pick it up.\n"},
      {{"disconnect", "codex"}, "/api/integrations/codex", false,
       "Codex is off: Kelvorin entries removed from its config.\n"},
  };
  for (const auto& c : cases) {
    // One admin_ serves both cases and its log keeps growing, so the count is taken before the
    // run: 0 to 1 for connect, then 1 to 2 for disconnect.
    std::size_t before = admin_.requests().size();
    auto r = kelvo(c.args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    auto reqs = admin_.requests();
    // This is an ASSERT because back() on an empty log would be undefined.
    ASSERT_EQ(reqs.size(), before + 1);
    EXPECT_EQ(reqs.back().method, "POST");
    EXPECT_EQ(reqs.back().target, c.target);
    EXPECT_EQ(reqs.back().auth, "Bearer kela_test");
    EXPECT_EQ(bodyOf(reqs.back()), (Json{{"enabled", c.enabled}}));
  }
}

TEST_F(Connect, AFailedSwitchPrintsTheDaemonsMessage) {
  // The error answer also carries a blank integration record. Only the error text may reach the
  // user, with its JSON escapes decoded.
  admin_.answer("POST /api/integrations/frob", 409,
                R"({"error":"unknown agent \"frob\"","integration":{"name":"","title":"","installed":false,)"
                R"("mcp":false,"masking":false,"can_mask":false,"archive":false,"enabled":false}})");
  auto r = kelvo({"connect", "frob"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "kelvo: unknown agent \"frob\"\n");
}

TEST_F(Connect, AgentsListsTheIntegrations) {
  admin_.answer("GET /api/integrations", 200,
                R"([{"name":"claude","title":"Claude Code","installed":true,"mcp":true,"masking":true,"can_mask":true,)"
                R"("archive":true,"enabled":true},)"
                R"({"name":"qwen","title":"Qwen Code","installed":false,"mcp":false,"masking":false,"can_mask":true,)"
                R"("archive":true,"error":"qwen is not installed","enabled":true}])");
  auto r = kelvo({"agents"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // The dash is one column wide but three bytes in UTF-8, so padding has to count characters: "—"
  // plus ten spaces fills the same 11 columns as "yes" plus eight. The claude row keeps its
  // trailing spaces because its note is empty.
  EXPECT_EQ(r.out,
            "AGENT   INSTALLED  ON   MCP  MASKING  ARCHIVE  NOTE\n"
            "claude  yes        yes  yes  yes      yes      \n"
            "qwen    —          yes  —    —        yes      qwen is not installed\n");
  auto reqs = admin_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/api/integrations");
}

TEST_F(Connect, UsageErrorsSendNothing) {
  const std::string connectUsage = "usage: kelvo connect claude|codex|qwen|cursor   (kelvo agents to see all)";
  const std::string disconnectUsage = "usage: kelvo disconnect claude|codex|qwen|cursor";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"connect"}, connectUsage},
      {{"connect", "claude", "codex"}, connectUsage},
      {{"disconnect"}, disconnectUsage},
      {{"disconnect", "claude", "codex"}, disconnectUsage},
  };
  for (const auto& c : cases) {
    auto r = kelvo(c.args);
    EXPECT_EQ(r.exitCode, 1) << c.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "kelvo: " + c.err + "\n");
  }
  // Checked once after the loop, which covers all four runs because the log is never cleared.
  EXPECT_TRUE(admin_.requests().empty());
}

}  // namespace
}  // namespace kelvo::e2e
