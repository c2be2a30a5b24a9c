// Change-set sync between three real databases.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "db/message_edits.h"
#include "db/search.h"
#include "db/sync.h"
#include "peer.h"

namespace corvalin::testing {
namespace {

// Three sites that each wrote to a message all of them hold, and one
// message of their own.
struct ThreeSites {
  Peer a, b, c;
  ThreeSites() {
    a.add("01SHARED", "original", 1000);
    pull(b, a);
    pull(c, a);
    EXPECT_TRUE(db_edit_message(b.db(), "01SHARED", "edited by b", false, 2000).ok());
    EXPECT_TRUE(db_edit_message(c.db(), "01SHARED", "edited by c", true, 2001).ok());
    EXPECT_TRUE(db_mark_delivered(a.db(), "01SHARED", 3).ok());
    a.add("01A", "from a", 1);
    b.add("01B", "from b", 2);
    c.add("01C", "from c", 3);
  }
  std::vector<Peer*> all() { return {&a, &b, &c}; }
};

TEST(SyncTest, ThreeSitesConvergeInAnyExchangeOrder) {
  std::vector<std::string> first;
  for (unsigned seed = 0; seed < 6; ++seed) {
    ThreeSites s;
    std::vector<std::pair<Peer*, Peer*>> pairs;
    for (Peer* x : s.all())
      for (Peer* y : s.all())
        if (x != y) pairs.emplace_back(x, y);
    std::mt19937 rng(seed);
    std::shuffle(pairs.begin(), pairs.end(), rng);
    // Two passes over every directed pair carry everything everywhere.
    for (int pass = 0; pass < 2; ++pass)
      for (auto [to, from] : pairs) pull(*to, *from);
    auto result = s.a.messages();
    EXPECT_EQ(s.b.messages(), result) << "order " << seed;
    EXPECT_EQ(s.c.messages(), result) << "order " << seed;
    if (first.empty()) first = result;
    EXPECT_EQ(result, first) << "order " << seed;
  }
  ASSERT_EQ(first.size(), 4u);
  // Equal edit versions: the greater body text wins everywhere.
  EXPECT_NE(first[3].find("\"body\":\"edited by c\""), std::string::npos) << first[3];
  EXPECT_NE(first[3].find("\"deliveryStatus\":3"), std::string::npos) << first[3];
}

TEST(SyncTest, ApplyingAChangeSetAgainChangesNothing) {
  Peer a, b;
  a.add("01M1", "hello");
  a.add("01M2", "world");
  EXPECT_TRUE(db_edit_message(a.db(), "01M1", "hello again", false, 5).ok());
  auto changes = db_get_changes_since(a.db(), b.site, 0);
  ASSERT_TRUE(changes.ok());
  auto first = db_apply_changes(b.db(), *changes);
  ASSERT_TRUE(first.ok()) << first.error();
  auto state = b.messages();
  auto second = db_apply_changes(b.db(), *changes);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(b.messages(), state);
  EXPECT_EQ(b.messages(), a.messages());
  auto since = db_get_changes_since(b.db(), "00", *first);
  ASSERT_TRUE(since.ok());
  EXPECT_TRUE(since->empty());
}

TEST(SyncTest, AChangeIsForwardedToThirdSitesButNeverSentBackToItsOrigin) {
  Peer a, b, c;
  c.add("01FROMC", "written on c");
  pull(b, c);
  auto to_a = pull(a, b);
  ASSERT_FALSE(to_a.empty());
  for (const auto& ch : to_a) EXPECT_EQ(ch.site_id, c.site);
  EXPECT_EQ(a.messages(), c.messages());

  for (Peer* holder : {&a, &b}) {
    auto back = db_get_changes_since(holder->db(), c.site, 0);
    ASSERT_TRUE(back.ok());
    EXPECT_TRUE(back->empty());
  }
  // The origin's own spelling in lower case is the same site.
  std::string lower = c.site;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
  auto back = db_get_changes_since(a.db(), lower, 0);
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back->empty());
}

TEST(SyncTest, TypesIdsAndTextSurviveTheTrip) {
  Peer a, b;
  const std::vector<std::string> ids = {"it's", "say \"hi\"", "ünïcødé ✓ 消息", "x'); DROP TABLE messages; --"};
  for (const auto& id : ids) a.add(id, "123", 1700000000123);
  pull(b, a);
  EXPECT_EQ(b.messages(), a.messages());
  const char* types = "SELECT DISTINCT typeof(body), typeof(timestamp), typeof(encrypted), typeof(delivered) FROM messages";
  EXPECT_EQ(query(b.raw, types), std::vector<std::string>{"text|integer|integer|integer"});

  auto changes = db_get_changes_since(a.db(), b.site, 0);
  ASSERT_TRUE(changes.ok());
  for (const auto& c : *changes) {
    ASSERT_TRUE(c.val.has_value()) << c.cid;
    if (c.cid == "timestamp") {
      EXPECT_EQ(*c.val, "1700000000123");
    }
    EXPECT_EQ(c.cl, 1);
  }
}

TEST(SyncTest, HostileChangesAreRefusedAndLeaveTheDataAsItWas) {
  Peer a, b;
  a.add("01M1", "hello");
  pull(b, a);
  auto before = b.messages();
  auto good = db_get_changes_since(a.db(), b.site, 0);
  ASSERT_TRUE(good.ok() && !good->empty());
  CrChange base = good->front();
  base.col_version = 99;
  struct Case {
    const char* name;
    CrChange change;
    std::string error;
  };
  auto with = [&](auto edit) {
    CrChange c = base;
    edit(c);
    return c;
  };
  std::vector<Case> cases = {
      {"unknown table", with([](CrChange& c) { c.table = "known_keys"; }),
       "failed to apply change: unknown table 'known_keys'"},
      {"SQL in the table", with([](CrChange& c) { c.table = "messages\"; DROP TABLE messages; --"; }),
       "failed to apply change: unknown table 'messages\"; DROP TABLE messages; --'"},
      {"unknown column", with([](CrChange& c) { c.cid = "password"; }),
       "failed to apply change: unknown column 'password' in table 'messages'"},
      {"SQL in the column", with([](CrChange& c) { c.cid = "body = 'pwned', id"; }),
       "failed to apply change: unknown column 'body = 'pwned', id' in table 'messages'"},
      {"malformed pk", with([](CrChange& c) { c.pk = "'01M1' OR 1=1 --"; }),
       "failed to apply change: malformed pk for table 'messages'"},
      {"blob for a text key", with([](CrChange& c) { c.pk = "X'30314D31'"; }),
       "failed to apply change: malformed pk for table 'messages'"},
      {"a column change of a deleted life", with([](CrChange& c) { c.cl = 2; }),
       "failed to apply change: refused cl 2: a column change has an odd cl"},
      {"a deletion of a live life", with([](CrChange& c) { c.cid = ""; c.val.reset(); c.cl = 1; }),
       "failed to apply change: refused cl 1: a deletion has an even cl"},
      {"bad site id", with([](CrChange& c) { c.site_id = "nothex"; }),
       "failed to apply change: invalid site_id: expected 16 bytes"},
      // Stored, it would make every message query fail on this row.
      {"text for a time", with([](CrChange& c) { c.cid = "timestamp"; c.val = "tomorrow"; }),
       "failed to apply change: invalid value for column 'timestamp' of table 'messages': expected an integer"},
      // The message queries read these as 32-bit integers.
      {"encrypted above 32 bits", with([](CrChange& c) { c.cid = "encrypted"; c.val = "4294967296"; }),
       "failed to apply change: invalid value for column 'encrypted' of table 'messages': expected an integer "
       "from -2147483648 to 2147483647"},
      {"edited below 32 bits", with([](CrChange& c) { c.cid = "edited"; c.val = "-2147483649"; }),
       "failed to apply change: invalid value for column 'edited' of table 'messages': expected an integer "
       "from -2147483648 to 2147483647"},
      {"delivered above 32 bits", with([](CrChange& c) { c.cid = "delivered"; c.val = "2147483648"; }),
       "failed to apply change: invalid value for column 'delivered' of table 'messages': expected an integer "
       "from -2147483648 to 2147483647"},
  };
  for (const auto& c : cases) {
    auto r = db_apply_changes(b.db(), {c.change});
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    EXPECT_EQ(b.messages(), before) << c.name;
  }
  EXPECT_EQ(query(b.raw, "SELECT count(*) FROM sqlite_schema WHERE name = 'messages'"), std::vector<std::string>{"1"});
}

TEST(SyncTest, TheFirstFailureStopsTheWalkAndSkipsTheCleanUp) {
  Peer a, b;
  a.add("01GONE", "deleted on b");
  a.add("01KEPT", "kept");
  a.add("01LATE", "after the failure");
  auto changes = db_get_changes_since(a.db(), b.site, 0);
  ASSERT_TRUE(changes.ok());
  ASSERT_TRUE(db_delete_single_message(b.db(), "01GONE").ok());
  // The walk: every change of 01GONE and 01KEPT, one bad change, then 01LATE.
  std::vector<CrChange> walk;
  for (const auto& c : *changes)
    if (c.pk != "'01LATE'") walk.push_back(c);
  CrChange bad = walk.back();
  bad.table = "nope";
  walk.push_back(bad);
  for (const auto& c : *changes)
    if (c.pk == "'01LATE'") walk.push_back(c);

  auto r = db_apply_changes(b.db(), walk);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "failed to apply change: unknown table 'nope'");
  EXPECT_EQ(query(b.raw, "SELECT id FROM messages ORDER BY id"), (std::vector<std::string>{"01GONE", "01KEPT"}));

