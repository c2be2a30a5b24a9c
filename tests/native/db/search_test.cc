// The full-text index: one row per message id, the map from ids to index
// rows kept in step by every write, ranked search with marked excerpts, the
// limit rules and FTS5's own query errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "db/message_edits.h"
#include "db/messages.h"
#include "db/search.h"
#include "db/sql.h"
#include "db_test_util.h"

namespace corvalin {
namespace {

using testing::TestDb;

std::vector<std::string> hit_ids(const Result<std::vector<SearchResult>>& hits) {
  EXPECT_TRUE(hits.ok()) << (hits.ok() ? "" : hits.error());
  std::vector<std::string> out;
  for (const auto& h : *hits) out.push_back(h.message_id);
  return out;
}

TEST(Index, ReindexingReplacesTheOneRow) {
  TestDb t;
  ASSERT_TRUE(db_index_message(t.db(), {"m1", "first words", "Ann", 1}).ok());
  ASSERT_TRUE(db_index_message(t.db(), {"m1", "second text", "Bob", 2}).ok());
  EXPECT_EQ(t.query("SELECT message_id, plaintext_body, sender_name, timestamp FROM message_fts"),
            std::vector<std::string>{"m1|second text|Bob|2"});
  EXPECT_TRUE(hit_ids(db_search_messages(t.db(), "first", std::nullopt)).empty());
  EXPECT_EQ(hit_ids(db_search_messages(t.db(), "second", std::nullopt)), std::vector<std::string>{"m1"});
}

// The delete and the insert are one transaction: a refused insert keeps the
// message's earlier row.
TEST(Index, FailedReindexKeepsTheEarlierRow) {
  TestDb t;
  ASSERT_TRUE(db_index_message(t.db(), {"m1", "kept words", "Ann", 1}).ok());
  // FTS5 tables take no triggers: the index is swapped for a plain table
  // with the same columns and a trigger that refuses inserts.
  t.sql("ALTER TABLE message_fts RENAME TO message_fts_real");
  t.sql("CREATE TABLE message_fts (message_id, plaintext_body, sender_name, timestamp)");
  t.sql("INSERT INTO message_fts SELECT message_id, plaintext_body, sender_name, timestamp FROM "
        "message_fts_real");
  t.sql("CREATE TRIGGER t BEFORE INSERT ON message_fts BEGIN SELECT RAISE(ABORT, 'index full'); END");
  auto r = db_index_message(t.db(), {"m1", "new words", "Ann", 2});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "fts index failed: index full");
  EXPECT_EQ(t.query("SELECT plaintext_body FROM message_fts"), std::vector<std::string>{"kept words"});
  t.sql("DROP TRIGGER t; CREATE TRIGGER t BEFORE DELETE ON message_fts BEGIN SELECT RAISE(ABORT, "
        "'frozen'); END");
  EXPECT_EQ(db_index_message(t.db(), {"m1", "x", "y", 3}).error(), "fts delete failed: frozen");
}

// Index, re-index and each deletion change the index and the map together;
// a failure between the two steps rolls both back, and repeating the command
// once the obstacle is gone completes it.
TEST(Index, EveryWriteKeepsTheMapInStepWithTheIndex) {
  constexpr const char* kMapInsertRefused =
      "CREATE TRIGGER t BEFORE INSERT ON message_index_rows BEGIN SELECT RAISE(ABORT, 'map "
      "full'); END";
  // Fires after the command has already deleted the index rows.
  constexpr const char* kMapDeleteRefused =
      "CREATE TRIGGER t BEFORE DELETE ON message_index_rows BEGIN SELECT RAISE(ABORT, 'map "
      "frozen'); END";
  struct Case {
    const char* name;
    const char* arrange;  // nullptr: nothing in the way
    Result<void> (*run)(DbState&);
    const char* error;  // nullptr: succeeds
    // id:text of every index row once the command succeeded
    std::vector<std::string> after;
  };
  const std::vector<std::string> kStart = {"01:words of 01", "02:words of 02", "03:words of 03",
                                           "x9:words of x9"};
  const std::vector<std::string> kIndexed = {"01:words of 01", "02:words of 02", "03:words of 03",
                                             "04:new words", "x9:words of x9"};
  const std::vector<std::string> kReindexed = {"01:words of 01", "02:other words",
                                               "03:words of 03", "x9:words of x9"};
  auto index_new = [](DbState& db) { return db_index_message(db, {"04", "new words", "Dee", 9}); };
  auto reindex = [](DbState& db) { return db_index_message(db, {"02", "other words", "Bob", 9}); };
  auto delete_one = [](DbState& db) { return db_delete_single_message(db, "02"); };
  auto delete_unstored = [](DbState& db) { return db_delete_single_message(db, "x9"); };
  auto delete_conversation = [](DbState& db) { return db_delete_messages_for_peer(db, "b", "a"); };
  auto clear = [](DbState& db) { return db_clear_messages(db); };
  const Case cases[] = {
      {"index", nullptr, index_new, nullptr, kIndexed},
      {"re-index", nullptr, reindex, nullptr, kReindexed},
      {"delete one", nullptr, delete_one, nullptr, {"01:words of 01", "03:words of 03", "x9:words of x9"}},
      {"delete an indexed id never stored", nullptr, delete_unstored, nullptr,
       {"01:words of 01", "02:words of 02", "03:words of 03"}},
      {"delete a conversation", nullptr, delete_conversation, nullptr,
       {"03:words of 03", "x9:words of x9"}},
      {"clear", nullptr, clear, nullptr, {}},
      // A map entry left under the row id the next index row takes (as an
      // older build writing to this file would leave it) gives way.
      {"stale entry under the new row id",
       "INSERT INTO message_index_rows (fts_rowid, message_id) SELECT max(rowid) + 1, 'ghost' "
       "FROM message_fts",
       index_new, nullptr, kIndexed},
      {"index, map insert refused", kMapInsertRefused, index_new, "fts index failed: map full",
       kIndexed},
      {"re-index, map insert refused", kMapInsertRefused, reindex, "fts index failed: map full",
       kReindexed},
      {"re-index, map delete refused", kMapDeleteRefused, reindex, "fts delete failed: map frozen",
       kReindexed},
      {"delete one, map delete refused", kMapDeleteRefused, delete_one,
       "fts delete failed: map frozen", {"01:words of 01", "03:words of 03", "x9:words of x9"}},
      {"delete a conversation, map delete refused", kMapDeleteRefused, delete_conversation,
       "fts delete failed: map frozen", {"03:words of 03", "x9:words of x9"}},
      {"clear, map delete refused", kMapDeleteRefused, clear, "fts delete failed: map frozen", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDb t;
    for (const char* stored : {"01ab", "02ba", "03ac"}) {
      ChatMessagePayload m;
      m.id = std::string(stored, 2);
      m.sender_peer_id = std::string(1, stored[2]);
      m.recipient_peer_id = std::string(1, stored[3]);
      ASSERT_TRUE(db_add_message(t.db(), m).ok());
    }
    for (const char* id : {"01", "02", "03", "x9"})
      ASSERT_TRUE(db_index_message(t.db(), {id, std::string("words of ") + id, "s", 1}).ok());
    auto index_rows = [&] {
      return t.query("SELECT message_id || ':' || plaintext_body FROM message_fts ORDER BY message_id");
    };
    auto expect_in_step = [&] {
      EXPECT_EQ(t.query("SELECT fts_rowid, message_id FROM message_index_rows ORDER BY fts_rowid"),
                t.query("SELECT rowid, message_id FROM message_fts ORDER BY rowid"));
    };
    if (c.arrange != nullptr) t.sql(c.arrange);
    auto r = c.run(t.db());
    if (c.error != nullptr) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
      EXPECT_EQ(index_rows(), kStart);
      expect_in_step();
      t.sql("DROP TRIGGER t");
      r = c.run(t.db());
    }
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(index_rows(), c.after);
    expect_in_step();
    // Search sees exactly the rows the map names.
    std::vector<std::string> found = hit_ids(db_search_messages(t.db(), "words", -1));
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, t.query("SELECT message_id FROM message_index_rows ORDER BY message_id"));
  }
}

