#include "identity/author_signature.h"

#include <gtest/gtest.h>

#include "crypto/hex.h"
#include "identity/crypto_commands.h"

namespace corvalin {
namespace {

struct Peer {
  IdentityKeys keys;
  IdentityState state;
  explicit Peer(std::uint8_t n) : keys(identity_keys_from_seed(Key32{n, 0xa7})) {
    **state.lock() = keys;
  }
  std::string id() const { return peer_id(keys); }
};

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

Result<bool> verify(const Fields& f, const std::string& sig) {
  return verify_message_author(f.id, f.conversation, f.sender, f.timestamp, f.kind, f.body, sig);
}

TEST(AuthorSignature, VerifiesOnlyTheFieldsAsSigned) {
  Peer a(1), b(2);
  Fields signed_fields;
  signed_fields.sender = a.id();
  Result<std::string> sig = sign(a, signed_fields);
  ASSERT_TRUE(sig.ok()) << sig.error();
  EXPECT_EQ(sig->size(), 128u);
  EXPECT_EQ(*sign(a, signed_fields), *sig);  // deterministic

  struct Case {
    const char* name;
    void (*change)(Fields&, const std::string& other);
    bool valid;
  };
  const Case cases[] = {
      {"as signed", [](Fields&, const std::string&) {}, true},
      {"sender in upper case is another text", [](Fields& f, const std::string&) {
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
         f.id += "c";
         f.body = "1pher";
       }, false},
  };
  for (const Case& c : cases) {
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
  flipped[10] = flipped[10] == '0' ? '1' : '0';
  for (const std::string& bad : {std::string(), sig.substr(0, 126), flipped, std::string("zz") + sig.substr(2)})
    EXPECT_FALSE(*verify(f, bad)) << bad;
  Fields no_key = f;
  no_key.sender = "not-a-key";
  EXPECT_FALSE(*verify(no_key, sig));
  Fields unknown = f;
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
  IdentityState empty;
  EXPECT_EQ(sign_message_author(empty, "", "", "", 0, "chat", "").error(), "No identity loaded");
  // Upper-case hex of the own id names the user too.
  f.kind = "delete-message";
  f.body = "";
  std::string upper_id = a.id();
  for (char& c : upper_id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Fields upper = f;
  upper.sender = upper_id;
  EXPECT_TRUE(sign(a, upper).ok());
}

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
  EXPECT_TRUE(sign_key_exchange(a.state, hex_encode(Bytes(encoding->begin() + 1, encoding->end()))).ok());
  EXPECT_TRUE(sign_key_exchange(a.state, "").ok());
}

}  // namespace
}  // namespace corvalin
