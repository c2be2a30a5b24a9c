/*
 * Brings a database file up to the current schema by walking a table of numbered steps and
 * applying those above the file's stored user_version. A step is either SQL text, run by
 * apply_sql, or a function that goes through alter_messages, which adds a column to a messages
 * table that may already be replicated. Both paths put the schema change and the new user_version
 * in one transaction, so a failed step leaves the file at the version before it and the next start
 * resumes there. Later steps build on earlier ones, so the walk stops at the first error.
 */
#include "db/migrations.h"

#include <cstdio>
#include <string>

#include "db/database.h"
#include "db/sql.h"

namespace corvalin {
namespace {

// Keep the entries ascending: run_migrations walks them as listed. Version 7 copies with SELECT *,
// which matches columns by position, and this works because versions 1, 3 and 5 leave messages
// with the same column order as messages_new, encrypted and message_type last. Version 24 fills
// its map from the index made in 21, and 27 copies rowid explicitly so that the map still points
// at the right rows. A file that has passed an entry does not run it again, so an edit to an old
// entry misses such files; a schema change needs a new entry with a higher number.
const Migration kMigrations[] = {
    {1, "create_messages_table",
     "CREATE TABLE IF NOT EXISTS messages ( id TEXT NOT NULL PRIMARY KEY, sender_peer_id TEXT NOT "
     "NULL DEFAULT '', sender_name TEXT NOT NULL DEFAULT '', recipient_peer_id TEXT NOT NULL "
     "DEFAULT '', body TEXT NOT NULL DEFAULT '', timestamp INTEGER NOT NULL DEFAULT 0 ); CREATE "
     "INDEX IF NOT EXISTS idx_messages_conversation ON messages (sender_peer_id, "
     "recipient_peer_id);",
     nullptr},
    {3, "add_encrypted_column",
     "ALTER TABLE messages ADD COLUMN encrypted INTEGER NOT NULL DEFAULT 0;", nullptr},
    {4, "create_known_keys_table",
     "CREATE TABLE IF NOT EXISTS known_keys ( peer_id TEXT PRIMARY KEY, x25519_public TEXT NOT "
     "NULL, first_seen INTEGER NOT NULL, last_seen INTEGER NOT NULL );",
     nullptr},
    {5, "add_message_type_column",
     "ALTER TABLE messages ADD COLUMN message_type TEXT NOT NULL DEFAULT 'text';", nullptr},
    {7, "recreate_messages_for_crr",
     "CREATE TABLE IF NOT EXISTS messages_new ( id TEXT NOT NULL PRIMARY KEY, sender_peer_id TEXT "
     "NOT NULL DEFAULT '', sender_name TEXT NOT NULL DEFAULT '', recipient_peer_id TEXT NOT NULL "
     "DEFAULT '', body TEXT NOT NULL DEFAULT '', timestamp INTEGER NOT NULL DEFAULT 0, encrypted "
     "INTEGER NOT NULL DEFAULT 0, message_type TEXT NOT NULL DEFAULT 'text' ); INSERT OR IGNORE "
     "INTO messages_new SELECT * FROM messages; DROP TABLE messages; ALTER TABLE messages_new "
     "RENAME TO messages; CREATE INDEX IF NOT EXISTS idx_messages_conversation ON messages "
     "(sender_peer_id, recipient_peer_id);",
     nullptr},
    {8, "add_reply_to_column",
     "ALTER TABLE messages ADD COLUMN reply_to TEXT NOT NULL DEFAULT '';", nullptr},
    {9, "create_deleted_messages_table",
     "CREATE TABLE IF NOT EXISTS deleted_messages ( id TEXT NOT NULL PRIMARY KEY );", nullptr},
    {10, "create_groups_tables",
     "CREATE TABLE IF NOT EXISTS groups ( id TEXT NOT NULL PRIMARY KEY, name TEXT NOT NULL "
     "DEFAULT '', created_at INTEGER NOT NULL DEFAULT 0 ); CREATE TABLE IF NOT EXISTS "
     "group_members ( group_id TEXT NOT NULL DEFAULT '', peer_id TEXT NOT NULL DEFAULT '', "
     "PRIMARY KEY (group_id, peer_id) );",
     nullptr},
    {11, "create_group_keys_table",
     "CREATE TABLE IF NOT EXISTS group_keys ( group_id TEXT NOT NULL PRIMARY KEY, symmetric_key "
     "TEXT NOT NULL DEFAULT '' );",
     nullptr},
    {12, "create_reactions_and_edited_columns",
     "CREATE TABLE IF NOT EXISTS message_reactions ( message_id TEXT NOT NULL DEFAULT '', peer_id "
     "TEXT NOT NULL DEFAULT '', emoji TEXT NOT NULL DEFAULT '', PRIMARY KEY (message_id, peer_id, "
     "emoji) ); ALTER TABLE messages ADD COLUMN edited INTEGER NOT NULL DEFAULT 0; ALTER TABLE "
     "messages ADD COLUMN edited_at INTEGER NOT NULL DEFAULT 0;",
     nullptr},
    {13, "create_contacts_table",
     "CREATE TABLE IF NOT EXISTS contacts ( peer_id TEXT NOT NULL PRIMARY KEY, display_name TEXT "
     "NOT NULL DEFAULT '', added_at INTEGER NOT NULL DEFAULT 0 );",
     nullptr},
    {14, "create_cr_sync_state_table",
     "CREATE TABLE IF NOT EXISTS cr_sync_state ( peer_id TEXT NOT NULL PRIMARY KEY, site_id TEXT "
     "NOT NULL DEFAULT '', last_seen_version INTEGER NOT NULL DEFAULT 0 );",
     nullptr},
    {15, "add_contact_status_direction",
     "ALTER TABLE contacts ADD COLUMN status TEXT NOT NULL DEFAULT 'accepted'; ALTER TABLE "
     "contacts ADD COLUMN direction TEXT NOT NULL DEFAULT 'outgoing';",
     nullptr},
    {16, "add_deleted_at_column",
     "ALTER TABLE deleted_messages ADD COLUMN deleted_at INTEGER NOT NULL DEFAULT 0; UPDATE "
     "deleted_messages SET deleted_at = strftime('%s', 'now') WHERE deleted_at = 0;",
     nullptr},
    {17, "add_delivered_column", nullptr, add_delivered_column},
    {18, "add_group_creator_column",
     "ALTER TABLE groups ADD COLUMN creator_peer_id TEXT NOT NULL DEFAULT '';", nullptr},
    {19, "add_known_keys_display_name",
     "ALTER TABLE known_keys ADD COLUMN display_name TEXT NOT NULL DEFAULT '';", nullptr},
    {20, "add_expires_at_column",
     "ALTER TABLE messages ADD COLUMN expires_at INTEGER NOT NULL DEFAULT 0;", nullptr},
    {21, "create_fts5_table",
     "CREATE VIRTUAL TABLE IF NOT EXISTS message_fts USING fts5( message_id UNINDEXED, "
     "plaintext_body, sender_name, timestamp UNINDEXED );",
     nullptr},
    {22, "create_crash_reports_and_settings",
     "CREATE TABLE IF NOT EXISTS crash_reports ( id TEXT NOT NULL PRIMARY KEY, timestamp INTEGER "
     "NOT NULL DEFAULT 0, error TEXT NOT NULL DEFAULT '', stack TEXT NOT NULL DEFAULT '', "
     "app_version TEXT NOT NULL DEFAULT '', os TEXT NOT NULL DEFAULT '', source TEXT NOT NULL "
     "DEFAULT '' ); CREATE TABLE IF NOT EXISTS app_settings ( key TEXT NOT NULL PRIMARY KEY, value "
     "TEXT NOT NULL DEFAULT '' );",
     nullptr},
    {23, "add_encrypted_contact_storage",
     "ALTER TABLE contacts ADD COLUMN encrypted_data BLOB NOT NULL DEFAULT ''; ALTER TABLE "
     "contacts ADD COLUMN is_encrypted INTEGER NOT NULL DEFAULT 0;",
     nullptr},
    // The map from a message id to its index rows, filled from the index as
    // it stands. Local like the index itself: never made replicated.
    {24, "create_message_index_rows_table",
     "CREATE TABLE IF NOT EXISTS message_index_rows ( fts_rowid INTEGER NOT NULL PRIMARY KEY, "
     "message_id TEXT NOT NULL ); CREATE INDEX IF NOT EXISTS idx_message_index_rows_message ON "
     "message_index_rows (message_id); INSERT INTO message_index_rows (fts_rowid, message_id) "
     "SELECT rowid, message_id FROM message_fts WHERE message_id IS NOT NULL;",
     nullptr},
    {25, "add_message_signature_column", nullptr, add_signature_column},
    // The user's own devices replicate these tables with messages, and the
    // extension replicates only tables with a column besides the key: the
    // member and reaction rows gain one. The groups the user left become a
    // set of rows (two devices leaving different groups keep both), filled
    // from the setting that held them as a JSON list.
    {26, "prepare_own_device_tables",
     "ALTER TABLE group_members ADD COLUMN added_at INTEGER NOT NULL DEFAULT 0; ALTER TABLE "
     "message_reactions ADD COLUMN added_at INTEGER NOT NULL DEFAULT 0; CREATE TABLE IF NOT "
     "EXISTS left_groups ( group_id TEXT NOT NULL PRIMARY KEY, left_at INTEGER NOT NULL DEFAULT "
     "0 ); INSERT OR IGNORE INTO left_groups (group_id) SELECT j.value FROM app_settings AS s, "
     "json_each(CASE WHEN json_valid(s.value) AND json_type(s.value) = 'array' THEN s.value ELSE "
     "'[]' END) AS j WHERE s.key = 'left_groups' AND j.type = 'text';",
     nullptr},
    // The search index rebuilt with prefix indexes of its words' first
    // characters, every row copied under its own row id (the map above
    // holds those, and the index's text is the only plain copy there is).
    // The conversation index gains the id, so a conversation's newest rows
    // are read from the index alone, and the undelivered rows get an index
    // by sender for start-up's queued own messages. Plain indexes: the
    // replicated table's triggers are not touched.
    {27, "add_search_prefixes_and_message_indexes",
     "CREATE VIRTUAL TABLE message_fts_v27 USING fts5( message_id UNINDEXED, plaintext_body, "
     "sender_name, timestamp UNINDEXED, prefix='1 2 3' ); INSERT INTO message_fts_v27 (rowid, "
     "message_id, plaintext_body, sender_name, timestamp) SELECT rowid, message_id, "
     "plaintext_body, sender_name, timestamp FROM message_fts; DROP TABLE message_fts; ALTER "
     "TABLE message_fts_v27 RENAME TO message_fts; DROP INDEX IF EXISTS "
     "idx_messages_conversation; CREATE INDEX idx_messages_conversation ON messages "
     "(sender_peer_id, recipient_peer_id, id); CREATE INDEX idx_messages_undelivered ON messages "
     "(sender_peer_id) WHERE delivered = 0;",
     nullptr},
};

// Every table the user's own devices replicate, messages first.
constexpr const char* kReplicatedTables[] = {"messages",      "contacts",          "groups",
                                             "group_members", "group_keys",        "message_reactions",
                                             "deleted_messages", "left_groups"};

// Flushes after the line so that it shows at once even when stdout is a pipe or a file, and the
// line naming a step is out before that step starts.
void log_line(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Builds the context part of an error text: version 7 with "failed to commit" gives "migration v7
// failed to commit". The space is added here, so `what` starts without one.
std::string step_text(std::uint32_t version, const char* what) {
  return "migration v" + std::to_string(version) + " " + what;
}

// Runs an entry made of SQL text. m.sql must not be null, which holds because run_migrations sends
// entries with a function elsewhere. An early return drops `tx` uncommitted, which rolls back
// whatever part of the batch had already run.
Result<void> apply_sql(sqlite3* db, const Migration& m) {
  auto tx = Transaction::begin(db, "BEGIN DEFERRED");
  if (!tx) return db_fail(step_text(m.version, "failed to begin transaction"), tx.error());
  if (auto ran = execute_batch(db, m.sql); !ran)
    return db_fail(step_text(m.version, "failed"), ran.error());
  std::string set_version = "PRAGMA user_version = " + std::to_string(m.version) + ";";
  if (auto set = execute_batch(db, set_version.c_str()); !set)
    return db_fail(step_text(m.version, "failed to set user_version"), set.error());
  if (auto done = tx->commit(); !done)
    return db_fail(step_text(m.version, "failed to commit"), done.error());
  return Ok();
}

}  // namespace

// The span views a static array, so it stays valid for the life of the program and callers need
// not copy it.
std::span<const Migration> migrations() { return kMigrations; }

std::span<const char* const> replicated_tables() { return kReplicatedTables; }

// In a database without _crr_meta the prepare itself fails, so a file never set up for replication
// reads false instead of raising an error. Because other failures read false too, the caller
// cannot tell "not replicated" from "could not ask".
bool table_marked_replicated(sqlite3* db, std::string_view table) {
  auto stmt = Statement::prepare(db, "SELECT enabled FROM _crr_meta WHERE table_name = ?1");
  if (!stmt) return false;
  if (!bind_all(db, *stmt, {table})) return false;
  // A table that was never registered has no row here, and the step then ends without SQLITE_ROW.
  if (stmt->step() != SQLITE_ROW) return false;
  auto enabled = stmt->column_int64(0);
  return enabled.ok() && *enabled != 0;
}

bool messages_marked_replicated(sqlite3* db) { return table_marked_replicated(db, "messages"); }

namespace {

// Adds one column to messages, inside the replicated table's alter steps when
// messages is replicated, so that its triggers learn of it.
Result<void> alter_messages(sqlite3* db, std::uint32_t version, const char* sql) {
  // Prefix shared by the errors below, as in "migration v17 crsql_begin_alter failed".
  const std::string v = "migration v" + std::to_string(version);
  // Read once, before anything changes, so that the begin and commit steps below run both or
  // neither.
  const bool replicated = messages_marked_replicated(db);
  // The transaction opens before crsql_begin_alter, so a failure at a later point also undoes what
  // that call changed in the database.
  auto tx = Transaction::begin(db, "BEGIN DEFERRED");
  if (!tx) return db_fail(v + " failed to begin transaction", tx.error());
  if (replicated) {
    if (auto r = execute_batch(db, "SELECT crsql_begin_alter('messages');"); !r)
      return db_fail(v + " crsql_begin_alter failed", r.error());
  }
  if (auto r = execute_batch(db, sql); !r) return db_fail(v + " failed", r.error());
  // The closing step has to come after the ALTER, when the new column is in place, and before the
  // version is raised. If it fails, the column goes with the rollback and the whole step runs
  // again at the next start.
  if (replicated) {
    if (auto r = execute_batch(db, "SELECT crsql_commit_alter('messages');"); !r)
      return db_fail(v + " crsql_commit_alter failed", r.error());
  }
  // The number comes from the caller and must equal the entry's version in kMigrations. If it were
  // lower and the walk ended here, the next start would run the step again and SQLite would reject
  // the duplicate column.
  const std::string set = "PRAGMA user_version = " + std::to_string(version) + ";";
  if (auto r = execute_batch(db, set.c_str()); !r)
    return db_fail(v + " failed to set user_version", r.error());
  if (auto r = tx->commit(); !r) return db_fail(v + " failed to commit", r.error());
  return Ok();
}

}  // namespace

Result<void> add_delivered_column(sqlite3* db) {
  // The UPDATE touches the rows present at this moment, while rows inserted later without a value
  // start at the default 0. Without it, messages from before this step would count as undelivered
  // and land in the partial index that version 27 builds on delivered = 0.
  return alter_messages(db, 17,
                        "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT "
                        "0; UPDATE messages SET delivered = 1;");
}

Result<void> add_signature_column(sqlite3* db) {
  // SQLite accepts a NOT NULL column on an existing table only with a non-null default. Rows
  // stored before this step get the empty string, which MessageRecord takes to mean that no
  // signature came.
  return alter_messages(db, 25, "ALTER TABLE messages ADD COLUMN signature TEXT NOT NULL DEFAULT '';");
}

Result<void> run_migrations(sqlite3* db) {
  // SQLite reports user_version 0 for a new file, which is below the first entry, so such a file
  // runs the whole table.
  auto start = query_user_version(db);
  if (!start) return start.err();
  for (const Migration& m : kMigrations) {
    // Compares with the version read at the start, not a fresh one. That is enough because the
    // entries ascend: once one is above the start, so are those after it.
    if (m.version <= *start) continue;
    log_line("[db] applying migration v" + std::to_string(m.version) + ": " + m.name);
    // A function entry opens its own transaction and sets user_version itself, so it must not be
    // wrapped by apply_sql, whose BEGIN would already be active when the function issues its own.
    Result<void> applied = m.func != nullptr ? m.func(db) : apply_sql(db, m);
    // Entries applied before the failing one stay committed. Going on would be wrong, since a
    // later success would raise user_version past the failed step and it would then be skipped for
    // good.
    if (!applied) return applied;
  }
  // Read back from the file instead of assumed from the table, so the report shows what was really
  // stored.
  auto now = query_user_version(db);
  if (!now) return now.err();
  if (*now == *start) {
    log_line("[db] schema up to date at v" + std::to_string(kSchemaVersion));
  } else {
    std::size_t count = 0;
    // Counts entries instead of subtracting versions, because the numbering has gaps. A file at
    // version 5 runs 7 to 27 and reports 21 applied, though 27 - 5 is 22; a new file reports 25.
    for (const Migration& m : kMigrations)
      if (m.version > *start && m.version <= *now) ++count;
    log_line("[db] migrations complete: v" + std::to_string(*start) + " -> v" +
             std::to_string(*now) + " (" + std::to_string(count) + " applied)");
  }
  return Ok();
}

}  // namespace corvalin
