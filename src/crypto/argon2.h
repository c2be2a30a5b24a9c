// Argon2id (RFC 9106, version 0x13) through libargon2, which takes salts of
// any length from 8 bytes (the identity salt is 9 + n bytes). The system's
// one parameter set stretches every password; any thread; each run fills
// 19 MiB and blocks the caller for it.
#pragma once

#include <cstdint>
#include <string>

#include "core/result.h"
#include "crypto/bytes.h"

namespace corvalin {

inline constexpr std::uint32_t kArgon2MemoryKiB = 19456;
inline constexpr std::uint32_t kArgon2Passes = 2;
inline constexpr std::uint32_t kArgon2Lanes = 1;

// The system's parameter set, 32-byte output, no secret, no associated data.
// The error is the implementation's description of the refused input
// ("password is too long", "salt is too long", ...).
Result<Key32> argon2id_derive(ByteView password, ByteView salt);

// Any parameters; for the published vectors.
struct Argon2Input {
  std::uint32_t passes;
  std::uint32_t memory_kib;
  std::uint32_t lanes;
  ByteView password;
  ByteView salt;
  ByteView secret;
  ByteView associated_data;
  std::size_t output_length;
};
Result<Bytes> argon2id_raw(const Argon2Input& in);

// The description of a libargon2 error code, in lower case.
std::string argon2_error_text(int code);

}  // namespace corvalin
