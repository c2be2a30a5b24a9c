// The two identity messages. A peer's X25519 key is taken only with a valid
// signature by the peer's own Ed25519 identity (the channel's peer id), and is
// pinned in the database the first time it is seen (trust on first use).
//
// Rules the rest of the interface relies on:
// 1. The key used to encrypt for a peer changes only to a key that is pinned:
//    a first key, the same key again, or a changed key after the user accepted
//    it (`acceptChangedKey`). A changed key raises a `KeyWarning` and the
//    pinned key stays in use, so a relay that swaps keys reads nothing.
// 2. A pinned record changes only by that user action; a rotation claim never
//    overwrites the record of an identity we already know.

import { dbGetKnownKey, dbSaveKnownKey, verifyKeyExchange } from "../../base/commands";
import { log } from "../../base/log";
import { incrementMetric } from "../../base/metrics";
import type { HandlerContext, PeerKeyMap, Ref, RotationNoticeRecord } from "../../stores/session/contexts";
import { peer8 } from "./limits";
import { markChannelVerified } from "./verifiedChannels";
import { isHexKey, isNonEmptyString } from "./validators";

export interface KeyWarning {
  /** The pinned key (64 hex, or the rotation placeholder). */
  oldKey: string;
  /** The key the peer presented. */
  newKey: string;
}

/** Stored for a rotated identity whose sender's X25519 key was not known yet. */
export const PENDING_KEY_EXCHANGE = "pending-key-exchange";

type Message = Record<string, unknown>;

export type DisplayNameRecorder = (peerId: string, displayName: string) => void;

let recordDisplayName: DisplayNameRecorder | null = null;

/** Where a verified peer's display name goes (the message store's known names). */
export function setDisplayNameRecorder(recorder: DisplayNameRecorder | null): void {
  recordDisplayName = recorder;
}

export async function handleKeyExchange(ctx: HandlerContext, peerId: string, message: Message): Promise<void> {
  const key = message.x25519PublicKey;
  const signature = message.signature;
  if (!isHexKey(key) || !isNonEmptyString(signature)) {
    log.webrtc.warn("rejected invalid key-exchange from", `${peer8(peerId)}...`);
    incrementMetric("webrtc.rejected");
    return;
  }

  // A failing command reaches the dispatcher, which counts the message as rejected.
  const valid = await verifyKeyExchange(peerId, key, signature);
  if (!valid) {
    log.crypto.warn(`REJECTED X25519 key from ${peer8(peerId)}... — invalid signature`);
    incrementMetric("crypto.key_exchange_rejected");
    return;
  }
  incrementMetric("crypto.key_exchanges");
  log.crypto.info(`verified X25519 key from ${peer8(peerId)}...`);

  const keys = ctx.peerX25519Ref.current;
  let keyInUse: string = key;
  try {
    const record = await dbGetKnownKey(peerId);
    // A row made before any exchange (empty key) or by a rotation whose key was
    // not known yet (the placeholder) holds no key: the first real one pins.
    if (record === null || !isHexKey(record.x25519Public)) {
      await dbSaveKnownKey(peerId, key);
      log.tofu.info(`pinned key for ${peer8(peerId)}...`);
    } else if (record.x25519Public === key) {
      await dbSaveKnownKey(peerId, key); // refreshes last seen
    } else {
      incrementMetric("crypto.key_warnings");
      log.tofu.warn(`KEY CHANGED for ${peer8(peerId)}...`);
      keyInUse = record.x25519Public;
      ctx.onKeyWarning(peerId, { oldKey: record.x25519Public, newKey: key });
    }
  } catch (err) {
    log.tofu.warn("failed to check known key:", err);
    // Without the database, the key held since start-up (loaded from the pins) wins.
    const held = keys.get(peerId);
    if (isHexKey(held)) keyInUse = held;
  }
  keys.set(peerId, keyInUse);
  // This channel's peer is proved to hold the id's key.
  markChannelVerified(ctx.connMgr.get(peerId));
  ctx.onKeyVerified(peerId);

  const listed = ctx.peers.find((p) => p.peerId === peerId);
  if (listed && listed.displayName) recordDisplayName?.(peerId, listed.displayName);

  if (isNonEmptyString(message.appVersion)) ctx.onPeerVersion(peerId, message.appVersion);
}

/**
 * The user accepted a changed key: pin it and encrypt with it from now on.
 * A failing command leaves everything as it was and fails the call, so the
 * warning stays.
 */
