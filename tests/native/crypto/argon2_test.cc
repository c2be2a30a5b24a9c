#include "crypto/argon2.h"

#include <argon2.h>
#include <gtest/gtest.h>

#include "test_util.h"

namespace corvalin {
namespace {

using test::unhex;

// RFC 9106 section 5.3 (Argon2id, version 0x13, with secret and data).
TEST(Argon2, Rfc9106Vector) {
  const Bytes password(32, 0x01), salt(16, 0x02), secret(8, 0x03), ad(12, 0x04);
  Result<Bytes> tag = argon2id_raw({3, 32, 4, password, salt, secret, ad, 32});
  ASSERT_TRUE(tag.ok()) << tag.error();
  EXPECT_EQ(hex_encode(*tag),
            "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
}

// The reference implementation's test vector for Argon2id v0x13,
// t = 2, m = 2^16 KiB, p = 1, "password" / "somesalt".
TEST(Argon2, ReferenceVector) {
  Result<Bytes> tag = argon2id_raw(
      {2, 1u << 16, 1, as_bytes("password"), as_bytes("somesalt"), {}, {}, 32});
  ASSERT_TRUE(tag.ok()) << tag.error();
  EXPECT_EQ(hex_encode(*tag),
            "09316115d5cf24ed5a15a31a3ba326e5cf32edc24702987c02b6566f61913cf7");
}

// The system's parameter set, checked against the `argon2` command
// (argon2 somesalt -id -t 2 -k 19456 -p 1 -l 32 -r, password "password").
TEST(Argon2, SystemParameterSet) {
  Result<Key32> key = argon2id_derive(as_bytes("password"), as_bytes("somesalt"));
  ASSERT_TRUE(key.ok());
  Result<Bytes> raw = argon2id_raw({kArgon2Passes, kArgon2MemoryKiB, kArgon2Lanes,
                                    as_bytes("password"), as_bytes("somesalt"), {}, {}, 32});
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(hex_encode(*key), hex_encode(*raw));
  // The empty password and a 9-byte salt are accepted.
  EXPECT_TRUE(argon2id_derive({}, as_bytes("qestrilm:")).ok());
}

TEST(Argon2, RefusalsAreDescribed) {
  Result<Key32> short_salt = argon2id_derive(as_bytes("pw"), as_bytes("7 bytes"));
  ASSERT_FALSE(short_salt.ok());
  EXPECT_EQ(short_salt.error(), "salt is too short");
  EXPECT_EQ(argon2_error_text(ARGON2_PWD_TOO_LONG), "password is too long");
  EXPECT_EQ(argon2_error_text(ARGON2_SALT_TOO_LONG), "salt is too long");
}

}  // namespace
}  // namespace corvalin
