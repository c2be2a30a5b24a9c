// Posts a removed group member made after its removal are not taken, also
// when they come from the user's own other device, which may have taken one
// before it learnt of the removal: every change of such a row is left out
// of the page before it is applied.

import type { CrChange } from "../../base/records";

/** When the peer was removed from the group (ms), if it was. */
export type RemovedAt = (groupId: string, peerId: string) => number | undefined;

const MESSAGES = "messages";

/** The page without the rows that are posts of removed members made after their removal. */
export function withoutRemovedMembersPosts(changes: readonly CrChange[], removedAt: RemovedAt): { kept: CrChange[]; dropped: number } {
  const rows = new Map<string, { sender?: string; recipient?: string; timestamp?: number }>();
  for (const change of changes) {
    if (change.table !== MESSAGES || change.val === null) continue;
    const row = rows.get(change.pk) ?? {};
    if (change.cid === "sender_peer_id") row.sender = change.val;
    else if (change.cid === "recipient_peer_id") row.recipient = change.val;
    else if (change.cid === "timestamp") row.timestamp = Number(change.val);
    else continue;
    rows.set(change.pk, row);
  }
  const refused = new Set<string>();
  for (const [pk, row] of rows) {
    if (row.sender === undefined || row.recipient === undefined || row.timestamp === undefined || !Number.isFinite(row.timestamp)) continue;
    const at = removedAt(row.recipient, row.sender);
    if (at !== undefined && row.timestamp >= at) refused.add(pk);
  }
  if (refused.size === 0) return { kept: [...changes], dropped: 0 };
  return { kept: changes.filter((c) => !(c.table === MESSAGES && refused.has(c.pk))), dropped: refused.size };
}
