import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import * as commands from "../../base/commands";
import { setTransportForTests } from "../../base/shell";
import { checkIdle, markActivity } from "../discovery/presenceTracker";
import { getIceServers, setIceServers } from "../peer/iceServers";
import { clearPeerHandlersForTests } from "../protocol/dispatcher";
import { captureLogs } from "../protocol/testSupport";
import type { LogCapture } from "../protocol/testSupport";
import { wire } from "../../stores/session/wire";
import { TypingStore } from "../../stores/typing/typingStore";
import { DEFAULT_NETWORK_CONTEXT, NETWORK_CONTEXT_KEYS } from "./networkContext";
import { DIAL_YIELD_MS, FIRST_PAINT_WAIT_MS, OWN_DEVICE_DIAL_SPREAD_MS, REACHABILITY_FIRST_CHECK_MS } from "./session";
import {
  IDENTITY,
  LOWER,
  OTHER,
  OWN,
  OWN_KEY,
  PEER,
  PEER_KEY,
  SERVER,
  SIGNATURE,
  THIRD,
  contact,
  flush,
  makeSession,
  offerSdp,
  topology,
} from "./testSupport";
import type { FixtureOptions, SessionFixture } from "./testSupport";
import type { MessageLoadStart } from "./areas";

let logs: LogCapture;
const running: SessionFixture[] = [];

async function started(options: FixtureOptions = {}): Promise<SessionFixture> {
  const t = makeSession(options);
  running.push(t);
  await t.session.start();
  return t;
}

/** A load that answers only when the test opens it. */
function gate(): { wait: Promise<void>; open: () => void } {
  let open = () => {};
  const wait = new Promise<void>((resolve) => (open = resolve));
  return { wait, open };
}

/** The webrtc debug lines about contacts waiting for discovery. */
function waitingLines(): string[] {
  return logs.lines
    .filter((l) => l.category === "webrtc" && l.level === "debug" && l.args[0] === "contact")
    .map((l) => String(l.args[1]));
}

function framesOf(t: SessionFixture, type: string): Array<Record<string, unknown>> {
  return t.sockets.flatMap((s) => s.frames()).filter((f) => f.type === type);
}

function offersTo(t: SessionFixture, peerId: string): number {
  return framesOf(t, "signal").filter(
    (f) => f.targetPeerId === peerId && (f.payload as { type: string }).type === "offer",
  ).length;
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"] });
  logs = captureLogs();
  setIceServers([]);
});

