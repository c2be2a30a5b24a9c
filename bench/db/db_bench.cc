// Database workloads at the sizes a long-used installation reaches: storing
// 100,000 messages one command at a time, loading a 10,000-message
// conversation, start-up's newest rows of every conversation at 0 and 50,000
// messages, searching an index of 1,000 to 100,000 messages, and indexing or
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
#include "db/message_pages.h"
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

// Per-kind wall times of one benchmark's calls, reported as median and p99
// counters named "<kind>_median_us" and "<kind>_p99_us", with the ratio of
// each kind's figures to the limit's ("<kind>_median_x", "<kind>_p99_x").
struct Figures {
  std::vector<std::string> kinds;
  std::vector<std::vector<double>> micros;
  explicit Figures(std::vector<std::string> k) : kinds(std::move(k)), micros(kinds.size()) {}
  double median(std::size_t k) const {
    auto m = micros[k];
    std::sort(m.begin(), m.end());
    return m[m.size() / 2];
  }
  double p99(std::size_t k) const {
    auto m = micros[k];
    std::sort(m.begin(), m.end());
    return m[std::min(m.size() - 1, m.size() * 99 / 100)];
  }
  // Kinds come in groups of `group`, the limit at `limit` within each.
  void report(benchmark::State& state, std::size_t group, std::size_t limit) const {
    for (std::size_t k = 0; k < kinds.size(); ++k) {
      state.counters[kinds[k] + "_median_us"] = median(k);
      state.counters[kinds[k] + "_p99_us"] = p99(k);
      const std::size_t l = k - k % group + limit;
      if (k == l) continue;
      state.counters[kinds[k] + "_median_x"] = median(k) / median(l);
      state.counters[kinds[k] + "_p99_x"] = p99(k) / p99(l);
    }
  }
};

// n indexed messages, straight into the index (search reads nothing else).
void fill_search_index(BenchDb& b, int n, std::mt19937& rng) {
  auto tx = Transaction::begin(b.raw());
  auto stmt = Statement::prepare(b.raw(),
                                 "INSERT INTO message_fts (message_id, plaintext_body, sender_name, "
                                 "timestamp) VALUES (?1, ?2, ?3, ?4)");
  if (!tx || !stmt) std::abort();
  for (int i = 0; i < n; ++i) {
    std::string id = ulid_like(i), body = sentence(rng, 5 + static_cast<int>(rng() % 20));
    stmt->reset();
    if (!bind_all(b.raw(), *stmt, {id, body, std::string_view(i % 3 ? "Ann" : "Bob"), std::int64_t{i}}) ||
        stmt->step() != SQLITE_DONE)
      std::abort();
  }
  *stmt = Statement();
  if (!tx->commit()) std::abort();
}

