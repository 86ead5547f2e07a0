/*
 * Checks the kelvo_stem tokenizer on in-memory databases, both through FTS5 tables and by calling
 * it directly. The fixture registers the tokenizer on a fresh connection, after which exec and
 * column run SQL against it, while api reaches the FTS5 interface so that collectToken can record
 * raw tokens. Together the tests tie a token's three uses to one another: matching a query, being
 * stored as a term, and pointing back into the source text by byte offsets.
 */
#include "chats/tokenizer.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <tuple>
#include <vector>

#include "base/error.h"

namespace kelvo::chats {
namespace {

class StemTokenizerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
    // Must come before a test's first CREATE VIRTUAL TABLE, because the tokenizer is known only to
    // the connection it was registered on.
    registerStemTokenizer(db_);
  }
  // sqlite3_close refuses while statements are unfinalized, so the helpers finalize what they
  // prepare.
  void TearDown() override { sqlite3_close(db_); }

  void exec(const std::string& sql) {
    char* err = nullptr;
    const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
    // Copied before sqlite3_free releases the message; err stays null when the SQL succeeds.
    const std::string msg = err ? err : "";
    sqlite3_free(err);
    ASSERT_EQ(rc, SQLITE_OK) << sql << ": " << msg;
  }

  // The first column of every row of sql, with ?1 bound to param.
  std::vector<std::string> column(const std::string& sql, const std::string& param = "") {
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
    if (stmt == nullptr) return {};
    // Lets SQL without a parameter share this helper; binding index 1 there would be a range
    // error.
    if (sqlite3_bind_parameter_count(stmt) > 0) {
      sqlite3_bind_text(stmt, 1, param.data(), static_cast<int>(param.size()), SQLITE_TRANSIENT);
    }
    std::vector<std::string> out;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
      out.emplace_back(text ? text : "");
    }
    // An error in mid-scan also ends the loop, and without this check it would look like a shorter
    // result.
    EXPECT_EQ(rc, SQLITE_DONE) << sql << ": " << sqlite3_errmsg(db_);
    sqlite3_finalize(stmt);
    return out;
  }

  // FTS5 gives out its API through a bound pointer: stepping the statement writes the address into
  // the local variable, so nothing is there before sqlite3_step. The type string must match
  // exactly, and the result stays null on failure.
  fts5_api* api() {
    fts5_api* api = nullptr;
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, "SELECT fts5(?1)", -1, &stmt, nullptr), SQLITE_OK);
    sqlite3_bind_pointer(stmt, 1, &api, "fts5_api_ptr", nullptr);
    sqlite3_step(stmt);
    sqlite3_finalize(stmt);
    return api;
  }

  sqlite3* db_ = nullptr;
};

using Token = std::tuple<std::string, int, int>;

struct Collect {
  std::vector<Token> tokens;
  int failAt = -1;  // the token callback fails with SQLITE_ABORT at this index
  int calls = 0;
};

// Flags of 0 mean that no token is marked as sharing the position of the one before it.
int collectToken(void* ctx, int flags, const char* token, int size, int start, int end) {
  auto* c = static_cast<Collect*>(ctx);
  EXPECT_EQ(flags, 0);
  // The call is counted even when it fails. With failAt at 2, calls 0 and 1 store tokens, call 2
  // aborts, and calls ends at 3; the default of -1 never matches.
  if (c->calls++ == c->failAt) return SQLITE_ABORT;
  c->tokens.emplace_back(std::string(token, static_cast<std::size_t>(size)), start, end);
  return SQLITE_OK;
}

