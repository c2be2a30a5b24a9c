/*
 * Computes SHA-256 and SHA-512 through one template over OpenSSL's one-shot digest.
 */
#include "crypto/hash.h"

#include <openssl/evp.h>

#include "crypto/fault.h"

namespace corvalin {
namespace {

template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* md, ByteView data) {
  std::array<std::uint8_t, N> out{};
  unsigned int len = 0;
  // N must be the output size of md; a mismatch ends the process just as a failed digest does.
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1 ||
      len != N)
    crypto_fault("digest failed");
  return out;
}

}  // namespace

Key32 sha256(ByteView data) { return digest<32>(EVP_sha256(), data); }

std::array<std::uint8_t, 64> sha512(ByteView data) {
  return digest<64>(EVP_sha512(), data);
}

}  // namespace corvalin
