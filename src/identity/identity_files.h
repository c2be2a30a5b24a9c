// The five identity files in the data directory and every operation on them.
// Each call resolves data_dir() afresh and locks nothing; callers are the
// identity commands, some under the IdentityState lock. Writers replace files
// atomically (0600 files in a 0700 folder).
#pragma once

#include <filesystem>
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
// The user name and its verifier as one record, "{verifier}\n{name}": written
// (by one rename) before the two files above so that the pair changes in one
// step, and removed once both files hold it. While it exists it governs.
inline constexpr const char* kPendingNameFile = "identity.pending";

// The stored name trimmed of Unicode white space; none when the file is
// missing, unreadable, not UTF-8, or blank.
std::optional<std::string> read_username();
// Each writer creates the data directory first; errors are the OS's text.
Result<void> write_username(std::string_view name);
Result<void> write_verifier(const IdentityKeys& keys);
// Writes the name and the set's verifier as one step: the pair record, then
// username.txt and identity.verifier, then the record goes. Fails (leaving
// the earlier pair) only when the record cannot be written; once it is in
// place the new pair governs, and a later failure only leaves the record
// for recover_identity_files.
Result<void> write_named_identity(std::string_view name, const IdentityKeys& keys);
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
// display_name.txt in that order (after a pending pair record), trying
// every one. A missing file is fine;
// the first other failure is reported ("failed to remove {file}: {e}") after
// all five were tried.
Result<void> remove_identity_files();

// At start-up, before any command: removes the temporaries of identity-file
// writes that a kill interrupted, and completes a pair record left in place
// (both files written from it, then it goes). Reports the first failure;
// what failed stays as it was and the record keeps governing.
Result<void> recover_identity_files(const std::filesystem::path& dir);

}  // namespace corvalin
