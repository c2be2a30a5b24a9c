// Author signatures of messages: the user's Ed25519 key signs what the user
// posts, so that a peer relaying a message to a third one cannot change it or
// post in another's name. Only the fixed encoding of a message's fields is
// ever signed here, never bytes the caller chose. Any thread; signing (and
// sealing) holds the IdentityState lock for its whole run, verifying locks
// nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "crypto/bytes.h"
#include "identity/keys.h"

namespace corvalin {

// The first bytes of every encoding: no key exchange (32 bytes) or
// discovery challenge signed through sign_key_exchange may begin with them.
inline constexpr std::string_view kAuthorDomain = "corvalin/message-author/v1";

// What a message's signature covers, as sent.
//   kind: "chat" (a new message), "edit-message" (its new body),
//         "delete-message" (body empty), "group-invite" (body: the
//         invitation's members and key digest as the interface writes it).
struct AuthoredMessage {
  std::string_view id;
  std::string_view conversation;  // the recipient peer id or the group id
  std::string_view sender;        // the author's peer id (its Ed25519 key, hex)
  std::int64_t timestamp = 0;
  std::string_view kind;
  std::string_view body;
};

// The domain, then each field as a 4-byte big-endian length and its bytes
// (the time as 8 bytes, big-endian two's complement), in the order above.
// Unknown kinds: "unknown message kind: {kind}".
Result<Bytes> author_encoding(const AuthoredMessage& message);

// Whether the bytes begin with the author domain.
bool is_author_encoding(ByteView message);

// sign_message_author: the user signs only the user's own messages
// ("can only sign the user's own messages" for any other sender, compared
// without regard to case). Hex of the 64-byte signature.
Result<std::string> sign_message_author(IdentityState& state, std::string_view id,
                                        std::string_view conversation,
                                        std::string_view sender, std::int64_t timestamp,
                                        std::string_view kind, std::string_view body);

// seal_group_message: a group post (kind "chat") or an edit of one
// ("edit-message") sealed under the group key and signed by its author in
// one call: the body is encrypt_group_message's of the plaintext, the
// signature sign_message_author's over that body, the same bytes the two
// commands give one after the other (the nonce aside), so members verify and
// open it with the commands they already use. Errors in this order: the
// identity's ("No identity loaded"), "can only sign the user's own
// messages", "only a post or an edit is sealed: {kind}", then those of
// encrypt_group_message.
struct SealedPost {
  std::string body;       // hex: nonce, ciphertext, tag
  std::string signature;  // hex of the 64-byte author signature over body
};
nlohmann::ordered_json to_json(const SealedPost& post);

Result<SealedPost> seal_group_message(IdentityState& state, std::string_view key_hex,
                                      std::string_view plaintext, std::string_view id,
                                      std::string_view conversation, std::string_view sender,
                                      std::int64_t timestamp, std::string_view kind);

// verify_message_author: the sender's peer id is the key. False for any
// signature that does not verify, a sender that is no key, and a signature
// that is not 128 hex digits; an error only for an unknown kind.
Result<bool> verify_message_author(std::string_view id, std::string_view conversation,
                                   std::string_view sender, std::int64_t timestamp,
                                   std::string_view kind, std::string_view body,
                                   std::string_view signature_hex);

}  // namespace corvalin
