// Every back-end command the interface calls, as one closed list mirrored
// from the back end's dispatcher table (a native test compares the two), with
// the argument and result types of each and one typed function per command.
// A misspelt name or a wrong argument key fails to compile.

import { invokeCommand } from "./shell";
import type {
  ChatMessagePayload,
  ContactDirection,
  ContactRecord,
  ContactStatus,
  CrChange,
  CrSyncStateRecord,
  CrashReportPayload,
  DeliveryLevel,
  DirEntry,
  GroupKeyRecord,
  GroupRecord,
  IdentityInfo,
  IndexMessagePayload,
  KnownKeyRecord,
  MessageRecord,
  ReactionRecord,
  RotationResult,
  SearchResult,
} from "./records";

export const COMMAND_NAMES = [
  "has_identity",
  "needs_migration",
  "is_unlocked",
  "has_stored_username",
  "setup_identity",
  "unlock_identity",
  "migrate_identity",
  "get_identity_info",
  "get_x25519_public_key",
  "update_display_name",
  "rotate_identity",
  "reset_identity",
  "sign_key_exchange",
  "verify_key_exchange",
  "sign_message_author",
  "verify_message_author",
  "seal_group_message",
  "encrypt_for_peer",
  "decrypt_from_peer",
  "generate_group_key",
  "encrypt_at_rest",
  "decrypt_at_rest",
  "encrypt_group_message",
  "decrypt_group_message",
  "db_add_message",
  "db_get_all_messages",
  "db_get_messages_since",
  "db_get_message",
  "db_get_recent_messages",
  "db_get_messages_before",
  "db_edit_message",
  "db_delete_single_message",
  "db_delete_messages_for_peer",
  "db_clear_messages",
  "db_get_deleted_message_ids",
  "db_clear_deleted_messages",
  "db_prune_deleted_ids",
  "db_mark_delivered",
  "db_mark_delivered_batch",
  "db_get_peer_ids_with_messages",
  "db_index_message",
  "db_search_messages",
  "db_add_reaction",
  "db_remove_reaction",
  "db_get_all_reactions",
  "db_get_known_key",
  "db_get_all_known_keys",
  "db_save_known_key",
  "db_update_known_key_display_name",
  "db_clear_known_keys",
  "db_add_contact",
  "db_get_contacts",
  "db_update_contact_status",
  "db_remove_contact",
  "db_move_contact",
  "db_get_app_setting",
  "db_get_app_settings",
  "db_set_app_setting",
  "db_create_group",
  "db_get_groups",
  "db_delete_group",
  "db_remove_group_member",
  "db_save_group_key",
  "db_get_all_group_keys",
  "db_get_site_id",
  "db_get_changes_since",
  "db_apply_changes",
  "db_save_cr_sync_state",
  "db_get_cr_sync_states",
  "db_add_crash_report",
  "db_get_crash_reports",
  "db_clear_crash_reports",
  "db_get_crash_reporting_enabled",
  "db_set_crash_reporting_enabled",
  "list_directory",
  "read_file_chunk",
  "get_downloads_dir",
  "save_file",
] as const;

export type CommandName = (typeof COMMAND_NAMES)[number];

type None = Record<string, never>;

