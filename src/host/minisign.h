// Verification of release packages signed with minisign: a public key (the
// key id and an Ed25519 key), a signature file (the key id, an Ed25519
// signature over the BLAKE2b-512 hash of the file, and a trusted comment with
// its own Ed25519 signature over the file signature and the comment). Only
// the prehashed form is accepted; the legacy form (a signature over the whole
// file) is refused. Pure functions; any thread.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"

namespace corvalin {

struct MinisignKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};
};

struct MinisignSignature {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// Reads a public key given as the key line itself, as the text of a key file
// (untrusted comment, key line), or as the base64 text of a key file.
Result<MinisignKey> parse_minisign_key(std::string_view text);

// Reads the four lines of a signature file (or their base64 text).
Result<MinisignSignature> parse_minisign_signature(std::string_view text);

// The key id, then the global signature over signature and trusted comment.
// Says nothing about the file itself.
Result<void> verify_minisign_envelope(const MinisignKey& key, const MinisignSignature& sig);

// Whether the file signature matches the BLAKE2b-512 hash of the file.
Result<void> verify_minisign_prehash(const MinisignKey& key, const MinisignSignature& sig,
                                     const std::array<std::uint8_t, 64>& blake2b512);

// BLAKE2b-512 over a stream of pieces.
class Blake2b512 {
 public:
  Blake2b512();
  void update(const void* data, std::size_t size);
  std::array<std::uint8_t, 64> finish();

 private:
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx_;
};

// Strict base64 (standard alphabet, padding required); nullopt-like error.
Result<std::string> base64_decode(std::string_view text);

}  // namespace corvalin
