// HKDF-SHA256 (RFC 5869) through OpenSSL's EVP_KDF; any thread. The back end
// always asks for 32 bytes with an empty salt (the RFC's default of 32 zero
// bytes); the general form serves the published vectors.
#pragma once

#include <string_view>

#include "core/result.h"
#include "crypto/bytes.h"

namespace corvalin {

// Fails only when length exceeds 255 * 32 bytes.
Result<Bytes> hkdf_sha256(ByteView salt, ByteView ikm, ByteView info,
                          std::size_t length);

// 32 bytes, no salt; cannot fail.
Key32 hkdf_sha256_key(ByteView ikm, std::string_view info);

}  // namespace corvalin
