/*
 * Stores contacts so that the name, status and direction sit inside one encrypted JSON record.
 * Rows come in two forms told apart by is_encrypted: a sealed row is read from encrypted_data, any
 * other from its plain columns, and each add, update or move writes the sealed form under the
 * current seed. Commands that seal or open records go through lock_both, which fixes the lock
 * order and refuses a locked identity. Reading falls back to retired seeds, so a row left under an
 * old identity is re-sealed when it is next updated or moved.
 */
#include "db/contacts.h"

#include <cstdio>

#include "crypto/crypto.h"
#include "db/database.h"
#include "db/sql.h"

namespace corvalin {
namespace {

// The members read back from a sealed record; a member that is missing or
// not a string reads as the empty text.
struct ContactFields {
  std::string display_name;
  std::string status;
  std::string direction;
};

// A sealed record that cannot be opened: the text travels as the database
// error of the row read.
struct Opened {
  // Set exactly when the record opened; otherwise fault holds the reason. Callers test this
  // member, not the text.
  std::optional<ContactFields> fields;
  std::string fault;  // "Failed to decrypt contact: …" or "Invalid contact JSON: …"
};

std::string member(const nlohmann::json& object, const char* key) {
  // Valid JSON that is not an object, such as 3, therefore opens with three empty fields instead
  // of raising a fault.
  if (!object.is_object()) return "";
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

Opened open_contact(const Key32& seed, const std::vector<std::uint8_t>& sealed) {
  auto text = decrypt_contact_data(seed, sealed);
  if (!text) return {std::nullopt, "Failed to decrypt contact: " + text.error()};
  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(*text);
  } catch (const nlohmann::json::exception& e) {
    wipe(*text);
    return {std::nullopt, std::string("Invalid contact JSON: ") + e.what()};
  }
  // The fields are copied out of the parsed value, so the decrypted text is no longer needed. The
  // failure path above wipes it as well.
  wipe(*text);
  return {ContactFields{member(parsed, "display_name"), member(parsed, "status"),
                        member(parsed, "direction")},
          ""};
}

// Sealed under the identity, or under one it replaced (a row that a
// rotation could not re-seal); the fault of the current seed otherwise.
Opened open_contact_any(const IdentityKeys& keys, const std::vector<std::uint8_t>& sealed) {
  Opened opened = open_contact(keys.seed, sealed);
  // Runs only when the current seed failed, and tries the retired seeds from the back of the list.
  // A fault from a retired seed is dropped.
  for (auto it = keys.retired_seeds.rbegin(); !opened.fields && it != keys.retired_seeds.rend(); ++it) {
    Opened earlier = open_contact(*it, sealed);
    if (earlier.fields) return earlier;
  }
  return opened;
}

// Counts code points but returns a byte prefix, so a multi-byte character is not cut in half. With
// count 1, the bytes C3 A9 61 give the first two. A text shorter than count is returned whole.
std::string_view first_characters(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  while (i < text.size() && count > 0) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    --count;
  }
  return text.substr(0, i);
}

// The shared opening of the three sealed-contact commands: database lock,
// then identity lock, then an unlocked identity, before any statement.
struct ContactLocks {
  // The member order matters: it decides the order in which the locks are released.
  DbState::Guard db;
  IdentityState::Guard identity;
  sqlite3* conn() { return (*db).get(); }
  // Dereferences the optional identity, which lock_both has already found to hold a value.
  const Key32& seed() { return (*identity)->seed; }
  const IdentityKeys& keys() { return **identity; }
};

Result<ContactLocks> lock_both(DbState& db, IdentityState& identity) {
  // Each early return below releases the guards taken so far. Taking the locks in the opposite
  // order elsewhere could deadlock with this.
  auto db_guard = lock_db(db);
  if (!db_guard) return db_guard.err();
  auto id_guard = identity.lock();
  if (!id_guard) return db_fail("identity lock failed", id_guard.error());
  // Tested under the identity lock, and the guard is then kept, so the keys cannot be taken away
  // while the command runs.
  if (!(**id_guard).has_value()) return Err("Identity not unlocked");
  // Members are destroyed in reverse order: identity first, then database.
  return ContactLocks{std::move(*db_guard), std::move(*id_guard)};
}

// Builds the JSON and encrypts it under the given seed. The plain copy is wiped before the result
// is returned, whether or not encryption succeeded.
Result<std::vector<std::uint8_t>> seal(const Key32& seed, const std::string& peer_id,
                                       const std::string& display_name, const std::string& status,
                                       const std::string& direction) {
  std::string json = contact_data_json(peer_id, display_name, status, direction);
  auto sealed = encrypt_contact_data(seed, json);
  wipe(json);
  return sealed;
}

}  // namespace

