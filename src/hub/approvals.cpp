/*
 * Holds each tool call on a waiter of its own until a decision, the timeout or the end of its
 * context releases it. Request puts the waiter into the pending map and blocks, and Decide finds
 * it by id from another thread and wakes it. Subscribers are signalled once a request has entered
 * the map and again once it has left, so they can read the queue anew through List.
 */
#include "hub/approvals.h"

#include <algorithm>

#include "base/error.h"
#include "vault/vault.h"

namespace kelvo::hub {

base::OJson toJSON(const Pending& p) {
  base::OJson o = base::OJson::object();
  o["id"] = p.ID;
  o["agent"] = p.Agent;
  o["server"] = p.Server;
  o["tool"] = p.Tool;
  o["args"] = p.Args;
  o["created"] = base::formatRFC3339(p.Created);
  return o;
}

void Signal::offer() {
  {
    std::lock_guard lock(mu_);
    set_ = true;
  }
  cv_.notify_all();
}

bool Signal::wait(const base::Context& ctx, std::chrono::nanoseconds d) {
  std::unique_lock lock(mu_);
  if (!ctx.waitFor(cv_, lock, d, [&] { return set_; })) return false;
  set_ = false;
  return true;
}

void Approvals::Request(const base::Context& ctx, Pending p) {
  auto w = std::make_shared<Waiter>();
  p.ID = vault::randomHex(6);
  p.Created = base::Time::now();
  w->record = std::move(p);
  const std::string id = w->record.ID;
  {
    std::lock_guard lock(mu_);
    pending_[id] = w;
  }
  // notify locks mu_ itself, so it is called only after the block above has released it.
  notify();

  std::optional<bool> decision;
  {
    std::unique_lock lock(w->mu);
    // The wait holds only the waiter's own mutex, which leaves mu_ free for List and Decide. The
    // predicate also catches a decision made before the wait began.
    ctx.waitFor(w->cv, lock, Timeout, [&] { return w->decision.has_value(); });
    decision = w->decision;
  }
  {
    std::lock_guard lock(mu_);
    pending_.erase(id);
  }
  notify();

  if (decision) {
    if (*decision) return;
    throw base::Error(kDenied);
  }
  if (ctx.done()) throw ctx.err();
  throw base::Error(kNoDecision, base::ErrorKind::Timeout);
}

bool Approvals::Decide(const std::string& id, bool allow) {
  std::shared_ptr<Waiter> w;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return false;
    // The shared pointer keeps the waiter alive even if Request erases it from the map before the
    // notification below.
    w = it->second;
  }
  {
    std::lock_guard lock(w->mu);
    if (!w->decision) w->decision = allow;
  }
  w->cv.notify_all();
  return true;
}

std::vector<Pending> Approvals::List() const {
  std::vector<Pending> out;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, w] : pending_) out.push_back(w->record);
  }
  // The map is ordered by random id, so age has to come from Created.
  std::stable_sort(out.begin(), out.end(), [](const Pending& a, const Pending& b) { return a.Created < b.Created; });
  return out;
}

std::shared_ptr<Signal> Approvals::Subscribe() {
  auto s = std::make_shared<Signal>();
  std::lock_guard lock(mu_);
  subs_.push_back(s);
  return s;
}

void Approvals::notify() {
  std::lock_guard lock(mu_);
  // Dropped subscriptions are forgotten here.
  std::erase_if(subs_, [](const std::weak_ptr<Signal>& w) { return w.expired(); });
  for (auto& weak : subs_) {
    if (auto s = weak.lock()) s->offer();
  }
}

}  // namespace kelvo::hub
