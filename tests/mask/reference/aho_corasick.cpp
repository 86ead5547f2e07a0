#include "mask/reference/aho_corasick.h"

#include <algorithm>
#include <array>
#include <deque>
#include <limits>

namespace kelvo::mask::reference {

namespace {

constexpr std::uint32_t kRoot = 0;
constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
// Above this a full transition table costs too much memory; the automaton
// then keeps its trie edges and follows failure links while searching.
constexpr std::size_t kDenseLimitBytes = 64u << 20;

}  // namespace

struct AhoCorasick::Impl {
  struct Node {
    std::vector<std::pair<std::uint16_t, std::uint32_t>> next;  // trie edges by class, sorted
    std::uint32_t fail = kRoot;
    std::uint32_t dict = kNone;  // nearest proper suffix state that ends a pattern
    std::uint32_t depth = 0;
    std::uint32_t outBegin = 0;  // patterns ending here: outs[outBegin, outEnd)
    std::uint32_t outEnd = 0;
  };

  std::size_t patternCount = 0;
  std::vector<std::size_t> lengths;
  // Bytes are mapped to classes first: bytes that no pattern uses share
  // class 0, and with case folding both cases of a letter share one class.
  std::array<std::uint16_t, 256> cls{};
  std::size_t classes = 1;
  std::vector<Node> nodes;
  std::vector<std::uint32_t> outs;
  std::vector<std::uint32_t> dense;  // nodes * classes, empty in sparse mode

  std::uint32_t child(std::uint32_t s, std::uint16_t c) const {
    const auto& e = nodes[s].next;
    auto it = std::lower_bound(e.begin(), e.end(), c, [](const auto& p, std::uint16_t v) { return p.first < v; });
    return it != e.end() && it->first == c ? it->second : kNone;
  }

  std::uint32_t step(std::uint32_t s, unsigned char b) const {
    std::uint16_t c = cls[b];
    if (!dense.empty()) return dense[static_cast<std::size_t>(s) * classes + c];
    for (;;) {
      std::uint32_t n = child(s, c);
      if (n != kNone) return n;
      if (s == kRoot) return kRoot;
      s = nodes[s].fail;
    }
  }

  // Calls fn(pattern, length) for every pattern ending in state s, longest
  // first; stops when fn returns false.
  template <typename F>
  bool outputs(std::uint32_t s, F&& fn) const {
    if (nodes[s].outBegin == nodes[s].outEnd) s = nodes[s].dict;
    while (s != kNone) {
      const Node& n = nodes[s];
      for (std::uint32_t i = n.outBegin; i < n.outEnd; ++i) {
        if (!fn(outs[i], n.depth)) return false;
      }
      s = n.dict;
    }
    return true;
  }

