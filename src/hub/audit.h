// The audit log: one JSON line per event in "audit.jsonl", and the newest 500
// events in memory for the activity view. Arguments, results and secret
// values are never recorded: an event says who, what, how it ended and how
// long it took.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/time.h"

namespace kelvo::hub {

struct Event {
  base::Time Time;      // now when zero
  std::string Kind;     // "system", "tool", "approval" or "proxy"
  std::string Agent;    // omitted when empty
  std::string Server;   // omitted when empty
  std::string Tool;     // omitted when empty
  std::string Outcome;  // "ok", "error", "blocked", "denied" or "timeout"
  std::string Error;    // omitted when empty
  double Millis = 0;    // always written; microsecond resolution
  std::int64_t ArgBytes = 0;          // omitted when 0
  std::map<std::string, int> Masked;  // omitted when empty
  std::string Model;                  // omitted when empty
};

// The event as one JSON record, keys in the order above.
base::OJson toJSON(const Event& e);

class Audit {
 public:
  static constexpr std::size_t kMax = 500;

  // Error texts pass through this before they are written or kept, so that
  // no stored secret value is ever in the log.
  using Redact = std::function<std::string(std::string_view)>;

  // Opens path for appending (created 0600 when missing). Throws base::Error.
  static std::unique_ptr<Audit> Open(const std::string& path, Redact redact = nullptr);
  ~Audit();

  // Records one event; write errors are ignored.
  void Add(Event e);
  // The newest n events, newest first; all of them when n <= 0 or larger
  // than the count.
  std::vector<Event> Recent(int n) const;
  // Closes the file; later events reach only the in-memory list. Throws the
  // close error.
  void Close();

 private:
  Audit(int fd, Redact redact) : fd_(fd), redact_(std::move(redact)) {}
  mutable std::mutex mu_;
  int fd_ = -1;
  const Redact redact_;
  std::deque<Event> recent_;
};

// Adds the event when there is an audit log, so components built without
// one can report freely.
inline void addEvent(Audit* audit, Event e) {
  if (audit != nullptr) audit->Add(std::move(e));
}

}  // namespace kelvo::hub
