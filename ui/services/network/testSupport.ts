// A session under test: a stand-in bridge that answers the back-end commands
// from a table, sockets and peer connections the test drives by hand, the
// real contact store, queue and flows over a recording database, and
// recording stand-ins for the areas whose own tests live elsewhere.
// Every call lands in one `events` list, so a test reads the order.

import { vi } from "vitest";
import { CommandError, setTransportForTests } from "../../base/shell";
import type { ContactRecord, IdentityInfo, KnownKeyRecord } from "../../base/records";
import { ContactRequestQueue, ContactsStore } from "../../stores/contacts";
import type { ContactCommands } from "../../stores/contacts";
import { socketFactory } from "../discovery/testSupport";
import type { FakeSocket } from "../discovery/testSupport";
import type { Topology } from "../discovery/types";
import { fakeFactory } from "../peer/fakeRtc";
import type { FakeDataChannel, FakePeerConnection } from "../peer/fakeRtc";
import type { GroupArea, MessageArea, MessagingArea, NotificationArea, RotationArea, SessionAreas, SyncArea } from "./areas";
import { NetworkSession } from "./session";
import type { NetworkSessionOptions } from "./session";
import { contactArea } from "./wiring";

export const OWN = "a".repeat(64);
export const PEER = "b".repeat(64);
export const OTHER = "c".repeat(64);
export const THIRD = "d".repeat(64);
/** Sorts below the own id: the own side keeps its offer and dials such a peer at once. */
export const LOWER = "9".repeat(64);
export const OWN_KEY = "1a".repeat(32);
export const PEER_KEY = "2b".repeat(32);
export const SIGNATURE = "5".repeat(128);
export const SERVER = "ws://127.0.0.1:7717";

export const IDENTITY: IdentityInfo = { public_key: OWN, fingerprint: OWN.slice(-6), display_name: "Ann" };

export async function flush(rounds = 6): Promise<void> {
  // A macrotask turn lets every chain of awaited back-end answers settle; fake timers leave it real.
  const turn = (globalThis as unknown as { setImmediate: (cb: () => void) => void }).setImmediate;
  for (let i = 0; i < rounds; i++) await new Promise<void>((resolve) => turn(resolve));
}

export function topology(...peerIds: string[]): Topology {
  return {
    servers: [{ url: SERVER, peerCount: peerIds.length, geo: null }],
    peers: peerIds.map((peerId, i) => ({
      peerId,
      displayName: `peer ${i}`,
      fingerprint: peerId.slice(-6),
      serverUrl: SERVER,
      geo: null,
    })),
  };
}

export function offerSdp(fingerprint = "AA:BB:CC"): string {
  return ["v=0", "o=- 7 1 IN IP4 127.0.0.1", "s=offer", `a=fingerprint:sha-256 ${fingerprint}`, ""].join("\r\n");
}

type CommandHandler = (args: Record<string, unknown>) => unknown;

export interface Bridge {
  calls: Array<{ command: string; args: Record<string, unknown> }>;
  on(command: string, handler: CommandHandler): void;
  fail(command: string, text: string): void;
  called(command: string): Array<Record<string, unknown>>;
}

/** Answers back-end commands from a table; an unknown one fails as the host's does. */
export function installBridge(events: string[]): Bridge {
  const table = new Map<string, CommandHandler>([
    ["get_identity_info", () => IDENTITY],
    ["get_x25519_public_key", () => OWN_KEY],
    ["db_get_all_known_keys", () => [] as KnownKeyRecord[]],
    ["db_get_site_id", () => "0123456789ABCDEF"],
    ["sign_key_exchange", () => SIGNATURE],
    ["verify_key_exchange", () => true],
    ["db_get_known_key", () => null],
    ["db_save_known_key", () => null],
  ]);
  const calls: Bridge["calls"] = [];
  setTransportForTests(async (command, args) => {
    const a = (args ?? {}) as Record<string, unknown>;
    calls.push({ command, args: a });
    events.push(`cmd:${command}`);
    const handler = table.get(command);
    if (!handler) throw new CommandError(command, `command ${command} not found`);
    return handler(a);
  });
  return {
    calls,
    on: (command, handler) => table.set(command, handler),
    fail: (command, text) =>
      table.set(command, () => {
        throw new CommandError(command, text);
      }),
    called: (command) => calls.filter((c) => c.command === command).map((c) => c.args),
  };
}