  // The next successful apply, even of nothing, removes it again.
  auto empty = db_apply_changes(b.db(), {});
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_EQ(query(b.raw, "SELECT id FROM messages ORDER BY id"), std::vector<std::string>{"01KEPT"});
}

// Two of the user's devices and a third that still holds the message with
// an edit of its own when the deletion is made.
TEST(SyncTest, ADeletionReachesTheOtherDevicesAndStaysDeleted) {
  Peer a, b, c;
  a.add("01DEL", "findme to be deleted");
  a.add("01KEEP", "stays");
  pull(b, a);
  pull(c, a);
  for (Peer* p : {&a, &b}) {
    IndexMessagePayload indexed{"01DEL", "findme to be deleted", "alice", 1000};
    ASSERT_TRUE(db_index_message(p->db(), indexed).ok());
  }
  EXPECT_TRUE(db_edit_message(c.db(), "01DEL", "findme edited on c", false, 5).ok());
  ASSERT_TRUE(db_delete_single_message(b.db(), "01DEL").ok());

  pull(a, b);
  const std::vector<std::string> kept = {"01KEEP"};
  EXPECT_EQ(query(a.raw, "SELECT id FROM messages"), kept);
  // Blocklisted and gone from the index, as if deleted on a itself.
  EXPECT_EQ(query(a.raw, "SELECT id FROM deleted_messages"), std::vector<std::string>{"01DEL"});
  auto found = db_search_messages(a.db(), "findme", std::nullopt);
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_TRUE(found->empty());

  // c's newer edit of the deleted message brings it back nowhere, and c
  // loses it at its next exchange.
  pull(a, c);
  pull(b, c);
  EXPECT_EQ(query(a.raw, "SELECT id FROM messages"), kept);
  EXPECT_EQ(query(b.raw, "SELECT id FROM messages"), kept);
  pull(c, a);
  EXPECT_EQ(query(c.raw, "SELECT id FROM messages"), kept);

  // Neither a full exchange from the start nor a cleared blocklist undoes it:
  // the deletion itself travels.
  ASSERT_TRUE(db_clear_deleted_messages(a.db()).ok());
  for (Peer* p : {&a, &b, &c}) p->bookmarks.clear();
  for (auto [to, from] : {std::pair{&a, &c}, {&b, &c}, {&c, &b}, {&a, &b}, {&b, &a}}) pull(*to, *from);
  for (Peer* p : {&a, &b, &c}) EXPECT_EQ(query(p->raw, "SELECT id FROM messages"), kept);
}

