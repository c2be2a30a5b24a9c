/*
 * Checks that a message signature binds the id, conversation, sender, timestamp, kind and body
 * exactly as they were signed, and that sealing a group post matches encrypting and signing it
 * apart. Tests load an identity into a Peer, fill a Fields with its id as sender, sign, then alter
 * a copy and verify again. A mismatch or malformed signature must come back as the value false,
 * while an unknown kind or another user's sender is an error with a fixed text.
 */
#include "identity/author_signature.h"

#include <gtest/gtest.h>

#include "crypto/hex.h"
#include "identity/crypto_commands.h"

namespace corvalin {
namespace {

// The same keys are held twice: in state, which the commands read, and in keys, from which the
// test derives the id.
struct Peer {
  IdentityKeys keys;
  IdentityState state;
  // The seed is n, 0xa7 and then zeros, so each n gives one repeatable identity and different
  // numbers give different peers.
  explicit Peer(std::uint8_t n) : keys(identity_keys_from_seed(Key32{n, 0xa7})) {
    **state.lock() = keys;
  }
  std::string id() const { return peer_id(keys); }
};

// The defaults form a signable message except for sender, which is empty and must be set to a peer
// id first.
struct Fields {
  std::string id = "01JAAAAAAAAAAAAAAAAAAAAAAA";
  std::string conversation = "01JGROUPAAAAAAAAAAAAAAAAAA";
  std::string sender;
  std::int64_t timestamp = 1'700'000'000'123;
  std::string kind = "chat";
  std::string body = "c1pher";
};

Result<std::string> sign(Peer& p, const Fields& f) {
  return sign_message_author(p.state, f.id, f.conversation, f.sender, f.timestamp, f.kind, f.body);
}

// Two outcomes have to be kept apart here: an error in the Result, and a false value for a
// signature that does not match.
Result<bool> verify(const Fields& f, const std::string& sig) {
  return verify_message_author(f.id, f.conversation, f.sender, f.timestamp, f.kind, f.body, sig);
}

TEST(AuthorSignature, VerifiesOnlyTheFieldsAsSigned) {
  Peer a(1), b(2);
  Fields signed_fields;
  signed_fields.sender = a.id();
  Result<std::string> sig = sign(a, signed_fields);
  ASSERT_TRUE(sig.ok()) << sig.error();
  // 64 signature bytes written as hex make 128 characters.
  EXPECT_EQ(sig->size(), 128u);
  EXPECT_EQ(*sign(a, signed_fields), *sig);  // deterministic

  // The lambdas capture nothing, so they convert to plain function pointers; the second peer's id
  // therefore has to come in as an argument.
  struct Case {
    const char* name;
    void (*change)(Fields&, const std::string& other);
    bool valid;
  };
  const Case cases[] = {
      {"as signed", [](Fields&, const std::string&) {}, true},
      {"sender in upper case is another text", [](Fields& f, const std::string&) {
         // The cast to unsigned char is needed because toupper is undefined for negative values
         // other than EOF. The result still spells the same key bytes, yet must not verify.
         for (char& c : f.sender) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       }, false},
      {"another author's key", [](Fields& f, const std::string& other) { f.sender = other; }, false},
      {"moved to another conversation", [](Fields& f, const std::string&) { f.conversation += "B"; }, false},
      {"another id", [](Fields& f, const std::string&) { f.id[5] = 'B'; }, false},
      {"time one millisecond later", [](Fields& f, const std::string&) { ++f.timestamp; }, false},
      {"body altered", [](Fields& f, const std::string&) { f.body = "c1phe"; }, false},
      {"taken for an edit", [](Fields& f, const std::string&) { f.kind = "edit-message"; }, false},
      // Fields shifted across a boundary encode differently.
      {"bytes moved from body to id", [](Fields& f, const std::string&) {
         // The body "c1pher" loses its first byte and the id gains it, so the total number of
         // bytes stays the same and only the field boundary moves.
         f.id += "c";
         f.body = "1pher";
       }, false},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh copy, so one change cannot carry over into the next.
    Fields f = signed_fields;
    c.change(f, b.id());
    Result<bool> ok = verify(f, *sig);
    ASSERT_TRUE(ok.ok()) << c.name << ": " << ok.error();
    EXPECT_EQ(*ok, c.valid) << c.name;
  }
}

TEST(AuthorSignature, MalformedSignaturesAndKeysAreFalseNotErrors) {
  Peer a(3);
  Fields f;
  f.sender = a.id();
  const std::string sig = *sign(a, f);
  std::string flipped = sig;
  // Picks a digit that surely differs from the old one and is still hex, so the text decodes and
  // only the signature check can fail.
  flipped[10] = flipped[10] == '0' ? '1' : '0';
  // In turn: nothing at all, 126 digits or 63 bytes, one wrong digit, and the full 128 characters
  // with two that are not hex.
  for (const std::string& bad : {std::string(), sig.substr(0, 126), flipped, std::string("zz") + sig.substr(2)})
    EXPECT_FALSE(*verify(f, bad)) << bad;
  Fields no_key = f;
  no_key.sender = "not-a-key";
  EXPECT_FALSE(*verify(no_key, sig));
  // 32 bytes that are no point of the curve.
  Fields off_curve = f;
  // Length and hex are both in order here, 64 digits for 32 bytes, so the rejection has to come
  // from the key itself.
  off_curve.sender = "02" + std::string(62, '0');
  EXPECT_FALSE(*verify(off_curve, sig));
  Fields unknown = f;
  // The kind is the exception in this test: an unknown one gives an error instead of false.
  unknown.kind = "reaction";
  EXPECT_EQ(verify(unknown, sig).error(), "unknown message kind: reaction");
}

TEST(AuthorSignature, SignsOnlyTheUsersOwnMessagesOfKnownKinds) {
  Peer a(4), b(5);
  Fields f;
  f.sender = b.id();
  EXPECT_EQ(sign(a, f).error(), "can only sign the user's own messages");
  f.sender = a.id();
  f.kind = "anything";
  EXPECT_EQ(sign(a, f).error(), "unknown message kind: anything");
  // The empty sender would fail the ownership check as well; the text shows that the missing
  // identity is reported first.
  IdentityState empty;
  EXPECT_EQ(sign_message_author(empty, "", "", "", 0, "chat", "").error(), "No identity loaded");
  // Upper-case hex of the own id names the user too.
  f.kind = "delete-message";
  // A deletion is signed with an empty body, so emptiness alone must not be refused.
  f.body = "";
  std::string upper_id = a.id();
  for (char& c : upper_id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Fields upper = f;
  upper.sender = upper_id;
  EXPECT_TRUE(sign(a, upper).ok());
}

// Both signers use the identity key, so the one that signs arbitrary hex must not accept bytes
// that read as an author encoding.
TEST(AuthorSignature, TheKeyExchangeSignerRefusesAnAuthorEncoding) {
  Peer a(6);
  Fields f;
  f.sender = a.id();
  Result<Bytes> encoding = author_encoding({f.id, f.conversation, f.sender, f.timestamp, f.kind, f.body});
  ASSERT_TRUE(encoding.ok());
  EXPECT_TRUE(is_author_encoding(*encoding));
  // A discovery server that sent this as its challenge gets nothing that
  // would pass for the user's message.
  EXPECT_EQ(sign_key_exchange(a.state, hex_encode(*encoding)).error(),
            "refused to sign a message author encoding");
  // Without its first byte the encoding is no longer recognised as one, and the same signer
  // accepts the rest.
  EXPECT_TRUE(sign_key_exchange(a.state, hex_encode(Bytes(encoding->begin() + 1, encoding->end()))).ok());
  EXPECT_TRUE(sign_key_exchange(a.state, "").ok());
}

// A group post sealed and signed in one call is what the two calls make one
// after the other: members verify and open it with the commands they have.
TEST(SealGroupMessage, GivesTheBodyAndSignatureOfTheTwoCalls) {
  Peer a(7);
  const std::string key = generate_group_key();
  // Lengths count bytes, not characters: 15 ASCII bytes, 2 for the accented letter and 4 for the
  // emoji make 21.
  const std::string text = "lunch at noon? \xc3\xa9\xf0\x9f\x8d\x95";
  for (const char* kind : {"chat", "edit-message"}) {
    Fields f;
    f.sender = a.id();
    f.kind = kind;
    Result<SealedPost> sealed =
        seal_group_message(a.state, key, text, f.id, f.conversation, f.sender, f.timestamp, f.kind);
    ASSERT_TRUE(sealed.ok()) << kind << ": " << sealed.error();
    // A 12-byte nonce, the text and a 16-byte tag, doubled by hex: 2 * (12 + 21 + 16) = 98
    // characters.
    EXPECT_EQ(sealed->body.size(), 2 * (12 + text.size() + 16)) << kind;
    EXPECT_EQ(*decrypt_group_message(key, sealed->body), text) << kind;
    // The sealed body has to be copied in before signing, as the signature covers the ciphertext.
    // Signing is deterministic, so the two signatures can be compared for equality.
    f.body = sealed->body;
    EXPECT_EQ(sealed->signature, *sign(a, f)) << kind << ": sign_message_author over the same body";
    EXPECT_TRUE(*verify(f, sealed->signature)) << kind;
    // The signature covers the kind and the body as sealed.
    Fields other_kind = f;
    other_kind.kind = std::string(kind) == "chat" ? "edit-message" : "chat";
    EXPECT_FALSE(*verify(other_kind, sealed->signature)) << kind;
    Fields other_body = f;
    other_body.body = *encrypt_group_message(key, text);
    EXPECT_FALSE(*verify(other_body, sealed->signature)) << kind << ": a fresh nonce is another body";
  }
  const nlohmann::ordered_json j = to_json(SealedPost{"ab", "cd"});
  EXPECT_EQ(j.dump(), R"({"body":"ab","signature":"cd"})");
}

// The first two rows carry several faults at once, and the expected text tells which check comes
// first: the identity, then the sender.
TEST(SealGroupMessage, RefusesInTheOrderOfItsChecks) {
  Peer a(8), b(9);
  const std::string key = generate_group_key();
  IdentityState empty;
  // state is a pointer so that a row can choose between the empty slot and the one holding a's
  // keys.
  struct Case {
    const char* name;
    IdentityState* state;
    std::string key;
    std::string sender;
    std::string kind;
    std::string error;
  };
  const Case cases[] = {
      {"no identity before any argument", &empty, "zz", b.id(), "nothing", "No identity loaded"},
      {"another's post", &a.state, "zz", b.id(), "nothing", "can only sign the user's own messages"},
      {"a deletion", &a.state, key, a.id(), "delete-message", "only a post or an edit is sealed: delete-message"},
      {"an invitation", &a.state, key, a.id(), "group-invite", "only a post or an edit is sealed: group-invite"},
      {"an unknown kind", &a.state, key, a.id(), "reaction", "only a post or an edit is sealed: reaction"},
      {"a key that is no hex", &a.state, "zz", a.id(), "chat",
       "invalid key hex: Invalid character 'z' at position 0"},
      {"a short key", &a.state, std::string(32, 'a'), a.id(), "chat", "key must be 32 bytes"},
  };
  for (const Case& c : cases) {
    Result<SealedPost> sealed =
        seal_group_message(*c.state, c.key, "x", "01JAAAAAAAAAAAAAAAAAAAAAAA", "01JGROUPAAAAAAAAAAAAAAAAAA",
                           c.sender, 1, c.kind);
    ASSERT_FALSE(sealed.ok()) << c.name;
    EXPECT_EQ(sealed.error(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace corvalin
