// A thin layer over SQLite for the archive: connections with a cache of
// prepared statements, statements that reset themselves, transactions that
// roll back unless committed, and a small pool of connections.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace kelvo::chats {

// A prepared statement borrowed for one use: reset and unbound when it goes.
class Stmt {
 public:
  Stmt(sqlite3* db, sqlite3_stmt* st, bool owned);
  Stmt(Stmt&& o) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  Stmt& operator=(Stmt&&) = delete;
  ~Stmt();

  Stmt& bind(int i, std::int64_t v);
  Stmt& bind(int i, int v) { return bind(i, static_cast<std::int64_t>(v)); }
  Stmt& bind(int i, double v);
  Stmt& bind(int i, std::string_view text);
  Stmt& bind(int i, const std::string& text) { return bind(i, std::string_view(text)); }
  Stmt& bind(int i, const char* text) { return bind(i, std::string_view(text)); }
  Stmt& bindBlob(int i, std::span<const std::uint8_t> data);
  Stmt& bindNull(int i);
  // Binds the arguments to parameters 1, 2, ...
  template <class... A>
  Stmt& args(const A&... a) {
    int i = 0;
    (bind(++i, a), ...);
    return *this;
  }

  // Advances to the next row: true for a row, false when done.
  bool step();
  // Runs the statement to its end.
  void exec();

  std::int64_t i64(int col) const;
  double f64(int col) const;
  std::string_view text(int col) const;
  std::span<const std::uint8_t> blob(int col) const;
  bool null(int col) const;

 private:
  sqlite3* db_;
  sqlite3_stmt* st_;
  bool owned_;
};

// One database connection. Not for concurrent use: the pool hands each out
// to one caller at a time.
class Conn {
 public:
  // Opens a connection (flags: SQLite's open flags; the name may be a URI).
  Conn(const std::string& name, int flags);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // A statement prepared once per connection and reused.
  Stmt prepare(const std::string& sql);
  // Runs one or more statements without results.
  void exec(const std::string& sql);
  std::int64_t lastInsertRowid() const;
  int changes() const;
  sqlite3* raw() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

// "BEGIN IMMEDIATE" at construction; rolled back unless committed.
class Tx {
 public:
  explicit Tx(Conn& c);
  ~Tx();
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  void commit();

 private:
  Conn& c_;
  bool done_ = false;
};

// A read transaction for several statements that must see one snapshot of
// the database (a writer may commit between them otherwise); ended at scope
// exit. Nested use on a connection already in a transaction does nothing.
class ReadTx {
 public:
  explicit ReadTx(Conn& c);
  ~ReadTx();
  ReadTx(const ReadTx&) = delete;
  ReadTx& operator=(const ReadTx&) = delete;

 private:
  Conn& c_;
  bool began_ = false;
};

// At most max open connections, made on demand by make; a caller beyond that
// waits for one to come back.
class Pool {
 public:
  Pool(std::function<std::unique_ptr<Conn>()> make, std::size_t max);

  class Lease {
   public:
    Lease(Pool* p, std::unique_ptr<Conn> c) : pool_(p), conn_(std::move(c)) {}
    Lease(Lease&&) = default;
    ~Lease();
    Conn& operator*() const { return *conn_; }
    Conn* operator->() const { return conn_.get(); }

   private:
    Pool* pool_;
    std::unique_ptr<Conn> conn_;
  };

  Lease get();
  // Closes the idle connections; leases still out close when they return.
  void close();

 private:
  friend class Lease;
  void put(std::unique_ptr<Conn> c);

  std::function<std::unique_ptr<Conn>()> make_;
  std::size_t max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> idle_;
  std::size_t open_ = 0;
  bool closed_ = false;
};

// The message of the connection's last error.
std::string sqliteError(sqlite3* db);

}  // namespace kelvo::chats
