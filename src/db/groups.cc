/*
 * Stores groups in three tables (group rows, members and keys) and reads them back as records.
 * Each database function takes the lock, runs its SQL with bound values and returns at the first
 * error. Creating and deleting touch several tables, so their statements share one transaction,
 * and an early return leaves it uncommitted. Group rows and member lists are joined in code by a
 * second query per group, not in SQL.
 */
#include "db/groups.h"

#include "db/database.h"
#include "db/sql.h"

namespace corvalin {

// ordered_json keeps insertion order, so the order of these assignments is the order of the
// members in the output.
nlohmann::ordered_json to_json(const GroupRecord& r) {
  nlohmann::ordered_json j;
  j["id"] = r.id;
  j["name"] = r.name;
  j["createdAt"] = r.created_at;
  j["members"] = r.members;
  j["creatorPeerId"] = r.creator_peer_id;
  return j;
}

nlohmann::ordered_json to_json(const GroupKeyRecord& r) {
  nlohmann::ordered_json j;
  j["groupId"] = r.group_id;
  j["symmetricKey"] = r.symmetric_key;
  return j;
}

// db_create_group
Result<void> db_create_group(DbState& state, const std::string& id, const std::string& name,
                             const std::vector<std::string>& members,
                             const std::optional<std::string>& creator_peer_id) {
  auto guard = lock_db(state);
  if (!guard) return guard.err();
  sqlite3* db = (**guard).get();
  const std::int64_t now = now_seconds();
  // One transaction: a failing member insert must not leave half a group.
  auto tx = Transaction::begin(db);
  if (!tx) return db_fail("create group failed", tx.error());
  // OR IGNORE leaves an existing row untouched, so the name, time and creator passed for a stored
  // id are dropped without an error. A missing creator is stored as empty text, not as NULL.
  if (auto r = execute(db,
                       "INSERT OR IGNORE INTO groups (id, name, created_at, creator_peer_id) "
                       "VALUES (?1, ?2, ?3, ?4)",
                       {id, name, now, std::string_view(creator_peer_id ? *creator_peer_id : "")});
      !r)
    return db_fail("create group failed", r.error());
  // Runs for a stored group as well: one holding A and B, called again with B and C, ends with A,
  // B and C. Members left out of the list are not removed.
  for (const std::string& member : members) {
    if (auto r = execute(db, "INSERT OR IGNORE INTO group_members (group_id, peer_id) VALUES (?1, ?2)",
                         {id, member});
        !r)
      return db_fail("add group member failed", r.error());
  }
  if (auto r = tx->commit(); !r) return db_fail("create group failed", r.error());
  return Ok();
}

// db_get_groups
Result<std::vector<GroupRecord>> db_get_groups(DbState& state) {
  auto guard = lock_db(state);
  if (!guard) return guard.err();
  sqlite3* db = (**guard).get();
  // Stamps are whole seconds, so groups created within the same second come in no set order.
  auto stmt = Statement::prepare(
      db, "SELECT id, name, created_at, creator_peer_id FROM groups ORDER BY created_at");
  if (!stmt) return db_fail("prepare failed", stmt.error());
  if (auto bound = bind_all(db, *stmt, {}); !bound) return db_fail("query failed", bound.error());
  std::vector<GroupRecord> groups;
  // Looped by hand because each row needs a further query for its members: ten groups mean eleven
  // statements. The lock stays held throughout, so no other user of DbState can change members
  // between those queries.
  for (;;) {
    auto has_row = step_row(db, *stmt);
    if (!has_row) return db_fail("row read failed", has_row.error());
    if (!*has_row) break;
    GroupRecord g;
    auto id = stmt->column_text(0);
    if (!id) return db_fail("row read failed", id.error());
    g.id = std::move(*id);
    auto name = stmt->column_text(1);
    if (!name) return db_fail("row read failed", name.error());
    g.name = std::move(*name);
    auto created = stmt->column_int64(2);
    if (!created) return db_fail("row read failed", created.error());
    g.created_at = *created;
    auto creator = stmt->column_text(3);
    if (!creator) return db_fail("row read failed", creator.error());
    g.creator_peer_id = std::move(*creator);

    // g.id is passed as a view and must stay unchanged until the query returns. The members come
    // in no set order, as the SQL asks for none.
    auto members = query_list<std::string>(
        db, "SELECT peer_id FROM group_members WHERE group_id = ?1", {std::string_view(g.id)},
        [](const Statement& row) { return row.column_text(0); },
        ListTexts{"prepare members failed", "query members failed", "collect members failed"});
    // query_list has been given its own error texts, so no further prefix is added.
    if (!members) return members.err();
    g.members = std::move(*members);
    groups.push_back(std::move(g));
  }
  return groups;
}

// db_delete_group
Result<void> db_delete_group(DbState& state, const std::string& id) {
  auto guard = lock_db(state);
  if (!guard) return guard.err();
  sqlite3* db = (**guard).get();
  // One transaction: a group must not lose its members but keep its row.
  auto tx = Transaction::begin(db);
  if (!tx) return db_fail("delete group failed", tx.error());
  // Members and key are deleted explicitly because only equal id texts tie them to the group. An
  // id that matches nothing is not an error: the deletes remove no rows and the commit still
  // follows.
  if (auto r = execute(db, "DELETE FROM group_members WHERE group_id = ?1", {id}); !r)
    return db_fail("delete group members failed", r.error());
  if (auto r = execute(db, "DELETE FROM groups WHERE id = ?1", {id}); !r)
    return db_fail("delete group failed", r.error());
  if (auto r = execute(db, "DELETE FROM group_keys WHERE group_id = ?1", {id}); !r)
    return db_fail("delete group key failed", r.error());
  if (auto r = tx->commit(); !r) return db_fail("delete group failed", r.error());
  return Ok();
}

// db_remove_group_member
Result<void> db_remove_group_member(DbState& state, const std::string& group_id,
                                    const std::string& peer_id) {
  auto guard = lock_db(state);
  if (!guard) return guard.err();
  // Removes just the membership: the group row and its key stay, even when the last member goes. A
  // pair that is not stored counts as success.
  if (auto r = execute((**guard).get(),
                       "DELETE FROM group_members WHERE group_id = ?1 AND peer_id = ?2",
                       {group_id, peer_id});
      !r)
    return db_fail("remove group member failed", r.error());
  return Ok();
}

// db_save_group_key
Result<void> db_save_group_key(DbState& state, const std::string& group_id,
                               const std::string& symmetric_key) {
  auto guard = lock_db(state);
  if (!guard) return guard.err();
  // The earlier key text of the group is overwritten and not kept. Whether the group itself exists
  // is not checked here.
  if (auto r = execute((**guard).get(),
                       "INSERT OR REPLACE INTO group_keys (group_id, symmetric_key) VALUES (?1, ?2)",
                       {group_id, symmetric_key});
      !r)
    return db_fail("save group key failed", r.error());
  return Ok();
}

// db_get_all_group_keys
Result<std::vector<GroupKeyRecord>> db_get_all_group_keys(DbState& state) {
  auto guard = lock_db(state);
  if (!guard) return guard.err();
  // Rows come in no set order. The column numbers in the mapper follow the order of the SELECT
  // list, so the two must change together.
  return query_list<GroupKeyRecord>(
      (**guard).get(), "SELECT group_id, symmetric_key FROM group_keys", {},
      [](const Statement& row) -> Result<GroupKeyRecord> {
        auto group_id = row.column_text(0);
        if (!group_id) return group_id.err();
        auto key = row.column_text(1);
        if (!key) return key.err();
        return GroupKeyRecord{std::move(*group_id), std::move(*key)};
      });
}

}  // namespace corvalin
