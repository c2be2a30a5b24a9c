#include "db/search.h"

#include "db/decode.h"
#include "db/sql.h"

namespace corvalin {

Result<IndexMessagePayload> decode_index_message_payload(const nlohmann::json& value) {
  auto reader = RecordReader::open(value, "IndexMessagePayload", 4, 4);
  if (!reader) return reader.err();
  IndexMessagePayload m;
  auto id = reader->text(0, "messageId");
  if (!id) return id.err();
  m.message_id = std::move(*id);
  auto body = reader->text(1, "plaintextBody");
  if (!body) return body.err();
  m.plaintext_body = std::move(*body);
  auto sender = reader->text(2, "senderName");
  if (!sender) return sender.err();
  m.sender_name = std::move(*sender);
  auto timestamp = reader->i64(3, "timestamp");
  if (!timestamp) return timestamp.err();
  m.timestamp = *timestamp;
  return m;
}

nlohmann::ordered_json to_json(const SearchResult& r) {
  nlohmann::ordered_json j;
  j["messageId"] = r.message_id;
  j["snippet"] = r.snippet;
  j["senderName"] = r.sender_name;
  j["timestamp"] = r.timestamp;
  return j;
}

Result<void> unindex_message(sqlite3* db, const std::string& message_id) {
  // Through the map, so FTS5 is asked for rows by row id, not scanned.
  if (auto r = execute(db,
                       "DELETE FROM message_fts WHERE rowid IN (SELECT fts_rowid FROM "
                       "message_index_rows WHERE message_id = ?1)",
                       {message_id});
      !r)
    return r.err();
  if (auto r = execute(db, "DELETE FROM message_index_rows WHERE message_id = ?1", {message_id}); !r)
    return r.err();
  return Ok();
}

Result<void> unindex_conversation(sqlite3* db, const std::string& peer_id1,
                                  const std::string& peer_id2) {
  constexpr const char* kConversationIds =
      "SELECT id FROM messages WHERE (sender_peer_id = ?1 AND recipient_peer_id = ?2) OR "
      "(sender_peer_id = ?2 AND recipient_peer_id = ?1)";
  const std::string rows = std::string(
                               "DELETE FROM message_fts WHERE rowid IN (SELECT fts_rowid FROM "
                               "message_index_rows WHERE message_id IN (") +
                           kConversationIds + "))";
  if (auto r = execute(db, rows, {peer_id1, peer_id2}); !r) return r.err();
  const std::string entries =
      std::string("DELETE FROM message_index_rows WHERE message_id IN (") + kConversationIds + ")";
  if (auto r = execute(db, entries, {peer_id1, peer_id2}); !r) return r.err();
  return Ok();
}

Result<void> unindex_all(sqlite3* db) {
  if (auto r = execute(db, "DELETE FROM message_fts"); !r) return r.err();
  if (auto r = execute(db, "DELETE FROM message_index_rows"); !r) return r.err();
  return Ok();
}

// db_index_message
Result<void> db_index_message(DbState& state, const IndexMessagePayload& m) {
  auto guard = lock_db(state);
  if (!guard) return guard.err();
  sqlite3* db = (**guard).get();
  // One transaction: a failed insert must not leave the message unindexed,
  // and the map changes with the index or not at all.
  auto tx = Transaction::begin(db);
  if (!tx) return db_fail("fts delete failed", tx.error());
  if (auto r = unindex_message(db, m.message_id); !r) return db_fail("fts delete failed", r.error());
  if (auto r = execute(db,
                       "INSERT INTO message_fts (message_id, plaintext_body, sender_name, "
                       "timestamp) VALUES (?1, ?2, ?3, ?4)",
                       {m.message_id, m.plaintext_body, m.sender_name, m.timestamp});
      !r)
    return db_fail("fts index failed", r.error());
  // The row id is new to the index, so an entry already under it is stale
  // (left by a build that wrote the index without the map) and gives way.
  const std::int64_t fts_rowid = sqlite3_last_insert_rowid(db);
  if (auto r = execute(db,
                       "INSERT OR REPLACE INTO message_index_rows (fts_rowid, message_id) VALUES "
                       "(?1, ?2)",
                       {fts_rowid, m.message_id});
      !r)
    return db_fail("fts index failed", r.error());
  if (auto r = tx->commit(); !r) return db_fail("fts index failed", r.error());
  return Ok();
}

// db_search_messages
Result<std::vector<SearchResult>> db_search_messages(DbState& state, const std::string& query,
                                                     std::optional<std::int64_t> limit) {
  const std::int64_t effective = limit.value_or(kDefaultSearchLimit);
  auto guard = lock_db(state);
  if (!guard) return guard.err();
  const SqlValue params[] = {std::string_view(query), effective};
  return query_list<SearchResult>(
      (**guard).get(),
      "SELECT message_id, snippet(message_fts, 1, '<mark>', '</mark>', '...', 32), sender_name, "
      "timestamp FROM message_fts WHERE message_fts MATCH ?1 ORDER BY rank LIMIT ?2",
      params,
      [](const Statement& row) -> Result<SearchResult> {
        SearchResult r;
        auto id = row.column_text(0);
        if (!id) return id.err();
        r.message_id = std::move(*id);
        auto snippet = row.column_text(1);
        if (!snippet) return snippet.err();
        r.snippet = std::move(*snippet);
        auto sender = row.column_text(2);
        if (!sender) return sender.err();
        r.sender_name = std::move(*sender);
        auto timestamp = row.column_int64(3);
        if (!timestamp) return timestamp.err();
        r.timestamp = *timestamp;
        return r;
      },
      ListTexts{"prepare search failed", "search query failed", "row read failed"});
}

}  // namespace corvalin
