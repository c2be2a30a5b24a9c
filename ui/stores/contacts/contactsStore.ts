// The user's contacts: accepted ones and pending requests in either
// direction, one record per peer id in insertion order. Memory changes and
// subscribers are told first; the back end, which keeps the records sealed
// under the identity, is written afterwards, and its failures are only
// logged, so the list shown can run ahead of the stored one until a restart.

import * as commands from "../../base/commands";
import { log } from "../../base/log";
import { createNotifier } from "../../base/notifier";
import type { ContactDirection, ContactRecord, ContactStatus, KnownKeyRecord } from "../../base/records";

/** Set once the known peers with message history were copied into contacts. */
export const CONTACTS_MIGRATION_SETTING = "contacts_migration_v1_completed";

/**
 * The peers whose requests the user declined, as a JSON list of peer ids. A
 * requester's queue repeats its request through the server every five
 * seconds for as long as it has no answer, and a refusal reaches it only over
 * a data channel; the mark keeps the repeats from coming back as new
 * requests, across restarts, until the user adds that peer.
 */
export const DECLINED_CONTACTS_SETTING = "declined_contact_requests";

/** The back-end commands the store uses; replaceable so tests can use fakes. */
export interface ContactCommands {
  dbAddContact(peerId: string, displayName: string, status?: ContactStatus, direction?: ContactDirection): Promise<unknown>;
  dbGetContacts(): Promise<ContactRecord[]>;
  dbUpdateContactStatus(peerId: string, status: ContactStatus): Promise<unknown>;
  dbRemoveContact(peerId: string): Promise<unknown>;
  dbMoveContact(oldPeerId: string, newPeerId: string): Promise<unknown>;
  dbGetAppSetting(key: string): Promise<string | null>;
  dbSetAppSetting(key: string, value: string): Promise<unknown>;
  dbGetAllKnownKeys(): Promise<KnownKeyRecord[]>;
  dbGetPeerIdsWithMessages(): Promise<string[]>;
}

export interface ContactState {
  status: ContactStatus;
  direction: ContactDirection;
}

const nowSeconds = (): number => Math.floor(Date.now() / 1000);

export class ContactsStore {
  private readonly contacts = new Map<string, ContactRecord>();
  private readonly declined = new Set<string>();
  // Writes of the declined list go one after the other, each with the list as
  // it then is, so the last one stored is the newest.
  private declinedWrites: Promise<void> = Promise.resolve();
  // The migration mark as loadContacts read it, for the migration that follows.
  private migrationMark: Promise<string | null> | null = null;
  private readonly notifier = createNotifier();

  constructor(private readonly db: ContactCommands = commands) {}

  getContact(peerId: string): ContactRecord | undefined {
    return this.contacts.get(peerId);
  }

  getContactState(peerId: string): ContactState | undefined {
    const record = this.contacts.get(peerId);
    return record ? { status: record.status, direction: record.direction } : undefined;
  }

  getAcceptedContacts(): ContactRecord[] {
    return [...this.contacts.values()].filter((c) => c.status === "accepted");
  }

  getIncomingContactRequests(): ContactRecord[] {
    return [...this.contacts.values()].filter((c) => c.status === "pending" && c.direction === "incoming");
  }

  /** Pending requests of the user's own that survived a reload (the retry queue does not). */
  getOutgoingContactRequests(): ContactRecord[] {
    return [...this.contacts.values()].filter((c) => c.status === "pending" && c.direction === "outgoing");
  }

  subscribeContacts = (callback: () => void): (() => void) => this.notifier.subscribe(callback);

  getContactsVersion = (): number => this.notifier.getVersion();

  async addContact(
    peerId: string,
    displayName: string,
    status: ContactStatus = "accepted",
    direction: ContactDirection = "outgoing",
  ): Promise<void> {
    this.contacts.set(peerId, { peerId, displayName, addedAt: nowSeconds(), status, direction });
    this.notifier.notify();
    // The flows make no record for a declined peer unless the user adds it.
    if (this.declined.delete(peerId)) void this.storeDeclined();
    try {
      await this.db.dbAddContact(peerId, displayName, status, direction);
    } catch (err) {
      log.db.error("failed to persist contact:", err);
    }
  }

  async updateContactStatus(peerId: string, status: ContactStatus): Promise<void> {
    const record = this.contacts.get(peerId);
    if (record) {
      // A new record object, so a view holding the old one sees the change.
      this.contacts.set(peerId, { ...record, status });
      this.notifier.notify();
    }
    try {
      await this.db.dbUpdateContactStatus(peerId, status);
    } catch (err) {
      log.db.error("failed to update contact status:", err);
    }
  }

  async removeContact(peerId: string): Promise<void> {
    this.contacts.delete(peerId);
    this.notifier.notify();
    try {
      await this.db.dbRemoveContact(peerId);
    } catch (err) {
      log.db.error("failed to remove contact:", err);
    }
  }

