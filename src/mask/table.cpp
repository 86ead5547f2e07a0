#include "mask/table.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <re2/re2.h>

#include "base/error.h"
#include "base/json.h"
#include "base/strings.h"

namespace kelvo::mask {

using base::Error;
using base::Json;

// One entry: its token followed by its value in the arena. Entries are
// never changed or removed, so their bytes never move.
struct Table::Record {
  const char* bytes = nullptr;
  std::uint32_t tokenSize = 0;
  std::uint32_t valueSize = 0;
  std::uint32_t type = 0;  // index into types_
  bool known = false;      // a value of at least 5 code points
};

// Bytes in large chunks that are never moved or freed while the table lives,
// so known-value snapshots can point into them without locks.
class Table::Arena {
 public:
  const char* copy(std::string_view a, std::string_view b) {
    const std::size_t n = a.size() + b.size();
    if (chunks_.empty() || n > cap_ - used_) {
      cap_ = std::max(kChunk, n);
      chunks_.push_back(std::make_unique<char[]>(cap_));
      used_ = 0;
    }
    char* p = chunks_.back().get() + used_;
    if (!a.empty()) std::memcpy(p, a.data(), a.size());
    if (!b.empty()) std::memcpy(p + a.size(), b.data(), b.size());
    used_ += n;
    return p;
  }

 private:
  static constexpr std::size_t kChunk = 64 << 10;
  std::vector<std::unique_ptr<char[]>> chunks_;
  std::size_t used_ = 0;
  std::size_t cap_ = 0;
};

// An open-addressing hash index from a key to a record number, with a part of
// each key's hash kept beside it so that most probes touch no record.
class Table::Index {
 public:
  // The record whose key equals the probed one (eq(record)), if any.
  template <typename Eq>
  std::optional<std::uint32_t> find(std::size_t hash, Eq eq) const {
    if (slots_.empty()) return std::nullopt;
    const std::uint32_t h = fold(hash);
    for (std::size_t i = h & mask(); slots_[i].record != kEmpty; i = (i + 1) & mask()) {
      if (slots_[i].hash == h && eq(slots_[i].record)) return slots_[i].record;
    }
    return std::nullopt;
  }

  // Files record under the key, replacing a record with an equal key.
  template <typename Eq>
  void put(std::size_t hash, std::uint32_t record, Eq eq) {
    if ((size_ + 1) * 4 > slots_.size() * 3) grow();
    const std::uint32_t h = fold(hash);
    std::size_t i = h & mask();
    for (; slots_[i].record != kEmpty; i = (i + 1) & mask()) {
      if (slots_[i].hash == h && eq(slots_[i].record)) {
        slots_[i].record = record;
        return;
      }
    }
    slots_[i] = Slot{record, h};
    ++size_;
  }

  std::size_t size() const { return size_; }

 private:
  static constexpr std::uint32_t kEmpty = UINT32_MAX;
  struct Slot {
    std::uint32_t record = kEmpty;
    std::uint32_t hash = 0;
  };

  static std::uint32_t fold(std::size_t hash) { return static_cast<std::uint32_t>(hash ^ (hash >> 32)); }
  std::size_t mask() const { return slots_.size() - 1; }

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(std::max<std::size_t>(16, old.size() * 2), Slot{});
    for (const Slot& s : old) {
      if (s.record == kEmpty) continue;
      std::size_t i = s.hash & mask();
      while (slots_[i].record != kEmpty) i = (i + 1) & mask();
      slots_[i] = s;
    }
  }

  std::vector<Slot> slots_;
  std::size_t size_ = 0;
};

namespace {

const RE2& placeholderRE() {
  static const RE2 re(R"(\{\{([A-Z]+)_([0-9]+)\}\})", RE2::Quiet);
  return re;
}

std::size_t hashOf(std::string_view s) { return std::hash<std::string_view>{}(s); }

std::size_t keyHash(const Type& type, std::string_view value) {
  return hashOf(value) ^ (hashOf(type) * 0x9E3779B97F4A7C15ull);
}

}  // namespace

Table::Table() : arena_(std::make_unique<Arena>()), byKey_(std::make_unique<Index>()), byToken_(std::make_unique<Index>()) {}

Table::~Table() = default;

std::string_view Table::tokenOf(const Record& r) const { return {r.bytes, r.tokenSize}; }

std::string_view Table::valueOf(const Record& r) const { return {r.bytes + r.tokenSize, r.valueSize}; }

std::optional<std::uint32_t> Table::findKeyLocked(const Type& type, std::string_view value) const {
  return byKey_->find(keyHash(type, value), [&](std::uint32_t i) {
    const Record& r = records_[i];
    return valueOf(r) == value && types_[r.type] == type;
  });
}

std::optional<std::uint32_t> Table::findTokenLocked(std::string_view token) const {
  return byToken_->find(hashOf(token), [&](std::uint32_t i) { return tokenOf(records_[i]) == token; });
}

