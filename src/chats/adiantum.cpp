#include "chats/adiantum.h"

#include <openssl/evp.h>
#include <sodium.h>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>

#include "base/error.h"

namespace kelvo::chats {
namespace {

using base::Error;
using base::ErrorKind;

constexpr std::size_t NhKeyWords = 268;     // 1072 bytes: 1024 + 3 passes' offsets of 16
constexpr std::size_t NhChunk = 1024;       // message bytes per NH output
constexpr std::size_t NhUnit = 16;          // NH consumes the message 16 bytes at a time
constexpr std::size_t NhOutput = 32;        // four 64-bit sums

inline std::uint32_t load32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
inline void store32(std::uint8_t* p, std::uint32_t v) {
  p[0] = std::uint8_t(v);
  p[1] = std::uint8_t(v >> 8);
  p[2] = std::uint8_t(v >> 16);
  p[3] = std::uint8_t(v >> 24);
}
inline std::uint64_t load64(const std::uint8_t* p) { return load32(p) | std::uint64_t(load32(p + 4)) << 32; }
inline void store64(std::uint8_t* p, std::uint64_t v) {
  store32(p, std::uint32_t(v));
  store32(p + 4, std::uint32_t(v >> 32));
}

// ---- ChaCha12 ------------------------------------------------------------
// The state of L blocks side by side: each of the 16 words is a vector of L
// lanes (GCC and Clang vector extensions), so every step of a quarter round
// is one vector instruction on SSE, AVX or NEON alike.

constexpr std::uint32_t Sigma[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};

template <std::size_t L>
struct LanesOf {
  typedef std::uint32_t type __attribute__((vector_size(4 * L)));
};
template <std::size_t L>
using Vec = typename LanesOf<L>::type;

// Always inlined, so that the wide step below compiles them for its own
// instruction set; no eight-lane vector ever crosses a call, which is what
// GCC's note on the vector calling convention is about.
#define KELVO_INLINE inline __attribute__((always_inline))
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

template <std::size_t L>
KELVO_INLINE Vec<L> rotlv(Vec<L> x, int n) {
  return (x << n) | (x >> (32 - n));
}

template <std::size_t L>
KELVO_INLINE void quarter(Vec<L>* x, int a, int b, int c, int d) {
  x[a] += x[b];
  x[d] = rotlv<L>(x[d] ^ x[a], 16);
  x[c] += x[d];
  x[b] = rotlv<L>(x[b] ^ x[c], 12);
  x[a] += x[b];
  x[d] = rotlv<L>(x[d] ^ x[a], 8);
  x[c] += x[d];
  x[b] = rotlv<L>(x[b] ^ x[c], 7);
}

template <std::size_t L>
KELVO_INLINE void rounds12(Vec<L>* x) {
  for (int i = 0; i < 6; ++i) {
    quarter<L>(x, 0, 4, 8, 12);
    quarter<L>(x, 1, 5, 9, 13);
    quarter<L>(x, 2, 6, 10, 14);
    quarter<L>(x, 3, 7, 11, 15);
    quarter<L>(x, 0, 5, 10, 15);
    quarter<L>(x, 1, 6, 11, 12);
    quarter<L>(x, 2, 7, 8, 13);
    quarter<L>(x, 3, 4, 9, 14);
  }
}

// Whole blocks the row-wise way: the state's four rows are four-lane
// vectors, the diagonal round rotates the lanes of rows b, c and d, and B
// blocks run interleaved so their dependency chains overlap. The rows come
// out in the keystream's own byte order on a little-endian machine.
using Row = Vec<4>;

inline Row lanes1(Row v) {
#if defined(__clang__)
  return __builtin_shufflevector(v, v, 1, 2, 3, 0);
#else
  return __builtin_shuffle(v, Row{1, 2, 3, 0});
#endif
}
inline Row lanes2(Row v) {
#if defined(__clang__)
  return __builtin_shufflevector(v, v, 2, 3, 0, 1);
#else
  return __builtin_shuffle(v, Row{2, 3, 0, 1});
#endif
}
inline Row lanes3(Row v) {
#if defined(__clang__)
  return __builtin_shufflevector(v, v, 3, 0, 1, 2);
#else
  return __builtin_shuffle(v, Row{3, 0, 1, 2});
#endif
}

template <std::size_t B>
inline void rowQuarter(Row* a, Row* b, Row* c, Row* d) {
  for (std::size_t i = 0; i < B; ++i) a[i] += b[i], d[i] = rotlv<4>(d[i] ^ a[i], 16);
  for (std::size_t i = 0; i < B; ++i) c[i] += d[i], b[i] = rotlv<4>(b[i] ^ c[i], 12);
  for (std::size_t i = 0; i < B; ++i) a[i] += b[i], d[i] = rotlv<4>(d[i] ^ a[i], 8);
  for (std::size_t i = 0; i < B; ++i) c[i] += d[i], b[i] = rotlv<4>(b[i] ^ c[i], 7);
}

// XORs ChaCha12 keystream (64-bit block counter, 64-bit nonce n14/n15 in
// words 14 and 15) into data, B blocks per step, while more than `above`
// bytes remain.
template <std::size_t B>
void chacha12Blocks(const std::uint32_t key[8], std::uint32_t n14, std::uint32_t n15, std::uint64_t& counter,
                    std::uint8_t*& data, std::size_t& len, std::size_t above) {
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "rows are stored as keystream bytes");
  const Row r0{Sigma[0], Sigma[1], Sigma[2], Sigma[3]};
  const Row r1{key[0], key[1], key[2], key[3]};
  const Row r2{key[4], key[5], key[6], key[7]};
  while (len > above) {
    Row a[B], b[B], c[B], d[B], d0[B];
    for (std::size_t i = 0; i < B; ++i) {
      const std::uint64_t n = counter + i;
      d0[i] = Row{std::uint32_t(n), std::uint32_t(n >> 32), n14, n15};
      a[i] = r0, b[i] = r1, c[i] = r2, d[i] = d0[i];
    }
    for (int round = 0; round < 6; ++round) {
      rowQuarter<B>(a, b, c, d);
      for (std::size_t i = 0; i < B; ++i) b[i] = lanes1(b[i]), c[i] = lanes2(c[i]), d[i] = lanes3(d[i]);
      rowQuarter<B>(a, b, c, d);
      for (std::size_t i = 0; i < B; ++i) b[i] = lanes3(b[i]), c[i] = lanes2(c[i]), d[i] = lanes1(d[i]);
    }
    alignas(16) std::uint8_t stream[64 * B];
    for (std::size_t i = 0; i < B; ++i) {
      const Row out[4] = {a[i] + r0, b[i] + r1, c[i] + r2, d[i] + d0[i]};
      std::memcpy(stream + 64 * i, out, 64);
    }
    const std::size_t n = std::min(len, sizeof(stream));
    for (std::size_t i = 0; i < n; ++i) data[i] ^= stream[i];
    data += n;
    len -= n;
    counter += B;
  }
}

#if defined(__x86_64__)
// Eight blocks at once the column-wise way, each of the 16 state words a
// vector of eight lanes, on processors with AVX2 (chosen at run time):
// about twice the speed of the four-lane rows. Whole 512-byte steps only.
__attribute__((target("avx2"))) void chacha12Wide(const std::uint32_t key[8], std::uint32_t n14, std::uint32_t n15,
                                                  std::uint64_t& counter, std::uint8_t*& data, std::size_t& len) {
  using V = Vec<8>;
  while (len >= 512) {
    V in[16] = {}, x[16];
    for (int w = 0; w < 4; ++w) in[w] = V{} + Sigma[w];
    for (int w = 0; w < 8; ++w) in[4 + w] = V{} + key[w];
    for (int j = 0; j < 8; ++j) {
      in[12][j] = std::uint32_t(counter + j);
      in[13][j] = std::uint32_t((counter + j) >> 32);
    }
    in[14] = V{} + n14;
    in[15] = V{} + n15;
    for (int w = 0; w < 16; ++w) x[w] = in[w];
    rounds12<8>(x);
    alignas(32) std::uint32_t words[16][8];
    for (int w = 0; w < 16; ++w) {
      const V out = x[w] + in[w];
      std::memcpy(words[w], &out, sizeof(out));
    }
    for (int j = 0; j < 8; ++j) {
      for (int w = 0; w < 16; ++w) {
        std::uint8_t* p = data + 64 * j + 4 * w;
        std::uint32_t v;
        std::memcpy(&v, p, 4);
        v ^= words[w][j];
        std::memcpy(p, &v, 4);
      }
    }
    sodium_memzero(words, sizeof(words));
    data += 512;
    len -= 512;
    counter += 8;
  }
}

#endif

std::atomic<bool> wideAllowed{true};

bool useWide() {
#if defined(__x86_64__)
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes && wideAllowed.load(std::memory_order_relaxed);
#else
  return false;
#endif
}

void hchacha12(const std::uint32_t key[8], const std::uint8_t nonce[16], std::uint32_t out[8]) {
  Vec<1> x[16];
  for (int w = 0; w < 4; ++w) x[w] = Vec<1>{Sigma[w]};
  for (int w = 0; w < 8; ++w) x[4 + w] = Vec<1>{key[w]};
  for (int w = 0; w < 4; ++w) x[12 + w] = Vec<1>{load32(nonce + 4 * w)};
  rounds12<1>(x);
  for (int w = 0; w < 4; ++w) {
    out[w] = x[w][0];
    out[4 + w] = x[12 + w][0];
  }
}

// XChaCha12: HChaCha12 turns the key and the first 16 nonce bytes into a
// subkey; the last 8 nonce bytes are ChaCha12's nonce, the counter starts at 0.
void xchacha12Xor(const std::uint32_t key[8], const std::uint8_t nonce[24], std::uint8_t* data, std::size_t len) {
  std::uint32_t sub[8];
  hchacha12(key, nonce, sub);
  const std::uint32_t n14 = load32(nonce + 16);
  const std::uint32_t n15 = load32(nonce + 20);
  std::uint64_t counter = 0;
  // Wide steps for the bulk, narrower ones so a short tail wastes few blocks.
#if defined(__x86_64__)
  if (useWide()) chacha12Wide(sub, n14, n15, counter, data, len);
#endif
  chacha12Blocks<4>(sub, n14, n15, counter, data, len, 128);
  chacha12Blocks<2>(sub, n14, n15, counter, data, len, 64);
  chacha12Blocks<1>(sub, n14, n15, counter, data, len, 0);
  sodium_memzero(sub, sizeof(sub));
}

// ---- NH ------------------------------------------------------------------

// NH of one chunk (a multiple of 16 bytes, at most 1024): four passes with
// the key shifted by 16 bytes each, pairing message words at stride 2.
void nh(const std::uint32_t* key, const std::uint8_t* msg, std::size_t len, std::uint8_t out[NhOutput]) {
  std::uint64_t sums[4] = {0, 0, 0, 0};
  for (std::size_t i = 0; i < len; i += NhUnit, key += 4) {
    const std::uint32_t m0 = load32(msg + i), m1 = load32(msg + i + 4);
    const std::uint32_t m2 = load32(msg + i + 8), m3 = load32(msg + i + 12);
    for (int p = 0; p < 4; ++p) {
      sums[p] += std::uint64_t(std::uint32_t(m0 + key[4 * p])) * std::uint32_t(m2 + key[4 * p + 2]);
      sums[p] += std::uint64_t(std::uint32_t(m1 + key[4 * p + 1])) * std::uint32_t(m3 + key[4 * p + 3]);
    }
  }
  for (int p = 0; p < 4; ++p) store64(out + 8 * p, sums[p]);
}

// The NH key laid out for the wide NH: for each unit of a chunk and each of
// its four words c, the key words of the four passes side by side.
constexpr std::size_t NhWideWords = NhChunk / NhUnit * 16;

void nhWideKey(const std::uint32_t* key, std::uint32_t* wide) {
  for (std::size_t u = 0; u < NhChunk / NhUnit; ++u) {
    for (std::size_t c = 0; c < 4; ++c) {
      for (std::size_t p = 0; p < 4; ++p) wide[16 * u + 4 * c + p] = key[4 * u + 4 * p + c];
    }
  }
}

#if defined(__x86_64__)
// NH with the four passes in the four 64-bit lanes of AVX2 registers: each
// sum is a 32x32->64-bit multiply of words added modulo 2^32, which
// _mm256_mul_epu32 takes from the even 32-bit slots.
__attribute__((target("avx2"))) void nhWide(const std::uint32_t* wide, const std::uint8_t* msg, std::size_t len,
                                            std::uint8_t out[NhOutput]) {
  __m256i sums = _mm256_setzero_si256();
  for (std::size_t i = 0; i < len; i += NhUnit, wide += 16) {
    __m256i v[4];  // key word + message word c of the unit, for each pass
    for (int c = 0; c < 4; ++c) {
      const __m256i key = _mm256_cvtepu32_epi64(_mm_loadu_si128(reinterpret_cast<const __m128i*>(wide + 4 * c)));
      v[c] = _mm256_add_epi32(key, _mm256_set1_epi32(static_cast<int>(load32(msg + i + 4 * c))));
    }
    sums = _mm256_add_epi64(sums, _mm256_mul_epu32(v[0], v[2]));
    sums = _mm256_add_epi64(sums, _mm256_mul_epu32(v[1], v[3]));
  }
  alignas(32) std::uint64_t lanes[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), sums);
  for (int p = 0; p < 4; ++p) store64(out + 8 * p, lanes[p]);
}
#endif

