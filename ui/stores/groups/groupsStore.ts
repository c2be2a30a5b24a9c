// The groups the user belongs to and their keys, one store for the page.
//
// For the views (the sidebar, the layout and the group conversation):
// - `groupsStore` is the page's instance; it fits the layout's `GroupsSource`
//   as it is (`getGroups`, `getGroup`, `hasGroup`, `subscribe`, `getVersion`,
//   all bound, so they can be handed on detached).
// - `getGroupKey(id)` is the current key (a member without one waits for it);
//   `getGroupKeys(id)` is the current key followed by the retired ones, newest
//   first; `decryptGroupBody(id, cipherHex)` decrypts a stored body with them
//   in that order, so messages sent before a key rotation still read after a
//   reload. Setting a key notifies, so a view re-reads when a key arrives.
// - `isCreator(id, peerId)`: only the creator removes members.
//
// Memory changes and subscribers come first, the back end afterwards; its
// failures are logged and the memory keeps the change until the next start.
// Keys are held in plain in memory only; the database holds them wrapped
// under the identity's at-rest key. A key replaced by a newer one is kept as
// a retired key, stored as a further key row under the derived id
// "<group id>:retired:<n>" (n rises with each retirement), which a program
// that does not know retired keys reads as the key of a group it does not
// hold. Every database write goes through one queue, so a later write (the
// newest key, a deletion) always lands after an earlier one.

import * as commands from "../../base/commands";
import { ulidFactory } from "../../base/ids";
import { log } from "../../base/log";
import { createNotifier } from "../../base/notifier";
import type { GroupKeyRecord, GroupRecord } from "../../base/records";
import { isHexKey } from "../../services/protocol/validators";
import { group8 } from "./ids";

/** A group as held: the fields of the stored record, `creatorPeerId` absent when none is recorded. */
export interface Group {
  id: string;
  name: string;
  /** Member peer ids, the own id included, in the order the group was made with. */
  members: string[];
  creatorPeerId?: string;
  /** Unix seconds as the database stamped it; only on groups loaded from it. */
  createdAt?: number;
}

/** The app setting that remembers the groups the user left, as a JSON list of ids. */
export const LEFT_GROUPS_SETTING = "left_groups";

/** The app setting that maps members' retired ids to the ids that replaced them, as JSON. */
export const ROTATED_MEMBERS_SETTING = "rotated_group_members";

const RETIRED_ROW = /^(.+):retired:([1-9][0-9]*)$/;

/** The key row id under which a group's n-th retired key is stored. */
export function retiredKeyRowId(groupId: string, n: number): string {
  return `${groupId}:retired:${n}`;
}

/** The back-end commands the store uses; replaceable so a test can answer them. */
export interface GroupCommands {
  dbGetGroups(): Promise<GroupRecord[]>;
  dbGetAllGroupKeys(): Promise<GroupKeyRecord[]>;
  dbSaveGroupKey(groupId: string, symmetricKey: string): Promise<unknown>;
  dbCreateGroup(id: string, name: string, members: string[], creatorPeerId?: string): Promise<unknown>;
  dbRemoveGroupMember(groupId: string, peerId: string): Promise<unknown>;
  dbDeleteGroup(id: string): Promise<unknown>;
  dbGetAppSetting(key: string): Promise<string | null>;
  dbSetAppSetting(key: string, value: string): Promise<unknown>;
  generateGroupKey(): Promise<string>;
  encryptAtRest(plaintextHex: string): Promise<string>;
  decryptAtRest(ciphertextHex: string): Promise<string>;
  decryptGroupMessage(keyHex: string, ciphertextHex: string): Promise<string>;
}

interface RetiredKey {
  key: string;
  n: number;
}

