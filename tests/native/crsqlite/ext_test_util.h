// Helpers of the extension tests: a real temporary directory and plain
// SQLite connections to files in it, with or without the extension.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

namespace corvalin::testing {

inline const char* extension_path() { return CORVALIN_BINARY_DIR "/extensions/crsqlite.so"; }

class ExtTempDir {
 public:
  ExtTempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvalin-crr-XXXXXX").string();
    EXPECT_NE(mkdtemp(pattern.data()), nullptr);
    path_ = pattern;
  }
  ~ExtTempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// One connection; closed with sqlite3_close (not _v2), so a statement the
// extension forgot to finalise fails the test.
class Db {
 public:
  Db(const std::string& path, bool with_extension) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
    sqlite3_busy_timeout(db_, 5000);
    exec("PRAGMA journal_mode = WAL");
    if (with_extension) {
      sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 1, nullptr);
      char* err = nullptr;
      int rc = sqlite3_load_extension(db_, extension_path(), nullptr, &err);
      EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "");
      sqlite3_free(err);
    }
  }
  ~Db() { EXPECT_EQ(sqlite3_close(db_), SQLITE_OK) << sqlite3_errmsg(db_); }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  sqlite3* get() const { return db_; }

  // Runs SQL; "" on success, else the error message.
  std::string try_exec(const std::string& sql) {
    char* err = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
    std::string text = rc == SQLITE_OK ? "" : (err ? err : sqlite3_errmsg(db_));
    sqlite3_free(err);
    return text;
  }
  void exec(const std::string& sql) { EXPECT_EQ(try_exec(sql), "") << sql; }

  // Rows of a query, columns joined by '|', NULL as "NULL".
  std::vector<std::string> rows(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr), SQLITE_OK)
        << sql << ": " << sqlite3_errmsg(db_);
    int rc;
    while (s != nullptr && (rc = sqlite3_step(s)) == SQLITE_ROW) {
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
  std::string scalar(const std::string& sql) {
    auto r = rows(sql);
    return r.empty() ? "<no row>" : r.front();
  }

 private:
  sqlite3* db_ = nullptr;
};

// The messages table as the schema has it at its current version.
inline constexpr const char* kMessagesTable =
    "CREATE TABLE messages ( id TEXT NOT NULL PRIMARY KEY, sender_peer_id TEXT NOT NULL DEFAULT '', "
    "sender_name TEXT NOT NULL DEFAULT '', recipient_peer_id TEXT NOT NULL DEFAULT '', "
    "body TEXT NOT NULL DEFAULT '', timestamp INTEGER NOT NULL DEFAULT 0, "
    "encrypted INTEGER NOT NULL DEFAULT 0, message_type TEXT NOT NULL DEFAULT 'text', "
    "reply_to TEXT NOT NULL DEFAULT '', edited INTEGER NOT NULL DEFAULT 0, "
    "edited_at INTEGER NOT NULL DEFAULT 0, delivered INTEGER NOT NULL DEFAULT 0, "
    "expires_at INTEGER NOT NULL DEFAULT 0 );"
    "CREATE INDEX idx_messages_conversation ON messages (sender_peer_id, recipient_peer_id);";

// Export and merge exactly as the sync commands phrase them.
inline constexpr const char* kExport =
    "SELECT [table], quote([pk]), [cid], [val], [col_version], [db_version], hex([site_id]), [cl], "
    "[seq] FROM crsql_changes WHERE db_version > ?1 AND site_id != unhex(?2) "
    "ORDER BY db_version, seq";
inline constexpr const char* kMerge =
    "INSERT INTO crsql_changes ([table], [pk], [cid], [val], [col_version], [db_version], "
    "[site_id], [cl], [seq]) VALUES (?1, ?2, ?3, ?4, ?5, ?6, unhex(?7), ?8, ?9)";

