import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ContactRecord, KnownKeyRecord } from "../../base/records";
import { captureLogs } from "../../services/protocol/testSupport";
import type { LogCapture } from "../../services/protocol/testSupport";
import { CONTACTS_MIGRATION_SETTING, ContactsStore, DECLINED_CONTACTS_SETTING } from "./contactsStore";
import type { ContactCommands } from "./contactsStore";

const ANN = "a1".repeat(32);
const BOB = "b2".repeat(32);
const CAROL = "c3".repeat(32);

/** A back end holding contact rows, settings, known keys and the peers with messages. */
function fakeBackEnd(seed: { contacts?: ContactRecord[]; knownKeys?: KnownKeyRecord[]; withMessages?: string[] } = {}) {
  const rows = new Map((seed.contacts ?? []).map((c) => [c.peerId, c]));
  const settings = new Map<string, string>();
  const db = {
    dbAddContact: vi.fn(async (peerId: string, displayName: string, status = "accepted", direction = "outgoing") => {
      rows.set(peerId, { peerId, displayName, addedAt: 1, status, direction } as ContactRecord);
      return null;
    }),
    dbGetContacts: vi.fn(async () => [...rows.values()]),
    dbUpdateContactStatus: vi.fn(async (peerId: string, status: ContactRecord["status"]) => {
      const row = rows.get(peerId);
      if (!row) throw new Error("get contact failed: Query returned no rows");
      rows.set(peerId, { ...row, status });
      return null;
    }),
    dbRemoveContact: vi.fn(async (peerId: string) => {
      rows.delete(peerId);
      return null;
    }),
    dbMoveContact: vi.fn(async (oldPeerId: string, newPeerId: string) => {
      const row = rows.get(oldPeerId);
      if (!row) return null;
      rows.delete(oldPeerId);
      rows.set(newPeerId, { ...row, peerId: newPeerId });
      return null;
    }),
    dbGetAppSetting: vi.fn(async (key: string) => settings.get(key) ?? null),
    dbSetAppSetting: vi.fn(async (key: string, value: string) => {
      settings.set(key, value);
      return null;
    }),
    dbGetAllKnownKeys: vi.fn(async () => seed.knownKeys ?? []),
    dbGetPeerIdsWithMessages: vi.fn(async () => seed.withMessages ?? []),
  } satisfies ContactCommands;
  return { db, rows, settings };
}

const known = (peerId: string, displayName = ""): KnownKeyRecord => ({
  peerId,
  x25519Public: "",
  firstSeen: 1,
  lastSeen: 2,
  displayName,
});

let logs: LogCapture;

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(1_800_000_000_500);
  logs = captureLogs();
});

afterEach(() => {
  vi.restoreAllMocks();
  vi.useRealTimers();
});

