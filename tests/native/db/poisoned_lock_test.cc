// After a command has failed inside the database lock, every command answers
// the lock text and runs no statement.
#include <gtest/gtest.h>

#include <functional>

#include "db/contacts.h"
#include "db/database.h"
#include "db/groups.h"
#include "db/known_keys.h"
#include "db/message_edits.h"
#include "db/message_pages.h"
#include "db/messages.h"
#include "db/reactions.h"
#include "db/search.h"
#include "db/settings.h"
#include "db_test_util.h"

namespace corvalin {
namespace {

// Calls each listed database command once on a database whose lock has already been poisoned, and
// compares the error text that comes back. The commands return different Result types, so each is
// wrapped in a lambda that reduces its result to a string, which lets one table and one loop cover
// them. The calls share a single TestDb and, where needed, one identity and one backup path, which
// the lambdas hold by reference and which must therefore outlive the table. The order matters:
// build the table, poison the lock, start counting statements, run the calls, and then check that
// nothing was executed, written or poisoned further.
template <typename T>
std::string error_of(const Result<T>& r) {
  // A command that succeeds yields a text that can't equal the lock message, so the comparison
  // fails and the output shows what happened. error() is read only on the failure branch.
  return r.ok() ? "<succeeded>" : r.error();
}

TEST(PoisonedLock, EveryCommandAnswersTheLockTextAndRunsNoStatement) {
  testing::TestDb t;
  IdentityKeys keys;
  // The identity holds a key set, so the contact commands that take it have no missing identity to
  // complain about and the lock text remains the expected answer.
  keys.seed.fill(1);
  IdentityState identity{std::optional<IdentityKeys>(keys)};
  // The path is only named here, not created, so a file found there at the end would have come
  // from db_backup.
  const std::string path = (t.dir / "backup.db").string();

  using Call = std::function<std::string(DbState&)>;
  // The list is kept by hand: a new command is covered once it has an entry here. The arguments
  // are small placeholders that match no stored rows, such as group "g" or message "i", because
  // the lock has to refuse the call before they matter.
  const std::vector<std::pair<const char*, Call>> commands = {
      {"db_backup", [&](DbState& db) { return error_of(db_backup(db, path)); }},
      {"db_add_message", [](DbState& db) { return error_of(db_add_message(db, {})); }},
      {"db_get_all_messages", [](DbState& db) { return error_of(db_get_all_messages(db)); }},
      {"db_get_messages", [](DbState& db) { return error_of(db_get_messages(db, "a", "b")); }},
      {"db_get_messages_since", [](DbState& db) { return error_of(db_get_messages_since(db, "")); }},
      {"db_get_message_ids", [](DbState& db) { return error_of(db_get_message_ids(db, "a", "b")); }},
      {"db_get_missing_messages",
       [](DbState& db) { return error_of(db_get_missing_messages(db, "a", "b", {"x"})); }},
      {"db_get_recent_messages", [](DbState& db) { return error_of(db_get_recent_messages(db, 5, "a")); }},
      {"db_get_messages_before",
       [](DbState& db) { return error_of(db_get_messages_before(db, "a", "b", "", 5)); }},
      {"db_edit_message", [](DbState& db) { return error_of(db_edit_message(db, "i", "b", false, 1)); }},
      {"db_delete_single_message", [](DbState& db) { return error_of(db_delete_single_message(db, "i")); }},
      {"db_clear_messages", [](DbState& db) { return error_of(db_clear_messages(db)); }},
      {"db_delete_messages_for_peer",
       [](DbState& db) { return error_of(db_delete_messages_for_peer(db, "a", "b")); }},
      {"db_get_deleted_message_ids", [](DbState& db) { return error_of(db_get_deleted_message_ids(db)); }},
      {"db_clear_deleted_messages", [](DbState& db) { return error_of(db_clear_deleted_messages(db)); }},
      {"db_prune_deleted_ids", [](DbState& db) { return error_of(db_prune_deleted_ids(db, 5)); }},
      {"db_mark_delivered", [](DbState& db) { return error_of(db_mark_delivered(db, "i", 2)); }},
      {"db_mark_delivered_batch", [](DbState& db) { return error_of(db_mark_delivered_batch(db, {"i"}, 2)); }},
      {"db_get_peer_ids_with_messages", [](DbState& db) { return error_of(db_get_peer_ids_with_messages(db)); }},
      {"db_add_reaction", [](DbState& db) { return error_of(db_add_reaction(db, "m", "e", "p")); }},
      {"db_remove_reaction", [](DbState& db) { return error_of(db_remove_reaction(db, "m", "e", "p")); }},
      {"db_get_all_reactions", [](DbState& db) { return error_of(db_get_all_reactions(db)); }},
      {"db_add_contact",
       [&](DbState& db) { return error_of(db_add_contact(db, identity, "p", "n", std::nullopt, std::nullopt)); }},
      {"db_get_contacts", [&](DbState& db) { return error_of(db_get_contacts(db, identity)); }},
      {"db_update_contact_status",
       [&](DbState& db) { return error_of(db_update_contact_status(db, identity, "p", "s")); }},
      {"db_remove_contact", [](DbState& db) { return error_of(db_remove_contact(db, "p")); }},
      {"db_create_group",
       [](DbState& db) { return error_of(db_create_group(db, "g", "n", {"a"}, std::nullopt)); }},
      {"db_get_groups", [](DbState& db) { return error_of(db_get_groups(db)); }},
      {"db_delete_group", [](DbState& db) { return error_of(db_delete_group(db, "g")); }},
      {"db_remove_group_member", [](DbState& db) { return error_of(db_remove_group_member(db, "g", "p")); }},
      {"db_save_group_key", [](DbState& db) { return error_of(db_save_group_key(db, "g", "k")); }},
      {"db_get_all_group_keys", [](DbState& db) { return error_of(db_get_all_group_keys(db)); }},
      {"db_save_known_key", [](DbState& db) { return error_of(db_save_known_key(db, "p", "k")); }},
      {"db_get_known_key", [](DbState& db) { return error_of(db_get_known_key(db, "p")); }},
      {"db_get_all_known_keys", [](DbState& db) { return error_of(db_get_all_known_keys(db)); }},
      {"db_update_known_key_display_name",
       [](DbState& db) { return error_of(db_update_known_key_display_name(db, "p", "n")); }},
      {"db_clear_known_keys", [](DbState& db) { return error_of(db_clear_known_keys(db)); }},
      {"db_index_message", [](DbState& db) { return error_of(db_index_message(db, {"m", "b", "s", 1})); }},
      {"db_search_messages", [](DbState& db) { return error_of(db_search_messages(db, "x", std::nullopt)); }},
      {"db_get_app_setting", [](DbState& db) { return error_of(db_get_app_setting(db, "k")); }},
      {"db_set_app_setting", [](DbState& db) { return error_of(db_set_app_setting(db, "k", "v")); }},
      {"db_get_crash_reporting_enabled",
       [](DbState& db) { return error_of(db_get_crash_reporting_enabled(db)); }},
      {"db_set_crash_reporting_enabled",
       [](DbState& db) { return error_of(db_set_crash_reporting_enabled(db, true)); }},
      {"db_add_crash_report", [](DbState& db) { return error_of(db_add_crash_report(db, {})); }},
      {"db_get_crash_reports", [](DbState& db) { return error_of(db_get_crash_reports(db)); }},
      {"db_clear_crash_reports", [](DbState& db) { return error_of(db_clear_crash_reports(db)); }},
      {"finalize_database", [](DbState& db) { return error_of(finalize_database(db)); }},
  };

  // Poisoning comes before the counter is created, so statements run while causing the fault stay
  // out of the count. The table above is only built by then; none of its lambdas has run yet.
  testing::poison_by_fault(*t.state);
  testing::StatementCounter counter(t.raw);
  // The full text is compared, not just a prefix, and EXPECT lets the loop go on after a mismatch,
  // so one run reports each deviating command by name.
  for (const auto& [name, call] : commands)
    EXPECT_EQ(call(t.db()), "database lock failed: poisoned lock: another task failed inside") << name;
  // This command stands outside the table because its text begins with "db lock failed" where the
  // others say "database lock failed".
  EXPECT_EQ(error_of(db_get_migration_version(t.db())),
            "db lock failed: poisoned lock: another task failed inside");
  // One count covers the whole loop and the migration version call. A nonzero value shows that
  // some command got past the lock, but not which one.
  EXPECT_EQ(counter.count(), 0);
  // The counter watches a single connection, so a backup file created by other means would not
  // show in it; the file's absence is checked separately.
  EXPECT_FALSE(std::filesystem::exists(path));
  // The identity lock is never taken behind a poisoned database lock.
  EXPECT_FALSE(identity.poisoned());
}

}  // namespace
}  // namespace corvalin
