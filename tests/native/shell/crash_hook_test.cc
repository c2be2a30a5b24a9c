// Crash rows in a real, migrated database: their fields, duplicates within
// one millisecond, a clock before 1970, a database that cannot take the row,
// and a command that panics while holding the database lock.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <regex>
#include <thread>

#include "db/database.h"
#include "shell/crash_hook.h"
#include "shell/dispatcher.h"
#include "temp_dir.h"

namespace corvalin {
namespace {

using testing::TempDir;
using namespace std::chrono;

// Runs the crash report hook against a database file on disk and reads back the rows it leaves.
// The fixture opens the database, keeps it open in state, and builds hooks that write by path and
// then hand the panic to a recorder, passed_on. The earlier tests call the hook directly with a
// made-up panic; the later ones reach it through set_panic_hook, by a command failing inside
// answer_call or by a process that terminates. Rows are read over a connection of their own, so
// they show what reached the file.
struct Row {
  std::string id, error, stack, version, os, source;
  std::int64_t timestamp;
};

// A table that cannot be queried gives an empty list, the same as a table without rows.
std::vector<Row> rows(const std::string& db_path) {
  sqlite3* db = nullptr;
  sqlite3_open(db_path.c_str(), &db);
  sqlite3_stmt* stmt = nullptr;
  std::vector<Row> out;
  if (sqlite3_prepare_v2(db,
                         "SELECT id, error, stack, app_version, os, source, timestamp FROM "
                         "crash_reports ORDER BY id",
                         -1, &stmt, nullptr) == SQLITE_OK) {
    // sqlite3_column_text answers a null pointer for SQL NULL, which a std::string cannot be built
    // from, so NULL reads as empty text here.
    auto text = [&](int i) {
      auto p = sqlite3_column_text(stmt, i);
      return p ? std::string(reinterpret_cast<const char*>(p)) : std::string();
    };
    while (sqlite3_step(stmt) == SQLITE_ROW)
      out.push_back({text(0), text(1), text(2), text(3), text(4), text(5),
                     sqlite3_column_int64(stmt, 6)});
  }
  // The statement has to go before the connection: sqlite3_close refuses with SQLITE_BUSY while
  // one is left. Finalizing the null pointer of a failed prepare does nothing.
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return out;
}

void exec(const std::string& db_path, const char* sql) {
  sqlite3* db = nullptr;
  sqlite3_open(db_path.c_str(), &db);
  ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

class CrashHook : public ::testing::Test {
 protected:
  void SetUp() override {
    db_path = t / "corvalin.db";
    auto opened = open_database(db_path, std::nullopt);
    ASSERT_TRUE(opened.ok()) << opened.error();
    state.db = std::make_unique<DbState>(std::move(*opened));
  }
  // The hook is global to the process and those built by hook() capture this fixture, so one left
  // installed would use a dangling pointer in a later test.
  void TearDown() override { set_panic_hook(default_panic_report); }

  PanicHook hook(SystemClock clock = system_clock::now) {
    return crash_report_hook(db_path, [this](const PanicInfo& info) { passed_on.push_back(info); },
                             std::move(clock));
  }

  // Declared before state and so destroyed after it: the open database goes before the directory
  // that holds it.
  TempDir t;
  std::string db_path;
  ManagedState state;
  std::vector<PanicInfo> passed_on;
};

PanicInfo info(std::optional<std::string> message) {
  return PanicInfo{std::move(message), "src/db/messages.cc", 120, 9};
}

TEST_F(CrashHook, WritesOneRowThenRunsThePreviousHook) {
  // Reporting is switched off in the settings, yet the row is expected all the same.
  exec(db_path, "INSERT INTO app_settings (key, value) VALUES ('crash_reporting_enabled', 'false')");
  auto before = system_clock::now();
  hook()(info("index out of range: 7 >= 3"));
  ASSERT_EQ(passed_on.size(), 1u);
  EXPECT_EQ(passed_on[0].message, "index out of range: 7 >= 3");
  auto got = rows(db_path);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].error, "index out of range: 7 >= 3");
  EXPECT_EQ(got[0].stack, "src/db/messages.cc:120:9");
  EXPECT_EQ(got[0].version, "0.5.0");
  EXPECT_EQ(got[0].os, "linux");
  EXPECT_EQ(got[0].source, "native");
  EXPECT_TRUE(std::regex_match(got[0].id, std::regex("crash-[1-9][0-9]*")));
  // Skips the six characters of "crash-" to leave the milliseconds; the timestamp column holds
  // seconds, hence the division below.
  auto ms = std::stoll(got[0].id.substr(6));
  EXPECT_GE(ms, duration_cast<milliseconds>(before.time_since_epoch()).count());
  EXPECT_NEAR(got[0].timestamp, ms / 1000, 1);
}

TEST_F(CrashHook, NonTextPayloadIsAnUnknownPanic) {
  hook()(info(std::nullopt));
  auto got = rows(db_path);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].error, "unknown panic");
}