describe("ContactsStore changes", () => {
  it("shows a new contact before the back end answers, stamped in whole seconds", async () => {
    const { db } = fakeBackEnd();
    const store = new ContactsStore(db);
    const seen: Array<ContactRecord | undefined> = [];
    store.subscribeContacts(() => seen.push(store.getContact(BOB)));
    let stored = false;
    db.dbAddContact.mockImplementationOnce(async () => {
      stored = true;
      return null;
    });

    const pending = store.addContact(BOB, "Bob", "pending", "incoming");
    expect(stored).toBe(true); // issued at once, after the memory change
    expect(seen).toEqual([{ peerId: BOB, displayName: "Bob", addedAt: 1_800_000_000, status: "pending", direction: "incoming" }]);
    await pending;
    expect(db.dbAddContact).toHaveBeenCalledWith(BOB, "Bob", "pending", "incoming");
  });

  it("defaults to an accepted contact the user added", async () => {
    const { db } = fakeBackEnd();
    const store = new ContactsStore(db);
    await store.addContact(BOB, "Bob");
    expect(store.getContactState(BOB)).toEqual({ status: "accepted", direction: "outgoing" });
  });

  it.each([
    ["addContact", (s: ContactsStore) => s.addContact(BOB, "Bob"), "dbAddContact", "failed to persist contact:"],
    ["updateContactStatus", (s: ContactsStore) => s.updateContactStatus(BOB, "accepted"), "dbUpdateContactStatus", "failed to update contact status:"],
    ["removeContact", (s: ContactsStore) => s.removeContact(BOB), "dbRemoveContact", "failed to remove contact:"],
  ] as const)("%s keeps the memory change when the back end fails and logs it", async (_label, act, command, text) => {
    const { db } = fakeBackEnd();
    const store = new ContactsStore(db);
    await store.addContact(BOB, "Bob", "pending", "incoming");
    db[command].mockRejectedValueOnce(new Error("database lock failed: busy"));
    await act(store);
    expect(logs.find("error", text)).toHaveLength(1);
    if (command === "dbRemoveContact") expect(store.getContact(BOB)).toBeUndefined();
    else expect(store.getContact(BOB)?.status).toBe("accepted");
  });

  it("asks the back end to change a status even without a record, and the back end's refusal is only logged", async () => {
    const { db } = fakeBackEnd();
    const store = new ContactsStore(db);
    const listener = vi.fn();
    store.subscribeContacts(listener);
    await store.updateContactStatus(BOB, "accepted");
    expect(db.dbUpdateContactStatus).toHaveBeenCalledWith(BOB, "accepted");
    expect(listener).not.toHaveBeenCalled();
    expect(logs.find("error", "failed to update contact status:")).toHaveLength(1);
    expect(store.getContact(BOB)).toBeUndefined();
  });

  it("a status change gives a new record and keeps the contact's place and time", async () => {
    const { db } = fakeBackEnd();
    const store = new ContactsStore(db);
    await store.addContact(ANN, "Ann", "pending", "outgoing");
    await store.addContact(BOB, "Bob", "pending", "incoming");
    const before = store.getContact(ANN);
    vi.advanceTimersByTime(5000);
    await store.updateContactStatus(ANN, "accepted");
    expect(store.getContact(ANN)).not.toBe(before);
    expect(store.getContact(ANN)).toEqual({ ...before, status: "accepted" });
    expect(store.getAcceptedContacts().map((c) => c.peerId)).toEqual([ANN]);
    expect(store.getIncomingContactRequests().map((c) => c.peerId)).toEqual([BOB]);
  });

  it("removing notifies even when there was no record", async () => {
    const { db } = fakeBackEnd();
    const store = new ContactsStore(db);
    await store.removeContact(BOB);
    expect(store.getContactsVersion()).toBe(1);
    expect(db.dbRemoveContact).toHaveBeenCalledWith(BOB);
  });
});

describe("ContactsStore loading", () => {
  it("takes the stored contacts in their stored order and sorts them into the lists", async () => {
    const contacts: ContactRecord[] = [
      { peerId: ANN, displayName: "Ann", addedAt: 10, status: "accepted", direction: "incoming" },
      { peerId: BOB, displayName: "Bob", addedAt: 20, status: "pending", direction: "incoming" },
      { peerId: CAROL, displayName: "", addedAt: 30, status: "pending", direction: "outgoing" },
    ];
    const store = new ContactsStore(fakeBackEnd({ contacts }).db);
    await store.loadContacts();
    expect(store.getAcceptedContacts()).toEqual([contacts[0]]);
    expect(store.getIncomingContactRequests()).toEqual([contacts[1]]);
    expect(store.getOutgoingContactRequests()).toEqual([contacts[2]]);
    expect(store.getContactsVersion()).toBe(1);
    expect(logs.texts("info")).toContain("loaded 3 contacts");
  });

  it("keeps what it held when loading fails, and does not notify for an empty list", async () => {
    const { db } = fakeBackEnd();
    const store = new ContactsStore(db);
    await store.addContact(BOB, "Bob");
    db.dbGetContacts.mockRejectedValueOnce(new Error("Identity not unlocked"));
    await store.loadContacts();
    expect(store.getContact(BOB)?.displayName).toBe("Bob");
    expect(logs.find("warn", "failed to load contacts:")).toHaveLength(1);
    await store.loadContacts(); // the fake now returns the one row written above
    const version = store.getContactsVersion();
    db.dbGetContacts.mockResolvedValueOnce([]);
    await store.loadContacts();
    expect(store.getContactsVersion()).toBe(version);
  });
});

