// The network gate. Dravlen, a network-protection application outside
// kelvo, can route the machine's traffic through a protected exit; while it
// is in protected mode, nothing may leave the machine until Dravlen confirms
// that exit works. The Reader asks Dravlen's command-line tool for its
// status ("dravlen status --porcelain"), keeps the answer for a few seconds,
// decides whether outbound traffic may pass now, and can wait until it may.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace kelvo::dravlen {

// What Dravlen reported, and when.
struct Status {
  bool Installed = false;  // the Dravlen program exists at the reader's path
  std::string Mode;        // "protected" is the mode that gates traffic
  std::string Phase;       // "open" once the protected exit is up
  bool EgressOK = false;   // the exit has been verified
  std::string EgressIP;    // the address seen on the exit
  std::string Country;     // the exit's country
  bool Stale = false;      // Dravlen's own information is out of date
  std::string Error;       // Dravlen's own error text
  base::Time Checked;      // when this was read; the zero time for never
  std::string ReadError;   // why the query failed

  // Protected mode with the exit open, verified and current.
  bool Protected() const;
};

// {"installed","mode","phase","egress_ok","egress_ip","egress_country",
//  "stale","error","checked","read_error"} in that order; egress_ip,
// egress_country, error and read_error are left out when empty; checked is
// RFC 3339 in UTC with its fraction.
base::OJson toJSON(const Status& s);

// The gate policy, the setting "dravlen_gate".
enum class GatePolicy {
  Wait,   // hold traffic until Dravlen confirms the exit, for at most Limit()
  Block,  // refuse traffic at once while Dravlen does not confirm it
  Off,    // let everything through
};
// "block" and "off" are themselves; any other text, "" and "when-protected"
// included, is Wait.
GatePolicy policyOf(std::string_view text);
const char* policyText(GatePolicy policy);

// The refusal behind every "exit not verified" message.
inline constexpr const char* kNotVerified = "dravlen: protected mode is on but the exit is not verified";
// Where Dravlen's tool is when it is not on the program search path.
inline constexpr const char* kDefaultPath = "/usr/local/bin/dravlen";
// "dravlen" on this process's search path, else fallback (the daemon passes
// Locations::program).
std::string findProgram(const std::string& fallback = kDefaultPath);

class Reader {
 public:
  using Clock = std::function<base::Time()>;

  // What the daemon leaves at its defaults and tests replace.
  struct Options {
    std::string path;  // the Dravlen program; "" finds it (findProgram)
    std::chrono::nanoseconds ttl = std::chrono::seconds(3);  // how long a status is reused
    std::chrono::nanoseconds maxWait{0};  // Wait's limit; 0 or less means 180 s
    std::chrono::nanoseconds tick = std::chrono::milliseconds(500);  // Wait's polling interval
    Clock clock;  // the wall clock of Checked and the cache; null is base::Time::now
    // The program's whole environment; nullopt passes ours on.
    std::optional<std::vector<std::string>> env;
  };

  explicit Reader(std::string_view policy);
  Reader(std::string_view policy, Options options);
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The Dravlen program this reader runs.
  const std::string& Path() const { return path_; }

  // Replaces the policy (normalised as policyOf does) for every check that
  // starts afterwards; safe while other threads check and wait.
  void SetPolicy(std::string_view policy);
  GatePolicy Policy() const { return policy_.load(); }
  // Whether the policy is Wait.
  bool Waits() const { return Policy() == GatePolicy::Wait; }
  // The longest Wait: maxWait, or 180 s when that is 0 or less.
  std::chrono::nanoseconds Limit() const;

  // The cached status while it is younger than the TTL, else a new query.
  // One query runs at a time (at most 3 s, then it is killed); callers that
  // arrive meanwhile wait for it and share its answer.
  dravlen::Status Status();

  // Why traffic may not pass now, or nullopt when it may: nothing is
  // refused under Off or without Dravlen; a status that cannot be read (or
  // names no mode) gives "dravlen: cannot read status (%s); outbound calls
  // are blocked until it answers"; protected mode without a verified, open
  // and current exit gives "<kNotVerified> (phase[, error][, stale]);
  // Kelvorin does not send traffic until Dravlen confirms the exit", whose
  // cause is kNotVerified. Any other mode passes.
  std::optional<base::Error> Refusal();
  // The same judgement of a status already read, under the current policy.
  std::optional<base::Error> RefusalOf(const dravlen::Status& s) const;
  // Throws Refusal() when there is one.
  void Check();
  // Returns when traffic may pass. Throws at once the refusal under Block;
  // under Wait queries Dravlen anew every tick and throws "waited %s: %w"
  // (Limit() in whole seconds, the latest refusal) after Limit(), or the
  // latest refusal when ctx ends first.
  void Wait(const base::Context& ctx);

 private:
  dravlen::Status read() const;
  // Forgets the cached status, so that the next Status() asks Dravlen.
  void fresh();
  base::Time now() const { return clock_ ? clock_() : base::Time::now(); }

  const std::string path_;
  const std::chrono::nanoseconds ttl_;
  const std::chrono::nanoseconds maxWait_;
  const std::chrono::nanoseconds tick_;
  const Clock clock_;
  const std::optional<std::vector<std::string>> env_;
  std::atomic<GatePolicy> policy_;

  // Held while Dravlen's status query runs.
  std::mutex mu_;
  dravlen::Status last_;  // guarded by mu_
};

}  // namespace kelvo::dravlen
