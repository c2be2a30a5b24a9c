// The numbered schema migrations of corvalin.db and the walk that applies
// them. run_migrations is called only by open_database, on the setup thread,
// before DbState exists; each entry commits together with its user_version.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <span>
#include <string_view>

#include "core/result.h"

namespace corvalin {

// Either a fixed SQL batch that run_migrations wraps in a transaction of its
// own (func == nullptr), or a function that performs the whole step itself,
// transaction and user_version included (sql == nullptr).
struct Migration {
  std::uint32_t version;
  const char* name;
  const char* sql;
  Result<void> (*func)(sqlite3* db);
};

inline constexpr std::uint32_t kSchemaVersion = 27;

// All entries in ascending version order (there is no version 2 or 6).
std::span<const Migration> migrations();

// Applies every entry above the file's version, logging each on stdout.
Result<void> run_migrations(sqlite3* db);

// Version 17: adds messages.delivered (1 for every existing message), inside
// crsql_begin_alter/crsql_commit_alter when messages is already replicated.
Result<void> add_delivered_column(sqlite3* db);
// v25: the author's signature of a message, carried with it when relayed.
Result<void> add_signature_column(sqlite3* db);

// The tables replicated between the user's own devices, in registration
// order. A later ALTER of one runs between crsql_begin_alter and
// crsql_commit_alter, as v17 does for messages.
std::span<const char* const> replicated_tables();

// Whether _crr_meta records the table as replicated; any failure reads false.
bool table_marked_replicated(sqlite3* db, std::string_view table);
bool messages_marked_replicated(sqlite3* db);

}  // namespace corvalin
