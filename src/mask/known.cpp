#include "mask/known.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace kelvo::mask {

namespace {

// Values are at least 5 bytes long (5 code points); those of 8 bytes or more
// are filtered by their first 8, which sets far fewer bits in real text.
constexpr std::size_t kShortMin = 5;
constexpr std::size_t kLongMin = 8;
constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15ull;
constexpr unsigned kStartBits = 18;

// The first 8 bytes of p[0, n) as a big-endian number, zero-padded: two
// such heads that differ order their texts as the bytes do.
std::uint64_t headOf(const char* p, std::size_t n) {
  std::uint64_t w = 0;
  if (n >= 8) {
    std::memcpy(&w, p, 8);  // one load
  } else {
    std::memcpy(&w, p, n);
  }
  if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
  return w;
}

// The next 8 bytes after the head, as headOf gives them (0 when none).
std::uint64_t head2Of(const char* p, std::size_t n) { return n > 8 ? headOf(p + 8, n - 8) : 0; }

void setHeads(KnownValue& v) {
  v.head = headOf(v.data, v.size);
  v.head2 = head2Of(v.data, v.size);
}

// A head's first 5 bytes, the key of values shorter than 8.
std::uint64_t head5(std::uint64_t head) { return head >> 24; }

// 32 to 64 bits per value keep false hits to about one position in a
// hundred.
unsigned bitsFor(std::size_t count) {
  return std::max(9u, static_cast<unsigned>(std::bit_width(count * 32)));
}

// The bit of a value's (or a text position's) first four bytes in the
// starts map; the text has at least 5 bytes from p on.
std::uint32_t startHash(const char* p) {
  std::uint32_t w;
  std::memcpy(&w, p, sizeof w);
  return static_cast<std::uint32_t>((w * 0x9E3779B1u) >> (32 - kStartBits));
}

bool testBit(const std::uint64_t* map, std::uint64_t b) { return (map[b >> 6] >> (b & 63)) & 1; }
void setBit(std::uint64_t* map, std::uint64_t b) { map[b >> 6] |= 1ull << (b & 63); }

// Whether bytes a, whose heads are head and head2, sort before value b.
bool before(std::uint64_t head, std::uint64_t head2, std::string_view a, const KnownValue& b) {
  if (head != b.head) return head < b.head;
  // Equal heads: the first 8 bytes are equal, or the shorter is a prefix of
  // the other (the rest of its head is padding). The same for the next 8.
  if (a.size() <= 8 || b.size <= 8) return a.size() < b.size;
  if (head2 != b.head2) return head2 < b.head2;
  if (a.size() <= 16 || b.size <= 16) return a.size() < b.size;
  return a.substr(16) < b.view().substr(16);
}

bool byBytes(const KnownValue& a, const KnownValue& b) { return before(a.head, a.head2, a.view(), b); }

bool sameBytes(const KnownValue& a, const KnownValue& b) {
  return a.size == b.size && a.head == b.head && a.head2 == b.head2 &&
         (a.size <= 16 || std::memcmp(a.data + 16, b.data + 16, a.size - 16) == 0);
}

// The length of the common prefix of value v and bytes u with heads head and
// head2.
std::size_t commonPrefix(const KnownValue& v, std::uint64_t head, std::uint64_t head2, std::string_view u) {
  const std::size_t n = std::min<std::size_t>(v.size, u.size());
  std::size_t i = 16;
  if (v.head != head) {
    i = static_cast<std::size_t>(std::countl_zero(v.head ^ head)) / 8;
  } else if (v.head2 != head2) {
    i = 8 + static_cast<std::size_t>(std::countl_zero(v.head2 ^ head2)) / 8;
  } else {
    while (i < n && v.data[i] == u[i]) ++i;
  }
  return std::min(i, n);
}

// The small array is merged into the large one when it holds this many: a
// limit near the square root of the large one's size keeps both the
// insertions into the small one and the merges cheap (about 2,500 values
// at 100,000).
std::size_t newerLimit(std::size_t older) {
  return static_cast<std::size_t>(std::max(512.0, std::sqrt(64.0 * static_cast<double>(older))));
}

}  // namespace

