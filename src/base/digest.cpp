#include "base/digest.h"

#include <openssl/evp.h>

#include "base/error.h"

namespace kelvo::base {

Sha256 sha256(std::string_view data) {
  // Fetched once: a fetch per call would cost more than hashing a short text.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  Sha256 out{};
  if (md == nullptr || EVP_Digest(data.data(), data.size(), out.data(), nullptr, md, nullptr) != 1) {
    throw Error("sha-256: the crypto library failed");
  }
  return out;
}

}  // namespace kelvo::base
