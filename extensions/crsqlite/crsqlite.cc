/*
** crsqlite: conflict-free replicated tables, as a loadable SQLite extension.
**
**   SELECT crsql_as_crr('messages');     -- replicate a table (idempotent)
**   SELECT hex(crsql_site_id());         -- this file's 16-byte site id
**   SELECT crsql_db_version();           -- the local change counter
**
**   -- export: every change after a version, except those a peer made itself
**   SELECT [table], quote([pk]), [cid], [val], [col_version], [db_version],
**          hex([site_id]), [cl], [seq]
**     FROM crsql_changes
**    WHERE db_version > ?1 AND site_id != unhex(?2)
**    ORDER BY db_version, seq;
**
**   -- merge: one change row as another database exported it
**   INSERT INTO crsql_changes ([table], [pk], [cid], [val], [col_version],
**          [db_version], [site_id], [cl], [seq])
**   VALUES (?1, ?2, ?3, ?4, ?5, ?6, unhex(?7), ?8, ?9);
**
**   -- merge: a whole page of changes in one call, handed over by pointer
**   -- (crsqlite_page.h); the same as its INSERTs with rows held
**   SELECT crsql_merge_page(?1);
**   -- (the new rows of a page go in together, selected from crsql_pending,
**   -- a table that lists them only while they are written)
**
**   -- schema change of a replicated table, inside the caller's transaction
**   BEGIN;
**   SELECT crsql_begin_alter('messages');
**   ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0;
**   SELECT crsql_commit_alter('messages');
**   COMMIT;
**
**   SELECT crsql_finalize();             -- drop cached statements; still usable
**
**   -- the values a reader can take from an integer column, for this
**   -- connection: a merged value outside them is refused
**   SELECT crsql_column_range('messages', 'edited', -2147483648, 2147483647);
**
** Capture is done by triggers written in plain SQL over plain tables, so a
** file opened without this extension still accepts every write and records
** it; the changes are exported once the extension is loaded again. Only
** crsql_changes and the functions above need the extension.
**
** Storage, all in the main schema:
**   __crsql_sites(ordinal, site_id)  ordinal 0 is this file's own site id,
**                                    made from 16 random bytes at first load.
**   __crsql_counter(id = 0, v)       the top db_version given out: every
**                                    writer of a version adds one to it first
**                                    and writes what it holds.
**   __crsql_tables(tbl, pk_count)    the replicated tables.
**   __crsql_columns(tbl, idx, name)  each table's replicated (non-key)
**                                    columns; idx is the column's bit in
**                                    `mask` and its offset in `seq`.
**   "<table>__crsql_clock"           one row per version record:
**       (pk0.., cid, col_version, db_version, site, seq, mask)
**     cid = ''  a row record: every column that has no record of its own
**               is at (col_version, db_version, site) with seq + idx; `mask`
**               holds the bits of the columns that have a record of their own.
**     cid = c   a column record for column c.
**   "<table>__crsql_lives"          one row per key whose life is not the
**       (pk0.., cl, db_version, site)  first: cl is the causal length, odd
**                                    while the row exists, even once it is
**                                    deleted. A key without a record is at
**                                    cl 1 when its row exists, else unseen.
**
** Invariants:
**   1. The top version, __crsql_counter.v, only rises, and no clock or
**      lives row holds a version above it. Every row insert, every changed
**      column and every merged change takes the top version + 1, so a higher
**      db_version is always a later change in this file's history. The
**      counter is read by one key lookup where the greatest of every clock
**      and lives index was sixteen; removing the row holding the top leaves
**      the counter where it is. Loading a file whose triggers came before
**      the counter (they wrote versions without it) first raises it to the
**      greatest version any clock or lives row holds.
**   2. A row of a replicated table that exists has exactly one version per
**      replicated column: its column record, else its row record. A column
**      with neither (a row created by a merge, columns not yet received) has
**      never been written and loses to any incoming change.
**   3. Clock rows exist only for rows that exist: a delete removes the row's
**      clock rows and raises its cl to the next even number with a new
**      db_version (a tombstone, exported as one change with cid '' and that
**      cl); an insert of a key with a tombstone raises its cl to the next
**      odd number: a new life of the row. Replicated tables have no UNIQUE constraint besides the key, so a
**      REPLACE can only displace a row with the same key; it fires no delete
**      trigger, and the new row record replaces the old one (the firing
**      statement's REPLACE carries into the trigger's insert) one
**      col_version above every record the displaced row had, whose column
**      records go: a REPLACE is a write of every column, and wins over the
**      displaced row wherever that row is held. Column records older than
**      their row's row record (files written before) are the displaced
**      row's: export and merge ignore them, and the next write of the column
**      replaces them.
**   4. Merge rule, per (row, column): the incoming change wins when its
**      col_version is higher; on equal col_version, when its value's text is
**      greater (NULL lowest, bytes compared); on equal text, when its site id
**      is greater. Equal on all three is the same change: nothing happens.
**      This is a total order, so merges are idempotent and commute.
**   4a. Lives come first: an incoming change of a lower cl than the key's
**      is stale and ignored; one of a higher cl ends the local life (the
**      row is deleted) and, when odd, starts the new one from the incoming
**      column alone. Only changes of the same cl meet the rule above. So a
**      deletion wins over every change of the life it ended, wherever those
**      are still held, and a re-insert wins over the deletion before it.
**   5. A merged change keeps its origin's site id and gets a new local
**      db_version, so it is passed on to third sites while the export filter
**      site_id != requester keeps it from going back to its origin.
**   6. `val` is exported as text (NULL stays NULL); on merge the text is
**      written through the column's affinity, which restores the type.
**   7. Identifiers come only from the registered tables and columns and are
**      always quoted; values from a change are bound, never spliced in.
*/
#include <sqlite3ext.h>
SQLITE_EXTENSION_INIT1

#include "crsqlite_page.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <climits>
#include <cstdint>
#include <cstring>
#include <map>
#include <utility>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

constexpr int kMinSqliteVersion = 3045000;
constexpr std::size_t kSiteIdBytes = 16;
constexpr std::size_t kMaxColumns = 63;  // one bit each in a 64-bit mask
constexpr std::size_t kMaxKeys = 8;      // a key of more columns is merged row by row
// The causal length of a row in its first life: odd lengths are lives,
// even ones deletions.
constexpr sqlite3_int64 kFirstLife = 1;
bool is_live(sqlite3_int64 cl) { return cl % 2 != 0; }

// ---------------------------------------------------------------------------
// Small helpers

std::string quote_ident(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    out += c;
    if (c == '"') out += '"';
  }
  out += '"';
  return out;
}

std::string quote_text(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  out += '\'';
  return out;
}

std::string column_text(sqlite3_stmt* stmt, int i) {
  const unsigned char* p = sqlite3_column_text(stmt, i);
  return p ? std::string(reinterpret_cast<const char*>(p), sqlite3_column_bytes(stmt, i))
           : std::string();
}

// Runs a batch; on failure returns the connection's message.
std::optional<std::string> exec(sqlite3* db, const std::string& sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg) == SQLITE_OK) return std::nullopt;
  std::string text = msg ? msg : sqlite3_errmsg(db);
  sqlite3_free(msg);
  return text;
}

// The text form of a stored value, as exported and as compared by the merge
// rule. Reals use 17 significant digits so the text reads back exactly.
std::optional<std::string> value_text(sqlite3_value* v) {
  switch (sqlite3_value_type(v)) {
    case SQLITE_NULL: return std::nullopt;
    case SQLITE_INTEGER: return std::to_string(sqlite3_value_int64(v));
    case SQLITE_FLOAT: {
      char* s = sqlite3_mprintf("%!0.17g", sqlite3_value_double(v));
      if (s == nullptr) throw std::bad_alloc();
      std::string out(s);
      sqlite3_free(s);
      return out;
    }
    default: {
      const unsigned char* p = sqlite3_value_text(v);
      if (p == nullptr) return std::string();
      return std::string(reinterpret_cast<const char*>(p), sqlite3_value_bytes(v));
    }
  }
}

// NULL lowest, then bytewise.
int compare_text(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (!a || !b) return (a ? 1 : 0) - (b ? 1 : 0);
  int c = a->compare(*b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// SQLite's column affinity rules for a declared type.
enum class Affinity { Blob, Text, Numeric, Integer, Real };

Affinity affinity_of(std::string type) {
  for (auto& c : type) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (type.find("INT") != std::string::npos) return Affinity::Integer;
  if (type.find("CHAR") != std::string::npos || type.find("CLOB") != std::string::npos ||
      type.find("TEXT") != std::string::npos)
    return Affinity::Text;
  if (type.empty() || type.find("BLOB") != std::string::npos) return Affinity::Blob;
  if (type.find("REAL") != std::string::npos || type.find("FLOA") != std::string::npos ||
      type.find("DOUB") != std::string::npos)
    return Affinity::Real;
  return Affinity::Numeric;
}

// A key value, decoded from a change.
struct KeyValue {
  int type = SQLITE_NULL;
  sqlite3_int64 i = 0;
  double r = 0;
  std::string bytes;  // text or blob
};

// Whether v is what the column's affinity makes of a value: a key the
// table would convert on insert would no longer match its clock rows, and
// one of a storage class the column never holds (a blob in a text key)
// would make every reader of the table that expects the type fail.
bool fits_affinity(const KeyValue& v, Affinity a) {
  switch (a) {
    case Affinity::Text: return v.type == SQLITE_TEXT;
    case Affinity::Integer: return v.type == SQLITE_INTEGER;
    case Affinity::Real: return v.type == SQLITE_FLOAT;
    case Affinity::Numeric:
      // A real that holds a whole number in range is stored as an integer.
      return v.type == SQLITE_INTEGER ||
             (v.type == SQLITE_FLOAT &&
              !(std::isfinite(v.r) && std::trunc(v.r) == v.r && std::fabs(v.r) < 9.2e18));
    case Affinity::Blob: return v.type != SQLITE_NULL;
  }
  return false;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Parses one SQL literal as quote() writes it: 'text', X'hex', an integer
// or a real. Anything else (NULL, an expression) is refused.
std::optional<KeyValue> parse_literal(std::string_view s) {
  KeyValue v;
  if (s.size() >= 2 && s.front() == '\'' && s.back() == '\'') {
    std::string_view body = s.substr(1, s.size() - 2);
    for (std::size_t i = 0; i < body.size(); ++i) {
      if (body[i] == '\'') {
        if (i + 1 >= body.size() || body[i + 1] != '\'') return std::nullopt;
        ++i;
      }
      v.bytes += body[i];
    }
    v.type = SQLITE_TEXT;
    return v;
  }
  if (s.size() >= 3 && (s[0] == 'X' || s[0] == 'x') && s[1] == '\'' && s.back() == '\'') {
    std::string_view hex = s.substr(2, s.size() - 3);
    if (hex.size() % 2 != 0) return std::nullopt;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
      int hi = hex_digit(hex[i]), lo = hex_digit(hex[i + 1]);
      if (hi < 0 || lo < 0) return std::nullopt;
      v.bytes += static_cast<char>(hi * 16 + lo);
    }
    v.type = SQLITE_BLOB;
    return v;
  }
  if (s.empty()) return std::nullopt;
  const char* first = s.data();
  const char* last = s.data() + s.size();
  bool is_real = s.find_first_of(".eE") != std::string_view::npos;
  if (!is_real) {
    auto [p, ec] = std::from_chars(first, last, v.i);
    if (ec != std::errc() || p != last) return std::nullopt;
    v.type = SQLITE_INTEGER;
    return v;
  }
  auto [p, ec] = std::from_chars(first, last, v.r);
  if (ec != std::errc() || p != last) return std::nullopt;
  v.type = SQLITE_FLOAT;
  return v;
}

// The SQL literal of a value: 'text' (a quote doubled), X'HEX' (upper
// case), or the number as value_text writes it.
std::string literal_of(const KeyValue& v) {
  static const char digits[] = "0123456789ABCDEF";
  switch (v.type) {
    case SQLITE_INTEGER: return std::to_string(v.i);
    case SQLITE_FLOAT: {
      char* s = sqlite3_mprintf("%!0.17g", v.r);
      if (s == nullptr) throw std::bad_alloc();
      std::string out(s);
      sqlite3_free(s);
      return out;
    }
    case SQLITE_BLOB: {
      std::string out = "X'";
      out.reserve(v.bytes.size() * 2 + 3);
      for (unsigned char c : v.bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
      }
      out += '\'';
      return out;
    }
    default: {
      std::string out = "'";
      for (char c : v.bytes) {
        out += c;
        if (c == '\'') out += '\'';
      }
      out += '\'';
      return out;
    }
  }
}

// The text a value of a column travels and compares as. A column of BLOB
// affinity may hold bytes that are no text (a sealed record): its values go
// as SQL literals, so that they survive any text channel and come back as
// the same storage class (decode_blob_column).
std::optional<std::string> column_text(sqlite3_value* v, Affinity a) {
  if (a != Affinity::Blob) return value_text(v);
  KeyValue k;
  k.type = sqlite3_value_type(v);
  switch (k.type) {
    case SQLITE_NULL: return std::nullopt;
    case SQLITE_INTEGER: k.i = sqlite3_value_int64(v); break;
    case SQLITE_FLOAT: k.r = sqlite3_value_double(v); break;
    case SQLITE_BLOB: {
      const void* p = sqlite3_value_blob(v);
      if (p != nullptr) k.bytes.assign(static_cast<const char*>(p), static_cast<std::size_t>(sqlite3_value_bytes(v)));
      break;
    }
    default: {
      const unsigned char* p = sqlite3_value_text(v);
      if (p != nullptr) k.bytes.assign(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_value_bytes(v)));
      k.type = SQLITE_TEXT;
    }
  }
  return literal_of(k);
}

// A composite key travels as one blob: per column a tag (1 integer, 2 real,
// 3 text, 4 blob), then 8 big-endian bytes, or a 4-byte big-endian length
// and the bytes.
void pack_key_value(std::string& out, sqlite3_value* v) {
  auto put64 = [&](std::uint64_t x) {
    for (int s = 56; s >= 0; s -= 8) out += static_cast<char>((x >> s) & 0xff);
  };
  auto put_bytes = [&](const void* p, int n) {
    for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((static_cast<std::uint32_t>(n) >> s) & 0xff);
    out.append(static_cast<const char*>(p), static_cast<std::size_t>(n));
  };
  switch (sqlite3_value_type(v)) {
    case SQLITE_INTEGER:
      out += '\x01';
      put64(static_cast<std::uint64_t>(sqlite3_value_int64(v)));
      break;
    case SQLITE_FLOAT: {
      double d = sqlite3_value_double(v);
      std::uint64_t bits;
      std::memcpy(&bits, &d, sizeof bits);
      out += '\x02';
      put64(bits);
      break;
    }
    case SQLITE_TEXT: {
      const unsigned char* p = sqlite3_value_text(v);
      out += '\x03';
      put_bytes(p, sqlite3_value_bytes(v));
      break;
    }
    default: {
      const void* p = sqlite3_value_blob(v);
      out += '\x04';
      put_bytes(p ? p : "", sqlite3_value_bytes(v));
      break;
    }
  }
}

std::optional<std::vector<KeyValue>> unpack_key(std::string_view b, std::size_t count) {
  std::vector<KeyValue> out;
  std::size_t at = 0;
  auto get64 = [&](std::uint64_t& x) {
    if (b.size() - at < 8) return false;
    x = 0;
    for (int k = 0; k < 8; ++k) x = (x << 8) | static_cast<unsigned char>(b[at++]);
    return true;
  };
  while (at < b.size()) {
    KeyValue v;
    char tag = b[at++];
    std::uint64_t x;
    if (tag == '\x01' || tag == '\x02') {
      if (!get64(x)) return std::nullopt;
      if (tag == '\x01') {
        v.type = SQLITE_INTEGER;
        v.i = static_cast<sqlite3_int64>(x);
      } else {
        v.type = SQLITE_FLOAT;
        std::memcpy(&v.r, &x, sizeof v.r);
      }
    } else if (tag == '\x03' || tag == '\x04') {
      if (b.size() - at < 4) return std::nullopt;
      std::uint32_t n = 0;
      for (int k = 0; k < 4; ++k) n = (n << 8) | static_cast<unsigned char>(b[at++]);
      if (b.size() - at < n) return std::nullopt;
      v.type = tag == '\x03' ? SQLITE_TEXT : SQLITE_BLOB;
      v.bytes.assign(b.data() + at, n);
      at += n;
    } else {
      return std::nullopt;
    }
    out.push_back(std::move(v));
  }
  if (out.size() != count) return std::nullopt;
  return out;
}

// One field of an incoming change as the merge reads it, viewed in place:
// an argument of the INSERT into crsql_changes, a field of a page, or a
// held value. The bytes live as long as what they view.
struct Arg {
  int type = SQLITE_NULL;
  sqlite3_int64 i = 0;
  double r = 0;
  std::string_view bytes;  // text or blob
};

Arg arg_of(sqlite3_value* v) {
  Arg a;
  a.type = sqlite3_value_type(v);
  switch (a.type) {
    case SQLITE_INTEGER: a.i = sqlite3_value_int64(v); break;
    case SQLITE_FLOAT: a.r = sqlite3_value_double(v); break;
    case SQLITE_TEXT: {
      const unsigned char* p = sqlite3_value_text(v);
      if (p != nullptr)
        a.bytes = std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_value_bytes(v)));
      break;
    }
    case SQLITE_BLOB: {
      const void* p = sqlite3_value_blob(v);
      if (p != nullptr)
        a.bytes = std::string_view(static_cast<const char*>(p), static_cast<std::size_t>(sqlite3_value_bytes(v)));
      break;
    }
    default: break;
  }
  return a;
}

