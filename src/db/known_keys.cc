/*
 * Keeps one row per peer id with its key text, display name and the times it was first and last
 * seen. Two functions write to a row from different sides: one sets the key and leaves the name,
 * the other sets the name and leaves the key. Both refresh last_seen and preserve first_seen, and
 * either may come first for a new peer. The reads share one SELECT and one row mapper.
 */
#include "db/known_keys.h"

#include "db/database.h"
#include "db/sql.h"

namespace corvalin {
namespace {

// map_known_key reads these columns by position, 0 to 4, so a change in their order or number must
// be made there too.
constexpr const char* kKnownKeySelect =
    "SELECT peer_id, x25519_public, first_seen, last_seen, display_name FROM known_keys";

// Errors go back without a prefix; the caller adds the context.
Result<KnownKeyRecord> map_known_key(const Statement& row) {
  KnownKeyRecord k;
  auto peer = row.column_text(0);
  if (!peer) return peer.err();
  k.peer_id = std::move(*peer);
  auto key = row.column_text(1);
  if (!key) return key.err();
  k.x25519_public = std::move(*key);
  auto first = row.column_int64(2);
  if (!first) return first.err();
  k.first_seen = *first;
  auto last = row.column_int64(3);
  if (!last) return last.err();
  k.last_seen = *last;
  auto name = row.column_text(4);
  if (!name) return name.err();
  k.display_name = std::move(*name);
  return k;
}

}  // namespace

nlohmann::ordered_json to_json(const KnownKeyRecord& r) {
  nlohmann::ordered_json j;
  j["peerId"] = r.peer_id;
  j["x25519Public"] = r.x25519_public;
  j["firstSeen"] = r.first_seen;
  j["lastSeen"] = r.last_seen;
  j["displayName"] = r.display_name;
  return j;
}

// db_save_known_key
Result<void> db_save_known_key(DbState& state, const std::string& peer_id,
                               const std::string& x25519_public) {
  auto guard = lock_db(state);
  if (!guard) return guard.err();
  const std::int64_t now = now_seconds();
  // A peer saved at 100 and again at 250 keeps first_seen 100 and gets last_seen 250 with the new
  // key text. The update does not name display_name, so a stored name survives; a new row gets
  // that column's default.
  if (auto r = execute((**guard).get(),
                       "INSERT INTO known_keys (peer_id, x25519_public, first_seen, last_seen) "
                       "VALUES (?1, ?2, ?3, ?3) ON CONFLICT(peer_id) DO UPDATE SET x25519_public "
                       "= ?2, last_seen = ?3",
                       {peer_id, x25519_public, now});
      !r)
    return db_fail("upsert known_key failed", r.error());
  return Ok();
}

// db_get_known_key
Result<std::optional<KnownKeyRecord>> db_get_known_key(DbState& state, const std::string& peer_id) {
  auto guard = lock_db(state);
  if (!guard) return guard.err();
  sqlite3* db = (**guard).get();
  auto stmt = Statement::prepare(db, std::string(kKnownKeySelect) + " WHERE peer_id = ?1");
  if (!stmt) return db_fail("prepare failed", stmt.error());
  if (auto bound = bind_all(db, *stmt, {peer_id}); !bound)
    return db_fail("query failed", bound.error());
  // One step is enough, because peer_id is the conflict target of the upsert and therefore unique.
  auto has_row = step_row(db, *stmt);
  if (!has_row) return db_fail("row read failed", has_row.error());
  // An unknown peer is a success with an empty optional, which callers can tell apart from a
  // failed read.
  if (!*has_row) return std::optional<KnownKeyRecord>();
  auto record = map_known_key(*stmt);
  if (!record) return db_fail("row read failed", record.error());
  return std::optional<KnownKeyRecord>(std::move(*record));
}

// db_get_all_known_keys
Result<std::vector<KnownKeyRecord>> db_get_all_known_keys(DbState& state) {
  auto guard = lock_db(state);
  if (!guard) return guard.err();
  return query_list<KnownKeyRecord>((**guard).get(), kKnownKeySelect, {}, map_known_key);
}

// db_update_known_key_display_name
Result<void> db_update_known_key_display_name(DbState& state, const std::string& peer_id,
                                              const std::string& display_name) {
  auto guard = lock_db(state);
  if (!guard) return guard.err();
  const std::int64_t now = now_seconds();
  // OR REPLACE deletes the old row and inserts a new one, so the subqueries carry over the key and
  // first_seen; a column added to the table would be reset here unless it is carried over too. For
  // a row first seen at 100, a rename at 300 keeps 100 and sets last_seen to 300. For an unknown
  // peer the key becomes empty text and both times are 300, and a later db_save_known_key fills in
  // the key.
  if (auto r = execute((**guard).get(),
                       "INSERT OR REPLACE INTO known_keys (peer_id, x25519_public, display_name, "
                       "first_seen, last_seen) VALUES (?1, COALESCE((SELECT x25519_public FROM "
                       "known_keys WHERE peer_id = ?1), ''), ?2, COALESCE((SELECT first_seen "
                       "FROM known_keys WHERE peer_id = ?1), ?3), ?3)",
                       {peer_id, display_name, now});
      !r)
    return db_fail("upsert known_key display_name failed", r.error());
  return Ok();
}

// db_clear_known_keys
Result<void> db_clear_known_keys(DbState& state) {
  auto guard = lock_db(state);
  if (!guard) return guard.err();
  // This also drops names and first_seen times, so a peer saved afterwards counts as first seen at
  // that moment.
  if (auto r = execute((**guard).get(), "DELETE FROM known_keys"); !r)
    return db_fail("clear known_keys failed", r.error());
  return Ok();
}

}  // namespace corvalin
