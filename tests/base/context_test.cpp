#include "base/context.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

namespace kelvo::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenButNotParents) {
  Context root = Context::background();
  Context a = root.withCancel();
  Context b = a.withCancel();
  Context sibling = root.withCancel();
  a.cancel();
  EXPECT_TRUE(a.done());
  EXPECT_TRUE(b.done());
  EXPECT_FALSE(root.done());
  EXPECT_FALSE(sibling.done());
  EXPECT_EQ(b.err().kind(), ErrorKind::Cancelled);
  EXPECT_THROW(b.check(), Error);
}

TEST(Context, DeadlineIsTheEarlierOfParentAndChild) {
  Context parent = Context::background().withTimeout(50ms);
  Context child = parent.withTimeout(1h);
  ASSERT_TRUE(child.deadline().has_value());
  EXPECT_EQ(*child.deadline(), *parent.deadline());
  EXPECT_FALSE(child.sleepFor(5s));  // ends at the parent's deadline
  EXPECT_TRUE(child.done());
  EXPECT_FALSE(child.cancelled());
  EXPECT_EQ(child.err().kind(), ErrorKind::Timeout);
  EXPECT_FALSE(Context::background().deadline().has_value());
}

TEST(Context, WaitWakesOnCancelFromAnotherThread) {
  Context ctx = Context::background().withCancel();
  std::mutex m;
  std::condition_variable_any cv;
  // Whether the cancel comes before or during the wait, the wait ends.
  std::thread t([ctx] { ctx.cancel(); });
  std::unique_lock lock(m);
  bool satisfied = ctx.wait(cv, lock, [] { return false; });
  EXPECT_FALSE(satisfied);
  EXPECT_TRUE(ctx.cancelled());
  lock.unlock();
  t.join();
}

// A plain condition variable: the waiter wakes for a notify, for a cancel
// from another thread whenever it comes, for a cancel that came before, and
// at the deadline; it holds the lock again when the wait returns.
TEST(Context, WaitOnAPlainConditionVariable) {
  std::mutex m;
  std::condition_variable cv;
  auto waitIn = [&](const Context& ctx, auto pred) {
    std::unique_lock lock(m);
    const bool satisfied = ctx.wait(cv, lock, pred);
    EXPECT_TRUE(lock.owns_lock());
    return satisfied;
  };
  {
    SCOPED_TRACE("notified");
    bool ready = false;
    std::thread t([&] {
      {
        std::lock_guard lock(m);
        ready = true;
      }
      cv.notify_all();
    });
    EXPECT_TRUE(waitIn(Context::background().withCancel(), [&] { return ready; }));
    t.join();
  }
  {
    SCOPED_TRACE("cancelled from another thread");
    Context ctx = Context::background().withCancel();
    std::thread t([ctx] { ctx.cancel(); });
    EXPECT_FALSE(waitIn(ctx, [] { return false; }));
    t.join();
  }
  {
    SCOPED_TRACE("cancelled before");
    Context ctx = Context::background().withCancel();
    ctx.cancel();
    EXPECT_FALSE(waitIn(ctx, [] { return false; }));
  }
  {
    SCOPED_TRACE("deadline");
    EXPECT_FALSE(waitIn(Context::background().withTimeout(20ms), [] { return false; }));
  }
}

TEST(Context, OnCancelRunsOnceAndNotAfterRelease) {
  Context ctx = Context::background().withCancel();
  std::atomic<int> calls{0};
  auto handle = ctx.onCancel([&] { ++calls; });
  auto released = ctx.onCancel([&] { calls += 100; });
  released.reset();
  ctx.cancel();
  ctx.cancel();
  EXPECT_EQ(calls.load(), 1);
  Context done = ctx.withCancel();
  auto late = done.onCancel([&] { ++calls; });  // already cancelled: runs at once
  EXPECT_EQ(calls.load(), 2);
}

}  // namespace
}  // namespace kelvo::base
