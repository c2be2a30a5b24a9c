#include "db/sync.h"

#include <cstring>
#include <deque>
#include <string_view>
#include <utility>

#include "../../extensions/crsqlite/crsqlite_page.h"

#include "db/database.h"
#include "db/decode.h"
#include "db/search.h"
#include "db/sql.h"

namespace corvalin {
namespace {

constexpr const char* kChangesQuery =
    "SELECT [table], quote([pk]), [cid], [val], [col_version], [db_version], hex([site_id]), [cl], "
    "[seq] FROM crsql_changes WHERE db_version > ?1 AND site_id != unhex(?2) "
    "ORDER BY db_version, seq";

// The site id goes in as the blob that unhex() makes of its text, decoded
// here once per page rather than by the statement once per change.
constexpr const char* kApplyChange =
    "INSERT INTO crsql_changes ([table], [pk], [cid], [val], [col_version], [db_version], "
    "[site_id], [cl], [seq]) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";

// unhex() turns anything else into NULL, and a NULL filter matches no row:
// an empty answer that would read as "nothing new" to the peer.
bool is_hex(std::string_view text) {
  if (text.size() % 2 != 0) return false;
  for (char c : text) {
    bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!digit) return false;
  }
  return true;
}

// The id in a messages key as quote() writes a text; nullopt for any other
// literal (the extension refuses those for a text key anyway).
std::optional<std::string> text_key(std::string_view pk) {
  if (pk.size() < 2 || pk.front() != '\'' || pk.back() != '\'') return std::nullopt;
  std::string id;
  for (std::size_t i = 1; i + 1 < pk.size(); ++i) {
    id += pk[i];
    if (pk[i] == '\'') ++i;  // '' stands for one quote
  }
  return id;
}

// A merged deletion of a message that is now gone here: its id joins the
// blocklist, so that a peer's message list cannot bring it back, and its
// index rows go with it, as a deletion made here does. A deletion that lost
// to a later life of the row leaves both alone.
Result<void> note_synced_deletion(Connection& conn, const CrChange& c) {
  if (c.table != "messages" || !c.cid.empty()) return Ok();
  auto id = text_key(c.pk);
  if (!id) return Ok();
  sqlite3* db = conn.get();
  auto gone = conn.kept(
      "INSERT OR IGNORE INTO deleted_messages (id, deleted_at) SELECT ?1, ?2 WHERE NOT "
      "EXISTS (SELECT 1 FROM messages WHERE id = ?1)");
  if (!gone) return gone.err();
  if (auto bound = bind_all(db, **gone, {std::string_view(*id), now_seconds()}); !bound) return bound.err();
  auto noted = step_row(db, **gone);
  (*gone)->reset();
  if (!noted) return noted.err();
  auto held = conn.kept("SELECT 1 FROM messages WHERE id = ?1");
  if (!held) return held.err();
  if (auto bound = bind_all(db, **held, {std::string_view(*id)}); !bound) return bound.err();
  auto row = step_row(db, **held);
  (*held)->reset();
  if (!row) return row.err();
  if (*row) return Ok();
  return unindex_message(conn, *id);
}

Result<CrChange> read_change(const Statement& row) {
  CrChange c;
  auto table = row.column_text(0);
  if (!table) return table.err();
  auto pk = row.column_text(1);
  if (!pk) return pk.err();
  auto cid = row.column_text(2);
  if (!cid) return cid.err();
  auto val = row.column_text_or_null(3);
  if (!val) return val.err();
  auto col_version = row.column_int64(4);
  if (!col_version) return col_version.err();
  auto db_version = row.column_int64(5);
  if (!db_version) return db_version.err();
  auto site_id = row.column_text(6);
  if (!site_id) return site_id.err();
  auto cl = row.column_int64(7);
  if (!cl) return cl.err();
  auto seq = row.column_int64(8);
  if (!seq) return seq.err();
  c.table = std::move(*table);
  c.pk = std::move(*pk);
  c.cid = std::move(*cid);
  c.val = std::move(*val);
  c.col_version = *col_version;
  c.db_version = *db_version;
  c.site_id = std::move(*site_id);
  c.cl = *cl;
  c.seq = *seq;
  return c;
}

}  // namespace

