// The session orchestrator: one per unlocked main window. It owns the
// discovery client, the connection manager, the typing state, the peers'
// X25519 keys and the sync bookmarks; it runs the start-up, turns relayed
// signals into peer connections, runs the fixed sequences when a peer's data
// channel opens or closes, hands every received peer message to the
// dispatcher, and gives the views one `NetworkContextValue`.
//
// Who dials whom is written down in ../peer/negotiation; the session applies
// it: on every network map it dials each listed accepted contact (and the own
// other device) unless that peer was closed on purpose; it dials a listed
// peer when the user writes to it, types to it or reads its conversation
// (read receipts go out when a conversation is shown), and when the contact
// list changes (an accepted request); a retry of a closed contact's
// connection dials it when it is listed, and otherwise waits for the next map.
//
// A map reaches both sides of a pair at the same moment, so both would dial
// at once. Crossing offers are resolved by the negotiation rule (the
// yielding side answers on a fresh connection), but a crossing still costs
// a discarded offer, so on a map only the side that would keep its offer
// (the greater peer id) dials at once; the yielding side dials after
// DIAL_YIELD_MS when no connection to the peer arose meanwhile (the other
// side may not count it as a contact). Own devices spread their dials at random.
//
// Everything runs on the interface's one event loop. Lifecycle: new ->
// start() (start-up steps, then the discovery connection) -> end() (once; late
// answers of the start-up are dropped).

import * as commands from "../../base/commands";
import { log } from "../../base/log";
import { createNotifier } from "../../base/notifier";
import type { IdentityInfo } from "../../base/records";
import { APP_VERSION } from "../../base/version";
import { DiscoveryClient, getDeviceId } from "../discovery/discoveryClient";
import type { DiscoveryHandlers, DiscoverySocket } from "../discovery/discoveryClient";
import { readCachedGeo, locateSelf } from "../discovery/geoLocator";
import { handleKnownServers } from "../discovery/knownServers";
import {
  getLocalPresence,
  lookupPresence,
  removeRemotePresence,
  startActivityTracking,
  subscribeLocalPresence,
  subscribeRemotePresence,
} from "../discovery/presenceTracker";
import type { ActivityTarget } from "../discovery/presenceTracker";
import { addServers, getServerList, setPreferredServer } from "../discovery/serverList";
import type { GeoPosition, PresenceStatus, SignalPayload, Topology } from "../discovery/types";
import { isUsableX25519Key, usableKeyFor } from "../messaging/bodies";
import { ConnectionManager } from "../peer/connectionManager";
import { setIceServers } from "../peer/iceServers";
import { isListed, peersToDial } from "../peer/negotiation";
import { PeerReachability } from "../discovery/reachability";
import { markBackEndStopped, watchBackEnd } from "./backEndWatch";
import type { BackEndProbe } from "./backEndWatch";
import { shellBridgeAvailable } from "../../base/shell";
import type { CloseReason, PeerConnection, PeerConnectionFactory, PeerConnectionHandlers } from "../peer/peerConnection";
import type { RetrySchedulerOptions } from "../peer/retry";
import { dispatchPeerMessage, registerPeerHandlers } from "../protocol/dispatcher";
import { acceptChangedKey, setDisplayNameRecorder } from "../protocol/keyExchange";
import type { KeyWarning } from "../protocol/keyExchange";
import { MAX_ID_LIST, MAX_MESSAGE_SIZE, peer8 } from "../protocol/limits";
import { splitIntoPages } from "../protocol/paging";
import { makeHandlerContext, peersFromTopology } from "../../stores/session/contexts";
import type {
  HandlerContext,
  KeyRotationNotice,
  PeerKeyMap,
  Ref,
  SendContext,
  SessionPeer,
  SyncContext,
} from "../../stores/session/contexts";
import { TypingManager } from "../../stores/session/typingManager";
import { TypingStore } from "../../stores/typing/typingStore";
import { wire } from "../../stores/session/wire";
import type { FileManagerLike, GroupInfo, PeerSender, RotationRecordLike, SessionAreas } from "./areas";
import { emptyGroup, orderNetworkContext } from "./networkContext";
import type { NetworkContextValue } from "./networkContext";
import { drainChannels, KEY_ROTATION_DRAIN_MS } from "./drain";

export const REACHABILITY_CHECK_INTERVAL_MS = 30_000;
export const REACHABILITY_FIRST_CHECK_MS = 500;
/** How long the yielding side of a pair waits for the other's offer before it dials itself. */
export const DIAL_YIELD_MS = 3000;
/** The longest the steps after the first screen wait for its paint: a hidden window paints no frame. */
export const FIRST_PAINT_WAIT_MS = 200;
/** Devices of one identity cannot tell who yields before they see offers, so each waits a random part of this. */
export const OWN_DEVICE_DIAL_SPREAD_MS = 3000;

/** What the call controller leaves for the session to call. */
export interface CallBridge {
  handleCallSignal?: (peerId: string, message: Record<string, unknown>) => void;
  handleTrack?: (peerId: string, event: RTCTrackEvent) => void;
  cleanupForPeer?: (peerId: string) => void;
}

/** The three inputs the call controller gets from the session. */
export interface CallInputs {
  getConnection: (peerId: string) => PeerConnection | undefined;
  wire: (message: object) => string;
  bridgeRef: Ref<CallBridge | null>;
}

export interface NetworkSessionOptions {
  /** The areas to drive, or a function that builds them for this session. */
  areas?: SessionAreas | ((session: NetworkSession) => SessionAreas);
  /** Opens the discovery socket; the web view's WebSocket unless replaced. */
  createSocket?: (url: string) => DiscoverySocket;
  /** Source of the discovery reconnect jitter. */
  random?: () => number;
  createPeerConnection?: PeerConnectionFactory;
  retryOptions?: RetrySchedulerOptions;
  readCachedGeo?: () => GeoPosition | null;
  locateSelf?: () => Promise<GeoPosition | null>;
  /** Where input is watched for the away status; the window unless replaced. */
  activityTarget?: ActivityTarget;
  /** Asks whether the back end still answers; watched only inside the shell unless given. */
  backEndProbe?: BackEndProbe;
}

interface SessionState {
  connected: boolean;
  reconnectAttempt: number;
  connectedServerUrl: string | null;
  hopping: boolean;
  identity: IdentityInfo | null;
  connectedPeerIds: ReadonlySet<string>;
  reconnectingPeerIds: ReadonlySet<string>;
  keyWarnings: ReadonlyMap<string, KeyWarning>;
  peerKeyVersion: number;
  keyRotations: readonly KeyRotationNotice[];
  topology: Topology | null;
  peerVersions: ReadonlyMap<string, string>;
  contactRequestsSent: ReadonlySet<string>;
  identityMoved: string | null;
  /** Rises with every change of the file manager or of remote presence: both reach views through the context. */
  outsideVersion: number;
}

