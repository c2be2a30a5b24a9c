// The replication extension through its SQL surface, on real files.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "ext_test_util.h"

namespace corvalin::testing {
namespace {

// Fixture for databases that live in files under a temporary directory, so that a test can close a
// file and open it again. The second argument of Db says whether the connection loads the
// replication extension; without it the file is a plain SQLite database with the bookkeeping
// tables and triggers still in it. The helpers write rows of the messages table and read them back
// in a form by which two databases can be compared.
class CrsqliteTest : public ::testing::Test {
 protected:
  // A file with a replicated messages table.
  std::string replicated(const std::string& name) {
    std::string path = dir_ / name;
    // This connection ends with the function, so what the caller finds on opening the path comes
    // from the file, not from the state of a connection.
    Db db(path, true);
    db.exec(kMessagesTable);
    EXPECT_EQ(db.scalar("SELECT crsql_as_crr('messages')"), "OK");
    return path;
  }
  // Writes a whole row in one statement; the columns not named take their defaults. id and body go
  // through quote, so they may hold any quotes.
  static void add(Db& db, const std::string& id, const std::string& body, long long ts = 1) {
    db.exec("INSERT INTO messages (id, sender_peer_id, body, timestamp) VALUES (" + quote(id) + ", 'alice', " +
            quote(body) + ", " + std::to_string(ts) + ")");
  }
  // Makes an SQL text literal: every single quote inside is written twice, so it's becomes 'it''s'
  // and an empty string becomes ''.
  static std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
      out += c;
      if (c == '\'') out += '\'';
    }
    return out + "'";
  }
  // Rows in key order, so that two databases with the same content give equal vectors.
  // typeof(timestamp) is part of the row because a number merged as text would otherwise look the
  // same.
  static std::vector<std::string> messages(Db& db) {
    return db.rows("SELECT id, sender_peer_id, body, timestamp, typeof(timestamp), delivered FROM messages ORDER BY id");
  }

  ExtTempDir dir_;
};

// The same file is opened first without the extension and then with it. The bookkeeping stays in
// the file, but the crsql_changes table and the functions belong to the connection, so the plain
// one must report them as unknown. An empty replicated table has no changes to show.
TEST_F(CrsqliteTest, SurfaceExistsOnlyWhileLoaded) {
  std::string path = replicated("a.db");
  Db plain(path, false);
  EXPECT_EQ(plain.try_exec("SELECT * FROM crsql_changes"), "no such table: crsql_changes");
  for (const char* fn : {"crsql_site_id()", "crsql_as_crr('messages')", "crsql_finalize()",
                         "crsql_begin_alter('messages')", "crsql_commit_alter('messages')"}) {
    // Cuts the call at its parenthesis, since SQLite names the bare function in its error:
    // crsql_as_crr('messages') gives crsql_as_crr.
    std::string name = std::string(fn).substr(0, std::string(fn).find('('));
    EXPECT_EQ(plain.try_exec(std::string("SELECT ") + fn), "no such function: " + name);
  }
  Db loaded(path, true);
  EXPECT_EQ(loaded.scalar("SELECT count(*) FROM crsql_changes"), "0");
}

// The id must belong to the file: it is read, the connection is closed, and a new connection to
// the same file must read the same id, while another file has a different one.
TEST_F(CrsqliteTest, SiteIdIsSixteenRandomBytesKeptInTheFile) {
  std::string a = replicated("a.db"), b = replicated("b.db");
  std::string first;
  {
    Db db(a, true);
    // Length and type are joined without a separator, so 16 and blob read as 16blob.
    EXPECT_EQ(db.scalar("SELECT length(crsql_site_id()) || typeof(crsql_site_id())"), "16blob");
    first = site_hex(db);
  }
  Db again(a, true), other(b, true);
  EXPECT_EQ(site_hex(again), first);
  EXPECT_NE(site_hex(other), first);
}

TEST_F(CrsqliteTest, AsCrrBackfillsExistingRowsAndIsIdempotent) {
  Db db(dir_ / "a.db", true);
  db.exec(kMessagesTable);
  add(db, "m1", "before");
  EXPECT_EQ(db.scalar("SELECT crsql_as_crr('messages')"), "OK");
  // Asks for everything: versions above 0, and no origin left out, because 00 is too short to be
  // the sixteen-byte id of a site.
  auto first = export_changes(db, 0, "00");
  ASSERT_EQ(first.size(), 12u);  // every column but the key
  EXPECT_EQ(first[0].pk, "'m1'");
  EXPECT_EQ(first[0].site, site_hex(db));
  std::string version = db.scalar("SELECT crsql_db_version()");

  EXPECT_EQ(db.scalar("SELECT crsql_as_crr('messages')"), "OK");
  // Had the second call backfilled again, the row's changes would be doubled or numbered anew;
  // size, first version and top version must all stand still.
  auto second = export_changes(db, 0, "00");
  ASSERT_EQ(second.size(), first.size());
  EXPECT_EQ(second[0].db_version, first[0].db_version);
  EXPECT_EQ(db.scalar("SELECT crsql_db_version()"), version);
}

