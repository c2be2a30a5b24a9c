/*
 * Exercises the commands that seal data for the user, for a peer and for a group, and that sign
 * and verify key exchanges, all taking and returning hex or text. Peer tests seal with one
 * identity's state and open with the other's, each side passing the other's X25519 key and id.
 * Error texts are compared in full because they also show which check ran first. Some tests call
 * the lower-level encryption directly, to produce input the commands should reject or to confirm
 * that both agree.
 */
#include "identity/crypto_commands.h"

#include <gtest/gtest.h>

#include "crypto/ed25519.h"
#include "crypto/hex.h"

namespace corvalin {
namespace {

constexpr const char* kNoIdentity = "No identity loaded";

// A peer is addressed by two values: id, which also serves as the Ed25519 key when verifying, and
// x_pub, the key used for encryption.
struct Peer {
  IdentityKeys keys;
  IdentityState state;
  explicit Peer(std::uint8_t n) : keys(identity_keys_from_seed(Key32{n, 0x5e})) {
    **state.lock() = keys;
  }
  std::string id() const { return peer_id(keys); }
  std::string x_pub() const { return hex_encode(keys.x25519_public); }
};

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// An empty string passes too, so callers check the length separately.
bool is_lower_hex(const std::string& s) {
  return s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Where a command takes hex, it gets malformed hex here, so a check of the arguments ahead of the
// identity would show up as a different text.
TEST(IdentityPrelude, NoIdentityComesBeforeAnyArgumentError) {
  IdentityState empty;
  EXPECT_EQ(encrypt_at_rest(empty, "zz").error(), kNoIdentity);
  EXPECT_EQ(decrypt_at_rest(empty, "z").error(), kNoIdentity);
  EXPECT_EQ(encrypt_for_peer(empty, "z", "", "").error(), kNoIdentity);
  EXPECT_EQ(decrypt_from_peer(empty, "z", "", "z").error(), kNoIdentity);
  EXPECT_EQ(sign_key_exchange(empty, "z").error(), kNoIdentity);
  EXPECT_EQ(get_x25519_public_key(empty).error(), kNoIdentity);
}

TEST(AtRest, RoundTripsAndLengths) {
  Peer a(1);
  Result<std::string> empty = encrypt_at_rest(a.state, "");
  ASSERT_TRUE(empty.ok());
  // Even empty input yields 28 bytes, a 12-byte nonce and a 16-byte tag, which is 56 hex digits.
  EXPECT_EQ(empty->size(), 56u);
  EXPECT_EQ(*decrypt_at_rest(a.state, *empty), "");

  // The decoded bytes are sealed, not the text, so the letter case of the input is lost and both
  // values open as "deadbeef".
  Result<std::string> one = encrypt_at_rest(a.state, "DEADbeef");
  Result<std::string> two = encrypt_at_rest(a.state, "deadbeef");
  ASSERT_TRUE(one.ok() && two.ok());
  // 4 bytes plus 28 make 32, or 64 digits: exactly the length of a bare key in hex, the one length
  // where decrypt_at_rest has to tell the two apart.
  EXPECT_EQ(one->size(), 64u);
  // The same four bytes sealed twice differ, since each call takes a fresh nonce.
  EXPECT_NE(*one, *two);
  EXPECT_TRUE(is_lower_hex(*one));
  // A 64-character value that opens is decrypted, not passed through.
  EXPECT_EQ(*decrypt_at_rest(a.state, *one), "deadbeef");
  EXPECT_EQ(*decrypt_at_rest(a.state, upper(*two)), "deadbeef");

  const std::string group_key = generate_group_key();
  Result<std::string> wrapped = encrypt_at_rest(a.state, group_key);
  // A 32-byte key plus 28 bytes is 60 bytes, so 120 digits. That is not the length of a bare key,
  // and a failure to open is reported as such.
  EXPECT_EQ(wrapped->size(), 120u);
  EXPECT_EQ(*decrypt_at_rest(a.state, *wrapped), group_key);

  Peer b(2);
  EXPECT_EQ(decrypt_at_rest(b.state, *wrapped).error(), "decrypt failed: aead::Error");
}

// Input of exactly 64 hex digits that does not open is returned unchanged; one byte less or more
// is a decryption error. Hex is checked before that, so 63 zeros and a "z" are refused despite the
// right length. 22 digits are 11 bytes, one short of the nonce.
TEST(AtRest, DecryptTable) {
  Peer a(1);
  const std::string bare = "00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff";
  // expected holds the plaintext when ok is true and the error text when it is false.
  struct Case {
    std::string input;
    bool ok;
    std::string expected;
  };
  const Case cases[] = {
      {bare, true, bare},  // a bare key passes through, letter case kept
      {std::string(64, '0'), true, std::string(64, '0')},
      {bare.substr(0, 62), false, "decrypt failed: aead::Error"},
      {bare + "00", false, "decrypt failed: aead::Error"},
      {"abc", false, "invalid ciphertext hex: Odd number of digits"},
      {"zz", false, "invalid ciphertext hex: Invalid character 'z' at position 0"},
      {std::string(63, '0') + "z", false,
       "invalid ciphertext hex: Invalid character 'z' at position 63"},
      {std::string(22, '0'), false, "ciphertext too short (missing nonce)"},
  };
  for (const Case& c : cases) {
    Result<std::string> r = decrypt_at_rest(a.state, c.input);
    ASSERT_EQ(r.ok(), c.ok) << c.input;
    EXPECT_EQ(c.ok ? *r : r.error(), c.expected) << c.input;
  }
  // Positions in the hex errors count characters from zero, so the "g" in "0g" is at 1.
  EXPECT_EQ(encrypt_at_rest(a.state, "0g").error(),
            "invalid plaintext hex: Invalid character 'g' at position 1");
}

TEST(Peers, AEncryptsBDecrypts) {
  Peer a(1), b(2);
  // The length check below counts bytes: 100 for the run of x, 9 for the word with its blanks and
  // 4 for the emoji give 113, hence (113 + 28) * 2 = 282 digits.
  const std::string text = std::string(100, 'x') + " grüße \xf0\x9f\x98\x80";
  Result<std::string> sealed = encrypt_for_peer(a.state, b.x_pub(), b.id(), text);
  ASSERT_TRUE(sealed.ok()) << sealed.error();
  EXPECT_TRUE(is_lower_hex(*sealed));
  EXPECT_EQ(sealed->size(), (text.size() + 28) * 2);
  // The receiver names the sender, by key and by id, just as the sender named the receiver.
  Result<std::string> opened = decrypt_from_peer(b.state, a.x_pub(), a.id(), *sealed);
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ(*opened, text);
  // Upper-case hex arguments are fine; an upper-case peer id is another id.
  EXPECT_EQ(*decrypt_from_peer(b.state, upper(a.x_pub()), a.id(), upper(*sealed)), text);
  // The id takes part as text, so changing its letter case makes the decryption fail although it
  // spells the same bytes.
  EXPECT_EQ(decrypt_from_peer(b.state, a.x_pub(), upper(a.id()), *sealed).error(),
            "decrypt failed: aead::Error");
  EXPECT_EQ(decrypt_from_peer(b.state, a.x_pub(), b.id(), *sealed).error(),
            "decrypt failed: aead::Error");
}

TEST(Peers, ArgumentErrors) {
  Peer a(1), b(2);
  // 62 and 66 digits are valid hex for 31 and 33 bytes, one on either side of the required 32.
  const std::string k31(62, 'a'), k33(66, 'a');
  EXPECT_EQ(encrypt_for_peer(a.state, k31, b.id(), "m").error(),
            "remote public key must be 32 bytes");
  EXPECT_EQ(encrypt_for_peer(a.state, k33, b.id(), "m").error(),
            "remote public key must be 32 bytes");
  EXPECT_EQ(encrypt_for_peer(a.state, "abc", b.id(), "m").error(),
            "invalid remote public key hex: Odd number of digits");
  // Both arguments are wrong here, and the remote key is reported, so its length is judged before
  // the ciphertext is decoded.
  EXPECT_EQ(decrypt_from_peer(a.state, k31, b.id(), "zz").error(),
            "remote public key must be 32 bytes");
  EXPECT_EQ(decrypt_from_peer(a.state, b.x_pub(), b.id(), "zz").error(),
            "invalid ciphertext hex: Invalid character 'z' at position 0");
  EXPECT_EQ(decrypt_from_peer(a.state, b.x_pub(), b.id(), "0011").error(),
            "ciphertext too short (missing nonce)");
  // A low-order remote key.
  EXPECT_EQ(encrypt_for_peer(a.state, std::string(64, '0'), b.id(), "m").error(),
            "remote public key is a low-order point");
  // 60 digits are 30 bytes, enough for nonce and tag, so the length check passes and the all-zero
  // key is what gets refused.
  EXPECT_EQ(decrypt_from_peer(a.state, std::string(64, '0'), b.id(), std::string(60, '0')).error(),
            "remote public key is a low-order point");
}

// The pairwise key is derived once per peer and kept with the key set: what
// it seals and opens must stay what the plain construction seals and opens,
// for each peer apart, and a new identity in the slot must never seal under
// the key of the one it replaced.
TEST(Peers, KeptKeysStayWithTheirIdentityAndPeer) {
  Peer a(1), b(2), c(3);
  // The text, or the error after "error: ".
  auto open = [&](const Peer& from, const std::string& sealed, std::string id = "") {
    // Opens as b in every case. An empty id stands for the sender's own; passing another one pairs
    // the right key with the wrong name.
    Result<std::string> r = decrypt_from_peer(b.state, from.x_pub(), id.empty() ? from.id() : id, sealed);
    return r.ok() ? *r : "error: " + r.error();
  };
  // The first round has to derive the pairwise key on both sides, the second finds it kept; the
  // expectations are the same for both.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "derived" : "kept");
    Result<std::string> sealed = encrypt_for_peer(a.state, b.x_pub(), b.id(), "hello");
    ASSERT_TRUE(sealed.ok()) << sealed.error();
    EXPECT_EQ(open(a, *sealed), "hello");
    // Opens the same ciphertext without the command or its kept key, taking b's own id before the
    // sender's. A kept key that differed from the derived one would fail here.
    Result<Bytes> plain = e2e_decrypt(b.keys.x25519_secret, a.keys.x25519_public, b.id(), a.id(),
                                      *hex_decode(*sealed));
    ASSERT_TRUE(plain.ok()) << plain.error();
    EXPECT_EQ(std::string(plain->begin(), plain->end()), "hello");
    // The same X25519 key under another id is another conversation.
    EXPECT_EQ(open(a, *sealed, c.id()), "error: decrypt failed: aead::Error");
  }
  // Another identity takes the slot (a rotation, a new unlock): it seals as itself.
  **a.state.lock() = c.keys;
  // Only the slot changed: a.keys still holds the first identity, which lets the two checks below
  // tell which key did the sealing.
  Result<std::string> after = encrypt_for_peer(a.state, b.x_pub(), b.id(), "later");
  ASSERT_TRUE(after.ok()) << after.error();
  EXPECT_EQ(open(c, *after), "later");
  // This would open if the pairwise key of the replaced identity had stayed in use.
  EXPECT_EQ(open(a, *after), "error: decrypt failed: aead::Error");
  // A key that cannot be agreed is refused each time, and the length still comes first.
  for (int round = 0; round < 2; ++round) {
    // The second round shows that a failed agreement leaves nothing behind that a later call would
    // take for a key.
    EXPECT_EQ(encrypt_for_peer(a.state, std::string(64, '0'), b.id(), "m").error(),
              "remote public key is a low-order point");
    EXPECT_EQ(decrypt_from_peer(a.state, std::string(64, '0'), b.id(), "0011").error(),
              "ciphertext too short (missing nonce)");
  }
}

TEST(Peers, NonUtf8Plaintext) {
  Peer a(1), b(2);
  // Seal raw bytes with the same construction the command uses.
  Result<Bytes> sealed = e2e_encrypt(a.keys.x25519_secret, b.keys.x25519_public, a.id(), b.id(),
                                     *hex_decode("61c328"));
  ASSERT_TRUE(sealed.ok());
  // 0x61 is a whole character, while 0xc3 starts a two-byte sequence that 0x28 cannot continue.
  // The bad part is therefore one byte long and starts at index 1.
  EXPECT_EQ(decrypt_from_peer(b.state, a.x_pub(), a.id(), hex_encode(*sealed)).error(),
            "decrypted data is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 1");
}

TEST(Signing, SignAndVerify) {
  Peer a(1);
  const std::string pk = a.id();
  // Messages of 0, 1, 32 and 100 bytes: signing does not insist on the length of an X25519 key,
  // though its error text speaks of one.
  for (const std::string& msg : {std::string(), std::string("ab"), a.x_pub(), std::string(200, 'f')}) {
    Result<std::string> sig = sign_key_exchange(a.state, msg);
    ASSERT_TRUE(sig.ok()) << msg;
    EXPECT_EQ(sig->size(), 128u);
    EXPECT_TRUE(is_lower_hex(*sig));
    // Hex is decoded before signing, so upper and lower case stand for the same message.
    EXPECT_EQ(*sign_key_exchange(a.state, upper(msg)), *sig);  // deterministic
    EXPECT_TRUE(*verify_key_exchange(pk, msg, *sig)) << msg;
    EXPECT_TRUE(*verify_key_exchange(upper(pk), upper(msg), upper(*sig))) << msg;
  }
  EXPECT_EQ(sign_key_exchange(a.state, "abc").error(),
            "invalid x25519 public key hex: Odd number of digits");
}

TEST(Signing, VerificationTable) {
  Peer a(1);
  const std::string pk = a.id();
  const std::string msg = a.x_pub();
  const std::string sig = *sign_key_exchange(a.state, msg);
  // Replaces one digit by another valid one, so the input still decodes. Digit 70 of a signature
  // lies in byte 35, in the S half.
  auto flip = [](std::string hex, std::size_t i) {
    hex[i] = hex[i] == '0' ? '1' : '0';
    return hex;
  };
  // S + L: add the group order to the little-endian S.
  Bytes raw = *hex_decode(sig);
  // S and S + L satisfy the same curve equation, so a verifier has to refuse an S that is not
  // below L, or one signature would have a second valid form.
  static const std::uint8_t kL[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58,
                                      0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                                      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10};
  // Adds byte by byte from the lowest, in the second half of the signature where S is kept. For
  // example 0xff + 0xed is 0x1ec, which stores 0xec and carries 1. The sum stays under 32 bytes,
  // so no carry is left at the end.
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    unsigned s = raw[32 + i] + kL[i] + carry;
    raw[32 + i] = static_cast<std::uint8_t>(s);
    carry = s >> 8;
  }
  const std::string s_plus_l = hex_encode(raw);
  // This encodes the neutral point. With it as key, and with R neutral and S zero, both sides of
  // the equation are neutral for any message, so the row expects true.
  const std::string identity = "01" + std::string(62, '0');
  const std::string forgery = "01" + std::string(126, '0');  // R = identity, S = 0

