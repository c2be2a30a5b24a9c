// Contacts sealed under the identity: what is stored in the clear and what
// is sealed, the plain rows of older files, the identity checks that come
// before any statement, and rows that cannot be opened.
#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "crypto/crypto.h"
#include "db/contacts.h"
#include "db_test_util.h"

namespace corvalin {
namespace {

using testing::FixedClock;
using testing::TestDb;

// Runs the contact commands on a real migrated database and checks the outcome from three sides:
// the listing as JSON text, the stored columns, and the sealed blob opened again. Keys come from a
// seed of one repeated byte, so rows sealed under 7 open for the fixture's identity and rows
// sealed under 9 do not. Rows the commands would not write themselves, such as plain, damaged or
// mistyped ones, go in through raw SQL on the same connection. Triggers on the contacts table
// force write failures, and a statement counter proves when a call stopped before reaching SQLite.
IdentityKeys keys_with_seed(std::uint8_t fill) {
  IdentityKeys k;
  k.seed.fill(fill);
  return k;
}

// GoogleTest builds a new fixture for each test, so the database, identity and clock start afresh.
// The clock replaces a process-wide time source and puts the default back when destroyed; it reads
// 1000 until a test calls set().
struct ContactsTest : ::testing::Test {
  TestDb t;
  IdentityState identity{std::optional<IdentityKeys>(keys_with_seed(7))};
  FixedClock clock{1000};

  // Gives the listing as JSON strings compared as exact text, so field order matters as well as
  // values. A failed listing is recorded as a test failure and yields an empty vector, because
  // reading the value of a failed result must be avoided.
  std::vector<std::string> listed() {
    auto r = db_get_contacts(t.db(), identity);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    std::vector<std::string> out;
    if (r.ok())
      for (const auto& c : *r) out.push_back(to_json(c).dump());
    return out;
  }
  // The opened ContactData of a row.
  std::string opened(const std::string& peer_id) {
    // Reads through the raw connection, so what comes back is the stored blob and not what the
    // listing makes of it.
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(t.raw, "SELECT encrypted_data FROM contacts WHERE peer_id = ?1", -1, &stmt, nullptr);
    sqlite3_bind_text(stmt, 1, peer_id.c_str(), -1, SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, 0));
    // The blob pointer belongs to the statement and dies with it, so the bytes are copied before
    // sqlite3_finalize.
    Bytes sealed(data, data + sqlite3_column_bytes(stmt, 0));
    sqlite3_finalize(stmt);
    // Opens with seed 7 whatever identity the test used, so a row sealed under another seed fails
    // here.
    auto text = decrypt_contact_data(keys_with_seed(7).seed, sealed);
    EXPECT_TRUE(text.ok());
    return text.ok() ? *text : "";
  }
  // Takes a whole parenthesised tuple in the column order of the INSERT. The columns left out get
  // the table's defaults, and the tests count such rows as is_encrypted = 0.
  void add_plain_row(const std::string& values) {
    t.sql("INSERT INTO contacts (peer_id, display_name, added_at, status, direction) VALUES " + values);
  }
};

TEST_F(ContactsTest, AddSealsEverythingButTheIdAndTime) {
  // The two nullopt arguments are status and direction; they become "accepted" and "outgoing" in
  // the sealed record.
  ASSERT_TRUE(db_add_contact(t.db(), identity, "peer-1", "Ann \"A\" Lee", std::nullopt, std::nullopt).ok());
  // Columns are joined by '|' and NULL would print as "NULL", so the gaps prove that name, status
  // and direction are stored as empty strings.
  EXPECT_EQ(t.value("SELECT display_name, added_at, status, direction, is_encrypted, "
                    "typeof(encrypted_data) FROM contacts"),
            "|1000|||1|blob");
  // The sealed record has its keys in alphabetical order, unlike the listing, which starts with
  // peerId. The quotes in the name check that escaping survives both ways.
  const std::string expected_json =
      R"({"direction":"outgoing","display_name":"Ann \"A\" Lee","peer_id":"peer-1","status":"accepted"})";
  EXPECT_EQ(opened("peer-1"), expected_json);
  // A sealed blob is exactly 28 bytes longer than its JSON text, so extra whitespace or another
  // field in the record would show up here.
  EXPECT_EQ(t.value("SELECT length(encrypted_data) FROM contacts"),
            std::to_string(expected_json.size() + 28));
  // The name never reaches the file in the clear.
  EXPECT_EQ(t.value("SELECT count(*) FROM contacts WHERE CAST(encrypted_data AS TEXT) LIKE '%Ann%'"), "0");
  EXPECT_EQ(listed(), std::vector<std::string>{
                          R"({"peerId":"peer-1","displayName":"Ann \"A\" Lee","addedAt":1000,"status":"accepted","direction":"outgoing"})"});
}

