// Group conversations (name, creation time, creator, members) and one stored
// key text per group. Tables are tied only by equal id texts; the back end
// checks no id or key. Every worker takes the DbState lock first and holds
// it to its end; creating and deleting a group are each one transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "db/connection.h"

namespace corvalin {

struct GroupRecord {
  std::string id;
  std::string name;
  std::int64_t created_at = 0;
  std::vector<std::string> members;
  std::string creator_peer_id;  // empty when the creator was not given
};

struct GroupKeyRecord {
  std::string group_id;
  std::string symmetric_key;  // exactly the text that was saved (wrapped at rest)
};

nlohmann::ordered_json to_json(const GroupRecord& record);
nlohmann::ordered_json to_json(const GroupKeyRecord& record);

// db_create_group: a stored id keeps its name, time and creator and only
// gains the listed members it lacks.
Result<void> db_create_group(DbState& db, const std::string& id, const std::string& name,
                             const std::vector<std::string>& members,
                             const std::optional<std::string>& creator_peer_id);

// db_get_groups: by ascending creation time.
Result<std::vector<GroupRecord>> db_get_groups(DbState& db);

// db_delete_group: members, group row and key.
Result<void> db_delete_group(DbState& db, const std::string& id);

// db_remove_group_member
Result<void> db_remove_group_member(DbState& db, const std::string& group_id,
                                    const std::string& peer_id);

// db_save_group_key: replaces the group's key text.
Result<void> db_save_group_key(DbState& db, const std::string& group_id,
                               const std::string& symmetric_key);

// db_get_all_group_keys
Result<std::vector<GroupKeyRecord>> db_get_all_group_keys(DbState& db);

}  // namespace corvalin