// Each table here breaks one condition of replication. strict_col shows why defaults matter: a
// merge may create a row from a change of a single column, and a NOT NULL column without a default
// would refuse such a row.
TEST_F(CrsqliteTest, AsCrrRefusesTablesItCannotReplicate) {
  Db db(dir_ / "a.db", true);
  db.exec(
      "CREATE TABLE nokey (a TEXT, b TEXT);"
      "CREATE TABLE uniq (id TEXT PRIMARY KEY, email TEXT UNIQUE);"
      "CREATE TABLE strict_col (id TEXT PRIMARY KEY, must TEXT NOT NULL);"
      "CREATE TABLE onlykey (id TEXT PRIMARY KEY);"
      "CREATE VIEW v AS SELECT 1 AS x;");
  struct Case {
    const char* table;
    const char* error;
  } cases[] = {
      {"nokey", "crsql_as_crr: table 'nokey' has no primary key"},
      {"uniq", "crsql_as_crr: table 'uniq' has a unique constraint besides its primary key"},
      {"strict_col", "crsql_as_crr: column 'must' of table 'strict_col' is NOT NULL without a default"},
      {"onlykey", "crsql_as_crr: table 'onlykey' has no columns besides its primary key"},
      {"v", "crsql_as_crr: 'v' is not an ordinary table"},
      {"missing", "crsql_as_crr: no such table: missing"},
      {"__crsql_counter", "crsql_as_crr: table '__crsql_counter' cannot be replicated"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(db.try_exec(std::string("SELECT crsql_as_crr('") + c.table + "')"), c.error) << c.table;
  // A refused table must not stay registered, or later work on the replicated tables would include
  // it.
  EXPECT_EQ(db.scalar("SELECT count(*) FROM __crsql_tables"), "0");
}

// The writes happen on a connection that has none of the extension's functions, so their capture
// rests on the triggers stored in the file. The extension is loaded only afterwards, to read what
// was recorded.
TEST_F(CrsqliteTest, WritesWithoutTheExtensionAreExportedOnceItIsBack) {
  std::string path = replicated("a.db");
  {
    Db plain(path, false);
    add(plain, "m1", "hello");
    plain.exec("UPDATE messages SET body = 'edited' WHERE id = 'm1'");
    add(plain, "m2", "second");
    plain.exec("DELETE FROM messages WHERE id = 'm2'");
  }
  Db db(path, true);
  auto changes = export_changes(db, 0, "00");
  std::vector<std::string> bodies, of_deleted;
  for (const auto& c : changes) {
    if (c.pk == "'m2'") {
      // Written as cid|value|cl. A deletion has an empty cid and a NULL value, and its cl is even:
      // the insert of m2 began life 1 and the delete made it 2, which gives |NULL|2.
      of_deleted.push_back(c.cid + "|" + (c.val_null ? "NULL" : c.val) + "|" + std::to_string(c.cl));
      continue;
    }
    EXPECT_EQ(c.pk, "'m1'");
    if (c.cid == "body") bodies.push_back(c.val + "@" + std::to_string(c.col_version));
  }
  // The insert put the columns of m1 at col_version 1 and the update took body alone to 2. A
  // column is exported with its latest state, so hello never appears.
  EXPECT_EQ(bodies, std::vector<std::string>{"edited@2"});
  // The deleted row left its tombstone and nothing else.
  EXPECT_EQ(of_deleted, std::vector<std::string>{"|NULL|2"});
  // Versions follow history: the edit came after the insert.
  long long body_version = 0, sender_version = 0;
  for (const auto& c : changes) {
    if (c.cid == "body") body_version = c.db_version;
    if (c.cid == "sender_peer_id") sender_version = c.db_version;
  }
  EXPECT_GT(body_version, sender_version);
}

// Follows the life count cl through insert, delete and insert again. It starts at 1, and each
// deletion and each re-insert adds one, so an odd value means a live row and an even one a deleted
// row.
TEST_F(CrsqliteTest, DbVersionOnlyRisesAndADeleteIsExportedAsOneTombstone) {
  std::string path = replicated("a.db");
  Db db(path, true);
  add(db, "m1", "one");
  add(db, "m2", "two");
  long long before = std::stoll(db.scalar("SELECT crsql_db_version()"));
  db.exec("DELETE FROM messages");
  auto tombstones = export_changes(db, 0, "00");
  ASSERT_EQ(tombstones.size(), 2u);
  for (const auto& c : tombstones) {
    EXPECT_EQ(c.cid, "");
    EXPECT_TRUE(c.val_null);
    EXPECT_EQ(c.cl, 2);
    EXPECT_EQ(c.site, site_hex(db));
    EXPECT_GT(c.db_version, before);
  }
  long long after_delete = std::stoll(db.scalar("SELECT crsql_db_version()"));
  // The deletion took the newest numbers, so the top version is that of the last tombstone and can
  // serve as the lower bound of the next export.
  EXPECT_EQ(after_delete, tombstones.back().db_version);
  add(db, "m3", "three");
  add(db, "m1", "one again");  // a new life of m1
  auto changes = export_changes(db, after_delete, "00");
  // Two new rows with 12 columns besides the key each; the bound is exclusive, so the tombstones
  // at or below after_delete stay out.
  ASSERT_EQ(changes.size(), 24u);
  for (const auto& c : changes) {
    EXPECT_GT(c.db_version, after_delete);
    // m1 was inserted, deleted and inserted again, which is life 3; m3 is in its first life.
    EXPECT_EQ(c.cl, c.pk == "'m1'" ? 3 : 1) << c.pk << " " << c.cid;
  }
  // m1's tombstone went with its new life; m2's stays.
  auto all = export_changes(db, 0, "00");
  std::vector<std::string> dead;
  for (const auto& c : all)
    if (c.cid.empty()) dead.push_back(c.pk + "|" + std::to_string(c.cl));
  EXPECT_EQ(dead, std::vector<std::string>{"'m2'|2"});
}

// Covers the two filters of an export: a lower version bound, and a site whose own changes are
// left out because it has them already.
TEST_F(CrsqliteTest, ExportFiltersByVersionAndSiteAndKeepsOrder) {
  std::string a = replicated("a.db"), b = replicated("b.db");
  Db da(a, true), dbb(b, true);
  add(da, "m1", "one");
  add(da, "m2", "two");
  auto all = export_changes(da, 0, site_hex(dbb));
  ASSERT_EQ(all.size(), 24u);
  for (std::size_t i = 1; i < all.size(); ++i) {
    // The feed must rise by db_version, and by seq within one version, so that a reader can take
    // the last version it saw as its next bound.
    bool ordered = all[i - 1].db_version < all[i].db_version ||
                   (all[i - 1].db_version == all[i].db_version && all[i - 1].seq < all[i].seq);
    EXPECT_TRUE(ordered) << i;
  }
  // One insert gives its 12 columns a single version, and the bound is exclusive: from the version
  // of the first row on, just the 12 changes of the second are left.
  EXPECT_EQ(export_changes(da, all[0].db_version, site_hex(dbb)).size(), 12u);
  EXPECT_TRUE(export_changes(da, all.back().db_version, site_hex(dbb)).empty());
  EXPECT_TRUE(export_changes(da, 0, site_hex(da)).empty());
  // A lower-case spelling names the same site.
  std::string lower = site_hex(da);
  // std::tolower is defined for values of unsigned char and EOF, hence the cast before the call.
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(export_changes(da, 0, lower).empty());
  EXPECT_EQ(da.scalar("SELECT COALESCE(MAX(db_version), 0) FROM crsql_changes"),
            std::to_string(all.back().db_version));
}

// A merged row must be equal to the original, yet remain known as the work of the site that wrote
// it.
TEST_F(CrsqliteTest, MergeCreatesMissingRowsAndKeepsTheOriginSite) {
  std::string a = replicated("a.db"), b = replicated("b.db");
  Db da(a, true), dbb(b, true);
  add(da, "m1", "hello", 42);
  sync_into(da, dbb);
  EXPECT_EQ(messages(dbb), messages(da));
  auto forwarded = export_changes(dbb, 0, "00");
  ASSERT_EQ(forwarded.size(), 12u);
  // The origin is kept and not replaced by b's id. If b took the changes as its own, it would
  // offer them to a again.
  for (const auto& c : forwarded) EXPECT_EQ(c.site, site_hex(da));
  // The merged changes have b's own numbering, after anything b had.
  EXPECT_EQ(dbb.scalar("SELECT COALESCE(MAX(db_version), 0) FROM crsql_changes"),
            dbb.scalar("SELECT crsql_db_version()"));
  // With a's site left out b has nothing to send, which is how an exchange comes to rest.
  EXPECT_TRUE(export_changes(dbb, 0, site_hex(da)).empty());
}

TEST_F(CrsqliteTest, MergingTheSameChangesAgainChangesNothing) {
  std::string a = replicated("a.db"), b = replicated("b.db");
  Db da(a, true), dbb(b, true);
  add(da, "m1", "hello");
  da.exec("UPDATE messages SET body = 'edited', edited = 1 WHERE id = 'm1'");
  auto changes = export_changes(da, 0, site_hex(dbb));
  // merge gives back the error text, and an empty string when the change was merged or ignored.
  for (const auto& c : changes) EXPECT_EQ(merge(dbb, c), "");
  std::string version = dbb.scalar("SELECT crsql_db_version()");
  auto state = messages(dbb);
  auto exported = export_changes(dbb, 0, "00");
  for (const auto& c : changes) EXPECT_EQ(merge(dbb, c), "");
  // A repeated delivery must not take a new version. If it did, the change would look new to the
  // next database, and two peers would pass it back and forth without end.
  EXPECT_EQ(dbb.scalar("SELECT crsql_db_version()"), version);
  EXPECT_EQ(messages(dbb), state);
  EXPECT_EQ(export_changes(dbb, 0, "00").size(), exported.size());
}

// The merge rule on one column: the local value at a known version, then
// one incoming change.
TEST_F(CrsqliteTest, LastWriterWinsByVersionThenValueThenSite) {
  std::string a = replicated("a.db");
  Db db(a, true);
  add(db, "m1", "mmm");  // body at col_version 1
  db.exec("UPDATE messages SET body = 'mmm2' WHERE id = 'm1'");
  // The text is back at its first value but the writes are counted, not the differences from the
  // start: insert, edit, edit gives 1, 2, 3.
  db.exec("UPDATE messages SET body = 'mmm' WHERE id = 'm1'");  // col_version 3
  const std::string low(32, '0'), high(32, 'F');
  struct Case {
    const char* name;
    long long version;
    std::string val;
    std::string site;
    std::string body_after;
  } cases[] = {
      {"lower version loses", 2, "zzz", high, "mmm"},
      {"higher version wins", 4, "aaa", low, "aaa"},
      {"equal version, greater value wins", 4, "bbb", low, "bbb"},
      {"equal version, smaller value loses", 4, "abc", high, "bbb"},
      {"equal version and value, greater site wins", 4, "bbb", high, "bbb"},
  };
  // The cases build on one another, as each merges into the row the last one left. From mmm at 3,
  // version 2 loses and version 4 brings aaa; at version 4 bbb beats aaa, and abc loses to bbb.
  // The site is set against the expected result each time, low for a winner and high for a loser,
  // so it cannot be what decided.
  for (const auto& c : cases) {
    Change ch{"messages", "'m1'", "body", false, c.val, c.version, 1, c.site, 1, 3};
    EXPECT_EQ(merge(db, ch), "") << c.name;
    EXPECT_EQ(db.scalar("SELECT body FROM messages"), c.body_after) << c.name;
  }
  // The last case changed no text, so body_after cannot show its effect; the recorded site does.
  // It went from low to high while col_version stayed 4.
  auto body = db.rows("SELECT hex(site_id), col_version FROM crsql_changes WHERE cid = 'body'");
  EXPECT_EQ(body, std::vector<std::string>{high + "|4"});
  // The same change again, or one from a smaller site, changes nothing.
  std::string version = db.scalar("SELECT crsql_db_version()");
  EXPECT_EQ(merge(db, {"messages", "'m1'", "body", false, "bbb", 4, 1, low, 1, 3}), "");
  EXPECT_EQ(merge(db, {"messages", "'m1'", "body", false, "bbb", 4, 1, high, 1, 3}), "");
  EXPECT_EQ(db.scalar("SELECT crsql_db_version()"), version);
}

// The exported value is always text, so the merge has to restore the type from the column. The row
// is chosen to catch a guess by looks: a body of digits that must stay text, an integer wider than
// 32 bits and an empty string that must not become NULL.
TEST_F(CrsqliteTest, ValuesTravelAsTextAndComeBackWithTheirTypes) {
  std::string a = replicated("a.db"), b = replicated("b.db");
  Db da(a, true), dbb(b, true);
  da.exec("INSERT INTO messages (id, body, timestamp, encrypted, sender_name) VALUES ('m1', '123', 1700000000123, 1, '')");
  for (const auto& c : export_changes(da, 0, "00")) {
    EXPECT_FALSE(c.val_null) << c.cid;
    if (c.cid == "timestamp") {
      EXPECT_EQ(c.val, "1700000000123");
    }
  }
  sync_into(da, dbb);
  const char* q = "SELECT typeof(body), body, typeof(timestamp), timestamp, typeof(encrypted), typeof(sender_name) FROM messages";
  EXPECT_EQ(dbb.rows(q), da.rows(q));
  // scalar returns the whole first row here, joined by a bar. Comparing against fixed text as well
  // keeps the test from passing when both databases are wrong in the same way.
  EXPECT_EQ(dbb.scalar(q), "text|123|integer|1700000000123|integer|text");
}

// The key travels as an SQL literal in one text field and is read back by the merge. These keys
// have quotes at either end and inside, characters of several bytes, and text that would run as
// SQL if it were pasted into a statement unquoted.
TEST_F(CrsqliteTest, KeysWithQuotesAndNonAsciiRoundTrip) {
  std::string a = replicated("a.db"), b = replicated("b.db");
  Db da(a, true), dbb(b, true);
  const std::vector<std::string> ids = {"it's", "''", "ünïcødé ✓ 消息", "a\"b", "x'); DROP TABLE messages; --"};
  for (const auto& id : ids) add(da, id, "body of " + id);
  sync_into(da, dbb);
  EXPECT_EQ(messages(dbb), messages(da));
  EXPECT_EQ(dbb.scalar("SELECT count(*) FROM messages"), std::to_string(ids.size()));
}

// Sends malformed changes one by one and expects an exact refusal for each, with the rows, the
// clock, the top version and the unreplicated table as they were.
TEST_F(CrsqliteTest, HostileChangesAreRefusedAndWriteNothing) {
  std::string a = replicated("a.db");
  Db db(a, true);
  // An ordinary table that was never given to crsql_as_crr; a change may not write to it although
  // it exists.
  db.exec("CREATE TABLE secrets (id TEXT PRIMARY KEY, v TEXT)");
  add(db, "m1", "keep");
  const std::string site(32, 'A');
  auto before = messages(db);
  std::string version = db.scalar("SELECT crsql_db_version()");
  // Joins the clock's column names and versions into one string, so that a single comparison shows
  // any clock row added, lost or renumbered.
  std::string clock = db.scalar("SELECT group_concat(cid || col_version || db_version) FROM messages__crsql_clock");
  // The fields of a change are table, key literal, cid, NULL flag, value, col_version, db_version,
  // site, cl and seq; two optional texts at the end replace col_version and cl by strings. Most
  // column changes use col_version 9, above the stored 1, so they would win if they were not
  // refused. The limit 9007199254740992 is 2^53, and the cases with ...993 lie one above it.
  struct Case {
    const char* name;
    Change change;
    std::string error;
  } cases[] = {
      {"unknown table", {"nope", "'m1'", "body", false, "x", 9, 1, site, 1, 0}, "unknown table 'nope'"},
      {"unreplicated table", {"secrets", "'m1'", "v", false, "x", 9, 1, site, 1, 0}, "unknown table 'secrets'"},
      {"SQL in the table", {"messages; DROP TABLE messages", "'m1'", "body", false, "x", 9, 1, site, 1, 0},
       "unknown table 'messages; DROP TABLE messages'"},
      {"unknown column", {"messages", "'m1'", "nope", false, "x", 9, 1, site, 1, 0},
       "unknown column 'nope' in table 'messages'"},
      {"SQL in the column", {"messages", "'m1'", "body\" = 'x' --", false, "x", 9, 1, site, 1, 0},
       "unknown column 'body\" = 'x' --' in table 'messages'"},
      {"the key as a column", {"messages", "'m1'", "id", false, "x", 9, 1, site, 1, 0},
       "unknown column 'id' in table 'messages'"},
      {"unquoted key", {"messages", "m1", "body", false, "x", 9, 1, site, 1, 0}, "malformed pk for table 'messages'"},
      {"unterminated key", {"messages", "'m1", "body", false, "x", 9, 1, site, 1, 0}, "malformed pk for table 'messages'"},
      {"stray quote in key", {"messages", "'m'1'", "body", false, "x", 9, 1, site, 1, 0},
       "malformed pk for table 'messages'"},
      {"SQL as the key", {"messages", "'m1' OR 1=1", "body", false, "x", 9, 1, site, 1, 0},
       "malformed pk for table 'messages'"},
      {"NULL key", {"messages", "NULL", "body", false, "x", 9, 1, site, 1, 0}, "malformed pk for table 'messages'"},
      {"integer for a text key", {"messages", "5", "body", false, "x", 9, 1, site, 1, 0},
       "malformed pk for table 'messages'"},
      {"blob for a text key", {"messages", "X'6D31'", "body", false, "x", 9, 1, site, 1, 0},
       "malformed pk for table 'messages'"},
      {"column change of a deleted life", {"messages", "'m1'", "body", false, "x", 9, 1, site, 2, 0},
       "refused cl 2: a column change has an odd cl"},
      {"deletion of a live life", {"messages", "'m1'", "", true, "", 1, 1, site, 3, 0},
       "refused cl 3: a deletion has an even cl"},
      {"no life", {"messages", "'m1'", "body", false, "x", 9, 1, site, 0, 0},
       "refused cl 0: must be at least 1"},
      {"negative life", {"messages", "'m1'", "", true, "", 1, 1, site, -2, 0},
       "refused cl -2: must be at least 1"},
      {"deletion with a malformed key", {"messages", "'m1' OR 1=1", "", true, "", 1, 1, site, 2, 0},
       "malformed pk for table 'messages'"},
      {"deletion with a short site id", {"messages", "'m1'", "", true, "", 1, 1, "ABCD", 2, 0},
       "invalid site_id: expected 16 bytes"},
      {"short site id", {"messages", "'m1'", "body", false, "x", 9, 1, "ABCD", 1, 0},
       "invalid site_id: expected 16 bytes"},
      {"site id not hex", {"messages", "'m1'", "body", false, "x", 9, 1, "zz", 1, 0},
       "invalid site_id: expected 16 bytes"},
      {"no version", {"messages", "'m1'", "body", false, "x", 0, 1, site, 1, 0},
       "invalid col_version: must be at least 1"},
      {"NULL into NOT NULL", {"messages", "'m1'", "body", true, "", 9, 1, site, 1, 0},
       "invalid value for column 'body' of table 'messages': NULL in a NOT NULL column"},
      {"NULL into NOT NULL of a new row", {"messages", "'m2'", "timestamp", true, "", 9, 1, site, 1, 0},
       "invalid value for column 'timestamp' of table 'messages': NULL in a NOT NULL column"},
      {"integer given as text for col_version", {"messages", "'m1'", "body", false, "x", 9, 1, site, 1, 0, "9"},
       "invalid col_version: expected an integer"},
      {"integer given as text for cl", {"messages", "'m1'", "body", false, "x", 9, 1, site, 1, 0, "", "1"},
       "invalid cl: expected an integer"},
      {"col_version beyond 2^53", {"messages", "'m1'", "body", false, "x", 9007199254740993, 1, site, 1, 0},
       "invalid col_version: must be at most 9007199254740992"},
      {"cl beyond 2^53", {"messages", "'m1'", "body", false, "x", 9, 1, site, 9007199254740993, 0},
       "refused cl 9007199254740993: must be at most 9007199254740992"},
      {"cl at the 64-bit limit", {"messages", "'m1'", "", true, "", 1, 1, site, 9223372036854775806, 0},
       "refused cl 9223372036854775806: must be at most 9007199254740992"},
      {"negative seq", {"messages", "'m1'", "body", false, "x", 9, 1, site, 1, -1},
       "invalid seq: must be from 0 to 9007199254740992"},
      {"seq beyond 2^53", {"messages", "'m1'", "body", false, "x", 9, 1, site, 1, 9223372036854775807},
       "invalid seq: must be from 0 to 9007199254740992"},
      // One change of a later life would end the live row and leave a
      // blank one (no sender, no recipient) in its place.
      {"one column of a later life over the live row", {"messages", "'m1'", "body", false, "x", 1, 1, site, 3, 0},
       "refused cl 3: a new life of row 'm1' in table 'messages' must carry every column (1 of 12 given)"},
      {"one column of a third life of an unseen row", {"messages", "'m9'", "body", false, "x", 1, 1, site, 3, 0},
       "refused cl 3: a new life of row 'm9' in table 'messages' must carry every column (1 of 12 given)"},
      {"text for an integer", {"messages", "'m1'", "timestamp", false, "soon", 9, 1, site, 1, 0},
       "invalid value for column 'timestamp' of table 'messages': expected an integer"},
      {"fraction for an integer", {"messages", "'m1'", "timestamp", false, "1.5", 9, 1, site, 1, 0},
       "invalid value for column 'timestamp' of table 'messages': expected an integer"},
  };
  // The rows are compared after each case and not just at the end, so a change that slipped
  // through is reported under its own name.
  for (const auto& c : cases) {
    EXPECT_EQ(merge(db, c.change), c.error) << c.name;
    EXPECT_EQ(messages(db), before) << c.name;
  }
  // A refusal must not use up a version either, since a version without a change would still tell
  // peers that there is something new.
  EXPECT_EQ(db.scalar("SELECT crsql_db_version()"), version);
  EXPECT_EQ(db.scalar("SELECT group_concat(cid || col_version || db_version) FROM messages__crsql_clock"), clock);
  EXPECT_EQ(db.scalar("SELECT count(*) FROM secrets"), "0");
  EXPECT_EQ(db.try_exec("DELETE FROM crsql_changes"), "crsql_changes accepts only INSERT");
  EXPECT_EQ(db.try_exec("UPDATE crsql_changes SET val = 'x'"), "crsql_changes accepts only INSERT");
}

// Goes from the default, where a merged integer may have any 64-bit value, to a declared range on
// one column, and ends with a new connection, where the declaration no longer holds.
TEST_F(CrsqliteTest, ADeclaredRangeRefusesMergedIntegersOutsideIt) {
  std::string a = replicated("a.db");
  Db db(a, true);
  add(db, "m1", "keep");
  // Has an integer column but is not replicated, so the first refusal below can only be about the
  // missing replication.
  db.exec("CREATE TABLE plain (id TEXT PRIMARY KEY, n INTEGER)");
  // Declarations the extension refuses.
  struct Refused {
    const char* sql;
    std::string error;
  } refused[] = {
      {"SELECT crsql_column_range('plain', 'n', 0, 1)", "crsql_column_range: table 'plain' is not replicated"},
      {"SELECT crsql_column_range('messages', 'body', 0, 1)",
       "crsql_column_range: 'body' is no integer column of table 'messages'"},
      {"SELECT crsql_column_range('messages', 'nope', 0, 1)",
       "crsql_column_range: 'nope' is no integer column of table 'messages'"},
      {"SELECT crsql_column_range('messages', 'delivered', 2, 1)",
       "crsql_column_range: the lower bound is above the upper one"},
      {"SELECT crsql_column_range('messages', 'delivered', '0', 1)", "crsql_column_range: expects integer bounds"},
  };
  for (const auto& r : refused) EXPECT_EQ(db.try_exec(r.sql), r.error) << r.sql;

  const std::string site(32, 'C');
  // Undeclared, any 64-bit integer goes in.
  EXPECT_EQ(merge(db, {"messages", "'m1'", "delivered", false, "4294967296", 2, 1, site, 1, 0}), "");
  EXPECT_EQ(db.scalar("SELECT delivered FROM messages"), "4294967296");
  EXPECT_EQ(db.scalar("SELECT crsql_column_range('messages', 'delivered', -2147483648, 2147483647)"), "OK");
  const std::string out = "invalid value for column 'delivered' of table 'messages': expected an integer from "
                          "-2147483648 to 2147483647";
  struct Case {
    const char* val;
    std::string error;  // "" when merged
  } cases[] = {
      {"2147483648", out}, {"-2147483649", out}, {"9223372036854775807", out}, {"99999999999999999999",
       "invalid value for column 'delivered' of table 'messages': expected an integer"},
      {"2147483647", ""},  {"-2147483648", ""},
  };
  // Rises with every case, refused ones included, so a value in range never loses for its version:
  // 2147483647 comes at 7 and -2147483648 at 8, both above the stored 2. The value of twenty nines
  // does not fit 64 bits, so it fails as an integer before the range is looked at and its error
  // names no bounds.
  int version = 3;
  for (const auto& c : cases) {
    const std::string before = db.scalar("SELECT delivered FROM messages");
    EXPECT_EQ(merge(db, {"messages", "'m1'", "delivered", false, c.val, version++, 1, site, 1, 0}), c.error) << c.val;
    EXPECT_EQ(db.scalar("SELECT delivered FROM messages"), c.error.empty() ? c.val : before) << c.val;
  }
  // Another column and a NULL are not concerned.
  EXPECT_EQ(merge(db, {"messages", "'m1'", "timestamp", false, "4294967296", 9, 1, site, 1, 0}), "");
  // The declaration lasts for the connection, not the file.
  Db again(a, true);
  // The file is the same and the first connection is still open, but the range was declared on
  // that one only, so 2^32 is accepted here.
  EXPECT_EQ(merge(again, {"messages", "'m1'", "delivered", false, "4294967296", 20, 1, site, 1, 0}), "");
}

// Makes the write of the row itself fail inside a merge, to check that the bookkeeping which goes
// with it is undone too.
TEST_F(CrsqliteTest, AFailedMergeLeavesNothingOfItself) {
  std::string a = replicated("a.db");
  Db db(a, true);
  add(db, "m1", "keep");
  // Fires for the key new alone, so the setup row m1 is untouched and the merge fails with the
  // trigger's own text.
  db.exec("CREATE TRIGGER refuse BEFORE INSERT ON messages WHEN NEW.id = 'new' BEGIN SELECT RAISE(ABORT, 'refused by trigger'); END;");
  std::string version = db.scalar("SELECT crsql_db_version()");
  std::string sites = db.scalar("SELECT count(*) FROM __crsql_sites");
  // The origin is a site this file has not met. Taking its change would record it, so the count of
  // __crsql_sites shows whether the failed merge left it behind.
  Change c{"messages", "'new'", "body", false, "x", 1, 1, std::string(32, 'B'), 1, 0};
  EXPECT_EQ(merge(db, c), "refused by trigger");
  EXPECT_EQ(db.scalar("SELECT count(*) FROM messages"), "1");
  EXPECT_EQ(db.scalar("SELECT crsql_db_version()"), version);
  EXPECT_EQ(db.scalar("SELECT count(*) FROM __crsql_sites"), sites);
  EXPECT_EQ(db.scalar("SELECT count(*) FROM messages__crsql_clock WHERE pk0 = 'new'"), "0");
}

TEST_F(CrsqliteTest, ConvergesWhateverTheOrderOfMerges) {
  // Three sites write the same message's columns; every order of delivering
  // the three change sets gives the same row.
  std::vector<std::vector<Change>> sets;
  std::vector<std::string> seed_paths;
  for (int i = 0; i < 3; ++i) {
    std::string path = replicated("w" + std::to_string(i) + ".db");
    Db db(path, true);
    add(db, "m1", "body " + std::to_string(i), 100 + i);
    if (i == 1) db.exec("UPDATE messages SET body = 'edited on 1', delivered = 2 WHERE id = 'm1'");
    if (i == 2) db.exec("UPDATE messages SET delivered = 3 WHERE id = 'm1'");
    sets.push_back(export_changes(db, 0, "00"));
  }
  // std::next_permutation stops when it returns to sorted order, so starting from the sorted one
  // visits all six orders.
  std::vector<int> order = {0, 1, 2};
  std::vector<std::string> first_result;
  int run = 0;
  do {
    // A new file for each order; merged into a used one, the changes would find the result already
    // there and test nothing.
    std::string path = replicated("r" + std::to_string(run++) + ".db");
    Db db(path, true);
    for (int i : order)
      for (const auto& c : sets[i]) EXPECT_EQ(merge(db, c), "");
    auto result = messages(db);
    if (first_result.empty()) first_result = result;
    EXPECT_EQ(result, first_result);
  } while (std::next_permutation(order.begin(), order.end()));
  ASSERT_EQ(first_result.size(), 1u);
  // Each column is decided on its own. The body of site 1 stands at version 2 against 1 elsewhere.
  // The timestamps 100, 101 and 102 tie at version 1 and the greatest wins. delivered is at
  // version 2 on sites 1 and 2, and 3 beats 2. The row is thus a mix that no site wrote.
  EXPECT_EQ(first_result[0], "m1|alice|edited on 1|102|integer|3");
}

// Runs schema changes between crsql_begin_alter and crsql_commit_alter: a column added, a removal
// rolled back, and the same removal committed. After each step a write must still reach the feed.
TEST_F(CrsqliteTest, AlterBracketKeepsTheTableReplicatedWithTheNewColumn) {
  std::string path = dir_ / "a.db";
  Db db(path, true);
  db.exec("CREATE TABLE messages (id TEXT NOT NULL PRIMARY KEY, body TEXT NOT NULL DEFAULT '')");
  db.exec("SELECT crsql_as_crr('messages')");
  db.exec("INSERT INTO messages (id, body) VALUES ('m1', 'old')");
  db.exec(
      "BEGIN;"
      "SELECT crsql_begin_alter('messages');"
      "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0;"
      "UPDATE messages SET delivered = 1;"
      "SELECT crsql_commit_alter('messages');"
      "COMMIT;");
  EXPECT_EQ(db.rows("SELECT cid, val FROM crsql_changes ORDER BY cid"),
            (std::vector<std::string>{"body|old", "delivered|1"}));
  db.exec("UPDATE messages SET delivered = 2 WHERE id = 'm1'");
  // The column entered the feed at version 1, although it was filled by an UPDATE inside the
  // bracket, so this first later edit is version 2.
  EXPECT_EQ(db.scalar("SELECT val || '@' || col_version FROM crsql_changes WHERE cid = 'delivered'"), "2@2");
  db.exec("INSERT INTO messages (id, body) VALUES ('m2', 'new')");
  // One change for body and one for the new column: the triggers now cover both.
  EXPECT_EQ(db.scalar("SELECT count(*) FROM crsql_changes WHERE pk = 'm2'"), "2");

  // Rolled back, the bracket leaves the table as it was, triggers included.
  db.exec(
      "BEGIN;"
      "SELECT crsql_begin_alter('messages');"
      "ALTER TABLE messages DROP COLUMN delivered;"
      "SELECT crsql_commit_alter('messages');"
      "ROLLBACK;");
  // An ordinary write as the probe: it reaches the feed only if the rollback also restored the
  // triggers that the bracket had replaced.
  db.exec("UPDATE messages SET body = 'after rollback' WHERE id = 'm1'");
  EXPECT_EQ(db.scalar("SELECT val FROM crsql_changes WHERE pk = 'm1' AND cid = 'body'"), "after rollback");

  // A dropped column leaves the feed; the others keep their versions.
  db.exec(
      "BEGIN;"
      "SELECT crsql_begin_alter('messages');"
      "ALTER TABLE messages DROP COLUMN delivered;"
      "SELECT crsql_commit_alter('messages');"
      "COMMIT;");
  // body of m1 is at 2, the insert and the one edit after the rollback; dropping the other column
  // did not count as a write to it.
  EXPECT_EQ(db.rows("SELECT pk, cid, val, col_version FROM crsql_changes ORDER BY pk, cid"),
            (std::vector<std::string>{"m1|body|after rollback|2", "m2|body|new|1"}));
  EXPECT_EQ(db.try_exec("SELECT crsql_begin_alter('nope')"), "crsql_begin_alter: table 'nope' is not replicated");
}

// Adds a column with a plain ALTER TABLE. The open connection must export and merge it at once,
// and the triggers, which were written without it, must cover it after the next load.
TEST_F(CrsqliteTest, AColumnAddedWithoutTheBracketIsReplicatedToo) {
  std::string path = dir_ / "a.db";
  {
    Db db(path, true);
    db.exec("CREATE TABLE messages (id TEXT NOT NULL PRIMARY KEY, body TEXT NOT NULL DEFAULT '')");
    db.exec("SELECT crsql_as_crr('messages')");
    db.exec("INSERT INTO messages (id, body) VALUES ('m1', 'old')");
    db.exec("ALTER TABLE messages ADD COLUMN expires_at INTEGER NOT NULL DEFAULT 0");
    // Same connection: exported and merged at once.
    EXPECT_EQ(db.scalar("SELECT count(*) FROM crsql_changes WHERE cid = 'expires_at'"), "1");
    // The value is sent as text and must be stored as an integer. Its version 5 is above the
    // column's own, so it wins.
    EXPECT_EQ(merge(db, {"messages", "'m1'", "expires_at", false, "99", 5, 1, std::string(32, 'C'), 1, 0}), "");
    EXPECT_EQ(db.scalar("SELECT expires_at || typeof(expires_at) FROM messages"), "99integer");
  }
  // The next load brings the triggers in line, so updates are captured.
  Db db(path, true);
  db.exec("UPDATE messages SET expires_at = 100 WHERE id = 'm1'");
  // The merge left the column at version 5 and the local update adds one. A trigger that did not
  // know the column would have left 99@5.
  EXPECT_EQ(db.scalar("SELECT val || '@' || col_version FROM crsql_changes WHERE cid = 'expires_at'"), "100@6");
}

// A key of two columns with different types, whose parts must both survive the one key field of a
// change.
TEST_F(CrsqliteTest, CompositeKeysRoundTrip) {
  std::string pa = dir_ / "a.db", pb = dir_ / "b.db";
  const char* table =
      "CREATE TABLE reactions (message_id TEXT NOT NULL, peer INTEGER NOT NULL, emoji TEXT NOT NULL DEFAULT '', "
      "PRIMARY KEY (message_id, peer));";
  Db a(pa, true), b(pb, true);
  for (Db* d : {&a, &b}) {
    d->exec(table);
    d->exec("SELECT crsql_as_crr('reactions')");
  }
  // Chosen for the reading of the key: a quote inside the text part and a negative number in the
  // integer part.
  a.exec("INSERT INTO reactions VALUES ('m''1', 7, '👍'), ('m2', -3, 'x')");
  sync_into(a, b);
  EXPECT_EQ(b.rows("SELECT message_id, peer, typeof(peer), emoji FROM reactions ORDER BY 1"),
            a.rows("SELECT message_id, peer, typeof(peer), emoji FROM reactions ORDER BY 1"));
  Change bad{"reactions", "X'0102'", "emoji", false, "x", 9, 1, std::string(32, 'D'), 1, 0};
  EXPECT_EQ(merge(b, bad), "malformed pk for table 'reactions'");
  // A valid literal for the first part, but the second is missing. A key that names half of a row
  // must be refused rather than completed.
  bad.pk = "'m2'";
  EXPECT_EQ(merge(b, bad), "malformed pk for table 'reactions'");
}

// SQLite carries out a REPLACE by removing the old row and inserting a new one. The feed must show
// it as a newer write of the whole row, or peers that hold the old row would keep some of its
// columns.
TEST_F(CrsqliteTest, AReplaceWritesEveryColumnAboveTheRowItDisplaced) {
  std::string a = replicated("a.db");
  Db db(a, true);
  add(db, "m1", "first");
  db.exec("UPDATE messages SET body = 'edited', edited = 1 WHERE id = 'm1'");  // two columns at 2
  long long before = std::stoll(db.scalar("SELECT crsql_db_version()"));
  db.exec("INSERT OR REPLACE INTO messages (id, body) VALUES ('m1', 'replaced')");
  auto changes = export_changes(db, before, "00");
  // All columns go to 3, one above the highest version of the old row, even the ten that stood at
  // 1. Columns not named in the REPLACE are written too, with their defaults, so edited returns to
  // 0.
  ASSERT_EQ(changes.size(), 12u);  // every column once, none from the old row
  for (const auto& c : changes) {
    EXPECT_EQ(c.col_version, 3) << c.cid;
    if (c.cid == "body") {
      EXPECT_EQ(c.val, "replaced");
    }
    if (c.cid == "edited") {
      EXPECT_EQ(c.val, "0");
    }
  }
  EXPECT_EQ(export_changes(db, 0, "00").size(), 12u);
  // The clock keeps one record with an empty cid for a row written whole. The separate records
  // that the edit made for body and edited must be gone, or they would compete with it.
  EXPECT_EQ(db.scalar("SELECT count(*) FROM messages__crsql_clock WHERE pk0 = 'm1' AND cid <> ''"), "0");
  // Writing a column again outranks the replacing row.
  db.exec("UPDATE OR IGNORE messages SET body = 'again' WHERE id = 'm1'");
  EXPECT_EQ(db.scalar("SELECT val || '@' || col_version FROM crsql_changes WHERE cid = 'body'"), "again@4");
}

// A row written again whole (a rotated group key, a contact sealed anew)
// goes out as a REPLACE. The later write must win wherever the earlier one
// is held, even when its text sorts lower, and whichever device merged the
// earlier one or wrote it too: three databases, every exchange order.
TEST_F(CrsqliteTest, AReplaceWinsWhereverTheRowItReplacedIsHeld) {
  // Each write names a device, 0 for a, 1 for b and 2 for c, and the text it puts in place of zz
  // old at version 1. One REPLACE leads to version 2 and beats the old text although aa sorts
  // lower. Two on different devices tie at 2 and the greater text wins. Two on device 0 reach 3
  // and beat the 2 of device 2.
  struct Case {
    const char* name;
    // Writes after all three hold a's "zz old": who replaces with what, in turn.
    std::vector<std::pair<int, std::string>> writes;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"one replace with a lower text", {{0, "aa new"}}, "aa new"},
      {"a replace on a device that merged the row", {{1, "aa new"}}, "aa new"},
      {"a replace on each, neither seeing the other's", {{1, "zz old"}, {0, "aa new"}}, "zz old"},  // a tie: the greater text
      {"replaced twice on one device, once on another", {{0, "mm"}, {0, "aa new"}, {2, "bb"}}, "aa new"},
  };
  for (std::size_t n = 0; n < cases.size(); ++n) {
    const Case& test = cases[n];
    const std::string prefix = "case" + std::to_string(n);
    const std::string base[3] = {replicated(prefix + "-a.db"), replicated(prefix + "-b.db"), replicated(prefix + "-c.db")};
    {
      // The scope closes the three connections before the files are copied; content still in a
      // write-ahead log would be missing from a copy of the main file.
      Db a(base[0], true), b(base[1], true), c(base[2], true);
      add(a, "k", "zz old");
      sync_into(a, b);
      sync_into(a, c);
      Db* dbs[3] = {&a, &b, &c};
      for (const auto& [who, body] : test.writes)
        dbs[who]->exec("INSERT OR REPLACE INTO messages (id, sender_peer_id, body, timestamp) VALUES ('k', 'alice', " +
                       quote(body) + ", 2)");
    }
    std::vector<int> order = {0, 1, 2};
    int run = 0;
    do {
      std::vector<std::string> paths;
      for (int i = 0; i < 3; ++i) {
        paths.push_back(dir_ / (prefix + "-run" + std::to_string(run) + "-" + std::to_string(i) + ".db"));
        // Each order starts from copies of the same three files, since the merges change them. The
        // site id is in the file, so a copy acts as the same device.
        std::filesystem::copy_file(base[i], paths.back());
      }
      ++run;
      Db d0(paths[0], true), d1(paths[1], true), d2(paths[2], true);
      Db* dbs[3] = {&d0, &d1, &d2};
      // Each database passes its changes to the next in a ring. After one round the second has not
      // heard from the third, whose changes went to the first in the last step; the second round
      // brings them on. In order 0, 1, 2 the writes of 2 reach 0 in round one and 1 in round two.
      for (int round = 0; round < 2; ++round)
        for (int s = 0; s < 3; ++s) sync_into(*dbs[order[s]], *dbs[order[(s + 1) % 3]]);
      for (int i = 0; i < 3; ++i)
        EXPECT_EQ(dbs[i]->scalar("SELECT body FROM messages WHERE id = 'k'"), test.expected)
            << test.name << ", order " << order[0] << order[1] << order[2] << ", database " << i;
    } while (std::next_permutation(order.begin(), order.end()));
  }
}

// Writes alternate between two tables, because one lower bound serves an export of both and a
// number must not mean two different moments.
TEST_F(CrsqliteTest, ReplicatedTablesShareOneNumbering) {
  Db db(dir_ / "a.db", true);
  db.exec(kMessagesTable);
  db.exec("CREATE TABLE notes (id INTEGER PRIMARY KEY, text TEXT NOT NULL DEFAULT '')");
  db.exec("SELECT crsql_as_crr('messages'); SELECT crsql_as_crr('notes');");
  add(db, "m1", "one");
  db.exec("INSERT INTO notes (id, text) VALUES (7, 'note')");
  add(db, "m2", "two");
  // With m2 goes the record that held its version. A next number taken from the highest one left
  // in the clock could repeat numbers already handed out, so it has to come from a counter.
  db.exec("DELETE FROM messages WHERE id = 'm2'");  // the top version goes
  db.exec("UPDATE notes SET text = 'edited' WHERE id = 7");
  // The brackets are needed because table is an SQL keyword. quote shows the type of each key:
  // text in quotes, the integer without.
  EXPECT_EQ(db.rows("SELECT [table], quote(pk), cid FROM crsql_changes WHERE cid IN ('body', 'text') ORDER BY db_version"),
            (std::vector<std::string>{"messages|'m1'|body", "notes|7|text"}));
  auto versions = db.rows("SELECT db_version FROM crsql_changes WHERE cid IN ('body', 'text') ORDER BY db_version");
  ASSERT_EQ(versions.size(), 2u);
  // The edit is numbered after everything, the deleted row's insert included.
  EXPECT_GT(std::stoll(versions[1]), std::stoll(versions[0]) + 2);
  EXPECT_EQ(db.scalar("SELECT crsql_db_version()"), versions[1]);
}

TEST_F(CrsqliteTest, FinalizeLeavesTheConnectionUsable) {
  std::string a = replicated("a.db"), b = replicated("b.db");
  Db da(a, true), dbb(b, true);
  add(da, "m1", "one");
  sync_into(da, dbb);  // fills b's statement cache
  // Drops the statements kept for merging while the connection stays open; the sync after it has
  // to prepare them again.
  EXPECT_EQ(dbb.scalar("SELECT crsql_finalize()"), "OK");
  add(da, "m2", "two");
  sync_into(da, dbb);
  EXPECT_EQ(dbb.scalar("SELECT count(*) FROM messages"), "2");
  // Both connections close with sqlite3_close: nothing was left prepared.
}


// Deletions between three databases. a deletes m1; b still holds m1 and
// edits it twice after (a live row at a higher col_version than a ever
// saw); c marks m1 delivered and writes m3. Whatever order the three meet
// in, all end with m1 gone and everything else merged.
TEST_F(CrsqliteTest, ADeletionWinsInEveryExchangeOrderOfThreeDatabases) {
  const std::string base[3] = {replicated("a.db"), replicated("b.db"), replicated("c.db")};
  {
    // All writes are made here once and the connections are closed, so that each order below
    // starts from the same conflict.
    Db a(base[0], true), b(base[1], true), c(base[2], true);
    add(a, "m1", "one");
    add(a, "m2", "two");
    sync_into(a, b);
    sync_into(a, c);
    a.exec("DELETE FROM messages WHERE id = 'm1'");
    // With the next line this takes body to version 3 in life 1, above anything a wrote to m1. The
    // deletion still wins because it is life 2, and lives are compared before column versions.
    b.exec("UPDATE messages SET body = 'edited on b', edited = 1 WHERE id = 'm1'");
    b.exec("UPDATE messages SET body = 'edited twice' WHERE id = 'm1'");
    b.exec("UPDATE messages SET delivered = 1 WHERE id = 'm2'");
    c.exec("UPDATE messages SET delivered = 2 WHERE id = 'm1'");
    add(c, "m3", "three", 3);
  }
  // m2 has delivered 1 from b and m3 comes from c, which shows that the deletion of m1 did not
  // hold back changes to other rows.
  const std::vector<std::string> expected = {"m2|alice|two|1|integer|1", "m3|alice|three|3|integer|0"};
  std::vector<int> order = {0, 1, 2};
  int run = 0;
  do {
    std::vector<std::string> paths;
    for (int i = 0; i < 3; ++i) {
      paths.push_back(dir_ / ("run" + std::to_string(run) + "-" + std::to_string(i) + ".db"));
      std::filesystem::copy_file(base[i], paths.back());
    }
    ++run;
    Db d0(paths[0], true), d1(paths[1], true), d2(paths[2], true);
    Db* dbs[3] = {&d0, &d1, &d2};
    std::string label = "order " + std::to_string(order[0]) + std::to_string(order[1]) + std::to_string(order[2]);
    // Around the ring twice: each meets the next in the given order.
    for (int round = 0; round < 2; ++round)
      for (int s = 0; s < 3; ++s) sync_into(*dbs[order[s]], *dbs[order[(s + 1) % 3]]);
    for (Db* db : dbs) {
      EXPECT_EQ(messages(*db), expected) << label;
      // Beyond the missing row, no column record of m1 may be left; one that stayed could be
      // exported as if the row were alive.
      EXPECT_EQ(db->scalar("SELECT count(*) FROM messages__crsql_clock WHERE pk0 = 'm1'"), "0") << label;
      // Each passes the deletion on, and nothing else of m1.
      std::vector<std::string> of_m1;
      for (const auto& c : export_changes(*db, 0, "00"))
        if (c.pk == "'m1'") of_m1.push_back(c.cid + "|" + std::to_string(c.cl) + "|" + c.site);
      // One deletion at life 2 with a as its origin. d0 is a copy of a's file and so has a's site
      // id, and the two others must pass it on unaltered.
      EXPECT_EQ(of_m1, std::vector<std::string>{"|2|" + site_hex(d0)}) << label;
    }
    // Meeting again changes nothing.
    std::string versions[3];
    // Taken once all agree. Each neighbouring pair then meets in both directions, and a version
    // that rises would mean that settled changes are still being written again.
    for (int i = 0; i < 3; ++i) versions[i] = dbs[i]->scalar("SELECT crsql_db_version()");
    for (int s = 0; s < 3; ++s) {
      sync_into(*dbs[s], *dbs[(s + 1) % 3]);
      sync_into(*dbs[(s + 1) % 3], *dbs[s]);
    }
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(dbs[i]->scalar("SELECT crsql_db_version()"), versions[i]) << label;
      EXPECT_EQ(messages(*dbs[i]), expected) << label;
    }
  } while (std::next_permutation(order.begin(), order.end()));
  // Three databases have 3! = 6 orders; the count guards against a loop that ended early.
  EXPECT_EQ(run, 6);
}

