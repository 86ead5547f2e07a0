/*
 * Swaps sensitive values in a text for placeholders such as {{EMAIL_12}} and swaps them back.
 * Masking looks the text up in a cache by digest; on a miss it gathers spans from the detectors,
 * the table's known values and existing placeholders, resolves overlaps, and splices in the
 * table's tokens. Unmasking looks up each placeholder in the same table. A cached result counts
 * only while the table's generation equals the one stored with it; one mutex guards the cache and
 * its eviction queue.
 */
#include "mask/masker.h"

#include <algorithm>
#include <cstring>
#include <re2/re2.h>

#include "base/json.h"
#include "mask/detectors.h"

namespace kelvo::mask {

namespace {

const RE2& placeholderRE() {
  static const RE2 re(R"(\{\{([A-Z]+)_([0-9]+)\}\})", RE2::Quiet);
  return re;
}

// Calls fn(start, end) for every non-overlapping placeholder in text.
template <typename F>
void eachPlaceholder(std::string_view text, F&& fn) {
  const RE2& re = placeholderRE();
  re2::StringPiece whole(text.data(), text.size());
  re2::StringPiece m;
  std::size_t pos = 0;
  // Matching the whole text from pos, rather than a substring, keeps m pointing into text, so the
  // offsets need no adjustment.
  while (pos < text.size() && re.Match(whole, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
    std::size_t start = static_cast<std::size_t>(m.data() - text.data());
    std::size_t end = start + m.size();
    fn(start, end);
    pos = end;  // a placeholder is never empty
  }
}

}  // namespace

Masker::Masker(Table& table, Options options) : table_(table), opts_(std::move(options)) {
  const std::pair<const Type*, std::shared_ptr<const Detector> (*)()> all[] = {
      {&kSecret, secretDetector}, {&kEmail, emailDetector},       {&kCard, cardDetector},
      {&kSnils, snilsDetector},   {&kInn, innDetector},           {&kPassport, passportDetector},
      {&kPhone, phoneDetector},   {&kPerson, personDetector},
  };
  for (const auto& [type, make] : all) {
    if (enabled(*type)) detectors_.push_back(make());
  }
}

// The given detectors run unfiltered; here the enabled types limit only the known-value matches.
Masker::Masker(Table& table, Options options, std::vector<std::shared_ptr<const Detector>> detectors)
    : table_(table), opts_(std::move(options)), detectors_(std::move(detectors)) {
}

// An empty set, unlike nullopt, disables every type.
bool Masker::enabled(const Type& type) const { return !opts_.Types || opts_.Types->count(type) != 0; }

std::size_t Masker::DigestHash::operator()(const Digest& d) const {
  std::size_t h;
  // SHA-256 output is already evenly spread, so its leading bytes serve as the hash.
  std::memcpy(&h, d.data(), sizeof h);
  return h;
}

void Masker::store(const Digest& digest, CacheEntry entry) {
  std::lock_guard lock(cacheMu_);
  auto [it, fresh] = cache_.insert_or_assign(digest, std::move(entry));
  // A refreshed stale entry keeps its place in the eviction order.
  if (fresh) order_.push_back(digest);
  // Eviction goes by first insertion, not last use: the 20,001st distinct digest pushes out the
  // oldest. order_ holds each cached digest once, so both containers shrink together.
  while (order_.size() > kCacheLimit) {
    cache_.erase(order_.front());
    order_.pop_front();
  }
}

MaskResult Masker::Mask(const std::string& text) {
  if (text.size() < 5) return MaskResult{text, nullptr, false};

  // The cache key: SHA-256 of the text, so no text can take another's
  // cached result; hashing bounds every masking call.
  const Digest digest = base::sha256(text);
  {
    const std::uint64_t gen = table_.Generation();
    // The lock covers only the lookup, so two threads may compute the same text at once; the later
    // store overwrites the earlier.
    std::lock_guard lock(cacheMu_);
    if (auto it = cache_.find(digest); it != cache_.end() && it->second.gen == gen) {
      return MaskResult{it->second.masked, it->second.found, true};
    }
  }

  const std::vector<Span> found = spans(text);
  if (found.empty()) {
    // Texts with nothing to mask are cached too, sparing the detectors on a repeat.
    store(digest, CacheEntry{table_.Generation(), text, nullptr});
    return MaskResult{text, nullptr, false};
  }

  std::string out;
  out.reserve(text.size() + found.size() * 8);
  auto counts = std::make_shared<Found>();
  std::size_t last = 0;
  const std::vector<std::string> tokens = table_.Tokens(text, found);
  // Relies on sorted, disjoint spans, or s.Start - last would wrap. Spans [3,8) and [12,20) copy
  // bytes 0-2, a token, bytes 8-11, a token, then the tail from 20.
  for (std::size_t i = 0; i < found.size(); ++i) {
    const Span& s = found[i];
    out.append(text, last, s.Start - last);
    out += tokens[i];
    ++(*counts)[s.Type];
    last = s.End;
  }
  out.append(text, last, std::string::npos);
  // Read after the tokens above were made, so this result is current.
  std::shared_ptr<const Found> result = std::move(counts);
  store(digest, CacheEntry{table_.Generation(), out, result});
  return MaskResult{std::move(out), std::move(result), false};
}

std::vector<Span> Masker::spans(std::string_view text) const {
  const Scan scan{text, digitRegions(text, 10)};
  std::vector<Span> all;
  for (const auto& d : detectors_) d->Detect(scan, all);

  // A value masked once is masked wherever it shows up again.
  for (const KnownMatch& m : table_.findKnown(text)) {
    if (enabled(*m.type)) all.push_back(Span{m.start, m.end, *m.type, kPrioKnown});
  }
  eachPlaceholder(text, [&](std::size_t start, std::size_t end) {
    all.push_back(Span{start, end, Type(), kPrioPlaceholder});
  });
  if (all.empty()) return all;

  // By start, the stronger first, then the longer, then in order of
  // finding; sorted as small keys so that the spans themselves (each with
  // its type's name) move only once.
  struct Order {
    std::size_t start, end;
    int priority;
    std::uint32_t index;
  };
  std::vector<Order> order;
  order.reserve(all.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    order.push_back(Order{all[i].Start, all[i].End, all[i].Priority, static_cast<std::uint32_t>(i)});
  }
  // The index makes the order total, so the unstable std::sort still gives a repeatable result.
  std::sort(order.begin(), order.end(), [](const Order& a, const Order& b) {
    if (a.start != b.start) return a.start < b.start;
    if (a.priority != b.priority) return a.priority > b.priority;
    if (a.end != b.end) return a.end > b.end;
    return a.index < b.index;
  });
  std::vector<Span> kept;
  for (const Order& o : order) {
    // Priority decides only between equal starts. Of [0,10), [5,20) and [10,12), the second is
    // dropped whatever its priority, and the third stays because ends are exclusive.
    if (!kept.empty() && o.start < kept.back().End) continue;
    kept.push_back(std::move(all[o.index]));
  }
  // Untyped spans only protected what they covered.
  std::erase_if(kept, [](const Span& s) { return s.Type.empty(); });
  return kept;
}

std::string Masker::unmask(std::string_view text, bool json) const {
  if (text.find("{{") == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t last = 0;
  // Restored values go straight to out and are not scanned again, so a value that looks like a
  // placeholder is not expanded.
  eachPlaceholder(text, [&](std::size_t start, std::size_t end) {
    out.append(text.substr(last, start - last));
    last = end;
    const std::string_view token = text.substr(start, end - start);
    std::optional<Entry> e = table_.Lookup(token);
    if (!e || (e->Type == kSecret && !opts_.DemaskSecrets)) {
      out.append(token);
    } else if (!json) {
      out += e->Value;
    } else {
      std::string quoted = base::encodeJSON(base::Json(e->Value), true);
      // Drops the enclosing quotes, since the placeholder already sits inside a JSON string: a"b
      // is encoded as "a\"b" and appended as a\"b.
      out.append(quoted, 1, quoted.size() - 2);
    }
  });
  out.append(text.substr(last));
  return out;
}

std::string Masker::Unmask(std::string_view text) const { return unmask(text, false); }

std::string Masker::UnmaskJSON(std::string_view text) const { return unmask(text, true); }

}  // namespace kelvo::mask
