// The token table: the two-way map between real values and their
// placeholders, shared by every masker and persisted in the vault.
//
// Persisted form: a JSON array of {"t": token, "y": type, "v": value}; the
// order is not significant; an empty table is "[]".
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "mask/known.h"
#include "mask/types.h"

namespace kelvo::mask {

struct Entry {
  std::string Token;  // {{EMAIL_3}}
  mask::Type Type;  // qualified: g++ rejects a member that reuses its own type's name
  std::string Value;  // byte for byte as it stood in the text
};

class Table {
 public:
  Table();
  ~Table();
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  // The token of (type, value), made on first sight: numbers count up per
  // type from 1 and are never reused. A new entry calls OnChange after the
  // table's locks are released.
  std::string Token(const Type& type, const std::string& value);
  // The entry whose token is exactly token.
  std::optional<Entry> Lookup(std::string_view token) const;
  std::size_t Len() const;
  // Bumped by every new entry and every load.
  std::uint64_t Generation() const;

  // The known values of at least 5 code points (case sensitive,
  // leftmost-longest), brought up to date with the current generation. New
  // values go into a small index that is copied; when it has grown past a
  // share of the large one, the two are merged, so no insertion rebuilds
  // everything.
  KnownValues known();

  // The persisted form.
  std::string MarshalJSON() const;
  // Merges a persisted table into this one; numbering continues after the
  // highest loaded number of each type; entries whose token is not a
  // placeholder are skipped. Throws base::Error on malformed JSON and then
  // changes nothing. OnChange is not called.
  void UnmarshalJSON(std::string_view json);

  // Set by the owner after construction, before concurrent use.
  std::function<void()> OnChange;

 private:
  struct Record;
  class Arena;
  class Index;

  std::optional<std::uint32_t> findKeyLocked(const Type& type, std::string_view value) const;
  std::optional<std::uint32_t> findTokenLocked(std::string_view token) const;
  void addLocked(const Type& type, std::string_view token, std::string_view value);
  std::string_view tokenOf(const Record& r) const;
  std::string_view valueOf(const Record& r) const;
  void addKnownLocked(std::vector<KnownValue> fresh);

  mutable std::shared_mutex mu_;
  std::unique_ptr<Arena> arena_;       // the bytes of tokens and values
  std::vector<Record> records_;        // every entry made or loaded, in that order
  std::unique_ptr<Index> byKey_;       // (type, value) -> record
  std::unique_ptr<Index> byToken_;     // token -> record
  std::deque<Type> types_;             // interned type names, never moved
  std::unordered_map<Type, std::uint32_t> typeIds_;
  std::map<Type, std::uint64_t> count_;
  std::uint64_t gen_ = 0;

  // The known values of records_[0, knownEnd_): the older ones in a large
  // index, the rest in a small one.
  std::mutex acMu_;
  std::optional<std::uint64_t> acGen_;
  std::shared_ptr<const KnownIndex> knownOlder_;
  std::shared_ptr<const KnownIndex> knownNewer_;
  std::size_t knownEnd_ = 0;
};

}  // namespace kelvo::mask
