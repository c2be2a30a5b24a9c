// One hook per module store: each re-renders its caller when that store's
// notifier signals a change and gives the value to read (a version, or the
// store's own snapshot where it keeps one).

import { useSyncExternalStore } from "react";
import { getRemotePresenceVersion, subscribeRemotePresence } from "../../services/discovery/presenceTracker";
import { contactRequestQueue, contactsStore } from "../../stores/contacts";
import { MessageStore, ReactionStore, UnreadStore } from "../../stores/messages";

export function useMessagesVersion(): number {
  return useSyncExternalStore(MessageStore.subscribeMessages, MessageStore.getMessagesVersion, MessageStore.getMessagesVersion);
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
