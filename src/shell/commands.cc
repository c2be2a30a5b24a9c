// The command table: the 75 commands the interface can call and, beside
// them, two pages of stored messages, one stored message by id, the author
// signatures of messages and a group post sealed and signed in one call, each
// with its parameters in declared order
// (managed state first; the contact commands take the database before the
// identity) and its worker. Rows follow the command index.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/contacts.h"
#include "db/database.h"
#include "db/groups.h"
#include "db/known_keys.h"
#include "db/message_edits.h"
#include "db/message_pages.h"
#include "db/messages.h"
#include "db/rotation.h"
#include "db/reactions.h"
#include "db/search.h"
#include "db/settings.h"
#include "db/sync.h"
#include "identity/author_signature.h"
#include "identity/crypto_commands.h"
#include "identity/lifecycle.h"
#include "shell/dispatcher.h"
#include "shell/files.h"

namespace corvalin {

// Argument records decode through their own functions and keep their texts.
template <>
struct RecordDecoder<ChatMessagePayload> {
  // An explicit specialization replaces the general template whole and inherits nothing from it,
  // so each of these four has to declare its own decode. They stand ahead of build_table because a
  // specialization must be declared before the first use that would instantiate the template for
  // that type, and outside the unnamed namespace because they belong to the namespace of the
  // template. This one serves the single "message" argument of db_add_message: the record's fields
  // sit inside that object, not beside it as arguments of their own.
  static Result<ChatMessagePayload> decode(const nlohmann::json& v) {
    return decode_chat_message_payload(v);
  }
};
// Used by the db_index_message row. Its argument is also called "message", as in db_add_message,
// but the type named in the row picks the decoder, so the two records can differ in their fields
// without the key telling them apart.
template <>
struct RecordDecoder<IndexMessagePayload> {
  static Result<IndexMessagePayload> decode(const nlohmann::json& v) {
    return decode_index_message_payload(v);
  }
};
// Used by the "report" argument of db_add_crash_report. The other crash report rows take the
// database and at most a plain bool, so a change to this record's decoding reaches that one
// command.
template <>
struct RecordDecoder<CrashReportPayload> {
  static Result<CrashReportPayload> decode(const nlohmann::json& v) {
    return decode_crash_report_payload(v);
  }
};
// Decodes one change, while the db_apply_changes row asks for a vector of them under "changes". A
// body such as {"changes":[{...}]} is three levels deep and goes to the plain parser, because its
// array does not start with a digit. An empty list takes the other path: parse_command_args files
// it as an empty byte array, and CommandArgs::find hands it back as an empty JSON array.
template <>
struct RecordDecoder<CrChange> {
  static Result<CrChange> decode(const nlohmann::json& v) { return decode_cr_change(v); }
};

namespace {

// Gives the save_file row a worker whose parameters are exactly the types the row names, text and
// a byte vector; any conversion to what save_file takes happens in this call. The vector is the
// type CommandArgs::byte_arrays holds. A body with "data":[80,75,3] arrives there as three bytes,
// whereas [1,256] spoils the shortcut at 256 and the body is parsed again, leaving "data" as an
// ordinary array in the JSON tree.
Result<void> save_file_command(const std::string& path, const std::vector<std::uint8_t>& data) {
  return save_file(path, data);
}

// Builds each row from the name a call uses, the worker, and then one entry per worker parameter.
// `db` and `identity` stand for shared state and carry no key, while each arg pairs a key in the
// call's arguments with the type the worker receives. An std::optional type means the worker has
// to cope with an empty value. The local Bytes is a plain vector of bytes and hides any Bytes of
// the enclosing namespace within this function.
std::vector<Command> build_table() {
  using Text = std::string;
  using OptText = std::optional<std::string>;
  using Texts = std::vector<std::string>;
  using I32 = std::int32_t;
  using I64 = std::int64_t;
  using U64 = std::uint64_t;
  using Bytes = std::vector<std::uint8_t>;
  // Entries line up with worker parameters by position, and the compiler cannot tell two texts
  // apart: swapping "oldPeerId" and "newPeerId" in db_move_contact would still build and move the
  // contact the wrong way. Rows that need both states put db before identity, rotate_identity
  // included; keep to that in new rows, since calls taking two locks in opposite orders can
  // deadlock. The call name equals the worker's name except for rotate_identity and save_file, so
  // renaming a worker must leave the quoted name alone. The braced list copies its elements into
  // the vector, so Command must stay copyable.
  return {
      // identity lifecycle
      make_command("has_identity", has_identity),
      make_command("has_stored_username", has_stored_username),
      make_command("needs_migration", needs_migration),
      make_command("is_unlocked", is_unlocked, identity),
      make_command("setup_identity", setup_identity, identity, arg<Text>("username"),
                   arg<Text>("password"), arg<Text>("displayName")),
      make_command("unlock_identity", unlock_identity, identity, arg<Text>("password"),
                   arg<OptText>("username")),
      make_command("migrate_identity", migrate_identity, identity, arg<Text>("password"),
                   arg<OptText>("username")),
      make_command("rotate_identity", rotate_identity_keeping_data, db, identity,
                   arg<Text>("currentPassword"),
                   arg<Text>("newUsername"), arg<Text>("newPassword")),
      make_command("get_identity_info", get_identity_info, identity),
      make_command("update_display_name", update_display_name, arg<Text>("displayName")),
      make_command("reset_identity", reset_identity, identity),

      // cryptography
      make_command("get_x25519_public_key", get_x25519_public_key, identity),
      make_command("encrypt_for_peer", encrypt_for_peer, identity,
                   arg<Text>("remoteX25519PublicHex"), arg<Text>("remotePeerId"),
                   arg<Text>("plaintext")),
      make_command("decrypt_from_peer", decrypt_from_peer, identity,
                   arg<Text>("remoteX25519PublicHex"), arg<Text>("remotePeerId"),
                   arg<Text>("ciphertextHex")),
      make_command("sign_key_exchange", sign_key_exchange, identity, arg<Text>("x25519PublicHex")),
      make_command("verify_key_exchange", verify_key_exchange, arg<Text>("senderEd25519PubHex"),
                   arg<Text>("x25519PublicHex"), arg<Text>("signatureHex")),
      make_command("sign_message_author", sign_message_author, identity, arg<Text>("id"),
                   arg<Text>("conversation"), arg<Text>("senderPeerId"), arg<I64>("timestamp"),
                   arg<Text>("kind"), arg<Text>("body")),
      make_command("seal_group_message", seal_group_message, identity, arg<Text>("keyHex"),
                   arg<Text>("plaintext"), arg<Text>("id"), arg<Text>("conversation"),
                   arg<Text>("senderPeerId"), arg<I64>("timestamp"), arg<Text>("kind")),
      make_command("verify_message_author", verify_message_author, arg<Text>("id"),
                   arg<Text>("conversation"), arg<Text>("senderPeerId"), arg<I64>("timestamp"),
                   arg<Text>("kind"), arg<Text>("body"), arg<Text>("signatureHex")),
      make_command("encrypt_group_message", encrypt_group_message, arg<Text>("keyHex"),
                   arg<Text>("plaintext")),
      make_command("decrypt_group_message", decrypt_group_message, arg<Text>("keyHex"),
                   arg<Text>("ciphertextHex")),
      make_command("encrypt_at_rest", encrypt_at_rest, identity, arg<Text>("plaintextHex")),
      make_command("decrypt_at_rest", decrypt_at_rest, identity, arg<Text>("ciphertextHex")),
      make_command("generate_group_key", generate_group_key),

      // database connection
      make_command("db_get_migration_version", db_get_migration_version, db),
      make_command("db_backup", db_backup, db, arg<Text>("path")),

      // change-set sync
      make_command("db_get_site_id", db_get_site_id, db),
      make_command("db_get_changes_since", db_get_changes_since, db, arg<Text>("peerSiteId"),
                   arg<I64>("sinceVersion"), arg<std::optional<I64>>("limit")),
      make_command("db_apply_changes", db_apply_changes, db, arg<std::vector<CrChange>>("changes")),
      make_command("db_save_cr_sync_state", db_save_cr_sync_state, db, arg<Text>("peerId"),
                   arg<Text>("siteId"), arg<I64>("lastSeenVersion")),
      make_command("db_get_cr_sync_states", db_get_cr_sync_states, db),

      // messages
      make_command("db_add_message", db_add_message, db, arg<ChatMessagePayload>("message")),
      make_command("db_get_all_messages", db_get_all_messages, db),
      make_command("db_get_messages_since", db_get_messages_since, db, arg<Text>("lastId")),
      make_command("db_get_messages", db_get_messages, db, arg<Text>("peerId1"),
                   arg<Text>("peerId2")),
      make_command("db_get_message", db_get_message, db, arg<Text>("id")),
      make_command("db_get_message_ids", db_get_message_ids, db, arg<Text>("peerId1"),
                   arg<Text>("peerId2")),
      make_command("db_get_missing_messages", db_get_missing_messages, db, arg<Text>("peerId1"),
                   arg<Text>("peerId2"), arg<Texts>("knownIds")),
      // pages, so the interface holds the newest of a history, not all of it
      make_command("db_get_recent_messages", db_get_recent_messages, db,
                   arg<I64>("perConversation"), arg<Text>("ownPeerId")),
      make_command("db_get_messages_before", db_get_messages_before, db, arg<Text>("peerId1"),
                   arg<Text>("peerId2"), arg<Text>("beforeId"), arg<I64>("limit")),

      // edits, deletions and delivery
      make_command("db_edit_message", db_edit_message, db, arg<Text>("id"), arg<Text>("newBody"),
                   arg<bool>("encrypted"), arg<I64>("editedAt"), arg<OptText>("signature")),
      make_command("db_delete_single_message", db_delete_single_message, db, arg<Text>("id")),
      make_command("db_clear_messages", db_clear_messages, db),
      make_command("db_delete_messages_for_peer", db_delete_messages_for_peer, db,
                   arg<Text>("peerId1"), arg<Text>("peerId2")),
      make_command("db_get_deleted_message_ids", db_get_deleted_message_ids, db),
      make_command("db_clear_deleted_messages", db_clear_deleted_messages, db),
      make_command("db_prune_deleted_ids", db_prune_deleted_ids, db, arg<I64>("maxKeep")),
      make_command("db_mark_delivered", db_mark_delivered, db, arg<Text>("id"),
                   arg<std::optional<I32>>("status")),
      make_command("db_mark_delivered_batch", db_mark_delivered_batch, db, arg<Texts>("ids"),
                   arg<I32>("status")),
      make_command("db_get_peer_ids_with_messages", db_get_peer_ids_with_messages, db),

      // reactions
      make_command("db_add_reaction", db_add_reaction, db, arg<Text>("messageId"),
                   arg<Text>("emoji"), arg<Text>("peerId")),
      make_command("db_remove_reaction", db_remove_reaction, db, arg<Text>("messageId"),
                   arg<Text>("emoji"), arg<Text>("peerId")),
      make_command("db_get_all_reactions", db_get_all_reactions, db),

      // contacts: the database lock, then the identity lock
      make_command("db_add_contact", db_add_contact, db, identity, arg<Text>("peerId"),
                   arg<Text>("displayName"), arg<OptText>("status"), arg<OptText>("direction")),
      make_command("db_get_contacts", db_get_contacts, db, identity),
      make_command("db_update_contact_status", db_update_contact_status, db, identity,
                   arg<Text>("peerId"), arg<Text>("status")),
      make_command("db_remove_contact", db_remove_contact, db, arg<Text>("peerId")),
      make_command("db_move_contact", db_move_contact, db, identity, arg<Text>("oldPeerId"),
                   arg<Text>("newPeerId")),

      // groups, group keys, known keys
      make_command("db_create_group", db_create_group, db, arg<Text>("id"), arg<Text>("name"),
                   arg<Texts>("members"), arg<OptText>("creatorPeerId")),
      make_command("db_get_groups", db_get_groups, db),
      make_command("db_delete_group", db_delete_group, db, arg<Text>("id")),
      make_command("db_remove_group_member", db_remove_group_member, db, arg<Text>("groupId"),
                   arg<Text>("peerId")),
      make_command("db_save_group_key", db_save_group_key, db, arg<Text>("groupId"),
                   arg<Text>("symmetricKey")),
      make_command("db_get_all_group_keys", db_get_all_group_keys, db),
      make_command("db_save_known_key", db_save_known_key, db, arg<Text>("peerId"),
                   arg<Text>("x25519Public")),
      make_command("db_get_known_key", db_get_known_key, db, arg<Text>("peerId")),
      make_command("db_get_all_known_keys", db_get_all_known_keys, db),
      make_command("db_update_known_key_display_name", db_update_known_key_display_name, db,
                   arg<Text>("peerId"), arg<Text>("displayName")),
      make_command("db_clear_known_keys", db_clear_known_keys, db),

      // full-text search
      make_command("db_index_message", db_index_message, db, arg<IndexMessagePayload>("message")),
      make_command("db_search_messages", db_search_messages, db, arg<Text>("query"),
                   arg<std::optional<I64>>("limit")),

      // settings and crash reports
      make_command("db_get_app_setting", db_get_app_setting, db, arg<Text>("key")),
      make_command("db_get_app_settings", db_get_app_settings, db,
                   arg<Texts>("keys")),
      make_command("db_set_app_setting", db_set_app_setting, db, arg<Text>("key"),
                   arg<Text>("value")),
      make_command("db_get_crash_reporting_enabled", db_get_crash_reporting_enabled, db),
      make_command("db_set_crash_reporting_enabled", db_set_crash_reporting_enabled, db,
                   arg<bool>("enabled")),
      make_command("db_add_crash_report", db_add_crash_report, db,
                   arg<CrashReportPayload>("report")),
      make_command("db_get_crash_reports", db_get_crash_reports, db),
      make_command("db_clear_crash_reports", db_clear_crash_reports, db),

      // files
      make_command("list_directory", list_directory, arg<Text>("path")),
      make_command("read_file_chunk", read_file_chunk, arg<Text>("path"), arg<U64>("offset"),
                   arg<U64>("length")),
      make_command("save_file", save_file_command, arg<Text>("path"), arg<Bytes>("data")),
      make_command("get_downloads_dir", get_downloads_dir),
  };
}

}  // namespace

// Hands out a view, not a copy: the span is a pointer and a length into the table below. It stays
// valid because that vector is const, so its elements never move, and lives until static objects
// are destroyed at exit. Code that runs later than that must not use a span it has kept.
std::span<const Command> command_table() {
  // Built on the first call rather than at program start, so it does not depend on the order in
  // which other files' globals are set up. The language makes this initialization safe when
  // several threads call at once: one builds and the others wait. If building throws, the next
  // call tries again.
  static const std::vector<Command> table = build_table();
  return table;
}

}  // namespace corvalin