// ---- 128-bit little-endian arithmetic --------------------------------------

void add128(std::uint8_t out[16], const std::uint8_t a[16], const std::uint8_t b[16]) {
  const std::uint64_t lo = load64(a) + load64(b);
  const std::uint64_t hi = load64(a + 8) + load64(b + 8) + (lo < load64(a) ? 1 : 0);
  store64(out, lo);
  store64(out + 8, hi);
}

void sub128(std::uint8_t out[16], const std::uint8_t a[16], const std::uint8_t b[16]) {
  const std::uint64_t alo = load64(a), blo = load64(b);
  const std::uint64_t hi = load64(a + 8) - load64(b + 8) - (alo < blo ? 1 : 0);
  store64(out, alo - blo);
  store64(out + 8, hi);
}

}  // namespace

void adiantumWideCode(bool allowed) { wideAllowed.store(allowed); }

struct Adiantum::Impl {
  std::uint32_t streamKey[8];
  // Poly1305 keys as r || 16 zero bytes: libsodium then adds s = 0, which is
  // Poly1305 without its final addition, as Adiantum uses it.
  std::uint8_t headerKey[32];
  std::uint8_t messageKey[32];
  std::uint32_t nhKey[NhKeyWords];
  std::uint32_t nhWide[NhWideWords];  // nhKey for nhWide
  // An EVP context is not safe for concurrent use; one AES block per
  // message is cheap next to the stream, so a lock costs little.
  mutable std::mutex encryptMu;
  mutable std::mutex decryptMu;
  EVP_CIPHER_CTX* aesEncrypt = nullptr;  // guarded by encryptMu
  EVP_CIPHER_CTX* aesDecrypt = nullptr;  // guarded by decryptMu