export class GroupsStore {
  private readonly groups = new Map<string, Group>();
  private readonly keys = new Map<string, string>();
  /** Per group, newest first. */
  private readonly retired = new Map<string, RetiredKey[]>();
  /** Per group, every retired row id seen or written, readable or not, so a deletion removes them all. */
  private readonly retiredRows = new Map<string, Set<string>>();
  private readonly lastRetired = new Map<string, number>();
  private readonly left = new Set<string>();
  /** Groups known to be in the database: read from it, or written to it. */
  private readonly storedIds = new Set<string>();
  /** Old id to new id of members that rotated their keys. */
  private readonly rotated = new Map<string, string>();
  private readonly notifier = createNotifier();
  /** Decryptions on their way, by group and body. */
  private readonly opening = new Map<string, Promise<string>>();
  private list: readonly Group[] | null = null;
  private writes: Promise<unknown> = Promise.resolve();
  private readonly newId: () => string;

  constructor(
    private readonly db: GroupCommands = commands,
    newId?: () => string,
  ) {
    const factory = ulidFactory();
    this.newId = newId ?? (() => factory());
  }

  // ---- reading ----------------------------------------------------------------

  subscribe = (callback: () => void): (() => void) => this.notifier.subscribe(callback);

  getVersion = (): number => this.notifier.getVersion();

  /** All groups in insertion order; the same array until the next change. */
  getGroups = (): readonly Group[] => {
    if (this.list === null) this.list = Object.freeze([...this.groups.values()]);
    return this.list;
  };

  getGroup = (id: string): Group | undefined => this.groups.get(id);

  hasGroup = (id: string): boolean => this.groups.has(id);

  getGroupKey = (id: string): string | undefined => this.keys.get(id);

  /** The current key, then the retired ones, newest first. */
  getGroupKeys = (id: string): string[] => {
    const out: string[] = [];
    const current = this.keys.get(id);
    if (current !== undefined) out.push(current);
    for (const { key } of this.retired.get(id) ?? []) if (key !== current) out.push(key);
    return out;
  };

  /** A key the group used before; it is never taken again. */
  isRetiredKey = (id: string, key: string): boolean =>
    (this.retired.get(id) ?? []).some((r) => r.key === key.toLowerCase());

  isMember = (id: string, peerId: string): boolean => this.groups.get(id)?.members.includes(peerId) ?? false;

  /** True when the group records this peer as its creator. */
  isCreator = (id: string, peerId: string): boolean => {
    const creator = this.groups.get(id)?.creatorPeerId;
    return creator !== undefined && creator === peerId;
  };

  /** Whether the user left this group; it is never joined again. */
  hasLeft = (id: string): boolean => this.left.has(id);

  /**
   * Decrypts a stored group body with the current key, then each retired key,
   * newest first. Rejects with the last key's failure, or "no group key" when
   * none is held.
   */
  decryptGroupBody = (groupId: string, ciphertextHex: string): Promise<string> => {
    // A received post is opened by its key check, its notification and the
    // group view at about the same moment: callers asking for a body while
    // its decryption is on its way share that one call.
    const key = `${groupId}:${ciphertextHex}`;
    const pending = this.opening.get(key);
    if (pending) return pending;
    const opening = this.openBody(groupId, ciphertextHex).finally(() => {
      if (this.opening.get(key) === opening) this.opening.delete(key);
    });
    this.opening.set(key, opening);
    return opening;
  };

  private openBody = async (groupId: string, ciphertextHex: string): Promise<string> => {
    const keys = this.getGroupKeys(groupId);
    if (keys.length === 0) throw new Error("no group key");
    let failure: unknown;
    for (const key of keys) {
      try {
        return await this.db.decryptGroupMessage(key, ciphertextHex);
      } catch (err) {
        failure = err;
      }
    }
    throw failure;
  };

  // ---- changes ------------------------------------------------------------------

  private changed(): void {
    this.list = null;
    this.notifier.notify();
  }

  /** Runs database writes one after another, in the order they were asked for. */
  private enqueue<T>(task: () => Promise<T>): Promise<T> {
    const run = this.writes.then(task, task);
    this.writes = run.catch(() => undefined);
    return run;
  }

  private async saveKeyRow(rowId: string, key: string): Promise<void> {
    const wrapped = await this.db.encryptAtRest(key);
    await this.db.dbSaveGroupKey(rowId, wrapped);
  }