export async function acceptChangedKey(
  peerX25519Ref: Ref<PeerKeyMap>,
  peerId: string,
  warning: KeyWarning,
): Promise<void> {
  await dbSaveKnownKey(peerId, warning.newKey);
  peerX25519Ref.current.set(peerId, warning.newKey);
}

/**
 * The new identity's X25519 key as a rotation carries it: valid only with the
 * new identity's own key-exchange signature over it. The old key's signature
 * vouches for the new id, and the new id's signature for its key, so the key
 * may be pinned before the new id's first exchange, and never the old key.
 */
async function carriedX25519Key(newKey: string, message: Message): Promise<string | null> {
  const key = message.x25519PublicKey;
  const signature = message.x25519Signature;
  if (key === undefined && signature === undefined) return null;
  if (!isHexKey(key) || !isNonEmptyString(signature)) return null;
  try {
    return (await verifyKeyExchange(newKey, key, signature)) ? key : null;
  } catch {
    return null;
  }
}

export async function handleKeyRotated(ctx: HandlerContext, peerId: string, message: Message): Promise<void> {
  const oldKey = message.oldPublicKey;
  const newKey = message.newPublicKey;
  const signature = message.signature;
  if (!isHexKey(oldKey) || !isHexKey(newKey) || !isNonEmptyString(signature)) {
    log.webrtc.warn("rejected invalid key-rotated from", `${peer8(peerId)}...`);
    incrementMetric("webrtc.rejected");
    return;
  }
  // The old identity announces its rotation while still connected; the new
  // one presents the same signed record to peers that were away; a peer that
  // took it hands it to a device of ours still under the old id.
  const ownId = ctx.localPeerId ?? ctx.identityRef.current?.public_key;
  if (peerId !== oldKey && peerId !== newKey && oldKey !== ownId) {
    log.crypto.warn(`rejected key-rotated: sender ${peer8(peerId)} does not match oldPublicKey ${peer8(oldKey)}`);
    incrementMetric("webrtc.rejected");
    return;
  }
  const valid = await verifyKeyExchange(oldKey, newKey, signature);
  if (!valid) {
    log.crypto.warn(`REJECTED key-rotated from ${peer8(peerId)}... — invalid signature`);
    incrementMetric("crypto.key_exchange_rejected");
    return;
  }

  // Our own identity moved on another device: this device holds retired keys
  // and must not rewrite its groups or contacts as if a peer had rotated.
  if (oldKey === ownId) {
    log.crypto.warn(`this identity was rotated on another device → ${peer8(newKey)}...`);
    ctx.onOwnIdentityMoved?.(newKey);
    return;
  }

  const carried = await carriedX25519Key(newKey, message);
  const oldX25519 = ctx.peerX25519Ref.current.get(oldKey);
  // Whether the new id may take the old one's place here: an id we did not
  // know yet, or the new identity itself presenting the record over a channel
  // that proved it. An old key naming some other peer we know moves nothing.
  let vouched = peerId === newKey;
  try {
    // The signature proves only what the old identity claims; it must not
    // replace the pin of an identity we already know, except a pin that holds
    // the old identity's key, which its owner can no longer open.
    const existing = await dbGetKnownKey(newKey);
    const stale = existing !== null && (!isHexKey(existing.x25519Public) || existing.x25519Public === oldX25519);
    if (existing === null || stale) {
      vouched = true;
      const pin = carried ?? PENDING_KEY_EXCHANGE;
      await dbSaveKnownKey(newKey, pin);
      if (carried) ctx.peerX25519Ref.current.set(newKey, carried);
      else if (ctx.peerX25519Ref.current.get(newKey) === oldX25519) ctx.peerX25519Ref.current.delete(newKey);
      log.tofu.info(`key rotation: ${peer8(peerId)}... → ${peer8(newKey)}...`);
    } else {
      log.tofu.warn(`key rotation: ${peer8(newKey)}... is already pinned — kept`);
    }
  } catch (err) {
    log.tofu.warn("failed to save rotated key:", err);
    vouched = true;
  }

  if (!vouched) return;
  const record: RotationNoticeRecord = { oldPublicKey: oldKey, newPublicKey: newKey, signature };
  if (carried && isNonEmptyString(message.x25519Signature)) {
    record.x25519PublicKey = carried;
    record.x25519Signature = message.x25519Signature;
  }
  ctx.onKeyRotated(oldKey, newKey, record);
  incrementMetric("crypto.key_rotations");
  log.crypto.info(`peer ${peer8(oldKey)}... rotated keys → ${peer8(newKey)}...`);
}