// Only nullopt selects a default. An empty string counts as a given value and must not turn into
// "accepted" or "outgoing".
TEST_F(ContactsTest, GivenTextsAreKeptEvenWhenEmpty) {
  ASSERT_TRUE(db_add_contact(t.db(), identity, "p", "P", std::string(""), std::string("")).ok());
  EXPECT_EQ(opened("p"), R"({"direction":"","display_name":"P","peer_id":"p","status":""})");
  ASSERT_TRUE(db_add_contact(t.db(), identity, "q", "Q", std::string("pending"), std::string("incoming")).ok());
  EXPECT_EQ(opened("q"), R"({"direction":"incoming","display_name":"Q","peer_id":"q","status":"pending"})");
}

TEST_F(ContactsTest, AddingAgainReplacesTheRowAndItsPlace) {
  ASSERT_TRUE(db_add_contact(t.db(), identity, "a", "A1", std::nullopt, std::nullopt).ok());
  clock.set(2000);
  ASSERT_TRUE(db_add_contact(t.db(), identity, "b", "B", std::nullopt, std::nullopt).ok());
  clock.set(3000);
  // The second add of "a" writes a whole new record: the time goes from 1000 to 3000, which puts
  // it behind "b" at 2000, and the omitted direction gets its default again.
  ASSERT_TRUE(db_add_contact(t.db(), identity, "a", "A2", std::string("blocked"), std::nullopt).ok());
  EXPECT_EQ(listed(), (std::vector<std::string>{
                          R"({"peerId":"b","displayName":"B","addedAt":2000,"status":"accepted","direction":"outgoing"})",
                          R"({"peerId":"a","displayName":"A2","addedAt":3000,"status":"blocked","direction":"outgoing"})"}));
}

TEST_F(ContactsTest, MoveKeepsTheRecordAndItsPlaceUnderTheNewId) {
  ASSERT_TRUE(db_add_contact(t.db(), identity, "a", "Ann", std::nullopt, std::nullopt).ok());
  clock.set(2000);
  ASSERT_TRUE(db_add_contact(t.db(), identity, "b", "Bob", std::string("pending"), std::string("incoming")).ok());
  clock.set(3000);
  // A plain row carries its own time, 2500, so the clock has no say in it.
  add_plain_row("('c', 'Cleo', 2500, 'accepted', 'incoming')");
  // Neither move may stamp the row anew. With 9000 as its time, a2 would be listed last instead of
  // first with 1000.
  clock.set(9000);
  ASSERT_TRUE(db_move_contact(t.db(), identity, "a", "a2").ok());
  ASSERT_TRUE(db_move_contact(t.db(), identity, "c", "c2").ok());
  EXPECT_EQ(listed(), (std::vector<std::string>{
                          R"({"peerId":"a2","displayName":"Ann","addedAt":1000,"status":"accepted","direction":"outgoing"})",
                          R"({"peerId":"b","displayName":"Bob","addedAt":2000,"status":"pending","direction":"incoming"})",
                          R"({"peerId":"c2","displayName":"Cleo","addedAt":2500,"status":"accepted","direction":"incoming"})"}));
  // Sealed anew: the record names the new id, and a plain row is sealed on the way.
  EXPECT_EQ(opened("a2"), R"({"direction":"outgoing","display_name":"Ann","peer_id":"a2","status":"accepted"})");
  EXPECT_EQ(t.value("SELECT count(*) FROM contacts WHERE is_encrypted = 0"), "0");
}

