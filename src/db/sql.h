// Small helpers that every database worker runs its statements through:
// binding by position with a parameter-count check, one-shot execution,
// batches, list queries with the three list error texts, transactions and the
// DbState lock with its error text. All of them work on a connection the
// caller already holds under the DbState lock (or owns outright).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.h"
#include "db/connection.h"

namespace corvalin {

// One positional parameter: NULL, a 64-bit integer, text or a blob.
using SqlValue = std::variant<std::nullptr_t, std::int64_t, std::string_view,
                              std::span<const std::uint8_t>>;

// "{what}: {e}", the shape of every database error text.
inline Err db_fail(std::string_view what, std::string_view e) {
  std::string text(what);
  text += ": ";
  text += e;
  return Err(std::move(text));
}

// The connection's current error message.
inline std::string db_message(sqlite3* db) { return sqlite3_errmsg(db); }

// Binds values to ?1..?n; fails when n differs from the statement's count.
Result<void> bind_all(sqlite3* db, Statement& stmt, std::span<const SqlValue> values);
inline Result<void> bind_all(sqlite3* db, Statement& stmt,
                             std::initializer_list<SqlValue> values) {
  return bind_all(db, stmt, std::span<const SqlValue>(values.begin(), values.size()));
}

// Prepares, binds and steps one statement to its end (rows are skipped);
// the number of rows it changed. The error is the bare database message.
Result<std::int64_t> execute(sqlite3* db, std::string_view sql,
                             std::initializer_list<SqlValue> values = {});

// As execute, with the statement the connection keeps for sql (prepared at
// its first use): for the commands that run on every message, whose
// statements on tables with triggers cost more to prepare than to run. The
// statement is reset before it returns, ready for the next call.
Result<std::int64_t> execute_kept(Connection& conn, std::string_view sql,
                                  std::initializer_list<SqlValue> values = {});

// Runs every statement of a batch in turn; the error is the database message.
Result<void> execute_batch(sqlite3* db, const char* sql);

// Steps once; Result of whether a row is there (error: the database message).
Result<bool> step_row(sqlite3* db, Statement& stmt);

// The error texts of one list query.
struct ListTexts {
  const char* prepare = "prepare failed";
  const char* query = "query failed";
  const char* row = "row read failed";
};

// Runs a query and maps every row; the first failure discards the rows read
// so far. map_row: Result<T>(const Statement&).
template <typename T, typename MapRow>
Result<std::vector<T>> query_list(sqlite3* db, std::string_view sql,
                                  std::span<const SqlValue> params, MapRow map_row,
                                  ListTexts texts = {}) {
  auto stmt = Statement::prepare(db, sql);
  if (!stmt) return db_fail(texts.prepare, stmt.error());
  if (auto bound = bind_all(db, *stmt, params); !bound) return db_fail(texts.query, bound.error());
  std::vector<T> rows;
  for (;;) {
    auto has_row = step_row(db, *stmt);
    if (!has_row) return db_fail(texts.row, has_row.error());
    if (!*has_row) break;
    Result<T> row = map_row(static_cast<const Statement&>(*stmt));
    if (!row) return db_fail(texts.row, row.error());
    rows.push_back(std::move(*row));
  }
  return rows;
}
template <typename T, typename MapRow>
Result<std::vector<T>> query_list(sqlite3* db, std::string_view sql,
                                  std::initializer_list<SqlValue> params, MapRow map_row,
                                  ListTexts texts = {}) {
  return query_list<T>(db, sql, std::span<const SqlValue>(params.begin(), params.size()),
                       std::move(map_row), texts);
}

// One text column per row.
Result<std::vector<std::string>> query_texts(sqlite3* db, std::string_view sql,
                                             std::initializer_list<SqlValue> params = {});

// An explicit transaction that rolls back unless committed. Only the
// migrations and the commands whose steps must not survive a partial failure
// use one.
class Transaction {
 public:
  // "BEGIN IMMEDIATE" (or the statement given); the error is the database message.
  static Result<Transaction> begin(sqlite3* db, const char* sql = "BEGIN IMMEDIATE");
  Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction() { rollback(); }

  Result<void> commit();
  // Rolls back when the connection is still inside the transaction.
  void rollback();

 private:
  explicit Transaction(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

// One read transaction over the statements a command runs next, when the
// connection is not already inside one (then nothing is begun): each
// statement would otherwise begin and end a read of the log of its own,
// which costs more than reading a row. Read only: ending it by the
// roll-back of the destructor loses nothing.
Result<std::optional<Transaction>> begin_read(sqlite3* db);

// The DbState lock as every command takes it: "database lock failed: {e}".
inline Result<DbState::Guard> lock_db(DbState& state) {
  auto guard = state.lock();
  if (!guard) return db_fail("database lock failed", guard.error());
  return guard;
}

}  // namespace corvalin
