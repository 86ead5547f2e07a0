#include "chats/words.h"

#include <libstemmer.h>
#include <utf8proc.h>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <cstring>
#include <algorithm>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "chats/words_internal.h"

namespace kelvo::chats {

namespace {

constexpr std::size_t MaxWordBytes = 64;
constexpr char32_t Invalid = 0xFFFFFFFF;

// Decodes one UTF-8 character at text[i] (non-ASCII lead byte) and sets
// len; a malformed sequence yields Invalid with len 1, so each bad byte is
// a separator of its own.
char32_t decodeMultibyte(std::string_view text, std::size_t i, std::size_t& len) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = byte(i);
  std::size_t n;
  char32_t c;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, c = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, c = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    len = 1;
    return Invalid;
  }
  if (i + n > text.size()) {
    len = 1;
    return Invalid;
  }
  for (std::size_t k = 1; k < n; ++k) {
    const unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) {
      len = 1;
      return Invalid;
    }
    c = (c << 6) | (b & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    len = 1;
    return Invalid;
  }
  len = n;
  return c;
}

// The next character of text at i: its code point (Invalid for a bad byte)
// and its length in bytes.
char32_t decode(std::string_view text, std::size_t i, std::size_t& len) {
  const auto b = static_cast<unsigned char>(text[i]);
  if (b < 0x80) {
    len = 1;
    return b;
  }
  return decodeMultibyte(text, i, len);
}

constexpr bool isAsciiWordByte(unsigned char b) {
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9');
}

void appendUtf8(std::string& out, char32_t c) {
  utf8proc_uint8_t buf[4];
  const auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

// --- stemming ---------------------------------------------------------------

struct StemmerDeleter {
  void operator()(sb_stemmer* s) const { sb_stemmer_delete(s); }
};
using StemmerPtr = std::unique_ptr<sb_stemmer, StemmerDeleter>;

enum class Language { Russian, English };

// libstemmer keeps per-word state in the stemmer, so each thread has its own.
sb_stemmer& threadStemmer(Language lang) {
  thread_local StemmerPtr russian;
  thread_local StemmerPtr english;
  StemmerPtr& slot = lang == Language::Russian ? russian : english;
  if (!slot) {
    slot.reset(sb_stemmer_new(lang == Language::Russian ? "russian" : "english", "UTF_8"));
    if (!slot) throw base::Error("cannot create the Snowball stemmer");
  }
  return *slot;
}

std::string snowball(Language lang, const std::string& w) {
  sb_stemmer& s = threadStemmer(lang);
  const sb_symbol* out =
      sb_stemmer_stem(&s, reinterpret_cast<const sb_symbol*>(w.data()), static_cast<int>(w.size()));
  if (out == nullptr) throw std::bad_alloc();
  const int n = sb_stemmer_length(&s);
  if (n <= 0) return w;
  return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

std::string computeStem(const std::string& w) {
  std::size_t cyrillic = 0, latin = 0, other = 0;
  for (std::size_t i = 0; i < w.size();) {
    std::size_t len;
    const char32_t c = decode(w, i, len);
    if (c >= 0x0400 && c <= 0x04FF) {
      ++cyrillic;
    } else if (c >= 'a' && c <= 'z') {
      ++latin;
    } else {
      ++other;
    }
    i += len;
  }
  if (other == 0 && latin == 0 && cyrillic >= 3) return snowball(Language::Russian, w);
  if (other == 0 && cyrillic == 0 && w.size() >= 3) return snowball(Language::English, w);
  return w;
}

// A process-wide cache sharded so that concurrent readers rarely meet.
class StemCache {
 public:
  bool find(const std::string& w, std::string& stem) {
    Shard& s = shardOf(w);
    std::shared_lock lock(s.mu);
    const auto it = s.map.find(w);
    if (it == s.map.end()) return false;
    stem = it->second;
    return true;
  }

  void store(const std::string& w, const std::string& stem) {
    // Bounded memory: after enough computations start over rather than evict.
    if (computations_.fetch_add(1, std::memory_order_relaxed) + 1 > detail::StemCacheLimit) {
      // Of threads passing the limit together, only the one that still sees
      // it exceeded clears.
      if (computations_.exchange(0, std::memory_order_relaxed) > detail::StemCacheLimit) clear();
    }
    Shard& s = shardOf(w);
    std::unique_lock lock(s.mu);
    s.map.insert_or_assign(w, stem);
  }

  std::uint64_t computations() const { return computations_.load(std::memory_order_relaxed); }
  // Changes whenever the cache is cleared.
  std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

  void reset() {
    computations_.store(0, std::memory_order_relaxed);
    clear();
  }

 private:
  static constexpr std::size_t ShardCount = 64;

  struct Shard {
    std::shared_mutex mu;
    std::unordered_map<std::string, std::string> map;
  };

  Shard& shardOf(const std::string& w) { return shards_[std::hash<std::string>{}(w) % ShardCount]; }

  void clear() {
    generation_.fetch_add(1, std::memory_order_acq_rel);
    for (Shard& s : shards_) {
      std::unique_lock lock(s.mu);
      s.map.clear();
    }
  }

  std::array<Shard, ShardCount> shards_;
  std::atomic<std::uint64_t> computations_{0};
  std::atomic<std::uint64_t> generation_{0};
};

StemCache& cache() {
  static StemCache* c = new StemCache();  // never destroyed: threads may stem during exit
  return *c;
}

}  // namespace

bool isWordRune(char32_t c) {
  if (c > 0x10FFFF) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

namespace {

// Which ASCII bytes are word characters.
constexpr std::array<bool, 128> AsciiWord = [] {
  std::array<bool, 128> t{};
  for (int b = 0; b < 128; ++b) t[b] = isAsciiWordByte(static_cast<unsigned char>(b));
  return t;
}();

// Whether the character at text[i] is a word character; len is set to its
// length in bytes either way.
inline bool wordCharAt(std::string_view text, std::size_t i, std::size_t& len) {
  const auto b = static_cast<unsigned char>(text[i]);
  if (b < 0x80) {
    len = 1;
    return AsciiWord[b];
  }
  const char32_t c = decodeMultibyte(text, i, len);
  return c != Invalid && isWordRune(c);
}

}  // namespace

void Words(std::string_view text,
           const std::function<bool(std::string_view word, std::size_t start, std::size_t end)>& visit) {
  const std::size_t n = text.size();
  std::size_t i = 0;
  std::size_t len = 1;
  while (i < n) {
    if (!wordCharAt(text, i, len)) {
      i += len;
      continue;
    }
    const std::size_t start = i;
    i += len;
    bool more = false;  // a separator of len bytes stands at i
    while (i < n) {
      if (!wordCharAt(text, i, len)) {
        more = true;
        break;
      }
      i += len;
    }
    // Runs over the limit are dropped, never cut into words.
    if (i - start <= MaxWordBytes && !visit(text.substr(start, i - start), start, i)) return;
    if (more) i += len;
  }
}

std::string normalize(std::string_view word) {
  std::string out;
  out.reserve(word.size());
  for (std::size_t i = 0; i < word.size();) {
    const auto b = static_cast<unsigned char>(word[i]);
    if (b < 0x80) {
      out.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b + ('a' - 'A')) : static_cast<char>(b));
      ++i;
      continue;
    }
    std::size_t len;
    char32_t c = decodeMultibyte(word, i, len);
    if (c == Invalid) {
      out.push_back(word[i]);  // kept as is: nothing to lower-case
    } else {
      c = static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
      if (c == U'ё') c = U'е';
      appendUtf8(out, c);
    }
    i += len;
  }
  return out;
}

