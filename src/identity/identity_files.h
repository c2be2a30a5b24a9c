// The five identity files in the data directory and every operation on them.
// Each call resolves data_dir() afresh and locks nothing; callers are the
// identity commands, some under the IdentityState lock. Writers replace files
// atomically (0600 files in a 0700 folder).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "identity/keys.h"

namespace corvalin {

inline constexpr const char* kUsernameFile = "username.txt";
inline constexpr const char* kVerifierFile = "identity.verifier";
inline constexpr const char* kDisplayNameFile = "display_name.txt";
inline constexpr const char* kEncryptedKeyFile = "identity.key.enc";
inline constexpr const char* kLegacyKeyFile = "identity.key";

// The stored name trimmed of Unicode white space; none when the file is
// missing, unreadable, not UTF-8, or blank.
std::optional<std::string> read_username();
// Each writer creates the data directory first; errors are the OS's text.
Result<void> write_username(std::string_view name);
Result<void> write_verifier(const IdentityKeys& keys);
// Whether identity.verifier (trimmed) is the set's verifier, byte for byte.
// An unreadable file (a missing one included) is an error, not false.
Result<bool> check_verifier(const IdentityKeys& keys);
// Untrimmed; none when missing, unreadable or not UTF-8.
std::optional<std::string> read_display_name();
Result<void> write_display_name(std::string_view name);

// identity.key.enc: "failed to read key file: {e}", then the key-blob texts.
Result<IdentityKeys> load_encrypted_key(std::string_view password);
Result<void> save_encrypted_key(const IdentityKeys& keys, std::string_view password);
// identity.key (raw seed) -> identity.key.enc, then identity.key removed.
Result<IdentityKeys> migrate_legacy_key(std::string_view password);

bool encrypted_key_exists();
bool legacy_key_exists();
// Failures ignored: the stored name governs once it exists.
void remove_encrypted_key();
// Removes username.txt, identity.verifier, identity.key.enc, identity.key,
// display_name.txt in that order, trying every one. A missing file is fine;
// the first other failure is reported ("failed to remove {file}: {e}") after
// all five were tried.
Result<void> remove_identity_files();

}  // namespace corvalin
