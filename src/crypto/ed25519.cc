#include "crypto/ed25519.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>

#include "crypto/fault.h"
#include "crypto/wipe.h"

// OpenSSL's Ed25519 verification (EVP_DigestVerify) is the cofactorless
// equation over the received key bytes: it decodes A without rejecting small
// orders, non-canonical y or a zero x with the sign bit set, hashes
// R | A-as-received | M, computes [S]B - [k]A and compares its encoding with
// R byte for byte; it refuses S >= L. (Probed on OpenSSL 3.0.19: small-order
// forgeries verify, S + L and S = L do not; the tests hold these cases.)
// What this unit adds in front, so that the rule does not hang on OpenSSL's
// version: its own canonical-S test, and the decompression test, which the
// verify command also needs on its own for its error text.

namespace corvalin {
namespace {

struct Free {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Pkey = std::unique_ptr<EVP_PKEY, Free>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Free>;
using Bn = std::unique_ptr<BIGNUM, Free>;

// The group order L = 2^252 + 27742317777372353535851937790883648493,
// little-endian.
constexpr std::uint8_t kGroupOrder[32] = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
    0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// Never empty, so OpenSSL is never handed a null message pointer.
const std::uint8_t* message_ptr(ByteView m) {
  static const std::uint8_t kEmpty = 0;
  return m.empty() ? &kEmpty : m.data();
}

Pkey signing_key(const Key32& seed) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(),
                                        seed.size()));
  if (!key) crypto_fault("Ed25519 key allocation failed");
  return key;
}

Bn bn() {
  Bn b(BN_new());
  if (!b) crypto_fault("bignum allocation failed");
  return b;
}

}  // namespace

Key32 ed25519_public_from_seed(const Key32& seed) {
  Pkey key = signing_key(seed);
  Key32 out{};
  std::size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), out.data(), &len) != 1 || len != 32)
    crypto_fault("Ed25519 public key failed");
  return out;
}

Signature ed25519_sign(const Key32& seed, ByteView message) {
  Pkey key = signing_key(seed);
  MdCtx ctx(EVP_MD_CTX_new());
  Signature sig{};
  std::size_t len = sig.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, message_ptr(message),
                     message.size()) != 1 ||
      len != sig.size())
    crypto_fault("Ed25519 signing failed");
  return sig;
}

bool ed25519_scalar_is_canonical(const std::uint8_t* s) {
  for (int i = 31; i >= 0; --i) {
    if (s[i] < kGroupOrder[i]) return true;
    if (s[i] > kGroupOrder[i]) return false;
  }
  return false;  // equal to L
}

namespace {

// The curve's constants, made once: p = 2^255 - 19, d = -121665 / 121666 mod
// p, and the exponent (p - 1) / 2 of Euler's criterion. Only read after.
struct CurveConstants {
  Bn p = bn(), d = bn(), e = bn();
  CurveConstants() {
    std::unique_ptr<BN_CTX, Free> ctx(BN_CTX_new());
    if (!ctx) crypto_fault("bignum allocation failed");
    Bn tmp = bn();
    bool ok = BN_set_bit(p.get(), 255) == 1 && BN_sub_word(p.get(), 19) == 1;
    ok &= BN_set_word(tmp.get(), 121666) == 1 &&
          BN_mod_inverse(d.get(), tmp.get(), p.get(), ctx.get()) != nullptr &&
          BN_mul_word(d.get(), 121665) == 1 &&
          BN_nnmod(d.get(), d.get(), p.get(), ctx.get()) == 1 &&
          BN_sub(d.get(), p.get(), d.get()) == 1;
    ok &= BN_copy(e.get(), p.get()) != nullptr && BN_sub_word(e.get(), 1) == 1 &&
          BN_rshift1(e.get(), e.get()) == 1;
    if (!ok) crypto_fault("bignum arithmetic failed");
  }
};

const CurveConstants& curve() {
  static const CurveConstants constants;
  return constants;
}

}  // namespace

bool ed25519_point_decompresses(const Key32& encoded) {
  std::unique_ptr<BN_CTX, Free> ctx(BN_CTX_new());
  if (!ctx) crypto_fault("bignum allocation failed");
  const BIGNUM* p = curve().p.get();
  const BIGNUM* d = curve().d.get();
  Bn y = bn(), y2 = bn(), u = bn(), v = bn(), t = bn(), tmp = bn();
  bool ok = true;
  std::uint8_t ybytes[32];
  std::copy(encoded.begin(), encoded.end(), ybytes);
  ybytes[31] &= 0x7f;  // the sign of x
  ok &= BN_lebin2bn(ybytes, 32, y.get()) != nullptr &&
        BN_nnmod(y.get(), y.get(), p, ctx.get()) == 1 &&
        BN_mod_sqr(y2.get(), y.get(), p, ctx.get()) == 1 &&
        BN_copy(u.get(), y2.get()) != nullptr && BN_sub_word(u.get(), 1) == 1 &&
        BN_nnmod(u.get(), u.get(), p, ctx.get()) == 1 &&
        BN_mod_mul(v.get(), d, y2.get(), p, ctx.get()) == 1 &&
        BN_add_word(v.get(), 1) == 1 &&
        BN_nnmod(v.get(), v.get(), p, ctx.get()) == 1 &&
        BN_mod_mul(t.get(), u.get(), v.get(), p, ctx.get()) == 1;
  if (!ok) crypto_fault("bignum arithmetic failed");
  // u / v is a square exactly when u * v is (v is never zero: -1/d is not a
  // square). Euler's criterion: t^((p-1)/2) is 1 for a non-zero square.
  if (BN_is_zero(t.get())) return true;
  if (BN_mod_exp(tmp.get(), t.get(), curve().e.get(), p, ctx.get()) != 1)
    crypto_fault("bignum arithmetic failed");
  return BN_is_one(tmp.get());
}

bool ed25519_verify(const Key32& public_key, ByteView message,
                    const Signature& signature) {
  if (!ed25519_scalar_is_canonical(signature.data() + 32)) return false;
  if (!ed25519_point_decompresses(public_key)) return false;
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                       public_key.data(), public_key.size()));
  if (!key) {
    ERR_clear_error();
    return false;
  }
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx) crypto_fault("digest context allocation failed");
  const bool valid =
      EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
      EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                       message_ptr(message), message.size()) == 1;
  if (!valid) ERR_clear_error();
  return valid;
}

}  // namespace corvalin
