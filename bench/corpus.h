// A deterministic corpus of agent traffic for the masking benchmarks: source
// code, logs and prose in English and Russian, with or without personal data.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kelvo::bench {

enum class Kind {
  Clean,  // code, logs and English prose: nothing that wakes a detector
  Mixed,  // the same with Russian prose
  Dense,  // the same with personal data and secrets every few hundred bytes
};

// Texts of roughly `bytes` in total, each a few kilobytes like one message of
// a conversation.
std::vector<std::string> corpus(std::size_t bytes, Kind kind, std::uint32_t seed = 42);

std::size_t totalSize(const std::vector<std::string>& texts);

}  // namespace kelvo::bench
