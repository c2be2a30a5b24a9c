/*
 * Keeps an identity on disk: user name, verifier, display name, and the key either sealed or raw.
 * The name and verifier have to match, so write_named_identity first commits both in one pair
 * record, and settle_pair then copies them out and deletes the record. While a well-formed record
 * is there, read_username and check_verifier answer from it and not from the two files.
 * recover_identity_files finishes an interrupted copy. Nothing is cached here; each operation goes
 * back to the disk.
 */
#include "identity/identity_files.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "crypto/utf8.h"
#include "identity/atomic_file.h"
#include "identity/data_dir.h"
#include "identity/retired_keys.h"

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

// A stored name and its verifier, as the pair record holds them.
struct NamePair {
  std::string name;
  std::string verifier;
};

constexpr std::size_t kVerifierChars = 64;

// The record's content, or none when it is not one the writer makes (it is
// written whole by a rename, so only outside damage gives that).
std::optional<NamePair> parse_pair_record(ByteView bytes) {
  if (utf8_error(bytes)) return std::nullopt;
  std::string_view text = as_text(bytes);
  // The layout is a 64-character verifier, a newline, then the name: for the name ana the record
  // has 68 bytes and the name starts at index 65. A 65-byte record passes with an empty name, and
  // later newlines belong to the name because only index 64 is tested.
  if (text.size() <= kVerifierChars || text[kVerifierChars] != '\n') return std::nullopt;
  std::string_view verifier = text.substr(0, kVerifierChars);
  for (char c : verifier)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  return NamePair{std::string(text.substr(kVerifierChars + 1)), std::string(verifier)};
}

std::optional<NamePair> read_pair_record(const std::filesystem::path& dir) {
  // A missing, unreadable or malformed record gives none alike, which sends the callers to the two
  // separate files.
  Result<Bytes> bytes = read_whole_file(dir / kPendingNameFile);
  if (!bytes) return std::nullopt;
  return parse_pair_record(*bytes);
}

// Brings username.txt and identity.verifier in line with the record, then
// removes it. The first failure stops it; the record then still governs.
Result<void> settle_pair(const std::filesystem::path& dir, const NamePair& pair) {
  // The record goes last: if the second write fails, username.txt is new and identity.verifier
  // old, but readers still take both from the record. A repeat writes the same contents, so this
  // can be run again after an interruption.
  Result<void> done = write_file_atomic(dir / kUsernameFile, as_bytes(pair.name));
  if (done) done = write_file_atomic(dir / kVerifierFile, as_bytes(pair.verifier));
  if (done) done = remove_file(dir / kPendingNameFile, true);
  return done;
}

// ".{file}.tmp-{12 hex}", the name write_file_atomic gives a temporary of
// one of the identity files.
bool is_identity_temporary(const std::string& entry) {
  for (const char* name : {kUsernameFile, kVerifierFile, kDisplayNameFile, kEncryptedKeyFile,
                           kLegacyKeyFile, kPendingNameFile, kRetiredKeysFile}) {
    const std::string prefix = std::string(".") + name + ".tmp-";
    // The length test leaves exactly 12 characters for the digit check below. For username.txt the
    // prefix has 18 characters, so the entry must have 30.
    if (entry.size() != prefix.size() + 12 || entry.compare(0, prefix.size(), prefix) != 0) continue;
    return std::all_of(entry.begin() + static_cast<std::ptrdiff_t>(prefix.size()), entry.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  }
  return false;
}

}  // namespace