  void build(const std::vector<std::string>& patterns, bool fold) {
    patternCount = patterns.size();
    lengths.resize(patterns.size());
    auto fb = [fold](unsigned char b) -> unsigned char {
      return fold && b >= 'A' && b <= 'Z' ? static_cast<unsigned char>(b - 'A' + 'a') : b;
    };
    std::array<bool, 256> used{};
    for (const auto& p : patterns) {
      for (unsigned char b : p) used[fb(b)] = true;
    }
    for (int b = 0; b < 256; ++b) {
      if (used[b]) cls[b] = static_cast<std::uint16_t>(classes++);
    }
    if (fold) {
      for (int b = 'A'; b <= 'Z'; ++b) cls[b] = cls[b - 'A' + 'a'];
    }

    // The trie, with the patterns of each state collected in index order.
    nodes.emplace_back();
    std::vector<std::vector<std::uint32_t>> ends(1);
    for (std::size_t i = 0; i < patterns.size(); ++i) {
      const std::string& p = patterns[i];
      lengths[i] = p.size();
      if (p.empty()) continue;
      std::uint32_t s = kRoot;
      for (unsigned char b : p) {
        std::uint16_t c = cls[b];
        std::uint32_t n = child(s, c);
        if (n == kNone) {
          n = static_cast<std::uint32_t>(nodes.size());
          Node fresh;
          fresh.depth = nodes[s].depth + 1;
          auto& e = nodes[s].next;
          auto it = std::lower_bound(e.begin(), e.end(), c, [](const auto& q, std::uint16_t v) { return q.first < v; });
          e.insert(it, {c, n});
          nodes.push_back(std::move(fresh));
          ends.emplace_back();
        }
        s = n;
      }
      ends[s].push_back(static_cast<std::uint32_t>(i));
    }
    for (std::size_t s = 0; s < nodes.size(); ++s) {
      nodes[s].outBegin = static_cast<std::uint32_t>(outs.size());
      outs.insert(outs.end(), ends[s].begin(), ends[s].end());
      nodes[s].outEnd = static_cast<std::uint32_t>(outs.size());
    }

    bool makeDense = nodes.size() * classes * sizeof(std::uint32_t) <= kDenseLimitBytes;
    if (makeDense) dense.assign(nodes.size() * classes, kRoot);

    // Breadth-first: a state's failure target is always finished before it.
    std::deque<std::uint32_t> queue;
    for (const auto& [c, n] : nodes[kRoot].next) {
      nodes[n].fail = kRoot;
      queue.push_back(n);
      if (makeDense) dense[c] = n;
    }
    while (!queue.empty()) {
      std::uint32_t s = queue.front();
      queue.pop_front();
      const std::uint32_t f = nodes[s].fail;
      nodes[s].dict = nodes[f].outBegin != nodes[f].outEnd ? f : nodes[f].dict;
      if (makeDense) {
        std::copy_n(dense.begin() + static_cast<std::ptrdiff_t>(f * classes), classes,
                    dense.begin() + static_cast<std::ptrdiff_t>(s * classes));
      }
      for (const auto& [c, n] : nodes[s].next) {
        // The failure target of n is where f goes on c.
        std::uint32_t t = f;
        std::uint32_t target = makeDense ? dense[static_cast<std::size_t>(f) * classes + c] : kNone;
        while (target == kNone) {
          std::uint32_t x = child(t, c);
          if (x != kNone) {
            target = x;
            break;
          }
          if (t == kRoot) {
            target = kRoot;
            break;
          }
          t = nodes[t].fail;
        }
        nodes[n].fail = target;
        if (makeDense) dense[static_cast<std::size_t>(s) * classes + c] = n;
        queue.push_back(n);
      }
    }
  }
};

AhoCorasick::AhoCorasick(const std::vector<std::string>& patterns, bool caseInsensitive)
    : impl_(std::make_unique<Impl>()) {
  impl_->build(patterns, caseInsensitive);
}

AhoCorasick::~AhoCorasick() = default;
AhoCorasick::AhoCorasick(AhoCorasick&&) noexcept = default;
AhoCorasick& AhoCorasick::operator=(AhoCorasick&&) noexcept = default;

std::size_t AhoCorasick::patternCount() const { return impl_->patternCount; }

void AhoCorasick::forEachOverlapping(std::string_view text, const std::function<bool(const AcMatch&)>& fn) const {
  const Impl& a = *impl_;
  std::uint32_t s = kRoot;
  for (std::size_t i = 0; i < text.size(); ++i) {
    s = a.step(s, static_cast<unsigned char>(text[i]));
    const std::size_t end = i + 1;
    bool more = a.outputs(s, [&](std::uint32_t p, std::uint32_t len) { return fn(AcMatch{p, end - len, end}); });
    if (!more) return;
  }
}

std::vector<AcMatch> AhoCorasick::findLeftmostLongest(std::string_view text) const {
  const Impl& a = *impl_;
  std::vector<AcMatch> found;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::uint32_t s = kRoot;
    bool have = false;
    AcMatch best;
    std::size_t i = pos;
    for (; i < text.size(); ++i) {
      s = a.step(s, static_cast<unsigned char>(text[i]));
      const std::size_t end = i + 1;
      // The longest match ending here starts first; the rest cannot beat it.
      a.outputs(s, [&](std::uint32_t p, std::uint32_t len) {
        std::size_t start = end - len;
        if (!have || start < best.start || (start == best.start && end > best.end)) {
          best = AcMatch{p, start, end};
          have = true;
        }
        return false;
      });
      // Any later match must begin inside the current state's text; once
      // that begins after the best start, the best match is final.
      if (have && end - a.nodes[s].depth > best.start) break;
    }
    if (!have) break;
    found.push_back(best);
    pos = best.end;
  }
  return found;
}

}  // namespace kelvo::mask::reference
