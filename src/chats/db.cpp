/*
 * Ties SQLite handles to object lifetimes and turns failing result codes into exceptions.
 * Conn::prepare lends its cached statements to Stmt objects, whose destructor makes them reusable,
 * so a Stmt must be gone before its Conn. The transaction types ask SQLite whether a transaction
 * is open instead of relying on their own flags alone. Pool moves a Conn into a Lease and gets it
 * back when the Lease dies; its idle list, count and closed flag are guarded by one mutex.
 */
#include "chats/db.h"

#include <sqlite3.h>

#include "base/error.h"

namespace kelvo::chats {

using base::Error;

std::string sqliteError(sqlite3* db) { return db != nullptr ? sqlite3_errmsg(db) : "out of memory"; }

namespace {

[[noreturn]] void fail(sqlite3* db) { throw Error(sqliteError(db)); }

void check(sqlite3* db, int rc) {
  if (rc != SQLITE_OK) fail(db);
}

}  // namespace

Stmt::Stmt(sqlite3* db, sqlite3_stmt* st, bool owned) : db_(db), st_(st), owned_(owned) {}

// The source loses its handle, so its destructor does not reset the statement the new object is
// using.
Stmt::Stmt(Stmt&& o) noexcept : db_(o.db_), st_(o.st_), owned_(o.owned_) { o.st_ = nullptr; }

Stmt::~Stmt() {
  if (st_ == nullptr) return;
  if (owned_) {
    sqlite3_finalize(st_);
    return;
  }
  // A borrowed statement goes back to the cache, so it must be neither stepping nor holding the
  // last user's values.
  sqlite3_reset(st_);
  sqlite3_clear_bindings(st_);
}

Stmt& Stmt::bind(int i, std::int64_t v) {
  check(db_, sqlite3_bind_int64(st_, i, v));
  return *this;
}

Stmt& Stmt::bind(int i, double v) {
  check(db_, sqlite3_bind_double(st_, i, v));
  return *this;
}

Stmt& Stmt::bind(int i, std::string_view text) {
  // A null pointer would bind SQL NULL, so an empty view is given a real address. SQLITE_TRANSIENT
  // makes SQLite copy the bytes; the caller's text may go at once.
  check(db_, sqlite3_bind_text64(st_, i, text.data() != nullptr ? text.data() : "", text.size(), SQLITE_TRANSIENT,
                                 SQLITE_UTF8));
  return *this;
}

Stmt& Stmt::bindBlob(int i, std::span<const std::uint8_t> data) {
  static const std::uint8_t empty = 0;
  check(db_, sqlite3_bind_blob64(st_, i, data.empty() ? &empty : data.data(), data.size(), SQLITE_TRANSIENT));
  return *this;
}

Stmt& Stmt::bindNull(int i) {
  check(db_, sqlite3_bind_null(st_, i));
  return *this;
}

bool Stmt::step() {
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  fail(db_);
}

void Stmt::exec() {
  while (step()) {
  }
}

std::int64_t Stmt::i64(int col) const { return sqlite3_column_int64(st_, col); }
double Stmt::f64(int col) const { return sqlite3_column_double(st_, col); }

// The view is SQLite's memory, valid until the next step or the end of the Stmt. The text is
// fetched before its length because fetching may convert the value. NULL gives an empty view;
// null() tells it from an empty text.
std::string_view Stmt::text(int col) const {
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
  if (p == nullptr) return {};
  return {p, static_cast<std::size_t>(sqlite3_column_bytes(st_, col))};
}

std::span<const std::uint8_t> Stmt::blob(int col) const {
  auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(st_, col));
  if (p == nullptr) return {};
  return {p, static_cast<std::size_t>(sqlite3_column_bytes(st_, col))};
}

bool Stmt::null(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }

