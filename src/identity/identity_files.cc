#include "identity/identity_files.h"

#include <algorithm>

#include "crypto/utf8.h"
#include "identity/atomic_file.h"
#include "identity/data_dir.h"

namespace corvalin {
namespace {

std::filesystem::path file_path(const char* name) { return data_dir() / name; }

// The file as UTF-8 text; std's own text for content that is not UTF-8.
Result<std::string> read_text(const char* name) {
  Result<Bytes> bytes = read_whole_file(file_path(name));
  if (!bytes) return bytes.err();
  if (utf8_error(*bytes)) return Err("stream did not contain valid UTF-8");
  return std::string(as_text(*bytes));
}

Result<void> write_in_data_dir(const char* name, ByteView content) {
  const std::filesystem::path dir = data_dir();
  Result<void> made = create_private_dir(dir);
  if (!made) return made;
  return write_file_atomic(dir / name, content);
}

}  // namespace

std::optional<std::string> read_username() {
  Result<std::string> text = read_text(kUsernameFile);
  if (!text) return std::nullopt;
  std::string_view trimmed = trim_unicode_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

Result<void> write_username(std::string_view name) {
  return write_in_data_dir(kUsernameFile, as_bytes(name));
}

Result<void> write_verifier(const IdentityKeys& keys) {
  return write_in_data_dir(kVerifierFile, as_bytes(verifier_hex(keys.verifying_key)));
}

Result<bool> check_verifier(const IdentityKeys& keys) {
  Result<std::string> text = read_text(kVerifierFile);
  if (!text) return text.err();
  return trim_unicode_white_space(*text) == verifier_hex(keys.verifying_key);
}

std::optional<std::string> read_display_name() {
  Result<std::string> text = read_text(kDisplayNameFile);
  if (!text) return std::nullopt;
  return std::move(*text);
}

Result<void> write_display_name(std::string_view name) {
  return write_in_data_dir(kDisplayNameFile, as_bytes(name));
}

Result<IdentityKeys> load_encrypted_key(std::string_view password) {
  Result<Bytes> blob = read_whole_file(file_path(kEncryptedKeyFile));
  if (!blob) return Err("failed to read key file: " + blob.error());
  Result<Key32> seed = decrypt_key_blob(*blob, password);
  if (!seed) return seed.err();
  Result<IdentityKeys> keys(identity_keys_from_seed(*seed));
  wipe(*seed);
  return keys;
}

Result<void> save_encrypted_key(const IdentityKeys& keys, std::string_view password) {
  const std::filesystem::path dir = data_dir();
  Result<void> made = create_private_dir(dir);
  if (!made) return made;
  Result<Bytes> blob = encrypt_key_blob(keys.seed, password);
  if (!blob) return blob.err();
  return write_file_atomic(dir / kEncryptedKeyFile, *blob);
}

Result<IdentityKeys> migrate_legacy_key(std::string_view password) {
  const std::filesystem::path legacy = file_path(kLegacyKeyFile);
  Result<Bytes> raw = read_whole_file(legacy);
  if (!raw) return Err("failed to read old key: " + raw.error());
  if (raw->size() != 32) {
    wipe(*raw);
    return Err("old key file has invalid length");
  }
  Key32 seed;
  std::copy(raw->begin(), raw->end(), seed.begin());
  wipe(*raw);
  IdentityKeys keys = identity_keys_from_seed(seed);
  wipe(seed);
  Result<void> saved = save_encrypted_key(keys, password);
  if (!saved) return saved.err();
  Result<void> removed = remove_file(legacy, false);
  if (!removed) return Err("failed to remove old key file: " + removed.error());
  return keys;
}

bool encrypted_key_exists() { return path_exists(file_path(kEncryptedKeyFile)); }

bool legacy_key_exists() { return path_exists(file_path(kLegacyKeyFile)); }

void remove_encrypted_key() { (void)remove_file(file_path(kEncryptedKeyFile), true); }

Result<void> remove_identity_files() {
  const std::filesystem::path dir = data_dir();
  std::optional<std::string> first_error;
  for (const char* name : {kUsernameFile, kVerifierFile, kEncryptedKeyFile,
                           kLegacyKeyFile, kDisplayNameFile}) {
    Result<void> removed = remove_file(dir / name, true);
    if (!removed && !first_error)
      first_error = std::string("failed to remove ") + name + ": " + removed.error();
  }
  if (first_error) return Err(*first_error);
  return Ok();
}

}  // namespace corvalin
