// Edits, the three deletions with their blocklist and index clean-up, the
// blocklist's pruning and the delivery levels.
#include <gtest/gtest.h>

#include <algorithm>

#include "db/message_edits.h"
#include "db/messages.h"
#include "db/search.h"
#include "db_test_util.h"

namespace corvalin {
namespace {

using testing::FixedClock;
using testing::TestDb;

// The fixed present for the deletion and pruning tests, so that stored times and cut-offs can be
// worked out exactly instead of depending on the real clock.
constexpr std::int64_t kNow = 1'700'000'000;

// Stores a message and also indexes it, two separate calls that the deletions must later undo
// together. The indexed text contains the id as a word, so a search for the id finds one message
// and a search for "words" finds each one added. Type "file" is not the default, so a reset would
// be noticed. It returns void because the ASSERT macros require that; a failure there leaves only
// this helper, not the calling test.
void add(TestDb& t, const std::string& id, const std::string& from, const std::string& to) {
  ChatMessagePayload m;
  m.id = id;
  m.sender_peer_id = from;
  m.recipient_peer_id = to;
  m.body = "text of " + id;
  m.timestamp = 5;
  m.message_type = "file";
  ASSERT_TRUE(db_add_message(t.db(), m).ok());
  ASSERT_TRUE(db_index_message(t.db(), {id, "words of " + id, "sender", 5}).ok());
}

// Takes a copy and sorts it, for reads whose order a test does not want to depend on.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(EditMessage, ReplacesBodyAndFlagAndKeepsTheRest) {
  TestDb t;
  add(t, "01", "a", "b");
  // A delivery level is set before the edit, so that an edit which wrote the whole row anew and
  // reset it would fail the check for 3.
  ASSERT_TRUE(db_mark_delivered(t.db(), "01", 3).ok());
  ASSERT_TRUE(db_edit_message(t.db(), "01", "new body", true, 1234).ok());
  auto r = db_get_all_messages(t.db());
  ASSERT_TRUE(r.ok());
  const MessageRecord& m = r->front();
  EXPECT_EQ(m.body, "new body");
  EXPECT_TRUE(m.encrypted);
  EXPECT_TRUE(m.edited);
  EXPECT_EQ(m.edited_at, 1234);
  EXPECT_EQ(m.message_type, "file");
  EXPECT_EQ(m.timestamp, 5);
  EXPECT_EQ(m.delivery_status, 3);
  // The second edit carries an earlier time, 99 after 1234, and it is stored as given: the latest
  // call wins, not the latest time. The encrypted flag can go back to 0, while edited stays 1.
  ASSERT_TRUE(db_edit_message(t.db(), "01", "plain again", false, 99).ok());
  EXPECT_EQ(t.value("SELECT body, encrypted, edited, edited_at FROM messages"), "plain again|0|1|99");
  // Editing an id that is not stored succeeds and changes nothing.
  EXPECT_TRUE(db_edit_message(t.db(), "never-stored", "x", false, 1).ok());
  t.sql("CREATE TRIGGER refuse BEFORE UPDATE ON messages BEGIN SELECT RAISE(ABORT, 'locked'); END");
  auto failed = db_edit_message(t.db(), "01", "x", false, 1);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "edit message failed: locked");
}

