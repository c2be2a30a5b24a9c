#include "db/message_pages.h"

#include "db/sql.h"

namespace corvalin {
namespace {

constexpr const char* kColumns =
    "id, sender_peer_id, sender_name, recipient_peer_id, body, timestamp, encrypted, "
    "message_type, reply_to, edited, edited_at, delivered, expires_at, signature";

}  // namespace

Result<std::vector<MessageRecord>> db_get_recent_messages(DbState& state,
                                                          std::int64_t per_conversation,
                                                          const std::string& own_peer_id) {
  auto guard = lock_db(state);
  if (!guard) return guard.err();
  // The ranks are taken over the ids and the two peers alone, so sorting the
  // table never carries its bodies; the pair is named smaller id first, so
  // both directions share one rank.
  const std::string sql =
      std::string("SELECT ") + kColumns +
      " FROM messages WHERE id IN (SELECT id FROM (SELECT id, row_number() OVER (PARTITION BY "
      "min(sender_peer_id, recipient_peer_id), max(sender_peer_id, recipient_peer_id) ORDER BY "
      "id DESC) AS newest FROM messages) WHERE newest <= ?1) OR (sender_peer_id = ?2 AND "
      "delivered = 0) ORDER BY id";
  const SqlValue params[] = {per_conversation, own_peer_id};
  return query_list<MessageRecord>((**guard).get(), sql, params, map_message_row);
}

Result<std::vector<MessageRecord>> db_get_messages_before(DbState& state, const std::string& peer_id1,
                                                          const std::string& peer_id2,
                                                          const std::string& before_id,
                                                          std::int64_t limit) {
  auto guard = lock_db(state);
  if (!guard) return guard.err();
  if (limit <= 0) return std::vector<MessageRecord>{};
  // Walked down the id index from the cursor, stopping at the limit: the
  // conversation index would fetch and sort the whole conversation, bodies
  // and all, for every page. The unary plus keeps the planner off it.
  constexpr const char* kPair =
      "((+sender_peer_id = ?1 AND +recipient_peer_id = ?2) OR (+sender_peer_id = ?2 AND "
      "+recipient_peer_id = ?1))";
  const std::string bound = before_id.empty() ? "" : "id < ?3 AND ";
  const std::string sql = std::string("SELECT ") + kColumns + " FROM (SELECT " + kColumns +
                          " FROM messages WHERE " + bound + kPair +
                          " ORDER BY id DESC LIMIT ?4) ORDER BY id";
  sqlite3* db = (**guard).get();
  if (before_id.empty()) {
    const SqlValue params[] = {peer_id1, peer_id2, nullptr, limit};
    return query_list<MessageRecord>(db, sql, params, map_message_row);
  }
  const SqlValue params[] = {peer_id1, peer_id2, before_id, limit};
  return query_list<MessageRecord>(db, sql, params, map_message_row);
}

}  // namespace corvalin
