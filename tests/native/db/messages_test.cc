// Adding and reading messages: the insert that never overwrites, the
// conversation filter, the id order, the missing-ids query and the strict
// reading of stored columns.
#include <gtest/gtest.h>

#include <functional>

#include "db/message_edits.h"
#include "db/messages.h"
#include "db/search.h"
#include "db_test_util.h"

namespace corvalin {
namespace {

using testing::TestDb;

// Every message gets the same timestamp, so a test that sees rows in order sees the order of their
// ids. Fields not set here keep the payload's own defaults.
ChatMessagePayload msg(const std::string& id, const std::string& from, const std::string& to,
                       const std::string& body = "b") {
  ChatMessagePayload m;
  m.id = id;
  m.sender_peer_id = from;
  m.sender_name = from + "-name";
  m.recipient_peer_id = to;
  m.body = body;
  m.timestamp = 1000;
  return m;
}

// Keeps the order of the records, so comparing with a literal list checks the sort order as well
// as the selection.
std::vector<std::string> ids(const std::vector<MessageRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.id);
  return out;
}

TEST(AddMessage, StoresOnceAndNeverOverwrites) {
  TestDb t;
  auto first = db_add_message(t.db(), msg("01", "a", "b", "first"));
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_TRUE(*first);
  // The same id with every other text changed. A duplicate id is not an error: the call succeeds
  // and the value false tells the caller that nothing was stored.
  auto again = db_add_message(t.db(), msg("01", "x", "y", "second"));
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again);
  // The one-element list also proves that no second row was added beside the first.
  EXPECT_EQ(t.query("SELECT sender_peer_id, body FROM messages"), std::vector<std::string>{"a|first"});
}

TEST(AddMessage, DefaultsAreStoredAndReturned) {
  TestDb t;
  auto decoded = decode_chat_message_payload(nlohmann::json::parse(
      R"({"id":"01","senderPeerId":"a","senderName":"Ann","recipientPeerId":"b","body":"hi","timestamp":42})"));
  ASSERT_TRUE(decoded.ok());
  ASSERT_TRUE(db_add_message(t.db(), *decoded).ok());
  // The columns left out of the JSON, read in order: encrypted 0, message_type text, reply_to
  // empty, then expires_at, edited, edited_at and delivered all 0.
  EXPECT_EQ(t.value("SELECT encrypted, message_type, reply_to, expires_at, edited, edited_at, "
                    "delivered FROM messages"),
            "0|text||0|0|0|0");
  auto all = db_get_all_messages(t.db());
  ASSERT_TRUE(all.ok()) << all.error();
  ASSERT_EQ(all->size(), 1u);
  // Comparing the dumped text rather than parsed values pins the order of the keys too, and shows
  // that an unsigned message has no signature key at all.
  EXPECT_EQ(to_json(all->front()).dump(),
            R"({"id":"01","senderPeerId":"a","senderName":"Ann","recipientPeerId":"b","body":"hi",)"
            R"("timestamp":42,"encrypted":false,"messageType":"text","replyTo":"","edited":false,)"
            R"("editedAt":0,"deliveryStatus":0,"expiresAt":0})");
}

TEST(AddMessage, EveryFieldReachesItsColumn) {
  TestDb t;
  // The initializer is positional, so moving a field in the payload struct shifts these values.
  // They differ from the defaults on purpose, and the negative timestamp and INT64_MIN show that
  // signed 64-bit values are stored unchanged.
  ChatMessagePayload m{"01", "a", "Ann", "b", "c1pher", -7, true, "file", "00", INT64_MIN};
  ASSERT_TRUE(db_add_message(t.db(), m).ok());
  EXPECT_EQ(t.value("SELECT id, sender_peer_id, sender_name, recipient_peer_id, body, timestamp, "
                    "encrypted, message_type, reply_to, expires_at FROM messages"),
            "01|a|Ann|b|c1pher|-7|1|file|00|-9223372036854775808");
}

