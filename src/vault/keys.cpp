/*
 * Keeps the vault key as base64 text, either in a file or in the macOS Keychain, which is driven
 * through a command-line tool. Every Get decodes what the matching Put encoded, and an absent key
 * is reported as KeyMissing so that callers can tell it from a store that failed. LocalKeychain
 * only works out a path and leaves reading and writing to FileKey; userKeychain picks the store
 * when the program is built.
 */
#include "vault/keys.h"

#include <sodium.h>

#include "base/error.h"
#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"

namespace kelvo::vault {
namespace {

using base::Error;
using base::ErrorKind;

Error keyNotFound() { return Error("vault key not found", ErrorKind::KeyMissing); }

// Built from scratch rather than from this process's environment; HOME is left out when unknown
// instead of being set empty.
std::vector<std::string> toolEnv() {
  std::vector<std::string> env = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin"};
  if (std::string home = base::homeDir(); !home.empty()) env.push_back("HOME=" + home);
  return env;
}

// The time limit is tested first, so a run that was stopped for it is not reported as a bare
// signal number.
std::string toolFailure(const base::ProcessResult& r) {
  if (r.timedOut) return "signal: killed (time limit)";
  if (r.signal != 0) return "signal: " + std::to_string(r.signal);
  return "exit status " + std::to_string(r.exitCode);
}

// Text for the security tool's interactive mode, which splits words like a
// shell: single quotes keep everything but a single quote.
std::string shellWord(std::string_view s) {
  // A quote inside closes the word, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
  // Empty text becomes '', which is still one word.
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

}  // namespace

std::string base64Encode(std::string_view bytes) {
  // The length from libsodium includes the terminating NUL: 32 bytes need 45 characters, of which
  // 44 are kept.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::string base64Decode(std::string_view text) {
  // Rounded up to be large enough for unpadded lengths too: 44 characters reserve 36 bytes, and
  // len then cuts the result to size.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium can stop at a foreign character and still return 0, so end
  // must be compared with the end of the text. No characters are ignored, which is why callers
  // trim whitespace first.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    std::size_t at = end == nullptr ? 0 : static_cast<std::size_t>(end - text.data());
    throw Error("illegal base64 data at input byte " + std::to_string(at));
  }
  out.resize(len);
  return out;
}

std::string FileKey::Get() {
  std::string text;
  try {
    text = base::readFile(Path);
  } catch (const Error& e) {
    // Only a missing file becomes KeyMissing; an unreadable one keeps its own error.
    if (e.kind() == ErrorKind::NotFound) throw keyNotFound();
    throw;
  }
  return base64Decode(base::trimSpace(text));
}

void FileKey::Put(std::string_view key) { base::writeFileAtomic(Path, base64Encode(key), 0600); }

std::string Keychain::Get() {
  base::ProcessSpec spec;
  spec.path = tool_;
  spec.args = {"find-generic-password", "-s", Service, "-a", Account, "-w"};
  spec.env = toolEnv();
  spec.timeout = std::chrono::seconds(30);
  base::ProcessResult r;
  try {
    r = base::runProcess(spec);
  } catch (const std::exception& e) {
    throw Error::wrap("read key from Keychain", e);
  }
  // Must come before the general check, which would turn the status for an absent item into an
  // ordinary failure.
  if (r.exitCode == 44) throw keyNotFound();
  if (!r.ok()) {
    std::string detail(base::trimSpace(r.err));
    throw Error("read key from Keychain: " + toolFailure(r) + (detail.empty() ? "" : ": " + detail));
  }
  return base64Decode(base::trimSpace(r.out));
}

// With -U an existing item is updated, so a second Put replaces the key.
void Keychain::Put(std::string_view key) {
  // Interactive mode reads the command from standard input, which keeps the
  // key text off every process's argument list.
  std::string command = "add-generic-password -U -s " + shellWord(Service) + " -a " + shellWord(Account) +
                        " -l " + shellWord("Kelvorin vault key") + " -D " + shellWord("application password") +
                        " -w " + shellWord(base64Encode(key)) + "\n";
  base::ProcessSpec spec;
  spec.path = tool_;
  spec.args = {"-i"};
  spec.env = toolEnv();
  spec.input = command;
  spec.timeout = std::chrono::seconds(30);
  base::ProcessResult r;
  try {
    r = base::runProcess(spec);
  } catch (const std::exception& e) {
    throw Error(std::string(e.what()) + ": the Keychain could not be reached");
  }
  // Interactive mode exits 0 even when a command fails; it reports on stderr.
  std::string detail(base::trimSpace(r.err));
  // Text on stderr alone is enough to fail, so the message can read "exit status 0: ...".
  if (!r.ok() || !detail.empty()) throw Error(toolFailure(r) + ": " + detail);
}

// The path is built from the members because the parameters have been moved from; Service and
// Account must therefore be declared before file_.
LocalKeychain::LocalKeychain(std::string service, std::string account)
    : Service(std::move(service)), Account(std::move(account)), file_(base::joinPath(ServiceDir(Service), Account)) {}

std::string LocalKeychain::ServiceDir(const std::string& service) {
  std::string base;
  // A relative or empty XDG_CONFIG_HOME is ignored in favour of .config in the home directory.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x != nullptr && *x == '/') base = x;
  else base = base::joinPath(base::homeDir(), ".config");
  return base::joinPath(base::joinPath(base, "kelvorin/keychain"), service);
}

std::string LocalKeychain::Get() { return file_.Get(); }

std::string LocalKeychain::Name() const { return "the local keychain file " + file_.Path + " (" + Service + ")"; }

void LocalKeychain::Put(std::string_view key) {
  auto slash = file_.Path.find_last_of('/');
  // The directory is made only when a key is stored; Get creates nothing.
  base::makeDirs(file_.Path.substr(0, slash), 0700);
  file_.Put(key);
}

std::unique_ptr<KeyStore> userKeychain(const std::string& service, const std::string& account) {
#ifdef __APPLE__
  return std::make_unique<Keychain>(service, account);
#else
  return std::make_unique<LocalKeychain>(service, account);
#endif
}

}  // namespace kelvo::vault
