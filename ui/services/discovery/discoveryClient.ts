// The client side of the discovery protocol: one WebSocket to one discovery
// server at a time. It registers the own peer id, answers the server's
// key-possession challenge, relays connection set-up and contact requests,
// and hands received network maps and ICE servers to the session. It
// watches the server's pings, reconnects with back-off across the known
// servers, and switches to a chosen server on request.
//
// Lifecycle: idle -> connect() -> connecting (heartbeat armed) -> open
// (registered, onConnected) -> closed (onDisconnected) -> reconnect timer ->
// connecting ... for as long as shouldReconnect holds. connectToServer goes
// straight to connecting; disconnect() ends it for good.

import { log } from "../../base/log";
import { getPreferredServer, getServerList } from "./serverList";
import { readItem, writeItem } from "./storage";
import { isPeerId, isSignalPayload, isTopology, type GeoPosition, type SignalPayload, type Topology } from "./types";

export const MAX_SIGNALING_FRAME = 65536;
export const HEARTBEAT_INTERVAL_MS = 30000;
export const HEARTBEAT_GRACE_MS = 10000;
export const RECONNECT_CAP_MS = 30000;
export const RECONNECT_JITTER_MS = 500;
export const DEVICE_ID_KEY = "corvalin:device-id";

const SOCKET_OPEN = 1;

export interface DiscoveryHandlers {
  onConnected?(serverUrl: string): void;
  onSignal?(fromPeerId: string, payload: SignalPayload): void;
  onContactRequest?(fromPeerId: string, displayName: string): void;
  onChallenge?(nonce: string): void;
  onNetworkMap?(topology: Topology): void;
  onIceServers?(servers: unknown[]): void;
  onDisconnected?(): void;
  onReconnecting?(attempt: number): void;
}

/** What the client uses of the web view's WebSocket. */
export interface DiscoverySocket {
  readonly readyState: number;
  send(text: string): void;
  close(): void;
  onopen: ((event: unknown) => void) | null;
  onmessage: ((event: { data: unknown }) => void) | null;
  onclose: ((event: unknown) => void) | null;
  onerror: ((event: unknown) => void) | null;
}

/** Signs the hex text of a challenge with the identity key; yields 128 hex digits. */
export type ChallengeSigner = (nonceHex: string) => Promise<string>;

export interface DiscoveryClientOptions {
  /** Opens the socket; the web view's WebSocket unless replaced. */
  createSocket?: (url: string) => DiscoverySocket;
  /** Source of the reconnect jitter, in [0, 1). */
  random?: () => number;
  /**
   * When given, the client answers challenges itself through it (and
   * `onChallenge` is not called), sending the answer only on the socket the
   * challenge came on.
   */
  signChallenge?: ChallengeSigner;
}

type Timer = ReturnType<typeof setTimeout>;
type Frame = Record<string, unknown>;

function openWebSocket(url: string): DiscoverySocket {
  return new WebSocket(url) as unknown as DiscoverySocket;
}

/** A random UUID made on first use and kept for the installation. */
export function getDeviceId(): string {
  const stored = readItem(DEVICE_ID_KEY);
  if (stored !== null && stored !== "") return stored;
  const id = globalThis.crypto.randomUUID();
  writeItem(DEVICE_ID_KEY, id);
  return id;
}

/** Delay before reconnect attempt `attempt` (1-based), without jitter. */
export function reconnectDelay(attempt: number): number {
  return Math.min(RECONNECT_CAP_MS, 1000 * 2 ** (attempt - 1));
}

// Key exchanges and key rotations sign exactly 32 bytes with the same
// identity key; a server that sent such bytes as its nonce would come away
// with a signature it could replay as one of those.
function decodesTo32Bytes(nonce: string): boolean {
  return /^[0-9a-fA-F]{64}$/.test(nonce);
}

export class DiscoveryClient {
  ws: DiscoverySocket | null = null;
  handlers: DiscoveryHandlers;
  heartbeatTimeout: Timer | null = null;
  reconnectTimeout: Timer | null = null;
  peerId: string;
  displayName: string;
  shouldReconnect = true;
  reconnectAttempt = 0;
  serverIndex = 0;
  currentServerUrl = "";
  targetUrl: string | null = null;
  geo: GeoPosition | null;

  private readonly createSocket: (url: string) => DiscoverySocket;
  private readonly random: () => number;
  private readonly signChallenge: ChallengeSigner | undefined;

