// Opening in plain and replicated mode, finalising, the schema version
// command, the backup and the clock.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "db/database.h"
#include "db/messages.h"
#include "db/message_edits.h"
#include "db_test_util.h"

namespace corvalin {
namespace {

using testing::TempDir;
using testing::TestDb;
using testing::exec;
using testing::open_quietly;
using testing::rows;
using testing::scalar;
using testing::with_file;

// Opens real database files, with and without an extension, and checks what the connection, the
// file and the error text look like afterwards. The extension loaded from this path records its
// calls in the ext_calls table, so the tests can tell which functions ran, with which argument and
// how often. Each test works in a temporary directory of its own. Where an open has to fail or
// meet unusual content, the file is prepared through a separate connection first and often
// inspected through another one later.
const std::filesystem::path kRecording = RECORDING_EXTENSION_PATH;

// True when no other connection holds the file open in WAL mode.
bool file_is_free(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  sqlite3_open(path.string().c_str(), &db);
  // In WAL mode BEGIN EXCLUSIVE alone gets along with an idle connection. Exclusive locking mode
  // needs the file to itself, so a connection left open elsewhere makes this fail as busy.
  int rc = sqlite3_exec(db, "PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE; COMMIT;", nullptr,
                        nullptr, nullptr);
  // Exclusive locking mode keeps its locks after COMMIT; closing is what gives the file back to
  // the test.
  sqlite3_close(db);
  return rc == SQLITE_OK;
}

TEST(OpenDatabase, WithoutExtensionPathNothingReplicatedIsTouched) {
  TempDir dir;
  auto conn = open_quietly(dir / "corvalin.db");
  ASSERT_TRUE(conn.ok()) << conn.error();
  EXPECT_EQ(scalar(conn->get(), "SELECT count(*) FROM sqlite_master WHERE name = '_crr_meta'"), "0");
  // The connection refuses SQL-level extension loading.
  char* message = nullptr;
  // Any error will do, since only the refusal matters. SQLite allocates the message, so it has to
  // be released with sqlite3_free.
  EXPECT_NE(sqlite3_exec(conn->get(), "SELECT load_extension('x')", nullptr, nullptr, &message),
            SQLITE_OK);
  sqlite3_free(message);
}

TEST(OpenDatabase, FailuresNameTheirStepAndCloseTheConnection) {
  TempDir dir;
  std::filesystem::create_directory(dir / "a-directory");
  struct Case {
    const char* name;
    std::filesystem::path db;
    std::optional<std::filesystem::path> extension;
    // Only a prefix where the rest of the message comes from the system and may differ between
    // platforms.
    std::string error_prefix;
  };
  const Case cases[] = {
      {"missing directory", dir / "missing" / "corvalin.db", std::nullopt,
       "failed to open database: unable to open database file"},
      {"directory as database", dir / "a-directory", std::nullopt, "failed to open database: "},
      {"missing extension", dir / "one.db", dir / "nothing.so", "failed to load cr-sqlite extension: "},
      {"directory as extension", dir / "two.db", dir / "a-directory",
       "failed to load cr-sqlite extension: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = open_quietly(c.db, c.extension);
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error().rfind(c.error_prefix, 0), 0u) << conn.error();
    // The first two cases leave no regular file to probe. For the extension cases the database may
    // already have been created, and the failed open must not keep it held.
    if (std::filesystem::is_regular_file(c.db)) EXPECT_TRUE(file_is_free(c.db));
  }
}

TEST(OpenDatabase, ReplicatedNewFileIsMadeReplicatedOnce) {
  TempDir dir;
  const auto path = dir / "corvalin.db";
  {
    // The inner scope closes this connection before the file is opened a second time below.
    auto conn = open_quietly(path, kRecording);
    ASSERT_TRUE(conn.ok()) << conn.error();
    // Every table the user's own devices replicate, messages first.
    const std::vector<std::string> tables = {"messages",   "contacts",          "groups",           "group_members",
                                             "group_keys", "message_reactions", "deleted_messages", "left_groups"};
    // Both lists follow the order of tables, so "messages" gives "crsql_as_crr|messages" and
    // "messages|1" as their first entries. Comparing whole vectors pins the order as well as the
    // set.
    std::vector<std::string> calls, meta;
    for (const auto& t : tables) {
      calls.push_back("crsql_as_crr|" + t);
      meta.push_back(t + "|1");
    }
    EXPECT_EQ(rows(conn->get(), "SELECT name, arg FROM ext_calls"), calls);
    EXPECT_EQ(rows(conn->get(), "SELECT * FROM _crr_meta ORDER BY rowid"), meta);
    EXPECT_EQ(rows(conn->get(), "PRAGMA table_info(_crr_meta)"),
              (std::vector<std::string>{"0|table_name|TEXT|0|NULL|1", "1|enabled|INTEGER|1|0|0"}));
  }
  auto again = open_quietly(path, kRecording);
  ASSERT_TRUE(again.ok()) << again.error();
  // Eight calls are one per table from the first open. A second round of conversions would make it
  // 16.
  EXPECT_EQ(scalar(again->get(), "SELECT count(*) FROM ext_calls"), "8");
}

// Only a non-zero integer marks a table as done, so 1 and 2 skip the conversion. Zero, NULL, text
// and the real number 1.0 do not count and lead to a new call.
TEST(OpenDatabase, CrrMetaValueDecidesWhetherTheTableIsMadeReplicated) {
  struct Case {
    const char* stored;  // SQL literal of `enabled`
    bool runs_as_crr;
  };
  for (Case c : {Case{"2", false}, Case{"1", false}, Case{"0", true}, Case{"NULL", true},
                 Case{"'yes'", true}, Case{"1.0", true}}) {
    SCOPED_TRACE(c.stored);
    TempDir dir;
    const auto path = dir / "corvalin.db";
    // Written by another tool: no NOT NULL, so NULL and other types fit.
    with_file(path, std::string("CREATE TABLE _crr_meta (table_name TEXT PRIMARY KEY, enabled);"
                                "INSERT INTO _crr_meta VALUES ('messages', ") +
                        c.stored + ");");
    auto conn = open_quietly(path, kRecording);
    ASSERT_TRUE(conn.ok()) << conn.error();
    // Limited to messages because the prepared file has no meta row for the other tables, which
    // are converted in either case.
    EXPECT_EQ(scalar(conn->get(), "SELECT count(*) FROM ext_calls WHERE name = 'crsql_as_crr' AND arg = 'messages'"),
              c.runs_as_crr ? "1" : "0");
    // After a conversion the odd value must have been replaced. The column has no declared type,
    // so a leftover 1.0 would read back as "1.0" and not "1".
    if (c.runs_as_crr)
      EXPECT_EQ(scalar(conn->get(), "SELECT enabled FROM _crr_meta WHERE table_name = 'messages'"), "1");
  }
}

TEST(OpenDatabase, ReplicationFailuresAfterTheMigrationsKeepTheSchema) {
  struct Case {
    const char* name;
    const char* arrange;
    const char* error;
  };
  // One case per step: a table named ext_refuse makes the extension refuse, a trigger blocks the
  // meta row, and an index that already has the name _crr_meta keeps the table from being created.
  const Case cases[] = {
      {"crsql_as_crr fails", "CREATE TABLE ext_refuse (x)",
       "crsql_as_crr('messages') failed: recording extension refused"},
      {"meta row refused",
       "CREATE TABLE _crr_meta ( table_name TEXT PRIMARY KEY, enabled INTEGER NOT NULL DEFAULT 0 "
       "); CREATE TRIGGER refuse BEFORE INSERT ON _crr_meta BEGIN SELECT RAISE(ABORT, 'meta "
       "refused'); END;",
       "crr meta update failed: meta refused"},
      {"meta table cannot be created", "CREATE TABLE t (x); CREATE INDEX _crr_meta ON t (x);",
       "crr meta table creation failed: there is already an index named _crr_meta"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir / "corvalin.db";
    // Runs before the program first opens the file, so the obstacle is in place when replication
    // is set up.
    with_file(path, c.arrange);
    auto conn = open_quietly(path, kRecording);
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error(), c.error);
    EXPECT_TRUE(file_is_free(path));
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.string().c_str(), &db), SQLITE_OK);
    // The migrations are kept although the open failed, so the next start finds the schema at
    // version 27 and has only replication left to do.
    EXPECT_EQ(scalar(db, "PRAGMA user_version"), "27");
    sqlite3_close(db);
  }
}

