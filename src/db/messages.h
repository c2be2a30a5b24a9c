// Stored chat messages: the record the interface hands over, the record
// returned for a stored row, and the commands that add and read messages.
// Every worker takes the DbState lock first and holds it to its end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "db/connection.h"

namespace corvalin {

inline constexpr const char* kDefaultMessageType = "text";

// A message as the interface stores it; body is ciphertext when encrypted.
struct ChatMessagePayload {
  std::string id;
  std::string sender_peer_id;
  std::string sender_name;
  std::string recipient_peer_id;
  std::string body;
  std::int64_t timestamp = 0;
  bool encrypted = false;
  std::string message_type = kDefaultMessageType;
  std::string reply_to;
  std::int64_t expires_at = 0;
  std::string signature;  // the author's, hex; empty when it came unsigned
  // Set when the message came as it stands after an edit (a relayed copy):
  // its signature then covers the edit, so the row must say so.
  std::int64_t edited_at = 0;
};

// Object form (any key order, extra keys ignored) or array form (6 to 11
// elements); the error is the decoder's message, for the dispatcher.
Result<ChatMessagePayload> decode_chat_message_payload(const nlohmann::json& value);

// A stored message row.
struct MessageRecord {
  std::string id;
  std::string sender_peer_id;
  std::string sender_name;
  std::string recipient_peer_id;
  std::string body;
  std::int64_t timestamp = 0;
  bool encrypted = false;
  std::string message_type;
  std::string reply_to;
  bool edited = false;
  std::int64_t edited_at = 0;
  std::int32_t delivery_status = 0;  // the `delivered` level, unchanged
  std::int64_t expires_at = 0;
  // The author's signature of what the row holds: of the message, or of its
  // last edit when edited; empty when none came.
  std::string signature;
};

// "signature" only when there is one.
nlohmann::ordered_json to_json(const MessageRecord& record);

// The columns every MessageRecord query selects, in map_message_row's order.
inline constexpr const char* kMessageSelect =
    "SELECT id, sender_peer_id, sender_name, recipient_peer_id, body, timestamp, encrypted, "
    "message_type, reply_to, edited, edited_at, delivered, expires_at, signature FROM messages";

Result<MessageRecord> map_message_row(const Statement& row);

// db_add_message: true when added, false when the id was stored already.
// The deleted-message blocklist is deliberately not consulted.
Result<bool> db_add_message(DbState& db, const ChatMessagePayload& message);

// db_get_all_messages
Result<std::vector<MessageRecord>> db_get_all_messages(DbState& db);

// db_get_messages: the conversation of two peers (either direction), by id.
Result<std::vector<MessageRecord>> db_get_messages(DbState& db, const std::string& peer_id1,
                                                   const std::string& peer_id2);

// db_get_messages_since: every message whose id sorts after last_id.
Result<std::vector<MessageRecord>> db_get_messages_since(DbState& db, const std::string& last_id);

// db_get_message: the stored message of that id, or nothing.
Result<std::optional<MessageRecord>> db_get_message(DbState& db, const std::string& id);

// db_get_message_ids
Result<std::vector<std::string>> db_get_message_ids(DbState& db, const std::string& peer_id1,
                                                    const std::string& peer_id2);

// db_get_missing_messages: the conversation's messages whose id is not in
// known_ids. At most 32,764 known ids fit one statement; more fail to prepare.
Result<std::vector<MessageRecord>> db_get_missing_messages(
    DbState& db, const std::string& peer_id1, const std::string& peer_id2,
    const std::vector<std::string>& known_ids);

}  // namespace corvalin
