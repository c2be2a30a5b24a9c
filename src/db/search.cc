#include "db/search.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <optional>
#include <unordered_map>
#include <utility>

#include "db/decode.h"
#include "db/sql.h"

namespace corvalin {

Result<IndexMessagePayload> decode_index_message_payload(const nlohmann::json& value) {
  auto reader = RecordReader::open(value, "IndexMessagePayload", 4, 4);
  if (!reader) return reader.err();
  IndexMessagePayload m;
  auto id = reader->text(0, "messageId");
  if (!id) return id.err();
  m.message_id = std::move(*id);
  auto body = reader->text(1, "plaintextBody");
  if (!body) return body.err();
  m.plaintext_body = std::move(*body);
  auto sender = reader->text(2, "senderName");
  if (!sender) return sender.err();
  m.sender_name = std::move(*sender);
  auto timestamp = reader->i64(3, "timestamp");
  if (!timestamp) return timestamp.err();
  m.timestamp = *timestamp;
  return m;
}

nlohmann::ordered_json to_json(const SearchResult& r) {
  nlohmann::ordered_json j;
  j["messageId"] = r.message_id;
  j["snippet"] = r.snippet;
  j["senderName"] = r.sender_name;
  j["timestamp"] = r.timestamp;
  return j;
}

Result<void> unindex_message(sqlite3* db, const std::string& message_id) {
  // Through the map, so FTS5 is asked for rows by row id, not scanned.
  if (auto r = execute(db,
                       "DELETE FROM message_fts WHERE rowid IN (SELECT fts_rowid FROM "
                       "message_index_rows WHERE message_id = ?1)",
                       {message_id});
      !r)
    return r.err();
  if (auto r = execute(db, "DELETE FROM message_index_rows WHERE message_id = ?1", {message_id}); !r)
    return r.err();
  return Ok();
}

Result<void> unindex_conversation(sqlite3* db, const std::string& peer_id1,
                                  const std::string& peer_id2) {
  constexpr const char* kConversationIds =
      "SELECT id FROM messages WHERE (sender_peer_id = ?1 AND recipient_peer_id = ?2) OR "
      "(sender_peer_id = ?2 AND recipient_peer_id = ?1)";
  const std::string rows = std::string(
                               "DELETE FROM message_fts WHERE rowid IN (SELECT fts_rowid FROM "
                               "message_index_rows WHERE message_id IN (") +
                           kConversationIds + "))";
  if (auto r = execute(db, rows, {peer_id1, peer_id2}); !r) return r.err();
  const std::string entries =
      std::string("DELETE FROM message_index_rows WHERE message_id IN (") + kConversationIds + ")";
  if (auto r = execute(db, entries, {peer_id1, peer_id2}); !r) return r.err();
  return Ok();
}

Result<void> unindex_all(sqlite3* db) {
  if (auto r = execute(db, "DELETE FROM message_fts"); !r) return r.err();
  if (auto r = execute(db, "DELETE FROM message_index_rows"); !r) return r.err();
  return Ok();
}

// db_index_message
Result<void> db_index_message(DbState& state, const IndexMessagePayload& m) {
  auto guard = lock_db(state);
  if (!guard) return guard.err();
  sqlite3* db = (**guard).get();
  // One transaction: a failed insert must not leave the message unindexed,
  // and the map changes with the index or not at all.
  auto tx = Transaction::begin(db);
  if (!tx) return db_fail("fts delete failed", tx.error());
  if (auto r = unindex_message(db, m.message_id); !r) return db_fail("fts delete failed", r.error());
  if (auto r = execute(db,
                       "INSERT INTO message_fts (message_id, plaintext_body, sender_name, "
                       "timestamp) VALUES (?1, ?2, ?3, ?4)",
                       {m.message_id, m.plaintext_body, m.sender_name, m.timestamp});
      !r)
    return db_fail("fts index failed", r.error());
  // The row id is new to the index, so an entry already under it is stale
  // (left by a build that wrote the index without the map) and gives way.
  const std::int64_t fts_rowid = sqlite3_last_insert_rowid(db);
  if (auto r = execute(db,
                       "INSERT OR REPLACE INTO message_index_rows (fts_rowid, message_id) VALUES "
                       "(?1, ?2)",
                       {fts_rowid, m.message_id});
      !r)
    return db_fail("fts index failed", r.error());
  if (auto r = tx->commit(); !r) return db_fail("fts index failed", r.error());
  return Ok();
}

namespace {

// Whether the index's tokenizer (unicode61, as the table was created) keeps
// this code point inside a token: letters, numbers and private-use
// characters. Everything else (spaces, punctuation, symbols, emoji)
// separates tokens and is never itself indexed.
bool is_token_char(UChar32 c) {
  switch (u_charType(c)) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
    case U_PRIVATE_USE_CHAR:
      return true;
    default:
      return false;
  }
}

// The user's words, split on white space. A word with at least one token
// character goes to the full-text match; a word of symbols alone (an emoji,
// "++") holds nothing the index can find, so it is matched as a substring.
struct SearchTerms {
  std::vector<std::string> words;    // matched through the index
  std::vector<std::string> symbols;  // matched as substrings of body or sender
  // The text ends inside a word of the index (its last character is a token
  // character): that word may still be being typed, so it is a prefix.
  bool last_is_prefix = false;
  // The one term of the index that begins with the last word, when the
  // index holds just one (see expand_last_word): matched as that term.
  std::optional<std::string> last_term;
};

SearchTerms split_search_text(std::string_view text) {
  SearchTerms terms;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  std::string word;
  bool has_token = false;
  bool ends_in_token = false;
  auto flush = [&] {
    if (word.empty()) return;
    (has_token ? terms.words : terms.symbols).push_back(std::move(word));
    terms.last_is_prefix = ends_in_token;
    word.clear();
    has_token = false;
  };
  while (i < length) {
    const std::int32_t at = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c >= 0 && u_isUWhiteSpace(c)) {
      flush();
      continue;
    }
    // An invalid byte is kept as it is: it matches only itself.
    word.append(text.substr(static_cast<std::size_t>(at), static_cast<std::size_t>(i - at)));
    ends_in_token = c >= 0 && is_token_char(c);
    has_token = has_token || ends_in_token;
  }
  flush();
  return terms;
}

