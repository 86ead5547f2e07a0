// Internals of the word model shared with its tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelvo::chats::detail {

// Stem computations after which the stem cache is dropped whole.
inline constexpr std::uint64_t StemCacheLimit = 200000;

// Stem computations since the cache was last cleared.
std::uint64_t stemComputations();

// Stem(word) without a string of its own: the view stays valid until the
// calling thread's next call.
std::string_view stemView(std::string_view word);

// Frees the calling thread's memo of stems in front of the shared cache,
// which grows to a few megabytes over an import.
void releaseThreadStems();

// Empties the shared cache and the calling thread's memo, so that a
// benchmark's runs start alike.
void clearStemCaches();

// Stem computed afresh, bypassing the cache.
std::string stemUncached(std::string_view word);

// isStopWord for a word already normalised.
bool isStopWordNormalized(std::string_view word);

}  // namespace kelvo::chats::detail