// Runs each deletion on the same three messages and checks all its effects: the blocklist, the
// message row, the search result and the indexed text.
TEST(DeleteMessages, EachDeletionBlocklistsRemovesAndUnindexes) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    Result<void> (*run)(DbState&);
    std::vector<std::string> removed;
  };
  // Message 01 goes from a to b, 02 from b to a and 03 from a to c. Deleting a conversation takes
  // both directions whichever peer is named first, so a-b and b-a each remove 01 and 02. Message
  // 03 shares peer a but belongs to another conversation and has to stay.
  const Case cases[] = {
      {"single", [](DbState& db) { return db_delete_single_message(db, "02"); }, {"02"}},
      {"conversation a-b", [](DbState& db) { return db_delete_messages_for_peer(db, "a", "b"); },
       {"01", "02"}},
      {"conversation b-a", [](DbState& db) { return db_delete_messages_for_peer(db, "b", "a"); },
       {"01", "02"}},
      {"all", [](DbState& db) { return db_clear_messages(db); }, {"01", "02", "03"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDb t;
    FixedClock clock(kNow);
    add(t, "01", "a", "b");
    add(t, "02", "b", "a");
    add(t, "03", "a", "c");
    ASSERT_TRUE(c.run(t.db()).ok());
    auto blocked = db_get_deleted_message_ids(t.db());
    ASSERT_TRUE(blocked.ok());
    EXPECT_EQ(sorted(*blocked), c.removed);
    for (const std::string& id : std::vector<std::string>{"01", "02", "03"}) {
      bool gone = std::find(c.removed.begin(), c.removed.end(), id) != c.removed.end();
      EXPECT_EQ(t.value("SELECT count(*) FROM messages WHERE id = '" + id + "'"), gone ? "0" : "1") << id;
      // A deleted message is no longer found, and its plain text is gone.
      auto hits = db_search_messages(t.db(), "\"" + id + "\"", std::nullopt);
      // The search must succeed for a deleted id too: no match is an empty result and not an
      // error.
      ASSERT_TRUE(hits.ok()) << hits.error();
      EXPECT_EQ(hits->size(), gone ? 0u : 1u) << id;
      EXPECT_EQ(t.value("SELECT count(*) FROM message_fts WHERE message_id = '" + id + "'"),
                gone ? "0" : "1");
    }
    // DISTINCT leaves a single row only if all ids blocked by one command carry the same time.
    EXPECT_EQ(t.query("SELECT DISTINCT deleted_at FROM deleted_messages"),
              std::vector<std::string>{std::to_string(kNow)});
  }
}

TEST(DeleteMessages, RepeatsKeepTheFirstTimeAndUnknownIdsAreBlocklisted) {
  TestDb t;
  FixedClock clock(kNow);
  add(t, "01", "a", "b");
  ASSERT_TRUE(db_delete_single_message(t.db(), "01").ok());
  // If a repeated deletion renewed the entry, 01 would now read kNow + 50; it has to keep kNow.
  // The id that was never stored is first blocked at this later time and gets it.
  clock.set(kNow + 50);
  ASSERT_TRUE(db_delete_single_message(t.db(), "01").ok());
  ASSERT_TRUE(db_delete_single_message(t.db(), "never-stored").ok());
  EXPECT_EQ(t.query("SELECT id, deleted_at FROM deleted_messages ORDER BY id"),
            (std::vector<std::string>{"01|" + std::to_string(kNow),
                                      "never-stored|" + std::to_string(kNow + 50)}));
  // Clearing an empty table leaves the blocklist as it was.
  ASSERT_TRUE(db_clear_messages(t.db()).ok());
  EXPECT_EQ(t.value("SELECT count(*) FROM deleted_messages"), "2");
}

// A deletion is one transaction: a step that fails leaves the message as it
// was, shown, indexed and not blocklisted.
TEST(DeleteMessages, AFailingStepLeavesTheMessageWhole) {
  struct Case {
    const char* name;
    const char* trigger;
    const char* error;
    const char* blocklist_count;
    const char* messages_count;
  };
  // Both failures come to the same end, no blocklist entry and one message. In the second row the
  // blocklist insert has no obstacle, so its count of 0 shows that the entry does not outlive the
  // refused delete.
  const Case cases[] = {
      {"blocklist refused",
       "CREATE TRIGGER t BEFORE INSERT ON deleted_messages BEGIN SELECT RAISE(ABORT, 'full'); END",
       "blocklist insert failed: full", "0", "1"},
      {"delete refused",
       "CREATE TRIGGER t BEFORE DELETE ON messages BEGIN SELECT RAISE(ABORT, 'kept'); END",
       "delete message failed: kept", "0", "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDb t;
    add(t, "01", "a", "b");
    t.sql(c.trigger);
    auto r = db_delete_single_message(t.db(), "01");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(t.value("SELECT count(*) FROM deleted_messages"), c.blocklist_count);
    EXPECT_EQ(t.value("SELECT count(*) FROM messages"), c.messages_count);
    // The index must be untouched as well, so the message is still found by its indexed word.
    EXPECT_EQ(db_search_messages(t.db(), "words", std::nullopt)->size(), 1u);
    // Repeating once the obstacle is gone completes the deletion.
    t.sql("DROP TRIGGER t");
    ASSERT_TRUE(db_delete_single_message(t.db(), "01").ok());
    EXPECT_EQ(t.value("SELECT count(*) FROM messages"), "0");
  }
  // A fresh database for the two bulk deletions. They can run one after the other on the same
  // message because each fails and has to leave it as it was.
  TestDb t;
  add(t, "01", "a", "b");
  t.sql("CREATE TRIGGER t BEFORE DELETE ON messages BEGIN SELECT RAISE(ABORT, 'kept'); END");
  EXPECT_EQ(db_clear_messages(t.db()).error(), "clear messages failed: kept");
  EXPECT_EQ(db_delete_messages_for_peer(t.db(), "a", "b").error(), "delete peer messages failed: kept");
  EXPECT_EQ(t.value("SELECT count(*) FROM deleted_messages"), "0");
  EXPECT_EQ(db_search_messages(t.db(), "words", std::nullopt)->size(), 1u);
  // The index step's failure is its own, and undoes the blocklist row too.
  t.sql("DROP TRIGGER t");
  // The name t is free again only because the earlier trigger was dropped; SQLite refuses a second
  // trigger of the same name.
  t.sql("CREATE TRIGGER t BEFORE DELETE ON message_index_rows BEGIN SELECT RAISE(ABORT, 'stuck'); END");
  EXPECT_EQ(db_delete_single_message(t.db(), "01").error(), "fts delete failed: stuck");
  EXPECT_EQ(t.value("SELECT count(*) FROM deleted_messages"), "0");
  EXPECT_EQ(t.value("SELECT count(*) FROM messages"), "1");
}

TEST(DeletedIds, ClearEmptiesTheBlocklist) {
  TestDb t;
  // No message x exists, but deleting it still adds an entry, which gives the clear something to
  // remove.
  ASSERT_TRUE(db_delete_single_message(t.db(), "x").ok());
  ASSERT_TRUE(db_clear_deleted_messages(t.db()).ok());
  EXPECT_TRUE(db_get_deleted_message_ids(t.db())->empty());
  t.sql("DROP TABLE deleted_messages");
  EXPECT_EQ(db_clear_deleted_messages(t.db()).error(),
            "clear deleted_messages failed: no such table: deleted_messages");
  EXPECT_EQ(db_get_deleted_message_ids(t.db()).error(), "prepare failed: no such table: deleted_messages");
}

TEST(PruneDeletedIds, AgeThenExcess) {
  // Works out to 1,697,408,000. An entry with exactly this time is kept; only an earlier one
  // counts as too old.
  constexpr std::int64_t kCutoff = kNow - 2'592'000;
  struct Row {
    const char* id;
    std::int64_t deleted_at;
  };
  // Ten rows: two unrecorded (0), one a second too old, one exactly at the
  // cut-off, six young ones.
  const std::vector<Row> table = {
      {"zero1", 0},          {"zero2", 0},       {"old", kCutoff - 1}, {"edge", kCutoff},
      {"y1", kNow - 60},     {"y2", kNow - 50},  {"y3", kNow - 40},    {"y4", kNow - 30},
      {"y5", kNow - 20},     {"y6", kNow - 10},
  };
  struct Case {
    std::int64_t max_keep;
    std::int64_t removed;
    std::vector<std::string> kept;
  };
  // The age step removes only "old", as the zeros are exempt from it, and nine rows remain. Limits
  // of 50,000 and 9 therefore remove nothing more. A limit of 4 leaves an excess of five, taken
  // from the smallest time upwards: zero1, zero2, edge, y1 and y2, six removals in all. A limit of
  // 0 removes all ten, and negative limits act the same. The extreme values are there because
  // subtracting INT64_MIN from a row count would overflow.
  const Case cases[] = {
      {50'000, 1, {"edge", "y1", "y2", "y3", "y4", "y5", "y6", "zero1", "zero2"}},
      {9, 1, {"edge", "y1", "y2", "y3", "y4", "y5", "y6", "zero1", "zero2"}},
      {4, 6, {"y3", "y4", "y5", "y6"}},  // zeros go first, then the oldest
      {0, 10, {}},
      {-1, 10, {}},
      {INT64_MIN, 10, {}},
      {INT64_MAX, 1, {"edge", "y1", "y2", "y3", "y4", "y5", "y6", "zero1", "zero2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_keep);
    TestDb t;
    FixedClock clock(kNow);
    // The rows are inserted directly because a deletion through the API would stamp them with the
    // clock's time.
    for (const Row& r : table)
      t.sql(std::string("INSERT INTO deleted_messages VALUES ('") + r.id + "', " +
            std::to_string(r.deleted_at) + ")");
    auto removed = db_prune_deleted_ids(t.db(), c.max_keep);
    ASSERT_TRUE(removed.ok()) << removed.error();
    // The returned number is the sum of both steps, age and excess.
    EXPECT_EQ(*removed, c.removed);
    EXPECT_EQ(t.query("SELECT id FROM deleted_messages ORDER BY id"), c.kept);
  }
}

TEST(PruneDeletedIds, FailuresNameTheirStep) {
  TestDb t;
  FixedClock clock(kNow);
  t.sql("INSERT INTO deleted_messages VALUES ('a', 1), ('b', " + std::to_string(kNow) + ")");
  // The trigger guards only b. Entry a, with time 1, falls to the age step unhindered; the limit
  // of 0 then makes b the excess, and that delete is refused. So the first step succeeds and the
  // second fails.
  t.sql("CREATE TRIGGER t BEFORE DELETE ON deleted_messages WHEN OLD.id = 'b' BEGIN SELECT "
        "RAISE(ABORT, 'held'); END");
  auto excess = db_prune_deleted_ids(t.db(), 0);
  ASSERT_FALSE(excess.ok());
  EXPECT_EQ(excess.error(), "prune excess deleted IDs failed: held");
  // The age step's removal stays.
  EXPECT_EQ(t.query("SELECT id FROM deleted_messages"), std::vector<std::string>{"b"});
  // The new trigger has no condition, and c is old enough for the age step, so now the first step
  // is the one refused. With a limit of 5 there would be no excess to remove.
  t.sql("DROP TRIGGER t; CREATE TRIGGER t BEFORE DELETE ON deleted_messages BEGIN SELECT "
        "RAISE(ABORT, 'held'); END; INSERT INTO deleted_messages VALUES ('c', 1)");
  EXPECT_EQ(db_prune_deleted_ids(t.db(), 5).error(), "prune old deleted IDs failed: held");
}

TEST(MarkDelivered, LevelsOnlyRise) {
  struct Case {
    std::vector<std::optional<std::int32_t>> calls;
    const char* level;
  };
  // A call without a status counts as level 1. A lower level after a higher one has no effect, so
  // 2 then 1 stays 2, while 1 then 3 rises to 3. A negative status cannot push a fresh message
  // below its starting level of 0.
  const Case cases[] = {
      {{std::nullopt}, "1"},
      {{2, 1}, "2"},
      {{2, std::nullopt}, "2"},
      {{1, 3}, "3"},
      {{-4}, "0"},
  };
  for (const Case& c : cases) {
    TestDb t;
    add(t, "01", "a", "b");
    for (auto status : c.calls) ASSERT_TRUE(db_mark_delivered(t.db(), "01", status).ok());
    EXPECT_EQ(t.value("SELECT delivered FROM messages"), c.level);
  }
  // Marking an id that is not stored is a success, which matters when a receipt arrives for a
  // message already deleted.
  TestDb t;
  EXPECT_TRUE(db_mark_delivered(t.db(), "never-stored", 2).ok());
}

TEST(MarkDelivered, BatchGoesOnPastUnknownIdsAndStopsAtAFailure) {
  TestDb t;
  add(t, "01", "a", "b");
  add(t, "02", "a", "b");
  add(t, "03", "a", "b");
  // An empty list is valid and does nothing.
  EXPECT_TRUE(db_mark_delivered_batch(t.db(), {}, 2).ok());
  // The unknown id in the middle must not stop the batch: 02 comes after it and still reaches
  // level 2, while 03 was not listed and stays at 0.
  ASSERT_TRUE(db_mark_delivered_batch(t.db(), {"01", "nope", "02"}, 2).ok());
  EXPECT_EQ(t.query("SELECT delivered FROM messages ORDER BY id"),
            (std::vector<std::string>{"2", "2", "0"}));
  t.sql("CREATE TRIGGER t BEFORE UPDATE ON messages WHEN OLD.id = '02' BEGIN SELECT RAISE(ABORT, "
        "'stuck'); END");
  auto r = db_mark_delivered_batch(t.db(), {"01", "02", "03"}, 3);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "mark delivered batch failed: stuck");
  // A batch is not all or nothing, unlike a deletion. 01 was raised to 3 before the failure and
  // keeps it, 02 stays at 2, and 03 was not reached and is still 0.
  EXPECT_EQ(t.query("SELECT delivered FROM messages ORDER BY id"),
            (std::vector<std::string>{"3", "2", "0"}));
  t.sql("DROP TABLE messages");
  // With the table gone the batch reports a failed prepare, while the single call below uses its
  // own prefix for the same cause.
  EXPECT_EQ(db_mark_delivered_batch(t.db(), {"01"}, 1).error(), "prepare failed: no such table: messages");
  EXPECT_EQ(db_mark_delivered(t.db(), "01", 1).error(), "mark delivered failed: no such table: messages");
}

// Recipients beginning with "group-" are left out in any letter case, as GROUP-2 and Group-x show,
// but "groupie" has no hyphen and counts as a peer. The rule covers recipients only, so the sender
// "group-sender" is listed. Empty ids are dropped on both sides, and a and b, which occur as
// sender and as recipient, appear once.
TEST(PeerIds, SendersAndNonGroupRecipientsOnce) {
  TestDb t;
  add(t, "01", "a", "b");
  add(t, "02", "b", "a");
  add(t, "03", "group-sender", "group-1");
  add(t, "04", "", "GROUP-2");
  add(t, "05", "c", "");
  add(t, "06", "d", "Group-x");
  add(t, "07", "e", "groupie");
  auto r = db_get_peer_ids_with_messages(t.db());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(sorted(*r), (std::vector<std::string>{"a", "b", "c", "d", "e", "group-sender", "groupie"}));
}

}  // namespace
}  // namespace corvalin
