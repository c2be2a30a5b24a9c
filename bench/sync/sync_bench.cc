// What replication costs: 100,000 message inserts into the replicated
// messages table against the same into a plain one (the ratio is the
// figure), the export of 100,000 changes, and the merge of 10,000 against
// plain inserts of the rows it makes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/database.h"
#include "db/messages.h"
#include "db/sync.h"

namespace corvalin {
namespace {

const std::filesystem::path kExtension =
    std::filesystem::path(CORVALIN_BINARY_DIR) / "extensions" / "crsqlite.so";

class Scratch {
 public:
  Scratch() {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvalin-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::filesystem::path file() { return path_ / ("db" + std::to_string(n_++) + ".db"); }

 private:
  std::filesystem::path path_;
  int n_ = 0;
};

std::unique_ptr<DbState> open_db(const std::filesystem::path& path, bool replicated) {
  // The migrations log to stdout; keep the benchmark's table readable.
  std::fflush(stdout);
  int saved = dup(STDOUT_FILENO);
  int null = ::open("/dev/null", O_WRONLY);
  dup2(null, STDOUT_FILENO);
  auto conn = open_database(path, replicated ? std::optional(kExtension) : std::nullopt);
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(null);
  if (!conn.ok()) {
    std::fprintf(stderr, "open failed: %s\n", conn.error().c_str());
    std::abort();
  }
  return std::make_unique<DbState>(std::move(*conn));
}

ChatMessagePayload message(int i) {
  ChatMessagePayload m;
  char id[32];
  std::snprintf(id, sizeof id, "01HZX%021d", i);  // ULIDs: ascending with time
  m.id = id;
  m.sender_peer_id = std::string(64, 'a');
  m.sender_name = "alice";
  m.recipient_peer_id = std::string(64, 'b');
  m.body = "message number " + std::to_string(i) + ", of an ordinary length for a chat line";
  m.timestamp = 1700000000000LL + i;
  return m;
}

void exec(DbState& db, const char* sql) {
  auto guard = db.lock();
  sqlite3_exec((**guard).get(), sql, nullptr, nullptr, nullptr);
}

// Messages 0 to count - 1 through db_add_message, in one transaction.
void add_messages(DbState& db, int count) {
  exec(db, "BEGIN");
  for (int i = 0; i < count; ++i)
    if (!db_add_message(db, message(i)).ok()) std::abort();
  exec(db, "COMMIT");
}

// 100,000 inserts through db_add_message, one transaction around them so
// the figure is the statement's own cost rather than the disk's.
void insert_messages(benchmark::State& state, bool replicated) {
  constexpr int kCount = 100000;
  Scratch scratch;
  for (auto _ : state) {
    state.PauseTiming();
    auto db = open_db(scratch.file(), replicated);
    state.ResumeTiming();
    add_messages(*db, kCount);
  }
  state.SetItemsProcessed(state.iterations() * kCount);
}

void BM_InsertPlain(benchmark::State& state) { insert_messages(state, false); }
void BM_InsertReplicated(benchmark::State& state) { insert_messages(state, true); }
BENCHMARK(BM_InsertPlain)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_InsertReplicated)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The same, each insert committing on its own as the command does.
void insert_autocommit(benchmark::State& state, bool replicated) {
  const int count = static_cast<int>(state.range(0));
  Scratch scratch;
  for (auto _ : state) {
    state.PauseTiming();
    auto db = open_db(scratch.file(), replicated);
    state.ResumeTiming();
    for (int i = 0; i < count; ++i)
      if (!db_add_message(*db, message(i)).ok()) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * count);
}
void BM_InsertPlainAutocommit(benchmark::State& state) { insert_autocommit(state, false); }
void BM_InsertReplicatedAutocommit(benchmark::State& state) { insert_autocommit(state, true); }
BENCHMARK(BM_InsertPlainAutocommit)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_InsertReplicatedAutocommit)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// db_get_changes_since over a database holding 100,000 changes (12 per
// message).
void BM_GetChangesSince100k(benchmark::State& state) {
  Scratch scratch;
  auto db = open_db(scratch.file(), true);
  add_messages(*db, 8334);
  std::size_t got = 0;
  for (auto _ : state) {
    auto changes = db_get_changes_since(*db, "00", 0);
    if (!changes.ok()) std::abort();
    got = changes->size();
    benchmark::DoNotOptimize(changes);
  }
  state.counters["changes"] = static_cast<double>(got);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(got));
}
BENCHMARK(BM_GetChangesSince100k)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// The version query every db_apply_changes ends with, over those 100,000
// changes: an apply of nothing on a full database.
void BM_ApplyNothingOver100k(benchmark::State& state) {
  Scratch scratch;
  auto db = open_db(scratch.file(), true);
  add_messages(*db, 8334);
  for (auto _ : state) {
    auto version = db_apply_changes(*db, {});
    if (!version.ok()) std::abort();
    benchmark::DoNotOptimize(version);
  }
}
BENCHMARK(BM_ApplyNothingOver100k)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// db_apply_changes of 10,000 changes (834 new messages) into a fresh
// replicated database, against the same merge with each change committing
// on its own (how the apply worked before it took one transaction with a
// savepoint per change), interleaved in one run: the ratio is the figure.
std::vector<CrChange> ten_thousand_changes(Scratch& scratch) {
  auto source = open_db(scratch.file(), true);
  add_messages(*source, 834);
  auto changes = db_get_changes_since(*source, "00", 0);
  if (!changes.ok()) std::abort();
  changes->resize(10000);
  return std::move(*changes);
}