  /**
   * Holds the key as the group's current one and stores it; the key it
   * replaces becomes a retired key. The current key again, or a retired
   * key, changes nothing. Notifies; not awaited by its callers.
   */
  setGroupKey = async (id: string, key: string): Promise<void> => {
    const next = key.toLowerCase();
    const current = this.keys.get(id);
    if (current === next || this.isRetiredKey(id, next)) return;
    let retiredRow: string | null = null;
    if (current !== undefined) {
      const n = (this.lastRetired.get(id) ?? 0) + 1;
      this.lastRetired.set(id, n);
      this.retired.set(id, [{ key: current, n }, ...(this.retired.get(id) ?? [])]);
      retiredRow = retiredKeyRowId(id, n);
      this.rowsOf(id).add(retiredRow);
    }
    this.keys.set(id, next);
    this.changed();
    try {
      await this.enqueue(async () => {
        // The retired key is stored first: a failure between the two writes leaves it twice, never lost.
        if (retiredRow !== null && current !== undefined) await this.saveKeyRow(retiredRow, current);
        await this.saveKeyRow(id, next);
      });
    } catch (err) {
      log.db.error("failed to persist group key:", err);
    }
  };

  private rowsOf(id: string): Set<string> {
    let rows = this.retiredRows.get(id);
    if (!rows) {
      rows = new Set();
      this.retiredRows.set(id, rows);
    }
    return rows;
  }

  /** False when the id is known; otherwise holds the group and notifies. */
  addGroup = (group: Group): boolean => {
    if (this.groups.has(group.id)) return false;
    this.groups.set(group.id, copyGroup(group));
    this.changed();
    return true;
  };

  /** Makes a group with a fresh id and key; keyless when no key could be made. */
  createLocalGroup = async (name: string, members: string[], creatorId?: string): Promise<Group> => {
    const group: Group = { id: this.newId(), name, members: [...members] };
    if (creatorId) group.creatorPeerId = creatorId;
    this.groups.set(group.id, group);
    this.list = null;
    try {
      const key = (await this.db.generateGroupKey()).toLowerCase();
      this.keys.set(group.id, key);
      await this.enqueue(() => this.saveKeyRow(group.id, key));
    } catch (err) {
      log.crypto.warn("failed to generate group key:", err);
    }
    this.changed();
    try {
      await this.enqueue(() => this.db.dbCreateGroup(group.id, name, group.members, creatorId ?? ""));
      this.storedIds.add(group.id);
    } catch (err) {
      log.db.error("failed to persist group:", err);
    }
    return group;
  };

  /** The list changes (and subscribers hear of it) before the first wait. */
  removeMember = async (groupId: string, peerId: string): Promise<void> => {
    const group = this.groups.get(groupId);
    if (!group) return;
    this.groups.set(groupId, { ...group, members: group.members.filter((m) => m !== peerId) });
    this.changed();
    try {
      await this.enqueue(() => this.db.dbRemoveGroupMember(groupId, peerId));
    } catch (err) {
      log.db.error("failed to remove group member:", err);
    }
  };

  /**
   * A member that rotated its identity keys: in every group that lists the
   * old id, the new id takes its place (and its creator's role), so its
   * messages are taken as a member's and the next invitation carries it.
   * The stored list gains the new id before it loses the old one; the stored
   * creator stays as it was, and is read through `rotatedMembers` at start.
   */
  replaceMember = async (oldPeerId: string, newPeerId: string): Promise<void> => {
    if (oldPeerId === newPeerId) return;
    this.rotated.set(oldPeerId, newPeerId);
    const touched: Group[] = [];
    for (const group of this.groups.values()) {
      const replaced = replaceInGroup(group, oldPeerId, newPeerId);
      if (replaced === group) continue;
      this.groups.set(group.id, replaced);
      touched.push(replaced);
    }
    if (touched.length > 0) this.changed();
    const rotations = JSON.stringify(Object.fromEntries(this.rotated));
    try {
      await this.enqueue(async () => {
        await this.db.dbSetAppSetting(ROTATED_MEMBERS_SETTING, rotations);
        for (const group of touched) {
          await this.db.dbCreateGroup(group.id, group.name, [newPeerId], group.creatorPeerId ?? "");
          await this.db.dbRemoveGroupMember(group.id, oldPeerId);
        }
      });
    } catch (err) {
      log.db.error("failed to persist rotated group member:", err);
    }
  };

