// Reactions: one row per message, peer and emoji, bound in column order and
// kept when their message goes.
#include <gtest/gtest.h>

#include <algorithm>

#include "db/message_edits.h"
#include "db/messages.h"
#include "db/reactions.h"
#include "db_test_util.h"

namespace corvalin {
namespace {

using testing::TestDb;

// Adds, removes and lists emoji reactions on a new database in each test, checking the stored rows
// by SQL and the answers by the listing command. The helper turns each record into JSON text and
// sorts the texts, so comparisons do not depend on row order. It expects the listing to succeed,
// which is why the failure test calls the command directly.
std::vector<std::string> listed(DbState& db) {
  auto r = db_get_all_reactions(db);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  std::vector<std::string> out;
  for (const auto& rec : *r) out.push_back(to_json(rec).dump());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Reactions, ArgumentsLandInTheirColumns) {
  TestDb t;
  EXPECT_TRUE(listed(t.db()).empty());
  ASSERT_TRUE(db_add_reaction(t.db(), "m1", "👍", "peer-a").ok());
  // The command takes message, emoji, peer, while the table holds message, peer, emoji. Three
  // distinct values make a swapped binding visible.
  EXPECT_EQ(t.value("SELECT message_id, peer_id, emoji FROM message_reactions"), "m1|peer-a|👍");
  EXPECT_EQ(listed(t.db()),
            std::vector<std::string>{R"({"messageId":"m1","peerId":"peer-a","emoji":"👍"})"});
}

TEST(Reactions, AddIsIdempotentAndRemoveTakesOneRow) {
  TestDb t;
  ASSERT_TRUE(db_add_reaction(t.db(), "m1", "👍", "a").ok());
  ASSERT_TRUE(db_add_reaction(t.db(), "m1", "👍", "a").ok());
  ASSERT_TRUE(db_add_reaction(t.db(), "m1", "🎉", "a").ok());
  // Three adds leave two rows: the second repeats the first triple, the third differs in its
  // emoji.
  EXPECT_EQ(t.value("SELECT count(*) FROM message_reactions"), "2");
  ASSERT_TRUE(db_remove_reaction(t.db(), "m1", "👍", "a").ok());
  // Removing a row that is already gone still succeeds.
  ASSERT_TRUE(db_remove_reaction(t.db(), "m1", "👍", "a").ok());
  ASSERT_TRUE(db_remove_reaction(t.db(), "m1", "a", "🎉").ok());  // arguments swapped: no match
  EXPECT_EQ(listed(t.db()),
            std::vector<std::string>{R"({"messageId":"m1","peerId":"a","emoji":"🎉"})"});
}

TEST(Reactions, OutliveTheirMessage) {
  TestDb t;
  ChatMessagePayload m;
  m.id = "m1";
  ASSERT_TRUE(db_add_message(t.db(), m).ok());
  ASSERT_TRUE(db_add_reaction(t.db(), "m1", "👍", "a").ok());
  ASSERT_TRUE(db_delete_single_message(t.db(), "m1").ok());
  ASSERT_TRUE(db_clear_messages(t.db()).ok());
  EXPECT_EQ(listed(t.db()).size(), 1u);
}

TEST(Reactions, FailuresAreReported) {
  TestDb t;
  // SQLite does not convert a blob to text for a TEXT column, so x'01' is stored as it is and the
  // typed read fails.
  t.sql("INSERT INTO message_reactions (message_id, peer_id, emoji) VALUES ('m', 'p', x'01')");
  EXPECT_EQ(db_get_all_reactions(t.db()).error(),
            "row read failed: invalid column type Blob at index: 2, name: emoji");
  // Dropped after the blob check, which needs the table. Each command reports the same cause under
  // its own prefix.
  t.sql("DROP TABLE message_reactions");
  EXPECT_EQ(db_add_reaction(t.db(), "m", "e", "p").error(),
            "add reaction failed: no such table: message_reactions");
  EXPECT_EQ(db_remove_reaction(t.db(), "m", "e", "p").error(),
            "remove reaction failed: no such table: message_reactions");
  EXPECT_EQ(db_get_all_reactions(t.db()).error(), "prepare failed: no such table: message_reactions");
}

}  // namespace
}  // namespace corvalin
