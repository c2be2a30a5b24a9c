// The upgrade that rebuilds the search index with prefix indexes and gives
// start-up its indexes: every index row survives under its own row id (the
// index holds the only plain text of sealed messages), searches and
// start-up's rows answer as before, on a plain file and on one whose
// messages are replicated.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "db/message_pages.h"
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

const std::filesystem::path kExtension =
    std::filesystem::path(CORVALIN_BINARY_DIR) / "extensions" / "crsqlite.so";

// A history and its index as a version-26 build left them: rows whose row
// ids do not follow their ids (a re-indexed message), a row without an id,
// texts of several scripts and punctuation, old undelivered own messages.
constexpr const char* kHistory =
    "INSERT INTO messages (id, sender_peer_id, recipient_peer_id, body, delivered) VALUES "
    "('01A', 'me', 'ann', 's1', 2), ('01B', 'ann', 'me', 's2', 0), ('01C', 'me', 'ann', 's3', 0),"
    "('01D', 'me', 'bob', 's4', 2), ('01E', 'bob', 'me', 's5', 0), ('01F', 'me', 'grp', 's6', 0),"
    "('01G', 'ann', 'grp', 's7', 0), ('01H', 'me', 'ann', 's8', 2), ('01I', 'ann', 'me', 's9', 0);"
    "INSERT INTO message_fts (message_id, plaintext_body, sender_name, timestamp) VALUES "
    "('01A', 'coffee at noon', 'Me', 1), ('01B', 'send me an e-mail', 'Ann', 2),"
    "('01C', 'I don''t know', 'Me', 3), ('01D', 'we write C++ daily', 'Me', 4),"
    "('01E', 'party 🎉 tonight', 'Bob', 5), ('01F', 'Привет, мир', 'Me', 6),"
    "('01G', 'coffee coffee beans', 'Ann', 7), ('01H', 'cofounder meeting', 'Me', 8);"
    "INSERT INTO message_index_rows (fts_rowid, message_id) SELECT rowid, message_id FROM "
    "message_fts;"
    "DELETE FROM message_fts WHERE message_id = '01A'; DELETE FROM message_index_rows WHERE "
    "message_id = '01A';"
    "INSERT INTO message_fts VALUES ('01A', 'coffee again at noon', 'Me', 9);"
    "INSERT INTO message_index_rows (fts_rowid, message_id) VALUES (last_insert_rowid(), '01A');"
    "INSERT INTO message_fts (plaintext_body) VALUES ('unlabelled text');";

// What the user may type, short prefixes included (the new prefix indexes
// answer those).
const char* const kQueries[] = {"coffee", "c", "co", "cof", "coff", "e-mail", "don't", "C++",
                                "🎉", "мир", "me", "noon", "zebra"};

struct Observed {
  std::vector<std::string> index_rows;  // every row, under its row id
  std::vector<std::string> map;
  std::vector<std::string> hits;  // every hit of every query, in order, in full
  std::vector<std::string> recent;
};

// The index and the searches alone: a version-26 file answers these too.
Observed observe_search(sqlite3* raw, DbState& db) {
  Observed o;
  o.index_rows = rows(raw,
                      "SELECT rowid, message_id, plaintext_body, sender_name, timestamp FROM "
                      "message_fts ORDER BY rowid");
  o.map = rows(raw, "SELECT fts_rowid, message_id FROM message_index_rows ORDER BY fts_rowid");
  for (const char* query : kQueries) {
    auto hits = db_search_messages(db, query, std::nullopt);
    EXPECT_TRUE(hits.ok()) << query << ": " << (hits.ok() ? "" : hits.error());
    std::string line = query;
    if (hits.ok())
      for (const SearchResult& h : *hits) line += " " + to_json(h).dump();
    o.hits.push_back(line);
  }
  return o;
}

Observed observe(sqlite3* raw, DbState& db) {
  Observed o = observe_search(raw, db);
  for (std::int64_t per : {1, 2, 60}) {
    auto recent = db_get_recent_messages(db, per, "me");
    EXPECT_TRUE(recent.ok()) << (recent.ok() ? "" : recent.error());
    std::string line = std::to_string(per) + ":";
    if (recent.ok())
      for (const MessageRecord& m : *recent) line += " " + m.id;
    o.recent.push_back(line);
  }
  return o;
}