// ordered_json keeps insertion order, so the members come out in the order set here, unlike the
// sorted JSON that is sealed.
nlohmann::ordered_json to_json(const ContactRecord& r) {
  nlohmann::ordered_json j;
  j["peerId"] = r.peer_id;
  j["displayName"] = r.display_name;
  j["addedAt"] = r.added_at;
  j["status"] = r.status;
  j["direction"] = r.direction;
  return j;
}

std::string contact_data_json(const std::string& peer_id, const std::string& display_name,
                              const std::string& status, const std::string& direction) {
  // nlohmann::json keeps object members in a std::map: byte-wise key order
  // whatever order they are set in.
  nlohmann::json data;
  data["peer_id"] = peer_id;
  data["display_name"] = display_name;
  data["status"] = status;
  data["direction"] = direction;
  // The keys come out as direction, display_name, peer_id, status. The strings must be valid
  // UTF-8, because dump() throws on anything else.
  return data.dump();
}

// db_add_contact
Result<void> db_add_contact(DbState& db, IdentityState& identity, const std::string& peer_id,
                            const std::string& display_name,
                            const std::optional<std::string>& status,
                            const std::optional<std::string>& direction) {
  auto locks = lock_both(db, identity);
  if (!locks) return locks.err();
  const std::int64_t now = now_seconds();
  // The defaults stand in only for an absent value; an empty status or direction that was passed
  // is sealed as it is.
  auto sealed = seal(locks->seed(), peer_id, display_name, status.value_or(kDefaultContactStatus),
                     direction.value_or(kDefaultContactDirection));
  if (!sealed) return sealed.err();
  // The plain columns are written blank, as the real values are in the sealed record. An existing
  // row that conflicts is replaced, and its added_at becomes the current time.
  if (auto r = execute(locks->conn(),
                       "INSERT OR REPLACE INTO contacts (peer_id, display_name, added_at, status, "
                       "direction, encrypted_data, is_encrypted) VALUES (?1, '', ?2, '', '', ?3, "
                       "1)",
                       {peer_id, now, std::span<const std::uint8_t>(*sealed)});
      !r)
    return db_fail("add contact failed", r.error());
  return Ok();
}

// db_get_contacts
Result<std::vector<ContactRecord>> db_get_contacts(DbState& db, IdentityState& identity) {
  auto locks = lock_both(db, identity);
  if (!locks) return locks.err();
  sqlite3* conn = locks->conn();
  auto stmt = Statement::prepare(conn,
                                 "SELECT peer_id, display_name, added_at, status, direction, "
                                 "encrypted_data, is_encrypted FROM contacts ORDER BY added_at");
  if (!stmt) return db_fail("prepare failed", stmt.error());
  if (auto bound = bind_all(conn, *stmt, {}); !bound) return db_fail("query failed", bound.error());

  std::vector<ContactRecord> contacts;
  for (;;) {
    auto has_row = step_row(conn, *stmt);
    if (!has_row) return db_fail("row read failed", has_row.error());
    if (!*has_row) break;
    ContactRecord c;
    auto peer = stmt->column_text(0);
    if (!peer) return db_fail("row read failed", peer.error());
    c.peer_id = std::move(*peer);
    // The flag is read before the other columns because it decides which of them hold the contact.
    auto sealed_flag = stmt->column_int32(6);
    if (!sealed_flag) return db_fail("row read failed", sealed_flag.error());
    if (*sealed_flag != 0) {
      auto sealed = stmt->column_blob(5);
      if (!sealed) return db_fail("row read failed", sealed.error());
      Opened opened = open_contact_any(locks->keys(), *sealed);
      if (!opened.fields) {
        // One record that cannot be opened (sealed under a rotated identity,
        // damaged) must not hide the whole list: leave it out and say so.
        std::fprintf(stderr, "[db] skipping unreadable contact %.*s...\n",
                     static_cast<int>(first_characters(c.peer_id, 8).size()), c.peer_id.data());
        continue;
      }
      // added_at is stored outside the seal, so it comes from the row in both forms.
      auto added = stmt->column_int64(2);
      if (!added) return db_fail("row read failed", added.error());
      c.display_name = std::move(opened.fields->display_name);
      c.added_at = *added;
      c.status = std::move(opened.fields->status);
      c.direction = std::move(opened.fields->direction);
    } else {
      auto name = stmt->column_text(1);
      if (!name) return db_fail("row read failed", name.error());
      auto added = stmt->column_int64(2);
      if (!added) return db_fail("row read failed", added.error());
      auto status = stmt->column_text(3);
      if (!status) return db_fail("row read failed", status.error());
      auto direction = stmt->column_text(4);
      if (!direction) return db_fail("row read failed", direction.error());
      c.display_name = std::move(*name);
      c.added_at = *added;
      c.status = std::move(*status);
      c.direction = std::move(*direction);
    }
    contacts.push_back(std::move(c));
  }
  return contacts;
}

