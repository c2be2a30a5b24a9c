// Database workloads at the sizes a long-used installation reaches: storing
// 100,000 messages one command at a time, loading a 10,000-message
// conversation, and searching an index of 100,000 messages. Each call is
// timed on its own so the figures include median and 99th percentile.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "db/database.h"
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

}  // namespace
}  // namespace corvalin
