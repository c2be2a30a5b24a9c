// Identity rotations as peers see them, on both sides.
//
// The rotating device keeps each signed rotation record it made and presents
// it once to every peer at that peer's next verified key exchange, so peers
// that were away when it rotated learn of it as well. A peer that takes a
// verified rotation remembers old id -> new id: the contact moves to the new
// id, the old id's messages are filed under the new one, and the old id is
// never dialled again. Both maps are app settings, so they outlive a reload.

import * as commands from "../../base/commands";
import { log } from "../../base/log";
import { wire } from "../../stores/session/wire";
import type { SettingAccess } from "../identity/retiredIds";
import { isHexKey, isNonEmptyString } from "../protocol/validators";

/** [{record, presentedTo}] of the user's own rotations, oldest first. */
export const OWN_ROTATIONS_SETTING = "own_identity_rotations";
/** {old peer id: new peer id} of rotations taken from peers. */
export const PEER_ROTATIONS_SETTING = "peer_identity_rotations";
/** {old peer id: the signed record} of rotations taken from peers, to tell a device still under the old id. */
export const PEER_ROTATION_RECORDS_SETTING = "peer_identity_rotation_records";

/** Peers a record is remembered as presented to; past it the oldest are forgotten (and may be told again). */
export const MAX_PRESENTED = 5_000;

/** The signed "key-rotated" record as it goes on the wire (without `type` and `v`). */
export interface RotationRecord {
  oldPublicKey: string;
  newPublicKey: string;
  signature: string;
  /** The new identity's X25519 key and its key-exchange signature by the new identity. */
  x25519PublicKey?: string;
  x25519Signature?: string;
}

interface OwnRotation {
  record: RotationRecord;
  presentedTo: string[];
}

function parseRecord(value: unknown): RotationRecord | null {
  if (typeof value !== "object" || value === null) return null;
  const r = value as Record<string, unknown>;
  if (!isHexKey(r.oldPublicKey) || !isHexKey(r.newPublicKey) || !isNonEmptyString(r.signature)) return null;
  const record: RotationRecord = { oldPublicKey: r.oldPublicKey, newPublicKey: r.newPublicKey, signature: r.signature };
  if (isHexKey(r.x25519PublicKey) && isNonEmptyString(r.x25519Signature)) {
    record.x25519PublicKey = r.x25519PublicKey;
    record.x25519Signature = r.x25519Signature;
  }
  return record;
}

function parseOwn(text: string | null): OwnRotation[] {
  if (!text) return [];
  const parsed: unknown = JSON.parse(text);
  if (!Array.isArray(parsed)) return [];
  const out: OwnRotation[] = [];
  for (const entry of parsed) {
    const record = parseRecord((entry as { record?: unknown })?.record);
    if (!record) continue;
    const presented = (entry as { presentedTo?: unknown }).presentedTo;
    out.push({ record, presentedTo: Array.isArray(presented) ? presented.filter(isHexKey) : [] });
  }
  return out;
}

function parseMoves(text: string | null): Map<string, string> {
  const moves = new Map<string, string>();
  if (!text) return moves;
  const parsed: unknown = JSON.parse(text);
  if (typeof parsed !== "object" || parsed === null || Array.isArray(parsed)) return moves;
  for (const [oldId, newId] of Object.entries(parsed)) if (isHexKey(oldId) && isHexKey(newId) && oldId !== newId) moves.set(oldId, newId);
  return moves;
}

export class IdentityRotations {
  private own: OwnRotation[] = [];
  private readonly moves = new Map<string, string>();
  private readonly records = new Map<string, RotationRecord>();
  // Writes go one after the other, each with the state as it then is.
  private writes: Promise<void> = Promise.resolve();

  constructor(private readonly db: SettingAccess = commands) {}

  async load(): Promise<void> {
    // The three settings are read together and taken one after the other.
    const read = (key: string) => Promise.resolve().then(() => this.db.dbGetAppSetting(key));
    const own = read(OWN_ROTATIONS_SETTING);
    const moves = read(PEER_ROTATIONS_SETTING);
    const records = read(PEER_ROTATION_RECORDS_SETTING);
    moves.catch(() => {});
    records.catch(() => {});
    try {
      this.own = parseOwn(await own);
    } catch (err) {
      log.db.warn("failed to load own identity rotations:", err);
    }
    try {
      for (const [oldId, newId] of parseMoves(await moves)) this.moves.set(oldId, newId);
    } catch (err) {
      log.db.warn("failed to load peer identity rotations:", err);
    }
    try {
      const text = await records;
      const parsed: unknown = text ? JSON.parse(text) : {};
      if (typeof parsed === "object" && parsed !== null && !Array.isArray(parsed)) {
        for (const [oldId, value] of Object.entries(parsed)) {
          const record = parseRecord(value);
          if (record && record.oldPublicKey === oldId) this.records.set(oldId, record);
        }
      }
    } catch (err) {
      log.db.warn("failed to load peer identity rotation records:", err);
    }
  }

