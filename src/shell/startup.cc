#include "shell/startup.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>

#include "db/database.h"
#include "db/migrations.h"
#include "identity/identity_files.h"
#include "shell/chunked_save.h"
#include "shell/crash_hook.h"
#include "shell/files.h"
#include "shell/os_error.h"
#include "shell/panic.h"

namespace corvalin {

namespace {

bool entry_exists(const std::filesystem::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// mkdir -p, each directory it makes owner-only. The empty path is the
// working directory, as data_dir reads an empty CORVALIN_DATA_DIR.
Result<void> create_private_dirs(const std::filesystem::path& dir) {
  if (dir.empty()) return Ok();
  std::filesystem::path built;
  for (const auto& part : dir) {
    built /= part;
    if (::mkdir(built.c_str(), 0700) == 0) continue;
    int code = errno;
    struct stat st;
    if (code == EEXIST && ::stat(built.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return Err(os_error(code));
  }
  return Ok();
}

Result<int> take_instance_lock(const std::filesystem::path& data_dir) {
  std::filesystem::path lock_path = data_dir / "corvalin.lock";
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Err("failed to open the instance lock: " + os_error(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int code = errno;
    ::close(fd);
    if (code == EWOULDBLOCK) return Err(kInstanceTakenText);
    return Err("failed to take the instance lock: " + os_error(code));
  }
  return fd;
}

// Less free space than this for an unprivileged writer counts as full: the
// engine cannot even grow its shared-memory index then.
constexpr unsigned long long kFullBelowBytes = 1024 * 1024;

bool disk_is_full(const std::filesystem::path& dir) {
  struct statvfs fs;
  if (::statvfs(dir.empty() ? "." : dir.c_str(), &fs) != 0) return false;
  return static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize < kFullBelowBytes;
}

// The database read-only, but only at the current schema: without the
// migrations an older file would fail every query.
Result<Connection> open_read_only_current(const std::filesystem::path& db_path) {
  auto conn = open_read_only(db_path.string());
  if (!conn.ok()) return conn.err();
  auto version = query_user_version(conn->get());
  if (!version.ok()) return version.err();
  if (*version != kSchemaVersion) return Err("schema v" + std::to_string(*version) + " needs migrating");
  return conn;
}

void say_disk_full(const std::string& how) {
  std::string line = kDiskFullText + how + "\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

// A file save cut by a kill leaves its hidden temporary file on the
// Desktop; nothing else would ever remove it.
void sweep_leftover_file_saves() {
  auto desktop = get_downloads_dir();
  if (!desktop.ok()) return;
  LeftoverSweep swept = sweep_leftover_saves(*desktop);
  if (swept.removed == 0) return;
  std::string line = "[shell] removed " + std::to_string(swept.removed) + " unfinished file save" +
                     (swept.removed == 1 ? "" : "s") + " (" + std::to_string(swept.bytes) + " bytes) from " +
                     *desktop + "\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace

std::optional<std::filesystem::path> resolve_crsqlite_path(const SetupPaths& paths) {
  if (paths.project_dir) {
    auto candidate = *paths.project_dir / "extensions" / "crsqlite.so";
    if (entry_exists(candidate)) return candidate;
  }
  if (!paths.resource_dir) return std::nullopt;
  auto candidate = *paths.resource_dir / "extensions" / "crsqlite.so";
  if (entry_exists(candidate)) return candidate;
  return std::nullopt;
}

Result<void> install_database(ManagedState& state, const SetupPaths& paths) {
  if (auto made = create_private_dirs(paths.data_dir); !made.ok())
    return Err("failed to create data dir: " + made.error());
  // One process per data directory: two would share one database and one
  // identity without knowing of each other.
  // A restarted program arrives holding it already: the host hands it on
  // across exec.
  if (state.instance_lock_fd < 0) {
    auto lock = take_instance_lock(paths.data_dir);
    if (!lock.ok()) return lock.err();
    state.instance_lock_fd = *lock;
  }
  // Under the lock no other instance is writing: what a killed write left
  // behind is finished or removed before any identity command reads it.
  if (auto recovered = recover_identity_files(paths.data_dir); !recovered.ok()) {
    std::string line = "[shell] identity files not recovered: " + recovered.error() + "\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
  }

  sweep_leftover_file_saves();

  std::filesystem::path db_path = paths.data_dir / "corvalin.db";
  std::optional<std::filesystem::path> extension = resolve_crsqlite_path(paths);
  auto connection = open_database(db_path, extension);
  const bool full = disk_is_full(paths.data_dir);
  if (connection.ok()) {
    std::fputs(extension ? "[db] cr-sqlite extension loaded, CRR enabled\n"
                         : "[db] cr-sqlite extension not found, running without CRDT sync\n",
               stdout);
    std::fflush(stdout);
    if (full) say_disk_full("");
  } else {
    // A full disk can refuse even the journal setting at open; the history
    // can still be shown, so start read-only and say why.
    auto read_only = full ? open_read_only_current(db_path) : Result<Connection>(Err(""));
    if (!read_only.ok()) return connection.err();
    say_disk_full(" (opened read-only: " + connection.error() + ")");
    std::fputs("[db] cr-sqlite extension not loaded: the database is read-only\n", stdout);
    std::fflush(stdout);
    connection = std::move(read_only);
  }
  state.db = std::make_unique<DbState>(std::move(*connection));
  state.app.data_dir = paths.data_dir;

  PanicHook previous = take_panic_hook();
  set_panic_hook(crash_report_hook(db_path.string(), std::move(previous)));
  return Ok();
}

void handle_run_event(ManagedState& state, RunEvent event) {
  if (event != RunEvent::kExit) return;
  if (state.exit_handled.exchange(true)) return;
  if (!state.db) return;
  auto finalized = finalize_database(*state.db);
  if (!finalized.ok()) {
    std::string line = "[db] crsql_finalize error on exit: " + finalized.error() + "\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
  }
}

namespace {

struct LargeStackJob {
  const std::function<void()>* build;
  std::optional<std::string> failure;
};

void* run_job(void* raw) {
  auto* job = static_cast<LargeStackJob*>(raw);
  try {
    (*job->build)();
  } catch (const std::exception& e) {
    job->failure = e.what();
  } catch (...) {
    job->failure = "unknown panic";
  }
  return nullptr;
}

}  // namespace

Result<void> run_on_large_stack(const std::function<void()>& build) {
  constexpr std::size_t kStackBytes = 8 * 1024 * 1024;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStackBytes);
  LargeStackJob job{&build, std::nullopt};
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, run_job, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) panic("failed to spawn the configuration thread with an 8 MiB stack: " + os_error(rc));
  pthread_join(thread, nullptr);
  if (job.failure) return Err(*job.failure);
  return Ok();
}

}  // namespace corvalin
