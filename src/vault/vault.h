// The vault: the daemon's only persistent configuration, one encrypted file
// "vault.kel" in the state directory.
//
// File format (offsets in bytes):
//   0   4   magic "KEL1"
//   4   24  nonce, fresh for every save
//   28  ..  XChaCha20-Poly1305 ciphertext of the state's compact JSON and the
//           16-byte tag; additional data: the 4 magic bytes
// The key is the 32-byte vault key held by a KeyStore, never in the file.
// Saves write "vault.kel.tmp" and rename it over the file, so a crash leaves
// either the old or the new vault.
#pragma once

#include <array>
#include <chrono>
#include <vector>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "vault/keys.h"
#include "vault/state.h"

namespace kelvo::vault {

// The state directory: $KELVO_HOME when set and not empty; otherwise
// ~/Library/Application Support/Kelvorin on macOS and
// $XDG_DATA_HOME/kelvorin (default ~/.local/share/kelvorin) elsewhere.
std::string Dir();

class Store {
 public:
  // Opens or creates the vault in dir (created with mode 0700; an existing
  // dir is given mode 0700, and refused when another user owns it). A
  // missing key is made and stored only when there is no vault file yet; an
  // existing vault whose key is missing is refused. Throws base::Error.
  static std::unique_ptr<Store> Open(const std::string& dir, KeyStore& keys);

  const std::string& Path() const { return path_; }

  // Runs fn on the live state under the lock; fn copies what it keeps and
  // must not call back into the store.
  void View(const std::function<void(const State&)>& fn);

  // Runs fn under the lock; fn changes the state in place or throws to
  // abandon the change, which is then rolled back and the exception passed
  // on. On success the whole state is saved before the lock is released; a
  // failed save is thrown, with memory keeping the change and the file the
  // previous version.
  void Update(const std::function<void(State&)>& fn);

  // An independent copy of the state.
  State Snapshot();

  // Replaces the token table's text in memory, without writing the file, by
  // a source that makes it when the vault is saved. The caller vouches that
  // the source gives the table the file holds now: the text, megabytes for a
  // large table, then need not be kept once the table is loaded.
  void SetMaskSource(SharedText::Source source);

  // Secrets (a secret is used elsewhere by reference: "ref:" + its name).
  // Stores the value; an existing secret keeps its creation time, and its
  // note when note is empty. Throws "invalid secret name %q".
  void SetSecret(const std::string& name, const std::string& value, const std::string& note);
  // Throws "no secret %q" (kind NotFound) when there is none.
  void DeleteSecret(const std::string& name);
  // Names in ascending byte order.
  std::vector<std::string> SecretNames();
  // Every stored value, in no particular order.
  std::vector<std::string> SecretValues();
  // The value itself unless it begins with "ref:"; then the named secret's
  // value, or "secret %q is not in the vault" (kind NotFound).
  std::string Resolve(const std::string& value);

  // Agent credentials. A new agent gets the token "kel_" + 48 hex digits,
  // returned only here; the vault keeps its SHA-256. No scopes means "*"; a
  // ttl of zero or less never expires. Throws "invalid agent name %q"; when
  // only the save fails, the error is thrown after the agent was added.
  struct NewAgent {
    std::string token;
    Agent agent;
  };
  NewAgent AddAgent(const std::string& name, std::vector<std::string> scopes, std::chrono::nanoseconds ttl);
  // The agent holding the token (the last match), as a copy. Throws
  // "unknown or expired agent token" for malformed, unknown or expired ones.
  Agent Authenticate(const std::string& token);
  // Removes the first agent whose id or name equals idOrName. Throws
  // "no agent %q" (kind NotFound).
  void RevokeAgent(const std::string& idOrName);

  // A 32-byte key for another encrypted store: HKDF-SHA256 of the vault key,
  // no salt, info "kelvorin/" + purpose.
  std::array<std::uint8_t, 32> DeriveKey(std::string_view purpose) const;

 private:
  Store(std::string path, std::string key) : path_(std::move(path)), key_(std::move(key)) {}
  void saveLocked();

  std::string path_;
  std::string key_;
  std::mutex mu_;
  State state_;
};

// Names of secrets, agents and proposed servers: 1 to 64 bytes of ASCII
// letters, digits, "-", "_", "." and "/".
bool ValidName(std::string_view name);

// Refuses (InvalidInput) a secret value that is not UTF-8 text or holds a
// NUL byte: the vault keeps its state as JSON text, where such a value
// would come back changed.
void CheckSecretValue(std::string_view value);

// Refuses (InvalidInput) a server record whose command, arguments, URL,
// environment names or header names and values hold a NUL or another
// control character: what the user reviews must be what runs, and a line
// break in a header value would start another header.
void CheckServerText(const Server& s);

// SHA-256 of the token as 64 lower-case hex digits.
std::string hashToken(std::string_view token);
// n random bytes as 2n lower-case hex digits.
std::string randomHex(std::size_t n);

// Exposed for tests: the sealed file for a plaintext, and back.
std::string seal(std::string_view key, std::string_view plaintext);
State decrypt(std::string_view key, std::string_view data);

}  // namespace kelvo::vault