TEST(Search, SnippetsMarkTheMatchAndShowWhereTheyAreCut) {
  TestDb t;
  std::string long_body;
  for (int i = 0; i < 60; ++i) long_body += "word" + std::to_string(i) + " ";
  long_body += "needle";
  for (int i = 0; i < 60; ++i) long_body += " tail" + std::to_string(i);
  ASSERT_TRUE(db_index_message(t.db(), {"short", "a <b>needle</b> & more", "Ann", 7}).ok());
  ASSERT_TRUE(db_index_message(t.db(), {"long", long_body, "Ann", 8}).ok());
  ASSERT_TRUE(db_index_message(t.db(), {"by-name", "nothing to see", "Needle Person", 9}).ok());
  auto hits = db_search_messages(t.db(), "needle", std::nullopt);
  ASSERT_TRUE(hits.ok()) << hits.error();
  ASSERT_EQ(hits->size(), 3u);
  for (const SearchResult& h : *hits) {
    if (h.message_id == "short") {
      // The indexed text comes back unescaped around the marks.
      EXPECT_EQ(to_json(h).dump(),
                R"({"messageId":"short","snippet":"a <b><mark>needle</mark></b> & more","senderName":"Ann","timestamp":7})");
    } else if (h.message_id == "long") {
      EXPECT_EQ(h.snippet.rfind("...", 0), 0u) << h.snippet;
      EXPECT_EQ(h.snippet.substr(h.snippet.size() - 3), "...") << h.snippet;
      EXPECT_NE(h.snippet.find("<mark>needle</mark>"), std::string::npos);
    } else {
      EXPECT_EQ(h.message_id, "by-name");
      EXPECT_EQ(h.snippet, "nothing to see");  // the body's beginning, no marks
      EXPECT_EQ(h.sender_name, "Needle Person");
    }
  }
}