// The author's signature is kept with the row so the message can be relayed
// later; an edit's signature replaces it, an unsigned edit clears it (the old
// one no longer covers the body).
TEST(AddMessage, KeepsTheAuthorsSignatureUntilAnEditReplacesIt) {
  TestDb t;
  auto decoded = decode_chat_message_payload(nlohmann::json::parse(
      R"({"id":"01","senderPeerId":"a","senderName":"Ann","recipientPeerId":"g","body":"c1",)"
      R"("timestamp":42,"encrypted":true,"signature":"ab12"})"));
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  ASSERT_TRUE(db_add_message(t.db(), *decoded).ok());
  ASSERT_TRUE(db_add_message(t.db(), msg("02", "a", "g")).ok());
  auto all = db_get_all_messages(t.db());
  ASSERT_TRUE(all.ok()) << all.error();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ(to_json((*all)[0]).value("signature", ""), "ab12");
  // For a row without a signature the key is left out, not written as an empty string.
  EXPECT_FALSE(to_json((*all)[1]).contains("signature"));

  ASSERT_TRUE(db_edit_message(t.db(), "01", "c2", true, 50, std::string("cd34")).ok());
  EXPECT_EQ(t.value("SELECT body, signature FROM messages WHERE id = '01'"), "c2|cd34");
  // Without the last argument the edit counts as unsigned, so cd34 is cleared and the row reads c3
  // with nothing after the bar.
  ASSERT_TRUE(db_edit_message(t.db(), "01", "c3", true, 60).ok());
  EXPECT_EQ(t.value("SELECT body, signature FROM messages WHERE id = '01'"), "c3|");

  // A signature of the wrong type fails the whole decode, unlike a malformed edit mark, which is
  // dropped while the message is kept.
  auto wrong = decode_chat_message_payload(nlohmann::json::parse(
      R"({"id":"03","senderPeerId":"a","senderName":"","recipientPeerId":"g","body":"",)"
      R"("timestamp":1,"signature":7})"));
  EXPECT_FALSE(wrong.ok());
}