TEST_F(ContactsTest, MoveOfNoContactChangesNothingAndAFailedWriteKeepsTheOldRow) {
  ASSERT_TRUE(db_add_contact(t.db(), identity, "a", "Ann", std::nullopt, std::nullopt).ok());
  // Moving an id that has no row counts as success and must not create a row for the target id.
  ASSERT_TRUE(db_move_contact(t.db(), identity, "nobody", "x").ok());
  EXPECT_EQ(t.value("SELECT group_concat(peer_id) FROM contacts"), "a");
  // The trigger refuses the removal of the old row, so the move fails partway through its work.
  t.sql("CREATE TRIGGER refuse_delete BEFORE DELETE ON contacts BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto moved = db_move_contact(t.db(), identity, "a", "a2");
  ASSERT_FALSE(moved.ok());
  EXPECT_NE(moved.error().find("move contact failed"), std::string::npos) << moved.error();
  // Seeing "a" alone proves that the move is all or nothing: a2 must not remain beside the old
  // row.
  EXPECT_EQ(t.value("SELECT group_concat(peer_id) FROM contacts"), "a");
}

TEST_F(ContactsTest, PlainAndSealedRowsListTogetherByTime) {
  // The times 500, 1000 and 1500 alternate between plain and sealed rows, so the order has to come
  // from added_at across both kinds.
  add_plain_row("('old', 'Olga', 500, 'accepted', 'incoming')");
  ASSERT_TRUE(db_add_contact(t.db(), identity, "new", "Nils", std::nullopt, std::nullopt).ok());
  add_plain_row("('later', 'Lars', 1500, 'pending', 'outgoing')");
  EXPECT_EQ(listed(), (std::vector<std::string>{
                          R"({"peerId":"old","displayName":"Olga","addedAt":500,"status":"accepted","direction":"incoming"})",
                          R"({"peerId":"new","displayName":"Nils","addedAt":1000,"status":"accepted","direction":"outgoing"})",
                          R"({"peerId":"later","displayName":"Lars","addedAt":1500,"status":"pending","direction":"outgoing"})"}));
  // Listing converts nothing.
  EXPECT_EQ(t.value("SELECT count(*) FROM contacts WHERE is_encrypted = 0"), "2");
}

TEST_F(ContactsTest, StatusUpdateSealsAPlainRowAndKeepsItsTime) {
  add_plain_row("('old', 'Olga', 500, 'accepted', 'incoming')");
  // The update has to read the plain columns first, since the sealed record it writes needs the
  // name and direction as well as the new status.
  ASSERT_TRUE(db_update_contact_status(t.db(), identity, "old", "blocked").ok());
  // The time stays 500 although the clock reads 1000: an update does not count as adding.
  EXPECT_EQ(t.value("SELECT display_name, added_at, status, direction, is_encrypted FROM contacts"),
            "|500||incoming|1");
  EXPECT_EQ(opened("old"), R"({"direction":"incoming","display_name":"Olga","peer_id":"old","status":"blocked"})");
  EXPECT_EQ(listed(), std::vector<std::string>{
                          R"({"peerId":"old","displayName":"Olga","addedAt":500,"status":"blocked","direction":"incoming"})"});
  // And on a sealed row it keeps name and direction.
  ASSERT_TRUE(db_add_contact(t.db(), identity, "s", "Sam", std::nullopt, std::string("incoming")).ok());
  // Status is free text here; "muted" is stored as given and not checked against a list.
  ASSERT_TRUE(db_update_contact_status(t.db(), identity, "s", "muted").ok());
  EXPECT_EQ(opened("s"), R"({"direction":"incoming","display_name":"Sam","peer_id":"s","status":"muted"})");
}

TEST_F(ContactsTest, StatusUpdateFailures) {
  // The current record is read before anything is written, so an unknown id fails in the read step
  // and no row is created for it.
  auto missing = db_update_contact_status(t.db(), identity, "nobody", "x");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "get contact failed: Query returned no rows");
  EXPECT_EQ(t.value("SELECT count(*) FROM contacts"), "0");

  ASSERT_TRUE(db_add_contact(t.db(), identity, "p", "P", std::nullopt, std::nullopt).ok());
  IdentityState other{std::optional<IdentityKeys>(keys_with_seed(9))};
  // With seed 9 the stored record cannot be opened, so the update stops before writing. Sealing a
  // new record without the old one would lose the name and direction.
  auto wrong_key = db_update_contact_status(t.db(), other, "p", "x");
  ASSERT_FALSE(wrong_key.ok());
  // rfind with position 0 is a prefix test; only the part of the message after the prefix is left
  // open.
  EXPECT_EQ(wrong_key.error().rfind("get contact failed: Failed to decrypt contact: ", 0), 0u)
      << wrong_key.error();
  EXPECT_EQ(opened("p"), R"({"direction":"outgoing","display_name":"P","peer_id":"p","status":"accepted"})");

  // The text given to RAISE comes back as the tail of the error, behind the name of the step that
  // failed.
  t.sql("CREATE TRIGGER t BEFORE UPDATE ON contacts BEGIN SELECT RAISE(ABORT, 'frozen'); END");
  EXPECT_EQ(db_update_contact_status(t.db(), identity, "p", "x").error(),
            "update contact status failed: frozen");
  // The first trigger has to go before its name can be used again; from here on inserts are
  // refused and updates are not.
  t.sql("DROP TRIGGER t; CREATE TRIGGER t BEFORE INSERT ON contacts BEGIN SELECT RAISE(ABORT, 'full'); END");
  EXPECT_EQ(db_add_contact(t.db(), identity, "q", "Q", std::nullopt, std::nullopt).error(),
            "add contact failed: full");
}

