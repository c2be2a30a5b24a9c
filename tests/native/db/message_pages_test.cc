// Pages of stored messages: the newest rows of every conversation with the
// user's queued ones, and the page before an id within one conversation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>

#include "db/message_pages.h"
#include "db/sql.h"
#include "db_test_util.h"

namespace corvalin {
namespace {

using testing::TestDb;

ChatMessagePayload msg(const std::string& id, const std::string& from, const std::string& to) {
  ChatMessagePayload m;
  m.id = id;
  m.sender_peer_id = from;
  m.sender_name = from + "-name";
  m.recipient_peer_id = to;
  m.body = "body " + id;
  m.timestamp = 1000;
  return m;
}

std::vector<std::string> ids(const Result<std::vector<MessageRecord>>& records) {
  EXPECT_TRUE(records.ok()) << records.error();
  std::vector<std::string> out;
  if (records.ok())
    for (const auto& r : *records) out.push_back(r.id);
  return out;
}

class Pages : public ::testing::Test {
 protected:
  void SetUp() override {
    // me and a, both directions; me and b; a group g with three senders;
    // inserted out of id order on purpose.
    for (auto m : {msg("09", "a", "me"), msg("01", "me", "a"), msg("03", "a", "me"),
                   msg("05", "me", "a"), msg("07", "me", "a"), msg("02", "b", "me"),
                   msg("04", "me", "b"), msg("10", "a", "g"), msg("11", "me", "g"),
                   msg("12", "a", "g"), msg("13", "b", "g"), msg("14", "a", "g")}) {
      ASSERT_TRUE(db_add_message(t.db(), m).ok());
    }
    // Every own message but 01 and 05 has left; received ones stay at 0.
    t.sql("UPDATE messages SET delivered = 2 WHERE sender_peer_id = 'me' AND id NOT IN ('01', '05')");
  }
  TestDb t;
};

TEST_F(Pages, RecentTakesTheNewestOfEachPairAndEveryQueuedOwnMessage) {
  struct Case {
    std::int64_t per_conversation;
    const char* own;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      // pairs: me/a 01 03 05 07 09, me/b 02 04, a/g 10 12 14, me/g 11, b/g 13
      {2, "me", {"01", "02", "04", "05", "07", "09", "11", "12", "13", "14"}},
      {1, "me", {"01", "04", "05", "09", "11", "13", "14"}},
      {1, "nobody", {"04", "09", "11", "13", "14"}},
      {0, "me", {"01", "05"}},
      {-3, "me", {"01", "05"}},
      {100, "me", {"01", "02", "03", "04", "05", "07", "09", "10", "11", "12", "13", "14"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ids(db_get_recent_messages(t.db(), c.per_conversation, c.own)), c.expected)
        << c.per_conversation << " " << c.own;
}

// Start-up reads the newest rows conversation by conversation; it must pick
// exactly the rows that numbering every conversation's rows did. The
// history mixes a busy conversation, a long one that went quiet long ago, a
// short one, a conversation with oneself, groups with several senders and
// the user's queued messages among old ones, stored out of id order.
TEST(RecentPages, PicksWhatNumberingEveryRowPicked) {
  TestDb t;
  std::mt19937 rng(7);
  std::vector<ChatMessagePayload> rows;
  int serial = 0;
  auto add = [&](const std::string& from, const std::string& to, int at) {
    char id[32];
    std::snprintf(id, sizeof id, "01J%06d-%04d", at, serial++);
    rows.push_back(msg(id, from, to));
  };
  for (int at = 0; at < 400; ++at) add(at % 2 ? "me" : "old", at % 2 ? "old" : "me", at);  // quiet since
  for (int at = 0; at < 3; ++at) add("me", "brief", 500 + at);
  for (int at = 0; at < 900; ++at) {
    switch (rng() % 6) {
      case 0: add("me", "busy", 1000 + at); break;
      case 1: add("busy", "me", 1000 + at); break;
      case 2: add("busy", "grp", 1000 + at); break;
      case 3: add("me", "grp", 1000 + at); break;
      case 4: add("third", "grp", 1000 + at); break;
      default: add("me", "me", 1000 + at); break;
    }
  }
  std::shuffle(rows.begin(), rows.end(), rng);
  auto tx = Transaction::begin(t.raw);
  for (const auto& m : rows) ASSERT_TRUE(db_add_message(t.db(), m).ok());
  ASSERT_TRUE(tx->commit().ok());
  // Most own messages have left; a few old and new ones wait.
  t.sql("UPDATE messages SET delivered = 2 WHERE sender_peer_id = 'me' AND id NOT LIKE '%7'");
  constexpr const char* kNumbered =
      "SELECT id FROM messages WHERE id IN (SELECT id FROM (SELECT id, row_number() OVER "
      "(PARTITION BY min(sender_peer_id, recipient_peer_id), max(sender_peer_id, "
      "recipient_peer_id) ORDER BY id DESC) AS newest FROM messages) WHERE newest <= %lld) OR "
      "(sender_peer_id = '%s' AND delivered = 0) ORDER BY id";
  for (std::int64_t per : {std::int64_t{1}, std::int64_t{2}, std::int64_t{3}, std::int64_t{4},
                           std::int64_t{60}, std::int64_t{250}, std::int64_t{401},
                           std::int64_t{5000}, INT64_MAX, std::int64_t{0}, std::int64_t{-1}}) {
    for (const char* own : {"me", "nobody"}) {
      char sql[1024];
      std::snprintf(sql, sizeof sql, kNumbered, static_cast<long long>(per), own);
      EXPECT_EQ(ids(db_get_recent_messages(t.db(), per, own)), t.query(sql)) << per << " " << own;
      EXPECT_NE(sqlite3_get_autocommit(t.raw), 0) << "a transaction left open";
    }
  }
  // Inside a transaction the caller holds, the read sees its rows and leaves it open.
  auto outer = Transaction::begin(t.raw);
  ASSERT_TRUE(outer.ok());
  ASSERT_TRUE(db_add_message(t.db(), msg("01K-late", "me", "brief")).ok());
  auto late = ids(db_get_recent_messages(t.db(), 1, "nobody"));
  EXPECT_NE(std::find(late.begin(), late.end(), "01K-late"), late.end());
  EXPECT_EQ(sqlite3_get_autocommit(t.raw), 0);
  ASSERT_TRUE(outer->commit().ok());
}

TEST_F(Pages, RecentHoldsEveryGroupsNewestRows) {
  // The three newest of g are 12, 13, 14: each is among its sender's three newest.
  auto recent = ids(db_get_recent_messages(t.db(), 3, "nobody"));
  for (const char* id : {"12", "13", "14"})
    EXPECT_NE(std::find(recent.begin(), recent.end(), id), recent.end()) << id;
}

TEST_F(Pages, RecentAnswersWholeRecords) {
  auto recent = db_get_recent_messages(t.db(), 1, "me");
  ASSERT_TRUE(recent.ok()) << recent.error();
  ASSERT_FALSE(recent->empty());
  const MessageRecord& first = recent->front();
  EXPECT_EQ(first.id, "01");
  EXPECT_EQ(first.sender_peer_id, "me");
  EXPECT_EQ(first.sender_name, "me-name");
  EXPECT_EQ(first.recipient_peer_id, "a");
  EXPECT_EQ(first.body, "body 01");
  EXPECT_EQ(first.delivery_status, 0);
  EXPECT_EQ(recent->at(1).delivery_status, 2);  // 04, sent and delivered
}

TEST_F(Pages, BeforeCutsTheNewestPageBelowTheCursor) {
  struct Case {
    const char* before;
    std::int64_t limit;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"", 2, {"07", "09"}},
      {"", 100, {"01", "03", "05", "07", "09"}},
      {"07", 2, {"03", "05"}},
      {"07", 100, {"01", "03", "05"}},
      {"06", 1, {"05"}},  // need not be a stored id
      {"03", 5, {"01"}},
      {"01", 5, {}},
      {"zz", 3, {"05", "07", "09"}},
      {"09", 0, {}},
      {"09", -1, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ids(db_get_messages_before(t.db(), "me", "a", c.before, c.limit)), c.expected)
        << c.before << " " << c.limit;
    EXPECT_EQ(ids(db_get_messages_before(t.db(), "a", "me", c.before, c.limit)), c.expected)
        << "swapped " << c.before << " " << c.limit;
  }
  EXPECT_EQ(ids(db_get_messages_before(t.db(), "me", "b", "", 10)), (std::vector<std::string>{"02", "04"}));
  EXPECT_TRUE(ids(db_get_messages_before(t.db(), "a", "b", "", 10)).empty());
}

TEST_F(Pages, PagingBackwardsVisitsEveryMessageOnce) {
  std::vector<std::string> seen;
  std::string cursor;
  for (int guard = 0; guard < 10; ++guard) {
    auto page = ids(db_get_messages_before(t.db(), "a", "me", cursor, 2));
    if (page.empty()) break;
    seen.insert(seen.begin(), page.begin(), page.end());
    cursor = page.front();
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"01", "03", "05", "07", "09"}));
}

// Every page of every pair, cursors stored or not, against the statement
// that walked down the id index filtering by the pair: interleaved
// conversations, one that went quiet under the others' traffic, one with
// oneself and groups with several senders, stored out of id order.
TEST(BeforePages, AnswersWhatTheFilteredWalkAnswered) {
  TestDb t;
  std::mt19937 rng(11);
  std::vector<ChatMessagePayload> rows;
  int serial = 0;
  auto add = [&](const std::string& from, const std::string& to, int at) {
    char id[32];
    std::snprintf(id, sizeof id, "01J%06d-%04d", at, serial++);
    rows.push_back(msg(id, from, to));
  };
  for (int at = 0; at < 150; ++at) add(at % 2 ? "me" : "old", at % 2 ? "old" : "me", at);
  for (int at = 0; at < 600; ++at) {
    switch (rng() % 5) {
      case 0: add("me", "busy", 1000 + at); break;
      case 1: add("busy", "me", 1000 + at); break;
      case 2: add("busy", "grp", 1000 + at); break;
      case 3: add("me", "grp", 1000 + at); break;
      default: add("me", "me", 1000 + at); break;
    }
  }
  std::shuffle(rows.begin(), rows.end(), rng);
  auto tx = Transaction::begin(t.raw);
  for (const auto& m : rows) ASSERT_TRUE(db_add_message(t.db(), m).ok());
  ASSERT_TRUE(tx->commit().ok());
  constexpr const char* kWalk =
      "SELECT id FROM (SELECT id FROM messages WHERE id < '%s' AND ((+sender_peer_id = '%s' AND "
      "+recipient_peer_id = '%s') OR (+sender_peer_id = '%s' AND +recipient_peer_id = '%s')) "
      "ORDER BY id DESC LIMIT %lld) ORDER BY id";
  const std::pair<const char*, const char*> pairs[] = {
      {"me", "old"}, {"old", "me"}, {"busy", "me"}, {"me", "me"}, {"grp", "busy"}, {"me", "nobody"}};
  for (const auto& [a, b] : pairs) {
    for (std::int64_t limit : {std::int64_t{1}, std::int64_t{7}, std::int64_t{200}, INT64_MAX}) {
      // From the top, then from each page's oldest row, and from a cursor that is no stored id.
      std::vector<std::string> cursors = {"", "01J000100", "01J001300-"};
      for (std::size_t i = 0; i < cursors.size() && i < 400; ++i) {
        const std::string& before = cursors[i];
        char sql[1024];
        std::snprintf(sql, sizeof sql, kWalk, before.empty() ? "\x7f" : before.c_str(), a, b, b, a,
                      static_cast<long long>(limit));
        auto page = ids(db_get_messages_before(t.db(), a, b, before, limit));
        EXPECT_EQ(page, t.query(sql)) << a << " " << b << " before '" << before << "' " << limit;
        EXPECT_NE(sqlite3_get_autocommit(t.raw), 0) << "a transaction left open";
        if (i == 0 && !page.empty() && limit < 1000) cursors.push_back(page.front());
        if (i >= 3 && !page.empty() && limit < 1000) cursors.push_back(page.front());
      }
    }
  }
}

TEST_F(Pages, AnUnreadableRowFailsTheWholePage) {
  t.sql("UPDATE messages SET delivered = 4294967296 WHERE id = '05'");
  auto before = db_get_messages_before(t.db(), "me", "a", "", 10);
  ASSERT_FALSE(before.ok());
  EXPECT_EQ(before.error().rfind("row read failed: ", 0), 0u) << before.error();
  auto recent = db_get_recent_messages(t.db(), 10, "me");
  ASSERT_FALSE(recent.ok());
  EXPECT_EQ(recent.error().rfind("row read failed: ", 0), 0u) << recent.error();
  // The failed read leaves no transaction open to hold the next command's writes.
  EXPECT_NE(sqlite3_get_autocommit(t.raw), 0);
  // A page that does not reach the row is read as usual.
  EXPECT_EQ(ids(db_get_messages_before(t.db(), "me", "a", "", 2)), (std::vector<std::string>{"07", "09"}));
}

}  // namespace
}  // namespace corvalin
