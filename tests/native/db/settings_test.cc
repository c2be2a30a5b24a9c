// App settings, the crash-reporting switch and the crash reports.
#include <gtest/gtest.h>

#include "db/settings.h"
#include "db_test_util.h"

namespace corvalin {
namespace {

using testing::TestDb;

// The read result has two layers: the outer one says whether the query worked, the inner optional
// whether the key has a row. An unset key is therefore a success with no value, not an error.
TEST(AppSettings, NullUntilSetThenTheLastValue) {
  TestDb t;
  auto missing = db_get_app_setting(t.db(), "theme");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
  ASSERT_TRUE(db_set_app_setting(t.db(), "theme", "dark").ok());
  // The second write to the same key replaces "dark", so the count below stays at 1. Empty text is
  // still a stored value and must not read back as missing.
  ASSERT_TRUE(db_set_app_setting(t.db(), "theme", "").ok());
  auto empty = db_get_app_setting(t.db(), "theme");
  ASSERT_TRUE(empty.ok() && empty->has_value());
  EXPECT_EQ(**empty, "");
  EXPECT_EQ(t.value("SELECT count(*) FROM app_settings"), "1");
}

TEST(AppSettings, FailuresAreReported) {
  TestDb t;
  t.sql("INSERT INTO app_settings VALUES ('n', 5)");  // TEXT affinity stores '5'

  // SQLite's TEXT affinity turns the number 5 into text but leaves a blob as it is, so this row
  // can be stored and fails only when it is read as text.
  t.sql("INSERT INTO app_settings VALUES ('b', x'00')");
  EXPECT_EQ(**db_get_app_setting(t.db(), "n"), "5");
  EXPECT_EQ(db_get_app_setting(t.db(), "b").error(),
            "get app setting failed: invalid column type Blob at index: 0, name: value");
  // The drop comes after the cases that need stored rows; from here on each call fails on the
  // table itself.
  t.sql("DROP TABLE app_settings");
  EXPECT_EQ(db_get_app_setting(t.db(), "n").error(), "get app setting failed: no such table: app_settings");
  EXPECT_EQ(db_set_app_setting(t.db(), "n", "v").error(),
            "set app setting failed: no such table: app_settings");
  EXPECT_EQ(db_set_crash_reporting_enabled(t.db(), true).error(),
            "set crash reporting enabled failed: no such table: app_settings");
  // The switch reads every failure as off.
  auto off = db_get_crash_reporting_enabled(t.db());
  ASSERT_TRUE(off.ok());
  EXPECT_FALSE(*off);
}

// Several keys in one call answer what one call per key answers, in the
// order asked: missing keys, the empty text, a repeated key and the left
// groups, which are rows of their own.
TEST(AppSettings, SeveralKeysReadAsOneKeyAtATime) {
  TestDb t;
  ASSERT_TRUE(db_set_app_setting(t.db(), "theme", "dark").ok());
  ASSERT_TRUE(db_set_app_setting(t.db(), "empty", "").ok());
  ASSERT_TRUE(db_set_app_setting(t.db(), "left_groups", R"(["g2","g1"])").ok());
  // The third case asks for "theme" twice around a missing key, so its answer has five entries:
  // none, "dark", "", the groups text, "dark". Dropping duplicates or skipping missing keys would
  // shift the positions.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"theme"},
      {"missing", "theme", "empty", "left_groups", "theme"},
      {"left_groups", "missing"},
  };
  for (const auto& keys : cases) {
    std::vector<std::optional<std::string>> one_by_one;
    // The result is dereferenced unchecked, so every key in the cases must be readable; the blob
    // row is added only after this loop.
    for (const auto& key : keys) one_by_one.push_back(*db_get_app_setting(t.db(), key));
    auto together = db_get_app_settings(t.db(), keys);
    ASSERT_TRUE(together.ok()) << together.error();
    EXPECT_EQ(*together, one_by_one) << ::testing::PrintToString(keys);
    // sqlite3_get_autocommit returns 0 while a transaction is open, so nonzero means the call
    // ended whatever it began.
    EXPECT_NE(sqlite3_get_autocommit(t.raw), 0) << "a transaction left open";
  }
  EXPECT_EQ((*db_get_app_settings(t.db(), {"left_groups"}))[0], std::optional<std::string>(R"(["g2","g1"])"));
  // One unreadable value fails the whole call, with its key's error.
  t.sql("INSERT INTO app_settings VALUES ('b', x'00')");
  // "theme" is readable and comes first, yet the call returns the error of "b" instead of a
  // partial list.
  auto failed = db_get_app_settings(t.db(), {"theme", "b"});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "get app setting failed: invalid column type Blob at index: 0, name: value");
  EXPECT_NE(sqlite3_get_autocommit(t.raw), 0);
}