// Every word as a quoted FTS5 string, so no text the user types is read as
// an operator, a column filter or a bracket: FTS5 splits the string into
// its tokens as it split the indexed text, so "e-mail" is the phrase e mail
// and "don't" the phrase don t. The last word is a prefix, so hits come
// while it is still being typed, unless the text ends in punctuation ("C++"
// is the token c, not every word that starts with c). The words are joined
// by FTS5's implicit AND.
std::string fts_phrase(const SearchTerms& terms, std::size_t w) {
  if (terms.last_term && w + 1 == terms.words.size()) return "\"" + *terms.last_term + "\"";
  std::string out = "\"";
  for (char ch : terms.words[w]) {
    if (ch == '"') out += '"';  // a quote inside a string is written twice
    out += ch;
  }
  out += '"';
  if (terms.last_is_prefix && w + 1 == terms.words.size()) out += '*';
  return out;
}

std::string fts_expression(const SearchTerms& terms) {
  std::string out;
  for (std::size_t w = 0; w < terms.words.size(); ++w) {
    if (w) out += ' ';
    out += fts_phrase(terms, w);
  }
  return out;
}

// Steps back to the first byte of the UTF-8 sequence that holds `at`.
std::size_t char_start(const std::string& s, std::size_t at) {
  while (at > 0 && at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) --at;
  return at;
}

// The excerpt of a hit the index cannot mark (a query of symbols alone):
// the text around the first symbol found in the body, every occurrence of a
// symbol in it wrapped in <mark>..</mark>, "..." where the body is cut; the
// body's beginning, unmarked, when only the sender name held the symbols.
// The same marks and cut signs as the index's excerpts, unescaped as they are.
std::string symbol_excerpt(const std::string& body, const std::vector<std::string>& symbols) {
  constexpr std::size_t kAround = 80;  // bytes kept on each side of the first hit
  std::size_t first = std::string::npos;
  for (const auto& s : symbols) first = std::min(first, body.find(s));
  std::size_t from = 0, to = body.size();
  if (first == std::string::npos) {
    to = char_start(body, std::min(body.size(), 2 * kAround));
  } else {
    from = char_start(body, first > kAround ? first - kAround : 0);
    to = char_start(body, std::min(body.size(), first + kAround));
    if (to <= first) to = body.size();
  }
  std::string out = from > 0 ? "..." : "";
  std::size_t at = from;
  while (at < to) {
    std::size_t hit = std::string::npos, hit_len = 0;
    if (first != std::string::npos) {
      for (const auto& s : symbols) {
        const std::size_t p = body.find(s, at);
        if (p < hit) hit = p, hit_len = s.size();
      }
    }
    if (hit == std::string::npos || hit >= to) {
      out.append(body, at, to - at);
      break;
    }
    out.append(body, at, hit - at);
    out += "<mark>";
    out.append(body, hit, hit_len);
    out += "</mark>";
    at = hit + hit_len;
  }
  if (to < body.size()) out += "...";
  return out;
}