void Table::addLocked(const Type& type, std::string_view token, std::string_view value) {
  auto [id, fresh] = typeIds_.try_emplace(type, static_cast<std::uint32_t>(types_.size()));
  if (fresh) types_.push_back(type);
  Record r;
  r.bytes = arena_->copy(token, value);
  r.tokenSize = static_cast<std::uint32_t>(token.size());
  r.valueSize = static_cast<std::uint32_t>(value.size());
  r.type = id->second;
  r.known = base::runeCount(value) >= 5;
  const auto n = static_cast<std::uint32_t>(records_.size());
  records_.push_back(r);
  const Record& added = records_.back();
  byToken_->put(hashOf(token), n, [&](std::uint32_t i) { return tokenOf(records_[i]) == tokenOf(added); });
  byKey_->put(keyHash(type, value), n, [&](std::uint32_t i) {
    return valueOf(records_[i]) == valueOf(added) && records_[i].type == added.type;
  });
}

std::string Table::Token(const Type& type, const std::string& value) {
  {
    std::shared_lock lock(mu_);
    if (auto i = findKeyLocked(type, value)) return std::string(tokenOf(records_[*i]));
  }
  std::string token;
  {
    std::unique_lock lock(mu_);
    // Another thread may have made it between the two locks.
    if (auto i = findKeyLocked(type, value)) return std::string(tokenOf(records_[*i]));
    // A loaded entry filed under another type may already hold the next
    // number; skipping it keeps every issued token restorable.
    do {
      token = "{{" + type + "_" + std::to_string(++count_[type]) + "}}";
    } while (findTokenLocked(token));
    addLocked(type, token, value);
    ++gen_;
  }
  // Without locks, so the callback may read the table.
  if (OnChange) OnChange();
  return token;
}

std::optional<Entry> Table::Lookup(std::string_view token) const {
  std::shared_lock lock(mu_);
  auto i = findTokenLocked(token);
  if (!i) return std::nullopt;
  const Record& r = records_[*i];
  return Entry{std::string(tokenOf(r)), types_[r.type], std::string(valueOf(r))};
}

std::size_t Table::Len() const {
  std::shared_lock lock(mu_);
  return byToken_->size();
}

std::uint64_t Table::Generation() const {
  std::shared_lock lock(mu_);
  return gen_;
}

KnownValues Table::known() {
  const std::uint64_t gen = Generation();
  std::lock_guard acLock(acMu_);
  if (acGen_ && *acGen_ == gen) return KnownValues(knownOlder_, knownNewer_);

  std::vector<KnownValue> fresh;
  {
    std::shared_lock lock(mu_);
    for (std::size_t i = knownEnd_; i < records_.size(); ++i) {
      const Record& r = records_[i];
      if (r.known) fresh.push_back(KnownValue{r.bytes + r.tokenSize, r.valueSize, &types_[r.type]});
    }
    knownEnd_ = records_.size();
  }
  if (!fresh.empty()) addKnownLocked(std::move(fresh));
  acGen_ = gen;
  return KnownValues(knownOlder_, knownNewer_);
}

void Table::addKnownLocked(std::vector<KnownValue> fresh) {
  static const KnownIndex kEmpty({});
  const KnownIndex& older = knownOlder_ ? *knownOlder_ : kEmpty;
  const KnownIndex& newer = knownNewer_ ? *knownNewer_ : kEmpty;
  // Every change copies the small index, and every `limit` new values the
  // large one is rebuilt: a limit near the square root of the large one's
  // size keeps both costs small (about 2,500 values at 100,000).
  const auto limit = static_cast<std::size_t>(std::max(512.0, std::sqrt(64.0 * static_cast<double>(older.size()))));
  if (newer.size() + fresh.size() <= limit) {
    knownNewer_ = KnownIndex::merge(newer, std::move(fresh));
    return;
  }
  std::vector<KnownValue> moving = newer.sorted();
  moving.insert(moving.end(), fresh.begin(), fresh.end());
  knownOlder_ = KnownIndex::merge(older, std::move(moving));
  knownNewer_ = nullptr;
}

std::string Table::MarshalJSON() const {
  // Written straight into the text: a tree of 100,000 JSON objects would
  // take several times the table's own memory on every save.
  auto quoted = [](std::string_view s) { return base::encodeJSON(Json(std::string(s))); };
  std::string out = "[";
  std::shared_lock lock(mu_);
  for (std::size_t i = 0; i < records_.size(); ++i) {
    const Record& r = records_[i];
    // A token loaded twice is restored to the later value only.
    if (findTokenLocked(tokenOf(r)) != i) continue;
    if (out.size() > 1) out += ',';
    out += "{\"t\":" + quoted(tokenOf(r)) + ",\"y\":" + quoted(types_[r.type]) + ",\"v\":" + quoted(valueOf(r)) + "}";
  }
  out += ']';
  return out;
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
  for (const auto& e : entries) {
    std::string number;
    if (!RE2::FullMatch(e.Token, placeholderRE(), nullptr, &number)) continue;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), n);
    // A number too large to count past cannot collide with new ones anyway.
    if (ec == std::errc() && n > count_[e.Type]) count_[e.Type] = n;
    addLocked(e.Type, e.Token, e.Value);
  }
  ++gen_;
}

}  // namespace kelvo::mask
