/*
 * Builds a key set from a seed and computes the values that depend on it. A password is stretched
 * into a seed, and identity_keys_from_seed derives both key pairs from that alone, so the same
 * name and password give the same identity again. e2e_key_for also stores its results in the set
 * it is given, const or not.
 */
#include "identity/keys.h"

#include <algorithm>

#include "crypto/argon2.h"
#include "crypto/ed25519.h"
#include "crypto/hash.h"
#include "crypto/hex.h"
#include "crypto/x25519.h"

namespace corvalin {
namespace {

constexpr std::string_view kSeedSaltPrefix = "qestrilm:";
// A bound on the kept pairwise keys, far above the peers one talks to; past
// it they are all dropped and derived again as they are used.
constexpr std::size_t kMaxPairwiseKeys = 4096;

}  // namespace

Result<Key32> e2e_key_for(const IdentityKeys& keys, const Key32& peer_public,
                          std::string_view remote_id) {
  // The public key is a fixed 32 bytes, so the id appended after it cannot make two different
  // peers share a slot.
  std::string slot(peer_public.begin(), peer_public.end());
  slot += remote_id;
  if (auto found = keys.pairwise.find(slot); found != keys.pairwise.end()) return found->second;
  Result<Key32> key = e2e_key(keys.x25519_secret, peer_public, peer_id(keys), remote_id);
  if (!key) return key.err();
  if (keys.pairwise.size() >= kMaxPairwiseKeys) {
    // Clearing the map frees the keys without zeroing them, so they are wiped first.
    for (auto& [peer, kept] : keys.pairwise) wipe(kept);
    keys.pairwise.clear();
  }
  keys.pairwise.emplace(std::move(slot), *key);
  return key;
}

IdentityKeys identity_keys_from_seed(const Key32& seed) {
  IdentityKeys keys;
  keys.seed = seed;
  keys.verifying_key = ed25519_public_from_seed(seed);
  std::array<std::uint8_t, 64> digest = sha512(seed);
  std::copy_n(digest.begin(), 32, keys.x25519_secret.begin());
  wipe(digest);
  keys.x25519_public = x25519_public(keys.x25519_secret);
  return keys;
}

Result<IdentityKeys> derive_identity_from_password(std::string_view username,
                                                   std::string_view password) {
  std::string salt(kSeedSaltPrefix);
  // The name is salted as given: Ana and ana with one password become different identities.
  salt += username;
  Result<Key32> seed = argon2id_derive(as_bytes(password), as_bytes(salt));
  if (!seed) return Err("argon2 derive failed: " + seed.error());
  Result<IdentityKeys> keys(identity_keys_from_seed(*seed));
  wipe(*seed);
  return keys;
}

std::string verifier_hex(const Key32& public_key) {
  return hex_encode(sha256(public_key));
}

Key32 at_rest_key(const IdentityKeys& keys) { return sha256(keys.x25519_secret); }

std::string peer_id(const IdentityKeys& keys) { return hex_encode(keys.verifying_key); }

}  // namespace corvalin