  ~Impl() {
    EVP_CIPHER_CTX_free(aesEncrypt);
    EVP_CIPHER_CTX_free(aesDecrypt);
    sodium_memzero(streamKey, sizeof(streamKey));
    sodium_memzero(headerKey, sizeof(headerKey));
    sodium_memzero(messageKey, sizeof(messageKey));
    sodium_memzero(nhKey, sizeof(nhKey));
    sodium_memzero(nhWide, sizeof(nhWide));
  }

  void nhOf(const std::uint8_t* msg, std::size_t len, std::uint8_t out[NhOutput]) const {
#if defined(__x86_64__)
    if (useWide()) return kelvo::chats::nhWide(nhWide, msg, len, out);
#endif
    nh(nhKey, msg, len, out);
  }

  // H(T, X) = Poly1305_KT(bits(X) as 128-bit LE || T) + Poly1305_KM(NH outputs of X).
  void hash(std::span<const std::uint8_t, TweakSize> tweak, const std::uint8_t* msg, std::size_t len,
            std::uint8_t out[16]) const {
    std::uint8_t header[16 + TweakSize] = {};
    store64(header, std::uint64_t(len) * 8);
    std::memcpy(header + 16, tweak.data(), TweakSize);
    std::uint8_t headerHash[16];
    crypto_onetimeauth_poly1305(headerHash, header, sizeof(header), headerKey);

    crypto_onetimeauth_poly1305_state state;
    crypto_onetimeauth_poly1305_init(&state, messageKey);
    std::uint8_t nhOut[NhOutput];
    std::size_t off = 0;
    for (; off + NhChunk <= len; off += NhChunk) {
      nhOf(msg + off, NhChunk, nhOut);
      crypto_onetimeauth_poly1305_update(&state, nhOut, sizeof(nhOut));
    }
    if (off < len) {
      // The last chunk is padded with zeros to a whole number of units.
      std::uint8_t last[NhChunk] = {};
      const std::size_t n = len - off;
      std::memcpy(last, msg + off, n);
      nhOf(last, (n + NhUnit - 1) / NhUnit * NhUnit, nhOut);
      crypto_onetimeauth_poly1305_update(&state, nhOut, sizeof(nhOut));
    }
    std::uint8_t messageHash[16];
    crypto_onetimeauth_poly1305_final(&state, messageHash);
    add128(out, headerHash, messageHash);
  }

