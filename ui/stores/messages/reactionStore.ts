// Emoji reactions to messages: memory first (subscribers hear of a change at
// once), then the database, not awaited. A reaction may name a message that
// the message store does not hold, or not yet.

import { dbAddReaction, dbGetAllReactions, dbRemoveReaction } from "../../base/commands";
import { log } from "../../base/log";
import { createNotifier } from "../../base/notifier";

export type ReactionCommands = {
  dbAddReaction: typeof dbAddReaction;
  dbRemoveReaction: typeof dbRemoveReaction;
  dbGetAllReactions: typeof dbGetAllReactions;
};

/**
 * Emoji to the peers that reacted with it, both in the order they first
 * came. The object has no prototype, so an emoji text such as "__proto__"
 * is an ordinary key; an emoji that reads as an array index ("1") is listed
 * first by the language's key order, so views that need the exact order use
 * `getReactionEntries`.
 */
export type ReactionSummary = Record<string, string[]>;

export interface ReactionStoreApi {
  addReaction(messageId: string, emoji: string, peerId: string): boolean;
  removeReaction(messageId: string, emoji: string, peerId: string): boolean;
  hasReaction(messageId: string, emoji: string, peerId: string): boolean;
  getReactions(messageId: string): ReactionSummary | undefined;
  getReactionEntries(messageId: string): [emoji: string, peerIds: string[]][] | undefined;
  subscribeReactions(callback: () => void): () => void;
  getReactionsVersion(): number;
  loadReactions(): Promise<void>;
  takeStoredReactions(): Promise<void>;
  /** The reactions one peer holds now, each as its message id and emoji. */
  reactionsBy(peerId: string): { messageId: string; emoji: string }[];
  /** Memory only, silent: the message store's own notification follows. */
  forgetReactions(messageId: string): void;
  clearReactions(): void;
  subscribe(callback: () => void): () => void;
  getVersion(): number;
}

export function createReactionStore(
  commands: ReactionCommands = { dbAddReaction, dbRemoveReaction, dbGetAllReactions },
): ReactionStoreApi {
  const notifier = createNotifier();
  // message id -> emoji -> peer ids; no level is ever left empty.
  const table = new Map<string, Map<string, Set<string>>>();

  function put(messageId: string, emoji: string, peerId: string): boolean {
    let byEmoji = table.get(messageId);
    if (!byEmoji) {
      byEmoji = new Map();
      table.set(messageId, byEmoji);
    }
    let peers = byEmoji.get(emoji);
    if (!peers) {
      peers = new Set();
      byEmoji.set(emoji, peers);
    }
    if (peers.has(peerId)) return false;
    peers.add(peerId);
    return true;
  }

  function hasReaction(messageId: string, emoji: string, peerId: string): boolean {
    return table.get(messageId)?.get(emoji)?.has(peerId) ?? false;
  }

  function addReaction(messageId: string, emoji: string, peerId: string): boolean {
    if (hasReaction(messageId, emoji, peerId)) return false;
    put(messageId, emoji, peerId);
    notifier.notify();
    commands.dbAddReaction(messageId, emoji, peerId).catch((err) => log.db.warn("failed to persist reaction:", err));
    return true;
  }

  function removeReaction(messageId: string, emoji: string, peerId: string): boolean {
    const byEmoji = table.get(messageId);
    const peers = byEmoji?.get(emoji);
    if (!byEmoji || !peers?.delete(peerId)) return false;
    if (peers.size === 0) byEmoji.delete(emoji);
    if (byEmoji.size === 0) table.delete(messageId);
    notifier.notify();
    commands
      .dbRemoveReaction(messageId, emoji, peerId)
      .catch((err) => log.db.warn("failed to persist reaction removal:", err));
    return true;
  }

  function getReactionEntries(messageId: string): [string, string[]][] | undefined {
    const byEmoji = table.get(messageId);
    if (!byEmoji) return undefined;
    return [...byEmoji].map(([emoji, peers]) => [emoji, [...peers]]);
  }

  function getReactions(messageId: string): ReactionSummary | undefined {
    const entries = getReactionEntries(messageId);
    if (!entries) return undefined;
    const summary: ReactionSummary = Object.create(null);
    for (const [emoji, peers] of entries) summary[emoji] = peers;
    return summary;
  }

  async function loadReactions(): Promise<void> {
    try {
      const records = await commands.dbGetAllReactions();
      for (const record of records) put(record.messageId, record.emoji, record.peerId);
      if (records.length > 0) notifier.notify();
      log.db.info(`loaded ${records.length} reactions`);
    } catch (err) {
      log.db.warn("failed to load reactions", err);
    }
  }

  /** The stored reactions as memory's, for rows the user's other devices changed; notifies. */
  async function takeStoredReactions(): Promise<void> {
    let records: Awaited<ReturnType<ReactionCommands["dbGetAllReactions"]>>;
    try {
      records = await commands.dbGetAllReactions();
    } catch (err) {
      log.db.warn("failed to load synced reactions", err);
      return;
    }
    table.clear();
    for (const record of records) put(record.messageId, record.emoji, record.peerId);
    notifier.notify();
  }

  function reactionsBy(peerId: string): { messageId: string; emoji: string }[] {
    const found: { messageId: string; emoji: string }[] = [];
    for (const [messageId, byEmoji] of table) {
      for (const [emoji, peers] of byEmoji) if (peers.has(peerId)) found.push({ messageId, emoji });
    }
    return found;
  }

  return {
    takeStoredReactions,
    reactionsBy,
    addReaction,
    removeReaction,
    hasReaction,
    getReactions,
    getReactionEntries,
    subscribeReactions: notifier.subscribe,
    getReactionsVersion: notifier.getVersion,
    loadReactions,
    forgetReactions: (messageId) => {
      table.delete(messageId);
    },
    clearReactions: () => table.clear(),
    subscribe: notifier.subscribe,
    getVersion: notifier.getVersion,
  };
}
