/*
 * Checks names and text before they enter the vault, and implements the secret operations of Store
 * on top of View and Update. SetSecret validates its input first, then changes the map inside
 * Update, which also saves the file. The readers copy what they need out of the state inside View,
 * so their results stay valid after the lock is released. Rejected input is reported as
 * InvalidInput, a secret that does not exist as NotFound.
 */
#include <algorithm>

#include "base/error.h"
#include "base/strings.h"
#include "vault/vault.h"

namespace kelvo::vault {

using base::Error;

bool ValidName(std::string_view name) {
  // The length counts bytes. The ranges below are spelled out so that the locale plays no part; a
  // byte of a non-ASCII character matches none of them.
  if (name.empty() || name.size() > 64) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == '/';
  });
}

void CheckSecretValue(std::string_view value) {
  if (value.find('\0') != std::string_view::npos || !base::validUTF8(value)) {
    throw Error("a secret value must be UTF-8 text without NUL bytes", base::ErrorKind::InvalidInput);
  }
}

void CheckServerText(const Server& s) {
  auto check = [](const std::string& what, const std::string& text) {
    if (base::hasControls(text)) {
      throw Error(what + " holds a control character: " + base::quote(text), base::ErrorKind::InvalidInput);
    }
  };
  check("the command", s.Command);
  for (const auto& a : s.Args) check("an argument", a);
  check("the URL", s.URL);
  for (const auto& [key, value] : s.Env) check("an environment name", key);
  for (const auto& [key, value] : s.Headers) {
    check("a header name", key);
    check("a header value", value);
  }
}

void Store::SetSecret(const std::string& name, const std::string& value, const std::string& note) {
  if (!ValidName(name)) throw Error("invalid secret name " + base::quote(name), base::ErrorKind::InvalidInput);
  CheckSecretValue(value);
  Update([&](State& s) {
    base::Time now = base::Time::now();
    Secret next{value, note, now, now};
    if (auto it = s.Secrets.find(name); it != s.Secrets.end()) {
      // An overwrite keeps the first creation time and moves only Updated.
      next.Created = it->second.Created;
      if (note.empty()) next.Note = it->second.Note;
    }
    s.Secrets[name] = std::move(next);
  });
}

void Store::DeleteSecret(const std::string& name) {
  Update([&](State& s) {
    // Throwing inside Update also skips the save, so the file is not rewritten for an unknown
    // name.
    if (s.Secrets.erase(name) == 0) throw Error("no secret " + base::quote(name), base::ErrorKind::NotFound);
  });
}

std::vector<std::string> Store::SecretNames() {
  std::vector<std::string> names;
  View([&](const State& s) {
    for (const auto& [name, secret] : s.Secrets) names.push_back(name);
  });
  // The map keeps its keys in ascending byte order already.
  return names;
}

std::vector<std::string> Store::SecretValues() {
  std::vector<std::string> values;
  View([&](const State& s) {
    for (const auto& [name, secret] : s.Secrets) values.push_back(secret.Value);
  });
  return values;
}

std::string Store::Resolve(const std::string& value) {
  // Tests for a prefix only: "ref:db" looks up "db", while "xref:db" is returned unchanged. The
  // value found is not resolved again, even if it begins with "ref:" itself.
  if (value.rfind("ref:", 0) != 0) return value;
  const std::string name = value.substr(4);
  // The optional tells a stored empty value, which is valid, from a name that is absent.
  std::optional<std::string> found;
  View([&](const State& s) {
    if (auto it = s.Secrets.find(name); it != s.Secrets.end()) found = it->second.Value;
  });
  if (!found) throw Error("secret " + base::quote(name) + " is not in the vault", base::ErrorKind::NotFound);
  return *found;
}

}  // namespace kelvo::vault
