// The records of a "sync-response", taken one by one under the relay rule:
// a record handed over by anyone but its author needs its author's
// signature, the user's own records come only from the user's proved
// devices, and a group that holds a key takes no plain record.

import type { ChatMessagePayload } from "../../base/records";
import { hasValidAuthorSignature, relayVerdict } from "../groups/authorship";
import type { AuthorshipBackEnd, RelayGroup, RelaySource, SignedRecord } from "../groups/authorship";
import { isChatMessage } from "../protocol/validators";
import { groupInvites } from "../../stores/groups/groupInvites";

export interface RelayGroupAccess {
  getGroup(id: string): { members: readonly string[] } | undefined;
  getGroupKey?(id: string): string | null | undefined;
  /** When the peer was removed from the group (ms), if it was. */
  removedAt?(groupId: string, peerId: string): number | undefined;
}

export interface TakenCounts {
  added: number;
  duplicate: number;
  /** Outside what the sender may hand over, or without a valid signature. */
  dropped: number;
  /** Of the dropped, those that lacked a valid author signature. */
  unsigned: number;
}

export function relayGroupOf(groups: RelayGroupAccess, m: ChatMessagePayload): RelayGroup | undefined {
  const group = groups.getGroup(m.recipientPeerId);
  if (!group) return undefined;
  // When the author was removed, by the creator's newest signed invitation held here.
  const removedAt = (groups.removedAt ?? ((g: string, p: string) => groupInvites.removedAt(g, p)))(m.recipientPeerId, m.senderPeerId);
  return { members: group.members, keyed: !!groups.getGroupKey?.(m.recipientPeerId), removedAt };
}

/** Takes what the rule lets through, in order; `add` says whether the store added it. */
export async function takeRelayedMessages(
  src: RelaySource,
  list: readonly unknown[],
  groups: RelayGroupAccess,
  authorship: AuthorshipBackEnd,
  add: (m: ChatMessagePayload) => boolean,
): Promise<TakenCounts> {
  const counts: TakenCounts = { added: 0, duplicate: 0, dropped: 0, unsigned: 0 };
  for (const entry of list) {
    if (!isChatMessage(entry)) continue;
    const m = entry as SignedRecord;
    const verdict = relayVerdict(src, m, relayGroupOf(groups, m));
    if (!verdict.take) {
      counts.dropped++;
      continue;
    }
    if (verdict.needsSignature && !(await hasValidAuthorSignature(authorship, m))) {
      counts.dropped++;
      counts.unsigned++;
      continue;
    }
    if (add(m)) counts.added++;
    else counts.duplicate++;
  }
  return counts;
}