// The earlier walk: the same insert, in autocommit, one commit per change.
void apply_each_committing(DbState& state, const std::vector<CrChange>& changes) {
  auto guard = state.lock();
  sqlite3* db = (**guard).get();
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db,
                         "INSERT INTO crsql_changes ([table], [pk], [cid], [val], [col_version], "
                         "[db_version], [site_id], [cl], [seq]) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
                         "unhex(?7), ?8, ?9)",
                         -1, &stmt, nullptr) != SQLITE_OK)
    std::abort();
  for (const auto& c : changes) {
    sqlite3_reset(stmt);
    sqlite3_bind_text(stmt, 1, c.table.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 2, c.pk.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 3, c.cid.c_str(), -1, SQLITE_TRANSIENT);
    if (c.val) sqlite3_bind_text(stmt, 4, c.val->c_str(), -1, SQLITE_TRANSIENT);
    else sqlite3_bind_null(stmt, 4);
    sqlite3_bind_int64(stmt, 5, c.col_version);
    sqlite3_bind_int64(stmt, 6, c.db_version);
    sqlite3_bind_text(stmt, 7, c.site_id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(stmt, 8, c.cl);
    sqlite3_bind_int64(stmt, 9, c.seq);
    if (sqlite3_step(stmt) != SQLITE_DONE) std::abort();
  }
  sqlite3_finalize(stmt);
  sqlite3_exec(db, "DELETE FROM messages WHERE id IN (SELECT id FROM deleted_messages)", nullptr, nullptr,
               nullptr);
}