TEST(OpenDatabase, FailedMetaUpdateRunsCrsqlAsCrrAgainOnTheNextStart) {
  TempDir dir;
  const auto path = dir / "corvalin.db";
  with_file(path,
            "CREATE TABLE _crr_meta ( table_name TEXT PRIMARY KEY, enabled INTEGER NOT NULL "
            "DEFAULT 0 ); CREATE TRIGGER refuse BEFORE INSERT ON _crr_meta BEGIN SELECT "
            "RAISE(ABORT, 'meta refused'); END;");
  // The conversion of messages runs here, but its meta row is refused, so nothing marks the table
  // as done.
  ASSERT_FALSE(open_quietly(path, kRecording).ok());
  with_file(path, "DROP TRIGGER refuse");
  auto conn = open_quietly(path, kRecording);
  ASSERT_TRUE(conn.ok()) << conn.error();
  // Two calls, one per open: the meta row is written after the conversion, so a failure in between
  // repeats the call. The conversion must therefore tolerate being run again on the same table.
  EXPECT_EQ(scalar(conn->get(), "SELECT count(*) FROM ext_calls WHERE name = 'crsql_as_crr' AND arg = 'messages'"), "2");
  EXPECT_EQ(scalar(conn->get(), "SELECT enabled FROM _crr_meta WHERE table_name = 'messages'"), "1");
}