// A record that opens and parses is listed even if its fields are odd. Missing fields and values
// that are not strings read as empty, an array has no fields at all, and whitespace around the
// JSON is accepted. The peer id comes from the column, so "someone-else" inside the record has no
// effect.
TEST_F(ContactsTest, SealedJsonIsReadLeniently) {
  struct Case {
    const char* json;
    const char* listed;
  };
  const Case cases[] = {
      {R"({"status":"s","direction":"d"})",
       R"({"peerId":"row","displayName":"","addedAt":1,"status":"s","direction":"d"})"},
      {R"({"display_name":5,"status":null,"direction":"d","peer_id":"someone-else"})",
       R"({"peerId":"row","displayName":"","addedAt":1,"status":"","direction":"d"})"},
      {R"(["display_name","x"])", R"({"peerId":"row","displayName":"","addedAt":1,"status":"","direction":""})"},
      {" {\"display_name\" : \"spaced\"} \n",
       R"({"peerId":"row","displayName":"spaced","addedAt":1,"status":"","direction":""})"},
  };
  for (const Case& c : cases) {
    // The loop shares one database, and the comparison expects exactly one listed row.
    t.sql("DELETE FROM contacts");
    auto sealed = encrypt_contact_data(keys_with_seed(7).seed, c.json);
    ASSERT_TRUE(sealed.ok());
    sqlite3_stmt* stmt = nullptr;
    // is_encrypted is 2 here, so the listing must treat a non-zero value other than 1 as sealed
    // too.
    sqlite3_prepare_v2(t.raw, "INSERT INTO contacts (peer_id, added_at, encrypted_data, is_encrypted) VALUES ('row', 1, ?1, 2)",
                       -1, &stmt, nullptr);
    sqlite3_bind_blob(stmt, 1, sealed->data(), static_cast<int>(sealed->size()), SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_DONE);
    sqlite3_finalize(stmt);
    EXPECT_EQ(listed(), std::vector<std::string>{c.listed}) << c.json;
  }
}

