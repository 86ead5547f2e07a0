// The checks and vault changes behind the Claude account-profile routes.
#include <gtest/gtest.h>

#include <set>

#include "base/error.h"
#include "base/json.h"
#include "server/claude_profiles.h"

namespace kelvo::server {
namespace {

using base::Json;

// Runs fn and returns the text of the base::Error it throws, checking on the way that its kind is
// InvalidInput. If nothing is thrown the result is empty, so a comparison with a non-empty message
// fails. An exception of another type passes through and fails the test.
std::string messageOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const base::Error& e) {
    EXPECT_EQ(e.kind(), base::ErrorKind::InvalidInput) << e.what();
    return e.what();
  }
  return "";
}

TEST(ClaudeProfileName, FollowsThePattern) {
  // The longest good name has 26 + 10 + 12 = 48 characters and the last bad one below adds an m to
  // make 49, so the pair pins the length limit.
  for (const char* good : {"work", "a", "0", "w_1-x", "abcdefghijklmnopqrstuvwxyz0123456789abcdefghijkl"}) {
    EXPECT_TRUE(validClaudeProfileName(good)) << good;
  }
  for (const char* bad : {"", "Work", "-work", "_work", "wo rk", "wo.rk", "wörk", "work\n",
                          "abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklm"}) {
    EXPECT_FALSE(validClaudeProfileName(bad)) << bad;
  }
}

TEST(ClaudeTitle, CountsCodePointsAndRefusesControls) {
  const std::string hundredCyrillic = [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "\xD0\xB6";  // 200 bytes, 100 code points
    return s;
  }();
  for (const std::string& good : {std::string("Work"), std::string("x"), hundredCyrillic, std::string("Личный аккаунт")}) {
    EXPECT_NO_THROW(validateClaudeTitle(good)) << good;
  }
  // The Cyrillic title plus "a" is 101 code points, one over the limit. "\xC2\x85" is U+0085, a
  // control character outside ASCII. The explicit length 3 keeps the zero byte; without it the
  // string would end after the first letter and be a valid title.
  for (const std::string& bad : {std::string(""), std::string(101, 'a'), hundredCyrillic + "a", std::string("a\tb"),
                                 std::string("a\x7f"), std::string("a\xC2\x85"), std::string("a\0b", 3)}) {
    EXPECT_EQ(messageOf([&] { validateClaudeTitle(bad); }), kBadTitle) << bad;
  }
}

TEST(SingleAddress, AcceptsOnlyABareAddress) {
  for (const char* good : {"me@example.com", "first.last+tag@sub.example.org", "o'neil@x.io", "me@[192.0.2.1]",
                           "ПОЧТА@пример.рф"}) {
    // An accepted address must come back unchanged. value_or turns a refusal into a readable
    // mismatch instead of a read from an empty optional.
    EXPECT_EQ(parseSingleAddress(good).value_or("<none>"), good);
  }
  for (const char* bad : {"", "me", "@example.com", "me@", "Me <me@example.com>", "<me@example.com>",
                          "me@example.com (work)", "\"me\"@example.com", "me@example.com, you@example.com",
                          ".me@example.com", "me.@example.com", "m..e@example.com", "me@example..com",
                          "me@@example.com", " me@example.com", "me@exa mple.com", "me@[1[2]"}) {
    EXPECT_FALSE(parseSingleAddress(bad)) << bad;
  }
}

TEST(ClaudeProfileName, NewNamesAreClaudeAndTwentySixBase32Letters) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string name = newClaudeProfileName();
    ASSERT_EQ(name.size(), 7u + 26u) << name;
    EXPECT_TRUE(name.starts_with("claude-")) << name;
    // The search starts at 7 to skip "claude-", whose hyphen is not in the base32 alphabet.
    EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz234567", 7), std::string::npos) << name;
    EXPECT_TRUE(validClaudeProfileName(name));
    seen.insert(name);
  }
  // The set drops duplicates, so a size of 50 means that no name came up twice.
  EXPECT_EQ(seen.size(), 50u);
}

TEST(ConfigPath, IsAbsoluteAndCleanedLexically) {
  // Cleaning works on the text alone, so the paths need not exist. In "/a/./b/../c" the dot goes
  // and ".." takes b with it, leaving "/a/c"; at the root ".." has nothing to remove, so "/../x"
  // becomes "/x".
  const std::pair<const char*, const char*> cases[] = {
      {"/etc/dravlen.conf", "/etc/dravlen.conf"}, {"//a//b/", "/a/b"},  {"/a/./b/../c", "/a/c"},
      {"/../x", "/x"},                            {"/", "/"},            {"/a/b/..", "/a"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanAbsolutePath(in), want) << in;
  // Neither a tilde nor a leading space is resolved first: the very first character has to be a
  // slash.
  for (const char* bad : {"", "etc/x.conf", "./x", "~/x.conf", " /x"}) {
    EXPECT_EQ(messageOf([&] { cleanAbsolutePath(bad); }), kRelativeConfig) << bad;
  }
}

TEST(ClaudeProfileRequest, RefusesInOrderWithTheRouteMessages) {
  // The fifth body has a bad name, title and email at once and must report the name, which fixes
  // what is checked first. The third shows that a request without a name needs a title, while the
  // second gets past the title check with a name alone.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"name":"Work","email":"me@example.com"})", kBadProfileName},
      {R"({"name":"work","email":"Me <me@example.com>"})", kBadEmail},
      {R"({"email":"me@example.com"})", kBadTitle},
      {R"({"name":"work","display_name":"a\u0001","email":"me@example.com"})", kBadTitle},
      {R"({"name":"Work","display_name":"","email":"nope"})", kBadProfileName},
      {R"({"name":"work","email":"me@example.com","use_current":true,"dravlen_config":"/x.conf"})", kOneSource},
      {R"({"name":"work","email":"me@example.com","dravlen_config_text":"a","dravlen_config":"/x.conf"})", kOneSource},
      {R"({"name":"work","email":"me@example.com","dravlen_config":"x.conf"})", kRelativeConfig},
  };
  for (const auto& c : cases) {
    const char* body = c.first;
    EXPECT_EQ(messageOf([&] { checkClaudeProfileRequest(base::parseJSON(body)); }), c.second) << body;
  }
}