// One key's life against one incoming change: the rule that lives come
// before column versions.
TEST_F(CrsqliteTest, AStaleChangeNeverBringsBackADeletedRow) {
  const std::string peer(32, 'B');
  struct Case {
    const char* name;
    const char* local;  // SQL that leaves m1 in the state tested
    Change incoming;
    std::string body_after;  // "<none>" when the row is absent
    long long life_after;
    bool ignored;            // nothing is written
  } cases[] = {
      {"a live change of the deleted life",
       "DELETE FROM messages WHERE id = 'm1'",
       {"messages", "'m1'", "body", false, "back", 50, 1, peer, 1, 4}, "<none>", 2, true},
      {"a deletion of the local life",
       "UPDATE messages SET body = 'edited' WHERE id = 'm1'",
       {"messages", "'m1'", "", true, "", 1, 1, peer, 2, 0}, "<none>", 2, false},
      {"an older deletion of a re-inserted row",
       "DELETE FROM messages WHERE id = 'm1'; INSERT INTO messages (id, body) VALUES ('m1', 'again')",
       {"messages", "'m1'", "", true, "", 1, 1, peer, 2, 0}, "again", 3, true},
      // A newer life comes whole or not at all (see ALaterLifeIsTakenOnlyWhole).
      {"one change of a newer life over a deletion",
       "DELETE FROM messages WHERE id = 'm1'",
       {"messages", "'m1'", "body", false, "reborn", 1, 1, peer, 3, 4}, "<none>", 2, true},
      {"one change of a newer life over the old live row",
       "UPDATE messages SET body = 'old life', delivered = 3 WHERE id = 'm1'",
       {"messages", "'m1'", "body", false, "reborn", 1, 1, peer, 3, 4}, "old life", 1, true},
      {"a deletion of a newer life",
       "DELETE FROM messages WHERE id = 'm1'; INSERT INTO messages (id, body) VALUES ('m1', 'again')",
       {"messages", "'m1'", "", true, "", 1, 1, peer, 4, 0}, "<none>", 4, false},
  };
  // A new file for each case, because the local SQL decides the state that the incoming change
  // meets.
  int n = 0;
  for (const auto& c : cases) {
    std::string path = replicated("case" + std::to_string(n++) + ".db");
    Db db(path, true);
    add(db, "m1", "one");
    db.exec(c.local);
    std::string version = db.scalar("SELECT crsql_db_version()");
    const std::string refused = merge(db, c.incoming);
    // The two changes with cl 3 bring one column of twelve for a life the database does not have,
    // which is an error. A change that is merely out of date is ignored without one, such as
    // col_version 50 in life 1 against a row deleted in life 2.
    if (c.incoming.cl == 3)
      EXPECT_EQ(refused, "refused cl 3: a new life of row 'm1' in table 'messages' must carry every column (1 of 12 given)")
          << c.name;
    else
      EXPECT_EQ(refused, "") << c.name;
    EXPECT_EQ(db.scalar("SELECT body FROM messages WHERE id = 'm1'"), c.body_after == "<none>" ? "<no row>" : c.body_after)
        << c.name;
    // The changes of m1 in one export share a cl, so any of them gives the life: 1 or 3 for a live
    // row, 2 or 4 for a tombstone. The last case goes insert 1, delete 2, insert 3, then the
    // incoming deletion makes 4.
    long long life = 0;
    for (const auto& ch : export_changes(db, 0, "00"))
      if (ch.pk == "'m1'") life = ch.cl;
    EXPECT_EQ(life, c.life_after) << c.name;
    // An ignored change must not move the top version, while one that took effect must, so that it
    // is exported onward.
    if (c.ignored) {
      EXPECT_EQ(db.scalar("SELECT crsql_db_version()"), version) << c.name;
    } else {
      EXPECT_GT(std::stoll(db.scalar("SELECT crsql_db_version()")), std::stoll(version)) << c.name;
    }
  }
}

