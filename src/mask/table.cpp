#include "mask/table.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json.h"
#include "base/strings.h"

namespace kelvo::mask {

using base::Error;
using base::Json;

namespace {

constexpr std::uint32_t kNoRecord = UINT32_MAX;
// Set in Record::name when the token's own bytes are stored.
constexpr std::uint32_t kStoredToken = 1u << 31;

std::size_t hashOf(std::string_view s) { return std::hash<std::string_view>{}(s); }

std::size_t keyHash(std::uint32_t type, std::string_view value) {
  return hashOf(value) ^ ((type + 1) * 0x9E3779B97F4A7C15ull);
}

// A placeholder "{{NAME_NUMBER}}" taken apart: NAME is A-Z, NUMBER is 0-9.
struct Placeholder {
  std::string_view name;
  std::string_view digits;
  // Whether the token is exactly "{{" + name + "_" + std::to_string(number)
  // + "}}" with a 32-bit number, so it need not be stored.
  bool canonical = false;
  std::uint32_t number = 0;
};

std::optional<Placeholder> parsePlaceholder(std::string_view t) {
  if (t.size() < 7 || !t.starts_with("{{") || !t.ends_with("}}")) return std::nullopt;
  const std::string_view body = t.substr(2, t.size() - 4);
  const std::size_t us = body.find('_');
  if (us == 0 || us == std::string_view::npos || us + 1 == body.size()) return std::nullopt;
  Placeholder p{body.substr(0, us), body.substr(us + 1)};
  for (char c : p.name) {
    if (c < 'A' || c > 'Z') return std::nullopt;
  }
  for (char c : p.digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(p.digits.data(), p.digits.data() + p.digits.size(), n);
  p.canonical = ec == std::errc() && n <= UINT32_MAX && (p.digits.size() == 1 || p.digits[0] != '0');
  p.number = p.canonical ? static_cast<std::uint32_t>(n) : 0;
  return p;
}

}  // namespace

// One entry: its value's bytes in the arena and its token, made from a name
// and a number when it is an ordinary placeholder, else stored in the arena
// right before the value. Entries are never changed or removed, so their
// bytes never move.
struct Table::Record {
  const char* value = nullptr;
  std::uint32_t valueSize = 0;
  std::uint32_t number = 0;  // the token's number, or the stored token's size
  std::uint32_t type = 0;    // types_ index
  std::uint32_t name = 0;    // types_ index of the token's name, or kStoredToken
};

// Bytes in large chunks that are never moved or freed while the table lives,
// so the known values can point into them.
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
    for (std::size_t i = h & mask(); slots_[i].record != kNoRecord; i = (i + 1) & mask()) {
      if (slots_[i].hash == h && eq(slots_[i].record)) return slots_[i].record;
    }
    return std::nullopt;
  }

  // Files record under the key, replacing a record with an equal key;
  // whether the key is new.
  template <typename Eq>
  bool put(std::size_t hash, std::uint32_t record, Eq eq) {
    if (full(size_ + 1)) grow();
    const std::uint32_t h = fold(hash);
    std::size_t i = h & mask();
    for (; slots_[i].record != kNoRecord; i = (i + 1) & mask()) {
      if (slots_[i].hash == h && eq(slots_[i].record)) {
        slots_[i].record = record;
        return false;
      }
    }
    slots_[i] = Slot{record, h};
    ++size_;
    return true;
  }

  std::size_t size() const { return size_; }

  // Room for n keys, made at once rather than step by step.
  void reserve(std::size_t n) {
    std::size_t size = std::max<std::size_t>(16, slots_.size());
    while (n * 8 > size * 7) size *= 2;
    if (size != slots_.size()) rehash(size);
  }

 private:
  struct Slot {
    std::uint32_t record = kNoRecord;
    std::uint32_t hash = 0;
  };

  // At most seven eighths full: the kept hash bits make long probes cheap.
  bool full(std::size_t n) const { return n * 8 > slots_.size() * 7; }
  static std::uint32_t fold(std::size_t hash) { return static_cast<std::uint32_t>(hash ^ (hash >> 32)); }
  std::size_t mask() const { return slots_.size() - 1; }

  void grow() { rehash(std::max<std::size_t>(16, slots_.size() * 2)); }

  void rehash(std::size_t size) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(size, Slot{});
    for (const Slot& s : old) {
      if (s.record == kNoRecord) continue;
      std::size_t i = s.hash & mask();
      while (slots_[i].record != kNoRecord) i = (i + 1) & mask();
      slots_[i] = s;
    }
  }

  std::vector<Slot> slots_;
  std::size_t size_ = 0;
};

Table::Table() : arena_(std::make_unique<Arena>()), byKey_(std::make_unique<Index>()), byToken_(std::make_unique<Index>()) {}

Table::~Table() = default;