  constructor(
    peerId: string,
    displayName: string,
    handlers: DiscoveryHandlers,
    geo: GeoPosition | null = null,
    options: DiscoveryClientOptions = {},
  ) {
    this.peerId = peerId;
    this.displayName = displayName;
    this.handlers = handlers;
    this.geo = geo;
    this.createSocket = options.createSocket ?? openWebSocket;
    this.random = options.random ?? Math.random;
    this.signChallenge = options.signChallenge;
  }

  connect(): void {
    this.shouldReconnect = true;
    // A second connect while a socket is current replaces it quietly, so
    // that two sockets never feed one client.
    this.dropSocket();
    this.clearTimers();

    const list = getServerList();
    let url: string;
    if (this.targetUrl !== null) {
      url = this.targetUrl;
      this.targetUrl = null;
    } else if (this.serverIndex === 0) {
      const preferred = getPreferredServer();
      url = preferred !== null && list.includes(preferred) ? preferred : list[0];
    } else {
      url = list[this.serverIndex % list.length];
    }
    this.currentServerUrl = url;
    log.discovery.info(`connecting to ${url}`);

    let ws: DiscoverySocket;
    try {
      ws = this.createSocket(url);
    } catch (err) {
      // A URL the web view will not open at all: count it as a failed
      // attempt so the schedule moves on to the next server.
      log.discovery.warn(`cannot open a socket to ${url}:`, err);
      this.onSocketClosed();
      return;
    }
    this.ws = ws;
    ws.onopen = () => this.onSocketOpen();
    ws.onmessage = (event) => this.onSocketMessage(ws, event.data);
    ws.onerror = () => {};
    ws.onclose = () => this.onSocketClosed();
    this.resetHeartbeatTimeout();
  }

  /** The name the next registration announces (the server takes it only at registration). */
  setDisplayName(displayName: string): void {
    this.displayName = displayName;
  }

  updateGeo(geo: GeoPosition | null): void {
    this.geo = geo;
    if (geo !== null && this.ws?.readyState === SOCKET_OPEN) this.send({ type: "geo-update", geo });
  }

  sendChallengeResponse(signature: string): void {
    this.send({ type: "challenge-response", signature });
  }

  sendSignal(targetPeerId: string, payload: SignalPayload): void {
    this.send({ type: "signal", targetPeerId, payload });
  }

  sendContactRequest(targetPeerId: string, displayName: string): void {
    this.send({ type: "contact-request", targetPeerId, displayName });
  }

  /** Stops for good: no callbacks and no reconnect follow. */
  disconnect(): void {
    this.shouldReconnect = false;
    this.dropSocket();
    this.cleanup();
  }

  connectToServer(url: string): void {
    this.targetUrl = url;
    this.dropSocket();
    this.cleanup();
    this.connect();
  }

  send(frame: Frame): void {
    const ws = this.ws;
    if (ws === null || ws.readyState !== SOCKET_OPEN) return;
    const text = JSON.stringify(frame);
    if (text.length > MAX_SIGNALING_FRAME) {
      log.discovery.warn("outgoing signaling message too large, dropping");
      return;
    }
    ws.send(text);
  }

  resetHeartbeatTimeout(): void {
    if (this.heartbeatTimeout !== null) clearTimeout(this.heartbeatTimeout);
    this.heartbeatTimeout = setTimeout(() => {
      this.heartbeatTimeout = null;
      log.discovery.warn("heartbeat timeout, closing");
      this.ws?.close();
    }, HEARTBEAT_INTERVAL_MS + HEARTBEAT_GRACE_MS);
  }

  cleanup(): void {
    this.clearTimers();
    this.ws = null;
  }

  private clearTimers(): void {
    if (this.heartbeatTimeout !== null) clearTimeout(this.heartbeatTimeout);
    if (this.reconnectTimeout !== null) clearTimeout(this.reconnectTimeout);
    this.heartbeatTimeout = null;
    this.reconnectTimeout = null;
  }

  /** Detaches the current socket's handlers and closes it, so nothing of it reaches us later. */
  private dropSocket(): void {
    const ws = this.ws;
    if (ws === null) return;
    ws.onopen = null;
    ws.onmessage = null;
    ws.onclose = null;
    ws.onerror = null;
    this.ws = null;
    try {
      ws.close();
    } catch {
      // Already closing; its handlers are gone either way.
    }
  }

