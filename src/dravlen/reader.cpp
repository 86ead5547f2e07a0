/*
 * Turns the output of Dravlen's status command into a decision on outbound traffic. Status runs
 * the query through read and parsePorcelain and caches the result under mu_; RefusalOf judges it
 * against the policy, Check throws that judgement, and Wait repeats it with a cleared cache until
 * traffic may pass or time runs out. The policy is atomic and is read without the lock, so it can
 * change while a query is running.
 */
#include "dravlen/reader.h"

#include <csignal>
#include <condition_variable>
#include <utility>

#include "base/files.h"
#include "base/process.h"
#include "base/spawn.h"
#include "dravlen/reader_internal.h"

namespace kelvo::dravlen {
namespace {

using base::Error;
using Steady = std::chrono::steady_clock;

// Unknown keys are ignored, a repeated key keeps its last value, and a flag is true for exactly
// "1".
void setField(Status& s, std::string_view key, std::string_view value) {
  if (key == "mode") s.Mode = value;
  else if (key == "phase") s.Phase = value;
  else if (key == "error") s.Error = value;
  else if (key == "stale") s.Stale = value == "1";
  else if (key == "egress_ok") s.EgressOK = value == "1";
  else if (key == "egress_ip") s.EgressIP = value;
  else if (key == "egress_country") s.Country = value;
}

Error cannotRead(const Status& s) {
  return Error("dravlen: cannot read status (" + s.ReadError + "); outbound calls are blocked until it answers");
}

Error notVerified(const Status& s) {
  // Phase "closed" with error "timeout" and stale information reads "closed, timeout, stale".
  std::string detail = s.Phase;
  if (!s.Error.empty()) detail += ", " + s.Error;
  if (s.Stale) detail += ", stale";
  return Error::withCause(std::string(kNotVerified) + " (" + detail +
                              "); Kelvorin does not send traffic until Dravlen confirms the exit",
                          Error(kNotVerified));
}

}  // namespace

bool Status::Protected() const { return Mode == "protected" && Phase == "open" && EgressOK && !Stale; }

base::OJson toJSON(const Status& s) {
  base::OJson o = base::OJson::object();
  o["installed"] = s.Installed;
  o["mode"] = s.Mode;
  o["phase"] = s.Phase;
  o["egress_ok"] = s.EgressOK;
  if (!s.EgressIP.empty()) o["egress_ip"] = s.EgressIP;
  if (!s.Country.empty()) o["egress_country"] = s.Country;
  o["stale"] = s.Stale;
  if (!s.Error.empty()) o["error"] = s.Error;
  o["checked"] = base::formatRFC3339(s.Checked);
  if (!s.ReadError.empty()) o["read_error"] = s.ReadError;
  return o;
}

GatePolicy policyOf(std::string_view text) {
  if (text == "block") return GatePolicy::Block;
  if (text == "off") return GatePolicy::Off;
  return GatePolicy::Wait;
}

const char* policyText(GatePolicy policy) {
  switch (policy) {
    case GatePolicy::Block: return "block";
    case GatePolicy::Off: return "off";
    case GatePolicy::Wait: break;
  }
  return "wait";
}

std::string findProgram(const std::string& fallback) {
  try {
    return base::lookPath("dravlen");
  } catch (const Error&) {
    return fallback;
  }
}

void parsePorcelain(std::string_view output, Status& s) {
  while (!output.empty()) {
    const std::size_t nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    output = nl == std::string_view::npos ? std::string_view() : output.substr(nl + 1);
    // An overlong line ends the parsing, but fields set by earlier lines stay.
    if (line.size() > kMaxLine) return;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The first "=" splits the line, so "error=a=b" gives the value "a=b".
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    setField(s, line.substr(0, eq), line.substr(eq + 1));
  }
}

std::string waitedText(std::chrono::nanoseconds d) {
  using std::chrono::seconds;
  // Adding half a second before the floor rounds to the nearest second: 2499 ms gives 2 s and 2500
  // ms gives 3 s. Negative values are mirrored, so halves go away from zero.
  constexpr std::chrono::milliseconds half(500);
  const seconds s = d >= d.zero() ? std::chrono::floor<seconds>(d + half) : -std::chrono::floor<seconds>(-d + half);
  return base::formatDuration(s);
}

Reader::Reader(std::string_view policy) : Reader(policy, Options{}) {}

// An empty path is looked up once, here, and then stays fixed. Whether a program exists there is
// tested anew by each query.
Reader::Reader(std::string_view policy, Options options)
    : path_(options.path.empty() ? findProgram() : std::move(options.path)),
      ttl_(options.ttl),
      maxWait_(options.maxWait),
      tick_(options.tick),
      clock_(std::move(options.clock)),
      env_(std::move(options.env)),
      policy_(policyOf(policy)) {}

void Reader::SetPolicy(std::string_view policy) { policy_.store(policyOf(policy)); }

std::chrono::nanoseconds Reader::Limit() const {
  return maxWait_ > std::chrono::nanoseconds::zero() ? maxWait_ : std::chrono::nanoseconds(kDefaultMaxWait);
}

dravlen::Status Reader::read() const {
  dravlen::Status s;
  // The default Status has Installed false, which RefusalOf lets pass.
  if (!base::fileExists(path_)) return s;
  s.Installed = true;
  base::ProcessSpec spec;
  spec.path = path_;
  spec.args = {"status", "--porcelain"};
  spec.env = env_ ? *env_ : base::currentEnv();
  spec.timeout = kQueryLimit;
  try {
    base::ProcessResult r = base::runProcess(spec);
    // A query killed at its limit never finished answering, whatever it
    // printed first: the gate must not open on half an answer.
    if (!r.timedOut && (r.ok() || !r.out.empty())) {
      // A failing exit status with output is still parsed. Output that names no mode leaves Mode
      // empty, which RefusalOf treats as unreadable.
      parsePorcelain(r.out, s);
    } else {
      s.ReadError = base::exitText(r);
    }
  } catch (const std::exception& e) {
    // It exists but cannot be run (not executable, say).
    s.ReadError = e.what();
  }
  return s;
}

dravlen::Status Reader::Status() {
  std::lock_guard lock(mu_);
  // A zero Checked means there is no cached answer, which is the state fresh puts back.
  if (!last_.Checked.isZero()) {
    const auto age = now().since(last_.Checked);
    // A clock set back does not keep an old answer alive.
    if (age >= std::chrono::nanoseconds::zero() && age < ttl_) return last_;
  }
  last_ = read();
  // Stamped when the answer is in: a query that took its whole three
  // seconds must not come back already too old to share, or every caller
  // queued behind it would run one of its own.
  last_.Checked = now();
  return last_;
}

void Reader::fresh() {
  std::lock_guard lock(mu_);
  last_ = dravlen::Status();
}

std::optional<Error> Reader::Refusal() {
  // Tested before Status is called, so under Off no program is run.
  if (Policy() == GatePolicy::Off) return std::nullopt;
  return RefusalOf(Status());
}

std::optional<Error> Reader::RefusalOf(const dravlen::Status& s) const {
  // The policy is read again because it may have become Off while the query ran.
  if (Policy() == GatePolicy::Off || !s.Installed) return std::nullopt;
  if (!s.ReadError.empty() || s.Mode.empty()) return cannotRead(s);
  if (s.Mode == "protected" && !s.Protected()) return notVerified(s);
  return std::nullopt;
}

void Reader::Check() {
  if (auto refusal = Refusal()) throw *refusal;
}

void Reader::Wait(const base::Context& ctx) {
  std::optional<Error> refusal = Refusal();
  if (!refusal) return;
  if (Policy() != GatePolicy::Wait) throw *refusal;

  const auto limit = Limit();
  // The steady clock keeps a change of the wall clock from stretching or cutting the wait. The
  // time spent on the first check above is not counted.
  const auto deadline = Steady::now() + limit;
  auto nextTick = Steady::now() + tick_;
  std::mutex m;
  std::condition_variable_any cv;  // only the context's end wakes it
  std::unique_lock lock(m);
  while (true) {
    const auto until = std::min(nextTick, deadline);
    // The predicate stays false, so the wait ends by time or through the context, and the lines
    // below find out which.
    ctx.waitFor(cv, lock, until - Steady::now(), [] { return false; });
    if (ctx.done()) throw *refusal;
    const auto now = Steady::now();
    if (now >= deadline) throw Error::wrap("waited " + waitedText(limit), *refusal);
    if (now < nextTick) continue;  // woken early
    // Counted from now, so ticks missed during a slow query are not made up in a burst.
    nextTick = now + tick_;
    // With the default 500 ms tick and 3 s lifetime, the cached refusal would otherwise be judged
    // again for several ticks. A policy switched to Off meanwhile ends the wait here too.
    fresh();
    refusal = Refusal();
    if (!refusal) return;
  }
}

}  // namespace kelvo::dravlen