// A deletion that loses to a later life of the row (stored again here)
// neither blocklists nor unindexes the stored message.
TEST(SyncTest, ADeletionOfAnEarlierLifeLeavesTheStoredMessageAlone) {
  Peer a, b;
  a.add("01BACK", "first");
  pull(b, a);
  ASSERT_TRUE(db_delete_single_message(a.db(), "01BACK").ok());
  auto deletion = db_get_changes_since(a.db(), b.site, 0);
  ASSERT_TRUE(deletion.ok());
  pull(b, a);
  ASSERT_TRUE(db_clear_deleted_messages(b.db()).ok());
  b.add("01BACK", "second");  // its next life on b
  IndexMessagePayload indexed{"01BACK", "second", "alice", 1000};
  ASSERT_TRUE(db_index_message(b.db(), indexed).ok());
  auto again = db_apply_changes(b.db(), *deletion);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(query(b.raw, "SELECT body FROM messages"), std::vector<std::string>{"second"});
  EXPECT_TRUE(query(b.raw, "SELECT id FROM deleted_messages").empty());
  auto found = db_search_messages(b.db(), "second", std::nullopt);
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_EQ(found->size(), 1u);
}

TEST(SyncTest, AnEmptyListStillCleansUpAndAnswersTheHighestVersion) {
  Peer a;
  auto none = db_apply_changes(a.db(), {});
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_EQ(*none, 0);

  a.add("01M1", "one");
  a.add("01M2", "two");
  ASSERT_TRUE(db_delete_single_message(a.db(), "01M2").ok());
  a.add("01M2", "stored again");  // adding does not consult the blocklist
  auto version = db_apply_changes(a.db(), {});
  ASSERT_TRUE(version.ok()) << version.error();
  EXPECT_EQ(query(a.raw, "SELECT id FROM messages"), std::vector<std::string>{"01M1"});
  auto changes = db_get_changes_since(a.db(), "00", 0);
  ASSERT_TRUE(changes.ok());
  EXPECT_EQ(*version, changes->back().db_version);
}

