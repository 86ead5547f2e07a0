#include "net/worker_pool.h"

#include <system_error>
#include <thread>

namespace kelvo::net {

WorkerPool::WorkerPool(std::size_t maxThreads, std::size_t reserved, std::chrono::milliseconds idleTimeout)
    : max_(maxThreads < 2 ? 2 : maxThreads),
      reserved_(reserved < max_ ? reserved : max_ - 1),
      idle_(idleTimeout) {}

WorkerPool::~WorkerPool() {
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    if (threads_ == 0 && (!priority_.empty() || !normal_.empty())) spawnIfNeeded();
    cv_.notify_all();
    doneCv_.wait(lock, [&] { return threads_ == 0; });
  }
  reap();
}

void WorkerPool::reap() {
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(mu_);
    ended.swap(ended_);
  }
  for (auto& t : ended) t.join();
}

bool WorkerPool::runnable() const {
  return !priority_.empty() || (!normal_.empty() && busyNormal_ < max_ - reserved_);
}

void WorkerPool::submit(std::function<void()> job, bool priority) {
  reap();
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
    // The new thread waits for mu_, held here, before it looks itself up.
    std::thread t([this] { work(); });
    const auto id = t.get_id();
    live_.emplace(id, std::move(t));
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
  if (auto it = live_.find(std::this_thread::get_id()); it != live_.end()) {
    ended_.push_back(std::move(it->second));
    live_.erase(it);
  }
  doneCv_.notify_all();
}

std::size_t WorkerPool::threads() const {
  std::lock_guard lock(mu_);
  return threads_;
}

}  // namespace kelvo::net
