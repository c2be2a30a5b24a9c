#include "db/message_pages.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <utility>

#include "db/sql.h"

namespace corvalin {
namespace {

// One conversation as start-up reads it: the unordered pair of peer ids
// (first <= second, the database's byte order), the stored directions of it
// and how many rows they hold.
struct Conversation {
  std::vector<std::pair<std::string, std::string>> directions;
  std::int64_t rows = 0;  // counted up to one past the page until `counted`
  bool counted = false;
  std::vector<std::string> newest;  // ids found so far, newest first
  bool walking = false;             // still looked for on the id walk
};

using PairKey = std::pair<std::string, std::string>;

PairKey pair_key(std::string a, std::string b) {
  if (b < a) std::swap(a, b);
  return {std::move(a), std::move(b)};
}

// Statement failures keep the list commands' three texts.
struct Reads {
  sqlite3* db;

  Result<Statement> prepare(std::string_view sql) const {
    auto stmt = Statement::prepare(db, sql);
    if (!stmt) return db_fail("prepare failed", stmt.error());
    return stmt;
  }
  Result<void> bind(Statement& stmt, std::initializer_list<SqlValue> values) const {
    stmt.reset();
    if (auto r = bind_all(db, stmt, values); !r) return db_fail("query failed", r.error());
    return Ok();
  }
  Result<bool> step(Statement& stmt) const {
    auto row = step_row(db, stmt);
    if (!row) return db_fail("row read failed", row.error());
    return *row;
  }
  template <typename T>
  Result<T> read(Result<T> value) const {
    if (!value) return db_fail("row read failed", value.error());
    return value;
  }
};

// The stored (sender, recipient) directions, one step each along the
// conversation index from the last one, each counted up to `cap` rows: the
// cost grows with the number of directions, not of messages.
Result<std::map<PairKey, Conversation>> read_conversations(const Reads& q, std::int64_t cap) {
  std::map<PairKey, Conversation> out;
  auto next = q.prepare(
      "SELECT sender_peer_id, recipient_peer_id FROM messages INDEXED BY idx_messages_conversation "
      "WHERE (sender_peer_id, recipient_peer_id) > (?1, ?2) ORDER BY sender_peer_id, "
      "recipient_peer_id LIMIT 1");
  if (!next) return next.err();
  auto count = q.prepare(
      "SELECT count(*) FROM (SELECT 1 FROM messages INDEXED BY idx_messages_conversation WHERE "
      "sender_peer_id = ?1 AND recipient_peer_id = ?2 LIMIT ?3)");
  if (!count) return count.err();
  // The smallest direction first (asked without a bound, since any text,
  // the empty one included, may be stored), then each time the smallest one
  // above the last.
  auto first = q.prepare(
      "SELECT sender_peer_id, recipient_peer_id FROM messages INDEXED BY idx_messages_conversation "
      "ORDER BY sender_peer_id, recipient_peer_id LIMIT 1");
  if (!first) return first.err();
  Statement* stmt = &*first;
  for (;;) {
    auto row = q.step(*stmt);
    if (!row) return row.err();
    if (!*row) break;
    auto sender = q.read(stmt->column_text(0));
    if (!sender) return sender.err();
    auto recipient = q.read(stmt->column_text(1));
    if (!recipient) return recipient.err();
    if (auto r = q.bind(*count, {std::string_view(*sender), std::string_view(*recipient), cap}); !r)
      return r.err();
    auto counted = q.step(*count);
    if (!counted) return counted.err();
    auto rows = q.read(count->column_int64(0));
    if (!rows) return rows.err();
    Conversation& c = out[pair_key(*sender, *recipient)];
    c.rows += *rows;
    c.directions.emplace_back(*sender, *recipient);
    stmt = &*next;
    if (auto r = q.bind(*stmt, {std::string_view(c.directions.back().first),
                                std::string_view(c.directions.back().second)});
        !r)
      return r.err();
  }
  return out;
}

// The exact number of rows of a conversation, through its index.
Result<std::int64_t> count_rows(const Reads& q, Statement& stmt, const Conversation& c) {
  std::int64_t total = 0;
  for (const auto& d : c.directions) {
    if (auto r = q.bind(stmt, {std::string_view(d.first), std::string_view(d.second), std::int64_t{-1}}); !r)
      return r.err();
    auto row = q.step(stmt);
    if (!row) return row.err();
    auto n = q.read(stmt.column_int64(0));
    if (!n) return n.err();
    total += *n;
  }
  return total;
}

// Appends the ids of one direction read through the conversation index,
// newest first, at most `limit` (negative: all).
Result<void> direction_ids(const Reads& q, Statement& stmt, const PairKey& direction,
                           std::int64_t limit, std::vector<std::string>& out) {
  if (auto r = q.bind(stmt, {std::string_view(direction.first), std::string_view(direction.second),
                             limit});
      !r)
    return r.err();
  for (;;) {
    auto row = q.step(stmt);
    if (!row) return row.err();
    if (!*row) return Ok();
    auto id = q.read(stmt.column_text(0));
    if (!id) return id.err();
    out.push_back(std::move(*id));
  }
}

}  // namespace

Result<std::vector<MessageRecord>> db_get_recent_messages(DbState& state,
                                                          std::int64_t per_conversation,
                                                          const std::string& own_peer_id) {
  auto guard = lock_db(state);
  if (!guard) return guard.err();
  const Reads q{(**guard).get()};
  std::vector<std::string> ids;

  if (per_conversation > 0) {
    // One past the page tells a short conversation from a long one.
    const std::int64_t cap = per_conversation < INT64_MAX ? per_conversation + 1 : per_conversation;
    auto conversations = read_conversations(q, cap);
    if (!conversations) return conversations.err();
    // A direction's rows through the conversation index, newest first: the
    // index holds no ids, so this reads and sorts every row of it, which is
    // the cheapest way for a conversation of few rows.
    auto by_direction = q.prepare(
        "SELECT id FROM messages INDEXED BY idx_messages_conversation WHERE sender_peer_id = ?1 "
        "AND recipient_peer_id = ?2 ORDER BY id DESC LIMIT ?3");
    if (!by_direction) return by_direction.err();
    auto count = q.prepare(
        "SELECT count(*) FROM (SELECT 1 FROM messages INDEXED BY idx_messages_conversation WHERE "
        "sender_peer_id = ?1 AND recipient_peer_id = ?2 LIMIT ?3)");
    if (!count) return count.err();
    std::size_t walking = 0;
    for (auto& [key, c] : *conversations) {
      if (c.rows <= per_conversation) {
        for (const auto& d : c.directions)
          if (auto r = direction_ids(q, *by_direction, d, -1, ids); !r) return r.err();
      } else {
        c.walking = true;
        ++walking;
      }
    }
    // The longer conversations are found together on one walk down the id
    // index from the newest message, as a page before an id is: it stops
    // once each has its newest rows, which for conversations in use is soon.
    // At every doubling of the rows walked, a conversation still short is
    // counted (once), and one that the walk has passed as many rows as it
    // holds (one whose messages are all old) leaves the walk and is read
    // through its index: no conversation costs more than a few times its
    // own rows, and the conversations in use are never counted.
    std::int64_t checkpoint = 1024;
    if (walking > 0) {
      auto walk = q.prepare("SELECT id, sender_peer_id, recipient_peer_id FROM messages ORDER BY id DESC");
      if (!walk) return walk.err();
      std::int64_t scanned = 0;
      while (walking > 0) {
        auto row = q.step(*walk);
        if (!row) return row.err();
        if (!*row) break;
        ++scanned;
        auto sender = q.read(walk->column_text(1));
        if (!sender) return sender.err();
        auto recipient = q.read(walk->column_text(2));
        if (!recipient) return recipient.err();
        auto it = conversations->find(pair_key(std::move(*sender), std::move(*recipient)));
        if (it != conversations->end() && it->second.walking) {
          auto id = q.read(walk->column_text(0));
          if (!id) return id.err();
          it->second.newest.push_back(std::move(*id));
          if (static_cast<std::int64_t>(it->second.newest.size()) == per_conversation) {
            it->second.walking = false;
            --walking;
          }
        }
        if (scanned < checkpoint) continue;
        checkpoint *= 2;
        for (auto& [key, c] : *conversations) {
          if (!c.walking) continue;
          if (!c.counted) {
            auto rows = count_rows(q, *count, c);
            if (!rows) return rows.err();
            c.rows = *rows;
            c.counted = true;
          }
          if (scanned < c.rows) continue;
          c.walking = false;
          --walking;
          c.newest.clear();
          for (const auto& d : c.directions)
            if (auto r = direction_ids(q, *by_direction, d, per_conversation, c.newest); !r)
              return r.err();
          // Both directions' newest, merged: the conversation's newest.
          std::sort(c.newest.begin(), c.newest.end(), std::greater<>());
          if (static_cast<std::int64_t>(c.newest.size()) > per_conversation)
            c.newest.resize(static_cast<std::size_t>(per_conversation));
        }
      }
    }
    for (auto& [key, c] : *conversations)
      for (auto& id : c.newest) ids.push_back(std::move(id));
  }

  // The user's own messages still waiting to be sent, however old. No index
  // holds the delivery level, so every row is read: in stored order, since
  // finding the user's rows through the conversation index would fetch each
  // of them from its own place in the table (several times slower).
  auto queued = q.prepare(
      "SELECT id FROM messages NOT INDEXED WHERE sender_peer_id = ?1 AND delivered = 0");
  if (!queued) return queued.err();
  if (auto r = q.bind(*queued, {std::string_view(own_peer_id)}); !r) return r.err();
  for (;;) {
    auto row = q.step(*queued);
    if (!row) return row.err();
    if (!*row) break;
    auto id = q.read(queued->column_text(0));
    if (!id) return id.err();
    ids.push_back(std::move(*id));
  }

  // Byte order, as the database orders ids.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  auto record = q.prepare(std::string(kMessageSelect) + " WHERE id = ?1");
  if (!record) return record.err();
  std::vector<MessageRecord> out;
  out.reserve(ids.size());
  for (const auto& id : ids) {
    if (auto r = q.bind(*record, {std::string_view(id)}); !r) return r.err();
    auto row = q.step(*record);
    if (!row) return row.err();
    if (!*row) continue;
    auto message = q.read(map_message_row(*record));
    if (!message) return message.err();
    out.push_back(std::move(*message));
  }
  return out;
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
  const std::string sql = std::string("SELECT * FROM (") + kMessageSelect + " WHERE " + bound +
                          kPair + " ORDER BY id DESC LIMIT ?4) ORDER BY id";
  sqlite3* db = (**guard).get();
  if (before_id.empty()) {
    const SqlValue params[] = {peer_id1, peer_id2, nullptr, limit};
    return query_list<MessageRecord>(db, sql, params, map_message_row);
  }
  const SqlValue params[] = {peer_id1, peer_id2, before_id, limit};
  return query_list<MessageRecord>(db, sql, params, map_message_row);
}

}  // namespace corvalin