TEST(SyncTest, ChangesSinceFiltersAndRefusesSiteIdsThatAreNotHex) {
  Peer a;
  a.add("01M1", "one");
  auto all = db_get_changes_since(a.db(), "", 0);
  ASSERT_TRUE(all.ok()) << all.error();
  ASSERT_EQ(all->size(), 13u);
  for (const auto& c : *all) {
    EXPECT_EQ(c.table, "messages");
    EXPECT_EQ(c.pk, "'01M1'");
    EXPECT_EQ(c.site_id, a.site);
  }
  auto later = db_get_changes_since(a.db(), "00", all->back().db_version);
  ASSERT_TRUE(later.ok());
  EXPECT_TRUE(later->empty());
  for (const char* bad : {"ABC", "zz", "0g", "12 4"}) {
    auto r = db_get_changes_since(a.db(), bad, 0);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error(), "invalid site id") << bad;
  }
}

// Asking again from the last version of each part gives the whole answer,
// in order, each part cut only between versions.
TEST(SyncTest, ChangesSinceInPartsCoverTheWholeAndNeverSplitAVersion) {
  Peer a, b;
  for (int i = 0; i < 6; ++i) a.add("01PART" + std::to_string(i), "body " + std::to_string(i));
  ASSERT_TRUE(db_edit_message(a.db(), "01PART2", "edited", false, 7).ok());
  ASSERT_TRUE(db_delete_single_message(a.db(), "01PART4").ok());
  auto whole = db_get_changes_since(a.db(), b.site, 0);
  ASSERT_TRUE(whole.ok());
  const std::size_t per_message = 13;  // one change per column of a new row, one version
  ASSERT_GT(whole->size(), per_message);
  // The versions: five rows of 13 changes (01PART2's row with 10 left
  // besides its edit), the edit's three columns, 01PART4's deleted-id row
  // and its tombstone.
  struct Case {
    std::optional<std::int64_t> limit;
    std::size_t parts;  // how many asks it takes, the empty last one included
  } cases[] = {
      {std::nullopt, 2}, {0, 2}, {-3, 2},
      {1, 10 + 1},                // a version each
      {per_message, 5 + 1},       // 13 | 13 | 10+13 | 13 | 1+1+1+1+1
      {per_message + 1, 4 + 1},   // 13+13 | 10+13 | 13+1 | 1+1+1+1
      {1'000, 2},
  };
  for (const auto& c : cases) {
    const std::string label = c.limit ? std::to_string(*c.limit) : "none";
    std::vector<CrChange> got;
    std::int64_t since = 0;
    std::size_t asks = 0;
    for (;;) {
      ++asks;
      auto part = db_get_changes_since(a.db(), b.site, since, c.limit);
      ASSERT_TRUE(part.ok()) << part.error();
      if (part->empty()) break;
      if (c.limit && *c.limit >= 1) {
        // No fewer than asked for unless it is the end, and no more than one version past it.
        std::size_t before_last = 0;
        while (before_last < part->size() && (*part)[before_last].db_version != part->back().db_version) ++before_last;
        EXPECT_LT(static_cast<std::int64_t>(before_last), *c.limit) << label;
      }
      got.insert(got.end(), part->begin(), part->end());
      since = part->back().db_version;
      ASSERT_LT(asks, 100u) << label;
    }
    EXPECT_EQ(asks, c.parts) << label;
    ASSERT_EQ(got.size(), whole->size()) << label;
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(to_json(got[i]), to_json((*whole)[i])) << label << " " << i;
  }
}

TEST(SyncTest, BookmarksAreReplacedPerPeer) {
  for (bool replicated : {true, false}) {
    Peer a(replicated);
    ASSERT_TRUE(db_save_cr_sync_state(a.db(), "peer-1", "AAAA", 5).ok());
    ASSERT_TRUE(db_save_cr_sync_state(a.db(), "peer-2", "", -1).ok());
    ASSERT_TRUE(db_save_cr_sync_state(a.db(), "peer-1", "BBBB", 9).ok());
    auto states = db_get_cr_sync_states(a.db());
    ASSERT_TRUE(states.ok()) << states.error();
    std::vector<std::string> seen;
    for (const auto& s : *states) seen.push_back(to_json(s).dump());
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{R"({"peerId":"peer-1","siteId":"BBBB","lastSeenVersion":9})",
                                              R"({"peerId":"peer-2","siteId":"","lastSeenVersion":-1})"}));
  }
}