namespace {

// A fast hash of a word of at most a few dozen bytes, seeded per process so
// that no text can be written to collide in every run.
std::uint64_t hashWord(std::string_view s) {
  static const std::uint64_t seed = [] {
    std::random_device rd;
    return (std::uint64_t(rd()) << 32 | rd()) | 1;
  }();
  constexpr std::uint64_t M = 0xff51afd7ed558ccdull;
  std::uint64_t h = seed ^ (s.size() * 0x9E3779B97F4A7C15ull);
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t v;
    std::memcpy(&v, s.data() + i, 8);
    h = (h ^ v) * M;
    h ^= h >> 32;
  }
  if (i < s.size()) {
    std::uint64_t v = 0;
    std::memcpy(&v, s.data() + i, s.size() - i);
    h = (h ^ v) * M;
    h ^= h >> 32;
  }
  h *= 0xc4ceb9fe1a85ec53ull;
  return h ^ (h >> 29);
}

// Each thread keeps the stems it has seen by the word as written, in front of
// the shared cache: frequent words then cost neither normalising nor a lock
// nor a string of their own. The entries are an open-addressing table over
// one byte arena (the word, then its stem), grown on demand up to MaxSlots
// and then started over; the whole memo is dropped whenever the shared cache
// has been cleared since it was filled, so it never answers for a stem the
// shared cache would compute again.
class FrontCache {
 public:
  static constexpr std::size_t MaxWord = MaxWordBytes;
  static constexpr std::size_t MaxStem = 255;

  // Drops everything when the shared cache's generation has moved on.
  void sync(std::uint64_t generation) {
    if (generation == generation_) return;
    clear();
    generation_ = generation;
  }

