// SHA-256 and SHA-512 over byte strings (OpenSSL EVP); any thread.
#pragma once

#include <array>
#include <cstdint>

#include "crypto/bytes.h"

namespace corvalin {

Key32 sha256(ByteView data);
std::array<std::uint8_t, 64> sha512(ByteView data);

}  // namespace corvalin