TEST(SyncTest, WithoutTheExtensionTheExchangeFailsAndWritesNothing) {
  Peer plain(false);
  plain.add("01M1", "one");
  auto site = db_get_site_id(plain.db());
  ASSERT_FALSE(site.ok());
  EXPECT_EQ(site.error(), "failed to prepare site_id query: no such function: crsql_site_id");
  for (const char* peer : {"00", "not hex"}) {
    auto since = db_get_changes_since(plain.db(), peer, 0);
    ASSERT_FALSE(since.ok());
    EXPECT_EQ(since.error(), "failed to prepare changes query: no such table: crsql_changes");
  }
  CrChange c{"messages", "'01M1'", "body", "x", 9, 1, std::string(32, 'A'), 1, 0};
  auto applied = db_apply_changes(plain.db(), {c});
  ASSERT_FALSE(applied.ok());
  EXPECT_EQ(applied.error(), "failed to prepare apply changes: no such table: crsql_changes");
  EXPECT_EQ(query(plain.raw, "SELECT body FROM messages"), std::vector<std::string>{"one"});
}

TEST(SyncTest, LockedOutWorkersAnswerTheLockText) {
  Peer a;
  try {
    auto guard = a.db().lock();
    ASSERT_TRUE(guard.ok());
    throw std::runtime_error("fault inside a command");
  } catch (const std::runtime_error&) {
  }
  const std::string text = "database lock failed: poisoned lock: another task failed inside";
  EXPECT_EQ(db_get_site_id(a.db()).error(), text);
  EXPECT_EQ(db_get_changes_since(a.db(), "00", 0).error(), text);
  EXPECT_EQ(db_apply_changes(a.db(), {}).error(), text);
  EXPECT_EQ(db_save_cr_sync_state(a.db(), "p", "s", 1).error(), text);
  EXPECT_EQ(db_get_cr_sync_states(a.db()).error(), text);
}

