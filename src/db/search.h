// The device-local full-text index of message plain text (FTS5 table
// message_fts) and ranked search over it. The index is fed by the interface
// whenever it holds a message's plain text; it is never replicated. Every
// worker takes the DbState lock first and holds it to its end.
//
// message_index_rows maps each message id to its FTS row ids: message_id is
// an unindexed FTS column, so finding a message's rows through it reads the
// whole index. Both tables change together, inside one transaction, so the
// map never names a row that is gone or misses one that is there.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "db/connection.h"

namespace corvalin {

inline constexpr std::int64_t kDefaultSearchLimit = 50;
// How many of the newest matches a search ranks; a limit above it ranks as
// many as the limit.
inline constexpr std::int64_t kSearchCandidates = 250;

struct IndexMessagePayload {
  std::string message_id;
  std::string plaintext_body;
  std::string sender_name;
  std::int64_t timestamp = 0;  // milliseconds, as the interface holds it
};

// Object form or an array of exactly four elements; the error is the
// decoder's message, for the dispatcher.
Result<IndexMessagePayload> decode_index_message_payload(const nlohmann::json& value);

struct SearchResult {
  std::string message_id;
  std::string snippet;  // up to 32 tokens, hits in <mark>..</mark>, unescaped
  std::string sender_name;
  std::int64_t timestamp = 0;
};

nlohmann::ordered_json to_json(const SearchResult& record);

// db_index_message: replaces the message's one index row, atomically.
Result<void> db_index_message(DbState& db, const IndexMessagePayload& message);

// db_search_messages: query is the user's text, never an FTS5 expression:
// each white-space separated word must occur (the last one as a prefix),
// a word of symbols alone as a substring of the body or the sender name.
// Hits are the best matches among the newest kSearchCandidates (the newest
// first among equal scores). limit defaults to 50, 0 gives nothing, a
// negative limit ranks and gives every match. A blank text gives nothing.
Result<std::vector<SearchResult>> db_search_messages(DbState& db, const std::string& query,
                                                     std::optional<std::int64_t> limit);

// The index steps of the deletions. Each removes the rows of message_fts and
// their entries in message_index_rows; the caller runs it inside a
// transaction so the two tables stay in step. The error is the database
// message.
Result<void> unindex_message(Connection& conn, const std::string& message_id);
// Every message of the conversation of the two peer ids, found through the
// messages table (run it before the messages go).
Result<void> unindex_conversation(sqlite3* db, const std::string& peer_id1,
                                  const std::string& peer_id2);
// The whole index, rows of ids that were never stored included.
Result<void> unindex_all(sqlite3* db);

}  // namespace corvalin
