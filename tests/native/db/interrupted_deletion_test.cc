// The three deletions under a crash: each is run in a forked process that
// is killed (SIGKILL) at its k-th disk sync, for k = 1, 2, ... until one run
// ends before reaching it. After every kill the database is opened again:
// each message the command deletes is wholly there (shown, found by
// search, not blocklisted) or wholly gone, the others are untouched, and a
// later change-set apply (whose clean-up deletes blocklisted messages)
// changes none of it.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "db/message_edits.h"
#include "db/messages.h"
#include "db/search.h"
#include "db/sync.h"
#include "db_test_util.h"

namespace corvalin {
namespace {

using testing::TempDir;

const std::filesystem::path kExtension =
    std::filesystem::path(CORVALIN_BINARY_DIR) / "extensions" / "crsqlite.so";

// ---- a VFS that dies at the k-th sync -------------------------------------
// Every file method is the default VFS's; xSync first counts, and kills the
// process just before the sync it was told to stop at. What was written
// before stays in the operating system's cache, as after a real crash of
// the program (not of the machine).

sqlite3_vfs* g_real = nullptr;
int g_kill_at = 0;
int g_syncs = 0;
bool g_armed = false;

struct ShimFile {
  sqlite3_file base;
  sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};
ShimFile* shim(sqlite3_file* f) { return reinterpret_cast<ShimFile*>(f); }
sqlite3_file* real(sqlite3_file* f) { return shim(f)->real(); }

int x_close(sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); }
int x_read(sqlite3_file* f, void* p, int n, sqlite3_int64 o) { return real(f)->pMethods->xRead(real(f), p, n, o); }
int x_write(sqlite3_file* f, const void* p, int n, sqlite3_int64 o) {
  return real(f)->pMethods->xWrite(real(f), p, n, o);
}
int x_truncate(sqlite3_file* f, sqlite3_int64 n) { return real(f)->pMethods->xTruncate(real(f), n); }
int x_sync(sqlite3_file* f, int flags) {
  if (g_armed && ++g_syncs == g_kill_at) ::raise(SIGKILL);
  return real(f)->pMethods->xSync(real(f), flags);
}
int x_size(sqlite3_file* f, sqlite3_int64* n) { return real(f)->pMethods->xFileSize(real(f), n); }
int x_lock(sqlite3_file* f, int l) { return real(f)->pMethods->xLock(real(f), l); }
int x_unlock(sqlite3_file* f, int l) { return real(f)->pMethods->xUnlock(real(f), l); }
int x_check(sqlite3_file* f, int* out) { return real(f)->pMethods->xCheckReservedLock(real(f), out); }
int x_control(sqlite3_file* f, int op, void* arg) { return real(f)->pMethods->xFileControl(real(f), op, arg); }
int x_sector(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
int x_caps(sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); }
int x_shm_map(sqlite3_file* f, int i, int n, int w, void volatile** p) {
  return real(f)->pMethods->xShmMap(real(f), i, n, w, p);
}
int x_shm_lock(sqlite3_file* f, int o, int n, int fl) { return real(f)->pMethods->xShmLock(real(f), o, n, fl); }
void x_shm_barrier(sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); }
int x_shm_unmap(sqlite3_file* f, int d) { return real(f)->pMethods->xShmUnmap(real(f), d); }
int x_fetch(sqlite3_file* f, sqlite3_int64 o, int n, void** p) { return real(f)->pMethods->xFetch(real(f), o, n, p); }
int x_unfetch(sqlite3_file* f, sqlite3_int64 o, void* p) { return real(f)->pMethods->xUnfetch(real(f), o, p); }

const sqlite3_io_methods kMethods = {3,        x_close,    x_read,       x_write,     x_truncate, x_sync,
                                     x_size,   x_lock,     x_unlock,     x_check,     x_control,  x_sector,
                                     x_caps,   x_shm_map,  x_shm_lock,   x_shm_barrier, x_shm_unmap,
                                     x_fetch,  x_unfetch};

int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out) {
  int rc = g_real->xOpen(g_real, name, shim(f)->real(), flags, out);
  f->pMethods = rc == SQLITE_OK && shim(f)->real()->pMethods != nullptr ? &kMethods : nullptr;
  return rc;
}

sqlite3_vfs g_shim;

// In the forked process only: every connection opened from here on dies at
// its k-th sync once armed.
void install_dying_vfs(int kill_at) {
  g_real = sqlite3_vfs_find(nullptr);
  g_shim = *g_real;
  g_shim.zName = "dies-at-sync";
  g_shim.szOsFile = static_cast<int>(sizeof(ShimFile)) + g_real->szOsFile;
  g_shim.xOpen = x_open;
  g_shim.pNext = nullptr;
  ASSERT_EQ(sqlite3_vfs_register(&g_shim, 1), SQLITE_OK);
  g_kill_at = kill_at;
}

// ---- the fixture -----------------------------------------------------------

struct Message {
  const char* id;
  const char* from;
  const char* to;
  const char* word;  // found by search in this message only
};
constexpr Message kMessages[] = {
    {"01", "a", "b", "alpha"}, {"02", "b", "a", "bravo"}, {"03", "a", "c", "charlie"}};