const INITIAL_STATE: SessionState = {
  connected: false,
  reconnectAttempt: 0,
  connectedServerUrl: null,
  hopping: false,
  identity: null,
  connectedPeerIds: new Set(),
  reconnectingPeerIds: new Set(),
  keyWarnings: new Map(),
  peerKeyVersion: 0,
  keyRotations: [],
  topology: null,
  peerVersions: new Map(),
  contactRequestsSent: new Set(),
  identityMoved: null,
  outsideVersion: 0,
};

function sameSet(a: ReadonlySet<string>, b: ReadonlySet<string>): boolean {
  if (a.size !== b.size) return false;
  for (const item of a) if (!b.has(item)) return false;
  return true;
}

/** A back-end answer or its failure, so reads can go out together and be taken in order. */
type Settled<T> = { ok: true; value: T } | { ok: false; error: unknown };

function settle<T>(answer: Promise<T>): Promise<Settled<T>> {
  return answer.then(
    (value): Settled<T> => ({ ok: true, value }),
    (error: unknown): Settled<T> => ({ ok: false, error }),
  );
}

function fail(what: string) {
  return (err: unknown) => log.webrtc.warn(`${what} failed:`, err);
}

export class NetworkSession {
  readonly connMgr: ConnectionManager;
  readonly typingMgr: TypingManager;
  readonly identityRef: Ref<IdentityInfo | null> = { current: null };
  readonly ownX25519Key: Ref<string | null> = { current: null };
  readonly peerX25519Ref: Ref<PeerKeyMap> = { current: new Map() };
  readonly crSyncMap = new Map<string, unknown>();
  localSiteId: string | null = null;
  client: DiscoveryClient | null = null;
  readonly fileMgr: FileManagerLike | null;
  readonly callBridge: Ref<CallBridge | null> = { current: null };
  readonly callInputs: CallInputs;

  private state: SessionState = INITIAL_STATE;
  private context: NetworkContextValue | null = null;
  private peersCache: { topology: Topology | null; peers: SessionPeer[] } = { topology: null, peers: [] };
  private readonly notifier = createNotifier();
  private readonly areas: SessionAreas;
  private readonly options: NetworkSessionOptions;
  private started = false;
  private ended = false;
  // The older pages also wait for the main window's first paint (see windowShown).
  private releaseForWindow: (() => void) | null = null;
  private windowIsShown = false;
  private readonly cleanups: Array<() => void> = [];
  private readonly timeouts = new Set<ReturnType<typeof setTimeout>>();
  private readonly deferredDials = new Set<string>();
  // Group messages already reported read to their senders in this session:
  // the group view asks on every change, and each receipt names only what is new.
  private readonly groupReadReported = new Set<string>();
  /** Per open channel, the peer's key (if any) the group keys last went out under. */
  private readonly groupKeysSentUnder = new Map<string, string | undefined>();
  private readonly random: () => number;
  private readonly reachability = new PeerReachability();

  constructor(options: NetworkSessionOptions = {}) {
    this.options = options;
    this.random = options.random ?? Math.random;
    this.areas = typeof options.areas === "function" ? options.areas(this) : (options.areas ?? {});
    this.connMgr = new ConnectionManager(() => this.refreshConnections(), options.retryOptions, {
      createPeerConnection: options.createPeerConnection,
      localPeerId: () => this.localPeerId,
    });
    // Who types lives in a store of its own, read only by the views that
    // show it: a mark renews no context that every view reads.
    this.typingMgr = new TypingManager((typing) => TypingStore.setTypingPeers(typing));
    this.fileMgr = this.areas.files?.createManager(() => this.bumpOutside()) ?? null;
    this.callInputs = {
      getConnection: (peerId) => this.connMgr.get(peerId),
      wire,
      bridgeRef: this.callBridge,
    };
  }

  get localPeerId(): string | null {
    return this.identityRef.current?.public_key ?? null;
  }

  get isEnded(): boolean {
    return this.ended;
  }

  // ---- state and the views' object -------------------------------------------

  subscribe = (listener: () => void): (() => void) => this.notifier.subscribe(listener);

  getVersion = (): number => this.notifier.getVersion();

  /** The same object until the next change of the session's state. */
  getContext = (): NetworkContextValue => {
    if (this.context === null) this.context = this.buildContext();
    return this.context;
  };

  private update(patch: Partial<SessionState>): void {
    this.state = { ...this.state, ...patch };
    this.context = null;
    this.notifier.notify();
  }

  private bumpOutside(): void {
    this.update({ outsideVersion: this.state.outsideVersion + 1 });
  }

  private refreshConnections(): void {
    const connected = this.connMgr.getConnectedPeerIds();
    const reconnecting = this.connMgr.getReconnectingPeerIds();
    if (sameSet(connected, this.state.connectedPeerIds) && sameSet(reconnecting, this.state.reconnectingPeerIds)) return;
    this.update({ connectedPeerIds: connected, reconnectingPeerIds: reconnecting });
  }

  private refreshContactRequestsSent(): void {
    const sent = this.areas.contacts?.contactRequestsSent;
    if (!sent || sameSet(sent, this.state.contactRequestsSent)) return;
    this.update({ contactRequestsSent: new Set(sent) });
  }

  private get peers(): SessionPeer[] {
    const topology = this.state.topology;
    if (this.peersCache.topology !== topology) this.peersCache = { topology, peers: peersFromTopology(topology) };
    return this.peersCache.peers;
  }

  // ---- contexts, fresh at each use -------------------------------------------

  sendContext(): SendContext {
    return { connMgr: this.connMgr, identityRef: this.identityRef, peerX25519Ref: this.peerX25519Ref, wire };
  }

  syncContext(): SyncContext {
    return {
      connMgr: this.connMgr,
      crSyncMap: this.crSyncMap,
      localSiteId: this.localSiteId,
      localPeerId: this.localPeerId,
    };
  }

  handlerContext(): HandlerContext {
    return makeHandlerContext<unknown, unknown>({
      connMgr: this.connMgr,
      fileMgr: this.fileMgr,
      typingMgr: this.typingMgr,
      identityRef: this.identityRef,
      peerX25519Ref: this.peerX25519Ref,
      crSyncMap: this.crSyncMap,
      localSiteId: this.localSiteId,
      localPeerId: this.localPeerId,
      peers: this.peers,
      onKeyVerified: (peerId) => {
        this.update({ peerKeyVersion: this.state.peerKeyVersion + 1 });
        if (peerId !== undefined) this.presentOwnRotations(peerId);
      },
      onKeyWarning: (peerId, warning) => {
        const warnings = new Map(this.state.keyWarnings);
        warnings.set(peerId, warning);
        this.update({ keyWarnings: warnings });
      },
      onCallSignal: (peerId, message) => this.callBridge.current?.handleCallSignal?.(peerId, message),
      onPeerVersion: (peerId, version) => {
        if (this.state.peerVersions.get(peerId) === version) return;
        const versions = new Map(this.state.peerVersions);
        versions.set(peerId, version);
        this.update({ peerVersions: versions });
      },
      onKeyRotated: (oldPeerId, newPeerId, record) => this.takePeerRotation(oldPeerId, newPeerId, record),
      onOwnIdentityMoved: (newPeerId) => this.ownIdentityMoved(newPeerId),
    });
  }

