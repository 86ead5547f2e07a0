// An Aho-Corasick automaton over byte strings: many patterns found in one
// pass. Built once, then read-only and safe to search from many threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::mask::reference {

struct AcMatch {
  std::size_t pattern = 0;  // index into the pattern list given to the builder
  std::size_t start = 0;
  std::size_t end = 0;  // half-open byte offsets
  bool operator==(const AcMatch&) const = default;
};

class AhoCorasick {
 public:
  // caseInsensitive folds ASCII letters only (other bytes compare exactly).
  // Empty patterns are ignored.
  explicit AhoCorasick(const std::vector<std::string>& patterns, bool caseInsensitive = false);
  ~AhoCorasick();
  AhoCorasick(AhoCorasick&&) noexcept;
  AhoCorasick& operator=(AhoCorasick&&) noexcept;

  // Every occurrence of every pattern, overlapping ones included, ordered by
  // end offset (then by pattern length, longer first). fn returns false to
  // stop early.
  void forEachOverlapping(std::string_view text, const std::function<bool(const AcMatch&)>& fn) const;

  // Non-overlapping matches, leftmost-longest: scanning from the left, the
  // match that starts first wins, and among those the longest; the search
  // resumes at its end.
  std::vector<AcMatch> findLeftmostLongest(std::string_view text) const;

  std::size_t patternCount() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvo::mask::reference
