// The session's connections, one per remote peer id (the own peer id stands
// for the same identity on another device), with the retry bookkeeping.
// It never reports changes by itself: its users call
// `notifyConnectionsChanged` after they changed something.

import { PeerConnection } from "./peerConnection";
import type { PeerConnectionFactory, PeerConnectionHandlers, SignalPayload, SignalSender } from "./peerConnection";
import { RetryScheduler } from "./retry";
import type { RetrySchedulerOptions } from "./retry";

export interface ConnectionManagerOptions {
  createPeerConnection?: PeerConnectionFactory;
  /** Own peer id at the moment a connection is made (null before the identity is loaded). */
  localPeerId?: () => string | null;
  /** Milliseconds now; replaceable so a test can move time. */
  now?: () => number;
}

/** The text a peer refuses a second device's offer with. */
export const ALREADY_CONNECTED = "already connected";
/** How long a refused identity is not dialled again: its device that holds the channel relays through own-device sync. */
export const REFUSED_DIAL_PAUSE_MS = 60_000;

export class ConnectionManager {
  readonly connections = new Map<string, PeerConnection>();
  /** The device at the other end of each connection, as its offer or answer named it. */
  private readonly remoteDevices = new WeakMap<PeerConnection, string>();
  /** Peer id -> when its refusal was heard: no dialling until REFUSED_DIAL_PAUSE_MS after. */
  private readonly refusedAt = new Map<string, number>();
  readonly retryScheduler: RetryScheduler;
  readonly explicitlyClosed = new Set<string>();

  constructor(
    private readonly onConnectionsChanged: () => void,
    retryOptions?: RetrySchedulerOptions,
    private readonly options: ConnectionManagerOptions = {},
  ) {
    this.retryScheduler = new RetryScheduler(retryOptions);
  }

  /** The live connection, or a new one in place of a dead one; a live one keeps its own sender and handlers. */
  getOrCreate(peerId: string, sendSignal: SignalSender, handlers: PeerConnectionHandlers): PeerConnection {
    const existing = this.connections.get(peerId);
    if (existing?.isAlive) return existing;
    if (existing) {
      existing.close();
      this.connections.delete(peerId);
    }
    const conn = new PeerConnection(peerId, sendSignal, handlers, {
      createPeerConnection: this.options.createPeerConnection,
      localPeerId: this.options.localPeerId?.() ?? null,
    });
    this.connections.set(peerId, conn);
    return conn;
  }

  /**
   * Opens a connection by making the offer, unless one is already open or
   * negotiating (see ./negotiation for when to call it). Resolves to the
   * connection; the offer's failure is the caller's to log.
   */
  async dial(peerId: string, sendSignal: SignalSender, handlers: PeerConnectionHandlers): Promise<PeerConnection> {
    const refused = this.refusedAt.get(peerId);
    if (refused !== undefined && this.now() - refused < REFUSED_DIAL_PAUSE_MS && !this.connections.get(peerId)?.isAlive) {
      throw new Error(`${ALREADY_CONNECTED}: reached through the own other device`);
    }
    const conn = this.getOrCreate(peerId, sendSignal, handlers);
    if (!conn.hasStarted) await conn.createOffer();
    return conn;
  }