int count_commit(void* counter) {
  ++*static_cast<int*>(counter);
  return 0;
}

// The walk commits once however many changes it holds; a change refused by
// a trigger (RAISE(ABORT)) mid-walk leaves the earlier ones committed, none
// of itself, nothing after it, and no transaction open.
TEST(SyncTest, AWalkCommitsOnceAndAFailureMidWayKeepsWhatCameBefore) {
  Peer a, b;
  for (const char* id : {"01A", "01B", "01C", "01D"}) a.add(id, std::string("body of ") + id);
  auto changes = db_get_changes_since(a.db(), b.site, 0);
  ASSERT_TRUE(changes.ok());
  ASSERT_GT(changes->size(), 8u);

  int commits = 0;
  sqlite3_commit_hook(b.raw, count_commit, &commits);
  auto whole = db_apply_changes(b.db(), *changes);
  ASSERT_TRUE(whole.ok()) << whole.error();
  EXPECT_EQ(commits, 1);
  EXPECT_EQ(b.messages(), a.messages());

  Peer c;
  run_sql(c.raw,
          "CREATE TRIGGER refuse_c BEFORE INSERT ON messages WHEN NEW.id = '01C' "
          "BEGIN SELECT RAISE(ABORT, 'refused by trigger'); END;");
  commits = 0;
  sqlite3_commit_hook(c.raw, count_commit, &commits);
  auto r = db_apply_changes(c.db(), *changes);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("failed to apply change: "), std::string::npos) << r.error();
  EXPECT_EQ(commits, 1);
  EXPECT_NE(sqlite3_get_autocommit(c.raw), 0);
  EXPECT_EQ(query(c.raw, "SELECT id FROM messages ORDER BY id"), (std::vector<std::string>{"01A", "01B"}));
  // The kept rows are whole: every column arrived, none of 01C's did.
  EXPECT_EQ(query(c.raw, "SELECT body FROM messages ORDER BY id"),
            (std::vector<std::string>{"body of 01A", "body of 01B"}));
  sqlite3_commit_hook(b.raw, nullptr, nullptr);
  sqlite3_commit_hook(c.raw, nullptr, nullptr);
}

// A caller's open transaction is joined: nothing is committed under it, and
// its own rollback takes the merged changes with it.
TEST(SyncTest, AnApplyInsideACallersTransactionLeavesTheCommitToIt) {
  Peer a, b;
  a.add("01A", "one");
  auto changes = db_get_changes_since(a.db(), b.site, 0);
  ASSERT_TRUE(changes.ok());
  run_sql(b.raw, "BEGIN");
  auto r = db_apply_changes(b.db(), *changes);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(sqlite3_get_autocommit(b.raw), 0);
  run_sql(b.raw, "ROLLBACK");
  EXPECT_EQ(query(b.raw, "SELECT count(*) FROM messages"), std::vector<std::string>{"0"});
}

}  // namespace
}  // namespace corvalin::testing

