#include "hub/approvals.h"

#include <atomic>
#include <gtest/gtest.h>
#include <regex>
#include <thread>

#include "base/error.h"
#include "testutil/testutil.h"

namespace kelvo::hub {
namespace {

using namespace std::chrono_literals;
using testutil::errorOf;

// Waits until the queue lists n requests.
std::vector<Pending> waitListed(Approvals& q, std::size_t n) {
  std::vector<Pending> l;
  if (!testutil::waitFor([&] { return (l = q.List()).size() == n; })) ADD_FAILURE() << "never listed " << n;
  return l;
}

Pending call(const std::string& tool) { return Pending{"", "claude", "github", tool, "{}", {}}; }

TEST(Approvals, DecisionsEndTheWait) {
  struct Case {
    std::vector<bool> decisions;
    std::string want;  // "" for allowed
  };
  const Case cases[] = {
      {{true}, ""},
      {{false}, "denied by the user in Kelvorin"},
      {{true, false}, ""},  // the first decision wins
  };
  for (const auto& c : cases) {
    Approvals q(5min);
    std::string got = "(running)";
    std::thread t([&] { got = errorOf([&] { q.Request(base::Context::background(), call("push")); }); });
    auto listed = waitListed(q, 1);
    EXPECT_TRUE(std::regex_match(listed[0].ID, std::regex("[0-9a-f]{12}")));
    EXPECT_EQ(listed[0].Tool, "push");
    EXPECT_TRUE(q.Decide(listed[0].ID, c.decisions[0]));
    // A later decision may come after the request has ended (and be
    // refused) or before (and be dropped): only the outcome is certain.
    for (std::size_t i = 1; i < c.decisions.size(); ++i) q.Decide(listed[0].ID, c.decisions[i]);
    t.join();
    EXPECT_EQ(got, c.want);
    EXPECT_TRUE(q.List().empty());
    EXPECT_FALSE(q.Decide(listed[0].ID, true)) << "finished requests take no decisions";
  }
}

TEST(Approvals, TimeoutAndCancellation) {
  Approvals q(50ms);
  try {
    q.Request(base::Context::background(), call("a"));
    FAIL();
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(), "no decision in Kelvorin before the timeout");
  }
  EXPECT_TRUE(q.List().empty());

  Approvals slow(5min);
  base::Context gone = base::Context::background().withCancel();
  gone.cancel();
  EXPECT_EQ(errorOf([&] { slow.Request(gone, call("b")); }), "context canceled");
  EXPECT_TRUE(slow.List().empty());

  base::Context agent = base::Context::background().withCancel();
  std::string got;
  std::thread t([&] { got = errorOf([&] { slow.Request(agent, call("c")); }); });
  waitListed(slow, 1);
  agent.cancel();
  t.join();
  EXPECT_EQ(got, "context canceled");
  EXPECT_TRUE(slow.List().empty());
}

TEST(Approvals, ListedOldestFirstAndSubscribersCoalesce) {
  Approvals q(5min);
  auto sub = q.Subscribe();
  base::Context ctx = base::Context::background().withCancel();
  std::thread first([&] { errorOf([&] { q.Request(ctx, call("first")); }); });
  waitListed(q, 1);
  std::thread second([&] { errorOf([&] { q.Request(ctx, call("second")); }); });
  auto listed = waitListed(q, 2);
  EXPECT_EQ(listed[0].Tool, "first");
  EXPECT_EQ(listed[1].Tool, "second");
  // Two changes happened, but one signal waits.
  EXPECT_TRUE(sub->wait(base::Context::background(), 1s));
  EXPECT_FALSE(sub->wait(base::Context::background(), 20ms));
  ctx.cancel();
  first.join();
  second.join();
  EXPECT_TRUE(sub->wait(base::Context::background(), 1s));
}

}  // namespace
}  // namespace kelvo::hub
