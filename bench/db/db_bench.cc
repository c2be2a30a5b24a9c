// Database workloads at the sizes a long-used installation reaches: storing
// 100,000 messages one command at a time, loading a 10,000-message
// conversation, searching an index of 100,000 messages, and indexing or
// deleting one message in an index of 1,000 to 100,000. Each call is timed on
// its own so the figures include median and 99th percentile.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "db/database.h"
#include "db/message_edits.h"
#include "db/messages.h"
#include "db/search.h"
#include "db/sql.h"

namespace corvalin {
namespace {

// A fresh corvalin.db in a directory of its own under the build tree (a real
// disk, as the program's data directory is), removed afterwards.
class BenchDb {
 public:
  BenchDb() {
    std::string pattern = std::string(CORVALIN_BINARY_DIR) + "/bench/db-XXXXXX";
    std::filesystem::create_directories(std::string(CORVALIN_BINARY_DIR) + "/bench");
    dir_ = mkdtemp(pattern.data());
    std::fflush(stdout);
    FILE* saved = stdout;
    stdout = std::fopen("/dev/null", "w");  // keep the migration lines out of the report
    auto conn = open_database(dir_ / "corvalin.db", std::nullopt);
    std::fclose(stdout);
    stdout = saved;
    if (!conn) std::abort();
    raw_ = conn->get();
    state_ = std::make_unique<DbState>(std::move(*conn));
  }
  ~BenchDb() {
    state_.reset();
    std::filesystem::remove_all(dir_);
  }
  DbState& db() { return *state_; }
  sqlite3* raw() { return raw_; }
  // Turns the file back into what a version-23 build left: no map of ids.
  void to_version_23() {
    if (!execute_batch(raw_, "DROP TABLE message_index_rows; PRAGMA user_version = 23;")) std::abort();
  }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<DbState> state_;
  sqlite3* raw_ = nullptr;
};

const char* kWords[] = {"meeting", "tomorrow", "coffee", "project", "deadline", "photo", "holiday",
                        "call", "later", "thanks", "great", "idea", "weekend", "train", "dinner",
                        "review", "draft", "music", "garden", "budget", "ticket", "river", "lamp",
                        "window", "report", "battery", "signal", "orange", "planet", "forest"};

// Words drawn with a Zipf-like law over a 20,000-word vocabulary whose most
// frequent entries are the common words above, as chat text is.
class Vocabulary {
 public:
  Vocabulary() {
    double total = 0;
    for (int rank = 1; rank <= kSize; ++rank) {
      total += 1.0 / rank;
      cdf_.push_back(total);
    }
    for (double& c : cdf_) c /= total;
  }
  std::string word(std::mt19937& rng) const {
    double u = std::uniform_real_distribution<double>(0, 1)(rng);
    auto rank = static_cast<int>(std::lower_bound(cdf_.begin(), cdf_.end(), u) - cdf_.begin());
    if (rank < static_cast<int>(std::size(kWords))) return kWords[rank];
    return "tok" + std::to_string(rank);
  }

