import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { captureLogs } from "../protocol/testSupport";
import { ConnectionManager } from "./connectionManager";
import { OrderedRelay, fakeFactory, linkFactories } from "./fakeRtc";
import type { FakePeerConnection } from "./fakeRtc";
import type { PeerConnectionHandlers, SignalPayload } from "./peerConnection";

const P1 = "1".repeat(64);
const P2 = "2".repeat(64);

function setup() {
  const { factory, made } = fakeFactory();
  const changed = vi.fn();
  const closes: string[] = [];
  const signals: Array<[string, SignalPayload]> = [];
  const mgr = new ConnectionManager(changed, undefined, {
    createPeerConnection: factory,
    localPeerId: () => "0".repeat(64),
  });
  const handlersFor = (peerId: string): PeerConnectionHandlers => ({ onClose: () => closes.push(peerId) });
  const sender = (peerId: string) => (p: SignalPayload) => signals.push([peerId, p]);
  const connect = (peerId: string) => mgr.getOrCreate(peerId, sender(peerId), handlersFor(peerId));
  return { mgr, made, changed, closes, signals, handlersFor, sender, connect };
}

async function openChannel(fake: FakePeerConnection) {
  const channel = fake.emitRemoteChannel();
  channel.open();
  return channel;
}

beforeEach(() => {
  vi.useFakeTimers();
  captureLogs();
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("getOrCreate", () => {
  it("keeps a live connection with its own sender and handlers", () => {
    const t = setup();
    const first = t.connect(P1);
    const again = t.mgr.getOrCreate(P1, () => {}, {});
    expect(again).toBe(first);
    expect(again.handlers).toBe(first.handlers);
    expect(t.made).toHaveLength(1);
  });

  it.each(["failed", "closed"] as const)("replaces a connection whose state is %s", (state) => {
    const t = setup();
    const first = t.connect(P1);
    t.made[0].setConnectionState(state);
    const second = t.connect(P1);
    expect(second).not.toBe(first);
    expect(t.made[0].closed).toBe(true);
    expect(t.mgr.get(P1)).toBe(second);
    expect(t.closes).toEqual([]);
  });
});

describe("dial", () => {
  it("offers on a fresh connection and never twice", async () => {
    const t = setup();
    await t.mgr.dial(P1, t.sender(P1), t.handlersFor(P1));
    await t.mgr.dial(P1, t.sender(P1), t.handlersFor(P1));
    expect(t.signals.filter(([, p]) => p.type === "offer")).toHaveLength(1);
  });

  it("does not offer over a connection that answered the peer's offer", async () => {
    const t = setup();
    const conn = t.connect(P1);
    await conn.handleSignal({ type: "offer", sdp: "v=0\r\n" });
    await t.mgr.dial(P1, t.sender(P1), t.handlersFor(P1));
    expect(t.signals.map(([, p]) => p.type)).toEqual(["answer"]);
  });

  it("offers again on a new connection once the old one died", async () => {
    const t = setup();
    await t.mgr.dial(P1, t.sender(P1), t.handlersFor(P1));
    t.made[0].setConnectionState("failed");
    const conn = await t.mgr.dial(P1, t.sender(P1), t.handlersFor(P1));
    expect(t.made).toHaveLength(2);
    expect(t.mgr.get(P1)).toBe(conn);
    expect(t.signals.filter(([, p]) => p.type === "offer")).toHaveLength(2);
  });
});

describe("routeSignal", () => {
  const offerFrom = (fp: string) => ({ type: "offer" as const, sdp: `v=0\r\na=fingerprint:sha-256 ${fp}\r\n` });

  it("answers on the existing connection while the peer's session is the same", async () => {
    const t = setup();
    await t.mgr.routeSignal(P1, offerFrom("AA:01"), t.sender(P1), t.handlersFor(P1));
    await openChannel(t.made[0]);
    await t.mgr.routeSignal(P1, offerFrom("AA:01"), t.sender(P1), t.handlersFor(P1));
    expect(t.made).toHaveLength(1);
    expect(t.signals.map(([, p]) => p.type)).toEqual(["answer", "answer"]);
    expect(t.closes).toEqual([]);
  });

  it("an offer from a new session of the peer replaces the connection and reports the old one closed", async () => {
    const t = setup();
    const reasons: unknown[] = [];
    const handlers = { onClose: (r?: string) => reasons.push(r) };
    await t.mgr.routeSignal(P1, offerFrom("AA:01"), t.sender(P1), handlers);
    await openChannel(t.made[0]);
    await t.mgr.routeSignal(P1, offerFrom("BB:02"), t.sender(P1), handlers);
    expect(reasons).toEqual(["peer-restarted"]);
    expect(t.made).toHaveLength(2);
    expect(t.made[0].closed).toBe(true);
    expect(t.mgr.get(P1)?.pc).toBe(t.made[1]);
    expect(t.made[1].signalingState).toBe("stable");
  });

  it.each([
    ["an answer", { type: "answer" as const, sdp: "v=0\r\n" }],
    ["a candidate", { type: "ice-candidate" as const, candidate: "candidate:z", sdpMid: "0", sdpMLineIndex: 0 }],
  ])("drops %s for a peer without a live connection and makes none", async (_name, payload) => {
    const t = setup();
    await t.mgr.routeSignal(P1, payload, t.sender(P1), t.handlersFor(P1));
    expect(t.made).toHaveLength(0);
    expect(t.mgr.get(P1)).toBeUndefined();
    // Nor after the connection it was meant for closed.
    await t.mgr.dial(P1, t.sender(P1), t.handlersFor(P1));
    t.mgr.get(P1)!.closeWithReason("peer-restarted");
    t.mgr.delete(P1);
    await t.mgr.routeSignal(P1, payload, t.sender(P1), t.handlersFor(P1));
    expect(t.made).toHaveLength(1);
    expect(t.mgr.get(P1)).toBeUndefined();
  });

  it("passes candidates and answers to the current connection", async () => {
    const t = setup();
    await t.mgr.dial(P1, t.sender(P1), t.handlersFor(P1));
    await t.mgr.routeSignal(P1, { type: "answer", sdp: "v=0\r\n" }, t.sender(P1), t.handlersFor(P1));
    await t.mgr.routeSignal(
      P1,
      { type: "ice-candidate", candidate: "candidate:z", sdpMid: "0", sdpMLineIndex: 0 },
      t.sender(P1),
      t.handlersFor(P1),
    );
    expect(t.made).toHaveLength(1);
    expect(t.made[0].candidates).toHaveLength(1);
  });
});

describe("closing", () => {
  it("closeAndRemove marks the peer, cancels its retry and reports nothing", async () => {
    const t = setup();
    t.connect(P1);
    await openChannel(t.made[0]);
    t.mgr.retryScheduler.scheduleRetry(P1, () => {});
    t.mgr.closeAndRemove(P1);
    expect(t.mgr.wasExplicitlyClosed(P1)).toBe(true);
    expect(t.mgr.isReconnecting(P1)).toBe(false);
    expect(t.mgr.get(P1)).toBeUndefined();
    expect(t.closes).toEqual([]);
    t.mgr.clearExplicitClose(P1);
    expect(t.mgr.wasExplicitlyClosed(P1)).toBe(false);
  });

  it("closeAndRemove of an unknown peer marks nothing", () => {
    const t = setup();
    t.mgr.closeAndRemove(P1);
    expect(t.mgr.wasExplicitlyClosed(P1)).toBe(false);
  });

  it("closeAll empties the manager, its retries and its marks without any onClose", async () => {
    const t = setup();
    t.connect(P1);
    t.connect(P2);
    await openChannel(t.made[0]);
    t.mgr.closeAndRemove(P2);
    t.connect(P2);
    const retried = vi.fn();
    t.mgr.retryScheduler.scheduleRetry(P1, retried);
    t.mgr.closeAll();
    vi.advanceTimersByTime(60_000);
    expect([...t.mgr.values()]).toEqual([]);
    expect(t.mgr.getReconnectingPeerIds().size).toBe(0);
    expect(t.mgr.wasExplicitlyClosed(P2)).toBe(false);
    expect(retried).not.toHaveBeenCalled();
    expect(t.closes).toEqual([]);
    expect(t.made.every((f) => f.closed)).toBe(true);
    expect(t.changed).not.toHaveBeenCalled();
  });
});

describe("sending", () => {
  it("sendTo reports whether the text was handed to an open channel", async () => {
    const t = setup();
    expect(t.mgr.sendTo(P1, "x")).toBe(false);
    t.connect(P1);
    expect(t.mgr.sendTo(P1, "x")).toBe(false);
    const channel = await openChannel(t.made[0]);
    expect(t.mgr.sendTo(P1, "x")).toBe(true);
    expect(t.mgr.sendTo(P1, "y".repeat(262_145))).toBe(false);
    expect(channel.sent).toEqual(["x"]);
    expect(t.mgr.maxMessageSize(P1)).toBe(262_144);
    expect(t.mgr.maxMessageSize(P2)).toBeNull();
  });

  it("lists open peers only", async () => {
    const t = setup();
    t.connect(P1);
    t.connect(P2);
    await openChannel(t.made[1]);
    expect(t.mgr.getConnectedPeerIds()).toEqual(new Set([P2]));
  });

  it("reports changes only when asked to", () => {
    const t = setup();
    t.connect(P1);
    t.mgr.closeAndRemove(P1);
    expect(t.changed).not.toHaveBeenCalled();
    t.mgr.notifyConnectionsChanged();
    expect(t.changed).toHaveBeenCalledTimes(1);
  });
});

describe("two devices dialling each other at once", () => {
  it.each([
    ["two peers", P1, P2],
    ["one identity on two devices", P1, P1],
  ])("%s end with one open channel", async (_name, idA, idB) => {
    const relay = new OrderedRelay();
    const fa = fakeFactory();
    const fb = fakeFactory();
    const a = new ConnectionManager(() => {}, undefined, { createPeerConnection: fa.factory, localPeerId: () => idA });
    const b = new ConnectionManager(() => {}, undefined, { createPeerConnection: fb.factory, localPeerId: () => idB });
    const received: string[] = [];
    const opened: string[] = [];
    const handlers = (side: string): PeerConnectionHandlers => ({
      onMessage: (d: unknown) => received.push(`${side}:${d}`),
      onOpen: () => void opened.push(side),
    });
    const dialHandlers = { a: handlers("a"), b: handlers("b") };
    // Each side keys the other by the other's peer id; the relay hands every signal to routeSignal.
    const toB = (p: SignalPayload) => relay.send(() => b.routeSignal(idA, p, toA, handlers("b")));
    const toA = (p: SignalPayload) => relay.send(() => a.routeSignal(idB, p, toB, handlers("a")));
    linkFactories(fa, fb);
    a.retryScheduler.scheduleRetry(idB, () => {});
    const dials = [a.dial(idB, toB, dialHandlers.a), b.dial(idA, toA, dialHandlers.b)];
    const [connA, connB] = await Promise.all(dials);
    for (let i = 0; i < 200; i++) await Promise.resolve();

    expect(relay.errors).toEqual([]);
    // One side yielded its initial offer: it answered on a second web-view
    // connection, under the same connection object the manager holds.
    const yielder = fa.made.length === 2 ? { made: fa.made, other: fb.made } : { made: fb.made, other: fa.made };
    expect(yielder.made).toHaveLength(2);
    expect(yielder.other).toHaveLength(1);
    expect(yielder.made[0].closed).toBe(true);
    expect(yielder.made[0].rollbacks).toBe(0);
    expect(a.get(idB)).toBe(connA);
    expect(b.get(idA)).toBe(connB);
    expect([connA.pc, connB.pc]).toContain(yielder.made[1] as unknown as RTCPeerConnection);
    // The handlers of the dial, which owners recognise their connection by, carry over; so does the retry entry.
    expect(connA.handlers).toBe(dialHandlers.a);
    expect(connB.handlers).toBe(dialHandlers.b);
    expect(opened.sort()).toEqual(["a", "b"]);
    expect(a.isReconnecting(idB)).toBe(true);
    expect(yielder.made[1].liveChannels()).toHaveLength(1);
    expect(yielder.other[0].liveChannels()).toHaveLength(1);
    expect(a.sendTo(idB, "hello b")).toBe(true);
    expect(b.sendTo(idA, "hello a")).toBe(true);
    expect(received.sort()).toEqual(["a:hello a", "b:hello b"]);
  });
});

describe("one channel per identity, whichever of its devices holds it", () => {
  const offer = (fp: string, deviceId?: string) => ({
    type: "offer" as const,
    sdp: `v=0\r\na=fingerprint:sha-256 ${fp}\r\n`,
    ...(deviceId === undefined ? {} : { deviceId }),
  });

  it.each([
    // [case, first offer's device, second offer's fingerprint and device, kept, refused]
    ["a second device of the identity is refused and the channel kept", "dev-1", ["BB:02", "dev-2"], true, true],
    ["the same device restarted replaces the channel", "dev-1", ["BB:02", "dev-1"], false, false],
    ["an offer that names no device replaces it, as before devices were named", "dev-1", ["BB:02", undefined], false, false],
    ["a channel whose device was never named is replaced", undefined, ["BB:02", "dev-2"], false, false],
    ["the same session offering again (an ICE restart) keeps it, whatever it names", "dev-1", ["AA:01", "dev-2"], true, false],
  ] as const)("%s", async (_name, firstDevice, [fp, secondDevice], kept, refused) => {
    const t = setup();
    const reasons: unknown[] = [];
    const handlers = { onClose: (r?: string) => reasons.push(r) };
    await t.mgr.routeSignal(P1, offer("AA:01", firstDevice), t.sender(P1), handlers);
    await openChannel(t.made[0]);
    const first = t.mgr.get(P1);
    await t.mgr.routeSignal(P1, offer(fp, secondDevice), t.sender(P1), handlers);
    expect(t.mgr.get(P1) === first).toBe(kept);
    expect(t.made[0].closed).toBe(!kept);
    expect(t.signals.some(([, p]) => p.type === "refused" && p.reason === "already connected")).toBe(refused);
    expect(reasons).toEqual(kept ? [] : ["peer-restarted"]);
  });

  it("the refused device ends its attempt, hears why, and dials again only after a pause", async () => {
    const t = setup();
    const reasons: unknown[] = [];
    await t.mgr.dial(P1, t.sender(P1), { onClose: (r?: string) => reasons.push(r) });
    await t.mgr.routeSignal(P1, { type: "refused", reason: "already connected" }, t.sender(P1), {});
    expect(reasons).toEqual(["already-connected"]);
    expect(t.mgr.get(P1)).toBeUndefined();
    await expect(t.mgr.dial(P1, t.sender(P1), {})).rejects.toThrow("already connected");
    vi.advanceTimersByTime(60_000);
    await t.mgr.dial(P1, t.sender(P1), {});
    expect(t.signals.filter(([, p]) => p.type === "offer")).toHaveLength(2);
    // A refusal for no live attempt changes nothing.
    await t.mgr.routeSignal(P2, { type: "refused", reason: "already connected" }, t.sender(P2), {});
    expect(t.mgr.get(P2)).toBeUndefined();
  });
});
