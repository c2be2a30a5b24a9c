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

namespace corvalin {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using Key32 = std::array<std::uint8_t, 32>;

inline ByteView as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// ChaCha20-Poly1305 (IETF, 12-byte nonce, empty associated data).
// The encrypted value is nonce (12) | ciphertext | tag (16).
Result<Bytes> encrypt_with_key(const Key32& key, ByteView plaintext);
Result<Bytes> decrypt_with_key(const Key32& key, ByteView encrypted);

// Contact records, sealed under a key derived from the identity seed.
Key32 contact_data_key(const Key32& seed);
Result<Bytes> encrypt_contact_data(const Key32& seed, std::string_view plaintext);
Result<std::string> decrypt_contact_data(const Key32& seed, ByteView encrypted);

// Pairwise end-to-end encryption between two peers.
Key32 derive_e2e_key(const Key32& shared_secret, std::string_view id_a,
                     std::string_view id_b);
Result<Bytes> e2e_encrypt(const Key32& own_secret, const Key32& peer_public,
                          std::string_view own_id, std::string_view peer_id,
                          ByteView plaintext);
Result<Bytes> e2e_decrypt(const Key32& own_secret, const Key32& peer_public,
                          std::string_view own_id, std::string_view peer_id,
                          ByteView encrypted);

// The password-sealed key blob: salt (16) | nonce (12) | ciphertext | tag.
Result<Bytes> encrypt_key_blob(const Key32& secret, std::string_view password);
Result<Key32> decrypt_key_blob(ByteView blob, std::string_view password);

// Overwrites memory with zeros in a way the optimiser cannot drop.
void wipe(void* data, std::size_t size);
template <typename C>
void wipe(C& container) {
  wipe(container.data(), container.size() * sizeof(*container.data()));
}

}  // namespace corvalin
