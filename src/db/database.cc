#include "db/database.h"

#include <atomic>
#include <string>
#include <thread>

#include "db/migrations.h"
#include "db/sql.h"

namespace corvalin {
namespace {

// With SQLITE_OPEN_NOMUTEX the engine does not serialise calls on a connection, so two threads
// must not use it at the same moment; the DbState lock keeps them apart.
constexpr int kOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
constexpr int kBusyTimeoutMs = 5000;
constexpr int kBackupPagesPerStep = 100;
constexpr std::chrono::milliseconds kBackupPause{10};

// Null stands for the system clock. Atomic because it is set and read without the database lock.
std::atomic<ClockSource> g_clock{nullptr};

// Opens a connection the way the main one is opened: read-write, created when
// missing, URI names, no engine mutex, extended result codes, 5 s busy wait.
// The error is the database layer's message.
Result<Connection> open_connection(const std::string& path) {
  // SQLite reads the path as a C string and would stop at the first NUL, opening a different file
  // from the one named.
  if (path.find('\0') != std::string::npos) return Err("path contains a NUL character");
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, kOpenFlags, nullptr);
  Connection conn(raw);  // closes raw on every path below
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the more precise message. Without
    // one, only the general text for rc is available.
    return Err(raw != nullptr ? db_message(raw) : std::string(sqlite3_errstr(rc)));
  }
  sqlite3_extended_result_codes(raw, 1);
  if (sqlite3_busy_timeout(raw, kBusyTimeoutMs) != SQLITE_OK) return Err(db_message(raw));
  return conn;
}

Result<void> load_extension(sqlite3* db, const std::string& path) {
  if (path.find('\0') != std::string::npos) return Err("path contains a NUL character");
  // This engine does not permit C-level loading by default: allow it for
  // this one load only (never the SQL function), then close the door again.
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 1, nullptr);
  char* message = nullptr;
  int rc = sqlite3_load_extension(db, path.c_str(), nullptr, &message);
  // Switched off before rc is looked at, so a failed load takes this path too.
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite allocates the message, and only for some failures. It is copied into text first
    // because sqlite3_free releases it; freeing null does nothing.
    std::string text = message ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    return Err(std::move(text));
  }
  return Ok();
}

// Converts the tables named by replicated_tables() and records each in _crr_meta. Tables already
// marked are skipped, so reopening a database does not convert them again. The migrations must
// have run, since crsql_as_crr needs an existing table.
Result<void> enable_crr(sqlite3* db) {
  if (auto r = execute_batch(db,
                             "CREATE TABLE IF NOT EXISTS _crr_meta ( table_name TEXT PRIMARY KEY, "
                             "enabled INTEGER NOT NULL DEFAULT 0 );");
      !r)
    return db_fail("crr meta table creation failed", r.error());
  for (const char* table : replicated_tables()) {
    if (table_marked_replicated(db, table)) continue;
    const std::string sql = std::string("SELECT crsql_as_crr('") + table + "');";
    if (auto r = execute_batch(db, sql.c_str()); !r)
      return db_fail(std::string("crsql_as_crr('") + table + "') failed", r.error());
    // Recorded only after the conversion succeeded, so a table that failed to convert is not
    // marked as enabled.
    if (auto r = execute(db, "INSERT OR REPLACE INTO _crr_meta (table_name, enabled) VALUES (?1, 1)",
                         {std::string_view(table)});
        !r)
      return db_fail("crr meta update failed", r.error());
  }
  return Ok();
}

// The replicated columns that the queries read as 32-bit integers:
// a merged value outside that range would make every list of them fail, so
// the extension refuses it.
constexpr const char* kInt32Columns[][2] = {{"messages", "encrypted"},
                                            {"messages", "edited"},
                                            {"messages", "delivered"},
                                            {"contacts", "is_encrypted"}};

// Only an extension that offers crsql_column_range is told; another one
// merges as it always did.
Result<void> declare_column_ranges(sqlite3* db) {
  // Asking the function list first matters: calling a function that is not registered is an SQL
  // error and would make the whole opening fail.
  auto offered = Statement::prepare(
      db, "SELECT 1 FROM pragma_function_list WHERE name = 'crsql_column_range'");
  if (!offered) return db_fail("crr column range failed", offered.error());
  auto row = step_row(db, *offered);
  if (!row) return db_fail("crr column range failed", row.error());
  if (!*row) return Ok();
  for (const auto& [table, column] : kInt32Columns) {
    const std::string sql = std::string("SELECT crsql_column_range('") + table + "', '" + column +
                            "', -2147483648, 2147483647);";
    if (auto r = execute_batch(db, sql.c_str()); !r) return db_fail("crr column range failed", r.error());
  }
  return Ok();
}

}  // namespace

