// Changing and removing stored messages, the deleted-message blocklist and
// delivery levels. Every worker takes the DbState lock first and holds it to
// its end. A deletion first blocklists the ids it removes, then removes the
// messages together with their full-text index rows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "db/connection.h"

namespace corvalin {

// Blocklist rows older than this are dropped by db_prune_deleted_ids.
inline constexpr std::int64_t kDeletedIdRetentionSeconds = 2'592'000;  // 30 days

// db_edit_message: replaces body and encryption flag and marks the message
// edited; an id that is not stored changes nothing. The stored signature
// becomes the edit's (empty when none came): the message's own no longer
// covers the body.
Result<void> db_edit_message(DbState& db, const std::string& id, const std::string& new_body,
                             bool encrypted, std::int64_t edited_at,
                             const std::optional<std::string>& signature = std::nullopt);

// db_delete_single_message: blocklists id even when no such message exists.
Result<void> db_delete_single_message(DbState& db, const std::string& id);

// db_clear_messages
Result<void> db_clear_messages(DbState& db);

// db_delete_messages_for_peer: the conversation of the two ids.
Result<void> db_delete_messages_for_peer(DbState& db, const std::string& peer_id1,
                                         const std::string& peer_id2);

// db_get_deleted_message_ids
Result<std::vector<std::string>> db_get_deleted_message_ids(DbState& db);

// db_clear_deleted_messages
Result<void> db_clear_deleted_messages(DbState& db);

// db_prune_deleted_ids: drops rows older than 30 days, then the oldest rows
// beyond max_keep (all of them when max_keep <= 0); the number removed.
Result<std::int64_t> db_prune_deleted_ids(DbState& db, std::int64_t max_keep);

// db_mark_delivered: raises the level to status (1 when not given); never lowers it.
Result<void> db_mark_delivered(DbState& db, const std::string& id,
                               std::optional<std::int32_t> status);

// db_mark_delivered_batch
Result<void> db_mark_delivered_batch(DbState& db, const std::vector<std::string>& ids,
                                     std::int32_t status);

// db_get_peer_ids_with_messages: senders and non-group recipients, distinct.
Result<std::vector<std::string>> db_get_peer_ids_with_messages(DbState& db);

}  // namespace corvalin
