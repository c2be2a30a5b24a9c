// Two small stores in the database: key-value app settings (with the
// crash-reporting switch, which the back end itself never acts on) and the
// crash reports of both halves. Every worker takes the DbState lock first and
// holds it to its end. The crash hook writes crash_reports over a connection
// of its own, without this lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "db/connection.h"

namespace corvalin {

inline constexpr const char* kCrashReportingKey = "crash_reporting_enabled";

// One crash report: the argument of db_add_crash_report and the row record
// of db_get_crash_reports. timestamp is whole seconds since the epoch.
struct CrashReportPayload {
  std::string id;
  std::int64_t timestamp = 0;
  std::string error;
  std::string stack;
  std::string app_version;
  std::string os;
  std::string source;
};

// Object form or an array of exactly seven elements; the error is the
// decoder's message, for the dispatcher.
Result<CrashReportPayload> decode_crash_report_payload(const nlohmann::json& value);

nlohmann::ordered_json to_json(const CrashReportPayload& record);

// db_get_app_setting: null when the key has no row.
Result<std::optional<std::string>> db_get_app_setting(DbState& db, const std::string& key);

// db_get_app_settings: the values of several keys in one call, in the order
// of the keys, each as db_get_app_setting answers it (null for a key with no
// row); the start-up reads its settings so. The first key that fails fails
// the call with that key's error.
Result<std::vector<std::optional<std::string>>> db_get_app_settings(DbState& db,
                                                                    const std::vector<std::string>& keys);

// db_set_app_setting
Result<void> db_set_app_setting(DbState& db, const std::string& key, const std::string& value);

// db_get_crash_reporting_enabled: true only for the stored text "true";
// every database failure reads as false.
Result<bool> db_get_crash_reporting_enabled(DbState& db);

// db_set_crash_reporting_enabled
Result<void> db_set_crash_reporting_enabled(DbState& db, bool enabled);

// db_add_crash_report: a stored id is kept unchanged.
Result<void> db_add_crash_report(DbState& db, const CrashReportPayload& report);

// db_get_crash_reports: newest first.
Result<std::vector<CrashReportPayload>> db_get_crash_reports(DbState& db);

// db_clear_crash_reports
Result<void> db_clear_crash_reports(DbState& db);

}  // namespace corvalin