/** Arguments (camel-case keys) and result of each command. */
export interface CommandSignatures {
  has_identity: [None, boolean];
  needs_migration: [None, boolean];
  is_unlocked: [None, boolean];
  has_stored_username: [None, boolean];
  setup_identity: [{ username: string; password: string; displayName: string }, null];
  unlock_identity: [{ password: string; username: string | null }, null];
  migrate_identity: [{ password: string; username: string | null }, null];
  get_identity_info: [None, IdentityInfo];
  get_x25519_public_key: [None, string];
  update_display_name: [{ displayName: string }, null];
  rotate_identity: [{ currentPassword: string; newUsername: string; newPassword: string }, RotationResult];
  reset_identity: [None, null];
  sign_key_exchange: [{ x25519PublicHex: string }, string];
  verify_key_exchange: [{ senderEd25519PubHex: string; x25519PublicHex: string; signatureHex: string }, boolean];
  sign_message_author: [AuthoredFields, string];
  verify_message_author: [AuthoredFields & { signatureHex: string }, boolean];
  seal_group_message: [SealFields & { keyHex: string; plaintext: string }, SealedPost];
  encrypt_for_peer: [{ remoteX25519PublicHex: string; remotePeerId: string; plaintext: string }, string];
  decrypt_from_peer: [{ remoteX25519PublicHex: string; remotePeerId: string; ciphertextHex: string }, string];
  generate_group_key: [None, string];
  encrypt_at_rest: [{ plaintextHex: string }, string];
  decrypt_at_rest: [{ ciphertextHex: string }, string];
  encrypt_group_message: [{ keyHex: string; plaintext: string }, string];
  decrypt_group_message: [{ keyHex: string; ciphertextHex: string }, string];
  db_add_message: [{ message: ChatMessagePayload }, null];
  db_get_all_messages: [None, MessageRecord[]];
  db_get_messages_since: [{ lastId: string }, MessageRecord[]];
  db_get_message: [{ id: string }, MessageRecord | null];
  db_get_recent_messages: [{ perConversation: number; ownPeerId: string }, MessageRecord[]];
  db_get_messages_before: [{ peerId1: string; peerId2: string; beforeId: string; limit: number }, MessageRecord[]];
  db_edit_message: [{ id: string; newBody: string; encrypted: boolean; editedAt: number; signature?: string | null }, null];
  db_delete_single_message: [{ id: string }, null];
  db_delete_messages_for_peer: [{ peerId1: string; peerId2: string }, null];
  db_clear_messages: [None, null];
  db_get_deleted_message_ids: [None, string[]];
  db_clear_deleted_messages: [None, null];
  db_prune_deleted_ids: [{ maxKeep: number }, number];
  db_mark_delivered: [{ id: string; status: DeliveryLevel }, null];
  db_mark_delivered_batch: [{ ids: string[]; status: DeliveryLevel }, null];
  db_get_peer_ids_with_messages: [None, string[]];
  db_index_message: [{ message: IndexMessagePayload }, null];
  db_search_messages: [{ query: string; limit?: number | null }, SearchResult[]];
  db_add_reaction: [{ messageId: string; emoji: string; peerId: string }, null];
  db_remove_reaction: [{ messageId: string; emoji: string; peerId: string }, null];
  db_get_all_reactions: [None, ReactionRecord[]];
  db_get_known_key: [{ peerId: string }, KnownKeyRecord | null];
  db_get_all_known_keys: [None, KnownKeyRecord[]];
  db_save_known_key: [{ peerId: string; x25519Public: string }, null];
  db_update_known_key_display_name: [{ peerId: string; displayName: string }, null];
  db_clear_known_keys: [None, null];
  db_add_contact: [
    { peerId: string; displayName: string; status?: ContactStatus | null; direction?: ContactDirection | null },
    null,
  ];
  db_get_contacts: [None, ContactRecord[]];
  db_update_contact_status: [{ peerId: string; status: ContactStatus }, null];
  db_remove_contact: [{ peerId: string }, null];
  db_move_contact: [{ oldPeerId: string; newPeerId: string }, null];
  db_get_app_setting: [{ key: string }, string | null];
  db_get_app_settings: [{ keys: string[] }, (string | null)[]];
  db_set_app_setting: [{ key: string; value: string }, null];
  db_create_group: [{ id: string; name: string; members: string[]; creatorPeerId?: string | null }, null];
  db_get_groups: [None, GroupRecord[]];
  db_delete_group: [{ id: string }, null];
  db_remove_group_member: [{ groupId: string; peerId: string }, null];
  db_save_group_key: [{ groupId: string; symmetricKey: string }, null];
  db_get_all_group_keys: [None, GroupKeyRecord[]];
  db_get_site_id: [None, string];
  db_get_changes_since: [{ peerSiteId: string; sinceVersion: number; limit?: number }, CrChange[]];
  db_apply_changes: [{ changes: CrChange[] }, number];
  db_save_cr_sync_state: [{ peerId: string; siteId: string; lastSeenVersion: number }, null];
  db_get_cr_sync_states: [None, CrSyncStateRecord[]];
  db_add_crash_report: [{ report: CrashReportPayload }, null];
  db_get_crash_reports: [None, CrashReportPayload[]];
  db_clear_crash_reports: [None, null];
  db_get_crash_reporting_enabled: [None, boolean];
  db_set_crash_reporting_enabled: [{ enabled: boolean }, null];
  list_directory: [{ path: string }, DirEntry[]];
  read_file_chunk: [{ path: string; offset: number; length: number }, string];
  get_downloads_dir: [None, string];
  save_file: [{ path: string; data: number[] }, null];
}

