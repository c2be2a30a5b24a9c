// The identity lifecycle: the storage forms and their transitions, rotation,
// reset, the white-space refusal and the poisoned lock.
#include "identity/lifecycle.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "crypto/ed25519.h"
#include "crypto/hex.h"
#include "identity/crypto_commands.h"
#include "identity/identity_files.h"
#include "temp_data_dir.h"

namespace corvalin {
namespace {

using test::TempDataDir;

constexpr const char* kPoisoned = "poisoned lock: another task failed inside";

// An error is folded into the returned text, so a comparison with an expected key fails with the
// reason shown instead of dereferencing a failed result.
std::string public_key(IdentityState& state) {
  Result<IdentityInfo> info = get_identity_info(state);
  return info.ok() ? info->public_key : "error: " + info.error();
}

// The expected key is derived afresh from name and password, independently of the slot and the
// files. Each call runs the whole password derivation again.
std::string pk_of(std::string_view name, std::string_view password) {
  return hex_encode(derive_identity_from_password(name, password)->verifying_key);
}

// Precondition: the lock is not poisoned, since the result is dereferenced unchecked. The
// poisoned-lock test calls is_unlocked directly for that reason.
bool unlocked(IdentityState& state) { return *is_unlocked(state); }

// Arranges the legacy form with the given seed.
void put_legacy(const TempDataDir& dir, const Key32& seed) {
  // The legacy file is the bare 32-byte seed, with no password protecting it.
  dir.put(kLegacyKeyFile, std::string(seed.begin(), seed.end()));
}

TEST(StorageForms, None) {
  TempDataDir dir;
  IdentityState state;
  EXPECT_FALSE(has_identity());
  EXPECT_FALSE(has_stored_username());
  EXPECT_FALSE(needs_migration());
  EXPECT_FALSE(unlocked(state));
  EXPECT_EQ(unlock_identity(state, "pw", std::nullopt).error(), "No identity found");
  // Giving a name does not create an identity: with nothing on disk, the answer is the same as
  // without one.
  EXPECT_EQ(unlock_identity(state, "pw", "ola").error(), "No identity found");
  EXPECT_EQ(get_identity_info(state).error(), "No identity loaded");
}

TEST(StorageForms, SetupThenUnlockNamed) {
  TempDataDir dir;
  IdentityState state;
  ASSERT_TRUE(setup_identity(state, "ola", "pw", "Ola N.").ok());
  EXPECT_TRUE(unlocked(state));
  EXPECT_EQ(public_key(state), pk_of("ola", "pw"));
  EXPECT_EQ(dir.get(kUsernameFile), "ola");
  EXPECT_EQ(dir.get(kDisplayNameFile), "Ola N.");
  EXPECT_TRUE(has_identity());
  EXPECT_TRUE(has_stored_username());
  EXPECT_FALSE(needs_migration());

  IdentityState fresh;
  EXPECT_EQ(unlock_identity(fresh, "other", std::nullopt).error(), "Wrong password");
  // A given name goes into the derivation in place of the stored one. "Ola" derives other keys
  // than "ola", so the verifier check fails and the answer is about the password, though only the
  // name is wrong.
  EXPECT_EQ(unlock_identity(fresh, "pw", "Ola").error(), "Wrong password");
  EXPECT_FALSE(unlocked(fresh));
  ASSERT_TRUE(unlock_identity(fresh, "pw", std::nullopt).ok());
  EXPECT_EQ(public_key(fresh), pk_of("ola", "pw"));
  // Unlocking a slot that is already filled succeeds again.
  ASSERT_TRUE(unlock_identity(fresh, "pw", "ola").ok());

  Result<IdentityInfo> info = get_identity_info(fresh);
  ASSERT_TRUE(info.ok());
  // The fingerprint is the last 6 characters of the 64-character hex key, as 64 - 58 = 6.
  EXPECT_EQ(info->fingerprint, info->public_key.substr(58));
  EXPECT_EQ(info->display_name, "Ola N.");
  // The exact text is compared, so the order of the fields matters too. It is not the alphabetical
  // order that a plain nlohmann::json object would give.
  EXPECT_EQ(to_json(*info).dump(),
            "{\"public_key\":\"" + info->public_key + "\",\"fingerprint\":\"" +
                info->fingerprint + "\",\"display_name\":\"Ola N.\"}");
}

TEST(StorageForms, SetupOverwritesAndLeavesOlderKeyFiles) {
  TempDataDir dir;
  IdentityState state;
  // Set-up must neither read nor remove older key files. Both are still there after two set-ups,
  // and the second set-up replaces the stored name of the first.
  put_legacy(dir, Key32{1});
  dir.put(kEncryptedKeyFile, "sealed");
  ASSERT_TRUE(setup_identity(state, "ola", "pw", "").ok());
  ASSERT_TRUE(setup_identity(state, "kim", "pw2", "Kim").ok());
  EXPECT_EQ(public_key(state), pk_of("kim", "pw2"));
  EXPECT_EQ(dir.get(kUsernameFile), "kim");
  EXPECT_TRUE(dir.has(kLegacyKeyFile));
  EXPECT_TRUE(dir.has(kEncryptedKeyFile));
  EXPECT_FALSE(needs_migration());
  // The stored name governs: the sealed file is not consulted.
  IdentityState fresh;
  EXPECT_TRUE(unlock_identity(fresh, "pw2", std::nullopt).ok());
}

TEST(StorageForms, NamedFormEdgeCases) {
  TempDataDir dir;
  IdentityState state;
  // A stored name with a verifier missing: the I/O text, not "Wrong password".
  dir.put(kUsernameFile, "ola");
  EXPECT_EQ(unlock_identity(state, "pw", std::nullopt).error(),
            "No such file or directory (os error 2)");
  // An identity made from "ola " (as an older version could) reads back as
  // "ola": the exact name derives it but is not the stored name.
  ASSERT_TRUE(write_username("ola ").ok());
  ASSERT_TRUE(write_verifier(*derive_identity_from_password("ola ", "pw")).ok());
  // Without a given name, unlock derives from the stored name as read back, "ola". Those keys do
  // not match the verifier made from "ola ", hence the password error.
  EXPECT_EQ(unlock_identity(state, "pw", std::nullopt).error(), "Wrong password");
  // The given "ola " does match the verifier, so the check gets past the password and fails only
  // at the comparison with the stored "ola". The verifier is therefore tested before the name.
  EXPECT_EQ(unlock_identity(state, "pw", "ola ").error(), "Wrong username");
  EXPECT_FALSE(unlocked(state));
  // An empty username.txt is no stored name: the sealed form answers.
  dir.put(kUsernameFile, "");
  EXPECT_FALSE(has_stored_username());
  // The verifier from above is still on disk, but without a name it does not count, and there is
  // no sealed file to open.
  EXPECT_EQ(unlock_identity(state, "pw", std::nullopt).error(), "No identity found");
}

TEST(StorageForms, LegacyToSealed) {
  TempDataDir dir;
  IdentityState state;
  // This seed is written by hand rather than derived from a name and password, so the identity can
  // reach the sealed form but not the named one.
  const Key32 seed{0x42, 1, 2, 3};
  put_legacy(dir, seed);
  EXPECT_TRUE(has_identity());
  EXPECT_TRUE(needs_migration());
  // A legacy file counts as an identity, yet unlock does not read it. It has to go through
  // migrate_identity first.
  EXPECT_EQ(unlock_identity(state, "pw", std::nullopt).error(), "No identity found");

  ASSERT_TRUE(migrate_identity(state, "pw", std::nullopt).ok());
  // Migration also fills the slot, so no separate unlock is needed afterwards. The public key is
  // unchanged, because the seed is carried over and not derived anew.
  EXPECT_EQ(public_key(state), hex_encode(identity_keys_from_seed(seed).verifying_key));
  EXPECT_FALSE(dir.has(kLegacyKeyFile));
  EXPECT_EQ(dir.get(kEncryptedKeyFile)->size(), 76u);
  EXPECT_TRUE(has_identity());
  EXPECT_FALSE(needs_migration());
  EXPECT_FALSE(has_stored_username());

  // Sealed: opened with the password on each run.
  IdentityState next_run;
  // The sealed form has its own error text, unlike the "Wrong password" of the named form, because
  // a failed opening cannot tell a wrong password from a damaged file.
  EXPECT_EQ(unlock_identity(next_run, "wrong", std::nullopt).error(),
            "wrong password or corrupted key file");
  ASSERT_TRUE(unlock_identity(next_run, "pw", std::nullopt).ok());
  EXPECT_EQ(public_key(next_run), public_key(state));
  // A non-matching name leaves the sealed form as it is.
  const std::string before = *dir.get(kEncryptedKeyFile);
  // The password opens the file, so unlock succeeds. The keys that "ola" and "pw" derive differ
  // from the sealed ones, so the change to the named form is skipped without an error.
  ASSERT_TRUE(unlock_identity(next_run, "pw", "ola").ok());
  EXPECT_EQ(dir.listing(), "identity.key.enc");
  EXPECT_EQ(*dir.get(kEncryptedKeyFile), before);
  EXPECT_EQ(public_key(next_run), public_key(state));
}

TEST(StorageForms, LegacyWithNonMatchingNameStaysSealed) {
  TempDataDir dir;
  IdentityState state;
  put_legacy(dir, Key32{5});
  // The name is checked at migration in the same way: a mismatch still ends in success, with the
  // legacy file replaced by the sealed one and no name stored.
  ASSERT_TRUE(migrate_identity(state, "pw", "ola").ok());
  EXPECT_EQ(dir.listing(), "identity.key.enc");
  EXPECT_EQ(public_key(state), hex_encode(identity_keys_from_seed(Key32{5}).verifying_key));
}

TEST(StorageForms, LegacyToNamed) {
  TempDataDir dir;
  IdentityState state;
  // The seed is the one "ola" and "pw" derive, so the name matches and migration goes all the way
  // to the named form in one call.
  put_legacy(dir, derive_identity_from_password("ola", "pw")->seed);
  ASSERT_TRUE(migrate_identity(state, "pw", "ola").ok());
  // Neither key file is left, as name and password can derive the seed again. No display name
  // appears, because migration does not write one.
  EXPECT_EQ(dir.listing(), "identity.verifier username.txt");
  EXPECT_EQ(dir.get(kUsernameFile), "ola");
  EXPECT_EQ(public_key(state), pk_of("ola", "pw"));
  IdentityState next_run;
  EXPECT_TRUE(unlock_identity(next_run, "pw", std::nullopt).ok());
}

TEST(StorageForms, SealedToNamed) {
  TempDataDir dir;
  IdentityState state;
  ASSERT_TRUE(save_encrypted_key(*derive_identity_from_password("ola", "pw"), "pw").ok());
  // Unlocking with the matching name converts the identity as a side effect: name and verifier are
  // stored and the sealed file is removed.
  ASSERT_TRUE(unlock_identity(state, "pw", "ola").ok());
  EXPECT_EQ(dir.listing(), "identity.verifier username.txt");
  EXPECT_EQ(public_key(state), pk_of("ola", "pw"));
}

TEST(StorageForms, BothKeyFilesNeedNoMigration) {
  TempDataDir dir;
  put_legacy(dir, Key32{1});
  // The content is filler. needs_migration takes no password, so it cannot open the file, and its
  // presence is enough to turn the answer to false.
  dir.put(kEncryptedKeyFile, std::string(76, 'e'));
  EXPECT_FALSE(needs_migration());
  EXPECT_TRUE(has_identity());
}

TEST(StorageForms, MigrationErrors) {
  TempDataDir dir;
  IdentityState state;
  EXPECT_EQ(migrate_identity(state, "pw", std::nullopt).error(),
            "failed to read old key: No such file or directory (os error 2)");
  // 31 bytes is one short of a seed. The length is refused before anything is sealed or loaded, so
  // the slot stays empty.
  dir.put(kLegacyKeyFile, std::string(31, 'x'));
  EXPECT_EQ(migrate_identity(state, "pw", "ola").error(), "old key file has invalid length");
  EXPECT_FALSE(unlocked(state));
}

TEST(UnlockIdentity, ReplacesTheHeldSet) {
  TempDataDir dir;
  IdentityState state;
  // Both key sets come from set-up here, on one slot. The password is the same, so the names alone
  // make the two public keys differ.
  ASSERT_TRUE(setup_identity(state, "kim", "pw", "").ok());
  const std::string kim = public_key(state);
  ASSERT_TRUE(setup_identity(state, "ola", "pw", "").ok());
  EXPECT_NE(public_key(state), kim);
  EXPECT_EQ(public_key(state), pk_of("ola", "pw"));
}

TEST(WhiteSpace, SetupAndRotateRefuseOuterWhiteSpace) {
  TempDataDir dir;
  IdentityState state;
  // The last two names carry UTF-8 white space, U+3000 at the end and U+00A0 at the start, so a
  // check for ASCII blanks alone would let them through.
  for (const char* name : {" ola", "ola ", "ola\n", "\tola", "ola\xe3\x80\x80", "\xc2\xa0ola"}) {
    EXPECT_EQ(setup_identity(state, name, "pw", "").error(),
              "Username must not start or end with white space")
        << name;
  }
  // The refusal comes before the first write, so not even a partial identity is left.
  EXPECT_EQ(dir.listing(), "");
  ASSERT_TRUE(setup_identity(state, "o la", "pw", "").ok());  // inner blanks are fine
  // The slot is unlocked and the old password is right, so only the new name can cause this
  // refusal.
  EXPECT_EQ(rotate_identity(state, "pw", "new ", "pw2").error(),
            "Username must not start or end with white space");
  EXPECT_EQ(dir.get(kUsernameFile), "o la");
}

TEST(RotateIdentity, NamedForm) {
  TempDataDir dir;
  IdentityState state;
  // The display name has outer blanks on purpose. The white-space rule covers the user name only,
  // and rotation must carry this text over unchanged.
  ASSERT_TRUE(setup_identity(state, "ola", "pw", " Ola ").ok());
  const std::string before_name = *dir.get(kUsernameFile);
  const std::string before_verifier = *dir.get(kVerifierFile);

  // The old password is checked before anything is written, although the slot is already unlocked.
  // Both files must keep their content.
  EXPECT_EQ(rotate_identity(state, "wrong", "kim", "pw2").error(), "Wrong password");
  EXPECT_EQ(*dir.get(kUsernameFile), before_name);
  EXPECT_EQ(*dir.get(kVerifierFile), before_verifier);

  Result<RotationResult> r = rotate_identity(state, "pw", "kim", "pw2");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->old_public_key, pk_of("ola", "pw"));
  EXPECT_EQ(r->new_public_key, pk_of("kim", "pw2"));
  // An Ed25519 signature has 64 bytes, which makes 128 hex characters.
  EXPECT_EQ(r->signature.size(), 128u);
  // The old key signs the new key's 32 raw bytes, not its hex.
  EXPECT_TRUE(*verify_key_exchange(r->old_public_key, r->new_public_key, r->signature));
  EXPECT_FALSE(*verify_key_exchange(r->new_public_key, r->new_public_key, r->signature));
  Signature sig;
  std::copy_n(hex_decode(r->signature)->begin(), 64, sig.begin());
  Key32 old_key, new_key;
  std::copy_n(hex_decode(r->old_public_key)->begin(), 32, old_key.begin());
  std::copy_n(hex_decode(r->new_public_key)->begin(), 32, new_key.begin());
  EXPECT_TRUE(ed25519_verify(old_key, new_key, sig));
  // The hex form is a message of 64 text characters instead of 32 bytes, so the same signature
  // must not verify over it.
  EXPECT_FALSE(ed25519_verify(old_key, as_bytes(r->new_public_key), sig));

