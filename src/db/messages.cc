#include "db/messages.h"

#include "db/decode.h"
#include "db/sql.h"

namespace corvalin {
namespace {

constexpr const char* kConversation =
    "(sender_peer_id = ?1 AND recipient_peer_id = ?2) OR (sender_peer_id = ?2 AND "
    "recipient_peer_id = ?1)";

std::string message_query(const std::string& tail) { return std::string(kMessageSelect) + " " + tail; }

Result<std::vector<MessageRecord>> query_messages(sqlite3* db, const std::string& sql,
                                                  std::span<const SqlValue> params) {
  return query_list<MessageRecord>(db, sql, params, map_message_row);
}

}  // namespace

Result<ChatMessagePayload> decode_chat_message_payload(const nlohmann::json& value) {
  auto reader = RecordReader::open(value, "ChatMessagePayload", 11, 6);
  if (!reader) return reader.err();
  ChatMessagePayload m;
  // Each field in declared order; the first fault is the one reported.
  auto id = reader->text(0, "id");
  if (!id) return id.err();
  m.id = std::move(*id);
  auto sender = reader->text(1, "senderPeerId");
  if (!sender) return sender.err();
  m.sender_peer_id = std::move(*sender);
  auto name = reader->text(2, "senderName");
  if (!name) return name.err();
  m.sender_name = std::move(*name);
  auto recipient = reader->text(3, "recipientPeerId");
  if (!recipient) return recipient.err();
  m.recipient_peer_id = std::move(*recipient);
  auto body = reader->text(4, "body");
  if (!body) return body.err();
  m.body = std::move(*body);
  auto timestamp = reader->i64(5, "timestamp");
  if (!timestamp) return timestamp.err();
  m.timestamp = *timestamp;
  auto encrypted = reader->bool_or(6, "encrypted", false);
  if (!encrypted) return encrypted.err();
  m.encrypted = *encrypted;
  auto type = reader->text_or(7, "messageType", kDefaultMessageType);
  if (!type) return type.err();
  m.message_type = std::move(*type);
  auto reply = reader->text_or(8, "replyTo", "");
  if (!reply) return reply.err();
  m.reply_to = std::move(*reply);
  auto expires = reader->i64_or(9, "expiresAt", 0);
  if (!expires) return expires.err();
  m.expires_at = *expires;
  auto signature = reader->text_or(10, "signature", "");
  if (!signature) return signature.err();
  m.signature = std::move(*signature);
  // Object form only, and never a reason to refuse the message: before edits
  // travelled with their copies these keys were ignored, and a malformed mark
  // loses only the mark.
  if (value.is_object()) {
    auto edited = reader->bool_or(11, "edited", false);
    auto edited_at = reader->i64_or(12, "editedAt", 0);
    if (edited && *edited && edited_at && *edited_at > 0) m.edited_at = *edited_at;
  }
  return m;
}

nlohmann::ordered_json to_json(const MessageRecord& r) {
  nlohmann::ordered_json j;
  j["id"] = r.id;
  j["senderPeerId"] = r.sender_peer_id;
  j["senderName"] = r.sender_name;
  j["recipientPeerId"] = r.recipient_peer_id;
  j["body"] = r.body;
  j["timestamp"] = r.timestamp;
  j["encrypted"] = r.encrypted;
  j["messageType"] = r.message_type;
  j["replyTo"] = r.reply_to;
  j["edited"] = r.edited;
  j["editedAt"] = r.edited_at;
  j["deliveryStatus"] = r.delivery_status;
  j["expiresAt"] = r.expires_at;
  if (!r.signature.empty()) j["signature"] = r.signature;
  return j;
}

Result<MessageRecord> map_message_row(const Statement& row) {
  MessageRecord r;
  std::string* texts[] = {&r.id, &r.sender_peer_id, &r.sender_name, &r.recipient_peer_id, &r.body};
  for (int i = 0; i < 5; ++i) {
    auto t = row.column_text(i);
    if (!t) return t.err();
    *texts[i] = std::move(*t);
  }
  auto timestamp = row.column_int64(5);
  if (!timestamp) return timestamp.err();
  r.timestamp = *timestamp;
  auto encrypted = row.column_int32(6);
  if (!encrypted) return encrypted.err();
  r.encrypted = *encrypted != 0;
  auto type = row.column_text(7);
  if (!type) return type.err();
  r.message_type = std::move(*type);
  auto reply = row.column_text(8);
  if (!reply) return reply.err();
  r.reply_to = std::move(*reply);
  auto edited = row.column_int32(9);
  if (!edited) return edited.err();
  r.edited = *edited != 0;
  auto edited_at = row.column_int64(10);
  if (!edited_at) return edited_at.err();
  r.edited_at = *edited_at;
  auto delivered = row.column_int32(11);
  if (!delivered) return delivered.err();
  r.delivery_status = *delivered;
  auto expires = row.column_int64(12);
  if (!expires) return expires.err();
  r.expires_at = *expires;
  auto signature = row.column_text(13);
  if (!signature) return signature.err();
  r.signature = std::move(*signature);
  return r;
}

namespace {

// While it lives, commits wait for the log to reach the operating system,
// not the disk: such a commit survives the program's crash and never leaves
// the file inconsistent, and the next commit that waits for the disk writes
// out the whole log, the earlier frames included. The caller holds the lock.
class CommitsWithoutDiskWait {
 public:
  explicit CommitsWithoutDiskWait(Connection& conn) : conn_(conn) {
    // Should the setting fail, the commit waits for the disk as before.
    (void)execute_kept(conn_, "PRAGMA synchronous = NORMAL");
  }
  ~CommitsWithoutDiskWait() { (void)execute_kept(conn_, "PRAGMA synchronous = FULL"); }
  CommitsWithoutDiskWait(const CommitsWithoutDiskWait&) = delete;
  CommitsWithoutDiskWait& operator=(const CommitsWithoutDiskWait&) = delete;

