// The threads that run request handlers: started on demand up to a limit,
// reused while work keeps coming, ended after a while without work. Handlers
// may block for minutes (a tool call waiting for the user), so a share of the
// threads is kept for the priority lane: ordinary work never takes the last
// `reserved` threads, and a flood of it cannot starve priority work.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace kelvo::net {

class WorkerPool {
 public:
  WorkerPool(std::size_t maxThreads, std::size_t reserved, std::chrono::milliseconds idleTimeout);
  // Runs what is still queued, then waits for every thread to end.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues a job; it runs on a pool thread as soon as its lane allows, jobs
  // of one lane in the order they came. Jobs must not throw.
  void submit(std::function<void()> job, bool priority);

  // Queues a job that runs ahead of all others, on an idle thread or on a
  // thread of its own even when the pool is at its limit: the server's
  // event loop moves from thread to thread on these. Returns false, and
  // queues nothing, when no thread can be had for it now.
  bool submitLoop(std::function<void()> job);

  // For a thread that runs a job of a lane itself instead of queueing it:
  // true when a job submitted now would start at once (nothing of its lane
  // waits and the lane's limit allows it); the job then counts as running
  // until leave(priority).
  bool enter(bool priority);
  void leave(bool priority);

  // Threads alive now (busy or idle).
  std::size_t threads() const;

 private:
  void work();
  // Whether some queued job may start now. Requires mu_.
  bool runnable() const;
  // Starts a thread unless the pool is at its limit (a loop job may take
  // one thread past it); false when none was started.
  bool spawnIfNeeded(bool forLoop = false);
  enum class Start { Woken, Spawned, None };
  // Gets a queued job going: marks an idle thread to be woken (the caller
  // signals cv_ once it has let go of mu_) or starts one. Requires mu_.
  Start wakeOrSpawn(bool forLoop);
  // Joins the threads that have ended since the last call; a thread is
  // joined, never detached, so that it has finished (its thread-local
  // state freed) before the pool is gone. Requires mu_ not held.
  void reap();

  const std::size_t max_;
  const std::size_t reserved_;
  const std::chrono::milliseconds idle_;

  mutable std::mutex mu_;
  std::condition_variable cv_;      // a job became runnable, or stopping
  std::condition_variable doneCv_;  // a thread ended
  std::deque<std::function<void()>> loop_;
  std::deque<std::function<void()>> priority_;
  std::deque<std::function<void()>> normal_;
  std::size_t threads_ = 0;
  std::size_t idleThreads_ = 0;
  std::size_t wakeups_ = 0;     // idle threads signalled and not yet awake
  std::size_t busyNormal_ = 0;  // threads running ordinary jobs
  bool stopping_ = false;
  std::map<std::thread::id, std::thread> live_;  // running threads
  std::vector<std::thread> ended_;                // returned from work(), not yet joined
};

}  // namespace kelvo::net