  Result<IdentityInfo> info = get_identity_info(state);
  EXPECT_EQ(info->public_key, r->new_public_key);
  EXPECT_EQ(info->display_name, " Ola ");
  EXPECT_EQ(dir.get(kUsernameFile), "kim");
  EXPECT_EQ(to_json(*r).dump(), "{\"old_public_key\":\"" + r->old_public_key +
                                    "\",\"new_public_key\":\"" + r->new_public_key +
                                    "\",\"signature\":\"" + r->signature + "\"}");
  IdentityState next_run;
  EXPECT_TRUE(unlock_identity(next_run, "pw2", std::nullopt).ok());
  // After the rotation the old name and password match nothing on disk, even when the name is
  // given explicitly.
  EXPECT_EQ(unlock_identity(next_run, "pw", "ola").error(), "Wrong password");
}

TEST(RotateIdentity, SealedFormAndRefusals) {
  TempDataDir dir;
  IdentityState state;
  // An empty slot is reported before the lack of files. Compare the last step of this test, where
  // the slot is filled but the files are gone.
  EXPECT_EQ(rotate_identity(state, "pw", "kim", "pw2").error(), "Not unlocked");
  put_legacy(dir, Key32{8});
  ASSERT_TRUE(migrate_identity(state, "pw", std::nullopt).ok());
  EXPECT_EQ(rotate_identity(state, "wrong", "kim", "pw2").error(),
            "wrong password or corrupted key file");
  Result<RotationResult> r = rotate_identity(state, "pw", "kim", "pw2");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->old_public_key, hex_encode(identity_keys_from_seed(Key32{8}).verifying_key));
  // Rotation moves a sealed identity to the named form. The sealed file is gone under its own
  // name, and identity.retired stands beside the new pair.
  EXPECT_EQ(dir.listing(), "identity.retired identity.verifier username.txt");
  EXPECT_TRUE(*verify_key_exchange(r->old_public_key, r->new_public_key, r->signature));