// A re-insert after a deletion reaches a database that merged the
// deletion and one that still holds the first life.
TEST_F(CrsqliteTest, AReinsertAfterADeletionIsANewLifeEverywhere) {
  std::string a = replicated("a.db"), b = replicated("b.db"), c = replicated("c.db");
  Db da(a, true), dbb(b, true), dc(c, true);
  add(da, "m1", "first", 10);
  sync_into(da, dbb);
  sync_into(da, dc);
  // Takes body and delivered to version 2 in life 1. The re-insert on a starts its columns lower,
  // so it can win on c through its life alone.
  dc.exec("UPDATE messages SET body = 'first, edited on c', delivered = 3 WHERE id = 'm1'");
  da.exec("DELETE FROM messages WHERE id = 'm1'");
  sync_into(da, dbb);
  EXPECT_EQ(dbb.scalar("SELECT count(*) FROM messages"), "0");
  da.exec("INSERT INTO messages (id, sender_peer_id, body, timestamp) VALUES ('m1', 'alice', 'second', 20)");
  sync_into(da, dbb);
  // c never received the deletion by itself; it goes from life 1 straight to life 3 and has to
  // drop the old row on the way.
  sync_into(da, dc);
  // delivered is 0, the default of the new insert. A 3 here would mean that c's edit of the first
  // life had leaked into the second.
  const std::vector<std::string> second = {"m1|alice|second|20|integer|0"};
  EXPECT_EQ(messages(dbb), second);
  EXPECT_EQ(messages(dc), second);
  // c's edits of the first life lose everywhere, sent before or after.
  sync_into(dc, da);
  sync_into(dc, dbb);
  EXPECT_EQ(messages(da), second);
  EXPECT_EQ(messages(dbb), second);
  // The second life is edited like any row.
  dbb.exec("UPDATE messages SET body = 'second, edited' WHERE id = 'm1'");
  // Life 3 on each side now, so the column version decides again and b's edit wins as it would in
  // any row.
  sync_into(dbb, da);
  sync_into(dbb, dc);
  EXPECT_EQ(da.scalar("SELECT body FROM messages"), "second, edited");
  EXPECT_EQ(dc.scalar("SELECT body FROM messages"), "second, edited");
}

