// The X25519 key pinned for each peer met so far, with first and last seen
// times and the last known display name. The back end takes no trust
// decision: it stores and returns what the interface gives it. Every worker
// takes the DbState lock first and holds it to its end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "db/connection.h"

namespace corvalin {

struct KnownKeyRecord {
  std::string peer_id;
  std::string x25519_public;  // empty for a row made by a display-name update alone
  std::int64_t first_seen = 0;
  std::int64_t last_seen = 0;
  std::string display_name;
};

nlohmann::ordered_json to_json(const KnownKeyRecord& record);

// db_save_known_key: sets the key and last_seen; keeps first_seen and the name.
Result<void> db_save_known_key(DbState& db, const std::string& peer_id,
                               const std::string& x25519_public);

// db_get_known_key: null when the peer has no row.
Result<std::optional<KnownKeyRecord>> db_get_known_key(DbState& db, const std::string& peer_id);

// db_get_all_known_keys
Result<std::vector<KnownKeyRecord>> db_get_all_known_keys(DbState& db);

// db_update_known_key_display_name: sets the name and last_seen; keeps the
// key and first_seen (a new row gets an empty key).
Result<void> db_update_known_key_display_name(DbState& db, const std::string& peer_id,
                                              const std::string& display_name);

// db_clear_known_keys
Result<void> db_clear_known_keys(DbState& db);

}  // namespace corvalin
