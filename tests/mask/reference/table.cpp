/*
 * Issues one placeholder per type and value and finds the entry again from either side. Entries
 * are copied into one map by key and one by token, while a list of keys keeps first-seen order;
 * all three change under one exclusive lock, which readers share. Each new entry or load raises
 * the generation, which tells the cached automaton when to rebuild. Saving writes out the token
 * map, and loading merges such JSON back in.
 */
#include "mask/reference/table.h"

#include <charconv>
#include <re2/re2.h>

#include "base/error.h"
#include "base/strings.h"
#include "base/json.h"

namespace kelvo::mask::reference {

using base::Error;
using base::Json;

namespace {

const RE2& placeholderRE() {
  static const RE2 re(R"(\{\{([A-Z]+)_([0-9]+)\}\})", RE2::Quiet);
  return re;
}

std::string keyOf(const Type& type, const std::string& value) {
  std::string key;
  key.reserve(type.size() + 1 + value.size());
  key += type;
  // The zero byte keeps the parts apart: without it type "A" with value "BC" and type "AB" with
  // value "C" would share a key.
  key += '\0';
  key += value;
  return key;
}

}  // namespace

std::string Table::Token(const Type& type, const std::string& value) {
  const std::string key = keyOf(type, value);
  {
    std::shared_lock lock(mu_);
    if (auto it = byKey_.find(key); it != byKey_.end()) return it->second.Token;
  }
  std::string token;
  {
    std::unique_lock lock(mu_);
    // Another thread may have made it between the two locks.
    if (auto it = byKey_.find(key); it != byKey_.end()) return it->second.Token;
    // A loaded entry filed under another type may already hold the next
    // number; skipping it keeps every issued token restorable.
    do {
      // A type not seen before starts from 0, so its first number is 1. If {{PHONE_1}} was loaded
      // under EMAIL, the first PHONE value finds 1 taken and gets {{PHONE_2}}.
      token = "{{" + type + "_" + std::to_string(++count_[type]) + "}}";
    } while (byToken_.count(token) != 0);
    Entry e{token, type, value};
    byToken_.emplace(token, e);
    byKey_.emplace(key, std::move(e));
    order_.push_back(key);
    ++gen_;
  }
  // Without locks, so the callback may read the table.
  if (OnChange) OnChange();
  return token;
}

std::optional<Entry> Table::Lookup(const std::string& token) const {
  std::shared_lock lock(mu_);
  if (auto it = byToken_.find(token); it != byToken_.end()) return it->second;
  return std::nullopt;
}

// Counts tokens, not values: two loaded tokens for one value count as 2.
std::size_t Table::Len() const {
  std::shared_lock lock(mu_);
  return byToken_.size();
}

std::uint64_t Table::Generation() const {
  std::shared_lock lock(mu_);
  return gen_;
}

Known Table::known() {
  // Read before the entries are collected: an entry added in between leaves the cache stamped with
  // the older number, so the next call rebuilds it.
  const std::uint64_t gen = Generation();
  std::lock_guard acLock(acMu_);
  if (acGen_ && *acGen_ == gen) return ac_;

  auto values = std::make_shared<std::vector<Entry>>();
  {
    // Taken while acMu_ is held; code holding mu_ must therefore not wait for acMu_, or the two
    // could deadlock.
    std::shared_lock lock(mu_);
    for (const auto& key : order_) {
      const Entry& e = byKey_.at(key);
      if (base::runeCount(e.Value) >= 5) values->push_back(e);
    }
  }
  Known k;
  if (!values->empty()) {
    std::vector<std::string> patterns;
    patterns.reserve(values->size());
    for (const auto& e : *values) patterns.push_back(e.Value);
    k.automaton = std::make_shared<const AhoCorasick>(patterns);
  }
  k.values = std::move(values);
  ac_ = k;
  acGen_ = gen;
  return k;
}

std::string Table::MarshalJSON() const {
  base::OJson arr = base::OJson::array();
  {
    std::shared_lock lock(mu_);
    // Walks the token map because byKey_ keeps just the latest token of a value loaded twice.
    for (const auto& [token, e] : byToken_) {
      base::OJson o = base::OJson::object();
      o["t"] = e.Token;
      o["y"] = e.Type;
      o["v"] = e.Value;
      arr.push_back(std::move(o));
    }
  }
  return base::encodeJSON(arr);
}

void Table::UnmarshalJSON(std::string_view json) {
  // Everything is decoded before the table is touched, so bad input changes
  // nothing.
  const Json doc = base::parseJSON(json);
  std::vector<Entry> entries;
  if (!doc.is_null()) {
    if (!doc.is_array()) throw Error("json: cannot unmarshal " + base::jsonTypeName(doc) + " into the masking table");
    for (const auto& item : doc) {
      Entry e;
      // A null item becomes an empty entry, which the placeholder check below drops.
      if (!item.is_null()) {
        if (!item.is_object()) {
          throw Error("json: cannot unmarshal " + base::jsonTypeName(item) + " into a masking table entry");
        }
        base::decodeMember(item, "t", e.Token);
        base::decodeMember(item, "y", e.Type);
        base::decodeMember(item, "v", e.Value);
      }
      entries.push_back(std::move(e));
    }
  }

  std::unique_lock lock(mu_);
  for (auto& e : entries) {
    std::string number;
    if (!RE2::FullMatch(e.Token, placeholderRE(), nullptr, &number)) continue;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), n);
    // A number too large to count past cannot collide with new ones anyway.
    if (ec == std::errc() && n > count_[e.Type]) count_[e.Type] = n;
    byToken_.insert_or_assign(e.Token, e);
    std::string key = keyOf(e.Type, e.Value);
    // A key already present keeps its place in the order, though its entry is replaced.
    if (byKey_.count(key) == 0) order_.push_back(key);
    byKey_.insert_or_assign(std::move(key), std::move(e));
  }
  ++gen_;
}

}  // namespace kelvo::mask::reference
