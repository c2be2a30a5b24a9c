// The derivation chain against derivation_vectors.json, which
// make_vectors.py computed with Python's cryptography and the argon2
// command, independently of this code.
#include "identity/keys.h"

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "crypto/ed25519.h"
#include "crypto/hash.h"
#include "crypto/hex.h"
#include "crypto/x25519.h"
#include "identity/crypto_commands.h"
#include "identity/identity_files.h"
#include "identity/lifecycle.h"
#include "temp_data_dir.h"

namespace corvalin {
namespace {

// The vectors are parsed once, on the first call, and later calls return the same object. A file
// that does not open is recorded as a failure without stopping, and the parse that follows then
// throws on the empty input.
const nlohmann::json& vectors() {
  static const nlohmann::json v = [] {
    std::ifstream in(CORVALIN_SOURCE_DIR "/tests/native/identity/derivation_vectors.json");
    EXPECT_TRUE(in.good());
    return nlohmann::json::parse(in);
  }();
  return v;
}

// EXPECT does not leave the function, so the length is tested again before the copy. Hex that is
// invalid or not 32 bytes long marks the test as failed and yields an all-zero key.
Key32 key_of(const nlohmann::json& hex) {
  Result<Bytes> b = hex_decode(hex.get<std::string>());
  Key32 k{};
  EXPECT_TRUE(b.ok() && b->size() == 32);
  if (b.ok() && b->size() == 32) std::copy(b->begin(), b->end(), k.begin());
  return k;
}

// Precondition: the vector holds valid hex, as the result is dereferenced directly.
Bytes bytes_of(const nlohmann::json& hex) { return *hex_decode(hex.get<std::string>()); }

TEST(DerivationChain, MatchesIndependentVectors) {
  for (const char* who : {"a", "b"}) {
    const nlohmann::json& v = vectors()[who];
    Result<IdentityKeys> keys = derive_identity_from_password(
        v["username"].get<std::string>(), v["password"].get<std::string>());
    ASSERT_TRUE(keys.ok()) << keys.error();
    EXPECT_EQ(hex_encode(keys->seed), v["seed"]) << who;
    EXPECT_EQ(hex_encode(keys->verifying_key), v["ed25519_public"]) << who;
    // The peer id is the hex of the verifying key, so it is held against the same vector as the
    // line above.
    EXPECT_EQ(peer_id(*keys), v["ed25519_public"]) << who;
    EXPECT_EQ(hex_encode(keys->x25519_secret), v["x25519_secret"]) << who;
    EXPECT_EQ(hex_encode(keys->x25519_public), v["x25519_public"]) << who;
    EXPECT_EQ(verifier_hex(keys->verifying_key), v["verifier"]) << who;
    // The test hashes the X25519 secret itself, so this line checks the recipe for the key against
    // the vector. The command decrypt_at_rest is exercised in the next test.
    EXPECT_EQ(hex_encode(sha256(keys->x25519_secret)), v["at_rest_key"]) << who;
    EXPECT_EQ(hex_encode(contact_data_key(keys->seed)), v["contact_key"]) << who;

    // The seed alone must rebuild both public keys, because the legacy and sealed key files give
    // back nothing but a seed.
    IdentityKeys again = identity_keys_from_seed(key_of(v["seed"]));
    EXPECT_EQ(again.verifying_key, keys->verifying_key);
    EXPECT_EQ(again.x25519_public, keys->x25519_public);
  }
}

TEST(DerivationChain, PairwiseKeyAndSealedValues) {
  const nlohmann::json& v = vectors();
  const IdentityKeys a = identity_keys_from_seed(key_of(v["a"]["seed"]));
  const IdentityKeys b = identity_keys_from_seed(key_of(v["b"]["seed"]));

  Result<Key32> shared = x25519(a.x25519_secret, b.x25519_public);
  ASSERT_TRUE(shared.ok());
  EXPECT_EQ(hex_encode(*shared), v["e2e_shared_secret"]);
  EXPECT_EQ(hex_encode(derive_e2e_key(*shared, peer_id(a), peer_id(b))), v["e2e_key"]);
  // Swapping the two peer ids must not change the key, or the two ends of a conversation would
  // derive different ones.
  EXPECT_EQ(hex_encode(derive_e2e_key(*shared, peer_id(b), peer_id(a))), v["e2e_key"]);

  // The keys of a go straight into the slot, so the commands below run without an unlock or any
  // identity file.
  IdentityState state_a;
  **state_a.lock() = a;
  // Here a is the receiver, so the public key and the peer id passed in are those of the sender b.
  Result<std::string> message = decrypt_from_peer(
      state_a, hex_encode(b.x25519_public), peer_id(b), v["e2e_ciphertext"].get<std::string>());
  ASSERT_TRUE(message.ok()) << message.error();
  EXPECT_EQ(*message, v["e2e_message"]);

  Result<std::string> contact = decrypt_contact_data(a.seed, bytes_of(v["contact_ciphertext"]));
  ASSERT_TRUE(contact.ok());
  EXPECT_EQ(*contact, v["contact_plaintext"]);

  Result<std::string> at_rest =
      decrypt_at_rest(state_a, v["at_rest_ciphertext"].get<std::string>());
  ASSERT_TRUE(at_rest.ok());
  EXPECT_EQ(*at_rest, v["at_rest_plaintext_hex"]);

  // Opening the blob takes the password only. The user name plays no part in this form.
  Result<Key32> seed = decrypt_key_blob(bytes_of(v["key_blob"]), v["a"]["password"].get<std::string>());
  ASSERT_TRUE(seed.ok()) << seed.error();
  EXPECT_EQ(*seed, a.seed);

  // Ed25519 signatures are deterministic, so the whole signature can be compared. The message is
  // the 32 raw bytes of b's verifying key, as in a rotation.
  EXPECT_EQ(hex_encode(ed25519_sign(a.seed, b.verifying_key)), v["rotation_signature"]);
}

TEST(DerivationChain, SealedFileFromPythonUnlocks) {
  test::TempDataDir dir;
  const nlohmann::json& v = vectors();
  const Bytes blob = bytes_of(v["key_blob"]);
  // The file holds the raw bytes of the blob, not its hex. With no stored name beside it, unlock
  // goes to this sealed form.
  dir.put(kEncryptedKeyFile, std::string(blob.begin(), blob.end()));
  IdentityState state;
  ASSERT_TRUE(unlock_identity(state, v["a"]["password"].get<std::string>(), std::nullopt).ok());
  Result<IdentityInfo> info = get_identity_info(state);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->public_key, v["a"]["ed25519_public"]);
}

// Case and a trailing blank each lead to another identity, so the derivation must not trim or fold
// the name. The repeated "ola" shows that equal input gives equal keys.
TEST(DeriveIdentity, NameIsUsedExactly) {
  Result<IdentityKeys> lower = derive_identity_from_password("ola", "pw");
  Result<IdentityKeys> upper = derive_identity_from_password("Ola", "pw");
  Result<IdentityKeys> blank = derive_identity_from_password("ola ", "pw");
  Result<IdentityKeys> again = derive_identity_from_password("ola", "pw");
  ASSERT_TRUE(lower.ok() && upper.ok() && blank.ok() && again.ok());
  EXPECT_EQ(lower->verifying_key, again->verifying_key);
  EXPECT_NE(lower->verifying_key, upper->verifying_key);
  EXPECT_NE(lower->verifying_key, blank->verifying_key);
  EXPECT_NE(upper->verifying_key, blank->verifying_key);
  // Empty name and empty password are accepted.
  Result<IdentityKeys> empty = derive_identity_from_password("", "");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->verifying_key, derive_identity_from_password("", "")->verifying_key);
  EXPECT_NE(empty->verifying_key, lower->verifying_key);
}

TEST(IdentityKeys, WipeAndAssignment) {
  // Key32{1} sets the first byte to 1 and the rest to zero, so a and b start from different seeds
  // and the equalities below can only come from the assignment.
  IdentityKeys a = identity_keys_from_seed(Key32{1});
  IdentityKeys b = identity_keys_from_seed(Key32{2});
  a = b;
  EXPECT_EQ(a.seed, b.seed);
  EXPECT_EQ(a.verifying_key, b.verifying_key);
  a.wipe_secrets();
  EXPECT_EQ(a.seed, Key32{});
  EXPECT_EQ(a.x25519_secret, Key32{});
  EXPECT_NE(a.verifying_key, Key32{});  // public values stay
}

}  // namespace
}  // namespace corvalin