Result<CrChange> decode_cr_change(const nlohmann::json& value) {
  auto reader = RecordReader::open(value, "CrChange", 9, 9);
  if (!reader) return reader.err();
  CrChange c;
  auto table = reader->text(0, "table");
  if (!table) return table.err();
  auto pk = reader->text(1, "pk");
  if (!pk) return pk.err();
  auto cid = reader->text(2, "cid");
  if (!cid) return cid.err();
  // `val` is text or null; in the object form it may also be left out.
  if (const auto* val = reader->find(3, "val"); val != nullptr && !val->is_null()) {
    auto text = decode_text(*val);
    if (!text) return text.err();
    c.val = std::move(*text);
  }
  auto col_version = reader->i64(4, "colVersion");
  if (!col_version) return col_version.err();
  auto db_version = reader->i64(5, "dbVersion");
  if (!db_version) return db_version.err();
  auto site_id = reader->text(6, "siteId");
  if (!site_id) return site_id.err();
  auto cl = reader->i64(7, "cl");
  if (!cl) return cl.err();
  auto seq = reader->i64(8, "seq");
  if (!seq) return seq.err();
  c.table = std::move(*table);
  c.pk = std::move(*pk);
  c.cid = std::move(*cid);
  c.col_version = *col_version;
  c.db_version = *db_version;
  c.site_id = std::move(*site_id);
  c.cl = *cl;
  c.seq = *seq;
  return c;
}

nlohmann::ordered_json to_json(const CrChange& c) {
  nlohmann::ordered_json j;
  j["table"] = c.table;
  j["pk"] = c.pk;
  j["cid"] = c.cid;
  j["val"] = c.val ? nlohmann::ordered_json(*c.val) : nlohmann::ordered_json(nullptr);
  j["colVersion"] = c.col_version;
  j["dbVersion"] = c.db_version;
  j["siteId"] = c.site_id;
  j["cl"] = c.cl;
  j["seq"] = c.seq;
  return j;
}

nlohmann::ordered_json to_json(const CrSyncStateRecord& r) {
  nlohmann::ordered_json j;
  j["peerId"] = r.peer_id;
  j["siteId"] = r.site_id;
  j["lastSeenVersion"] = r.last_seen_version;
  return j;
}

// db_get_site_id
Result<std::string> db_get_site_id(DbState& state) {
  auto guard = lock_db(state);
  if (!guard) return guard.err();
  sqlite3* db = (**guard).get();
  auto stmt = Statement::prepare(db, "SELECT hex(crsql_site_id())");
  if (!stmt) return db_fail("failed to prepare site_id query", stmt.error());
  auto row = step_row(db, *stmt);
  if (!row) return db_fail("failed to get site_id", row.error());
  if (!*row) return db_fail("failed to get site_id", "query returned no rows");
  auto text = stmt->column_text(0);
  if (!text) return db_fail("failed to get site_id", text.error());
  return std::move(*text);
}

// db_get_changes_since
Result<std::vector<CrChange>> db_get_changes_since(DbState& state, const std::string& peer_site_id,
                                                   std::int64_t since_version,
                                                   std::optional<std::int64_t> limit) {
  auto guard = lock_db(state);
  if (!guard) return guard.err();
  sqlite3* db = (**guard).get();
  auto stmt = Statement::prepare(db, kChangesQuery);
  if (!stmt) return db_fail("failed to prepare changes query", stmt.error());
  if (!is_hex(peer_site_id)) return Err("invalid site id");
  if (auto bound = bind_all(db, *stmt, {since_version, std::string_view(peer_site_id)}); !bound)
    return db_fail("failed to query changes", bound.error());
  std::vector<CrChange> changes;
  for (;;) {
    auto has_row = step_row(db, *stmt);
    if (!has_row) return db_fail("row read failed", has_row.error());
    if (!*has_row) break;
    auto change = read_change(*stmt);
    if (!change) return db_fail("row read failed", change.error());
    // A history of any length is answered in parts the caller can hold.
    if (limit && *limit >= 1 && static_cast<std::int64_t>(changes.size()) >= *limit &&
        change->db_version != changes.back().db_version)
      break;
    changes.push_back(std::move(*change));
  }
  return changes;
}