std::unique_ptr<DbState> open_state(const std::filesystem::path& path) {
  auto conn = testing::open_quietly(path, kExtension);
  EXPECT_TRUE(conn.ok()) << (conn.ok() ? "" : conn.error());
  if (!conn.ok()) return nullptr;
  return std::make_unique<DbState>(std::move(*conn));
}

void make_fixture(const std::filesystem::path& path) {
  auto db = open_state(path);
  ASSERT_NE(db, nullptr);
  for (const Message& m : kMessages) {
    ChatMessagePayload p;
    p.id = m.id;
    p.sender_peer_id = m.from;
    p.sender_name = m.from;
    p.recipient_peer_id = m.to;
    p.body = m.word;
    p.timestamp = 10;
    ASSERT_TRUE(db_add_message(*db, p).ok());
    ASSERT_TRUE(db_index_message(*db, {m.id, m.word, m.from, 10}).ok());
  }
}

// "whole", "gone", or what else the message is (a mix of the two).
std::string state_of(DbState& db, const Message& m) {
  auto shown = db_get_messages(db, m.from, m.to);
  auto found = db_search_messages(db, m.word, std::nullopt);
  auto blocked = db_get_deleted_message_ids(db);
  if (!shown.ok() || !found.ok() || !blocked.ok()) return "unreadable";
  bool is_shown = false;
  for (const auto& r : *shown) is_shown = is_shown || r.id == m.id;
  const bool is_found = !found->empty();
  bool is_blocked = false;
  for (const auto& id : *blocked) is_blocked = is_blocked || id == m.id;
  if (is_shown && is_found && !is_blocked) return "whole";
  if (!is_shown && !is_found && is_blocked) return "gone";
  return std::string("shown=") + (is_shown ? "1" : "0") + " found=" + (is_found ? "1" : "0") +
         " blocklisted=" + (is_blocked ? "1" : "0");
}

struct Deletion {
  const char* name;
  std::function<Result<void>(DbState&)> run;
  std::vector<std::string> deletes;  // ids of kMessages it removes
};

class InterruptedDeletion : public ::testing::TestWithParam<Deletion> {};

TEST_P(InterruptedDeletion, LeavesEachMessageWholeOrGoneAtEverySync) {
  const Deletion& d = GetParam();
  TempDir dir;
  make_fixture(dir / "fixture.db");
  int kills = 0;
  for (int k = 1; k < 50; ++k) {
    SCOPED_TRACE("killed at sync " + std::to_string(k));
    const std::filesystem::path run_dir = dir / ("run" + std::to_string(k));
    std::filesystem::create_directory(run_dir);
    std::filesystem::copy_file(dir / "fixture.db", run_dir / "corvalin.db");
    if (std::filesystem::exists(dir / "fixture.db-wal"))
      std::filesystem::copy_file(dir / "fixture.db-wal", run_dir / "corvalin.db-wal");
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      install_dying_vfs(k);
      auto db = open_state(run_dir / "corvalin.db");
      if (db == nullptr) ::_exit(3);
      g_armed = true;
      Result<void> r = d.run(*db);
      g_armed = false;
      ::_exit(r.ok() ? 0 : 2);  // the command ran to its end before the k-th sync
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    ASSERT_TRUE(killed || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << "status " << status;

    auto db = open_state(run_dir / "corvalin.db");
    ASSERT_NE(db, nullptr);
    for (int pass = 0; pass < 2; ++pass) {
      SCOPED_TRACE(pass == 0 ? "after the restart" : "after a later change-set apply");
      std::optional<std::string> deleted_state;
      for (const Message& m : kMessages) {
        const bool targeted = std::find(d.deletes.begin(), d.deletes.end(), m.id) != d.deletes.end();
        const std::string s = state_of(*db, m);
        if (!targeted) {
          EXPECT_EQ(s, "whole") << m.id;
          continue;
        }
        EXPECT_TRUE(s == "whole" || s == "gone") << m.id << ": " << s;
        // The command is one step: its messages share one fate.
        if (deleted_state) EXPECT_EQ(s, *deleted_state) << m.id;
        deleted_state = s;
        if (!killed) EXPECT_EQ(s, "gone") << m.id;
      }
      if (pass == 0) ASSERT_TRUE(db_apply_changes(*db, {}).ok());
    }
    if (!killed) break;
    ++kills;
  }
  EXPECT_GE(kills, 1) << "the command never waited for the disk";
}

INSTANTIATE_TEST_SUITE_P(
    Deletions, InterruptedDeletion,
    ::testing::Values(
        Deletion{"single", [](DbState& db) { return db_delete_single_message(db, "01"); }, {"01"}},
        Deletion{"conversation", [](DbState& db) { return db_delete_messages_for_peer(db, "a", "b"); },
                 {"01", "02"}},
        Deletion{"all", [](DbState& db) { return db_clear_messages(db); }, {"01", "02", "03"}}),
    [](const ::testing::TestParamInfo<Deletion>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvalin
