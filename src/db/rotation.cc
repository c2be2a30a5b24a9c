/*
 * Carries stored contacts and group keys from an old identity to a new one.
 * rotate_identity_keeping_data takes the database lock and hands rotate_identity two hooks: one
 * opens a transaction and calls reseal_for_rotation, the other commits it. Inside, rows are opened
 * with the old seeds, or with at-rest keys derived from them, and written back sealed under the
 * new identity. A row that cannot be opened is skipped, while a failure to read, seal or write
 * ends the rotation.
 */
#include "db/rotation.h"

#include <optional>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "crypto/hex.h"
#include "db/sql.h"

namespace corvalin {
namespace {

Err reseal_fail(std::string_view e) { return db_fail(kResealFailedText, e); }

// Every seed `keys` can open with: its own first, then the retired ones.
std::vector<Key32> opening_seeds(const IdentityKeys& keys) {
  // The retired seeds follow in reverse of their stored order: seed C with retired A, B gives C,
  // B, A.
  std::vector<Key32> seeds{keys.seed};
  seeds.insert(seeds.end(), keys.retired_seeds.rbegin(), keys.retired_seeds.rend());
  return seeds;
}

// Takes the vector by reference, since a copy would leave the caller's keys in place.
void wipe_all(std::vector<Key32>& keys) {
  for (Key32& key : keys) wipe(key);
}

struct SealedRow {
  std::string id;
  Bytes data;
};

struct TextRow {
  std::string id;
  std::string text;
};

// Reads all rows into memory first, so the updates do not run under an open query on the same
// table.
Result<void> reseal_contacts(sqlite3* db, std::vector<Key32>& seeds, const Key32& new_seed) {
  auto rows = query_list<SealedRow>(
      db, "SELECT peer_id, encrypted_data FROM contacts WHERE is_encrypted != 0", {},
      [](const Statement& row) -> Result<SealedRow> {
        auto id = row.column_text(0);
        if (!id) return id.err();
        auto data = row.column_blob(1);
        if (!data) return data.err();
        return SealedRow{std::move(*id), std::move(*data)};
      });
  if (!rows) return reseal_fail(rows.error());
  for (const SealedRow& row : *rows) {
    std::optional<std::string> plain;
    for (const Key32& seed : seeds) {
      auto opened = decrypt_contact_data(seed, row.data);
      if (opened) {
        plain = std::move(*opened);
        break;
      }
    }
    // Skipping keeps one damaged row from blocking the rotation; its blob stays untouched.
    if (!plain) continue;  // already unreadable before this rotation
    auto sealed = encrypt_contact_data(new_seed, *plain);
    wipe(*plain);
    if (!sealed) return reseal_fail(sealed.error());
    // Only the sealed blob changes: added_at, and with it the list's order, stays.
    if (auto r = execute(db, "UPDATE contacts SET encrypted_data = ?2 WHERE peer_id = ?1",
                         {std::string_view(row.id), std::span<const std::uint8_t>(*sealed)});
        !r)
      return reseal_fail(r.error());
  }
  return Ok();
}

// Accepts exactly 64 hex digits of either case, which is 32 bytes; 63 or 65 digits are refused.
bool is_bare_key(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

Result<void> rewrap_group_keys(sqlite3* db, std::vector<Key32>& at_rest_keys,
                               const Key32& new_key) {
  auto rows = query_list<TextRow>(
      db, "SELECT group_id, symmetric_key FROM group_keys", {},
      [](const Statement& row) -> Result<TextRow> {
        auto id = row.column_text(0);
        if (!id) return id.err();
        auto text = row.column_text(1);
        if (!text) return text.err();
        return TextRow{std::move(*id), std::move(*text)};
      });
  if (!rows) return reseal_fail(rows.error());
  for (TextRow& row : *rows) {
    std::optional<Bytes> plain;
    // Text that is not hex leaves `plain` empty, and the row is skipped below.
    if (auto wrapped = hex_decode(row.text)) {
      for (const Key32& key : at_rest_keys) {
        auto opened = decrypt_with_key(key, *wrapped);
        if (opened) {
          plain = std::move(*opened);
          break;
        }
      }
      // The bare form is tried only after the unwrapping attempts have failed, so a wrapped key
      // that opens is not taken for a bare one.
      if (!plain && is_bare_key(row.text)) plain = std::move(*wrapped);
    }
    // The text may itself be a bare key, so it is wiped here, ahead of the skip, on both paths.
    wipe(row.text);
    if (!plain) continue;
    auto sealed = encrypt_with_key(new_key, *plain);
    wipe(*plain);
    if (!sealed) return reseal_fail(sealed.error());
    const std::string wrapped_hex = hex_encode(*sealed);
    if (auto r = execute(db, "UPDATE group_keys SET symmetric_key = ?2 WHERE group_id = ?1",
                         {std::string_view(row.id), std::string_view(wrapped_hex)});
        !r)
      return reseal_fail(r.error());
  }
  return Ok();
}

}  // namespace

Result<void> reseal_for_rotation(sqlite3* db, const IdentityKeys& old_keys,
                                 const IdentityKeys& new_keys) {
  std::vector<Key32> seeds = opening_seeds(old_keys);
  // The result is held, not returned at once, so that the seeds are wiped on failure too.
  Result<void> contacts = reseal_contacts(db, seeds, new_keys.seed);
  std::vector<Key32> at_rest;
  // Group keys are wrapped under a key derived from the identity, not under the seed, so one is
  // derived per seed in the same order.
  for (const Key32& seed : seeds) at_rest.push_back(at_rest_key(identity_keys_from_seed(seed)));
  wipe_all(seeds);
  if (!contacts) {
    wipe_all(at_rest);
    return contacts;
  }
  Key32 new_key = at_rest_key(new_keys);
  Result<void> groups = rewrap_group_keys(db, at_rest, new_key);
  wipe(new_key);
  wipe_all(at_rest);
  return groups;
}

Result<RotationResult> rotate_identity_keeping_data(DbState& db, IdentityState& identity,
                                                    std::string_view current_password,
                                                    std::string_view new_username,
                                                    std::string_view new_password) {
  auto guard = lock_db(db);
  if (!guard) return guard.err();
  sqlite3* conn = (**guard).get();
  // Declared outside the hooks because one hook fills it and the other commits it. It is declared
  // after `guard`, so it is destroyed first and a rollback happens while the lock is still held.
  std::optional<Transaction> tx;
  RotationHooks hooks;
  hooks.reseal = [&](const IdentityKeys& old_keys, const IdentityKeys& new_keys) -> Result<void> {
    auto begun = Transaction::begin(conn);
    if (!begun) return reseal_fail(begun.error());
    tx.emplace(std::move(*begun));
    return reseal_for_rotation(conn, old_keys, new_keys);
  };
  hooks.commit = [&]() -> Result<void> {
    // Dereferences `tx`, so the reseal hook must have succeeded before this one is called.
    if (auto r = tx->commit(); !r) return reseal_fail(r.error());
    return Ok();
  };
  // A failure anywhere before the commit leaves the transaction to roll back
  // when `tx` goes.
  return rotate_identity(identity, current_password, new_username, new_password, hooks);
}

}  // namespace corvalin