  /** Forgets the group with its current and retired keys, in memory and in the database. */
  deleteGroup = async (groupId: string): Promise<void> => {
    const rows = [...(this.retiredRows.get(groupId) ?? [])];
    this.groups.delete(groupId);
    this.keys.delete(groupId);
    this.retired.delete(groupId);
    this.retiredRows.delete(groupId);
    this.lastRetired.delete(groupId);
    this.changed();
    try {
      await this.enqueue(async () => {
        await this.db.dbDeleteGroup(groupId);
        // Deleting under a retired row's id removes exactly that key row.
        for (const row of rows) await this.db.dbDeleteGroup(row);
      });
    } catch (err) {
      log.db.error("failed to delete group:", err);
    }
  };

  /** Remembers that the user left the group, across restarts. */
  markLeft = async (groupId: string): Promise<void> => {
    if (this.left.has(groupId)) return;
    this.left.add(groupId);
    const value = JSON.stringify([...this.left]);
    try {
      await this.enqueue(() => this.db.dbSetAppSetting(LEFT_GROUPS_SETTING, value));
    } catch (err) {
      log.db.error("failed to persist left group:", err);
    }
  };

  // ---- rows from the user's other devices ------------------------------------------

  /**
   * Takes into memory what the user's other devices changed in the stored
   * groups, members, keys and left groups: new groups appear, member lists
   * follow, groups removed there go, and a key rotated there becomes the
   * current one here with the one it replaced retired. Reads after the
   * queued writes have landed, so a change made here is never undone.
   * Writes nothing back. Notifies when anything changed; the ids of the
   * groups that are new here.
   */
  takeSynced = async (): Promise<string[]> => {
    const read = await this.enqueue(async () => ({
      left: await this.db.dbGetAppSetting(LEFT_GROUPS_SETTING),
      records: await this.db.dbGetGroups(),
      keys: await this.db.dbGetAllGroupKeys(),
    }));
    let changed = false;
    try {
      const ids: unknown = read.left ? JSON.parse(read.left) : [];
      if (Array.isArray(ids))
        for (const id of ids)
          if (typeof id === "string" && !this.left.has(id)) {
            this.left.add(id);
            changed = true;
          }
    } catch (err) {
      log.db.warn("failed to read left groups:", err);
    }
    const fresh: string[] = [];
    const stored = new Set<string>();
    for (const record of read.records) {
      if (this.left.has(record.id)) continue;
      stored.add(record.id);
      const plain: Group = { id: record.id, name: record.name, members: [...record.members], createdAt: record.createdAt };
      if (record.creatorPeerId) plain.creatorPeerId = record.creatorPeerId;
      const group = this.withRotations(plain);
      const held = this.groups.get(record.id);
      if (!held) {
        this.groups.set(record.id, group);
        fresh.push(record.id);
        changed = true;
      } else if (!sameGroup(held, group)) {
        this.groups.set(record.id, { ...held, name: group.name, members: group.members, creatorPeerId: group.creatorPeerId ?? held.creatorPeerId });
        changed = true;
      }
    }
    for (const id of [...this.groups.keys()]) {
      // Only a group seen stored before can have been removed elsewhere; one
      // made here may still be on its way to the database.
      if (stored.has(id) || !(this.storedIds.has(id) || this.left.has(id))) continue;
      this.groups.delete(id);
      changed = true;
    }
    for (const id of stored) this.storedIds.add(id);
    if (await this.takeSyncedKeys(read.keys)) changed = true;
    if (changed) this.changed();
    return fresh;
  };