function contactDb(events: string[], records: ContactRecord[]): ContactCommands {
  const done = async () => null;
  return {
    dbAddContact: async (peerId, _name, status, direction) => {
      events.push(`db:add-contact:${peerId.slice(0, 1)}:${status}:${direction}`);
      return null;
    },
    dbGetContacts: async () => {
      events.push("loadContacts");
      return records.map((r) => ({ ...r }));
    },
    dbUpdateContactStatus: done,
    dbRemoveContact: done,
    dbMoveContact: done,
    dbGetAppSetting: async (key) => {
      // The list of declined requests is read while the contacts load.
      if (key !== "contacts_migration_v1_completed") return null;
      events.push("migrateKnownKeysToContacts");
      return "true";
    },
    dbSetAppSetting: done,
    dbGetAllKnownKeys: async () => [],
    dbGetPeerIdsWithMessages: async () => [],
  };
}

export function contact(
  peerId: string,
  status: ContactRecord["status"] = "accepted",
  direction: ContactRecord["direction"] = "outgoing",
): ContactRecord {
  return { peerId, displayName: `name of ${peerId.slice(0, 1)}`, addedAt: 1, status, direction };
}

export interface Recorders {
  notifications: NotificationArea;
  messages: MessageArea & { groupIds: Map<string, Map<string, string[]>> };
  messaging: MessagingArea & { sendChatMessage: ReturnType<typeof vi.fn<MessagingArea["sendChatMessage"]>> };
  groups: GroupArea;
  sync: SyncArea;
  notifyContactRequest: ReturnType<typeof vi.fn<(displayName: string, peerId: string) => void>>;
}

function recorders(events: string[]): Recorders {
  const rec =
    (name: string, result?: () => Promise<void>) =>
    (...args: unknown[]): Promise<void> => {
      const peer = args.find((a) => typeof a === "string");
      events.push(peer === undefined ? name : `${name}:${String(peer).slice(0, 1)}`);
      return result ? result() : Promise.resolve();
    };
  const resolved = () => Promise.resolve();
  const groupIds = new Map<string, Map<string, string[]>>();
  return {
    notifications: {
      initNotificationPermission: rec("initNotificationPermission", resolved),
      prepareNotificationSound: rec("prepareNotificationSound", resolved),
    },
    messages: {
      groupIds,
      loadMessages: rec("loadMessages", resolved),
      loadDisplayNames: rec("loadDisplayNames"),
      setDisplayName: rec("setDisplayName"),
      groupReceivedMessageIds: (groupId) => groupIds.get(groupId) ?? new Map(),
    },
    messaging: {
      sendChatMessage: vi.fn<MessagingArea["sendChatMessage"]>(async (_ctx, peerId) => {
        events.push(`sendChatMessage:${peerId.slice(0, 1)}`);
      }),
      sendTypingIndicator: rec("sendTypingIndicator"),
      sendReadReceipts: rec("sendReadReceipts"),
      retryMessage: rec("retryMessage"),
      sendReaction: rec("sendReaction"),
      sendEditMessage: rec("sendEditMessage"),
      sendDeleteMessage: rec("sendDeleteMessage"),
      flushQueuedMessages: rec("flushQueuedMessages"),
      peerHandlers: {},
    },
    groups: {
      loadGroups: rec("loadGroups", resolved),
      redistributeGroupKeys: rec("redistributeGroupKeys", resolved),
      createGroup: async (_ctx, name, members) => ({ id: "g1", name, members }),
      sendGroupMessage: rec("sendGroupMessage"),
      sendGroupReaction: rec("sendGroupReaction"),
      sendGroupEditMessage: rec("sendGroupEditMessage"),
      sendGroupDeleteMessage: rec("sendGroupDeleteMessage"),
      removeGroupMember: rec("removeGroupMember"),
      leaveGroup: rec("leaveGroup", resolved),
    },
    sync: {
      loadBookmarks: rec("loadBookmarks", resolved),
      startSync: rec("startSync"),
      schedulePush: rec("schedulePush"),
    },
    notifyContactRequest: vi.fn<(displayName: string, peerId: string) => void>(),
  };
}

