// Masking and unmasking of texts: detectors find values, the token table
// turns them into placeholders, and placeholders turn back into values in
// whole texts and in streamed ones.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <deque>
#include <vector>

#include "base/digest.h"
#include "mask/table.h"
#include "mask/types.h"

namespace kelvo::mask {

struct Options {
  // Enabled types; nullopt enables every type.
  std::optional<std::set<Type>> Types;
  // Whether SECRET placeholders are restored by unmasking.
  bool DemaskSecrets = false;
};

// Counts of replaced spans by type.
using Found = std::map<Type, int>;

struct MaskResult {
  std::string masked;
  std::shared_ptr<const Found> found;  // null when nothing was replaced
  bool cached = false;
};

class Masker {
 public:
  // The detectors run in this order, each only when its type is enabled:
  // secret, email, card, SNILS, INN, passport, phone, person.
  Masker(Table& table, Options options);
  // With an explicit detector list (tests).
  Masker(Table& table, Options options, std::vector<std::shared_ptr<const Detector>> detectors);

  MaskResult Mask(const std::string& text);
  // Placeholders restored as plain text.
  std::string Unmask(std::string_view text) const;
  // Placeholders restored in the escaped form used inside a JSON string.
  std::string UnmaskJSON(std::string_view text) const;

  const Options& options() const { return opts_; }
  Table& table() const { return table_; }

  // The resolved, non-overlapping spans of a text (exposed for tests).
  std::vector<Span> spans(std::string_view text) const;
  std::string unmask(std::string_view text, bool json) const;

  static constexpr std::size_t kCacheLimit = 20000;

 private:
  struct CacheEntry {
    std::uint64_t gen = 0;
    std::string masked;
    std::shared_ptr<const Found> found;
  };
  using Digest = base::Sha256;
  struct DigestHash {
    std::size_t operator()(const Digest& d) const;
  };
  void store(const Digest& digest, CacheEntry entry);
  bool enabled(const Type& type) const;

  Table& table_;
  Options opts_;
  std::vector<std::shared_ptr<const Detector>> detectors_;
  std::mutex cacheMu_;
  std::unordered_map<Digest, CacheEntry, DigestHash> cache_;
  std::deque<Digest> order_;
};

// Restores placeholders in text that arrives in pieces, holding back a tail
// that may still grow into a placeholder. One per streamed content block.
class StreamUnmasker {
 public:
  StreamUnmasker(const Masker& m, bool json) : m_(m), json_(json) {}
  std::string Write(std::string_view chunk);
  std::string Flush();
  bool Pending() const { return !buf_.empty(); }

 private:
  const Masker& m_;
  bool json_;
  std::string buf_;
};

// The offset from which the end of s may still grow into a placeholder
// (s.size() when nothing needs to be held back).
std::size_t safeCut(std::string_view s);

}  // namespace kelvo::mask