// The running best of one search pass (see db_search_messages), reached by
// the statement through two functions registered on the connection for the
// pass and removed after it: corvalin_search_keep(rowid, score, timestamp)
// records a candidate and answers 1 when it is among the best `limit` seen so
// far (a negative limit keeps all); corvalin_search_kept(rowid) answers the same
// for the row in hand, for the excerpt's gate.
class SearchPass {
 public:
  explicit SearchPass(std::int64_t limit) : limit_(limit) {}
  SearchPass(const SearchPass&) = delete;
  SearchPass& operator=(const SearchPass&) = delete;
  ~SearchPass() {
    if (db_ == nullptr) return;
    sqlite3_create_function_v2(db_, "corvalin_search_keep", 3, SQLITE_UTF8, nullptr, nullptr,
                               nullptr, nullptr, nullptr);
    sqlite3_create_function_v2(db_, "corvalin_search_kept", 1, SQLITE_UTF8, nullptr, nullptr,
                               nullptr, nullptr, nullptr);
  }

  Result<void> register_on(sqlite3* db) {
    if (sqlite3_create_function_v2(db, "corvalin_search_keep", 3, SQLITE_UTF8, this, &keep_fn,
                                   nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_create_function_v2(db, "corvalin_search_kept", 1, SQLITE_UTF8, this, &kept_fn,
                                   nullptr, nullptr, nullptr) != SQLITE_OK)
      return Err(sqlite3_errmsg(db));
    db_ = db;
    return Ok();
  }

  std::int64_t last_rowid() const { return last_.rowid; }

  // The row ids of the best candidates, best first.
  std::vector<std::int64_t> best() {
    std::sort_heap(heap_.begin(), heap_.end(), better);
    std::vector<std::int64_t> out;
    for (const Candidate& c : heap_) out.push_back(c.rowid);
    return out;
  }

 private:
  struct Candidate {
    std::int64_t rowid;
    double score;  // bm25: lower is better
    std::int64_t timestamp;
  };
  // Best first; the newest first among equal scores.
  static bool better(const Candidate& a, const Candidate& b) {
    if (a.score != b.score) return a.score < b.score;
    if (a.timestamp != b.timestamp) return a.timestamp > b.timestamp;
    return a.rowid > b.rowid;
  }

  bool offer(const Candidate& c) {
    if (limit_ < 0 || heap_.size() < static_cast<std::size_t>(limit_)) {
      heap_.push_back(c);
      std::push_heap(heap_.begin(), heap_.end(), better);  // the worst on top
      return true;
    }
    if (heap_.empty() || !better(c, heap_.front())) return false;
    std::pop_heap(heap_.begin(), heap_.end(), better);
    heap_.back() = c;
    std::push_heap(heap_.begin(), heap_.end(), better);
    return true;
  }

  static void keep_fn(sqlite3_context* ctx, int, sqlite3_value** argv) {
    auto* self = static_cast<SearchPass*>(sqlite3_user_data(ctx));
    self->last_ = {sqlite3_value_int64(argv[0]), sqlite3_value_double(argv[1]),
                   sqlite3_value_int64(argv[2])};
    self->last_kept_ = self->offer(self->last_);
    sqlite3_result_int(ctx, self->last_kept_ ? 1 : 0);
  }
  static void kept_fn(sqlite3_context* ctx, int, sqlite3_value**) {
    auto* self = static_cast<SearchPass*>(sqlite3_user_data(ctx));
    sqlite3_result_int(ctx, self->last_kept_ ? 1 : 0);
  }

  std::int64_t limit_;
  sqlite3* db_ = nullptr;
  std::vector<Candidate> heap_;
  Candidate last_{};
  bool last_kept_ = false;
};

// The rows whose counts weigh the words of a query of several words: the
// newest this many index rows. On an index of at most this many rows the
// weights, and with them every score, are FTS5's own bm25; on a larger one
// each word's weight is its rarity among recent messages, found in a time
// that does not grow with the history (FTS5's bm25 counts every row of the
// index that holds each word, every search).
constexpr std::int64_t kWeightWindow = 10'000;

// bm25 as FTS5 computes it (k1 1.2, b 0.75, every column weighing 1, the
// average row length over the whole index), with each phrase's inverse
// document frequency given as its argument i (those after the table's
// name) instead of counted here; a phrase without an argument weighs 1. Registered on the connection as the
// full-text function corvalin_rank(message_fts, idf...).
void rank_function(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int argc,
                   sqlite3_value** argv) {
  constexpr double k1 = 1.2;
  constexpr double b = 0.75;
  auto* average = static_cast<double*>(api->xGetAuxdata(fts, 0));
  if (average == nullptr) {
    sqlite3_int64 rows = 0, tokens = 0;
    int rc = api->xRowCount(fts, &rows);
    if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &tokens);
    if (rc != SQLITE_OK) return sqlite3_result_error_code(ctx, rc);
    average = static_cast<double*>(sqlite3_malloc(sizeof(double)));
    if (average == nullptr) return sqlite3_result_error_nomem(ctx);
    *average = static_cast<double>(tokens) / static_cast<double>(rows);
    if ((rc = api->xSetAuxdata(fts, average, sqlite3_free)) != SQLITE_OK)
      return sqlite3_result_error_code(ctx, rc);
  }
  const int phrases = api->xPhraseCount(fts);
  std::vector<double> freq(static_cast<std::size_t>(std::max(phrases, 0)), 0.0);
  int instances = 0;
  int rc = api->xInstCount(fts, &instances);
  for (int i = 0; rc == SQLITE_OK && i < instances; ++i) {
    int phrase = 0, column = 0, offset = 0;
    rc = api->xInst(fts, i, &phrase, &column, &offset);
    if (rc == SQLITE_OK && phrase >= 0 && phrase < phrases) freq[static_cast<std::size_t>(phrase)] += 1.0;
  }
  int length = 0;
  if (rc == SQLITE_OK) rc = api->xColumnSize(fts, -1, &length);
  if (rc != SQLITE_OK) return sqlite3_result_error_code(ctx, rc);
  const double d = static_cast<double>(length);
  double score = 0.0;
  for (int i = 0; i < phrases; ++i) {
    const double idf = i < argc ? sqlite3_value_double(argv[i]) : 1.0;
    const double f = freq[static_cast<std::size_t>(i)];
    score += idf * ((f * (k1 + 1.0)) / (f + k1 * (1 - b + b * d / *average)));
  }
  sqlite3_result_double(ctx, -1.0 * score);
}

