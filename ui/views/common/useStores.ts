// One hook per module store: each re-renders its caller when that store's
// notifier signals a change and gives the value to read (a version, or the
// store's own snapshot where it keeps one).

import { useRef, useSyncExternalStore } from "react";
import { flushSync } from "react-dom";
import { getRemotePresenceVersion, subscribeRemotePresence } from "../../services/discovery/presenceTracker";
import { contactRequestQueue, contactsStore } from "../../stores/contacts";
import { MessageStore, ReactionStore, UnreadStore } from "../../stores/messages";

type Subscribe = (listener: () => void) => () => void;

/**
 * Work for the views' next redraw: queued jobs run together in one later
 * task, and `batch` draws whatever view updates they make in one redraw.
 * Jobs queued while it runs wait for the next one.
 */
export function createLaterTask(
  schedule: (run: () => void) => void = (run) => setTimeout(run, 0),
  batch: (run: () => void) => void = (run) => run(),
): (job: () => void) => void {
  let jobs: (() => void)[] = [];
  let scheduled = false;
  const flush = () => {
    scheduled = false;
    const run = jobs;
    jobs = [];
    const failures: unknown[] = [];
    batch(() => {
      for (const job of run) {
        // One job's failure does not keep the others from the redraw.
        try {
          job();
        } catch (err) {
          failures.push(err);
        }
      }
    });
    if (failures.length > 0) throw failures[0];
  };
  return (job) => {
    jobs.push(job);
    if (scheduled) return;
    scheduled = true;
    schedule(flush);
  };
}

/**
 * The task in which the views take the stores' signals, and anything else
 * that should show with them (the composer emptied as its message shows):
 * the changes of every store made in one task, and the jobs queued beside
 * them, make one redraw. The updates are drawn synchronously at the end of
 * the task (as the store subscriptions' own are), so a plain state change
 * queued here lands in the same redraw and not in a task of its own.
 */
export const inViewTask = createLaterTask(undefined, (run) => flushSync(run));

/**
 * A store's subscription as the views take it: the signals of one task reach
 * the views once, in a timer task of their own. A message's sends (its frame
 * on the data channel, its insert on the bridge socket) leave the page only
 * once the task that made them yields, and a redraw run in that task would
 * hold them back; the same task's several changes (stored, sent, unread)
 * then make one redraw.
 */
export function inLaterTask(subscribe: Subscribe, schedule: (run: () => void) => void = inViewTask): Subscribe {
  const waiting = new Set<() => void>();
  let scheduled = false;
  const flush = () => {
    scheduled = false;
    const run = [...waiting];
    waiting.clear();
    for (const listener of run) listener();
  };
  return (listener) => {
    const unsubscribe = subscribe(() => {
      waiting.add(listener);
      if (scheduled) return;
      scheduled = true;
      schedule(flush);
    });
    return () => {
      waiting.delete(listener);
      unsubscribe();
    };
  };
}

const subscribeMessages = inLaterTask(MessageStore.subscribeMessages);
/** The message store's changes as the views take them (once per task, in a later one), for work kept outside React. */
export const subscribeMessagesLater = subscribeMessages;
const subscribeReactions = inLaterTask(ReactionStore.subscribeReactions);
const subscribeUnread = inLaterTask(UnreadStore.subscribeUnread);

export function useMessagesVersion(): number {
  return useSyncExternalStore(subscribeMessages, MessageStore.getMessagesVersion, MessageStore.getMessagesVersion);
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
  return useSyncExternalStore(subscribeMessages, read, read);
}

export function useReactionsVersion(): number {
  return useSyncExternalStore(subscribeReactions, ReactionStore.getReactionsVersion, ReactionStore.getReactionsVersion);
}

/** The unread map itself: the store swaps in a new object on every change. */
export function useUnreadCounts(): ReadonlyMap<string, number> {
  return useSyncExternalStore(subscribeUnread, UnreadStore.getUnreadCounts, UnreadStore.getUnreadCounts);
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