// db_apply_changes
//
// One transaction around the walk (a caller's open transaction is joined,
// not committed). The page goes in at once (under one savepoint when a
// caller's transaction is joined), handed to the extension whole
// (crsql_merge_page), which holds each row's run of changes so that a row
// is written in one insert and writes new rows together. Only when that
// fails is the page walked again change by change, each under a savepoint
// of its own, and the walk stops at the first failure with the changes before it kept: the
// result of the walk is the same either way, only its cost differs.
namespace {

// Runs a prepared one-row statement to its end; the error is the database's.
Result<void> run_held(sqlite3* db, Statement& stmt) {
  stmt.reset();
  for (;;) {
    auto row = step_row(db, stmt);
    if (!row) {
      stmt.reset();
      return row.err();
    }
    if (!*row) break;
  }
  stmt.reset();
  return Ok();
}

// What unhex() makes of a site id's text: its bytes, or nullopt (NULL)
// when it is not an even run of hex digits. Each text is decoded once per
// apply and its bytes stay where they are until the apply ends (a page
// handed over whole points at them); a page comes from one or two sites,
// so the last one is looked at first.
class SiteIds {
 public:
  const std::optional<std::string>& blob_of(const std::string& hex) {
    if (!sites_.empty() && sites_.back().hex == hex) return sites_.back().blob;
    for (const auto& s : sites_)
      if (s.hex == hex) return s.blob;
    Site site{hex, std::nullopt};
    if (is_hex(hex)) {
      std::string bytes;
      bytes.reserve(hex.size() / 2);
      auto digit = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
      for (std::size_t i = 0; i < hex.size(); i += 2)
        bytes += static_cast<char>(digit(hex[i]) * 16 + digit(hex[i + 1]));
      site.blob = std::move(bytes);
    }
    sites_.push_back(std::move(site));
    return sites_.back().blob;
  }

