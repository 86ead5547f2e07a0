// A vault key store in memory, for tests that open vaults.
#pragma once

#include <string>

#include "base/error.h"
#include "vault/keys.h"

namespace kelvo::testutil {

class MemKeys : public vault::KeyStore {
 public:
  std::string key;
  int puts = 0;
  bool failPut = false;

  std::string Get() override {
    if (key.empty()) throw base::Error("vault key not found", base::ErrorKind::KeyMissing);
    return key;
  }
  std::string Name() const override { return "memory"; }
  void Put(std::string_view k) override {
    if (failPut) throw base::Error("disk full");
    key = std::string(k);
    ++puts;
  }
};

}  // namespace kelvo::testutil
