import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ContactRecord } from "../../base/records";
import { ContactRequestQueue } from "../../stores/contacts/contactRequestQueue";
import { ContactsStore } from "../../stores/contacts/contactsStore";
import type { ContactCommands } from "../../stores/contacts/contactsStore";
import { captureLogs } from "../protocol/testSupport";
import { createContactFlows, HELD_ACCEPTANCE_MS } from "./contactFlows";
import { BOB, FakeConnections, identity, sendContext } from "./testSupport";

// Two devices of one identity over one replicated contacts table: what one
// device writes the other reads once it takes the synced rows.
function replicatedTable() {
  const rows = new Map<string, ContactRecord>();
  const db: ContactCommands = {
    dbAddContact: async (peerId, displayName, status = "accepted", direction = "outgoing") => {
      rows.set(peerId, { peerId, displayName, addedAt: 1, status, direction });
      return null;
    },
    dbGetContacts: async () => [...rows.values()].map((r) => ({ ...r })),
    dbUpdateContactStatus: async (peerId, status) => {
      const row = rows.get(peerId);
      if (row) rows.set(peerId, { ...row, status });
      return null;
    },
    dbRemoveContact: async (peerId) => {
      rows.delete(peerId);
      return null;
    },
    dbMoveContact: async () => null,
    dbGetAppSetting: async () => null,
    dbSetAppSetting: async () => null,
    dbGetAllKnownKeys: async () => [],
    dbGetPeerIdsWithMessages: async () => [],
  } as ContactCommands;
  return db;
}

function device(db: ContactCommands) {
  const contacts = new ContactsStore(db);
  const queue = new ContactRequestQueue();
  const notifications = { notifyContactRequest: vi.fn(async () => {}), notifyContactAccepted: vi.fn(async () => {}), getBotAutoApprovalEnabled: () => false };
  const flows = createContactFlows({
    contacts,
    queue,
    names: { setDisplayName: () => {} },
    notifications,
    isBotPeer: () => false,
    getDiscoveryClient: () => ({ sendContactRequest: () => {} }),
  });
  const ctx = sendContext(new FakeConnections(), {}, identity());
  /** What the sync intake does when the other device's contact rows arrive. */
  const takeSynced = async () => {
    await contacts.takeStoredContacts();
    await flows.takeSyncedContacts(contacts.getAcceptedContacts());
  };
  return { contacts, queue, flows, ctx, notifications, takeSynced };
}

const stateOf = (d: ReturnType<typeof device>) => d.contacts.getContact(BOB)?.status ?? "none";

let queues: ContactRequestQueue[] = [];

beforeEach(() => {
  vi.useFakeTimers();
  captureLogs();
  queues = [];
});

afterEach(() => {
  for (const q of queues) q.clearContactRequestQueue();
  vi.useRealTimers();
});

describe("a contact request is the identity's, not one device's", () => {
  it.each([
    { name: "the answer reaches the device that asked", syncBefore: true, answeredOn: "asker" },
    { name: "the answer reaches the other device, which holds the request", syncBefore: true, answeredOn: "other" },
    { name: "the answer reaches the other device before the request does", syncBefore: false, answeredOn: "other" },
  ] as const)("$name: both devices end with an accepted contact and no repeating request", async ({ syncBefore, answeredOn }) => {
    const db = replicatedTable();
    const asker = device(db);
    const other = device(db);
    queues.push(asker.queue, other.queue);
    await asker.flows.sendContactRequest(asker.ctx, BOB);
    expect(asker.queue.hasPendingContactRequest(BOB)).toBe(true);
    if (syncBefore) await other.takeSynced();
    const receiver = answeredOn === "asker" ? asker : other;
    await receiver.flows.handleContactResponse(BOB, { accepted: true, displayName: "Bob" });
    if (!syncBefore) {
      expect(stateOf(other)).toBe("none");
      // The request arrives with the next change set; the held answer meets it.
      await other.takeSynced();
    }
    expect(stateOf(receiver)).toBe("accepted");
    expect(receiver.notifications.notifyContactAccepted).toHaveBeenCalledTimes(1);
    await asker.takeSynced();
    await other.takeSynced();
    expect(stateOf(asker)).toBe("accepted");
    expect(stateOf(other)).toBe("accepted");
    expect(asker.queue.hasPendingContactRequest(BOB)).toBe(false);
  });

  it("an acceptance no request of the identity ever matched makes no contact and is forgotten", async () => {
    const db = replicatedTable();
    const d = device(db);
    queues.push(d.queue);
    await d.flows.handleContactResponse(BOB, { accepted: true, displayName: "Bob" });
    await d.takeSynced();
    expect(stateOf(d)).toBe("none");
    vi.advanceTimersByTime(HELD_ACCEPTANCE_MS + 1);
    // The user asks only now: the old acceptance does not answer it.
    await d.flows.sendContactRequest(d.ctx, BOB);
    await d.takeSynced();
    expect(stateOf(d)).toBe("pending");
  });

  it("a request received on one device can be accepted on the other", async () => {
    const db = replicatedTable();
    const b1 = device(db);
    const b2 = device(db);
    queues.push(b1.queue, b2.queue);
    await b1.flows.receiveRelayedContactRequest(BOB, "Bob");
    await b2.takeSynced();
    expect(b2.contacts.getContact(BOB)).toMatchObject({ status: "pending", direction: "incoming" });
    await b2.flows.respondToContactRequest(b2.ctx, BOB, true);
    await vi.advanceTimersByTimeAsync(0);
    await b1.takeSynced();
    expect(stateOf(b1)).toBe("accepted");
  });
});
