// The full-text index: one row per message id, the map from ids to index
// rows kept in step by every write, ranked search with marked excerpts, the
// limit rules and FTS5's own query errors.
#include <gtest/gtest.h>

#include <algorithm>

#include "db/message_edits.h"
#include "db/messages.h"
#include "db/search.h"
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

TEST(Search, QueryIsAnFts5ExpressionAndItsErrorsAreRowReadFailures) {
  TestDb t;
  EXPECT_TRUE(hit_ids(db_search_messages(t.db(), "anything", std::nullopt)).empty());
  ASSERT_TRUE(db_index_message(t.db(), {"m1", "hello brave world", "Ann", 1}).ok());
  ASSERT_TRUE(db_index_message(t.db(), {"m2", "hello there", "Bob", 2}).ok());
  struct Case {
    const char* query;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {"hello AND world", {"m1"}},
      {"\"brave world\"", {"m1"}},
      {"hel*", {"m1", "m2"}},
      {"sender_name:bob", {"m2"}},
      {"hello NOT there", {"m1"}},
  };
  for (const Case& c : cases) {
    auto ids = hit_ids(db_search_messages(t.db(), c.query, std::nullopt));
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, c.ids) << c.query;
  }
  struct Bad {
    const char* query;
    const char* error;
  };
  for (Bad b : {Bad{"\"unbalanced", "row read failed: unterminated string"},
                Bad{"hello AND", "row read failed: fts5: syntax error near \"\""},
                Bad{"m1)", "row read failed: fts5: syntax error near \")\""}}) {
    auto r = db_search_messages(t.db(), b.query, std::nullopt);
    ASSERT_FALSE(r.ok()) << b.query;
    EXPECT_EQ(r.error(), b.error);
  }
  t.sql("DROP TABLE message_fts");
  EXPECT_EQ(db_search_messages(t.db(), "x", std::nullopt).error(),
            "prepare search failed: no such table: message_fts");
}

}  // namespace
}  // namespace corvalin