TEST(ClaudeProfileRequest, TrimsNamesAndFillsInANewName) {
  // An explicit false for use_current does not count as a second configuration source, so it may
  // stand beside dravlen_config; only true leads to kOneSource.
  auto req = checkClaudeProfileRequest(base::parseJSON(
      R"({"display_name":"  Personal ","email":" me@example.com ","dravlen_config":"/etc/./d.conf","use_current":false})"));
  EXPECT_TRUE(req.profile.Name.starts_with("claude-"));
  EXPECT_EQ(req.profile.DisplayName, "Personal");
  EXPECT_EQ(req.profile.Email, "me@example.com");
  EXPECT_EQ(req.profile.DravlenConfig, "/etc/d.conf");
  EXPECT_FALSE(req.useCurrent);
  // The name is trimmed before the pattern is applied, since a space would fail it.
  req = checkClaudeProfileRequest(base::parseJSON(R"({"name":" work ","email":"me@example.com","use_current":true})"));
  EXPECT_EQ(req.profile.Name, "work");
  EXPECT_TRUE(req.useCurrent);
}

TEST(PutClaudeProfile, SameAccountIsUpdatedAnotherIsRefused) {
  vault::State st;
  // The initialiser order is display name, name, email, configuration path, configuration text.
  putClaudeProfile(st, {"Work", "work", "Me@Example.com", "/a.conf", ""});
  // Same address in other letter case, no display name: the title stays,
  // the configuration fields are the request's.
  putClaudeProfile(st, {"", "work", "me@example.COM", "", "PF_ANCHOR=x"});
  const auto& p = st.ClaudeProfiles.at("work");
  EXPECT_EQ(p.DisplayName, "Work");
  EXPECT_EQ(p.Email, "me@example.COM");
  EXPECT_EQ(p.DravlenConfig, "");
  EXPECT_EQ(p.DravlenConfigText, "PF_ANCHOR=x");
  // An existing name is tied to its address, compared without regard to letter case. The check
  // below shows that a refused call leaves the stored entry as it was.
  EXPECT_EQ(messageOf([&] { putClaudeProfile(st, {"", "work", "other@example.com", "", ""}); }), kOtherAccount);
  EXPECT_EQ(st.ClaudeProfiles.at("work").Email, "me@example.COM");

  renameClaudeProfile(st, "work", "Job");
  EXPECT_EQ(st.ClaudeProfiles.at("work").DisplayName, "Job");
  // Renaming needs an existing profile and does not create one.
  EXPECT_EQ(messageOf([&] { renameClaudeProfile(st, "home", "Home"); }), kProfileNotFound);
}

TEST(ListedProfiles, LeaveTheTextOutAndTellDirectOnes) {
  vault::State st;
  // Inserted as b, a, c to show that the list comes out ordered by name. Only "a" has neither a
  // configuration path nor a text, which is what makes a profile direct.
  st.ClaudeProfiles["b"] = {"", "b", "b@x.io", "", "secret text"};
  st.ClaudeProfiles["a"] = {"A", "a", "a@x.io", "", ""};
  st.ClaudeProfiles["c"] = {"", "c", "c@x.io", "/c.conf", ""};
  // Encoding and parsing again checks the JSON a client would receive, not the in-memory value.
  const Json list = base::parseJSON(base::encodeJSON(listedProfiles(st)));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["name"], "a");
  EXPECT_EQ(list[1]["name"], "b");
  EXPECT_EQ(list[2]["name"], "c");
  EXPECT_EQ(list[0]["direct"], true);
  EXPECT_EQ(list[1]["direct"], false);
  EXPECT_EQ(list[2]["direct"], false);
  for (const auto& e : list) EXPECT_FALSE(e.contains("dravlen_config_text")) << e.dump();
}

TEST(StatusVerdict, TakesTheFirstVerdictLine) {
  // The key has to start its line, so "xverdict=" is passed over. In that last case the next line
  // is a real verdict with nothing after the equals sign, and the result is empty, not "unknown",
  // which is kept for output without a verdict line. A carriage return at the end of the line is
  // dropped.
  const std::pair<const char*, const char*> cases[] = {
      {"mode=protected\nverdict=protected\n", "protected"},
      {"verdict=exposed\r\nverdict=protected\n", "exposed"},
      {"mode=off\n", "unknown"},
      {"", "unknown"},
      {"xverdict=protected\nverdict=\n", ""},
  };
  for (const auto& [out, want] : cases) EXPECT_EQ(statusVerdict(out), want) << out;
}

}  // namespace
}  // namespace kelvo::server