afterEach(() => {
  for (const t of running.splice(0)) t.session.end();
  clearPeerHandlersForTests();
  setTransportForTests(null);
  markActivity();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("start-up", () => {
  it("loads the stores, then identity, keys and site id, then connects to discovery", async () => {
    const t = await started();
    const at = (event: string) => {
      const index = t.events.indexOf(event);
      expect(index, event).toBeGreaterThanOrEqual(0);
      return index;
    };
    expect(t.events[0]).toBe("prepareNotificationSound");
    expect(at("loadContacts")).toBeLessThan(at("migrateKnownKeysToContacts"));
    for (const key of ["cmd:get_x25519_public_key", "cmd:db_get_site_id"]) {
      expect(at("cmd:get_identity_info")).toBeLessThan(at(key));
    }
    expect(at("cmd:db_get_all_known_keys")).toBeLessThan(at("loadDisplayNames"));
    expect(t.events.at(-1)).toBe(`socket:${SERVER}`);
    expect(t.events.filter((e) => e.startsWith("socket:"))).toHaveLength(1);
    expect(t.session.getContext().identity).toEqual(IDENTITY);
    expect(t.session.peerX25519Ref.current.get(OWN)).toBe(OWN_KEY);
    expect(t.session.localSiteId).toBe("0123456789ABCDEF");
    expect(logs.find("info", "X25519 public key:")[0].args[1]).toBe("1a1a1a1a...");
    // The permission is asked once the first screen shows, in a turn of its own.
    expect(t.events).not.toContain("initNotificationPermission");
    await vi.advanceTimersByTimeAsync(0);
    expect(t.events).toContain("initNotificationPermission");
  });

  it.each([
    ["its frame paints", true],
    ["no frame comes (a hidden window)", false],
  ])("asks for the notification permission and connects only once the first screen has painted: %s", async (_, paints) => {
    const frames: (() => void)[] = [];
    vi.stubGlobal("requestAnimationFrame", (callback: () => void) => frames.push(callback));
    try {
      const t = makeSession();
      running.push(t);
      const starting = t.session.start();
      await flush();
      await vi.advanceTimersByTimeAsync(0);
      // The first screen's state is in; what follows it waits for the frame that shows it.
      expect(t.session.getContext().identity).toEqual(IDENTITY);
      expect(frames).toHaveLength(1);
      expect(t.events).not.toContain("initNotificationPermission");
      expect(t.sockets).toHaveLength(0);
      if (paints) {
        frames.shift()!();
        await vi.advanceTimersByTimeAsync(0);
      } else {
        await vi.advanceTimersByTimeAsync(FIRST_PAINT_WAIT_MS - 1);
        expect(t.sockets).toHaveLength(0);
        await vi.advanceTimersByTimeAsync(1);
      }
      await starting;
      await vi.advanceTimersByTimeAsync(1);
      expect(t.events).toContain("initNotificationPermission");
      expect(t.sockets).toHaveLength(1);
    } finally {
      vi.unstubAllGlobals();
    }
  });

  it("asks for the first screen's stores at once, files messages only after the groups, shows the identity with them and connects last", async () => {
    const t = makeSession();
    running.push(t);
    const groups = gate();
    const messages = gate();
    const bookmarks = gate();
    let messageStart: MessageLoadStart | undefined;
    t.rec.groups.loadGroups = () => (t.events.push("loadGroups"), groups.wait);
    t.rec.messages.loadMessages = (start) => {
      t.events.push("loadMessages");
      messageStart = start;
      return messages.wait;
    };
    t.rec.sync.loadBookmarks = () => (t.events.push("loadBookmarks"), bookmarks.wait);
    t.rec.messages.holdOlderPages = () => {
      t.events.push("holdOlderPages");
      return () => t.events.push("releaseOlderPages");
    };
    const starting = t.session.start();
    await flush();

    // No read of the first screen waits for another's answer, and the older pages wait for the start-up.
    expect(t.events).toEqual(
      expect.arrayContaining(["holdOlderPages", "loadGroups", "loadMessages", "loadContacts", "cmd:get_identity_info", "cmd:db_get_all_known_keys"]),
    );
    expect(t.events.indexOf("holdOlderPages")).toBeLessThan(t.events.indexOf("loadMessages"));
    // The longest read is asked first.
    expect(t.events.indexOf("loadMessages")).toBeLessThan(t.events.indexOf("loadGroups"));
    // What only sync reads waits behind them.
    expect(t.events).not.toContain("loadBookmarks");
    expect(t.events).not.toContain("cmd:db_get_site_id");
    expect(await messageStart?.ownPeerId).toBe(OWN);

    // The messages are taken into memory only once the groups are held.
    let filed = false;
    void messageStart?.after.then(() => (filed = true));
    await flush();
    expect(filed).toBe(false);
    groups.open();
    await flush();
    expect(filed).toBe(true);

    // The identity (and with it the user's conversations) shows once the newest messages are in.
    expect(t.session.getContext().identity).toBeNull();
    messages.open();
    await flush();
    expect(t.session.getContext().identity).toEqual(IDENTITY);
    expect(t.events).toContain("loadBookmarks");
    expect(t.session.localSiteId).toBe("0123456789ABCDEF");

    // Nothing reaches the network before the last store is in.
    expect(t.sockets).toHaveLength(0);
    expect(t.events).not.toContain("releaseOlderPages");
    bookmarks.open();
    await starting;
    expect(t.sockets).toHaveLength(1);
    expect(t.events.indexOf(`socket:${SERVER}`)).toBeLessThan(t.events.indexOf("releaseOlderPages"));
  });

  it("reads the stores' settings in one call ahead of them, and drops what no store took before connecting", async () => {
    const read: Array<string | null> = [];
    const t = await started({
      startSettings: ["left", "rotated", "unread"],
      beforeStart: (bridge) => bridge.on("db_get_app_settings", ({ keys }) => (keys as string[]).map((key) => `value of ${key}`)),
      groups: {
        loadGroups: async () => {
          read.push(...(await Promise.all([commands.dbGetAppSetting("left"), commands.dbGetAppSetting("rotated")])));
        },
      },
    });
    expect(read).toEqual(["value of left", "value of rotated"]);
    expect(t.bridge.called("db_get_app_settings")).toEqual([{ keys: ["left", "rotated", "unread"] }]);
    expect(t.bridge.called("db_get_app_setting")).toEqual([]);
    expect(t.events.indexOf("cmd:db_get_app_settings")).toBeLessThan(t.events.indexOf(`socket:${SERVER}`));
    // Once the stores are in, a read goes to the back end: the early answer may be stale by then.
    t.bridge.on("db_get_app_setting", () => "fresh");
    expect(await commands.dbGetAppSetting("unread")).toBe("fresh");
  });

  it("shows the identity once the newest messages are in, and connects only once the message area's other loads are done", async () => {
    const t = makeSession();
    running.push(t);
    const rest = gate();
    t.rec.messages.loadMessages = (start) => {
      start?.onShown?.();
      return rest.wait;
    };
    const starting = t.session.start();
    await flush();
    expect(t.session.getContext().identity).toEqual(IDENTITY);
    expect(t.sockets).toHaveLength(0);
    rest.open();
    await starting;
    expect(t.sockets).toHaveLength(1);
  });

  it("shows the identity without waiting for the own key, and connects only with it", async () => {
    let answer: (key: string) => void = () => {};
    const t = makeSession({ beforeStart: (b) => b.on("get_x25519_public_key", () => new Promise<string>((resolve) => (answer = resolve))) });
    running.push(t);
    const starting = t.session.start();
    await flush();
    expect(t.session.getContext().identity).toEqual(IDENTITY);
    expect(t.sockets).toHaveLength(0);
    answer(OWN_KEY);
    await starting;
    expect(t.session.ownX25519Key.current).toBe(OWN_KEY);
    expect(t.sockets).toHaveLength(1);
  });

  it.each([
    ["the window paints before the start-up is done", true],
    ["the start-up is done before the window paints", false],
  ])("holds the older pages back until the start-up is done and the window has painted: %s", async (_, paintFirst) => {
    const t = makeSession();
    running.push(t);
    const groups = gate();
    t.rec.groups.loadGroups = () => groups.wait;
    let held = 0;
    t.rec.messages.holdOlderPages = () => {
      held += 1;
      let released = false;
      return () => {
        if (!released) held -= 1;
        released = true;
      };
    };
    const starting = t.session.start();
    await flush();
    expect(held).toBe(2);
    if (paintFirst) {
      t.session.windowShown();
      expect(held).toBe(1);
      groups.open();
      await starting;
    } else {
      groups.open();
      await starting;
      expect(held).toBe(1);
      t.session.windowShown();
    }
    expect(held).toBe(0);
    // Painted again (a later provider): nothing more is held or released.
    t.session.windowShown();
    expect(held).toBe(0);
  });

  it("a session whose window painted before it started holds the older pages only for the start-up", async () => {
    const t = makeSession();
    running.push(t);
    let taken = 0;
    t.rec.messages.holdOlderPages = () => ((taken += 1), () => {});
    t.session.windowShown();
    await t.session.start();
    expect(taken).toBe(1);
  });

  it("hands the older pages back when the identity cannot be read", async () => {
    const t = makeSession({ beforeStart: (b) => b.fail("get_identity_info", "No identity loaded") });
    running.push(t);
    let released = 0;
    t.rec.messages.holdOlderPages = () => () => (released += 1);
    await expect(t.session.start()).rejects.toThrow("No identity loaded");
    expect(released).toBe(1);
    expect(t.events).toContain("loadBookmarks");
    expect(t.session.getContext().identity).toBeNull();
  });

  it("asks for the notification permission without waiting for it", async () => {
    const t = makeSession();
    running.push(t);
    t.rec.notifications.initNotificationPermission = () => new Promise(() => {});
    await t.session.start();
    expect(t.sockets).toHaveLength(1);
  });

  it("stops without connecting when the identity cannot be read", async () => {
    const t = makeSession({ beforeStart: (b) => b.fail("get_identity_info", "No identity loaded") });
    running.push(t);
    await expect(t.session.start()).rejects.toThrow("No identity loaded");
    expect(t.sockets).toHaveLength(0);
    expect(t.bridge.called("get_x25519_public_key")).toHaveLength(0);
  });

  it("stops when it ends while the stores load, dropping the late answers", async () => {
    const t = makeSession();
    running.push(t);
    let release = () => {};
    t.rec.messages.loadMessages = () => new Promise<void>((resolve) => (release = resolve));
    const start = t.session.start();
    await flush();
    t.session.end();
    release();
    await start;
    expect(t.session.getContext().identity).toBeNull();
    expect(t.session.ownX25519Key.current).toBeNull();
    expect(t.session.localSiteId).toBeNull();
    expect(t.events).not.toContain("loadDisplayNames");
    expect(t.sockets).toHaveLength(0);
  });

  it("goes on after failing key, known-key and site-id commands, logging each", async () => {
    const t = await started({
      beforeStart: (b) => {
        b.fail("get_x25519_public_key", "No identity loaded");
        b.fail("db_get_all_known_keys", "database lock failed: x");
        b.fail("db_get_site_id", "failed to prepare site_id query: no such table");
      },
    });
    expect(t.session.ownX25519Key.current).toBeNull();
    expect(t.session.localSiteId).toBeNull();
    expect(logs.find("warn", "failed to derive X25519 key")).toHaveLength(1);
    expect(logs.find("warn", "failed to load known keys")).toHaveLength(1);
    expect(logs.find("warn", "failed to generate site ID")).toHaveLength(1);
    expect(t.sockets).toHaveLength(1);
  });

  it("loads only real pinned keys, and counts the records once", async () => {
    const records = [
      { peerId: PEER, x25519Public: PEER_KEY, firstSeen: 1, lastSeen: 1, displayName: "Bo" },
      { peerId: OTHER, x25519Public: "", firstSeen: 1, lastSeen: 1, displayName: "Cy" },
      { peerId: THIRD, x25519Public: "pending-key-exchange", firstSeen: 1, lastSeen: 1, displayName: "" },
      // The own key from the back end wins over a stored one.
      { peerId: OWN, x25519Public: "ff".repeat(32), firstSeen: 1, lastSeen: 1, displayName: "" },
    ];
    const t = await started({ beforeStart: (b) => b.on("db_get_all_known_keys", () => records) });
    expect(t.session.peerX25519Ref.current).toEqual(
      new Map([
        [OWN, OWN_KEY],
        [PEER, PEER_KEY],
      ]),
    );
    expect(t.session.getContext().peerKeyVersion).toBe(1);
    const line = logs.lines.find((l) => l.category === "crypto" && l.args[0] === "loaded");
    expect(line?.args).toEqual(["loaded", 4, "known peer keys"]);
  });

  it("keeps the loaded stores while the server is unreachable, following the client's attempts", async () => {
    const t = await started();
    t.socket().close();
    expect(t.session.getContext()).toMatchObject({ connected: false, reconnectAttempt: 1 });
    await vi.advanceTimersByTimeAsync(1000);
    expect(t.sockets).toHaveLength(2);
    t.socket().close();
    expect(t.session.getContext().reconnectAttempt).toBe(2);
    expect(t.session.getContext().identity).toEqual(IDENTITY);
  });
});

describe("discovery", () => {
  it.each([
    ["a 48-byte nonce is signed and answered", "ab".repeat(48), true],
    ["a 32-byte nonce is refused", "ab".repeat(32), false],
  ])("%s", async (_name, nonce, answered) => {
    const t = await started();
    t.socket().open();
    t.socket().receive({ type: "challenge", nonce });
    await flush();
    expect(t.bridge.called("sign_key_exchange")).toEqual(answered ? [{ x25519PublicHex: nonce }] : []);
    expect(framesOf(t, "challenge-response")).toEqual(answered ? [{ type: "challenge-response", signature: SIGNATURE }] : []);
  });

  it("marks the connection and checks reachability shortly after each connect", async () => {
    const t = await started({ contacts: [contact(PEER), contact(OTHER)] });
    t.socket().open();
    expect(t.session.getContext()).toMatchObject({ connected: true, reconnectAttempt: 0, connectedServerUrl: SERVER });
    t.socket().receive({ type: "network-map", topology: topology(OWN, PEER) });
    expect(waitingLines()).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(REACHABILITY_FIRST_CHECK_MS);
    // PEER is listed; only OTHER waits for discovery.
    expect(waitingLines()).toEqual(["cccccccc... not in topology, waiting for discovery"]);
    expect(logs.texts("debug")).toContain("1 contacts not yet reachable via discovery");
    t.socket().close();
    expect(t.session.getContext().connected).toBe(false);
  });

  it("keeps the map, fills peers from it and dials only listed accepted contacts", async () => {
    const t = await started({
      contacts: [contact(PEER), contact(LOWER), contact(OTHER, "pending", "incoming"), contact(THIRD)],
    });
    await t.connectDiscovery(PEER, OTHER, PEER, LOWER);
    const ctx = t.session.getContext();
    expect(ctx.topology?.peers).toHaveLength(5);
    expect(ctx.peers.map((p) => p.peerId)).toEqual([OWN, PEER, OTHER, LOWER]);
    expect(t.session.handlerContext().peers).toBe(ctx.peers);
    // The own side keeps its offer against LOWER and dials at once; against PEER it yields and waits.
    expect(offersTo(t, LOWER)).toBe(1);
    expect(offersTo(t, PEER)).toBe(0);
    await vi.advanceTimersByTimeAsync(DIAL_YIELD_MS);
    expect(offersTo(t, PEER)).toBe(1);
    for (const id of [OTHER, THIRD, OWN]) expect(offersTo(t, id)).toBe(0);

    // Another map does not offer again while the offers are under way.
    t.socket().receive({ type: "network-map", topology: topology(OWN, PEER, LOWER) });
    await vi.advanceTimersByTimeAsync(DIAL_YIELD_MS);
    expect(offersTo(t, PEER)).toBe(1);
    expect(offersTo(t, LOWER)).toBe(1);
  });

  it("answers the other side's offer instead of dialling when it yields", async () => {
    const t = await started({ contacts: [contact(PEER)] });
    await t.connectDiscovery(PEER);
    await t.openFrom(PEER);
    await vi.advanceTimersByTimeAsync(DIAL_YIELD_MS);
    expect(offersTo(t, PEER)).toBe(0);
    expect(t.session.getContext().connectedPeerIds).toEqual(new Set([PEER]));
  });

  it("dials the own other device when the map lists the own id twice, and again after a close", async () => {
    const t = await started();
    await t.connectDiscovery(OWN);
    await vi.advanceTimersByTimeAsync(OWN_DEVICE_DIAL_SPREAD_MS);
    expect(offersTo(t, OWN)).toBe(1);
    t.made[0].channels[0].open();
    await flush();
    t.made[0].channels[0].closeFromRemote();
    expect(t.session.getContext().reconnectingPeerIds.size).toBe(0);
    await vi.advanceTimersByTimeAsync(OWN_DEVICE_DIAL_SPREAD_MS);
    expect(offersTo(t, OWN)).toBe(2);

    // Once the other device left the map, a close is final.
    t.socket().receive({ type: "network-map", topology: topology(OWN) });
    t.made[1].channels[0].open();
    await flush();
    t.made[1].channels[0].closeFromRemote();
    await vi.advanceTimersByTimeAsync(OWN_DEVICE_DIAL_SPREAD_MS);
    expect(offersTo(t, OWN)).toBe(2);
  });

  // Members who are not each other's contacts must still meet: a group
  // lives on its members' channels.
  it("dials the members of a shared group like contacts, and that makes none of them a contact", async () => {
    let groupListener: (() => void) | null = null;
    let members = [LOWER];
    const t = await started({
      groups: {
        coMemberIds: () => members,
        subscribeGroups: (listener) => {
          groupListener = listener;
          return () => (groupListener = null);
        },
      },
    });
    await t.connectDiscovery(LOWER, THIRD, OTHER);
    expect(offersTo(t, LOWER)).toBe(1);
    expect(offersTo(t, THIRD)).toBe(0);
    // A new member (a new group, or an invitation received) is dialled at once.
    members = [LOWER, THIRD];
    groupListener!();
    await vi.advanceTimersByTimeAsync(DIAL_YIELD_MS);
    expect(offersTo(t, THIRD)).toBe(1);
    expect(offersTo(t, OTHER)).toBe(0);
    expect(t.contacts.getContact(LOWER)).toBeUndefined();
    expect(t.contacts.getContact(THIRD)).toBeUndefined();
  });

  it("retries a group member's closed channel as a contact's", async () => {
    const t = await started({ groups: { coMemberIds: () => [PEER] } });
    await t.connectDiscovery(PEER);
    t.session.connMgr.closeAll();
    const { channel } = await t.openFrom(PEER);
    const offersBefore = offersTo(t, PEER);
    channel.closeFromRemote();
    expect(t.session.getContext().reconnectingPeerIds).toEqual(new Set([PEER]));
    await vi.advanceTimersByTimeAsync(1500);
    expect(offersTo(t, PEER)).toBe(offersBefore + 1);
  });

  it("dials no peer it shares nothing with", async () => {
    const t = await started({ groups: { coMemberIds: () => [] } });
    await t.connectDiscovery(LOWER, PEER);
    await vi.advanceTimersByTimeAsync(DIAL_YIELD_MS);
    expect(offersTo(t, LOWER) + offersTo(t, PEER)).toBe(0);
  });

  it("dials a contact as soon as it becomes accepted", async () => {
    const t = await started({ contacts: [contact(LOWER, "pending", "incoming")] });
    await t.connectDiscovery(LOWER);
    expect(offersTo(t, LOWER)).toBe(0);
    t.session.respondToContactRequest(LOWER, true);
    await flush();
    expect(offersTo(t, LOWER)).toBe(1);
  });

  it("answers a relayed offer on a new connection, drops an answer for none and logs a signal that fails", async () => {
    const t = await started();
    await t.connectDiscovery();
    t.socket().receive({ type: "signal", fromPeerId: PEER, payload: { type: "offer", sdp: offerSdp() } });
    await flush();
    expect(framesOf(t, "signal").map((f) => [f.targetPeerId, (f.payload as { type: string }).type])).toEqual([
      [PEER, "answer"],
    ]);
    // An answer from a peer we hold no connection with makes none.
    t.socket().receive({ type: "signal", fromPeerId: OTHER, payload: { type: "answer", sdp: offerSdp() } });
    await flush();
    expect(t.session.connMgr.get(OTHER)).toBeUndefined();
    expect(logs.find("error", "handleSignal failed:")).toHaveLength(0);
    // An answer to an offer this side never made on a live connection fails.
    t.socket().receive({ type: "signal", fromPeerId: PEER, payload: { type: "answer", sdp: offerSdp() } });
    await flush();
    expect(logs.find("error", "handleSignal failed:")).toHaveLength(1);
  });

  it("records a relayed contact request as pending incoming and notifies", async () => {
    const t = await started();
    await t.connectDiscovery();
    t.socket().receive({ type: "contact-request", fromPeerId: PEER, displayName: "Bo" });
    await flush();
    expect(t.contacts.getContact(PEER)).toMatchObject({ status: "pending", direction: "incoming", displayName: "Bo" });
    expect(t.rec.notifyContactRequest).toHaveBeenCalledWith("Bo", PEER);
  });

  it("passes the ICE servers on", async () => {
    const t = await started();
    t.socket().open();
    t.socket().receive({ type: "ice-servers", servers: [{ urls: "stun:127.0.0.1:3478" }] });
    expect(getIceServers()).toEqual([{ urls: "stun:127.0.0.1:3478" }]);
  });

  it("hands the discovery client's contact-request sender to the queue", async () => {
    const t = await started();
    await t.connectDiscovery();
    t.session.sendContactRequest(PEER);
    await vi.advanceTimersByTimeAsync(5000);
    expect(framesOf(t, "contact-request")).toEqual([
      { type: "contact-request", targetPeerId: PEER, displayName: "Ann" },
      { type: "contact-request", targetPeerId: PEER, displayName: "Ann" },
    ]);
    expect(t.session.getContext().connectedPeerIds.size).toBe(0);
  });
});

describe("channel open", () => {
  it("sends the key exchange, servers, contact steps and presence in order, then flushes", async () => {
    const t = await started({ contacts: [contact(PEER, "pending", "outgoing")] });
    await t.connectDiscovery();
    t.events.length = 0;
    const { channel } = await t.openFrom(PEER);

    expect(t.sentOn(channel)).toEqual([
      { type: "key-exchange", x25519PublicKey: OWN_KEY, signature: SIGNATURE, appVersion: "0.5.0", v: 1 },
      { type: "known-servers", urls: [SERVER], v: 1 },
      { type: "contact-request", displayName: "Ann", v: 1 },
      { type: "presence", status: "online", v: 1 },
    ]);
    expect(t.bridge.called("sign_key_exchange")).toEqual([{ x25519PublicHex: OWN_KEY }]);
    expect(t.events.filter((e) => !e.startsWith("cmd:"))).toEqual([
      "startSync:b",
      "redistributeGroupKeys:b",
      "flushQueuedMessages:b",
    ]);
    expect(t.session.getContext().connectedPeerIds).toEqual(new Set([PEER]));
    expect(logs.find("info", "data channel open with")[0].args).toEqual(["data channel open with", "bbbbbbbb..."]);
  });

  it.each([
    ["without an own key", (t: SessionFixture) => (t.session.ownX25519Key.current = null)],
    ["when signing fails", (t: SessionFixture) => t.bridge.fail("sign_key_exchange", "No identity loaded")],
  ])("goes on without a key exchange %s", async (_name, breakIt) => {
    const t = await started();
    await t.connectDiscovery();
    breakIt(t);
    const { channel } = await t.openFrom(PEER);
    expect(t.sentOn(channel).map((m) => m.type)).toEqual(["known-servers", "presence"]);
    expect(t.events).toContain("flushQueuedMessages:b");
  });

  it("logs the signing failure as a skipped key exchange", async () => {
    const t = await started({ beforeStart: (b) => b.fail("sign_key_exchange", "No identity loaded") });
    await t.connectDiscovery();
    await t.openFrom(PEER);
    expect(logs.find("error", "failed to sign key exchange — skipping (unsigned keys are a MITM risk):")).toHaveLength(1);
  });

  it("sends a pending outgoing request once per session, and never one made in this session", async () => {
    const t = await started({ contacts: [contact(PEER, "pending", "outgoing")] });
    await t.connectDiscovery();
    const first = await t.openFrom(PEER);
    first.channel.closeFromRemote();
    const second = await t.openFrom(PEER, "DD:EE");
    const requests = (c: typeof first.channel) => t.sentOn(c).filter((m) => m.type === "contact-request");
    expect(requests(first.channel)).toHaveLength(1);
    expect(requests(second.channel)).toHaveLength(0);

    t.session.sendContactRequest(OTHER);
    expect(t.session.getContext().connectedPeerIds.has(OTHER)).toBe(false);
    const third = await t.openFrom(OTHER);
    expect(requests(third.channel)).toHaveLength(0);
  });

  it("repeats the acceptance of an accepted incoming contact at each opening", async () => {
    const t = await started({ contacts: [contact(PEER, "accepted", "incoming")] });
    await t.connectDiscovery();
    const { channel } = await t.openFrom(PEER);
    expect(t.sentOn(channel).filter((m) => m.type === "contact-response")).toEqual([
      { type: "contact-response", accepted: true, displayName: "Ann", v: 1 },
    ]);
  });

  it("skips the steps of areas the interface lacks", async () => {
    const t = await started({ without: ["sync", "groups", "messaging", "contacts"] });
    await t.connectDiscovery();
    const { channel } = await t.openFrom(PEER);
    expect(t.sentOn(channel).map((m) => m.type)).toEqual(["key-exchange", "known-servers", "presence"]);
  });
});

describe("received peer messages", () => {
  async function keyExchangeFrom(channel: { receive(data: unknown): void }, key: string) {
    channel.receive(wire({ type: "key-exchange", x25519PublicKey: key, signature: SIGNATURE, appVersion: "0.5.0" }));
    await flush();
  }

  it("pins a first key and records the peer's version", async () => {
    const t = await started();
    await t.connectDiscovery(PEER);
    const { channel } = await t.openFrom(PEER);
    await keyExchangeFrom(channel, PEER_KEY);
    expect(t.bridge.called("db_save_known_key")).toEqual([{ peerId: PEER, x25519Public: PEER_KEY }]);
    const ctx = t.session.getContext();
    expect(ctx.getPeerX25519Key(PEER)).toBe(PEER_KEY);
    expect(ctx.peerKeyVersion).toBe(1);
    expect(ctx.peerVersions.get(PEER)).toBe("0.5.0");
  });

  it("sends the group keys again once the peer's key is known, and only then", async () => {
    const t = await started();
    await t.connectDiscovery(PEER);
    const { channel } = await t.openFrom(PEER);
    const resent = () => t.events.filter((e) => e === "redistributeGroupKeys:b").length;
    // The channel opened before the peer's key was known: the keys went without it.
    expect(resent()).toBe(1);
    channel.receive(wire({ type: "presence", status: "online" }));
    await flush();
    expect(resent()).toBe(1);
    await keyExchangeFrom(channel, PEER_KEY);
    expect(resent()).toBe(2);
    await keyExchangeFrom(channel, PEER_KEY);
    expect(resent()).toBe(2);
  });

  it("keeps the pinned key on a change until the user accepts it", async () => {
    const pinned = "3c".repeat(32);
    const t = await started({
      beforeStart: (b) =>
        b.on("db_get_known_key", () => ({ peerId: PEER, x25519Public: pinned, firstSeen: 1, lastSeen: 1, displayName: "" })),
    });
    await t.connectDiscovery();
    const { channel } = await t.openFrom(PEER);
    await keyExchangeFrom(channel, PEER_KEY);
    let ctx = t.session.getContext();
    expect(ctx.keyWarnings.get(PEER)).toEqual({ oldKey: pinned, newKey: PEER_KEY });
    expect(ctx.getPeerX25519Key(PEER)).toBe(pinned);
    expect(t.bridge.called("db_save_known_key")).toEqual([]);

    t.bridge.fail("db_save_known_key", "database lock failed: busy");
    await expect(ctx.dismissKeyWarning(PEER)).rejects.toThrow("database lock failed: busy");
    expect(t.session.getContext().keyWarnings.has(PEER)).toBe(true);
    expect(t.session.getContext().getPeerX25519Key(PEER)).toBe(pinned);

    t.bridge.on("db_save_known_key", () => null);
    const before = t.session.getContext().peerKeyVersion;
    await t.session.getContext().dismissKeyWarning(PEER);
    ctx = t.session.getContext();
    expect(ctx.keyWarnings.has(PEER)).toBe(false);
    expect(ctx.getPeerX25519Key(PEER)).toBe(PEER_KEY);
    expect(ctx.peerKeyVersion).toBe(before + 1);
    expect(t.bridge.called("db_save_known_key").at(-1)).toEqual({ peerId: PEER, x25519Public: PEER_KEY });
  });

  it("calls no command to dismiss a warning that does not exist", async () => {
    const t = await started();
    const before = t.bridge.calls.length;
    await t.session.getContext().dismissKeyWarning(PEER);
    expect(t.bridge.calls.length).toBe(before);
  });

  it("appends key rotations with their time and dismisses them by old id", async () => {
    const t = await started();
    const ctx = t.session.handlerContext();
    ctx.onKeyRotated(PEER, OTHER);
    ctx.onKeyRotated(THIRD, OTHER);
    expect(t.session.getContext().keyRotations.map((n) => n.oldPeerId)).toEqual([PEER, THIRD]);
    expect(t.session.getContext().keyRotations[0].timestamp).toBe(Date.now());
    t.session.getContext().dismissKeyRotation(PEER);
    expect(t.session.getContext().keyRotations.map((n) => n.oldPeerId)).toEqual([THIRD]);
  });

  it("routes typing to the session's typing state, cleared when the channel closes", async () => {
    const t = await started();
    await t.connectDiscovery();
    const { channel } = await t.openFrom(PEER);
    const context = t.session.getContext();
    t.session.typingMgr.handleTyping(PEER, true);
    expect(TypingStore.getTypingPeerIds()).toEqual(new Set([PEER]));
    const version = TypingStore.getTypingVersion();
    // Repeated at every keystroke of the peer: nothing is signalled again.
    t.session.typingMgr.handleTyping(PEER, true);
    expect(TypingStore.getTypingVersion()).toBe(version);
    // A mark renews no context: the views that do not show it keep theirs.
    expect(t.session.getContext()).toBe(context);
    channel.closeFromRemote();
    expect(TypingStore.getTypingPeerIds().size).toBe(0);
  });

  it("leaves no typing mark behind when the session ends", async () => {
    const t = await started();
    await t.connectDiscovery();
    await t.openFrom(PEER);
    t.session.typingMgr.handleTyping(PEER, true);
    expect(TypingStore.isTyping(PEER)).toBe(true);
    t.session.end();
    expect(TypingStore.isTyping(PEER)).toBe(false);
  });

  it("learns servers from a peer's known-servers message", async () => {
    const t = await started();
    await t.connectDiscovery();
    const { channel } = await t.openFrom(PEER);
    // Local storage is absent here, so only the absence of a rejection shows the handler ran.
    channel.receive(wire({ type: "known-servers", urls: ["wss://example.org"] }));
    await flush();
    expect(logs.find("warn", "no handler for")).toHaveLength(0);
    expect(logs.find("warn", "invalid message from")).toHaveLength(0);
  });
});

describe("channel close", () => {
  it("forgets a peer that is not a contact without scheduling a retry", async () => {
    const t = await started();
    await t.connectDiscovery(PEER);
    const { pc, channel } = await t.openFrom(PEER);
    t.session.handlerContext().onPeerVersion(PEER, "0.5.0");
    channel.closeFromRemote();
    const ctx = t.session.getContext();
    expect(ctx.connectedPeerIds.size).toBe(0);
    expect(ctx.reconnectingPeerIds.size).toBe(0);
    expect(ctx.peerVersions.has(PEER)).toBe(false);
    expect(t.session.connMgr.get(PEER)).toBeUndefined();
    expect(pc.closed).toBe(true);
    expect(logs.find("info", "data channel closed with")[0].args).toEqual(["data channel closed with", "bbbbbbbb..."]);
  });

  it("keeps an accepted contact reconnecting until its channel opens again", async () => {
    const t = await started({ contacts: [contact(PEER)] });
    await t.connectDiscovery();
    const { channel } = await t.openFrom(PEER);
    channel.closeFromRemote();
    expect(t.session.getContext().reconnectingPeerIds).toEqual(new Set([PEER]));

    // Not listed: the retry only waits for discovery.
    await vi.advanceTimersByTimeAsync(1500);
    expect(waitingLines()).toContain("bbbbbbbb... not in topology, waiting for discovery");
    expect(t.session.getContext().reconnectingPeerIds).toEqual(new Set([PEER]));

    // The next map lists it: dialled, and reconnecting until the channel opens.
    t.socket().receive({ type: "network-map", topology: topology(OWN, PEER) });
    await vi.advanceTimersByTimeAsync(DIAL_YIELD_MS);
    expect(offersTo(t, PEER)).toBe(1);
    expect(t.session.getContext().reconnectingPeerIds).toEqual(new Set([PEER]));
    t.made[t.made.length - 1].channels[0].open();
    await flush();
    expect(t.session.getContext().reconnectingPeerIds.size).toBe(0);
    expect(t.session.getContext().connectedPeerIds).toEqual(new Set([PEER]));
  });

  it("dials a listed contact when its retry comes due", async () => {
    const t = await started({ contacts: [contact(PEER)] });
    await t.connectDiscovery(PEER);
    // Answer our own map-made offer's connection away: it is replaced by the peer's.
    t.session.connMgr.closeAll();
    const { channel } = await t.openFrom(PEER);
    const offersBefore = offersTo(t, PEER);
    channel.closeFromRemote();
    await vi.advanceTimersByTimeAsync(1500);
    expect(offersTo(t, PEER)).toBe(offersBefore + 1);
  });

  it("cancels the retry of a contact removed in the meantime", async () => {
    const t = await started({ contacts: [contact(PEER)] });
    await t.connectDiscovery();
    const { channel } = await t.openFrom(PEER);
    channel.closeFromRemote();
    await t.contacts.removeContact(PEER);
    await vi.advanceTimersByTimeAsync(1500);
    expect(t.session.getContext().reconnectingPeerIds.size).toBe(0);
  });

  it("leaves a newer connection of the peer in place", async () => {
    const t = await started();
    await t.connectDiscovery();
    const first = await t.openFrom(PEER);
    t.session.connMgr.delete(PEER);
    const second = await t.openFrom(PEER, "DD:EE");
    first.channel.closeFromRemote();
    expect(t.session.connMgr.get(PEER)?.pc).toBe(second.pc as unknown as RTCPeerConnection);
    expect(t.session.getContext().connectedPeerIds).toEqual(new Set([PEER]));
  });

  it("closes every connection on switchNode without retries, hopping until the next connect", async () => {
    const t = await started({ contacts: [contact(PEER), contact(OTHER)] });
    await t.connectDiscovery();
    await t.openFrom(PEER);
    await t.openFrom(OTHER);
    t.session.getContext().switchNode("wss://node.example.org");
    let ctx = t.session.getContext();
    expect(ctx.hopping).toBe(true);
    expect(ctx.connectedPeerIds.size).toBe(0);
    expect(ctx.reconnectingPeerIds.size).toBe(0);
    expect(t.made.every((pc) => pc.closed)).toBe(true);
    expect(t.socket().url).toBe("wss://node.example.org");
    t.socket().open();
    ctx = t.session.getContext();
    expect(ctx).toMatchObject({ hopping: false, connected: true, connectedServerUrl: "wss://node.example.org" });
  });
});

describe("network context", () => {
  it("has the 45 keys in order, and outside a session only defaults", async () => {
    expect(NETWORK_CONTEXT_KEYS).toHaveLength(45);
    expect(Object.keys(DEFAULT_NETWORK_CONTEXT)).toEqual([...NETWORK_CONTEXT_KEYS]);
    expect(DEFAULT_NETWORK_CONTEXT.getPeerPresence(PEER)).toBe("offline");
    expect(await DEFAULT_NETWORK_CONTEXT.createGroup("x", [PEER])).toEqual({ id: "", name: "", members: [] });
    const t = await started();
    expect(Object.keys(t.session.getContext())).toEqual([...NETWORK_CONTEXT_KEYS]);
  });

  it("stays the same object between changes and is renewed on each", async () => {
    const t = await started();
    const first = t.session.getContext();
    expect(t.session.getContext()).toBe(first);
    t.socket().open();
    const second = t.session.getContext();
    expect(second).not.toBe(first);
    expect(second.sendChatMessage).toBe(first.sendChatMessage);
    expect(t.session.getContext()).toBe(second);
  });

  it("counts a peer as reachable when its channel is open or the map lists it", async () => {
    const t = await started();
    await t.connectDiscovery(OTHER);
    await t.openFrom(PEER);
    const ctx = t.session.getContext();
    expect([PEER, OTHER, THIRD].map((id) => ctx.getPeerPresence(id))).toEqual(["online", "online", "offline"]);
  });

  it("starts a chat send without waiting, asks for a push, and keeps the failure from the caller", async () => {
    const t = await started();
    await t.connectDiscovery(PEER);
    t.rec.messaging.sendChatMessage.mockImplementationOnce(async () => {
      t.events.push("send started");
      throw new Error("message too long");
    });
    expect(() => t.session.getContext().sendChatMessage(PEER, "x".repeat(5001))).not.toThrow();
    expect(t.events.slice(-2)).toEqual(["send started", "schedulePush"]);
    await flush();
    expect(t.rec.messaging.sendChatMessage).toHaveBeenCalledWith(
      expect.objectContaining({ wire }),
      PEER,
      "x".repeat(5001),
      undefined,
    );
    expect(logs.find("warn", "failed to send message:")[0].args[1]).toBe("message too long");
  });

  it("dials a listed peer that the user writes to or reads, once", async () => {
    const t = await started();
    await t.connectDiscovery(PEER);
    const ctx = t.session.getContext();
    ctx.sendChatMessage(PEER, "hi");
    ctx.sendReadReceipts(PEER);
    ctx.sendChatMessage(THIRD, "not listed");
    await flush();
    expect(offersTo(t, PEER)).toBe(1);
    expect(offersTo(t, THIRD)).toBe(0);
    // A note to oneself dials nobody while no other device is listed.
    ctx.sendChatMessage(OWN, "note");
    await flush();
    expect(offersTo(t, OWN)).toBe(0);
  });

  it("sends group read receipts per sender with an open channel, in pages of at most 1,000 ids", async () => {
    const t = await started();
    await t.connectDiscovery();
    const { channel } = await t.openFrom(PEER);
    const ids = Array.from({ length: 1001 }, (_, i) => `id${i}`);
    t.rec.messages.groupIds.set("g1", new Map([[PEER, ids], [OTHER, ["x"]]]));
    const before = channel.sent.length;
    t.session.getContext().sendGroupReadReceipts("g1");
    const pages = t.sentOn(channel).slice(before);
    expect(pages.map((m) => (m.messageIds as string[]).length)).toEqual([1000, 1]);
    expect(pages.every((m) => m.type === "message-read")).toBe(true);
  });

  it("names in each group read receipt only the ids not reported to that sender yet", async () => {
    const t = await started();
    await t.connectDiscovery();
    const { channel } = await t.openFrom(PEER);
    t.rec.messages.groupIds.set("g1", new Map([[PEER, ["m1", "m2"]]]));
    const before = channel.sent.length;
    t.session.getContext().sendGroupReadReceipts("g1");
    t.session.getContext().sendGroupReadReceipts("g1");
    t.rec.messages.groupIds.set("g1", new Map([[PEER, ["m0", "m1", "m2", "m3"]]]));
    t.session.getContext().sendGroupReadReceipts("g1");
    expect(t.sentOn(channel).slice(before).map((m) => m.messageIds)).toEqual([["m1", "m2"], ["m0", "m3"]]);
  });

  it("broadcasts a key rotation and presence changes to every connected peer", async () => {
    const t = await started();
    await t.connectDiscovery();
    const a = await t.openFrom(PEER);
    const b = await t.openFrom(OTHER);
    const last = (c: typeof a.channel) => t.sentOn(c).at(-1);
    void t.session.getContext().broadcastKeyRotation(PEER, OTHER, SIGNATURE);
    await flush();
    // The new identity's X25519 key rides along, signed by the new identity.
    const notice = { type: "key-rotated", oldPublicKey: PEER, newPublicKey: OTHER, signature: SIGNATURE, x25519PublicKey: OWN_KEY, x25519Signature: SIGNATURE, v: 1 };
    for (const c of [a.channel, b.channel]) expect(last(c)).toEqual(notice);
    vi.setSystemTime(Date.now() + 300_000);
    checkIdle();
    for (const c of [a.channel, b.channel]) expect(last(c)).toEqual({ type: "presence", status: "away", v: 1 });
  });

  it("yields an empty group and sends no file offer where those areas are missing", async () => {
    const t = await started({ without: ["groups"] });
    await t.connectDiscovery();
    const { channel } = await t.openFrom(PEER);
    const ctx = t.session.getContext();
    expect(await ctx.createGroup("team", [PEER])).toEqual({ id: "", name: "", members: [] });
    const before = channel.sent.length;
    await ctx.sendFileOffer(PEER, "/tmp/x");
    expect(channel.sent.length).toBe(before);
    expect(ctx.fileOffers).toEqual([]);
  });
});

describe("end", () => {
  it("disconnects, closes every connection and leaves nothing running", async () => {
    const t = await started({ contacts: [contact(PEER)] });
    await t.connectDiscovery();
    const { pc } = await t.openFrom(PEER);
    t.session.sendContactRequest(OTHER);
    t.session.end();
    expect(pc.closed).toBe(true);
    expect(t.socket().readyState).toBe(3);
    expect(t.queue.getPendingContactRequests()).toEqual([]);
    const version = t.session.getVersion();
    await vi.advanceTimersByTimeAsync(120_000);
    expect(t.sockets).toHaveLength(1);
    expect(t.session.getVersion()).toBe(version);
    expect(vi.getTimerCount()).toBe(0);
  });
});