Arg arg_of(const KeyValue& k) { return Arg{k.type, k.i, k.r, k.bytes}; }

Arg text_arg(const char* p, std::size_t n) {
  Arg a;
  if (p == nullptr) return a;
  a.type = SQLITE_TEXT;
  a.bytes = std::string_view(p, n);
  return a;
}

Arg int_arg(sqlite3_int64 i) {
  Arg a;
  a.type = SQLITE_INTEGER;
  a.i = i;
  return a;
}

KeyValue owned(const Arg& a) {
  KeyValue k;
  k.type = a.type;
  k.i = a.i;
  k.r = a.r;
  k.bytes.assign(a.bytes);
  return k;
}

// value_text of what an Arg holds.
std::optional<std::string> value_text(const Arg& v) {
  switch (v.type) {
    case SQLITE_NULL: return std::nullopt;
    case SQLITE_INTEGER: return std::to_string(v.i);
    case SQLITE_FLOAT: {
      KeyValue k;
      k.type = SQLITE_FLOAT;
      k.r = v.r;
      return literal_of(k);
    }
    default: return std::string(v.bytes);
  }
}

void bind_arg(sqlite3_stmt* stmt, int i, const Arg& v) {
  switch (v.type) {
    case SQLITE_INTEGER: sqlite3_bind_int64(stmt, i, v.i); break;
    case SQLITE_FLOAT: sqlite3_bind_double(stmt, i, v.r); break;
    case SQLITE_TEXT:
      sqlite3_bind_text64(stmt, i, v.bytes.data(), v.bytes.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      break;
    case SQLITE_BLOB: sqlite3_bind_blob64(stmt, i, v.bytes.data(), v.bytes.size(), SQLITE_TRANSIENT); break;
    default: sqlite3_bind_null(stmt, i); break;
  }
}

void bind_key_value(sqlite3_stmt* stmt, int i, const KeyValue& v) { bind_arg(stmt, i, arg_of(v)); }

// A change's value for a column of BLOB affinity: the literal column_text
// wrote, as the value it stands for. nullopt when it is no such literal.
std::optional<KeyValue> decode_blob_column(const Arg& v) {
  if (v.type != SQLITE_TEXT) return std::nullopt;
  auto value = parse_literal(v.bytes);
  // Only the one spelling column_text writes: the merge rule compares the
  // texts, and two spellings of one value would order differently.
  if (!value || literal_of(*value) != v.bytes) return std::nullopt;
  return value;
}

// ---------------------------------------------------------------------------
// Per-connection state

// One replicated table as this connection sees it.
struct TableMeta {
  std::string name;
  std::vector<std::string> pk;          // key columns, in key order
  std::vector<Affinity> pk_affinity;
  // Replicated columns; the index is the column's mask bit. A registered
  // column that is gone from the table stays as a dead slot so the bits of
  // the others keep their meaning; a column added without the alter bracket
  // is appended here until the next repair registers it.
  std::vector<std::string> cols;
  std::vector<bool> alive;
  std::vector<Affinity> col_affinity;   // parallel to cols
  std::vector<bool> col_notnull;        // parallel to cols: NULL is refused on merge
  std::size_t registered = 0;           // how many of cols are in __crsql_columns
  // Parallel to cols, for merging (refresh_meta): the range crsql_column_range
  // declared for an integer column.
  std::vector<std::optional<std::pair<sqlite3_int64, sqlite3_int64>>> ranges;
  // The statements every merged row runs, spelled once when the table is
  // described for merging (refresh_meta); empty elsewhere.
  struct MergeSql {
    // The key's recorded cl (NULL without a record), whether its row is
    // here, whether it has clock rows: one step for every new row.
    std::string key_state;
    std::string delete_clock;    // the key's clock rows go
    std::string insert_whole;    // the row with every live column
    std::string take_row_record; // the row record gets a merged version
    // The same for a row record whose seq stays the 0 its insert gave it:
    // seq is in the db_version index, which then need not change.
    std::string take_row_record_at_zero;
  } sql;

  std::string clock() const { return quote_ident(name + "__crsql_clock"); }
  std::string lives() const { return quote_ident(name + "__crsql_lives"); }
  int col_index(std::string_view cid) const {
    for (std::size_t i = 0; i < cols.size(); ++i)
      if (alive[i] && cols[i] == cid) return static_cast<int>(i);
    return -1;
  }
  // The same, looking at `hint` first: a row's changes come in column
  // order, so the column after the last one is nearly always the next.
  int col_index(std::string_view cid, int hint) const {
    const auto h = static_cast<std::size_t>(hint);
    if (hint >= 0 && h < cols.size() && alive[h] && cols[h] == cid) return hint;
    return col_index(cid);
  }
};

// One column change of a held row (see HeldRow).
struct HeldColumn {
  KeyValue val;  // owned copy
  sqlite3_int64 col_version = 0, seq = 0;
  std::array<char, kSiteIdBytes> site{};  // checked to be 16 bytes before it is held
  std::string_view site_id() const { return {site.data(), site.size()}; }
};

// The changes that start a life of a row, gathered before anything is
// written: a life after the first is written only whole (every column), so
// that one stray change of a higher cl cannot end a row and leave a blank
// one in its place; a first life is written in one insert however many of
// its columns came (the others arrive later, as before).
struct HeldRow {
  std::shared_ptr<const TableMeta> table;
  std::vector<KeyValue> key;
  std::optional<std::string> pk_text;  // the key as its first change spelled it, when text
  sqlite3_int64 cl = 0;
  // The key here when the row was first held.
  sqlite3_int64 local_cl = 0;
  bool row_here = false;
  bool stale_clock = false;  // clock rows without their row (invariant 3)
  bool has_life_record = false;
  // By column index, ascending: the changes of a row come in column
  // order, so each is appended (a flat list, no allocation per column).
  std::vector<std::pair<int, HeldColumn>> cols;
  std::size_t live_columns = 0;  // of the table, counted once when the row is first held

  bool first_life() const { return local_cl == 0 && cl == 1; }
  std::size_t wanted() const { return live_columns; }
  bool complete() const { return cols.size() == live_columns; }
};

bool same_key(const std::vector<KeyValue>& a, const std::vector<KeyValue>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t j = 0; j < a.size(); ++j) {
    if (a[j].type != b[j].type || a[j].bytes != b[j].bytes) return false;
    if (a[j].type == SQLITE_INTEGER && a[j].i != b[j].i) return false;
    if (a[j].type == SQLITE_FLOAT && !(a[j].r == b[j].r)) return false;
  }
  return true;
}

// A whole first life of a new key, its columns in column order, waiting
// to be inserted with others of its table.
struct PendingRow {
  std::shared_ptr<const TableMeta> table;
  std::vector<KeyValue> key;
  std::vector<std::pair<int, KeyValue>> cols;  // every live column, by index
  sqlite3_int64 col_version = 0, origin = 0, seq = 0;
};

// Owned by the connection (destroyed with the crsql_changes module).
struct Ext {
  sqlite3* db = nullptr;
  std::string site_id;                   // 16 bytes, constant after load
  // Valid while schema_version == stamp. Shared so a cursor keeps the
  // description it started with even if the metadata reloads under it.
  std::vector<std::shared_ptr<const TableMeta>> tables;
  sqlite3_int64 stamp = -1;
  // Prepared statements of the merge path, by SQL text. Cleared by
  // crsql_finalize, when crsql_changes disconnects (before the connection
  // checks for unfinalised statements on close) and when metadata reloads.
  std::unordered_map<std::string, sqlite3_stmt*> stmts;
  // (table, column) -> the inclusive range crsql_column_range declared.
  std::map<std::pair<std::string, std::string>, std::pair<sqlite3_int64, sqlite3_int64>> ranges;
  // crsql_hold_rows: while on, the changes that start a row's life are held
  // until the row's run of changes ends (crsql_end_row, or a change of
  // another row). Held changes are written nowhere; a rollback drops them.
  bool hold = false;
  std::unique_ptr<HeldRow> held;
  // Within crsql_merge_page only: whole first lives of new keys, written
  // together by flush_pending (see there), before anything else is written
  // or any of their keys is looked up.
  bool batching = false;
  bool meta_checked = false;  // within crsql_merge_page: refresh_meta ran at its start
  std::vector<struct PendingRow> pending;
  std::unordered_set<std::string> pending_keys;  // pending_key() of each
  // Whether crsql_changes is connected: its disconnect, which runs before
  // the connection closes, is what clears the cached statements.
  bool connected = false;
  // The rows flush_pending is inserting, which crsql_pending lists.
  const std::vector<struct PendingRow>* flushing = nullptr;
  // Within crsql_merge_page only: the last origin's site id and ordinal.
  std::optional<std::pair<std::string, sqlite3_int64>> last_origin;

  // The change feed's statements that no cursor holds, by SQL text: the
  // feed is read at the end of every apply, and a scan of it prepared up to
  // five statements per table each time. A cursor takes them (scan_stmt)
  // and gives them back when it ends (give_back); one given back after the
  // pool was cleared (scan_generation has moved on) is finalised instead.
  std::unordered_multimap<std::string, sqlite3_stmt*> idle_scans;
  std::uint64_t scan_generation = 0;

  void clear_stmts() {
    for (auto& [sql, stmt] : stmts) sqlite3_finalize(stmt);
    stmts.clear();
    for (auto& [sql, stmt] : idle_scans) sqlite3_finalize(stmt);
    idle_scans.clear();
    ++scan_generation;
  }

  int scan_stmt(const std::string& sql, sqlite3_stmt** out) {
    if (auto it = idle_scans.find(sql); it != idle_scans.end()) {
      *out = it->second;
      idle_scans.erase(it);
      return SQLITE_OK;
    }
    return sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, out, nullptr);
  }
  void give_back(sqlite3_stmt* s, std::uint64_t generation) {
    if (s == nullptr) return;
    if (generation != scan_generation) {
      sqlite3_finalize(s);
      return;
    }
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    idle_scans.emplace(sqlite3_sql(s), s);
  }
  ~Ext() { clear_stmts(); }

  // A cached statement, reset and unbound; nullptr with the error in db.
  sqlite3_stmt* stmt(const std::string& sql) {
    auto it = stmts.find(sql);
    if (it != stmts.end()) {
      sqlite3_reset(it->second);
      sqlite3_clear_bindings(it->second);
      return it->second;
    }
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK)
      return nullptr;
    stmts.emplace(sql, s);
    return s;
  }

  std::shared_ptr<const TableMeta> find(std::string_view name) const {
    for (const auto& t : tables)
      if (t->name == name) return t;
    return nullptr;
  }
};

struct ColumnInfo {
  std::string name;
  std::string type;
  bool notnull = false;
  bool has_default = false;
  int pk = 0;  // 1-based position in the key, 0 when not a key column
};

std::optional<std::string> table_columns(sqlite3* db, const std::string& table,
                                         std::vector<ColumnInfo>& out) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db,
                         "SELECT name, type, \"notnull\", dflt_value IS NOT NULL, pk, hidden "
                         "FROM pragma_table_xinfo(?1, 'main') ORDER BY cid",
                         -1, &s, nullptr) != SQLITE_OK)
    return std::string(sqlite3_errmsg(db));
  sqlite3_bind_text(s, 1, table.c_str(), -1, SQLITE_TRANSIENT);
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    if (sqlite3_column_int(s, 5) != 0) continue;  // generated or hidden: not replicated
    ColumnInfo c;
    c.name = column_text(s, 0);
    c.type = column_text(s, 1);
    c.notnull = sqlite3_column_int(s, 2) != 0;
    c.has_default = sqlite3_column_int(s, 3) != 0;
    c.pk = sqlite3_column_int(s, 4);
    out.push_back(std::move(c));
  }
  sqlite3_finalize(s);
  if (rc != SQLITE_DONE) return std::string(sqlite3_errmsg(db));
  return std::nullopt;
}

std::optional<std::string> registered_columns(sqlite3* db, const std::string& table,
                                              std::vector<std::string>& out) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT name FROM __crsql_columns WHERE tbl = ?1 ORDER BY idx", -1, &s,
                         nullptr) != SQLITE_OK)
    return std::string(sqlite3_errmsg(db));
  sqlite3_bind_text(s, 1, table.c_str(), -1, SQLITE_TRANSIENT);
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) out.push_back(column_text(s, 0));
  sqlite3_finalize(s);
  if (rc != SQLITE_DONE) return std::string(sqlite3_errmsg(db));
  return std::nullopt;
}

std::optional<sqlite3_int64> schema_version(Ext& ext) {
  sqlite3_stmt* s = ext.stmt("PRAGMA schema_version");
  if (s == nullptr || sqlite3_step(s) != SQLITE_ROW) return std::nullopt;
  sqlite3_int64 v = sqlite3_column_int64(s, 0);
  sqlite3_reset(s);
  return v;
}

std::optional<std::string> registered_tables(sqlite3* db, std::vector<std::string>& out);
std::vector<std::string> clock_names(const std::vector<std::string>& tables);
std::optional<std::string> registered_meta(sqlite3* db, const std::string& name, TableMeta& t);
TableMeta::MergeSql merge_sql(const TableMeta& t);

// Reloads the replicated tables when the schema changed since the last load.
std::optional<std::string> refresh_meta(Ext& ext) {
  auto version = schema_version(ext);
  if (!version) return std::string(sqlite3_errmsg(ext.db));
  if (*version == ext.stamp) return std::nullopt;
  ext.clear_stmts();
  ext.tables.clear();
  ext.stamp = -1;
  std::vector<std::string> names;
  if (auto e = registered_tables(ext.db, names)) return e;
  for (const auto& name : names) {
    TableMeta t;
    if (auto e = registered_meta(ext.db, name, t)) return e;
    if (t.pk.empty()) continue;  // dropped: nothing to export or merge into
    t.sql = merge_sql(t);
    t.ranges.assign(t.cols.size(), std::nullopt);
    for (std::size_t i = 0; i < t.cols.size(); ++i)
      if (auto r = ext.ranges.find({t.name, t.cols[i]}); r != ext.ranges.end()) t.ranges[i] = r->second;
    ext.tables.push_back(std::make_shared<const TableMeta>(std::move(t)));
  }
  ext.stamp = *version;
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Triggers and registration

std::string key_match(const TableMeta& t, const char* row) {
  std::string out;
  for (std::size_t j = 0; j < t.pk.size(); ++j) {
    if (j) out += " AND ";
    out += "pk" + std::to_string(j) + " = " + row + "." + quote_ident(t.pk[j]);
  }
  return out;
}

std::string key_columns(const TableMeta& t) {
  std::string out;
  for (std::size_t j = 0; j < t.pk.size(); ++j) out += "pk" + std::to_string(j) + ", ";
  return out;
}

std::string trigger_name(const TableMeta& t, const char* suffix) {
  return quote_ident(t.name + "__crsql_" + suffix);
}

std::string drop_triggers_sql(const TableMeta& t) {
  std::string out;
  for (const char* s : {"ai", "au", "aupk", "ad"})
    out += "DROP TRIGGER IF EXISTS " + trigger_name(t, s) + ";\n";
  return out;
}

// The highest db_version ever given out (invariant 1).
constexpr const char* kTopVersion = "(SELECT v FROM __crsql_counter WHERE id = 0)";
// The start of an insert's row-record version; the insert trigger of a file
// is current when it holds it.
constexpr const char* kReplacedVersionOpen = "1 + COALESCE((SELECT MAX(col_version) FROM ";

// Takes the next version: the counter goes up by one, and the writes after
// it read the new top. With a condition, only when the write that takes the
// version will happen.
std::string next_version_sql(const std::string& when = "") {
  return std::string("UPDATE __crsql_counter SET v = v + 1 WHERE id = 0") + (when.empty() ? "" : " AND " + when) +
         ";\n";
}

// The counter catches up with every version a clock or lives row holds: for
// files whose versions were written before the counter kept the top, and
// for row records numbered in bulk. Spelled as a UNION so each MAX stays an
// index lookup.
std::string catch_up_counter_sql(const std::vector<std::string>& clocks) {
  std::string sql = "UPDATE __crsql_counter SET v = (SELECT MAX(x) FROM (";
  for (const auto& c : clocks) sql += "SELECT MAX(db_version) AS x FROM " + c + " UNION ALL ";
  sql += "SELECT v FROM __crsql_counter WHERE id = 0)) WHERE id = 0;\n";
  return sql;
}

// The capture triggers. They use nothing but plain tables and SQL, so they
// keep recording while the extension is not loaded. db_version is one
// numbering for every replicated table: __crsql_counter's. Each version a
// trigger writes is taken just before (next_version_sql), under the same
// condition as the write, so that no version is skipped.
// No statement here relies on a conflict clause, because the statement that
// fires a trigger imposes its own (INSERT OR IGNORE would turn a REPLACE
// into IGNORE).
std::string create_triggers_sql(const TableMeta& t) {
  const std::string qt = quote_ident(t.name);
  const std::string qc = t.clock();
  const std::string next = kTopVersion;
  std::string new_key, same_key;
  for (std::size_t j = 0; j < t.pk.size(); ++j) {
    new_key += "NEW." + quote_ident(t.pk[j]) + ", ";
    if (j) same_key += " AND ";
    same_key += "OLD." + quote_ident(t.pk[j]) + " IS NEW." + quote_ident(t.pk[j]);
  }
  const std::string row_record = next_version_sql() + "INSERT INTO " + qc + " (" + key_columns(t) +
                                 "cid, col_version, db_version, site, seq, mask) VALUES (" +
                                 new_key + "'', 1, " + next + ", 0, 0, 0);\n";
  const std::string ql = t.lives();
  // An insert over a tombstone is the key's next life.
  const std::string new_life = "UPDATE " + ql + " SET cl = cl + 1, site = 0 WHERE " + key_match(t, "NEW") +
                               " AND cl % 2 = 0;\n";
  // A delete ends the key's life (cl 1 when it has no record yet); a key
  // already at an even cl takes no version.
  std::string old_key;
  for (std::size_t j = 0; j < t.pk.size(); ++j) old_key += "OLD." + quote_ident(t.pk[j]) + ", ";
  const std::string tombstone =
      next_version_sql("NOT EXISTS (SELECT 1 FROM " + ql + " WHERE " + key_match(t, "OLD") + " AND cl % 2 = 0)") +
      "UPDATE " + ql + " SET cl = cl + 1, db_version = " + next + ", site = 0 WHERE " +
      key_match(t, "OLD") + " AND cl % 2 = 1;\nINSERT INTO " + ql + " (" + key_columns(t) +
      "cl, db_version, site) SELECT " + old_key + "2, " + next + ", 0 WHERE NOT EXISTS (SELECT 1 FROM " +
      ql + " WHERE " + key_match(t, "OLD") + ");\n";

  std::string sql;
  // A REPLACE over a row of the same key is a write of every column: its row
  // record takes one version above anything the displaced row had recorded,
  // so it wins wherever that row is held, whatever its values. The
  // displaced row's column records go with it. A fresh key has no records
  // and starts at 1.
  const std::string inserted_record =
      next_version_sql() + "INSERT INTO " + qc + " (" + key_columns(t) +
      "cid, col_version, db_version, site, seq, mask) VALUES (" + new_key + "'', " + kReplacedVersionOpen +
      qc + " WHERE " + key_match(t, "NEW") + "), 0), " + next + ", 0, 0, 0);\nDELETE FROM " + qc + " WHERE " +
      key_match(t, "NEW") + " AND cid <> '';\n";
  sql += "CREATE TRIGGER " + trigger_name(t, "ai") + " AFTER INSERT ON " + qt +
         " FOR EACH ROW BEGIN\n" + inserted_record + new_life + "END;\n";

  std::string changed, mask, column_records;
  for (std::size_t i = 0; i < t.cols.size(); ++i) {
    if (!t.alive[i]) continue;
    const std::string qcol = quote_ident(t.cols[i]);
    const std::string cid = quote_text(t.cols[i]);
    const std::string differs = "OLD." + qcol + " IS NOT NEW." + qcol;
    const std::string own = key_match(t, "NEW") + " AND cid = " + cid;
    changed += (changed.empty() ? "" : " OR ") + differs;
    mask += " | ((" + differs + ") << " + std::to_string(i) + ")";
    // A column record one version above the column's current one: its own
    // record when it has one, else the row record.
    column_records += next_version_sql(differs);
    column_records += "UPDATE " + qc + " SET col_version = col_version + 1, db_version = " + next +
                      ", site = 0, seq = " + std::to_string(i) + " WHERE " + own + " AND " +
                      differs + ";\n";
    column_records += "INSERT INTO " + qc + " (" + key_columns(t) +
                      "cid, col_version, db_version, site, seq, mask) SELECT " + new_key + cid +
                      ", 1 + COALESCE((SELECT col_version FROM " + qc + " WHERE " +
                      key_match(t, "NEW") + " AND cid = ''), 0), " + next + ", 0, " +
                      std::to_string(i) + ", 0 WHERE " + differs + " AND NOT EXISTS (SELECT 1 FROM " +
                      qc + " WHERE " + own + ");\n";
  }
  if (!changed.empty()) {
    sql += "CREATE TRIGGER " + trigger_name(t, "au") + " AFTER UPDATE ON " + qt +
           " FOR EACH ROW WHEN " + same_key + " AND (" + changed + ") BEGIN\n" + column_records +
           "UPDATE " + qc + " SET mask = mask" + mask + " WHERE " + key_match(t, "NEW") +
           " AND cid = '';\nEND;\n";
  }
  // A new key is a delete of the old row and an insert of a new one.
  sql += "CREATE TRIGGER " + trigger_name(t, "aupk") + " AFTER UPDATE ON " + qt +
         " FOR EACH ROW WHEN NOT (" + same_key + ") BEGIN\nDELETE FROM " + qc + " WHERE " + key_match(t, "OLD") +
         ";\n" + tombstone + "DELETE FROM " + qc + " WHERE " + key_match(t, "NEW") + ";\n" + row_record + new_life +
         "END;\n";
  sql += "CREATE TRIGGER " + trigger_name(t, "ad") + " AFTER DELETE ON " + qt + " FOR EACH ROW BEGIN\n" +
         "DELETE FROM " + qc + " WHERE " + key_match(t, "OLD") + ";\n" +
         tombstone + "END;\n";
  return sql;
}

std::optional<std::string> ensure_storage(sqlite3* db) {
  return exec(db,
              "CREATE TABLE IF NOT EXISTS __crsql_sites (ordinal INTEGER PRIMARY KEY, "
              "site_id BLOB NOT NULL UNIQUE);\n"
              "CREATE TABLE IF NOT EXISTS __crsql_counter (id INTEGER PRIMARY KEY CHECK (id = 0), "
              "v INTEGER NOT NULL);\n"
              "INSERT OR IGNORE INTO __crsql_counter (id, v) VALUES (0, 0);\n"
              "CREATE TABLE IF NOT EXISTS __crsql_tables (tbl TEXT NOT NULL PRIMARY KEY, "
              "pk_count INTEGER NOT NULL);\n"
              "CREATE TABLE IF NOT EXISTS __crsql_columns (tbl TEXT NOT NULL, idx INTEGER NOT NULL, "
              "name TEXT NOT NULL, PRIMARY KEY (tbl, idx));\n");
}

bool storage_exists(sqlite3* db) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db,
                         "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name IN "
                         "('__crsql_sites', '__crsql_counter', '__crsql_tables', '__crsql_columns')",
                         -1, &s, nullptr) != SQLITE_OK)
    return false;
  bool all = sqlite3_step(s) == SQLITE_ROW && sqlite3_column_int(s, 0) == 4;
  sqlite3_finalize(s);
  return all;
}

std::optional<std::string> load_or_make_site_id(sqlite3* db, std::string& site_id) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT site_id FROM __crsql_sites WHERE ordinal = 0", -1, &s, nullptr) !=
      SQLITE_OK)
    return std::string(sqlite3_errmsg(db));
  if (sqlite3_step(s) == SQLITE_ROW && sqlite3_column_type(s, 0) == SQLITE_BLOB &&
      sqlite3_column_bytes(s, 0) == static_cast<int>(kSiteIdBytes)) {
    site_id.assign(static_cast<const char*>(sqlite3_column_blob(s, 0)), kSiteIdBytes);
    sqlite3_finalize(s);
    return std::nullopt;
  }
  sqlite3_finalize(s);
  unsigned char bytes[kSiteIdBytes];
  sqlite3_randomness(sizeof bytes, bytes);
  if (sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO __crsql_sites (ordinal, site_id) VALUES (0, ?1)",
                         -1, &s, nullptr) != SQLITE_OK)
    return std::string(sqlite3_errmsg(db));
  sqlite3_bind_blob(s, 1, bytes, sizeof bytes, SQLITE_TRANSIENT);
  int rc = sqlite3_step(s);
  sqlite3_finalize(s);
  if (rc != SQLITE_DONE) return std::string(sqlite3_errmsg(db));
  site_id.assign(reinterpret_cast<const char*>(bytes), sizeof bytes);
  return std::nullopt;
}

// Runs body inside a savepoint of its own (nested in the caller's
// transaction when there is one): all of it or nothing.
template <typename Body>
std::optional<std::string> atomically(sqlite3* db, Body body) {
  if (auto e = exec(db, "SAVEPOINT crsql_schema")) return e;
  std::optional<std::string> failure;
  try {
    failure = body();
  } catch (const std::bad_alloc&) {
    failure = "out of memory";
  }
  if (failure) {
    exec(db, "ROLLBACK TO crsql_schema; RELEASE crsql_schema");
    return failure;
  }
  if (auto e = exec(db, "RELEASE crsql_schema")) return e;
  return std::nullopt;
}

std::optional<std::string> registered_tables(sqlite3* db, std::vector<std::string>& out) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT tbl FROM __crsql_tables ORDER BY tbl", -1, &s, nullptr) != SQLITE_OK)
    return std::string(sqlite3_errmsg(db));
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) out.push_back(column_text(s, 0));
  sqlite3_finalize(s);
  if (rc != SQLITE_DONE) return std::string(sqlite3_errmsg(db));
  return std::nullopt;
}

// Every table that holds db_versions: each replicated table's clock and lives.
std::vector<std::string> clock_names(const std::vector<std::string>& tables) {
  std::vector<std::string> out;
  for (const auto& n : tables) {
    out.push_back(quote_ident(n + "__crsql_clock"));
    out.push_back(quote_ident(n + "__crsql_lives"));
  }
  return out;
}

std::string create_lives_sql(const std::string& name, std::size_t keys) {
  std::string key_defs, key_list;
  for (std::size_t j = 0; j < keys; ++j) {
    key_defs += "pk" + std::to_string(j) + " NOT NULL, ";
    key_list += (j ? ", pk" : "pk") + std::to_string(j);
  }
  return "CREATE TABLE IF NOT EXISTS " + quote_ident(name + "__crsql_lives") + " (" + key_defs +
         "cl INTEGER NOT NULL, db_version INTEGER NOT NULL, site INTEGER NOT NULL, PRIMARY KEY (" +
         key_list + ")) WITHOUT ROWID;\nCREATE INDEX IF NOT EXISTS " +
         quote_ident(name + "__crsql_lives_dv") + " ON " + quote_ident(name + "__crsql_lives") +
         " (db_version);\n";
}

// A registered table as its registration and its current columns describe
// it (no key when the table is gone). Registered columns that are gone are
// dead slots; columns added without the alter bracket are appended, in the
// order the repair will register them.
std::optional<std::string> registered_meta(sqlite3* db, const std::string& name, TableMeta& t) {
  t = TableMeta();
  t.name = name;
  std::vector<ColumnInfo> info;
  if (auto e = table_columns(db, name, info)) return e;
  if (info.empty()) return std::nullopt;
  std::vector<const ColumnInfo*> keys;
  for (const auto& c : info)
    if (c.pk > 0) keys.push_back(&c);
  std::sort(keys.begin(), keys.end(), [](auto* a, auto* b) { return a->pk < b->pk; });
  for (auto* k : keys) {
    t.pk.push_back(k->name);
    t.pk_affinity.push_back(affinity_of(k->type));
  }
  if (auto e = registered_columns(db, name, t.cols)) return e;
  t.registered = t.cols.size();
  for (const auto& c : t.cols) {
    const ColumnInfo* found = nullptr;
    for (const auto& i : info)
      if (i.pk == 0 && i.name == c) found = &i;
    t.alive.push_back(found != nullptr);
    t.col_affinity.push_back(found ? affinity_of(found->type) : Affinity::Blob);
    t.col_notnull.push_back(found != nullptr && found->notnull);
  }
  for (const auto& i : info) {
    if (i.pk != 0 || t.col_index(i.name) >= 0 || t.cols.size() >= kMaxColumns) continue;
    t.cols.push_back(i.name);
    t.alive.push_back(true);
    t.col_affinity.push_back(affinity_of(i.type));
    t.col_notnull.push_back(i.notnull);
  }
  return std::nullopt;
}

// Checks that a table can be replicated and describes it.
std::optional<std::string> describe_table(sqlite3* db, const std::string& name,
                                          std::vector<ColumnInfo>& info) {
  if (name.rfind("__crsql_", 0) == 0 || name.find("__crsql_") != std::string::npos ||
      name.rfind("sqlite_", 0) == 0)
    return "table '" + name + "' cannot be replicated";
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT type FROM pragma_table_list WHERE schema = 'main' AND name = ?1",
                         -1, &s, nullptr) != SQLITE_OK)
    return std::string(sqlite3_errmsg(db));
  sqlite3_bind_text(s, 1, name.c_str(), -1, SQLITE_TRANSIENT);
  std::string type = sqlite3_step(s) == SQLITE_ROW ? column_text(s, 0) : "";
  sqlite3_finalize(s);
  if (type.empty()) return "no such table: " + name;
  if (type != "table") return "'" + name + "' is not an ordinary table";
  if (auto e = table_columns(db, name, info)) return e;
  int keys = 0, others = 0;
  for (const auto& c : info) {
    if (c.pk > 0) {
      ++keys;
      continue;
    }
    ++others;
    if (c.name.empty()) return "table '" + name + "' has a column without a name";
    if (c.notnull && !c.has_default)
      return "column '" + c.name + "' of table '" + name + "' is NOT NULL without a default";
  }
  if (keys == 0) return "table '" + name + "' has no primary key";
  if (others == 0) return "table '" + name + "' has no columns besides its primary key";
  if (static_cast<std::size_t>(others) > kMaxColumns)
    return "table '" + name + "' has more than 63 columns besides its primary key";
  if (sqlite3_prepare_v2(db,
                         "SELECT count(*) FROM pragma_index_list(?1, 'main') "
                         "WHERE \"unique\" AND origin <> 'pk'",
                         -1, &s, nullptr) != SQLITE_OK)
    return std::string(sqlite3_errmsg(db));
  sqlite3_bind_text(s, 1, name.c_str(), -1, SQLITE_TRANSIENT);
  int unique = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int(s, 0) : 0;
  sqlite3_finalize(s);
  if (unique > 0) return "table '" + name + "' has a unique constraint besides its primary key";
  return std::nullopt;
}

// Brings one table's clock, registration and triggers in line with the
// table as it is now: the work of crsql_as_crr and crsql_commit_alter, and
// the repair at load time. Must run inside atomically().
std::optional<std::string> sync_table(sqlite3* db, const std::string& name) {
  std::vector<ColumnInfo> info;
  if (auto e = describe_table(db, name, info)) return e;
  TableMeta t;
  t.name = name;
  std::vector<const ColumnInfo*> keys;
  for (const auto& c : info)
    if (c.pk > 0) keys.push_back(&c);
  std::sort(keys.begin(), keys.end(), [](auto* a, auto* b) { return a->pk < b->pk; });
  for (auto* k : keys) t.pk.push_back(k->name);

  std::vector<std::string> old_cols;
  if (auto e = registered_columns(db, name, old_cols)) return e;
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT pk_count FROM __crsql_tables WHERE tbl = ?1", -1, &s, nullptr) !=
      SQLITE_OK)
    return std::string(sqlite3_errmsg(db));
  sqlite3_bind_text(s, 1, name.c_str(), -1, SQLITE_TRANSIENT);
  bool known = sqlite3_step(s) == SQLITE_ROW;
  int old_keys = known ? sqlite3_column_int(s, 0) : 0;
  sqlite3_finalize(s);
  if (known && old_keys != static_cast<int>(t.pk.size()))
    return "the primary key of replicated table '" + name + "' cannot change";

  // Surviving columns keep their order; new ones are appended. When that is
  // a pure append every stored mask keeps its meaning.
  auto present = [&](const std::string& c) {
    for (const auto& i : info)
      if (i.pk == 0 && i.name == c) return true;
    return false;
  };
  for (const auto& c : old_cols)
    if (present(c)) t.cols.push_back(c);
  for (const auto& i : info) {
    if (i.pk != 0) continue;
    bool seen = false;
    for (const auto& c : t.cols) seen = seen || c == i.name;
    if (!seen) t.cols.push_back(i.name);
  }
  t.alive.assign(t.cols.size(), true);
  bool appended_only = old_cols.size() <= t.cols.size() &&
                       std::equal(old_cols.begin(), old_cols.end(), t.cols.begin());

  // Every replicated table, this one included: they share one numbering.
  std::vector<std::string> tables;
  if (auto e = registered_tables(db, tables)) return e;
  if (std::find(tables.begin(), tables.end(), name) == tables.end()) tables.push_back(name);
  const std::vector<std::string> clocks = clock_names(tables);

  const std::string qt = quote_ident(name);
  const std::string qc = t.clock();
  std::string sql;
  std::string key_defs;
  for (std::size_t j = 0; j < t.pk.size(); ++j) key_defs += "pk" + std::to_string(j) + " NOT NULL, ";
  sql += "CREATE TABLE IF NOT EXISTS " + qc + " (" + key_defs +
         "cid TEXT NOT NULL, col_version INTEGER NOT NULL, db_version INTEGER NOT NULL, "
         "site INTEGER NOT NULL, seq INTEGER NOT NULL, mask INTEGER NOT NULL DEFAULT 0, "
         "PRIMARY KEY (" + key_columns(t) + "cid)) WITHOUT ROWID;\n";
  sql += "CREATE INDEX IF NOT EXISTS " + quote_ident(name + "__crsql_clock_dv") + " ON " + qc +
         " (db_version, seq);\n";
  // Every table's lives: the triggers and the top version read all of them
  // (a file from before lives were kept has none yet).
  for (const auto& n : tables) {
    if (n == name) {
      sql += create_lives_sql(name, t.pk.size());
      continue;
    }
    std::vector<ColumnInfo> other;
    if (auto e = table_columns(db, n, other)) return e;
    std::size_t other_keys = 0;
    for (const auto& c : other) other_keys += c.pk > 0 ? 1 : 0;
    if (other_keys > 0) sql += create_lives_sql(n, other_keys);
  }
  sql += drop_triggers_sql(t);
  sql += "INSERT OR REPLACE INTO __crsql_tables (tbl, pk_count) VALUES (" + quote_text(name) + ", " +
         std::to_string(t.pk.size()) + ");\n";
  sql += "DELETE FROM __crsql_columns WHERE tbl = " + quote_text(name) + ";\n";
  std::string index_map;
  for (std::size_t i = 0; i < t.cols.size(); ++i) {
    sql += "INSERT INTO __crsql_columns (tbl, idx, name) VALUES (" + quote_text(name) + ", " +
           std::to_string(i) + ", " + quote_text(t.cols[i]) + ");\n";
    index_map += (i ? ", (" : "(") + quote_text(t.cols[i]) + ", " + std::to_string(i) + ")";
  }
  // Versions written before the counter kept the top are taken into it.
  sql += catch_up_counter_sql(clocks);
  if (!appended_only) {
    // Column records of columns that are gone go; row-record masks are
    // rebuilt from the column records under the new numbering.
    sql += "DELETE FROM " + qc + " WHERE cid <> '' AND cid NOT IN (SELECT column1 FROM (VALUES " +
           index_map + "));\n";
    std::string outer_match;
    for (std::size_t j = 0; j < t.pk.size(); ++j) {
      if (j) outer_match += " AND ";
      outer_match += "o.pk" + std::to_string(j) + " = " + qc + ".pk" + std::to_string(j);
    }
    sql += "UPDATE " + qc + " SET mask = COALESCE((SELECT SUM(1 << m.column2) FROM " + qc +
           " AS o JOIN (VALUES " + index_map + ") AS m ON m.column1 = o.cid WHERE " + outer_match +
           " AND o.cid <> ''), 0) WHERE cid = '';\n";
  }
  // Rows written while capture was off (before crsql_as_crr, or between
  // begin and commit of an alter) get a row record; records of rows that are
  // gone are dropped.
  std::string t_match, c_match;
  std::string select_keys;
  for (std::size_t j = 0; j < t.pk.size(); ++j) {
    if (j) {
      t_match += " AND ";
      c_match += " AND ";
    }
    t_match += "c.pk" + std::to_string(j) + " = t." + quote_ident(t.pk[j]);
    c_match += "t." + quote_ident(t.pk[j]) + " = " + qc + ".pk" + std::to_string(j);
    select_keys += "t." + quote_ident(t.pk[j]) + ", ";
  }
  sql += "DELETE FROM " + qc + " WHERE NOT EXISTS (SELECT 1 FROM " + qt + " AS t WHERE " + c_match +
         ");\n";
  // A row written over its tombstone while capture was off lives again.
  std::string l_match;
  for (std::size_t j = 0; j < t.pk.size(); ++j)
    l_match += (j ? " AND t." : "t.") + quote_ident(t.pk[j]) + " = " + t.lives() + ".pk" + std::to_string(j);
  sql += "UPDATE " + t.lives() + " SET cl = cl + 1, site = 0 WHERE cl % 2 = 0 AND EXISTS (SELECT 1 FROM " +
         qt + " AS t WHERE " + l_match + ");\n";
  sql += "INSERT INTO " + qc + " (" + key_columns(t) +
         "cid, col_version, db_version, site, seq, mask) SELECT " + select_keys +
         "'', 1, " + std::string(kTopVersion) + " + ROW_NUMBER() OVER (), 0, 0, 0 FROM " + qt +
         " AS t WHERE NOT EXISTS (SELECT 1 FROM " + qc + " AS c WHERE " + t_match + ");\n";
  sql += catch_up_counter_sql({qc});
  sql += create_triggers_sql(t);
  if (auto e = exec(db, sql)) return e;
  // The other tables' triggers number their changes over every clock.
  for (const auto& other : tables) {
    if (other == name) continue;
    TableMeta m;
    if (auto e = registered_meta(db, other, m)) return e;
    if (m.pk.empty()) continue;  // dropped
    if (auto e = exec(db, drop_triggers_sql(m) + create_triggers_sql(m))) return e;
  }
  return std::nullopt;
}

// Whether a registered table's triggers and columns still match the table.
bool table_in_sync(sqlite3* db, const std::string& name) {
  std::vector<ColumnInfo> info;
  std::vector<std::string> cols;
  if (table_columns(db, name, info) || registered_columns(db, name, cols)) return true;
  if (info.empty()) return true;  // the table is gone; nothing to repair
  std::vector<std::string> now;
  for (const auto& i : info)
    if (i.pk == 0) now.push_back(i.name);
  if (now != cols) return false;
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db,
                         "SELECT count(*) FROM sqlite_schema WHERE type = 'trigger' AND tbl_name = ?1 "
                         "AND name IN (?1 || '__crsql_ai', ?1 || '__crsql_au', ?1 || '__crsql_aupk', "
                         "?1 || '__crsql_ad') AND EXISTS (SELECT 1 FROM sqlite_schema WHERE type = "
                         "'table' AND name = ?1 || '__crsql_lives') AND EXISTS (SELECT 1 FROM "
                         "sqlite_schema WHERE type = 'trigger' AND name = ?1 || '__crsql_ai' AND "
                         "instr(sql, 'UPDATE __crsql_counter SET v = v + 1') > 0 AND instr(sql, ?2) > 0)",
                         -1, &s, nullptr) != SQLITE_OK)
    return true;
  sqlite3_bind_text(s, 1, name.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(s, 2, kReplacedVersionOpen, -1, SQLITE_STATIC);
  bool ok = sqlite3_step(s) == SQLITE_ROW && sqlite3_column_int(s, 0) == 4;
  sqlite3_finalize(s);
  return ok;
}

// ---------------------------------------------------------------------------
// SQL functions

Ext* ext_of(sqlite3_context* ctx) { return static_cast<Ext*>(sqlite3_user_data(ctx)); }

void fail(sqlite3_context* ctx, const char* fn, const std::string& why) {
  std::string text = std::string(fn) + ": " + why;
  sqlite3_result_error(ctx, text.c_str(), static_cast<int>(text.size()));
}

std::optional<std::string> table_arg(sqlite3_value* v) {
  if (sqlite3_value_type(v) != SQLITE_TEXT) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(sqlite3_value_text(v)), sqlite3_value_bytes(v));
}

bool is_registered(sqlite3* db, const std::string& name) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT 1 FROM __crsql_tables WHERE tbl = ?1", -1, &s, nullptr) != SQLITE_OK)
    return false;
  sqlite3_bind_text(s, 1, name.c_str(), -1, SQLITE_TRANSIENT);
  bool found = sqlite3_step(s) == SQLITE_ROW;
  sqlite3_finalize(s);
  return found;
}

void as_crr_func(sqlite3_context* ctx, int, sqlite3_value** argv) {
  Ext* ext = ext_of(ctx);
  auto name = table_arg(argv[0]);
  if (!name) return fail(ctx, "crsql_as_crr", "expects a table name");
  if (auto e = atomically(ext->db, [&] { return sync_table(ext->db, *name); }))
    return fail(ctx, "crsql_as_crr", *e);
  sqlite3_result_text(ctx, "OK", -1, SQLITE_STATIC);
}

void begin_alter_func(sqlite3_context* ctx, int, sqlite3_value** argv) {
  Ext* ext = ext_of(ctx);
  auto name = table_arg(argv[0]);
  if (!name) return fail(ctx, "crsql_begin_alter", "expects a table name");
  if (!is_registered(ext->db, *name))
    return fail(ctx, "crsql_begin_alter", "table '" + *name + "' is not replicated");
  // Without the triggers any ALTER is possible (a trigger naming a dropped
  // column would block it); crsql_commit_alter writes them anew.
  TableMeta t;
  t.name = *name;
  if (auto e = exec(ext->db, drop_triggers_sql(t))) return fail(ctx, "crsql_begin_alter", *e);
  sqlite3_result_text(ctx, "OK", -1, SQLITE_STATIC);
}

void commit_alter_func(sqlite3_context* ctx, int, sqlite3_value** argv) {
  Ext* ext = ext_of(ctx);
  auto name = table_arg(argv[0]);
  if (!name) return fail(ctx, "crsql_commit_alter", "expects a table name");
  if (!is_registered(ext->db, *name))
    return fail(ctx, "crsql_commit_alter", "table '" + *name + "' is not replicated");
  if (auto e = atomically(ext->db, [&] { return sync_table(ext->db, *name); }))
    return fail(ctx, "crsql_commit_alter", *e);
  sqlite3_result_text(ctx, "OK", -1, SQLITE_STATIC);
}

void site_id_func(sqlite3_context* ctx, int, sqlite3_value**) {
  Ext* ext = ext_of(ctx);
  sqlite3_result_blob(ctx, ext->site_id.data(), static_cast<int>(ext->site_id.size()),
                      SQLITE_TRANSIENT);
}

// Not cached: only statements that crsql_changes uses may outlive a call,
// because only its disconnect is sure to run before the connection closes.
void db_version_func(sqlite3_context* ctx, int, sqlite3_value**) {
  Ext* ext = ext_of(ctx);
  const std::string sql = std::string("SELECT ") + kTopVersion;
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(ext->db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK ||
      sqlite3_step(s) != SQLITE_ROW) {
    fail(ctx, "crsql_db_version", sqlite3_errmsg(ext->db));
  } else {
    sqlite3_result_int64(ctx, sqlite3_column_int64(s, 0));
  }
  sqlite3_finalize(s);
}

// A declaration of the database layer, which reads some integer columns
// into narrower types: one stored value outside that type would make every
// read of the table fail, so merges refuse it. Kept per connection; the
// layer declares its ranges on every open.
void column_range_func(sqlite3_context* ctx, int, sqlite3_value** argv) {
  Ext* ext = ext_of(ctx);
  auto table = table_arg(argv[0]);
  auto column = table_arg(argv[1]);
  if (!table || !column) return fail(ctx, "crsql_column_range", "expects a table and a column name");
  if (sqlite3_value_type(argv[2]) != SQLITE_INTEGER || sqlite3_value_type(argv[3]) != SQLITE_INTEGER)
    return fail(ctx, "crsql_column_range", "expects integer bounds");
  const sqlite3_int64 lo = sqlite3_value_int64(argv[2]), hi = sqlite3_value_int64(argv[3]);
  if (lo > hi) return fail(ctx, "crsql_column_range", "the lower bound is above the upper one");
  // Read without the statement cache: only crsql_changes may leave cached
  // statements behind (its disconnect clears them before the close).
  if (!is_registered(ext->db, *table))
    return fail(ctx, "crsql_column_range", "table '" + *table + "' is not replicated");
  TableMeta t;
  if (auto e = registered_meta(ext->db, *table, t)) return fail(ctx, "crsql_column_range", *e);
  const int col = t.col_index(*column);
  if (col < 0 || t.col_affinity[col] != Affinity::Integer)
    return fail(ctx, "crsql_column_range",
                "'" + *column + "' is no integer column of table '" + *table + "'");
  ext->ranges[{*table, *column}] = {lo, hi};
  ext->stamp = -1;  // the tables are described again with it
  sqlite3_result_text(ctx, "OK", -1, SQLITE_STATIC);
}

// crsql_hold_rows(1): from now on, the changes that start a row's life are
// held and the life written in one step when the row's run of changes ends;
// crsql_hold_rows(0) drops whatever is held and stops holding.
void hold_rows_func(sqlite3_context* ctx, int, sqlite3_value** argv) {
  Ext* ext = ext_of(ctx);
  if (sqlite3_value_type(argv[0]) != SQLITE_INTEGER) return fail(ctx, "crsql_hold_rows", "expects 0 or 1");
  ext->hold = sqlite3_value_int64(argv[0]) != 0;
  if (!ext->hold) ext->held.reset();
  sqlite3_result_text(ctx, "OK", -1, SQLITE_STATIC);
}

void finalize_func(sqlite3_context* ctx, int, sqlite3_value**) {
  Ext* ext = ext_of(ctx);
  ext->clear_stmts();
  ext->stamp = -1;
  sqlite3_result_text(ctx, "OK", -1, SQLITE_STATIC);
}

// ---------------------------------------------------------------------------
// The crsql_changes virtual table

enum Column {
  COL_TABLE = 0,
  COL_PK = 1,
  COL_CID = 2,
  COL_VAL = 3,
  COL_COL_VERSION = 4,
  COL_DB_VERSION = 5,
  COL_SITE_ID = 6,
  COL_CL = 7,
  COL_SEQ = 8,
};
// No declared types: a declared type would give the columns an affinity and
// convert what an INSERT passes in before the merge sees it.
constexpr const char* kChangesSchema =
    "CREATE TABLE x(\"table\", pk, cid, val, col_version, db_version, site_id, cl, seq)";
static_assert(COL_TABLE == 0 && COL_PK == 1 && COL_CID == 2 && COL_VAL == 3 && COL_COL_VERSION == 4 &&
                  COL_DB_VERSION == 5 && COL_SITE_ID == 6 && COL_CL == 7 && COL_SEQ == 8,
              "the Column numbers follow the order of kChangesSchema");

// idxNum plan: one bit per constraint taken, the xFilter arguments in bit
// order (argv[0] for the lowest bit that is set, and so on).
constexpr int kDbVersionGt = 1;   // db_version > argv
constexpr int kDbVersionGe = 2;   // db_version >= argv
constexpr int kSiteIdNe = 4;      // site_id != argv
constexpr int kSiteIdEq = 8;      // site_id = argv
constexpr int kTableEq = 16;      // table = argv
// Every taken constraint is still checked again by SQLite (omit stays 0):
// the scan only narrows the rows, so a value of an odd type may simply be
// ignored here.

struct ChangesVtab {
  sqlite3_vtab base;  // must come first
  Ext* ext;
};

// Two scans per replicated table, its clock and its tombstones, merged by
// (db_version, seq). Result columns of each scan, after the key columns
// pk0..pk(n-1):
//   n cid, n+1 col_version, n+2 db_version, n+3 site, n+4 seq, n+5 mask
// A tombstone scan gives cid '', col_version 1, seq 0 and its cl as mask.
struct TableScan {
  std::shared_ptr<const TableMeta> meta;
  bool tombstones = false;
  sqlite3_stmt* clock = nullptr;  // owned
  sqlite3_stmt* row = nullptr;    // owned: the row's current values
  sqlite3_stmt* row_record = nullptr;  // owned: db_version of the row's row record
  sqlite3_stmt* life = nullptr;   // owned: the key's cl when it has a record
  bool has_row = false;
  int key_count() const { return static_cast<int>(meta->pk.size()); }
};

struct ChangesCursor {
  sqlite3_vtab_cursor base;  // must come first
  Ext* ext = nullptr;
  std::vector<TableScan> scans;
  std::map<sqlite3_int64, std::string> sites;  // ordinal -> site id
  int current = -1;        // index of the scan positioned on the emitted row
  bool row_record = false; // the clock row is a row record being expanded
  int col = -1;            // the column emitted
  sqlite3_int64 cl = kFirstLife;  // the emitted change's causal length
  bool cl_loaded = false;         // cl is read when asked for, once per clock row
  bool every_column = false;      // the row record is expanded over every column
  bool row_loaded = false; // scans[current].row holds the row's values
  sqlite3_int64 rowid = 0;

  std::uint64_t generation = 0;  // of the pool the scans' statements came from

  ~ChangesCursor() { reset(); }
  void reset() {
    for (auto& s : scans)
      for (sqlite3_stmt* stmt : {s.clock, s.row, s.row_record, s.life}) ext->give_back(stmt, generation);
    scans.clear();
    current = -1;
  }
};

void set_error(sqlite3_vtab* vtab, const std::string& text) {
  sqlite3_free(vtab->zErrMsg);
  vtab->zErrMsg = sqlite3_mprintf("%s", text.c_str());
}

int changes_connect(sqlite3* db, void* aux, int, const char* const*, sqlite3_vtab** out, char**) {
  int rc = sqlite3_declare_vtab(db, kChangesSchema);
  if (rc != SQLITE_OK) return rc;
  // A schema must not be able to reach the change feed through a view or
  // trigger of its own.
  sqlite3_vtab_config(db, SQLITE_VTAB_DIRECTONLY);
  auto* vtab = static_cast<ChangesVtab*>(sqlite3_malloc(sizeof(ChangesVtab)));
  if (vtab == nullptr) return SQLITE_NOMEM;
  std::memset(vtab, 0, sizeof *vtab);
  vtab->ext = static_cast<Ext*>(aux);
  vtab->ext->connected = true;
  *out = &vtab->base;
  return SQLITE_OK;
}

int changes_disconnect(sqlite3_vtab* base) {
  auto* vtab = reinterpret_cast<ChangesVtab*>(base);
  vtab->ext->clear_stmts();
  vtab->ext->stamp = -1;
  vtab->ext->connected = false;
  sqlite3_free(vtab);
  return SQLITE_OK;
}

int changes_best_index(sqlite3_vtab*, sqlite3_index_info* info) {
  // Plan bits and their argv order: see kDbVersionGt..kTableEq.
  int slot[5] = {-1, -1, -1, -1, -1};
  for (int i = 0; i < info->nConstraint; ++i) {
    const auto& c = info->aConstraint[i];
    if (!c.usable) continue;
    if (c.iColumn == COL_DB_VERSION && c.op == SQLITE_INDEX_CONSTRAINT_GT && slot[0] < 0 && slot[1] < 0)
      slot[0] = i;
    else if (c.iColumn == COL_DB_VERSION && c.op == SQLITE_INDEX_CONSTRAINT_GE && slot[0] < 0 &&
             slot[1] < 0)
      slot[1] = i;
    else if (c.iColumn == COL_SITE_ID && c.op == SQLITE_INDEX_CONSTRAINT_NE && slot[2] < 0)
      slot[2] = i;
    else if (c.iColumn == COL_SITE_ID && c.op == SQLITE_INDEX_CONSTRAINT_EQ && slot[3] < 0)
      slot[3] = i;
    else if (c.iColumn == COL_TABLE && c.op == SQLITE_INDEX_CONSTRAINT_EQ && slot[4] < 0)
      slot[4] = i;
  }
  int plan = 0, argc = 0;
  for (int b = 0; b < 5; ++b) {
    if (slot[b] < 0) continue;
    plan |= 1 << b;
    info->aConstraintUsage[slot[b]].argvIndex = ++argc;
    info->aConstraintUsage[slot[b]].omit = 0;
  }
  info->idxNum = plan;
  // The scan yields rows by db_version, then seq.
  if (info->nOrderBy >= 1 && info->nOrderBy <= 2 && info->aOrderBy[0].iColumn == COL_DB_VERSION &&
      !info->aOrderBy[0].desc &&
      (info->nOrderBy == 1 || (info->aOrderBy[1].iColumn == COL_SEQ && !info->aOrderBy[1].desc)))
    info->orderByConsumed = 1;
  double cost = 1e6;
  if (plan & (kDbVersionGt | kDbVersionGe)) cost /= 10;
  if (plan & (kSiteIdEq | kTableEq)) cost /= 2;
  info->estimatedCost = cost;
  info->estimatedRows = static_cast<sqlite3_int64>(cost);
  return SQLITE_OK;
}

int changes_open(sqlite3_vtab* base, sqlite3_vtab_cursor** out) {
  auto* vtab = reinterpret_cast<ChangesVtab*>(base);
  auto* cur = new (std::nothrow) ChangesCursor();
  if (cur == nullptr) return SQLITE_NOMEM;
  cur->ext = vtab->ext;
  *out = &cur->base;
  return SQLITE_OK;
}

int changes_close(sqlite3_vtab_cursor* base) {
  delete reinterpret_cast<ChangesCursor*>(base);
  return SQLITE_OK;
}

bool scan_before(const TableScan& a, const TableScan& b) {
  int n = a.key_count(), m = b.key_count();
  sqlite3_int64 av = sqlite3_column_int64(a.clock, n + 2), bv = sqlite3_column_int64(b.clock, m + 2);
  if (av != bv) return av < bv;
  return sqlite3_column_int64(a.clock, n + 4) < sqlite3_column_int64(b.clock, m + 4);
}

// The next column of the current row record that has no record of its own,
// after `from`; -1 when there is none.
// With every_column, the columns that have a record of their own too.
int next_uncovered(const TableScan& s, int from, bool every_column) {
  const TableMeta& t = *s.meta;
  sqlite3_int64 mask = sqlite3_column_int64(s.clock, s.key_count() + 5);
  for (int i = from + 1; i < static_cast<int>(t.cols.size()); ++i) {
    if (!t.alive[i]) continue;
    if (!every_column && i < 63 && (mask >> i) & 1) continue;
    return i;
  }
  return -1;
}