describe("migrating known peers into contacts", () => {
  it("makes every known peer with message history an accepted contact, once", async () => {
    const back = fakeBackEnd({
      knownKeys: [known(ANN, "Ann"), known(BOB), known(CAROL, "Carol")],
      withMessages: [ANN, BOB],
    });
    const store = new ContactsStore(back.db);
    await store.migrateKnownKeysToContacts();

    expect(store.getAcceptedContacts()).toEqual([
      { peerId: ANN, displayName: "Ann", addedAt: 1_800_000_000, status: "accepted", direction: "outgoing" },
      { peerId: BOB, displayName: BOB.slice(0, 8), addedAt: 1_800_000_000, status: "accepted", direction: "outgoing" },
    ]);
    expect(back.db.dbAddContact.mock.calls).toEqual([
      [ANN, "Ann", "accepted", "outgoing"],
      [BOB, BOB.slice(0, 8), "accepted", "outgoing"],
    ]);
    expect(back.settings.get(CONTACTS_MIGRATION_SETTING)).toBe("true");
    expect(logs.texts("info")).toContain("migrated 2 known peers with message history to contacts");

    // The next start skips the whole step.
    const again = new ContactsStore(back.db);
    back.db.dbGetAllKnownKeys.mockClear();
    await again.migrateKnownKeysToContacts();
    expect(back.db.dbGetAllKnownKeys).not.toHaveBeenCalled();
    expect(logs.texts("debug")).toContain("contact migration already completed, skipping");
  });

  it("asks for the migration's mark while the contacts load, and once", async () => {
    const back = fakeBackEnd({ knownKeys: [known(ANN, "Ann")], withMessages: [ANN] });
    back.settings.set(CONTACTS_MIGRATION_SETTING, "true");
    let answer: (rows: ContactRecord[]) => void = () => {};
    back.db.dbGetContacts.mockImplementationOnce(() => new Promise((resolve) => (answer = resolve)));
    const store = new ContactsStore(back.db);
    const loaded = store.loadContacts();
    await Promise.resolve();
    await Promise.resolve();
    // Not behind the contacts' answer: the start-up's other reads went out meanwhile.
    expect(back.db.dbGetAppSetting.mock.calls.map((c) => c[0])).toContain(CONTACTS_MIGRATION_SETTING);
    answer([]);
    await loaded;
    await store.migrateKnownKeysToContacts();
    expect(back.db.dbGetAppSetting.mock.calls.filter((c) => c[0] === CONTACTS_MIGRATION_SETTING)).toHaveLength(1);
    expect(back.db.dbGetAllKnownKeys).not.toHaveBeenCalled();
    // A later run reads the mark anew: what it is then decides.
    back.settings.delete(CONTACTS_MIGRATION_SETTING);
    await store.migrateKnownKeysToContacts();
    expect(back.db.dbGetAllKnownKeys).toHaveBeenCalledTimes(1);
  });

  it("leaves existing contacts as they are", async () => {
    const contacts: ContactRecord[] = [{ peerId: ANN, displayName: "Annie", addedAt: 5, status: "pending", direction: "incoming" }];
    const back = fakeBackEnd({ contacts, knownKeys: [known(ANN, "Ann")], withMessages: [ANN] });
    const store = new ContactsStore(back.db);
    await store.loadContacts();
    await store.migrateKnownKeysToContacts();
    expect(store.getContact(ANN)).toEqual(contacts[0]);
    expect(back.db.dbAddContact).not.toHaveBeenCalled();
    expect(back.settings.get(CONTACTS_MIGRATION_SETTING)).toBe("true");
    expect(logs.texts("debug")).toContain("no known peers with message history to migrate");
  });

  it("a failure leaves the setting unset, and the next start finishes without repeating what was made", async () => {
    const back = fakeBackEnd({ knownKeys: [known(ANN, "Ann"), known(BOB, "Bob")], withMessages: [ANN, BOB] });
    back.db.dbAddContact.mockImplementation(async (peerId: string, displayName: string) => {
      if (peerId === BOB) throw new Error("add contact failed: disk I/O error");
      back.rows.set(peerId, { peerId, displayName, addedAt: 1, status: "accepted", direction: "outgoing" });
      return null;
    });
    const first = new ContactsStore(back.db);
    const listener = vi.fn();
    first.subscribeContacts(listener);
    await first.migrateKnownKeysToContacts();
    expect(back.settings.has(CONTACTS_MIGRATION_SETTING)).toBe(false);
    expect(logs.find("warn", "failed to migrate known peers to contacts:")).toHaveLength(1);
    expect(listener).toHaveBeenCalled();

    back.db.dbAddContact.mockClear();
    back.db.dbAddContact.mockImplementation(async () => null);
    const second = new ContactsStore(back.db);
    await second.loadContacts();
    await second.migrateKnownKeysToContacts();
    expect(back.db.dbAddContact.mock.calls.map((c) => c[0])).toEqual([BOB]);
    expect(back.settings.get(CONTACTS_MIGRATION_SETTING)).toBe("true");
  });

  it("a failing setting read counts as not done", async () => {
    const back = fakeBackEnd({ knownKeys: [known(ANN, "Ann")], withMessages: [ANN] });
    back.db.dbGetAppSetting.mockRejectedValueOnce(new Error("database lock failed: x"));
    const store = new ContactsStore(back.db);
    await store.migrateKnownKeysToContacts();
    expect(store.getContact(ANN)?.status).toBe("accepted");
  });
});