// The limit of the same run: the rows those changes make, inserted plainly
// into the messages table of a database without replication, in one
// transaction with one prepared statement.
void insert_rows_plainly(DbState& state, const std::vector<CrChange>& changes) {
  std::vector<int> ids;
  for (const auto& c : changes) {
    const int i = std::stoi(c.pk.substr(6, 21));  // '01HZX<21 digits>'
    if (ids.empty() || ids.back() != i) ids.push_back(i);
  }
  auto guard = state.lock();
  sqlite3* db = (**guard).get();
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db,
                         "INSERT INTO messages (id, sender_peer_id, sender_name, recipient_peer_id, body, "
                         "timestamp, encrypted, message_type, reply_to, expires_at) VALUES (?1, ?2, ?3, ?4, ?5, "
                         "?6, ?7, ?8, ?9, ?10)",
                         -1, &stmt, nullptr) != SQLITE_OK)
    std::abort();
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  for (int i : ids) {
    const ChatMessagePayload m = message(i);
    sqlite3_reset(stmt);
    sqlite3_bind_text(stmt, 1, m.id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 2, m.sender_peer_id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 3, m.sender_name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 4, m.recipient_peer_id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 5, m.body.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(stmt, 6, m.timestamp);
    sqlite3_bind_int64(stmt, 7, 0);
    sqlite3_bind_text(stmt, 8, m.message_type.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 9, m.reply_to.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(stmt, 10, m.expires_at);
    if (sqlite3_step(stmt) != SQLITE_DONE) std::abort();
  }
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_finalize(stmt);
}

// A second limit: the 10,000 change rows themselves, inserted plainly into
// a table of their nine columns, in one transaction.
void insert_change_rows_plainly(DbState& state, const std::vector<CrChange>& changes) {
  auto guard = state.lock();
  sqlite3* db = (**guard).get();
  sqlite3_exec(db,
               "CREATE TABLE plain_changes (tbl TEXT, pk TEXT, cid TEXT, val TEXT, col_version INTEGER, "
               "db_version INTEGER, site_id BLOB, cl INTEGER, seq INTEGER)",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "INSERT INTO plain_changes VALUES (?1, ?2, ?3, ?4, ?5, ?6, unhex(?7), ?8, ?9)", -1,
                         &stmt, nullptr) != SQLITE_OK)
    std::abort();
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  for (const auto& c : changes) {
    sqlite3_reset(stmt);
    sqlite3_bind_text(stmt, 1, c.table.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 2, c.pk.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 3, c.cid.c_str(), -1, SQLITE_TRANSIENT);
    if (c.val) sqlite3_bind_text(stmt, 4, c.val->c_str(), -1, SQLITE_TRANSIENT);
    else sqlite3_bind_null(stmt, 4);
    sqlite3_bind_int64(stmt, 5, c.col_version);
    sqlite3_bind_int64(stmt, 6, c.db_version);
    sqlite3_bind_text(stmt, 7, c.site_id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(stmt, 8, c.cl);
    sqlite3_bind_int64(stmt, 9, c.seq);
    if (sqlite3_step(stmt) != SQLITE_DONE) std::abort();
  }
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_finalize(stmt);
}

void BM_ApplyChanges10k(benchmark::State& state) {
  Scratch scratch;
  const auto changes = ten_thousand_changes(scratch);
  const int mode = static_cast<int>(state.range(0));
  const bool each_committing = mode == 1;
  const char* labels[] = {"db_apply_changes", "a commit per change (before)",
                          "limit: the same message rows inserted plainly",
                          "limit: the 10,000 change rows inserted plainly"};
  for (auto _ : state) {
    state.PauseTiming();
    auto db = open_db(scratch.file(), mode == 0 || mode == 1);
    state.ResumeTiming();
    if (mode == 2) {
      insert_rows_plainly(*db, changes);
      continue;
    }
    if (mode == 3) {
      insert_change_rows_plainly(*db, changes);
      continue;
    }
    if (each_committing) {
      apply_each_committing(*db, changes);
      continue;
    }
    auto version = db_apply_changes(*db, changes);
    if (!version.ok()) {
      std::fprintf(stderr, "%s\n", version.error().c_str());
      std::abort();
    }
  }
  state.SetLabel(labels[mode]);
  state.SetItemsProcessed(state.iterations() * 10000);
}
// Arg 0: db_apply_changes; arg 1: the earlier walk; args 2 and 3: the
// limits of the same run (the rows those changes make, and the change rows
// themselves, inserted plainly). Run with
// --benchmark_enable_random_interleaving=true so they alternate; the goal
// is arg 0 within 3x of arg 2.
BENCHMARK(BM_ApplyChanges10k)->Arg(1)->Arg(0)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->UseRealTime();

// The same 834 messages as a new device takes them: in the parts of 2,000
// changes the first device answers with, one db_apply_changes per part on
// one connection (the statements a call prepares are the connection's from
// the second call on), against the plain inserts of their rows.
void BM_ApplyPages(benchmark::State& state) {
  Scratch scratch;
  std::vector<std::vector<CrChange>> pages;
  std::vector<CrChange> all;
  {
    auto source = open_db(scratch.file(), true);
    add_messages(*source, 834);
    std::int64_t since = 0;
    for (;;) {
      auto part = db_get_changes_since(*source, "00", since, 2000);
      if (!part.ok()) std::abort();
      if (part->empty()) break;
      since = part->back().db_version;
      all.insert(all.end(), part->begin(), part->end());
      pages.push_back(std::move(*part));
    }
  }
  const bool plain = state.range(0) == 1;
  for (auto _ : state) {
    state.PauseTiming();
    auto db = open_db(scratch.file(), !plain);
    state.ResumeTiming();
    if (plain) {
      insert_rows_plainly(*db, all);
      continue;
    }
    for (const auto& page : pages)
      if (!db_apply_changes(*db, page).ok()) std::abort();
  }
  state.SetLabel(plain ? "limit: the same message rows inserted plainly"
                       : std::to_string(pages.size()) + " calls of db_apply_changes");
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(all.size()));
}
// Arg 0: the pages applied; arg 1: the limit of the same run.
BENCHMARK(BM_ApplyPages)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->UseRealTime();

}  // namespace
}  // namespace corvalin
