// Where the 32-byte vault key lives. The key is stored as standard base64
// text; Get trims surrounding white space before decoding.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace kelvo::vault {

class KeyStore {
 public:
  virtual ~KeyStore() = default;
  // The stored key. Throws base::Error with kind KeyMissing and the message
  // "vault key not found" when there is none.
  virtual std::string Get() = 0;
  // A description for messages.
  virtual std::string Name() const = 0;
  // Stores or replaces the key.
  virtual void Put(std::string_view key) = 0;
};

// A file holding the base64 text (no newline), mode 0600.
class FileKey : public KeyStore {
 public:
  explicit FileKey(std::string path) : Path(std::move(path)) {}
  std::string Get() override;
  std::string Name() const override { return Path; }
  void Put(std::string_view key) override;

  std::string Path;
};

// A generic-password item in the macOS login Keychain, reached through the
// security tool. The key is handed over on the tool's standard input, never
// on a command line.
class Keychain : public KeyStore {
 public:
  Keychain(std::string service, std::string account, std::string tool = "/usr/bin/security")
      : Service(std::move(service)), Account(std::move(account)), tool_(std::move(tool)) {}
  std::string Get() override;
  std::string Name() const override { return "the macOS Keychain (" + Service + ")"; }
  void Put(std::string_view key) override;

  std::string Service;
  std::string Account;

 private:
  std::string tool_;
};

// The stand-in for the Keychain where there is none: a per-user key file
// outside the state directory, named by service and account:
// $XDG_CONFIG_HOME/kelvorin/keychain/SERVICE/ACCOUNT (default ~/.config).
class LocalKeychain : public KeyStore {
 public:
  LocalKeychain(std::string service, std::string account);
  // The folder that holds the service's items:
  // $XDG_CONFIG_HOME/kelvorin/keychain/SERVICE.
  static std::string ServiceDir(const std::string& service);
  std::string Get() override;
  std::string Name() const override;
  void Put(std::string_view key) override;

  std::string Service;
  std::string Account;

 private:
  FileKey file_;
};

// The user's key store for the given item: the Keychain on macOS, the
// stand-in elsewhere.
std::unique_ptr<KeyStore> userKeychain(const std::string& service, const std::string& account);

// Standard base64 with padding, and back (throws base::Error).
std::string base64Encode(std::string_view bytes);
std::string base64Decode(std::string_view text);

}  // namespace kelvo::vault
