// Adiantum (Crowley & Biggers), the length-preserving tweakable wide-block
// cipher, in the variant XChaCha12 + AES-256 + NH + Poly1305 with a 32-byte
// tweak: byte for byte what Linux calls "adiantum(xchacha12,aes)".
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace kelvo::chats {

class Adiantum {
 public:
  static constexpr std::size_t KeySize = 32;
  static constexpr std::size_t TweakSize = 32;
  // The shortest message the construction takes.
  static constexpr std::size_t MinSize = 16;

  // Derives the subkeys; throws base::Error when OpenSSL refuses the AES key.
  explicit Adiantum(std::span<const std::uint8_t, KeySize> key);
  ~Adiantum();
  Adiantum(const Adiantum&) = delete;
  Adiantum& operator=(const Adiantum&) = delete;

  // Encrypt and decrypt in place; data must hold at least MinSize bytes
  // (else base::Error, invalid input). Safe to call from many threads.
  void Encrypt(std::span<const std::uint8_t, TweakSize> tweak, std::span<std::uint8_t> data) const;
  void Decrypt(std::span<const std::uint8_t, TweakSize> tweak, std::span<std::uint8_t> data) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Whether the cipher may use the wide code for processors that have it
// (AVX2); on by default. Tests turn it off to check the portable code on the
// same machine.
void adiantumWideCode(bool allowed);

}  // namespace kelvo::chats
