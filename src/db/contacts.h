// Contacts sealed under the identity: display name, status and direction are
// stored as a JSON object encrypted with the identity's contact key; only the
// peer id and the time added stay readable. Every function takes the
// database lock, then the identity lock, and holds both to its end (removal
// needs the database only). Rows from before sealed storage are read as they
// are and sealed when next updated or added again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "db/connection.h"
#include "identity/keys.h"

namespace corvalin {

inline constexpr const char* kDefaultContactStatus = "accepted";
inline constexpr const char* kDefaultContactDirection = "outgoing";

struct ContactRecord {
  std::string peer_id;
  std::string display_name;
  std::int64_t added_at = 0;  // seconds
  std::string status;
  std::string direction;
};

nlohmann::ordered_json to_json(const ContactRecord& record);

// The plaintext that is sealed: compact JSON, members in byte order
// (direction, display_name, peer_id, status).
std::string contact_data_json(const std::string& peer_id, const std::string& display_name,
                              const std::string& status, const std::string& direction);

// db_add_contact: replaces any row of peer_id (new time stamp); a missing
// status or direction takes its default, an empty text given is kept.
Result<void> db_add_contact(DbState& db, IdentityState& identity, const std::string& peer_id,
                            const std::string& display_name,
                            const std::optional<std::string>& status,
                            const std::optional<std::string>& direction);

// db_move_contact: a contact whose identity rotated keeps its record (name,
// status, direction and time added) under the new peer id; the old row goes
// in the same transaction. No row of old_peer_id: nothing changes.
Result<void> db_move_contact(DbState& db, IdentityState& identity, const std::string& old_peer_id,
                             const std::string& new_peer_id);

// db_get_contacts: by time added. A sealed row that cannot be opened (for
// instance sealed under another identity) is left out and named on stderr.
Result<std::vector<ContactRecord>> db_get_contacts(DbState& db, IdentityState& identity);

// db_update_contact_status: reseals the contact with the new status; keeps
// its time added.
Result<void> db_update_contact_status(DbState& db, IdentityState& identity,
                                      const std::string& peer_id, const std::string& status);

// db_remove_contact
Result<void> db_remove_contact(DbState& db, const std::string& peer_id);

}  // namespace corvalin
