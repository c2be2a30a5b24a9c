#include "db/search.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <tuple>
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

Result<void> unindex_message(Connection& conn, const std::string& message_id) {
  // Through the map, so FTS5 is asked for rows by row id, not scanned.
  if (auto r = execute_kept(conn,
                            "DELETE FROM message_fts WHERE rowid IN (SELECT fts_rowid FROM "
                            "message_index_rows WHERE message_id = ?1)",
                            {message_id});
      !r)
    return r.err();
  if (auto r = execute_kept(conn, "DELETE FROM message_index_rows WHERE message_id = ?1", {message_id}); !r)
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
  Connection& conn = **guard;
  sqlite3* db = conn.get();
  // One transaction: a failed insert must not leave the message unindexed,
  // and the map changes with the index or not at all.
  auto tx = Transaction::begin(db);
  if (!tx) return db_fail("fts delete failed", tx.error());
  if (auto r = unindex_message(conn, m.message_id); !r) return db_fail("fts delete failed", r.error());
  if (auto r = execute_kept(conn,
                            "INSERT INTO message_fts (message_id, plaintext_body, sender_name, "
                            "timestamp) VALUES (?1, ?2, ?3, ?4)",
                            {m.message_id, m.plaintext_body, m.sender_name, m.timestamp});
      !r)
    return db_fail("fts index failed", r.error());
  // The row id is new to the index, so an entry already under it is stale
  // (left by a build that wrote the index without the map) and gives way.
  const std::int64_t fts_rowid = sqlite3_last_insert_rowid(db);
  if (auto r = execute_kept(conn,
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
  // The last word, folded as the index holds it, when it begins several
  // terms: rows are walked newest first and the word checked in each (see
  // PrefixWalk).
  std::optional<std::string> walk_prefix;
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

// The number of characters of the longest prefix the index holds a list
// for (prefix='1 2 3').
constexpr std::size_t kIndexedPrefix = 3;

// With `walk`, the last word, when it is walked, is the prefix of its first
// kIndexedPrefix characters: a list the index holds whole, read newest first
// only as far as the walk goes, whose rows hold every row of the word.
std::string fts_expression(const SearchTerms& terms, bool walk = false) {
  std::string out;
  for (std::size_t w = 0; w < terms.words.size(); ++w) {
    if (w) out += ' ';
    if (walk && terms.walk_prefix && w + 1 == terms.words.size())
      out += "\"" + terms.walk_prefix->substr(0, kIndexedPrefix) + "\"*";
    else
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
// average row length over the whole index), from each phrase's count of
// instances in the row in hand, with each phrase's inverse document
// frequency given in idf (a phrase past its end weighs 1).
void bm25_result(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx,
                 const std::vector<double>& freq, int idfs, sqlite3_value** idf) {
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
  int length = 0;
  if (int rc = api->xColumnSize(fts, -1, &length); rc != SQLITE_OK)
    return sqlite3_result_error_code(ctx, rc);
  const double d = static_cast<double>(length);
  double score = 0.0;
  for (std::size_t i = 0; i < freq.size(); ++i) {
    const double weight = static_cast<int>(i) < idfs ? sqlite3_value_double(idf[i]) : 1.0;
    const double f = freq[i];
    score += weight * ((f * (k1 + 1.0)) / (f + k1 * (1 - b + b * d / *average)));
  }
  sqlite3_result_double(ctx, -1.0 * score);
}

// One instance of a phrase in the row in hand, as FTS5's xInst gives it.
struct Instance {
  int phrase;
  int column;
  int offset;  // in tokens, within the column
  bool operator<(const Instance& o) const {
    // FTS5's order: by column and offset, the lower phrase first.
    return std::tie(column, offset, phrase) < std::tie(o.column, o.offset, o.phrase);
  }
};

// The instances of the row in hand, those of phrase `skip` left out.
int row_instances(const Fts5ExtensionApi* api, Fts5Context* fts, int skip,
                  std::vector<Instance>& out) {
  int instances = 0;
  int rc = api->xInstCount(fts, &instances);
  for (int i = 0; rc == SQLITE_OK && i < instances; ++i) {
    Instance in{};
    rc = api->xInst(fts, i, &in.phrase, &in.column, &in.offset);
    if (rc == SQLITE_OK && in.phrase != skip) out.push_back(in);
  }
  return rc;
}

// Each phrase's count of instances.
std::vector<double> phrase_counts(const Fts5ExtensionApi* api, Fts5Context* fts,
                                  const std::vector<Instance>& instances) {
  std::vector<double> freq(static_cast<std::size_t>(std::max(api->xPhraseCount(fts), 0)), 0.0);
  for (const Instance& in : instances)
    if (in.phrase >= 0 && static_cast<std::size_t>(in.phrase) < freq.size())
      freq[static_cast<std::size_t>(in.phrase)] += 1.0;
  return freq;
}

// corvalin_rank(message_fts, idf...): bm25 of the statement's own phrases.
void rank_function(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int argc,
                   sqlite3_value** argv) {
  std::vector<Instance> instances;
  if (int rc = row_instances(api, fts, -1, instances); rc != SQLITE_OK)
    return sqlite3_result_error_code(ctx, rc);
  bm25_result(api, fts, ctx, phrase_counts(api, fts, instances), argc, argv);
}

// The indexed columns of message_fts: the words of both are matched.
constexpr int kBodyColumn = 1;
constexpr int kSenderColumn = 2;
// The excerpt: FTS5's snippet(message_fts, 1, '<mark>', '</mark>', '...', 32).
constexpr int kExcerptTokens = 32;

// A last word that begins several terms of the index, matched without the
// lists of those terms: FTS5 reads and merges all of them before its first
// row, a cost that grows with every term and every row that holds one.
// Instead the statement reads the list of the word's first kIndexedPrefix
// characters, which the index holds whole, newest first, and
// corvalin_walk_hit keeps a row of it only when a token of its text, split
// as the index split it, begins with the word; the search's LIMIT stops the
// walk at the newest candidates. The word's tokens stand in for its phrase
// in the score and the excerpt. A word rarer than its first characters, or
// a small index, makes the merge the cheaper way: once the walk has read a
// sample of rows, it weighs the rows it would still read against the rows of
// the index that hold the word (as many, for each row of the list read, as
// the rows it kept there) and gives up when the merge would cost less, and
// later when the merge would cost clearly less (the rows thin out). The
// search then runs on the merged lists after all.
struct PrefixWalk {
  std::string prefix;       // as the index holds it: folded
  std::int64_t wanted = 0;  // the candidates the statement asks for
  std::int64_t read = 0;    // rows of the list read
  std::int64_t kept = 0;    // of them, rows that hold the word
  sqlite3_int64 first = 0;  // the newest row of the list
  sqlite3_int64 rows = 0;   // rows in the index
  bool gave_up = false;
  sqlite3_int64 rowid = 0;     // the row `hits` are of
  std::vector<Instance> hits;  // the tokens that begin with the word
};
// Rows read before the rate of rows kept is trusted.
constexpr std::int64_t kWalkSample = 64;
// A row the walk reads costs about as much as the merge spends on this many
// rows that hold one of the terms.
constexpr std::int64_t kWalkRowCost = 16;

// Whether the walk should go on after the row in hand.
bool walk_pays(const PrefixWalk& w) {
  if (w.read < kWalkSample || w.kept >= w.wanted) return true;
  // Index rows from the newest row of the list down to this one.
  const double span = static_cast<double>(w.first - w.rowid + 1);
  const double rate = static_cast<double>(w.kept) / static_cast<double>(w.read);
  // Rows of the list left: at the rate of the list so far, down to row 1.
  const double list_left = static_cast<double>(w.read) * static_cast<double>(w.rowid - 1) / span;
  const double needed = rate > 0 ? static_cast<double>(w.wanted - w.kept) / rate : list_left;
  const double walk_left = std::min(needed, list_left);
  const double merged = static_cast<double>(w.kept) * static_cast<double>(w.rows) / span;
  // Past the sample the walk has spent rows the merge would spend again, so
  // only a clear loss makes it give up.
  const double slack = w.read == kWalkSample ? 1.0 : 2.0;
  return walk_left * kWalkRowCost <= merged * slack;
}
constexpr const char* kWalkPointer = "corvalin_prefix_walk";

PrefixWalk* walk_of(sqlite3_value* value) {
  return static_cast<PrefixWalk*>(sqlite3_value_pointer(value, kWalkPointer));
}

// The token positions of one column, and the walked word's instances in it.
struct TokenScan {
  const std::string* prefix = nullptr;
  int phrase = 0;
  int column = 0;
  int position = 0;
  std::vector<Instance>* hits = nullptr;
  std::vector<std::pair<int, int>>* spans = nullptr;  // byte start and end of each token
};

int scan_token(void* context, int flags, const char* token, int size, int start, int end) {
  auto* scan = static_cast<TokenScan*>(context);
  if (flags & FTS5_TOKEN_COLOCATED) return SQLITE_OK;  // not a position of its own
  if (scan->hits != nullptr && static_cast<std::size_t>(size) >= scan->prefix->size() &&
      std::memcmp(token, scan->prefix->data(), scan->prefix->size()) == 0)
    scan->hits->push_back({scan->phrase, scan->column, scan->position});
  if (scan->spans != nullptr) scan->spans->emplace_back(start, end);
  ++scan->position;
  return SQLITE_OK;
}

// corvalin_walk_hit(message_fts, walk): 1 when the row holds a token that
// begins with the walked word, whose instances it records in the walk.
void walk_hit_function(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx,
                       int argc, sqlite3_value** argv) {
  PrefixWalk* walk = argc >= 1 ? walk_of(argv[0]) : nullptr;
  if (walk == nullptr) return sqlite3_result_error(ctx, "corvalin_walk_hit: no walk", -1);
  walk->rowid = api->xRowid(fts);
  walk->hits.clear();
  for (int column : {kBodyColumn, kSenderColumn}) {
    const char* text = nullptr;
    int size = 0;
    int rc = api->xColumnText(fts, column, &text, &size);
    if (rc == SQLITE_OK && text != nullptr) {
      TokenScan scan{&walk->prefix, api->xPhraseCount(fts) - 1, column, 0, &walk->hits, nullptr};
      rc = api->xTokenize(fts, text, size, &scan, &scan_token);
    }
    if (rc != SQLITE_OK) return sqlite3_result_error_code(ctx, rc);
  }
  if (walk->read++ == 0) {
    walk->first = walk->rowid;
    if (int rc = api->xRowCount(fts, &walk->rows); rc != SQLITE_OK)
      return sqlite3_result_error_code(ctx, rc);
  }
  if (!walk->hits.empty()) ++walk->kept;
  if (!walk_pays(*walk)) {
    walk->gave_up = true;
    return sqlite3_result_error(ctx, "search walk past its bound", -1);
  }
  sqlite3_result_int(ctx, walk->hits.empty() ? 0 : 1);
}

// The row's instances with the walked word's standing in for the last
// phrase (the list of its first characters), in FTS5's order.
int walked_instances(const Fts5ExtensionApi* api, Fts5Context* fts, const PrefixWalk& walk,
                     std::vector<Instance>& out) {
  if (api->xRowid(fts) != walk.rowid) return SQLITE_MISUSE;
  int rc = row_instances(api, fts, api->xPhraseCount(fts) - 1, out);
  out.insert(out.end(), walk.hits.begin(), walk.hits.end());
  std::sort(out.begin(), out.end());
  return rc;
}

// corvalin_walk_rank(message_fts, walk, idf...): corvalin_rank of the row as
// the word's own phrase would have scored it.
void walk_rank_function(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx,
                        int argc, sqlite3_value** argv) {
  PrefixWalk* walk = argc >= 1 ? walk_of(argv[0]) : nullptr;
  if (walk == nullptr) return sqlite3_result_error(ctx, "corvalin_walk_rank: no walk", -1);
  std::vector<Instance> instances;
  if (int rc = walked_instances(api, fts, *walk, instances); rc != SQLITE_OK)
    return sqlite3_result_error_code(ctx, rc);
  bm25_result(api, fts, ctx, phrase_counts(api, fts, instances), argc - 1, argv + 1);
}

// FTS5's snippet() of the body, made the way FTS5 makes it, from the
// instances given: of each window of kExcerptTokens tokens that starts at an
// instance (centred on the instances it holds) or at the start of its
// sentence, the one that holds the most distinct phrases (1000 each, 1 for
// each further instance, 120 for a window at the body's start, 100 at a
// sentence's), the first among equals; its instances marked, coalesced where
// they overlap; "..." where the window starts after the body's beginning or
// stops before its end.
int excerpt(const Fts5ExtensionApi* api, Fts5Context* fts, const std::vector<Instance>& all,
            std::string& out) {
  const char* doc = nullptr;
  int doc_size = 0;
  int rc = api->xColumnText(fts, kBodyColumn, &doc, &doc_size);
  if (rc != SQLITE_OK || doc == nullptr) return rc;
  std::vector<std::pair<int, int>> spans;
  TokenScan scan{nullptr, 0, kBodyColumn, 0, nullptr, &spans};
  if ((rc = api->xTokenize(fts, doc, doc_size, &scan, &scan_token)) != SQLITE_OK) return rc;
  int columns_size = 0;
  if ((rc = api->xColumnSize(fts, kBodyColumn, &columns_size)) != SQLITE_OK) return rc;
  const int doc_tokens = columns_size;
  std::vector<Instance> inst;
  for (const Instance& in : all)
    if (in.column == kBodyColumn) inst.push_back(in);
  std::vector<int> phrase_size(static_cast<std::size_t>(std::max(api->xPhraseCount(fts), 0)), 1);
  for (std::size_t p = 0; p < phrase_size.size(); ++p)
    phrase_size[p] = api->xPhraseSize(fts, static_cast<int>(p));
  auto size_of = [&](int phrase) {
    return phrase >= 0 && static_cast<std::size_t>(phrase) < phrase_size.size()
               ? phrase_size[static_cast<std::size_t>(phrase)]
               : 1;
  };
  // The first token of each sentence: the first token, and each one that
  // follows white space after a full stop or a colon.
  std::vector<int> firsts;
  for (std::size_t t = 0; t < spans.size(); ++t) {
    if (t == 0) {
      firsts.push_back(0);
      continue;
    }
    const int start = spans[t].first;
    int i = start - 1;
    char c = 0;
    for (; i >= 0; --i) {
      c = doc[i];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    }
    if (i != start - 1 && (c == '.' || c == ':')) firsts.push_back(static_cast<int>(t));
  }
  // The score of the window that starts at `from`, and where a window of
  // the same instances centred on them starts.
  std::vector<char> seen(phrase_size.size() + 1);
  auto score = [&](int from, int* centred) {
    std::fill(seen.begin(), seen.end(), 0);
    int total = 0, first = -1, last = 0;
    const std::int64_t end = static_cast<std::int64_t>(from) + kExcerptTokens;
    for (const Instance& in : inst) {
      if (in.offset < from || in.offset >= end) continue;
      const std::size_t p = std::min(static_cast<std::size_t>(std::max(in.phrase, 0)), seen.size() - 1);
      total += seen[p] ? 1 : 1000;
      seen[p] = 1;
      if (first < 0) first = in.offset;
      last = in.offset + size_of(in.phrase);
    }
    if (centred != nullptr) {
      std::int64_t adjusted = first - (kExcerptTokens - (last - first)) / 2;
      if (adjusted + kExcerptTokens > doc_tokens) adjusted = doc_tokens - kExcerptTokens;
      if (adjusted < 0) adjusted = 0;
      *centred = static_cast<int>(adjusted);
    }
    return total;
  };
  int best = 0, best_start = 0;
  for (const Instance& in : inst) {
    int centred = 0;
    if (const int s = score(in.offset, &centred); s > best) best = s, best_start = centred;
    if (!firsts.empty() && doc_tokens > kExcerptTokens) {
      std::size_t j = 0;
      while (j + 1 < firsts.size() && firsts[j + 1] <= in.offset) ++j;
      if (firsts[j] < in.offset) {
        const int s = score(firsts[j], nullptr) + (firsts[j] == 0 ? 120 : 100);
        if (s > best) best = s, best_start = firsts[j];
      }
    }
  }
  // The marks: instances that overlap are one mark.
  std::size_t next = 0;
  int mark_start = -1, mark_end = -1;
  auto next_mark = [&] {
    mark_start = mark_end = -1;
    for (; next < inst.size(); ++next) {
      const int end = inst[next].offset - 1 + size_of(inst[next].phrase);
      if (mark_start < 0) {
        mark_start = inst[next].offset;
        mark_end = end;
      } else if (inst[next].offset <= mark_end) {
        mark_end = std::max(mark_end, end);
      } else {
        break;
      }
    }
  };
  next_mark();
  while (mark_start >= 0 && mark_start < best_start) next_mark();
  const int range_end = best_start + kExcerptTokens - 1;
  out.clear();
  if (best_start > 0) out += "...";
  int copied = 0;
  bool open = false;
  for (int pos = 0; pos < static_cast<int>(spans.size()); ++pos) {
    const auto [start, end] = spans[static_cast<std::size_t>(pos)];
    if (pos < best_start || pos > range_end) continue;
    if (best_start && pos == best_start) copied = start;
    if (open && (pos <= mark_start || mark_start < 0) && start > copied) {
      out += "</mark>";
      open = false;
    }
    if (pos == mark_start && !open) {
      out.append(doc + copied, static_cast<std::size_t>(start - copied));
      out += "<mark>";
      copied = start;
      open = true;
    }
    if (pos == mark_end) {
      if (!open) {
        out += "<mark>";
        open = true;
      }
      out.append(doc + copied, static_cast<std::size_t>(end - copied));
      copied = end;
      next_mark();
    }
    if (pos == range_end) {
      if (open) {
        if (mark_start >= 0 && pos >= mark_start) {
          out.append(doc + copied, static_cast<std::size_t>(end - copied));
          copied = end;
        }
        out += "</mark>";
        open = false;
      }
      out.append(doc + copied, static_cast<std::size_t>(end - copied));
      copied = end;
    }
  }
  if (open) out += "</mark>";
  if (range_end >= doc_tokens - 1)
    out.append(doc + copied, static_cast<std::size_t>(doc_size - copied));
  else
    out += "...";
  return SQLITE_OK;
}

// corvalin_walk_snippet(message_fts, walk): the excerpt the word's own
// phrase would have given.
void walk_snippet_function(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx,
                           int argc, sqlite3_value** argv) {
  PrefixWalk* walk = argc >= 1 ? walk_of(argv[0]) : nullptr;
  if (walk == nullptr) return sqlite3_result_error(ctx, "corvalin_walk_snippet: no walk", -1);
  std::vector<Instance> instances;
  std::string out;
  int rc = walked_instances(api, fts, *walk, instances);
  if (rc == SQLITE_OK) rc = excerpt(api, fts, instances, out);
  if (rc != SQLITE_OK) return sqlite3_result_error_code(ctx, rc);
  sqlite3_result_text(ctx, out.data(), static_cast<int>(out.size()), SQLITE_TRANSIENT);
}

// Registers the search's full-text functions on the connection (once: a
// later search finds them).
Result<void> register_search_functions(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &stmt, nullptr) != SQLITE_OK)
    return Err(sqlite3_errmsg(db));
  sqlite3_bind_pointer(stmt, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
  sqlite3_step(stmt);
  sqlite3_finalize(stmt);
  if (api == nullptr) return Err("full-text functions unavailable");
  const std::pair<const char*, fts5_extension_function> functions[] = {
      {"corvalin_rank", &rank_function},
      {"corvalin_walk_hit", &walk_hit_function},
      {"corvalin_walk_rank", &walk_rank_function},
      {"corvalin_walk_snippet", &walk_snippet_function},
  };
  for (auto [name, function] : functions)
    if (api->xCreateFunction(api, name, nullptr, function, nullptr) != SQLITE_OK)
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
// candidates reach, and it scores and marks as the prefix did. When it holds
// several, the rows are walked instead (see PrefixWalk). Only words of ASCII
// letters and digits are expanded, since their form in the index (the
// tokenizer folds case) is known here; others stay prefixes.
Result<void> expand_last_word(sqlite3* db, SearchTerms& terms) {
  if (!terms.last_is_prefix || terms.words.empty()) return Ok();
  std::string prefix = terms.words.back();
  if (prefix.size() <= kIndexedPrefix) return Ok();  // the prefix index holds its list
  for (char& ch : prefix) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || !std::isalnum(c)) return Ok();
    ch = static_cast<char>(std::tolower(c));
  }
  // The index's terms in order, through its instances: the first instance
  // at or past a text names the first term there, read without counting
  // that term's rows (as a table of terms with their counts would, the
  // whole list of a common word).
  if (auto r = execute_batch(db,
                             "CREATE VIRTUAL TABLE IF NOT EXISTS temp.message_fts_instances USING "
                             "fts5vocab(main, message_fts, instance)");
      !r)
    return r.err();
  auto term_from = [db](const std::string& from) -> Result<std::optional<std::string>> {
    auto found = query_texts(db, "SELECT term FROM temp.message_fts_instances WHERE term >= ?1 LIMIT 1",
                             {std::string_view(from)});
    if (!found) return found.err();
    if (found->empty()) return std::optional<std::string>{};
    return std::optional<std::string>{std::move(found->front())};
  };
  auto begins = [&prefix](const std::optional<std::string>& term) {
    return term && term->compare(0, prefix.size(), prefix) == 0;
  };
  auto first = term_from(prefix);
  if (!first) return first.err();
  if (!begins(*first)) return Ok();  // no term: the prefix matches nothing, as it is
  // The next term: past every text that begins with the first term and a
  // character below any the tokenizer keeps in a token.
  auto second = term_from(**first + '\x01');
  if (!second) return second.err();
  if (begins(*second))
    terms.walk_prefix = std::move(prefix);
  else
    terms.last_term = std::move(**first);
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
  constexpr ListTexts kTexts{"prepare search failed", "search query failed", "row read failed"};

  // Ranking scores a row with bm25 and the excerpt reads its text, so both
  // are bounded: the newest candidates (by index row, the order messages
  // were indexed in) are scored, the best of them taken, best first and the
  // newest first among equal scores, and only those get an excerpt. A
  // negative limit asks for every match, so every match is a candidate.
  const std::int64_t candidates = effective < 0 ? -1 : std::max(effective, kSearchCandidates);
  std::string filter;
  std::vector<SqlValue> params = {nullptr, candidates};
  for (const auto& s : terms.symbols) {
    const std::string n = "?" + std::to_string(params.size() + 1);
    filter += " AND (instr(plaintext_body, " + n + ") > 0 OR instr(sender_name, " + n + ") > 0)";
    params.emplace_back(std::string_view(s));
  }
  // The words' weights (see word_weights), written in full (17 digits read
  // back as the same double): numbers of our own making, no text of the
  // user's.
  std::string weights;
  if (indexed) {
    auto counted = word_weights(db, terms);
    if (!counted) return db_fail(kTexts.query, counted.error());
    for (double w : *counted) {
      char literal[40];
      std::snprintf(literal, sizeof literal, ", %.17g", w);
      weights += literal;
    }
  }

  // One pass over the newest candidates, newest first. For each, a function
  // of the statement records its score and answers whether it is among the
  // best seen so far; only then is its excerpt made. A candidate among the
  // best at the end was among the best when it came, so every hit has its
  // excerpt, and only a few that lose their place later are made in vain.
  // The walk (see PrefixWalk) reads a pointer to its state as its last
  // parameter; a pass whose walk gave up answers nothing.
  auto run = [&](PrefixWalk* walk) -> Result<std::optional<std::vector<SearchResult>>> {
    const std::string expression = fts_expression(terms, walk != nullptr);
    params[0] = std::string_view(expression);
    const std::string walk_arg = walk ? "?" + std::to_string(params.size() + 1) : "";
    SearchPass pass(effective);
    auto registered = pass.register_on(db);
    if (!registered) return db_fail(kTexts.prepare, registered.error());
    std::string score = "0", snippet = "plaintext_body", match = "?1 IS NOT NULL";
    if (walk) {
      score = "corvalin_walk_rank(message_fts, " + walk_arg + weights + ")";
      snippet = "corvalin_walk_snippet(message_fts, " + walk_arg + ")";
      match = "message_fts MATCH ?1 AND corvalin_walk_hit(message_fts, " + walk_arg + ")";
    } else if (indexed) {
      score = "corvalin_rank(message_fts" + weights + ")";
      snippet = "snippet(message_fts, 1, '<mark>', '</mark>', '...', 32)";
      match = "message_fts MATCH ?1";
    }
    // The excerpt sits behind the keep answer for its row, so it is made
    // only for rows kept.
    if (indexed) snippet = "CASE WHEN corvalin_search_kept(rowid) THEN " + snippet + " END";
    const std::string statement = "SELECT corvalin_search_keep(rowid, " + score + ", timestamp), message_id, " +
                                  snippet + ", sender_name, timestamp FROM message_fts WHERE " + match +
                                  filter + " ORDER BY rowid DESC LIMIT ?2";
    auto stmt = Statement::prepare(db, statement);
    if (!stmt && indexed && stmt.error().rfind("no such function: corvalin_", 0) == 0) {
      if (auto r = register_search_functions(db); !r) return db_fail(kTexts.prepare, r.error());
      stmt = Statement::prepare(db, statement);
    }
    if (!stmt) return db_fail(kTexts.prepare, stmt.error());
    if (walk) params.emplace_back(nullptr);
    auto bound = bind_all(db, *stmt, params);
    if (walk) params.pop_back();
    if (!bound) return db_fail(kTexts.query, bound.error());
    if (walk && sqlite3_bind_pointer(stmt->get(), static_cast<int>(params.size() + 1), walk,
                                     kWalkPointer, nullptr) != SQLITE_OK)
      return db_fail(kTexts.query, db_message(db));
    std::unordered_map<std::int64_t, SearchResult> hits;
    const std::vector<std::string>* symbols = indexed ? nullptr : &terms.symbols;
    for (;;) {
      auto row = step_row(db, *stmt);
      if (!row && walk && walk->gave_up) return std::optional<std::vector<SearchResult>>{};
      if (!row) return db_fail(kTexts.row, row.error());
      if (!*row) break;
      if (sqlite3_column_int64(stmt->get(), 0) == 0) continue;  // not among the best: no excerpt
      SearchResult r;
      auto id = stmt->column_text(1);
      if (!id) return db_fail(kTexts.row, id.error());
      r.message_id = std::move(*id);
      auto excerpt_text = stmt->column_text(2);
      if (!excerpt_text) return db_fail(kTexts.row, excerpt_text.error());
      r.snippet = symbols ? symbol_excerpt(*excerpt_text, *symbols) : std::move(*excerpt_text);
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
    return std::optional<std::vector<SearchResult>>{std::move(out)};
  };
  if (terms.walk_prefix) {
    PrefixWalk walk;
    walk.prefix = *terms.walk_prefix;
    walk.wanted = candidates;
    if (candidates >= 0) {
      auto walked = run(&walk);
      if (!walked) return walked.err();
      if (*walked) return std::move(**walked);
    }
  }
  auto plain = run(nullptr);
  if (!plain) return plain.err();
  return std::move(**plain);
}

}  // namespace corvalin
