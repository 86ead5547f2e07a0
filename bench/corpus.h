// Corpora for the masking benchmarks and the differential test: real text
// that no one here wrote, read from files that Debian packages install (C++
// headers, Russian fortunes and documentation, English package documentation,
// the package manager's logs), plus generated text dense with personal data
// whose check digits are valid.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kelvo::bench {

enum class Kind {
  Code,     // C++ headers of the standard library (/usr/include/c++)
  Russian,  // Russian prose full of names (fortunes-ru, developers-reference-ru)
  English,  // English package documentation, logs of the package manager
  Dense,    // generated: personal data and secrets among real sentences
  Mixed,    // the four above, message by message
};

const char* kindName(Kind kind);

// Texts of roughly `bytes` in total, each a few kilobytes like one message of
// a conversation, cut at line ends. Real kinds take what the installed files
// hold (fewer bytes when the packages are missing); the result is the same
// for the same files, bytes and seed.
std::vector<std::string> corpus(Kind kind, std::size_t bytes, std::uint32_t seed = 42);

// Distinct (type, value) pairs shaped like what masking finds, for filling a
// placeholder table to a realistic size.
std::vector<std::pair<std::string, std::string>> tableValues(std::size_t n, std::uint32_t seed = 7);

// One generated line of personal data (a name in some grammatical case, a
// phone, an e-mail, a tax or pension number, a card, a passport, a secret).
std::string piiLine(std::uint32_t& state);

std::size_t totalSize(const std::vector<std::string>& texts);

}  // namespace kelvo::bench
