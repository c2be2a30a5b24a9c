// The creator's signed invitation: what a member follows, from whichever
// peer it comes. Its signature is the creator's author signature (kind
// "group-invite") over the group's name, member list and the digest of the
// key it issued, at its time of issue; the key itself never appears in it
// and travels, as before, encrypted for each receiving peer.

import type { SignedInvite } from "../../stores/groups/groupInvites";
import { isGroupId, isGroupName, isPeerId } from "../../stores/groups/ids";
import { MAX_GROUP_MEMBERS } from "../protocol/limits";
import { isRecord } from "../protocol/validators";
import type { AuthoredFields, AuthorshipBackEnd } from "./authorship";

export type { SignedInvite };

const HEX64 = /^[0-9a-f]{64}$/;

/** The digest that names a group key in an invitation: SHA-256 over a fixed label and the key's hex. */
export async function keyDigest(key: string | undefined): Promise<string> {
  if (key === undefined) return "";
  const bytes = new TextEncoder().encode(`corvalin group key:${key.toLowerCase()}`);
  const digest = new Uint8Array(await globalThis.crypto.subtle.digest("SHA-256", bytes));
  return [...digest].map((b) => b.toString(16).padStart(2, "0")).join("");
}

/** The fields the creator's signature covers. */
export function inviteFields(i: Omit<SignedInvite, "signature">): AuthoredFields {
  return {
    id: i.groupId,
    conversation: i.groupId,
    senderPeerId: i.creatorPeerId,
    timestamp: i.issuedAt,
    kind: "group-invite",
    body: JSON.stringify({ name: i.name, members: i.members, keyDigest: i.keyDigest }),
  };
}

export async function signInvite(backEnd: AuthorshipBackEnd, unsigned: Omit<SignedInvite, "signature">): Promise<SignedInvite> {
  const signature = await backEnd.signMessageAuthor(inviteFields(unsigned));
  return { ...unsigned, members: [...unsigned.members], signature };
}

/** The invitation when it is well formed; its signature is not looked at here. */
export function readSignedInvite(value: unknown): SignedInvite | null {
  if (!isRecord(value)) return null;
  const { groupId, name, creatorPeerId, members, keyDigest: digest, issuedAt, signature } = value;
  if (!isGroupId(groupId) || !isGroupName(name) || !isPeerId(creatorPeerId)) return null;
  if (!Array.isArray(members) || members.length > MAX_GROUP_MEMBERS || !members.every(isPeerId)) return null;
  if (typeof digest !== "string" || (digest !== "" && !HEX64.test(digest))) return null;
  if (typeof issuedAt !== "number" || !Number.isSafeInteger(issuedAt) || issuedAt <= 0) return null;
  if (typeof signature !== "string" || signature === "") return null;
  return { groupId, name, creatorPeerId, members: [...members], keyDigest: digest, issuedAt, signature };
}

/** Whether the invitation carries its creator's valid signature. */
export async function isSignedByCreator(backEnd: AuthorshipBackEnd, invite: SignedInvite): Promise<boolean> {
  const { signature, ...unsigned } = invite;
  try {
    return await backEnd.verifyMessageAuthor(inviteFields(unsigned), signature);
  } catch {
    return false;
  }
}

/** Whether the invitation says what the group holds now (same name, members in order, key). */
export function inviteMatches(invite: SignedInvite, name: string, members: readonly string[], digest: string): boolean {
  return (
    invite.name === name &&
    invite.keyDigest === digest &&
    invite.members.length === members.length &&
    invite.members.every((m, i) => m === members[i])
  );
}