 private:
  struct Site {
    std::string hex;
    std::optional<std::string> blob;
  };
  std::deque<Site> sites_;  // a deque: references stay valid as it grows
};

// A merged deletion of a message: the blocklist is brought up to date
// before the next change goes in.
bool deletes_a_message(const CrChange& c) { return c.table == "messages" && c.cid.empty(); }

// The page through crsql_merge_page, in parts that each end at a merged
// deletion of a message, noted before the next part goes in: the same
// writes, in the same order, as one INSERT per change with rows held.
Result<void> merge_whole_page(Connection& conn, Statement& stmt, const std::vector<CrChange>& changes,
                              SiteIds& sites) {
  sqlite3* db = conn.get();
  std::vector<crsql_page_change> fields;
  fields.reserve(changes.size());
  for (const CrChange& c : changes) {
    const std::optional<std::string>& site = sites.blob_of(c.site_id);
    fields.push_back({c.table.data(), c.table.size(), c.pk.data(), c.pk.size(), c.cid.data(), c.cid.size(),
                      c.val ? c.val->data() : nullptr, c.val ? c.val->size() : 0,
                      site ? reinterpret_cast<const unsigned char*>(site->data()) : nullptr,
                      site ? site->size() : 0, c.col_version, c.db_version, c.cl, c.seq});
  }
  std::size_t from = 0;
  while (from < changes.size()) {
    std::size_t to = from;
    while (to + 1 < changes.size() && !deletes_a_message(changes[to])) ++to;
    crsql_page part{fields.data() + from, to + 1 - from};
    stmt.reset();
    if (sqlite3_bind_pointer(stmt.get(), 1, &part, CRSQL_PAGE_POINTER, nullptr) != SQLITE_OK)
      return Err(sqlite3_errmsg(db));
    auto merged = run_held(db, stmt);
    sqlite3_clear_bindings(stmt.get());
    if (!merged) return merged;
    if (auto noted = note_synced_deletion(conn, changes[to]); !noted) return noted;
    from = to + 1;
  }
  return Ok();
}

// Binds the change's fields in place: `c` outlives the step, and the
// statement is reset before the next change is bound.
Result<void> apply_one(sqlite3* db, Statement& stmt, const CrChange& c, SiteIds& sites) {
  stmt.reset();
  sqlite3_stmt* s = stmt.get();
  // A text without a NUL inside is bound as a terminated one (length -1),
  // which the extension reads in place instead of copying it to end it.
  auto text = [&](int i, const std::string& v) {
    if (v.size() < 0x7fffffff && std::memchr(v.data(), 0, v.size()) == nullptr)
      return sqlite3_bind_text(s, i, v.c_str(), -1, SQLITE_STATIC);
    return sqlite3_bind_text64(s, i, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8);
  };
  const std::optional<std::string>& site = sites.blob_of(c.site_id);
  const int rc[] = {
      text(1, c.table),
      text(2, c.pk),
      text(3, c.cid),
      c.val ? text(4, *c.val) : sqlite3_bind_null(s, 4),
      sqlite3_bind_int64(s, 5, c.col_version),
      sqlite3_bind_int64(s, 6, c.db_version),
      site ? sqlite3_bind_blob64(s, 7, site->data(), site->size(), SQLITE_STATIC) : sqlite3_bind_null(s, 7),
      sqlite3_bind_int64(s, 8, c.cl),
      sqlite3_bind_int64(s, 9, c.seq),
  };
  for (int r : rc)
    if (r != SQLITE_OK) return Err(sqlite3_errmsg(db));
  return run_held(db, stmt);
}

// Whether `next` belongs to the same run of one row's life as `c`.
bool same_run(const CrChange& c, const CrChange& next) {
  return !c.cid.empty() && !next.cid.empty() && c.table == next.table && c.pk == next.pk && c.cl == next.cl;
}

// Turns the extension's holding of rows on, and off again on every way out.
class HoldingRows {
 public:
  static Result<HoldingRows> start(Connection& conn) {
    if (auto r = execute_kept(conn, "SELECT crsql_hold_rows(1)"); !r) return r.err();
    return HoldingRows(conn);
  }
  HoldingRows(HoldingRows&& o) noexcept : conn_(std::exchange(o.conn_, nullptr)) {}
  HoldingRows& operator=(HoldingRows&&) = delete;
  ~HoldingRows() {
    if (conn_ != nullptr) (void)execute_kept(*conn_, "SELECT crsql_hold_rows(0)");
  }

 private:
  explicit HoldingRows(Connection& conn) : conn_(&conn) {}
  Connection* conn_;
};

}  // namespace