TEST_F(StemTokenizerTest, MatchesInflectionsYoAndPrefixes) {
  exec("CREATE VIRTUAL TABLE t USING fts5(x, tokenize='kelvo_stem')");
  exec("INSERT INTO t(rowid, x) VALUES (1, 'Лежит один файл'), (2, 'she runs fast'),"
       " (3, 'зелёная елка'), (4, 'runtime error'), (5, 'ничего общего')");
  // Pairs a query with the rowids it must find. "run*" reaches row 2 through the stem of "runs"
  // and row 4 through the start of "runtime"; "ёлка" finds "елка" because ё and е count as the
  // same letter.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"файлов", {"1"}},
      {"ФАЙЛЫ", {"1"}},
      {"running", {"2"}},
      {"ёлка", {"3"}},
      {"ЁЛКИ", {"3"}},
      {"зеленая", {"3"}},
      {"run*", {"2", "4"}},
      {"\"she runs\"", {"2"}},
      {"deploy", {}},
  };
  for (const auto& [query, want] : cases) {
    EXPECT_EQ(column("SELECT rowid FROM t WHERE t MATCH ?1 ORDER BY rowid", query), want) << query;
  }
}

TEST_F(StemTokenizerTest, StoresStemsAndHighlightsByOriginalOffsets) {
  exec("CREATE VIRTUAL TABLE t USING fts5(x, tokenize='kelvo_stem')");
  exec("CREATE VIRTUAL TABLE v USING fts5vocab(t, 'row')");
  exec("INSERT INTO t(x) VALUES ('Файлы, ЁЛКИ и Running-x²!')");
  // The vocabulary table lists what the index holds: lowercased stems, with ё turned into е. They
  // sort by UTF-8 bytes, so Latin comes before Cyrillic.
  EXPECT_EQ(column("SELECT term FROM v ORDER BY term"),
            (std::vector<std::string>{"run", "x²", "елк", "и", "файл"}));
  // The brackets go around whole source words, not stems, which works only if the offsets span the
  // original text.
  EXPECT_EQ(column("SELECT highlight(t, 0, '[', ']') FROM t WHERE t MATCH ?1", "файлов ёлка running"),
            (std::vector<std::string>{"[Файлы], [ЁЛКИ] и [Running]-x²!"}));
}

TEST_F(StemTokenizerTest, QueriesAreTokenizedExactlyLikeDocuments) {
  fts5_api* fts = api();
  ASSERT_NE(fts, nullptr);
  void* userData = nullptr;
  fts5_tokenizer tok{};
  ASSERT_EQ(fts->xFindTokenizer(fts, StemTokenizerName, &userData, &tok), SQLITE_OK);
  const char* args[] = {"ignored", "args"};
  Fts5Tokenizer* t = nullptr;
  ASSERT_EQ(tok.xCreate(userData, args, 2, &t), SQLITE_OK);

  // Offsets count bytes: "Ёлки" is four two-byte letters, hence 0 to 8. The invalid byte \xff at
  // 22 ends the word before it and joins no token.
  const std::string text = "Ёлки, файлов\xff runs gpt4 the x²";
  const std::vector<Token> want = {{"елк", 0, 8},    {"файл", 10, 22}, {"run", 24, 28},
                                   {"gpt4", 29, 33}, {"the", 34, 37},  {"x²", 38, 41}};
  // A query split differently from the document would miss its own text, so the tokens must not
  // depend on the flags.
  for (int flags : {FTS5_TOKENIZE_DOCUMENT, FTS5_TOKENIZE_QUERY, FTS5_TOKENIZE_QUERY | FTS5_TOKENIZE_PREFIX,
                    FTS5_TOKENIZE_AUX}) {
    Collect c;
    EXPECT_EQ(tok.xTokenize(t, &c, flags, text.data(), static_cast<int>(text.size()), collectToken), SQLITE_OK);
    EXPECT_EQ(c.tokens, want) << "flags " << flags;
  }

  Collect failing;
  failing.failAt = 2;
  EXPECT_EQ(tok.xTokenize(t, &failing, FTS5_TOKENIZE_DOCUMENT, text.data(), static_cast<int>(text.size()),
                          collectToken),
            SQLITE_ABORT);
  EXPECT_EQ(failing.calls, 3) << "the scan stops at the first error";

  Collect empty;
  EXPECT_EQ(tok.xTokenize(t, &empty, FTS5_TOKENIZE_DOCUMENT, "", 0, collectToken), SQLITE_OK);
  EXPECT_TRUE(empty.tokens.empty());
  tok.xDelete(t);
}