// A later life of a row is taken only whole: its first export (the row
// record, every column, one version) replaces the old life in one step, a
// column edited after the re-insert included; part of it changes nothing.
TEST_F(CrsqliteTest, ALaterLifeIsTakenOnlyWhole) {
  std::string a = replicated("a.db"), b = replicated("b.db");
  Db da(a, true), dbb(b, true);
  add(da, "m1", "first", 10);
  sync_into(da, dbb);
  da.exec("DELETE FROM messages WHERE id = 'm1'");
  da.exec("INSERT INTO messages (id, sender_peer_id, recipient_peer_id, body, timestamp) VALUES ('m1', 'alice', 'bob', 'second', 20)");
  da.exec("UPDATE messages SET body = 'second, edited', delivered = 2 WHERE id = 'm1'");
  const auto changes = export_changes(da, 0, site_hex(dbb));
  // b still holds the first life, live.
  const std::vector<std::string> first = messages(dbb);
  ASSERT_EQ(first, std::vector<std::string>{"m1|alice|first|10|integer|0"});

  // Any part of the new life's run, merged as the database layer merges,
  // is refused at its end and leaves the old life.
  std::vector<Change> part;
  // Five of the changes that belong to life 3, fewer than the twelve columns a new life needs.
  for (const auto& c : changes)
    if (c.cl == 3 && part.size() < 5) part.push_back(c);
  ASSERT_EQ(part.size(), 5u);
  dbb.exec("BEGIN");
  // While rows are held, merge keeps a row's changes back and reports no error; crsql_end_row then
  // judges them together. That allows a new life to arrive as several changes and still be taken
  // or refused as one.
  dbb.exec("SELECT crsql_hold_rows(1)");
  for (const auto& c : part) EXPECT_EQ(merge(dbb, c), "");
  EXPECT_EQ(dbb.try_exec("SELECT crsql_end_row()"),
            "refused cl 3: a new life of row 'm1' in table 'messages' must carry every column (5 of "
            "12 given)");
  dbb.exec("SELECT crsql_hold_rows(0)");
  dbb.exec("COMMIT");
  EXPECT_EQ(messages(dbb), first);
  // A commit with the part still held fails rather than drop it unseen.
  dbb.exec("BEGIN");
  dbb.exec("SELECT crsql_hold_rows(1)");
  for (const auto& c : part) EXPECT_EQ(merge(dbb, c), "");
  EXPECT_EQ(dbb.try_exec("COMMIT"), "crsql_changes: a row's changes were held and never ended (crsql_end_row)");
  dbb.exec("SELECT crsql_hold_rows(0)");
  EXPECT_EQ(messages(dbb), first);

  // The whole export: the new life with its edit, nothing of the old one.
  sync_into(da, dbb);
  // The row is a's second life with its later edit: recipient, body, timestamp and delivered all
  // come from there, and nothing is left of the first text or its timestamp 10.
  EXPECT_EQ(dbb.rows("SELECT id, sender_peer_id, recipient_peer_id, body, timestamp, delivered FROM messages"),
            std::vector<std::string>{"m1|alice|bob|second, edited|20|2"});
  EXPECT_EQ(export_changes(dbb, 0, "00").back().cl, 3);
  // Merged again, it changes nothing.
  const std::string version = dbb.scalar("SELECT crsql_db_version()");
  sync_into(da, dbb);
  EXPECT_EQ(dbb.scalar("SELECT crsql_db_version()"), version);
}