describe("declined requests", () => {
  it("keeps a decline across a restart in the application setting, until the user adds the peer", async () => {
    const { db, settings } = fakeBackEnd();
    const first = new ContactsStore(db);
    await first.addContact(BOB, "Bob", "pending", "incoming");
    await first.declineContactRequest(BOB);
    expect(first.getContact(BOB)).toBeUndefined();
    expect(db.dbRemoveContact).toHaveBeenCalledWith(BOB);
    expect(JSON.parse(settings.get(DECLINED_CONTACTS_SETTING)!)).toEqual([BOB]);

    const second = new ContactsStore(db);
    await second.loadContacts();
    expect(second.isDeclined(BOB)).toBe(true);
    expect(second.isDeclined(CAROL)).toBe(false);
    await second.addContact(BOB, "", "pending", "outgoing");
    expect(second.isDeclined(BOB)).toBe(false);
    await vi.runAllTimersAsync();

    const third = new ContactsStore(db);
    await third.loadContacts();
    expect(third.isDeclined(BOB)).toBe(false);
    expect(JSON.parse(settings.get(DECLINED_CONTACTS_SETTING)!)).toEqual([]);
  });

  it("stores the newest list when two declines overlap, and writes nothing when no decline is undone", async () => {
    const { db, settings } = fakeBackEnd();
    const answers: (() => void)[] = [];
    db.dbSetAppSetting.mockImplementation(
      (key: string, value: string) =>
        new Promise((resolve) => {
          // The first write is the slowest; a second one must not be overtaken by it.
          answers.push(() => {
            settings.set(key, value);
            resolve(null);
          });
        }),
    );
    const store = new ContactsStore(db);
    const microtasks = async () => {
      for (let i = 0; i < 50; i++) await Promise.resolve();
    };
    const one = store.declineContactRequest(BOB);
    await microtasks();
    const two = store.declineContactRequest(CAROL);
    // The newest write on its way answers first.
    for (let i = 0; i < 2; i++) {
      await microtasks();
      answers.pop()!();
    }
    await Promise.all([one, two]);
    expect(answers).toEqual([]);
    expect(JSON.parse(settings.get(DECLINED_CONTACTS_SETTING)!)).toEqual([BOB, CAROL]);
    db.dbSetAppSetting.mockClear();
    await store.addContact(ANN, "Ann");
    expect(db.dbSetAppSetting).not.toHaveBeenCalled();
  });

  it.each([
    ["text that is not JSON", "[oops"],
    ["JSON that is not a list", '{"a":1}'],
  ])("loads the contacts all the same when the setting holds %s", async (_label, value) => {
    const { db, settings } = fakeBackEnd({ contacts: [{ peerId: BOB, displayName: "Bob", addedAt: 1, status: "accepted", direction: "outgoing" }] });
    settings.set(DECLINED_CONTACTS_SETTING, value);
    const store = new ContactsStore(db);
    await store.loadContacts();
    expect(store.getAcceptedContacts().map((c) => c.peerId)).toEqual([BOB]);
    expect(logs.texts("warn")).toContain("failed to load declined contact requests:");
  });
});

describe("a contact whose identity rotated", () => {
  const NEW = "d4".repeat(32);
  const record = (peerId: string, displayName: string, addedAt: number): ContactRecord => ({ peerId, displayName, addedAt, status: "accepted", direction: "outgoing" });

  it("keeps its place, name, status and added time under the new id, in memory and stored", async () => {
    const { db, rows } = fakeBackEnd({ contacts: [record(ANN, "ann", 10), record(BOB, "bob", 20), record(CAROL, "carol", 30)] });
    const store = new ContactsStore(db);
    await store.loadContacts();
    await store.moveContact(BOB, NEW);
    expect(store.getAcceptedContacts().map((c) => [c.peerId, c.displayName, c.addedAt])).toEqual([
      [ANN, "ann", 10],
      [NEW, "bob", 20],
      [CAROL, "carol", 30],
    ]);
    expect(store.getContact(BOB)).toBeUndefined();
    expect([...rows.keys()].sort()).toEqual([ANN, CAROL, NEW].sort());
  });

  it("replaces a record the new id made of its own, and does nothing for a peer that is no contact", async () => {
    const { db } = fakeBackEnd({ contacts: [record(BOB, "bob", 20), { ...record(NEW, "stranger", 40), status: "pending", direction: "incoming" }] });
    const store = new ContactsStore(db);
    await store.loadContacts();
    await store.moveContact(BOB, NEW);
    expect(store.getAcceptedContacts().map((c) => c.peerId)).toEqual([NEW]);
    expect(store.getIncomingContactRequests()).toEqual([]);
    await store.moveContact(CAROL, ANN);
    expect(store.getContact(ANN)).toBeUndefined();
  });
});
