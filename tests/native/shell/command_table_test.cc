// The command table against the system's list of 75 commands and against
// the list the interface calls.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "shell/dispatcher.h"

namespace corvalin {
namespace {

// Compares the names registered in the dispatcher's command table with two lists held here, and
// those lists with the names the interface's TypeScript source declares. The first test takes the
// union of both lists and demands that the table hold just these names, reporting each direction
// apart. The second reads the TypeScript file as text, pulls the quoted names out with regular
// expressions and expects the union minus the names set aside as not called. A command added to or
// dropped from the table therefore has to be changed in the lists here as well.
const std::vector<std::string> kAllCommands = {
    "has_identity", "has_stored_username", "needs_migration", "is_unlocked", "setup_identity",
    "unlock_identity", "migrate_identity", "rotate_identity", "get_identity_info",
    "update_display_name", "reset_identity", "get_x25519_public_key", "encrypt_for_peer",
    "decrypt_from_peer", "sign_key_exchange", "verify_key_exchange", "encrypt_group_message",
    "decrypt_group_message", "encrypt_at_rest", "decrypt_at_rest", "generate_group_key",
    "db_get_migration_version", "db_backup", "db_get_site_id", "db_get_changes_since",
    "db_apply_changes", "db_save_cr_sync_state", "db_get_cr_sync_states", "db_add_message",
    "db_get_all_messages", "db_get_messages_since", "db_get_messages", "db_get_message_ids",
    "db_get_missing_messages", "db_edit_message", "db_delete_single_message", "db_clear_messages",
    "db_delete_messages_for_peer", "db_get_deleted_message_ids", "db_clear_deleted_messages",
    "db_prune_deleted_ids", "db_mark_delivered", "db_mark_delivered_batch",
    "db_get_peer_ids_with_messages", "db_add_reaction", "db_remove_reaction",
    "db_get_all_reactions", "db_add_contact", "db_get_contacts", "db_update_contact_status",
    "db_remove_contact", "db_create_group", "db_get_groups", "db_delete_group",
    "db_remove_group_member", "db_save_group_key", "db_get_all_group_keys", "db_save_known_key",
    "db_get_known_key", "db_get_all_known_keys", "db_update_known_key_display_name",
    "db_clear_known_keys", "db_index_message", "db_search_messages", "db_get_app_setting",
    "db_set_app_setting", "db_get_crash_reporting_enabled", "db_set_crash_reporting_enabled",
    "db_add_crash_report", "db_get_crash_reports", "db_clear_crash_reports", "list_directory",
    "read_file_chunk", "save_file", "get_downloads_dir"};

// Commands of our own beside the 75: pages of stored messages, one stored
// message by id, the author signatures of messages, a group post sealed and
// signed in one call, a contact moved to its rotated id, and several
// settings read in one call.
const std::vector<std::string> kAddedCommands = {"db_get_recent_messages",
                                                 "db_get_messages_before",
                                                 "db_get_message", "sign_message_author",
                                                 "verify_message_author", "seal_group_message",
                                                 "db_move_contact", "db_get_app_settings"};

// The commands the interface has no use for.
const std::set<std::string> kNotCalledByTheInterface = {
    "db_backup", "db_get_migration_version", "db_get_messages", "db_get_message_ids",
    "db_get_missing_messages"};

// Collapses repeated names, so its size falls below that of the table when a name is registered
// twice; the first test relies on that difference.
std::set<std::string> table_names() {
  std::set<std::string> names;
  for (const Command& c : command_table()) names.insert(std::string(c.name));
  return names;
}

TEST(CommandTable, HoldsEachOfTheSeventyFiveCommandsOnce) {
  // Guards the list above: a name lost or added there by an edit stops the test before the
  // comparisons below could blame the table.
  ASSERT_EQ(kAllCommands.size(), 75u);
  EXPECT_EQ(command_table().size(), table_names().size()) << "a name appears twice";
  std::set<std::string> all(kAllCommands.begin(), kAllCommands.end());
  all.insert(kAddedCommands.begin(), kAddedCommands.end());
  std::vector<std::string> missing, unknown;
  // Looks both ways, since a renamed command shows up twice: its old name as missing and its new
  // one as unknown.
  for (const auto& n : all)
    if (!table_names().count(n)) missing.push_back(n);
  for (const auto& n : table_names())
    if (!all.count(n)) unknown.push_back(n);
  EXPECT_TRUE(unknown.empty()) << "not a command of the system: " << ::testing::PrintToString(unknown);
  EXPECT_TRUE(missing.empty()) << "not in the table: " << ::testing::PrintToString(missing);
}

TEST(CommandTable, MatchesTheInterfacesCommandList) {
  std::ifstream in(CORVALIN_SOURCE_DIR "/ui/base/commands.ts");
  // Without the file there is nothing to compare, so the test counts as skipped, not as passed.
  if (!in) GTEST_SKIP() << "ui/base/commands.ts does not exist yet";
  std::stringstream text;
  text << in.rdbuf();
  std::string source = text.str();
  std::smatch list;
  // The capture runs to the first closing bracket, so the TypeScript list must hold none inside,
  // not even in a remark.
  ASSERT_TRUE(std::regex_search(source, list,
                                std::regex(R"(export const COMMAND_NAMES = \[([^\]]*)\] as const)")))
      << "COMMAND_NAMES not found";
  std::set<std::string> called;
  std::string body = list[1];
  std::regex quoted("\"([^\"]+)\"");
  // insert() tells through second whether the name was new; the set alone would hide a name listed
  // twice.
  for (auto it = std::sregex_iterator(body.begin(), body.end(), quoted); it != std::sregex_iterator(); ++it)
    EXPECT_TRUE(called.insert((*it)[1]).second) << "listed twice: " << (*it)[1];
  // 75 names, less the 5 not called, plus the 8 added, makes 78.
  EXPECT_EQ(called.size(), kAllCommands.size() - kNotCalledByTheInterface.size() + kAddedCommands.size());
  std::set<std::string> expected(kAddedCommands.begin(), kAddedCommands.end());
  for (const auto& n : kAllCommands)
    if (!kNotCalledByTheInterface.count(n)) expected.insert(n);
  EXPECT_EQ(called, expected);
  // The equality above compares two lists and does not touch the table; this loop ties the
  // interface's names to what can be dispatched.
  for (const auto& n : called) EXPECT_TRUE(table_names().count(n)) << n << " is not in the table";
}

}  // namespace
}  // namespace corvalin
