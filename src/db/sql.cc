/*
 * Runs SQL statements and transactions over a raw SQLite connection. Single statements go through
 * bind_all, which checks and binds the values, and step_row, which reduces SQLite's codes to row,
 * end or error; run_to_end joins the two for execute and execute_kept. Transaction sends its BEGIN
 * and COMMIT through execute_batch, and its db_ pointer stays set for as long as a roll-back may
 * be owed.
 */
#include "db/sql.h"

#include <string>

namespace corvalin {
namespace {

struct Binder {
  Statement& stmt;
  int index;
  int operator()(std::nullptr_t) const { return stmt.bind_null(index); }
  int operator()(std::int64_t v) const { return stmt.bind(index, v); }
  int operator()(std::string_view v) const { return stmt.bind(index, v); }
  int operator()(std::span<const std::uint8_t> v) const {
    // A zero-length blob still binds as a blob, never as NULL.
    static const std::uint8_t empty = 0;
    return stmt.bind_blob(index, v.empty() ? &empty : v.data(), v.size());
  }
};

}  // namespace

Result<void> bind_all(sqlite3* db, Statement& stmt, std::span<const SqlValue> values) {
  // SQLite reports the largest parameter number, so a statement that uses ?1 twice still needs one
  // value. Without this check a parameter left unbound would count as NULL.
  int expected = sqlite3_bind_parameter_count(stmt.get());
  if (static_cast<std::size_t>(expected) != values.size()) {
    return Err("wrong number of parameters: got " + std::to_string(values.size()) +
               ", statement needs " + std::to_string(expected));
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    // SQLite numbers parameters from 1, so values[0] goes to ?1.
    int rc = std::visit(Binder{stmt, static_cast<int>(i) + 1}, values[i]);
    if (rc != SQLITE_OK) return Err(db_message(db));
  }
  return Ok();
}

Result<bool> step_row(sqlite3* db, Statement& stmt) {
  int rc = stmt.step();
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Err(db_message(db));
}

namespace {

// Binds and steps a statement to its end (rows are skipped); the rows it changed.
Result<std::int64_t> run_to_end(sqlite3* db, Statement& stmt, std::initializer_list<SqlValue> values) {
  if (auto bound = bind_all(db, stmt, values); !bound) return bound.err();
  for (;;) {
    auto row = step_row(db, stmt);
    if (!row) return row.err();
    if (!*row) break;
  }
  // The count covers the last completed INSERT, UPDATE or DELETE without trigger changes; a SELECT
  // leaves the earlier number standing.
  return static_cast<std::int64_t>(sqlite3_changes64(db));
}

}  // namespace

Result<std::int64_t> execute(sqlite3* db, std::string_view sql,
                             std::initializer_list<SqlValue> values) {
  auto stmt = Statement::prepare(db, sql);
  if (!stmt) return stmt.err();
  return run_to_end(db, *stmt, values);
}

Result<std::int64_t> execute_kept(Connection& conn, std::string_view sql,
                                  std::initializer_list<SqlValue> values) {
  auto stmt = conn.kept(sql);
  if (!stmt) return stmt.err();
  // The result is held, not returned at once, so that the reset also happens after a failure.
  Result<std::int64_t> changed = run_to_end(conn.get(), **stmt, values);
  (*stmt)->reset();
  return changed;
}

Result<void> execute_batch(sqlite3* db, const char* sql) {
  char* message = nullptr;
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    // The message can be null, in which case the code's general text serves. It is copied before
    // the buffer is freed.
    std::string text = message ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    return Err(std::move(text));
  }
  return Ok();
}

Result<std::vector<std::string>> query_texts(sqlite3* db, std::string_view sql,
                                             std::initializer_list<SqlValue> params) {
  return query_list<std::string>(db, sql, params,
                                 [](const Statement& row) { return row.column_text(0); });
}

Result<Transaction> Transaction::begin(sqlite3* db, const char* sql) {
  if (auto begun = execute_batch(db, sql); !begun) return begun.err();
  return Transaction(db);
}

Result<std::optional<Transaction>> begin_read(sqlite3* db) {
  // Autocommit is off inside a transaction, and SQLite rejects a nested BEGIN.
  if (sqlite3_get_autocommit(db) == 0) return std::optional<Transaction>();
  auto begun = Transaction::begin(db, "BEGIN");
  if (!begun) return begun.err();
  return std::optional<Transaction>(std::move(*begun));
}

Result<void> Transaction::commit() {
  // A failed commit leaves db_ set, so the destructor still rolls back.
  if (auto done = execute_batch(db_, "COMMIT"); !done) return done.err();
  db_ = nullptr;
  return Ok();
}

void Transaction::rollback() {
  // SQLite ends the transaction by itself on some errors, and a ROLLBACK would then fail.
  if (db_ != nullptr && sqlite3_get_autocommit(db_) == 0)
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  db_ = nullptr;
}

}  // namespace corvalin