 private:
  static constexpr int kSize = 20'000;
  std::vector<double> cdf_;
};

std::string sentence(std::mt19937& rng, int words) {
  static const Vocabulary vocabulary;
  std::string s;
  for (int i = 0; i < words; ++i) {
    if (i) s += ' ';
    s += vocabulary.word(rng);
  }
  return s;
}

std::string ulid_like(int n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "01J%023d", n);
  return buf;
}

void report_percentiles(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["median_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  state.counters["calls"] = static_cast<double>(micros.size());
}

template <typename F>
double time_us(F&& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

// 100,000 messages, each through db_add_message (one autocommit insert).
void BM_AddMessage100k(benchmark::State& state) {
  std::mt19937 rng(1);
  for (auto _ : state) {
    state.PauseTiming();
    BenchDb b;
    std::vector<ChatMessagePayload> messages(100'000);
    for (int i = 0; i < 100'000; ++i) {
      auto& m = messages[i];
      m.id = ulid_like(i);
      m.sender_peer_id = i % 2 ? "peer-a" : "peer-b";
      m.recipient_peer_id = i % 2 ? "peer-b" : "peer-a";
      m.sender_name = "Someone";
      m.body = sentence(rng, 12);
      m.timestamp = 1'700'000'000'000 + i;
    }
    std::vector<double> micros;
    micros.reserve(messages.size());
    state.ResumeTiming();
    for (const auto& m : messages)
      micros.push_back(time_us([&] { benchmark::DoNotOptimize(db_add_message(b.db(), m)); }));
    state.PauseTiming();
    report_percentiles(state, micros);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * 100'000);
}
BENCHMARK(BM_AddMessage100k)->Unit(benchmark::kMillisecond)->Iterations(1);

// db_get_messages for one 10,000-message conversation among 40,000 others.
void BM_GetMessagesConversation10k(benchmark::State& state) {
  BenchDb b;
  std::mt19937 rng(2);
  auto tx = Transaction::begin(b.raw());
  auto stmt = Statement::prepare(b.raw(),
                                 "INSERT INTO messages (id, sender_peer_id, sender_name, "
                                 "recipient_peer_id, body, timestamp) VALUES (?1, ?2, 'n', ?3, ?4, ?5)");
  for (int i = 0; i < 50'000; ++i) {
    bool ours = i % 5 == 0;
    std::string from = ours ? (i % 2 ? "me" : "you") : "other-" + std::to_string(i % 97);
    std::string to = ours ? (i % 2 ? "you" : "me") : "me";
    std::string id = ulid_like(i), body = sentence(rng, 12);
    stmt->reset();
    (void)bind_all(b.raw(), *stmt, {id, from, to, body, std::int64_t{i}});
    stmt->step();
  }
  stmt = Statement();
  (void)tx->commit();
  std::vector<double> micros;
  for (auto _ : state) {
    micros.push_back(time_us([&] {
      auto r = db_get_messages(b.db(), "me", "you");
      if (!r || r->size() != 10'000) std::abort();
      benchmark::DoNotOptimize(r);
    }));
  }
  report_percentiles(state, micros);
}
BENCHMARK(BM_GetMessagesConversation10k)->Unit(benchmark::kMillisecond)->Iterations(200);

// db_search_messages (default limit 50) over 100,000 indexed messages.
void BM_SearchMessages100k(benchmark::State& state) {
  BenchDb b;
  std::mt19937 rng(3);
  auto tx = Transaction::begin(b.raw());
  auto stmt = Statement::prepare(b.raw(),
                                 "INSERT INTO message_fts (message_id, plaintext_body, sender_name, "
                                 "timestamp) VALUES (?1, ?2, ?3, ?4)");
  for (int i = 0; i < 100'000; ++i) {
    std::string id = ulid_like(i), body = sentence(rng, 5 + static_cast<int>(rng() % 20));
    stmt->reset();
    (void)bind_all(b.raw(), *stmt, {id, body, std::string_view(i % 3 ? "Ann" : "Bob"), std::int64_t{i}});
    stmt->step();
  }
  stmt = Statement();
  (void)tx->commit();
  // Frequent, middling and rare words, a phrase, a prefix, a column filter
  // and a word that is nowhere.
  const std::vector<std::string> queries = {"coffee",         "meeting tomorrow", "\"great idea\"",
                                            "budget",         "tok150",           "tok4000",
                                            "tok12*",         "river OR lamp",    "sender_name:bob forest",
                                            "zebra"};
  std::vector<double> micros;
  std::size_t q = 0;
  for (auto _ : state) {
    const std::string& query = queries[q++ % queries.size()];
    micros.push_back(time_us([&] {
      auto r = db_search_messages(b.db(), query, std::nullopt);
      if (!r) std::abort();
      benchmark::DoNotOptimize(r);
    }));
  }
  report_percentiles(state, micros);
}
BENCHMARK(BM_SearchMessages100k)->Unit(benchmark::kMillisecond)->Iterations(700);

// Index upkeep at 1,000, 10,000 and 100,000 indexed messages, with the
// current schema (/0) and with the version-23 statements that find a
// message's rows through its unindexed id column (/1), measured in the same
// run for comparison: the current figures should stay flat across the three
// sizes, the old ones grow with the index.
enum Schema : int { kCurrent = 0, kVersion23 = 1 };

// db_index_message as a version-23 build ran it.
Result<void> v23_index_message(DbState& state, const IndexMessagePayload& m) {
  auto guard = lock_db(state);
  if (!guard) return guard.err();
  sqlite3* db = (**guard).get();
  auto tx = Transaction::begin(db);
  if (!tx) return db_fail("fts delete failed", tx.error());
  if (auto r = execute(db, "DELETE FROM message_fts WHERE message_id = ?1", {m.message_id}); !r)
    return db_fail("fts delete failed", r.error());
  if (auto r = execute(db,
                       "INSERT INTO message_fts (message_id, plaintext_body, sender_name, "
                       "timestamp) VALUES (?1, ?2, ?3, ?4)",
                       {m.message_id, m.plaintext_body, m.sender_name, m.timestamp});
      !r)
    return db_fail("fts index failed", r.error());
  if (auto r = tx->commit(); !r) return db_fail("fts index failed", r.error());
  return Ok();
}

// db_delete_single_message as a version-23 build ran it.
Result<void> v23_delete_single_message(DbState& state, const std::string& id) {
  auto guard = lock_db(state);
  if (!guard) return guard.err();
  sqlite3* db = (**guard).get();
  if (auto r = execute(db, "INSERT OR IGNORE INTO deleted_messages (id, deleted_at) VALUES (?1, ?2)",
                       {id, now_seconds()});
      !r)
    return db_fail("blocklist insert failed", r.error());
  if (auto r = execute(db, "DELETE FROM message_fts WHERE message_id = ?1", {id}); !r)
    return db_fail("fts delete failed", r.error());
  if (auto r = execute(db, "DELETE FROM messages WHERE id = ?1", {id}); !r)
    return db_fail("delete message failed", r.error());
  return Ok();
}

// n stored and indexed messages in one transaction (the map filled too when
// the schema has it).
void fill_indexed(BenchDb& b, int n, Schema schema, std::mt19937& rng) {
  auto tx = Transaction::begin(b.raw());
  auto message = Statement::prepare(b.raw(),
                                    "INSERT INTO messages (id, sender_peer_id, sender_name, "
                                    "recipient_peer_id, body, timestamp) VALUES (?1, 'a', 'n', "
                                    "'b', 'sealed', ?2)");
  auto row = Statement::prepare(b.raw(),
                                "INSERT INTO message_fts (message_id, plaintext_body, sender_name, "
                                "timestamp) VALUES (?1, ?2, 'Ann', ?3)");
  auto entry = Statement::prepare(b.raw(),
                                  "INSERT INTO message_index_rows (fts_rowid, message_id) VALUES "
                                  "(last_insert_rowid(), ?1)");
  if (!tx || !message || !row || (schema == kCurrent && !entry)) std::abort();
  for (int i = 0; i < n; ++i) {
    std::string id = ulid_like(i), body = sentence(rng, 5 + static_cast<int>(rng() % 20));
    message->reset();
    row->reset();
    if (!bind_all(b.raw(), *message, {id, std::int64_t{i}}) ||
        !bind_all(b.raw(), *row, {id, body, std::int64_t{i}}))
      std::abort();
    if (message->step() != SQLITE_DONE || row->step() != SQLITE_DONE) std::abort();
    if (schema != kCurrent) continue;
    entry->reset();
    if (!bind_all(b.raw(), *entry, {id}) || entry->step() != SQLITE_DONE) std::abort();
  }
  message = Statement();
  row = Statement();
  if (entry) *entry = Statement();
  if (!tx->commit()) std::abort();
}

// One database of `size` indexed messages under one schema.
struct IndexUpkeep {
  IndexUpkeep(int size, Schema schema) : size(size), schema(schema) {
    std::mt19937 rng(4);
    if (schema == kVersion23) b.to_version_23();
    fill_indexed(b, size, schema, rng);
  }
  Result<void> index(const IndexMessagePayload& m) {
    return schema == kCurrent ? db_index_message(b.db(), m) : v23_index_message(b.db(), m);
  }
  Result<void> remove(const std::string& id) {
    return schema == kCurrent ? db_delete_single_message(b.db(), id)
                              : v23_delete_single_message(b.db(), id);
  }
  BenchDb b;
  int size;
  Schema schema;
};

// This thread's processor time: the work of a call without the waits on the
// disk that every commit makes.
double thread_cpu_us() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// The three sizes side by side, their calls interleaved so that a change in
// the machine's load falls on all three alike. Counters per size: median and
// p99 of the call's wall time and of its processor time; "spread" is the
// largest wall-time median over the smallest (flat: below 2).
template <typename Call>
void run_sizes(benchmark::State& state, Call call) {
  const Schema schema = static_cast<Schema>(state.range(0));
  state.SetLabel(schema == kCurrent ? "current" : "v23 scan");
  const int sizes[] = {1'000, 10'000, 100'000};
  std::vector<std::unique_ptr<IndexUpkeep>> dbs;
  for (int n : sizes) dbs.push_back(std::make_unique<IndexUpkeep>(n, schema));
  std::vector<std::vector<double>> wall(3), cpu(3);
  std::mt19937 rng(5);
  std::size_t turn = 0;
  for (auto _ : state) {
    double total = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      const std::size_t i = (turn + k) % 3;  // a different size goes first each round
      const double cpu0 = thread_cpu_us();
      const double us = call(*dbs[i], rng);
      cpu[i].push_back(thread_cpu_us() - cpu0);
      wall[i].push_back(us);
      total += us;
    }
    ++turn;
    state.SetIterationTime(total / 1e6);
  }
  double lowest = 0, highest = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    std::sort(wall[i].begin(), wall[i].end());
    std::sort(cpu[i].begin(), cpu[i].end());
    const std::string tag = std::to_string(sizes[i] / 1000) + "k";
    const double median = wall[i][wall[i].size() / 2];
    state.counters["median_us_" + tag] = median;
    state.counters["p99_us_" + tag] = wall[i][std::min(wall[i].size() - 1, wall[i].size() * 99 / 100)];
    state.counters["cpu_median_us_" + tag] = cpu[i][cpu[i].size() / 2];
    state.counters["cpu_p99_us_" + tag] = cpu[i][std::min(cpu[i].size() - 1, cpu[i].size() * 99 / 100)];
    lowest = i == 0 ? median : std::min(lowest, median);
    highest = std::max(highest, median);
  }
  state.counters["spread"] = highest / lowest;
}

// db_index_message re-indexing a stored message (its old row replaced), so
// the index keeps its size. The timed call includes only the command, the
// random text is made before it.
void BM_IndexMessage(benchmark::State& state) {
  run_sizes(state, [](IndexUpkeep& u, std::mt19937& rng) {
    IndexMessagePayload m{ulid_like(static_cast<int>(rng() % u.size)), sentence(rng, 12), "Ann",
                          1'700'000'000'000};
    return time_us([&] {
      if (!u.index(m)) std::abort();
    });
  });
}
// The scan is slow at 100,000: fewer rounds for the old statements.
BENCHMARK(BM_IndexMessage)->Arg(kCurrent)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1000);
BENCHMARK(BM_IndexMessage)->Arg(kVersion23)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(300);

// db_delete_single_message of a stored, indexed message; the message is
// stored and indexed again untimed after each call, so the size holds.
void BM_DeleteSingleMessage(benchmark::State& state) {
  run_sizes(state, [](IndexUpkeep& u, std::mt19937& rng) {
    const std::string id = ulid_like(static_cast<int>(rng() % u.size));
    const double us = time_us([&] {
      if (!u.remove(id)) std::abort();
    });
    if (!execute(u.b.raw(),
                 "INSERT INTO messages (id, sender_peer_id, recipient_peer_id, body) VALUES (?1, "
                 "'a', 'b', 'sealed')",
                 {id}) ||
        !u.index({id, sentence(rng, 12), "Ann", 1}))
      std::abort();
    return us;
  });
}
BENCHMARK(BM_DeleteSingleMessage)->Arg(kCurrent)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1000);
BENCHMARK(BM_DeleteSingleMessage)->Arg(kVersion23)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(300);

}  // namespace
}  // namespace corvalin
