// The database's life with the replication extension: making messages
// replicated at open, finalising at exit, and the alter bracket of the
// migration that adds `delivered` to an already replicated table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/database.h"
#include "db/message_edits.h"
#include "db/migrations.h"
#include "db/search.h"
#include "db/sync.h"
#include "peer.h"

namespace corvalin::testing {
namespace {

TEST(SyncLifecycleTest, OpeningWithTheExtensionMakesMessagesReplicatedOnce) {
  SyncTempDir dir;
  const auto path = dir / "corvalin.db";
  {
    auto conn = open_captured(path, extension_path());
    ASSERT_TRUE(conn.ok()) << conn.error();
    EXPECT_EQ(query(conn->get(), "SELECT table_name, enabled FROM _crr_meta ORDER BY rowid"),
              (std::vector<std::string>{"messages|1", "contacts|1", "groups|1", "group_members|1", "group_keys|1",
                                        "message_reactions|1", "deleted_messages|1", "left_groups|1"}));
    run_sql(conn->get(), "INSERT INTO messages (id, body) VALUES ('01M1', 'hello')");
    EXPECT_EQ(query(conn->get(), "SELECT val FROM crsql_changes WHERE cid = 'body'"),
              std::vector<std::string>{"hello"});
    // A row that says "not replicated" makes the next open run it again.
    run_sql(conn->get(), "UPDATE _crr_meta SET enabled = 0");
  }
  std::string versions_before;
  {
    auto conn = open_captured(path, extension_path());
    ASSERT_TRUE(conn.ok()) << conn.error();
    EXPECT_EQ(query(conn->get(), "SELECT enabled FROM _crr_meta"), std::vector<std::string>(8, "1"));
    // Running it again backfilled nothing new and lost nothing: one change
    // per column of the row but its key (13 since the author's signature).
    EXPECT_EQ(query(conn->get(), "SELECT count(*) FROM crsql_changes"), std::vector<std::string>{"13"});
    versions_before = query(conn->get(), "SELECT group_concat(db_version) FROM crsql_changes")[0];
  }
  auto conn = open_captured(path, extension_path());
  ASSERT_TRUE(conn.ok()) << conn.error();
  EXPECT_EQ(query(conn->get(), "SELECT group_concat(db_version) FROM crsql_changes")[0], versions_before);
}

// The search index and its map of ids to index rows belong to this device:
// neither is made replicated, and indexing or unindexing exports nothing.
TEST(SyncLifecycleTest, TheSearchIndexAndItsMapStayLocal) {
  SyncTempDir dir;
  const auto path = dir / "corvalin.db";
  for (int start = 0; start < 2; ++start) {
    auto conn = open_captured(path, extension_path());
    ASSERT_TRUE(conn.ok()) << conn.error();
    sqlite3* raw = conn->get();
    DbState a(std::move(*conn));
    EXPECT_EQ(query(raw, "SELECT table_name FROM _crr_meta ORDER BY table_name"),
              (std::vector<std::string>{"contacts", "deleted_messages", "group_keys", "group_members", "groups",
                                        "left_groups", "message_reactions", "messages"}));
    EXPECT_EQ(query(raw,
                    "SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND tbl_name IN "
                    "('message_fts', 'message_index_rows')"),
              std::vector<std::string>{"0"});
    const std::string id = "01M" + std::to_string(start);
    run_sql(raw, "INSERT INTO messages (id, body) VALUES ('" + id + "', 'sealed')");
    auto before = db_get_changes_since(a, "00", 0);
    ASSERT_TRUE(before.ok()) << before.error();
    ASSERT_TRUE(db_index_message(a, {id, "plain words", "Ann", 1}).ok());
    ASSERT_TRUE(db_index_message(a, {id, "other words", "Ann", 2}).ok());
    auto after = db_get_changes_since(a, "00", 0);
    ASSERT_TRUE(after.ok()) << after.error();
    EXPECT_EQ(after->size(), before->size());
    for (const auto& c : *after) EXPECT_EQ(c.table, "messages");
    // The next start finds the index and the map as this one left them.
    if (start == 0) continue;
    ASSERT_TRUE(db_delete_single_message(a, id).ok());
    EXPECT_EQ(query(raw, "SELECT message_id FROM message_index_rows"), std::vector<std::string>{"01M0"});
  }
}

TEST(SyncLifecycleTest, FinalizeKeepsTheConnectionAndFailsWithoutTheExtension) {
  Peer a, plain(false);
  a.add("01M1", "one");
  EXPECT_TRUE(db_get_changes_since(a.db(), "00", 0).ok());
  auto done = finalize_database(a.db());
  ASSERT_TRUE(done.ok()) << done.error();
  a.add("01M2", "two");
  auto changes = db_get_changes_since(a.db(), "00", 0);
  ASSERT_TRUE(changes.ok()) << changes.error();
  EXPECT_EQ(changes->size(), 26u);

  auto failed = finalize_database(plain.db());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "crsql_finalize failed: no such function: crsql_finalize");
}

// A file as an earlier release left it: schema version 16, messages made
// replicated on an earlier start, two messages stored.
void make_replicated_v16(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.string().c_str(), &db), SQLITE_OK);
  run_sql(db, "PRAGMA journal_mode = WAL");
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 1, nullptr);
  char* err = nullptr;
  ASSERT_EQ(sqlite3_load_extension(db, extension_path().string().c_str(), nullptr, &err), SQLITE_OK)
      << (err ? err : "");
  for (const auto& m : migrations())
    if (m.version <= 16 && m.sql != nullptr) run_sql(db, m.sql);
  run_sql(db,
          "PRAGMA user_version = 16;"
          "INSERT INTO messages (id, sender_peer_id, recipient_peer_id, body, timestamp) VALUES "
          "('01OLD1', 'alice', 'bob', 'first', 10), ('01OLD2', 'bob', 'alice', 'second', 20);"
          "SELECT crsql_as_crr('messages');"
          "CREATE TABLE _crr_meta ( table_name TEXT PRIMARY KEY, enabled INTEGER NOT NULL DEFAULT 0 );"
          "INSERT INTO _crr_meta VALUES ('messages', 1);");
  ASSERT_EQ(sqlite3_close(db), SQLITE_OK);
}