  /**
   * A peer's verified rotation: shown once, and the new id takes the old
   * one's place in the contacts, the conversations and the groups (receivers
   * drop group messages from non-members, so the groups would go silent).
   */
  private takePeerRotation(oldPeerId: string, newPeerId: string, record?: RotationRecordLike): void {
    const rotations = this.areas.rotations;
    if (rotations && !rotations.takePeerRotation(oldPeerId, newPeerId, record)) return;
    this.update({ keyRotations: [...this.state.keyRotations, { oldPeerId, newPeerId, timestamp: Date.now() }] });
    this.guard(() => this.areas.groups?.replaceMember?.(oldPeerId, newPeerId), "group member rotation");
    this.guard(() => this.areas.contacts?.moveContact?.(oldPeerId, newPeerId), "contact rotation");
    if (rotations) this.guard(() => this.areas.messages?.setPeerAliases?.(rotations.peerAliases()), "conversation rotation");
    // A device still under the old id that we are connected to (the rotated
    // identity's other device) learns now that its identity moved on.
    if (rotations && this.connMgr.get(oldPeerId)?.isOpen) {
      this.guard(() => rotations.tellRetiredDevice?.(oldPeerId, this.senderTo(oldPeerId)), "rotation notice");
    }
  }

  /** A peer id as a view may still hold it, to the id the peer is known under now. */
  private currentPeerId(peerId: string): string {
    return this.areas.rotations?.currentId?.(peerId) ?? peerId;
  }

  /** The user's own rotations this peer has not been handed yet. */
  private presentOwnRotations(peerId: string): void {
    const ownId = this.identityRef.current?.public_key;
    const rotations = this.areas.rotations;
    if (!ownId || !rotations) return;
    this.guard(() => rotations.presentTo(peerId, ownId, this.senderTo(peerId)), "rotation notice");
    if (rotations.isRetiredPeer(peerId)) this.guard(() => rotations.tellRetiredDevice?.(peerId, this.senderTo(peerId)), "rotation notice");
  }

  /**
   * Another device of this identity rotated it: what this device holds is
   * under retired keys, so it stops talking at once rather than speak for an
   * id its peers have moved away from.
   */
  private ownIdentityMoved(newPeerId: string): void {
    if (this.state.identityMoved !== null) return;
    // This device made that rotation: a peer handing it back changes nothing.
    if (this.areas.rotations?.madeHere?.(newPeerId)) return;
    this.update({ identityMoved: newPeerId });
    this.client?.disconnect();
    this.closeAllConnections();
    this.connMgr.notifyConnectionsChanged();
  }

  /** A callback that hands a text to the connection manager for one peer. */
  private senderTo(peerId: string): PeerSender {
    return (text) => this.connMgr.sendTo(peerId, text);
  }

  // ---- start and end ----------------------------------------------------------

  /**
   * Runs the start-up once. A failure to read the identity rejects, and
   * nothing connects.
   *
   * The reads go out together rather than one after the other (each waits
   * only on what it needs: the keys and site id on the identity, the
   * messages' filing on the groups and rotations, the contact migration on
   * the contacts), so the start-up lasts as long as its longest read. What
   * the stores need before others is kept by the order in which they are
   * taken into memory. The identity, which lets the views show the user's
   * conversations, is set once what the first screen shows is in: groups,
   * newest messages, contacts and known peers' names. Nothing reaches the
   * network before every store is loaded, and the older pages of the
   * history are read only after that.
   */
  async start(): Promise<void> {
    if (this.started) return;
    this.started = true;
    this.installAlongside();
    const { notifications, messages } = this.areas;

    // A session begun before its window (see beginSession) could reach the
    // older pages before the window has painted the first screen: they wait
    // for that paint too.
    if (!this.windowIsShown) this.releaseForWindow = messages?.holdOlderPages?.() ?? null;
    await this.step(() => notifications?.prepareNotificationSound(), "notification sound");
    if (this.ended) return;
    const releaseOlderPages = messages?.holdOlderPages?.();
    try {
      await this.loadAndConnect();
    } finally {
      releaseOlderPages?.();
    }
  }

