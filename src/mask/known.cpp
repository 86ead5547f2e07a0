#include "mask/known.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace kelvo::mask {

namespace {

// Values are at least 5 bytes long (5 code points); those of 8 bytes or more
// are filtered by their first 8, which sets far fewer bits in real text.
constexpr std::size_t kShortMin = 5;
constexpr std::size_t kLongMin = 8;
constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15ull;
constexpr std::uint64_t kLow5 = 0xFFFFFFFFFFull;

std::uint64_t load8(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

std::uint64_t load5(const char* p) {
  std::uint64_t w = 0;
  std::memcpy(&w, p, kShortMin);
  return w;
}

// 32 to 64 bits per value keep false hits to about one position in a
// hundred.
unsigned bitsFor(std::size_t count) {
  return std::max(9u, static_cast<unsigned>(std::bit_width(count * 32)));
}

void setBit(std::vector<std::uint64_t>& map, unsigned bits, std::uint64_t hash) {
  const std::uint64_t b = hash >> (64 - bits);
  map[b >> 6] |= 1ull << (b & 63);
}

bool byBytes(const KnownValue& a, const KnownValue& b) { return a.view() < b.view(); }

std::size_t commonPrefix(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  std::size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

}  // namespace

KnownIndex::KnownIndex(std::vector<KnownValue> values) : sorted_(std::move(values)) {
  std::stable_sort(sorted_.begin(), sorted_.end(), byBytes);
  buildFilters();
}

std::shared_ptr<const KnownIndex> KnownIndex::merge(const KnownIndex& older, std::vector<KnownValue> newer) {
  std::stable_sort(newer.begin(), newer.end(), byBytes);
  std::vector<KnownValue> all;
  all.reserve(older.sorted_.size() + newer.size());
  // std::merge takes the first range's element first among equals.
  std::merge(older.sorted_.begin(), older.sorted_.end(), newer.begin(), newer.end(), std::back_inserter(all), byBytes);
  auto index = std::make_shared<KnownIndex>(std::vector<KnownValue>{});
  index->sorted_ = std::move(all);
  index->buildFilters();
  return index;
}

void KnownIndex::buildFilters() {
  std::size_t longCount = 0, shortCount = 0;
  for (const KnownValue& v : sorted_) {
    (v.size >= kLongMin ? longCount : shortCount) += 1;
    maxSize_ = std::max(maxSize_, v.size);
    midCharacter_ = midCharacter_ || (static_cast<unsigned char>(v.data[0]) & 0xC0) == 0x80;
  }
  longBits_ = bitsFor(longCount);
  long_.assign((std::size_t{1} << longBits_) / 64, 0);
  if (shortCount > 0) {
    shortBits_ = bitsFor(shortCount);
    short_.assign((std::size_t{1} << shortBits_) / 64, 0);
  }
  for (const KnownValue& v : sorted_) {
    if (v.size >= kLongMin) {
      setBit(long_, longBits_, load8(v.data) * kMul);
    } else {
      setBit(short_, shortBits_, load5(v.data) * kMul);
    }
  }
  runBits_ = std::max(4u, static_cast<unsigned>(std::bit_width(longCount * 2)));
  runs_.assign(std::size_t{1} << runBits_, Run{});
  const std::size_t mask = runs_.size() - 1;
  for (std::size_t i = 0; i < sorted_.size();) {
    if (sorted_[i].size < kLongMin) {
      ++i;
      continue;
    }
    const std::uint64_t key = load8(sorted_[i].data);
    std::size_t j = i + 1;
    while (j < sorted_.size() && sorted_[j].size >= kLongMin && load8(sorted_[j].data) == key) ++j;
    std::size_t slot = (key * kMul) >> (64 - runBits_);
    while (runs_[slot].hi != 0) slot = (slot + 1) & mask;
    runs_[slot] = Run{static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j)};
    i = j;
  }
}

const KnownValue* KnownIndex::longestAt(std::string_view text, std::size_t at) const {
  const std::string_view u = text.substr(at, std::min<std::size_t>(text.size() - at, maxSize_));
  // A value of 8 bytes or more shares the text's next 8 and lies in their
  // run; it is longer than any shorter value.
  if (u.size() >= kLongMin) {
    const std::uint64_t key = load8(u.data());
    const std::size_t mask = runs_.size() - 1;
    for (std::size_t slot = (key * kMul) >> (64 - runBits_); runs_[slot].hi != 0; slot = (slot + 1) & mask) {
      if (load8(sorted_[runs_[slot].lo].data) != key) continue;
      if (const KnownValue* v = longestIn(u, runs_[slot].lo, runs_[slot].hi)) return v;
      break;
    }
  }
  return short_.empty() ? nullptr : longestIn(u.substr(0, kLongMin - 1), 0, sorted_.size());
}

const KnownValue* KnownIndex::longestIn(std::string_view u, std::size_t lo, std::size_t hi) const {
  // The longest value of sorted_[lo, hi) that is a prefix of u: the largest
  // value not above u is it, or else every such value is no longer than
  // their common prefix, and the search goes on with u cut to that.
  const auto begin = sorted_.begin() + static_cast<std::ptrdiff_t>(lo);
  const auto end = sorted_.begin() + static_cast<std::ptrdiff_t>(hi);
  while (u.size() >= kShortMin) {
    auto it = std::upper_bound(begin, end, u, [](std::string_view key, const KnownValue& v) { return key < v.view(); });
    if (it == begin) return nullptr;
    --it;
    const std::string_view s = it->view();
    const std::size_t common = commonPrefix(s, u);
    if (common == s.size()) {
      while (it != begin && std::prev(it)->view() == s) --it;
      return &*it;
    }
    u = u.substr(0, common);
  }
  return nullptr;
}

std::size_t KnownValues::size() const {
  return (older_ ? older_->size() : 0) + (newer_ ? newer_->size() : 0);
}

std::vector<KnownMatch> KnownValues::findLeftmostLongest(std::string_view text) const {
  std::vector<KnownMatch> out;
  const KnownIndex* a = older_ && older_->size() > 0 ? older_.get() : nullptr;
  const KnownIndex* b = newer_ && newer_->size() > 0 ? newer_.get() : nullptr;
  if (!a) std::swap(a, b);
  if (!a) return out;
  const bool shorts = a->hasShort() || (b && b->hasShort());
  // Most values begin a character; then the bytes that continue one are
  // skipped, which halves the positions in Cyrillic text.
  const bool midCharacter = a->startsMidCharacter() || (b && b->startsMidCharacter());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i + kShortMin <= n) {
    if (!midCharacter && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) {
      ++i;
      continue;
    }
    const bool whole8 = i + kLongMin <= n;
    std::uint64_t hash8 = 0, hash5 = 0;
    if (whole8) {
      const std::uint64_t w = load8(text.data() + i);
      hash8 = w * kMul;
      hash5 = (w & kLow5) * kMul;
    } else if (shorts) {
      hash5 = load5(text.data() + i) * kMul;
    }
    const KnownValue* best = a->mayStartAt(whole8, hash8, hash5) ? a->longestAt(text, i) : nullptr;
    // The newer values were all added after the older ones: a tie goes to
    // the older.
    if (b && b->mayStartAt(whole8, hash8, hash5)) {
      const KnownValue* other = b->longestAt(text, i);
      if (other && (!best || other->size > best->size)) best = other;
    }
    if (best) {
      out.push_back(KnownMatch{i, i + best->size, best->type});
      i += best->size;
    } else {
      ++i;
    }
  }
  return out;
}

}  // namespace kelvo::mask
