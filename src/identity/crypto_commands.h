// The ten cryptographic commands as plain workers. The six that take an
// IdentityState hold its lock for their whole run and answer "No identity
// loaded" before judging any argument; the four others lock nothing. Any
// thread. Hex results are lower case; hex arguments may use either case.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"
#include "identity/keys.h"

namespace corvalin {

// Sealed under SHA-256(x25519_secret).
Result<std::string> encrypt_at_rest(IdentityState& state, std::string_view plaintext_hex);
// A 64-character argument that does not open is returned unchanged: bare
// group keys stored before wrapping pass through.
Result<std::string> decrypt_at_rest(IdentityState& state, std::string_view ciphertext_hex);

Result<std::string> encrypt_for_peer(IdentityState& state,
                                     std::string_view remote_x25519_public_hex,
                                     std::string_view remote_peer_id,
                                     std::string_view plaintext);
Result<std::string> decrypt_from_peer(IdentityState& state,
                                      std::string_view remote_x25519_public_hex,
                                      std::string_view remote_peer_id,
                                      std::string_view ciphertext_hex);

// Any number of bytes, zero included; deterministic.
Result<std::string> sign_key_exchange(IdentityState& state,
                                      std::string_view x25519_public_hex);
// false for any signature that does not verify; errors only for malformed
// arguments, checked in order: key, message, signature.
Result<bool> verify_key_exchange(std::string_view sender_ed25519_pub_hex,
                                 std::string_view x25519_public_hex,
                                 std::string_view signature_hex);

Result<std::string> encrypt_group_message(std::string_view key_hex,
                                          std::string_view plaintext);
Result<std::string> decrypt_group_message(std::string_view key_hex,
                                          std::string_view ciphertext_hex);
std::string generate_group_key();

Result<std::string> get_x25519_public_key(IdentityState& state);

}  // namespace corvalin
