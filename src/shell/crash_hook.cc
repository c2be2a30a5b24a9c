/*
 * Turns a panic into one row of crash_reports and then passes the panic on. The hook holds the
 * database path, the previous hook and the clock inside its closure. On a panic it first builds
 * the row in memory, then opens a connection, inserts and closes again, and calls the previous
 * hook last, so the row has been tried before that hook runs.
 */
#include "shell/crash_hook.h"

#include <sqlite3.h>

#include <utility>

namespace corvalin {

namespace {

// Whole units since the epoch; a clock that reads before 1970 gives 0.
template <typename Unit>
std::int64_t since_epoch(std::chrono::system_clock::time_point t) {
  // The cast drops the fraction: 1999 ms counted in seconds gives 1.
  auto count = std::chrono::duration_cast<Unit>(t.time_since_epoch()).count();
  return count < 0 ? 0 : static_cast<std::int64_t>(count);
}

}  // namespace

CrashRow make_crash_row(const PanicInfo& info, const SystemClock& clock) {
  CrashRow row;
  row.error = info.message.value_or("unknown panic");
  row.stack = format_location(info);
  row.id = "crash-" + std::to_string(since_epoch<std::chrono::milliseconds>(clock()));
  row.timestamp = since_epoch<std::chrono::seconds>(clock());
  return row;
}

void write_crash_row(const std::string& db_path, const CrashRow& row) {
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
              SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(db_path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    // SQLite may hand back a handle even when the open fails, and it has to be released; closing
    // null does nothing.
    sqlite3_close_v2(db);
    return;
  }
  sqlite3_extended_result_codes(db, 1);
  // Waits up to five seconds for a lock held by another connection before the insert gives up.
  sqlite3_busy_timeout(db, 5000);
  static constexpr const char* kInsert =
      "INSERT OR IGNORE INTO crash_reports "
      "(id, timestamp, error, stack, app_version, os, source) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'native')";
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, kInsert, -1, &stmt, nullptr) == SQLITE_OK) {
    sqlite3_bind_text(stmt, 1, row.id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(stmt, 2, row.timestamp);
    sqlite3_bind_text(stmt, 3, row.error.data(), static_cast<int>(row.error.size()),
                      SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 4, row.stack.data(), static_cast<int>(row.stack.size()),
                      SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 5, kAppVersion, -1, SQLITE_STATIC);
    sqlite3_bind_text(stmt, 6, kCrashOs, -1, SQLITE_STATIC);
    sqlite3_step(stmt);
  }
  // Also reached when the prepare failed; stmt is then null and finalize does nothing.
  sqlite3_finalize(stmt);
  sqlite3_close_v2(db);
}

PanicHook crash_report_hook(std::string db_path, PanicHook previous, SystemClock clock) {
  return [db_path = std::move(db_path), previous = std::move(previous),
          clock = std::move(clock)](const PanicInfo& info) {
    write_crash_row(db_path, make_crash_row(info, clock));
    if (previous) previous(info);
  };
}

}  // namespace corvalin
