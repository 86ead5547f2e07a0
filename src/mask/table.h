// The token table: the two-way map between real values and their
// placeholders, shared by every masker and persisted in the vault.
//
// Persisted form: a JSON array of {"t": token, "y": type, "v": value}; the
// order is not significant; an empty table is "[]".
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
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
  std::string Token(const Type& type, std::string_view value);
  // The tokens of the spans' values in text, in their order, as Token would
  // make them one by one; OnChange is called once if any entry is new.
  std::vector<std::string> Tokens(std::string_view text, const std::vector<Span>& spans);
  // The entry whose token is exactly token.
  std::optional<Entry> Lookup(std::string_view token) const;
  std::size_t Len() const;
  // Bumped by every new entry and every load.
  std::uint64_t Generation() const;

  // The known values of at least 5 code points (case sensitive,
  // leftmost-longest) found in text; the search holds the table's shared
  // lock, so it sees every value made before it began.
  std::vector<KnownMatch> findKnown(std::string_view text) const;
  // How many values findKnown looks for.
  std::size_t knownSize() const;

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
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  std::optional<std::uint32_t> findKeyLocked(std::uint32_t type, std::string_view value) const;
  std::optional<std::uint32_t> findTokenLocked(std::string_view token) const;
  std::uint32_t internLocked(std::string_view type);
  // The token of (type, value), filing a new entry (and setting made) when
  // there is none.
  std::string makeLocked(const Type& type, std::string_view value, bool& made);
  // Files a new entry; a load adds its known values in bulk (see KnownSet).
  void addLocked(std::uint32_t type, std::string_view token, std::string_view value, bool bulk = false);
  // The same with the token taken apart: name is a types_ index and number
  // the placeholder's number, or name is kStoredToken and storedToken the
  // token's bytes (number its size).
  void addRecordLocked(std::uint32_t type, std::uint32_t name, std::uint32_t number, std::string_view storedToken,
                       std::string_view value, bool bulk);
  void fileTokenLocked(std::uint32_t record);
  std::string tokenOf(const Record& r) const;
  std::string_view valueOf(const Record& r) const;
  bool loadFast(std::string_view json);
  void loadSlow(std::string_view json);

  mutable std::shared_mutex mu_;
  std::unique_ptr<Arena> arena_;  // the bytes of values (and of tokens not made from a name and a number)
  std::vector<Record> records_;   // every entry made or loaded, in that order
  std::unique_ptr<Index> byKey_;  // (type, value) -> record
  // Placeholder tokens by name and number: byNumber_[name][number] is the
  // record, or kNoRecord. Numbers too far beyond the table's size, and
  // tokens that are not placeholders, go to byToken_ instead.
  std::vector<std::vector<std::uint32_t>> byNumber_;
  std::unique_ptr<Index> byToken_;
  std::deque<Type> types_;  // interned type and token names, never moved
  std::unordered_map<Type, std::uint32_t, NameHash, std::equal_to<>> typeIds_;
  std::vector<std::uint64_t> count_;  // the last number issued or loaded, by type
  std::size_t tokens_ = 0;            // distinct tokens
  std::uint64_t gen_ = 0;
  KnownSet known_;
};

}  // namespace kelvo::mask
