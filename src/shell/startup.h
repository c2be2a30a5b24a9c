// Start-up and exit of the back end: the setup step (data directory, the
// single-instance lock, the replication extension, the database, DbState,
// the crash hook), the exit handler, and the 8 MiB thread on which the
// application configuration is built. All of it runs on the host's main
// thread, before the bridge serves its first command or after its last.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/result.h"
#include "shell/state.h"

namespace corvalin {

inline constexpr const char* kInstanceTakenText =
    "another Corvalin is already running with this data directory";
// On stderr when start-up finds the disk full. When the database could not
// be opened for writing, it is opened read-only and the line ends in
// " (opened read-only: {the open's failure})".
inline constexpr const char* kDiskFullText =
    "[shell] the disk is full: the history can be read, but nothing can be saved until space is freed";

struct SetupPaths {
  std::filesystem::path data_dir;
  // Searched first for extensions/crsqlite.so; only set in developer builds.
  std::optional<std::filesystem::path> project_dir;
  // The directory of the executable; none when it cannot be found.
  std::optional<std::filesystem::path> resource_dir;
};

// The first of <project>/extensions/crsqlite.so and
// <resources>/extensions/crsqlite.so that exists (links followed; a directory
// of that name counts).
std::optional<std::filesystem::path> resolve_crsqlite_path(const SetupPaths& paths);

// Creates the data directory (0700), takes its lock (unless state holds it
// already: a restart hands it on), completes or removes what an
// interrupted identity-file write left (a failure is said on stderr and does
// not stop start-up), opens corvalin.db (read-only when the disk is full and
// the file is at the current schema; kDiskFullText on stderr when full),
// says on stdout whether replicated sync is on, registers DbState and
// installs the crash hook. Fails with the first failure's text; nothing is
// registered then.
Result<void> install_database(ManagedState& state, const SetupPaths& paths);

enum class RunEvent { kReady, kExit };

// Finalises the replicated database on the first kExit; every other event,
// and any later kExit, does nothing.
void handle_run_event(ManagedState& state, RunEvent event);

// Runs build on a new thread with an 8 MiB stack and waits for it. An
// exception escaping build becomes the error (its text, or "unknown panic").
Result<void> run_on_large_stack(const std::function<void()>& build);

}  // namespace corvalin
