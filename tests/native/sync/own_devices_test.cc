// The tables the user's own devices replicate besides messages: contacts
// (sealed), groups, members, group keys (wrapped) with their retired rows,
// reactions, deleted ids and the groups the user left, between three real
// databases of one identity.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "db/contacts.h"
#include "db/groups.h"
#include "db/message_edits.h"
#include "db/migrations.h"
#include "db/reactions.h"
#include "db/settings.h"
#include "peer.h"

namespace corvalin::testing {
namespace {

IdentityKeys keys_with_seed(std::uint8_t fill) {
  IdentityKeys k;
  k.seed.fill(fill);
  return k;
}

// What each replicated table holds, as exact stored values (blobs as hex),
// in key order: equal dumps mean equal rows, storage classes included.
const std::pair<const char*, const char*> kDumps[] = {
    {"contacts",
     "SELECT peer_id, display_name, added_at, status, direction, typeof(encrypted_data), "
     "hex(encrypted_data), is_encrypted FROM contacts ORDER BY peer_id"},
    {"groups", "SELECT id, name, created_at, creator_peer_id FROM groups ORDER BY id"},
    {"group_members", "SELECT group_id, peer_id FROM group_members ORDER BY 1, 2"},
    {"group_keys", "SELECT group_id, symmetric_key FROM group_keys ORDER BY group_id"},
    {"message_reactions", "SELECT message_id, peer_id, emoji FROM message_reactions ORDER BY 1, 2, 3"},
    {"deleted_messages", "SELECT id FROM deleted_messages ORDER BY id"},
    {"left_groups", "SELECT group_id FROM left_groups ORDER BY group_id"},
    {"messages", "SELECT id, body FROM messages ORDER BY id"},
};

std::vector<std::string> dump(Peer& p) {
  std::vector<std::string> out;
  for (const auto& [table, sql] : kDumps) {
    out.push_back(std::string("# ") + table);
    for (auto& row : query(p.raw, sql)) out.push_back(std::move(row));
  }
  return out;
}

void ok(const Result<void>& r) { EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error()); }

// Three devices of one identity. a and b start from a shared state; then
// each changes it while apart: conflicting and independent edits of every
// replicated table.
struct ThreeDevices {
  IdentityState identity{std::optional<IdentityKeys>(keys_with_seed(7))};
  Peer a, b, c;

