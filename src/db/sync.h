// Change-set sync of the replicated tables: this database's site id, the
// changes a peer has not seen, merging a peer's changes (then re-applying
// the deleted-message blocklist), and the per-peer bookmarks. The first
// three need the replication extension loaded on the connection; the
// bookmark commands work without it. Every worker takes the DbState lock
// first and holds it to its end; only the apply opens a transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "db/connection.h"

namespace corvalin {

// One row of crsql_changes as it crosses the command surface and the peer
// protocol.
struct CrChange {
  std::string table;
  std::string pk;                  // the row's key as quote() writes it
  std::string cid;                 // column name
  std::optional<std::string> val;  // the value as text; nullopt is NULL
  std::int64_t col_version = 0;
  std::int64_t db_version = 0;     // in the numbering of the exporting database
  std::string site_id;             // hex of the site that made the change
  std::int64_t cl = 0;
  std::int64_t seq = 0;
};

// Object form (any key order, extra keys ignored, `val` may be left out) or
// an array of exactly nine elements; the error is the decoder's message.
Result<CrChange> decode_cr_change(const nlohmann::json& value);
nlohmann::ordered_json to_json(const CrChange& change);

// One row of cr_sync_state.
struct CrSyncStateRecord {
  std::string peer_id;
  std::string site_id;
  std::int64_t last_seen_version = 0;
};

nlohmann::ordered_json to_json(const CrSyncStateRecord& record);

// db_get_site_id: this database's site id as upper-case hex.
Result<std::string> db_get_site_id(DbState& db);

// db_get_changes_since: every change with a db_version above since_version
// that the site peer_site_id (hex, either case) did not make, by db_version
// then seq. A peer_site_id that is not hex fails with "invalid site id".
// With a limit of 1 or more, the answer ends at the first version boundary
// at or after `limit` changes (a version is never split, so one version may
// give more); the caller asks again from the last db_version it got.
Result<std::vector<CrChange>> db_get_changes_since(DbState& db, const std::string& peer_site_id,
                                                   std::int64_t since_version,
                                                   std::optional<std::int64_t> limit = std::nullopt);

// db_apply_changes: merges the changes in order, in one transaction (the
// first failure ends the walk, earlier ones stay committed; the page goes in
// at once, under a savepoint only within a caller's transaction, and is
// walked change by change only when it fails); a
// merged deletion of a message blocklists its id and drops its index rows
// with it. A later life of a row is taken only whole ("refused cl ..."
// otherwise). Then deletes every blocklisted message again; the highest
// db_version now present.
Result<std::int64_t> db_apply_changes(DbState& db, const std::vector<CrChange>& changes);

// db_save_cr_sync_state: stores a peer's bookmark, replacing an earlier one.
Result<void> db_save_cr_sync_state(DbState& db, const std::string& peer_id,
                                   const std::string& site_id, std::int64_t last_seen_version);

// db_get_cr_sync_states: every stored bookmark, in the database's order.
Result<std::vector<CrSyncStateRecord>> db_get_cr_sync_states(DbState& db);

}  // namespace corvalin
