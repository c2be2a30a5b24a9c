/*
 * Turns minisign key and signature text into fixed-size arrays and checks them with OpenSSL's
 * Ed25519. Both parsers go through the same base64 and line splitting, then check the size and the
 * two-letter algorithm tag before copying bytes out. Verification has two independent halves: the
 * envelope check needs only the parsed key and signature, while the prehash check also needs the
 * digest that Blake2b512 builds from the file's pieces. A caller needs both to pass before the
 * file and its trusted comment are both vouched for.
 */
#include "host/minisign.h"

#include <openssl/evp.h>

#include <cstring>
#include <vector>

namespace corvalin {

namespace {

constexpr const char* kBadKeyText = "the configured update key is not a minisign public key";
constexpr const char* kUnsignedText = "the update is not signed";
constexpr const char* kBadSignatureText = "the update's signature does not verify";

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  while (!s.empty() && (s.front() == '\n' || s.front() == '\r' || s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  return s;
}

// Returns views into text, so the caller's string must outlive them. Empty lines at the end are
// dropped but inner ones stay and count, since the parsers insist on exact line counts: "a\r\nb\n"
// gives "a" and "b", while "a\n\nb" gives three lines.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == text.size()) break;
    start = end + 1;
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

bool ed25519_verify_evp(const std::array<std::uint8_t, 32>& public_key, const void* message,
                        std::size_t size, const std::array<std::uint8_t, 64>& signature) {
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(),
                                              public_key.size());
  if (key == nullptr) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 takes no separate digest, hence the null one, and OpenSSL verifies it only in this
  // one-shot form. The comparison with 1 matters because errors may come back as negative values,
  // which would otherwise count as true.
  bool ok = ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, signature.data(), signature.size(),
                             static_cast<const unsigned char*>(message), size) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

}  // namespace

Result<std::string> base64_decode(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return Err("not base64");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      // Padding may stand only in the last two places of the final group; the check below refuses
      // anything but another '=' after it.
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return Err("not base64");  // data after padding
      v[k] = base64_value(c);
      if (v[k] < 0) return Err("not base64");
    }
    // Four 6-bit values make 24 bits, and each '=' drops one byte from the end. "TWE=" gives 19,
    // 22, 4, 0, so n is 0x4D6100 and the output is "Ma".
    std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  return out;
}

Result<MinisignKey> parse_minisign_key(std::string_view text) {
  text = trim(text);
  std::string decoded;
  if (text.rfind("untrusted comment:", 0) != 0) {
    // A bare key line is valid base64 too, so decoding alone cannot tell the forms apart; the
    // comment prefix in the result does. Without it the original text is kept and decoded again
    // below.
    auto whole = base64_decode(text);
    if (!whole.ok()) return Err(kBadKeyText);
    if (whole->rfind("untrusted comment:", 0) == 0) decoded = *whole;
    else decoded = std::string(text);  // the key line alone
  } else {
    decoded = std::string(text);
  }
  auto lines = lines_of(decoded);
  std::string_view key_line;
  if (lines.size() == 2 && lines[0].rfind("untrusted comment:", 0) == 0) key_line = lines[1];
  else if (lines.size() == 1) key_line = lines[0];
  else return Err(kBadKeyText);
  auto raw = base64_decode(trim(key_line));
  // 42 bytes are the 2-byte tag, the 8-byte key id and the 32-byte key, which fixes the offsets 2
  // and 10 below.
  if (!raw.ok() || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0) return Err(kBadKeyText);
  MinisignKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.public_key.data(), raw->data() + 10, 32);
  return key;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view text) {
  text = trim(text);
  if (text.empty()) return Err(kUnsignedText);
  std::string decoded;
  if (text.rfind("untrusted comment:", 0) == 0) {
    decoded = std::string(text);
  } else {
    auto whole = base64_decode(text);
    if (!whole.ok()) return Err(kUnsignedText);
    decoded = *whole;
  }
  auto lines = lines_of(decoded);
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (lines.size() != 4 || lines[0].rfind("untrusted comment:", 0) != 0 ||
      lines[2].rfind(kTrusted, 0) != 0)
    return Err(kUnsignedText);
  auto raw = base64_decode(trim(lines[1]));
  // 74 bytes are the tag, the 8-byte key id and the 64-byte signature. "Ed" and "ED" differ only
  // in case, so the comparison must stay case-sensitive.
  if (!raw.ok() || raw->size() != 74) return Err(kUnsignedText);
  if (raw->compare(0, 2, "Ed") == 0)
    return Err("the update's signature is in the legacy format (only prehashed signatures are accepted)");
  if (raw->compare(0, 2, "ED") != 0) return Err(kUnsignedText);
  auto global = base64_decode(trim(lines[3]));
  if (!global.ok() || global->size() != 64) return Err(kUnsignedText);
  MinisignSignature sig;
  std::memcpy(sig.key_id.data(), raw->data() + 2, 8);
  std::memcpy(sig.signature.data(), raw->data() + 10, 64);
  // Not trimmed, unlike the base64 lines: spaces in the comment are part of the signed bytes, and
  // removing them would break the global signature.
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::memcpy(sig.global_signature.data(), global->data(), 64);
  return sig;
}

Result<void> verify_minisign_envelope(const MinisignKey& key, const MinisignSignature& sig) {
  if (key.key_id != sig.key_id) return Err("the update is signed with another key");
  // The signed message is the 64 raw signature bytes followed directly by the comment without its
  // "trusted comment: " label; a 20-byte comment makes 84 bytes.
  std::string message(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  message += sig.trusted_comment;
  if (!ed25519_verify_evp(key.public_key, message.data(), message.size(), sig.global_signature))
    return Err(kBadSignatureText);
  return {};
}

Result<void> verify_minisign_prehash(const MinisignKey& key, const MinisignSignature& sig,
                                     const std::array<std::uint8_t, 64>& blake2b512) {
  if (key.key_id != sig.key_id) return Err("the update is signed with another key");
  // The 64 digest bytes are themselves the Ed25519 message, so the file need not be held in
  // memory.
  if (!ed25519_verify_evp(key.public_key, blake2b512.data(), blake2b512.size(), sig.signature))
    return Err(kBadSignatureText);
  return {};
}

Blake2b512::Blake2b512() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
  EVP_DigestInit_ex(ctx_.get(), EVP_blake2b512(), nullptr);
}

void Blake2b512::update(const void* data, std::size_t size) {
  EVP_DigestUpdate(ctx_.get(), data, size);
}

// Ends the hash: OpenSSL allows no further update on the context without a new init, so call it
// once, after the last piece.
std::array<std::uint8_t, 64> Blake2b512::finish() {
  std::array<std::uint8_t, 64> out{};
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx_.get(), out.data(), &size);
  return out;
}

}  // namespace corvalin