  ThreeDevices() {
    ok(db_add_contact(a.db(), identity, "bob", "Bob", std::string("pending"), std::string("outgoing")));
    ok(db_create_group(a.db(), "g1", "Friends", {"alice", "bob", "carol"}, std::string("alice")));
    ok(db_save_group_key(a.db(), "g1", "wrapped-key-1"));
    a.add("01M1", "hello", 1000, "alice", "bob");
    a.add("01M2", "to be deleted", 1001, "alice", "bob");
    for (Peer* p : {&b, &c}) pull(*p, a);

    // a: the key rotates (the old one retires), bob reacts, a message is deleted.
    ok(db_save_group_key(a.db(), "g1:retired:1", "wrapped-key-1"));
    ok(db_save_group_key(a.db(), "g1", "wrapped-key-2"));
    ok(db_add_reaction(a.db(), "01M1", "👍", "bob"));
    ok(db_delete_single_message(a.db(), "01M2"));
    // b: bob accepted (a conflicting write of the same sealed row), carol is
    // removed, another group is left.
    ok(db_update_contact_status(b.db(), identity, "bob", "accepted"));
    ok(db_remove_group_member(b.db(), "g1", "carol"));
    ok(db_set_app_setting(b.db(), "left_groups", "[\"g-old\"]"));
    ok(db_add_reaction(b.db(), "01M1", "❤️", "alice"));
    // c: a new contact, a group of its own, a reaction taken back, a further left group.
    ok(db_add_contact(c.db(), identity, "dave", "Dave", std::nullopt, std::nullopt));
    ok(db_create_group(c.db(), "g2", "Work", {"alice", "dave"}, std::string("alice")));
    ok(db_save_group_key(c.db(), "g2", "wrapped-key-g2"));
    ok(db_add_reaction(c.db(), "01M1", "😂", "alice"));
    ok(db_remove_reaction(c.db(), "01M1", "😂", "alice"));
    ok(db_set_app_setting(c.db(), "left_groups", "[\"g-other\"]"));
  }
  std::vector<Peer*> all() { return {&a, &b, &c}; }
};

TEST(OwnDevicesTest, EveryReplicatedTableConvergesInEveryExchangeOrder) {
  std::vector<std::string> first;
  for (unsigned seed = 0; seed < 6; ++seed) {
    ThreeDevices d;
    std::vector<std::pair<Peer*, Peer*>> pairs;
    for (Peer* x : d.all())
      for (Peer* y : d.all())
        if (x != y) pairs.emplace_back(x, y);
    std::mt19937 rng(seed);
    std::shuffle(pairs.begin(), pairs.end(), rng);
    for (int pass = 0; pass < 2; ++pass)
      for (auto [to, from] : pairs) pull(*to, *from);
    auto result = dump(d.a);
    EXPECT_EQ(dump(d.b), result) << "order " << seed;
    EXPECT_EQ(dump(d.c), result) << "order " << seed;
    // Each order starts from fresh fixtures (new times, new seals): what must
    // agree across orders is what the interface reads, checked below.
    if (first.empty()) first = result;

    // What the interface reads back is the merged state on every device.
    for (Peer* p : d.all()) {
      auto contacts = db_get_contacts(p->db(), d.identity);
      ASSERT_TRUE(contacts.ok()) << contacts.error();
      ASSERT_EQ(contacts->size(), 2u);
      EXPECT_EQ((*contacts)[0].peer_id == "bob" ? (*contacts)[0].status : (*contacts)[1].status, "accepted");
      auto groups = db_get_groups(p->db());
      ASSERT_TRUE(groups.ok());
      ASSERT_EQ(groups->size(), 2u);
      for (const auto& g : *groups) {
        if (g.id == "g1") {
          EXPECT_EQ(std::set<std::string>(g.members.begin(), g.members.end()),
                    (std::set<std::string>{"alice", "bob"}));
        }
      }
      auto reactions = db_get_all_reactions(p->db());
      ASSERT_TRUE(reactions.ok());
      std::set<std::string> emoji;
      for (const auto& r : *reactions) emoji.insert(r.emoji);
      EXPECT_EQ(emoji, (std::set<std::string>{"👍", "❤️"}));
      auto left = db_get_app_setting(p->db(), "left_groups");
      ASSERT_TRUE(left.ok() && left->has_value());
      auto ids = nlohmann::json::parse(**left).get<std::vector<std::string>>();
      EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), (std::set<std::string>{"g-old", "g-other"}));
      EXPECT_EQ(p->messages().size(), 1u);
    }
  }
  const auto has = [&](const std::string& row) { return std::find(first.begin(), first.end(), row) != first.end(); };
  EXPECT_TRUE(has("g1|wrapped-key-2"));
  EXPECT_TRUE(has("g1:retired:1|wrapped-key-1"));
  EXPECT_TRUE(has("g2|wrapped-key-g2"));
  EXPECT_TRUE(has("01M2"));  // the deleted id, on every device's blocklist
}