// db_update_contact_status
Result<void> db_update_contact_status(DbState& db, IdentityState& identity,
                                      const std::string& peer_id, const std::string& status) {
  auto locks = lock_both(db, identity);
  if (!locks) return locks.err();
  sqlite3* conn = locks->conn();
  auto stmt = Statement::prepare(conn,
                                 "SELECT display_name, direction, encrypted_data, is_encrypted "
                                 "FROM contacts WHERE peer_id = ?1");
  if (!stmt) return db_fail("prepare failed", stmt.error());
  if (auto bound = bind_all(conn, *stmt, {peer_id}); !bound)
    return db_fail("get contact failed", bound.error());
  auto has_row = step_row(conn, *stmt);
  if (!has_row) return db_fail("get contact failed", has_row.error());
  // An unknown peer is an error here, whereas db_move_contact treats it as nothing to do.
  if (!*has_row) return db_fail("get contact failed", "Query returned no rows");

  std::string display_name, direction;
  auto sealed_flag = stmt->column_int32(3);
  if (!sealed_flag) return db_fail("get contact failed", sealed_flag.error());
  // Either form is accepted, and the write below turns a plain row into a sealed one.
  if (*sealed_flag != 0) {
    auto sealed = stmt->column_blob(2);
    if (!sealed) return db_fail("get contact failed", sealed.error());
    Opened opened = open_contact_any(locks->keys(), *sealed);
    // Here an unreadable record must stop the command: writing on would replace it with one that
    // lacks its name and direction.
    if (!opened.fields) return db_fail("get contact failed", opened.fault);
    display_name = std::move(opened.fields->display_name);
    direction = std::move(opened.fields->direction);
  } else {
    auto name = stmt->column_text(0);
    if (!name) return db_fail("get contact failed", name.error());
    auto dir = stmt->column_text(1);
    if (!dir) return db_fail("get contact failed", dir.error());
    display_name = std::move(*name);
    direction = std::move(*dir);
  }
  stmt = Statement();  // the read is done before the write

  auto sealed = seal(locks->seed(), peer_id, display_name, status, direction);
  // Wiped before the error check, so that a failed seal does not skip it.
  wipe(display_name);
  if (!sealed) return sealed.err();
  if (auto r = execute(conn,
                       "UPDATE contacts SET encrypted_data = ?2, is_encrypted = 1, status = '', "
                       "display_name = '' WHERE peer_id = ?1",
                       {peer_id, std::span<const std::uint8_t>(*sealed)});
      !r)
    return db_fail("update contact status failed", r.error());
  return Ok();
}