  private async loadAndConnect(): Promise<void> {
    const { groups, messages, contacts, sync, rotations, startSettings } = this.areas;
    // The settings the stores read as they load go out as one call: the
    // back end takes calls one at a time, and the first screen waits for
    // them all. What no store took once the stores are in is dropped, so
    // nothing read after that (a peer's changes among them) gets an answer
    // this old.
    const releaseSettings = startSettings && startSettings.length > 0 ? commands.primeAppSettings(startSettings) : () => {};
    const identityRead = settle(commands.getIdentityInfo());
    const ownPeerId = identityRead.then((read) => (read.ok && read.value?.public_key ? read.value.public_key : ""));

    // The messages' read goes out first: the back end takes reads in turn,
    // and it is the longest.
    let fileMessages: () => void = () => {};
    const filed = new Promise<void>((resolve) => (fileMessages = resolve));
    let messagesShown: () => void = () => {};
    const shown = new Promise<void>((resolve) => (messagesShown = resolve));
    const messagesLoaded = this.step(() => messages?.loadMessages({ ownPeerId, after: filed, onShown: messagesShown }), "loading messages");
    void messagesLoaded.then(messagesShown);
    // The peers' names are on the first screen: asked at once. The own key
    // is derived from the identity: asked only once that was read, and not
    // waited for by the first screen.
    const knownKeysRead = settle(commands.dbGetAllKnownKeys());
    const x25519Read = ownPeerId.then((own) => (own && !this.ended ? settle(commands.getX25519PublicKey()) : null));
    const keysRead = ownPeerId.then((own) => (own && !this.ended ? knownKeysRead : null));
    const groupsLoaded = this.step(() => groups?.loadGroups(), "loading groups");
    const rotationsLoaded = this.step(() => rotations?.load(), "loading identity rotations").then(() => {
      if (rotations) messages?.setPeerAliases?.(rotations.peerAliases());
    });
    void Promise.all([groupsLoaded, rotationsLoaded]).then(fileMessages);
    const contactsLoaded = this.step(() => contacts?.loadContacts(), "loading contacts").then(() =>
      this.step(() => contacts?.migrateKnownKeysToContacts(), "contact migration"),
    );
    const firstScreen = Promise.all([filed, shown, contactsLoaded]);
    // Only sync reads these: asked behind what the first screen waits for.
    const bookmarksLoaded = firstScreen.then(() => this.step(() => sync?.loadBookmarks(this.crSyncMap), "loading sync bookmarks"));
    const siteIdRead = Promise.all([firstScreen, keysRead]).then(([, keys]) => (keys && !this.ended ? settle(commands.dbGetSiteId()) : null));
    const storesLoaded = Promise.all([firstScreen, messagesLoaded, bookmarksLoaded]);
    void storesLoaded.finally(releaseSettings);

    // What the first screen shows: then the identity, and with it the user's conversations.
    const [identityAnswer, knownKeys] = await Promise.all([identityRead, keysRead, firstScreen]);
    if (this.ended) return;
    if (!identityAnswer.ok) {
      await storesLoaded;
      throw identityAnswer.error;
    }
    const identity = identityAnswer.value;
    if (!identity || !identity.public_key || !knownKeys) {
      await storesLoaded;
      return;
    }
    const ownId = identity.public_key;
    this.identityRef.current = identity;

    let keysLoaded = false;
    let storedOwnKey: string | null = null;
    if (knownKeys.ok) {
      const records = knownKeys.value;
      const held = this.peerX25519Ref.current;
      // An empty key (a row made for a display name before any exchange) or
      // the rotation placeholder is no key: loading it would make the first
      // real exchange look like a changed key.
      for (const record of records) {
        if (record.peerId === ownId) {
          // The back end's own key, asked for below, wins over a stored one.
          if (isUsableX25519Key(record.x25519Public)) storedOwnKey = record.x25519Public;
          continue;
        }
        if (isUsableX25519Key(record.x25519Public) && !held.has(record.peerId)) held.set(record.peerId, record.x25519Public);
      }
      messages?.loadDisplayNames(records);
      if (records.length > 0) {
        keysLoaded = true;
        log.crypto.info("loaded", records.length, "known peer keys");
      }
    } else {
      log.crypto.warn("failed to load known keys", knownKeys.error);
    }
    this.update({ identity, peerKeyVersion: this.state.peerKeyVersion + (keysLoaded ? 1 : 0) });
    // Asked once the first screen has painted, in a turn of its own: reading
    // the permission waits on the browser, and a turn queued at once ran
    // before the frame that shows the conversations.
    const painted = this.afterPaint();
    const notifications = this.areas.notifications;
    if (notifications) {
      void painted.then(() =>
        this.later(0, () => {
          void Promise.resolve()
            .then(() => notifications.initNotificationPermission())
            .catch((err) => log.app.warn("failed to request notification permission", err));
        }),
      );
    }

    const x25519 = await x25519Read;
    if (this.ended) return;
    if (x25519?.ok) {
      const key = x25519.value;
      if (key) {
        this.ownX25519Key.current = key;
        // The own key wins over one stored for the own id among the known keys.
        this.peerX25519Ref.current.set(ownId, key);
        log.crypto.info("X25519 public key:", `${key.slice(0, 8)}...`);
      }
    } else if (x25519) {
      log.crypto.warn("failed to derive X25519 key", x25519.error);
    }
    if (!this.peerX25519Ref.current.has(ownId) && storedOwnKey) this.peerX25519Ref.current.set(ownId, storedOwnKey);

    const siteId = await siteIdRead;
    if (this.ended) return;
    if (siteId?.ok) {
      if (siteId.value) {
        this.localSiteId = siteId.value;
        log.sync.info("local site ID:", `${siteId.value.slice(0, 8)}...`);
      }
    } else if (siteId) {
      log.sync.warn("failed to generate site ID", siteId.error);
    }

    // The rest of the stores (the sync bookmarks) before any peer can reach them.
    await storesLoaded;
    if (this.ended) return;
    // The connection and the position wait for the first screen's paint:
    // both ask the browser for things (a socket, the permissions) in the
    // turns that would otherwise come before it.
    await painted;
    if (this.ended) return;

    const geo = (this.options.readCachedGeo ?? readCachedGeo)();
    this.client = new DiscoveryClient(ownId, identity.display_name, this.discoveryHandlers(), geo, {
      createSocket: this.options.createSocket,
      random: this.options.random,
      signChallenge: (nonce) => commands.signKeyExchange(nonce),
    });
    this.client.connect();

    const position = await (this.options.locateSelf ?? locateSelf)().catch(() => null);
    if (position && !this.ended) this.client.updateGeo(position);
  }

  /** The main window has painted its first screen: the background reads of the history may begin. */
  windowShown(): void {
    this.windowIsShown = true;
    const release = this.releaseForWindow;
    this.releaseForWindow = null;
    release?.();
  }

  /** Ends the session once: no callbacks, timers or connections outlive it. */
  end(): void {
    if (this.ended) return;
    this.ended = true;
    this.windowShown();
    this.client?.disconnect();
    this.closeAllConnections();
    this.areas.calls?.end();
    this.typingMgr.destroy();
    TypingStore.clearTyping();
    for (const timer of this.timeouts) clearTimeout(timer);
    this.timeouts.clear();
    for (const cleanup of this.cleanups.splice(0).reverse()) cleanup();
    this.areas.contacts?.clearContactRequestQueue();
  }

  /**
   * Closing a connection from this side reports no channel close (its
   * handlers are detached first), so the call and the transfers on it are
   * cleaned up here as a closed channel would have it.
   */
  private closeAllConnections(): void {
    for (const peerId of [...this.connMgr.connections.keys()]) {
      this.guard(() => this.callBridge.current?.cleanupForPeer?.(peerId), "call cleanup");
      this.guard(() => this.fileMgr?.markErrorForPeer(peerId), "marking transfers");
    }
    this.connMgr.closeAll();
  }

  private async step(run: () => unknown, what: string): Promise<void> {
    if (this.ended) return;
    try {
      await run();
    } catch (err) {
      // Each loader logs its own failures; one that escapes must not stop the start-up.
      log.app.warn(`${what} failed:`, err);
    }
  }

  /** What runs beside the start-up for as long as the session lives. */
  private installAlongside(): void {
    const contacts = this.areas.contacts;
    registerPeerHandlers({
      ...this.areas.messaging?.peerHandlers,
      ...contacts?.peerHandlers,
      ...this.areas.groups?.peerHandlers,
      ...this.areas.sync?.peerHandlers,
      ...this.areas.files?.peerHandlers,
      "known-servers": (_ctx, _peerId, message) => handleKnownServers(message),
      ...this.areas.extraPeerHandlers,
    });
    const messages = this.areas.messages;
    if (messages) {
      setDisplayNameRecorder((peerId, name) => messages.setDisplayName(peerId, name));
      this.cleanups.push(() => setDisplayNameRecorder(null));
    }

    this.cleanups.push(startActivityTracking(this.options.activityTarget));
    const reachability = setInterval(() => {
      if (this.state.connected) this.checkContactReachability();
    }, REACHABILITY_CHECK_INTERVAL_MS);
    this.cleanups.push(() => clearInterval(reachability));

    if (contacts) {
      contacts.setContactRequestSender((target, displayName) => this.client?.sendContactRequest(target, displayName));
      this.cleanups.push(() => contacts.setContactRequestSender(null));
      // A contact accepted on either side is dialled at once when listed.
      this.cleanups.push(contacts.subscribeContacts(() => this.dialListedContacts()));
    }
    if (this.areas.groups?.subscribeGroups) {
      // A new group, or new members, are dialled at once when listed.
      this.cleanups.push(this.areas.groups.subscribeGroups(() => this.dialListedContacts()));
    }
    this.cleanups.push(subscribeLocalPresence((status) => this.broadcastPresence(status)));
    this.cleanups.push(subscribeRemotePresence(() => this.bumpOutside()));

    const probe = this.options.backEndProbe ?? (shellBridgeAvailable ? undefined : null);
    if (probe !== null) {
      this.cleanups.push(
        watchBackEnd(() => {
          log.app.error("the back end stopped answering — leaving the network");
          markBackEndStopped();
          this.end();
        }, probe ? { probe } : {}),
      );
    }
    // A closing window ends its connections itself, so peers see it go at once.
    if (typeof window !== "undefined" && typeof window.addEventListener === "function") {
      const leave = () => this.end();
      window.addEventListener("pagehide", leave);
      this.cleanups.push(() => window.removeEventListener("pagehide", leave));
    }
  }