// A key rotated on one device and a contact accepted on the other are
// rows written again whole: the later write reaches the device that held
// the earlier one, whichever way their sealed or wrapped texts sort.
TEST(OwnDevicesTest, ARowWrittenAgainWinsWhateverItsSealedText) {
  IdentityState identity{std::optional<IdentityKeys>(keys_with_seed(5))};
  for (int run = 0; run < 8; ++run) {
    Peer a, b;
    ok(db_save_group_key(a.db(), "g1", "ff-old"));
    ok(db_add_contact(a.db(), identity, "bob", "Bob", std::string("pending"), std::string("outgoing")));
    pull(b, a);
    ok(db_save_group_key(a.db(), "g1:retired:1", "ff-old"));
    ok(db_save_group_key(a.db(), "g1", "00-new"));
    ok(db_update_contact_status(b.db(), identity, "bob", "accepted"));
    pull(b, a);
    pull(a, b);
    for (Peer* p : {&a, &b}) {
      EXPECT_EQ(query(p->raw, "SELECT symmetric_key FROM group_keys WHERE group_id = 'g1'"),
                std::vector<std::string>{"00-new"})
          << "run " << run;
      auto contacts = db_get_contacts(p->db(), identity);
      ASSERT_TRUE(contacts.ok()) << contacts.error();
      ASSERT_EQ(contacts->size(), 1u);
      EXPECT_EQ((*contacts)[0].status, "accepted") << "run " << run;
    }
  }
}

TEST(OwnDevicesTest, ContactsAndKeysTravelAndStayInTheirSealedForms) {
  IdentityState identity{std::optional<IdentityKeys>(keys_with_seed(9))};
  Peer a, b;
  ok(db_add_contact(a.db(), identity, "bob", "Bob 'the' Builder", std::string("pending"), std::string("incoming")));
  ok(db_save_group_key(a.db(), "g1", "ab01"));
  auto changes = pull(b, a);
  ASSERT_FALSE(changes.empty());
  for (const auto& c : changes) {
    // No part of the contact travels in the clear.
    ASSERT_TRUE(!c.val || c.val->find("Builder") == std::string::npos) << c.cid;
    if (c.table == "contacts" && c.cid == "encrypted_data") {
      ASSERT_TRUE(c.val.has_value());
      EXPECT_EQ(c.val->rfind("X'", 0), 0u) << *c.val;
    }
  }
  const char* sealed = "SELECT typeof(encrypted_data), hex(encrypted_data), display_name, status FROM contacts";
  EXPECT_EQ(query(b.raw, sealed), query(a.raw, sealed));
  EXPECT_EQ(query(b.raw, sealed)[0].rfind("blob|", 0), 0u);
  EXPECT_EQ(query(b.raw, "SELECT symmetric_key FROM group_keys"), std::vector<std::string>{"ab01"});
  // The same identity opens what arrived.
  auto contacts = db_get_contacts(b.db(), identity);
  ASSERT_TRUE(contacts.ok());
  ASSERT_EQ(contacts->size(), 1u);
  EXPECT_EQ((*contacts)[0].display_name, "Bob 'the' Builder");
  EXPECT_EQ((*contacts)[0].status, "pending");
  EXPECT_EQ((*contacts)[0].direction, "incoming");
}

// A value of a BLOB column comes only in the one spelling the export writes:
// another spelling of the same bytes would order differently in the merge.
TEST(OwnDevicesTest, ABlobColumnTakesOnlyTheExportedLiteral) {
  IdentityState identity{std::optional<IdentityKeys>(keys_with_seed(9))};
  Peer a, b;
  ok(db_add_contact(a.db(), identity, "bob", "Bob", std::nullopt, std::nullopt));
  auto changes = db_get_changes_since(a.db(), b.site, 0);
  ASSERT_TRUE(changes.ok());
  for (const char* bad : {"x'00ff'", "X'00ff'", "00FF", "'unterminated", "X'0'"}) {
    auto copy = *changes;
    for (auto& c : copy)
      if (c.cid == "encrypted_data") c.val = bad;
    auto applied = db_apply_changes(b.db(), copy);
    ASSERT_FALSE(applied.ok()) << bad;
    EXPECT_NE(applied.error().find("expected an SQL literal"), std::string::npos) << applied.error();
  }
  // Columns before the refused one may be merged (each change stands alone); the value is not.
  EXPECT_TRUE(query(b.raw, "SELECT 1 FROM contacts WHERE typeof(encrypted_data) = 'text' AND encrypted_data <> ''").empty());
  auto applied = db_apply_changes(b.db(), *changes);
  ASSERT_TRUE(applied.ok()) << applied.error();
  EXPECT_EQ(query(b.raw, "SELECT hex(encrypted_data) FROM contacts"),
            query(a.raw, "SELECT hex(encrypted_data) FROM contacts"));
}