// Registers corvalin_rank on the connection (once: a later search finds it).
Result<void> register_rank(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &stmt, nullptr) != SQLITE_OK)
    return Err(sqlite3_errmsg(db));
  sqlite3_bind_pointer(stmt, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
  sqlite3_step(stmt);
  sqlite3_finalize(stmt);
  if (api == nullptr) return Err("full-text functions unavailable");
  if (api->xCreateFunction(api, "corvalin_rank", nullptr, &rank_function, nullptr) != SQLITE_OK)
    return Err(sqlite3_errmsg(db));
  return Ok();
}

// The weight of each word of a query of several words, FTS5's inverse
// document frequency over the newest kWeightWindow rows (every row, on a
// smaller index). A single word needs none: its weight scales every score
// alike and changes no order.
Result<std::vector<double>> word_weights(sqlite3* db, const SearchTerms& terms) {
  std::vector<double> weights;
  if (terms.words.size() < 2) return weights;
  // The window: the rows above the newest kWeightWindow + 1st, found on the
  // index's table of row lengths, which holds one small entry per row.
  // One integer from a statement, or nothing when it gives no row.
  auto integer = [db](const char* sql, std::int64_t arg) -> Result<std::optional<std::int64_t>> {
    auto stmt = Statement::prepare(db, sql);
    if (!stmt) return stmt.err();
    if (auto r = bind_all(db, *stmt, {arg}); !r) return r.err();
    auto row = step_row(db, *stmt);
    if (!row) return row.err();
    if (!*row) return std::optional<std::int64_t>{};
    return std::optional<std::int64_t>{sqlite3_column_int64(stmt->get(), 0)};
  };
  std::int64_t rows = kWeightWindow;
  auto above = integer("SELECT id FROM message_fts_docsize ORDER BY id DESC LIMIT 1 OFFSET ?1", kWeightWindow);
  if (!above) return above.err();
  if (!*above) {
    auto all = integer("SELECT count(*) FROM message_fts_docsize WHERE ?1 IS NOT NULL", 0);
    if (!all) return all.err();
    rows = all->value_or(0);
  }
  auto count = Statement::prepare(db, *above ? "SELECT count(*) FROM message_fts WHERE message_fts MATCH ?1 AND rowid > ?2"
                                            : "SELECT count(*) FROM message_fts WHERE message_fts MATCH ?1");
  if (!count) return count.err();
  for (std::size_t w = 0; w < terms.words.size(); ++w) {
    const std::string phrase = fts_phrase(terms, w);
    count->reset();
    if (auto r = *above ? bind_all(db, *count, {std::string_view(phrase), **above})
                       : bind_all(db, *count, {std::string_view(phrase)});
        !r)
      return r.err();
    auto row = step_row(db, *count);
    if (!row) return row.err();
    const std::int64_t hits = *row ? sqlite3_column_int64(count->get(), 0) : 0;
    double idf = std::log((rows - hits + 0.5) / (hits + 0.5));
    if (idf <= 0.0) idf = 1e-6;
    weights.push_back(idf);
  }
  return weights;
}

