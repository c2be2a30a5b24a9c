// IdentityKeys: the unlocked key set of one identity, derived from its
// 32-byte seed; IdentityState: the process-wide slot that holds it while the
// identity is unlocked. A key set wipes its seed and X25519 secret when it is
// destroyed or overwritten.
#pragma once

#include <optional>

#include "core/lock.h"
#include "crypto/crypto.h"

namespace corvalin {

struct IdentityKeys {
  Key32 verifying_key{};  // Ed25519 public key; its hex is the peer id
  Key32 seed{};           // the Ed25519 private key (RFC 8032 seed)
  Key32 x25519_secret{};  // first 32 bytes of SHA-512(seed), unclamped
  Key32 x25519_public{};

  IdentityKeys() = default;
  IdentityKeys(const IdentityKeys&) = default;
  IdentityKeys& operator=(const IdentityKeys& other) {
    if (this != &other) {
      wipe_secrets();
      verifying_key = other.verifying_key;
      seed = other.seed;
      x25519_secret = other.x25519_secret;
      x25519_public = other.x25519_public;
    }
    return *this;
  }
  ~IdentityKeys() { wipe_secrets(); }

  void wipe_secrets() {
    wipe(seed);
    wipe(x25519_secret);
  }
};

// Empty until set-up, unlock or migration; emptied (and wiped) by reset.
using IdentityState = Locked<std::optional<IdentityKeys>>;

// Built from a seed; cannot fail.
IdentityKeys identity_keys_from_seed(const Key32& seed);

}  // namespace corvalin