// db_move_contact
Result<void> db_move_contact(DbState& db, IdentityState& identity, const std::string& old_peer_id,
                             const std::string& new_peer_id) {
  auto locks = lock_both(db, identity);
  if (!locks) return locks.err();
  // Without this the insert would replace the row and the delete would then remove it, losing the
  // contact. The locks come first, so a locked identity is still reported.
  if (old_peer_id == new_peer_id) return Ok();
  sqlite3* conn = locks->conn();
  auto stmt = Statement::prepare(conn,
                                 "SELECT display_name, added_at, status, direction, encrypted_data, "
                                 "is_encrypted FROM contacts WHERE peer_id = ?1");
  if (!stmt) return db_fail("prepare failed", stmt.error());
  if (auto bound = bind_all(conn, *stmt, {old_peer_id}); !bound)
    return db_fail("move contact failed", bound.error());
  auto has_row = step_row(conn, *stmt);
  if (!has_row) return db_fail("move contact failed", has_row.error());
  if (!*has_row) return Ok();  // nothing to move: the peer was no contact

  ContactFields fields;
  auto added = stmt->column_int64(1);
  if (!added) return db_fail("move contact failed", added.error());
  // Copied out now, because the statement is finalised before the insert that carries the original
  // time over to the new row.
  const std::int64_t added_at = *added;
  auto sealed_flag = stmt->column_int32(5);
  if (!sealed_flag) return db_fail("move contact failed", sealed_flag.error());
  if (*sealed_flag != 0) {
    auto sealed = stmt->column_blob(4);
    if (!sealed) return db_fail("move contact failed", sealed.error());
    Opened opened = open_contact_any(locks->keys(), *sealed);
    if (!opened.fields) return db_fail("move contact failed", opened.fault);
    fields = std::move(*opened.fields);
  } else {
    auto name = stmt->column_text(0);
    auto status = stmt->column_text(2);
    auto direction = stmt->column_text(3);
    // The three reads share one check, so the error does not say which column was at fault.
    if (!name || !status || !direction) return db_fail("move contact failed", "row read failed");
    fields = ContactFields{std::move(*name), std::move(*status), std::move(*direction)};
  }
  stmt = Statement();  // the read is done before the writes

  // The record names its peer inside the seal too, so it is sealed anew.
  auto sealed = seal(locks->seed(), new_peer_id, fields.display_name, fields.status, fields.direction);
  wipe(fields.display_name);
  if (!sealed) return sealed.err();
  // Both rows change together or not at all: a crash between them must not
  // leave the contact under both ids, or under neither.
  if (auto r = execute(conn, "SAVEPOINT move_contact", {}); !r)
    return db_fail("move contact failed", r.error());
  // A contact already stored under the new id gives way to the moved one if the two rows conflict.
  auto write = execute(conn,
                       "INSERT OR REPLACE INTO contacts (peer_id, display_name, added_at, status, "
                       "direction, encrypted_data, is_encrypted) VALUES (?1, '', ?2, '', '', ?3, 1)",
                       {new_peer_id, added_at, std::span<const std::uint8_t>(*sealed)});
  // The old row is deleted only once the new one is in place.
  if (write) write = execute(conn, "DELETE FROM contacts WHERE peer_id = ?1", {old_peer_id});
  // ROLLBACK TO undoes the writes but leaves the savepoint open, so RELEASE must follow to close
  // it. Their own results are ignored, and the error returned is that of the write that failed.
  if (!write) {
    (void)execute(conn, "ROLLBACK TO move_contact", {});
    (void)execute(conn, "RELEASE move_contact", {});
    return db_fail("move contact failed", write.error());
  }
  // Outside any other transaction this release is the commit, so its failure means the move was
  // not made final and has to be reported.
  if (auto r = execute(conn, "RELEASE move_contact", {}); !r)
    return db_fail("move contact failed", r.error());
  return Ok();
}

// db_remove_contact
Result<void> db_remove_contact(DbState& db, const std::string& peer_id) {
  // No record is opened or sealed, so the identity may stay locked. Removing an id that has no row
  // also succeeds, as a DELETE matching nothing is no error in SQLite.
  auto guard = lock_db(db);
  if (!guard) return guard.err();
  if (auto r = execute((**guard).get(), "DELETE FROM contacts WHERE peer_id = ?1", {peer_id}); !r)
    return db_fail("remove contact failed", r.error());
  return Ok();
}

}  // namespace corvalin