  /**
   * Settles after the browser's next frame has painted (a frame, then a
   * turn), or FIRST_PAINT_WAIT_MS at most; at once where nothing paints.
   */
  private afterPaint(): Promise<void> {
    const frame = (globalThis as { requestAnimationFrame?: (cb: () => void) => unknown }).requestAnimationFrame;
    if (typeof frame !== "function") return Promise.resolve();
    return new Promise((resolve) => {
      const timer = setTimeout(resolve, FIRST_PAINT_WAIT_MS);
      frame(() =>
        setTimeout(() => {
          clearTimeout(timer);
          resolve();
        }, 0),
      );
    });
  }

  private later(ms: number, task: () => void): void {
    const timer = setTimeout(() => {
      this.timeouts.delete(timer);
      if (!this.ended) task();
    }, ms);
    this.timeouts.add(timer);
  }

  // ---- discovery -------------------------------------------------------------

  private discoveryHandlers(): DiscoveryHandlers {
    return {
      onConnected: (serverUrl) => {
        this.update({ connected: true, reconnectAttempt: 0, connectedServerUrl: serverUrl, hopping: false });
        this.later(REACHABILITY_FIRST_CHECK_MS, () => this.checkContactReachability());
      },
      onReconnecting: (attempt) => this.update({ reconnectAttempt: attempt }),
      onNetworkMap: (topology) => {
        this.reachability.mapChanged(new Set(topology.peers.map((p) => p.peerId)));
        const before = this.state.topology;
        this.update({ topology });
        // Files with a peer gone from the map stop waiting at once (its channel may take long to close).
        const listed = new Set(topology.peers.map((p) => p.peerId));
        for (const p of before?.peers ?? []) if (!listed.has(p.peerId)) this.guard(() => this.fileMgr?.peerLeftMap?.(p.peerId), "marking transfers");
        addServers(topology.servers.map((s) => s.url));
        this.dialFromMap(topology);
      },
      onDisconnected: () => this.update({ connected: false }),
      onSignal: (fromPeerId, payload) => this.routeSignal(fromPeerId, payload),
      onContactRequest: (fromPeerId, displayName) => {
        const contacts = this.areas.contacts;
        if (!contacts) return;
        // The flows log a failure to record it themselves; this catches what else escapes (a notification).
        contacts
          .receiveRelayedContactRequest(fromPeerId, displayName)
          .catch((err) => log.sync.warn("failed to handle a contact request from the server:", err));
      },
      onIceServers: (servers) => setIceServers(servers as RTCIceServer[]),
    };
  }

  private signalSender(peerId: string) {
    // Offers and answers name this device, so a peer tells a restart of it from another device of the identity.
    return (payload: SignalPayload) =>
      this.client?.sendSignal(peerId, payload.type === "offer" || payload.type === "answer" ? { ...payload, deviceId: getDeviceId() } : payload);
  }

  private routeSignal(fromPeerId: string, payload: SignalPayload): void {
    try {
      this.connMgr
        .routeSignal(fromPeerId, payload, this.signalSender(fromPeerId), this.connectionHandlers(fromPeerId))
        .catch((err) => log.webrtc.error("handleSignal failed:", err));
    } catch (err) {
      log.webrtc.error("handleSignal failed:", err);
    }
  }

  // ---- dialling ----------------------------------------------------------------

  private isAcceptedContact(peerId: string): boolean {
    return this.areas.contacts?.getContact(peerId)?.status === "accepted";
  }

  /** Whom a closed channel is retried for: contacts, and the members of a shared group. */
  private isDialled(peerId: string): boolean {
    const own = this.localPeerId;
    if (this.isAcceptedContact(peerId)) return true;
    return own !== null && (this.areas.groups?.coMemberIds?.(own) ?? []).includes(peerId);
  }

  private isListed(peerId: string): boolean {
    const topology = this.state.topology;
    return topology !== null && isListed(topology.peers, peerId);
  }

  private dial(peerId: string): void {
    if (this.ended || !this.client || this.connMgr.wasExplicitlyClosed(peerId)) return;
    try {
      this.connMgr
        .dial(peerId, this.signalSender(peerId), this.connectionHandlers(peerId))
        .catch((err) => log.webrtc.warn(`dial to ${peer8(peerId)}... failed:`, err));
    } catch (err) {
      log.webrtc.warn(`dial to ${peer8(peerId)}... failed:`, err);
    }
  }

  /** Dials the peer of a conversation the user is using, when the relay can reach it. */
  private dialIfListed(peerId: string): void {
    const own = this.localPeerId;
    const mapPeers = this.state.topology?.peers ?? [];
    if (own === null || !isListed(mapPeers, peerId)) return;
    if (peerId === own && !this.ownDeviceListed()) return;
    if (this.connMgr.get(peerId)?.isAlive) return;
    this.dial(peerId);
  }

  /** The own id is always listed (this device); it names another device only when listed twice. */
  private ownDeviceListed(): boolean {
    const own = this.localPeerId;
    return own !== null && (this.state.topology?.peers ?? []).filter((p) => p.peerId === own).length > 1;
  }

  private dialFromMap(topology: Topology): void {
    const own = this.localPeerId;
    if (own === null) return;
    const accepted = new Set((this.areas.contacts?.getAcceptedContacts() ?? []).map((c) => c.peerId));
    // Members of a shared group are dialled like contacts; that makes nobody a contact.
    for (const peerId of this.areas.groups?.coMemberIds?.(own) ?? []) accepted.add(peerId);
    for (const peerId of peersToDial({ mapPeers: topology.peers, ownPeerId: own, acceptedContactIds: accepted })) {
      if (peerId === own) this.dialLater(peerId, Math.floor(this.random() * OWN_DEVICE_DIAL_SPREAD_MS));
      else if (own > peerId) this.dial(peerId);
      else this.dialLater(peerId, DIAL_YIELD_MS);
    }
  }

  /** Dials after a pause unless a connection to the peer arose meanwhile (its own offer, usually). */
  private dialLater(peerId: string, ms: number): void {
    if (this.deferredDials.has(peerId) || this.connMgr.get(peerId)?.isAlive) return;
    this.deferredDials.add(peerId);
    this.later(ms, () => {
      this.deferredDials.delete(peerId);
      if (!this.connMgr.get(peerId)?.isAlive) this.dial(peerId);
    });
  }

  private dialListedContacts(): void {
    const topology = this.state.topology;
    if (topology !== null) this.dialFromMap(topology);
  }

  // ---- one peer connection -----------------------------------------------------

