/*
 * Runs Argon2id through libargon2's context call and turns its result codes into lower-case texts.
 * argon2id_raw checks the lengths, fills one context from its input and makes the call;
 * argon2id_derive hands it the fixed parameter set and turns the 32 bytes into a Key32. Both give
 * a refusal back as an error value, worded by argon2_error_text.
 */
#include "crypto/argon2.h"

#include <argon2.h>

#include <algorithm>
#include <cctype>
#include <limits>

#include "crypto/wipe.h"

namespace corvalin {
namespace {

// The largest length the context's 32-bit fields hold, 4294967295; one byte more would be cast to
// 0.
constexpr std::uint64_t kMaxLength = std::numeric_limits<std::uint32_t>::max();

}  // namespace

std::string argon2_error_text(int code) {
  switch (code) {
    case ARGON2_PWD_TOO_LONG: return "password is too long";
    case ARGON2_SALT_TOO_LONG: return "salt is too long";
    case ARGON2_SALT_TOO_SHORT: return "salt is too short";
    case ARGON2_SECRET_TOO_LONG: return "secret is too long";
    case ARGON2_AD_TOO_LONG: return "associated data is too long";
    case ARGON2_OUTPUT_TOO_SHORT: return "output is too short";
    case ARGON2_OUTPUT_TOO_LONG: return "output is too long";
    case ARGON2_MEMORY_TOO_LITTLE: return "memory cost is too small";
    case ARGON2_MEMORY_TOO_MUCH: return "memory cost is too large";
    case ARGON2_TIME_TOO_SMALL: return "time cost is too small";
    // argon2id_raw sets lanes and threads from the same number, so the two codes share a text.
    case ARGON2_LANES_TOO_FEW:
    case ARGON2_THREADS_TOO_FEW: return "not enough threads";
    case ARGON2_LANES_TOO_MANY:
    case ARGON2_THREADS_TOO_MANY: return "too many threads";
    default: break;
  }
  std::string text = argon2_error_message(code);
  // The cast matters: std::tolower is undefined for a negative char.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

Result<Bytes> argon2id_raw(const Argon2Input& in) {
  // libargon2 takes 32-bit lengths: refuse here what it could not even see.
  if (in.password.size() > kMaxLength) return Err(argon2_error_text(ARGON2_PWD_TOO_LONG));
  if (in.salt.size() > kMaxLength) return Err(argon2_error_text(ARGON2_SALT_TOO_LONG));
  if (in.secret.size() > kMaxLength) return Err(argon2_error_text(ARGON2_SECRET_TOO_LONG));
  if (in.associated_data.size() > kMaxLength) return Err(argon2_error_text(ARGON2_AD_TOO_LONG));
  if (in.output_length > kMaxLength) return Err(argon2_error_text(ARGON2_OUTPUT_TOO_LONG));

  Bytes out(in.output_length);
  // Zeroing leaves the allocator callbacks null, so libargon2 uses its own allocation.
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = static_cast<std::uint32_t>(out.size());
  // The context's pointers are not const, but libargon2 neither writes nor
  // clears them unless the ARGON2_FLAG_CLEAR_* flags are set (they are not).
  ctx.pwd = const_cast<std::uint8_t*>(in.password.data());
  ctx.pwdlen = static_cast<std::uint32_t>(in.password.size());
  ctx.salt = const_cast<std::uint8_t*>(in.salt.data());
  ctx.saltlen = static_cast<std::uint32_t>(in.salt.size());
  ctx.secret = const_cast<std::uint8_t*>(in.secret.data());
  ctx.secretlen = static_cast<std::uint32_t>(in.secret.size());
  ctx.ad = const_cast<std::uint8_t*>(in.associated_data.data());
  ctx.adlen = static_cast<std::uint32_t>(in.associated_data.size());
  ctx.t_cost = in.passes;
  ctx.m_cost = in.memory_kib;
  ctx.lanes = in.lanes;
  // One thread for each lane. The lane count changes the output, the thread count does not.
  ctx.threads = in.lanes;
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  // libargon2 rejects a null salt pointer even with a length the check would
  // refuse anyway; an empty password is legal and needs no pointer.
  static std::uint8_t empty = 0;
  if (ctx.pwd == nullptr) ctx.pwd = &empty;
  if (ctx.salt == nullptr) ctx.salt = &empty;
  // A zero length goes with a null pointer here, which libargon2 takes as no secret; the same
  // holds for the associated data.
  if (ctx.secretlen == 0) ctx.secret = nullptr;
  if (ctx.adlen == 0) ctx.ad = nullptr;

  int rc = argon2_ctx(&ctx, Argon2_id);
  if (rc != ARGON2_OK) {
    wipe(out);
    return Err(argon2_error_text(rc));
  }
  return out;
}

Result<Key32> argon2id_derive(ByteView password, ByteView salt) {
  // Filled by position in the field order of Argon2Input: passes come before memory, and swapping
  // the two would still compile but give other keys.
  Result<Bytes> raw = argon2id_raw({kArgon2Passes, kArgon2MemoryKiB, kArgon2Lanes,
                                    password, salt, {}, {}, 32});
  if (!raw) return raw.err();
  Key32 key;
  std::copy(raw->begin(), raw->end(), key.begin());
  wipe(*raw);
  // The result is built before key is wiped; after the wipe there is nothing left to return.
  Result<Key32> out(key);
  wipe(key);
  return out;
}

}  // namespace corvalin
