// The user's reactions made on the other device, passed on to the peers
// whose channel this device holds. A peer keeps one channel per identity,
// so a peer whose channel went to this device hears of a reaction made there
// only through here; message-level sync carries no reactions.
//
// Rules:
// 1. Only the user's own reactions are passed on, never a peer's: a change
//    set may carry anyone's reaction rows, and a peer speaks for itself.
// 2. Only what the change set itself changed goes out: a reaction this
//    device held before (made here, or passed on already) is not sent again,
//    and a row this device changed itself meanwhile is not read as the other
//    device's.
// 3. Each change goes out as the device that made it sends it ("message-
//    reaction" with "add" or "remove"), to the direct conversation's peer or
//    to each member of the group, over channels open here; a peer whose
//    channel the other device holds got it from there.
// 4. A burst (the other device was offline a while) goes out in batches
//    under the receiver's rate limit, so none of it is dropped there.

import { log } from "../../base/log";
import { wire } from "../../stores/session/wire";
import { peer8, RATE_LIMITS, RATE_WINDOW_MS } from "../protocol/limits";
import type { SyncCtx } from "./syncCoordinator";

export const REACTION_TABLE = "message_reactions";
/** Half the receiver's allowance a window: room is left for reactions made here meanwhile. */
export const FORWARD_PER_WINDOW = Math.floor(RATE_LIMITS["message-reaction"] / 2);
/** A batch waits this long after the one before, a little over the receiver's window. */
export const FORWARD_PAUSE_MS = RATE_WINDOW_MS + 100;

export interface ReactionKey {
  messageId: string;
  emoji: string;
}

export interface ReactionRow extends ReactionKey {
  peerId: string;
}

export interface ReactionChange extends ReactionKey {
  action: "add" | "remove";
}

const rowKey = (messageId: string, peerId: string, emoji: string) => `${messageId}\u0000${peerId}\u0000${emoji}`;

const utf8 = new TextDecoder("utf-8", { fatal: true });

/**
 * The reaction row a change names, from its key as change sets write a key
 * of several columns: X'…' holding, per column (message id, peer id, emoji),
 * a tag (3 text, 4 blob), a 4-byte big-endian length and the bytes. Null
 * for anything else.
 */
export function reactionRowOfPk(pk: string): ReactionRow | null {
  const hex = /^[Xx]'((?:[0-9A-Fa-f]{2})*)'$/.exec(pk)?.[1];
  if (hex === undefined) return null;
  const bytes = new Uint8Array(hex.length / 2);
  for (let i = 0; i < bytes.length; i++) bytes[i] = parseInt(hex.slice(2 * i, 2 * i + 2), 16);
  const parts: string[] = [];
  let at = 0;
  while (at < bytes.length) {
    const tag = bytes[at++];
    if ((tag !== 3 && tag !== 4) || bytes.length - at < 4) return null;
    const n = ((bytes[at] << 24) | (bytes[at + 1] << 16) | (bytes[at + 2] << 8) | bytes[at + 3]) >>> 0;
    at += 4;
    if (bytes.length - at < n) return null;
    try {
      parts.push(utf8.decode(bytes.subarray(at, at + n)));
    } catch {
      return null;
    }
    at += n;
  }
  if (parts.length !== 3) return null;
  const [messageId, peerId, emoji] = parts;
  return { messageId, peerId, emoji };
}

/** The keys of the reaction rows a list of changes touched (rows of any peer). */
export function touchedReactionRows(changes: Iterable<{ table: string; pk: string }>): Set<string> {
  const rows = new Set<string>();
  for (const change of changes) {
    if (change.table !== REACTION_TABLE) continue;
    const row = reactionRowOfPk(change.pk);
    if (row) rows.add(rowKey(row.messageId, row.peerId, row.emoji));
  }
  return rows;
}

/**
 * The user's own reactions added and removed between two readings of the
 * store, limited to the rows the change set touched, in the order held.
 */