  // An unlocked set with no identity files left on disk.
  ASSERT_TRUE(remove_identity_files().ok());
  EXPECT_EQ(rotate_identity(state, "pw2", "lee", "pw3").error(), "No identity to rotate");
  // The refused rotation leaves the slot alone: it still holds the keys from the earlier rotation.
  EXPECT_EQ(public_key(state), r->new_public_key);
}

TEST(RotateIdentity, AFailedDataCommitPutsTheOldIdentityFilesBack) {
  RotationHooks failing;
  // The hook makes the commit step fail, and its error text must reach the caller unchanged.
  failing.commit = [] { return Result<void>(Err("re-seal under the new identity failed: disk full")); };

  {  // named form: the old name and verifier come back
    TempDataDir dir;
    IdentityState state;
    ASSERT_TRUE(setup_identity(state, "ola", "pw", "").ok());
    const std::string verifier = *dir.get(kVerifierFile);
    EXPECT_EQ(rotate_identity(state, "pw", "kim", "pw2", failing).error(),
              "re-seal under the new identity failed: disk full");
    EXPECT_EQ(dir.get(kUsernameFile), "ola");
    EXPECT_EQ(dir.get(kVerifierFile), verifier);
    // The slot has to agree with the restored files. If it held the new keys, the running program
    // would use an identity that the next start could not unlock.
    EXPECT_EQ(public_key(state), pk_of("ola", "pw"));
    IdentityState next_run;
    EXPECT_TRUE(unlock_identity(next_run, "pw", std::nullopt).ok());
  }
  {  // sealed form: the key file stays and no name is left behind
    TempDataDir dir;
    IdentityState state;
    put_legacy(dir, Key32{8});
    ASSERT_TRUE(migrate_identity(state, "pw", std::nullopt).ok());
    EXPECT_FALSE(rotate_identity(state, "pw", "kim", "pw2", failing).ok());
    // There was no stored name before, so undoing the rotation means having none afterwards. A
    // name left behind would govern over the sealed file and shut out the old password.
    EXPECT_FALSE(has_stored_username());
    EXPECT_TRUE(dir.get(kEncryptedKeyFile).has_value());
    IdentityState next_run;
    EXPECT_TRUE(unlock_identity(next_run, "pw", std::nullopt).ok());
    EXPECT_EQ(public_key(next_run), hex_encode(identity_keys_from_seed(Key32{8}).verifying_key));
  }
}