int step_scan(TableScan& s) {
  int rc = sqlite3_step(s.clock);
  s.has_row = rc == SQLITE_ROW;
  return rc == SQLITE_ROW || rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// Reads the current clock row's cl once: changes of a row carry its life's.
int load_cl(ChangesCursor* cur, TableScan& s) {
  if (cur->cl_loaded) return SQLITE_OK;
  const int n = s.key_count();
  sqlite3_reset(s.life);
  for (int j = 0; j < n; ++j) sqlite3_bind_value(s.life, j + 1, sqlite3_column_value(s.clock, j));
  int rc = sqlite3_step(s.life);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return rc;
  cur->cl = rc == SQLITE_ROW ? sqlite3_column_int64(s.life, 0) : kFirstLife;
  cur->cl_loaded = true;
  sqlite3_reset(s.life);
  return SQLITE_OK;
}

// Positions the cursor on the next emitted change, starting from the clock
// rows the scans currently hold.
int settle(ChangesCursor* cur) {
  for (;;) {
    cur->current = -1;
    for (int i = 0; i < static_cast<int>(cur->scans.size()); ++i) {
      if (!cur->scans[i].has_row) continue;
      if (cur->current < 0 || scan_before(cur->scans[i], cur->scans[cur->current])) cur->current = i;
    }
    if (cur->current < 0) return SQLITE_OK;  // end
    TableScan& s = cur->scans[cur->current];
    cur->row_loaded = false;
    int n = s.key_count();
    if (s.tombstones) {
      cur->row_record = false;
      cur->col = -1;
      cur->cl = sqlite3_column_int64(s.clock, n + 5);
      cur->cl_loaded = true;
      return SQLITE_OK;
    }
    cur->cl_loaded = false;
    const unsigned char* cid = sqlite3_column_text(s.clock, n);
    int cid_len = sqlite3_column_bytes(s.clock, n);
    if (cid_len == 0) {
      cur->row_record = true;
      // The row record of a life after the first goes out over every
      // column (a column's own later record goes out again after it): a
      // receiver takes a later life only whole.
      if (int rc = load_cl(cur, s); rc != SQLITE_OK) return rc;
      cur->every_column = cur->cl > kFirstLife;
      cur->col = next_uncovered(s, -1, cur->every_column);
    } else {
      cur->row_record = false;
      cur->col = s.meta->col_index(std::string_view(reinterpret_cast<const char*>(cid), cid_len));
      if (cur->col >= 0) {
        // A column record older than the row record belongs to a row this
        // one replaced (invariant 3).
        sqlite3_reset(s.row_record);
        for (int j = 0; j < n; ++j) sqlite3_bind_value(s.row_record, j + 1, sqlite3_column_value(s.clock, j));
        int rc = sqlite3_step(s.row_record);
        if (rc == SQLITE_ROW &&
            sqlite3_column_int64(s.row_record, 0) > sqlite3_column_int64(s.clock, n + 2))
          cur->col = -1;
        else if (rc != SQLITE_ROW && rc != SQLITE_DONE)
          return rc;
        sqlite3_reset(s.row_record);
      }
    }
    if (cur->col >= 0) return SQLITE_OK;
    if (int rc = step_scan(s); rc != SQLITE_OK) return rc;
  }
}

int changes_next(sqlite3_vtab_cursor* base) {
  auto* cur = reinterpret_cast<ChangesCursor*>(base);
  ++cur->rowid;
  TableScan& s = cur->scans[cur->current];
  if (cur->row_record && !s.tombstones) {
    int next = next_uncovered(s, cur->col, cur->every_column);
    if (next >= 0) {
      cur->col = next;
      return SQLITE_OK;
    }
  }
  if (int rc = step_scan(s); rc != SQLITE_OK) return rc;
  return settle(cur);
}

int changes_filter(sqlite3_vtab_cursor* base, int plan, const char*, int, sqlite3_value** argv) {
  auto* cur = reinterpret_cast<ChangesCursor*>(base);
  auto* vtab = reinterpret_cast<ChangesVtab*>(base->pVtab);
  Ext& ext = *cur->ext;
  cur->reset();
  cur->sites.clear();
  cur->rowid = 0;
  try {
    if (auto e = refresh_meta(ext)) {
      set_error(&vtab->base, *e);
      return SQLITE_ERROR;
    }
    cur->generation = ext.scan_generation;
    {
      sqlite3_stmt* s = nullptr;
      if (ext.scan_stmt("SELECT ordinal, site_id FROM __crsql_sites", &s) != SQLITE_OK) {
        set_error(&vtab->base, sqlite3_errmsg(ext.db));
        return SQLITE_ERROR;
      }
      while (sqlite3_step(s) == SQLITE_ROW)
        cur->sites[sqlite3_column_int64(s, 0)] =
            std::string(static_cast<const char*>(sqlite3_column_blob(s, 1)), sqlite3_column_bytes(s, 1));
      ext.give_back(s, cur->generation);
    }
    // argv follows the plan bits in order: see changes_best_index.
    int arg = 0;
    std::optional<sqlite3_int64> after;  // db_version > after
    std::optional<sqlite3_int64> skip_site, only_site;
    std::optional<std::string> only_table;
    bool empty = false;
    auto site_ordinal = [&](sqlite3_value* v) -> std::optional<sqlite3_int64> {
      if (sqlite3_value_type(v) != SQLITE_BLOB) return std::nullopt;
      std::string b(static_cast<const char*>(sqlite3_value_blob(v)), sqlite3_value_bytes(v));
      for (const auto& [ord, id] : cur->sites)
        if (id == b) return ord;
      return std::nullopt;
    };
    if (plan & (kDbVersionGt | kDbVersionGe)) {
      sqlite3_value* v = argv[arg++];
      if (sqlite3_value_type(v) == SQLITE_NULL) empty = true;
      else if (sqlite3_value_type(v) == SQLITE_INTEGER) {
        sqlite3_int64 x = sqlite3_value_int64(v);
        if (plan & kDbVersionGt) after = x;
        else if (x > INT64_MIN) after = x - 1;
      }
    }
    if (plan & kSiteIdNe) {
      sqlite3_value* v = argv[arg++];
      if (sqlite3_value_type(v) == SQLITE_NULL) empty = true;
      else skip_site = site_ordinal(v);
    }
    if (plan & kSiteIdEq) {
      auto ord = site_ordinal(argv[arg++]);
      if (!ord) empty = true;
      else only_site = ord;
    }
    if (plan & kTableEq) {
      sqlite3_value* v = argv[arg++];
      if (sqlite3_value_type(v) != SQLITE_TEXT) empty = true;
      else only_table = std::string(reinterpret_cast<const char*>(sqlite3_value_text(v)), sqlite3_value_bytes(v));
    }
    if (empty) return SQLITE_OK;
    for (const auto& tp : ext.tables) {
      const TableMeta& t = *tp;
      if (only_table && *only_table != t.name) continue;
      TableScan s;
      s.meta = tp;
      std::string sql = "SELECT " + key_columns(t) + "cid, col_version, db_version, site, seq, mask FROM " +
                        t.clock() + " WHERE db_version > ?1";
      if (skip_site) sql += " AND site <> ?2";
      if (only_site) sql += " AND site = ?3";
      sql += " ORDER BY db_version, seq";
      std::string row_sql = "SELECT ";
      bool first = true;
      for (std::size_t i = 0; i < t.cols.size(); ++i) {
        row_sql += (first ? "" : ", ") + (t.alive[i] ? quote_ident(t.cols[i]) : std::string("NULL"));
        first = false;
      }
      row_sql += " FROM " + quote_ident(t.name) + " WHERE ";
      for (std::size_t j = 0; j < t.pk.size(); ++j)
        row_sql += (j ? " AND " : "") + quote_ident(t.pk[j]) + " = ?" + std::to_string(j + 1);
      std::string record_sql = "SELECT db_version FROM " + t.clock() + " WHERE ";
      for (std::size_t j = 0; j < t.pk.size(); ++j)
        record_sql += "pk" + std::to_string(j) + " = ?" + std::to_string(j + 1) + " AND ";
      record_sql += "cid = ''";
      std::string life_sql = "SELECT cl FROM " + t.lives() + " WHERE ";
      for (std::size_t j = 0; j < t.pk.size(); ++j)
        life_sql += (j ? " AND pk" : "pk") + std::to_string(j) + " = ?" + std::to_string(j + 1);
      std::string dead_sql = "SELECT " + key_columns(t) + "'', 1, db_version, site, 0, cl FROM " + t.lives() +
                             " WHERE db_version > ?1 AND cl % 2 = 0";
      if (skip_site) dead_sql += " AND site <> ?2";
      if (only_site) dead_sql += " AND site = ?3";
      dead_sql += " ORDER BY db_version";
      TableScan dead;
      dead.meta = tp;
      dead.tombstones = true;
      if (ext.scan_stmt(sql, &s.clock) != SQLITE_OK || ext.scan_stmt(dead_sql, &dead.clock) != SQLITE_OK) {
        set_error(&vtab->base, sqlite3_errmsg(ext.db));
        for (auto* stmt : {s.clock, dead.clock}) sqlite3_finalize(stmt);
        return SQLITE_ERROR;
      }
      for (TableScan* scan : {&s, &dead}) {
        sqlite3_bind_int64(scan->clock, 1, after.value_or(INT64_MIN));
        if (skip_site) sqlite3_bind_int64(scan->clock, 2, *skip_site);
        if (only_site) sqlite3_bind_int64(scan->clock, 3, *only_site);
      }
      // Owned by the cursor from here, so its reset finalises them.
      cur->scans.push_back(s);
      cur->scans.push_back(dead);
      for (std::size_t i = cur->scans.size() - 2; i < cur->scans.size(); ++i) {
        if (int rc = step_scan(cur->scans[i]); rc != SQLITE_OK) {
          set_error(&vtab->base, sqlite3_errmsg(ext.db));
          return rc;
        }
      }
      // A clock scan's row, record and life lookups serve only the rows it
      // gives: a table with nothing in the range (most, after the first
      // pages of a history) needs none of them.
      TableScan& clock_scan = cur->scans[cur->scans.size() - 2];
      if (clock_scan.has_row &&
          (ext.scan_stmt(row_sql, &clock_scan.row) != SQLITE_OK ||
           ext.scan_stmt(record_sql, &clock_scan.row_record) != SQLITE_OK ||
           ext.scan_stmt(life_sql, &clock_scan.life) != SQLITE_OK)) {
        set_error(&vtab->base, sqlite3_errmsg(ext.db));
        return SQLITE_ERROR;
      }
    }
    int rc = settle(cur);
    if (rc != SQLITE_OK) set_error(&vtab->base, sqlite3_errmsg(ext.db));
    return rc;
  } catch (const std::bad_alloc&) {
    return SQLITE_NOMEM;
  }
}

int changes_eof(sqlite3_vtab_cursor* base) {
  return reinterpret_cast<ChangesCursor*>(base)->current < 0;
}

int changes_column(sqlite3_vtab_cursor* base, sqlite3_context* ctx, int column) {
  auto* cur = reinterpret_cast<ChangesCursor*>(base);
  TableScan& s = cur->scans[cur->current];
  const TableMeta& t = *s.meta;
  const int n = s.key_count();
  try {
    switch (column) {
      case COL_TABLE:
        sqlite3_result_text(ctx, t.name.c_str(), static_cast<int>(t.name.size()), SQLITE_TRANSIENT);
        break;
      case COL_PK:
        if (n == 1) {
          sqlite3_result_value(ctx, sqlite3_column_value(s.clock, 0));
        } else {
          std::string packed;
          for (int j = 0; j < n; ++j) pack_key_value(packed, sqlite3_column_value(s.clock, j));
          sqlite3_result_blob(ctx, packed.data(), static_cast<int>(packed.size()), SQLITE_TRANSIENT);
        }
        break;
      case COL_CID: {
        if (s.tombstones) {
          sqlite3_result_text(ctx, "", 0, SQLITE_STATIC);
          break;
        }
        const std::string& c = t.cols[cur->col];
        sqlite3_result_text(ctx, c.c_str(), static_cast<int>(c.size()), SQLITE_TRANSIENT);
        break;
      }
      case COL_VAL: {
        if (s.tombstones) {
          sqlite3_result_null(ctx);
          break;
        }
        if (!cur->row_loaded) {
          sqlite3_reset(s.row);
          for (int j = 0; j < n; ++j) sqlite3_bind_value(s.row, j + 1, sqlite3_column_value(s.clock, j));
          int rc = sqlite3_step(s.row);
          if (rc != SQLITE_ROW && rc != SQLITE_DONE) return rc;
          cur->row_loaded = rc == SQLITE_ROW;
          if (!cur->row_loaded) {
            // Invariant 3 rules this out; export nothing rather than guess.
            sqlite3_result_null(ctx);
            break;
          }
        }
        auto text = column_text(sqlite3_column_value(s.row, cur->col), t.col_affinity[cur->col]);
        if (text) sqlite3_result_text64(ctx, text->data(), text->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        else sqlite3_result_null(ctx);
        break;
      }
      case COL_COL_VERSION: sqlite3_result_int64(ctx, sqlite3_column_int64(s.clock, n + 1)); break;
      case COL_DB_VERSION: sqlite3_result_int64(ctx, sqlite3_column_int64(s.clock, n + 2)); break;
      case COL_SITE_ID: {
        auto it = cur->sites.find(sqlite3_column_int64(s.clock, n + 3));
        if (it == cur->sites.end()) sqlite3_result_null(ctx);
        else sqlite3_result_blob(ctx, it->second.data(), static_cast<int>(it->second.size()), SQLITE_TRANSIENT);
        break;
      }
      case COL_CL:
        if (int rc = load_cl(cur, s); rc != SQLITE_OK) return rc;
        sqlite3_result_int64(ctx, cur->cl);
        break;
      case COL_SEQ:
        sqlite3_result_int64(ctx, sqlite3_column_int64(s.clock, n + 4) + (cur->row_record ? cur->col : 0));
        break;
      default: return SQLITE_RANGE;
    }
  } catch (const std::bad_alloc&) {
    return SQLITE_NOMEM;
  }
  return SQLITE_OK;
}

int changes_rowid(sqlite3_vtab_cursor* base, sqlite3_int64* rowid) {
  *rowid = reinterpret_cast<ChangesCursor*>(base)->rowid;
  return SQLITE_OK;
}

// --- merge -----------------------------------------------------------------

struct MergeError {
  std::string text;
};

std::string text_of(const Arg& v) { return std::string(v.bytes); }

std::vector<KeyValue> decode_key(const TableMeta& t, const Arg& pk) {
  const MergeError malformed{"malformed pk for table '" + t.name + "'"};
  std::vector<KeyValue> key;
  if (t.pk.size() == 1) {
    KeyValue v;
    switch (pk.type) {
      case SQLITE_TEXT: {
        auto parsed = parse_literal(pk.bytes);
        if (!parsed) throw malformed;
        v = *parsed;
        break;
      }
      case SQLITE_INTEGER:
        v.type = SQLITE_INTEGER;
        v.i = pk.i;
        break;
      case SQLITE_BLOB:
        v.type = SQLITE_BLOB;
        v.bytes.assign(pk.bytes);
        break;
      default: throw malformed;
    }
    key.push_back(std::move(v));
  } else {
    std::string packed;
    if (pk.type == SQLITE_TEXT) {
      auto parsed = parse_literal(pk.bytes);
      if (!parsed || parsed->type != SQLITE_BLOB) throw malformed;
      packed = parsed->bytes;
    } else if (pk.type == SQLITE_BLOB) {
      packed.assign(pk.bytes);
    } else {
      throw malformed;
    }
    auto unpacked = unpack_key(packed, t.pk.size());
    if (!unpacked) throw malformed;
    key = std::move(*unpacked);
  }
  for (std::size_t j = 0; j < key.size(); ++j)
    if (!fits_affinity(key[j], t.pk_affinity[j])) throw malformed;
  return key;
}

sqlite3_int64 integer_arg(const Arg& v, const char* name) {
  if (v.type != SQLITE_INTEGER) throw MergeError{std::string("invalid ") + name + ": expected an integer"};
  return v.i;
}

sqlite3_stmt* need(Ext& ext, const std::string& sql) {
  sqlite3_stmt* s = ext.stmt(sql);
  if (s == nullptr) throw MergeError{sqlite3_errmsg(ext.db)};
  return s;
}

// Steps a statement that returns no row we need; throws SQLite's message.
void run(Ext& ext, sqlite3_stmt* s) {
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) {
    std::string text = sqlite3_errmsg(ext.db);
    sqlite3_reset(s);
    throw MergeError{text};
  }
  sqlite3_reset(s);
}

sqlite3_int64 run_returning_int(Ext& ext, sqlite3_stmt* s) {
  int rc = sqlite3_step(s);
  if (rc != SQLITE_ROW) {
    std::string text = sqlite3_errmsg(ext.db);
    sqlite3_reset(s);
    throw MergeError{text};
  }
  sqlite3_int64 v = sqlite3_column_int64(s, 0);
  run(ext, s);
  return v;
}

std::string key_where(const TableMeta& t, const char* prefix, int first) {
  std::string out;
  for (std::size_t j = 0; j < t.pk.size(); ++j) {
    if (j) out += " AND ";
    out += (prefix ? std::string(prefix) + std::to_string(j) : quote_ident(t.pk[j])) + " = ?" +
           std::to_string(first + static_cast<int>(j));
  }
  return out;
}

// The INSERT of a row with the given columns, bound key first, then the
// columns in order.
std::string insert_row_sql(const TableMeta& t, const std::vector<int>& cols) {
  std::string names, params;
  const int k = static_cast<int>(t.pk.size());
  for (int j = 0; j < k; ++j) {
    names += (j ? ", " : "") + quote_ident(t.pk[j]);
    params += (j ? ", ?" : "?") + std::to_string(j + 1);
  }
  int next = k + 1;
  for (int col : cols) {
    names += ", " + quote_ident(t.cols[col]);
    params += ", ?" + std::to_string(next++);
  }
  return "INSERT INTO " + quote_ident(t.name) + " (" + names + ") VALUES (" + params + ")";
}

TableMeta::MergeSql merge_sql(const TableMeta& t) {
  const int k = static_cast<int>(t.pk.size());
  const std::string qt = quote_ident(t.name), qc = t.clock();
  TableMeta::MergeSql m;
  m.key_state = "SELECT (SELECT cl FROM " + t.lives() + " WHERE " + key_where(t, "pk", 1) +
                "), EXISTS (SELECT 1 FROM " + qt + " WHERE " + key_where(t, nullptr, 1) + "), EXISTS (SELECT 1 FROM " +
                qc + " WHERE " + key_where(t, "pk", 1) + ")";
  m.delete_clock = "DELETE FROM " + qc + " WHERE " + key_where(t, "pk", 1);
  std::vector<int> live;
  for (std::size_t i = 0; i < t.cols.size(); ++i)
    if (t.alive[i]) live.push_back(static_cast<int>(i));
  m.insert_whole = insert_row_sql(t, live);
  m.take_row_record_at_zero = "UPDATE " + qc + " SET col_version = ?" + std::to_string(k + 1) + ", site = ?" +
                              std::to_string(k + 2) + " WHERE " + key_where(t, "pk", 1) + " AND cid = ''";
  m.take_row_record = "UPDATE " + qc + " SET col_version = ?" + std::to_string(k + 1) + ", site = ?" +
                      std::to_string(k + 2) + ", seq = ?" + std::to_string(k + 3) + " WHERE " +
                      key_where(t, "pk", 1) + " AND cid = ''";
  return m;
}

void bind_key(sqlite3_stmt* s, const std::vector<KeyValue>& key, int first) {
  for (std::size_t j = 0; j < key.size(); ++j) bind_key_value(s, first + static_cast<int>(j), key[j]);
}

// An integer, or a text that is one written plainly (an optional minus,
// then digits without a leading zero, within 64 bits): every engine
// conversion takes such a text to that integer.
std::optional<sqlite3_int64> plain_integer(const Arg& v) {
  if (v.type == SQLITE_INTEGER) return v.i;
  if (v.type != SQLITE_TEXT) return std::nullopt;
  const std::string_view text = v.bytes;
  const std::string_view digits = !text.empty() && text[0] == '-' ? text.substr(1) : text;
  if (digits.empty() || digits.size() > 19 || (digits[0] == '0' && text.size() > 1)) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  sqlite3_int64 n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// Refuses a value that the column's affinity cannot turn into the column's
// type (invariant 6): text that is no number for an INTEGER column would be
// stored as text, and every reader of that column expecting an integer
// would fail on the row from then on.
void check_value(Ext& ext, const TableMeta& t, int col, const Arg& val) {
  const Affinity a = t.col_affinity[col];
  if (val.type == SQLITE_NULL && t.col_notnull[col])
    throw MergeError{"invalid value for column '" + t.cols[col] + "' of table '" + t.name + "': NULL in a NOT NULL column"};
  if (val.type == SQLITE_NULL || a == Affinity::Text) return;
  if (a == Affinity::Blob) {
    if (!decode_blob_column(val))
      throw MergeError{"invalid value for column '" + t.cols[col] + "' of table '" + t.name + "': expected an SQL literal"};
    return;
  }
  int type = SQLITE_NULL;
  sqlite3_int64 number = 0;
  if (auto plain = plain_integer(val)) {
    // What the conversion below makes of it, without the engine.
    type = SQLITE_INTEGER;
    number = *plain;
  } else {
    // The conversion is tried on a copy the engine owns, never on the
    // argument itself (a detached copy has no connection to convert with).
    sqlite3_stmt* probe = need(ext, "SELECT ?1");
    bind_arg(probe, 1, val);
    if (sqlite3_step(probe) != SQLITE_ROW) throw MergeError{sqlite3_errmsg(ext.db)};
    sqlite3_value* converted = sqlite3_column_value(probe, 0);
    type = sqlite3_value_numeric_type(converted);
    number = type == SQLITE_INTEGER ? sqlite3_value_int64(converted) : 0;
    sqlite3_reset(probe);
  }
  auto what = [&] { return "invalid value for column '" + t.cols[col] + "' of table '" + t.name + "': expected "; };
  bool fits = a == Affinity::Integer ? type == SQLITE_INTEGER : (type == SQLITE_INTEGER || type == SQLITE_FLOAT);
  if (!fits) throw MergeError{what() + (a == Affinity::Integer ? "an integer" : "a number")};
  const auto& range = t.ranges[col];
  if (a == Affinity::Integer && range && (number < range->first || number > range->second))
    throw MergeError{what() + "an integer from " + std::to_string(range->first) + " to " +
                     std::to_string(range->second)};
}

// Versions, lives and seq numbers stay far below the 64-bit limit, so that
// no local step (a version + 1, a life + 1, a seq + column) can overflow:
// a cl at the limit made a later local delete write no tombstone at all.
constexpr sqlite3_int64 kMaxVersion = sqlite3_int64{1} << 53;

sqlite3_int64 origin_ordinal(Ext& ext, std::string_view site_id) {
  // Within one page the ordinal of a site stays what it was found to be
  // (nothing is rolled back until the call ends).
  if (ext.batching && ext.last_origin && ext.last_origin->first == site_id) return ext.last_origin->second;
  sqlite3_int64 ordinal = 0;
  sqlite3_stmt* q = need(ext, "SELECT ordinal FROM __crsql_sites WHERE site_id = ?1");
  sqlite3_bind_blob(q, 1, site_id.data(), static_cast<int>(site_id.size()), SQLITE_TRANSIENT);
  int r = sqlite3_step(q);
  if (r == SQLITE_ROW) {
    ordinal = sqlite3_column_int64(q, 0);
    sqlite3_reset(q);
  } else {
    sqlite3_reset(q);
    q = need(ext, "INSERT INTO __crsql_sites (site_id) VALUES (?1) RETURNING ordinal");
    sqlite3_bind_blob(q, 1, site_id.data(), static_cast<int>(site_id.size()), SQLITE_TRANSIENT);
    ordinal = run_returning_int(ext, q);
  }
  if (ext.batching) ext.last_origin.emplace(std::string(site_id), ordinal);
  return ordinal;
}

// Takes the next version for a write of the merge (invariant 1).
sqlite3_int64 take_version(Ext& ext) {
  return run_returning_int(ext, need(ext, "UPDATE __crsql_counter SET v = v + 1 WHERE id = 0 RETURNING v"));
}

// Records the key's life as an incoming change has it, under its origin.
void record_life(Ext& ext, const TableMeta& t, const std::vector<KeyValue>& key, sqlite3_int64 cl,
                 sqlite3_int64 origin) {
  const int k = static_cast<int>(t.pk.size());
  const sqlite3_int64 version = take_version(ext);
  std::string params;
  for (int j = 1; j <= k + 3; ++j) params += (j > 1 ? ", ?" : "?") + std::to_string(j);
  std::string conflict;
  for (int j = 0; j < k; ++j) conflict += (j ? ", pk" : "pk") + std::to_string(j);
  sqlite3_stmt* q = need(ext, "INSERT INTO " + t.lives() + " (" + key_columns(t) + "cl, db_version, site) VALUES (" + params +
                    ") ON CONFLICT (" + conflict +
                    ") DO UPDATE SET cl = excluded.cl, db_version = excluded.db_version, site = excluded.site");
  bind_key(q, key, 1);
  sqlite3_bind_int64(q, k + 1, cl);
  sqlite3_bind_int64(q, k + 2, version);
  sqlite3_bind_int64(q, k + 3, origin);
  run(ext, q);
}

// Binds a merged value as it goes into its column: a BLOB-affinity column's
// literal as the value it spells, anything else through the affinity.
void bind_column_value(sqlite3_stmt* s, int i, const TableMeta& t, int col, const Arg& val) {
  if (t.col_affinity[col] == Affinity::Blob) {
    if (auto literal = decode_blob_column(val)) {
      bind_key_value(s, i, *literal);
      return;
    }
  }
  bind_arg(s, i, val);
}

std::string key_text(const std::vector<KeyValue>& key) {
  if (key.size() == 1) return literal_of(key[0]);
  std::string out = "(";
  for (std::size_t j = 0; j < key.size(); ++j) out += (j ? ", " : "") + literal_of(key[j]);
  return out + ")";
}

// The most rows pending at once: one statement inserts them all, and
// journals each page it writes once, however many rows it writes there.
constexpr std::size_t kPendingRows = 1024;

std::string key_text(const std::vector<KeyValue>& key);

// The table and the key's values, each tagged with its type (and a text or
// blob with its length), so two keys give one string only when they are one.
std::string pending_key(const TableMeta& t, const std::vector<KeyValue>& key) {
  std::string out;
  out.reserve(t.name.size() + 1 + key.size() * 24);
  out += t.name;
  out += '\0';
  auto raw = [&out](const void* p, std::size_t n) { out.append(static_cast<const char*>(p), n); };
  for (const KeyValue& v : key) {
    out += static_cast<char>(v.type);
    switch (v.type) {
      case SQLITE_INTEGER: raw(&v.i, sizeof v.i); break;
      case SQLITE_FLOAT: {
        const double r = v.r == 0 ? 0.0 : v.r;  // -0.0 is the key 0.0
        raw(&r, sizeof r);
        break;
      }
      case SQLITE_TEXT:
      case SQLITE_BLOB: {
        const std::uint64_t n = v.bytes.size();
        raw(&n, sizeof n);
        out += v.bytes;
        break;
      }
      default: break;
    }
  }
  return out;
}

// Writes the pending rows, in the order they came: one insert from
// crsql_pending, whose trigger gives each row its row record and version as
// its own insert would, then each row record takes the incoming version.
// What is written is what write_held writes for each row, in the same
// numbering: the trigger of a row reads and writes only its own key's
// records, and the row records take no version.
void flush_pending(Ext& ext) {
  if (ext.pending.empty()) return;
  const std::vector<PendingRow> rows = std::move(ext.pending);
  ext.pending.clear();
  ext.pending_keys.clear();
  const TableMeta& t = *rows.front().table;
  const int k = static_cast<int>(t.pk.size());
  std::string names;
  for (int j = 0; j < k; ++j) names += (j ? ", " : "") + quote_ident(t.pk[j]);
  for (const auto& [col, value] : rows.front().cols) names += ", " + quote_ident(t.cols[col]);
  std::string listed;
  for (int j = 0; j < k; ++j) listed += (j ? ", k" : "k") + std::to_string(j);
  for (const auto& [col, value] : rows.front().cols) listed += ", v" + std::to_string(col);
  sqlite3_stmt* s = need(ext, "INSERT INTO " + quote_ident(t.name) + " (" + names + ") SELECT " + listed +
                                  " FROM crsql_pending");
  ext.flushing = &rows;
  try {
    run(ext, s);
  } catch (...) {
    ext.flushing = nullptr;
    throw;
  }
  ext.flushing = nullptr;
  // Each statement serves every row: a run leaves it reset, and each of
  // its parameters is bound again. A row record keeps the seq of 0 the
  // trigger wrote when the incoming one is 0 too (a row exported from one
  // row record nearly always is).
  sqlite3_stmt* any_seq = nullptr;
  sqlite3_stmt* zero_seq = nullptr;
  for (const PendingRow& row : rows) {
    if (row.seq == 0) {
      if (zero_seq == nullptr) zero_seq = need(ext, t.sql.take_row_record_at_zero);
      s = zero_seq;
    } else {
      if (any_seq == nullptr) any_seq = need(ext, t.sql.take_row_record);
      s = any_seq;
      sqlite3_bind_int64(s, k + 3, row.seq);
    }
    bind_key(s, row.key, 1);
    sqlite3_bind_int64(s, k + 1, row.col_version);
    sqlite3_bind_int64(s, k + 2, row.origin);
    run(ext, s);
  }
}

// Whether a key of the table is pending: it must be written before it is
// looked up.
bool is_pending(const Ext& ext, const TableMeta& t, const std::vector<KeyValue>& key) {
  return ext.pending_keys.count(pending_key(t, key)) > 0;
}

// Writes a held row in one insert. A life that came whole from one row
// record (one col_version, one site, seq numbers that follow the columns)
// is kept as one row record again; otherwise each column gets its own.
void write_held(Ext& ext, HeldRow& h) {
  const TableMeta& t = *h.table;
  const int k = static_cast<int>(t.pk.size());
  sqlite3_stmt* s = nullptr;
  // A new key has no clock rows: they were looked for with its life, and
  // nothing has written the key since (its changes were held).
  const bool stale_clock = h.stale_clock;
  if (ext.batching && !h.row_here && !stale_clock && h.complete() && h.cl == kFirstLife && !h.has_life_record &&
      h.key.size() <= kMaxKeys) {
    // A whole first life of a new key that goes in as one row record: it
    // waits to be inserted with the rows after it.
    const HeldColumn& first = h.cols.begin()->second;
    const sqlite3_int64 base = first.seq - h.cols.begin()->first;
    bool one_record = base >= 0;
    for (const auto& [col, c] : h.cols)
      one_record = one_record && c.col_version == first.col_version && c.site == first.site &&
                   c.seq - col == base;
    if (one_record) {
      if (!ext.pending.empty() && ext.pending.front().table->name != t.name) flush_pending(ext);
      PendingRow row;
      row.table = h.table;
      row.key = h.key;
      row.cols.reserve(h.cols.size());
      for (auto& [col, c] : h.cols) row.cols.emplace_back(col, std::move(c.val));
      row.col_version = first.col_version;
      row.origin = origin_ordinal(ext, first.site_id());
      row.seq = base;
      ext.pending_keys.insert(pending_key(t, h.key));
      ext.pending.push_back(std::move(row));
      if (ext.pending.size() >= kPendingRows) flush_pending(ext);
      return;
    }
  }
  flush_pending(ext);
  const std::string qt = quote_ident(t.name);
  const std::string qc = t.clock();
  if (h.row_here) {
    // The local life is over: its row goes (the delete trigger leaves a
    // tombstone, replaced below by the incoming life).
    s = need(ext, "DELETE FROM " + qt + " WHERE " + key_where(t, nullptr, 1));
    bind_key(s, h.key, 1);
    run(ext, s);
  } else if (stale_clock) {
    s = need(ext, t.sql.delete_clock);
    bind_key(s, h.key, 1);
    run(ext, s);
  }
  if (h.complete()) {
    s = need(ext, t.sql.insert_whole);
  } else {
    std::vector<int> cols;
    for (const auto& entry : h.cols) cols.push_back(entry.first);
    s = need(ext, insert_row_sql(t, cols));
  }
  bind_key(s, h.key, 1);
  int next = k + 1;
  for (const auto& [col, c] : h.cols) bind_column_value(s, next++, t, col, arg_of(c.val));
  // The insert trigger writes a row record claiming every column.
  run(ext, s);

  const HeldColumn& first = h.cols.begin()->second;
  const sqlite3_int64 origin = origin_ordinal(ext, first.site_id());
  bool one_record = h.complete();
  const sqlite3_int64 base = first.seq - h.cols.begin()->first;
  for (const auto& [col, c] : h.cols)
    one_record = one_record && c.col_version == first.col_version && c.site == first.site &&
                 c.seq - col == base;
  if (one_record && base >= 0) {
    s = need(ext, t.sql.take_row_record);
    bind_key(s, h.key, 1);
    sqlite3_bind_int64(s, k + 1, first.col_version);
    sqlite3_bind_int64(s, k + 2, origin);
    sqlite3_bind_int64(s, k + 3, base);
    run(ext, s);
  } else {
    // Only the held columns have been written (invariant 2). The row
    // record just written goes, and its version, the top, passes to them.
    s = need(ext, "DELETE FROM " + qc + " WHERE " + key_where(t, "pk", 1) + " AND cid = ''");
    bind_key(s, h.key, 1);
    run(ext, s);
    s = need(ext, std::string("SELECT ") + kTopVersion);
    const sqlite3_int64 db_version = run_returning_int(ext, s);
    std::string p;
    for (int j = 1; j <= k + 5; ++j) p += "?" + std::to_string(j) + ", ";
    const std::string insert = "INSERT OR REPLACE INTO " + qc + " (" + key_columns(t) +
                               "cid, col_version, db_version, site, seq, mask) VALUES (" + p + "0)";
    for (const auto& [col, c] : h.cols) {
      s = need(ext, insert);
      bind_key(s, h.key, 1);
      sqlite3_bind_text(s, k + 1, t.cols[col].c_str(), static_cast<int>(t.cols[col].size()), SQLITE_TRANSIENT);
      sqlite3_bind_int64(s, k + 2, c.col_version);
      sqlite3_bind_int64(s, k + 3, db_version);
      sqlite3_bind_int64(s, k + 4, c.site == first.site ? origin : origin_ordinal(ext, c.site_id()));
      sqlite3_bind_int64(s, k + 5, c.seq);
      run(ext, s);
    }
  }
  // A life after the first is recorded; the first needs no record.
  if (h.cl != kFirstLife || h.has_life_record) record_life(ext, t, h.key, h.cl, origin);
}

// Ends the held row: writes it, or refuses a later life that did not come
// whole. With only_first, a held later life stays held.
void end_held(Ext& ext, bool only_first) {
  if (!ext.held) return;
  if (only_first && !ext.held->first_life()) return;
  const std::unique_ptr<HeldRow> h = std::move(ext.held);
  if (!h->complete() && !h->first_life())
    throw MergeError{"refused cl " + std::to_string(h->cl) + ": a new life of row " + key_text(h->key) +
                     " in table '" + h->table->name + "' must carry every column (" +
                     std::to_string(h->cols.size()) + " of " + std::to_string(h->wanted()) + " given)"};
  write_held(ext, *h);
}

// Adds one change to the held row; the row is written once it is whole.
void hold_column(Ext& ext, int col, const Arg& val, sqlite3_int64 col_version, sqlite3_int64 seq,
                 std::string_view site_id) {
  HeldRow& h = *ext.held;
  auto it = std::lower_bound(h.cols.begin(), h.cols.end(), col,
                             [](const std::pair<int, HeldColumn>& e, int c) { return e.first < c; });
  const bool held_already = it != h.cols.end() && it->first == col;
  if (held_already) {
    // Two changes of one column: the merge rule picks (invariant 4).
    const HeldColumn& c = it->second;
    int by_value = compare_text(value_text(val), value_text(arg_of(c.val)));
    bool wins = col_version > c.col_version ||
                (col_version == c.col_version && (by_value > 0 || (by_value == 0 && site_id > c.site_id())));
    if (!wins) return;
  }
  HeldColumn c;
  c.val = owned(val);
  c.col_version = col_version;
  c.seq = seq;
  std::copy_n(site_id.begin(), kSiteIdBytes, c.site.begin());
  if (held_already) it->second = std::move(c);
  else h.cols.emplace(it, col, std::move(c));
  if (h.complete()) end_held(ext, false);
}

// Whether a change names the held row's table, spells its key as the held
// row's first change did and is of its life: a column change of that row.
bool continues_held(const HeldRow& h, const Arg* v) {
  return h.pk_text && v[COL_PK].type == SQLITE_TEXT && v[COL_TABLE].type == SQLITE_TEXT &&
         v[COL_CID].type == SQLITE_TEXT && v[COL_CL].type == SQLITE_INTEGER && v[COL_CL].i == h.cl &&
         !v[COL_CID].bytes.empty() && v[COL_TABLE].bytes == h.table->name && v[COL_PK].bytes == *h.pk_text;
}

// Applies one incoming change (the INSERT path of crsql_changes). Throws
// MergeError with the reason when the change is refused or fails; the
// statement's transaction then undoes whatever was written.
void merge_change(Ext& ext, const Arg* v) {
  // A change of the held row's table, key text and life goes on with the
  // description and the key its first change had: the schema cannot change
  // within a row's run, and the same text decodes to the same key.
  const bool continuing = ext.held && continues_held(*ext.held, v);
  // A page is one statement: the schema it began with holds to its end.
  if (!continuing && !ext.meta_checked) {
    if (auto e = refresh_meta(ext)) throw MergeError{*e};
  }
  const Arg& table = v[COL_TABLE];
  if (table.type != SQLITE_TEXT) throw MergeError{"unknown table: expected a table name"};
  const std::shared_ptr<const TableMeta> tp = continuing ? ext.held->table : ext.find(table.bytes);
  if (tp == nullptr) throw MergeError{"unknown table '" + text_of(table) + "'"};
  const TableMeta& t = *tp;
  const Arg& cid_value = v[COL_CID];
  const std::string_view cid = cid_value.type == SQLITE_TEXT ? cid_value.bytes : std::string_view();
  // cid '' is a deletion: no column has an empty name (describe_table).
  const bool deletion = cid_value.type == SQLITE_TEXT && cid.empty();
  const int col = cid_value.type != SQLITE_TEXT ? -1
                  : continuing                  ? t.col_index(cid, ext.held->cols.back().first + 1)
                                                : t.col_index(cid);
  if (col < 0 && !deletion)
    throw MergeError{"unknown column '" + std::string(cid) + "' in table '" + t.name + "'"};
  std::vector<KeyValue> decoded;
  if (!continuing) decoded = decode_key(t, v[COL_PK]);
  const std::vector<KeyValue>& key = continuing ? ext.held->key : decoded;
  const sqlite3_int64 col_version = integer_arg(v[COL_COL_VERSION], "col_version");
  if (col_version < 1) throw MergeError{"invalid col_version: must be at least 1"};
  if (col_version > kMaxVersion) throw MergeError{"invalid col_version: must be at most 9007199254740992"};
  integer_arg(v[COL_DB_VERSION], "db_version");
  const sqlite3_int64 seq = integer_arg(v[COL_SEQ], "seq");
  if (seq < 0 || seq > kMaxVersion) throw MergeError{"invalid seq: must be from 0 to 9007199254740992"};
  const sqlite3_int64 cl = integer_arg(v[COL_CL], "cl");
  if (cl < kFirstLife) throw MergeError{"refused cl " + std::to_string(cl) + ": must be at least 1"};
  if (cl > kMaxVersion) throw MergeError{"refused cl " + std::to_string(cl) + ": must be at most 9007199254740992"};
  if (deletion && is_live(cl))
    throw MergeError{"refused cl " + std::to_string(cl) + ": a deletion has an even cl"};
  if (!deletion && !is_live(cl))
    throw MergeError{"refused cl " + std::to_string(cl) + ": a column change has an odd cl"};
  const Arg& site = v[COL_SITE_ID];
  if (site.type != SQLITE_BLOB || site.bytes.size() != kSiteIdBytes) throw MergeError{"invalid site_id: expected 16 bytes"};
  const std::string_view site_id = site.bytes;
  const Arg& val = v[COL_VAL];
  if (!deletion) check_value(ext, t, col, val);
  // A change of the held row joins it; any other change first ends it.
  if (ext.held) {
    if (continuing ||
        (!deletion && ext.held->table->name == t.name && ext.held->cl == cl && same_key(ext.held->key, key))) {
      hold_column(ext, col, val, col_version, seq, site_id);
      return;
    }
    end_held(ext, false);
  }
  if (!ext.pending.empty() && is_pending(ext, t, key)) flush_pending(ext);
  // The key's life here (invariant 4a).
  sqlite3_stmt* s = need(ext, t.sql.key_state);
  bind_key(s, key, 1);
  int rc = sqlite3_step(s);
  if (rc != SQLITE_ROW) throw MergeError{sqlite3_errmsg(ext.db)};
  const bool has_life_record = sqlite3_column_type(s, 0) != SQLITE_NULL;
  std::optional<sqlite3_int64> recorded_cl;
  if (has_life_record) recorded_cl = sqlite3_column_int64(s, 0);
  const bool row_here = sqlite3_column_int(s, 1) != 0;
  const bool has_clock = sqlite3_column_int(s, 2) != 0;
  sqlite3_reset(s);
  const sqlite3_int64 local_cl = recorded_cl ? *recorded_cl : (row_here ? kFirstLife : 0);
  if (cl < local_cl || (cl == local_cl && deletion)) return;  // stale, or this very deletion

  // A change that starts a life (invariant 4a): held, so that the life is
  // written in one step. Outside crsql_hold_rows only a first life may come
  // in part; a later one must then be whole in this one change.
  if (!deletion && cl > local_cl && (ext.hold || !(local_cl == 0 && cl == kFirstLife))) {
    auto h = std::make_unique<HeldRow>();
    h->table = tp;
    h->key = std::move(decoded);  // `key` is not read again on this path
    if (v[COL_PK].type == SQLITE_TEXT) h->pk_text = text_of(v[COL_PK]);
    h->cl = cl;
    h->local_cl = local_cl;
    h->row_here = row_here;
    h->stale_clock = !row_here && has_clock;
    h->has_life_record = has_life_record;
    h->cols.reserve(t.cols.size());
    for (bool a : t.alive) h->live_columns += a ? 1 : 0;
    ext.held = std::move(h);
    hold_column(ext, col, val, col_version, seq, site_id);
    if (!ext.hold) end_held(ext, false);
    return;
  }

  // Everything below writes, and takes versions after the pending rows'.
  flush_pending(ext);
  const std::size_t keys = t.pk.size();
  const int k = static_cast<int>(keys);
  const std::string qt = quote_ident(t.name);
  const std::string qc = t.clock();
  auto origin_ordinal_here = [&]() { return origin_ordinal(ext, site_id); };
  if (cl > local_cl && row_here) {
    // The local life is over: its row goes (the delete trigger leaves a
    // tombstone, replaced below by the incoming life).
    s = need(ext, "DELETE FROM " + qt + " WHERE " + key_where(t, nullptr, 1));
    bind_key(s, key, 1);
    run(ext, s);
  }
  if (deletion) {
    // Clock rows of a row that is not here are stale (invariant 3).
    s = need(ext, "DELETE FROM " + qc + " WHERE " + key_where(t, "pk", 1));
    bind_key(s, key, 1);
    run(ext, s);
    record_life(ext, t, key, cl, origin_ordinal_here());
    return;
  }
  const std::string qcol = quote_ident(t.cols[col]);

  // The row as it is here.
  s = need(ext, "SELECT " + qcol + " FROM " + qt + " WHERE " + key_where(t, nullptr, 1));
  bind_key(s, key, 1);
  rc = sqlite3_step(s);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) throw MergeError{sqlite3_errmsg(ext.db)};
  const bool exists = rc == SQLITE_ROW;
  std::optional<std::string> local_text;
  if (exists) local_text = column_text(sqlite3_column_value(s, 0), t.col_affinity[col]);
  sqlite3_reset(s);

  // Its version for this column (invariant 2).
  sqlite3_int64 local_version = 0, local_site = 0;
  bool has_row_record = false;
  if (exists) {
    s = need(ext, "SELECT cid, col_version, site, db_version FROM " + qc + " WHERE " +
                      key_where(t, "pk", 1) + " AND cid IN (?" + std::to_string(k + 1) + ", '')");
    bind_key(s, key, 1);
    sqlite3_bind_text(s, k + 1, t.cols[col].c_str(), static_cast<int>(t.cols[col].size()), SQLITE_TRANSIENT);
    struct Record {
      bool found = false;
      sqlite3_int64 version = 0, site = 0, db_version = 0;
    } own, row;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      Record& r = sqlite3_column_bytes(s, 0) == 0 ? row : own;
      r = {true, sqlite3_column_int64(s, 1), sqlite3_column_int64(s, 2), sqlite3_column_int64(s, 3)};
    }
    if (rc != SQLITE_DONE) throw MergeError{sqlite3_errmsg(ext.db)};
    sqlite3_reset(s);
    has_row_record = row.found;
    // A column record older than the row record belongs to a row this one
    // replaced (invariant 3).
    const Record& current = own.found && (!row.found || own.db_version > row.db_version) ? own : row;
    if (current.found) {
      local_version = current.version;
      local_site = current.site;
    }
  } else {
    // Clock rows without their row are stale (invariant 3): drop them.
    s = need(ext, "DELETE FROM " + qc + " WHERE " + key_where(t, "pk", 1));
    bind_key(s, key, 1);
    run(ext, s);
  }

  // The merge rule (invariant 4).
  if (local_version > 0) {
    if (col_version < local_version) return;
    if (col_version == local_version) {
      int by_value = compare_text(value_text(val), local_text);
      if (by_value < 0) return;
      if (by_value == 0) {
        s = need(ext, "SELECT site_id FROM __crsql_sites WHERE ordinal = ?1");
        sqlite3_bind_int64(s, 1, local_site);
        std::string local_site_id;
        if (sqlite3_step(s) == SQLITE_ROW)
          local_site_id.assign(static_cast<const char*>(sqlite3_column_blob(s, 0)), sqlite3_column_bytes(s, 0));
        sqlite3_reset(s);
        if (site_id <= local_site_id) return;
      }
    }
  }

  const sqlite3_int64 origin = origin_ordinal_here();

  // The value goes in through the column's affinity (invariant 6). The
  // capture triggers fire as for any write; their records are replaced below.
  // A BLOB-affinity column's literal goes in as the value it spells.
  const std::optional<KeyValue> literal =
      t.col_affinity[col] == Affinity::Blob ? decode_blob_column(val) : std::nullopt;
  auto bind_val = [&](int i) {
    if (literal) bind_key_value(s, i, *literal);
    else bind_arg(s, i, val);
  };
  if (exists) {
    s = need(ext, "UPDATE " + qt + " SET " + qcol + " = ?1 WHERE " + key_where(t, nullptr, 2));
    bind_val(1);
    bind_key(s, key, 2);
  } else {
    std::string names, params;
    for (std::size_t j = 0; j < keys; ++j) {
      names += quote_ident(t.pk[j]) + ", ";
      params += "?" + std::to_string(j + 1) + ", ";
    }
    s = need(ext, "INSERT INTO " + qt + " (" + names + qcol + ") VALUES (" + params + "?" +
                      std::to_string(k + 1) + ")");
    bind_key(s, key, 1);
    bind_val(k + 1);
  }
  run(ext, s);

  // A new local db_version (invariants 1 and 5).
  const sqlite3_int64 db_version = take_version(ext);

  s = need(ext, "INSERT OR REPLACE INTO " + qc + " (" + key_columns(t) +
                    "cid, col_version, db_version, site, seq, mask) VALUES (" +
                    [&] {
                      std::string p;
                      for (int j = 1; j <= k + 5; ++j) p += "?" + std::to_string(j) + ", ";
                      return p;
                    }() +
                    "0)");
  bind_key(s, key, 1);
  sqlite3_bind_text(s, k + 1, t.cols[col].c_str(), static_cast<int>(t.cols[col].size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(s, k + 2, col_version);
  sqlite3_bind_int64(s, k + 3, db_version);
  sqlite3_bind_int64(s, k + 4, origin);
  sqlite3_bind_int64(s, k + 5, seq);
  run(ext, s);

  if (!exists) {
    // The insert trigger wrote a row record claiming every column as a local
    // write; only the merged column has been written.
    s = need(ext, "DELETE FROM " + qc + " WHERE " + key_where(t, "pk", 1) + " AND cid = ''");
    bind_key(s, key, 1);
    run(ext, s);
    // A life after the first is recorded; the first needs no record.
    if (cl != kFirstLife || has_life_record) record_life(ext, t, key, cl, origin);
  } else if (has_row_record && col < 63) {
    s = need(ext, "UPDATE " + qc + " SET mask = mask | ?" + std::to_string(k + 1) + " WHERE " +
                      key_where(t, "pk", 1) + " AND cid = ''");
    bind_key(s, key, 1);
    sqlite3_bind_int64(s, k + 1, static_cast<sqlite3_int64>(1) << col);
    run(ext, s);
  }
}

// A held row lives only as long as the writes around it: any rollback drops
// it (what it held was never written), and a commit with a row still held
// fails, rather than lose it without a word.
int changes_begin(sqlite3_vtab*) { return SQLITE_OK; }
int changes_sync(sqlite3_vtab* base) {
  auto* vtab = reinterpret_cast<ChangesVtab*>(base);
  if (!vtab->ext->held) return SQLITE_OK;
  vtab->ext->held.reset();
  set_error(base, "crsql_changes: a row's changes were held and never ended (crsql_end_row)");
  return SQLITE_ERROR;
}
int changes_commit(sqlite3_vtab* base) {
  reinterpret_cast<ChangesVtab*>(base)->ext->held.reset();
  return SQLITE_OK;
}
int changes_rollback(sqlite3_vtab* base) {
  reinterpret_cast<ChangesVtab*>(base)->ext->held.reset();
  return SQLITE_OK;
}
int changes_savepoint(sqlite3_vtab*, int) { return SQLITE_OK; }
int changes_release(sqlite3_vtab*, int) { return SQLITE_OK; }
int changes_rollback_to(sqlite3_vtab* base, int) {
  reinterpret_cast<ChangesVtab*>(base)->ext->held.reset();
  return SQLITE_OK;
}

// crsql_end_row(): writes the held row, or fails with the refusal of a later
// life that did not come whole (dropping it). crsql_end_row(1) ends only a
// first life, which may come in part; a later one stays held.
void end_row_func(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  Ext* ext = ext_of(ctx);
  const bool only_first = argc > 0 && sqlite3_value_int64(argv[0]) != 0;
  try {
    end_held(*ext, only_first);
  } catch (const MergeError& e) {
    // The refusal is the held change's own, as a merge would give it.
    return sqlite3_result_error(ctx, e.text.c_str(), static_cast<int>(e.text.size()));
  }
  sqlite3_result_text(ctx, "OK", -1, SQLITE_STATIC);
}

// crsql_merge_page(page): a whole page in one call (crsqlite_page.h), for
// the cost of one statement instead of one per change. Each change goes
// through merge_change as its INSERT would, with rows held.
void merge_page_func(sqlite3_context* ctx, int, sqlite3_value** argv) {
  Ext* ext = ext_of(ctx);
  const auto* page = static_cast<const crsql_page*>(sqlite3_value_pointer(argv[0], CRSQL_PAGE_POINTER));
  if (page == nullptr) return fail(ctx, "crsql_merge_page", "expects a page");
  if (!ext->connected) {
    // The merge caches its statements; only crsql_changes's disconnect is
    // sure to clear them before the connection closes.
    sqlite3_stmt* s = nullptr;
    const int rc = sqlite3_prepare_v2(ext->db, "SELECT 1 FROM crsql_changes LIMIT 0", -1, &s, nullptr);
    sqlite3_finalize(s);
    if (rc != SQLITE_OK || !ext->connected) return fail(ctx, "crsql_merge_page", sqlite3_errmsg(ext->db));
  }
  struct Holding {
    Ext& ext;
    const bool before;
    bool merged = false;
    ~Holding() {
      // On a failure the held and pending rows go with the writes the
      // caller rolls back.
      if (!merged) ext.held.reset();
      ext.pending.clear();
      ext.pending_keys.clear();
      ext.last_origin.reset();
      ext.batching = false;
      ext.meta_checked = false;
      ext.hold = before;
    }
  } holding{*ext, ext->hold};
  if (auto e = refresh_meta(*ext)) return sqlite3_result_error(ctx, e->c_str(), static_cast<int>(e->size()));
  ext->hold = true;
  ext->batching = true;
  ext->meta_checked = true;
  Arg v[9];
  for (std::size_t n = 0; n < page->count; ++n) {
    const crsql_page_change& c = page->changes[n];
    v[COL_TABLE] = text_arg(c.table, c.table_len);
    v[COL_PK] = text_arg(c.pk, c.pk_len);
    v[COL_CID] = text_arg(c.cid, c.cid_len);
    v[COL_VAL] = text_arg(c.val, c.val_len);
    v[COL_COL_VERSION] = int_arg(c.col_version);
    v[COL_DB_VERSION] = int_arg(c.db_version);
    v[COL_SITE_ID] = Arg{};
    if (c.site_id != nullptr) {
      v[COL_SITE_ID].type = SQLITE_BLOB;
      v[COL_SITE_ID].bytes = std::string_view(reinterpret_cast<const char*>(c.site_id), c.site_id_len);
    }
    v[COL_CL] = int_arg(c.cl);
    v[COL_SEQ] = int_arg(c.seq);
    try {
      merge_change(*ext, v);
    } catch (const MergeError& e) {
      return sqlite3_result_error(ctx, e.text.c_str(), static_cast<int>(e.text.size()));
    }
  }
  try {
    end_held(*ext, false);
    flush_pending(*ext);
  } catch (const MergeError& e) {
    return sqlite3_result_error(ctx, e.text.c_str(), static_cast<int>(e.text.size()));
  }
  holding.merged = true;
  sqlite3_result_int64(ctx, static_cast<sqlite3_int64>(page->count));
}

int changes_update(sqlite3_vtab* base, int argc, sqlite3_value** argv, sqlite3_int64* rowid) {
  auto* vtab = reinterpret_cast<ChangesVtab*>(base);
  if (argc == 1 || sqlite3_value_type(argv[0]) != SQLITE_NULL) {
    set_error(base, "crsql_changes accepts only INSERT");
    return SQLITE_ERROR;
  }
  try {
    Arg args[9];
    for (int i = 0; i < 9; ++i) args[i] = arg_of(argv[2 + i]);
    merge_change(*vtab->ext, args);
  } catch (const MergeError& e) {
    set_error(base, e.text);
    return SQLITE_ERROR;
  } catch (const std::bad_alloc&) {
    return SQLITE_NOMEM;
  }
  *rowid = 0;
  return SQLITE_OK;
}

// --- crsql_pending ----------------------------------------------------------
// The rows flush_pending inserts, as a table the insert selects from in
// order: k0.. the key, v<i> the value of column i. Empty at any other time.

struct PendingCursor {
  sqlite3_vtab_cursor base;  // must come first
  Ext* ext = nullptr;
  std::size_t at = 0;
  const std::vector<PendingRow>* rows = nullptr;
};

int pending_connect(sqlite3* db, void* aux, int, const char* const*, sqlite3_vtab** out, char**) {
  std::string schema = "CREATE TABLE x(";
  for (std::size_t j = 0; j < kMaxKeys; ++j) schema += "k" + std::to_string(j) + ", ";
  for (std::size_t i = 0; i < kMaxColumns; ++i) schema += (i ? ", v" : "v") + std::to_string(i);
  schema += ")";
  int rc = sqlite3_declare_vtab(db, schema.c_str());
  if (rc != SQLITE_OK) return rc;
  sqlite3_vtab_config(db, SQLITE_VTAB_DIRECTONLY);
  auto* vtab = static_cast<ChangesVtab*>(sqlite3_malloc(sizeof(ChangesVtab)));
  if (vtab == nullptr) return SQLITE_NOMEM;
  std::memset(vtab, 0, sizeof *vtab);
  vtab->ext = static_cast<Ext*>(aux);
  *out = &vtab->base;
  return SQLITE_OK;
}

int pending_disconnect(sqlite3_vtab* base) {
  sqlite3_free(base);
  return SQLITE_OK;
}

int pending_best_index(sqlite3_vtab*, sqlite3_index_info* info) {
  info->estimatedCost = 1;
  return SQLITE_OK;
}

int pending_open(sqlite3_vtab* base, sqlite3_vtab_cursor** out) {
  auto* cur = new (std::nothrow) PendingCursor();
  if (cur == nullptr) return SQLITE_NOMEM;
  cur->ext = reinterpret_cast<ChangesVtab*>(base)->ext;
  *out = &cur->base;
  return SQLITE_OK;
}

int pending_close(sqlite3_vtab_cursor* base) {
  delete reinterpret_cast<PendingCursor*>(base);
  return SQLITE_OK;
}

int pending_filter(sqlite3_vtab_cursor* base, int, const char*, int, sqlite3_value**) {
  auto* cur = reinterpret_cast<PendingCursor*>(base);
  cur->rows = cur->ext->flushing;
  cur->at = 0;
  return SQLITE_OK;
}

int pending_next(sqlite3_vtab_cursor* base) {
  ++reinterpret_cast<PendingCursor*>(base)->at;
  return SQLITE_OK;
}

int pending_eof(sqlite3_vtab_cursor* base) {
  auto* cur = reinterpret_cast<PendingCursor*>(base);
  return cur->rows == nullptr || cur->at >= cur->rows->size();
}

// `lasting`: the bytes stay where they are until the statement that reads
// them is reset (the rows being flushed do), so they need no copy.
void result_key_value(sqlite3_context* ctx, const KeyValue& v, bool lasting) {
  const sqlite3_destructor_type keep = lasting ? SQLITE_STATIC : SQLITE_TRANSIENT;
  switch (v.type) {
    case SQLITE_INTEGER: sqlite3_result_int64(ctx, v.i); break;
    case SQLITE_FLOAT: sqlite3_result_double(ctx, v.r); break;
    case SQLITE_TEXT:
      sqlite3_result_text64(ctx, v.bytes.data(), v.bytes.size(), keep, SQLITE_UTF8);
      break;
    case SQLITE_BLOB: sqlite3_result_blob64(ctx, v.bytes.data(), v.bytes.size(), keep); break;
    default: sqlite3_result_null(ctx); break;
  }
}

int pending_column(sqlite3_vtab_cursor* base, sqlite3_context* ctx, int column) {
  auto* cur = reinterpret_cast<PendingCursor*>(base);
  const PendingRow& row = (*cur->rows)[cur->at];
  const auto n = static_cast<std::size_t>(column);
  if (n < kMaxKeys) {
    if (n < row.key.size()) result_key_value(ctx, row.key[n], true);
    else sqlite3_result_null(ctx);
    return SQLITE_OK;
  }
  const int col = column - static_cast<int>(kMaxKeys);
  // The columns are in index order.
  auto it = std::lower_bound(row.cols.begin(), row.cols.end(), col,
                             [](const std::pair<int, KeyValue>& e, int c) { return e.first < c; });
  if (it != row.cols.end() && it->first == col) {
    const KeyValue& value = it->second;
    // As bind_column_value binds it: a BLOB-affinity column's literal as
    // the value it spells.
    if (row.table->col_affinity[col] == Affinity::Blob) {
      if (auto literal = decode_blob_column(arg_of(value))) {
        result_key_value(ctx, *literal, false);
        return SQLITE_OK;
      }
    }
    result_key_value(ctx, value, true);
    return SQLITE_OK;
  }
  sqlite3_result_null(ctx);
  return SQLITE_OK;
}

int pending_rowid(sqlite3_vtab_cursor* base, sqlite3_int64* rowid) {
  *rowid = static_cast<sqlite3_int64>(reinterpret_cast<PendingCursor*>(base)->at);
  return SQLITE_OK;
}

sqlite3_module pending_module = {
    /* iVersion    */ 0,
    /* xCreate     */ nullptr,
    /* xConnect    */ pending_connect,
    /* xBestIndex  */ pending_best_index,
    /* xDisconnect */ pending_disconnect,
    /* xDestroy    */ nullptr,
    /* xOpen       */ pending_open,
    /* xClose      */ pending_close,
    /* xFilter     */ pending_filter,
    /* xNext       */ pending_next,
    /* xEof        */ pending_eof,
    /* xColumn     */ pending_column,
    /* xRowid      */ pending_rowid,
    /* xUpdate     */ nullptr,
    /* xBegin      */ nullptr,
    /* xSync       */ nullptr,
    /* xCommit     */ nullptr,
    /* xRollback   */ nullptr,
    /* xFindMethod */ nullptr,
    /* xRename     */ nullptr,
    /* xSavepoint  */ nullptr,
    /* xRelease    */ nullptr,
    /* xRollbackTo */ nullptr,
    /* xShadowName */ nullptr,
    /* xIntegrity  */ nullptr,
};

// Every slot of the module, labelled. Eponymous-only (no xCreate): the
// table exists exactly while the extension is loaded.
sqlite3_module changes_module = {
    /* iVersion    */ 2,
    /* xCreate     */ nullptr,
    /* xConnect    */ changes_connect,
    /* xBestIndex  */ changes_best_index,
    /* xDisconnect */ changes_disconnect,
    /* xDestroy    */ nullptr,
    /* xOpen       */ changes_open,
    /* xClose      */ changes_close,
    /* xFilter     */ changes_filter,
    /* xNext       */ changes_next,
    /* xEof        */ changes_eof,
    /* xColumn     */ changes_column,
    /* xRowid      */ changes_rowid,
    /* xUpdate     */ changes_update,
    /* xBegin      */ changes_begin,
    /* xSync       */ changes_sync,
    /* xCommit     */ changes_commit,
    /* xRollback   */ changes_rollback,
    /* xFindMethod */ nullptr,
    /* xRename     */ nullptr,
    /* xSavepoint  */ changes_savepoint,
    /* xRelease    */ changes_release,
    /* xRollbackTo */ changes_rollback_to,
    /* xShadowName */ nullptr,
    /* xIntegrity  */ nullptr,
};

void destroy_ext(void* p) { delete static_cast<Ext*>(p); }

// Wraps a function body so no C++ exception crosses into SQLite.
template <void (*F)(sqlite3_context*, int, sqlite3_value**)>
void guarded(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  try {
    F(ctx, argc, argv);
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(ctx);
  } catch (...) {
    sqlite3_result_error(ctx, "crsqlite: internal error", -1);
  }
}

int init(sqlite3* db, char** err) {
  auto fail_init = [&](const std::string& text) {
    *err = sqlite3_mprintf("crsqlite: %s", text.c_str());
    return SQLITE_ERROR;
  };
  if (sqlite3_libversion_number() < kMinSqliteVersion)
    return fail_init(std::string("SQLite 3.45.0 or later is required, found ") + sqlite3_libversion());

  auto ext = std::make_unique<Ext>();
  ext->db = db;
  if (!storage_exists(db)) {
    if (auto e = atomically(db, [&] { return ensure_storage(db); })) return fail_init(*e);
  }
  if (auto e = load_or_make_site_id(db, ext->site_id)) return fail_init(*e);

  // Tables altered outside the bracket, or left without triggers by an alter
  // that never committed: bring them back in line. A failure here (a file
  // locked by another writer) leaves them for the next load.
  {
    std::vector<std::string> names;
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT tbl FROM __crsql_tables", -1, &s, nullptr) == SQLITE_OK) {
      while (sqlite3_step(s) == SQLITE_ROW) names.push_back(column_text(s, 0));
      sqlite3_finalize(s);
    }
    for (const auto& name : names)
      if (!table_in_sync(db, name)) atomically(db, [&] { return sync_table(db, name); });
  }

  struct Fn {
    const char* name;
    int args;
    int flags;
    void (*fn)(sqlite3_context*, int, sqlite3_value**);
  };
  // None is deterministic or innocuous: each reads or writes the file's state.
  const Fn fns[] = {
      {"crsql_as_crr", 1, SQLITE_UTF8 | SQLITE_DIRECTONLY, guarded<as_crr_func>},
      {"crsql_begin_alter", 1, SQLITE_UTF8 | SQLITE_DIRECTONLY, guarded<begin_alter_func>},
      {"crsql_commit_alter", 1, SQLITE_UTF8 | SQLITE_DIRECTONLY, guarded<commit_alter_func>},
      {"crsql_site_id", 0, SQLITE_UTF8, guarded<site_id_func>},
      {"crsql_db_version", 0, SQLITE_UTF8, guarded<db_version_func>},
      {"crsql_finalize", 0, SQLITE_UTF8 | SQLITE_DIRECTONLY, guarded<finalize_func>},
      {"crsql_column_range", 4, SQLITE_UTF8 | SQLITE_DIRECTONLY, guarded<column_range_func>},
      {"crsql_hold_rows", 1, SQLITE_UTF8 | SQLITE_DIRECTONLY, guarded<hold_rows_func>},
      {"crsql_end_row", 0, SQLITE_UTF8 | SQLITE_DIRECTONLY, guarded<end_row_func>},
      {"crsql_end_row", 1, SQLITE_UTF8 | SQLITE_DIRECTONLY, guarded<end_row_func>},
      {"crsql_merge_page", 1, SQLITE_UTF8 | SQLITE_DIRECTONLY, guarded<merge_page_func>},
  };
  Ext* raw = ext.get();
  // The module owns the state and frees it when the connection closes.
  int rc = sqlite3_create_module_v2(db, "crsql_changes", &changes_module, ext.release(), destroy_ext);
  if (rc != SQLITE_OK) return fail_init(sqlite3_errmsg(db));
  rc = sqlite3_create_module_v2(db, "crsql_pending", &pending_module, raw, nullptr);
  if (rc != SQLITE_OK) return fail_init(sqlite3_errmsg(db));
  for (const auto& f : fns) {
    rc = sqlite3_create_function_v2(db, f.name, f.args, f.flags, raw, f.fn, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return fail_init(sqlite3_errmsg(db));
  }
  return SQLITE_OK;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int sqlite3_crsqlite_init(
    sqlite3* db, char** err, const sqlite3_api_routines* api) {
  SQLITE_EXTENSION_INIT2(api);
  try {
    return init(db, err);
  } catch (const std::bad_alloc&) {
    return SQLITE_NOMEM;
  } catch (...) {
    return SQLITE_ERROR;
  }
}
