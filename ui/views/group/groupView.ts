// What the group conversation view shows, worked out as plain data so its
// rules can be checked without drawing anything: member names, the member
// list and who may remove, how a stored body is opened with the group's
// keys, and what stands where the composer goes.

import type { HeldMessage } from "../../stores/messages";
import type { ConversationSource, OpenBody } from "../chat/decryptedConversation";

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

/**
 * Opens a body with the group's keys in the order given (the current key,
 * then the retired ones, newest first): the first that opens it wins, and
 * when none does the last failure is the one reported. No key: null.
 */
export function openWithKeys(keys: readonly string[], decrypt: (keyHex: string, ciphertextHex: string) => Promise<string>): OpenBody {
  if (keys.length === 0) return () => null;
  return async (message) => {
    let failure: unknown;
    for (const key of keys) {
      try {
        return await decrypt(key, message.body);
      } catch (err) {
        failure = err;
      }
    }
    throw failure;
  };
}

/** The group's list as the decryptor reads it. */
export function groupSource(
  groupId: string,
  keys: readonly string[],
  list: (groupId: string) => readonly HeldMessage[],
  decrypt: (keyHex: string, ciphertextHex: string) => Promise<string>,
): ConversationSource {
  return {
    name: `group:${groupId}`,
    list: () => list(groupId),
    open: openWithKeys(keys, decrypt),
    keyed: keys.length > 0,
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