// A prefix longer than the index's prefix lengths (1 to 3 characters) makes
// FTS5 read and merge every list of every term that begins with it before
// the first row, once per statement that names it. When the index holds a
// single such term, the term matches the same rows and positions as the
// prefix, so it stands in: its list is read only as far as the newest
// candidates reach, and it scores and marks as the prefix did. Only words of
// ASCII letters and digits are expanded, since their form in the index (the
// tokenizer folds case) is known here; others stay prefixes.
Result<void> expand_last_word(sqlite3* db, SearchTerms& terms) {
  if (!terms.last_is_prefix || terms.words.empty()) return Ok();
  std::string prefix = terms.words.back();
  if (prefix.size() <= 3) return Ok();  // the prefix index holds its list
  for (char& ch : prefix) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || !std::isalnum(c)) return Ok();
    ch = static_cast<char>(std::tolower(c));
  }
  if (auto r = execute_batch(db,
                             "CREATE VIRTUAL TABLE IF NOT EXISTS temp.message_fts_terms USING "
                             "fts5vocab(main, message_fts, row)");
      !r)
    return r.err();
  std::string above = prefix;  // the first text past every term with the prefix
  above.back() = static_cast<char>(above.back() + 1);
  auto found = query_texts(db,
                           "SELECT term FROM temp.message_fts_terms WHERE term >= ?1 AND term < ?2 "
                           "LIMIT 2",
                           {std::string_view(prefix), std::string_view(above)});
  if (!found) return found.err();
  if (found->size() == 1) terms.last_term = std::move(found->front());
  return Ok();
}

}  // namespace

