import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { captureLogs } from "../../services/protocol/testSupport";
import { ContactRequestQueue } from "./contactRequestQueue";
import { ContactsStore, type ContactCommands } from "./contactsStore";
import { cancelOutgoingContactRequest, outgoingContactRequests } from "./outgoingRequests";

const BOB = "b2".repeat(32);
const CAROL = "c3".repeat(32);
const DAVE = "d4".repeat(32);

const db: ContactCommands = {
  dbAddContact: async () => null,
  dbGetContacts: async () => [],
  dbUpdateContactStatus: async () => null,
  dbRemoveContact: vi.fn(async () => null),
  dbMoveContact: async () => null,
  dbGetAppSetting: async () => null,
  dbSetAppSetting: async () => null,
  dbGetAllKnownKeys: async () => [],
  dbGetPeerIdsWithMessages: async () => [],
};

let queue: ContactRequestQueue;

beforeEach(() => {
  vi.useFakeTimers();
  captureLogs();
  queue = new ContactRequestQueue();
});

afterEach(() => {
  queue.clearContactRequestQueue();
  vi.restoreAllMocks();
  vi.useRealTimers();
});

describe("the user's pending requests", () => {
  it("lists each pending outgoing record with its re-sends, a request from an earlier page without", async () => {
    const contacts = new ContactsStore(db);
    await contacts.addContact(BOB, "", "pending", "outgoing");
    queue.enqueueContactRequest(BOB, "Me");
    await contacts.addContact(CAROL, "Carol", "pending", "outgoing"); // loaded: no queue entry this page
    await contacts.addContact(DAVE, "Dave", "pending", "incoming");
    vi.advanceTimersByTime(10_000);
    expect(outgoingContactRequests(contacts, queue)).toEqual([
      { peerId: BOB, displayName: "", attempts: 2, state: "connecting... (2)" },
      { peerId: CAROL, displayName: "Carol", attempts: null, state: "requested" },
    ]);
  });

  it("cancelling stops the re-sends and removes the pending record, and leaves any other record alone", async () => {
    const contacts = new ContactsStore(db);
    const sender = vi.fn();
    queue.setContactRequestSender(sender);
    await contacts.addContact(BOB, "", "pending", "outgoing");
    queue.enqueueContactRequest(BOB, "Me");
    await contacts.addContact(DAVE, "Dave", "accepted", "outgoing");

    await cancelOutgoingContactRequest(BOB, contacts, queue);
    await cancelOutgoingContactRequest(DAVE, contacts, queue);
    vi.advanceTimersByTime(20_000);
    expect(sender).not.toHaveBeenCalled();
    expect(queue.getPendingContactRequests()).toEqual([]);
    expect(contacts.getContact(BOB)).toBeUndefined();
    expect(db.dbRemoveContact).toHaveBeenCalledWith(BOB);
    expect(contacts.getContact(DAVE)?.status).toBe("accepted");
    expect(outgoingContactRequests(contacts, queue)).toEqual([]);
  });
});