// Values sorted by bytes (ties in order of addition) with the bitmaps of
// their first bytes' hashes. The large array also keeps, for the values of 8
// bytes or more, an open-addressing map from their first 8 bytes to their
// run in the array.
class KnownSet::Level {
 public:
  // Empty filters sized for up to capacity values added one at a time.
  void reset(std::size_t capacity) {
    sorted_.clear();
    runs_.clear();
    longCount_ = shortCount_ = 0;
    maxSize_ = 0;
    bits_ = bitsFor(capacity);
    long_.assign((std::size_t{1} << bits_) / 64, 0);
    short_.assign((std::size_t{1} << bits_) / 64, 0);
  }

  // Takes sorted values whole, with filters and runs sized for them.
  void assign(std::vector<KnownValue> sorted) {
    sorted_ = std::move(sorted);
    longCount_ = shortCount_ = 0;
    maxSize_ = 0;
    for (const KnownValue& v : sorted_) (v.size >= kLongMin ? longCount_ : shortCount_) += 1;
    bits_ = bitsFor(std::max(longCount_, shortCount_));
    long_.assign((std::size_t{1} << bits_) / 64, 0);
    short_.assign(shortCount_ > 0 ? (std::size_t{1} << bits_) / 64 : 0, 0);
    for (const KnownValue& v : sorted_) mark(v);
    buildRuns();
  }

  // Sets the filter bits of a value that is to join the array (the caller
  // puts it in its place later): until then the filters tell that it may
  // begin at its positions.
  void note(const KnownValue& v) {
    (v.size >= kLongMin ? longCount_ : shortCount_) += 1;
    mark(v);
  }

  std::size_t size() const { return sorted_.size(); }
  std::vector<KnownValue>& values() { return sorted_; }

  // Whether a value may begin at a position whose next 8 bytes (when
  // whole8) and next 5 bytes hash to hash8 and hash5: false means none does.
  bool mayStartAt(bool whole8, std::uint64_t hash8, std::uint64_t hash5) const {
    const unsigned shift = 64 - bits_;
    return (whole8 && longCount_ > 0 && testBit(long_.data(), hash8 >> shift)) ||
           (shortCount_ > 0 && testBit(short_.data(), hash5 >> shift));
  }

  // The longest value that text[at:] begins with, or null; among identical
  // values, the earliest added. head is the text's head at `at`.
  const KnownValue* longestAt(std::string_view text, std::size_t at, std::uint64_t head) const {
    const std::string_view u = text.substr(at, std::min<std::size_t>(text.size() - at, maxSize_));
    if (runs_.empty()) return longestIn(u, 0, sorted_.size());
    // A value of 8 bytes or more shares the text's next 8 and lies in their
    // run; it is longer than any shorter value.
    if (u.size() >= kLongMin) {
      const std::uint64_t key = head;
      const std::size_t mask = runs_.size() - 1;
      for (std::size_t slot = (key * kMul) >> (64 - runBits_); runs_[slot].hi != 0; slot = (slot + 1) & mask) {
        if (sorted_[runs_[slot].lo].head != key) continue;
        if (const KnownValue* v = longestIn(u, runs_[slot].lo, runs_[slot].hi)) return v;
        break;
      }
    }
    return shortCount_ == 0 ? nullptr : longestIn(u.substr(0, kLongMin - 1), 0, sorted_.size());
  }

 private:
  struct Run {
    std::uint32_t lo = 0;  // the run's 8 bytes are those of sorted_[lo]
    std::uint32_t hi = 0;  // 0: an empty slot
  };

  void mark(const KnownValue& v) {
    const unsigned shift = 64 - bits_;
    if (v.size >= kLongMin) {
      setBit(long_.data(), (v.head * kMul) >> shift);
    } else {
      setBit(short_.data(), (head5(v.head) * kMul) >> shift);
    }
    maxSize_ = std::max(maxSize_, v.size);
  }

