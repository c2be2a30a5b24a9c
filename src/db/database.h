// Opening, configuring and finalising corvalin.db, the clock the back end
// stamps rows with, and the two maintenance commands. open_database runs once
// on the setup thread before DbState exists; every other function here takes
// the DbState lock itself and holds it to its end.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/result.h"
#include "db/connection.h"

namespace corvalin {

// Opens (creating when missing) and migrates the database at db_path: WAL,
// foreign keys on, the replication extension when extension_path is given,
// the migrations, then `messages` made replicated. Replicated mode means
// exactly "an extension path was given". On failure nothing stays open.
Result<Connection> open_database(const std::filesystem::path& db_path,
                                 const std::optional<std::filesystem::path>& extension_path);

// Runs "SELECT crsql_finalize();" under the lock, for the exit handler. The
// connection stays open. Fails with "no such function" without the extension.
Result<void> finalize_database(DbState& db);

// PRAGMA user_version as an unsigned 32-bit value, or
// "failed to read user_version: {e}".
Result<std::uint32_t> query_user_version(sqlite3* db);

// Whole seconds since the Unix epoch, truncated; 0 before 1970. The only
// source of the times the back end stamps into rows.
std::int64_t now_seconds();
std::int64_t seconds_since_epoch(std::chrono::system_clock::time_point t);

// The clock behind now_seconds, replaceable so tests can stamp known times;
// nullptr restores the system clock. Any thread may call it.
using ClockSource = std::chrono::system_clock::time_point (*)();
void set_clock_source(ClockSource source);

// db_get_migration_version
Result<std::uint32_t> db_get_migration_version(DbState& db);

// db_backup: an online copy of the open database into the file at path,
// taken under the lock. A source or destination that stays busy for
// kBackupBusyLimit ends it with "backup failed: database is busy".
inline constexpr std::chrono::milliseconds kBackupBusyLimit{5000};
Result<void> db_backup(DbState& db, const std::string& path);

}  // namespace corvalin
