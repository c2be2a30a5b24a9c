// The database handle shared by every db_* command: DbState is one mutex
// over the one open SQLite connection to corvalin.db. Every command takes the
// lock first and holds it to its end; a command that unwinds while holding
// it poisons it (see core/lock.h). Connection and Statement are RAII owners
// of the SQLite handles; neither is thread-safe on its own.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/lock.h"
#include "core/result.h"

namespace corvalin {

// One prepared statement, finalised on destruction. Values are always bound
// by position; no caller value is ever spliced into SQL text.
class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)) {}
  Statement& operator=(Statement&& other) noexcept {
    if (this != &other) {
      sqlite3_finalize(stmt_);
      stmt_ = std::exchange(other.stmt_, nullptr);
    }
    return *this;
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(stmt_); }

  // Prepares sql on db (flags: sqlite3_prepare_v3's); the error is SQLite's
  // own message.
  static Result<Statement> prepare(sqlite3* db, std::string_view sql, unsigned flags = 0) {
    Statement s;
    int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), flags, &s.stmt_, nullptr);
    if (rc != SQLITE_OK) return Err(sqlite3_errmsg(db));
    return s;
  }

  sqlite3_stmt* get() const { return stmt_; }

  int bind(int index, std::int64_t v) { return sqlite3_bind_int64(stmt_, index, v); }
  int bind(int index, double v) { return sqlite3_bind_double(stmt_, index, v); }
  int bind(int index, std::string_view v) {
    return sqlite3_bind_text64(stmt_, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  }
  int bind_blob(int index, const void* data, std::size_t size) {
    return sqlite3_bind_blob64(stmt_, index, data, size, SQLITE_TRANSIENT);
  }
  int bind_null(int index) { return sqlite3_bind_null(stmt_, index); }

  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return sqlite3_step(stmt_); }
  int reset() { return sqlite3_reset(stmt_); }

  // Strict column reads of the current row: the column must hold exactly the
  // storage class asked for (text must also be valid UTF-8, a 32-bit read
  // must fit); anything else is an error naming the column and what it held.
  Result<std::string> column_text(int index) const;
  Result<std::optional<std::string>> column_text_or_null(int index) const;
  Result<std::int64_t> column_int64(int index) const;
  Result<std::int32_t> column_int32(int index) const;
  Result<std::vector<std::uint8_t>> column_blob(int index) const;

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// Owns one sqlite3* (closed on destruction); empty when default-built.
class Connection {
 public:
  Connection() = default;
  explicit Connection(sqlite3* db) : db_(db) {}
  Connection(Connection&& other) noexcept
      : db_(std::exchange(other.db_, nullptr)), kept_(std::move(other.kept_)) {
    other.kept_.clear();
  }
  Connection& operator=(Connection&& other) noexcept {
    if (this != &other) {
      close();
      db_ = std::exchange(other.db_, nullptr);
      kept_ = std::move(other.kept_);
      other.kept_.clear();
    }
    return *this;
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { close(); }

  sqlite3* get() const { return db_; }
  explicit operator bool() const { return db_ != nullptr; }
  // The connection's current error message.
  std::string message() const { return db_ ? sqlite3_errmsg(db_) : "no connection"; }

  // The kept statements go first: a statement left unfinalised would keep
  // the handle open after the close.
  void close() {
    kept_.clear();
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = nullptr;
  }

  // A statement of sql prepared once and kept for the connection's life, for
  // a command whose every call runs the same statements: reset, its bindings
  // cleared. It stays valid until close(); a schema change in between makes
  // SQLite prepare it again at its next step. The caller must be done with it
  // (reset) before the next call for the same text. The error is SQLite's.
  Result<Statement*> kept(std::string_view sql);

 private:
  sqlite3* db_ = nullptr;
  std::map<std::string, Statement, std::less<>> kept_;
};



using DbState = Locked<Connection>;

// Opens an existing database file for reading only, for when it cannot be
// opened for writing (a full disk): no journal change, no extension, no
// migration. Tries the shared-memory index first, then reading the file as
// it stands (without locks, and without what a write-ahead log may still
// hold). The error is the last attempt's message.
Result<Connection> open_read_only(const std::string& path);

}  // namespace corvalin
