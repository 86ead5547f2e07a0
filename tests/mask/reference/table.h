// The token table: the two-way map between real values and their
// placeholders, shared by every masker and persisted in the vault.
//
// Persisted form: a JSON array of {"t": token, "y": type, "v": value}; the
// order is not significant; an empty table is "[]".
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "mask/reference/aho_corasick.h"
#include "mask/reference/types.h"

namespace kelvo::mask::reference {

struct Entry {
  std::string Token;  // {{EMAIL_3}}
  reference::Type Type;  // qualified: g++ rejects a member that reuses its own type's name
  std::string Value;  // byte for byte as it stood in the text
};

// The known-values automaton and its entries: pattern i is values[i].
struct Known {
  std::shared_ptr<const AhoCorasick> automaton;  // null when no value qualifies
  std::shared_ptr<const std::vector<Entry>> values;
};

class Table {
 public:
  Table() = default;
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  // The token of (type, value), made on first sight: numbers count up per
  // type from 1 and are never reused. A new entry calls OnChange after the
  // table's locks are released.
  std::string Token(const Type& type, const std::string& value);
  // The entry whose token is exactly token.
  std::optional<Entry> Lookup(const std::string& token) const;
  std::size_t Len() const;
  // Bumped by every new entry and every load.
  std::uint64_t Generation() const;

  // The automaton over known values of at least 5 code points (case
  // sensitive, leftmost-longest), rebuilt lazily once per generation.
  Known known();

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
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Entry> byKey_;    // type + '\0' + value
  // The keys of byKey_ in the order they first appeared: the pattern order
  // of the known values, so that among identical values of two types the
  // older entry wins, as in the masker under test.
  std::vector<std::string> order_;
  std::unordered_map<std::string, Entry> byToken_;  // token text
  std::map<Type, std::uint64_t> count_;
  std::uint64_t gen_ = 0;

  std::mutex acMu_;
  std::optional<std::uint64_t> acGen_;
  Known ac_;
};

}  // namespace kelvo::mask::reference