TEST(Search, RanksTheBetterMatchFirst) {
  TestDb t;
  ASSERT_TRUE(db_index_message(t.db(), {"weak", "apple and a lot of other words here that dilute it",
                                        "x", 1}).ok());
  ASSERT_TRUE(db_index_message(t.db(), {"strong", "apple apple apple", "x", 2}).ok());
  EXPECT_EQ(hit_ids(db_search_messages(t.db(), "apple", std::nullopt)),
            (std::vector<std::string>{"strong", "weak"}));
}

TEST(Search, LimitRules) {
  TestDb t;
  for (int i = 0; i < 60; ++i)
    ASSERT_TRUE(db_index_message(t.db(), {"m" + std::to_string(i), "common", "s", i}).ok());
  struct Case {
    std::optional<std::int64_t> limit;
    std::size_t hits;
  };
  for (Case c : {Case{std::nullopt, 50}, Case{0, 0}, Case{-1, 60}, Case{7, 7}, Case{INT64_MAX, 60}}) {
    auto r = db_search_messages(t.db(), "common", c.limit);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->size(), c.hits) << (c.limit ? std::to_string(*c.limit) : "none");
  }
}

// What the user types is text, never query syntax: punctuation inside a
// word, quotes, stars, colons, brackets and operator words all find the
// message that holds them, and no text makes the search fail.
TEST(Search, TypedTextFindsTheMessageThatHoldsIt) {
  TestDb t;
  const std::pair<const char*, const char*> messages[] = {
      {"mail", "send me an e-mail later"},
      {"dont", "I don't know yet"},
      {"cpp", "we write C++ daily"},
      {"quote", "she said \"hi\" twice"},
      {"star", "3*4 makes twelve"},
      {"colon", "meet at 10:30 sharp"},
      {"paren", "(see the note above)"},
      {"near", "NEAR the station"},
      {"and", "rock AND roll"},
      {"cyrillic", "Привет, мир"},
      {"cjk", "東京タワーへ行く"},
      {"greek", "ελληνικό κείμενο"},
      {"arabic", "مرحبا بالعالم"},
      {"emoji", "party 🎉 tonight"},
      {"plus", "a+b=c"},
  };
  std::int64_t ts = 1;
  for (auto [id, body] : messages) ASSERT_TRUE(db_index_message(t.db(), {id, body, "Ann", ts++}).ok());
  struct Case {
    const char* query;
    std::vector<std::string> ids;  // sorted
  };
  const Case cases[] = {
      {"e-mail", {"mail"}},
      {"e-ma", {"mail"}},  // the last word is a prefix
      {"don't", {"dont"}},
      {"C++", {"cpp", "plus"}},  // the token c, whole: a+b=c holds it too
      {"e-", {"mail"}},
      {"c++ daily", {"cpp"}},
      {"\"hi\"", {"quote"}},
      {"\"hi", {"quote"}},
      {"\"", {"quote"}},
      {"3*4", {"star"}},
      {"*", {"star"}},
      {"10:30", {"colon"}},
      {":", {"colon"}},
      {"(see", {"paren"}},
      {"(", {"paren"}},
      {"above)", {"paren"}},
      {"NEAR", {"near"}},
      {"NEAR(", {"near"}},
      {"AND", {"and"}},
      {"rock AND", {"and"}},
      {"roc", {"and"}},
      {"roc.", {}},  // ends in punctuation: the word is whole
      {"-", {"mail"}},
      {"'", {"dont"}},
      {"+", {"cpp", "plus"}},
      {"a+b", {"plus"}},
      {"привет", {"cyrillic"}},
      {"МИР", {"cyrillic"}},
      {"東京", {"cjk"}},
      {"κείμενο", {"greek"}},
      {"مرحبا", {"arabic"}},
      {"🎉", {"emoji"}},
      {"party 🎉", {"emoji"}},
      {"party 🎊", {}},
      // Once operators and column filters; now plain words that are nowhere.
      {"sender_name:ann", {}},
      {"rock NOT roll", {}},
      {"^rock", {"and"}},
      {"  ", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    auto ids = hit_ids(db_search_messages(t.db(), c.query, std::nullopt));
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, c.ids) << c.query;
  }
  // Texts that FTS5 itself would refuse answer without an error.
  for (const char* text : {"\"unbalanced", "hello AND", "m1)", "NEAR(a b", "a OR", "*start",
                           "col:", "\"\"\"", "\xff\xfe", "{x}", "a:b:c", "-x", "+"}) {
    auto r = db_search_messages(t.db(), text, std::nullopt);
    EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error());
  }
  t.sql("DROP TABLE message_fts");
  EXPECT_EQ(db_search_messages(t.db(), "x", std::nullopt).error(),
            "prepare search failed: no such table: message_fts");
}

