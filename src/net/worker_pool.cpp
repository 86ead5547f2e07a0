#include "net/worker_pool.h"

#include <system_error>
#include <thread>

namespace kelvo::net {

WorkerPool::WorkerPool(std::size_t maxThreads, std::size_t reserved, std::chrono::milliseconds idleTimeout)
    : max_(maxThreads < 2 ? 2 : maxThreads),
      reserved_(reserved < max_ ? reserved : max_ - 1),
      idle_(idleTimeout) {}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  if (threads_ == 0 && (!priority_.empty() || !normal_.empty())) spawnIfNeeded();
  cv_.notify_all();
  doneCv_.wait(lock, [&] { return threads_ == 0; });
}

bool WorkerPool::runnable() const {
  return !priority_.empty() || (!normal_.empty() && busyNormal_ < max_ - reserved_);
}

void WorkerPool::submit(std::function<void()> job, bool priority) {
  std::lock_guard lock(mu_);
  (priority ? priority_ : normal_).push_back(std::move(job));
  if (!runnable()) return;  // waits for an ordinary job to end
  if (idleThreads_ > wakeups_) {
    ++wakeups_;
    cv_.notify_one();
  } else {
    spawnIfNeeded();
  }
}

// Requires mu_.
void WorkerPool::spawnIfNeeded() {
  if (threads_ >= max_) return;
  try {
    std::thread([this] { work(); }).detach();
    ++threads_;
  } catch (const std::system_error&) {
    // Out of threads for now: the queued job runs when a thread frees up.
  }
}

void WorkerPool::work() {
  std::unique_lock lock(mu_);
  while (true) {
    if (runnable()) {
      const bool isPriority = !priority_.empty();
      auto& queue = isPriority ? priority_ : normal_;
      std::function<void()> job = std::move(queue.front());
      queue.pop_front();
      if (!isPriority) ++busyNormal_;
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
      if (!isPriority) --busyNormal_;
      continue;
    }
    if (stopping_) break;
    ++idleThreads_;
    const bool woken = cv_.wait_for(lock, idle_, [&] { return wakeups_ > 0 || stopping_; });
    --idleThreads_;
    if (wakeups_ > 0) {
      --wakeups_;
    } else if (!woken) {
      break;  // nothing to do for a while
    }
  }
  --threads_;
  doneCv_.notify_all();
}

std::size_t WorkerPool::threads() const {
  std::lock_guard lock(mu_);
  return threads_;
}

}  // namespace kelvo::net
