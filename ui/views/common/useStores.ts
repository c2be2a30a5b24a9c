// One hook per module store: each re-renders its caller when that store's
// notifier signals a change and gives the value to read (a version, or the
// store's own snapshot where it keeps one).

import { useRef, useSyncExternalStore } from "react";
import { getRemotePresenceVersion, subscribeRemotePresence } from "../../services/discovery/presenceTracker";
import { contactRequestQueue, contactsStore } from "../../stores/contacts";
import { MessageStore, ReactionStore, UnreadStore } from "../../stores/messages";

export function useMessagesVersion(): number {
  return useSyncExternalStore(MessageStore.subscribeMessages, MessageStore.getMessagesVersion, MessageStore.getMessagesVersion);
}

/**
 * Hands back the value it handed last while each new reading is `same` as
 * it: a caller of `useMessagesSelection` then re-renders when what it shows
 * from the store changes, not at every change of the store (a message makes
 * several: stored, sent, delivered, read).
 */
export function keepWhileSame<T>(same: (a: T, b: T) => boolean): (next: T) => T {
  let held: { value: T } | null = null;
  return (next) => {
    if (held !== null && same(held.value, next)) return held.value;
    held = { value: next };
    return next;
  };
}

export function sameItems<T>(a: readonly T[], b: readonly T[]): boolean {
  return a.length === b.length && a.every((item, i) => Object.is(item, b[i]));
}

/** What `select` reads from the message store (it runs at every change of the store, so it must be cheap). */
export function useMessagesSelection<T>(select: () => T, same: (a: T, b: T) => boolean = Object.is): T {
  const keep = useRef<((next: T) => T) | null>(null);
  keep.current ??= keepWhileSame(same);
  const read = () => keep.current!(select());
  return useSyncExternalStore(MessageStore.subscribeMessages, read, read);
}

export function useReactionsVersion(): number {
  return useSyncExternalStore(ReactionStore.subscribeReactions, ReactionStore.getReactionsVersion, ReactionStore.getReactionsVersion);
}

/** The unread map itself: the store swaps in a new object on every change. */
export function useUnreadCounts(): ReadonlyMap<string, number> {
  return useSyncExternalStore(UnreadStore.subscribeUnread, UnreadStore.getUnreadCounts, UnreadStore.getUnreadCounts);
}

export function useContactsVersion(): number {
  return useSyncExternalStore(contactsStore.subscribeContacts, contactsStore.getContactsVersion, contactsStore.getContactsVersion);
}

export function useContactRequestsVersion(): number {
  return useSyncExternalStore(
    contactRequestQueue.subscribeContactRequests,
    contactRequestQueue.getContactRequestsVersion,
    contactRequestQueue.getContactRequestsVersion,
  );
}

/** Presence and bot flags announced by peers. */
export function useRemotePresenceVersion(): number {
  return useSyncExternalStore(subscribeRemotePresence, getRemotePresenceVersion, getRemotePresenceVersion);
}