TEST(Search, SymbolHitsAreMarkedInTheirExcerpt) {
  TestDb t;
  std::string long_body(200, 'a');
  long_body += " 🎉 ";
  long_body += std::string(200, 'b');
  ASSERT_TRUE(db_index_message(t.db(), {"short", "party 🎉 tonight 🎉", "Ann", 1}).ok());
  ASSERT_TRUE(db_index_message(t.db(), {"long", long_body, "Ann", 2}).ok());
  ASSERT_TRUE(db_index_message(t.db(), {"name", "nothing here", "Ann 🎉", 3}).ok());
  auto hits = db_search_messages(t.db(), "🎉", std::nullopt);
  ASSERT_TRUE(hits.ok()) << hits.error();
  ASSERT_EQ(hits->size(), 3u);
  for (const SearchResult& h : *hits) {
    if (h.message_id == "short") {
      EXPECT_EQ(h.snippet, "party <mark>🎉</mark> tonight <mark>🎉</mark>");
    } else if (h.message_id == "long") {
      EXPECT_EQ(h.snippet.rfind("...", 0), 0u) << h.snippet;
      EXPECT_EQ(h.snippet.substr(h.snippet.size() - 3), "...") << h.snippet;
      EXPECT_NE(h.snippet.find("<mark>🎉</mark>"), std::string::npos) << h.snippet;
      EXPECT_LT(h.snippet.size(), 200u);
    } else {
      EXPECT_EQ(h.message_id, "name");
      EXPECT_EQ(h.snippet, "nothing here");
    }
  }
}

