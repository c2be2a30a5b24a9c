// IdentityKeys: the unlocked key set of one identity, derived from its
// 32-byte seed; IdentityState: the process-wide slot that holds it while the
// identity is unlocked. A key set wipes its seed and X25519 secret when it is
// destroyed or overwritten.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/lock.h"
#include "crypto/crypto.h"

namespace corvalin {

struct IdentityKeys {
  Key32 verifying_key{};  // Ed25519 public key; its hex is the peer id
  Key32 seed{};           // the Ed25519 private key (RFC 8032 seed)
  Key32 x25519_secret{};  // first 32 bytes of SHA-512(seed), unclamped
  Key32 x25519_public{};
  // Seeds of the identities this one replaced, oldest first: kept so that
  // what was sealed or exchanged under them still opens. Used for
  // decryption only, never to sign or to encrypt anything new.
  std::vector<Key32> retired_seeds;
  // The pairwise keys of the conversations sealed or opened under
  // x25519_secret since it was unlocked, by the peer's X25519 key and id
  // (see e2e_key_for): each costs two scalar multiplications and a key
  // derivation, and every message of a conversation uses the same one.
  // Touched only under the IdentityState lock; wiped with the secrets.
  mutable std::map<std::string, Key32, std::less<>> pairwise;

  IdentityKeys() = default;
  IdentityKeys(const IdentityKeys&) = default;
  IdentityKeys& operator=(const IdentityKeys& other) {
    if (this != &other) {
      wipe_secrets();
      verifying_key = other.verifying_key;
      seed = other.seed;
      x25519_secret = other.x25519_secret;
      x25519_public = other.x25519_public;
      retired_seeds = other.retired_seeds;
    }
    return *this;
  }
  ~IdentityKeys() { wipe_secrets(); }

  void wipe_secrets() {
    wipe(seed);
    wipe(x25519_secret);
    for (Key32& retired : retired_seeds) wipe(retired);
    retired_seeds.clear();
    for (auto& [peer, key] : pairwise) wipe(key);
    pairwise.clear();
  }
};

// The pairwise key of keys' identity with a peer (e2e_key), kept in
// keys.pairwise after its first derivation; a key that cannot be agreed is
// not kept. The caller holds the IdentityState lock and wipes the copy.
Result<Key32> e2e_key_for(const IdentityKeys& keys, const Key32& peer_public,
                          std::string_view remote_id);

// The key under which data is sealed at rest: SHA-256(x25519_secret). The
// caller wipes it.
Key32 at_rest_key(const IdentityKeys& keys);

// Empty until set-up, unlock or migration; emptied (and wiped) by reset.
using IdentityState = Locked<std::optional<IdentityKeys>>;

// Built from a seed; cannot fail. The Ed25519 pair is RFC 8032's for the
// seed; x25519_secret is the first 32 bytes of SHA-512(seed), unclamped.
IdentityKeys identity_keys_from_seed(const Key32& seed);

// The seed is Argon2id (the system's parameter set) over the password with
// the salt "qestrilm:" followed by the user name exactly as given (not
// trimmed, not folded). Fails with "argon2 derive failed: {e}".
Result<IdentityKeys> derive_identity_from_password(std::string_view username,
                                                   std::string_view password);

// SHA-256 of the 32 encoded public-key bytes, 64 lower-case hex digits: what
// identity.verifier holds.
std::string verifier_hex(const Key32& public_key);

// The peer identifier: lower-case hex of the verifying key (64 characters).
std::string peer_id(const IdentityKeys& keys);

}  // namespace corvalin