// A file whose tables were replicated before deletions were recorded gets
// the record of lives at its next load, and records deletions from then on.
TEST_F(CrsqliteTest, AFileWithoutLivesIsRepairedAtLoad) {
  std::string path = replicated("a.db");
  {
    Db db(path, true);
    add(db, "m1", "one");
    add(db, "m2", "two");
  }
  {
    Db plain(path, false);
    // Done without the extension, so that nothing puts the table back before the next load. The
    // file then looks like one in which only the column clock was ever kept.
    plain.exec("DROP TABLE messages__crsql_lives");
  }
  Db db(path, true);
  EXPECT_EQ(db.scalar("SELECT count(*) FROM sqlite_schema WHERE name = 'messages__crsql_lives'"), "1");
  // A deletion can be exported only if it is recorded in the table of lives, so the tombstone at
  // life 2 shows that the repaired table is also written to.
  db.exec("DELETE FROM messages WHERE id = 'm1'");
  std::vector<std::string> dead;
  for (const auto& c : export_changes(db, 0, "00"))
    if (c.cid.empty()) dead.push_back(c.pk + "|" + std::to_string(c.cl));
  EXPECT_EQ(dead, std::vector<std::string>{"'m1'|2"});
}

// A file whose triggers numbered changes without the counter (as earlier
// builds wrote them): at load the triggers are written anew and the counter
// takes the top version, so the next change is numbered above every other.
TEST_F(CrsqliteTest, AFileWithTriggersFromBeforeTheCounterIsRepairedAtLoad) {
  std::string path = replicated("a.db");
  {
    Db db(path, true);
    add(db, "m1", "one");
  }
  {
    Db plain(path, false);
    // This trigger takes the highest version in the clock plus one and leaves __crsql_counter
    // alone. m1 was numbered 1 through the counter; m2 and m3 get 2 and 3 while the counter stays
    // at 1.
    plain.exec(
        "DROP TRIGGER messages__crsql_ai; CREATE TRIGGER messages__crsql_ai AFTER INSERT ON messages FOR EACH ROW "
        "BEGIN INSERT INTO messages__crsql_clock (pk0, cid, col_version, db_version, site, seq, mask) VALUES "
        "(NEW.id, '', 1, (SELECT MAX(db_version) FROM messages__crsql_clock) + 1, 0, 0, 0); END;");
    add(plain, "m2", "two");
    add(plain, "m3", "three");
  }
  Db db(path, true);
  // The load has to lift the counter from 1 to 3. Left at 1, it would number m4 as 2, which m2
  // already has, and a peer that had read up to 3 would never be sent m4.
  EXPECT_EQ(db.scalar("SELECT crsql_db_version()"), "3");
  add(db, "m4", "four");
  EXPECT_EQ(db.rows("SELECT pk0 || ':' || db_version FROM messages__crsql_clock ORDER BY db_version"),
            (std::vector<std::string>{"m1:1", "m2:2", "m3:3", "m4:4"}));
}

