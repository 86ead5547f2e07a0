// Cancellation and deadlines for everything that can block. A Context is a
// cheap handle; copies share state. Cancelling a context cancels every
// context derived from it; a derived context's deadline is never later than
// its parent's.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/error.h"

namespace kelvo::base {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never cancelled and has no deadline.
  static Context background();

  // A child that can be cancelled on its own (and is when this one is).
  Context withCancel() const;
  Context withTimeout(Clock::duration d) const;
  Context withDeadline(Clock::time_point t) const;

  // Cancels this context and its children. Idempotent.
  void cancel() const;

  // True once cancelled or past the deadline.
  bool done() const;
  bool cancelled() const;
  std::optional<Clock::time_point> deadline() const;
  // Time left before the deadline, or nullopt without one.
  std::optional<Clock::duration> remaining() const;

  // Throws Error(Cancelled) or Error(Timeout) when done.
  void check() const;
  // The error describing why the context ended ("context canceled" or
  // "context deadline exceeded"); only meaningful when done().
  Error err() const;

  std::stop_token stopToken() const;

  // Waits on cv until pred() holds (true) or the context ends (false).
  template <class Lock, class Pred>
  bool wait(std::condition_variable_any& cv, Lock& lock, Pred pred) const {
    auto dl = deadline();
    if (dl) return cv.wait_until(lock, stopToken(), *dl, std::move(pred));
    return cv.wait(lock, stopToken(), std::move(pred));
  }

  // The same on a plain condition variable, which is cheaper to signal: a
  // notify wakes the waiter without a lock of its own to fight over. The
  // context's end signals it through a callback that takes the lock, so the
  // wake-up cannot slip in between a check of pred and the wait; the callback
  // is registered and dropped with the lock free, since a context that has
  // ended runs it at once and dropping it waits for a run in progress.
  template <class Pred>
  bool wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Pred pred) const {
    if (pred()) return true;
    const std::stop_token token = stopToken();
    const auto dl = deadline();
    std::mutex* const m = lock.mutex();
    {
      lock.unlock();
      std::stop_callback wake(token, [m, &cv] {
        std::lock_guard held(*m);
        cv.notify_all();
      });
      lock.lock();
      while (!pred() && !token.stop_requested()) {
        if (!dl) {
          cv.wait(lock);
        } else if (cv.wait_until(lock, *dl) == std::cv_status::timeout) {
          break;
        }
      }
      lock.unlock();
    }
    lock.lock();
    return pred();
  }

  // Like wait, giving up after d as well; false when pred still fails.
  template <class Lock, class Pred>
  bool waitFor(std::condition_variable_any& cv, Lock& lock, Clock::duration d, Pred pred) const {
    auto until = Clock::now() + d;
    auto dl = deadline();
    if (dl && *dl < until) until = *dl;
    return cv.wait_until(lock, stopToken(), until, std::move(pred));
  }

  // Sleeps for d; false when the context ended first.
  bool sleepFor(Clock::duration d) const;

  // Runs fn once when the context is cancelled (not on deadline) for as long
  // as the returned handle lives. Runs at once if already cancelled.
  using Callback = std::stop_callback<std::function<void()>>;
  std::unique_ptr<Callback> onCancel(std::function<void()> fn) const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace kelvo::base