  void buildRuns() {
    std::size_t runs = 0;
    for (std::size_t i = 0; i < sorted_.size(); ++i) {
      runs += sorted_[i].size >= kLongMin &&
              (i == 0 || sorted_[i - 1].size < kLongMin || sorted_[i - 1].head != sorted_[i].head);
    }
    // At most two thirds full.
    runBits_ = std::max(4u, static_cast<unsigned>(std::bit_width(runs + runs / 2)));
    runs_.assign(std::size_t{1} << runBits_, Run{});
    const std::size_t mask = runs_.size() - 1;
    for (std::size_t i = 0; i < sorted_.size();) {
      if (sorted_[i].size < kLongMin) {
        ++i;
        continue;
      }
      const std::uint64_t key = sorted_[i].head;
      std::size_t j = i + 1;
      while (j < sorted_.size() && sorted_[j].size >= kLongMin && sorted_[j].head == key) ++j;
      std::size_t slot = (key * kMul) >> (64 - runBits_);
      while (runs_[slot].hi != 0) slot = (slot + 1) & mask;
      runs_[slot] = Run{static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j)};
      i = j;
    }
  }

  const KnownValue* longestIn(std::string_view u, std::size_t lo, std::size_t hi) const {
    // The longest value of sorted_[lo, hi) that is a prefix of u: the largest
    // value not above u is it, or else every such value is no longer than
    // their common prefix, and the search goes on with u cut to that.
    const auto begin = sorted_.begin() + static_cast<std::ptrdiff_t>(lo);
    const auto end = sorted_.begin() + static_cast<std::ptrdiff_t>(hi);
    while (u.size() >= kShortMin) {
      const std::uint64_t head = headOf(u.data(), u.size()), head2 = head2Of(u.data(), u.size());
      auto it = std::upper_bound(begin, end, u, [head, head2](std::string_view key, const KnownValue& v) {
        return before(head, head2, key, v);
      });
      if (it == begin) return nullptr;
      --it;
      const std::size_t common = commonPrefix(*it, head, head2, u);
      if (common == it->size) {
        while (it != begin && sameBytes(*std::prev(it), *it)) --it;
        return &*it;
      }
      u = u.substr(0, common);
    }
    return nullptr;
  }

  std::vector<KnownValue> sorted_;
  std::vector<Run> runs_;  // empty in the small array
  unsigned runBits_ = 0;
  std::vector<std::uint64_t> long_;   // values of 8 bytes or more: their first 8
  std::vector<std::uint64_t> short_;  // values of 5 to 7 bytes: their first 5
  unsigned bits_ = 9;
  std::size_t longCount_ = 0, shortCount_ = 0;
  std::uint32_t maxSize_ = 0;
};

KnownSet::KnownSet() : older_(std::make_unique<Level>()), newer_(std::make_unique<Level>()) {
  older_->assign({});
  newer_->reset(newerLimit(0));
}

KnownSet::~KnownSet() = default;

std::size_t KnownSet::size() const { return older_->size() + newer_->size() + tail_.size(); }

void KnownSet::add(KnownValue v) {
  setHeads(v);
  newer_->note(v);
  markStart(v);
  tail_.push_back(v);
  if (tail_.size() >= kTail) flushTail();
}

void KnownSet::flushTail() {
  // A batch of new values goes into the small array in one pass, rather
  // than one shift of the array per value.
  std::stable_sort(tail_.begin(), tail_.end(), byBytes);
  mergeInto(newer_->values(), tail_);
  tail_.clear();
  if (newer_->size() >= newerLimit(older_->size())) mergeNewer();
}

void KnownSet::reserve(std::size_t n) {
  if (!tail_.empty()) flushTail();
  if (newer_->size() > 0) mergeNewer();
  std::vector<KnownValue>& older = older_->values();
  bulkFrom_ = older.size();
  older.reserve(older.size() + n);
}

void KnownSet::addBulk(KnownValue v) {
  // Unsorted at the end of the large array until endBulk.
  setHeads(v);
  older_->values().push_back(v);
  markStart(v);
}