  /** The stored keys as memory's current and retired keys; true when memory changed. */
  private async takeSyncedKeys(records: readonly GroupKeyRecord[]): Promise<boolean> {
    let changed = false;
    const current = new Map<string, string>();
    for (const record of records) {
      const match = RETIRED_ROW.exec(record.groupId);
      const groupId = match ? match[1] : record.groupId;
      let key: string;
      try {
        key = (await this.db.decryptAtRest(record.symmetricKey)).toLowerCase();
        if (!isHexKey(key)) throw new Error("not a group key");
      } catch (err) {
        log.crypto.warn(`skipping unreadable group key for ${group8(groupId)}...:`, err);
        continue;
      }
      if (!match) {
        current.set(groupId, key);
        continue;
      }
      const n = Number(match[2]);
      this.rowsOf(groupId).add(record.groupId);
      this.lastRetired.set(groupId, Math.max(this.lastRetired.get(groupId) ?? 0, n));
      const list = this.retired.get(groupId) ?? [];
      if (!list.some((r) => r.key === key)) {
        this.retired.set(groupId, [...list, { key, n }].sort((a, b) => b.n - a.n));
        changed = true;
      }
    }
    for (const [groupId, key] of current) {
      const held = this.keys.get(groupId);
      if (held === key || this.isRetiredKey(groupId, key)) continue;
      if (held !== undefined && !this.isRetiredKey(groupId, held)) {
        // Kept readable in memory; the device that rotated stored its row.
        const list = this.retired.get(groupId) ?? [];
        this.retired.set(groupId, [{ key: held, n: (this.lastRetired.get(groupId) ?? 0) + 1 }, ...list]);
      }
      this.keys.set(groupId, key);
      changed = true;
    }
    return changed;
  }

  // ---- start-up -------------------------------------------------------------------

  /**
   * Loads the left groups, the groups and their keys; run before the
   * messages are loaded. The four reads go out together and are taken in
   * that order: a left group and a rotated member change how a stored group
   * is held.
   */
  loadGroups = async (): Promise<void> => {
    const left = settled(() => this.db.dbGetAppSetting(LEFT_GROUPS_SETTING));
    const rotated = settled(() => this.db.dbGetAppSetting(ROTATED_MEMBERS_SETTING));
    const groups = settled(() => this.db.dbGetGroups());
    const keys = settled(() => this.db.dbGetAllGroupKeys());
    this.takeLeftGroups(await left);
    this.takeRotatedMembers(await rotated);
    const stored = await groups;
    try {
      if (!stored.ok) throw stored.error;
      let held = 0;
      for (const record of stored.value) {
        // A group left while its deletion could not be stored stays left.
        if (this.left.has(record.id)) continue;
        const group: Group = { id: record.id, name: record.name, members: [...record.members], createdAt: record.createdAt };
        if (record.creatorPeerId) group.creatorPeerId = record.creatorPeerId;
        this.groups.set(record.id, this.withRotations(group));
        this.storedIds.add(record.id);
        held += 1;
      }
      if (held > 0) this.changed();
      log.db.info(`loaded ${held} groups`);
    } catch (err) {
      log.db.warn("failed to load groups:", err);
    }
    const keyRows = await keys;
    if (!keyRows.ok) {
      log.db.warn("failed to load group keys:", keyRows.error);
      return;
    }
    await this.takeKeys(keyRows.value);
  };

  private withRotations(group: Group): Group {
    let out = group;
    for (const [oldId, newId] of this.rotated) out = replaceInGroup(out, oldId, newId);
    return out;
  }

  private takeRotatedMembers(read: Settled<string | null>): void {
    try {
      if (!read.ok) throw read.error;
      const value = read.value;
      if (value === null || value === "") return;
      const map: unknown = JSON.parse(value);
      if (typeof map !== "object" || map === null || Array.isArray(map)) throw new Error("not a map");
      for (const [oldId, newId] of Object.entries(map)) {
        if (isHexKey(oldId) && typeof newId === "string" && isHexKey(newId)) this.rotated.set(oldId, newId);
      }
    } catch (err) {
      log.db.warn("failed to load rotated group members:", err);
    }
  }

