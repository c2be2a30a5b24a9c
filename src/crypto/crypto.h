// The cryptographic building blocks of the back end: plain, re-entrant
// functions over byte strings. They keep no state, touch no file and lock
// nothing; any thread may call them. Every working copy of a key is wiped
// before return, on success and on failure.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "crypto/bytes.h"
#include "crypto/wipe.h"

namespace corvalin {

// ChaCha20-Poly1305 (IETF, 12-byte nonce, empty associated data).
// The encrypted value is nonce (12) | ciphertext | tag (16).
Result<Bytes> encrypt_with_key(const Key32& key, ByteView plaintext);
Result<Bytes> decrypt_with_key(const Key32& key, ByteView encrypted);

// Contact records, sealed under a key derived from the identity seed.
Key32 contact_data_key(const Key32& seed);
Result<Bytes> encrypt_contact_data(const Key32& seed, std::string_view plaintext);
Result<std::string> decrypt_contact_data(const Key32& seed, ByteView encrypted);

// Pairwise end-to-end encryption between two peers. The key is HKDF of the
// X25519 shared secret with info "corvalin-e2e:{lower id}:{higher id}"
// (byte order), so both sides derive it. A peer key of small order is
// refused with "remote public key is a low-order point"; e2e_decrypt tests
// the length (nonce) before any key agreement.
Key32 derive_e2e_key(const Key32& shared_secret, std::string_view id_a,
                     std::string_view id_b);
// The key e2e_encrypt and e2e_decrypt seal and open under, for a caller
// that keeps it (encrypt_with_key and decrypt_with_key then do the rest);
// the caller wipes it.
Result<Key32> e2e_key(const Key32& own_secret, const Key32& peer_public,
                      std::string_view own_id, std::string_view peer_id);
Result<Bytes> e2e_encrypt(const Key32& own_secret, const Key32& peer_public,
                          std::string_view own_id, std::string_view peer_id,
                          ByteView plaintext);
Result<Bytes> e2e_decrypt(const Key32& own_secret, const Key32& peer_public,
                          std::string_view own_id, std::string_view peer_id,
                          ByteView encrypted);

// The password-sealed key blob: salt (16) | nonce (12) | ciphertext | tag,
// 76 bytes for a 32-byte secret; the key is Argon2id(password, salt).
Result<Bytes> encrypt_key_blob(const Key32& secret, std::string_view password);
Result<Key32> decrypt_key_blob(ByteView blob, std::string_view password);

// wipe(data, size) and wipe(container) come from crypto/wipe.h.

}  // namespace corvalin
