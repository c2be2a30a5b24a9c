// The schema at version 25 and the migration walk: new files, files at older
// versions, files from the future, and entries that fail part way.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "db/message_edits.h"
#include "db/migrations.h"
#include "db/search.h"
#include "db_test_util.h"

namespace corvalin {
namespace {

using testing::TempDir;
using testing::build_file_at;
using testing::exec;
using testing::open_quietly;
using testing::rows;
using testing::scalar;
using testing::with_file;

// PRAGMA table_info rows: cid|name|type|notnull|dflt_value|pk
struct TableSchema {
  const char* table;
  // One string for each column, in table order. The leading cid makes the position part of the
  // check, and the last number is the column's place in the primary key: group_members has 1 and 2
  // for its two-column key, and 0 means not in the key.
  std::vector<std::string> columns;
};

// Columns added by ALTER TABLE land at the end, so messages lists delivered, expires_at and
// signature as 11, 12 and 13, in the order of the migrations that add them. Inserting a column in
// the middle of a list would shift each cid after it.
const TableSchema kSchemaV25[] = {
    {"messages",
     {"0|id|TEXT|1|NULL|1", "1|sender_peer_id|TEXT|1|''|0", "2|sender_name|TEXT|1|''|0",
      "3|recipient_peer_id|TEXT|1|''|0", "4|body|TEXT|1|''|0", "5|timestamp|INTEGER|1|0|0",
      "6|encrypted|INTEGER|1|0|0", "7|message_type|TEXT|1|'text'|0", "8|reply_to|TEXT|1|''|0",
      "9|edited|INTEGER|1|0|0", "10|edited_at|INTEGER|1|0|0", "11|delivered|INTEGER|1|0|0",
      "12|expires_at|INTEGER|1|0|0", "13|signature|TEXT|1|''|0"}},
    {"known_keys",
     {"0|peer_id|TEXT|0|NULL|1", "1|x25519_public|TEXT|1|NULL|0", "2|first_seen|INTEGER|1|NULL|0",
      "3|last_seen|INTEGER|1|NULL|0", "4|display_name|TEXT|1|''|0"}},
    {"deleted_messages", {"0|id|TEXT|1|NULL|1", "1|deleted_at|INTEGER|1|0|0"}},
    {"groups",
     {"0|id|TEXT|1|NULL|1", "1|name|TEXT|1|''|0", "2|created_at|INTEGER|1|0|0",
      "3|creator_peer_id|TEXT|1|''|0"}},
    {"group_members", {"0|group_id|TEXT|1|''|1", "1|peer_id|TEXT|1|''|2", "2|added_at|INTEGER|1|0|0"}},
    {"group_keys", {"0|group_id|TEXT|1|NULL|1", "1|symmetric_key|TEXT|1|''|0"}},
    {"message_reactions",
     {"0|message_id|TEXT|1|''|1", "1|peer_id|TEXT|1|''|2", "2|emoji|TEXT|1|''|3",
      "3|added_at|INTEGER|1|0|0"}},
    {"contacts",
     {"0|peer_id|TEXT|1|NULL|1", "1|display_name|TEXT|1|''|0", "2|added_at|INTEGER|1|0|0",
      "3|status|TEXT|1|'accepted'|0", "4|direction|TEXT|1|'outgoing'|0",
      "5|encrypted_data|BLOB|1|''|0", "6|is_encrypted|INTEGER|1|0|0"}},
    {"cr_sync_state",
     {"0|peer_id|TEXT|1|NULL|1", "1|site_id|TEXT|1|''|0", "2|last_seen_version|INTEGER|1|0|0"}},
    {"message_fts",
     {"0|message_id||0|NULL|0", "1|plaintext_body||0|NULL|0", "2|sender_name||0|NULL|0",
      "3|timestamp||0|NULL|0"}},
    {"crash_reports",
     {"0|id|TEXT|1|NULL|1", "1|timestamp|INTEGER|1|0|0", "2|error|TEXT|1|''|0",
      "3|stack|TEXT|1|''|0", "4|app_version|TEXT|1|''|0", "5|os|TEXT|1|''|0",
      "6|source|TEXT|1|''|0"}},
    {"app_settings", {"0|key|TEXT|1|NULL|1", "1|value|TEXT|1|''|0"}},
    {"left_groups", {"0|group_id|TEXT|1|NULL|1", "1|left_at|INTEGER|1|0|0"}},
    {"message_index_rows", {"0|fts_rowid|INTEGER|1|NULL|1", "1|message_id|TEXT|1|NULL|0"}},
};

// Versions and names in ascending order, as the log prints them. Versions 2 and 6 have no entry,
// so the 25 entries end at version 27, and a count of applied migrations can't be had by
// subtracting version numbers from 0.
const char* kMigrationNames[][2] = {
    {"1", "create_messages_table"},
    {"3", "add_encrypted_column"},
    {"4", "create_known_keys_table"},
    {"5", "add_message_type_column"},
    {"7", "recreate_messages_for_crr"},
    {"8", "add_reply_to_column"},
    {"9", "create_deleted_messages_table"},
    {"10", "create_groups_tables"},
    {"11", "create_group_keys_table"},
    {"12", "create_reactions_and_edited_columns"},
    {"13", "create_contacts_table"},
    {"14", "create_cr_sync_state_table"},
    {"15", "add_contact_status_direction"},
    {"16", "add_deleted_at_column"},
    {"17", "add_delivered_column"},
    {"18", "add_group_creator_column"},
    {"19", "add_known_keys_display_name"},
    {"20", "add_expires_at_column"},
    {"21", "create_fts5_table"},
    {"22", "create_crash_reports_and_settings"},
    {"23", "add_encrypted_contact_storage"},
    {"24", "create_message_index_rows_table"},
    {"25", "add_message_signature_column"},
    {"26", "prepare_own_device_tables"},
    {"27", "add_search_prefixes_and_message_indexes"},
};

// The applying lines for every version above `from`, then the closing line.
std::string expected_log(int from, int applied) {
  // The number applied is passed in by the caller instead of being counted in the loop, so each
  // test states it independently. From version 16, for instance, the loop writes v17 to v27 and
  // the caller gives 11.
  std::string log;
  for (const auto& entry : kMigrationNames) {
    // The file's own version counts as done, so an entry equal to `from` is skipped as well.
    if (std::stoi(entry[0]) <= from) continue;
    log += std::string("[db] applying migration v") + entry[0] + ": " + entry[1] + "\n";
  }
  log += "[db] migrations complete: v" + std::to_string(from) + " -> v27 (" +
         std::to_string(applied) + " applied)\n";
  return log;
}

// Checks the end state after the whole walk, with user_version 27, whatever version the file
// started at. New and upgraded files go through the same checks, so an upgrade path that leaves a
// different column order, default or index fails here.
void expect_schema_v25(sqlite3* db) {
  std::vector<std::string> expected_tables;
  for (const TableSchema& t : kSchemaV25) {
    expected_tables.push_back(t.table);
    EXPECT_EQ(rows(db, std::string("PRAGMA table_info(") + t.table + ")"), t.columns) << t.table;
    // No table may declare a foreign key. Enforcement is switched on for the connection, so a
    // declared key could make a delete fail or cascade into rows that are meant to remain, such as
    // reactions to a deleted message.
    EXPECT_TRUE(rows(db, std::string("PRAGMA foreign_key_list(") + t.table + ")").empty()) << t.table;
  }
  // Sorted to match ORDER BY name. The query leaves out SQLite's internal tables and the shadow
  // tables FTS5 keeps beside its index; message_fts itself stays in, since the pattern needs at
  // least one more character after that name.
  std::sort(expected_tables.begin(), expected_tables.end());
  EXPECT_EQ(rows(db,
                 "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                 "AND name NOT LIKE 'message_fts_%' ORDER BY name"),
            expected_tables);
  // The full-text table: FTS5, default tokenizer, the two id/time columns
  // unindexed, prefix indexes of a word's first one to three characters.
  EXPECT_EQ(scalar(db, "SELECT sql FROM sqlite_master WHERE name = 'message_fts'"),
            "CREATE VIRTUAL TABLE \"message_fts\" USING fts5( message_id UNINDEXED, plaintext_body, "
            "sender_name, timestamp UNINDEXED, prefix='1 2 3' )");
  // Indexes that SQLite makes itself for primary keys have a NULL sql, so the condition leaves
  // just those made by CREATE INDEX.
  EXPECT_EQ(rows(db,
                 "SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER "
                 "BY name"),
            (std::vector<std::string>{"idx_message_index_rows_message", "idx_messages_conversation",
                                      "idx_messages_undelivered"}));
  // The order of the columns counts: with id after the two peers, the messages of one sender and
  // recipient can be read from the index in id order, without a sort.
  EXPECT_EQ(rows(db, "SELECT name FROM pragma_index_info('idx_messages_conversation')"),
            (std::vector<std::string>{"sender_peer_id", "recipient_peer_id", "id"}));
  // An index follows its table through a rename, so finding the name alone would not prove that it
  // belongs to the present messages table.
  EXPECT_EQ(scalar(db, "SELECT tbl_name FROM sqlite_master WHERE name = 'idx_messages_conversation'"),
            "messages");
  // The map from message ids to index rows is looked up by message id.
  EXPECT_EQ(rows(db, "SELECT name FROM pragma_index_info('idx_message_index_rows_message')"),
            std::vector<std::string>{"message_id"});
  EXPECT_EQ(scalar(db, "PRAGMA user_version"), "27");
}

TEST(Schema, NewFileRunsEveryMigrationAndMatchesVersion25) {
  TempDir dir;
  std::string log;
  auto conn = open_quietly(dir / "corvalin.db", std::nullopt, &log);
  ASSERT_TRUE(conn.ok()) << conn.error();
  // A new file starts at version 0, so the whole list of 25 entries is expected in the log.
  EXPECT_EQ(log, expected_log(0, 25));
  expect_schema_v25(conn->get());
  // The journal mode is stored in the file, but foreign key enforcement belongs to the connection
  // and is off by default in SQLite, so it has to be switched on at each open.
  EXPECT_EQ(scalar(conn->get(), "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(scalar(conn->get(), "PRAGMA foreign_keys"), "1");
}

TEST(Schema, CurrentAndNewerFilesAreLeftAlone) {
  struct Case {
    int version;
  };
  // Both cases start from a complete version 27 file. For 30 only the number is then raised, which
  // stands for a file written by a later build.
  for (Case c : {Case{27}, Case{30}}) {
    TempDir dir;
    ASSERT_TRUE(open_quietly(dir / "corvalin.db").ok());
    if (c.version != 27) with_file(dir / "corvalin.db", "PRAGMA user_version = " + std::to_string(c.version));
    std::string log;
    auto conn = open_quietly(dir / "corvalin.db", std::nullopt, &log);
    ASSERT_TRUE(conn.ok()) << conn.error();
    // The line names v27 even for the file at 30: it gives the version this build knows, not the
    // one in the file. The next check shows that the file's number is not lowered to match.
    EXPECT_EQ(log, "[db] schema up to date at v27\n") << c.version;
    EXPECT_EQ(scalar(conn->get(), "PRAGMA user_version"), std::to_string(c.version));
  }
}

TEST(Schema, FileAtVersion6KeepsItsMessagesAndMarksThemDelivered) {
  TempDir dir;
  const auto path = dir / "corvalin.db";
  // The schema a version-6 build left: eight message columns, known keys.
  with_file(path,
            "CREATE TABLE messages ( id TEXT NOT NULL PRIMARY KEY, sender_peer_id TEXT NOT NULL "
            "DEFAULT '', sender_name TEXT NOT NULL DEFAULT '', recipient_peer_id TEXT NOT NULL "
            "DEFAULT '', body TEXT NOT NULL DEFAULT '', timestamp INTEGER NOT NULL DEFAULT 0, "
            "encrypted INTEGER NOT NULL DEFAULT 0, message_type TEXT NOT NULL DEFAULT 'text' );"
            "CREATE INDEX idx_messages_conversation ON messages (sender_peer_id, "
            "recipient_peer_id);"
            "CREATE TABLE known_keys ( peer_id TEXT PRIMARY KEY, x25519_public TEXT NOT NULL, "
            "first_seen INTEGER NOT NULL, last_seen INTEGER NOT NULL );"
            "INSERT INTO messages VALUES ('01A', 'a', 'Ann', 'b', 'hi', 10, 0, 'text');"
            "INSERT INTO messages VALUES ('01B', 'b', 'Bob', 'a', 'c1pher', 20, 1, 'file');"
            "INSERT INTO known_keys VALUES ('a', 'k', 1, 2);"
            "PRAGMA user_version = 6;");
  std::string log;
  auto conn = open_quietly(path, std::nullopt, &log);
  ASSERT_TRUE(conn.ok()) << conn.error();
  // Versions 7 to 27 have no gaps, which gives 21 applied entries.
  EXPECT_EQ(log, expected_log(6, 21));
  expect_schema_v25(conn->get());
  // The first eight values are the stored ones. After them come an empty reply_to, edited 0,
  // edited_at 0, delivered 1, expires_at 0 and an empty signature, hence the tail "||0|0|1|0|".
  // The 1 differs from the column's default of 0: messages that existed before the column are
  // marked as delivered by the migration.
  EXPECT_EQ(rows(conn->get(), "SELECT * FROM messages ORDER BY id"),
            (std::vector<std::string>{"01A|a|Ann|b|hi|10|0|text||0|0|1|0|",
                                      "01B|b|Bob|a|c1pher|20|1|file||0|0|1|0|"}));
  // The fifth value is the added display_name, which is empty for an old key.
  EXPECT_EQ(rows(conn->get(), "SELECT * FROM known_keys"), std::vector<std::string>{"a|k|1|2|"});
  // A message stored after the delivered column exists starts undelivered.
  exec(conn->get(), "INSERT INTO messages (id) VALUES ('01C')");
  // The default applies to this row, so the 1 given to old messages was an update of existing rows
  // and not a default left behind.
  EXPECT_EQ(scalar(conn->get(), "SELECT delivered FROM messages WHERE id = '01C'"), "0");
}

TEST(Schema, FileAtVersion16MigratesWithoutTheAlterBracket) {
  TempDir dir;
  const auto path = dir / "corvalin.db";
  build_file_at(path, 16);
  with_file(path,
            "INSERT INTO messages (id, body) VALUES ('m1', 'old');"
            "INSERT INTO deleted_messages (id, deleted_at) VALUES ('gone', 77);");
  std::string log;
  // The file does not mark messages as replicated and is opened without an extension. A call to
  // crsql_begin_alter would fail here as an unknown function, so a successful open shows that the
  // bracket was skipped.
  auto conn = open_quietly(path, std::nullopt, &log);
  ASSERT_TRUE(conn.ok()) << conn.error();
  EXPECT_EQ(log, expected_log(16, 11));
  expect_schema_v25(conn->get());
  EXPECT_EQ(scalar(conn->get(), "SELECT delivered FROM messages WHERE id = 'm1'"), "1");
  // The row already had its deletion time at version 16, and the later entries must leave it as it
  // was.
  EXPECT_EQ(scalar(conn->get(), "SELECT deleted_at FROM deleted_messages"), "77");
}

TEST(Schema, Version16StampsBlocklistRowsWithTheMigrationTime) {
  TempDir dir;
  const auto path = dir / "corvalin.db";
  // At version 15 the table has no deleted_at column, so the row inserted next can only get its
  // time from the migration.
  build_file_at(path, 15);
  with_file(path, "INSERT INTO deleted_messages (id) VALUES ('x')");
  // The clock is read on both sides of the open, and BETWEEN includes both ends, so the check
  // holds even if the whole migration falls within one second. A time in milliseconds would be
  // about a thousand times too large and fall outside.
  const auto before = std::to_string(seconds_since_epoch(std::chrono::system_clock::now()));
  auto conn = open_quietly(path);
  const auto after = std::to_string(seconds_since_epoch(std::chrono::system_clock::now()));
  ASSERT_TRUE(conn.ok()) << conn.error();
  EXPECT_EQ(scalar(conn->get(), "SELECT typeof(deleted_at) FROM deleted_messages"), "integer");
  EXPECT_EQ(scalar(conn->get(), "SELECT deleted_at BETWEEN " + before + " AND " + after +
                                    " FROM deleted_messages"),
            "1");
}

TEST(Schema, ReplicatedVersion16BracketsTheAlterWithTheExtension) {
  TempDir dir;
  const auto path = dir / "corvalin.db";
  build_file_at(path, 16);
  // The row with enabled 1 marks messages as replicated, and the migrations go by it when they
  // decide whether to bracket an ALTER. The table and the row must be there before the open that
  // runs them.
  with_file(path,
            "CREATE TABLE _crr_meta ( table_name TEXT PRIMARY KEY, enabled INTEGER NOT NULL "
            "DEFAULT 0 ); INSERT INTO _crr_meta VALUES ('messages', 1);"
            "INSERT INTO messages (id) VALUES ('m1');");
  auto conn = open_quietly(path, std::filesystem::path(RECORDING_EXTENSION_PATH));
  ASSERT_TRUE(conn.ok()) << conn.error();
  // Already replicated: the bracket runs for each column added since (v17's
  // delivered, v25's signature), crsql_as_crr does not for messages (the
  // tables replicated since then are registered once).
  EXPECT_EQ(rows(conn->get(), "SELECT name, arg FROM ext_calls WHERE arg = 'messages' ORDER BY rowid"),
            (std::vector<std::string>{"crsql_begin_alter|messages", "crsql_commit_alter|messages",
                                      "crsql_begin_alter|messages", "crsql_commit_alter|messages"}));
  // The update that marks old messages as delivered takes effect on a replicated table too.
  EXPECT_EQ(scalar(conn->get(), "SELECT delivered FROM messages"), "1");
}

TEST(Schema, ReplicatedVersion16WithoutTheExtensionFailsAndKeepsTheFile) {
  TempDir dir;
  const auto path = dir / "corvalin.db";
  build_file_at(path, 16);
  with_file(path,
            "CREATE TABLE _crr_meta ( table_name TEXT PRIMARY KEY, enabled INTEGER NOT NULL "
            "DEFAULT 0 ); INSERT INTO _crr_meta VALUES ('messages', 1);");
  // The same marking as in the test above, but no extension is loaded, so the first bracket call
  // has no function to reach.
  auto conn = open_quietly(path);
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error(), "migration v17 crsql_begin_alter failed: no such function: crsql_begin_alter");
  // Opened with plain SQLite, because the project's own open would try the migration again instead
  // of showing what the failure left.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.string().c_str(), &db), SQLITE_OK);
  EXPECT_EQ(scalar(db, "PRAGMA user_version"), "16");
  // The version alone would not show a column added before the failure, so the column is looked
  // for as well.
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM pragma_table_info('messages') WHERE name = 'delivered'"), "0");
  sqlite3_close(db);
}

// The search results of a file, every hit in full (order, excerpt, sender,
// time), for a spread of query kinds. None matches the row without an id,
// which fails any search that reaches it, before the upgrade and after.
std::vector<std::string> search_all(DbState& db) {
  std::vector<std::string> out;
  for (const char* query : {"coffee", "draft", "sender_name:ann", "cof*", "\"second draft\"",
                            "zebra"}) {
    auto hits = db_search_messages(db, query, std::nullopt);
    EXPECT_TRUE(hits.ok()) << query << ": " << (hits.ok() ? "" : hits.error());
    // Each line starts with its query, so a query without hits still adds a line: "zebra" gives
    // just "zebra". A hit that appears or disappears after the upgrade therefore changes the line
    // of its own query.
    std::string line = query;
    if (hits.ok())
      for (const SearchResult& h : *hits) line += " " + to_json(h).dump();
    out.push_back(line);
  }
  return out;
}

// Every index row that has a message id appears in the map under its row id,
// and the map names nothing else.
void expect_map_in_step(sqlite3* db) {
  EXPECT_EQ(rows(db, "SELECT fts_rowid, message_id FROM message_index_rows ORDER BY fts_rowid"),
            rows(db,
                 "SELECT rowid, message_id FROM message_fts WHERE message_id IS NOT NULL ORDER BY "
                 "rowid"));
}

TEST(Schema, FileAtVersion23KeepsItsIndexAndItsSearchResults) {
  TempDir dir;
  const auto path = dir / "corvalin.db";
  build_file_at(path, 23);
  // The index as a version-23 build left it: one re-indexed message (its row
  // id no longer follows the others), a message deleted before deletions
  // removed index rows, and a row without an id (kept, but not mapped).
  with_file(path,
            "INSERT INTO messages (id, sender_peer_id, recipient_peer_id) VALUES ('01A', 'a', "
            "'b'), ('01B', 'b', 'a'), ('01C', 'a', 'c');"
            "INSERT INTO message_fts VALUES ('01A', 'coffee at noon', 'Ann', 1), ('01B', 'first "
            "draft', 'Bob', 2), ('01C', 'coffee coffee beans', 'Ann', 3), ('gone', 'coffee left "
            "behind', 'Cy', 4);"
            "DELETE FROM message_fts WHERE message_id = '01B';"
            "INSERT INTO message_fts VALUES ('01B', 'second draft with coffee', 'Bob', 5);"
            "INSERT INTO message_fts (plaintext_body) VALUES ('unlabelled text');");
  std::vector<std::string> before;
  {
    // Opened directly so that no migration runs and the searches read the version 23 index. The
    // block ends this connection's scope before the file is opened again for the upgrade.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.string().c_str(), &raw), SQLITE_OK);
    DbState old_file{Connection(raw)};
    before = search_all(old_file);
  }
  // Guards the later comparison, which two empty lists would also pass. 01C is expected first
  // because it has the word twice in three; its time, 3, is neither the oldest nor the newest
  // among the matching rows (1, 3, 4 and 5), so sorting by time would not put it there.
  ASSERT_EQ(before[0].find("coffee {\"messageId\":\"01C\""), 0u) << before[0];

  std::string log;
  auto conn = open_quietly(path, std::nullopt, &log);
  ASSERT_TRUE(conn.ok()) << conn.error();
  EXPECT_EQ(log,
            "[db] applying migration v24: create_message_index_rows_table\n"
            "[db] applying migration v25: add_message_signature_column\n"
            "[db] applying migration v26: prepare_own_device_tables\n"
            "[db] applying migration v27: add_search_prefixes_and_message_indexes\n"
            "[db] migrations complete: v23 -> v27 (4 applied)\n");
  // Taken before the connection is moved into db, so the checks below can query the same
  // connection directly.
  sqlite3* raw = conn->get();
  DbState db(std::move(*conn));
  EXPECT_EQ(search_all(db), before);
  // The index holds five rows: 01A, 01C, 'gone', the 01B inserted again, and the one without an
  // id. The last has nothing to map, which leaves four.
  EXPECT_EQ(scalar(raw, "SELECT count(*) FROM message_index_rows"), "4");
  expect_map_in_step(raw);

  // The rows from before the upgrade are found through the map.
  ASSERT_TRUE(db_index_message(db, {"01A", "tea at noon", "Ann", 6}).ok());
  // Exactly one row may come back. Had the old row not been found, "coffee at noon" would still be
  // listed beside the new text.
  EXPECT_EQ(rows(raw, "SELECT plaintext_body FROM message_fts WHERE message_id = '01A'"),
            std::vector<std::string>{"tea at noon"});
  // 'gone' has an index row but no row in messages, and deleting it must still clear the index.
  ASSERT_TRUE(db_delete_single_message(db, "gone").ok());
  // 01C was sent from a to c, while the call names c first, so the deletion has to match the pair
  // in either direction.
  ASSERT_TRUE(db_delete_messages_for_peer(db, "c", "a").ok());
  // SQLite sorts NULL first. The row without an id survives both deletions, and 01A and 01B belong
  // to neither.
  EXPECT_EQ(rows(raw, "SELECT message_id FROM message_fts ORDER BY message_id"),
            (std::vector<std::string>{"NULL", "01A", "01B"}));
  expect_map_in_step(raw);
}

// An entry that fails part way leaves neither its changes nor its version.
TEST(Schema, FailingEntryRollsBackWhole) {
  struct Case {
    const char* name;
    std::uint32_t at;         // the file's version before the open
    const char* arrange;      // what makes the next entry fail
    const char* error;
    const char* left_out;     // a query that must find nothing afterwards
  };
  // Each case lets the entry do some work before it fails, where it can. At 11, the batch meets
  // edited_at already present, so neither message_reactions nor edited may remain. At 16, a row is
  // inserted because a row trigger does not fire on an empty table. At 24, the arranged column is
  // itself the clash, so only the version can be checked. At 26, the last part of the query
  // returns a row only if the search for 'kept' finds other than one match, so an intact index
  // adds nothing.
  const Case cases[] = {
      {"duplicate column in the batch", 11, "ALTER TABLE messages ADD COLUMN edited_at INTEGER",
       "migration v12 failed: duplicate column name: edited_at",
       "SELECT name FROM sqlite_master WHERE name = 'message_reactions' UNION ALL SELECT name "
       "FROM pragma_table_info('messages') WHERE name = 'edited'"},
      {"trigger refusing the delivered update", 16,
       "INSERT INTO messages (id) VALUES ('m1'); CREATE TRIGGER refuse BEFORE UPDATE ON messages "
       "BEGIN SELECT RAISE(ABORT, 'update refused'); END;",
       "migration v17 failed: update refused",
       "SELECT name FROM pragma_table_info('messages') WHERE name = 'delivered'"},
      {"second statement of the last entry", 22, "ALTER TABLE contacts ADD COLUMN is_encrypted INTEGER",
       "migration v23 failed: duplicate column name: is_encrypted",
       "SELECT name FROM pragma_table_info('contacts') WHERE name = 'encrypted_data'"},
      {"backfill of the index map refused part way", 23,
       "CREATE TABLE message_index_rows ( fts_rowid INTEGER NOT NULL PRIMARY KEY, message_id TEXT "
       "NOT NULL CHECK (message_id != 'bad') ); INSERT INTO message_fts (message_id, "
       "plaintext_body) VALUES ('ok', 'kept'), ('bad', 'kept');",
       "migration v24 failed: CHECK constraint failed: message_id != 'bad'",
       "SELECT message_id FROM message_index_rows UNION ALL SELECT name FROM sqlite_master WHERE "
       "name = 'idx_message_index_rows_message'"},
      {"signature column already there", 24, "ALTER TABLE messages ADD COLUMN signature TEXT",
       "migration v25 failed: duplicate column name: signature",
       "SELECT 1 FROM pragma_user_version WHERE user_version = 25"},
      {"search index rebuilt over a name in use", 26,
       "INSERT INTO message_fts (message_id, plaintext_body) VALUES ('kept', 'kept words'); "
       "CREATE TABLE message_fts_v27 (x);",
       "migration v27 failed: table message_fts_v27 already exists",
       "SELECT name FROM sqlite_master WHERE name = 'idx_messages_undelivered' UNION ALL SELECT "
       "name FROM pragma_index_info('idx_messages_conversation') WHERE name = 'id' UNION ALL "
       "SELECT n FROM (SELECT count(*) AS n FROM message_fts WHERE message_fts MATCH 'kept') "
       "WHERE n != 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir / "corvalin.db";
    build_file_at(path, c.at);
    // The arranging statements leave user_version alone, so the file still counts as being at c.at
    // and the next entry is the one that runs into them.
    with_file(path, c.arrange);
    std::string log;
    auto conn = open_quietly(path, std::nullopt, &log);
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error(), c.error);
    // The closing line must be absent, since it would report a finished walk for a file that
    // stayed where it was.
    EXPECT_EQ(log.find("migrations complete"), std::string::npos);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.string().c_str(), &db), SQLITE_OK);
    // The version must be exactly the starting one: a number raised without its changes would make
    // the next open skip the entry for good.
    EXPECT_EQ(scalar(db, "PRAGMA user_version"), std::to_string(c.at));
    EXPECT_TRUE(rows(db, c.left_out).empty());
    sqlite3_close(db);
  }
}

TEST(Schema, NegativeUserVersionFailsTheOpen) {
  TempDir dir;
  // user_version is a signed number in SQLite, so a file can hold -1. The open has to refuse it
  // rather than treat it as lower than the first version and run the whole list.
  with_file(dir / "corvalin.db", "PRAGMA user_version = -1");
  auto conn = open_quietly(dir / "corvalin.db");
  ASSERT_FALSE(conn.ok());
  // rfind with position 0 tests for a prefix: 0 means that the text starts with it. The rest of
  // the message is left open.
  EXPECT_EQ(conn.error().rfind("failed to read user_version: ", 0), 0u) << conn.error();
}

}  // namespace
}  // namespace corvalin
