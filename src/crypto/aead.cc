/*
 * Encrypts and authenticates a message with ChaCha20-Poly1305 through OpenSSL's EVP interface, and
 * reverses it. Both directions take a fresh context, set key and nonce, feed the associated data,
 * then the text, and finish with the tag, which sits after the ciphertext. No state is kept
 * between calls, so keeping a nonce unique under its key is up to the caller. Cipher failures and
 * out-of-range text sizes all return the same error text.
 */
#include "crypto/aead.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "crypto/fault.h"
#include "crypto/wipe.h"

namespace corvalin {
namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// RFC 8439 bounds one message under one nonce to 2^38 - 64 bytes (the block
// counter is 32 bits); nothing in memory comes near it, but the cipher says no.
constexpr std::uint64_t kMaxMessage = (std::uint64_t{1} << 38) - 64;

CipherCtx new_ctx() {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) crypto_fault("cipher context allocation failed");
  return ctx;
}

// EVP takes int lengths: feed large inputs in slices.
bool update(EVP_CIPHER_CTX* ctx, std::uint8_t* out, const std::uint8_t* in,
            std::size_t len, bool encrypt) {
  // 2^30 fits an int; 2.5 GiB goes through as slices of 2^30, 2^30 and 2^29 bytes.
  constexpr std::size_t kSlice = std::size_t{1} << 30;
  while (len > 0) {
    int n = static_cast<int>(len < kSlice ? len : kSlice);
    int written = 0;
    int ok = encrypt ? EVP_EncryptUpdate(ctx, out, &written, in, n)
                     : EVP_DecryptUpdate(ctx, out, &written, in, n);
    // Both pointers advance by n, so a short write would leave a gap in the output.
    if (ok != 1 || written != n) return false;
    out += n;
    in += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

bool feed_aad(EVP_CIPHER_CTX* ctx, ByteView aad, bool encrypt) {
  if (aad.empty()) return true;
  if (aad.size() > INT_MAX) return false;
  int written = 0;
  int n = static_cast<int>(aad.size());
  // The null output pointer is what marks the input as associated data, so this must run before
  // any text is fed.
  return (encrypt ? EVP_EncryptUpdate(ctx, nullptr, &written, aad.data(), n)
                  : EVP_DecryptUpdate(ctx, nullptr, &written, aad.data(), n)) == 1;
}

}  // namespace

Result<Bytes> chacha20poly1305_seal(const Key32& key, const Nonce& nonce,
                                    ByteView aad, ByteView plaintext) {
  if (plaintext.size() > kMaxMessage) return Err(kAeadErrorText);
  CipherCtx ctx = new_ctx();
  Bytes out(plaintext.size() + kTagSize);
  int tail = 0;
  // OpenSSL copies the key into its context and cleanses it on free.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(),
                         nonce.data()) != 1 ||
      !feed_aad(ctx.get(), aad, true) ||
      !update(ctx.get(), out.data(), plaintext.data(), plaintext.size(), true) ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + plaintext.size(), &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kTagSize,
                          out.data() + plaintext.size()) != 1) {
    wipe(out);
    ERR_clear_error();
    return Err(kAeadErrorText);
  }
  return out;
}

Result<Bytes> chacha20poly1305_open(const Key32& key, const Nonce& nonce,
                                    ByteView aad, ByteView sealed) {
  // The size test comes first because the unsigned subtraction would wrap on shorter input.
  // Exactly kTagSize bytes is valid: len is 0, and the tag is still checked.
  if (sealed.size() < kTagSize || sealed.size() - kTagSize > kMaxMessage)
    return Err(kAeadErrorText);
  std::size_t len = sealed.size() - kTagSize;
  CipherCtx ctx = new_ctx();
  Bytes out(len);
  std::array<std::uint8_t, kTagSize> tag;
  std::copy(sealed.end() - kTagSize, sealed.end(), tag.begin());
  int tail = 0;
  // The expected tag has to be set before the final call, which does the comparison.
  if (EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(),
                         nonce.data()) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kTagSize, tag.data()) != 1 ||
      !feed_aad(ctx.get(), aad, false) ||
      !update(ctx.get(), out.data(), sealed.data(), len, false) ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &tail) != 1) {
    // Unauthenticated plaintext never leaves this function.
    wipe(out);
    // OpenSSL's error queue is per thread; a leftover entry could be mistaken for a later call's
    // failure.
    ERR_clear_error();
    return Err(kAeadErrorText);
  }
  return out;
}

}  // namespace corvalin
