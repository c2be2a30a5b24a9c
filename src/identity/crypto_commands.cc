/*
 * Runs the encryption and signing commands on hex or text arguments and returns hex, text or a
 * verdict. Commands that need the user's keys pass a lambda to with_identity, which holds the lock
 * while it runs; the group and verify commands work from their arguments alone. Decrypting at rest
 * or from a peer tries the current key set first and then the retired ones, while encrypting uses
 * only the current set. Derived keys are wiped as soon as the cipher call returns, before its
 * result is examined, so error paths leave none behind.
 */
#include "identity/crypto_commands.h"

#include <algorithm>

#include "crypto/aead.h"
#include "crypto/ed25519.h"
#include "crypto/hash.h"
#include "crypto/hex.h"
#include "crypto/random.h"
#include "crypto/utf8.h"
#include "identity/author_signature.h"

namespace corvalin {
namespace {

constexpr const char* kNoIdentity = "No identity loaded";

// Decodes hex, the error prefixed with what the argument is.
Result<Bytes> decode(std::string_view text, const char* what) {
  Result<Bytes> bytes = hex_decode(text);
  if (!bytes) return Err(std::string("invalid ") + what + " hex: " + bytes.error());
  return bytes;
}

// Decodes exactly 32 bytes; `length_text` when the length differs.
Result<Key32> decode_key(std::string_view text, const char* what,
                         const char* length_text) {
  // The decoded bytes may be a secret group key, so the buffer is wiped on the wrong-length path
  // as well as after the copy.
  Result<Bytes> bytes = decode(text, what);
  if (!bytes) return bytes.err();
  if (bytes->size() != 32) {
    wipe(*bytes);
    return Err(length_text);
  }
  Key32 key;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  wipe(*bytes);
  // The result takes its own copy first, so that the local key can be wiped before returning.
  Result<Key32> out(key);
  wipe(key);
  return out;
}

// Consumes the caller's buffer: it is wiped whether or not the text is valid, so plain must not be
// read afterwards.
Result<std::string> utf8_text(Bytes& plain) {
  if (std::optional<std::string> bad = utf8_error(plain)) {
    wipe(plain);
    return Err("decrypted data is not valid UTF-8: " + *bad);
  }
  std::string text(as_text(plain));
  wipe(plain);
  return text;
}

// Wipes the plaintext copy once it is hex.
std::string hex_and_wipe(Bytes& bytes) {
  std::string out = hex_encode(bytes);
  wipe(bytes);
  return out;
}

// e2e_decrypt under the pairwise key the set keeps.
Result<Bytes> open_from_peer(const IdentityKeys& keys, const Key32& remote,
                             std::string_view remote_id, ByteView sealed) {
  // Too short to hold a nonce: e2e_decrypt says so before any key agreement.
  if (sealed.size() < kNonceSize)
    return e2e_decrypt(keys.x25519_secret, remote, peer_id(keys), remote_id, sealed);
  // The key returned here is a copy for this call, wiped below once the cipher has run; an
  // agreement error is passed on before anything is decrypted.
  Result<Key32> key = e2e_key_for(keys, remote, remote_id);
  if (!key) return key.err();
  Result<Bytes> opened = decrypt_with_key(*key, sealed);
  wipe(*key);
  return opened;
}

// The identity prelude: the lock, then the slot's set, or the error. The
// worker body runs with the lock held.
template <typename F>
auto with_identity(IdentityState& state, F body) -> decltype(body(std::declval<const IdentityKeys&>())) {
  // The guard outlives the call to body, and the reference to the slot is valid only that long, so
  // a body must not keep it. Bodies spell out their Result return type because they return both
  // errors and values.
  auto guard = state.lock();
  if (!guard) return guard.err();
  const std::optional<IdentityKeys>& slot = **guard;
  if (!slot) return Err(kNoIdentity);
  return body(*slot);
}

}  // namespace

Result<std::string> encrypt_at_rest(IdentityState& state, std::string_view plaintext_hex) {
  return with_identity(state, [&](const IdentityKeys& keys) -> Result<std::string> {
    // Decoding before the key is derived means that bad hex leaves no key to wipe.
    Result<Bytes> plain = decode(plaintext_hex, "plaintext");
    if (!plain) return plain.err();
    Key32 key = at_rest_key(keys);
    Result<Bytes> sealed = encrypt_with_key(key, *plain);
    // Both wipes come before the check of sealed, so a failed encryption clears the key and the
    // plaintext as well.
    wipe(key);
    wipe(*plain);
    if (!sealed) return sealed.err();
    return hex_encode(*sealed);
  });
}

// Three answers are tried in order: the current key, each retired key, then the unchanged
// 64-character argument. Text that is not hex fails before any of them, whatever its length.
Result<std::string> decrypt_at_rest(IdentityState& state, std::string_view ciphertext_hex) {
  return with_identity(state, [&](const IdentityKeys& keys) -> Result<std::string> {
    Key32 key = at_rest_key(keys);
    Result<Bytes> sealed = decode(ciphertext_hex, "ciphertext");
    if (!sealed) {
      wipe(key);
      return sealed.err();
    }
    Result<Bytes> plain = decrypt_with_key(key, *sealed);
    wipe(key);
    if (plain) return hex_and_wipe(*plain);
    // Sealed before a rotation: the retired sets open it.
    for (const Key32& seed : keys.retired_seeds) {
      // Only the seed of a retired set is stored, so its at-rest key is derived again on each
      // attempt. With no retired seeds the loop does nothing.
      IdentityKeys retired = identity_keys_from_seed(seed);
      Key32 old_key = at_rest_key(retired);
      Result<Bytes> opened = decrypt_with_key(old_key, *sealed);
      wipe(old_key);
      if (opened) return hex_and_wipe(*opened);
    }
    // A bare 32-byte group key stored before wrapping comes back as it was.
    if (ciphertext_hex.size() == 64) return std::string(ciphertext_hex);
    // The current key's error is reported; failures under retired keys are dropped.
    return plain.err();
  });
}

Result<std::string> encrypt_for_peer(IdentityState& state,
                                     std::string_view remote_x25519_public_hex,
                                     std::string_view remote_peer_id,
                                     std::string_view plaintext) {
  return with_identity(state, [&](const IdentityKeys& keys) -> Result<std::string> {
    Result<Key32> remote = decode_key(remote_x25519_public_hex, "remote public key",
                                      "remote public key must be 32 bytes");
    if (!remote) return remote.err();
    // The pairwise key depends on the peer's id as well as its public key, so both must belong to
    // the same peer.
    Result<Key32> key = e2e_key_for(keys, *remote, remote_peer_id);
    if (!key) return key.err();
    Result<Bytes> sealed = encrypt_with_key(*key, as_bytes(plaintext));
    wipe(*key);
    if (!sealed) return sealed.err();
    return hex_encode(*sealed);
  });
}

// Opens with the current set, then with each retired one. The first set that decrypts settles the
// answer: if its plaintext is not valid UTF-8, that error is returned and no further set is tried.
Result<std::string> decrypt_from_peer(IdentityState& state,
                                      std::string_view remote_x25519_public_hex,
                                      std::string_view remote_peer_id,
                                      std::string_view ciphertext_hex) {
  return with_identity(state, [&](const IdentityKeys& keys) -> Result<std::string> {
    Result<Key32> remote = decode_key(remote_x25519_public_hex, "remote public key",
                                      "remote public key must be 32 bytes");
    if (!remote) return remote.err();
    Result<Bytes> sealed = decode(ciphertext_hex, "ciphertext");
    if (!sealed) return sealed.err();
    Result<Bytes> plain = open_from_peer(keys, *remote, remote_peer_id, *sealed);
    if (plain) return utf8_text(*plain);
    // A conversation from before a rotation was keyed to a retired set and
    // its id; the first error stays the answer when none of them opens it.
    for (const Key32& seed : keys.retired_seeds) {
      IdentityKeys retired = identity_keys_from_seed(seed);
      // A retired set must be paired with its own peer id, not the current one, since the id goes
      // into opening the message.
      Result<Bytes> opened =
          e2e_decrypt(retired.x25519_secret, *remote, peer_id(retired), remote_peer_id, *sealed);
      if (opened) return utf8_text(*opened);
    }
    return plain.err();
  });
}

Result<std::string> sign_key_exchange(IdentityState& state,
                                      std::string_view x25519_public_hex) {
  return with_identity(state, [&](const IdentityKeys& keys) -> Result<std::string> {
    Result<Bytes> message = decode(x25519_public_hex, "x25519 public key");
    // An empty argument decodes to zero bytes and is signed like any other. The check below needs
    // the whole 26-byte domain at the front, so shorter messages pass it.
    if (!message) return message.err();
    // Whoever hands bytes in here (a discovery server's challenge) must not
    // obtain a signature that reads as one of the user's messages.
    if (is_author_encoding(*message)) return Err("refused to sign a message author encoding");
    return hex_encode(ed25519_sign(keys.seed, *message));
  });
}

Result<bool> verify_key_exchange(std::string_view sender_ed25519_pub_hex,
                                 std::string_view x25519_public_hex,
                                 std::string_view signature_hex) {
  Result<Key32> key = decode_key(sender_ed25519_pub_hex, "ed25519 public key",
                                 "ed25519 public key must be 32 bytes");
  if (!key) return key.err();
  // Checked before the message and signature are decoded, so an unusable key is an error here,
  // whereas verify_message_author answers false for one.
  if (!ed25519_point_decompresses(*key))
    return Err(std::string("invalid ed25519 public key: ") + kUndecompressableText);
  Result<Bytes> message = decode(x25519_public_hex, "x25519 public key");
  if (!message) return message.err();
  Result<Bytes> sig = decode(signature_hex, "signature");
  if (!sig) return sig.err();
  // A wrong length is an error rather than false, and the check keeps the copy below within the
  // array.
  if (sig->size() != 64) return Err("signature must be 64 bytes");
  Signature signature;
  std::copy(sig->begin(), sig->end(), signature.begin());
  return ed25519_verify(*key, *message, signature);
}

// Needs no identity, so seal_group_message can call it with the lock already held.
Result<std::string> encrypt_group_message(std::string_view key_hex,
                                          std::string_view plaintext) {
  Result<Key32> key = decode_key(key_hex, "key", "key must be 32 bytes");
  if (!key) return key.err();
  // The plaintext is sealed as raw bytes without a UTF-8 check; decrypt_group_message makes that
  // check when it opens the message.
  Result<Bytes> sealed = encrypt_with_key(*key, as_bytes(plaintext));
  wipe(*key);
  if (!sealed) return sealed.err();
  return hex_encode(*sealed);
}

Result<std::string> decrypt_group_message(std::string_view key_hex,
                                          std::string_view ciphertext_hex) {
  Result<Key32> key = decode_key(key_hex, "key", "key must be 32 bytes");
  if (!key) return key.err();
  Result<Bytes> sealed = decode(ciphertext_hex, "ciphertext");
  // The key is already decoded at this point, so this early return has to wipe it too.
  if (!sealed) {
    wipe(*key);
    return sealed.err();
  }
  Result<Bytes> plain = decrypt_with_key(*key, *sealed);
  wipe(*key);
  if (!plain) return plain.err();
  return utf8_text(*plain);
}

// The 32 random bytes become 64 hex characters, the form decode_key accepts for the group
// commands.
std::string generate_group_key() {
  Key32 key = random_array<32>();
  std::string out = hex_encode(key);
  wipe(key);
  return out;
}

Result<std::string> get_x25519_public_key(IdentityState& state) {
  return with_identity(state, [](const IdentityKeys& keys) -> Result<std::string> {
    return hex_encode(keys.x25519_public);
  });
}

}  // namespace corvalin
