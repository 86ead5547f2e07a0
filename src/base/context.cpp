/*
 * Implements the context tree: each handle points to a shared State, and a derived State registers
 * a callback on its parent's stop source, so a cancel travels down and never up. Deadlines do not
 * travel; the child copies the earlier one when it is made. Passing a deadline requests no stop,
 * so done() compares the clock on each call.
 */
#include "base/context.h"

#include <thread>

namespace kelvo::base {

struct Context::State {
  std::stop_source source;
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<State> parent;  // keeps the parent's source alive
  // Declared last, so destroyed first: the callback is unregistered before the parent is released.
  std::unique_ptr<std::stop_callback<std::function<void()>>> link;
};

Context Context::background() { return Context(std::make_shared<State>()); }

// The largest time point stands for "no deadline of its own"; withDeadline then keeps the
// parent's, if there is one.
Context Context::withCancel() const { return withDeadline(Clock::time_point::max()); }

Context Context::withTimeout(Clock::duration d) const { return withDeadline(Clock::now() + d); }

Context Context::withDeadline(Clock::time_point t) const {
  auto child = std::make_shared<State>();
  child->parent = s_;
  child->deadline = s_->deadline;
  // The earlier deadline wins: with 5 s left on the parent, a timeout of 10 s still ends after 5
  // s, one of 2 s after 2 s.
  if (t != Clock::time_point::max() && (!child->deadline || t < *child->deadline)) child->deadline = t;
  // The callback holds a copy of the source, which shares its stop state. Holding the child itself
  // would form a cycle through link and never free it.
  std::stop_source src = child->source;
  // If the parent is already cancelled, the callback runs right here and the child starts out
  // cancelled.
  child->link = std::make_unique<std::stop_callback<std::function<void()>>>(
      s_->source.get_token(), std::function<void()>([src]() mutable { src.request_stop(); }));
  return Context(child);
}

void Context::cancel() const { s_->source.request_stop(); }

bool Context::cancelled() const { return s_->source.stop_requested(); }

bool Context::done() const { return cancelled() || (s_->deadline && Clock::now() >= *s_->deadline); }

std::optional<Context::Clock::time_point> Context::deadline() const { return s_->deadline; }

std::optional<Context::Clock::duration> Context::remaining() const {
  if (!s_->deadline) return std::nullopt;
  auto left = *s_->deadline - Clock::now();
  return left < Clock::duration::zero() ? Clock::duration::zero() : left;
}

Error Context::err() const {
  // Cancellation is tested first, so it is the reason given even when the deadline has passed too.
  if (cancelled()) return Error("context canceled", ErrorKind::Cancelled);
  return Error("context deadline exceeded", ErrorKind::Timeout);
}

void Context::check() const {
  if (done()) throw err();
}

std::stop_token Context::stopToken() const { return s_->source.get_token(); }

bool Context::sleepFor(Clock::duration d) const {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // The predicate never holds, so only the time limit or a cancel ends the wait; done() then tells
  // which.
  waitFor(cv, lock, d, [] { return false; });
  return !done();
}

std::unique_ptr<Context::Callback> Context::onCancel(std::function<void()> fn) const {
  return std::make_unique<Callback>(stopToken(), std::move(fn));
}

}  // namespace kelvo::base
