#include "db/message_pages.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>

#include "db/sql.h"

namespace corvalin {
namespace {

using PairKey = std::pair<std::string, std::string>;

// The unordered pair of peer ids of a conversation (first <= second, the
// database's byte order), so both directions fall under one key.
PairKey pair_key(std::string a, std::string b) {
  if (b < a) std::swap(a, b);
  return {std::move(a), std::move(b)};
}

// A stored message as start-up finds it: its id, which orders it, and its
// row, which the record is read from without a second lookup by id.
struct Found {
  std::string id;
  std::int64_t rowid;
};

bool newer(const Found& a, const Found& b) { return a.id > b.id; }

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
  // Appends every (id, rowid) row of a statement already bound.
  Result<void> collect(Statement& stmt, std::vector<Found>& out) const {
    for (;;) {
      auto row = step(stmt);
      if (!row) return row.err();
      if (!*row) return Ok();
      auto id = read(stmt.column_text(0));
      if (!id) return id.err();
      auto rowid = read(stmt.column_int64(1));
      if (!rowid) return rowid.err();
      out.push_back({std::move(*id), *rowid});
    }
  }
};

// The newest `per_conversation` rows of every conversation. The conversation
// index holds (sender, recipient, id): each stored direction is found by a
// seek along it from the last one, and its newest ids are the end of its
// range, read from the index alone. The cost grows with the number of
// directions and the page, not with the history.
Result<void> newest_of_each(const Reads& q, std::int64_t per_conversation, std::vector<Found>& out) {
  // The smallest direction first (asked without a bound, since any text,
  // the empty one included, may be stored), then each time the next
  // recipient of the same sender, or else the first of the next sender:
  // each an equality and a bound the index seeks to (a bound on the pair
  // as one row value is sought on the sender alone, and walks every row of
  // that sender's).
  auto first = q.prepare(
      "SELECT sender_peer_id, recipient_peer_id FROM messages INDEXED BY idx_messages_conversation "
      "ORDER BY sender_peer_id, recipient_peer_id LIMIT 1");
  if (!first) return first.err();
  auto next_recipient = q.prepare(
      "SELECT sender_peer_id, recipient_peer_id FROM messages INDEXED BY idx_messages_conversation "
      "WHERE sender_peer_id = ?1 AND recipient_peer_id > ?2 ORDER BY recipient_peer_id LIMIT 1");
  if (!next_recipient) return next_recipient.err();
  auto next_sender = q.prepare(
      "SELECT sender_peer_id, recipient_peer_id FROM messages INDEXED BY idx_messages_conversation "
      "WHERE sender_peer_id > ?1 ORDER BY sender_peer_id, recipient_peer_id LIMIT 1");
  if (!next_sender) return next_sender.err();
  auto newest = q.prepare(
      "SELECT id, rowid FROM messages INDEXED BY idx_messages_conversation WHERE sender_peer_id = "
      "?1 AND recipient_peer_id = ?2 ORDER BY id DESC LIMIT ?3");
  if (!newest) return newest.err();
  std::map<PairKey, std::vector<Found>> conversations;
  // The direction a bound statement finds, if any.
  auto direction = [&q](Statement& stmt) -> Result<std::optional<PairKey>> {
    auto row = q.step(stmt);
    if (!row) return row.err();
    if (!*row) return std::optional<PairKey>{};
    auto sender = q.read(stmt.column_text(0));
    if (!sender) return sender.err();
    auto recipient = q.read(stmt.column_text(1));
    if (!recipient) return recipient.err();
    return std::optional<PairKey>{PairKey{std::move(*sender), std::move(*recipient)}};
  };
  auto at = direction(*first);
  if (!at) return at.err();
  while (*at) {
    const auto& [sender, recipient] = **at;
    if (auto r = q.bind(*newest, {std::string_view(sender), std::string_view(recipient), per_conversation}); !r)
      return r.err();
    if (auto r = q.collect(*newest, conversations[pair_key(sender, recipient)]); !r) return r.err();
    if (auto r = q.bind(*next_recipient, {std::string_view(sender), std::string_view(recipient)}); !r)
      return r.err();
    auto following = direction(*next_recipient);
    if (!following) return following.err();
    if (!*following) {
      if (auto r = q.bind(*next_sender, {std::string_view(sender)}); !r) return r.err();
      following = direction(*next_sender);
      if (!following) return following.err();
    }
    at = std::move(following);
  }
  for (auto& [key, rows] : conversations) {
    // Both directions' newest, merged: the conversation's newest.
    if (static_cast<std::int64_t>(rows.size()) > per_conversation) {
      std::nth_element(rows.begin(), rows.begin() + per_conversation, rows.end(), newer);
      rows.resize(static_cast<std::size_t>(per_conversation));
    }
    for (auto& f : rows) out.push_back(std::move(f));
  }
  return Ok();
}

// The records of the rows found, in ascending id order (byte order, as the
// database orders ids), each once, read by rowid.
Result<std::vector<MessageRecord>> records_of(const Reads& q, std::vector<Found> found) {
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.id < b.id; });
  found.erase(std::unique(found.begin(), found.end(),
                          [](const Found& a, const Found& b) { return a.id == b.id; }),
              found.end());
  auto record = q.prepare(std::string(kMessageSelect) + " WHERE rowid = ?1");
  if (!record) return record.err();
  std::vector<MessageRecord> out;
  out.reserve(found.size());
  for (const Found& f : found) {
    if (auto r = q.bind(*record, {f.rowid}); !r) return r.err();
    auto row = q.step(*record);
    if (!row) return row.err();
    if (!*row) continue;
    auto message = q.read(map_message_row(*record));
    if (!message) return message.err();
    out.push_back(std::move(*message));
  }
  return out;
}

}  // namespace