  private takeLeftGroups(read: Settled<string | null>): void {
    try {
      if (!read.ok) throw read.error;
      const value = read.value;
      if (value === null || value === "") return;
      const ids: unknown = JSON.parse(value);
      if (!Array.isArray(ids)) throw new Error("not a list");
      for (const id of ids) if (typeof id === "string") this.left.add(id);
    } catch (err) {
      log.db.warn("failed to load left groups:", err);
    }
  }

  private async takeKeys(records: readonly GroupKeyRecord[]): Promise<void> {
    let loaded = 0;
    const retiredFound = new Map<string, RetiredKey[]>();
    // Every key is unwrapped at once; each is then taken in the stored order.
    const unwrapped = records.map((record) => settled(() => this.db.decryptAtRest(record.symmetricKey)));
    for (const [index, record] of records.entries()) {
      const match = RETIRED_ROW.exec(record.groupId);
      const groupId = match ? match[1] : record.groupId;
      if (match) {
        this.rowsOf(groupId).add(record.groupId);
        const n = Number(match[2]);
        this.lastRetired.set(groupId, Math.max(this.lastRetired.get(groupId) ?? 0, n));
      }
      let key: string;
      try {
        const answer = await unwrapped[index];
        if (!answer.ok) throw answer.error;
        key = answer.value;
        if (!isHexKey(key)) throw new Error("not a group key");
      } catch (err) {
        // One key that cannot be read must not cost the others.
        log.crypto.warn(`skipping unreadable group key for ${group8(groupId)}...:`, err);
        continue;
      }
      key = key.toLowerCase();
      if (match) {
        const list = retiredFound.get(groupId) ?? [];
        list.push({ key, n: Number(match[2]) });
        retiredFound.set(groupId, list);
      } else {
        this.keys.set(groupId, key);
      }
      loaded += 1;
      if (key === record.symmetricKey.toLowerCase() && record.symmetricKey.length === 64) {
        // Stored before keys were wrapped: wrap it now.
        try {
          await this.enqueue(() => this.saveKeyRow(record.groupId, key));
        } catch (err) {
          log.db.error("failed to persist group key:", err);
        }
      }
    }
    for (const [groupId, list] of retiredFound) {
      list.sort((a, b) => b.n - a.n);
      this.retired.set(groupId, list);
    }
    if (loaded > 0) this.changed();
    log.crypto.info(`loaded ${loaded} group keys`);
  }
}

/** A back-end answer or its failure, so reads can go out together and be taken one by one. */
type Settled<T> = { ok: true; value: T } | { ok: false; error: unknown };

function settled<T>(read: () => Promise<T>): Promise<Settled<T>> {
  return Promise.resolve()
    .then(read)
    .then(
      (value): Settled<T> => ({ ok: true, value }),
      (error: unknown): Settled<T> => ({ ok: false, error }),
    );
}

/** The group with `newId` in place of `oldId` (once), or the same object when it lists neither role. */
export function replaceInGroup(group: Group, oldId: string, newId: string): Group {
  const listed = group.members.includes(oldId);
  const created = group.creatorPeerId === oldId;
  if (!listed && !created) return group;
  const members: string[] = [];
  for (const member of group.members) {
    const id = member === oldId ? newId : member;
    if (!members.includes(id)) members.push(id);
  }
  const out: Group = { ...group, members };
  if (created) out.creatorPeerId = newId;
  return out;
}

function sameGroup(a: Group, b: Group): boolean {
  if (a.name !== b.name || (b.creatorPeerId !== undefined && a.creatorPeerId !== b.creatorPeerId)) return false;
  if (a.members.length !== b.members.length) return false;
  const members = new Set(a.members);
  return b.members.every((m) => members.has(m));
}

function copyGroup(group: Group): Group {
  const out: Group = { id: group.id, name: group.name, members: [...group.members] };
  if (group.creatorPeerId) out.creatorPeerId = group.creatorPeerId;
  if (group.createdAt !== undefined) out.createdAt = group.createdAt;
  return out;
}