Result<std::int64_t> db_apply_changes(DbState& state, const std::vector<CrChange>& changes) {
  auto guard = lock_db(state);
  if (!guard) return guard.err();
  Connection& conn = **guard;
  sqlite3* db = conn.get();
  // The statements are the connection's, prepared by its first apply: a
  // long history comes in hundreds of calls, each of which prepared them
  // all again. The insert is the slow path's, and prepared first so that a
  // connection without the extension fails on crsql_changes.
  auto insert = conn.kept(kApplyChange);
  if (!insert) return db_fail("failed to prepare apply changes", insert.error());
  auto merge_page = conn.kept("SELECT crsql_merge_page(?1)");
  if (!merge_page) return db_fail("failed to prepare apply changes", merge_page.error());
  const bool own_transaction = sqlite3_get_autocommit(db) != 0;
  if (own_transaction) {
    if (auto begun = execute_kept(conn, "BEGIN"); !begun) return db_fail("failed to apply change", begun.error());
  }
  // Ends the walk's transaction, keeping what was applied; a failed commit
  // (SQLite then rolls back) is reported as the apply's failure.
  auto finish = [&]() -> Result<void> {
    if (!own_transaction || sqlite3_get_autocommit(db) != 0) return Ok();
    if (auto done = execute_kept(conn, "COMMIT"); !done) {
      std::string error = done.error();
      if (sqlite3_get_autocommit(db) == 0) (void)execute_kept(conn, "ROLLBACK");
      return db_fail("failed to apply change", error);
    }
    return Ok();
  };
  auto fail_walk = [&](const std::string& error) -> Result<std::int64_t> {
    // Nothing held may reach the commit: it would refuse the whole walk.
    (void)execute_kept(conn, "SELECT crsql_hold_rows(0)");
    if (auto kept = finish(); !kept) return kept.err();
    return db_fail("failed to apply change", error);
  };
  SiteIds sites;
  // The page in one go. In a transaction of its own the page needs no
  // savepoint: a failure rolls the transaction back and begins it again.
  // A savepoint held open over the page would keep every page each of its
  // statements journals until its end (the journal is emptied only when no
  // savepoint is left), hundreds of times the data written.
  const bool page_savepoint = !own_transaction;
  if (page_savepoint) {
    if (auto saved = execute_kept(conn, "SAVEPOINT apply_page"); !saved) return fail_walk(saved.error());
  }
  const bool page_applied = merge_whole_page(conn, **merge_page, changes, sites).ok();
  if (page_applied) {
    if (page_savepoint) {
      if (auto released = execute_kept(conn, "RELEASE apply_page"); !released) return fail_walk(released.error());
    }
  } else {
    // An error that ended the transaction (SQLite rolls back on some I/O
    // and memory failures) leaves no savepoint to return to.
    if (sqlite3_get_autocommit(db) == 0) {
      if (page_savepoint) {
        (void)execute_kept(conn, "ROLLBACK TO apply_page");
        (void)execute_kept(conn, "RELEASE apply_page");
      } else {
        (void)execute_kept(conn, "ROLLBACK");
      }
    }
    if (own_transaction && sqlite3_get_autocommit(db) != 0) {
      if (auto begun = execute_kept(conn, "BEGIN"); !begun) return db_fail("failed to apply change", begun.error());
    }
    // Change by change, to keep what came before the failing one.
    auto end_row = conn.kept("SELECT crsql_end_row()");
    if (!end_row) return fail_walk(end_row.error());
    auto end_first_row = conn.kept("SELECT crsql_end_row(1)");
    if (!end_first_row) return fail_walk(end_first_row.error());
    auto holding = HoldingRows::start(conn);
    if (!holding) return fail_walk(holding.error());
    for (std::size_t i = 0; i < changes.size(); ++i) {
      const CrChange& c = changes[i];
      if (auto saved = execute_kept(conn, "SAVEPOINT apply_change"); !saved) return fail_walk(saved.error());
      Result<void> done = apply_one(db, **insert, c, sites);
      // A row's run ends where the next change is another row's: a first
      // life is written at once, as a change committed on its own would be;
      // a later life is written, or refused, at the end of its run.
      if (done) {
        const bool run_goes_on = i + 1 < changes.size() && same_run(c, changes[i + 1]);
        done = run_held(db, run_goes_on ? **end_first_row : **end_row);
      }
      if (done) done = note_synced_deletion(conn, c);
      if (!done) {
        std::string error = done.error();
        if (sqlite3_get_autocommit(db) == 0) {
          (void)execute_kept(conn, "ROLLBACK TO apply_change");
          (void)execute_kept(conn, "RELEASE apply_change");
        }
        return fail_walk(error);
      }
      if (auto released = execute_kept(conn, "RELEASE apply_change"); !released) return fail_walk(released.error());
    }
  }
  (*insert)->reset();
  // A blocklisted message is looked for before it is deleted: the delete
  // is prepared with every delete trigger of the table, and nearly always
  // finds nothing.
  auto blocked = conn.kept("SELECT EXISTS (SELECT 1 FROM messages WHERE id IN (SELECT id FROM deleted_messages))");
  Result<bool> any_blocked = blocked ? step_row(db, **blocked) : Result<bool>(blocked.err());
  Result<void> cleaned = Ok();
  if (!any_blocked) {
    cleaned = any_blocked.err();
  } else {
    const bool found = sqlite3_column_int((*blocked)->get(), 0) != 0;
    (*blocked)->reset();
    if (found)
      if (auto r = execute_kept(conn, "DELETE FROM messages WHERE id IN (SELECT id FROM deleted_messages)"); !r)
        cleaned = r.err();
  }
  if (blocked) (*blocked)->reset();
  if (!cleaned) {
    std::string error = cleaned.error();
    if (auto kept = finish(); !kept) return kept.err();
    return db_fail("blocklist cleanup failed", error);
  }
  if (auto kept = finish(); !kept) return kept.err();
  // The highest version present is nearly always among the last few given
  // out: look there first (an index range), then further back, and read the
  // whole feed only when that finds nothing. Reading it whole after every
  // page of a long history made the apply's cost grow with the history.
  auto top = conn.kept("SELECT crsql_db_version()");
  if (!top) return db_fail("failed to get db_version", top.error());
  auto top_row = step_row(db, **top);
  if (!top_row) {
    (*top)->reset();
    return db_fail("failed to get db_version", top_row.error());
  }
  if (!*top_row) return db_fail("failed to get db_version", "query returned no rows");
  auto top_value = (*top)->column_int64(0);
  (*top)->reset();
  if (!top_value) return db_fail("failed to get db_version", top_value.error());
  auto version = conn.kept("SELECT COALESCE(MAX(db_version), 0) FROM crsql_changes WHERE db_version > ?1");
  if (!version) return db_fail("failed to get db_version", version.error());
  Statement& query = **version;
  auto below_top = [&](std::int64_t n) { return *top_value > n ? *top_value - n : std::int64_t{0}; };
  for (std::int64_t floor : {below_top(16), below_top(1024), std::int64_t{0}}) {
    query.reset();
    if (auto bound = bind_all(db, query, {floor}); !bound)
      return db_fail("failed to get db_version", bound.error());
    auto row = step_row(db, query);
    if (!row) {
      query.reset();
      return db_fail("failed to get db_version", row.error());
    }
    if (!*row) return db_fail("failed to get db_version", "query returned no rows");
    auto value = query.column_int64(0);
    query.reset();
    if (!value) return db_fail("failed to get db_version", value.error());
    if (*value > 0 || floor == 0) return *value;
  }
  return std::int64_t{0};
}

