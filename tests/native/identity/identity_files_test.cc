/*
 * Tests the small files that hold a user's identity: username, display name, verifier, sealed key
 * and the older unsealed key. The functions take no path but find their folder through the
 * environment, so a test sets up a TempDataDir first and may point CORVALIN_DATA_DIR elsewhere for
 * a while. Content is planted or read back directly, which checks the bytes on disk, the file
 * modes and the exact error texts.
 */
#include "identity/identity_files.h"

#include <gtest/gtest.h>

#include "identity/atomic_file.h"
#include "temp_data_dir.h"

namespace corvalin {
namespace {

using test::TempDataDir;

// The system's text for errno 2; key loading and migration put their own prefix before it.
const char* kNotFound = "No such file or directory (os error 2)";

TEST(ReadUsername, TrimsAndTreatsBlankAsNone) {
  TempDataDir dir;
  EXPECT_EQ(read_username(), std::nullopt);  // missing
  // Trimming goes beyond ASCII: the fourth row has an ideographic space in front and a no-break
  // space behind. Blanks inside the name stay.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"ola", "ola"},
      {"ola\n", "ola"},
      {"\t Zo\xc3\xab Quist \r\n", "Zo\xc3\xab Quist"},
      {"\xe3\x80\x80ola\xc2\xa0", "ola"},
      {"", std::nullopt},
      {" \n\t ", std::nullopt},
      {"ol\xff", std::nullopt},  // not UTF-8
  };
  for (const auto& [content, expected] : cases) {
    dir.put(kUsernameFile, content);
    EXPECT_EQ(read_username(), expected) << content;
  }
}

TEST(IdentityFiles, WritersCreateAPrivateFolderAndReplaceAtomically) {
  TempDataDir dir;
  const std::filesystem::path nested = dir.path() / "a" / "b";
  // Neither "a" nor "b" exists yet, so the first write has to create both levels, each with mode
  // 0700.
  test::ScopedEnv env("CORVALIN_DATA_DIR", nested.c_str());
  ASSERT_TRUE(write_username("ola").ok());
  EXPECT_EQ(test::mode_of(dir.path() / "a"), 0700u);
  EXPECT_EQ(test::mode_of(nested), 0700u);
  EXPECT_EQ(test::mode_of(nested / kUsernameFile), 0600u);
  ASSERT_TRUE(write_username("a longer name").ok());
  // A short name after a longer one: writing over the old content without cutting it would leave
  // its tail behind.
  ASSERT_TRUE(write_username("x").ok());
  ASSERT_TRUE(write_display_name("  Display \n").ok());
  const IdentityKeys keys = identity_keys_from_seed(Key32{7});
  ASSERT_TRUE(write_verifier(keys).ok());
  ASSERT_TRUE(save_encrypted_key(keys, "pw").ok());
  for (const char* name : {kUsernameFile, kDisplayNameFile, kVerifierFile, kEncryptedKeyFile})
    EXPECT_EQ(test::mode_of(nested / name), 0600u) << name;
  // Whole content, no line end, no temporaries left behind.
  EXPECT_EQ(*read_whole_file(nested / kUsernameFile), Bytes{'x'});
  EXPECT_EQ(read_display_name(), "  Display \n");
  EXPECT_EQ(read_whole_file(nested / kVerifierFile)->size(), 64u);
  EXPECT_EQ(read_whole_file(nested / kEncryptedKeyFile)->size(), 76u);
  // Directory iteration has no fixed order, so the names go into a set before they are compared.
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(nested))
    names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{kDisplayNameFile, kEncryptedKeyFile, kVerifierFile,
                                          kUsernameFile}));
}