Result<std::vector<MessageRecord>> db_get_recent_messages(DbState& state,
                                                          std::int64_t per_conversation,
                                                          const std::string& own_peer_id) {
  auto guard = lock_db(state);
  if (!guard) return guard.err();
  const Reads q{(**guard).get()};
  // One read over every statement below, the rowid lookups above all.
  auto snapshot = begin_read(q.db);
  if (!snapshot) return db_fail("query failed", snapshot.error());
  std::vector<Found> found;

  if (per_conversation > 0) {
    if (auto r = newest_of_each(q, per_conversation, found); !r) return r.err();
  }

  // The user's own messages still waiting to be sent, however old, from the
  // index of undelivered rows by sender: the user's rows of it are a few.
  auto queued = q.prepare(
      "SELECT id, rowid FROM messages INDEXED BY idx_messages_undelivered WHERE sender_peer_id = "
      "?1 AND delivered = 0");
  if (!queued) return queued.err();
  if (auto r = q.bind(*queued, {std::string_view(own_peer_id)}); !r) return r.err();
  if (auto r = q.collect(*queued, found); !r) return r.err();

  return records_of(q, std::move(found));
}

Result<std::vector<MessageRecord>> db_get_messages_before(DbState& state, const std::string& peer_id1,
                                                          const std::string& peer_id2,
                                                          const std::string& before_id,
                                                          std::int64_t limit) {
  auto guard = lock_db(state);
  if (!guard) return guard.err();
  if (limit <= 0) return std::vector<MessageRecord>{};
  const Reads q{(**guard).get()};
  auto snapshot = begin_read(q.db);
  if (!snapshot) return db_fail("query failed", snapshot.error());
  // Each direction of the pair is one range of the conversation index
  // (sender, recipient, id), read from the cursor down, newest first, from
  // the index alone and cut at the limit; only the page's rows are then
  // read. A page costs its own rows, however many rows of other
  // conversations lie between its ids: a walk down the id index filtered by
  // the pair read every one of those (ten interleaved conversations made a
  // page of 1,000 read 10,000 rows), and the pair as one OR over the
  // conversation index fetched and sorted the whole conversation.
  auto newest = q.prepare(before_id.empty()
                              ? "SELECT id, rowid FROM messages INDEXED BY idx_messages_conversation WHERE "
                                "sender_peer_id = ?1 AND recipient_peer_id = ?2 ORDER BY id DESC LIMIT ?4"
                              : "SELECT id, rowid FROM messages INDEXED BY idx_messages_conversation WHERE "
                                "sender_peer_id = ?1 AND recipient_peer_id = ?2 AND id < ?3 ORDER BY id "
                                "DESC LIMIT ?4");
  if (!newest) return newest.err();
  std::vector<Found> found;
  auto direction = [&](const std::string& sender, const std::string& recipient) -> Result<void> {
    if (before_id.empty()) {
      if (auto r = q.bind(*newest, {std::string_view(sender), std::string_view(recipient), nullptr, limit}); !r)
        return r.err();
    } else if (auto r = q.bind(*newest, {std::string_view(sender), std::string_view(recipient),
                                         std::string_view(before_id), limit});
               !r) {
      return r.err();
    }
    return q.collect(*newest, found);
  };
  if (auto r = direction(peer_id1, peer_id2); !r) return r.err();
  // A conversation with oneself has one direction.
  if (peer_id1 != peer_id2) {
    if (auto r = direction(peer_id2, peer_id1); !r) return r.err();
  }
  if (static_cast<std::int64_t>(found.size()) > limit) {
    std::nth_element(found.begin(), found.begin() + limit, found.end(), newer);
    found.resize(static_cast<std::size_t>(limit));
  }
  return records_of(q, std::move(found));
}

}  // namespace corvalin