// The search ranks a bounded set of the newest matches; on an index smaller
// than that bound it answers what ranking every match by FTS5's rank did:
// the same hits in the same order, and the same excerpts.
TEST(Search, RankingKeepsTheHitsAndOrderOfRankingEveryMatch) {
  TestDb t;
  const char* bodies[] = {
      "coffee", "coffee coffee", "coffee and cake", "cake", "coffee meeting tomorrow",
      "the meeting was long and the coffee was cold", "tomorrow", "meeting meeting meeting",
      "coffee tomorrow coffee tomorrow", "a very long message about many things and also coffee",
      "cake cake coffee", "meeting", "tomorrow we drink coffee at the meeting", "no match here",
      "coffeehouse tonight", "coffees are fine here", "cafe"};
  std::int64_t ts = 100;
  int n = 0;
  // Rows of different lengths (a filler word 20 n times), so that no two hits
  // of one query share a score and the order ranking gives is one order.
  const char* senders[] = {"Coffee Lover", "The Coffee Lover Club", "Sam", "Coffee Lover Jr"};
  for (const char* body : bodies) {
    std::string text = body;
    for (int i = 0; i < 20 * n; ++i) text += " filler";
    ASSERT_TRUE(db_index_message(t.db(), {"m" + std::to_string(n), text, senders[n % 4], ts += 7}).ok());
    ++n;
  }
  // A word that begins one term of the index ("tomorro", "Meet", "coffeeh"),
  // several ("coffee": coffeehouse, coffees) or one the prefix index holds.
  for (const char* word : {"coffee", "meeting", "tomorrow", "cake", "coffee meeting", "lover",
                           "tomorro", "Meet", "coffeeh", "cof", "coffee tomorro", "LOVE"}) {
    std::string expression = std::string("\"") + word + "\"*";
    if (std::string(word) == "coffee meeting") expression = "\"coffee\" \"meeting\"*";
    if (std::string(word) == "coffee tomorro") expression = "\"coffee\" \"tomorro\"*";
    const std::string match = "FROM message_fts WHERE message_fts MATCH '" + expression + "'";
    const auto old = t.query(
        "SELECT message_id, snippet(message_fts, 1, '<mark>', '</mark>', '...', 32) " + match +
        " ORDER BY rank");
    ASSERT_EQ(t.query("SELECT DISTINCT rank " + match).size(), old.size()) << word << ": a tie";
    auto hits = db_search_messages(t.db(), word, std::nullopt);
    ASSERT_TRUE(hits.ok()) << hits.error();
    std::vector<std::string> now;
    for (const auto& h : *hits) now.push_back(h.message_id + "|" + h.snippet);
    EXPECT_EQ(now, old) << word;
    EXPECT_FALSE(now.empty()) << word;
    // A shorter limit: the first hits of the same order, excerpts and all.
    for (std::int64_t limit : {1, 3}) {
      auto top = db_search_messages(t.db(), word, limit);
      ASSERT_TRUE(top.ok()) << top.error();
      std::vector<std::string> first;
      for (const auto& h : *top) first.push_back(h.message_id + "|" + h.snippet);
      const std::size_t expected = std::min(old.size(), static_cast<std::size_t>(limit));
      EXPECT_EQ(first, std::vector<std::string>(old.begin(), old.begin() + static_cast<std::ptrdiff_t>(expected)))
          << word << " " << limit;
    }
  }
}

// The last word matches every term that begins with it as the index holds
// them at the time of the search: a term indexed or removed since the last
// search is found or dropped at once.
TEST(Search, ThePrefixFollowsTheTermsOfTheIndex) {
  TestDb t;
  ASSERT_TRUE(db_index_message(t.db(), {"a", "see you tomorrow", "x", 1}).ok());
  EXPECT_EQ(hit_ids(db_search_messages(t.db(), "tomor", std::nullopt)), std::vector<std::string>{"a"});
  ASSERT_TRUE(db_index_message(t.db(), {"b", "Tomorrowland tickets", "x", 2}).ok());
  EXPECT_EQ(hit_ids(db_search_messages(t.db(), "tomor", std::nullopt)),
            (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(hit_ids(db_search_messages(t.db(), "TOMORROWL", std::nullopt)), std::vector<std::string>{"b"});
  ASSERT_TRUE(db_index_message(t.db(), {"a", "see you later", "x", 1}).ok());
  EXPECT_EQ(hit_ids(db_search_messages(t.db(), "tomor", std::nullopt)), std::vector<std::string>{"b"});
  EXPECT_EQ(hit_ids(db_search_messages(t.db(), "see tomor", std::nullopt)), std::vector<std::string>{});
  // A word the index does not hold, one past every term, and a finished word.
  EXPECT_TRUE(hit_ids(db_search_messages(t.db(), "tomorz", std::nullopt)).empty());
  EXPECT_TRUE(hit_ids(db_search_messages(t.db(), "tomorrowlandz", std::nullopt)).empty());
  EXPECT_EQ(hit_ids(db_search_messages(t.db(), "tomorrowland.", std::nullopt)), std::vector<std::string>{"b"});
}

TEST(Search, EqualScoresComeNewestFirst) {
  TestDb t;
  // Same text, so the same score; times out of index order on purpose.
  const std::pair<const char*, std::int64_t> rows[] = {
      {"b", 20}, {"d", 40}, {"a", 10}, {"c", 30}};
  for (auto [id, ts] : rows) ASSERT_TRUE(db_index_message(t.db(), {id, "same words", "x", ts}).ok());
  ASSERT_TRUE(db_index_message(t.db(), {"best", "words words words", "x", 1}).ok());
  EXPECT_EQ(hit_ids(db_search_messages(t.db(), "words", std::nullopt)),
            (std::vector<std::string>{"best", "d", "c", "b", "a"}));
  EXPECT_EQ(hit_ids(db_search_messages(t.db(), "words", 3)),
            (std::vector<std::string>{"best", "d", "c"}));
}

// Past the bound only the newest matches are ranked, so an old strong match
// gives way to the best of the newer ones; asking for every match (a negative
// limit) still ranks them all.
TEST(Search, OnlyTheNewestCandidatesAreRanked) {
  TestDb t;
  ASSERT_TRUE(db_index_message(t.db(), {"old-best", "common common common", "x", 0}).ok());
  {
    // Filled straight into the index: the map is not what this test is about.
    auto tx = Transaction::begin(t.raw);
    for (int i = 1; i <= kSearchCandidates; ++i)
      t.sql("INSERT INTO message_fts (message_id, plaintext_body, sender_name, timestamp) VALUES ('m" +
            std::to_string(i) + "', 'common and ordinary words " + std::string(i % 2 ? "" : "common") +
            "', 'x', " + std::to_string(i) + ")");
    ASSERT_TRUE(tx->commit().ok());
  }
  auto top = hit_ids(db_search_messages(t.db(), "common", 3));
  ASSERT_EQ(top.size(), 3u);
  // The two-times rows score best among the candidates, newest first.
  const std::int64_t newest_even = kSearchCandidates - kSearchCandidates % 2;
  EXPECT_EQ(top, (std::vector<std::string>{"m" + std::to_string(newest_even),
                                           "m" + std::to_string(newest_even - 2),
                                           "m" + std::to_string(newest_even - 4)}));
  auto all = hit_ids(db_search_messages(t.db(), "common", -1));
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kSearchCandidates) + 1);
  EXPECT_EQ(all.front(), "old-best");
}

