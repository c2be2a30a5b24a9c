// rotate_identity with the user's data carried over: the contacts sealed
// under the old identity are sealed again under the new one (keeping their
// time added) and the group keys wrapped under the old at-rest key are
// wrapped again under the new one, all in one transaction that commits only
// once the identity files name the new identity. Takes the database lock,
// then the identity lock, as the contact commands do.
#pragma once

#include <string_view>

#include <sqlite3.h>

#include "core/result.h"
#include "db/connection.h"
#include "identity/keys.h"
#include "identity/lifecycle.h"

namespace corvalin {

inline constexpr const char* kResealFailedText = "re-seal under the new identity failed";

// Re-seals every contact and re-wraps every group key on `db`, inside the
// caller's transaction. Data that opens under neither the old set nor one of
// its retired seeds (damaged, or from an identity that was reset) is left as
// it is; a bare group key stored before wrapping is wrapped. Failures are
// "{kResealFailedText}: {e}".
Result<void> reseal_for_rotation(sqlite3* db, const IdentityKeys& old_keys,
                                 const IdentityKeys& new_keys);

// The command worker: arguments, result and error texts of the identity
// lifecycle's rotate_identity, plus "database lock failed: {e}" and the
// re-seal text.
Result<RotationResult> rotate_identity_keeping_data(DbState& db, IdentityState& identity,
                                                    std::string_view current_password,
                                                    std::string_view new_username,
                                                    std::string_view new_password);

}  // namespace corvalin