std::string Table::tokenOf(const Record& r) const {
  if (r.name == kStoredToken) return std::string(r.value - r.number, r.number);
  const Type& name = types_[r.name];
  std::string t;
  t.reserve(name.size() + 15);
  t += "{{";
  t += name;
  t += '_';
  char digits[16];
  t.append(digits, std::to_chars(digits, digits + sizeof digits, r.number).ptr);
  t += "}}";
  return t;
}

std::string_view Table::valueOf(const Record& r) const { return {r.value, r.valueSize}; }

std::uint32_t Table::internLocked(std::string_view type) {
  if (auto it = typeIds_.find(type); it != typeIds_.end()) return it->second;
  const auto id = static_cast<std::uint32_t>(types_.size());
  types_.emplace_back(type);
  typeIds_.emplace(types_.back(), id);
  count_.push_back(0);
  byNumber_.emplace_back();
  return id;
}

std::optional<std::uint32_t> Table::findKeyLocked(std::uint32_t type, std::string_view value) const {
  return byKey_->find(keyHash(type, value), [&](std::uint32_t i) {
    const Record& r = records_[i];
    return r.type == type && valueOf(r) == value;
  });
}

std::optional<std::uint32_t> Table::findTokenLocked(std::string_view token) const {
  // An ordinary placeholder filed by its number shadows any older record of
  // the same token filed by its bytes (see fileTokenLocked).
  if (auto p = parsePlaceholder(token); p && p->canonical) {
    if (auto name = typeIds_.find(p->name); name != typeIds_.end()) {
      const std::vector<std::uint32_t>& numbers = byNumber_[name->second];
      if (p->number < numbers.size() && numbers[p->number] != kNoRecord) return numbers[p->number];
    }
  }
  return byToken_->find(hashOf(token), [&](std::uint32_t i) { return tokenOf(records_[i]) == token; });
}

void Table::fileTokenLocked(std::uint32_t record) {
  const Record& r = records_[record];
  // Numbers are filed in a plain array, unless one lies so far beyond the
  // table's size that the array would be mostly empty. The bound only
  // grows, so a token once filed by number is always filed by number.
  const std::size_t bound = std::max<std::size_t>(1024, 2 * records_.size());
  if (r.name != kStoredToken && r.number < bound) {
    std::vector<std::uint32_t>& numbers = byNumber_[r.name];
    if (numbers.size() <= r.number) numbers.resize(r.number + 1, kNoRecord);
    if (numbers[r.number] == kNoRecord) ++tokens_;
    numbers[r.number] = record;
    return;
  }
  const std::string token = tokenOf(r);
  if (byToken_->put(hashOf(token), record, [&](std::uint32_t i) { return tokenOf(records_[i]) == token; })) {
    ++tokens_;
  }
}

void Table::addLocked(std::uint32_t type, std::string_view token, std::string_view value, bool bulk) {
  if (auto p = parsePlaceholder(token); p && p->canonical) {
    addRecordLocked(type, internLocked(p->name), p->number, {}, value, bulk);
  } else {
    addRecordLocked(type, kStoredToken, static_cast<std::uint32_t>(token.size()), token, value, bulk);
  }
}

void Table::addRecordLocked(std::uint32_t type, std::uint32_t name, std::uint32_t number, std::string_view storedToken,
                            std::string_view value, bool bulk) {
  Record r;
  r.type = type;
  r.valueSize = static_cast<std::uint32_t>(value.size());
  r.name = name;
  r.number = number;
  r.value = arena_->copy(storedToken, value) + storedToken.size();
  const auto n = static_cast<std::uint32_t>(records_.size());
  records_.push_back(r);
  fileTokenLocked(n);
  byKey_->put(keyHash(type, value), n, [&](std::uint32_t i) {
    return records_[i].type == type && valueOf(records_[i]) == value;
  });
  if (!base::atLeastRunes(value, 5)) return;
  const KnownValue v{r.value, r.valueSize, type};
  if (bulk) {
    known_.addBulk(v);
  } else {
    known_.add(v);
  }
}

