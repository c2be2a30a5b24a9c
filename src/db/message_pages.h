// Pages of stored messages, so the interface need not hold a whole history
// to show the newest of it: the newest rows of every conversation at
// start-up, and the page before a given id when a conversation is scrolled
// back. Rows come as MessageRecord, in ascending id order, like every other
// message query.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/result.h"
#include "db/connection.h"
#include "db/messages.h"

namespace corvalin {

// db_get_recent_messages: the newest `per_conversation` messages of every
// pair of peer ids (either direction; a group's messages fall under each
// sender's pair with the group, so a group's newest rows are all among
// them), plus every message from own_peer_id still at delivery level 0
// (queued for sending, however old). A limit of 0 or less takes only those.
Result<std::vector<MessageRecord>> db_get_recent_messages(DbState& db,
                                                          std::int64_t per_conversation,
                                                          const std::string& own_peer_id);

// db_get_messages_before: the newest `limit` messages of the conversation of
// two peer ids whose id sorts before before_id (the empty text: no bound).
// A limit of 0 or less answers an empty list.
Result<std::vector<MessageRecord>> db_get_messages_before(DbState& db, const std::string& peer_id1,
                                                          const std::string& peer_id2,
                                                          const std::string& before_id,
                                                          std::int64_t limit);

}  // namespace corvalin