// db_save_cr_sync_state
Result<void> db_save_cr_sync_state(DbState& state, const std::string& peer_id,
                                   const std::string& site_id, std::int64_t last_seen_version) {
  auto guard = lock_db(state);
  if (!guard) return guard.err();
  if (auto r = execute((**guard).get(),
                       "INSERT OR REPLACE INTO cr_sync_state (peer_id, site_id, last_seen_version) "
                       "VALUES (?1, ?2, ?3)",
                       {std::string_view(peer_id), std::string_view(site_id), last_seen_version});
      !r)
    return db_fail("save cr sync state failed", r.error());
  return Ok();
}

// db_get_cr_sync_states
Result<std::vector<CrSyncStateRecord>> db_get_cr_sync_states(DbState& state) {
  auto guard = lock_db(state);
  if (!guard) return guard.err();
  return query_list<CrSyncStateRecord>(
      (**guard).get(), "SELECT peer_id, site_id, last_seen_version FROM cr_sync_state", {},
      [](const Statement& row) -> Result<CrSyncStateRecord> {
        auto peer_id = row.column_text(0);
        if (!peer_id) return peer_id.err();
        auto site_id = row.column_text(1);
        if (!site_id) return site_id.err();
        auto version = row.column_int64(2);
        if (!version) return version.err();
        return CrSyncStateRecord{std::move(*peer_id), std::move(*site_id), *version};
      });
}

}  // namespace corvalin