// One exported change, every column as text (val may be NULL).
struct Change {
  std::string table, pk, cid;
  bool val_null = false;
  std::string val;
  long long col_version = 0, db_version = 0;
  std::string site;
  long long cl = 0, seq = 0;
  // When set, col_version or cl goes in as this text instead of an integer.
  std::string col_version_text = "", cl_text = "";
};

inline std::vector<Change> export_changes(Db& db, long long since, const std::string& peer_hex) {
  std::vector<Change> out;
  sqlite3_stmt* s = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db.get(), kExport, -1, &s, nullptr), SQLITE_OK) << sqlite3_errmsg(db.get());
  sqlite3_bind_int64(s, 1, since);
  sqlite3_bind_text(s, 2, peer_hex.c_str(), -1, SQLITE_TRANSIENT);
  int rc;
  auto text = [&](int i) {
    const unsigned char* t = sqlite3_column_text(s, i);
    return t ? std::string(reinterpret_cast<const char*>(t), sqlite3_column_bytes(s, i)) : std::string();
  };
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    Change c;
    c.table = text(0);
    c.pk = text(1);
    c.cid = text(2);
    EXPECT_TRUE(sqlite3_column_type(s, 3) == SQLITE_TEXT || sqlite3_column_type(s, 3) == SQLITE_NULL);
    c.val_null = sqlite3_column_type(s, 3) == SQLITE_NULL;
    c.val = text(3);
    c.col_version = sqlite3_column_int64(s, 4);
    c.db_version = sqlite3_column_int64(s, 5);
    c.site = text(6);
    c.cl = sqlite3_column_int64(s, 7);
    c.seq = sqlite3_column_int64(s, 8);
    out.push_back(c);
  }
  EXPECT_EQ(rc, SQLITE_DONE) << sqlite3_errmsg(db.get());
  sqlite3_finalize(s);
  return out;
}

// Merges one change; "" on success, else the error message.
inline std::string merge(Db& db, const Change& c) {
  sqlite3_stmt* s = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db.get(), kMerge, -1, &s, nullptr), SQLITE_OK) << sqlite3_errmsg(db.get());
  sqlite3_bind_text(s, 1, c.table.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(s, 2, c.pk.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(s, 3, c.cid.c_str(), -1, SQLITE_TRANSIENT);
  if (c.val_null) sqlite3_bind_null(s, 4);
  else sqlite3_bind_text(s, 4, c.val.c_str(), static_cast<int>(c.val.size()), SQLITE_TRANSIENT);
  if (!c.col_version_text.empty()) sqlite3_bind_text(s, 5, c.col_version_text.c_str(), -1, SQLITE_TRANSIENT);
  else sqlite3_bind_int64(s, 5, c.col_version);
  sqlite3_bind_int64(s, 6, c.db_version);
  sqlite3_bind_text(s, 7, c.site.c_str(), -1, SQLITE_TRANSIENT);
  if (!c.cl_text.empty()) sqlite3_bind_text(s, 8, c.cl_text.c_str(), -1, SQLITE_TRANSIENT);
  else sqlite3_bind_int64(s, 8, c.cl);
  sqlite3_bind_int64(s, 9, c.seq);
  int rc = sqlite3_step(s);
  std::string err = rc == SQLITE_DONE ? "" : sqlite3_errmsg(db.get());
  sqlite3_finalize(s);
  return err;
}

inline std::string site_hex(Db& db) { return db.scalar("SELECT hex(crsql_site_id())"); }

// Sends every change of `from` that `to` has not made itself, in one
// transaction with rows held as the database layer merges them (a later
// life of a row is taken only whole).
inline void sync_into(Db& from, Db& to) {
  to.exec("BEGIN");
  to.exec("SELECT crsql_hold_rows(1)");
  for (const auto& c : export_changes(from, 0, site_hex(to))) EXPECT_EQ(merge(to, c), "");
  to.exec("SELECT crsql_end_row()");
  to.exec("SELECT crsql_hold_rows(0)");
  to.exec("COMMIT");
}

}  // namespace corvalin::testing