// A copy handed over as it stands after an edit keeps the mark: its
// signature covers the edit, and a row without the mark would be relayed as
// the original and refused. A malformed mark never costs the message.
TEST(AddMessage, ACopyAsEditedKeepsItsEditMark) {
  struct Case {
    const char* name;
    const char* extra;
    const char* stored;
  };
  // The mark is kept only when edited is true and editedAt is a number; in the other cases both
  // columns stay 0, so a row never has one without the other. The third field is the expected
  // edited and edited_at, joined by a bar.
  const Case cases[] = {
      {"edited with its time", R"(,"edited":true,"editedAt":50)", "1|50"},
      {"edited without a time", R"(,"edited":true)", "0|0"},
      {"a time but not edited", R"(,"edited":false,"editedAt":50)", "0|0"},
      {"a mark of the wrong type", R"(,"edited":"yes","editedAt":50)", "0|0"},
      {"a time of the wrong type", R"(,"edited":true,"editedAt":"50")", "0|0"},
      {"no mark", "", "0|0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh database for each case is needed because they all use id 01: in a shared one the
    // second insert would be ignored and the first case's row read again.
    TestDb t;
    auto decoded = decode_chat_message_payload(nlohmann::json::parse(
        std::string(R"({"id":"01","senderPeerId":"a","senderName":"Ann","recipientPeerId":"g",)"
                    R"("body":"c2","timestamp":42,"signature":"cd34")") +
        c.extra + "}"));
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    ASSERT_TRUE(db_add_message(t.db(), *decoded).ok());
    EXPECT_EQ(t.value("SELECT edited, edited_at FROM messages"), c.stored);
  }
  // The array form has no place for the mark.
  TestDb t;
  auto array = decode_chat_message_payload(
      nlohmann::json::parse(R"(["01","a","Ann","g","c2",42,false,"text","",0,"cd34"])"));
  ASSERT_TRUE(array.ok()) << array.error();
  ASSERT_TRUE(db_add_message(t.db(), *array).ok());
  EXPECT_EQ(t.value("SELECT edited, edited_at FROM messages"), "0|0");
}

TEST(GetMessage, FindsOneStoredMessageByIdOrNothing) {
  TestDb t;
  ASSERT_TRUE(db_add_message(t.db(), msg("01", "a", "g", "first")).ok());
  auto found = db_get_message(t.db(), "01");
  ASSERT_TRUE(found.ok()) << found.error();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->recipient_peer_id, "g");
  EXPECT_EQ((*found)->body, "first");
  // An unknown id is a successful read holding no message, so callers must check both the result
  // and the optional inside it.
  auto none = db_get_message(t.db(), "02");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

// An id listed in deleted_messages is still inserted and reported as new, so a caller that wants
// deleted messages kept out has to check the list itself.
TEST(AddMessage, IgnoresTheBlocklist) {
  TestDb t;
  t.sql("INSERT INTO deleted_messages (id, deleted_at) VALUES ('01', 5)");
  auto added = db_add_message(t.db(), msg("01", "a", "b"));
  ASSERT_TRUE(added.ok());
  EXPECT_TRUE(*added);
}

TEST(AddMessage, FailureIsReported) {
  TestDb t;
  // The trigger makes SQLite fail the insert with a text of its own. That must come back as an
  // error behind the fixed prefix, not as the false that stands for a duplicate id.
  t.sql("CREATE TRIGGER refuse BEFORE INSERT ON messages BEGIN SELECT RAISE(ABORT, 'no room'); END");
  auto r = db_add_message(t.db(), msg("01", "a", "b"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "insert failed: no room");
}

// The insert alone commits without waiting for the disk; every other write
// keeps waiting, whether the insert went in or failed.
TEST(AddMessage, LeavesTheConnectionWaitingForTheDiskAfterwards) {
  // The synchronous setting belongs to the connection, so a value lowered for the insert would
  // stay in force for later writes if either path skipped putting it back. That is why the refused
  // insert is checked as well as the stored one.
  for (bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "refused insert" : "stored insert");
    TestDb t;
    if (refused) t.sql("CREATE TRIGGER refuse BEFORE INSERT ON messages BEGIN SELECT RAISE(ABORT, 'no room'); END");
    EXPECT_EQ(db_add_message(t.db(), msg("01", "a", "b")).ok(), !refused);
    EXPECT_EQ(t.value("PRAGMA synchronous"), "2");  // FULL
  }
}

// The rows form four conversations: a with b holds 01, 02 and 05, a with c holds 03, b with c
// holds 04, and b with itself holds 06. The database is built anew for each test, so rows added in
// one do not reach the next.
class Conversations : public ::testing::Test {
 protected:
  void SetUp() override {
    // Inserted out of id order on purpose.
    for (auto m : {msg("05", "a", "b"), msg("02", "b", "a"), msg("03", "a", "c"),
                   msg("01", "a", "b"), msg("04", "c", "b"), msg("06", "b", "b")}) {
      ASSERT_TRUE(db_add_message(t.db(), m).ok());
    }
  }
  TestDb t;
};

TEST_F(Conversations, BothDirectionsInIdOrderAndTheIdsAreInterchangeable) {
  auto ab = db_get_messages(t.db(), "a", "b");
  auto ba = db_get_messages(t.db(), "b", "a");
  ASSERT_TRUE(ab.ok() && ba.ok());
  EXPECT_EQ(ids(*ab), (std::vector<std::string>{"01", "02", "05"}));
  EXPECT_EQ(ids(*ba), ids(*ab));
  EXPECT_EQ(*db_get_message_ids(t.db(), "b", "a"), (std::vector<std::string>{"01", "02", "05"}));
  // Both ends must match: asking for b with b gives only 06, not the other messages that b sent or
  // received.
  EXPECT_EQ(ids(*db_get_messages(t.db(), "b", "b")), std::vector<std::string>{"06"});
  EXPECT_TRUE(db_get_messages(t.db(), "a", "z")->empty());
  EXPECT_EQ(ids(*db_get_all_messages(t.db())),
            (std::vector<std::string>{"01", "02", "03", "04", "05", "06"}));
}

TEST_F(Conversations, SinceComparesIdTexts) {
  struct Case {
    const char* last_id;
    std::vector<std::string> expected;
  };
  // Ids compare as text, character by character: 025 sorts after 02 and before 03, so the answer
  // starts at 03, and zz lies above every stored id.
  const Case cases[] = {
      {"", {"01", "02", "03", "04", "05", "06"}},
      {"03", {"04", "05", "06"}},
      {"025", {"03", "04", "05", "06"}},  // need not be a stored id
      {"06", {}},
      {"zz", {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ids(*db_get_messages_since(t.db(), c.last_id)), c.expected) << c.last_id;
  // The empty text is below every id but the empty one.
  ASSERT_TRUE(db_add_message(t.db(), msg("", "a", "b")).ok());
  // The comparison is strictly greater, so the row with the empty id is left out here and counted
  // only by the full read below.
  EXPECT_EQ(db_get_messages_since(t.db(), "")->size(), 6u);
  EXPECT_EQ(db_get_all_messages(t.db())->size(), 7u);
}

TEST_F(Conversations, MissingMessagesLeaveOutTheKnownIds) {
  struct Case {
    std::vector<std::string> known;
    std::vector<std::string> expected;
  };
  // The conversation is 01, 02 and 05. An empty known list returns all of it, and 03 is a stored
  // id of another conversation, so naming it removes nothing.
  const Case cases[] = {
      {{}, {"01", "02", "05"}},
      {{"02"}, {"01", "05"}},
      {{"02", "02", "03", "nope"}, {"01", "05"}},  // duplicates and foreign ids change nothing
      {{"01", "02", "05"}, {}},
      {{"' OR 1=1 --", "?1"}, {"01", "02", "05"}},  // ids are bound, never spliced
  };
  for (const Case& c : cases) {
    auto r = db_get_missing_messages(t.db(), "b", "a", c.known);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(ids(*r), c.expected);
  }
}

TEST_F(Conversations, MissingMessagesHonourTheParameterLimit) {
  // Each known id takes one bound parameter, duplicates included, and the two peer ids take two
  // more: 32764 + 2 = 32766, the highest number SQLite accepts here.
  std::vector<std::string> known(32764, "x");
  // The filler matches no row. Placing a real id last shows that the final parameter still counts,
  // since 01 is missing from the answer.
  known.back() = "01";
  auto at_limit = db_get_missing_messages(t.db(), "a", "b", known);
  ASSERT_TRUE(at_limit.ok()) << at_limit.error();
  EXPECT_EQ(ids(*at_limit), (std::vector<std::string>{"02", "05"}));
  // One more id makes 32767 parameters. The call then fails as a whole instead of answering from a
  // shortened list, so callers with longer lists must expect an error.
  known.push_back("02");
  auto over = db_get_missing_messages(t.db(), "a", "b", known);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), "prepare failed: variable number must be between ?1 and ?32766");
}

TEST(ReadMessages, StoredValuesAreReadStrictly) {
  struct Case {
    const char* name;
    const char* update;
    const char* error;  // empty: the read succeeds
  };
  // The index in an error is the column's zero-based place in the select. 4294967296 is 2 to the
  // 32nd, which cut to 32 bits would read as 0. In x'68ff' the first byte is a valid h and ff can
  // never occur in UTF-8, hence one bad byte at index 1; the cast makes it text, so it is not
  // refused as a blob.
  const Case cases[] = {
      {"encrypted 2 reads as true", "UPDATE messages SET encrypted = 2", ""},
      {"delivered beyond 32 bits", "UPDATE messages SET delivered = 4294967296",
       "row read failed: integer 4294967296 out of range for a 32-bit column at index: 11, name: "
       "delivered"},
      {"timestamp as a real", "UPDATE messages SET timestamp = 1.5",
       "row read failed: invalid column type Real at index: 5, name: timestamp"},
      {"body as a blob", "UPDATE messages SET body = x'00ff'",
       "row read failed: invalid column type Blob at index: 4, name: body"},
      {"body not UTF-8", "UPDATE messages SET body = CAST(x'68ff' AS TEXT)",
       "row read failed: invalid utf-8 sequence of 1 bytes from index 1"},
      {"edited_at as text", "UPDATE messages SET edited_at = 'soon'",
       "row read failed: invalid column type Text at index: 10, name: edited_at"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDb t;
    ASSERT_TRUE(db_add_message(t.db(), msg("01", "a", "b")).ok());
    ASSERT_TRUE(db_add_message(t.db(), msg("02", "a", "b")).ok());
    // Only the second row is damaged, so a reader that returned the good rows before the bad one
    // would be caught: the whole read must fail.
    t.sql(std::string(c.update) + " WHERE id = '02'");
    auto all = db_get_all_messages(t.db());
    auto conversation = db_get_messages(t.db(), "a", "b");
    auto since = db_get_messages_since(t.db(), "");
    // The known id matches nothing, so the damaged row stays among the missing ones and has to be
    // read.
    auto missing = db_get_missing_messages(t.db(), "a", "b", {"x"});
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(all.ok()) << all.error();
      EXPECT_TRUE((*all)[1].encrypted);
      continue;
    }
    // All four reads must give the same text, index included, so their selects have to keep the
    // same column order.
    for (auto* r : {&all, &conversation, &since, &missing}) {
      ASSERT_FALSE(r->ok());
      EXPECT_EQ(r->error(), c.error);
    }
  }
}

// With the table gone, the error arises while the statement is prepared, and it carries a
// different prefix from a failure while reading rows.
TEST(ReadMessages, MissingTableFailsToPrepare) {
  TestDb t;
  t.sql("DROP TABLE messages");
  auto r = db_get_all_messages(t.db());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "prepare failed: no such table: messages");
  auto idlist = db_get_message_ids(t.db(), "a", "b");
  ASSERT_FALSE(idlist.ok());
  EXPECT_EQ(idlist.error(), "prepare failed: no such table: messages");
}

