// Shared helpers of the database tests: a real temporary directory, a
// migrated corvalin.db opened through open_database, and direct SQL on the
// same connection for arranging rows and forcing failures.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/connection.h"
#include "db/database.h"
#include "db/migrations.h"

namespace corvalin::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvalin-db-XXXXXX").string();
    char* made = mkdtemp(pattern.data());
    EXPECT_NE(made, nullptr);
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Opens path through open_database with stdout captured; the captured text
// goes to *log when given.
inline Result<Connection> open_quietly(const std::filesystem::path& path,
                                       const std::optional<std::filesystem::path>& extension = {},
                                       std::string* log = nullptr) {
  ::testing::internal::CaptureStdout();
  auto conn = open_database(path, extension);
  std::string out = ::testing::internal::GetCapturedStdout();
  if (log != nullptr) *log = out;
  return conn;
}

// Runs SQL directly; fails the test on error.
inline void exec(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
  EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (message ? message : "");
  sqlite3_free(message);
}

// The rows of a query, each row's columns joined by '|' (NULL as "NULL").
inline std::vector<std::string> rows(sqlite3* db, const std::string& sql) {
  std::vector<std::string> out;
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK)
      << sql << ": " << sqlite3_errmsg(db);
  while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
    std::string row;
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      if (i > 0) row += "|";
      const unsigned char* text = sqlite3_column_text(stmt, i);
      row += text ? reinterpret_cast<const char*>(text) : "NULL";
    }
    out.push_back(row);
  }
  sqlite3_finalize(stmt);
  return out;
}

inline std::string scalar(sqlite3* db, const std::string& sql) {
  auto r = rows(db, sql);
  return r.empty() ? "<no row>" : r.front();
}

// Runs the migration entries up to `version` on a new file, as an older build
// of the program would have left it.
inline void build_file_at(const std::filesystem::path& path, std::uint32_t version) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.string().c_str(), &db), SQLITE_OK);
  for (const Migration& m : migrations()) {
    if (m.version > version) break;
    if (m.func != nullptr) {
      ASSERT_TRUE(m.func(db).ok());
    } else {
      exec(db, m.sql);
    }
  }
  exec(db, "PRAGMA user_version = " + std::to_string(version));
  sqlite3_close(db);
}

// Runs `sql` on the file through a connection of its own, outside the program.
inline void with_file(const std::filesystem::path& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.string().c_str(), &db), SQLITE_OK);
  exec(db, sql);
  sqlite3_close(db);
}

// A migrated database in its own directory, held in a DbState as the
// commands receive it. raw is the same connection, for arranging rows and
// forcing failures between calls (the tests are single-threaded).
struct TestDb {
  TempDir dir;
  std::unique_ptr<DbState> state;
  sqlite3* raw = nullptr;

  TestDb() {
    auto conn = open_quietly(dir / "corvalin.db");
    EXPECT_TRUE(conn.ok()) << (conn.ok() ? "" : conn.error());
    raw = conn->get();
    state = std::make_unique<DbState>(std::move(*conn));
  }
  DbState& db() { return *state; }
  void sql(const std::string& text) { exec(raw, text); }
  std::vector<std::string> query(const std::string& text) { return rows(raw, text); }
  std::string value(const std::string& text) { return scalar(raw, text); }
};

// Poisons a lock the way a failing command does: a fault unwinds through a
// held guard.
template <typename State>
void poison_by_fault(State& state) {
  try {
    auto guard = state.lock();
    ASSERT_TRUE(guard.ok());
    throw std::runtime_error("fault inside a command");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(state.poisoned());
}

// Counts the statements a connection starts.
class StatementCounter {
 public:
  explicit StatementCounter(sqlite3* db) : db_(db) {
    sqlite3_trace_v2(db_, SQLITE_TRACE_STMT, &StatementCounter::on_statement, this);
  }
  ~StatementCounter() { sqlite3_trace_v2(db_, 0, nullptr, nullptr); }
  int count() const { return count_; }

 private:
  static int on_statement(unsigned, void* self, void*, void*) {
    ++static_cast<StatementCounter*>(self)->count_;
    return 0;
  }
  sqlite3* db_;
  int count_ = 0;
};

// A fixed clock for the rows the back end stamps.
inline std::atomic<std::int64_t> g_fixed_seconds{0};
inline std::chrono::system_clock::time_point fixed_clock() {
  return std::chrono::system_clock::time_point(std::chrono::seconds(g_fixed_seconds.load()));
}
class FixedClock {
 public:
  explicit FixedClock(std::int64_t seconds) {
    set(seconds);
    set_clock_source(&fixed_clock);
  }
  ~FixedClock() { set_clock_source(nullptr); }
  void set(std::int64_t seconds) { g_fixed_seconds = seconds; }
};

}  // namespace corvalin::testing