  /** Fresh handlers for one connection; `onClose` recognises its own connection by them. */
  private connectionHandlers(peerId: string): PeerConnectionHandlers {
    const handlers: PeerConnectionHandlers = {
      onTrack: (event) => this.callBridge.current?.handleTrack?.(peerId, event),
      onMessage: (data) => {
        try {
          dispatchPeerMessage(this.handlerContext(), peerId, data)
            .then(() => this.resendGroupKeysOnNewPeerKey(peerId))
            .catch((err) => log.webrtc.error("unhandled error in message handler:", err));
        } catch (err) {
          log.webrtc.error("unhandled error in message handler:", err);
        }
      },
      onOpen: () => this.onChannelOpen(peerId),
      onClose: (reason) => this.onChannelClose(peerId, handlers, reason),
      onLinkChange: (up) => this.onLinkChange(peerId, handlers, up),
    };
    return handlers;
  }

  private async onChannelOpen(peerId: string): Promise<void> {
    log.webrtc.info("data channel open with", `${peer8(peerId)}...`);
    this.reachability.channelOpened(peerId);
    this.connMgr.retryScheduler.reset(peerId);
    this.connMgr.notifyConnectionsChanged();
    if (!this.connMgr.get(peerId)) return;
    const send = (message: object) => this.connMgr.sendTo(peerId, wire(message));

    const ownKey = this.ownX25519Key.current;
    if (ownKey !== null) {
      try {
        const signature = await commands.signKeyExchange(ownKey);
        send({ type: "key-exchange", x25519PublicKey: ownKey, signature, appVersion: APP_VERSION });
      } catch (err) {
        log.crypto.error("failed to sign key exchange — skipping (unsigned keys are a MITM risk):", err);
      }
    }
    if (this.ended) return;

    const { sync, groups, contacts, messaging } = this.areas;
    this.guard(() => sync?.startSync(this.syncContext(), peerId), "sync start");

    const servers = getServerList();
    if (servers.length > 0) send({ type: "known-servers", urls: servers });

    if (groups) this.redistributeGroupKeys(peerId);

    this.guard(() => contacts?.contactStepsOnChannelOpen(this.sendContext(), peerId), "contact steps");
    this.refreshContactRequestsSent();

    const presence = getLocalPresence();
    if (presence === "online" || presence === "away") send({ type: "presence", status: presence });

    this.guard(() => messaging?.flushQueuedMessages(this.sendContext(), peerId), "flushing queued messages");

    const files = this.fileMgr;
    if (files) {
      this.guard(() => {
        files.sendWaitingAccepts?.(peerId, this.senderTo(peerId));
        for (const transfer of files.getResumableTransfers(peerId)) files.requestResume(transfer.fileId, this.senderTo(peerId));
      }, "transfer resume");
    }
  }

  private redistributeGroupKeys(peerId: string): void {
    const groups = this.areas.groups;
    if (!groups) return;
    this.groupKeysSentUnder.set(peerId, usableKeyFor(this.peerX25519Ref.current, peerId));
    const failed = (err: unknown) => log.crypto.warn("failed to redistribute group keys:", err);
    try {
      groups.redistributeGroupKeys(this.sendContext(), peerId).catch(failed);
    } catch (err) {
      failed(err);
    }
  }

  /**
   * Group keys go to a peer only encrypted for it, so those sent before its
   * key was known (its key exchange arrives after the channel opened) or
   * under a key it no longer uses go again once the key is known.
   */
  private resendGroupKeysOnNewPeerKey(peerId: string): void {
    if (this.ended || !this.groupKeysSentUnder.has(peerId)) return;
    const key = usableKeyFor(this.peerX25519Ref.current, peerId);
    if (key === undefined || key === this.groupKeysSentUnder.get(peerId)) return;
    if (!this.connMgr.get(peerId)?.isOpen) return;
    this.redistributeGroupKeys(peerId);
  }

  /** A failing step of one area must not keep the later steps from running. */
  private guard(run: () => unknown, what: string): void {
    try {
      const result = run();
      if (result instanceof Promise) result.catch(fail(what));
    } catch (err) {
      fail(what)(err);
    }
  }

  private onChannelClose(peerId: string, handlers: PeerConnectionHandlers, reason?: CloseReason): void {
    if (reason) log.webrtc.info("data channel closed with", `${peer8(peerId)}...`, `(${reason})`);
    else log.webrtc.info("data channel closed with", `${peer8(peerId)}...`);

    // A newer connection for the peer stays.
    const current = this.connMgr.get(peerId);
    if (current !== undefined && current.handlers === handlers) {
      this.connMgr.delete(peerId);
      // The channel is gone; its peer connection would only hold resources.
      current.close();
    }
    this.connMgr.notifyConnectionsChanged();

    this.typingMgr.clearPeer(peerId);
    if (current === undefined || current.handlers === handlers) this.groupKeysSentUnder.delete(peerId);
    this.guard(() => this.fileMgr?.markErrorForPeer(peerId), "marking transfers");
    if (this.state.peerVersions.has(peerId)) {
      const versions = new Map(this.state.peerVersions);
      versions.delete(peerId);
      this.update({ peerVersions: versions });
    }
    this.guard(() => this.callBridge.current?.cleanupForPeer?.(peerId), "call cleanup");
    this.reachability.channelLost(peerId);
    removeRemotePresence(peerId);

    if (this.ended || this.connMgr.wasExplicitlyClosed(peerId) || !this.client) return;
    // Another device of this identity holds the peer's channel: this one
    // reaches the peer's messages through its own devices' sync, not a retry.
    if (reason === "already-connected") return;
    if (peerId === this.localPeerId) {
      // The own other device is no contact and gets no retry entry; while the
      // map still lists it, it is dialled again, or no later map would.
      if (this.ownDeviceListed()) this.dialLater(peerId, Math.floor(this.random() * OWN_DEVICE_DIAL_SPREAD_MS));
      return;
    }
    if (!this.isDialled(peerId)) return;
    this.connMgr.retryScheduler.scheduleRetry(peerId, () => this.onRetryDue(peerId));
    this.connMgr.notifyConnectionsChanged();
  }

  /** The path under an open channel was lost or found again: offline meanwhile, queued messages go once it is back. */
  private onLinkChange(peerId: string, handlers: PeerConnectionHandlers, up: boolean): void {
    if (this.ended || this.connMgr.get(peerId)?.handlers !== handlers) return;
    if (up) this.reachability.channelOpened(peerId);
    else this.reachability.channelLost(peerId);
    this.connMgr.notifyConnectionsChanged();
    this.bumpOutside();
    if (!up) return;
    const presence = getLocalPresence();
    this.connMgr.sendTo(peerId, wire({ type: "presence", status: presence }));
    this.guard(() => this.areas.messaging?.flushQueuedMessages(this.sendContext(), peerId), "flushing queued messages");
  }

  private onRetryDue(peerId: string): void {
    if (this.ended) return;
    if (!this.isDialled(peerId)) {
      this.connMgr.retryScheduler.cancel(peerId);
      this.connMgr.notifyConnectionsChanged();
      return;
    }
    if (this.isListed(peerId)) {
      // A connection the peer's own offer made in the meantime is left to finish.
      if (!this.connMgr.get(peerId)?.isAlive) this.dial(peerId);
      return;
    }
    // The entry stays: the next network map that lists the contact dials it.
    log.webrtc.debug("contact", `${peer8(peerId)}... not in topology, waiting for discovery`);
  }

