/*
 * Converts crash reports between JSON and their struct, and runs the commands on settings and
 * crash reports. Each command keeps the DbState guard in a local until it returns, and the helpers
 * in the unnamed namespace work on the raw connection it hands them, without locking. The
 * left_groups key takes its own path: a read tries the left_groups table first and falls back to
 * app_settings when that table is empty, and a write goes to app_settings only when the value is
 * no JSON list. Failures come back as error texts, except in the read of the crash-reporting
 * switch.
 */
#include "db/settings.h"

#include "db/database.h"
#include "db/decode.h"
#include "db/sql.h"

namespace corvalin {

// Fields are checked in position order, so the first one that fails decides the error and nothing
// after it is read.
Result<CrashReportPayload> decode_crash_report_payload(const nlohmann::json& value) {
  auto reader = RecordReader::open(value, "CrashReportPayload", 7, 7);
  if (!reader) return reader.err();
  CrashReportPayload r;
  auto id = reader->text(0, "id");
  if (!id) return id.err();
  r.id = std::move(*id);
  auto timestamp = reader->i64(1, "timestamp");
  if (!timestamp) return timestamp.err();
  r.timestamp = *timestamp;
  struct Field {
    std::size_t index;
    const char* key;
    std::string* out;
  };
  // Each entry ties an array position and a JSON key to the member it fills. The pointers aim into
  // the local r, so the table is used up before r is returned.
  const Field texts[] = {{2, "error", &r.error},    {3, "stack", &r.stack},
                         {4, "appVersion", &r.app_version}, {5, "os", &r.os},
                         {6, "source", &r.source}};
  for (const Field& f : texts) {
    auto t = reader->text(f.index, f.key);
    if (!t) return t.err();
    *f.out = std::move(*t);
  }
  return r;
}

// The keys are those the decoder reads, appVersion included, and ordered_json keeps them in the
// order of insertion, which matches the decoder's positions 0 to 6.
nlohmann::ordered_json to_json(const CrashReportPayload& r) {
  nlohmann::ordered_json j;
  j["id"] = r.id;
  j["timestamp"] = r.timestamp;
  j["error"] = r.error;
  j["stack"] = r.stack;
  j["appVersion"] = r.app_version;
  j["os"] = r.os;
  j["source"] = r.source;
  return j;
}

namespace {

// The groups the user left are rows of their own, replicated to the user's
// other devices as a set; the setting reads and writes them as the JSON list
// the interface keeps. Leaving sticks, so a list only adds.
constexpr std::string_view kLeftGroupsKey = "left_groups";

// An aggregate without GROUP BY gives one row even for an empty table, where the list would be
// "[]". The count tells that case apart and turns it into no value, so the caller can fall back.
// Rows a and b, in rowid order, give ["a","b"].
Result<std::optional<std::string>> read_left_groups(sqlite3* db) {
  auto stmt = Statement::prepare(db,
                                 "SELECT count(*), json_group_array(group_id) FROM (SELECT "
                                 "group_id FROM left_groups ORDER BY rowid)");
  if (!stmt) return db_fail("get app setting failed", stmt.error());
  auto has_row = step_row(db, *stmt);
  if (!has_row) return db_fail("get app setting failed", has_row.error());
  auto count = *has_row ? stmt->column_int64(0) : Result<std::int64_t>(std::int64_t{0});
  if (!count) return db_fail("get app setting failed", count.error());
  if (*count == 0) return std::optional<std::string>();
  auto list = stmt->column_text(1);
  if (!list) return db_fail("get app setting failed", list.error());
  return std::optional<std::string>(std::move(*list));
}

// False when the value is no JSON list: it is then kept as any setting is.
Result<bool> write_left_groups(sqlite3* db, const std::string& value) {
  // With exceptions switched off, malformed text yields a discarded value instead of a throw.
  auto ids = nlohmann::json::parse(value, nullptr, false);
  if (ids.is_discarded() || !ids.is_array()) return false;
  // All ids are stored or none: an early return destroys tx, which rolls back. An empty list
  // commits nothing new and still returns true, so the caller writes no plain setting.
  auto tx = Transaction::begin(db, "BEGIN IMMEDIATE");
  if (!tx) return db_fail("set app setting failed", tx.error());
  for (const auto& id : ids) {
    // Other elements are passed over without an error: ["a", 5, "b"] stores a and b.
    if (!id.is_string()) continue;
    // OR IGNORE lets the loop go on when a row breaks a uniqueness constraint, and the row already
    // there keeps its left_at. The bound text is a view into ids, which outlives the call.
    if (auto r = execute(db, "INSERT OR IGNORE INTO left_groups (group_id, left_at) VALUES (?1, ?2)",
                         {std::string_view(id.get_ref<const std::string&>()), now_seconds()});
        !r)
      return db_fail("set app setting failed", r.error());
  }
  if (auto done = tx->commit(); !done) return db_fail("set app setting failed", done.error());
  return true;
}

// One key's value on a connection already locked.
Result<std::optional<std::string>> read_app_setting(sqlite3* db, Statement& stmt, const std::string& key) {
  if (key == kLeftGroupsKey) {
    // Both an error and a found list return here. Only a successful read of an empty table goes on
    // to app_settings, where a value that was no JSON list may be stored.
    auto left = read_left_groups(db);
    if (!left || *left) return left;
  }
  // The caller may pass the same statement for many keys, and SQLite refuses to bind to one that
  // has been stepped and not reset.
  stmt.reset();
  if (auto bound = bind_all(db, stmt, {key}); !bound)
    return db_fail("get app setting failed", bound.error());
  auto has_row = step_row(db, stmt);
  if (!has_row) return db_fail("get app setting failed", has_row.error());
  if (!*has_row) return std::optional<std::string>();
  auto value = stmt.column_text(0);
  if (!value) return db_fail("get app setting failed", value.error());
  return std::optional<std::string>(std::move(*value));
}

constexpr std::string_view kSettingSelect = "SELECT value FROM app_settings WHERE key = ?1";

}  // namespace

// db_get_app_setting
Result<std::optional<std::string>> db_get_app_setting(DbState& state, const std::string& key) {
  auto guard = lock_db(state);
  if (!guard) return guard.err();
  sqlite3* db = (**guard).get();
  auto stmt = Statement::prepare(db, kSettingSelect);
  if (!stmt) return db_fail("get app setting failed", stmt.error());
  return read_app_setting(db, *stmt, key);
}

// db_get_app_settings
Result<std::vector<std::optional<std::string>>> db_get_app_settings(DbState& state,
                                                                    const std::vector<std::string>& keys) {
  auto guard = lock_db(state);
  if (!guard) return guard.err();
  sqlite3* db = (**guard).get();
  // One read transaction spans all keys, so the values belong to the same state of the database
  // even if another connection writes in between. It is declared before stmt and therefore ends
  // after stmt is destroyed.
  auto snapshot = begin_read(db);
  if (!snapshot) return db_fail("get app setting failed", snapshot.error());
  auto stmt = Statement::prepare(db, kSettingSelect);
  if (!stmt) return db_fail("get app setting failed", stmt.error());
  std::vector<std::optional<std::string>> out;
  out.reserve(keys.size());
  for (const std::string& key : keys) {
    auto value = read_app_setting(db, *stmt, key);
    if (!value) return value.err();
    out.push_back(std::move(*value));
  }
  return out;
}

// db_set_app_setting
Result<void> db_set_app_setting(DbState& state, const std::string& key, const std::string& value) {
  auto guard = lock_db(state);
  if (!guard) return guard.err();
  // False from the helper means the value was no JSON list and nothing was written, so it falls
  // through to the plain row below.
  if (key == kLeftGroupsKey) {
    auto written = write_left_groups((**guard).get(), value);
    if (!written) return written.err();
    if (*written) return Ok();
  }
  if (auto r = execute((**guard).get(),
                       "INSERT OR REPLACE INTO app_settings (key, value) VALUES (?1, ?2)",
                       {key, value});
      !r)
    return db_fail("set app setting failed", r.error());
  return Ok();
}

// db_get_crash_reporting_enabled
Result<bool> db_get_crash_reporting_enabled(DbState& state) {
  auto guard = lock_db(state);
  if (!guard) return guard.err();
  auto stmt = Statement::prepare((**guard).get(),
                                 "SELECT value FROM app_settings WHERE key = "
                                 "'crash_reporting_enabled'");
  // A failed prepare, a failed step and a missing row all end here as false; stmt is tested first
  // because there is nothing to step without it.
  if (!stmt || stmt->step() != SQLITE_ROW) return false;
  auto value = stmt->column_text(0);
  return value.ok() && *value == "true";
}

// db_set_crash_reporting_enabled
Result<void> db_set_crash_reporting_enabled(DbState& state, bool enabled) {
  auto guard = lock_db(state);
  if (!guard) return guard.err();
  // The switch is an ordinary app_settings row holding text, so db_get_app_setting reads the same
  // value under this key.
  if (auto r = execute((**guard).get(),
                       "INSERT OR REPLACE INTO app_settings (key, value) VALUES "
                       "('crash_reporting_enabled', ?1)",
                       {std::string_view(enabled ? "true" : "false")});
      !r)
    return db_fail("set crash reporting enabled failed", r.error());
  return Ok();
}

// db_add_crash_report
Result<void> db_add_crash_report(DbState& state, const CrashReportPayload& r) {
  auto guard = lock_db(state);
  if (!guard) return guard.err();
  // The count of changed rows is dropped, so a report that OR IGNORE skips also returns Ok.
  if (auto done = execute((**guard).get(),
                          "INSERT OR IGNORE INTO crash_reports (id, timestamp, error, stack, "
                          "app_version, os, source) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                          {r.id, r.timestamp, r.error, r.stack, r.app_version, r.os, r.source});
      !done)
    return db_fail("insert crash report failed", done.error());
  return Ok();
}

// db_get_crash_reports
Result<std::vector<CrashReportPayload>> db_get_crash_reports(DbState& state) {
  auto guard = lock_db(state);
  if (!guard) return guard.err();
  return query_list<CrashReportPayload>(
      (**guard).get(),
      "SELECT id, timestamp, error, stack, app_version, os, source FROM crash_reports ORDER BY "
      "timestamp DESC",
      {}, [](const Statement& row) -> Result<CrashReportPayload> {
        CrashReportPayload r;
        auto id = row.column_text(0);
        if (!id) return id.err();
        r.id = std::move(*id);
        auto timestamp = row.column_int64(1);
        if (!timestamp) return timestamp.err();
        r.timestamp = *timestamp;
        // The order must follow columns 2 to 6 of the SELECT: i = 0 reads column 2 into error, i =
        // 4 reads column 6 into source.
        std::string* texts[] = {&r.error, &r.stack, &r.app_version, &r.os, &r.source};
        for (int i = 0; i < 5; ++i) {
          auto t = row.column_text(i + 2);
          if (!t) return t.err();
          *texts[i] = std::move(*t);
        }
        return r;
      });
}

// db_clear_crash_reports
Result<void> db_clear_crash_reports(DbState& state) {
  auto guard = lock_db(state);
  if (!guard) return guard.err();
  // Clearing an already empty table succeeds too.
  if (auto r = execute((**guard).get(), "DELETE FROM crash_reports"); !r)
    return db_fail("clear crash reports failed", r.error());
  return Ok();
}

}  // namespace corvalin
