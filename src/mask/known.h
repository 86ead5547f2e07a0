// The table's known values, searched in texts: non-overlapping,
// leftmost-longest matches over all of them at once.
//
// Values sit in sorted arrays; a bitmap of the hashes of their first bytes
// tells, at each position of a text, whether a search of the array is needed
// at all, so a text costs about the same whatever the number of values, and
// memory and build time grow with the values' bytes only. A large array
// holds the older values and a small one those added since; the table merges
// the small one into a new large one when it has grown (see Table::known).
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "mask/types.h"

namespace kelvo::mask {

// One value: its bytes (owned by the table, never moved or freed while a
// KnownValues refers to them) and its type.
struct KnownValue {
  const char* data = nullptr;
  std::uint32_t size = 0;
  const Type* type = nullptr;
  std::string_view view() const { return {data, size}; }
};

struct KnownMatch {
  std::size_t start = 0;
  std::size_t end = 0;  // half-open byte offsets
  const Type* type = nullptr;
};

// An immutable sorted array of values with its bitmap.
class KnownIndex {
 public:
  // values: in the order they were added to the table; earlier values win
  // ties between identical bytes.
  explicit KnownIndex(std::vector<KnownValue> values);
  // The values of older, then those of newer, with older's winning ties.
  static std::shared_ptr<const KnownIndex> merge(const KnownIndex& older, std::vector<KnownValue> newer);

  std::size_t size() const { return sorted_.size(); }
  const std::vector<KnownValue>& sorted() const { return sorted_; }
  // Whether a value may begin at a position whose next 8 bytes (when
  // whole8) and next 5 bytes hash to hash8 and hash5: false means none does.
  bool mayStartAt(bool whole8, std::uint64_t hash8, std::uint64_t hash5) const {
    return (whole8 && test(long_, longBits_, hash8)) || (!short_.empty() && test(short_, shortBits_, hash5));
  }
  // The longest value that text[at:] begins with, or null; among identical
  // values, the earliest added.
  const KnownValue* longestAt(std::string_view text, std::size_t at) const;
  bool hasShort() const { return !short_.empty(); }
  // Whether some value begins with a byte that continues a UTF-8 character.
  bool startsMidCharacter() const { return midCharacter_; }

 private:
  void buildFilters();
  const KnownValue* longestIn(std::string_view u, std::size_t lo, std::size_t hi) const;
  static bool test(const std::vector<std::uint64_t>& map, unsigned bits, std::uint64_t hash) {
    const std::uint64_t b = hash >> (64 - bits);
    return (map[b >> 6] >> (b & 63)) & 1;
  }

  std::vector<KnownValue> sorted_;  // by bytes, ties in order of addition
  // The values of 8 bytes or more that share their first 8 lie side by side
  // in sorted_; this open-addressing map finds their run by those 8 bytes.
  struct Run {
    std::uint32_t lo = 0;  // the run's 8 bytes are those of sorted_[lo]
    std::uint32_t hi = 0;  // 0: an empty slot
  };
  std::vector<Run> runs_;
  unsigned runBits_ = 0;
  std::vector<std::uint64_t> long_;   // values of 8 bytes or more: their first 8
  std::vector<std::uint64_t> short_;  // values of 5 to 7 bytes: their first 5
  unsigned longBits_ = 0, shortBits_ = 0;
  std::uint32_t maxSize_ = 0;
  bool midCharacter_ = false;
};

// What Table::known hands out: a snapshot of all known values, never changed
// afterwards and safe to search from many threads without locks.
class KnownValues {
 public:
  KnownValues() = default;
  KnownValues(std::shared_ptr<const KnownIndex> older, std::shared_ptr<const KnownIndex> newer)
      : older_(std::move(older)), newer_(std::move(newer)) {}

  std::size_t size() const;
  // Scanning from the left, the match that starts first wins, and among
  // those the longest (then the earliest added value); the search resumes at
  // its end.
  std::vector<KnownMatch> findLeftmostLongest(std::string_view text) const;
  bool operator==(const KnownValues&) const = default;

 private:
  std::shared_ptr<const KnownIndex> older_;
  std::shared_ptr<const KnownIndex> newer_;
};

}  // namespace kelvo::mask
