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
  // Opens or creates the vault in dir (created with mode 0700). A missing key
  // is made and stored only when there is no vault file yet; an existing
  // vault whose key is missing is refused. Throws base::Error.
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

// Exposed for tests: the sealed file for a plaintext, and back.
std::string seal(std::string_view key, std::string_view plaintext);
State decrypt(std::string_view key, std::string_view data);

}  // namespace kelvo::vault
