// The archive needs SQLite with FTS5 and contentless-delete tables (3.43+);
// this proves the library the build links has them.
#include <gtest/gtest.h>
#include <sqlite3.h>

namespace {

struct Db {
  sqlite3* db = nullptr;
  // sqlite3_close accepts null, so a Db whose open never ran can still be destroyed.
  ~Db() { sqlite3_close(db); }
  void exec(const char* sql) {
    char* err = nullptr;
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, &err);
    // Copied out before sqlite3_free releases the buffer; err stays null when the statement
    // succeeds.
    std::string msg = err != nullptr ? err : "";
    sqlite3_free(err);
    ASSERT_EQ(rc, SQLITE_OK) << sql << ": " << msg;
  }
  long long count(const char* sql) {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    // Stays -1 when no row comes back, so a failed query cannot pass for a count of 0.
    long long n = -1;
    if (sqlite3_step(st) == SQLITE_ROW) n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return n;
  }
};

TEST(Sqlite, ContentlessDeleteFts5) {
  EXPECT_GE(sqlite3_libversion_number(), 3043000) << sqlite3_libversion();
  Db d;
  ASSERT_EQ(sqlite3_open(":memory:", &d.db), SQLITE_OK);
  d.exec("CREATE VIRTUAL TABLE idx USING fts5(body, content='', contentless_delete=1)");
  d.exec("INSERT INTO idx(rowid, body) VALUES (1, 'alpha beta'), (2, 'beta gamma'), (3, 'gamma delta')");
  EXPECT_EQ(d.count("SELECT count(*) FROM idx WHERE idx MATCH 'beta'"), 2);
  d.exec("DELETE FROM idx WHERE rowid = 2");
  EXPECT_EQ(d.count("SELECT count(*) FROM idx WHERE idx MATCH 'beta'"), 1);
  // Rows 2 and 3 both held gamma. With row 2 deleted the first match must be rowid 3, which shows
  // the index itself forgot the row.
  EXPECT_EQ(d.count("SELECT rowid FROM idx WHERE idx MATCH 'gamma'"), 3);
}

}  // namespace