TEST(CrashReportingSwitch, OnOnlyForTheExactTextTrue) {
  TestDb t;
  EXPECT_FALSE(*db_get_crash_reporting_enabled(t.db()));
  ASSERT_TRUE(db_set_crash_reporting_enabled(t.db(), true).ok());
  EXPECT_TRUE(*db_get_crash_reporting_enabled(t.db()));
  ASSERT_TRUE(db_set_crash_reporting_enabled(t.db(), false).ok());
  // Switching off stores the text "false" under the key; it does not remove the row.
  EXPECT_EQ(**db_get_app_setting(t.db(), kCrashReportingKey), "false");
  // Near misses check that the match neither ignores case nor trims spaces, and that other common
  // words for yes count as off.
  for (const char* stored : {"TRUE", "True", " true", "1", "yes"}) {
    ASSERT_TRUE(db_set_app_setting(t.db(), kCrashReportingKey, stored).ok());
    EXPECT_FALSE(*db_get_crash_reporting_enabled(t.db())) << stored;
  }
  ASSERT_TRUE(db_set_app_setting(t.db(), kCrashReportingKey, "true").ok());
  EXPECT_TRUE(*db_get_crash_reporting_enabled(t.db()));
}

// The fields are filled by position, in the order the JSON below shows: id, timestamp, error,
// stack, appVersion, os, source.
CrashReportPayload report(const std::string& id, std::int64_t at) {
  return {id, at, "error " + id, "stack", "0.5.0", "linux", "ui"};
}

TEST(CrashReports, NewestFirstAndTheFirstOfAnIdKept) {
  TestDb t;
  EXPECT_TRUE(db_get_crash_reports(t.db())->empty());
  ASSERT_TRUE(db_add_crash_report(t.db(), report("a", 10)).ok());
  ASSERT_TRUE(db_add_crash_report(t.db(), report("b", 30)).ok());
  // Timestamps go in as 10, 30, 20, so the expected order b, c, a matches neither insertion order
  // nor its reverse.
  ASSERT_TRUE(db_add_crash_report(t.db(), report("c", 20)).ok());
  // If the repeated id replaced the first row, timestamp 99 would put "a" at the head of the list.
  // The add still reports success.
  CrashReportPayload again = report("a", 99);
  again.error = "replaced?";
  ASSERT_TRUE(db_add_crash_report(t.db(), again).ok());
  auto listed = db_get_crash_reports(t.db());
  ASSERT_TRUE(listed.ok()) << listed.error();
  std::vector<std::string> got;
  for (const auto& r : *listed) got.push_back(to_json(r).dump());
  EXPECT_EQ(got, (std::vector<std::string>{
                     R"({"id":"b","timestamp":30,"error":"error b","stack":"stack","appVersion":"0.5.0","os":"linux","source":"ui"})",
                     R"({"id":"c","timestamp":20,"error":"error c","stack":"stack","appVersion":"0.5.0","os":"linux","source":"ui"})",
                     R"({"id":"a","timestamp":10,"error":"error a","stack":"stack","appVersion":"0.5.0","os":"linux","source":"ui"})"}));
  ASSERT_TRUE(db_clear_crash_reports(t.db()).ok());
  EXPECT_TRUE(db_get_crash_reports(t.db())->empty());
  // Clearing an already empty table succeeds too.
  ASSERT_TRUE(db_clear_crash_reports(t.db()).ok());
}

// Rows written by the crash hook's own connection are listed and cleared too.
TEST(CrashReports, RowsFromAnotherConnectionShareTheTable) {
  TestDb t;
  sqlite3* hook = nullptr;
  ASSERT_EQ(sqlite3_open((t.dir / "corvalin.db").string().c_str(), &hook), SQLITE_OK);
  testing::exec(hook, "INSERT INTO crash_reports VALUES ('h', 5, 'panic', '', '0.5.0', 'linux', 'backend')");
  sqlite3_close(hook);
  // Timestamp 6 is newer than the hook's 5, which puts the hook's row at index 1 below.
  ASSERT_TRUE(db_add_crash_report(t.db(), report("ui", 6)).ok());
  auto listed = db_get_crash_reports(t.db());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[1].source, "backend");
  ASSERT_TRUE(db_clear_crash_reports(t.db()).ok());
  EXPECT_EQ(t.value("SELECT count(*) FROM crash_reports"), "0");
}

TEST(CrashReports, FailuresAreReported) {
  TestDb t;
  // 'late' cannot be converted to a number, so SQLite keeps it as text and the failure appears
  // only when the row is read.
  t.sql("INSERT INTO crash_reports (id, timestamp) VALUES ('r', 'late')");
  EXPECT_EQ(db_get_crash_reports(t.db()).error(),
            "row read failed: invalid column type Text at index: 1, name: timestamp");
  t.sql("DROP TABLE crash_reports");
  EXPECT_EQ(db_add_crash_report(t.db(), report("x", 1)).error(),
            "insert crash report failed: no such table: crash_reports");
  EXPECT_EQ(db_get_crash_reports(t.db()).error(), "prepare failed: no such table: crash_reports");
  EXPECT_EQ(db_clear_crash_reports(t.db()).error(),
            "clear crash reports failed: no such table: crash_reports");
}

}  // namespace
}  // namespace corvalin