// Fails to compile when the list and the signatures stop naming the same commands.
type Same<A, B> = [A] extends [B] ? ([B] extends [A] ? true : never) : never;
const listMatchesSignatures: Same<CommandName, keyof CommandSignatures> = true;
void listMatchesSignatures;

export type CommandArgs<N extends CommandName> = CommandSignatures[N][0];
export type CommandResult<N extends CommandName> = CommandSignatures[N][1];

/** Hears every command that succeeded, with its arguments; see `observeCommands`. */
export type CommandObserver = (name: CommandName, args: unknown) => void;

let commandObserver: CommandObserver | null = null;

/**
 * Sets the one observer of succeeded commands (the sync area, which pushes
 * to the user's other devices after a change of a replicated table); the
 * call returns the removal. An observer that throws never fails the command.
 */
export function observeCommands(observer: CommandObserver): () => void {
  commandObserver = observer;
  return () => {
    if (commandObserver === observer) commandObserver = null;
  };
}

/** Calls one back-end command with its typed arguments. */
export function call<N extends CommandName>(
  name: N,
  ...args: CommandArgs<N> extends None ? [] : [CommandArgs<N>]
): Promise<CommandResult<N>> {
  const done = invokeCommand<CommandResult<N>>(name, args[0]);
  if (commandObserver === null) return done;
  return done.then((result) => {
    try {
      commandObserver?.(name, args[0]);
    } catch {
      // the command itself succeeded
    }
    return result;
  });
}

// Identity and cryptography.
export const hasIdentity = () => call("has_identity");
export const needsMigration = () => call("needs_migration");
export const isUnlocked = () => call("is_unlocked");
export const hasStoredUsername = () => call("has_stored_username");
export const setupIdentity = (username: string, password: string, displayName: string) =>
  call("setup_identity", { username, password, displayName });
export const unlockIdentity = (password: string, username: string | null) =>
  call("unlock_identity", { password, username });
export const migrateIdentity = (password: string, username: string | null) =>
  call("migrate_identity", { password, username });
export const getIdentityInfo = () => call("get_identity_info");
export const getX25519PublicKey = () => call("get_x25519_public_key");
export const updateDisplayName = (displayName: string) => call("update_display_name", { displayName });
export const rotateIdentity = (currentPassword: string, newUsername: string, newPassword: string) =>
  call("rotate_identity", { currentPassword, newUsername, newPassword });
export const resetIdentity = () => call("reset_identity");
export const signKeyExchange = (x25519PublicHex: string) => call("sign_key_exchange", { x25519PublicHex });
export const verifyKeyExchange = (senderEd25519PubHex: string, x25519PublicHex: string, signatureHex: string) =>
  call("verify_key_exchange", { senderEd25519PubHex, x25519PublicHex, signatureHex });
/** The fields an author signature covers, as sent; `kind` names what was sent. */
export interface AuthoredFields {
  id: string;
  conversation: string;
  senderPeerId: string;
  timestamp: number;
  kind: "chat" | "edit-message" | "delete-message" | "group-invite";
  body: string;
}
export const signMessageAuthor = (fields: AuthoredFields) => call("sign_message_author", { ...fields });
export const verifyMessageAuthor = (fields: AuthoredFields, signatureHex: string) =>
  call("verify_message_author", { ...fields, signatureHex });
/** What a group post or edit is signed as, but for the body, which the sealing makes. */
export type SealFields = Omit<AuthoredFields, "body" | "kind"> & { kind: "chat" | "edit-message" };
/** A group body sealed under the group key and its author signature over that body, from one call. */
export interface SealedPost {
  body: string;
  signature: string;
}
export const sealGroupMessage = (keyHex: string, plaintext: string, fields: SealFields) =>
  call("seal_group_message", { ...fields, keyHex, plaintext });