  // ---- diagnostics and presence ------------------------------------------------

  checkContactReachability(): void {
    if (!this.client || !this.areas.contacts) return;
    const listed = new Set((this.state.topology?.peers ?? []).map((p) => p.peerId));
    let waiting = 0;
    for (const contact of this.areas.contacts.getAcceptedContacts()) {
      const id = contact.peerId;
      if (listed.has(id) || this.state.connectedPeerIds.has(id) || this.connMgr.isReconnecting(id)) continue;
      waiting += 1;
      log.webrtc.debug("contact", `${peer8(id)}... not in topology, waiting for discovery`);
    }
    if (waiting > 0) log.webrtc.debug(`${waiting} contacts not yet reachable via discovery`);
  }

  private broadcastPresence(status: string): void {
    if (status !== "online" && status !== "away") return;
    const text = wire({ type: "presence", status });
    for (const peerId of this.state.connectedPeerIds) this.connMgr.sendTo(peerId, text);
  }

  // ---- operations of the network context ---------------------------------------

  getPeerPresence = (peerId: string): PresenceStatus =>
    lookupPresence(peerId, this.reachability.isReachable(peerId, this.state.connectedPeerIds.has(peerId), this.isListed(peerId)));

  sendChatMessage = (shownId: string, body: string, replyTo?: string | null): Promise<void> | void => {
    const peerId = this.currentPeerId(shownId);
    const messaging = this.areas.messaging;
    if (!messaging) return;
    // Its failures (a body over the limit) are not the caller's: the promise
    // only says when the message has left or stays queued.
    const failed = (err: unknown) => log.webrtc.warn("failed to send message:", err instanceof Error ? err.message : err);
    let handed: Promise<void> | undefined;
    try {
      handed = messaging.sendChatMessage(this.sendContext(), peerId, body, replyTo).then(() => {}, failed);
    } catch (err) {
      failed(err);
    }
    this.guard(() => this.areas.sync?.schedulePush(this.syncContext()), "sync push");
    this.dialIfListed(peerId);
    return handed;
  };

  sendTypingIndicator = (shownId: string, isTyping: boolean): void => {
    const peerId = this.currentPeerId(shownId);
    this.guard(() => this.areas.messaging?.sendTypingIndicator(this.sendContext(), peerId, isTyping), "typing");
    if (isTyping) this.dialIfListed(peerId);
  };

  getPeerX25519Key = (peerId: string): string | null => this.peerX25519Ref.current.get(peerId) ?? null;

  /** Null when the offer went out; otherwise why not, for the composer. */
  sendFileOffer = async (peerId: string, filePath: string): Promise<string | null> => {
    if (!this.fileMgr) return null;
    if (!this.connMgr.get(peerId)?.isOpen) return "the peer is offline; files can be sent while it is connected";
    const outcome = await this.fileMgr.sendOffer(peerId, filePath, this.senderTo(peerId), this.identityRef.current);
    return typeof outcome === "string" ? outcome : null;
  };

  sendDirOffer = (peerId: string, dirPath: string, files: unknown): void => {
    if (!this.fileMgr || !this.connMgr.get(peerId)?.isOpen) return;
    this.fileMgr.sendDirOffer(peerId, dirPath, files, this.senderTo(peerId));
  };

  acceptFileOffer = (peerId: string, fileId: string): void => {
    this.fileMgr?.acceptOffer(peerId, fileId, this.senderTo(peerId));
  };

  requestFileFromDir = (peerId: string, dirId: string, fileName: string): void => {
    this.fileMgr?.requestFromDir(dirId, fileName, this.senderTo(peerId));
  };

  /** Accepts the changed key: pinned and used from now on. A failing command keeps the warning and rejects. */
  dismissKeyWarning = async (peerId: string): Promise<void> => {
    const warning = this.state.keyWarnings.get(peerId);
    if (!warning) return;
    await acceptChangedKey(this.peerX25519Ref, peerId, warning);
    const warnings = new Map(this.state.keyWarnings);
    warnings.delete(peerId);
    this.update({ keyWarnings: warnings, peerKeyVersion: this.state.peerKeyVersion + 1 });
    this.resendGroupKeysOnNewPeerKey(peerId);
  };

  sendReadReceipts = (shownId: string): void => {
    const peerId = this.currentPeerId(shownId);
    this.guard(() => this.areas.messaging?.sendReadReceipts(this.sendContext(), peerId), "read receipts");
    this.dialIfListed(peerId);
  };

  /** Receivers refuse lists over MAX_ID_LIST ids, so long lists go in pages. */
  sendGroupReadReceipts = (groupId: string): void => {
    const own = this.localPeerId;
    const messages = this.areas.messages;
    if (own === null || !messages) return;
    for (const [senderId, received] of messages.groupReceivedMessageIds(groupId, own)) {
      const ids = received.filter((id) => !this.groupReadReported.has(id));
      const conn = this.connMgr.get(senderId);
      if (!conn?.isOpen || ids.length === 0) continue;
      const encode = (page: string[]) => wire({ type: "message-read", messageIds: page });
      const maxBytes = Math.min(this.connMgr.maxMessageSize(senderId) ?? MAX_MESSAGE_SIZE, MAX_MESSAGE_SIZE);
      for (const page of splitIntoPages(ids, encode, maxBytes, { maxItems: MAX_ID_LIST })) {
        if (!this.connMgr.sendTo(senderId, encode(page))) break;
        for (const id of page) this.groupReadReported.add(id);
      }
    }
  };

  createGroup = async (name: string, memberIds: string[]): Promise<GroupInfo> => {
    const groups = this.areas.groups;
    if (!groups) return emptyGroup();
    return groups.createGroup(this.sendContext(), name, memberIds);
  };

  sendGroupMessage = (groupId: string, body: string, replyTo?: string | null): Promise<void> | void => {
    const groups = this.areas.groups;
    if (!groups) return;
    // As with a direct message, the composer empties once the post is sealed
    // and handed over: emptying it first redraws the view during the sealing.
    const failed = (err: unknown) => log.webrtc.warn("failed to send group message:", err instanceof Error ? err.message : err);
    let handed: Promise<void> | undefined;
    try {
      handed = Promise.resolve(groups.sendGroupMessage(this.sendContext(), groupId, body, replyTo)).then(() => {}, failed);
    } catch (err) {
      failed(err);
    }
    this.guard(() => this.areas.sync?.schedulePush(this.syncContext()), "sync push");
    return handed;
  };

  retryMessage = (shownId: string, messageId: string): void => {
    const peerId = this.currentPeerId(shownId);
    this.guard(() => this.areas.messaging?.retryMessage(this.sendContext(), peerId, messageId), "retry");
    this.dialIfListed(peerId);
  };