  /**
   * Hands a relayed signal to the peer's connection, made when needed. An
   * offer from a new session of the peer (it reloaded, or restarted) ends the
   * old connection with "peer-restarted" (its owner hears `onClose`) and is
   * answered on a new one: the old one could not take it. An offer from
   * another device of the same identity while a connection to one of its
   * devices lives is refused ("already connected"): the peer keeps the
   * channel it has, and the other device reaches it through its own
   * device's sync. A refusal heard here ends the connection it answers with
   * "already-connected". An answer or a candidate for no live connection is
   * dropped. Failures go to the caller.
   */
  routeSignal(
    peerId: string,
    payload: SignalPayload,
    sendSignal: SignalSender,
    handlers: PeerConnectionHandlers,
  ): Promise<void> {
    const existing = this.connections.get(peerId);
    if (payload.type === "refused") {
      if (!existing?.isAlive) return Promise.resolve();
      this.refusedAt.set(peerId, this.now());
      existing.closeWithReason("already-connected");
      if (this.connections.get(peerId) === existing) this.connections.delete(peerId);
      return Promise.resolve();
    }
    if (payload.type === "answer" && existing?.isAlive && payload.deviceId) this.remoteDevices.set(existing, payload.deviceId);
    if (payload.type !== "offer") {
      // An answer or candidate belongs to a negotiation under way; one for a
      // connection already gone (closed on a new session's answer, say)
      // would otherwise make an empty connection that reads alive, and the
      // peer's next ICE restart would be answered on it by a stranger.
      if (!existing?.isAlive) return Promise.resolve();
      return existing.handleSignal(payload);
    }
    if (existing?.isAlive && existing.isFromAnotherSession(payload.sdp)) {
      const held = this.remoteDevices.get(existing);
      if (held !== undefined && payload.deviceId !== undefined && payload.deviceId !== held) {
        sendSignal({ type: "refused", reason: ALREADY_CONNECTED });
        return Promise.resolve();
      }
      existing.closeWithReason("peer-restarted");
      if (this.connections.get(peerId) === existing) this.connections.delete(peerId);
    }
    const conn = this.getOrCreate(peerId, sendSignal, handlers);
    if (payload.deviceId) this.remoteDevices.set(conn, payload.deviceId);
    this.refusedAt.delete(peerId);
    return conn.handleSignal(payload);
  }

  private now(): number {
    return (this.options.now ?? Date.now)();
  }

  /** The device at the other end of the peer's connection, once its offer or answer named it. */
  remoteDeviceOf(peerId: string): string | undefined {
    const conn = this.connections.get(peerId);
    return conn ? this.remoteDevices.get(conn) : undefined;
  }

  get(peerId: string): PeerConnection | undefined {
    return this.connections.get(peerId);
  }

  /** Forgets the connection without closing it. */
  delete(peerId: string): void {
    this.connections.delete(peerId);
  }

  values(): IterableIterator<PeerConnection> {
    return this.connections.values();
  }

  closeAndRemove(peerId: string): void {
    const conn = this.connections.get(peerId);
    if (!conn) return;
    this.explicitlyClosed.add(peerId);
    this.retryScheduler.cancel(peerId);
    conn.close();
    this.connections.delete(peerId);
  }

  wasExplicitlyClosed(peerId: string): boolean {
    return this.explicitlyClosed.has(peerId);
  }

  clearExplicitClose(peerId: string): void {
    this.explicitlyClosed.delete(peerId);
  }

  closeAll(): void {
    for (const conn of this.connections.values()) conn.close();
    this.connections.clear();
    this.retryScheduler.cancelAll();
    this.explicitlyClosed.clear();
  }

  getConnectedPeerIds(): Set<string> {
    const ids = new Set<string>();
    for (const [peerId, conn] of this.connections) if (conn.isOpen) ids.add(peerId);
    return ids;
  }

  /** Sends only over an open channel; false when nothing was handed over (closed, absent, or too large). */
  sendTo(peerId: string, text: string): boolean {
    const conn = this.connections.get(peerId);
    if (!conn || !conn.isOpen) return false;
    return conn.send(text);
  }

  /** Longest text `sendTo` passes to this peer now; senders of lists page below it. */
  maxMessageSize(peerId: string): number | null {
    return this.connections.get(peerId)?.maxMessageSize ?? null;
  }

  notifyConnectionsChanged(): void {
    this.onConnectionsChanged();
  }

  isReconnecting(peerId: string): boolean {
    return this.retryScheduler.isRetrying(peerId);
  }

  getReconnectingPeerIds(): Set<string> {
    return this.retryScheduler.getRetryingPeerIds();
  }
}
