// Who may hand this device a message in someone's name.
//
// The user's messages to a group carry the user's Ed25519 signature over
// their fields as sent (id, conversation, sender, time, kind, body), made in
// the back end. A message that reaches us from its author needs no
// signature: the channel's key exchange already proved the author. A message
// handed over by anyone else (a "sync-response" relaying a member's post) is
// taken only with a signature that verifies under the author's key, which is
// the author's peer id itself. The user's own messages come back only from
// the user's own devices, over a channel whose key exchange proved the
// user's key; a group that holds a key never takes a plain message.

import * as commands from "../../base/commands";
import type { AuthoredFields, SealFields, SealedPost } from "../../base/commands";
import type { ChatMessagePayload } from "../../base/records";
import { isGroupId } from "../../stores/groups/ids";

export type { AuthoredFields, SealFields, SealedPost };

/** The back-end commands of author signatures; replaceable so a test can answer them. */
export interface AuthorshipBackEnd {
  signMessageAuthor(fields: AuthoredFields): Promise<string>;
  verifyMessageAuthor(fields: AuthoredFields, signatureHex: string): Promise<boolean>;
  /**
   * A group post or edit sealed under the group key and signed over the
   * sealed body in one call: the same body and signature as
   * `encrypt_group_message` and then `signMessageAuthor`, one round trip
   * fewer on the way to the members.
   */
  sealGroupMessage?(keyHex: string, plaintext: string, fields: SealFields): Promise<SealedPost>;
}

export const realAuthorship: AuthorshipBackEnd = {
  signMessageAuthor: commands.signMessageAuthor,
  verifyMessageAuthor: commands.verifyMessageAuthor,
  sealGroupMessage: commands.sealGroupMessage,
};

/** A message as held or relayed: an edited one is signed as its last edit. */
export type SignedRecord = ChatMessagePayload & { edited?: boolean; editedAt?: number };

/** The fields the record's signature covers: the message itself, or its last edit once edited. */
export function signedFieldsOf(m: SignedRecord): AuthoredFields {
  const edited = m.edited === true && typeof m.editedAt === "number" && m.editedAt > 0;
  return {
    id: m.id,
    conversation: m.recipientPeerId,
    senderPeerId: m.senderPeerId,
    timestamp: edited ? (m.editedAt as number) : m.timestamp,
    kind: edited ? "edit-message" : "chat",
    body: m.body,
  };
}

/** The fields of a deletion's signature: the deleted id, its conversation, the deleter, the time. */
export function deletionFields(messageId: string, conversation: string, senderPeerId: string, timestamp: number): AuthoredFields {
  return { id: messageId, conversation, senderPeerId, timestamp, kind: "delete-message", body: "" };
}

/** Whether the record carries a signature of its author over what it holds. */
export async function hasValidAuthorSignature(backEnd: AuthorshipBackEnd, m: SignedRecord): Promise<boolean> {
  if (typeof m.signature !== "string" || m.signature === "") return false;
  try {
    return await backEnd.verifyMessageAuthor(signedFieldsOf(m), m.signature);
  } catch {
    return false;
  }
}

/** What the relayed-message rule makes of one record, before any signature is looked at. */
export type RelayVerdict =
  | { take: true; needsSignature: boolean }
  | { take: false; reason: string };

/** What the rule reads of a group, when the record names a held one. */
export interface RelayGroup {
  members: readonly string[];
  keyed: boolean;
  /** When the author was removed from the group (ms), if it was. */
  removedAt?: number;
}

export interface RelaySource {
  own: string;
  /** The peer that handed the record over. */
  peerId: string;
  /** That peer is one of the user's devices, proved by its channel's key exchange. */
  verifiedOwnDevice: boolean;
}

/**
 * The rule for a message record one peer hands over on another's behalf or
 * its own: where it may come from, and whether it needs its author's
 * signature to be taken.
 */
export function relayVerdict(src: RelaySource, m: ChatMessagePayload, group: RelayGroup | undefined): RelayVerdict {
  const { own, peerId, verifiedOwnDevice } = src;
  const fromOwnDevice = peerId === own;
  if (fromOwnDevice && !verifiedOwnDevice) return { take: false, reason: "own device not verified" };
  if (m.senderPeerId === own && !fromOwnDevice) return { take: false, reason: "the user's own message from another peer" };

  if (group !== undefined || isGroupId(m.recipientPeerId)) {
    if (group === undefined) return { take: false, reason: "unknown group" };
    if (!group.members.includes(m.senderPeerId) && group.removedAt === undefined) {
      return { take: false, reason: "author not a member" };
    }
    if (group.removedAt !== undefined && m.timestamp >= group.removedAt) {
      return { take: false, reason: "posted after the author's removal" };
    }
    if (!fromOwnDevice && !group.members.includes(peerId)) return { take: false, reason: "relayed by a non-member" };
    if (group.keyed && m.encrypted !== true) return { take: false, reason: "plain message in a keyed group" };
    if (fromOwnDevice) return { take: true, needsSignature: false };
    return { take: true, needsSignature: m.senderPeerId !== peerId };
  }

  // A direct conversation: the peer's own messages to the user, or anything
  // of the user's conversations from the user's own device.
  if (fromOwnDevice) return { take: true, needsSignature: false };
  if (m.senderPeerId === peerId && m.recipientPeerId === own) return { take: true, needsSignature: false };
  return { take: false, reason: "not a conversation with the sender" };
}