namespace corvalin::testing {
namespace {

// Every stored message and the change feed as a third site would receive
// it, without the local numbering (db_version), which the two ways of
// applying give out differently.
struct Outcome {
  std::vector<std::string> messages;
  std::vector<std::string> feed;
  bool operator==(const Outcome&) const = default;
};

Outcome outcome(Peer& p) {
  Outcome o;
  o.messages = p.messages();
  auto feed = db_get_changes_since(p.db(), "00", 0);
  EXPECT_TRUE(feed.ok()) << (feed.ok() ? "" : feed.error());
  if (feed.ok())
    for (const auto& c : *feed)
      o.feed.push_back(c.table + "|" + c.pk + "|" + c.cid + "|" + c.val.value_or("NULL") + "|" +
                       std::to_string(c.col_version) + "|" + c.site_id + "|" + std::to_string(c.cl) + "|" +
                       std::to_string(c.seq));
  std::sort(o.feed.begin(), o.feed.end());
  return o;
}

// A history with new rows, edits after them (own column records at later
// versions), a deletion and a delivery level: the page a new device gets.
std::vector<CrChange> history_page(Peer& from, const std::string& to_site) {
  for (int i = 0; i < 6; ++i) from.add("01M" + std::to_string(i), "body " + std::to_string(i), 100 + i);
  EXPECT_TRUE(db_edit_message(from.db(), "01M1", "edited", true, 2000).ok());
  EXPECT_TRUE(db_mark_delivered(from.db(), "01M2", 3).ok());
  EXPECT_TRUE(db_delete_single_message(from.db(), "01M3").ok());
  from.add("01M6", "late", 200);
  auto changes = db_get_changes_since(from.db(), to_site, 0);
  EXPECT_TRUE(changes.ok());
  return changes.ok() ? *changes : std::vector<CrChange>{};
}

TEST(ApplyPage, InOneGoGivesTheRowsOfAChangeByChangeWalk) {
  Peer a, whole, single;
  const auto page = history_page(a, whole.site);
  ASSERT_GT(page.size(), 50u);
  auto applied = db_apply_changes(whole.db(), page);
  ASSERT_TRUE(applied.ok()) << applied.error();
  for (const auto& c : page) {
    auto one = db_apply_changes(single.db(), {c});
    ASSERT_TRUE(one.ok()) << one.error();
  }
  EXPECT_EQ(outcome(whole), outcome(single));
  EXPECT_EQ(outcome(whole).messages, outcome(a).messages);
  // Either way the page applied again changes nothing.
  const Outcome before = outcome(whole);
  ASSERT_TRUE(db_apply_changes(whole.db(), page).ok());
  EXPECT_EQ(outcome(whole), before);
}

// A bad change anywhere in a page (in the middle of a row's run, or
// between rows): the changes before it stay applied, exactly as a walk of
// one commit per change leaves them, and it and those after it do not.
TEST(ApplyPage, ABadChangeKeepsWhatCameBeforeItAsAChangeByChangeWalkDoes) {
  Peer a;
  const auto page = history_page(a, std::string(32, '0'));
  for (std::size_t at : {std::size_t{0}, std::size_t{5}, std::size_t{13}, page.size() / 2, page.size() - 1}) {
    SCOPED_TRACE("bad change at " + std::to_string(at));
    std::vector<CrChange> bad_page = page;
    CrChange bad = page[at];
    bad.cid = "no_such_column";
    bad_page.insert(bad_page.begin() + static_cast<std::ptrdiff_t>(at), bad);
    Peer walked, reference;
    auto r = db_apply_changes(walked.db(), bad_page);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "failed to apply change: unknown column 'no_such_column' in table 'messages'");
    for (std::size_t i = 0; i < at; ++i) ASSERT_TRUE(db_apply_changes(reference.db(), {page[i]}).ok());
    EXPECT_EQ(outcome(walked), outcome(reference));
  }
}

// One change of a later life of a stored row would end the row and leave a
// blank one in its place (no sender, no recipient: gone from its
// conversation): it is refused, and the row stays as it was. The whole
// later life, as its own device exports it, goes in.
TEST(ApplyPage, ALaterLifeOfAStoredRowGoesInOnlyWhole) {
  Peer a, b;
  a.add("01M", "first life", 10, "alice", "bob");
  pull(b, a);
  CrChange stray = db_get_changes_since(a.db(), b.site, 0)->front();
  stray.cid = "body";
  stray.val = "x";
  stray.cl = 3;
  auto r = db_apply_changes(b.db(), {stray});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "failed to apply change: refused cl 3: a new life of row '01M' in table 'messages' must "
                       "carry every column (1 of " +
                           std::to_string(db_get_changes_since(a.db(), b.site, 0)->size()) + " given)");
  auto shown = db_get_messages(b.db(), "alice", "bob");
  ASSERT_TRUE(shown.ok());
  ASSERT_EQ(shown->size(), 1u);
  EXPECT_EQ(shown->front().body, "first life");

