// The detectors and the text helpers they share. All offsets are byte
// offsets into UTF-8 text; ranges are half-open.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <re2/re2.h>
#include <string>
#include <string_view>
#include <vector>

#include "mask/types.h"

namespace kelvo::mask {

// Shared helpers.
// Ranges of text holding at least minDigits digits, as defined for the
// digit-based detectors.
std::vector<Range> digitRegions(std::string_view text, std::size_t minDigits);
// Windows of before/after bytes around positions, clipped to [0, length)
// and merged where they overlap.
std::vector<Range> windows(std::size_t length, const std::vector<std::size_t>& positions, std::size_t before,
                           std::size_t after);
// A regular-expression match: the whole match is groups[0]; offsets are
// relative to the whole text; an unmatched group is {npos, npos}.
struct Match {
  std::vector<Range> groups;
};
// Every non-overlapping match of re inside each range.
std::vector<Match> findIn(const RE2& re, std::string_view text, const std::vector<Range>& ranges);
// The fixed shapes of numbers and e-mail addresses, each matched like the
// regular expression beside its matcher in detect.cpp: every non-overlapping
// leftmost match inside each range, as findIn gives them.
enum class Shape { Inn, Snils, Card, Passport, PhoneRu, PhoneIntl, Email };
std::vector<Range> findShape(Shape shape, std::string_view text, const std::vector<Range>& ranges);
std::vector<std::size_t> indexAll(std::string_view text, std::string_view needle);
// Whether text[start:end) stands alone (not glued to letters or digits).
bool bounded(std::string_view text, std::size_t start, std::size_t end);
// The lower-cased text of up to n bytes before pos (cut on a UTF-8 boundary).
std::string lookback(std::string_view text, std::size_t pos, std::size_t n);
// The same into out, whose memory a caller reuses from one call to the next.
void lookbackInto(std::string_view text, std::size_t pos, std::size_t n, std::string& out);
// A fixed list of words to look for in short texts. Each word keeps the set
// of its bytes: one with a byte the text lacks is turned away in four
// operations, without a search.
class WordList {
 public:
  WordList(std::initializer_list<std::string_view> words) : WordList(std::span(words.begin(), words.size())) {}
  explicit WordList(std::span<const std::string_view> words);
  bool foundIn(std::string_view text) const;

 private:
  using ByteSet = std::array<std::uint64_t, 4>;
  struct Word {
    std::string text;
    ByteSet bytes;
  };
  std::vector<Word> words_;
};

// Check digits.
bool innValid(std::string_view digits);
bool snilsValid(std::string_view digits);
bool luhnValid(std::string_view digits);

// The candidate value after a secret keyword of `keyword` bytes at the start
// of `after` (only its first 160 bytes are read), relative to `after`, or
// {npos, npos}.
Range keywordValue(std::string_view after, std::size_t keyword);
// Whether a candidate after a keyword looks like a secret value.
bool looksLikeSecret(std::string_view s);

// The detectors.
std::shared_ptr<const Detector> emailDetector();
std::shared_ptr<const Detector> phoneDetector();
std::shared_ptr<const Detector> innDetector();
std::shared_ptr<const Detector> snilsDetector();
std::shared_ptr<const Detector> cardDetector();
std::shared_ptr<const Detector> passportDetector();
std::shared_ptr<const Detector> secretDetector();
std::shared_ptr<const Detector> personDetector();

}  // namespace kelvo::mask
