// Unread received messages per conversation (a peer id, or a group id), in
// memory only. Every change swaps in a new map, so a reader that kept the
// old object can tell by identity that something changed.

import { createNotifier } from "../../base/notifier";

export interface UnreadStoreApi {
  incrementUnread(conversationId: string): void;
  clearUnread(conversationId: string): void;
  getUnreadCounts(): ReadonlyMap<string, number>;
  subscribeUnread(callback: () => void): () => void;
  getUnreadVersion(): number;
  subscribe(callback: () => void): () => void;
  getVersion(): number;
}

export function createUnreadStore(): UnreadStoreApi {
  const notifier = createNotifier();
  let counts: ReadonlyMap<string, number> = new Map();

  return {
    incrementUnread(conversationId) {
      const next = new Map(counts);
      next.set(conversationId, (counts.get(conversationId) ?? 0) + 1);
      counts = next;
      notifier.notify();
    },
    clearUnread(conversationId) {
      if (!counts.has(conversationId)) return;
      const next = new Map(counts);
      next.delete(conversationId);
      counts = next;
      notifier.notify();
    },
    getUnreadCounts: () => counts,
    subscribeUnread: notifier.subscribe,
    getUnreadVersion: notifier.getVersion,
    subscribe: notifier.subscribe,
    getVersion: notifier.getVersion,
  };
}