// The writes every message makes keep their statements from one call to the
// next. A schema change in between (here a trigger that refuses the write)
// must reach the next call, a refused call must leave no transaction or lock
// behind, and the call after the obstacle is gone must write as the first.
TEST(PerMessageWrites, FollowSchemaChangesAndLeaveNothingHeld) {
  struct Case {
    const char* what;
    const char* refuse;  // a trigger that makes the command's write fail
    std::function<Result<void>(DbState&, int)> call;
    const char* error;
    const char* left;      // a query of what the two calls that went through wrote
    const char* expected;
  };
  // Drops the inserted-or-not value so that the three commands share one signature; an error is
  // passed on as it is.
  auto add = [](DbState& db, int i) -> Result<void> {
    auto r = db_add_message(db, msg("1" + std::to_string(i), "a", "b"));
    if (!r) return r.err();
    return Ok();
  };
  auto index = [](DbState& db, int i) {
    return db_index_message(db, {"1" + std::to_string(i), "words", "Ann", i});
  };
  // Marks the same row each time and uses the call number as the delivery value, so the value left
  // behind tells which call wrote last.
  auto mark = [](DbState& db, int i) { return db_mark_delivered(db, "01", i); };
  // Calls 1 and 3 go through and call 2 is refused, so ids 11 and 13 are written and 12 is not.
  // The insert case also lists the seeded 01; the index case does not, because adding a message
  // does not index it. The delivery mark ends at 3.
  const Case cases[] = {
      {"insert", "BEFORE INSERT ON messages", add, "insert failed: no room",
       "SELECT group_concat(id) FROM messages", "01,11,13"},
      {"index", "BEFORE INSERT ON message_index_rows", index, "fts index failed: no room",
       "SELECT group_concat(message_id) FROM message_index_rows", "11,13"},
      {"delivery mark", "BEFORE UPDATE ON messages", mark, "mark delivered failed: no room",
       "SELECT delivered FROM messages", "3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestDb t;
    // The delivery mark needs an existing row to update, and it must be stored before the trigger
    // that could refuse it.
    ASSERT_TRUE(db_add_message(t.db(), msg("01", "a", "b")).ok());
    // This call has to come before the trigger is created, so that a statement kept from it meets
    // a changed schema on the next call.
    ASSERT_TRUE(c.call(t.db(), 1).ok());
    t.sql(std::string("CREATE TRIGGER refuse ") + c.refuse + " BEGIN SELECT RAISE(ABORT, 'no room'); END");
    auto refused = c.call(t.db(), 2);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), c.error);
    // Autocommit is 1 only when no transaction is open on this connection.
    EXPECT_EQ(sqlite3_get_autocommit(t.raw), 1);
    // Another connection can write at once: nothing of the refused call holds the file.
    testing::with_file(t.dir / "corvalin.db", "BEGIN IMMEDIATE; CREATE TABLE other (x); COMMIT;");
    // The schema changes again, after the table added by the other connection, so the third call
    // has to follow both changes.
    t.sql("DROP TRIGGER refuse");
    ASSERT_TRUE(c.call(t.db(), 3).ok());
    EXPECT_EQ(t.value(c.left), c.expected);
  }
}

}  // namespace
}  // namespace corvalin