void expect_same(const Observed& before, const Observed& after) {
  EXPECT_EQ(after.index_rows, before.index_rows);
  EXPECT_EQ(after.map, before.map);
  EXPECT_EQ(after.hits, before.hits);
  EXPECT_EQ(after.recent, before.recent);
}

void expect_new_indexes(sqlite3* raw) {
  EXPECT_NE(scalar(raw, "SELECT sql FROM sqlite_master WHERE name = 'message_fts'").find("prefix='1 2 3'"),
            std::string::npos);
  EXPECT_EQ(rows(raw, "SELECT name FROM pragma_index_info('idx_messages_conversation')"),
            (std::vector<std::string>{"sender_peer_id", "recipient_peer_id", "id"}));
  EXPECT_EQ(rows(raw, "SELECT name FROM pragma_index_info('idx_messages_undelivered')"),
            (std::vector<std::string>{"sender_peer_id"}));
  EXPECT_EQ(scalar(raw, "SELECT partial FROM pragma_index_list('messages') WHERE name = "
                        "'idx_messages_undelivered'"),
            "1");
  // The rebuilt index is whole: FTS5's own check of its structure.
  exec(raw, "INSERT INTO message_fts (message_fts, rank) VALUES ('integrity-check', 1)");
}

TEST(PrefixMigration, PlainFileKeepsEveryIndexRowItsHitsAndStartUpRows) {
  TempDir dir;
  const auto path = dir / "corvalin.db";
  build_file_at(path, 26);
  with_file(path, kHistory);
  Observed before;
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.string().c_str(), &raw), SQLITE_OK);
    DbState old_file{Connection(raw)};
    before = observe_search(raw, old_file);
    ASSERT_EQ(before.index_rows.size(), 9u);
  }
  std::string log;
  auto conn = open_quietly(path, std::nullopt, &log);
  ASSERT_TRUE(conn.ok()) << conn.error();
  EXPECT_EQ(log,
            "[db] applying migration v27: add_search_prefixes_and_message_indexes\n"
            "[db] migrations complete: v26 -> v27 (1 applied)\n");
  sqlite3* raw = conn->get();
  DbState db(std::move(*conn));
  expect_new_indexes(raw);
  const Observed after = observe(raw, db);
  EXPECT_EQ(after.index_rows, before.index_rows);
  EXPECT_EQ(after.map, before.map);
  EXPECT_EQ(after.hits, before.hits);
  EXPECT_EQ(after.map, rows(raw, "SELECT rowid, message_id FROM message_fts WHERE message_id IS NOT "
                                 "NULL ORDER BY rowid"));
  // Hits found through the rebuilt index, short prefixes and typed
  // punctuation included.
  const std::pair<const char*, std::vector<std::string>> found[] = {
      {"coffee", {"01G", "01A"}},
      {"co", {"01H", "01G", "01A"}},
      {"e-mail", {"01B"}},
      {"don't", {"01C"}},
      {"C++", {"01D"}},
      {"🎉", {"01E"}},
      {"мир", {"01F"}},
  };
  for (const auto& [query, expected] : found) {
    auto hits = db_search_messages(db, query, std::nullopt);
    ASSERT_TRUE(hits.ok()) << hits.error();
    std::vector<std::string> ids;
    for (const auto& h : *hits) ids.push_back(h.message_id);
    std::sort(ids.begin(), ids.end(), std::greater<>());
    EXPECT_EQ(ids, expected) << query;
  }
  // The queued own messages, however old, and the newest of each pair.
  EXPECT_EQ(after.recent[0], "1: 01C 01E 01F 01G 01I");
  // Indexing and removal after the upgrade find the copied rows by their ids.
  ASSERT_TRUE(db_index_message(db, {"01G", "tea and beans", "Ann", 10}).ok());
  EXPECT_EQ(rows(raw, "SELECT plaintext_body FROM message_fts WHERE message_id = '01G'"),
            std::vector<std::string>{"tea and beans"});
}