TEST(SyncLifecycleTest, AReplicatedVersion16FileMigratesAndReplicatesDelivered) {
  SyncTempDir dir;
  const auto path = dir / "corvalin.db";
  make_replicated_v16(path);
  std::string log;
  auto conn = open_captured(path, extension_path(), &log);
  ASSERT_TRUE(conn.ok()) << conn.error();
  EXPECT_NE(log.find("[db] applying migration v17: add_delivered_column"), std::string::npos) << log;
  EXPECT_NE(log.find("[db] migrations complete: v16 -> v27 (11 applied)"), std::string::npos) << log;
  DbState a(std::move(*conn));
  EXPECT_EQ(*db_get_migration_version(a), 27u);

  // The messages stored before the migration count as delivered, and the
  // new column is part of every row's changes.
  auto changes = db_get_changes_since(a, "00", 0);
  ASSERT_TRUE(changes.ok()) << changes.error();
  std::vector<std::string> delivered;
  for (const auto& c : *changes)
    if (c.cid == "delivered") delivered.push_back(c.pk + "=" + c.val.value_or("NULL"));
  EXPECT_EQ(delivered, (std::vector<std::string>{"'01OLD1'=1", "'01OLD2'=1"}));

  // A later level travels to a peer that has the message.
  Peer b;
  auto applied = db_apply_changes(b.db(), *changes);
  ASSERT_TRUE(applied.ok()) << applied.error();
  auto since = changes->back().db_version;
  ASSERT_TRUE(db_mark_delivered(a, "01OLD1", 2).ok());
  auto update = db_get_changes_since(a, b.site, since);
  ASSERT_TRUE(update.ok());
  ASSERT_EQ(update->size(), 1u);
  EXPECT_EQ((*update)[0].cid, "delivered");
  ASSERT_TRUE(db_apply_changes(b.db(), *update).ok());
  EXPECT_EQ(query(b.raw, "SELECT id, delivered FROM messages ORDER BY id"),
            (std::vector<std::string>{"01OLD1|2", "01OLD2|1"}));
  // So does a message added after the migration, expires_at and the
  // author's signature included.
  run_sql((*a.lock())->get(),
          "INSERT INTO messages (id, body, expires_at, signature) VALUES ('01NEW', 'new', 77, "
          "'5167')");
  auto fresh = db_get_changes_since(a, b.site, (*update)[0].db_version);
  ASSERT_TRUE(fresh.ok());
  ASSERT_TRUE(db_apply_changes(b.db(), *fresh).ok());
  EXPECT_EQ(query(b.raw, "SELECT expires_at, delivered, signature FROM messages WHERE id = '01NEW'"),
            std::vector<std::string>{"77|0|5167"});
}

TEST(SyncLifecycleTest, AReplicatedVersion16FileDoesNotOpenWithoutTheExtension) {
  SyncTempDir dir;
  const auto path = dir / "corvalin.db";
  make_replicated_v16(path);
  auto conn = open_captured(path, std::nullopt);
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error(), "migration v17 crsql_begin_alter failed: no such function: crsql_begin_alter");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.string().c_str(), &db), SQLITE_OK);
  EXPECT_EQ(query(db, "PRAGMA user_version"), std::vector<std::string>{"16"});
  EXPECT_EQ(query(db, "SELECT count(*) FROM pragma_table_info('messages') WHERE name = 'delivered'"),
            std::vector<std::string>{"0"});
  // Writes without the extension are still recorded for the next export.
  run_sql(db, "UPDATE messages SET body = 'edited offline' WHERE id = '01OLD1'");
  sqlite3_close(db);
  auto again = open_captured(path, extension_path());
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(query(again->get(), "SELECT val, col_version FROM crsql_changes WHERE pk = '01OLD1' AND cid = 'body'"),
            std::vector<std::string>{"edited offline|2"});
}

}  // namespace
}  // namespace corvalin::testing
