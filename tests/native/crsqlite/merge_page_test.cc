// A page merged in one call (crsql_merge_page) against the same changes
// merged one INSERT at a time with rows held, as the database layer merged
// them before: the same rows, clocks, lives, versions and site ordinals
// down to the last number, and the same refusal for a bad change.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "../../../extensions/crsqlite/crsqlite_page.h"
#include "ext_test_util.h"

namespace corvalin::testing {
namespace {

constexpr const char* kNotesTable =
    "CREATE TABLE notes (owner INTEGER NOT NULL, tag TEXT NOT NULL, note TEXT, weight REAL, "
    "PRIMARY KEY (owner, tag));";

void make_replicated(const std::string& path) {
  Db db(path, true);
  db.exec(kMessagesTable);
  db.exec(kNotesTable);
  db.exec("SELECT crsql_as_crr('messages')");
  db.exec("SELECT crsql_as_crr('notes')");
}

// Everything a merge writes, every column of it.
std::string state(Db& db) {
  std::string all;
  for (const char* sql : {
           "SELECT *, typeof(timestamp) FROM messages ORDER BY id",
           "SELECT owner, tag, note, weight, typeof(weight) FROM notes ORDER BY owner, tag",
           "SELECT * FROM messages__crsql_clock ORDER BY pk0, cid",
           "SELECT * FROM notes__crsql_clock ORDER BY pk0, pk1, cid",
           "SELECT * FROM messages__crsql_lives ORDER BY pk0",
           "SELECT * FROM notes__crsql_lives ORDER BY pk0, pk1",
           "SELECT ordinal, hex(site_id) FROM __crsql_sites ORDER BY ordinal",
           "SELECT crsql_db_version()",
       }) {
    for (const auto& row : db.rows(sql)) all += row + "\n";
    all += "--\n";
  }
  return all;
}

std::string unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// The page in one call; "" or the refusal.
std::string merge_page(Db& db, const std::vector<Change>& changes) {
  std::vector<std::string> sites;
  sites.reserve(changes.size());
  std::vector<crsql_page_change> fields;
  for (const auto& c : changes) {
    sites.push_back(unhex(c.site));
    fields.push_back({c.table.data(), c.table.size(), c.pk.data(), c.pk.size(), c.cid.data(), c.cid.size(),
                      c.val_null ? nullptr : c.val.data(), c.val.size(),
                      reinterpret_cast<const unsigned char*>(sites.back().data()), sites.back().size(), c.col_version,
                      c.db_version, c.cl, c.seq});
  }
  crsql_page page{fields.data(), fields.size()};
  sqlite3_stmt* s = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db.get(), "SELECT crsql_merge_page(?1)", -1, &s, nullptr), SQLITE_OK);
  sqlite3_bind_pointer(s, 1, &page, CRSQL_PAGE_POINTER, nullptr);
  const int rc = sqlite3_step(s);
  std::string err = rc == SQLITE_ROW ? "" : sqlite3_errmsg(db.get());
  sqlite3_finalize(s);
  return err;
}

// One INSERT per change with rows held, then the held row ended; "" or
// the first refusal.
std::string merge_each(Db& db, const std::vector<Change>& changes) {
  db.exec("SELECT crsql_hold_rows(1)");
  std::string err;
  for (const auto& c : changes)
    if (err = merge(db, c); !err.empty()) break;
  if (err.empty()) err = db.try_exec("SELECT crsql_end_row()");
  db.exec("SELECT crsql_hold_rows(0)");
  return err;
}

// Random local writes of one database: new rows, edits, deletions, new
// lives and rows written again whole, in both tables.
void write_randomly(Db& db, std::mt19937& rng, int count) {
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  for (int i = 0; i < count; ++i) {
    const std::string id = "'m" + std::to_string(pick(10)) + "'";
    const std::string text = "'t" + std::to_string(pick(4)) + "'";
    const std::string owner = std::to_string(pick(3) - 1), tag = pick(2) ? "'a''b'" : "'c'";
    switch (pick(8)) {
      case 0:
      case 1:
        db.try_exec("INSERT INTO messages (id, sender_peer_id, body, timestamp) VALUES (" + id + ", 'p', " + text +
                    ", " + std::to_string(pick(100)) + ")");
        break;
      case 2: db.exec("UPDATE messages SET body = " + text + " WHERE id = " + id); break;
      case 3: db.exec("UPDATE messages SET delivered = " + std::to_string(pick(3)) + " WHERE id = " + id); break;
      case 4: db.exec("DELETE FROM messages WHERE id = " + id); break;
      case 5: db.exec("INSERT OR REPLACE INTO messages (id, body) VALUES (" + id + ", " + text + ")"); break;
      case 6:
        db.exec("INSERT OR REPLACE INTO notes VALUES (" + owner + ", " + tag + ", " + text + ", " +
                std::to_string(pick(5)) + ".5)");
        break;
      default: db.exec("DELETE FROM notes WHERE owner = " + owner + " AND tag = " + tag); break;
    }
  }
}