TEST(IdentityFiles, WriteFailuresCarryTheOsText) {
  TempDataDir dir;
  dir.put("plain-file", "x");
  {
    // The data folder's own path is taken by a regular file, so creating the folder fails.
    test::ScopedEnv env("CORVALIN_DATA_DIR", dir.file("plain-file").c_str());
    EXPECT_EQ(write_username("ola").error(), "File exists (os error 17)");
  }
  {
    // One level deeper the regular file stands where a parent folder is needed, which the system
    // reports differently.
    test::ScopedEnv env("CORVALIN_DATA_DIR", (dir.file("plain-file") / "sub").c_str());
    EXPECT_EQ(write_display_name("ola").error(), "Not a directory (os error 20)");
  }
  // A folder in the way of the file.
  std::filesystem::create_directory(dir.file(kUsernameFile));
  dir.put(std::string(kUsernameFile) + "/inside", "x");
  EXPECT_EQ(write_username("ola").error(), "Is a directory (os error 21)");
  // The failed write must also clean up: a temporary file left in the folder would appear in this
  // listing.
  EXPECT_EQ(dir.listing(), "plain-file username.txt");
}

TEST(CheckVerifier, Table) {
  TempDataDir dir;
  const IdentityKeys keys = identity_keys_from_seed(Key32{3});
  const std::string hex = verifier_hex(keys.verifying_key);
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  // A missing verifier is an error and not false, so a caller can tell "nothing to compare with"
  // from "another key".
  Result<bool> missing = check_verifier(keys);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), kNotFound);

  // White space around the value is ignored, but letter case is not, and a missing digit, an empty
  // file or another key's verifier give false.
  const std::pair<std::string, bool> cases[] = {
      {hex, true}, {hex + "\n", true}, {"  " + hex + "\r\n", true}, {upper, false},
      {hex.substr(1), false}, {"", false},
      {verifier_hex(identity_keys_from_seed(Key32{4}).verifying_key), false},
  };
  for (const auto& [content, expected] : cases) {
    dir.put(kVerifierFile, content);
    Result<bool> r = check_verifier(keys);
    ASSERT_TRUE(r.ok()) << content;
    EXPECT_EQ(*r, expected) << content;
  }
  // Unlike the username, where such bytes count as no name, an unreadable verifier is reported as
  // an error.
  dir.put(kVerifierFile, "\xff");
  EXPECT_EQ(check_verifier(keys).error(), "stream did not contain valid UTF-8");
}

// An empty file is an empty name, distinct from no file at all, and blanks and line ends come back
// as stored.
TEST(DisplayName, UntrimmedAndNoneWhenMissing) {
  TempDataDir dir;
  EXPECT_EQ(read_display_name(), std::nullopt);
  dir.put(kDisplayNameFile, "");
  EXPECT_EQ(read_display_name(), "");
  dir.put(kDisplayNameFile, " Ola \n");
  EXPECT_EQ(read_display_name(), " Ola \n");
}

TEST(EncryptedKey, LoadErrors) {
  TempDataDir dir;
  EXPECT_EQ(load_encrypted_key("pw").error(), std::string("failed to read key file: ") + kNotFound);
  // 27 bytes are turned down by length alone, before the password matters.
  dir.put(kEncryptedKeyFile, std::string(27, 'x'));
  EXPECT_EQ(load_encrypted_key("pw").error(), "encrypted key blob too short");
  const IdentityKeys keys = identity_keys_from_seed(Key32{5});
  ASSERT_TRUE(save_encrypted_key(keys, "pw").ok());
  // Failure to open has a single text, which leaves open whether the password or the file is at
  // fault.
  EXPECT_EQ(load_encrypted_key("other").error(), "wrong password or corrupted key file");
  Result<IdentityKeys> opened = load_encrypted_key("pw");
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened->verifying_key, keys.verifying_key);
}

TEST(MigrateLegacyKey, WrongLengthsWriteNothing) {
  TempDataDir dir;
  EXPECT_EQ(migrate_legacy_key("pw").error(), std::string("failed to read old key: ") + kNotFound);
  // An empty file and one byte to either side of the 32 that a seed needs.
  for (std::size_t len : {0u, 31u, 33u}) {
    dir.put(kLegacyKeyFile, std::string(len, 'k'));
    EXPECT_EQ(migrate_legacy_key("pw").error(), "old key file has invalid length") << len;
    EXPECT_FALSE(encrypted_key_exists());
    // The old file has to survive a refused migration, as no sealed copy has been written in its
    // place.
    EXPECT_TRUE(legacy_key_exists());
  }
}

