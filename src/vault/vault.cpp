/*
 * Opens, guards and saves the encrypted vault. Store::Open obtains the key, then either decrypts
 * the existing file into memory or writes a first one. After that the state in memory is what
 * callers read, and a successful Update encodes, seals and replaces the whole file. One mutex
 * covers the state and the save, so changes reach the disk in the order they were made.
 */
#include "vault/vault.h"

#include <sodium.h>

#include "base/error.h"
#include "base/files.h"

namespace kelvo::vault {
namespace {

using base::Error;
using base::ErrorKind;

constexpr std::string_view kMagic = "KEL1";
constexpr std::size_t kNonceLen = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
// 4 bytes of magic plus 24 of nonce, so the ciphertext starts at offset 28.
constexpr std::size_t kHeaderLen = 4 + kNonceLen;

// The static runs sodium_init once, even with several threads. It returns 1 when the library was
// already initialised, so only a negative result is a failure.
void ensureSodium() {
  static const int ok = sodium_init();
  if (ok < 0) throw Error("libsodium could not be initialised");
}

// libsodium takes the key as a bare pointer and reads 32 bytes, so a shorter key would be read
// past its end.
void checkKey(std::string_view key) {
  if (key.size() != crypto_aead_xchacha20poly1305_ietf_KEYBYTES) {
    throw Error("vault: key has " + std::to_string(key.size()) + " bytes, want 32");
  }
}

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

std::string Dir() {
  if (const char* h = std::getenv("KELVO_HOME"); h != nullptr && *h != '\0') return h;
#ifdef __APPLE__
  return base::joinPath(base::homeDir(), "Library/Application Support/Kelvorin");
#else
  // A relative or empty XDG_DATA_HOME is ignored, so the vault's place does not depend on the
  // working directory.
  if (const char* x = std::getenv("XDG_DATA_HOME"); x != nullptr && *x == '/') return base::joinPath(x, "kelvorin");
  return base::joinPath(base::homeDir(), ".local/share/kelvorin");
#endif
}

std::string seal(std::string_view key, std::string_view plaintext) {
  ensureSodium();
  checkKey(key);
  // Room for header, ciphertext and tag: 100 bytes of plaintext need 28 + 100 + 16 = 144.
  std::string out(kHeaderLen + plaintext.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  std::copy(kMagic.begin(), kMagic.end(), out.begin());
  // Using a nonce twice with one key would break the encryption. At 24 bytes, random nonces can be
  // drawn without keeping a counter.
  randombytes_buf(o + 4, kNonceLen);
  unsigned long long clen = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(o + kHeaderLen, &clen, bytes(plaintext), plaintext.size(),
                                             bytes(kMagic), kMagic.size(), nullptr, o + 4, bytes(key));
  out.resize(kHeaderLen + clen);
  return out;
}

State decrypt(std::string_view key, std::string_view data) {
  ensureSodium();
  if (data.size() < kHeaderLen || data.substr(0, 4) != kMagic) throw Error("vault: not a Kelvorin vault file");
  checkKey(key);
  std::string_view sealed = data.substr(kHeaderLen);
  // Without this test the unsigned subtraction below would wrap around to a huge size.
  if (sealed.size() < crypto_aead_xchacha20poly1305_ietf_ABYTES) throw Error("vault: wrong key or damaged file");
  std::string plain(sealed.size() - crypto_aead_xchacha20poly1305_ietf_ABYTES, '\0');
  unsigned long long plen = 0;
  // The tag is verified before the plaintext is used. A wrong key and altered bytes fail in the
  // same way, hence the shared message.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(plain.data()), &plen, nullptr,
                                                 bytes(sealed), sealed.size(), bytes(kMagic), kMagic.size(),
                                                 bytes(data.substr(4, kNonceLen)), bytes(key)) != 0) {
    throw Error("vault: wrong key or damaged file");
  }
  plain.resize(plen);
  return decodeState(plain);
}

std::unique_ptr<Store> Store::Open(const std::string& dir, KeyStore& keys) {
  // The state directory holds the vault and the admin token: ours alone.
  base::makePrivateDir(dir);
  std::string path = base::joinPath(dir, "vault.kel");
  std::string key;
  try {
    key = keys.Get();
  } catch (const Error& e) {
    // Only a key reported as missing may be replaced. After another failure, such as an unreadable
    // store, the old key may still exist and Put would overwrite it.
    if (e.kind() != ErrorKind::KeyMissing) throw;
    if (base::fileExists(path)) {
      throw Error("vault " + path + " exists but its key is missing from " + keys.Name());
    }
    ensureSodium();
    key.assign(32, '\0');
    randombytes_buf(key.data(), key.size());
    // The key is stored before anything is encrypted with it, so a failed Put leaves no vault that
    // cannot be opened.
    try {
      keys.Put(key);
    } catch (const std::exception& put) {
      throw Error::wrap("store vault key", put);
    }
  }
  // The constructor is private, so std::make_unique cannot call it.
  std::unique_ptr<Store> store(new Store(path, key));
  std::string data;
  try {
    data = base::readFile(path);
  } catch (const Error& e) {
    // No file yet: the default state is saved at once, also when the key was already there.
    if (e.kind() != ErrorKind::NotFound) throw;
    std::lock_guard lock(store->mu_);
    store->saveLocked();
    return store;
  }
  store->state_ = decrypt(key, data);
  return store;
}

// The caller holds mu_.
void Store::saveLocked() { base::writeFileAtomic(path_, seal(key_, encodeState(state_)), 0600); }

void Store::View(const std::function<void(const State&)>& fn) {
  std::lock_guard lock(mu_);
  fn(state_);
}

void Store::Update(const std::function<void(State&)>& fn) {
  std::lock_guard lock(mu_);
  // fn may throw halfway through its changes, so the whole state is copied first. The token
  // table's text is shared, not duplicated.
  State rollback = state_;
  try {
    fn(state_);
  } catch (...) {
    state_ = std::move(rollback);
    throw;
  }
  // Outside the try block, so a failed save does not restore the copy.
  saveLocked();
}

State Store::Snapshot() {
  std::lock_guard lock(mu_);
  return state_;
}

// The source later runs inside saveLocked with mu_ held, so it must not call a Store method that
// locks; the mutex is not recursive and would deadlock.
void Store::SetMaskSource(SharedText::Source source) {
  std::lock_guard lock(mu_);
  state_.Mask = SharedText::madeBy(std::move(source));
}

// Takes no lock, since it reads only key_, which is set on construction. The same purpose gives
// the same key for as long as the vault key stays the same.
std::array<std::uint8_t, 32> Store::DeriveKey(std::string_view purpose) const {
  ensureSodium();
  // HKDF-SHA256 (RFC 5869) with no salt: PRK = HMAC(zeros, key), and the
  // first block of output is HMAC(PRK, info || 0x01).
  unsigned char prk[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256_state st;
  const unsigned char zeros[crypto_auth_hmacsha256_BYTES] = {};
  crypto_auth_hmacsha256_init(&st, zeros, sizeof zeros);
  crypto_auth_hmacsha256_update(&st, bytes(key_), key_.size());
  crypto_auth_hmacsha256_final(&st, prk);

  // For the purpose "cache" the input is "kelvorin/cache" followed by the byte 1. One block of 32
  // bytes is the full output, so no further rounds are needed.
  std::string info = "kelvorin/" + std::string(purpose);
  info.push_back('\x01');
  std::array<std::uint8_t, 32> out{};
  crypto_auth_hmacsha256_init(&st, prk, sizeof prk);
  crypto_auth_hmacsha256_update(&st, bytes(info), info.size());
  crypto_auth_hmacsha256_final(&st, out.data());
  sodium_memzero(prk, sizeof prk);
  return out;
}

}  // namespace kelvo::vault