TEST_F(CrsqliteTest, AFileWhoseReplaceStartedAtOneIsRepairedAtLoad) {
  std::string path = replicated("a.db");
  {
    Db plain(path, false);
    // This trigger uses the counter and the lives, but writes the new row's record with a fixed
    // col_version of 1, whatever stood there before.
    plain.exec(
        "DROP TRIGGER messages__crsql_ai; CREATE TRIGGER messages__crsql_ai AFTER INSERT ON messages FOR EACH ROW "
        "BEGIN UPDATE __crsql_counter SET v = v + 1 WHERE id = 0; INSERT INTO messages__crsql_clock (pk0, cid, "
        "col_version, db_version, site, seq, mask) VALUES (NEW.id, '', 1, (SELECT v FROM __crsql_counter WHERE id "
        "= 0), 0, 0, 0); UPDATE messages__crsql_lives SET cl = cl + 1, site = 0 WHERE pk0 = NEW.id AND cl % 2 = 0; "
        "END;");
  }
  Db db(path, true);
  add(db, "m1", "one");
  db.exec("INSERT OR REPLACE INTO messages (id, body) VALUES ('m1', 'two')");
  // The insert is version 1 and the replacing row 2. With the trigger above still in place the
  // replacement would be 1 as well, a tie with the row it displaced that the greater text would
  // decide.
  EXPECT_EQ(db.scalar("SELECT val || '@' || col_version FROM crsql_changes WHERE cid = 'body'"), "two@2");
}