// What the command is held to: FTS5's own rank (a smaller index than the
// weights' window, so the same bm25) and excerpt over the newest
// kSearchCandidates matches of the expression, newest first among equals.
std::vector<std::string> ranked_by_fts5(TestDb& t, const std::string& expression, std::int64_t limit) {
  const std::string match = "FROM message_fts WHERE message_fts MATCH '" + expression + "'";
  return t.query("SELECT message_id || '|' || snippet(message_fts, 1, '<mark>', '</mark>', '...', 32) " +
                 match + " AND rowid >= coalesce((SELECT rowid " + match +
                 " ORDER BY rowid DESC LIMIT 1 OFFSET " + std::to_string(kSearchCandidates - 1) +
                 "), 0) ORDER BY rank, timestamp DESC, rowid DESC LIMIT " + std::to_string(limit));
}

std::vector<std::string> found(TestDb& t, const std::string& text, std::optional<std::int64_t> limit) {
  auto hits = db_search_messages(t.db(), text, limit);
  EXPECT_TRUE(hits.ok()) << text << ": " << (hits.ok() ? "" : hits.error());
  std::vector<std::string> out;
  if (hits.ok())
    for (const auto& h : *hits) out.push_back(h.message_id + "|" + h.snippet);
  return out;
}

std::string words(const char* word, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += std::string(i ? " " : "") + word;
  return out;
}

