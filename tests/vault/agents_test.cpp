/*
 * Tests how the vault store issues, authenticates and revokes agent tokens, and how an agent's
 * scopes decide access. Store tests open a fresh store in a temporary directory, act through its
 * methods and compare the returned agent or a snapshot of the state. Refusals are checked by their
 * exact message, so rewording an error in the store breaks these tests. The scope table needs no
 * store and calls Allows on a bare Agent.
 */
#include <gtest/gtest.h>
#include <regex>
#include <thread>

#include "base/error.h"
#include "testutil/testutil.h"
#include "vault/vault.h"

namespace kelvo::vault {
namespace {

using testutil::errorOf;

using namespace std::chrono_literals;

// Member order matters: keys and store are built from paths in dir, and reverse destruction closes
// the store before the directory is removed.
struct Fixture {
  testutil::TempDir dir;
  FileKey keys{dir.file("key")};
  std::unique_ptr<Store> store = Store::Open(dir.file("state"), keys);
};


TEST(Agents, AddStoresOnlyTheHash) {
  Fixture f;
  auto made = f.store->AddAgent("claude", {}, 0ns);
  EXPECT_TRUE(std::regex_match(made.token, std::regex("kel_[0-9a-f]{48}"))) << made.token;
  EXPECT_TRUE(std::regex_match(made.agent.ID, std::regex("[0-9a-f]{12}")));
  // No scopes given means the wildcard scope, and a lifetime of 0ns means no expiry rather than
  // immediate expiry.
  EXPECT_EQ(made.agent.Scopes, std::vector<std::string>{"*"});
  EXPECT_TRUE(made.agent.Expires.isZero());
  EXPECT_EQ(made.agent.TokenHash, hashToken(made.token));

  State s = f.store->Snapshot();
  ASSERT_EQ(s.Agents.size(), 1u);
  // Searching the whole encoded state catches the plain token in whichever field it might end up.
  EXPECT_EQ(encodeState(s).find(made.token), std::string::npos);

  auto two = f.store->AddAgent("bot", {"github", "kelvo:status"}, 1h);
  EXPECT_EQ(two.agent.Scopes, (std::vector<std::string>{"github", "kelvo:status"}));
  EXPECT_EQ(two.agent.Expires.since(two.agent.Created), 1h);
  EXPECT_NE(two.token, made.token);
  EXPECT_EQ(errorOf([&] { f.store->AddAgent("no good", {}, 0ns); }), "invalid agent name \"no good\"");
}

TEST(Agents, HashIsSha256OfTheWholeToken) {
  // This is the well-known SHA-256 digest of "abc" in lower-case hex. Agent records keep the
  // digest and not the token, so the encoding must stay stable.
  EXPECT_EQ(hashToken("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Agents, AuthenticateAcceptsOnlyLiveKnownTokens) {
  Fixture f;
  auto live = f.store->AddAgent("live", {}, 0ns);
  auto expired = f.store->AddAgent("old", {}, 1ms);
  // Sleeping 5ms outlasts the 1ms lifetime of the second agent.
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(f.store->Authenticate(live.token).ID, live.agent.ID);

  const std::string unknown = "kel_" + std::string(48, '0');
  // The last three change a valid token slightly: prefix case, a trailing space, and 51 of its 52
  // characters. All failures share one message, so the caller cannot tell expired from unknown.
  for (const std::string& bad : {expired.token, unknown, std::string("kel"), std::string(""),
                                 "Kel_" + live.token.substr(4), live.token + " ", live.token.substr(0, 51)}) {
    EXPECT_EQ(errorOf([&] { f.store->Authenticate(bad); }), "unknown or expired agent token") << bad;
  }
}

TEST(Agents, RevokeFirstMatchByIdOrName) {
  Fixture f;
  auto a = f.store->AddAgent("dup", {}, 0ns);
  auto b = f.store->AddAgent("x", {}, 0ns);
  auto c = f.store->AddAgent("dup", {}, 0ns);
  // Revoking by id removes exactly that one.
  f.store->RevokeAgent(c.agent.ID);
  EXPECT_THROW(f.store->Authenticate(c.token), base::Error);
  EXPECT_NO_THROW(f.store->Authenticate(a.token));
  // A shared name removes the first of that name; the others keep order.
  auto d = f.store->AddAgent("dup", {}, 0ns);
  // The list is a, b, d at this point; removing the first "dup" takes a and leaves b, d.
  f.store->RevokeAgent("dup");
  State s = f.store->Snapshot();
  ASSERT_EQ(s.Agents.size(), 2u);
  EXPECT_EQ(s.Agents[0].ID, b.agent.ID);
  EXPECT_EQ(s.Agents[1].ID, d.agent.ID);
  const std::string before = encodeState(s);
  EXPECT_EQ(errorOf([&] { f.store->RevokeAgent("nobody"); }), "no agent \"nobody\"");
  EXPECT_EQ(encodeState(f.store->Snapshot()), before);
}

TEST(Agents, Scopes) {
  struct Case {
    std::vector<std::string> scopes;
    std::string server, tool;
    bool allowed;
  };
  // Matching is exact and case-sensitive, and "*" works alone or after "server:", not as a prefix
  // pattern like "git*". "proxy:" passes because an empty tool makes the request itself "proxy:",
  // while "github:" does not cover create_issue.
  const Case cases[] = {
      {{"*"}, "github", "create_issue", true},
      {{"github"}, "github", "create_issue", true},
      {{"github:*"}, "github", "create_issue", true},
      {{"github:create_issue"}, "github", "create_issue", true},
      {{"github:list_issues"}, "github", "create_issue", false},
      {{"GitHub"}, "github", "create_issue", false},
      {{"git*"}, "github", "create_issue", false},
      {{"github:"}, "github", "create_issue", false},
      {{"proxy"}, "proxy", "", true},
      {{"proxy:*"}, "proxy", "", true},
      {{"proxy:"}, "proxy", "", true},
      {{"github", "fs:read_file"}, "fs", "read_file", true},
      {{}, "github", "x", false},
  };
  for (const auto& c : cases) {
    Agent a;
    a.Scopes = c.scopes;
    EXPECT_EQ(a.Allows(c.server, c.tool), c.allowed)
        << (c.scopes.empty() ? "(none)" : c.scopes[0]) << " " << c.server << ":" << c.tool;
  }
}

}  // namespace
}  // namespace kelvo::vault
