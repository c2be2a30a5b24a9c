// Rotation with the user's data: contacts, group keys and earlier direct
// conversations stay readable under the new identity, across a restart and a
// second rotation; a failing re-seal leaves the old identity and its data.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "crypto/crypto.h"
#include "crypto/hex.h"
#include "db/contacts.h"
#include "db/groups.h"
#include "db/rotation.h"
#include "db_test_util.h"
#include "identity/crypto_commands.h"
#include "identity/identity_files.h"
#include "identity/lifecycle.h"

namespace corvalin {
namespace {

using testing::FixedClock;
using testing::TestDb;

// The test's folder as the data directory, so the identity files live
// beside the database.
class DataDirHere {
 public:
  explicit DataDirHere(const std::filesystem::path& dir) {
    if (const char* old = std::getenv("CORVALIN_DATA_DIR")) old_ = old;
    ::setenv("CORVALIN_DATA_DIR", dir.c_str(), 1);
  }
  ~DataDirHere() {
    if (old_) ::setenv("CORVALIN_DATA_DIR", old_->c_str(), 1);
    else ::unsetenv("CORVALIN_DATA_DIR");
  }

 private:
  std::optional<std::string> old_;
};

const IdentityKeys& peer_b() {
  static const IdentityKeys keys = identity_keys_from_seed(Key32{9, 9, 9});
  return keys;
}

struct RotationTest : ::testing::Test {
  TestDb t;
  DataDirHere here{t.dir.path()};
  IdentityState identity;
  FixedClock clock{1000};

  void SetUp() override { ASSERT_TRUE(setup_identity(identity, "ola", "pw", "Ola").ok()); }

  IdentityKeys held() { return ***identity.lock(); }

  std::vector<std::string> contacts(IdentityState& state) {
    auto r = db_get_contacts(t.db(), state);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    std::vector<std::string> out;
    if (r.ok())
      for (const auto& c : *r) out.push_back(to_json(c).dump());
    return out;
  }

  // Three contacts added at three times, in an order that differs from
  // their ids' order.
  void add_contacts() {
    const std::vector<std::pair<std::string, std::int64_t>> rows{
        {std::string(64, 'c'), 1000}, {std::string(64, 'a'), 2000}, {std::string(64, 'b'), 3000}};
    for (const auto& [id, at] : rows) {
      clock.set(at);
      ASSERT_TRUE(db_add_contact(t.db(), identity, id, "name " + id.substr(0, 1), "pending",
                                 "incoming")
                      .ok());
    }
    clock.set(9000);
  }

  std::string group_key_text(const std::string& group) {
    return t.value("SELECT symmetric_key FROM group_keys WHERE group_id = '" + group + "'");
  }

  // Whether the stored text opens under the held set's own at-rest key,
  // without the retired keys' help.
  bool wrapped_under(const IdentityKeys& keys, const std::string& group) {
    auto sealed = hex_decode(group_key_text(group));
    if (!sealed) return false;
    Key32 key = at_rest_key(keys);
    return decrypt_with_key(key, *sealed).ok();
  }
};

TEST_F(RotationTest, ContactsGroupKeysAndEarlierMessagesStayReadable) {
  add_contacts();
  const std::vector<std::string> before = contacts(identity);
  ASSERT_EQ(before.size(), 3u);

  const std::string group_key = generate_group_key();
  ASSERT_TRUE(db_save_group_key(t.db(), "g-wrapped", *encrypt_at_rest(identity, group_key)).ok());
  const std::string bare_key = generate_group_key();
  ASSERT_TRUE(db_save_group_key(t.db(), "g-bare", bare_key).ok());

  const IdentityKeys old_keys = held();
  const std::string old_id = peer_id(old_keys);
  const std::string b_id = peer_id(peer_b());
  const std::string b_x = hex_encode(peer_b().x25519_public);
  // One message each way, as the conversation stores them.
  const std::string to_a = hex_encode(*e2e_encrypt(peer_b().x25519_secret, old_keys.x25519_public,
                                                   b_id, old_id, as_bytes("from B")));
  const std::string to_b = *encrypt_for_peer(identity, b_x, b_id, "from A");

  Result<RotationResult> r = rotate_identity_keeping_data(t.db(), identity, "pw", "kim", "pw2");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->old_public_key, old_id);
  const IdentityKeys new_keys = held();
  EXPECT_EQ(peer_id(new_keys), r->new_public_key);

  // The same contacts in the same order with the same times, sealed under
  // the new seed itself.
  EXPECT_EQ(contacts(identity), before);
  for (const std::string& blob : t.query("SELECT hex(encrypted_data) FROM contacts")) {
    EXPECT_TRUE(decrypt_contact_data(new_keys.seed, *hex_decode(blob)).ok());
    EXPECT_FALSE(decrypt_contact_data(old_keys.seed, *hex_decode(blob)).ok());
  }
  // Both group keys wrapped under the new at-rest key, the bare one included.
  EXPECT_TRUE(wrapped_under(new_keys, "g-wrapped"));
  EXPECT_TRUE(wrapped_under(new_keys, "g-bare"));
  EXPECT_EQ(*decrypt_at_rest(identity, group_key_text("g-wrapped")), group_key);
  EXPECT_EQ(*decrypt_at_rest(identity, group_key_text("g-bare")), bare_key);
  // The earlier conversation, both directions.
  EXPECT_EQ(*decrypt_from_peer(identity, b_x, b_id, to_a), "from B");
  EXPECT_EQ(*decrypt_from_peer(identity, b_x, b_id, to_b), "from A");
  // What is new goes under the new identity only.
  const std::string fresh = *encrypt_for_peer(identity, b_x, b_id, "after");
  EXPECT_FALSE(e2e_decrypt(old_keys.x25519_secret, peer_b().x25519_public, old_id, b_id,
                           *hex_decode(fresh))
                   .ok());