// A last word that begins several terms of the index (planet, planets,
// plank, planning, Plänet as the index folds it) is matched by reading the
// rows of its first three letters and finding the word in each; the hits,
// their order and their excerpts are those of the word as a prefix. The
// fixture holds what an expansion into separate terms would get wrong: two
// of the terms in one long body, where the window with more instances of
// the one prefix must win over the window with more different terms.
TEST(Search, AWordThatBeginsSeveralTermsFindsWhatItsPrefixFinds) {
  TestDb t;
  const std::string filler = words("filler", 40);
  const std::pair<const char*, std::string> rows[] = {
      {"short", "planet"},
      {"two-terms", filler + " plank planet " + filler + " planet planet planet " + filler},
      {"sentences", filler + ". Planning starts now: the planets wait " + filler},
      {"folded", "the Plänet of the apes"},
      {"by-name", "nothing about it"},
      {"plate", "a plate and a play in place"},  // its first letters, not the word
      {"mail", "send the e-mail about the planning"},
      {"meeting", "meeting on the planet meeting"},
      {"plank", "plank plank walk"},
  };
  int n = 0;
  for (const auto& [id, body] : rows) {
    // Rows of different lengths, so that no two hits tie and the order is one.
    std::string text = body + " " + words("pad", 3 * n);
    const char* sender = std::string(id) == "by-name" ? "Planet Express" : "Ann";
    ASSERT_TRUE(db_index_message(t.db(), {id, text, sender, 100 + n}).ok());
    ++n;
  }
  struct Case {
    const char* text;
    const char* expression;  // the word as a prefix
  };
  const Case cases[] = {
      {"plan", "\"plan\"*"},          {"PLAN", "\"plan\"*"},
      {"plane", "\"plane\"*"},         {"planet", "\"planet\"*"},
      {"meeting plan", "\"meeting\" \"plan\"*"},
      {"e-mail plann", "\"e-mail\" \"plann\"*"},
      {"plank", "\"plank\"*"},  // a single term: matched as that term
  };
  for (const Case& c : cases) {
    const auto expected = ranked_by_fts5(t, c.expression, 50);
    const std::string match = std::string("FROM message_fts WHERE message_fts MATCH '") + c.expression + "'";
    ASSERT_EQ(t.query("SELECT DISTINCT rank " + match).size(), expected.size()) << c.text << ": a tie";
    EXPECT_FALSE(expected.empty()) << c.text;
    EXPECT_EQ(found(t, c.text, std::nullopt), expected) << c.text;
    for (std::int64_t limit : {1, 3})
      EXPECT_EQ(found(t, c.text, limit), ranked_by_fts5(t, c.expression, limit)) << c.text << " " << limit;
  }
  // The long body's excerpt is the window of the one prefix's most instances.
  for (const std::string& hit : found(t, "plan", std::nullopt))
    if (hit.rfind("two-terms|", 0) == 0)
      EXPECT_NE(hit.find("<mark>planet</mark> <mark>planet</mark> <mark>planet</mark>"), std::string::npos)
          << hit;
}

