// The eleven identity lifecycle commands as plain workers over
// IdentityState, one dispatcher table entry each (Result<void> answers
// null). Any thread; the slot's lock is taken only for the final swap,
// except by rotate_identity, which holds it throughout.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "identity/keys.h"

namespace corvalin {

// get_identity_info's answer.
struct IdentityInfo {
  std::string public_key;    // lower-case hex of verifying_key (the peer id)
  std::string fingerprint;   // its last 6 characters
  std::string display_name;  // display_name.txt untrimmed; "" when unreadable
};
nlohmann::ordered_json to_json(const IdentityInfo& info);

// rotate_identity's answer; all lower-case hex.
struct RotationResult {
  std::string old_public_key;
  std::string new_public_key;
  std::string signature;  // Ed25519 by the old key over new key's 32 raw bytes
};
nlohmann::ordered_json to_json(const RotationResult& result);

inline constexpr const char* kOuterWhiteSpaceText =
    "Username must not start or end with white space";

// Writes the name and verifier (one step), then display_name.txt, then puts
// the set in the slot. Refuses a name with outer white space.
Result<void> setup_identity(IdentityState& state, std::string_view username,
                            std::string_view password,
                            std::string_view display_name);

// Named form (a stored name) or sealed form (identity.key.enc); an absent
// username is std::nullopt, which differs from the empty name.
Result<void> unlock_identity(IdentityState& state, std::string_view password,
                             std::optional<std::string_view> username);

// identity.key -> identity.key.enc, and to the named form when the given
// name derives the same key.
Result<void> migrate_identity(IdentityState& state, std::string_view password,
                              std::optional<std::string_view> username);

// What a rotation does beyond the identity files, for the data sealed under
// the identity (the database's contacts and group keys). Both run with the
// identity lock held. `reseal` runs after the password proof, the new
// derivation and the signature, before any identity file is written; its
// failure ends the rotation with nothing changed. `commit` runs once the
// identity files name the new identity; its failure puts the files of the
// old identity back and ends the rotation with its text.
struct RotationHooks {
  std::function<Result<void>(const IdentityKeys& old_keys, const IdentityKeys& new_keys)> reseal;
  std::function<Result<void>()> commit;
};

// Holds the lock through proof, derivation, signature and writes. The old
// set's seed joins the retired seeds of the new one (sealed under it in
// identity.retired), so that earlier conversations still open.
Result<RotationResult> rotate_identity(IdentityState& state,
                                       std::string_view current_password,
                                       std::string_view new_username,
                                       std::string_view new_password,
                                       const RotationHooks& hooks = {});

// Removes the five identity files, then empties the slot. A removal failure
// other than a missing file is reported and the slot is left as it was.
Result<void> reset_identity(IdentityState& state);

Result<IdentityInfo> get_identity_info(IdentityState& state);
Result<bool> is_unlocked(IdentityState& state);

// File tests only; no lock, no errors.
bool has_identity();
bool has_stored_username();
bool needs_migration();

// Writes display_name.txt unchanged; no identity needed.
Result<void> update_display_name(std::string_view display_name);

}  // namespace corvalin
