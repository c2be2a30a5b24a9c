// Unread received messages per conversation (a peer id, or a group id), in
// memory only. Every change swaps in a new map, so a reader that kept the
// old object can tell by identity that something changed.
//
// A conversation shown at its newest end is read as it grows: its view
// clears the count as soon as the new row shows, so a count it got meanwhile
// would only flash a badge in the sidebar (and cost the sidebar two redraws
// per message). While a view says it is reading one, arrivals there are not
// counted (and the messaging answers them read at once).

import { createNotifier } from "../../base/notifier";

export interface UnreadStoreApi {
  incrementUnread(conversationId: string): void;
  clearUnread(conversationId: string): void;
  /** The conversation shown at its newest end (null: none); what arrives there counts as read. */
  setReading(conversationId: string | null): void;
  isReading(conversationId: string): boolean;
  getUnreadCounts(): ReadonlyMap<string, number>;
  subscribeUnread(callback: () => void): () => void;
  getUnreadVersion(): number;
  subscribe(callback: () => void): () => void;
  getVersion(): number;
}

export function createUnreadStore(): UnreadStoreApi {
  const notifier = createNotifier();
  let counts: ReadonlyMap<string, number> = new Map();
  let reading: string | null = null;

  return {
    incrementUnread(conversationId) {
      if (conversationId === reading) return;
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
    setReading(conversationId) {
      reading = conversationId;
    },
    isReading: (conversationId) => conversationId === reading,
    getUnreadCounts: () => counts,
    subscribeUnread: notifier.subscribe,
    getUnreadVersion: notifier.getVersion,
    subscribe: notifier.subscribe,
    getVersion: notifier.getVersion,
  };
}