// db_search_messages (default limit 50) over 1,000, 10,000 and 100,000
// indexed messages, the sizes and kinds interleaved so that the machine's
// load falls on all alike. Three kinds per size: "search", the command;
// "bare", the limit: the same full-text expression with nothing but MATCH
// and LIMIT 50 (no ranking, no excerpts); "ranked_all", the statement that
// ranked every match and made an excerpt for each before the limit. The
// texts are what a user types: frequent, middling and rare words, two words,
// a word being typed, a sender's name with a word, a word that is nowhere.
void BM_SearchMessages(benchmark::State& state) {
  struct Query {
    const char* text;        // as typed
    const char* expression;  // what the command makes of it
  };
  const Query queries[] = {
      {"coffee", "\"coffee\"*"},
      {"meeting tomorrow", "\"meeting\" \"tomorrow\"*"},
      {"great idea", "\"great\" \"idea\"*"},
      {"budget", "\"budget\"*"},
      {"tok150", "\"tok150\"*"},
      {"tok4000", "\"tok4000\"*"},
      {"tok12", "\"tok12\"*"},
      {"river lamp", "\"river\" \"lamp\"*"},
      {"bob forest", "\"bob\" \"forest\"*"},
      {"zebra", "\"zebra\"*"},
  };
  const int sizes[] = {1'000, 10'000, 100'000};
  std::vector<std::unique_ptr<BenchDb>> dbs;
  std::mt19937 rng(3);
  for (int n : sizes) {
    dbs.push_back(std::make_unique<BenchDb>());
    fill_search_index(*dbs.back(), n, rng);
  }
  std::vector<std::string> kinds;
  for (int n : sizes)
    for (const char* kind : {"search", "bare", "ranked_all"})
      kinds.push_back(std::string(kind) + "_" + std::to_string(n / 1000) + "k");
  Figures f(kinds);
  std::size_t turn = 0;
  for (auto _ : state) {
    const Query& q = queries[turn % std::size(queries)];
    for (std::size_t k = 0; k < 3; ++k) {
      const std::size_t i = (turn + k) % 3;  // a different size goes first each round
      BenchDb& b = *dbs[i];
      f.micros[i * 3].push_back(time_us([&] {
        auto r = db_search_messages(b.db(), q.text, std::nullopt);
        if (!r) std::abort();
        benchmark::DoNotOptimize(r);
      }));
      f.micros[i * 3 + 1].push_back(time_us([&] {
        auto r = query_texts(b.raw(), "SELECT message_id FROM message_fts WHERE message_fts MATCH ?1 LIMIT 50",
                             {std::string_view(q.expression)});
        if (!r) std::abort();
        benchmark::DoNotOptimize(r);
      }));
      f.micros[i * 3 + 2].push_back(time_us([&] {
        auto r = query_texts(b.raw(),
                             "SELECT message_id, snippet(message_fts, 1, '<mark>', '</mark>', '...', "
                             "32), sender_name, timestamp FROM message_fts WHERE message_fts MATCH ?1 "
                             "ORDER BY rank LIMIT 50",
                             {std::string_view(q.expression)});
        if (!r) std::abort();
        benchmark::DoNotOptimize(r);
      }));
    }
    ++turn;
  }
  f.report(state, 3, 1);
  // Each text's median at 100,000, the command's and the bare statement's:
  // which texts the 99th percentile comes from.
  for (std::size_t q = 0; q < std::size(queries); ++q) {
    std::vector<double> search, bare;
    for (std::size_t call = q; call < f.micros[6].size(); call += std::size(queries)) {
      search.push_back(f.micros[6][call]);
      bare.push_back(f.micros[7][call]);
    }
    std::sort(search.begin(), search.end());
    std::sort(bare.begin(), bare.end());
    std::string tag = queries[q].text;
    std::replace(tag.begin(), tag.end(), ' ', '_');
    state.counters["text_" + tag + "_100k_median_us"] = search[search.size() / 2];
    state.counters["text_" + tag + "_100k_bare_median_us"] = bare[bare.size() / 2];
  }
}
BENCHMARK(BM_SearchMessages)->Unit(benchmark::kMillisecond)->Iterations(700);

// A history of `n` messages between the user ("me") and `active` peers in
// turns drawn at random, half of them the user's, all delivered but about one
// in a thousand of the user's; before them `quiet` conversations of
// `quiet_rows` messages each that went quiet (their ids sort first).
void fill_history(BenchDb& b, int n, int active, int quiet, int quiet_rows, std::mt19937& rng) {
  auto tx = Transaction::begin(b.raw());
  auto stmt = Statement::prepare(b.raw(),
                                 "INSERT INTO messages (id, sender_peer_id, sender_name, "
                                 "recipient_peer_id, body, timestamp, delivered) VALUES (?1, ?2, "
                                 "'n', ?3, ?4, ?5, ?6)");
  if (!tx || !stmt) std::abort();
  auto put = [&](const std::string& id, const std::string& from, const std::string& to, int at,
                 std::int64_t delivered) {
    stmt->reset();
    if (!bind_all(b.raw(), *stmt, {id, from, to, sentence(rng, 12), std::int64_t{at}, delivered}) ||
        stmt->step() != SQLITE_DONE)
      std::abort();
  };
  int at = 0;
  for (int c = 0; c < quiet; ++c) {
    const std::string peer = "quiet-" + std::to_string(c);
    for (int i = 0; i < quiet_rows; ++i, ++at) put("00" + ulid_like(at), i % 2 ? "me" : peer, i % 2 ? peer : "me", at, 2);
  }
  for (int i = 0; i < n; ++i, ++at) {
    const std::string peer = "peer-" + std::to_string(rng() % active);
    const bool ours = rng() % 2 == 0;
    put(ulid_like(at), ours ? "me" : peer, ours ? peer : "me", at, ours && rng() % 1000 == 0 ? 0 : 2);
  }
  *stmt = Statement();
  if (!tx->commit()) std::abort();
}

// db_get_recent_messages (60 per conversation, as start-up asks) on an empty
// history, on 50,000 messages in 10 conversations, and on the same 50,000
// with 40 more conversations of 200 messages that went quiet before them.
// Kinds per history: "recent", the command; "bare", the limit: the newest 60
// of each of the 10 conversations read a page at a time, one page before no
// id each (db_get_messages_before); "numbered", the statement that numbered
// every row with a window function (checked to answer as many rows).
void BM_RecentMessages(benchmark::State& state) {
  constexpr std::int64_t kPage = 60;
  constexpr int kActive = 10;
  struct History {
    const char* tag;
    int n, quiet, quiet_rows;
  };
  const History histories[] = {{"empty", 0, 0, 0}, {"50k", 50'000, 0, 0}, {"50k_quiet40", 50'000, 40, 200}};
  std::vector<std::unique_ptr<BenchDb>> dbs;
  std::mt19937 rng(6);
  std::vector<std::string> kinds;
  for (const History& h : histories) {
    dbs.push_back(std::make_unique<BenchDb>());
    fill_history(*dbs.back(), h.n, kActive, h.quiet, h.quiet_rows, rng);
    for (const char* kind : {"recent", "bare", "numbered"}) kinds.push_back(std::string(kind) + "_" + h.tag);
  }
  const std::string numbered =
      std::string(kMessageSelect) +
      " WHERE id IN (SELECT id FROM (SELECT id, row_number() OVER (PARTITION BY "
      "min(sender_peer_id, recipient_peer_id), max(sender_peer_id, recipient_peer_id) ORDER BY "
      "id DESC) AS newest FROM messages) WHERE newest <= ?1) OR (sender_peer_id = ?2 AND "
      "delivered = 0) ORDER BY id";
  Figures f(kinds);
  std::size_t turn = 0;
  for (auto _ : state) {
    for (std::size_t k = 0; k < std::size(histories); ++k) {
      const std::size_t i = (turn + k) % std::size(histories);
      BenchDb& b = *dbs[i];
      std::size_t rows = 0;
      f.micros[i * 3].push_back(time_us([&] {
        auto r = db_get_recent_messages(b.db(), kPage, "me");
        if (!r) std::abort();
        rows = r->size();
      }));
      f.micros[i * 3 + 1].push_back(time_us([&] {
        for (int p = 0; p < kActive; ++p) {
          auto r = db_get_messages_before(b.db(), "me", "peer-" + std::to_string(p), "", kPage);
          if (!r) std::abort();
          benchmark::DoNotOptimize(r);
        }
      }));
      f.micros[i * 3 + 2].push_back(time_us([&] {
        const SqlValue params[] = {kPage, std::string_view("me")};
        auto r = query_list<MessageRecord>(b.raw(), numbered, params, map_message_row);
        if (!r || r->size() != rows) std::abort();
      }));
    }
    ++turn;
  }
  f.report(state, 3, 1);
  // Start-up's read with a history against without one.
  state.counters["recent_50k_over_empty_x"] = f.median(3) / f.median(0);
}
BENCHMARK(BM_RecentMessages)->Unit(benchmark::kMillisecond)->Iterations(100);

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