// What goes wrong in a page: each refused as the change itself is.
enum class Fault { None, UnknownColumn, EvenClOfAColumn, ShortSiteId, StrayLaterLife };

TEST(MergePage, GivesExactlyWhatOneInsertPerChangeGives) {
  ExtTempDir dir;
  int refused = 0, merged = 0;
  for (unsigned seed = 1; seed <= 30; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    const std::string pa = dir / ("a" + std::to_string(seed)), pc = dir / ("c" + std::to_string(seed)),
                      base = dir / ("base" + std::to_string(seed)), px = dir / ("x" + std::to_string(seed)),
                      py = dir / ("y" + std::to_string(seed));
    for (const auto& p : {pa, pc, base}) make_replicated(p);
    Db a(pa, true), c(pc, true);
    write_randomly(a, rng, 25);
    write_randomly(c, rng, 10);
    {
      // The receiver holds rows of its own and some of a's already: lives
      // to end, rows to merge into, tombstones.
      Db b(base, true);
      write_randomly(b, rng, 10);
      sync_into(a, b);
    }
    // Two copies of one file: one site id, so the tie-breaks agree.
    std::filesystem::copy_file(base, px);
    std::filesystem::copy_file(base, py);
    Db x(px, true), y(py, true);
    write_randomly(a, rng, 25);
    write_randomly(c, rng, 10);
    std::vector<Change> page = export_changes(a, 0, site_hex(x));
    for (const auto& ch : export_changes(c, 0, site_hex(x))) page.push_back(ch);
    ASSERT_FALSE(page.empty());
    // Changes seen twice, the second time a little later (the row they
    // are of may be waiting to be written then) or at the end.
    for (int k = 0; k < 4; ++k) {
      const std::size_t i = rng() % page.size();
      const std::size_t to = std::min(page.size(), i + 1 + rng() % 16);
      page.insert(page.begin() + static_cast<std::ptrdiff_t>(to), page[i]);
    }
    page.push_back(page[rng() % page.size()]);

    const auto fault = static_cast<Fault>(seed % 5);
    const std::size_t at = rng() % page.size();
    Change bad = page[at];
    switch (fault) {
      case Fault::None: break;
      case Fault::UnknownColumn: bad.cid = "no_such_column"; break;
      case Fault::EvenClOfAColumn:
        bad.cid = bad.table == "notes" ? "note" : "body";
        bad.cl = 2;
        break;
      case Fault::ShortSiteId: bad.site = "ABCDEF"; break;
      case Fault::StrayLaterLife:
        bad.cid = bad.table == "notes" ? "note" : "body";
        bad.cl += bad.cl % 2 == 0 ? 1 : 2;
        break;
    }
    if (fault != Fault::None) page.insert(page.begin() + static_cast<std::ptrdiff_t>(at), bad);

    const std::string before = state(x);
    ASSERT_EQ(before, state(y));
    x.exec("BEGIN");
    y.exec("BEGIN");
    const std::string by_page = merge_page(x, page);
    const std::string by_change = merge_each(y, page);
    EXPECT_EQ(by_page, by_change);
    if (by_change.empty()) {
      ++merged;
      x.exec("COMMIT");
      y.exec("COMMIT");
      EXPECT_EQ(state(x), state(y));
      EXPECT_NE(state(x), before);
    } else {
      ++refused;
      x.exec("ROLLBACK");
      y.exec("ROLLBACK");
      EXPECT_EQ(state(x), before);
    }
    // Nothing stays held after the call either way: a commit goes through.
    EXPECT_EQ(x.try_exec("BEGIN; INSERT INTO notes (owner, tag) VALUES (99, 'z'); COMMIT"), "");
  }
  // The rounds cover both outcomes.
  EXPECT_GE(merged, 6);
  EXPECT_GE(refused, 6);
}