TEST(FinalizeDatabase, RunsTheExtensionsFinalizeAndKeepsTheConnectionOpen) {
  TempDir dir;
  auto conn = open_quietly(dir / "corvalin.db", kRecording);
  ASSERT_TRUE(conn.ok()) << conn.error();
  // Taken before the move, because conn gives up its connection to the state on the next line. The
  // pointer stays valid for as long as state lives.
  sqlite3* raw = conn->get();
  DbState state(std::move(*conn));
  ASSERT_TRUE(finalize_database(state).ok());
  EXPECT_EQ(scalar(raw, "SELECT count(*) FROM ext_calls WHERE name = 'crsql_finalize'"), "1");
  // A write after finalising shows that the connection is still open and usable.
  EXPECT_TRUE(db_add_message(state, ChatMessagePayload{.id = "after-finalize"}).ok());
}

TEST(FinalizeDatabase, WithoutTheExtensionFailsWithNoSuchFunction) {
  // TestDb opens its file without an extension, so crsql_finalize is unknown to SQLite.
  TestDb t;
  auto r = finalize_database(t.db());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "crsql_finalize failed: no such function: crsql_finalize");
}

TEST(MigrationVersion, ReportsTheFilesVersionAndRejectsNegativeOnes) {
  TestDb t;
  auto v = db_get_migration_version(t.db());
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, 27u);
  // user_version is a signed 32-bit number in the file, while the command returns an unsigned one.
  // A plain conversion would report -1 as 4294967295, so negative values have to be an error.
  for (const char* stored : {"-1", "-2147483648"}) {
    t.sql(std::string("PRAGMA user_version = ") + stored);
    auto bad = db_get_migration_version(t.db());
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().rfind("failed to read user_version: ", 0), 0u) << bad.error();
  }
  // The largest value the file can hold still has to pass unchanged.
  t.sql("PRAGMA user_version = 2147483647");
  EXPECT_EQ(*db_get_migration_version(t.db()), 2147483647u);
}

TEST(Backup, CopiesTheDatabaseAndReplacesAnExistingFile) {
  TestDb t;
  ASSERT_TRUE(db_add_message(t.db(), ChatMessagePayload{.id = "m1", .body = "kept"}).ok());
  const auto target = t.dir / "backup.db";
  // The target already is a valid database with a table of its own. The backup must replace the
  // content as a whole and not merge into it, so this table has to be gone.
  with_file(target, "CREATE TABLE stale (x); INSERT INTO stale VALUES (1);");
  ASSERT_TRUE(db_backup(t.db(), target.string()).ok());
  sqlite3* copy = nullptr;
  ASSERT_EQ(sqlite3_open(target.string().c_str(), &copy), SQLITE_OK);
  EXPECT_EQ(scalar(copy, "SELECT body FROM messages"), "kept");
  EXPECT_EQ(scalar(copy, "SELECT count(*) FROM sqlite_master WHERE name = 'stale'"), "0");
  // The version travels with the copy, so a restored file is not migrated from the start again.
  EXPECT_EQ(scalar(copy, "PRAGMA user_version"), "27");
  sqlite3_close(copy);
}