export interface SessionFixture {
  session: NetworkSession;
  events: string[];
  bridge: Bridge;
  sockets: FakeSocket[];
  made: FakePeerConnection[];
  contacts: ContactsStore;
  queue: ContactRequestQueue;
  rec: Recorders;
  /** The current discovery socket. */
  socket(): FakeSocket;
  /** Opens the current socket and hands it a network map listing these peers (and the own id). */
  connectDiscovery(...listed: string[]): Promise<void>;
  /** A peer offers through the relay; its channel opens and the open sequence runs. */
  openFrom(peerId: string, fingerprint?: string): Promise<{ pc: FakePeerConnection; channel: FakeDataChannel }>;
  /** The messages our side sent on a channel, parsed. */
  sentOn(channel: FakeDataChannel): Array<Record<string, unknown>>;
}

export interface FixtureOptions {
  contacts?: ContactRecord[];
  /** Leaves these areas out, as the wiring does for areas the interface lacks. */
  without?: Array<keyof SessionAreas>;
  /** Identity rotations, for the tests that follow them. */
  rotations?: RotationArea;
  session?: Partial<NetworkSessionOptions>;
  beforeStart?: (bridge: Bridge) => void;
  /** Replaces parts of the recording groups area. */
  groups?: Partial<GroupArea>;
  /** The settings the areas read while they load. */
  startSettings?: string[];
}

export function makeSession(options: FixtureOptions = {}): SessionFixture {
  const events: string[] = [];
  const bridge = installBridge(events);
  options.beforeStart?.(bridge);
  const { sockets, create } = socketFactory();
  const { factory, made } = fakeFactory();
  const contacts = new ContactsStore(contactDb(events, options.contacts ?? []));
  const queue = new ContactRequestQueue();
  const rec = recorders(events);
  const without = new Set(options.without ?? []);

  const session = new NetworkSession({
    areas: (s) => {
      const areas: SessionAreas = {
        notifications: rec.notifications,
        messages: rec.messages,
        contacts: contactArea(s, {
          store: contacts,
          queue,
          names: { setDisplayName: () => {} },
          notifications: {
            notifyContactRequest: rec.notifyContactRequest,
            notifyContactAccepted: () => {},
            getBotAutoApprovalEnabled: () => false,
          },
          isBotPeer: () => false,
        }),
        messaging: rec.messaging,
        groups: Object.assign(rec.groups, options.groups),
        sync: rec.sync,
      };
      if (options.rotations) areas.rotations = options.rotations;
      if (options.startSettings) areas.startSettings = options.startSettings;
      for (const key of without) delete areas[key];
      return areas;
    },
    createSocket: (url) => {
      events.push(`socket:${url}`);
      return create(url);
    },
    random: () => 0,
    createPeerConnection: factory,
    readCachedGeo: () => null,
    locateSelf: async () => null,
    ...options.session,
  });

  const fixture: SessionFixture = {
    session,
    events,
    bridge,
    sockets,
    made,
    contacts,
    queue,
    rec,
    socket: () => sockets[sockets.length - 1],
    async connectDiscovery(...listed) {
      const socket = fixture.socket();
      socket.open();
      socket.receive({ type: "network-map", topology: topology(OWN, ...listed) });
      await flush();
    },
    async openFrom(peerId, fingerprint) {
      fixture.socket().receive({ type: "signal", fromPeerId: peerId, payload: { type: "offer", sdp: offerSdp(fingerprint) } });
      await flush();
      const pc = made[made.length - 1];
      const channel = pc.emitRemoteChannel();
      channel.open();
      await flush();
      return { pc, channel };
    },
    sentOn: (channel) => channel.sent.map((text) => JSON.parse(text) as Record<string, unknown>),
  };
  return fixture;
}