export const encryptForPeer = (remoteX25519PublicHex: string, remotePeerId: string, plaintext: string) =>
  call("encrypt_for_peer", { remoteX25519PublicHex, remotePeerId, plaintext });
export const decryptFromPeer = (remoteX25519PublicHex: string, remotePeerId: string, ciphertextHex: string) =>
  call("decrypt_from_peer", { remoteX25519PublicHex, remotePeerId, ciphertextHex });
export const generateGroupKey = () => call("generate_group_key");
export const encryptAtRest = (plaintextHex: string) => call("encrypt_at_rest", { plaintextHex });
export const decryptAtRest = (ciphertextHex: string) => call("decrypt_at_rest", { ciphertextHex });
export const encryptGroupMessage = (keyHex: string, plaintext: string) =>
  call("encrypt_group_message", { keyHex, plaintext });
export const decryptGroupMessage = (keyHex: string, ciphertextHex: string) =>
  call("decrypt_group_message", { keyHex, ciphertextHex });

// Messages, deletions and search.
export const dbAddMessage = (message: ChatMessagePayload) => call("db_add_message", { message });
export const dbGetAllMessages = () => call("db_get_all_messages");
export const dbGetMessagesSince = (lastId: string) => call("db_get_messages_since", { lastId });
export const dbGetMessage = (id: string) => call("db_get_message", { id });
export const dbGetRecentMessages = (perConversation: number, ownPeerId: string) =>
  call("db_get_recent_messages", { perConversation, ownPeerId });
export const dbGetMessagesBefore = (peerId1: string, peerId2: string, beforeId: string, limit: number) =>
  call("db_get_messages_before", { peerId1, peerId2, beforeId, limit });
export const dbEditMessage = (id: string, newBody: string, encrypted: boolean, editedAt: number, signature?: string) =>
  call("db_edit_message", { id, newBody, encrypted, editedAt, signature: signature ?? null });
export const dbDeleteSingleMessage = (id: string) => call("db_delete_single_message", { id });
export const dbDeleteMessagesForPeer = (peerId1: string, peerId2: string) =>
  call("db_delete_messages_for_peer", { peerId1, peerId2 });
export const dbClearMessages = () => call("db_clear_messages");
export const dbGetDeletedMessageIds = () => call("db_get_deleted_message_ids");
export const dbClearDeletedMessages = () => call("db_clear_deleted_messages");
export const dbPruneDeletedIds = (maxKeep: number) => call("db_prune_deleted_ids", { maxKeep });
export const dbMarkDelivered = (id: string, status: DeliveryLevel) => call("db_mark_delivered", { id, status });
export const dbMarkDeliveredBatch = (ids: string[], status: DeliveryLevel) =>
  call("db_mark_delivered_batch", { ids, status });
export const dbGetPeerIdsWithMessages = () => call("db_get_peer_ids_with_messages");
export const dbIndexMessage = (message: IndexMessagePayload) => call("db_index_message", { message });
export const dbSearchMessages = (query: string, limit?: number) =>
  call("db_search_messages", limit === undefined ? { query } : { query, limit });

// Reactions.
export const dbAddReaction = (messageId: string, emoji: string, peerId: string) =>
  call("db_add_reaction", { messageId, emoji, peerId });
export const dbRemoveReaction = (messageId: string, emoji: string, peerId: string) =>
  call("db_remove_reaction", { messageId, emoji, peerId });
export const dbGetAllReactions = () => call("db_get_all_reactions");

// Known keys.
export const dbGetKnownKey = (peerId: string) => call("db_get_known_key", { peerId });
export const dbGetAllKnownKeys = () => call("db_get_all_known_keys");
export const dbSaveKnownKey = (peerId: string, x25519Public: string) =>
  call("db_save_known_key", { peerId, x25519Public });
export const dbUpdateKnownKeyDisplayName = (peerId: string, displayName: string) =>
  call("db_update_known_key_display_name", { peerId, displayName });
export const dbClearKnownKeys = () => call("db_clear_known_keys");