void KnownSet::endBulk() {
  std::vector<KnownValue> older = std::move(older_->values());
  const auto from = older.begin() + static_cast<std::ptrdiff_t>(bulkFrom_);
  std::stable_sort(from, older.end(), byBytes);
  std::inplace_merge(older.begin(), from, older.end(), byBytes);
  older_->assign(std::move(older));
  newer_->reset(newerLimit(older_->size()));
}

void KnownSet::markStart(const KnownValue& v) { setBit(starts_.data(), startHash(v.data)); }

void KnownSet::mergeInto(std::vector<KnownValue>& older, const std::vector<KnownValue>& newer) {
  // From the back, in place: the array grows like any vector instead of
  // being copied whole, which keeps the heap from filling with the freed
  // copies. Among equal values the newer goes after the older.
  std::size_t i = older.size(), j = newer.size();
  older.resize(i + j);
  std::size_t out = i + j;
  while (j > 0) {
    if (i > 0 && byBytes(newer[j - 1], older[i - 1])) {
      older[--out] = older[--i];
    } else {
      older[--out] = newer[--j];
    }
  }
}

void KnownSet::mergeNewer() {
  std::vector<KnownValue> older = std::move(older_->values());
  mergeInto(older, newer_->values());
  older_->assign(std::move(older));
  newer_->reset(newerLimit(older_->size()));
}

std::vector<KnownMatch> KnownSet::findLeftmostLongest(std::string_view text, const std::deque<Type>& types) const {
  std::vector<KnownMatch> out;
  if (size() == 0) return out;
  const Level* a = older_->size() > 0 ? older_.get() : nullptr;
  const Level* b = newer_->size() + tail_.size() > 0 ? newer_.get() : nullptr;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::uint64_t* starts = starts_.data();
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i + kShortMin <= n) {
    // Most positions end here: no value begins with their four bytes. The
    // inner loops only read, so their values stay in registers; four
    // independent look-ups share one branch.
    auto startsAt = [&](std::size_t k) { return testBit(starts, startHash(text.data() + k)); };
    while (i + 3 + kShortMin <= n && !(startsAt(i) | startsAt(i + 1) | startsAt(i + 2) | startsAt(i + 3))) i += 4;
    while (i + kShortMin <= n && !startsAt(i)) ++i;
    if (i + kShortMin > n) break;
    const bool whole8 = i + kLongMin <= n;
    const std::uint64_t head = headOf(text.data() + i, n - i);
    const std::uint64_t hash8 = head * kMul, hash5 = head5(head) * kMul;
    const KnownValue* best = a && a->mayStartAt(whole8, hash8, hash5) ? a->longestAt(text, i, head) : nullptr;
    // Newer values come later in the order of addition (the small array,
    // then the tail): a tie goes to the older.
    if (b && b->mayStartAt(whole8, hash8, hash5)) {
      const KnownValue* other = b->longestAt(text, i, head);
      if (other && (!best || other->size > best->size)) best = other;
      const std::uint64_t head2 = head2Of(text.data() + i, n - i);
      for (const KnownValue& v : tail_) {
        if ((best && v.size <= best->size) || v.size > n - i) continue;
        // A value's heads hold its first 16 bytes, or all of a shorter one.
        if (v.size < kLongMin) {
          if (((v.head ^ head) >> (64 - 8 * v.size)) == 0) best = &v;
        } else if (v.head != head) {
          continue;
        } else if (v.size <= 16) {
          if (v.size == kLongMin || ((v.head2 ^ head2) >> (64 - 8 * (v.size - 8))) == 0) best = &v;
        } else if (v.head2 == head2 && std::memcmp(p + i + 16, v.data + 16, v.size - 16) == 0) {
          best = &v;
        }
      }
    }
    if (best) {
      out.push_back(KnownMatch{i, i + best->size, &types[best->type]});
      i += best->size;
    } else {
      ++i;
    }
  }
  return out;
}

}  // namespace kelvo::mask
