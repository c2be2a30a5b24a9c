// The records through which the session hands its live objects to the send
// operations, the sync coordinator and the receive handlers. The session
// builds one fresh at each use, so a receiver reads it during its call and
// never keeps it.

import type { IdentityInfo } from "../../base/records";
import type { ConnectionManager } from "../../services/peer/connectionManager";
import type { KeyWarning } from "../../services/protocol/keyExchange";
import type { TypingManager } from "./typingManager";

/** A holder read at the moment of use, so late readers see the current value. */
export interface Ref<T> {
  current: T;
}

/** Peer id -> X25519 public key (hex) used to encrypt for that peer; the own key under the own id. */
export type PeerKeyMap = Map<string, string>;

export interface SessionPeer {
  peerId: string;
  displayName: string;
}

/** An identity rotation announced by a peer, stamped when it arrived. */
export interface KeyRotationNotice {
  oldPeerId: string;
  newPeerId: string;
  timestamp: number;
}

export interface SendContext {
  connMgr: ConnectionManager;
  identityRef: Ref<IdentityInfo | null>;
  peerX25519Ref: Ref<PeerKeyMap>;
  wire: (message: object) => string;
}

/**
 * The file-transfer manager and the sync bookmark belong to their own
 * modules; the contexts only carry them, so they stay opaque here.
 */
export interface SyncContext<Bookmark = unknown> {
  connMgr: ConnectionManager;
  crSyncMap: Map<string, Bookmark>;
  localSiteId: string | null;
  localPeerId: string | null;
}

/** The fields of a verified "key-rotated". */
export interface RotationNoticeRecord {
  oldPublicKey: string;
  newPublicKey: string;
  signature: string;
  x25519PublicKey?: string;
  x25519Signature?: string;
}

export interface HandlerContext<FileManager = unknown, Bookmark = unknown> {
  connMgr: ConnectionManager;
  fileMgr: FileManager;
  typingMgr: TypingManager;
  identityRef: Ref<IdentityInfo | null>;
  peerX25519Ref: Ref<PeerKeyMap>;
  crSyncMap: Map<string, Bookmark>;
  localSiteId: string | null;
  localPeerId: string | null;
  peers: SessionPeer[];
  /** A peer's key exchange was verified (the peer's id, when one is known). */
  onKeyVerified: (peerId?: string) => void;
  onKeyWarning: (peerId: string, warning: KeyWarning) => void;
  onCallSignal: (peerId: string, message: Record<string, unknown>) => void;
  onPeerVersion: (peerId: string, version: string) => void;
  /** A verified rotation, with the signed record as it came (to hand on to a device still under the old id). */
  onKeyRotated: (oldPeerId: string, newPeerId: string, record?: RotationNoticeRecord) => void;
  /** The user's own identity was rotated on another device to this id. */
  onOwnIdentityMoved?: (newPeerId: string) => void;
}

/** Builds a handler context with its keys in their fixed order, whatever order the caller wrote. */
export function makeHandlerContext<F, B>(parts: HandlerContext<F, B>): HandlerContext<F, B> {
  return {
    connMgr: parts.connMgr,
    fileMgr: parts.fileMgr,
    typingMgr: parts.typingMgr,
    identityRef: parts.identityRef,
    peerX25519Ref: parts.peerX25519Ref,
    crSyncMap: parts.crSyncMap,
    localSiteId: parts.localSiteId,
    localPeerId: parts.localPeerId,
    peers: parts.peers,
    onKeyVerified: parts.onKeyVerified,
    onKeyWarning: parts.onKeyWarning,
    onCallSignal: parts.onCallSignal,
    onPeerVersion: parts.onPeerVersion,
    onKeyRotated: parts.onKeyRotated,
    onOwnIdentityMoved: parts.onOwnIdentityMoved,
  };
}

/** A sync context made of a handler context's fields, for handlers that start a sync. */
export function syncContextOf<B>(ctx: HandlerContext<unknown, B>): SyncContext<B> {
  return {
    connMgr: ctx.connMgr,
    crSyncMap: ctx.crSyncMap,
    localSiteId: ctx.localSiteId,
    localPeerId: ctx.localPeerId,
  };
}

/**
 * The `peers` list of the contexts, taken from the current network map so
 * that handlers and views find names: one entry per peer id (a peer listed
 * by several devices or servers appears once, with its first name).
 */
export function peersFromTopology(
  topology: { peers: ReadonlyArray<{ peerId: string; displayName: string }> } | null,
): SessionPeer[] {
  if (!topology) return [];
  const seen = new Set<string>();
  const out: SessionPeer[] = [];
  for (const p of topology.peers) {
    if (seen.has(p.peerId)) continue;
    seen.add(p.peerId);
    out.push({ peerId: p.peerId, displayName: p.displayName });
  }
  return out;
}