// A row that cannot be opened is left out and named on stderr; the rest of
// the list still comes back.
TEST_F(ContactsTest, UnreadableSealedRowsAreSkipped) {
  // This row must come back in each round, which shows that one bad row does not end the listing.
  ASSERT_TRUE(db_add_contact(t.db(), identity, "good-one", "Good", std::nullopt, std::nullopt).ok());
  struct Case {
    const char* name;
    std::string peer_id;
    // Kept as a function so that the blob is made inside the loop, after the trace is set.
    std::function<Bytes()> blob;
  };
  const Case cases[] = {
      {"other seed", "0123456789abcdef",
       [] { return *encrypt_contact_data(keys_with_seed(9).seed, R"({"display_name":"x"})"); }},
      {"flipped byte", "flipped-peer",
       [] {
         Bytes b = *encrypt_contact_data(keys_with_seed(7).seed, R"({"display_name":"x"})");
         // The JSON has 20 characters, so the blob has 20 + 28 = 48 bytes and index 15 is within
         // it. One changed bit must be enough for the opening to fail.
         b[15] ^= 1;
         return b;
       }},
      {"too short", "ab", [] { return Bytes{1, 2, 3}; }},
      {"trailing text after the JSON", "trail-peer-id",
       [] { return *encrypt_contact_data(keys_with_seed(7).seed, R"({"display_name":"x"} x)"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes blob = c.blob();
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(t.raw,
                       "INSERT INTO contacts (peer_id, added_at, encrypted_data, is_encrypted) VALUES (?1, 5, ?2, 1)",
                       -1, &stmt, nullptr);
    sqlite3_bind_text(stmt, 1, c.peer_id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_blob(stmt, 2, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_DONE);
    sqlite3_finalize(stmt);

    ::testing::internal::CaptureStderr();
    // The bad row's time of 5 sorts before good-one's 1000, so the listing meets it first and has
    // to carry on past it.
    auto got = listed();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, std::vector<std::string>{
                       R"({"peerId":"good-one","displayName":"Good","addedAt":1000,"status":"accepted","direction":"outgoing"})"});
    // At most eight characters of the id are printed: "0123456789abcdef" becomes "01234567...",
    // while "ab" is shorter than the cut and appears whole.
    EXPECT_EQ(err, "[db] skipping unreadable contact " + c.peer_id.substr(0, 8) + "...\n");
    // A row left behind would print its own warning in the next round and break the exact match on
    // stderr.
    t.sql("DELETE FROM contacts WHERE peer_id = '" + c.peer_id + "'");
  }
}

// Damaged content is skipped, but a column of the wrong type or range fails the whole listing. The
// indexes in the messages count from zero.
TEST_F(ContactsTest, WrongColumnKindsStillFailTheListing) {
  ASSERT_TRUE(db_add_contact(t.db(), identity, "p", "P", std::nullopt, std::nullopt).ok());
  t.sql("UPDATE contacts SET encrypted_data = 'text, not a blob'");
  auto r = db_get_contacts(t.db(), identity);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "row read failed: invalid column type Text at index: 5, name: encrypted_data");
  // 4294967296 is 2^32, whose low 32 bits are zero, so plain truncation would make the row look
  // unsealed. encrypted_data still holds text from the step above, yet the error names index 6, so
  // is_encrypted is checked first.
  t.sql("UPDATE contacts SET is_encrypted = 4294967296");
  EXPECT_EQ(db_get_contacts(t.db(), identity).error(),
            "row read failed: integer 4294967296 out of range for a 32-bit column at index: 6, name: is_encrypted");
}

TEST_F(ContactsTest, WithoutAnIdentityNothingRunsButRemoval) {
  // A default-constructed state holds no keys, which is how a locked identity looks to the
  // commands.
  IdentityState locked_out;
  // Inserted before the counter exists, so this statement does not add to the count.
  add_plain_row("('plain', 'P', 1, 'accepted', 'outgoing')");
  testing::StatementCounter counter(t.raw);
  EXPECT_EQ(db_add_contact(t.db(), locked_out, "x", "X", std::nullopt, std::nullopt).error(),
            "Identity not unlocked");
  EXPECT_EQ(db_get_contacts(t.db(), locked_out).error(), "Identity not unlocked");
  EXPECT_EQ(db_update_contact_status(t.db(), locked_out, "plain", "s").error(), "Identity not unlocked");
  // Zero statements means the identity check comes before any SQL, including for the update of a
  // row that does exist.
  EXPECT_EQ(counter.count(), 0);
  // Removal takes no identity because it opens nothing; removing an unknown id is a success as
  // well.
  ASSERT_TRUE(db_remove_contact(t.db(), "plain").ok());
  ASSERT_TRUE(db_remove_contact(t.db(), "never-there").ok());
  EXPECT_EQ(t.value("SELECT count(*) FROM contacts"), "0");
  t.sql("DROP TABLE contacts");
  EXPECT_EQ(db_remove_contact(t.db(), "x").error(), "remove contact failed: no such table: contacts");
}

TEST_F(ContactsTest, PoisonedIdentityLockRunsNoStatement) {
  // Throws through a held guard, which leaves the identity lock poisoned for later callers.
  testing::poison_by_fault(identity);
  testing::StatementCounter counter(t.raw);
  const std::string text = "identity lock failed: poisoned lock: another task failed inside";
  EXPECT_EQ(db_add_contact(t.db(), identity, "x", "X", std::nullopt, std::nullopt).error(), text);
  EXPECT_EQ(db_get_contacts(t.db(), identity).error(), text);
  EXPECT_EQ(db_update_contact_status(t.db(), identity, "x", "s").error(), text);
  // The lock error must surface before any SQL runs, just as a missing identity does.
  EXPECT_EQ(counter.count(), 0);
  // The database lock was released on the way out.
  EXPECT_FALSE(t.state->poisoned());
  // Removal needs only the database lock, so it still works while the identity lock is poisoned.
  EXPECT_TRUE(db_remove_contact(t.db(), "x").ok());
}

}  // namespace
}  // namespace corvalin