// The export lists the registered tables only: what stays on one device
// (known keys, bookmarks, settings, the search index, crash reports) never
// enters a change set.
TEST(OwnDevicesTest, TheExportHoldsOnlyTheReplicatedTables) {
  Peer a, b;
  run_sql(a.raw,
          "INSERT INTO known_keys (peer_id, x25519_public, first_seen, last_seen) VALUES ('p', 'k', 1, 1);"
          "INSERT INTO app_settings (key, value) VALUES ('theme', 'dark');"
          "INSERT INTO crash_reports (id) VALUES ('c1');");
  ok(db_save_cr_sync_state(a.db(), "peer", "AA", 3));
  ok(db_set_app_setting(a.db(), "left_groups", "[\"g1\"]"));
  ok(db_create_group(a.db(), "g1", "G", {"alice"}, std::nullopt));
  a.add("01M1", "hello");
  auto changes = db_get_changes_since(a.db(), b.site, 0);
  ASSERT_TRUE(changes.ok());
  std::set<std::string> tables;
  for (const auto& c : *changes) tables.insert(c.table);
  const auto replicated = replicated_tables();
  for (const auto& t : tables)
    EXPECT_NE(std::find_if(replicated.begin(), replicated.end(), [&](const char* r) { return t == r; }),
              replicated.end())
        << t;
  EXPECT_EQ(tables, (std::set<std::string>{"groups", "group_members", "left_groups", "messages"}));
  // The setting itself stays local; only the left groups' rows travel.
  EXPECT_TRUE(query(a.raw, "SELECT value FROM app_settings WHERE key = 'left_groups'").empty());
}

// A file made before these tables were replicated: its rows are exported
// once the extension registers the tables.
TEST(OwnDevicesTest, RowsWrittenBeforeRegistrationAreExported) {
  SyncTempDir dir;
  IdentityState identity{std::optional<IdentityKeys>(keys_with_seed(3))};
  {
    auto conn = open_captured(dir / "corvalin.db", std::nullopt);
    ASSERT_TRUE(conn.ok());
    DbState plain(std::move(*conn));
    ok(db_add_contact(plain, identity, "bob", "Bob", std::nullopt, std::nullopt));
    ok(db_create_group(plain, "g1", "G", {"alice", "bob"}, std::nullopt));
    ok(db_add_reaction(plain, "m1", "👍", "bob"));
  }
  auto conn = open_captured(dir / "corvalin.db", extension_path());
  ASSERT_TRUE(conn.ok()) << conn.error();
  DbState db(std::move(*conn));
  Peer b;
  auto changes = db_get_changes_since(db, b.site, 0);
  ASSERT_TRUE(changes.ok());
  ASSERT_TRUE(db_apply_changes(b.db(), *changes).ok());
  auto contacts = db_get_contacts(b.db(), identity);
  ASSERT_TRUE(contacts.ok());
  ASSERT_EQ(contacts->size(), 1u);
  EXPECT_EQ((*contacts)[0].display_name, "Bob");
  EXPECT_EQ(query(b.raw, "SELECT group_id, peer_id FROM group_members ORDER BY 2"),
            (std::vector<std::string>{"g1|alice", "g1|bob"}));
  EXPECT_EQ(query(b.raw, "SELECT emoji FROM message_reactions"), std::vector<std::string>{"👍"});
}

}  // namespace
}  // namespace corvalin::testing
