/*
 * Adds, removes and lists the rows of message_reactions and turns a row into JSON. The database
 * calls lock the state and then run one statement on the guarded connection. Adding or removing
 * the same reaction twice succeeds and leaves the same rows as doing it once.
 */
#include "db/reactions.h"

#include "db/sql.h"

namespace corvalin {

nlohmann::ordered_json to_json(const ReactionRecord& r) {
  nlohmann::ordered_json j;
  j["messageId"] = r.message_id;
  j["peerId"] = r.peer_id;
  j["emoji"] = r.emoji;
  return j;
}

// db_add_reaction
Result<void> db_add_reaction(DbState& state, const std::string& message_id,
                             const std::string& emoji, const std::string& peer_id) {
  auto guard = lock_db(state);
  if (!guard) return guard.err();
  // The three bound columns form the primary key, so a repeated reaction is ignored. The arguments
  // arrive with emoji before peer but bind the other way round; all are strings, so a swap would
  // still compile.
  if (auto r = execute((**guard).get(),
                       "INSERT OR IGNORE INTO message_reactions (message_id, peer_id, emoji) "
                       "VALUES (?1, ?2, ?3)",
                       {message_id, peer_id, emoji});
      !r)
    return db_fail("add reaction failed", r.error());
  return Ok();
}

// db_remove_reaction
Result<void> db_remove_reaction(DbState& state, const std::string& message_id,
                                const std::string& emoji, const std::string& peer_id) {
  auto guard = lock_db(state);
  if (!guard) return guard.err();
  if (auto r = execute((**guard).get(),
                       "DELETE FROM message_reactions WHERE message_id = ?1 AND peer_id = ?2 AND "
                       "emoji = ?3",
                       {message_id, peer_id, emoji});
      !r)
    return db_fail("remove reaction failed", r.error());
  return Ok();
}

// db_get_all_reactions
Result<std::vector<ReactionRecord>> db_get_all_reactions(DbState& state) {
  auto guard = lock_db(state);
  if (!guard) return guard.err();
  // Without an ORDER BY the order of the rows is not promised.
  return query_list<ReactionRecord>(
      (**guard).get(), "SELECT message_id, peer_id, emoji FROM message_reactions", {},
      [](const Statement& row) -> Result<ReactionRecord> {
        ReactionRecord r;
        // Column i goes to fields[i], so this list must keep the order of the SELECT above.
        std::string* fields[] = {&r.message_id, &r.peer_id, &r.emoji};
        for (int i = 0; i < 3; ++i) {
          auto t = row.column_text(i);
          if (!t) return t.err();
          *fields[i] = std::move(*t);
        }
        return r;
      });
}

}  // namespace corvalin