TEST(RotateIdentity, NotUnlockedEvenWithFiles) {
  TempDataDir dir;
  // Each IdentityState has its own slot. Set-up fills only the first, so the second is still
  // locked although both use the same files.
  IdentityState setup_state, state;
  ASSERT_TRUE(setup_identity(setup_state, "ola", "pw", "").ok());
  EXPECT_EQ(rotate_identity(state, "pw", "kim", "pw2").error(), "Not unlocked");
}

TEST(ResetIdentity, RemovesFilesAndEmptiesTheSlot) {
  TempDataDir dir;
  IdentityState state;
  EXPECT_TRUE(reset_identity(state).ok());  // nothing there
  ASSERT_TRUE(setup_identity(state, "ola", "pw", "Ola").ok());
  put_legacy(dir, Key32{1});
  dir.put(kEncryptedKeyFile, "x");
  // The database is not an identity file and must survive the reset, while the name, verifier,
  // display name and both key files go.
  dir.put("corvalin.db", "db");
  ASSERT_TRUE(reset_identity(state).ok());
  EXPECT_FALSE(unlocked(state));
  EXPECT_FALSE(has_identity());
  EXPECT_EQ(dir.listing(), "corvalin.db");
  EXPECT_EQ(get_identity_info(state).error(), "No identity loaded");
}