  /**
   * A contact's identity rotated: its record takes the new id in the same
   * place of the list, with its name, status and added time. A record the new
   * id already has (it asked on its own before the rotation reached us) gives
   * way to the older one, which the user made.
   */
  async moveContact(oldPeerId: string, newPeerId: string): Promise<void> {
    const record = this.contacts.get(oldPeerId);
    if (!record || oldPeerId === newPeerId) return;
    const moved: ContactRecord = { ...record, peerId: newPeerId };
    const entries = [...this.contacts.entries()].filter(([id]) => id !== newPeerId);
    this.contacts.clear();
    for (const [id, value] of entries) {
      if (id === oldPeerId) this.contacts.set(newPeerId, moved);
      else this.contacts.set(id, value);
    }
    this.notifier.notify();
    try {
      await this.db.dbMoveContact(oldPeerId, newPeerId);
    } catch (err) {
      log.db.error("failed to move contact to its rotated id:", err);
    }
  }

  /** Whether the user declined this peer's request and has not added the peer since. */
  isDeclined(peerId: string): boolean {
    return this.declined.has(peerId);
  }

  /** The user declines a request: the record goes, and the peer is marked declined. */
  async declineContactRequest(peerId: string): Promise<void> {
    this.declined.add(peerId);
    const stored = this.storeDeclined();
    await this.removeContact(peerId);
    await stored;
  }

  private storeDeclined(): Promise<void> {
    this.declinedWrites = this.declinedWrites.then(async () => {
      try {
        await this.db.dbSetAppSetting(DECLINED_CONTACTS_SETTING, JSON.stringify([...this.declined]));
      } catch (err) {
        log.db.error("failed to persist declined contact requests:", err);
      }
    });
    return this.declinedWrites;
  }

  private async loadDeclined(read: Promise<string | null>): Promise<void> {
    try {
      const text = await read;
      const ids: unknown = text === null ? [] : JSON.parse(text);
      if (!Array.isArray(ids)) throw new Error("not a list");
      for (const id of ids) if (typeof id === "string" && !this.contacts.has(id)) this.declined.add(id);
    } catch (err) {
      log.db.warn("failed to load declined contact requests:", err);
    }
  }

  async loadContacts(): Promise<void> {
    // Both reads go out together; the declined list is taken after the
    // contacts, since a peer that is a contact is not declined.
    const declined = Promise.resolve().then(() => this.db.dbGetAppSetting(DECLINED_CONTACTS_SETTING));
    declined.catch(() => {});
    // The migration's mark goes out with them: asked only once the contacts
    // were in, it waited behind every read the start-up had sent meanwhile.
    // Only the migration writes it, so reading it early reads the same.
    this.migrationMark = Promise.resolve().then(() => this.db.dbGetAppSetting(CONTACTS_MIGRATION_SETTING));
    this.migrationMark.catch(() => {});
    try {
      const records = await this.db.dbGetContacts();
      for (const record of records) this.contacts.set(record.peerId, record);
      if (records.length > 0) this.notifier.notify();
      log.db.info(`loaded ${records.length} contacts`);
    } catch (err) {
      log.db.warn("failed to load contacts:", err);
    }
    await this.loadDeclined(declined);
  }

  /**
   * The stored list as memory's list, for rows the user's other devices
   * changed: contacts made, answered or removed there show here at once.
   * Notifies when anything differs.
   */
  async takeStoredContacts(): Promise<void> {
    let records: ContactRecord[];
    try {
      records = await this.db.dbGetContacts();
    } catch (err) {
      log.db.warn("failed to load synced contacts:", err);
      return;
    }
    const same =
      records.length === this.contacts.size &&
      records.every((r) => {
        const held = this.contacts.get(r.peerId);
        return held !== undefined && held.status === r.status && held.direction === r.direction && held.displayName === r.displayName;
      });
    if (same) return;
    this.contacts.clear();
    for (const record of records) this.contacts.set(record.peerId, record);
    this.notifier.notify();
  }

  /**
   * Once per database: every known peer with whom messages were exchanged
   * becomes an accepted contact. A failure leaves the setting unset, so the
   * next start tries again and skips the records already made.
   */
  async migrateKnownKeysToContacts(): Promise<void> {
    let done: string | null = null;
    const mark = this.migrationMark ?? this.db.dbGetAppSetting(CONTACTS_MIGRATION_SETTING);
    this.migrationMark = null;
    try {
      done = await mark;
    } catch {
      done = null;
    }
    if (done === "true") {
      log.db.debug("contact migration already completed, skipping");
      return;
    }

    let migrated = 0;
    try {
      const knownKeys = await this.db.dbGetAllKnownKeys();
      const withMessages = new Set(await this.db.dbGetPeerIdsWithMessages());
      for (const key of knownKeys) {
        if (this.contacts.has(key.peerId) || !withMessages.has(key.peerId)) continue;
        const displayName = key.displayName !== "" ? key.displayName : key.peerId.slice(0, 8);
        this.contacts.set(key.peerId, {
          peerId: key.peerId,
          displayName,
          addedAt: nowSeconds(),
          status: "accepted",
          direction: "outgoing",
        });
        migrated += 1;
        await this.db.dbAddContact(key.peerId, displayName, "accepted", "outgoing");
      }
      await this.db.dbSetAppSetting(CONTACTS_MIGRATION_SETTING, "true");
    } catch (err) {
      log.db.warn("failed to migrate known peers to contacts:", err);
      // What reached memory before the failure is shown all the same.
      if (migrated > 0) this.notifier.notify();
      return;
    }
    if (migrated > 0) {
      this.notifier.notify();
      log.db.info(`migrated ${migrated} known peers with message history to contacts`);
    } else {
      log.db.debug("no known peers with message history to migrate");
    }
  }
}

/** The page's one contact list. */
export const contactsStore = new ContactsStore();
