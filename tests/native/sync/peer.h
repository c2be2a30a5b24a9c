// A peer of the sync tests: a corvalin.db of its own in a real temporary
// directory, opened through open_database with the replication extension
// (or without it), held in a DbState as the commands receive it.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/connection.h"
#include "db/database.h"
#include "db/messages.h"
#include "db/sync.h"

namespace corvalin::testing {

inline std::filesystem::path extension_path() {
  return std::filesystem::path(CORVALIN_BINARY_DIR) / "extensions" / "crsqlite.so";
}

class SyncTempDir {
 public:
  SyncTempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvalin-sync-XXXXXX").string();
    EXPECT_NE(mkdtemp(pattern.data()), nullptr);
    path_ = pattern;
  }
  ~SyncTempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// open_database with its stdout lines captured into *log.
inline Result<Connection> open_captured(const std::filesystem::path& path,
                                        const std::optional<std::filesystem::path>& extension,
                                        std::string* log = nullptr) {
  ::testing::internal::CaptureStdout();
  auto conn = open_database(path, extension);
  std::string out = ::testing::internal::GetCapturedStdout();
  if (log) *log = out;
  return conn;
}

inline std::vector<std::string> query(sqlite3* db, const std::string& sql) {
  std::vector<std::string> out;
  sqlite3_stmt* s = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sql << ": " << sqlite3_errmsg(db);
  while (s != nullptr && sqlite3_step(s) == SQLITE_ROW) {
    std::string row;
    for (int i = 0; i < sqlite3_column_count(s); ++i) {
      if (i) row += "|";
      const unsigned char* t = sqlite3_column_text(s, i);
      row += t ? reinterpret_cast<const char*>(t) : "NULL";
    }
    out.push_back(row);
  }
  sqlite3_finalize(s);
  return out;
}

inline void run_sql(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << sql << ": " << (err ? err : "");
  sqlite3_free(err);
}

struct Peer {
  SyncTempDir dir;
  std::unique_ptr<DbState> state;
  sqlite3* raw = nullptr;
  std::string site;                                  // own site id, hex
  std::map<const Peer*, std::int64_t> bookmarks;     // last version taken from each peer

  explicit Peer(bool replicated = true) {
    auto conn = open_captured(dir / "corvalin.db",
                              replicated ? std::optional(extension_path()) : std::nullopt);
    EXPECT_TRUE(conn.ok()) << (conn.ok() ? "" : conn.error());
    raw = conn->get();
    state = std::make_unique<DbState>(std::move(*conn));
    if (replicated) {
      auto id = db_get_site_id(*state);
      EXPECT_TRUE(id.ok()) << (id.ok() ? "" : id.error());
      site = *id;
    }
  }
  DbState& db() { return *state; }

  void add(const std::string& id, const std::string& body, std::int64_t ts = 1000,
           const std::string& from = "alice", const std::string& to = "bob") {
    ChatMessagePayload m;
    m.id = id;
    m.sender_peer_id = from;
    m.sender_name = from;
    m.recipient_peer_id = to;
    m.body = body;
    m.timestamp = ts;
    auto added = db_add_message(db(), m);
    EXPECT_TRUE(added.ok() && *added) << id;
  }

  // Every stored message as the interface receives it.
  std::vector<std::string> messages() {
    auto all = db_get_all_messages(db());
    EXPECT_TRUE(all.ok()) << (all.ok() ? "" : all.error());
    std::vector<std::string> out;
    if (all.ok())
      for (const auto& m : *all) out.push_back(to_json(m).dump());
    return out;
  }
};

// One request/answer of the interface's change-set sync: `to` asks `from`
// for what it has not seen, applies it and keeps the bookmark.
inline std::vector<CrChange> pull(Peer& to, Peer& from) {
  auto changes = db_get_changes_since(from.db(), to.site, to.bookmarks[&from]);
  EXPECT_TRUE(changes.ok()) << (changes.ok() ? "" : changes.error());
  if (!changes.ok() || changes->empty()) return {};
  auto applied = db_apply_changes(to.db(), *changes);
  EXPECT_TRUE(applied.ok()) << (applied.ok() ? "" : applied.error());
  for (const auto& c : *changes) to.bookmarks[&from] = std::max(to.bookmarks[&from], c.db_version);
  return *changes;
}

}  // namespace corvalin::testing