TEST(ResetIdentity, ReportsARemovalFailure) {
  TempDataDir dir;
  IdentityState state;
  ASSERT_TRUE(setup_identity(state, "ola", "pw", "Ola").ok());
  // Something that is not a file where the verifier belongs.
  std::filesystem::remove(dir.file(kVerifierFile));
  // A directory in place of the verifier makes its removal fail with EISDIR, which is error 21 on
  // Linux.
  std::filesystem::create_directory(dir.file(kVerifierFile));
  Result<void> r = reset_identity(state);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "failed to remove identity.verifier: Is a directory (os error 21)");
  EXPECT_TRUE(unlocked(state));  // a failed command leaves the slot
  // The name and display name files are gone although the command failed, so a failed reset can
  // leave a partly removed identity on disk.
  EXPECT_EQ(dir.listing(), "identity.verifier");
}

TEST(UpdateDisplayName, NeedsNoIdentityAndCreatesTheFolder) {
  TempDataDir dir;
  const std::filesystem::path sub = dir.path() / "new";
  // The data directory now points to a folder that does not exist yet, so the write has to create
  // it, with access for the owner only.
  test::ScopedEnv env("CORVALIN_DATA_DIR", sub.c_str());
  ASSERT_TRUE(update_display_name("  Ola  ").ok());
  EXPECT_EQ(read_display_name(), "  Ola  ");
  EXPECT_EQ(test::mode_of(sub), 0700u);
}