// The same history read before and after the upgrade by today's commands:
// an index rebuilt under other row ids or with a row lost would show.
TEST(PrefixMigration, SearchesAndStartUpAnswerAsBeforeTheUpgrade) {
  TempDir dir;
  const auto path = dir / "corvalin.db";
  ASSERT_TRUE(open_quietly(path).ok());
  with_file(path, kHistory);
  Observed current;
  {
    auto conn = open_quietly(path);
    ASSERT_TRUE(conn.ok()) << conn.error();
    sqlite3* raw = conn->get();
    DbState db(std::move(*conn));
    current = observe(raw, db);
  }
  // Back to version 26's schema (the same rows under the old index forms),
  // then upgraded again.
  with_file(path,
            "CREATE VIRTUAL TABLE old_fts USING fts5( message_id UNINDEXED, plaintext_body, "
            "sender_name, timestamp UNINDEXED ); INSERT INTO old_fts (rowid, message_id, "
            "plaintext_body, sender_name, timestamp) SELECT rowid, message_id, plaintext_body, "
            "sender_name, timestamp FROM message_fts; DROP TABLE message_fts; ALTER TABLE "
            "old_fts RENAME TO message_fts; DROP INDEX idx_messages_conversation; DROP INDEX "
            "idx_messages_undelivered; CREATE INDEX idx_messages_conversation ON messages "
            "(sender_peer_id, recipient_peer_id); PRAGMA user_version = 26;");
  auto conn = open_quietly(path);
  ASSERT_TRUE(conn.ok()) << conn.error();
  sqlite3* raw = conn->get();
  DbState db(std::move(*conn));
  expect_new_indexes(raw);
  expect_same(current, observe(raw, db));
}

// messages replicated between the user's devices: plain indexes leave its
// triggers alone, and its changes are still captured after the upgrade.
TEST(PrefixMigration, ReplicatedMessagesUpgradeAndKeepCapturingChanges) {
  TempDir dir;
  const auto path = dir / "corvalin.db";
  Observed before;
  {
    auto conn = open_quietly(path, kExtension);
    ASSERT_TRUE(conn.ok()) << conn.error();
    sqlite3* raw = conn->get();
    exec(raw, kHistory);
    DbState db(std::move(*conn));
    before = observe(raw, db);
    exec(raw,
         "CREATE VIRTUAL TABLE old_fts USING fts5( message_id UNINDEXED, plaintext_body, "
         "sender_name, timestamp UNINDEXED ); INSERT INTO old_fts (rowid, message_id, "
         "plaintext_body, sender_name, timestamp) SELECT rowid, message_id, plaintext_body, "
         "sender_name, timestamp FROM message_fts; DROP TABLE message_fts; ALTER TABLE old_fts "
         "RENAME TO message_fts; DROP INDEX idx_messages_conversation; DROP INDEX "
         "idx_messages_undelivered; CREATE INDEX idx_messages_conversation ON messages "
         "(sender_peer_id, recipient_peer_id); PRAGMA user_version = 26;");
  }
  std::string log;
  auto conn = open_quietly(path, kExtension, &log);
  ASSERT_TRUE(conn.ok()) << conn.error();
  EXPECT_NE(log.find("[db] applying migration v27: "), std::string::npos) << log;
  sqlite3* raw = conn->get();
  expect_new_indexes(raw);
  const std::string versions = scalar(raw, "SELECT count(*) FROM crsql_changes");
  exec(raw, "INSERT INTO messages (id, sender_peer_id, recipient_peer_id, body) VALUES ('01J', "
            "'me', 'ann', 's10')");
  EXPECT_GT(std::stoi(scalar(raw, "SELECT count(*) FROM crsql_changes")), std::stoi(versions));
  exec(raw, "DELETE FROM messages WHERE id = '01J'");
  DbState db(std::move(*conn));
  expect_same(before, observe(raw, db));
}

}  // namespace
}  // namespace corvalin