// Rows that came whole from row records numbered from a seq above 0 keep
// it: their row records take the incoming seq, not the 0 the insert wrote.
TEST(MergePage, KeepsTheSeqOfARowRecordThatDoesNotStartAtZero) {
  ExtTempDir dir;
  const std::string pa = dir / "a.db", base = dir / "base.db", px = dir / "x.db", py = dir / "y.db";
  for (const auto& p : {pa, base}) make_replicated(p);
  std::filesystem::copy_file(base, px);
  std::filesystem::copy_file(base, py);
  Db a(pa, true), x(px, true), y(py, true);
  for (int i = 0; i < 4; ++i)
    a.exec("INSERT INTO messages (id, body, timestamp) VALUES ('m" + std::to_string(i) + "', 'b', " +
           std::to_string(i) + ")");
  a.exec("UPDATE messages SET body = 'edited' WHERE id = 'm1'");
  a.exec("INSERT INTO notes VALUES (1, 't', 'n', 2.5)");
  std::vector<Change> page = export_changes(a, 0, site_hex(x));
  // Every second run of a row's changes shifted, the others left at 0 (m1
  // comes in two runs, its edit apart, and keeps no row record).
  bool shift = false;
  for (std::size_t i = 0; i < page.size(); ++i) {
    if (i == 0 || page[i].pk != page[i - 1].pk) shift = !shift;
    if (shift) page[i].seq += 7;
  }
  x.exec("BEGIN");
  y.exec("BEGIN");
  ASSERT_EQ(merge_page(x, page), "");
  ASSERT_EQ(merge_each(y, page), "");
  x.exec("COMMIT");
  y.exec("COMMIT");
  EXPECT_EQ(state(x), state(y));
  EXPECT_EQ(x.rows("SELECT pk0, seq FROM messages__crsql_clock WHERE cid = '' ORDER BY pk0"),
            (std::vector<std::string>{"m0|7", "m2|7", "m3|0"}));
}

// The description of the tables is taken at the start of each page: a
// column added between two pages on the same connection is merged by the
// second (its statements and descriptions were those of the first).
TEST(MergePage, SeesAColumnAddedSinceTheLastPage) {
  ExtTempDir dir;
  const std::string pa = dir / "a.db", base = dir / "base.db", px = dir / "x.db", py = dir / "y.db";
  for (const auto& p : {pa, base}) make_replicated(p);
  std::filesystem::copy_file(base, px);
  std::filesystem::copy_file(base, py);
  Db a(pa, true), x(px, true), y(py, true);
  a.exec("INSERT INTO messages (id, body) VALUES ('m1', 'first')");
  // Each page in a transaction of its own, as the database layer merges.
  auto both = [&](const std::vector<Change>& page) {
    x.exec("BEGIN");
    y.exec("BEGIN");
    EXPECT_EQ(merge_page(x, page), "");
    EXPECT_EQ(merge_each(y, page), "");
    x.exec("COMMIT");
    y.exec("COMMIT");
  };
  both(export_changes(a, 0, site_hex(x)));
  const std::string alter =
      "BEGIN; SELECT crsql_begin_alter('messages'); ALTER TABLE messages ADD COLUMN mood TEXT; "
      "SELECT crsql_commit_alter('messages'); COMMIT;";
  for (Db* db : {&a, &x, &y}) db->exec(alter);
  const long long seen = std::stoll(a.scalar("SELECT crsql_db_version()"));
  a.exec("INSERT INTO messages (id, body, mood) VALUES ('m2', 'second', 'glad')");
  a.exec("UPDATE messages SET mood = 'calm' WHERE id = 'm1'");
  const auto second = export_changes(a, seen, site_hex(x));
  ASSERT_FALSE(second.empty());
  both(second);
  EXPECT_EQ(state(x), state(y));
  EXPECT_EQ(x.rows("SELECT id, mood FROM messages ORDER BY id"), (std::vector<std::string>{"m1|calm", "m2|glad"}));
}

// A pointer of any other type, or none, is no page.
TEST(MergePage, TakesOnlyAPageHandedOverByPointer) {
  ExtTempDir dir;
  make_replicated(dir / "a.db");
  Db a(dir / "a.db", true);
  EXPECT_EQ(a.try_exec("SELECT crsql_merge_page(1)"), "crsql_merge_page: expects a page");
  EXPECT_EQ(a.try_exec("SELECT crsql_merge_page(NULL)"), "crsql_merge_page: expects a page");
  EXPECT_EQ(merge_page(a, {}), "");
}

}  // namespace
}  // namespace corvalin::testing