  sendReaction = (shownId: string, messageId: string, emoji: string): void => {
    const peerId = this.currentPeerId(shownId);
    this.guard(() => this.areas.messaging?.sendReaction(this.sendContext(), peerId, messageId, emoji), "reaction");
  };

  sendEditMessage = (shownId: string, messageId: string, newBody: string): void => {
    const peerId = this.currentPeerId(shownId);
    this.guard(() => this.areas.messaging?.sendEditMessage(this.sendContext(), peerId, messageId, newBody), "edit");
  };

  sendDeleteMessage = (shownId: string, messageId: string): void => {
    const peerId = this.currentPeerId(shownId);
    this.guard(() => this.areas.messaging?.sendDeleteMessage(this.sendContext(), peerId, messageId), "delete");
  };

  sendGroupReaction = (groupId: string, messageId: string, emoji: string): void => {
    this.guard(() => this.areas.groups?.sendGroupReaction(this.sendContext(), groupId, messageId, emoji), "group reaction");
  };

  sendGroupEditMessage = (groupId: string, messageId: string, newBody: string): void => {
    this.guard(() => this.areas.groups?.sendGroupEditMessage(this.sendContext(), groupId, messageId, newBody), "group edit");
  };

  sendGroupDeleteMessage = (groupId: string, messageId: string): void => {
    this.guard(() => this.areas.groups?.sendGroupDeleteMessage(this.sendContext(), groupId, messageId), "group delete");
  };

  removeGroupMember = (groupId: string, peerId: string): void => {
    this.guard(() => this.areas.groups?.removeGroupMember(this.sendContext(), groupId, peerId), "member removal");
  };

  leaveGroup = async (groupId: string): Promise<void> => {
    await this.areas.groups?.leaveGroup(this.sendContext(), groupId);
  };

  sendContactRequest = (peerId: string): void => {
    const contacts = this.areas.contacts;
    if (!contacts) return;
    this.guard(() => contacts.sendContactRequest({ identityRef: this.identityRef }, peerId), "contact request");
    this.refreshContactRequestsSent();
  };

  respondToContactRequest = (peerId: string, accepted: boolean): void => {
    this.guard(
      () => this.areas.contacts?.respondToContactRequest(this.sendContext(), peerId, accepted),
      "contact response",
    );
  };

  switchNode = (serverUrl: string): void => {
    this.update({ hopping: true });
    this.closeAllConnections();
    this.connMgr.notifyConnectionsChanged();
    this.client?.connectToServer(serverUrl);
    setPreferredServer(serverUrl);
  };

  updateDisplayName = async (name: string): Promise<void> => {
    await commands.updateDisplayName(name);
    const identity = this.identityRef.current;
    if (!identity) return;
    const renamed = { ...identity, display_name: name };
    this.identityRef.current = renamed;
    this.client?.setDisplayName(name);
    this.update({ identity: renamed });
  };

  dismissKeyRotation = (oldPeerId: string): void => {
    const kept = this.state.keyRotations.filter((n) => n.oldPeerId !== oldPeerId);
    if (kept.length !== this.state.keyRotations.length) this.update({ keyRotations: kept });
  };

  /**
   * One "key-rotated" to every peer connected now; resolves once the
   * channels have handed their buffers to the network, or after
   * `KEY_ROTATION_DRAIN_MS` at the latest, so a reload that follows does
   * not cut the notices off.
   */
  broadcastKeyRotation = async (oldPublicKey: string, newPublicKey: string, signature: string): Promise<void> => {
    const record: RotationRecordLike = { oldPublicKey, newPublicKey, signature };
    // The back end holds the new identity now: its X25519 key, signed by the
    // new id, lets peers pin that key rather than seal to the retired one.
    try {
      const x25519PublicKey = await commands.getX25519PublicKey();
      if (x25519PublicKey) {
        record.x25519PublicKey = x25519PublicKey;
        record.x25519Signature = await commands.signKeyExchange(x25519PublicKey);
      }
    } catch (err) {
      log.crypto.warn("failed to sign the new X25519 key for the rotation notice:", err);
      delete record.x25519PublicKey;
      delete record.x25519Signature;
    }
    const text = wire({ type: "key-rotated", ...record });
    const sent: string[] = [];
    for (const peerId of this.connMgr.getConnectedPeerIds()) if (this.connMgr.sendTo(peerId, text)) sent.push(peerId);
    // Peers away now get the same record at their next key exchange.
    await this.step(() => this.areas.rotations?.recordOwnRotation(record, sent), "recording the rotation");
    await drainChannels(() => sent.reduce((sum, peerId) => sum + (this.connMgr.get(peerId)?.bufferedAmount ?? 0), 0), KEY_ROTATION_DRAIN_MS);
  };

  private buildContext(): NetworkContextValue {
    const s = this.state;
    const files = this.fileMgr;
    return orderNetworkContext({
      connected: s.connected,
      reconnectAttempt: s.reconnectAttempt,
      hopping: s.hopping,
      peers: this.peers,
      identity: s.identity,
      connectedPeerIds: s.connectedPeerIds,
      // A new function with each renewal, so a view that only asks for presence re-renders too.
      getPeerPresence: (peerId) => this.getPeerPresence(peerId),
      sendChatMessage: this.sendChatMessage,
      sendTypingIndicator: this.sendTypingIndicator,
      getPeerX25519Key: this.getPeerX25519Key,
      peerKeyVersion: s.peerKeyVersion,
      sendFileOffer: this.sendFileOffer,
      sendDirOffer: this.sendDirOffer,
      acceptFileOffer: this.acceptFileOffer,
      requestFileFromDir: this.requestFileFromDir,
      fileOffers: files ? files.getOffers() : [],
      dirOffers: files ? files.getDirOffers() : [],
      fileTransfers: files ? files.getTransfers() : [],
      keyWarnings: s.keyWarnings,
      dismissKeyWarning: this.dismissKeyWarning,
      sendReadReceipts: this.sendReadReceipts,
      sendGroupReadReceipts: this.sendGroupReadReceipts,
      createGroup: this.createGroup,
      sendGroupMessage: this.sendGroupMessage,
      retryMessage: this.retryMessage,
      sendReaction: this.sendReaction,
      sendEditMessage: this.sendEditMessage,
      sendDeleteMessage: this.sendDeleteMessage,
      sendGroupReaction: this.sendGroupReaction,
      sendGroupEditMessage: this.sendGroupEditMessage,
      sendGroupDeleteMessage: this.sendGroupDeleteMessage,
      removeGroupMember: this.removeGroupMember,
      leaveGroup: this.leaveGroup,
      sendContactRequest: this.sendContactRequest,
      respondToContactRequest: this.respondToContactRequest,
      peerVersions: s.peerVersions,
      topology: s.topology,
      connectedServerUrl: s.connectedServerUrl,
      switchNode: this.switchNode,
      keyRotations: s.keyRotations,
      dismissKeyRotation: this.dismissKeyRotation,
      broadcastKeyRotation: this.broadcastKeyRotation,
      reconnectingPeerIds: s.reconnectingPeerIds,
      identityMoved: s.identityMoved,
      updateDisplayName: this.updateDisplayName,
    });
  }
}