  void block(bool encrypt, const std::uint8_t in[16], std::uint8_t out[16]) const {
    int n = 0;
    int ok;
    if (encrypt) {
      std::lock_guard lock(encryptMu);
      ok = EVP_EncryptUpdate(aesEncrypt, out, &n, in, 16);
    } else {
      std::lock_guard lock(decryptMu);
      ok = EVP_DecryptUpdate(aesDecrypt, out, &n, in, 16);
    }
    if (ok != 1 || n != 16) throw Error("adiantum: AES block operation failed");
  }

  static void streamNonce(const std::uint8_t middle[16], std::uint8_t nonce[24]) {
    std::memcpy(nonce, middle, 16);
    std::memset(nonce + 16, 0, 8);
    nonce[16] = 1;
  }
};

Adiantum::Adiantum(std::span<const std::uint8_t, KeySize> key) : impl_(std::make_unique<Impl>()) {
  if (sodium_init() < 0) throw Error("adiantum: libsodium failed to initialise");
  Impl& k = *impl_;
  for (int w = 0; w < 8; ++w) k.streamKey[w] = load32(key.data() + 4 * w);

  // K_E || K_T || K_M || K_N is the keystream under nonce 1, 0, ..., 0.
  std::array<std::uint8_t, 32 + 16 + 16 + 4 * NhKeyWords> derived{};
  std::uint8_t nonce[24] = {1};
  xchacha12Xor(k.streamKey, nonce, derived.data(), derived.size());
  const std::uint8_t* p = derived.data();
  const std::uint8_t* aesKey = p;
  p += 32;
  std::memset(k.headerKey, 0, sizeof(k.headerKey));
  std::memcpy(k.headerKey, p, 16);
  p += 16;
  std::memset(k.messageKey, 0, sizeof(k.messageKey));
  std::memcpy(k.messageKey, p, 16);
  p += 16;
  for (std::size_t w = 0; w < NhKeyWords; ++w) k.nhKey[w] = load32(p + 4 * w);
  nhWideKey(k.nhKey, k.nhWide);

  k.aesEncrypt = EVP_CIPHER_CTX_new();
  k.aesDecrypt = EVP_CIPHER_CTX_new();
  const bool ok = k.aesEncrypt && k.aesDecrypt &&
                  EVP_EncryptInit_ex(k.aesEncrypt, EVP_aes_256_ecb(), nullptr, aesKey, nullptr) == 1 &&
                  EVP_CIPHER_CTX_set_padding(k.aesEncrypt, 0) == 1 &&
                  EVP_DecryptInit_ex(k.aesDecrypt, EVP_aes_256_ecb(), nullptr, aesKey, nullptr) == 1 &&
                  EVP_CIPHER_CTX_set_padding(k.aesDecrypt, 0) == 1;
  sodium_memzero(derived.data(), derived.size());
  if (!ok) throw Error("adiantum: cannot set up AES-256");
}