TEST(SetupIdentity, WriteFailureKeepsEarlierFiles) {
  TempDataDir dir;
  IdentityState state;
  // A directory in place of the display name file makes the last of the three writes fail, after
  // the name and the verifier.
  std::filesystem::create_directory(dir.file(kDisplayNameFile));
  dir.put(std::string(kDisplayNameFile) + "/x", "");
  EXPECT_EQ(setup_identity(state, "ola", "pw", "Ola").error(), "Is a directory (os error 21)");
  // The slot is filled only once all files are written, so the failure leaves it empty even though
  // name and verifier are already stored.
  EXPECT_FALSE(unlocked(state));
  EXPECT_EQ(dir.get(kUsernameFile), "ola");  // written before the failure
  EXPECT_TRUE(dir.has(kVerifierFile));
}

// An exception unwinding out of a command that holds the lock poisons it.
void poison(IdentityState& state) {
  try {
    // The guard lives inside the try block, so it is destroyed while the exception unwinds, before
    // the handler runs. That is what marks the lock as poisoned.
    auto guard = state.lock();
    ASSERT_TRUE(guard.ok());
    throw std::runtime_error("a fault inside a command");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(state.poisoned());
}

TEST(PoisonedLock, EveryCommandThatTakesItFails) {
  TempDataDir dir;
  IdentityState state;
  ASSERT_TRUE(setup_identity(state, "ola", "pw", "Ola").ok());
  poison(state);

  EXPECT_EQ(is_unlocked(state).error(), kPoisoned);
  EXPECT_EQ(get_identity_info(state).error(), kPoisoned);
  EXPECT_EQ(unlock_identity(state, "pw", std::nullopt).error(), kPoisoned);
  EXPECT_EQ(rotate_identity(state, "pw", "kim", "pw2").error(), kPoisoned);
  EXPECT_EQ(dir.get(kUsernameFile), "ola");  // rotation touched nothing
  EXPECT_EQ(encrypt_at_rest(state, "00").error(), kPoisoned);
  EXPECT_EQ(decrypt_at_rest(state, "00").error(), kPoisoned);
  // The empty arguments are no usable keys, yet the answer is the lock's error, so the lock is
  // tested ahead of them.
  EXPECT_EQ(encrypt_for_peer(state, "", "", "").error(), kPoisoned);
  EXPECT_EQ(decrypt_from_peer(state, "", "", "").error(), kPoisoned);
  EXPECT_EQ(sign_key_exchange(state, "").error(), kPoisoned);
  EXPECT_EQ(get_x25519_public_key(state).error(), kPoisoned);

  // Set-up writes its files first, then fails at the lock.
  EXPECT_EQ(setup_identity(state, "kim", "pw2", "Kim").error(), kPoisoned);
  // The new name is on disk despite the error: a poisoned lock does not undo what set-up has
  // written.
  EXPECT_EQ(dir.get(kUsernameFile), "kim");
  // Reset removes the files first, then fails at the lock.
  EXPECT_EQ(reset_identity(state).error(), kPoisoned);
  EXPECT_FALSE(has_identity());
  // The commands without the lock still work.
  EXPECT_TRUE(update_display_name("x").ok());
  EXPECT_EQ(generate_group_key().size(), 64u);
  // None of the commands above clears the poisoning, so it lasts as long as this state object.
  EXPECT_TRUE(state.poisoned());
}

TEST(PoisonedLock, MigrationConvertsThenFails) {
  TempDataDir dir;
  IdentityState state;
  put_legacy(dir, Key32{3});
  poison(state);
  EXPECT_EQ(migrate_identity(state, "pw", std::nullopt).error(), kPoisoned);
  // The legacy file has already been replaced by the sealed one when the lock fails, and the
  // conversion is not undone.
  EXPECT_EQ(dir.listing(), "identity.key.enc");
}

}  // namespace
}  // namespace corvalin
