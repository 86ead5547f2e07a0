// The approvals queue: tool calls that wait for the user's decision. Nothing
// of it is persisted; pending requests vanish with the daemon.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/time.h"

namespace kelvo::hub {

// What a refused request throws.
inline constexpr const char* kDenied = "denied by the user in Kelvorin";
inline constexpr const char* kNoDecision = "no decision in Kelvorin before the timeout";

struct Pending {
  std::string ID;  // 12 lower-case hex digits
  std::string Agent;
  std::string Server;
  std::string Tool;
  std::string Args;  // the call's arguments as JSON text, cut to 4000 bytes
  base::Time Created;
};

base::OJson toJSON(const Pending& p);

// A change signal of capacity one: signals that arrive before the previous
// one was taken coalesce.
class Signal {
 public:
  void offer();
  // Waits until a signal is there (taking it: true), the wait d passes or
  // ctx ends (false).
  bool wait(const base::Context& ctx, std::chrono::nanoseconds d);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool set_ = false;
};

class Approvals {
 public:
  explicit Approvals(std::chrono::nanoseconds timeout) : Timeout(timeout) {}

  // Opens a request (its ID and Created are replaced) and blocks until it
  // ends. Returns normally when allowed; throws "denied by the user in
  // Kelvorin", "no decision in Kelvorin before the timeout" (kind Timeout) or
  // the context's error.
  void Request(const base::Context& ctx, Pending p);
  // Delivers a decision; false when no open request has the id. The first
  // decision delivered wins.
  bool Decide(const std::string& id, bool allow);
  // Copies of the open requests, oldest first.
  std::vector<Pending> List() const;

  // Registers for change signals until the returned handle is dropped.
  std::shared_ptr<Signal> Subscribe();

  const std::chrono::nanoseconds Timeout;

 private:
  struct Waiter {
    Pending record;
    std::mutex mu;
    std::condition_variable_any cv;
    std::optional<bool> decision;
  };
  void notify();

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Waiter>> pending_;
  std::vector<std::weak_ptr<Signal>> subs_;
};

}  // namespace kelvo::hub