  /** The id a peer is known under now: its newest id along taken rotations. */
  currentId(peerId: string): string {
    let id = peerId;
    const seen = new Set<string>([id]);
    for (let next = this.moves.get(id); next !== undefined && !seen.has(next); next = this.moves.get(id)) {
      id = next;
      seen.add(id);
    }
    return id;
  }

  /** Every old id a peer was known under, to the id it is known under now. */
  peerAliases(): Map<string, string> {
    const out = new Map<string, string>();
    for (const oldId of this.moves.keys()) out.set(oldId, this.currentId(oldId));
    return out;
  }

  /** A retired peer id: never dialled, its conversation lives under the new id. */
  isRetiredPeer(peerId: string): boolean {
    return this.moves.has(peerId);
  }

  /** Records a verified rotation of a peer; false when it was taken before (nothing to do). */
  takePeerRotation(oldId: string, newId: string, record?: RotationRecord): boolean {
    if (record && record.oldPublicKey === oldId && record.newPublicKey === newId && !this.records.has(oldId)) {
      this.records.set(oldId, record);
      void this.write(PEER_ROTATION_RECORDS_SETTING, JSON.stringify(Object.fromEntries(this.records)), "failed to persist peer identity rotation records:");
    }
    if (oldId === newId || this.moves.get(oldId) === newId) return false;
    // A rotation back to an id this one came from would make a cycle.
    if (this.currentId(newId) === oldId) this.moves.delete(newId);
    this.moves.set(oldId, newId);
    this.persistMoves();
    return true;
  }

  /** Keeps the user's own signed rotation, to be presented to peers that did not get it live. */
  recordOwnRotation(record: RotationRecord, presentedTo: readonly string[] = []): Promise<void> {
    this.own = this.own.filter((r) => r.record.newPublicKey !== record.newPublicKey);
    this.own.push({ record, presentedTo: presentedTo.slice(-MAX_PRESENTED) });
    return this.persistOwn();
  }

  /** Whether this device made a rotation to `newId`. */
  madeHere(newId: string): boolean {
    return this.own.some((r) => r.record.newPublicKey === newId);
  }

  /** Whether a peer has been handed every own rotation leading to `ownId`. */
  wasPresented(peerId: string, ownId: string): boolean {
    return this.chainTo(ownId).every((r) => r.presentedTo.includes(peerId));
  }

  /**
   * After a peer's key exchange: hands it each own rotation that leads to the
   * current id and that it was not handed yet, oldest first. A send that does
   * not go out is tried again at the next exchange.
   */
  presentTo(peerId: string, ownId: string, send: (text: string) => boolean): number {
    let sent = 0;
    for (const entry of this.chainTo(ownId)) {
      if (entry.presentedTo.includes(peerId)) continue;
      if (!send(wire({ type: "key-rotated", ...entry.record }))) break;
      entry.presentedTo.push(peerId);
      if (entry.presentedTo.length > MAX_PRESENTED) entry.presentedTo.splice(0, entry.presentedTo.length - MAX_PRESENTED);
      sent += 1;
    }
    if (sent > 0) void this.persistOwn();
    return sent;
  }

  /**
   * A device still under a peer's retired id connected: it is handed the
   * signed rotation we took, so it learns that its identity moved on.
   */
  tellRetiredDevice(peerId: string, send: (text: string) => boolean): boolean {
    const record = this.records.get(peerId);
    return record !== undefined && send(wire({ type: "key-rotated", ...record }));
  }

  /** The own rotations whose chain of new ids ends at `ownId`, oldest first. */
  private chainTo(ownId: string): OwnRotation[] {
    const chain: OwnRotation[] = [];
    let id = ownId;
    for (;;) {
      const entry = this.own.find((r) => r.record.newPublicKey === id && !chain.includes(r));
      if (!entry) break;
      chain.unshift(entry);
      id = entry.record.oldPublicKey;
    }
    return chain;
  }

  /** Resolves once every write asked for so far is done. */
  settled(): Promise<void> {
    return this.writes;
  }

  private persistOwn(): Promise<void> {
    const text = JSON.stringify(this.own);
    return this.write(OWN_ROTATIONS_SETTING, text, "failed to persist own identity rotations:");
  }

  private persistMoves(): Promise<void> {
    const text = JSON.stringify(Object.fromEntries(this.moves));
    return this.write(PEER_ROTATIONS_SETTING, text, "failed to persist peer identity rotations:");
  }

  private write(key: string, value: string, failure: string): Promise<void> {
    this.writes = this.writes.then(async () => {
      try {
        await this.db.dbSetAppSetting(key, value);
      } catch (err) {
        log.db.warn(failure, err);
      }
    });
    return this.writes;
  }
}

/** The page's one record of identity rotations. */
export const identityRotations = new IdentityRotations();
