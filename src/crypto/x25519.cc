/*
 * Derives X25519 public keys and shared secrets from raw 32-byte keys. Both functions load the
 * secret through private_key, and the smart pointers free the OpenSSL objects on every return.
 * Failures of setup go to crypto_fault, while a refused peer key comes back as an ordinary error.
 */
#include "crypto/x25519.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

#include "crypto/fault.h"
#include "crypto/wipe.h"

namespace corvalin {
namespace {

// One deleter serves both handle types; the overload is picked by pointer type.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyFree>;

Pkey private_key(const Key32& secret) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(),
                                        secret.size()));
  if (!key) crypto_fault("X25519 key allocation failed");
  return key;
}

}  // namespace

Key32 x25519_public(const Key32& secret) {
  Pkey key = private_key(secret);
  Key32 out{};
  std::size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), out.data(), &len) != 1 || len != 32)
    crypto_fault("X25519 public key failed");
  return out;
}

Result<Key32> x25519(const Key32& secret, const Key32& peer_public) {
  Pkey own = private_key(secret);
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr,
                                        peer_public.data(), peer_public.size()));
  if (!peer) crypto_fault("X25519 key allocation failed");
  PkeyCtx ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1)
    crypto_fault("X25519 context failed");
  Key32 shared{};
  std::size_t len = shared.size();
  // OpenSSL itself refuses the all-zero result; the explicit test below keeps
  // the refusal independent of that.
  if (EVP_PKEY_derive(ctx.get(), shared.data(), &len) != 1) {
    // The failed derive leaves entries in this thread's OpenSSL error queue, where a later call
    // could mistake them for its own.
    ERR_clear_error();
    wipe(shared);
    return Err(kLowOrderPointText);
  }
  static const Key32 kZero{};
  // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing tells nothing about the
  // secret.
  if (len != 32 || CRYPTO_memcmp(shared.data(), kZero.data(), 32) == 0) {
    wipe(shared);
    return Err(kLowOrderPointText);
  }
  return shared;
}

}  // namespace corvalin
