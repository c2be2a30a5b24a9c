// Ed25519 (RFC 8032, pure, no context) through OpenSSL EVP, with the
// system's verification rule; any thread. Keys are the 32-byte seed (the
// RFC's private key) and the 32-byte encoded public key.
#pragma once

#include <array>
#include <cstdint>

#include "crypto/bytes.h"

namespace corvalin {

using Signature = std::array<std::uint8_t, 64>;

// The description of 32 bytes that encode no curve point.
inline constexpr const char* kUndecompressableText =
    "signature error: Cannot decompress Edwards point";

Key32 ed25519_public_from_seed(const Key32& seed);

// Deterministic; cannot fail.
Signature ed25519_sign(const Key32& seed, ByteView message);

// Whether the 32 bytes decompress to a point of the curve: y is read modulo
// p (the top bit is x's sign), and (y^2 - 1) / (d y^2 + 1) must be a square.
// Non-canonical y and a zero x with the sign bit set both decompress.
bool ed25519_point_decompresses(const Key32& encoded);

// Cofactorless verification: S (little-endian) below the group order L;
// k = SHA-512(R | A as received | message) mod L; [S]B - [k]A, encoded, must
// equal R byte for byte. Small-order A and R are not rejected.
bool ed25519_verify(const Key32& public_key, ByteView message,
                    const Signature& signature);

// Whether the 32 little-endian bytes are a canonical scalar (below L).
bool ed25519_scalar_is_canonical(const std::uint8_t* s32);

}  // namespace corvalin
