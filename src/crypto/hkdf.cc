/*
 * Derives bytes with HKDF-SHA256 through OpenSSL's EVP_KDF. Both public functions run derive,
 * which builds a parameter list and makes one call; one takes a salt and a length, the other fixes
 * no salt and 32 bytes. A length out of range comes back as an error, while a failure inside
 * OpenSSL ends the process.
 */
#include "crypto/hkdf.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <memory>

#include "crypto/fault.h"
#include "crypto/wipe.h"

namespace corvalin {
namespace {

struct KdfFree {
  void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};

bool derive(ByteView salt, ByteView ikm, ByteView info, std::uint8_t* out,
            std::size_t length) {
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) crypto_fault("HKDF is not available");
  std::unique_ptr<EVP_KDF_CTX, KdfFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) crypto_fault("HKDF context allocation failed");
  // OSSL_PARAM wants non-const pointers; the KDF only reads them. An empty
  // octet string still needs a valid address.
  static std::uint8_t empty = 0;
  auto ptr = [](ByteView v) {
    return v.empty() ? &empty : const_cast<std::uint8_t*>(v.data());
  };
  char digest[] = "SHA256";
  // Room for digest, key, salt, info and the end marker; n keeps the list without a gap when the
  // salt is left out.
  OSSL_PARAM params[5];
  int n = 0;
  // Length 0 makes OpenSSL measure the string itself.
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ptr(ikm), ikm.size());
  if (!salt.empty())
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                                    ptr(salt), salt.size());
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, ptr(info), info.size());
  params[n] = OSSL_PARAM_construct_end();
  return EVP_KDF_derive(ctx.get(), out, length, params) == 1;
}

}  // namespace

Result<Bytes> hkdf_sha256(ByteView salt, ByteView ikm, ByteView info,
                          std::size_t length) {
  // The upper limit is 8160 bytes: HKDF numbers its 32-byte blocks with a single byte, starting at
  // 1. Zero is refused as well.
  if (length == 0 || length > 255 * 32) return Err("invalid HKDF output length");
  Bytes out(length);
  if (!derive(salt, ikm, info, out.data(), length)) crypto_fault("HKDF failed");
  return out;
}

Key32 hkdf_sha256_key(ByteView ikm, std::string_view info) {
  Key32 out{};
  if (!derive({}, ikm, as_bytes(info), out.data(), out.size()))
    crypto_fault("HKDF failed");
  return out;
}

}  // namespace corvalin
