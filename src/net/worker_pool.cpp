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
    if (threads_ == 0 && (!loop_.empty() || !priority_.empty() || !normal_.empty())) spawnIfNeeded(true);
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
  return !loop_.empty() || !priority_.empty() || (!normal_.empty() && busyNormal_ < max_ - reserved_);
}

WorkerPool::Start WorkerPool::wakeOrSpawn(bool forLoop) {
  if (idleThreads_ > wakeups_) {
    ++wakeups_;
    return Start::Woken;
  }
  return spawnIfNeeded(forLoop) ? Start::Spawned : Start::None;
}

void WorkerPool::submit(std::function<void()> job, bool priority) {
  reap();
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    (priority ? priority_ : normal_).push_back(std::move(job));
    if (!runnable()) return;  // waits for an ordinary job to end
    wake = wakeOrSpawn(false) == Start::Woken;
  }
  // Signalled after the lock is released, so the woken thread does not go
  // straight back to sleep on mu_.
  if (wake) cv_.notify_one();
}

bool WorkerPool::submitLoop(std::function<void()> job) {
  reap();
  Start how;
  {
    std::lock_guard lock(mu_);
    loop_.push_back(std::move(job));
    how = wakeOrSpawn(true);
    if (how == Start::None) loop_.pop_back();
  }
  if (how == Start::Woken) cv_.notify_one();
  return how != Start::None;
}

bool WorkerPool::enter(bool priority) {
  std::lock_guard lock(mu_);
  if (priority) return priority_.empty();
  if (!normal_.empty() || busyNormal_ >= max_ - reserved_) return false;
  ++busyNormal_;
  return true;
}

void WorkerPool::leave(bool priority) {
  if (priority) return;
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    --busyNormal_;
    // An ordinary job held back by the limit may start now.
    if (!normal_.empty() && runnable()) wake = wakeOrSpawn(false) == Start::Woken;
  }
  if (wake) cv_.notify_one();
}

// Requires mu_.
bool WorkerPool::spawnIfNeeded(bool forLoop) {
  if (threads_ >= max_ + (forLoop ? 1 : 0)) return false;
  try {
    // The new thread waits for mu_, held here, before it looks itself up.
    std::thread t([this] { work(); });
    const auto id = t.get_id();
    live_.emplace(id, std::move(t));
    ++threads_;
    return true;
  } catch (const std::system_error&) {
    // Out of threads for now: the queued job runs when a thread frees up.
    return false;
  }
}

void WorkerPool::work() {
  std::unique_lock lock(mu_);
  while (true) {
    if (!loop_.empty()) {
      std::function<void()> job = std::move(loop_.front());
      loop_.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
      continue;
    }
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