  // verified counts only when ok is true, and error only when it is false.
  struct Case {
    const char* name;
    std::string key, message, signature;
    bool ok;
    bool verified;
    const char* error;
  };
  // Rows with several bad arguments fix the order: the key's hex, length and decompression come
  // before the message, and the message before the signature.
  const Case cases[] = {
      {"valid", pk, msg, sig, true, true, ""},
      {"flipped message bit", pk, flip(msg, 5), sig, true, false, ""},
      {"flipped signature bit", pk, msg, flip(sig, 70), true, false, ""},
      {"S plus L", pk, msg, s_plus_l, true, false, ""},
      {"other key", Peer(2).id(), msg, sig, true, false, ""},
      {"small-order forgery", identity, msg, forgery, true, true, ""},
      {"undecompressable key", "02" + std::string(62, '0'), "zz", "zz", false, false,
       "invalid ed25519 public key: signature error: Cannot decompress Edwards point"},
      {"key hex", "0", msg, sig, false, false, "invalid ed25519 public key hex: Odd number of digits"},
      {"key length", pk.substr(2), "zz", "zz", false, false, "ed25519 public key must be 32 bytes"},
      {"message hex", pk, "zz", "zz", false, false,
       "invalid x25519 public key hex: Invalid character 'z' at position 0"},
      {"signature hex", pk, msg, "0", false, false, "invalid signature hex: Odd number of digits"},
      {"63-byte signature", pk, msg, sig.substr(2), false, false, "signature must be 64 bytes"},
      {"65-byte signature", pk, msg, sig + "00", false, false, "signature must be 64 bytes"},
  };
  for (const Case& c : cases) {
    Result<bool> r = verify_key_exchange(c.key, c.message, c.signature);
    // Ends the test on a mismatch, because the lines after it read either the value or the error
    // according to c.ok.
    ASSERT_EQ(r.ok(), c.ok) << c.name;
    if (c.ok)
      EXPECT_EQ(*r, c.verified) << c.name;
    else
      EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

TEST(GroupMessages, RoundTripAndErrors) {
  const std::string key = generate_group_key();
  Result<std::string> sealed = encrypt_group_message(key, "hello group");
  ASSERT_TRUE(sealed.ok());
  // The group key is accepted in either letter case.
  EXPECT_EQ(*decrypt_group_message(upper(key), *sealed), "hello group");
  EXPECT_NE(*encrypt_group_message(key, "hello group"), *sealed);

  EXPECT_EQ(encrypt_group_message(std::string(32, 'a'), "m").error(), "key must be 32 bytes");
  EXPECT_EQ(encrypt_group_message("xy", "m").error(),
            "invalid key hex: Invalid character 'x' at position 0");
  // The key is judged before the ciphertext.
  EXPECT_EQ(decrypt_group_message(std::string(32, 'a'), "zz").error(), "key must be 32 bytes");
  EXPECT_EQ(decrypt_group_message(key, "zz").error(),
            "invalid ciphertext hex: Invalid character 'z' at position 0");
  EXPECT_EQ(decrypt_group_message(key, std::string(22, '0')).error(),
            "ciphertext too short (missing nonce)");
  // A different key of the right form gets past the argument checks and fails only at decryption.
  EXPECT_EQ(decrypt_group_message(generate_group_key(), *sealed).error(),
            "decrypt failed: aead::Error");

  Key32 raw;
  // The temporary Result lives until the end of the full expression, so the iterator stays valid
  // during the copy. A generated key has 64 digits, which gives the 32 bytes read here.
  std::copy_n(hex_decode(key)->begin(), 32, raw.begin());
  Result<Bytes> bad = encrypt_with_key(raw, *hex_decode("ff"));
  // Sealed under the right key, so decryption succeeds and only the text check can fail; 0xff
  // cannot begin a UTF-8 sequence.
  EXPECT_EQ(decrypt_group_message(key, hex_encode(*bad)).error(),
            "decrypted data is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0");
  // 0x41 is complete, but 0xe2 0x82 are the first two bytes of a three-byte sequence. Data that
  // ends too early is reported as incomplete, not as invalid.
  Result<Bytes> cut = encrypt_with_key(raw, *hex_decode("41e282"));
  EXPECT_EQ(decrypt_group_message(key, hex_encode(*cut)).error(),
            "decrypted data is not valid UTF-8: incomplete utf-8 byte sequence from index 1");
}

// Compares two generated keys with each other, as a random value has no expected text.
TEST(GroupKeys, FreshLowerHex) {
  const std::string a = generate_group_key(), b = generate_group_key();
  EXPECT_EQ(a.size(), 64u);
  EXPECT_TRUE(is_lower_hex(a));
  EXPECT_NE(a, b);
}

TEST(X25519PublicKey, IsTheSetsKey) {
  Peer a(1);
  EXPECT_EQ(*get_x25519_public_key(a.state), a.x_pub());
}

}  // namespace
}  // namespace corvalin
