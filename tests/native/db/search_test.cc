// The full-text index: one row per message id, ranked search with marked
// excerpts, the limit rules and FTS5's own query errors.
#include <gtest/gtest.h>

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
