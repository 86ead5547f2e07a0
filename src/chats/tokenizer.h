// The FTS5 tokenizer "kelvo_stem": the archive's words, each reduced to its stem.
#pragma once

struct sqlite3;

namespace kelvo::chats {

inline constexpr const char* StemTokenizerName = "kelvo_stem";

// Registers the tokenizer on one connection; throws Error on failure.
void registerStemTokenizer(sqlite3* db);

}  // namespace kelvo::chats
