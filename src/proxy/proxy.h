// The model-traffic proxy: an agent's model requests arrive here instead of
// at the model API; they wait at the network gate, have personal data and
// secrets masked, go on to the upstream, and come back with the placeholders
// restored, streamed or not. Only the Anthropic Messages API is rewritten;
// everything else under the route passes through untouched.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "hub/audit.h"
#include "hub/hub.h"
#include "mask/masker.h"
#include "net/http_client.h"
#include "net/http_types.h"

namespace kelvo::proxy {

// Request bodies are cut to this length.
inline constexpr std::size_t kMaxBody = 64u << 20;

class Proxy {
 public:
  explicit Proxy(std::string upstream);

  // The base URL of the model API; the settings change it while requests
  // run, and each request reads it once, whole.
  std::string Upstream() const;
  void SetUpstream(std::string upstream);

  std::function<std::shared_ptr<mask::Masker>()> Masker;
  std::function<bool()> Enabled;
  hub::Gate* Gate = nullptr;
  // How long to keep retrying an unreachable upstream; unset means not at all.
  std::function<std::chrono::milliseconds()> WaitNetwork;
  hub::Audit* Audit = nullptr;
  // No overall time limit: answers stream for as long as the model writes.
  net::HttpClient Client;
  // Where copies of masked requests go; empty: nowhere.
  std::string DumpDir;

  // One proxied request; r.path is the path after the route's prefix.
  void ServeHTTP(net::ResponseWriter& w, net::Request& r, const std::string& agent);

 private:
  mutable std::mutex mu_;
  std::string upstream_;
};

// Writes an error in the model API's format, its message prefixed with
// "Kelvorin: ".
void apiError(net::ResponseWriter& w, int status, const std::string& type, const std::string& message);

// Whether a failed upstream call never reached the upstream (the name did
// not resolve or the connection could not be made), so that trying again
// may help.
bool unreachable(const base::Error& e);

// Calls send until it succeeds or fails otherwise than unreachable, waiting
// 0.25 s, then twice as long each time up to 5 s, while the next attempt
// stays within maxWait; ends early with ctx, throwing the last error. The
// clock and the wait are replaceable for tests (sleep returns false when
// ctx ended first).
struct Waiting {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<bool(const base::Context&, std::chrono::milliseconds)> sleep;
};
void doWaiting(const base::Context& ctx, const std::function<void()>& send, std::chrono::milliseconds maxWait,
               const Waiting& waiting = {});

}  // namespace kelvo::proxy