  // The next run unlocks with the new password and reads all of it again.
  IdentityState next_run;
  ASSERT_TRUE(unlock_identity(next_run, "pw2", std::nullopt).ok());
  EXPECT_EQ(contacts(next_run), before);
  EXPECT_EQ(*decrypt_from_peer(next_run, b_x, b_id, to_a), "from B");
  EXPECT_EQ(*decrypt_at_rest(next_run, group_key_text("g-wrapped")), group_key);

  // A second rotation still opens the first identity's conversation.
  Result<RotationResult> again = rotate_identity_keeping_data(t.db(), next_run, "pw2", "lee", "pw3");
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(contacts(next_run), before);
  EXPECT_EQ(*decrypt_from_peer(next_run, b_x, b_id, to_a), "from B");
  EXPECT_EQ(*decrypt_from_peer(next_run, b_x, b_id, fresh), "after");
  EXPECT_EQ(*decrypt_at_rest(next_run, group_key_text("g-bare")), bare_key);
}

TEST_F(RotationTest, AFailingReSealKeepsTheOldIdentityAndItsData) {
  add_contacts();
  ASSERT_TRUE(db_save_group_key(t.db(), "g", *encrypt_at_rest(identity, generate_group_key())).ok());
  const std::vector<std::string> blobs = t.query("SELECT hex(encrypted_data) FROM contacts");
  const std::string key_text = group_key_text("g");
  const std::string old_id = peer_id(held());
  t.sql("CREATE TRIGGER refuse BEFORE UPDATE ON group_keys BEGIN SELECT RAISE(ABORT, 'refused'); END");

  Result<RotationResult> r = rotate_identity_keeping_data(t.db(), identity, "pw", "kim", "pw2");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "re-seal under the new identity failed: refused");
  // Nothing moved: the contacts re-sealed before the failure rolled back.
  EXPECT_EQ(t.query("SELECT hex(encrypted_data) FROM contacts"), blobs);
  EXPECT_EQ(group_key_text("g"), key_text);
  EXPECT_EQ(peer_id(held()), old_id);
  EXPECT_EQ(read_username(), "ola");
  EXPECT_EQ(contacts(identity).size(), 3u);
  IdentityState next_run;
  EXPECT_TRUE(unlock_identity(next_run, "pw", std::nullopt).ok());

  t.sql("DROP TRIGGER refuse");
  EXPECT_TRUE(rotate_identity_keeping_data(t.db(), identity, "pw", "kim", "pw2").ok());
}

TEST_F(RotationTest, RefusalsChangeNothing) {
  add_contacts();
  const std::vector<std::string> blobs = t.query("SELECT hex(encrypted_data) FROM contacts");
  EXPECT_EQ(rotate_identity_keeping_data(t.db(), identity, "wrong", "kim", "pw2").error(),
            "Wrong password");
  IdentityState empty;
  EXPECT_EQ(rotate_identity_keeping_data(t.db(), empty, "pw", "kim", "pw2").error(),
            "Not unlocked");
  EXPECT_EQ(t.query("SELECT hex(encrypted_data) FROM contacts"), blobs);
  EXPECT_EQ(read_username(), "ola");
}

TEST_F(RotationTest, ContactsLeftUnreadableByAnEarlierRotationComeBack) {
  // A row sealed under a seed that the identity has since retired, as a
  // rotation that did not re-seal left it.
  add_contacts();
  ASSERT_TRUE(rotate_identity(identity, "pw", "kim", "pw2").ok());  // identity files only
  EXPECT_EQ(contacts(identity).size(), 3u);
  // The next rotation re-seals them under the newest seed.
  ASSERT_TRUE(rotate_identity_keeping_data(t.db(), identity, "pw2", "lee", "pw3").ok());
  for (const std::string& blob : t.query("SELECT hex(encrypted_data) FROM contacts"))
    EXPECT_TRUE(decrypt_contact_data(held().seed, *hex_decode(blob)).ok());
}

TEST_F(RotationTest, ResetThenSetUpWithTheSameCredentialsGivesTheContactsBack) {
  add_contacts();
  const std::vector<std::string> before = contacts(identity);
  const std::string id = peer_id(held());
  ASSERT_TRUE(reset_identity(identity).ok());
  EXPECT_FALSE(has_identity());
  ASSERT_TRUE(setup_identity(identity, "ola", "pw", "Ola").ok());
  EXPECT_EQ(peer_id(held()), id);
  EXPECT_EQ(contacts(identity), before);
}

}  // namespace
}  // namespace corvalin