// db_search_messages
Result<std::vector<SearchResult>> db_search_messages(DbState& state, const std::string& query,
                                                     std::optional<std::int64_t> limit) {
  const std::int64_t effective = limit.value_or(kDefaultSearchLimit);
  auto guard = lock_db(state);
  if (!guard) return guard.err();
  sqlite3* db = (**guard).get();
  SearchTerms terms = split_search_text(query);
  if (effective == 0 || (terms.words.empty() && terms.symbols.empty()))
    return std::vector<SearchResult>{};
  if (auto r = expand_last_word(db, terms); !r) return db_fail("search query failed", r.error());
  const bool indexed = !terms.words.empty();
  const std::string expression = fts_expression(terms);
  constexpr ListTexts kTexts{"prepare search failed", "search query failed", "row read failed"};

  // Ranking scores a row with bm25 and the excerpt reads its text, so both
  // are bounded: the newest candidates (by index row, the order messages
  // were indexed in) are scored, the best of them taken, best first and the
  // newest first among equal scores, and only those get an excerpt. A
  // negative limit asks for every match, so every match is a candidate.
  const std::int64_t candidates = effective < 0 ? -1 : std::max(effective, kSearchCandidates);
  std::string filter;
  std::vector<SqlValue> params = {std::string_view(expression), candidates};
  for (const auto& s : terms.symbols) {
    const std::string n = "?" + std::to_string(params.size() + 1);
    filter += " AND (instr(plaintext_body, " + n + ") > 0 OR instr(sender_name, " + n + ") > 0)";
    params.emplace_back(std::string_view(s));
  }
  // One pass over the newest candidates, newest first. For each, a function
  // of the statement records its score and answers whether it is among the
  // best seen so far; only then is its excerpt made. A candidate among the
  // best at the end was among the best when it came, so every hit has its
  // excerpt, and only a few that lose their place later are made in vain.
  SearchPass pass(effective);
  auto registered = pass.register_on(db);
  if (!registered) return db_fail(kTexts.prepare, registered.error());
  // The score: bm25 with the words' weights given (see word_weights).
  std::string score = "0";
  if (indexed) {
    auto weights = word_weights(db, terms);
    if (!weights) return db_fail(kTexts.query, weights.error());
    score = "corvalin_rank(message_fts";
    // Written in full (17 digits read back as the same double): numbers
    // of our own making, no text of the user's.
    for (double w : *weights) {
      char literal[40];
      std::snprintf(literal, sizeof literal, ", %.17g", w);
      score += literal;
    }
    score += ")";
  }
  // The excerpt sits behind the keep answer for its row, so FTS5 makes it
  // only for rows kept.
  const std::string statement =
      std::string("SELECT corvalin_search_keep(rowid, ") + score + ", timestamp), message_id, " +
      (indexed ? "CASE WHEN corvalin_search_kept(rowid) THEN snippet(message_fts, 1, '<mark>', "
                 "'</mark>', '...', 32) END"
               : "plaintext_body") +
      ", sender_name, timestamp FROM message_fts WHERE " +
      (indexed ? "message_fts MATCH ?1" : "?1 IS NOT NULL") + filter + " ORDER BY rowid DESC LIMIT ?2";
  auto stmt = Statement::prepare(db, statement);
  if (!stmt && indexed && stmt.error() == "no such function: corvalin_rank") {
    if (auto r = register_rank(db); !r) return db_fail(kTexts.prepare, r.error());
    stmt = Statement::prepare(db, statement);
  }
  if (!stmt) return db_fail(kTexts.prepare, stmt.error());
  if (auto r = bind_all(db, *stmt, params); !r) return db_fail(kTexts.query, r.error());
  std::unordered_map<std::int64_t, SearchResult> hits;
  const std::vector<std::string>* symbols = indexed ? nullptr : &terms.symbols;
  for (;;) {
    auto row = step_row(db, *stmt);
    if (!row) return db_fail(kTexts.row, row.error());
    if (!*row) break;
    if (sqlite3_column_int64(stmt->get(), 0) == 0) continue;  // not among the best: no excerpt
    SearchResult r;
    auto id = stmt->column_text(1);
    if (!id) return db_fail(kTexts.row, id.error());
    r.message_id = std::move(*id);
    auto snippet = stmt->column_text(2);
    if (!snippet) return db_fail(kTexts.row, snippet.error());
    r.snippet = symbols ? symbol_excerpt(*snippet, *symbols) : std::move(*snippet);
    auto sender = stmt->column_text(3);
    if (!sender) return db_fail(kTexts.row, sender.error());
    r.sender_name = std::move(*sender);
    auto timestamp = stmt->column_int64(4);
    if (!timestamp) return db_fail(kTexts.row, timestamp.error());
    r.timestamp = *timestamp;
    hits[pass.last_rowid()] = std::move(r);
  }
  std::vector<SearchResult> out;
  for (std::int64_t rowid : pass.best())
    if (auto it = hits.find(rowid); it != hits.end()) out.push_back(std::move(it->second));
  return out;
}

}  // namespace corvalin
