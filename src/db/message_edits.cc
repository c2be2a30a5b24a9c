#include "db/message_edits.h"

#include "db/database.h"
#include "db/search.h"
#include "db/sql.h"

namespace corvalin {
namespace {

constexpr const char* kMarkDelivered =
    "UPDATE messages SET delivered = MAX(delivered, ?2) WHERE id = ?1";

// The three deletions share one shape: blocklist the ids, drop their index
// rows (else a deleted message is still found and its plain text stays on
// disk), then delete the messages, all in one transaction. Committed one by
// one, a crash between the steps left a message shown but blocklisted and
// unsearchable, and the next change-set apply deleted it without a word.

// Runs the steps of one deletion as one transaction: all of them or none.
// Each step's failure keeps its own text; a failed start or commit changed
// nothing and answers as the step it would have made permanent.
template <typename Steps>
Result<void> delete_atomically(sqlite3* db, const char* delete_text, Steps steps) {
  auto tx = Transaction::begin(db);
  if (!tx) return db_fail("blocklist insert failed", tx.error());
  if (auto r = steps(); !r) return r;
  if (auto r = tx->commit(); !r) return db_fail(delete_text, r.error());
  return Ok();
}

}  // namespace

// db_edit_message
Result<void> db_edit_message(DbState& state, const std::string& id, const std::string& new_body,
                             bool encrypted, std::int64_t edited_at,
                             const std::optional<std::string>& signature) {
  auto guard = lock_db(state);
  if (!guard) return guard.err();
  auto r = execute((**guard).get(),
                   "UPDATE messages SET body = ?2, encrypted = ?3, edited = 1, edited_at = ?4, "
                   "signature = ?5 WHERE id = ?1",
                   {id, new_body, std::int64_t{encrypted ? 1 : 0}, edited_at,
                    signature.value_or("")});
  if (!r) return db_fail("edit message failed", r.error());
  return Ok();
}

// db_delete_single_message
Result<void> db_delete_single_message(DbState& state, const std::string& id) {
  auto guard = lock_db(state);
  if (!guard) return guard.err();
  sqlite3* db = (**guard).get();
  const std::int64_t now = now_seconds();
  return delete_atomically(db, "delete message failed", [&]() -> Result<void> {
    if (auto r = execute(db, "INSERT OR IGNORE INTO deleted_messages (id, deleted_at) VALUES (?1, ?2)",
                         {id, now});
        !r)
      return db_fail("blocklist insert failed", r.error());
    if (auto r = unindex_message(**guard, id); !r) return db_fail("fts delete failed", r.error());
    if (auto r = execute(db, "DELETE FROM messages WHERE id = ?1", {id}); !r)
      return db_fail("delete message failed", r.error());
    return Ok();
  });
}

// db_clear_messages
Result<void> db_clear_messages(DbState& state) {
  auto guard = lock_db(state);
  if (!guard) return guard.err();
  sqlite3* db = (**guard).get();
  const std::int64_t now = now_seconds();
  return delete_atomically(db, "clear messages failed", [&]() -> Result<void> {
    if (auto r = execute(db,
                         "INSERT OR IGNORE INTO deleted_messages (id, deleted_at) SELECT id, ?1 FROM "
                         "messages",
                         {now});
        !r)
      return db_fail("blocklist insert failed", r.error());
    // Clearing the history clears its whole index, rows of unstored ids included.
    if (auto r = unindex_all(db); !r) return db_fail("fts delete failed", r.error());
    if (auto r = execute(db, "DELETE FROM messages"); !r)
      return db_fail("clear messages failed", r.error());
    return Ok();
  });
}

// db_delete_messages_for_peer
Result<void> db_delete_messages_for_peer(DbState& state, const std::string& peer_id1,
                                         const std::string& peer_id2) {
  auto guard = lock_db(state);
  if (!guard) return guard.err();
  sqlite3* db = (**guard).get();
  const std::int64_t now = now_seconds();
  return delete_atomically(db, "delete peer messages failed", [&]() -> Result<void> {
    if (auto r = execute(db,
                         "INSERT OR IGNORE INTO deleted_messages (id, deleted_at) SELECT id, ?3 FROM "
                         "messages WHERE (sender_peer_id = ?1 AND recipient_peer_id = ?2) OR "
                         "(sender_peer_id = ?2 AND recipient_peer_id = ?1)",
                         {peer_id1, peer_id2, now});
        !r)
      return db_fail("blocklist insert failed", r.error());
    // Before the messages go: their ids are found through them.
    if (auto r = unindex_conversation(db, peer_id1, peer_id2); !r)
      return db_fail("fts delete failed", r.error());
    if (auto r = execute(db,
                         "DELETE FROM messages WHERE (sender_peer_id = ?1 AND recipient_peer_id = "
                         "?2) OR (sender_peer_id = ?2 AND recipient_peer_id = ?1)",
                         {peer_id1, peer_id2});
        !r)
      return db_fail("delete peer messages failed", r.error());
    return Ok();
  });
}

// db_get_deleted_message_ids
Result<std::vector<std::string>> db_get_deleted_message_ids(DbState& state) {
  auto guard = lock_db(state);
  if (!guard) return guard.err();
  return query_texts((**guard).get(), "SELECT id FROM deleted_messages");
}

// db_clear_deleted_messages
Result<void> db_clear_deleted_messages(DbState& state) {
  auto guard = lock_db(state);
  if (!guard) return guard.err();
  if (auto r = execute((**guard).get(), "DELETE FROM deleted_messages"); !r)
    return db_fail("clear deleted_messages failed", r.error());
  return Ok();
}

// db_prune_deleted_ids
Result<std::int64_t> db_prune_deleted_ids(DbState& state, std::int64_t max_keep) {
  auto guard = lock_db(state);
  if (!guard) return guard.err();
  sqlite3* db = (**guard).get();
  const std::int64_t cutoff = now_seconds() - kDeletedIdRetentionSeconds;
  auto aged = execute(db, "DELETE FROM deleted_messages WHERE deleted_at > 0 AND deleted_at < ?1",
                      {cutoff});
  if (!aged) return db_fail("prune old deleted IDs failed", aged.error());

  auto count_stmt = Statement::prepare(db, "SELECT COUNT(*) FROM deleted_messages");
  if (!count_stmt) return db_fail("count deleted IDs failed", count_stmt.error());
  auto has_row = step_row(db, *count_stmt);
  if (!has_row) return db_fail("count deleted IDs failed", has_row.error());
  if (!*has_row) return db_fail("count deleted IDs failed", "query returned no rows");
  auto count = count_stmt->column_int64(0);
  if (!count) return db_fail("count deleted IDs failed", count.error());

  // count - max_keep overflows for a very negative max_keep; any max_keep of
  // 0 or less means "keep none", i.e. remove all count rows.
  const std::int64_t excess = max_keep <= 0 ? *count : (*count > max_keep ? *count - max_keep : 0);
  std::int64_t removed_excess = 0;
  if (excess > 0) {
    auto r = execute(db,
                     "DELETE FROM deleted_messages WHERE id IN ( SELECT id FROM deleted_messages "
                     "ORDER BY deleted_at ASC LIMIT ?1 )",
                     {excess});
    if (!r) return db_fail("prune excess deleted IDs failed", r.error());
    removed_excess = *r;
  }
  return *aged + removed_excess;
}

// db_mark_delivered
Result<void> db_mark_delivered(DbState& state, const std::string& id,
                               std::optional<std::int32_t> status) {
  const std::int64_t level = status.value_or(1);
  auto guard = lock_db(state);
  if (!guard) return guard.err();
  if (auto r = execute_kept(**guard, kMarkDelivered, {id, level}); !r)
    return db_fail("mark delivered failed", r.error());
  return Ok();
}

// db_mark_delivered_batch
Result<void> db_mark_delivered_batch(DbState& state, const std::vector<std::string>& ids,
                                     std::int32_t status) {
  auto guard = lock_db(state);
  if (!guard) return guard.err();
  sqlite3* db = (**guard).get();
  auto stmt = Statement::prepare(db, kMarkDelivered);
  if (!stmt) return db_fail("prepare failed", stmt.error());
  for (const std::string& id : ids) {
    stmt->reset();
    if (auto bound = bind_all(db, *stmt, {id, std::int64_t{status}}); !bound)
      return db_fail("mark delivered batch failed", bound.error());
    for (;;) {
      auto row = step_row(db, *stmt);
      if (!row) return db_fail("mark delivered batch failed", row.error());
      if (!*row) break;
    }
  }
  return Ok();
}

// db_get_peer_ids_with_messages
Result<std::vector<std::string>> db_get_peer_ids_with_messages(DbState& state) {
  auto guard = lock_db(state);
  if (!guard) return guard.err();
  return query_texts((**guard).get(),
                     "SELECT DISTINCT sender_peer_id FROM messages WHERE sender_peer_id != '' "
                     "UNION SELECT DISTINCT recipient_peer_id FROM messages WHERE "
                     "recipient_peer_id != '' AND recipient_peer_id NOT LIKE 'group-%'");
}

}  // namespace corvalin
