// The table's known values, searched in texts: non-overlapping,
// leftmost-longest matches over all of them at once.
//
// Values sit in two sorted arrays: a large one holding the older values and a
// small one taking new values in batches, merged into the large one when it
// has grown past a share of it, so no insertion rebuilds everything.
// Filters tell, at each position of a text, whether a search of an array is
// needed at all: a bitmap of the hashes of the values' first four bytes,
// then, per array, bitmaps of the hashes of their first 8 (or 5) bytes; a
// text costs about the same whatever the number of values, and memory grows
// with the values' count only.
//
// Not safe for concurrent use: the table guards it with its own lock.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <string_view>
#include <vector>

#include "mask/types.h"

namespace kelvo::mask {

// One value: its bytes (owned by the table, never moved or freed while the
// set lives) and its type, as the table numbers its types. 32 bytes.
struct KnownValue {
  const char* data = nullptr;
  std::uint32_t size = 0;
  std::uint32_t type = 0;
  // Set by the set: the first 8 bytes, and the next 8, each as a big-endian
  // number, zero-padded, so that most comparisons and look-ups never read
  // the bytes themselves (values sharing their first 8 bytes are common:
  // four Cyrillic letters, or one name in several cases).
  std::uint64_t head = 0;
  std::uint64_t head2 = 0;
  std::string_view view() const { return {data, size}; }
};

struct KnownMatch {
  std::size_t start = 0;
  std::size_t end = 0;  // half-open byte offsets
  const Type* type = nullptr;
};

class KnownSet {
 public:
  KnownSet();
  ~KnownSet();
  KnownSet(const KnownSet&) = delete;
  KnownSet& operator=(const KnownSet&) = delete;

  // Adds a value of at least 5 bytes. Among values with identical bytes, the
  // one added first wins every match.
  void add(KnownValue v);
  // Adding many values at once, with the same result as add one by one:
  // reserve room for n, addBulk each, then endBulk before any search.
  void reserve(std::size_t n);
  void addBulk(KnownValue v);
  void endBulk();
  std::size_t size() const;
  // Scanning from the left, the match that starts first wins, and among
  // those the longest (then the earliest added value); the search resumes at
  // its end.
  // types: the type names by the values' type numbers.
  std::vector<KnownMatch> findLeftmostLongest(std::string_view text, const std::deque<Type>& types) const;

 private:
  class Level;
  void markStart(const KnownValue& v);
  static void mergeInto(std::vector<KnownValue>& older, const std::vector<KnownValue>& newer);
  void flushTail();
  std::size_t bulkFrom_ = 0;  // where the values of a bulk addition begin in the large array
  void mergeNewer();

  std::unique_ptr<Level> older_;
  std::unique_ptr<Level> newer_;
  // The latest values, in order of addition, searched one by one until
  // there are kTail of them; their filter bits are set in newer_'s.
  static constexpr std::size_t kTail = 32;
  std::vector<KnownValue> tail_;
  // A bit for the first four bytes of every value (see startHash).
  std::array<std::uint64_t, (1u << 18) / 64> starts_{};
};

}  // namespace kelvo::mask