std::optional<std::string> read_username() {
  std::optional<NamePair> pair = read_pair_record(data_dir());
  // A record with a blank name ends in none; username.txt is not tried in its place.
  Result<std::string> text = pair ? Result<std::string>(std::move(pair->name)) : read_text(kUsernameFile);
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

Result<void> write_named_identity(std::string_view name, const IdentityKeys& keys) {
  // Resolved once, so the record lands beside the files it governs even if the environment changes
  // meanwhile.
  const std::filesystem::path dir = data_dir();
  Result<void> made = create_private_dir(dir);
  if (!made) return made;
  NamePair pair{std::string(name), verifier_hex(keys.verifying_key)};
  const std::string record = pair.verifier + "\n" + pair.name;
  Result<void> committed = write_file_atomic(dir / kPendingNameFile, as_bytes(record));
  if (!committed) return committed;
  // From here on the new pair is the stored one; what settling leaves
  // undone, the record still says and the next start completes.
  (void)settle_pair(dir, pair);
  return Ok();
}

Result<bool> check_verifier(const IdentityKeys& keys) {
  // The record's verifier needs no trimming, since the parser admits exactly 64 hex digits; the
  // file read below may end in a newline.
  if (std::optional<NamePair> pair = read_pair_record(data_dir()))
    return pair->verifier == verifier_hex(keys.verifying_key);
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
  // The key set has its own copy of the seed and wipes it when destroyed; this local one must be
  // cleared by hand.
  wipe(*seed);
  return keys;
}

Result<void> save_encrypted_key(const IdentityKeys& keys, std::string_view password) {
  const std::filesystem::path dir = data_dir();
  Result<void> made = create_private_dir(dir);
  if (!made) return made;
  // Sealing comes before the write, so a failure here leaves an existing key file untouched.
  Result<Bytes> blob = encrypt_key_blob(keys.seed, password);
  if (!blob) return blob.err();
  return write_file_atomic(dir / kEncryptedKeyFile, *blob);
}

Result<IdentityKeys> migrate_legacy_key(std::string_view password) {
  const std::filesystem::path legacy = file_path(kLegacyKeyFile);
  Result<Bytes> raw = read_whole_file(legacy);
  if (!raw) return Err("failed to read old key: " + raw.error());
  // Must precede the copy: seed has room for 32 bytes and std::copy writes as many as raw holds,
  // so a 33-byte file would run past its end.
  if (raw->size() != 32) {
    wipe(*raw);
    return Err("old key file has invalid length");
  }
  Key32 seed;
  std::copy(raw->begin(), raw->end(), seed.begin());
  wipe(*raw);
  IdentityKeys keys = identity_keys_from_seed(seed);
  wipe(seed);
  // The sealed file is in place before the raw one goes, so a failure at either step leaves a file
  // that holds the key. If only the removal fails, the caller gets an error although
  // load_encrypted_key can already open the new file.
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
  // The pair record first: while it exists it would still name the identity.
  for (const char* name : {kPendingNameFile, kUsernameFile, kVerifierFile, kEncryptedKeyFile,
                           kLegacyKeyFile, kDisplayNameFile}) {
    Result<void> removed = remove_file(dir / name, true);
    if (!removed && !first_error)
      first_error = std::string("failed to remove ") + name + ": " + removed.error();
  }
  if (first_error) return Err(*first_error);
  return Ok();
}

Result<void> recover_identity_files(const std::filesystem::path& dir) {
  std::optional<std::string> first_error;
  std::error_code ec;
  // An empty path cannot be listed, hence the dot for the working directory. A failed listing sets
  // ec instead of throwing, and the loop ends.
  std::filesystem::directory_iterator it(dir.empty() ? std::filesystem::path(".") : dir, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    if (!is_identity_temporary(entry)) continue;
    Result<void> removed = remove_file(it->path(), true);
    if (!removed && !first_error) first_error = "failed to remove " + entry + ": " + removed.error();
  }
  if (ec && ec != std::errc::no_such_file_or_directory && !first_error)
    first_error = "failed to list the data directory: " + os_error_text(ec.value());

  const std::filesystem::path record = dir / kPendingNameFile;
  // Read directly and not through read_pair_record, because the three cases part here: a missing
  // record is fine, an unreadable one is reported, a malformed one is deleted. An earlier failure
  // does not stop this step.
  Result<Bytes> bytes = read_whole_file(record);
  if (bytes) {
    Result<void> done = Ok();
    if (std::optional<NamePair> pair = parse_pair_record(*bytes))
      done = settle_pair(dir, *pair);
    else
      done = remove_file(record, true);  // not ours to complete: the two files govern
    if (!done && !first_error)
      first_error = std::string("failed to complete ") + kPendingNameFile + ": " + done.error();
  } else if (bytes.error() != os_error_text(ENOENT) && !first_error) {
    first_error = std::string("failed to read ") + kPendingNameFile + ": " + bytes.error();
  }
  if (first_error) return Err(*first_error);
  return Ok();
}

}  // namespace corvalin
