// Emoji reactions on messages: one row per message, peer and emoji. Rows are
// tied to messages by id text alone and outlive a deleted message. Every
// worker takes the DbState lock first and holds it to its end.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "db/connection.h"

namespace corvalin {

struct ReactionRecord {
  std::string message_id;
  std::string peer_id;
  std::string emoji;
};

nlohmann::ordered_json to_json(const ReactionRecord& record);

// db_add_reaction (arguments in the command's order: messageId, emoji, peerId)
Result<void> db_add_reaction(DbState& db, const std::string& message_id, const std::string& emoji,
                             const std::string& peer_id);

// db_remove_reaction
Result<void> db_remove_reaction(DbState& db, const std::string& message_id,
                                const std::string& emoji, const std::string& peer_id);

// db_get_all_reactions
Result<std::vector<ReactionRecord>> db_get_all_reactions(DbState& db);

}  // namespace corvalin
