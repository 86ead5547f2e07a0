/*
 * Plugs the archive's word stemming into SQLite's FTS5 as a custom tokenizer, and lets stems
 * worked out beforehand stand in for that work. tokenize() fills a Tokens from its text ahead of
 * time; while a ReplayTokens is active on a thread, xTokenize hands those tokens to FTS5 if it is
 * given the same text, and stems other text on the spot. Both routes get their words from
 * eachStem, so they yield the same tokens. A connection needs registerStemTokenizer before it uses
 * a table that names this tokenizer.
 */
#include "chats/tokenizer.h"

#include <sqlite3.h>

#include <new>
#include <string>
#include <string_view>

#include "base/error.h"
#include "chats/words.h"
#include "chats/words_internal.h"

namespace kelvo::chats {
namespace {

// The tokenizer has no per-table state; FTS5 only needs a non-null handle.
struct StemTokenizer {};
StemTokenizer theTokenizer;

int xCreate(void*, const char**, int, Fts5Tokenizer** out) {
  *out = reinterpret_cast<Fts5Tokenizer*>(&theTokenizer);
  return SQLITE_OK;
}

void xDelete(Fts5Tokenizer*) {}

// Calls emit(stem, start, end) for each word of text in order, as long as
// it returns true: what the tokenizer makes of a text.
template <class Emit>
void eachStem(std::string_view text, Emit&& emit) {
  Words(text, [&](std::string_view word, std::size_t start, std::size_t end) {
    return emit(detail::stemView(word), start, end);
  });
}

// The tokens a ReplayTokens on this thread hands over.
thread_local const Tokens* tlReplay = nullptr;

// Documents and queries are tokenised alike, so the flags are ignored.
int xTokenize(Fts5Tokenizer*, void* ctx, int /*flags*/, const char* text, int size,
              int (*token)(void* ctx, int flags, const char* token, int size, int start, int end)) {
  if (text == nullptr || size <= 0) return SQLITE_OK;
  const std::string_view all(text, static_cast<std::size_t>(size));
  // The whole text is compared, so a different text tokenised during a replay falls through to
  // stemming instead of getting the wrong tokens.
  if (tlReplay != nullptr && tlReplay->text == all) {
    for (const Tokens::Token& t : tlReplay->tokens) {
      const int rc = token(ctx, 0, tlReplay->stems.data() + t.at, static_cast<int>(t.size), static_cast<int>(t.start),
                           static_cast<int>(t.end));
      if (rc != SQLITE_OK) return rc;
    }
    return SQLITE_OK;
  }
  int rc = SQLITE_OK;
  try {
    eachStem(all, [&](std::string_view stem, std::size_t start, std::size_t end) {
      rc = token(ctx, 0, stem.data(), static_cast<int>(stem.size()), static_cast<int>(start), static_cast<int>(end));
      return rc == SQLITE_OK;
    });
  } catch (const std::bad_alloc&) {
    return SQLITE_NOMEM;
  } catch (...) {
    return SQLITE_ERROR;  // no exception may cross into SQLite
  }
  return rc;
}

fts5_api* fts5Api(sqlite3* db) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &stmt, nullptr) != SQLITE_OK) {
    throw base::Error(std::string("FTS5 is not available: ") + sqlite3_errmsg(db));
  }
  fts5_api* api = nullptr;
  // fts5() writes the API's address into api through this bound pointer, not into a result row, so
  // a null api afterwards is the sign of failure.
  sqlite3_bind_pointer(stmt, 1, &api, "fts5_api_ptr", nullptr);
  sqlite3_step(stmt);
  sqlite3_finalize(stmt);
  if (api == nullptr || api->iVersion < 2) throw base::Error("FTS5 is not available");
  return api;
}

}  // namespace

void registerStemTokenizer(sqlite3* db) {
  if (db == nullptr) throw base::Error("cannot register the tokenizer: no database connection");
  fts5_api* api = fts5Api(db);
  fts5_tokenizer tokenizer{xCreate, xDelete, xTokenize};
  // FTS5 copies the struct of callbacks, so a local one is enough.
  const int rc = api->xCreateTokenizer(api, StemTokenizerName, nullptr, &tokenizer, nullptr);
  if (rc != SQLITE_OK) {
    throw base::Error(std::string("cannot register the tokenizer ") + StemTokenizerName + ": " +
                      sqlite3_errstr(rc));
  }
}

void tokenize(Tokens& t) {
  t.stems.clear();
  t.tokens.clear();
  eachStem(t.text, [&](std::string_view stem, std::size_t start, std::size_t end) {
    // The offset is taken before the append: stems of 3 and 4 bytes get offsets 0 and 3. start and
    // end refer to the original word in the text, whose length may differ from the stem's.
    t.tokens.push_back(Tokens::Token{static_cast<std::uint32_t>(t.stems.size()),
                                     static_cast<std::uint32_t>(stem.size()), static_cast<std::uint32_t>(start),
                                     static_cast<std::uint32_t>(end)});
    t.stems.append(stem);
    return true;
  });
}

// Replays nest, and must end in reverse order on the thread that began them. Only the address is
// kept, so *t must outlive the replay.
ReplayTokens::ReplayTokens(const Tokens* t) : previous_(tlReplay) { tlReplay = t; }
ReplayTokens::~ReplayTokens() { tlReplay = previous_; }

}  // namespace kelvo::chats
