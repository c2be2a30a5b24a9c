#include "identity/lifecycle.h"

#include "crypto/ed25519.h"
#include "crypto/hex.h"
#include "crypto/utf8.h"
#include "identity/atomic_file.h"
#include "identity/data_dir.h"
#include "identity/identity_files.h"
#include "identity/retired_keys.h"

namespace corvalin {
namespace {

// Public keys: no need for a constant-time comparison.
bool same_key(const Key32& a, const Key32& b) { return a == b; }

// The final step of set-up, unlock and migration: replace the slot's set
// (the old one is wiped by its assignment), with the seeds it retired.
Result<void> store(IdentityState& state, const IdentityKeys& keys) {
  IdentityKeys held = with_retired_seeds(keys);
  auto guard = state.lock();
  if (!guard) return guard.err();
  **guard = held;
  return Ok();
}

// Puts the identity files of the old set back after a rotation whose data
// step failed: the old name and verifier, or, for the sealed form (whose
// identity.key.enc is still there), no name at all.
Result<void> restore_old_identity_files(const std::optional<std::string>& old_name,
                                        const IdentityKeys& old_keys) {
  if (old_name) return write_named_identity(*old_name, old_keys);
  Result<void> name_gone = remove_file(data_dir() / kUsernameFile, true);
  Result<void> verifier_gone = remove_file(data_dir() / kVerifierFile, true);
  if (!name_gone) return name_gone;
  return verifier_gone;
}

// Binds the identity to the name: name and verifier in one step, then the
// sealed file goes (its removal failing is harmless: the stored name governs).
Result<void> bind_to_name(std::string_view username, const IdentityKeys& keys) {
  Result<void> written = write_named_identity(username, keys);
  if (!written) return written;
  remove_encrypted_key();
  return Ok();
}

// When `username` derives the same public key as `keys`, the identity moves
// to the named form.
Result<void> bind_if_same(std::string_view username, std::string_view password,
                          const IdentityKeys& keys) {
  Result<IdentityKeys> candidate = derive_identity_from_password(username, password);
  if (!candidate) return candidate.err();
  if (!same_key(candidate->verifying_key, keys.verifying_key)) return Ok();
  return bind_to_name(username, keys);
}

}  // namespace

nlohmann::ordered_json to_json(const IdentityInfo& info) {
  nlohmann::ordered_json j;
  j["public_key"] = info.public_key;
  j["fingerprint"] = info.fingerprint;
  j["display_name"] = info.display_name;
  return j;
}

nlohmann::ordered_json to_json(const RotationResult& result) {
  nlohmann::ordered_json j;
  j["old_public_key"] = result.old_public_key;
  j["new_public_key"] = result.new_public_key;
  j["signature"] = result.signature;
  return j;
}

Result<void> setup_identity(IdentityState& state, std::string_view username,
                            std::string_view password,
                            std::string_view display_name) {
  // read_username trims, so such a name could never be unlocked again.
  if (has_outer_white_space(username)) return Err(kOuterWhiteSpaceText);
  Result<IdentityKeys> keys = derive_identity_from_password(username, password);
  if (!keys) return keys.err();
  // Name and verifier change together: a kill between two separate files
  // would leave a name whose verifier no password matches.
  Result<void> written = write_named_identity(username, *keys);
  if (written) written = write_display_name(display_name);
  if (!written) return written;
  return store(state, *keys);
}

Result<void> unlock_identity(IdentityState& state, std::string_view password,
                             std::optional<std::string_view> username) {
  if (std::optional<std::string> stored = read_username()) {
    const std::string_view name = username ? *username : std::string_view(*stored);
    Result<IdentityKeys> keys = derive_identity_from_password(name, password);
    if (!keys) return keys.err();
    Result<bool> matches = check_verifier(*keys);
    if (!matches) return matches.err();
    if (!*matches) return Err("Wrong password");
    if (username && *username != *stored) return Err("Wrong username");
    return store(state, *keys);
  }
  if (encrypted_key_exists()) {
    Result<IdentityKeys> sealed = load_encrypted_key(password);
    if (!sealed) return sealed.err();
    if (username) {
      Result<void> bound = bind_if_same(*username, password, *sealed);
      if (!bound) return bound;
    }
    return store(state, *sealed);
  }
  return Err("No identity found");
}

Result<void> migrate_identity(IdentityState& state, std::string_view password,
                              std::optional<std::string_view> username) {
  Result<IdentityKeys> legacy = migrate_legacy_key(password);
  if (!legacy) return legacy.err();
  if (username) {
    Result<void> bound = bind_if_same(*username, password, *legacy);
    if (!bound) return bound;
  }
  return store(state, *legacy);
}

Result<RotationResult> rotate_identity(IdentityState& state,
                                       std::string_view current_password,
                                       std::string_view new_username,
                                       std::string_view new_password,
                                       const RotationHooks& hooks) {
  std::optional<IdentityKeys> fresh;
  RotationResult result;
  {
    auto guard = state.lock();
    if (!guard) return guard.err();
    std::optional<IdentityKeys>& slot = **guard;
    if (!slot) return Err("Not unlocked");
    if (has_outer_white_space(new_username)) return Err(kOuterWhiteSpaceText);
    const Key32 old_key = slot->verifying_key;

    const std::optional<std::string> stored = read_username();
    if (stored) {
      Result<IdentityKeys> check = derive_identity_from_password(*stored, current_password);
      if (!check) return check.err();
      if (!same_key(check->verifying_key, old_key)) return Err("Wrong password");
    } else if (encrypted_key_exists()) {
      // Proves the password only; the opened set is not compared.
      Result<IdentityKeys> opened = load_encrypted_key(current_password);
      if (!opened) return opened.err();
    } else {
      return Err("No identity to rotate");
    }

    Result<IdentityKeys> next = derive_identity_from_password(new_username, new_password);
    if (!next) return next.err();
    const Signature signature = ed25519_sign(slot->seed, next->verifying_key);
    // The new set opens everything the old one could: its retired seeds
    // and the old seed itself. Rotating back to an identity already
    // retired keeps the list free of the new set's own seed.
    for (const Key32& seed : slot->retired_seeds)
      if (seed != next->seed) next->retired_seeds.push_back(seed);
    if (slot->seed != next->seed) next->retired_seeds.push_back(slot->seed);

    if (hooks.reseal) {
      Result<void> resealed = hooks.reseal(*slot, *next);
      if (!resealed) return resealed.err();
    }
    Result<void> kept = save_retired_seeds(*next, next->retired_seeds);
    if (!kept) return kept.err();
    Result<void> written = write_named_identity(new_username, *next);
    if (!written) return written.err();
    if (hooks.commit) {
      Result<void> committed = hooks.commit();
      if (!committed) {
        // The data still belongs to the old set: a failed put-back must be said,
        // or the next unlock would meet files that name the new one.
        Result<void> restored = restore_old_identity_files(stored, *slot);
        if (!restored) return Err(committed.error() + "; putting the previous identity files back failed: " + restored.error());
        return committed.err();
      }
    }
    remove_encrypted_key();

    fresh = *next;
    result.old_public_key = hex_encode(old_key);
    result.new_public_key = hex_encode(next->verifying_key);
    result.signature = hex_encode(signature);
  }
  // The lock is taken again to store the set; if another command poisoned
  // it meanwhile, the files already name the new identity while the slot
  // keeps the old one.
  auto guard = state.lock();
  if (!guard) return guard.err();
  **guard = *fresh;
  return result;
}

Result<void> reset_identity(IdentityState& state) {
  Result<void> removed = remove_identity_files();
  if (!removed) return removed;
  auto guard = state.lock();
  if (!guard) return guard.err();
  (*guard)->reset();
  return Ok();
}

Result<IdentityInfo> get_identity_info(IdentityState& state) {
  auto guard = state.lock();
  if (!guard) return guard.err();
  const std::optional<IdentityKeys>& slot = **guard;
  if (!slot) return Err("No identity loaded");
  IdentityInfo info;
  info.display_name = read_display_name().value_or("");
  info.public_key = hex_encode(slot->verifying_key);
  info.fingerprint = info.public_key.substr(info.public_key.size() - 6);
  return info;
}

Result<bool> is_unlocked(IdentityState& state) {
  auto guard = state.lock();
  if (!guard) return guard.err();
  return (*guard)->has_value();
}

bool has_identity() {
  return read_username().has_value() || encrypted_key_exists() || legacy_key_exists();
}

bool has_stored_username() { return read_username().has_value(); }

bool needs_migration() {
  return legacy_key_exists() && !encrypted_key_exists() && !read_username().has_value();
}

Result<void> update_display_name(std::string_view display_name) {
  return write_display_name(display_name);
}

}  // namespace corvalin