export function ownReactionChanges(
  own: string,
  before: readonly ReactionKey[],
  after: readonly ReactionKey[],
  touched: ReadonlySet<string>,
): ReactionChange[] {
  const key = (r: ReactionKey) => rowKey(r.messageId, own, r.emoji);
  const had = new Set(before.map(key));
  const has = new Set(after.map(key));
  const changes: ReactionChange[] = [];
  for (const r of after) if (!had.has(key(r)) && touched.has(key(r))) changes.push({ ...r, action: "add" });
  for (const r of before) if (!has.has(key(r)) && touched.has(key(r))) changes.push({ ...r, action: "remove" });
  return changes;
}

interface MessageEnds {
  senderPeerId: string;
  recipientPeerId: string;
}

export interface ReactionForwardingDeps {
  messages: { getMessage(id: string): MessageEnds | undefined };
  /** The stored record of a message memory does not hold; null when there is none. */
  storedMessage(id: string): Promise<MessageEnds | null>;
  groups: { getGroup(id: string): { members: readonly string[] } | undefined };
  sleep?: (ms: number) => Promise<void>;
}

function realSleep(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

export function createReactionForwarding(deps: ReactionForwardingDeps) {
  const sleep = deps.sleep ?? realSleep;
  /** Per peer, the batches going out now: a later change set's wait behind them. */
  const queues = new Map<string, Promise<void>>();

  async function endsOf(messageId: string): Promise<MessageEnds | null> {
    const held = deps.messages.getMessage(messageId);
    if (held) return held;
    try {
      return await deps.storedMessage(messageId);
    } catch (err) {
      log.db.warn("failed to read the message a synced reaction names:", err);
      return null;
    }
  }

  /** Who a reaction to the message goes to: the direct peer, or the group's other members while the user is one. */
  async function recipientsOf(own: string, messageId: string): Promise<string[]> {
    const ends = await endsOf(messageId);
    if (!ends) return [];
    const group = deps.groups.getGroup(ends.recipientPeerId);
    if (group) return group.members.includes(own) ? group.members.filter((m) => m !== own) : [];
    const peer = ends.senderPeerId === own ? ends.recipientPeerId : ends.recipientPeerId === own ? ends.senderPeerId : null;
    return peer === null || peer === own || peer === "" ? [] : [peer];
  }

  function sendPaced(ctx: SyncCtx, peerId: string, texts: readonly string[]): Promise<void> {
    const before = queues.get(peerId) ?? Promise.resolve();
    const next = before.then(async () => {
      for (let at = 0; at < texts.length; at += FORWARD_PER_WINDOW) {
        const conn = ctx.connMgr.get(peerId);
        if (!conn || !conn.isOpen) return;
        for (const text of texts.slice(at, at + FORWARD_PER_WINDOW)) if (!conn.send(text)) return;
        await sleep(FORWARD_PAUSE_MS);
      }
    });
    const settled = next.catch((err) => log.sync.warn("failed to pass on reactions:", err));
    queues.set(peerId, settled);
    void settled.finally(() => {
      if (queues.get(peerId) === settled) queues.delete(peerId);
    });
    return settled;
  }

  /**
   * Sends each change to the peers it concerns whose channel is open here;
   * resolves once they are queued (the batches go out behind it).
   */
  async function forward(ctx: SyncCtx, changes: readonly ReactionChange[]): Promise<void> {
    const own = ctx.localPeerId;
    if (!own || changes.length === 0) return;
    const perPeer = new Map<string, string[]>();
    for (const { messageId, emoji, action } of changes) {
      for (const peer of await recipientsOf(own, messageId)) {
        const conn = ctx.connMgr.get(peer);
        if (!conn || !conn.isOpen) continue;
        const texts = perPeer.get(peer) ?? [];
        texts.push(wire({ type: "message-reaction", messageId, emoji, action }));
        perPeer.set(peer, texts);
      }
    }
    for (const [peer, texts] of perPeer) {
      log.sync.info(`passing on ${texts.length} reactions made on the other device to ${peer8(peer)}...`);
      void sendPaced(ctx, peer, texts);
    }
  }

  return {
    forward,
    /** Resolves once what is queued for the peer has gone out (tests). */
    idle: (peerId: string): Promise<void> => queues.get(peerId) ?? Promise.resolve(),
  };
}

export type ReactionForwarding = ReturnType<typeof createReactionForwarding>;