TEST_F(StemTokenizerTest, TokensMadeAheadAreTheTokenizersAndServeOnlyTheirOwnText) {
  Tokens made;
  made.text = "Ёлки, файлов\xff runs gpt4 the x²";
  tokenize(made);
  std::vector<Token> got;
  for (const auto& t : made.tokens) {
    got.emplace_back(made.stems.substr(t.at, t.size), static_cast<int>(t.start), static_cast<int>(t.end));
  }
  EXPECT_EQ(got, (std::vector<Token>{{"елк", 0, 8},
                                     {"файл", 10, 22},
                                     {"run", 24, 28},
                                     {"gpt4", 29, 33},
                                     {"the", 34, 37},
                                     {"x²", 38, 41}}));

  // Tokens that are not the tokenizer's show which texts were handed them.
  exec("CREATE VIRTUAL TABLE t USING fts5(x, tokenize='kelvo_stem')");
  exec("CREATE VIRTUAL TABLE v USING fts5vocab(t, 'row')");
  Tokens ahead;
  ahead.text = "running files";
  ahead.stems = "madeahead";
  // A single token: the nine bytes of "madeahead", standing for source bytes 0 to 7, "running".
  ahead.tokens = {{0, 9, 0, 7}};
  {
    // Replay lasts as long as this object and applies only to an identical text: row 1 takes the
    // ready tokens, while row 2, one letter shorter, is tokenized as usual.
    ReplayTokens replay(&ahead);
    exec("INSERT INTO t(rowid, x) VALUES (1, 'running files'), (2, 'running file')");
  }
  exec("INSERT INTO t(rowid, x) VALUES (3, 'running files')");
  // Each entry is a term with its row count. Rows 2 and 3 both give "run" and "file"; row 1 gives
  // only the ready-made term.
  EXPECT_EQ(column("SELECT term || ':' || doc FROM v ORDER BY term"),
            (std::vector<std::string>{"file:2", "madeahead:1", "run:2"}));
  EXPECT_EQ(column("SELECT rowid FROM t WHERE t MATCH ?1 ORDER BY rowid", "run"),
            (std::vector<std::string>{"2", "3"}));
}

TEST_F(StemTokenizerTest, WorksWithContentlessDeletableTables) {
  // Such a table keeps the index but not the text, so searches and deletes cannot go back to the
  // original words.
  exec("CREATE VIRTUAL TABLE c USING fts5(x, tokenize='kelvo_stem', content='', contentless_delete=1)");
  exec("INSERT INTO c(rowid, x) VALUES (10, 'Файлы загружены'), (11, 'файлов нет'), (12, 'running jobs')");
  EXPECT_EQ(column("SELECT rowid FROM c WHERE c MATCH ?1 ORDER BY rowid", "файл"),
            (std::vector<std::string>{"10", "11"}));
  exec("DELETE FROM c WHERE rowid = 10");
  EXPECT_EQ(column("SELECT rowid FROM c WHERE c MATCH ?1 ORDER BY rowid", "файлами"),
            (std::vector<std::string>{"11"}));
  EXPECT_EQ(column("SELECT rowid FROM c WHERE c MATCH ?1", "run"), (std::vector<std::string>{"12"}));
}

TEST(StemTokenizer, RegistrationIsPerConnection) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  // The same statement fails before registration and succeeds after it.
  EXPECT_NE(sqlite3_exec(db, "CREATE VIRTUAL TABLE t USING fts5(x, tokenize='kelvo_stem')", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  EXPECT_NO_THROW(registerStemTokenizer(db));
  EXPECT_EQ(sqlite3_exec(db, "CREATE VIRTUAL TABLE t USING fts5(x, tokenize='kelvo_stem')", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  EXPECT_THROW(registerStemTokenizer(nullptr), base::Error);
}

}  // namespace
}  // namespace kelvo::chats
