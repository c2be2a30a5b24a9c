// X25519 (RFC 7748) through OpenSSL EVP; any thread. Secrets are taken as
// stored (unclamped) and clamped by the function each time it runs.
#pragma once

#include "core/result.h"
#include "crypto/bytes.h"

namespace corvalin {

inline constexpr const char* kLowOrderPointText =
    "remote public key is a low-order point";

// X25519(secret, 9); cannot fail.
Key32 x25519_public(const Key32& secret);

// The shared secret. A peer key of small order gives the all-zero secret,
// which is known to everyone; it is refused with kLowOrderPointText.
Result<Key32> x25519(const Key32& secret, const Key32& peer_public);

}  // namespace corvalin