Conn::Conn(const std::string& name, int flags) {
  int rc = sqlite3_open_v2(name.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite may hand out a handle even when opening fails. Its message is copied before the
    // close, and the destructor will not run after the throw.
    std::string msg = sqliteError(db_);
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw Error(msg);
  }
  sqlite3_extended_result_codes(db_, 1);
}

Conn::~Conn() {
  // Statements go first, as SQLite keeps a connection alive while statements on it remain.
  for (auto& [sql, st] : cache_) sqlite3_finalize(st);
  sqlite3_close_v2(db_);
}

Stmt Conn::prepare(const std::string& sql) {
  auto it = cache_.find(sql);
  if (it != cache_.end()) {
    // A statement still stepping (a nested use of the same query) gets a
    // fresh copy of its own.
    if (sqlite3_stmt_busy(it->second) == 0) return Stmt(db_, it->second, false);
    sqlite3_stmt* st = nullptr;
    check(db_, sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &st, nullptr));
    return Stmt(db_, st, true);
  }
  sqlite3_stmt* st = nullptr;
  check(db_, sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &st,
                                nullptr));
  cache_.emplace(sql, st);
  return Stmt(db_, st, false);
}

void Conn::exec(const std::string& sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err != nullptr ? err : sqliteError(db_);
    sqlite3_free(err);
    throw Error(msg);
  }
}

std::int64_t Conn::lastInsertRowid() const { return sqlite3_last_insert_rowid(db_); }
int Conn::changes() const { return sqlite3_changes(db_); }

Tx::Tx(Conn& c) : c_(c) { c_.exec("BEGIN IMMEDIATE"); }

Tx::~Tx() {
  // SQLite may already have rolled back by itself after an error, hence the autocommit test. The
  // raw call ignores failure because a destructor must not throw.
  if (!done_ && sqlite3_get_autocommit(c_.raw()) == 0) sqlite3_exec(c_.raw(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void Tx::commit() {
  c_.exec("COMMIT");
  // Set only after COMMIT succeeded, so a failed one is still rolled back.
  done_ = true;
}

ReadTx::ReadTx(Conn& c) : c_(c) {
  if (sqlite3_get_autocommit(c_.raw()) == 0) return;
  // A plain BEGIN is deferred: the snapshot starts with the first read, not here.
  c_.exec("BEGIN");
  began_ = true;
}

ReadTx::~ReadTx() {
  if (began_ && sqlite3_get_autocommit(c_.raw()) == 0) sqlite3_exec(c_.raw(), "COMMIT", nullptr, nullptr, nullptr);
}

Pool::Pool(std::function<std::unique_ptr<Conn>()> make, std::size_t max) : make_(std::move(make)), max_(max) {}

Pool::Lease::~Lease() {
  if (conn_ != nullptr) pool_->put(std::move(conn_));
}

Pool::Lease Pool::get() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || !idle_.empty() || open_ < max_; });
  if (closed_) throw Error("chats: archive is closed");
  if (!idle_.empty()) {
    auto c = std::move(idle_.back());
    idle_.pop_back();
    return Lease(this, std::move(c));
  }
  // open_ counts idle and lent connections. The slot is taken before unlocking, so the limit holds
  // while make_ runs without the lock; if make_ throws, the slot is returned and a waiter is
  // woken.
  ++open_;
  lock.unlock();
  try {
    return Lease(this, make_());
  } catch (...) {
    lock.lock();
    --open_;
    cv_.notify_one();
    throw;
  }
}

void Pool::put(std::unique_ptr<Conn> c) {
  std::lock_guard lock(mu_);
  if (closed_) {
    --open_;
    c.reset();
  } else {
    idle_.push_back(std::move(c));
  }
  cv_.notify_one();
}

void Pool::close() {
  std::vector<std::unique_ptr<Conn>> idle;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // Swapped into a local so that the connections close after the lock is released. Those still
    // lent are counted off in put().
    idle.swap(idle_);
    open_ -= idle.size();
  }
  cv_.notify_all();
}

}  // namespace kelvo::chats
