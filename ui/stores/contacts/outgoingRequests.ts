// The user's own contact requests still waiting for an answer, as the
// sidebar lists them, and their cancelling. A request to a peer that is not
// online, or that never answers, is otherwise repeated for as long as the
// page lives and shown nowhere.

import { contactRequestQueue, contactRequestStateText, type ContactRequestQueue, type PendingContactRequest } from "./contactRequestQueue";
import { contactsStore, type ContactsStore } from "./contactsStore";

export interface OutgoingRequest {
  peerId: string;
  /** The name stored with the request; empty until the peer answers. */
  displayName: string;
  /** Re-sends through the server in this page; null when the request came from an earlier page and waits for a channel. */
  attempts: number | null;
  /** The same words the peer's row uses: "connecting... (n)", "requested" or "no answer". */
  state: string;
}

type Contacts = Pick<ContactsStore, "getContact" | "getOutgoingContactRequests" | "removeContact">;
type Queue = Pick<ContactRequestQueue, "getPendingContactRequests" | "dequeueContactRequest">;

/** Pending outgoing records in the contact list's order, with the queue's count of re-sends. */
export function outgoingContactRequests(contacts: Contacts = contactsStore, queue: Queue = contactRequestQueue): OutgoingRequest[] {
  const queued = new Map<string, PendingContactRequest>(queue.getPendingContactRequests().map((entry) => [entry.targetPeerId, entry]));
  return contacts.getOutgoingContactRequests().map((record) => {
    const entry = queued.get(record.peerId);
    return {
      peerId: record.peerId,
      displayName: record.displayName,
      attempts: entry?.attempts ?? null,
      state: contactRequestStateText(entry),
    };
  });
}

/**
 * Stops repeating the request and forgets it. Nothing goes to the peer: a
 * request that already arrived stays there until that user answers, and an
 * answer that comes later finds no request of ours and is ignored.
 */
export async function cancelOutgoingContactRequest(
  peerId: string,
  contacts: Contacts = contactsStore,
  queue: Queue = contactRequestQueue,
): Promise<void> {
  queue.dequeueContactRequest(peerId);
  const record = contacts.getContact(peerId);
  if (record?.status === "pending" && record.direction === "outgoing") await contacts.removeContact(peerId);
}
