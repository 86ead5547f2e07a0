// The daemon: owns the vault store and the admin token, serves HTTP on a
// loopback address until its context ends, and shuts down in a fixed order.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/time.h"
#include "net/http_types.h"
#include "vault/vault.h"

namespace kelvo::server {

inline constexpr const char* kVersion = "0.2.0";

// The content of "daemon.json".
struct Info {
  std::string listen;
  long pid = 0;
};

class Daemon {
 public:
  // Opens the vault (creating it and its key on first run), creates "logs",
  // ensures the admin token, applies KELVO_LISTEN and normalises the gate
  // policy. Throws base::Error; nothing is started then.
  static std::unique_ptr<Daemon> New(const std::string& dir, vault::KeyStore& keys);

  // Serves until ctx is cancelled, then stops the server (3 s for requests
  // in flight) and closes everything. Throws base::Error when the listen
  // address is refused or cannot be bound, or serving fails.
  void Run(const base::Context& ctx);

  // The request router of the daemon.
  net::Handler Handler();

  const std::string& adminToken() const { return admin_; }

  std::string Dir;
  std::unique_ptr<vault::Store> Store;

 private:
  Daemon() = default;

  std::string admin_;
  base::Time start_;
};

// Reads "admin.token" from dir, or makes and writes a new one ("kela_" and 48
// lower-case hex digits, mode 0600) when it is missing or shorter than 32
// characters after trimming.
std::string ensureAdminToken(const std::string& dir);

// Throws "refusing to listen on %s: Kelvorin serves only loopback" unless the
// host of the listen address is "localhost" or a loopback IP literal.
void checkLoopback(const std::string& listen);

// The gate policy as stored: "off" and "block" stay, anything else is "wait".
std::string normaliseGatePolicy(const std::string& policy);

}  // namespace kelvo::server
