/*
 * Turns a message's fields into one fixed byte string and signs or checks that string with
 * Ed25519. Both signing calls enter through as_own_identity, which takes the identity lock and
 * matches the sender against the loaded key before any key is used. Signer and verifier each
 * rebuild the bytes with author_encoding, so a change to its order, lengths or domain makes
 * earlier signatures stop verifying. Verification needs no identity, because the sender's id is
 * itself the public key.
 */
#include "identity/author_signature.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "crypto/ed25519.h"
#include "crypto/hex.h"
#include "identity/crypto_commands.h"

namespace corvalin {
namespace {

// author_encoding refuses a kind that is not listed here, so a new kind must be added before it
// can be signed or verified.
constexpr std::array<std::string_view, 4> kKinds = {"chat", "edit-message", "delete-message",
                                                    "group-invite"};

// Most significant byte first: 258 is appended as 00 00 01 02.
void put_u32(Bytes& out, std::uint32_t n) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
}

// The length in front keeps neighbouring fields apart: "ab" then "c" gives 00000002 6162 00000001
// 63, while "a" then "bc" gives 00000001 61 00000002 6263, so text cannot move between fields
// under one signature.
void put_field(Bytes& out, std::string_view field) {
  put_u32(out, static_cast<std::uint32_t>(field.size()));
  out.insert(out.end(), field.begin(), field.end());
}

// The sizes are compared first because std::equal reads b for as long as a runs. The casts matter
// too: tolower is undefined for a negative char.
bool same_id(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

Result<Bytes> author_encoding(const AuthoredMessage& m) {
  if (std::find(kKinds.begin(), kKinds.end(), m.kind) == kKinds.end())
    return Err("unknown message kind: " + std::string(m.kind));
  Bytes out;
  // Six 4-byte lengths, one of them for the time, plus the 8 bytes of the time itself.
  out.reserve(kAuthorDomain.size() + 6 * 4 + 8 + m.id.size() + m.conversation.size() +
              m.sender.size() + m.kind.size() + m.body.size());
  out.insert(out.end(), kAuthorDomain.begin(), kAuthorDomain.end());
  put_field(out, m.id);
  put_field(out, m.conversation);
  put_field(out, m.sender);
  put_u32(out, 8);
  // The unsigned cast keeps the two's complement bits, so a timestamp of -1 becomes eight ff
  // bytes.
  const auto time = static_cast<std::uint64_t>(m.timestamp);
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(time >> shift));
  put_field(out, m.kind);
  put_field(out, m.body);
  return out;
}

bool is_author_encoding(ByteView message) {
  return message.size() >= kAuthorDomain.size() &&
         std::equal(kAuthorDomain.begin(), kAuthorDomain.end(), message.begin());
}

namespace {

// Runs `sign` under the identity's lock with its keys, once `sender` is known
// to be the loaded identity: nobody signs in another's name.
template <typename Sign>
auto as_own_identity(IdentityState& state, std::string_view sender, Sign&& sign)
    -> decltype(sign(std::declval<const IdentityKeys&>())) {
  // The guard lives until sign has returned, so the keys cannot be swapped while they are in use.
  auto guard = state.lock();
  if (!guard) return guard.err();
  const std::optional<IdentityKeys>& slot = **guard;
  if (!slot) return Err("No identity loaded");
  if (!same_id(sender, hex_encode(slot->verifying_key)))
    return Err("can only sign the user's own messages");
  return sign(*slot);
}

}  // namespace

Result<std::string> sign_message_author(IdentityState& state, std::string_view id,
                                        std::string_view conversation,
                                        std::string_view sender, std::int64_t timestamp,
                                        std::string_view kind, std::string_view body) {
  return as_own_identity(state, sender, [&](const IdentityKeys& keys) -> Result<std::string> {
    // The sender is encoded in the letter case it was given, although the ownership check ignores
    // case; a verifier has to pass the same spelling.
    Result<Bytes> encoding = author_encoding({id, conversation, sender, timestamp, kind, body});
    if (!encoding) return encoding.err();
    return hex_encode(ed25519_sign(keys.seed, *encoding));
  });
}

nlohmann::ordered_json to_json(const SealedPost& post) {
  nlohmann::ordered_json j;
  j["body"] = post.body;
  j["signature"] = post.signature;
  return j;
}

Result<SealedPost> seal_group_message(IdentityState& state, std::string_view key_hex,
                                      std::string_view plaintext, std::string_view id,
                                      std::string_view conversation, std::string_view sender,
                                      std::int64_t timestamp, std::string_view kind) {
  return as_own_identity(state, sender, [&](const IdentityKeys& keys) -> Result<SealedPost> {
    // A deletion has no body and an invitation is not sealed under the group key.
    if (kind != "chat" && kind != "edit-message")
      return Err("only a post or an edit is sealed: " + std::string(kind));
    // This call takes no identity lock, so it can run while the lock is held here.
    Result<std::string> body = encrypt_group_message(key_hex, plaintext);
    if (!body) return body.err();
    // The signature covers the hex ciphertext, not the plaintext, so it can be checked without the
    // group key.
    Result<Bytes> encoding = author_encoding({id, conversation, sender, timestamp, kind, *body});
    if (!encoding) return encoding.err();
    return SealedPost{std::move(*body), hex_encode(ed25519_sign(keys.seed, *encoding))};
  });
}

Result<bool> verify_message_author(std::string_view id, std::string_view conversation,
                                   std::string_view sender, std::int64_t timestamp,
                                   std::string_view kind, std::string_view body,
                                   std::string_view signature_hex) {
  // Encoding comes first, so an unknown kind is an error even when the sender or signature is
  // malformed too.
  Result<Bytes> encoding = author_encoding({id, conversation, sender, timestamp, kind, body});
  if (!encoding) return encoding.err();
  Result<Bytes> key = hex_decode(sender);
  // The size check also keeps the copy below within the 32 bytes of public_key.
  if (!key || key->size() != 32) return false;
  Result<Bytes> sig = hex_decode(signature_hex);
  if (!sig || sig->size() != 64) return false;
  Key32 public_key;
  std::copy(key->begin(), key->end(), public_key.begin());
  // ed25519_verify refuses a key that does not decompress.
  Signature signature;
  std::copy(sig->begin(), sig->end(), signature.begin());
  return ed25519_verify(public_key, *encoding, signature);
}

}  // namespace corvalin