TEST(MigrateLegacyKey, ConvertsToTheSealedFile) {
  TempDataDir dir;
  const Key32 seed{9, 9, 9};
  // Built from iterators because the seed contains zero bytes, at which a C string would end.
  dir.put(kLegacyKeyFile, std::string(seed.begin(), seed.end()));
  Result<IdentityKeys> keys = migrate_legacy_key("pw");
  ASSERT_TRUE(keys.ok()) << keys.error();
  EXPECT_EQ(keys->verifying_key, identity_keys_from_seed(seed).verifying_key);
  // After success the unsealed key is gone, and the sealed file alone must give back the same
  // identity, as the last check confirms.
  EXPECT_FALSE(legacy_key_exists());
  EXPECT_EQ(dir.get(kEncryptedKeyFile)->size(), 76u);
  EXPECT_EQ(load_encrypted_key("pw")->verifying_key, keys->verifying_key);
}

TEST(MigrateLegacyKey, UnreadableOldKey) {
  TempDataDir dir;
  // A folder named identity.key exists (so needs_migration holds) but
  // cannot be read.
  std::filesystem::create_directory(dir.file(kLegacyKeyFile));
  Result<IdentityKeys> r = migrate_legacy_key("pw");
  EXPECT_EQ(r.error(), "failed to read old key: Is a directory (os error 21)");
  EXPECT_FALSE(encrypted_key_exists());
}

TEST(ExistenceTests, FoldersAndLinksCount) {
  TempDataDir dir;
  EXPECT_FALSE(encrypted_key_exists());
  EXPECT_FALSE(legacy_key_exists());
  std::filesystem::create_directory(dir.file(kEncryptedKeyFile));
  EXPECT_TRUE(encrypted_key_exists());
  dir.put("target", "x");
  std::filesystem::create_symlink(dir.file("target"), dir.file(kLegacyKeyFile));
  // The existence test follows the link to its target, which is why removing the target below
  // changes the answer.
  EXPECT_TRUE(legacy_key_exists());
  std::filesystem::remove(dir.file("target"));
  EXPECT_FALSE(legacy_key_exists());  // a dangling link is absent
}

TEST(RemoveIdentityFiles, RemovesTheFiveAndNothingElse) {
  TempDataDir dir;
  // Files that are not there do not count as failures, so removal can be repeated.
  EXPECT_TRUE(remove_identity_files().ok());  // empty folder
  for (const char* name : {kUsernameFile, kVerifierFile, kEncryptedKeyFile, kLegacyKeyFile,
                           kDisplayNameFile, "corvalin.db"})
    dir.put(name, "x");
  EXPECT_TRUE(remove_identity_files().ok());
  EXPECT_EQ(dir.listing(), "corvalin.db");
}

TEST(RemoveIdentityFiles, ReportsAFailureButTriesEveryFile) {
  TempDataDir dir;
  // A folder under a file's name makes that one removal fail, even though the folder is empty.
  std::filesystem::create_directory(dir.file(kUsernameFile));
  for (const char* name : {kVerifierFile, kEncryptedKeyFile, kLegacyKeyFile, kDisplayNameFile})
    dir.put(name, "x");
  Result<void> r = remove_identity_files();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "failed to remove username.txt: Is a directory (os error 21)");
  // The other four are gone, so the failure did not stop the loop; the error returned names the
  // file that stayed.
  EXPECT_EQ(dir.listing(), "username.txt");
}

TEST(RemoveIdentityFiles, MissingDataDirIsFine) {
  TempDataDir dir;
  test::ScopedEnv env("CORVALIN_DATA_DIR", dir.file("missing").c_str());
  EXPECT_TRUE(remove_identity_files().ok());
  // Returns nothing to check, so the test only requires that neither removal creates the missing
  // folder.
  remove_encrypted_key();
  EXPECT_FALSE(dir.has("missing"));
}

}  // namespace
}  // namespace corvalin
