/*
 * Reads SQLite columns strictly, keeps prepared statements for reuse and opens a database for
 * reading only. Each column read checks the storage class before fetching the value, because
 * SQLite would otherwise convert it silently. Kept statements live in a map on the connection, and
 * callers borrow pointers into it.
 */
#include "db/connection.h"

#include <limits>
#include <string>

#include "crypto/crypto.h"
#include "crypto/utf8.h"

namespace corvalin {
namespace {

const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

Err column_type_error(sqlite3_stmt* stmt, int index) {
  const char* name = sqlite3_column_name(stmt, index);
  return Err("invalid column type " +
             std::string(storage_class_name(sqlite3_column_type(stmt, index))) +
             " at index: " + std::to_string(index) + ", name: " + (name ? name : "?"));
}

Result<std::string> read_text(sqlite3_stmt* stmt, int index) {
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt, index));
  // The text is fetched before its size, so the size is that of the UTF-8 form. Passing the size
  // explicitly also keeps text after an embedded NUL.
  std::string text(data ? data : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, index)));
  if (auto bad = utf8_error(as_bytes(text))) return Err(*bad);
  return text;
}

}  // namespace

Result<Statement*> Connection::kept(std::string_view sql) {
  if (auto found = kept_.find(sql); found != kept_.end()) {
    // The statement may still hold its last run's position and values, and SQLite refuses to bind
    // to one that has not been reset.
    found->second.reset();
    sqlite3_clear_bindings(found->second.get());
    return &found->second;
  }
  auto prepared = Statement::prepare(db_, sql, SQLITE_PREPARE_PERSISTENT);
  if (!prepared) return prepared.err();
  // Map nodes do not move when others are added, so pointers handed out earlier stay valid.
  auto [at, added] = kept_.emplace(std::string(sql), std::move(*prepared));
  return &at->second;
}

Result<std::string> Statement::column_text(int index) const {
  if (sqlite3_column_type(stmt_, index) != SQLITE_TEXT) return column_type_error(stmt_, index);
  return read_text(stmt_, index);
}

Result<std::optional<std::string>> Statement::column_text_or_null(int index) const {
  int type = sqlite3_column_type(stmt_, index);
  // NULL is a valid answer here, distinct from an empty text; other classes are still errors.
  if (type == SQLITE_NULL) return std::optional<std::string>();
  if (type != SQLITE_TEXT) return column_type_error(stmt_, index);
  auto text = read_text(stmt_, index);
  if (!text) return text.err();
  return std::optional<std::string>(std::move(*text));
}

Result<std::int64_t> Statement::column_int64(int index) const {
  if (sqlite3_column_type(stmt_, index) != SQLITE_INTEGER) return column_type_error(stmt_, index);
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, index));
}

Result<std::int32_t> Statement::column_int32(int index) const {
  auto value = column_int64(index);
  if (!value) return value.err();
  // The range is checked on the 64-bit value, before narrowing: 2147483648 is one too many and is
  // refused, not wrapped to a negative number.
  if (*value < std::numeric_limits<std::int32_t>::min() ||
      *value > std::numeric_limits<std::int32_t>::max()) {
    const char* name = sqlite3_column_name(stmt_, index);
    return Err("integer " + std::to_string(*value) + " out of range for a 32-bit column at index: " +
               std::to_string(index) + ", name: " + (name ? name : "?"));
  }
  return static_cast<std::int32_t>(*value);
}

Result<std::vector<std::uint8_t>> Statement::column_blob(int index) const {
  if (sqlite3_column_type(stmt_, index) != SQLITE_BLOB) return column_type_error(stmt_, index);
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, index));
  auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index));
  // For an empty blob SQLite gives a null pointer and size 0, which makes an empty range.
  return std::vector<std::uint8_t>(data, data + size);
}

namespace {

// A path as a URI file name: the characters that would end or escape the
// path are percent-encoded.
std::string uri_path(const std::string& path) {
  std::string out;
  for (char c : path) {
    // A bare % would start an escape: a file named a%41 would be opened as aA.
    if (c == '%') out += "%25";
    else if (c == '?') out += "%3f";
    else if (c == '#') out += "%23";
    else out += c;
  }
  return out;
}

}  // namespace

Result<Connection> open_read_only(const std::string& path) {
  // c_str() ends at the first NUL for SQLite, so a different, shorter path would be opened.
  if (path.find('\0') != std::string::npos) return Err("path contains a NUL character");
  std::string failure = "no attempt";
  for (const char* query : {"?mode=ro", "?mode=ro&immutable=1"}) {
    const std::string uri = "file:" + uri_path(path) + query;
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(uri.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    // The handle is owned before rc is looked at, since a failed open usually still returns one
    // that must be closed. It is closed at the end of each failed pass.
    Connection conn(raw);
    if (rc != SQLITE_OK) {
      // There is no handle to ask when SQLite could not allocate one, so the text comes from the
      // code alone.
      failure = raw != nullptr ? conn.message() : sqlite3_errstr(rc);
      continue;
    }
    sqlite3_extended_result_codes(raw, 1);
    sqlite3_busy_timeout(raw, 5000);
    // Reading the schema proves that this way of opening can read the file.
    rc = sqlite3_exec(raw, "SELECT count(*) FROM sqlite_schema", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) return conn;
    failure = conn.message();
  }
  return Err(failure);
}

}  // namespace corvalin
