/*
 * Issues, checks and revokes the tokens agents present. AddAgent hands out the plain token once
 * and stores only its hash; Authenticate hashes what a caller sends and looks for a record with
 * the same hash. The record it returns carries the scopes that Allows then tests. Changes go
 * through Update and lookups through View.
 */
#include <sodium.h>

#include "base/digest.h"
#include "base/error.h"
#include "base/strings.h"
#include "vault/vault.h"

namespace kelvo::vault {

using base::Error;

namespace {

Error badToken() { return Error("unknown or expired agent token"); }

}  // namespace

std::string hashToken(std::string_view token) {
  const base::Sha256 digest = base::sha256(token);
  return base::hexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// Gives two characters per byte: 24 bytes make 48, so a token with its "kel_" prefix has 52.
// sodium_init may be called repeatedly; only a negative result is a failure.
std::string randomHex(std::size_t n) {
  if (sodium_init() < 0) throw Error("random source unavailable");
  std::string raw(n, '\0');
  randombytes_buf(raw.data(), raw.size());
  return base::hexEncode(raw);
}

// Scopes match exactly. For server "files" and tool "read", the scopes "*", "files", "files:*" and
// "files:read" pass, while "files:write" does not. An empty scope list allows nothing.
bool Agent::Allows(const std::string& server, const std::string& tool) const {
  for (const auto& scope : Scopes) {
    if (scope == "*" || scope == server || scope == server + ":*" || scope == server + ":" + tool) return true;
  }
  return false;
}

Store::NewAgent Store::AddAgent(const std::string& name, std::vector<std::string> scopes,
                                std::chrono::nanoseconds ttl) {
  if (!ValidName(name)) throw Error("invalid agent name " + base::quote(name), base::ErrorKind::InvalidInput);
  for (const auto& scope : scopes) {
    if (base::hasControls(scope)) throw Error("invalid scope " + base::quote(scope), base::ErrorKind::InvalidInput);
  }
  // Passing no scopes therefore grants everything, not nothing.
  if (scopes.empty()) scopes = {"*"};
  NewAgent out;
  out.token = "kel_" + randomHex(24);
  out.agent.ID = randomHex(6);
  out.agent.Name = name;
  out.agent.TokenHash = hashToken(out.token);
  out.agent.Scopes = std::move(scopes);
  out.agent.Created = base::Time::now();
  // A zero or negative ttl leaves Expires unset, which Authenticate takes as no expiry.
  if (ttl.count() > 0) out.agent.Expires = out.agent.Created.add(ttl);
  Update([&](State& s) { s.Agents.push_back(out.agent); });
  return out;
}

Agent Store::Authenticate(const std::string& token) {
  if (token.size() < 4 || token.compare(0, 4, "kel_") != 0) throw badToken();
  const std::string hash = hashToken(token);
  std::optional<Agent> found;
  View([&](const State& s) {
    for (const auto& a : s.Agents) {
      // Every stored hash is compared in full, so timing tells nothing about
      // which one (if any) matched.
      if (a.TokenHash.size() == hash.size() && sodium_memcmp(a.TokenHash.data(), hash.data(), hash.size()) == 0) {
        found = a;
      }
    }
  });
  if (!found || (!found->Expires.isZero() && found->Expires < base::Time::now())) throw badToken();
  return *found;
}

void Store::RevokeAgent(const std::string& idOrName) {
  Update([&](State& s) {
    for (auto it = s.Agents.begin(); it != s.Agents.end(); ++it) {
      if (it->ID == idOrName || it->Name == idOrName) {
        s.Agents.erase(it);
        return;
      }
    }
    // Daemon::revokeQuietly relies on this NotFound kind to ignore a missing agent.
    throw Error("no agent " + base::quote(idOrName), base::ErrorKind::NotFound);
  });
}

}  // namespace kelvo::vault