Adiantum::~Adiantum() = default;

void Adiantum::Encrypt(std::span<const std::uint8_t, TweakSize> tweak, std::span<std::uint8_t> data) const {
  if (data.size() < MinSize) throw Error("adiantum: message shorter than 16 bytes", ErrorKind::InvalidInput);
  const Impl& k = *impl_;
  const std::size_t bulk = data.size() - 16;
  std::uint8_t* left = data.data();
  std::uint8_t* right = left + bulk;

  std::uint8_t h[16], middle[16], nonce[24];
  k.hash(tweak, left, bulk, h);
  add128(middle, right, h);
  k.block(true, middle, middle);
  Impl::streamNonce(middle, nonce);
  xchacha12Xor(k.streamKey, nonce, left, bulk);
  k.hash(tweak, left, bulk, h);
  sub128(right, middle, h);
}

void Adiantum::Decrypt(std::span<const std::uint8_t, TweakSize> tweak, std::span<std::uint8_t> data) const {
  if (data.size() < MinSize) throw Error("adiantum: message shorter than 16 bytes", ErrorKind::InvalidInput);
  const Impl& k = *impl_;
  const std::size_t bulk = data.size() - 16;
  std::uint8_t* left = data.data();
  std::uint8_t* right = left + bulk;

  std::uint8_t h[16], middle[16], nonce[24];
  k.hash(tweak, left, bulk, h);
  add128(middle, right, h);
  Impl::streamNonce(middle, nonce);
  xchacha12Xor(k.streamKey, nonce, left, bulk);
  k.block(false, middle, middle);
  k.hash(tweak, left, bulk, h);
  sub128(right, middle, h);
}

}  // namespace kelvo::chats