  bool find(std::string_view word, std::uint64_t h, std::string_view& stem) const {
    if (slots_.empty()) return false;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      const Entry& e = slots_[i];
      if (e.wordLen == 0) return false;
      if (e.hash == h && e.wordLen == word.size() && std::memcmp(arena_.data() + e.at, word.data(), word.size()) == 0) {
        stem = std::string_view(arena_.data() + e.at + e.wordLen, e.stemLen);
        return true;
      }
    }
  }

  // Stores word -> stem (1..MaxWord and at most MaxStem bytes) and returns
  // the stored stem, valid until the next call.
  std::string_view put(std::string_view word, std::uint64_t h, std::string_view stem) {
    if ((used_ + 1) * 2 > slots_.size() || arena_.size() > MaxArena) {
      if (slots_.size() < MaxSlots && arena_.size() <= MaxArena) {
        grow();
      } else {
        clear();
        if (slots_.empty()) grow();
      }
    }
    const auto at = static_cast<std::uint32_t>(arena_.size());
    arena_.append(word).append(stem);
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = h & mask;
    while (slots_[i].wordLen != 0) i = (i + 1) & mask;
    slots_[i] = Entry{h, at, static_cast<std::uint8_t>(word.size()), static_cast<std::uint8_t>(stem.size())};
    ++used_;
    return {arena_.data() + at + word.size(), stem.size()};
  }

 private:
  static constexpr std::size_t MinSlots = 1024;
  static constexpr std::size_t MaxSlots = std::size_t{1} << 18;
  static constexpr std::size_t MaxArena = std::size_t{4} << 20;

  struct Entry {
    std::uint64_t hash = 0;
    std::uint32_t at = 0;
    std::uint8_t wordLen = 0;  // 0: a free slot
    std::uint8_t stemLen = 0;
  };

  void grow() {
    std::vector<Entry> old = std::move(slots_);
    slots_.assign(old.empty() ? MinSlots : old.size() * 2, Entry{});
    const std::size_t mask = slots_.size() - 1;
    for (const Entry& e : old) {
      if (e.wordLen == 0) continue;
      std::size_t i = e.hash & mask;
      while (slots_[i].wordLen != 0) i = (i + 1) & mask;
      slots_[i] = e;
    }
  }

  void clear() {
    std::fill(slots_.begin(), slots_.end(), Entry{});
    arena_.clear();
    used_ = 0;
  }

 public:
  // Gives the memory back; the memo starts small again on the next word.
  void release() {
    std::vector<Entry>().swap(slots_);
    std::string().swap(arena_);
    used_ = 0;
  }

 private:

  std::uint64_t generation_ = ~std::uint64_t{0};
  std::vector<Entry> slots_;
  std::string arena_;
  std::size_t used_ = 0;
};

// The stem of an ASCII word that no stemmer touches (a digit in it, or
// shorter than three letters): the word in lower case, written to out.
// Numbers and identifiers are common in tool output and gain nothing from
// the caches.
bool plainStem(std::string_view word, std::string& out) {
  bool digit = false;
  for (char ch : word) {
    const auto b = static_cast<unsigned char>(ch);
    if (b >= 0x80) return false;
    digit = digit || (b >= '0' && b <= '9');
  }
  if (!digit && word.size() >= 3) return false;
  out.assign(word);
  for (auto& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + ('a' - 'A'));
  }
  return true;
}

// Up to a few megabytes on a thread that stems a whole import.
FrontCache& frontCache() {
  thread_local FrontCache front;
  return front;
}

std::string sharedStem(std::string_view word) {
  const std::string w = normalize(word);
  std::string stem;
  if (!cache().find(w, stem)) {
    stem = computeStem(w);
    cache().store(w, stem);
  }
  return stem;
}

}  // namespace

std::string_view detail::stemView(std::string_view word) {
  thread_local std::string scratch;
  if (plainStem(word, scratch)) return scratch;
  if (word.empty() || word.size() > FrontCache::MaxWord) {
    scratch = sharedStem(word);
    return scratch;
  }
  FrontCache& front = frontCache();
  front.sync(cache().generation());
  const std::uint64_t h = hashWord(word);
  std::string_view stem;
  if (front.find(word, h, stem)) return stem;
  std::string computed = sharedStem(word);
  if (computed.size() > FrontCache::MaxStem) {
    scratch = std::move(computed);
    return scratch;
  }
  return front.put(word, h, computed);
}

void detail::releaseThreadStems() { frontCache().release(); }

void detail::clearStemCaches() {
  cache().reset();
  releaseThreadStems();
}

std::string Stem(std::string_view word) { return std::string(detail::stemView(word)); }

bool isStopWord(std::string_view word) { return detail::isStopWordNormalized(normalize(word)); }

namespace detail {
std::uint64_t stemComputations() { return cache().computations(); }
std::string stemUncached(std::string_view word) { return computeStem(normalize(word)); }
}  // namespace detail

}  // namespace kelvo::chats