TEST_F(CrashHook, SameMillisecondKeepsTheFirstRow) {
  // The id is made of the milliseconds and the timestamp drops them: 1700000000123 becomes
  // 1700000000. With both panics under one id the second leaves no row, but both still reach the
  // previous hook.
  auto fixed = [] { return system_clock::time_point(milliseconds(1700000000123)); };
  PanicHook h = hook(fixed);
  h(info("first"));
  h(info("second"));
  auto got = rows(db_path);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, "crash-1700000000123");
  EXPECT_EQ(got[0].timestamp, 1700000000);
  EXPECT_EQ(got[0].error, "first");
  EXPECT_EQ(passed_on.size(), 2u);
}

TEST_F(CrashHook, ClockBeforeTheEpoch) {
  // One day before 1970 is -86400 seconds, which is held at zero for both id and timestamp. Two
  // such panics therefore share crash-0 and leave one row.
  auto early = [] { return system_clock::time_point(-seconds(86400)); };
  PanicHook h = hook(early);
  h(info("a"));
  h(info("b"));
  auto got = rows(db_path);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, "crash-0");
  EXPECT_EQ(got[0].timestamp, 0);
}

TEST_F(CrashHook, ADatabaseThatCannotTakeTheRowStillPassesThePanicOn) {
  exec(db_path, "DROP TABLE crash_reports");
  hook()(info("x"));
  // Built by hand because hook() is bound to the fixture's db_path. The directory is absent, and
  // the hook must not create it, only pass the panic on.
  PanicHook nowhere = crash_report_hook((t.path() / "missing-dir" / "corvalin.db").string(),
                                        [this](const PanicInfo& i) { passed_on.push_back(i); });
  nowhere(info("y"));
  EXPECT_EQ(passed_on.size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(t.path() / "missing-dir"));
}

TEST_F(CrashHook, RecordsWhileAnotherConnectionHoldsTheDatabaseLock) {
  // A hook that asked for this same lock could wait forever on its own thread, so it has to write
  // without it.
  auto guard = state.db->lock();
  ASSERT_TRUE(guard.ok());
  hook()(info("held"));
  EXPECT_EQ(rows(db_path).size(), 1u);
}

// The panic leaves this function while guard is alive, and the lock is poisoned for later callers.
// No return follows, since panic does not come back.
Result<std::string> panics_holding_the_lock(DbState& db) {
  auto guard = db.lock();
  if (!guard.ok()) return guard.err();
  panic("invariant broken: " + std::to_string(42));
}

// An int is no std::exception and carries no text, so the row can say no more than "unknown
// panic".
Result<std::string> throws_something_else(DbState&) { throw 7; }

TEST_F(CrashHook, APanickingCommandAnswersAnErrorAndPoisonsTheLock) {
  std::vector<Command> table = {make_command("boom", panics_holding_the_lock, db),
                                make_command("odd", throws_something_else, db)};
  // Each reading one millisecond later, so the two panics get two rows.
  auto ticking = [] {
    static std::int64_t ms = 1800000000000;
    return system_clock::time_point(milliseconds(ms++));
  };
  // Installed for the whole process, because neither answer_call nor panic() is given a hook here.
  set_panic_hook(hook(ticking));
  Answer answer = answer_call(state, "boom", CommandArgs{}, table);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "command boom panicked");
  auto again = state.db->lock();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "poisoned lock: another task failed inside");
  // This worker takes DbState without locking it, so the poisoned lock does not stop it from
  // running.
  Answer odd = answer_call(state, "odd", CommandArgs{}, table);
  EXPECT_EQ(odd.error(), "command odd panicked");

  auto got = rows(db_path);
  ASSERT_EQ(got.size(), 2u);
  std::sort(got.begin(), got.end(), [](const Row& a, const Row& b) { return a.error < b.error; });
  EXPECT_EQ(got[0].error, "invariant broken: 42");
  EXPECT_TRUE(std::regex_match(got[0].stack, std::regex(".*crash_hook_test\\.cc:[0-9]+:[0-9]+")))
      << got[0].stack;
  EXPECT_EQ(got[1].error, "unknown panic");
  ASSERT_EQ(passed_on.size(), 2u);
}

TEST_F(CrashHook, TerminationIsRecordedBeforeTheProcessEnds) {
  ::testing::FLAGS_gtest_death_test_style = "fast";  // the child must see this db_path
  // The body runs in a forked child, so its row comes back through the database file alone; the
  // hook set there is lost with the child.
  EXPECT_DEATH(
      {
        set_panic_hook(crash_report_hook(db_path, default_panic_report));
        install_terminate_reporter();
        std::terminate();
      },
      "panicked at .*: std::terminate called");
  // Ids are milliseconds, so a second child recording within the same one would lose its row.
  std::this_thread::sleep_for(milliseconds(5));
  // An exception that leaves a thread's function calls std::terminate, and the reporter then takes
  // the text from that exception instead of its general wording.
  EXPECT_DEATH(
      {
        set_panic_hook(crash_report_hook(db_path, default_panic_report));
        install_terminate_reporter();
        std::thread([] { throw std::runtime_error("escaped a thread"); }).join();
      },
      "panicked at .*: escaped a thread");
  auto got = rows(db_path);
  ASSERT_EQ(got.size(), 2u);
  std::sort(got.begin(), got.end(), [](const Row& a, const Row& b) { return a.error < b.error; });
  EXPECT_EQ(got[0].error, "escaped a thread");
  EXPECT_EQ(got[1].error, "std::terminate called");
}

}  // namespace
}  // namespace corvalin