  private onSocketOpen(): void {
    this.reconnectAttempt = 0;
    this.serverIndex = 0;
    const register: Frame = {
      type: "register",
      peerId: this.peerId,
      displayName: this.displayName,
      deviceId: getDeviceId(),
    };
    if (this.geo !== null) register.geo = this.geo;
    this.send(register);
    this.handlers.onConnected?.(this.currentServerUrl);
  }

  private onSocketClosed(): void {
    this.cleanup();
    this.handlers.onDisconnected?.();
    if (this.shouldReconnect) this.scheduleReconnect();
  }

  private scheduleReconnect(): void {
    this.reconnectAttempt += 1;
    const attempt = this.reconnectAttempt;
    const list = getServerList();
    const current = Math.max(0, list.indexOf(this.currentServerUrl));
    this.serverIndex = (current + attempt - 1) % list.length;
    log.discovery.info(`will try ${list[this.serverIndex]} (attempt #${attempt})`);
    this.handlers.onReconnecting?.(attempt);
    const jitter = Math.floor(this.random() * RECONNECT_JITTER_MS);
    this.reconnectTimeout = setTimeout(() => {
      this.reconnectTimeout = null;
      this.connect();
    }, reconnectDelay(attempt) + jitter);
  }

  private onSocketMessage(ws: DiscoverySocket, data: unknown): void {
    if (typeof data === "string" && data.length > MAX_SIGNALING_FRAME) {
      log.discovery.warn("rejected oversized signaling message");
      return;
    }
    let frame: unknown;
    try {
      if (typeof data !== "string") throw new SyntaxError("not a text frame");
      frame = JSON.parse(data);
    } catch (err) {
      log.discovery.error("failed to parse server message:", err);
      return;
    }
    if (typeof frame !== "object" || frame === null || Array.isArray(frame)) return;
    this.handleFrame(ws, frame as Frame);
  }

  private handleFrame(ws: DiscoverySocket, frame: Frame): void {
    switch (frame.type) {
      case "signal":
        // The relay names the sender; anything but a well-formed peer id
        // cannot be the id of a peer and is not let through.
        if (!isPeerId(frame.fromPeerId) || !isSignalPayload(frame.payload)) {
          log.discovery.warn("invalid signal payload");
          return;
        }
        this.handlers.onSignal?.(frame.fromPeerId, frame.payload);
        return;
      case "contact-request":
        if (!isPeerId(frame.fromPeerId) || typeof frame.displayName !== "string") {
          log.discovery.warn("invalid contact-request payload");
          return;
        }
        this.handlers.onContactRequest?.(frame.fromPeerId, frame.displayName);
        return;
      case "challenge":
        if (typeof frame.nonce !== "string") {
          log.discovery.warn("invalid challenge payload");
          return;
        }
        this.handleChallenge(ws, frame.nonce);
        return;
      case "ping":
        this.send({ type: "pong" });
        this.resetHeartbeatTimeout();
        return;
      case "network-map":
        if (!isTopology(frame.topology)) {
          log.discovery.warn("invalid network-map payload");
          return;
        }
        this.handlers.onNetworkMap?.(frame.topology);
        return;
      case "ice-servers":
        if (Array.isArray(frame.servers)) this.handlers.onIceServers?.(frame.servers);
        return;
      case "error":
        if (typeof frame.message === "string") log.discovery.error(frame.message);
        return;
      default:
        return;
    }
  }

  private handleChallenge(ws: DiscoverySocket, nonce: string): void {
    if (decodesTo32Bytes(nonce)) {
      log.auth.warn("refusing to sign a 32-byte challenge");
      return;
    }
    const sign = this.signChallenge;
    if (sign === undefined) {
      this.handlers.onChallenge?.(nonce);
      return;
    }
    void this.answerChallenge(ws, nonce, sign);
  }

  private async answerChallenge(ws: DiscoverySocket, nonce: string, sign: ChallengeSigner): Promise<void> {
    let signature: string;
    try {
      signature = await sign(nonce);
    } catch (err) {
      log.auth.error("failed to sign challenge:", err);
      return;
    }
    // The socket may have been replaced while the back end signed; the new
    // one gets a challenge of its own.
    if (this.ws !== ws) return;
    this.sendChallengeResponse(signature);
  }
}