std::string Table::makeLocked(const Type& type, std::string_view value, bool& made) {
  const std::uint32_t id = internLocked(type);
  // Another thread (or an earlier value of the same batch) may have made it
  // since the shared look-up.
  if (auto i = findKeyLocked(id, value)) return tokenOf(records_[*i]);
  // A loaded entry filed under another type may already hold the next
  // number; skipping it keeps every issued token restorable. A type named in
  // capitals makes ordinary placeholders, filed under the type's own name and
  // the number, so its tokens need not be parsed back.
  const bool plain = !type.empty() && std::all_of(type.begin(), type.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
  std::string token;
  for (;;) {
    const std::uint64_t number = ++count_[id];
    token = "{{" + type + "_" + std::to_string(number) + "}}";
    if (!plain || number > UINT32_MAX) {
      if (findTokenLocked(token)) continue;
      addLocked(id, token, value);
      break;
    }
    const std::vector<std::uint32_t>& numbers = byNumber_[id];
    if (number < numbers.size() && numbers[number] != kNoRecord) continue;
    if (byToken_->size() != 0 && findTokenLocked(token)) continue;
    addRecordLocked(id, id, static_cast<std::uint32_t>(number), {}, value, false);
    break;
  }
  ++gen_;
  made = true;
  return token;
}

std::string Table::Token(const Type& type, std::string_view value) {
  {
    std::shared_lock lock(mu_);
    if (auto id = typeIds_.find(type); id != typeIds_.end()) {
      if (auto i = findKeyLocked(id->second, value)) return tokenOf(records_[*i]);
    }
  }
  std::string token;
  bool made = false;
  {
    std::unique_lock lock(mu_);
    token = makeLocked(type, value, made);
  }
  // Without locks, so the callback may read the table.
  if (made && OnChange) OnChange();
  return token;
}

std::vector<std::string> Table::Tokens(std::string_view text, const std::vector<Span>& spans) {
  std::vector<std::string> out(spans.size());
  std::vector<std::size_t> missing;
  auto valueOf = [&](const Span& s) { return text.substr(s.Start, s.End - s.Start); };
  {
    std::shared_lock lock(mu_);
    for (std::size_t i = 0; i < spans.size(); ++i) {
      if (auto id = typeIds_.find(spans[i].Type); id != typeIds_.end()) {
        if (auto r = findKeyLocked(id->second, valueOf(spans[i]))) {
          out[i] = tokenOf(records_[*r]);
          continue;
        }
      }
      missing.push_back(i);
    }
  }
  if (missing.empty()) return out;
  bool made = false;
  {
    std::unique_lock lock(mu_);
    for (std::size_t i : missing) out[i] = makeLocked(spans[i].Type, valueOf(spans[i]), made);
  }
  if (made && OnChange) OnChange();
  return out;
}

std::optional<Entry> Table::Lookup(std::string_view token) const {
  std::shared_lock lock(mu_);
  auto i = findTokenLocked(token);
  if (!i) return std::nullopt;
  const Record& r = records_[*i];
  return Entry{tokenOf(r), types_[r.type], std::string(valueOf(r))};
}

std::size_t Table::Len() const {
  std::shared_lock lock(mu_);
  return tokens_;
}

std::uint64_t Table::Generation() const {
  std::shared_lock lock(mu_);
  return gen_;
}

std::vector<KnownMatch> Table::findKnown(std::string_view text) const {
  std::shared_lock lock(mu_);
  std::vector<KnownMatch> found = known_.findLeftmostLongest(text, types_);
  // The value index keeps one entry per value, the first one made. A value
  // stored as a secret after it was seen as something else (a card number,
  // say) is still a secret: every masker masks secrets, whatever types it
  // leaves out, and a secret comes back only where secrets may.
  const auto secret = found.empty() ? typeIds_.end() : typeIds_.find(kSecret);
  if (secret == typeIds_.end()) return found;
  const Type& secretType = types_[secret->second];
  for (KnownMatch& m : found) {
    if (m.type == &secretType) continue;
    if (findKeyLocked(secret->second, text.substr(m.start, m.end - m.start))) m.type = &secretType;
  }
  return found;
}

std::size_t Table::knownSize() const {
  std::shared_lock lock(mu_);
  return known_.size();
}

std::string Table::MarshalJSON() const {
  // Written straight into the text: a tree of 100,000 JSON objects would
  // take several times the table's own memory on every save.
  std::string out = "[";
  std::shared_lock lock(mu_);
  for (std::size_t i = 0; i < records_.size(); ++i) {
    const Record& r = records_[i];
    // A token loaded twice is restored to the later value only. A token
    // filed by its number is this record's when the number points here.
    const std::vector<std::uint32_t>* numbers = r.name == kStoredToken ? nullptr : &byNumber_[r.name];
    const bool filedHere = numbers != nullptr && r.number < numbers->size() && (*numbers)[r.number] == i;
    const std::string token = tokenOf(r);
    if (!filedHere && findTokenLocked(token) != i) continue;
    out += out.size() > 1 ? ",{\"t\":" : "{\"t\":";
    base::appendJSONString(out, token);
    out += ",\"y\":";
    base::appendJSONString(out, types_[r.type]);
    out += ",\"v\":";
    base::appendJSONString(out, valueOf(r));
    out += '}';
  }
  out += ']';
  return out;
}

namespace {

// Events of nlohmann's SAX parser for the usual shape of a stored table: an
// array (or null) of objects (or nulls) whose "t", "y" and "v" members are
// texts (or null); other members are skipped. Calls entry(token, type,
// value) for each object. Anything else stops the parse, and the loader then
// takes the general path.
template <typename OnEntry>
class EntryReader : public nlohmann::json_sax<Json> {
 public:
  explicit EntryReader(OnEntry entry) : entry_(std::move(entry)) {}

  bool null() override { return member(nullptr); }
  bool boolean(bool) override { return other(); }
  bool number_integer(number_integer_t) override { return other(); }
  bool number_unsigned(number_unsigned_t) override { return other(); }
  bool number_float(number_float_t, const string_t&) override { return other(); }
  bool binary(binary_t&) override { return false; }
  bool string(string_t& s) override { return member(&s); }

  bool start_object(std::size_t) override {
    if (depth_ == 1) {
      for (auto& f : fields_) f.clear();
      seen_ = {};
      field_ = -1;
    } else if (depth_ < 2 || field_ >= 0) {
      return false;
    }
    return enter();
  }
  bool key(string_t& k) override {
    if (depth_ != 2) return true;
    field_ = -1;
    if (k.size() != 1) return true;
    static constexpr std::string_view kNames = "tyv";
    const std::size_t f = kNames.find(k[0]);
    // A duplicate, or a key that matches only ignoring case, is left to the
    // general path.
    if (f == std::string_view::npos) return kNames.find(static_cast<char>(k[0] | 0x20)) == std::string_view::npos;
    if (seen_[f]) return false;
    seen_[f] = true;
    field_ = static_cast<int>(f);
    return true;
  }
  bool end_object() override {
    if (--depth_ == 1) entry_(fields_[0], fields_[1], fields_[2]);
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 1 || (depth_ >= 2 && field_ >= 0)) return false;
    return enter();
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // Deeply nested skipped members are left to the general path, which
  // refuses text nested too deep.
  bool enter() { return ++depth_ <= 32; }

  // A text or null at the current place.
  bool member(const string_t* s) {
    if (depth_ <= 1) return s == nullptr;  // a null table or a null entry
    if (depth_ == 2 && field_ >= 0) {
      if (s) fields_[static_cast<std::size_t>(field_)] = *s;
      field_ = -1;
    }
    return true;
  }
  bool other() { return depth_ >= 2 && !(depth_ == 2 && field_ >= 0); }

  OnEntry entry_;
  int depth_ = 0;
  std::array<std::string, 3> fields_;
  std::array<bool, 3> seen_{};
  int field_ = -1;
};

template <typename OnEntry>
bool readEntries(std::string_view json, OnEntry entry) {
  EntryReader<OnEntry> reader(std::move(entry));
  return Json::sax_parse(json.begin(), json.end(), &reader);
}

}  // namespace

namespace {

// Whether new numbers may go on from a loaded one. No table issues 2^63
// tokens: a number that large comes from a damaged table, and counting on
// from it would wrap round to numbers issued before. It cannot collide with
// new ones anyway.
bool countsFrom(std::uint64_t n) { return n < (std::uint64_t{1} << 63); }

}  // namespace

bool Table::loadFast(std::string_view json) {
  // A first pass checks the text and counts its entries, so that bad input
  // changes nothing and the table grows once; the second files them as they
  // are read. No copy of the entries is made: transient copies of a large
  // table would leave the heap full of holes.
  std::size_t entries = 0;
  auto count = [&](const std::string&, const std::string&, const std::string&) { ++entries; };
  if (!readEntries(json, count)) return false;

  std::unique_lock lock(mu_);
  records_.reserve(records_.size() + entries);
  byKey_->reserve(records_.size() + entries);
  known_.reserve(entries);
  auto add = [&](const std::string& token, const std::string& type, const std::string& value) {
    auto p = parsePlaceholder(token);
    if (!p) return;
    const std::uint32_t id = internLocked(type);
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(p->digits.data(), p->digits.data() + p->digits.size(), n);
    if (ec == std::errc() && countsFrom(n) && n > count_[id]) count_[id] = n;
    addLocked(id, token, value, true);
  };
  readEntries(json, add);
  known_.endBulk();
  ++gen_;
  return true;
}

void Table::loadSlow(std::string_view json) {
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
  known_.reserve(entries.size());
  for (const auto& e : entries) {
    auto p = parsePlaceholder(e.Token);
    if (!p) continue;
    const std::uint32_t id = internLocked(e.Type);
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(p->digits.data(), p->digits.data() + p->digits.size(), n);
    if (ec == std::errc() && countsFrom(n) && n > count_[id]) count_[id] = n;
    addLocked(id, e.Token, e.Value, true);
  }
  known_.endBulk();
  ++gen_;
}

void Table::UnmarshalJSON(std::string_view json) {
  // The usual stored table is read without a JSON tree, which would take
  // several times the table's own memory; anything unusual (and every
  // error, with its message) goes through the general decoder.
  if (!loadFast(json)) loadSlow(json);
}

}  // namespace kelvo::mask