// Every way a version is given out, locally and by merges, held or not:
// the numbering each takes, written down whole (pk:cid:col_version:
// db_version:site ordinal:seq for clocks, pk:cl:db_version:site for lives,
// then the top version). A higher version is a later change; no version is
// skipped or given twice but where a held row's columns share one.
TEST_F(CrsqliteTest, EveryWriteTakesTheVersionsItAlwaysTook) {
  std::string pa = replicated("a.db"), pb = replicated("b.db");
  Db a(pa, true), b(pb, true);
  // Puts the clock, the lives and the top version into one string with slashes between, ordered by
  // version. A site of 0 is the database's own, and 1 is the other database of this test.
  auto state = [](Db& db) {
    std::string all;
    for (const auto& r : db.rows("SELECT pk0 || ':' || cid || ':' || col_version || ':' || db_version || ':' || "
                                 "site || ':' || seq FROM messages__crsql_clock ORDER BY db_version, pk0, cid"))
      all += r + " ";
    all += "/ ";
    for (const auto& r : db.rows("SELECT pk0 || ':' || cl || ':' || db_version || ':' || site FROM "
                                 "messages__crsql_lives ORDER BY db_version, pk0"))
      all += r + " ";
    return all + "/ " + db.scalar("SELECT crsql_db_version()");
  };
  add(a, "m1", "one");
  add(a, "m2", "two");
  // Two changed columns take a version each, 3 and 4. The update after it changes no value and
  // takes none, so the deletion of m2 is 5 and its second life 6.
  a.exec("UPDATE messages SET body = 'uno', delivered = 1 WHERE id = 'm1'");  // two columns
  a.exec("UPDATE messages SET body = body WHERE id = 'm2'");                   // nothing changed
  a.exec("DELETE FROM messages WHERE id = 'm2'");                              // a tombstone
  add(a, "m2", "two again");                                                   // a second life
  a.exec("INSERT OR REPLACE INTO messages (id, body) VALUES ('m3', 'three')");
  a.exec("INSERT OR REPLACE INTO messages (id, body) VALUES ('m3', 'three, replaced')");
  // A changed key counts as a deletion of the old one, version 9 for m1, and an insert of the new
  // one, version 10 for m9. The body edit is then 11, with seq 3 for the column's place in the
  // table.
  a.exec("UPDATE messages SET id = 'm9' WHERE id = 'm1'");                     // a new key
  a.exec("UPDATE messages SET body = 'nine' WHERE id = 'm9'");
  // m3 was inserted at 7 and replaced at 8, so its one record has col_version 2. m2 has life 3,
  // but its entry among the lives keeps the version 5 of the deletion.
  EXPECT_EQ(state(a),
            "m2::1:6:0:0 m3::2:8:0:0 m9::1:10:0:0 m9:body:2:11:0:3 / m2:3:5:0 m1:2:9:0 / 11");
  add(b, "m5", "five");
  b.exec("UPDATE messages SET body = 'cinq' WHERE id = 'm5'");
  sync_into(a, b);  // held first lives, whole or from two records, and a later life
  // b had used 1 and 2, so a's rows are numbered from 3. m9 reached b as a row record and a
  // separate body record; its twelve columns are stored one by one and share version 7.
  EXPECT_EQ(state(b),
            "m5::1:1:0:0 m5:body:2:2:0:3 m2::1:3:1:0 m3::2:5:1:0 m9:body:2:7:1:3 m9:delivered:1:7:1:10 "
            "m9:edited:1:7:1:8 m9:edited_at:1:7:1:9 m9:encrypted:1:7:1:5 m9:expires_at:1:7:1:11 "
            "m9:message_type:1:7:1:6 m9:recipient_peer_id:1:7:1:2 m9:reply_to:1:7:1:7 m9:sender_name:1:7:1:1 "
            "m9:sender_peer_id:1:7:1:0 m9:timestamp:1:7:1:4 / m2:3:4:1 m1:2:6:1 / 7");
  b.exec("UPDATE messages SET body = 'neuf' WHERE id = 'm9'");
  sync_into(b, a);  // a column of a row here, a tombstone known already
  // Outside holding: one column of a row not seen yet, then one of a row here.
  const std::string site = site_hex(b);
  // m7 is unknown to a, so this one column creates the row. In the expected state the clock has
  // records for body and, after the next merge, timestamp, and none for the columns nobody sent.
  EXPECT_EQ(merge(a, {"messages", "'m7'", "body", false, "seven", 1, 1, site, 1, 4}), "");
  EXPECT_EQ(merge(a, {"messages", "'m7'", "timestamp", false, "70", 2, 1, site, 1, 5}), "");
  b.exec("DELETE FROM messages WHERE id = 'm5'");
  sync_into(b, a);  // a merged deletion
  EXPECT_EQ(state(a),
            "m2::1:6:0:0 m3::2:8:0:0 m9::1:10:0:0 m9:body:3:14:1:3 m7:body:1:16:1:4 m7:timestamp:2:18:1:5 / "
            "m2:3:5:0 m1:2:9:0 m5:2:20:1 / 20");
  // On b the same writes keep their own numbers: the edit of m9 is 8 and the deletion of m5 is 9,
  // both with site 0, while a lists them under site 1.
  EXPECT_EQ(state(b),
            "m2::1:3:1:0 m3::2:5:1:0 m9:delivered:1:7:1:10 m9:edited:1:7:1:8 m9:edited_at:1:7:1:9 "
            "m9:encrypted:1:7:1:5 m9:expires_at:1:7:1:11 m9:message_type:1:7:1:6 m9:recipient_peer_id:1:7:1:2 "
            "m9:reply_to:1:7:1:7 m9:sender_name:1:7:1:1 m9:sender_peer_id:1:7:1:0 m9:timestamp:1:7:1:4 "
            "m9:body:3:8:0:3 / m2:3:4:1 m1:2:6:1 m5:2:9:0 / 9");
}

}  // namespace
}  // namespace corvalin::testing

namespace corvalin::testing {
namespace {

// The row a statement stands on, columns joined by '|'.
std::string row_of(sqlite3_stmt* s) {
  std::string row;
  for (int i = 0; i < sqlite3_column_count(s); ++i) {
    // The pointer is null for an SQL NULL and does not outlive the next step of the statement, so
    // the text is copied into the row at once.
    const unsigned char* t = sqlite3_column_text(s, i);
    row += (i ? "|" : "") + std::string(t ? reinterpret_cast<const char*>(t) : "NULL");
  }
  return row;
}

// The feed's scans keep their statements for the next read; two reads open
// at once (of the same plan) each have their own, and one open while the
// kept statements are dropped (crsql_finalize, a schema change) reads on to
// its end as it began.
TEST_F(CrsqliteTest, ReadsOfTheFeedOpenAtOnceEachReadTheirOwnScans) {
  Db db(replicated("a.db"), true);
  for (int i = 0; i < 4; ++i) add(db, "m" + std::to_string(i), "body " + std::to_string(i));
  const std::string feed = "SELECT [table], quote(pk), cid, val, db_version FROM crsql_changes WHERE db_version > 0";
  const std::vector<std::string> whole = db.rows(feed);
  // Four rows of twelve columns give 48 changes, enough for a read to be interrupted after its
  // first row with most of the work still ahead.
  ASSERT_GT(whole.size(), 8u);
  // Both sides of the join scan the feed with the same plan at the same time. Sharing one
  // statement, the inner scan would move the outer one on and the count would miss the full
  // square.
  EXPECT_EQ(db.scalar("SELECT count(*) FROM crsql_changes AS a, crsql_changes AS b WHERE a.db_version > 0 AND "
                      "b.db_version > 0"),
            std::to_string(whole.size() * whole.size()));

  for (const char* between : {"", "SELECT crsql_finalize()", "CREATE TABLE unrelated (x)"}) {
    SCOPED_TRACE(between);
    sqlite3_stmt* first = nullptr;
    // Prepared by hand because db.rows reads to the end at once; this read has to stand on its
    // first row while the others happen.
    ASSERT_EQ(sqlite3_prepare_v2(db.get(), feed.c_str(), -1, &first, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(first), SQLITE_ROW);
    std::vector<std::string> rows = {row_of(first)};
    EXPECT_EQ(db.rows(feed), whole);  // the same plan read whole meanwhile
    // The first pass has an empty string and does nothing here, so it tests two overlapping reads
    // alone; the other two also take away the kept statements.
    if (*between) db.exec(between);
    while (sqlite3_step(first) == SQLITE_ROW) rows.push_back(row_of(first));
    // Ends the read before the next pass, since SQLite does not close a connection with
    // sqlite3_close while one of its statements is still open.
    sqlite3_finalize(first);
    EXPECT_EQ(rows, whole);
    EXPECT_EQ(db.rows(feed), whole);
  }
}

}  // namespace
}  // namespace corvalin::testing
