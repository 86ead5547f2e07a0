#include "net/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "test_support.h"

namespace kelvo::net {
namespace {

using namespace std::chrono_literals;
using testing::Counter;
using testing::Latch;

TEST(WorkerPool, RunsEveryJobOnceInLaneOrder) {
  std::mutex mu;
  std::vector<int> order;
  {
    // One thread for ordinary work: queued jobs run one after the other.
    // (The latch outlives the pool, whose destructor waits for the jobs.)
    Latch go;
    WorkerPool pool(2, 1, 10s);
    pool.submit([&] { go.wait(); }, false);
    for (int i = 0; i < 5; ++i) {
      pool.submit(
          [&, i] {
            std::lock_guard lock(mu);
            order.push_back(i);
          },
          false);
    }
    go.open();
  }  // the destructor runs what is queued
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(WorkerPool, NormalJobsLeaveTheReservedThreadsFree) {
  Latch release, priorityRan;
  Counter running;
  WorkerPool pool(3, 1, 10s);
  for (int i = 0; i < 5; ++i) {
    pool.submit(
        [&] {
          running.add();
          release.wait(30s);
        },
        false);
  }
  ASSERT_TRUE(running.reaches(2));
  ASSERT_EQ(running.value(), 2);  // two threads for ordinary work, the third kept free
  pool.submit([&] { priorityRan.open(); }, true);
  EXPECT_TRUE(priorityRan.wait(20s));
  EXPECT_EQ(running.value(), 2);
  EXPECT_LE(pool.threads(), 3u);
  release.open();
}

TEST(WorkerPool, CallerRunsALaneJobOnlyWhenItWouldStartAtOnce) {
  Latch release, running;
  WorkerPool pool(3, 1, 10s);
  // Two places for ordinary work: the caller takes one itself.
  ASSERT_TRUE(pool.enter(false));
  pool.submit(
      [&] {
        running.open();
        release.wait(30s);
      },
      false);
  ASSERT_TRUE(running.wait(20s));
  EXPECT_FALSE(pool.enter(false));  // the ordinary lane is full
  EXPECT_TRUE(pool.enter(true));    // the priority lane is not
  pool.leave(true);

  // A loop job runs even with every ordinary place taken.
  Latch loopRan;
  EXPECT_TRUE(pool.submitLoop([&] { loopRan.open(); }));
  EXPECT_TRUE(loopRan.wait(20s));

  // An ordinary job submitted while the lane is full waits, and starts
  // once the caller leaves.
  Latch queuedRan;
  pool.submit([&] { queuedRan.open(); }, false);
  EXPECT_FALSE(pool.enter(false));
  pool.leave(false);
  EXPECT_TRUE(queuedRan.wait(20s));
  release.open();
}

TEST(WorkerPool, IdleThreadsEnd) {
  Latch done;
  WorkerPool pool(4, 0, 50ms);
  pool.submit([&] { done.open(); }, false);
  ASSERT_TRUE(done.wait());
  for (int i = 0; i < 400 && pool.threads() != 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(pool.threads(), 0u);
}

}  // namespace
}  // namespace kelvo::net