 private:
  Connection& conn_;
};

}  // namespace

// db_add_message
// A received message is on its way to the screen and its sender's delivery
// mark while this runs, and waiting for the disk cost it more than the rest
// of its way; the writes that follow it at once (its search index, its
// delivery level) wait for the disk and take its row there too.
Result<bool> db_add_message(DbState& state, const ChatMessagePayload& m) {
  auto guard = lock_db(state);
  if (!guard) return guard.err();
  CommitsWithoutDiskWait unsynced(**guard);
  auto changed = execute_kept(**guard,
                         "INSERT OR IGNORE INTO messages (id, sender_peer_id, sender_name, "
                         "recipient_peer_id, body, timestamp, encrypted, message_type, reply_to, "
                         "expires_at, signature, edited, edited_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
                         "?7, ?8, ?9, ?10, ?11, ?12, ?13)",
                         {m.id, m.sender_peer_id, m.sender_name, m.recipient_peer_id, m.body,
                          m.timestamp, std::int64_t{m.encrypted ? 1 : 0}, m.message_type,
                          m.reply_to, m.expires_at, m.signature,
                          std::int64_t{m.edited_at > 0 ? 1 : 0}, m.edited_at});
  if (!changed) return db_fail("insert failed", changed.error());
  return *changed > 0;
}

// db_get_all_messages
Result<std::vector<MessageRecord>> db_get_all_messages(DbState& state) {
  auto guard = lock_db(state);
  if (!guard) return guard.err();
  return query_messages((**guard).get(), message_query("ORDER BY id"), {});
}

// db_get_messages
Result<std::vector<MessageRecord>> db_get_messages(DbState& state, const std::string& peer_id1,
                                                   const std::string& peer_id2) {
  auto guard = lock_db(state);
  if (!guard) return guard.err();
  const SqlValue params[] = {peer_id1, peer_id2};
  return query_messages((**guard).get(),
                        message_query(std::string("WHERE ") + kConversation + " ORDER BY id"),
                        params);
}

// db_get_messages_since
Result<std::vector<MessageRecord>> db_get_messages_since(DbState& state,
                                                         const std::string& last_id) {
  auto guard = lock_db(state);
  if (!guard) return guard.err();
  const SqlValue params[] = {last_id};
  return query_messages((**guard).get(), message_query("WHERE id > ?1 ORDER BY id"), params);
}

// db_get_message
Result<std::optional<MessageRecord>> db_get_message(DbState& state, const std::string& id) {
  auto guard = lock_db(state);
  if (!guard) return guard.err();
  const SqlValue params[] = {id};
  auto found = query_messages((**guard).get(), message_query("WHERE id = ?1"), params);
  if (!found) return found.err();
  if (found->empty()) return std::optional<MessageRecord>{};
  return std::optional<MessageRecord>{std::move(found->front())};
}

// db_get_message_ids
Result<std::vector<std::string>> db_get_message_ids(DbState& state, const std::string& peer_id1,
                                                    const std::string& peer_id2) {
  auto guard = lock_db(state);
  if (!guard) return guard.err();
  return query_texts((**guard).get(),
                     std::string("SELECT id FROM messages WHERE ") + kConversation + " ORDER BY id",
                     {peer_id1, peer_id2});
}

// db_get_missing_messages
Result<std::vector<MessageRecord>> db_get_missing_messages(
    DbState& state, const std::string& peer_id1, const std::string& peer_id2,
    const std::vector<std::string>& known_ids) {
  auto guard = lock_db(state);
  if (!guard) return guard.err();
  std::vector<SqlValue> params = {peer_id1, peer_id2};
  if (known_ids.empty()) {
    return query_messages((**guard).get(),
                          message_query(std::string("WHERE ") + kConversation + " ORDER BY id"),
                          params);
  }
  // Only placeholders go into the text; the ids are bound.
  std::string tail = std::string("WHERE (") + kConversation + ") AND id NOT IN (";
  params.reserve(known_ids.size() + 2);
  for (std::size_t i = 0; i < known_ids.size(); ++i) {
    if (i > 0) tail += ", ";
    tail += '?';
    tail += std::to_string(i + 3);
    params.emplace_back(std::string_view(known_ids[i]));
  }
  tail += ") ORDER BY id";
  return query_messages((**guard).get(), message_query(tail), params);
}

}  // namespace corvalin