TEST(Backup, UnopenableDestinationFailsAndReleasesTheLock) {
  TestDb t;
  std::filesystem::create_directory(t.dir / "dir");
  struct Case {
    // A std::string and not a C string, because one path has a NUL inside: "with\0nul" is 4 + 1 +
    // 3 = 8 characters, and its length has to reach the command. Cut at the NUL, the path would
    // name a different file, "with".
    std::string path;
    const char* error;
  };
  const Case cases[] = {
      {(t.dir / "missing" / "b.db").string(),
       "failed to open backup destination: unable to open database file"},
      {std::string("with\0nul", 8), "failed to open backup destination: path contains a NUL character"},
  };
  for (const Case& c : cases) {
    auto r = db_backup(t.db(), c.path);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
  // Checked apart from the table because only the prefix of this message is fixed.
  auto dir_target = db_backup(t.db(), (t.dir / "dir").string());
  ASSERT_FALSE(dir_target.ok());
  EXPECT_EQ(dir_target.error().rfind("failed to open backup destination: ", 0), 0u)
      << dir_target.error();
  EXPECT_FALSE(t.state->poisoned());
  // The command has to give back the database lock on its error paths, or this write could not go
  // through.
  EXPECT_TRUE(db_add_message(t.db(), ChatMessagePayload{.id = "m"}).ok());
  EXPECT_EQ(t.value("SELECT count(*) FROM messages"), "1");
}

TEST(Backup, WaitsForADestinationLockThatIsReleased) {
  TestDb t;
  ASSERT_TRUE(db_add_message(t.db(), ChatMessagePayload{.id = "m1"}).ok());
  const auto target = t.dir / "backup.db";
  // The file must exist beforehand so that another connection can hold a lock on it.
  with_file(target, "CREATE TABLE x (y)");
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(target.string().c_str(), &holder), SQLITE_OK);
  exec(holder, "BEGIN EXCLUSIVE");
  // The lock is let go after 300 ms, while db_backup is meant to be waiting on this thread.
  std::thread release([holder] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    exec(holder, "COMMIT");
  });
  auto r = db_backup(t.db(), target.string());
  // Join before the holder is closed, since the thread still uses it, and before the first ASSERT
  // on the result: leaving the test with a joinable std::thread would end the process.
  release.join();
  sqlite3_close(holder);
  ASSERT_TRUE(r.ok()) << r.error();
  sqlite3* copy = nullptr;
  ASSERT_EQ(sqlite3_open(target.string().c_str(), &copy), SQLITE_OK);
  EXPECT_EQ(scalar(copy, "SELECT id FROM messages"), "m1");
  sqlite3_close(copy);
}

// The source in a write transaction makes every backup step busy: the
// backup gives up after a bounded wait instead of spinning under the lock.
TEST(Backup, GivesUpOnASourceThatStaysBusy) {
  TestDb t;
  // The transaction stays open on the source connection itself, so no amount of waiting inside the
  // backup can clear it.
  t.sql("BEGIN IMMEDIATE; INSERT INTO messages (id) VALUES ('pending');");
  const auto started = std::chrono::steady_clock::now();
  auto r = db_backup(t.db(), (t.dir / "backup.db").string());
  const auto waited = std::chrono::steady_clock::now() - started;
  // Ends the transaction before the checks, so that the row is committed and the second backup
  // below meets a source that is no longer busy.
  t.sql("COMMIT");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "backup failed: database is busy");
  // Only the lower bound is checked, as an upper one would depend on the machine's speed.
  EXPECT_GE(waited, kBackupBusyLimit);
  EXPECT_EQ(t.value("SELECT count(*) FROM messages WHERE id = 'pending'"), "1");
  // A backup that gave up must leave the destination path usable for another try.
  EXPECT_TRUE(db_backup(t.db(), (t.dir / "backup.db").string()).ok());
}

TEST(Clock, TruncatesToWholeSecondsAndReadsZeroBefore1970) {
  using std::chrono::milliseconds;
  using std::chrono::system_clock;
  struct Case {
    std::int64_t ms;
    std::int64_t seconds;
  };
  // Fractions are cut off and not rounded, so 1999 ms gives 1. Times before the epoch are clamped:
  // -5000 ms gives 0 and not -5.
  for (Case c : {Case{-5000, 0}, Case{-1, 0}, Case{0, 0}, Case{999, 0}, Case{1999, 1},
                 Case{1'700'000'000'123, 1'700'000'000}}) {
    EXPECT_EQ(seconds_since_epoch(system_clock::time_point(milliseconds(c.ms))), c.seconds) << c.ms;
  }
}

TEST(Clock, RowsStampedBeforeTheEpochGetZero) {
  TestDb t;
  // One day before the epoch, in seconds. The clamp has to apply on the way to the stored row too,
  // so deleted_at becomes 0 and not -86400.
  testing::FixedClock clock(-86400);
  ASSERT_TRUE(db_delete_single_message(t.db(), "m").ok());
  EXPECT_EQ(t.value("SELECT deleted_at FROM deleted_messages"), "0");
}

}  // namespace
}  // namespace corvalin