// Fractions are dropped, so 1999 ms after the epoch gives 1.
std::int64_t seconds_since_epoch(std::chrono::system_clock::time_point t) {
  auto since = t.time_since_epoch();
  if (since.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

std::int64_t now_seconds() {
  // Loaded once into a local, so the null test and the call see the same pointer even if another
  // thread changes the clock in between.
  ClockSource source = g_clock.load();
  return seconds_since_epoch(source != nullptr ? source() : std::chrono::system_clock::now());
}

void set_clock_source(ClockSource source) { g_clock.store(source); }

// Takes no lock itself: a caller that shares the connection must already hold it, as
// db_get_migration_version does.
Result<std::uint32_t> query_user_version(sqlite3* db) {
  auto stmt = Statement::prepare(db, "PRAGMA user_version");
  if (!stmt) return db_fail("failed to read user_version", stmt.error());
  auto row = step_row(db, *stmt);
  if (!row) return db_fail("failed to read user_version", row.error());
  if (!*row) return db_fail("failed to read user_version", "query returned no rows");
  auto value = stmt->column_int64(0);
  if (!value) return db_fail("failed to read user_version", value.error());
  // SQLite keeps user_version as a signed 32-bit number, so a file can hold a negative one.
  // Unchecked, the cast would turn -1 into 4294967295.
  if (*value < 0 || *value > 4294967295LL) {
    return db_fail("failed to read user_version",
                   "value " + std::to_string(*value) + " is out of the unsigned 32-bit range");
  }
  return static_cast<std::uint32_t>(*value);
}

Result<Connection> open_database(const std::filesystem::path& db_path,
                                 const std::optional<std::filesystem::path>& extension_path) {
  auto conn = open_connection(db_path.string());
  if (!conn) return db_fail("failed to open database", conn.error());
  sqlite3* db = conn->get();
  // Any return below drops conn, which closes the connection.
  if (auto r = execute_batch(db, "PRAGMA journal_mode = WAL;"); !r)
    return db_fail("failed to set WAL mode", r.error());
  if (auto r = execute_batch(db, "PRAGMA foreign_keys = ON;"); !r)
    return db_fail("failed to enable foreign keys", r.error());
  if (extension_path) {
    if (auto r = load_extension(db, extension_path->string()); !r)
      return db_fail("failed to load cr-sqlite extension", r.error());
  }
  if (auto r = run_migrations(db); !r) return r.err();
  // Comes after the migrations because both helpers work on tables those create. Their errors
  // already carry a prefix and are passed on unchanged.
  if (extension_path) {
    if (auto r = enable_crr(db); !r) return r.err();
    if (auto r = declare_column_ranges(db); !r) return r.err();
  }
  return conn;
}

// cr-sqlite keeps prepared statements on the connection, and crsql_finalize releases them. It has
// to run before the connection is closed, because open statements keep SQLite from closing it
// fully.
Result<void> finalize_database(DbState& state) {
  auto guard = lock_db(state);
  if (!guard) return guard.err();
  if (auto r = execute_batch((**guard).get(), "SELECT crsql_finalize();"); !r)
    return db_fail("crsql_finalize failed", r.error());
  return Ok();
}

// db_get_migration_version
Result<std::uint32_t> db_get_migration_version(DbState& state) {
  auto guard = state.lock();
  if (!guard) return db_fail("db lock failed", guard.error());
  return query_user_version((**guard).get());
}

// db_backup
Result<void> db_backup(DbState& state, const std::string& path) {
  auto guard = lock_db(state);
  if (!guard) return guard.err();
  sqlite3* source = (**guard).get();
  auto dest = open_connection(path);
  if (!dest) return db_fail("failed to open backup destination", dest.error());
  sqlite3_backup* backup = sqlite3_backup_init(dest->get(), "main", source, "main");
  // SQLite stores a failed backup start in the destination connection, so the message is read from
  // there and not from the source.
  if (backup == nullptr) return db_fail("failed to initialize backup", db_message(dest->get()));

  // Busy or locked steps are retried, but only for a bounded time: the lock
  // is held throughout and the exit handler waits for it.
  std::optional<std::chrono::steady_clock::time_point> busy_since;
  std::string failure;
  // Each pass copies up to 100 pages and then pauses 10 ms. A database of 250 pages takes three
  // passes, and the third returns SQLITE_DONE.
  for (;;) {
    auto step_started = std::chrono::steady_clock::now();
    int rc = sqlite3_backup_step(backup, kBackupPagesPerStep);
    if (rc == SQLITE_DONE) break;
    // Extended codes keep the primary code in the low byte: SQLITE_BUSY_SNAPSHOT is 517, and 517 &
    // 0xff is 5, SQLITE_BUSY.
    int primary = rc & 0xff;
    if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) {
      // Counted from the start of the first busy step, so time spent waiting inside that step is
      // part of the limit.
      if (!busy_since) busy_since = step_started;
      if (std::chrono::steady_clock::now() - *busy_since >= kBackupBusyLimit) {
        failure = "database is busy";
        break;
      }
    } else if (rc == SQLITE_OK) {
      // Progress starts the limit afresh: it bounds one unbroken busy stretch, not the whole
      // backup.
      busy_since.reset();
    } else {
      failure = sqlite3_errstr(rc);
      break;
    }
    std::this_thread::sleep_for(kBackupPause);
  }
  // Needed on success and failure alike, to release the backup object while both connections are
  // still open.
  int finished = sqlite3_backup_finish(backup);
  // Checked before finished, because sqlite3_backup_finish returns SQLITE_OK for a copy given up
  // while busy.
  if (!failure.empty()) return db_fail("backup failed", failure);
  if (finished != SQLITE_OK) return db_fail("backup failed", db_message(dest->get()));
  return Ok();
}

}  // namespace corvalin