// The walk reads the rows of the word's first letters newest first and
// stops at the newest candidates; where the word's own lists cost less (a
// word those rows seldom hold, rows that thin out further back, a small
// index) it gives way to them. Either way the search ranks the same newest
// candidates the prefix has, newest first among equal scores.
TEST(Search, AWalkedWordRanksTheNewestCandidatesOfItsPrefix) {
  // Most rows of the first letters hold the word, an old strong match lies
  // past the candidates, and equal scores abound.
  auto dense = [](int i) -> std::string {
    if (i == 0) return "planet planet planet planets";
    if (i % 5 == 0) return "a plate of food";
    return i % 2 ? "the planet turns" : "planets turn";
  };
  struct Case {
    const char* name;
    int rows;
    std::string (*body)(int i);  // of row i, oldest first
    bool walked;  // the walk reaches the candidates, without the word's lists
  };
  const Case cases[] = {
      {"dense", 9000, dense, true},
      {"dense but small", 2 * static_cast<int>(kSearchCandidates), dense, false},
      // A few rows hold the word, under many newer rows of its first
      // letters alone.
      {"sparse", 6000,
       [](int i) -> std::string {
         if (i < 6) return i % 2 ? "planet here" : "planets there, planets";
         return "plate number " + std::to_string(i);
       },
       false},
      // Rows holding the word thin out further back, after the walk began.
      {"thinning", 9000,
       [](int i) -> std::string {
         if (i >= 9000 - 150) return i % 2 ? "planet now" : "planets now";
         return i % 40 == 0 ? "planet then" : "plate then";
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDb t;
    {
      // Straight into the index: the map is not what this test is about.
      auto tx = Transaction::begin(t.raw);
      auto insert = Statement::prepare(t.raw,
                                       "INSERT INTO message_fts (message_id, plaintext_body, sender_name, "
                                       "timestamp) VALUES (?1, ?2, 'x', ?3)");
      ASSERT_TRUE(tx.ok() && insert.ok());
      for (int i = 0; i < c.rows; ++i) {
        insert->reset();
        const std::string id = "m" + std::to_string(i), body = c.body(i);
        ASSERT_TRUE(bind_all(t.raw, *insert, {std::string_view(id), std::string_view(body), std::int64_t{i}}).ok());
        ASSERT_EQ(insert->step(), SQLITE_DONE);
      }
      *insert = Statement();
      ASSERT_TRUE(tx->commit().ok());
    }
    // Which statements the search ran, as the connection traced them.
    const auto reference = ranked_by_fts5(t, "\"plan\"*", 50);
    std::vector<std::string> ran;
    sqlite3_trace_v2(
        t.raw, SQLITE_TRACE_STMT,
        [](unsigned, void* out, void* stmt, void*) {
          static_cast<std::vector<std::string>*>(out)->push_back(sqlite3_sql(static_cast<sqlite3_stmt*>(stmt)));
          return 0;
        },
        &ran);
    const auto hits = found(t, "plan", std::nullopt);
    sqlite3_trace_v2(t.raw, 0, nullptr, nullptr);
    EXPECT_EQ(hits, reference);
    const auto ran_with = [&](const char* part) {
      return std::count_if(ran.begin(), ran.end(),
                           [&](const std::string& sql) { return sql.find(part) != std::string::npos; });
    };
    EXPECT_EQ(ran_with("corvalin_walk_hit"), 1);
    EXPECT_EQ(ran_with(" snippet(message_fts"), c.walked ? 0 : 1);  // the merged lists
    for (std::int64_t limit : {50, 7}) {
      const auto expected = ranked_by_fts5(t, "\"plan\"*", limit);
      EXPECT_EQ(found(t, "plan", limit), expected) << limit;
      EXPECT_EQ(found(t, "the plan", limit), ranked_by_fts5(t, "\"the\" \"plan\"*", limit)) << limit;
    }
    // Every match when every match is asked for.
    EXPECT_EQ(found(t, "plan", -1).size(), t.query("SELECT rowid FROM message_fts WHERE message_fts MATCH "
                                                   "'\"plan\"*'").size());
  }
}

// The walked word's excerpts against FTS5's own for its prefix, over bodies
// drawn at random: long and short, with sentences after full stops and
// colons, several terms of the word in one body, a phrase of two tokens
// among the words, the word in the sender's name alone. Each index is
// smaller than the walk's sample of rows, so every search walks its list to
// the end.
TEST(Search, WalkedExcerptsAreTheExcerptsOfThePrefix) {
  const char* vocabulary[] = {"plan", "planet", "planets", "plank", "planning", "Plänet", "plate",
                              "play", "the", "e-mail", "meeting", "x", "y", "z", "w"};
  const char* separators[] = {" ", " ", " ", ". ", ": ", ", ", "  ", "\n"};
  const char* senders[] = {"Ann", "Planet Bob", "Cy"};
  const char* texts[] = {"plan", "plane", "PLANE", "meeting plan", "e-mail plan", "the plane", "plann"};
  for (unsigned seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    TestDb t;
    {
      auto tx = Transaction::begin(t.raw);
      auto insert = Statement::prepare(t.raw,
                                       "INSERT INTO message_fts (message_id, plaintext_body, sender_name, "
                                       "timestamp) VALUES (?1, ?2, ?3, ?4)");
      ASSERT_TRUE(tx.ok() && insert.ok());
      for (int i = 0; i < 50; ++i) {
        const int length = 1 + static_cast<int>(rng() % 90);
        std::string body;
        for (int k = 0; k < length; ++k) {
          if (k) body += separators[rng() % std::size(separators)];
          body += vocabulary[rng() % std::size(vocabulary)];
        }
        const std::string id = "m" + std::to_string(i);
        insert->reset();
        ASSERT_TRUE(bind_all(t.raw, *insert,
                             {std::string_view(id), std::string_view(body),
                              std::string_view(senders[rng() % 3]), std::int64_t{i}})
                        .ok());
        ASSERT_EQ(insert->step(), SQLITE_DONE);
      }
      *insert = Statement();
      ASSERT_TRUE(tx->commit().ok());
    }
    for (const char* text : texts) {
      std::string expression;
      for (const char* c = text; *c; ++c)
        expression += static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
      const auto space = expression.find(' ');
      expression = space == std::string::npos
                       ? "\"" + expression + "\"*"
                       : "\"" + expression.substr(0, space) + "\" \"" + expression.substr(space + 1) + "\"*";
      auto expected = ranked_by_fts5(t, expression, kSearchCandidates);
      auto hits = found(t, text, kSearchCandidates);
      std::sort(expected.begin(), expected.end());
      std::sort(hits.begin(), hits.end());
      EXPECT_EQ(hits, expected) << text;
    }
  }
}

}  // namespace
}  // namespace corvalin
