// The FTS5 tokenizer "kelvo_stem": the archive's words, each reduced to its stem.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace kelvo::chats {

inline constexpr const char* StemTokenizerName = "kelvo_stem";

// Registers the tokenizer on one connection; throws Error on failure.
void registerStemTokenizer(sqlite3* db);

// The tokens of one text, stemmed ahead of its insertion into an index.
struct Tokens {
  struct Token {
    std::uint32_t at = 0;  // the stem in `stems`
    std::uint32_t size = 0;
    std::uint32_t start = 0;  // the word in `text`
    std::uint32_t end = 0;
  };
  std::string text;
  std::string stems;
  std::vector<Token> tokens;
};

// Fills tokens and stems with what the tokenizer makes of text.
void tokenize(Tokens& t);

// While one lives, the tokenizer on this thread hands FTS5 the tokens of t
// for a text equal to t.text, rather than making them again; any other text
// is tokenized as usual.
class ReplayTokens {
 public:
  explicit ReplayTokens(const Tokens* t);
  ~ReplayTokens();
  ReplayTokens(const ReplayTokens&) = delete;
  ReplayTokens& operator=(const ReplayTokens&) = delete;

 private:
  const Tokens* previous_;
};

}  // namespace kelvo::chats
