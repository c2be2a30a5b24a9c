// identity.retired: the seeds of identities that a rotation replaced, kept
// so that what was sealed or exchanged under them stays readable. One line
// per owning identity, "{owner public key hex} {sealed hex}\n", the sealed
// part being the owner's retired seeds (32 bytes each, oldest first) under
// the owner's at-rest key. Lines of other owners (an identity that was reset
// and may be set up again) are kept as they are. No locking; callers are the
// identity commands.
#pragma once

#include <vector>

#include "core/result.h"
#include "identity/keys.h"

namespace corvalin {

inline constexpr const char* kRetiredKeysFile = "identity.retired";

// The owner's retired seeds; none when the file or the owner's line is
// missing. A line that does not open under the owner's key is an error.
Result<std::vector<Key32>> load_retired_seeds(const IdentityKeys& owner);

// Replaces the owner's line (none when `seeds` is empty), keeping every
// other line; written atomically.
Result<void> save_retired_seeds(const IdentityKeys& owner, const std::vector<Key32>& seeds);

// The set to hold in the slot: `keys` with its retired seeds loaded. A file
// that cannot be read or opened is named on stderr and read as none, so that
// the identity itself always unlocks.
IdentityKeys with_retired_seeds(const IdentityKeys& keys);

}  // namespace corvalin