// Contacts.
export const dbAddContact = (
  peerId: string,
  displayName: string,
  status?: ContactStatus,
  direction?: ContactDirection,
) => call("db_add_contact", { peerId, displayName, status: status ?? null, direction: direction ?? null });
export const dbGetContacts = () => call("db_get_contacts");
export const dbUpdateContactStatus = (peerId: string, status: ContactStatus) =>
  call("db_update_contact_status", { peerId, status });
export const dbRemoveContact = (peerId: string) => call("db_remove_contact", { peerId });
export const dbMoveContact = (oldPeerId: string, newPeerId: string) => call("db_move_contact", { oldPeerId, newPeerId });

// Application settings.
// Settings read ahead in one call (primeAppSettings), each answer kept for
// the first read of its key. A write of the key drops it: it no longer holds.
const primedSettings = new Map<string, Promise<string | null>>();

/**
 * Reads these settings in one call: the next `dbGetAppSetting` of each key
 * takes its answer (a failed call fails each of them). The start-up's
 * stores read a setting each, and one call costs the back end one turn
 * instead of one for each. The release drops the answers not taken.
 */
export function primeAppSettings(keys: readonly string[]): () => void {
  const answer = dbGetAppSettings([...keys]);
  const mine = new Map<string, Promise<string | null>>();
  keys.forEach((key, i) => {
    const value = answer.then((values) => values[i] ?? null);
    value.catch(() => {});
    mine.set(key, value);
    primedSettings.set(key, value);
  });
  return () => {
    for (const [key, value] of mine) if (primedSettings.get(key) === value) primedSettings.delete(key);
  };
}

export const dbGetAppSettings = (keys: string[]) => call("db_get_app_settings", { keys });
export const dbGetAppSetting = (key: string): Promise<string | null> => {
  const primed = primedSettings.get(key);
  if (primed === undefined) return call("db_get_app_setting", { key });
  primedSettings.delete(key);
  return primed;
};
export const dbSetAppSetting = (key: string, value: string) => {
  primedSettings.delete(key);
  return call("db_set_app_setting", { key, value });
};

// Groups and group keys.
export const dbCreateGroup = (id: string, name: string, members: string[], creatorPeerId?: string) =>
  call("db_create_group", { id, name, members, creatorPeerId: creatorPeerId ?? null });
export const dbGetGroups = () => call("db_get_groups");
export const dbDeleteGroup = (id: string) => call("db_delete_group", { id });
export const dbRemoveGroupMember = (groupId: string, peerId: string) =>
  call("db_remove_group_member", { groupId, peerId });
export const dbSaveGroupKey = (groupId: string, symmetricKey: string) =>
  call("db_save_group_key", { groupId, symmetricKey });
export const dbGetAllGroupKeys = () => call("db_get_all_group_keys");

// Change-set sync.
export const dbGetSiteId = () => call("db_get_site_id");
export const dbGetChangesSince = (peerSiteId: string, sinceVersion: number, limit?: number) =>
  call("db_get_changes_since", limit === undefined ? { peerSiteId, sinceVersion } : { peerSiteId, sinceVersion, limit });
export const dbApplyChanges = (changes: CrChange[]) => call("db_apply_changes", { changes });
export const dbSaveCrSyncState = (peerId: string, siteId: string, lastSeenVersion: number) =>
  call("db_save_cr_sync_state", { peerId, siteId, lastSeenVersion });
export const dbGetCrSyncStates = () => call("db_get_cr_sync_states");

// Crash reports.
export const dbAddCrashReport = (report: CrashReportPayload) => call("db_add_crash_report", { report });
export const dbGetCrashReports = () => call("db_get_crash_reports");
export const dbClearCrashReports = () => call("db_clear_crash_reports");
export const dbGetCrashReportingEnabled = () => call("db_get_crash_reporting_enabled");
export const dbSetCrashReportingEnabled = (enabled: boolean) =>
  call("db_set_crash_reporting_enabled", { enabled });

// Files.
export const listDirectory = (path: string) => call("list_directory", { path });
export const readFileChunk = (path: string, offset: number, length: number) =>
  call("read_file_chunk", { path, offset, length });
export const getDownloadsDir = () => call("get_downloads_dir");
export const saveFile = (path: string, data: number[]) => call("save_file", { path, data });
