// ChaCha20-Poly1305 IETF (RFC 8439: 32-byte key, 12-byte nonce, 16-byte tag)
// with an explicit nonce and associated data, through OpenSSL EVP. The
// building block of every sealed value; any thread. The only failure text is
// the cipher's one fixed text, kAeadErrorText.
#pragma once

#include <cstddef>
#include <span>

#include "core/result.h"
#include "crypto/bytes.h"

namespace corvalin {

inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
using Nonce = std::array<std::uint8_t, kNonceSize>;

// The cipher's single failure text; it carries no detail on purpose.
inline constexpr const char* kAeadErrorText = "aead::Error";

// ciphertext (as long as plaintext) | tag (16).
Result<Bytes> chacha20poly1305_seal(const Key32& key, const Nonce& nonce,
                                    ByteView aad, ByteView plaintext);
// Opens ciphertext | tag; fails on a short input or any authentication error.
Result<Bytes> chacha20poly1305_open(const Key32& key, const Nonce& nonce,
                                    ByteView aad, ByteView sealed);

}  // namespace corvalin
