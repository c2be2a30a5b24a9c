// Groups with their members and keys, each written as a whole or not at
// all, and the known keys with what each write keeps.
#include <gtest/gtest.h>

#include <algorithm>

#include "db/groups.h"
#include "db/known_keys.h"
#include "db_test_util.h"

namespace corvalin {
namespace {

using testing::FixedClock;
using testing::TestDb;

// Turns each group into its JSON text, so that a test compares whole records, field names
// included, in one step. The loop takes each record by value because the result is const and
// sorting the members must not touch it. The order of the groups themselves is left as the
// database returned it, which the listing test depends on.
std::vector<std::string> dump(const Result<std::vector<GroupRecord>>& groups) {
  EXPECT_TRUE(groups.ok()) << (groups.ok() ? "" : groups.error());
  std::vector<std::string> out;
  for (GroupRecord g : *groups) {
    std::sort(g.members.begin(), g.members.end());  // member order is the database's
    out.push_back(to_json(g).dump());
  }
  return out;
}

// The first call stores a and b, the repeated "a" counting once. The second call meets an existing
// id: name, creation time and creator stay as they were, but its members are still merged, so b is
// not doubled and c is added.
TEST(Groups, CreateTwiceKeepsTheFirstRowAndAddsMembersOnce) {
  TestDb t;
  FixedClock clock(100);
  ASSERT_TRUE(db_create_group(t.db(), "g1", "First", {"a", "b", "a"}, std::string("a")).ok());
  // Moving the clock makes an overwritten creation time visible: it would read 200 instead of 100.
  clock.set(200);
  ASSERT_TRUE(db_create_group(t.db(), "g1", "Renamed", {"b", "c"}, std::string("z")).ok());
  EXPECT_EQ(dump(db_get_groups(t.db())),
            std::vector<std::string>{
                R"({"id":"g1","name":"First","createdAt":100,"members":["a","b","c"],"creatorPeerId":"a"})"});
}

// The later group is created first, so a list in insertion order would fail; 100 must come before
// 300. A group without a creator reads back with an empty text, and one without members with an
// empty array.
TEST(Groups, ListedByCreationTimeWithDefaults) {
  TestDb t;
  // An empty database gives a successful, empty list and not an error.
  EXPECT_TRUE(dump(db_get_groups(t.db())).empty());
  FixedClock clock(300);
  ASSERT_TRUE(db_create_group(t.db(), "late", "L", {}, std::nullopt).ok());
  clock.set(100);
  ASSERT_TRUE(db_create_group(t.db(), "early", "E", {"p"}, std::nullopt).ok());
  EXPECT_EQ(dump(db_get_groups(t.db())),
            (std::vector<std::string>{
                R"({"id":"early","name":"E","createdAt":100,"members":["p"],"creatorPeerId":""})",
                R"({"id":"late","name":"L","createdAt":300,"members":[],"creatorPeerId":""})"}));
}

TEST(Groups, FailedCreateLeavesNoHalfGroup) {
  struct Case {
    const char* name;
    const char* trigger;
    const char* error;
  };
  // RAISE(ABORT) undoes only the statement that fired the trigger. Rows written by earlier
  // statements disappear only if the create rolls back a transaction around all of them, which the
  // second row tests by refusing a member that stands third in the list.
  const Case cases[] = {
      {"group row refused",
       "CREATE TRIGGER t BEFORE INSERT ON groups BEGIN SELECT RAISE(ABORT, 'no groups'); END",
       "create group failed: no groups"},
      {"third member refused",
       "CREATE TRIGGER t BEFORE INSERT ON group_members WHEN NEW.peer_id = 'bad' BEGIN SELECT "
       "RAISE(ABORT, 'member refused'); END",
       "add group member failed: member refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDb t;
    t.sql(c.trigger);
    auto r = db_create_group(t.db(), "g", "G", {"a", "b", "bad", "c"}, std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    // The sum of both counts is 0 only when neither table kept a row.
    EXPECT_EQ(t.value("SELECT (SELECT count(*) FROM groups) + (SELECT count(*) FROM group_members)"), "0");
    EXPECT_EQ(t.value("SELECT sqlite_version() IS NOT NULL"), "1");  // connection usable, no open transaction
    // A later write through the same connection must still work. The key needs no group row, so it
    // succeeds although the create was undone.
    EXPECT_TRUE(db_save_group_key(t.db(), "g", "k").ok());
  }
}

TEST(Groups, DeleteRemovesMembersRowAndKeyTogether) {
  TestDb t;
  ASSERT_TRUE(db_create_group(t.db(), "g1", "G", {"a", "b"}, std::nullopt).ok());
  // g2 shares member "a" with g1, so a deletion that matched members by peer instead of by group
  // would damage it.
  ASSERT_TRUE(db_create_group(t.db(), "g2", "H", {"a"}, std::nullopt).ok());
  ASSERT_TRUE(db_save_group_key(t.db(), "g1", "wrapped-1").ok());
  ASSERT_TRUE(db_save_group_key(t.db(), "g2", "wrapped-2").ok());
  ASSERT_TRUE(db_delete_group(t.db(), "g1").ok());
  // Deleting an unknown id is a success that changes nothing.
  ASSERT_TRUE(db_delete_group(t.db(), "never-existed").ok());
  auto groups = db_get_groups(t.db());
  ASSERT_EQ(groups->size(), 1u);
  EXPECT_EQ(groups->front().id, "g2");
  auto keys = db_get_all_group_keys(t.db());
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_EQ(to_json(keys->front()).dump(), R"({"groupId":"g2","symmetricKey":"wrapped-2"})");
  // Counted in the table itself, since member rows left behind by g1 need not show up in a list of
  // groups.
  EXPECT_EQ(t.value("SELECT count(*) FROM group_members WHERE group_id = 'g1'"), "0");
}

// Each of the three deletes is refused in turn. Whichever one fails, the rows removed by the
// others have to come back, and the message names the step that failed.
TEST(Groups, FailedDeleteLeavesTheGroupWhole) {
  struct Case {
    const char* table;
    const char* error;
  };
  for (Case c : {Case{"group_members", "delete group members failed: kept"},
                 Case{"groups", "delete group failed: kept"},
                 Case{"group_keys", "delete group key failed: kept"}}) {
    SCOPED_TRACE(c.table);
    TestDb t;
    ASSERT_TRUE(db_create_group(t.db(), "g", "G", {"a", "b"}, std::nullopt).ok());
    // SQLite triggers fire once per row, so each table needs at least one row for its trigger to
    // fire; without this key the group_keys case would delete nothing and succeed.
    ASSERT_TRUE(db_save_group_key(t.db(), "g", "k").ok());
    t.sql(std::string("CREATE TRIGGER t BEFORE DELETE ON ") + c.table +
          " BEGIN SELECT RAISE(ABORT, 'kept'); END");
    auto r = db_delete_group(t.db(), "g");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    // The three counts are joined as text, not added: 1 group, 2 members and 1 key give "121", so
    // a loss in one table cannot be hidden by another.
    EXPECT_EQ(t.value("SELECT (SELECT count(*) FROM groups) || (SELECT count(*) FROM group_members) "
                      "|| (SELECT count(*) FROM group_keys)"),
              "121");
  }
}

TEST(Groups, MemberRemovalKeepsTheKeyAndKeysStandAlone) {
  TestDb t;
  ASSERT_TRUE(db_create_group(t.db(), "g", "G", {"a", "b"}, std::nullopt).ok());
  ASSERT_TRUE(db_save_group_key(t.db(), "g", "k1").ok());
  ASSERT_TRUE(db_remove_group_member(t.db(), "g", "a").ok());
  // Removing someone who is not a member succeeds as well.
  ASSERT_TRUE(db_remove_group_member(t.db(), "g", "nobody").ok());
  EXPECT_EQ(db_get_groups(t.db())->front().members, std::vector<std::string>{"b"});
  // A key for a group that has no row; saving again replaces the text.
  ASSERT_TRUE(db_save_group_key(t.db(), "orphan", "k2").ok());
  ASSERT_TRUE(db_save_group_key(t.db(), "orphan", "k3").ok());
  auto keys = db_get_all_group_keys(t.db());
  ASSERT_TRUE(keys.ok());
  std::vector<std::string> got;
  for (const auto& k : *keys) got.push_back(k.group_id + "=" + k.symmetric_key);
  // The keys are sorted here so that the test does not rest on the order in which they are read.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"g=k1", "orphan=k3"}));
  // Saving a key for "orphan" must not bring a group into being, so the list still holds only g.
  EXPECT_EQ(db_get_groups(t.db())->size(), 1u);
}

TEST(Groups, ReadFailuresUseTheirOwnTexts) {
  struct Case {
    const char* arrange;
    const char* error;
  };
  // The four rows separate the stages of the read: preparing the group query, reading a group row,
  // preparing the member query and collecting the members. The column index in the texts counts
  // from 0, so created_at at index 2 is the third column.
  const Case cases[] = {
      {"DROP TABLE groups", "prepare failed: no such table: groups"},
      {"UPDATE groups SET created_at = 'x'",
       "row read failed: invalid column type Text at index: 2, name: created_at"},
      {"DROP TABLE group_members", "prepare members failed: no such table: group_members"},
      {"INSERT INTO group_members (group_id, peer_id) VALUES ('g', x'07')",
       "collect members failed: invalid column type Blob at index: 0, name: peer_id"},
  };
  for (const Case& c : cases) {
    TestDb t;
    // The group must exist before the damage is done: with no row the UPDATE would change nothing
    // and no bad value would be read.
    ASSERT_TRUE(db_create_group(t.db(), "g", "G", {"a"}, std::nullopt).ok());
    t.sql(c.arrange);
    auto r = db_get_groups(t.db());
    ASSERT_FALSE(r.ok()) << c.arrange;
    EXPECT_EQ(r.error(), c.error);
  }
}

// Saving a key for a known peer replaces the key and moves lastSeen, but keeps firstSeen and the
// display name. After the saves at 100 and 200 the record reads 100 and 200, with "Pat" from the
// step between them still in place.
TEST(KnownKeys, SaveKeepsFirstSeenAndTheName) {
  TestDb t;
  FixedClock clock(100);
  ASSERT_TRUE(db_save_known_key(t.db(), "p", "key1").ok());
  auto first = db_get_known_key(t.db(), "p");
  // Two layers are checked: the read itself succeeded, and it found a row. Only then may the
  // record be reached with the double dereference below.
  ASSERT_TRUE(first.ok() && first->has_value());
  EXPECT_EQ(to_json(**first).dump(),
            R"({"peerId":"p","x25519Public":"key1","firstSeen":100,"lastSeen":100,"displayName":""})");
  clock.set(150);
  ASSERT_TRUE(db_update_known_key_display_name(t.db(), "p", "Pat").ok());
  clock.set(200);
  ASSERT_TRUE(db_save_known_key(t.db(), "p", "key2").ok());
  EXPECT_EQ(to_json(**db_get_known_key(t.db(), "p")).dump(),
            R"({"peerId":"p","x25519Public":"key2","firstSeen":100,"lastSeen":200,"displayName":"Pat"})");
}

// For an unknown peer the update creates a row with an empty key and both times set to now. For a
// known peer it changes the name and lastSeen (10 becomes 20) and leaves the key and firstSeen
// alone.
TEST(KnownKeys, DisplayNameUpdateCreatesOrKeeps) {
  TestDb t;
  FixedClock clock(10);
  ASSERT_TRUE(db_update_known_key_display_name(t.db(), "new", "Nia").ok());
  auto created = db_get_known_key(t.db(), "new");
  ASSERT_TRUE(created.ok() && created->has_value());
  EXPECT_EQ(to_json(**created).dump(),
            R"({"peerId":"new","x25519Public":"","firstSeen":10,"lastSeen":10,"displayName":"Nia"})");
  ASSERT_TRUE(db_save_known_key(t.db(), "old", "k").ok());
  clock.set(20);
  ASSERT_TRUE(db_update_known_key_display_name(t.db(), "old", "Olu").ok());
  EXPECT_EQ(to_json(**db_get_known_key(t.db(), "old")).dump(),
            R"({"peerId":"old","x25519Public":"k","firstSeen":10,"lastSeen":20,"displayName":"Olu"})");
}

TEST(KnownKeys, LookupListAndClear) {
  TestDb t;
  auto none = db_get_known_key(t.db(), "missing");
  // A peer that is not stored is a successful read with an empty optional; errors are kept for the
  // database failing.
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  ASSERT_TRUE(db_save_known_key(t.db(), "a", "ka").ok());
  ASSERT_TRUE(db_save_known_key(t.db(), "b", "kb").ok());
  EXPECT_EQ(db_get_all_known_keys(t.db())->size(), 2u);
  ASSERT_TRUE(db_clear_known_keys(t.db()).ok());
  EXPECT_TRUE(db_get_all_known_keys(t.db())->empty());
  // A NULL peer id, which the table admits, fails the strict read.
  t.sql("INSERT INTO known_keys (peer_id, x25519_public, first_seen, last_seen) VALUES (NULL, 'k', 1, 1)");
  EXPECT_EQ(db_get_all_known_keys(t.db()).error(),
            "row read failed: invalid column type Null at index: 0, name: peer_id");
  // With the table gone, each function is called again to fix its own prefix, which tells a caller
  // which operation failed even though SQLite's part of the text is the same.
  t.sql("DROP TABLE known_keys");
  EXPECT_EQ(db_get_known_key(t.db(), "a").error(), "prepare failed: no such table: known_keys");
  EXPECT_EQ(db_save_known_key(t.db(), "a", "k").error(),
            "upsert known_key failed: no such table: known_keys");
  EXPECT_EQ(db_update_known_key_display_name(t.db(), "a", "n").error(),
            "upsert known_key display_name failed: no such table: known_keys");
  EXPECT_EQ(db_clear_known_keys(t.db()).error(), "clear known_keys failed: no such table: known_keys");
}

}  // namespace
}  // namespace corvalin
