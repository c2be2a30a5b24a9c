// What the group conversation view shows, worked out as plain data so its
// rules can be checked without drawing anything: member names, the member
// list and who may remove, the group's list as the decryptor reads it, and
// when the empty-list text shows.

import type { HeldMessage } from "../../stores/messages";
import type { ConversationSource } from "../chat/decryptedConversation";

export const GROUP_FAILURE_TEXT = "failed to decrypt group message";

export interface GroupView {
  id: string;
  name: string;
  members: readonly string[];
  creatorPeerId?: string;
}

export interface NameSources {
  ownPeerId: string | null;
  ownDisplayName: string | undefined;
  /** Display names the network context holds, by peer id. */
  peerNames: ReadonlyMap<string, string>;
  contactName: (peerId: string) => string | undefined;
  displayNameOrUnknown: (peerId: string) => string;
}

/**
 * The first source that gives a name. A contact recorded with an empty name
 * (every contact the user asked for is stored so) gives none, so the
 * message store's name or "Unknown (…)" stands in for it.
 */
export function resolveMemberName(peerId: string, sources: NameSources): string {
  if (sources.ownPeerId !== null && peerId === sources.ownPeerId && sources.ownDisplayName !== undefined) return sources.ownDisplayName;
  const fromPeers = sources.peerNames.get(peerId);
  if (fromPeers) return fromPeers;
  const fromContact = sources.contactName(peerId);
  if (fromContact) return fromContact;
  return sources.displayNameOrUnknown(peerId);
}

export function memberCountLabel(count: number): string {
  return `${count} members`;
}

export interface MemberLine {
  peerId: string;
  name: string;
  /** Whether the line carries a remove button. */
  removable: boolean;
}

/**
 * One line per member in the record's order. Only the group's creator is
 * offered removal (receivers honour only the creator's removals, so a
 * button anywhere else would remove the member on this device alone), and
 * never of the user's own line.
 */
export function memberLines(group: GroupView, ownPeerId: string | null, nameOf: (peerId: string) => string): MemberLine[] {
  const creator = ownPeerId !== null && group.creatorPeerId === ownPeerId;
  return group.members.map((peerId) => ({ peerId, name: nameOf(peerId), removable: creator && peerId !== ownPeerId }));
}

export function isOwnMessage(message: Pick<HeldMessage, "senderPeerId">, ownPeerId: string | null): boolean {
  return ownPeerId !== null && message.senderPeerId === ownPeerId;
}

/** The group's list as the decryptor reads it. */
/**
 * The group's list as the decryptor reads it. `decryptBody` is the groups
 * store's: the current key, then the retired ones, newest first, so what was
 * sent before a key rotation still reads.
 */
export function groupSource(
  groupId: string,
  keyed: boolean,
  list: (groupId: string) => readonly HeldMessage[],
  decryptBody: (groupId: string, ciphertextHex: string) => Promise<string>,
): ConversationSource {
  return {
    name: `group:${groupId}`,
    list: () => list(groupId),
    open: keyed ? (message) => decryptBody(groupId, message.body) : () => null,
    keyed,
    failureText: GROUP_FAILURE_TEXT,
  };
}

/**
 * The empty-list text shows only once the list is known to be empty: while
 * the first run is still decrypting the list is empty too, and "No
 * messages yet" would be wrong.
 */
export function showEmptyText(messageCount: number, settled: boolean): boolean {
  return settled && messageCount === 0;
}

export const WAITING_FOR_KEY = "Waiting for the group key...";

export const REMOVED_FROM_GROUP = "You were removed from this group. You can read what came before, but no longer post.";
export const CANNOT_READ_YET = "This message cannot be read yet. It opens when its key arrives.";

/** The creator's newest list leaves the user out: the group stays to read, without a composer. */
export function isRemovedFrom(group: Pick<GroupView, "members">, ownPeerId: string | null): boolean {
  return ownPeerId !== null && !group.members.includes(ownPeerId);
}

/**
 * What a row shows for a message: an encrypted one the decryptor handed
 * back as stored (it could not open it: a key not held yet) says so instead
 * of showing its cipher text. `held` is the group's stored list by id; an
 * opened message is always a copy, never the stored object.
 */
export function shownMessage(message: HeldMessage, held: ReadonlyMap<string, HeldMessage>): HeldMessage {
  if (!message.encrypted || message.body === "" || held.get(message.id) !== message) return message;
  return { ...message, body: CANNOT_READ_YET };
}
