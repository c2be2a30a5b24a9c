// The crash hook: records every panic after setup as one row of
// crash_reports, through a connection of its own (never the DbState lock, so
// a panic raised while that lock is held still gets its row), then hands the
// panic to the hook it replaced. Runs on the panicking thread; never fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "shell/panic.h"

namespace corvalin {

inline constexpr const char* kAppVersion = "0.5.0";
inline constexpr const char* kCrashOs = "linux";

using SystemClock = std::function<std::chrono::system_clock::time_point()>;

struct CrashRow {
  std::string id;             // "crash-" + milliseconds since the epoch
  std::int64_t timestamp = 0;  // seconds since the epoch, a second reading
  std::string error;
  std::string stack;          // "file:line:column", never a backtrace
};

CrashRow make_crash_row(const PanicInfo& info, const SystemClock& clock);

// Writes the row (INSERT OR IGNORE: a second panic in the same millisecond
// is dropped); every database failure is swallowed.
void write_crash_row(const std::string& db_path, const CrashRow& row);

PanicHook crash_report_hook(std::string db_path, PanicHook previous,
                            SystemClock clock = std::chrono::system_clock::now);

}  // namespace corvalin