  // On a: deleted, stored again (a new life), then edited.
  ASSERT_TRUE(db_delete_single_message(a.db(), "01M").ok());
  ASSERT_TRUE(db_clear_deleted_messages(a.db()).ok());
  a.add("01M", "second life", 20, "alice", "bob");
  ASSERT_TRUE(db_edit_message(a.db(), "01M", "second life, edited", false, 30).ok());
  auto page = db_get_changes_since(a.db(), b.site, 0);
  ASSERT_TRUE(page.ok());
  std::vector<CrChange> messages_only;
  for (const auto& c : *page)
    if (c.table == "messages") messages_only.push_back(c);
  auto whole = db_apply_changes(b.db(), messages_only);
  ASSERT_TRUE(whole.ok()) << whole.error();
  shown = db_get_messages(b.db(), "alice", "bob");
  ASSERT_TRUE(shown.ok());
  ASSERT_EQ(shown->size(), 1u);
  EXPECT_EQ(shown->front().body, "second life, edited");
  EXPECT_EQ(shown->front().timestamp, 20);
}

// The apply's statements are kept by the connection from one call to the
// next; a schema change in between (a trigger that refuses a row, then its
// removal) is in force at the next call, as for statements prepared anew.
TEST(ApplyPage, KeptStatementsFollowASchemaChangeBetweenCalls) {
  Peer a, b;
  a.add("01A", "one");
  pull(b, a);
  run_sql(b.raw,
          "CREATE TRIGGER refuse_b BEFORE INSERT ON messages WHEN NEW.id = '01B' "
          "BEGIN SELECT RAISE(ABORT, 'refused by trigger'); END;");
  a.add("01B", "two");
  auto page = db_get_changes_since(a.db(), b.site, b.bookmarks[&a]);
  ASSERT_TRUE(page.ok());
  auto refused = db_apply_changes(b.db(), *page);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "failed to apply change: refused by trigger");
  EXPECT_EQ(query(b.raw, "SELECT id FROM messages ORDER BY id"), std::vector<std::string>{"01A"});
  run_sql(b.raw, "DROP TRIGGER refuse_b");
  auto applied = db_apply_changes(b.db(), *page);
  ASSERT_TRUE(applied.ok()) << applied.error();
  EXPECT_EQ(b.messages(), a.messages());
}

// What is still prepared on the connection when it starts to close.
int list_statements(unsigned event, void* out, void* db, void*) {
  if (event != SQLITE_TRACE_CLOSE) return 0;
  auto* texts = static_cast<std::vector<std::string>*>(out);
  for (sqlite3_stmt* s = sqlite3_next_stmt(static_cast<sqlite3*>(db), nullptr); s != nullptr;
       s = sqlite3_next_stmt(static_cast<sqlite3*>(db), s))
    texts->push_back(sqlite3_sql(s));
  return 0;
}

// Closing the connection finalises the kept statements before the handle
// goes (one left would hold it open as a zombie), and the file opens and
// takes a page again afterwards.
TEST(ApplyPage, ClosingTheConnectionFinalisesTheKeptStatementsFirst) {
  Peer a, b;
  a.add("01A", "one");
  pull(b, a);
  std::vector<std::string> left;
  sqlite3_trace_v2(b.raw, SQLITE_TRACE_CLOSE, list_statements, &left);
  b.state.reset();
  for (const auto& sql : left) {
    EXPECT_NE(sql, "SELECT crsql_merge_page(?1)");
    EXPECT_NE(sql, "BEGIN");
    EXPECT_EQ(sql.find("FROM crsql_changes WHERE db_version > ?1"), std::string::npos) << sql;
  }
  auto reopened = open_captured(b.dir / "corvalin.db", extension_path());
  ASSERT_TRUE(reopened.ok()) << reopened.error();
  b.raw = reopened->get();
  b.state = std::make_unique<DbState>(std::move(*reopened));
  a.add("01B", "two");
  pull(b, a);
  EXPECT_EQ(b.messages(), a.messages());
}

}  // namespace
}  // namespace corvalin::testing
