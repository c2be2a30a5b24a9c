import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { captureLogs, metricsSnapshot } from "../protocol/testSupport";
import type { LogCapture } from "../protocol/testSupport";
import { FakePeerConnection, OrderedRelay, fakeFactory, linkFactories } from "./fakeRtc";
import { setIceServers } from "./iceServers";
import { ICE_TIMEOUT_MS, PeerConnection, SEND_REFUSED_METRIC } from "./peerConnection";
import type { CloseReason, PeerConnectionHandlers, SignalPayload } from "./peerConnection";

const REMOTE = "b".repeat(64);
const LOCAL = "a".repeat(64);

async function settle(): Promise<void> {
  for (let i = 0; i < 200; i++) await Promise.resolve();
}

interface Harness {
  conn: PeerConnection;
  fake: FakePeerConnection;
  signals: SignalPayload[];
  closes: Array<CloseReason | undefined>;
  opens: number;
}

function makeConnection(handlers: PeerConnectionHandlers = {}, maxMessageSize?: number | null): Harness {
  const { factory, made } = fakeFactory({ maxMessageSize });
  const signals: SignalPayload[] = [];
  const h = { signals, closes: [], opens: 0 } as unknown as Harness;
  h.conn = new PeerConnection(
    REMOTE,
    (p) => signals.push(p),
    {
      onOpen: () => {
        h.opens += 1;
      },
      onClose: (reason) => h.closes.push(reason),
      ...handlers,
    },
    { createPeerConnection: factory, localPeerId: LOCAL },
  );
  h.fake = made[0];
  return h;
}

/** A connection whose channel is open after our own offer was answered. */
async function openConnection(handlers: PeerConnectionHandlers = {}, maxMessageSize?: number | null) {
  const h = makeConnection(handlers, maxMessageSize);
  await h.conn.createOffer();
  await h.conn.handleSignal({ type: "answer", sdp: "v=0\r\ns=answer\r\n" });
  h.fake.setIceState("connected");
  h.fake.channels[0].open();
  return h;
}

let logs: LogCapture;

beforeEach(() => {
  vi.useFakeTimers();
  logs = captureLogs();
});

afterEach(() => {
  setIceServers([]);
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("construction", () => {
  it("uses no ICE servers while none were handed out, and the latest list afterwards", () => {
    expect(makeConnection().fake.config).toBeUndefined();
    setIceServers([{ urls: "stun:a" }, { urls: "turn:b", username: "u", credential: "c" }]);
    expect(logs.texts("info")).toContain("ICE servers updated: 2 server(s)");
    expect(makeConnection().fake.config?.iceServers).toHaveLength(2);
  });

  it("trickles each found candidate and skips the end-of-candidates markers", () => {
    const h = makeConnection();
    h.fake.emitCandidate("candidate:1 1 udp 1 127.0.0.1 5000 typ host");
    h.fake.emitCandidate("");
    h.fake.emitCandidate(null);
    expect(h.signals).toEqual([
      {
        type: "ice-candidate",
        candidate: "candidate:1 1 udp 1 127.0.0.1 5000 typ host",
        sdpMid: "0",
        sdpMLineIndex: 0,
      },
    ]);
  });
});

describe("offer and answer", () => {
  it("createOffer opens an ordered channel named data and sends the offer", async () => {
    const h = makeConnection();
    await h.conn.createOffer();
    expect(h.fake.channels).toHaveLength(1);
    expect(h.fake.channels[0].label).toBe("data");
    expect(h.fake.channels[0].init).toEqual({ ordered: true });
    expect(h.signals).toEqual([{ type: "offer", sdp: h.fake.localDescription!.sdp }]);
    expect(h.conn.hasStarted).toBe(true);
  });

  it("answers a received offer and adopts the channel the remote side opens", async () => {
    const h = makeConnection();
    await h.conn.handleSignal({ type: "offer", sdp: "v=0\r\ns=remote\r\n" });
    expect(h.signals.map((s) => s.type)).toEqual(["answer"]);
    const remote = h.fake.emitRemoteChannel("anything");
    remote.open();
    expect(h.conn.dataChannel).toBe(remote);
    expect(h.conn.isOpen).toBe(true);
    expect(h.opens).toBe(1);
  });

  it("answers a renegotiation offer on the same connection and keeps the open channel", async () => {
    const h = await openConnection();
    await h.conn.handleSignal({ type: "offer", sdp: "v=0\r\ns=renegotiation\r\n" });
    expect(h.signals.at(-1)?.type).toBe("answer");
    vi.advanceTimersByTime(ICE_TIMEOUT_MS);
    expect(h.conn.isOpen).toBe(true);
    expect(h.closes).toEqual([]);
  });

  it("reports a candidate that arrives before any remote description to the caller", async () => {
    const h = makeConnection();
    await expect(
      h.conn.handleSignal({ type: "ice-candidate", candidate: "candidate:x", sdpMid: "0", sdpMLineIndex: 0 }),
    ).rejects.toThrow(/remote description/);
  });

  it("applies signals in arrival order even when the caller does not wait", async () => {
    const h = makeConnection();
    const offer = h.conn.handleSignal({ type: "offer", sdp: "v=0\r\ns=remote\r\n" });
    const candidate = h.conn.handleSignal({
      type: "ice-candidate",
      candidate: "candidate:y",
      sdpMid: "0",
      sdpMLineIndex: 0,
    });
    await Promise.all([offer, candidate]);
    expect(h.fake.candidates).toHaveLength(1);
  });
});

describe("ICE supervision", () => {
  it.each([
    ["offer", async (h: Harness) => h.conn.createOffer()],
    ["answer", async (h: Harness) => h.conn.handleSignal({ type: "offer", sdp: "v=0\r\n" })],
  ])("closes with ice-timeout when the channel is not open 30 s after the %s", async (_name, start) => {
    const h = makeConnection();
    await start(h);
    vi.advanceTimersByTime(ICE_TIMEOUT_MS - 1);
    expect(h.closes).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(h.closes).toEqual(["ice-timeout"]);
    expect(logs.texts("warn")).toContain(`ICE timeout for ${REMOTE.slice(0, 8)}... — closing`);
    expect(h.fake.closed).toBe(true);
  });

  it("closes with ice-timeout when ICE connects but the channel never opens", async () => {
    const h = makeConnection();
    await h.conn.handleSignal({ type: "offer", sdp: "v=0\r\n" });
    h.fake.setIceState("checking");
    h.fake.setIceState("connected");
    vi.advanceTimersByTime(ICE_TIMEOUT_MS);
    expect(h.closes).toEqual(["ice-timeout"]);
  });

  it.each(["disconnected", "failed"] as const)(
    "closes with ice-failed and makes no restart offer when ICE is %s before the channel ever opened",
    async (state) => {
      const h = makeConnection();
      await h.conn.handleSignal({ type: "offer", sdp: "v=0\r\n" });
      h.fake.setIceState("connected");
      h.fake.setIceState(state);
      await settle();
      expect(h.closes).toEqual(["ice-failed"]);
      expect(h.fake.offers.filter((o) => o.iceRestart)).toHaveLength(0);
    },
  );

  it("does nothing when the timer fires on an open channel", async () => {
    const h = makeConnection();
    await h.conn.createOffer();
    h.fake.channels[0].readyState = "open"; // open, but its event not yet delivered
    vi.advanceTimersByTime(ICE_TIMEOUT_MS);
    expect(h.closes).toEqual([]);
    expect(h.fake.closed).toBe(false);
  });

  it("restarts on every disconnect and counts from zero again after connected", async () => {
    const h = await openConnection();
    for (let i = 0; i < 3; i++) {
      h.fake.setIceState("disconnected");
      await settle();
    }
    expect(h.fake.offers.filter((o) => o.iceRestart)).toHaveLength(3);
    expect(h.conn.iceRestartCount).toBe(3);
    expect(logs.texts("info")).toContain(`ICE restart attempt 3/2 for ${REMOTE.slice(0, 8)}...`);
    h.fake.setIceState("connected");
    expect(h.conn.iceRestartCount).toBe(0);
    expect(h.closes).toEqual([]);
  });

  it("restarts twice on failed, then closes with ice-failed", async () => {
    const h = await openConnection();
    for (let i = 0; i < 3; i++) {
      h.fake.setIceState("failed");
      await settle();
    }
    expect(h.fake.offers.filter((o) => o.iceRestart)).toHaveLength(2);
    expect(h.closes).toEqual(["ice-failed"]);
    expect(logs.texts("warn")).toContain(`ICE restart exhausted for ${REMOTE.slice(0, 8)}... — closing`);
  });

  it("allows two more restarts after a recovery", async () => {
    const h = await openConnection();
    h.fake.setIceState("failed");
    h.fake.setIceState("failed");
    await settle();
    h.fake.setIceState("connected");
    h.fake.setIceState("failed");
    await settle();
    expect(h.closes).toEqual([]);
    expect(h.fake.offers.filter((o) => o.iceRestart)).toHaveLength(3);
  });

  it("closes with ice-failed when the restart offer cannot be made", async () => {
    const h = await openConnection();
    h.fake.failNext.createOffer = new Error("engine gone");
    await h.conn.attemptIceRestart();
    expect(h.closes).toEqual(["ice-failed"]);
    expect(logs.find("warn", `ICE restart failed for ${REMOTE.slice(0, 8)}...:`)).toHaveLength(1);
  });

  it("sends the restart offer and re-arms the timer", async () => {
    const h = await openConnection();
    h.fake.channels[0].closeFromRemote();
    h.closes.length = 0;
    h.fake.setIceState("disconnected");
    await settle();
    expect(h.signals.at(-1)).toEqual({ type: "offer", sdp: h.fake.localDescription!.sdp });
    vi.advanceTimersByTime(ICE_TIMEOUT_MS);
    expect(h.closes).toEqual(["ice-timeout"]);
  });
});

describe("an answer from another session of the peer", () => {
  const withFingerprint = (fp: string) => `v=0\r\ns=answer\r\na=fingerprint:sha-256 ${fp}\r\n`;

  async function restarting(firstAnswer: string) {
    const h = makeConnection();
    await h.conn.createOffer();
    await h.conn.handleSignal({ type: "answer", sdp: firstAnswer });
    h.fake.setIceState("connected");
    h.fake.channels[0].open();
    h.fake.setIceState("disconnected");
    await settle();
    expect(h.fake.offers.filter((o) => o.iceRestart)).toHaveLength(1);
    return h;
  }

  it.each([
    ["another certificate", "AA:BB", "CC:DD", ["peer-restarted"]],
    ["the same certificate", "AA:BB", "aa:bb", []],
  ])("answers an ICE restart with %s", async (_name, first, second, closes) => {
    const h = await restarting(withFingerprint(first));
    await h.conn.handleSignal({ type: "answer", sdp: withFingerprint(second) });
    expect(h.closes).toEqual(closes);
    expect(h.fake.closed).toBe(closes.length > 0);
  });

  it("takes a first answer without a fingerprint to compare with", async () => {
    const h = makeConnection();
    await h.conn.createOffer();
    await h.conn.handleSignal({ type: "answer", sdp: withFingerprint("AA:BB") });
    expect(h.closes).toEqual([]);
    expect(h.fake.remoteDescription?.sdp).toBe(withFingerprint("AA:BB"));
  });
});

describe("closing", () => {
  it("close() reports nothing and detaches every handler", async () => {
    const h = await openConnection();
    const channel = h.fake.channels[0];
    h.conn.close();
    expect(h.closes).toEqual([]);
    expect(h.fake.closed).toBe(true);
    expect(h.fake.onicecandidate).toBeNull();
    expect(h.fake.oniceconnectionstatechange).toBeNull();
    expect(channel.onclose).toBeNull();
    expect(h.conn.isAlive).toBe(false);
  });

  it.each([
    ["closed by the remote side", (h: Harness) => h.fake.channels[0].closeFromRemote(), [undefined]],
    [
      "an error followed by its close",
      (h: Harness) => {
        h.fake.channels[0].fail(new Error("sctp abort"));
        h.fake.channels[0].closeFromRemote();
      },
      ["data-channel-error"],
    ],
  ] as const)("a channel %s reports onClose with its reason", async (_name, act, expected) => {
    const h = await openConnection();
    act(h);
    expect(h.closes).toEqual(expected);
  });

  it("a closed connection's timer and ICE events reach nobody", async () => {
    const h = makeConnection();
    await h.conn.createOffer();
    h.conn.close();
    vi.advanceTimersByTime(ICE_TIMEOUT_MS);
    expect(h.closes).toEqual([]);
  });

  it("logs a failing asynchronous onOpen at error level", async () => {
    const h = await openConnection({ onOpen: () => Promise.reject(new Error("boom")) });
    await settle();
    expect(logs.find("error", "onOpen error:")).toHaveLength(1);
    expect(h.conn.isOpen).toBe(true);
  });
});

describe("send", () => {
  it("warns with the channel state when there is no open channel", async () => {
    const h = makeConnection();
    expect(h.conn.send("x")).toBe(false);
    await h.conn.createOffer();
    expect(h.conn.send("x")).toBe(false);
    expect(logs.texts("warn")).toEqual([
      `send failed to ${REMOTE.slice(0, 8)}... — data channel state: null`,
      `send failed to ${REMOTE.slice(0, 8)}... — data channel state: connecting`,
    ]);
  });

  it.each([
    ["exactly the channel limit", 262_144, "a".repeat(262_144), true],
    ["one byte over the channel limit", 262_144, "a".repeat(262_145), false],
    ["three-byte characters over the limit in bytes, not in length", 262_144, "€".repeat(100_000), false],
    ["no channel limit known: the protocol limit", null, "a".repeat(524_288), true],
    ["no channel limit known, over the protocol limit", null, "a".repeat(524_289), false],
    ["a channel limit above the protocol limit", 1_073_741_824, "a".repeat(524_289), false],
  ] as const)("%s", async (_name, limit, text, handed) => {
    const h = await openConnection({}, limit);
    const metrics = metricsSnapshot(SEND_REFUSED_METRIC);
    expect(h.conn.send(text)).toBe(handed);
    expect(h.fake.channels[0].sent).toHaveLength(handed ? 1 : 0);
    expect(metrics.delta(SEND_REFUSED_METRIC)).toBe(handed ? 0 : 1);
    expect(logs.find("warn", "refused to send")).toHaveLength(handed ? 0 : 1);
  });

  it("catches a throwing channel and reports it", async () => {
    const h = await openConnection();
    h.fake.channels[0].throwOnSend = new Error("queue full");
    expect(h.conn.send("x")).toBe(false);
    expect(logs.find("warn", `send threw for ${REMOTE.slice(0, 8)}...:`)).toHaveLength(1);
  });
});

describe("waiting for room in the channel's queue", () => {
  it("answers at once when the queue is already low, false with no open channel", async () => {
    const closed = makeConnection();
    await expect(closed.conn.whenBufferedAmountAtMost(0)).resolves.toBe(false);
    const h = await openConnection();
    h.fake.channels[0].bufferedAmount = 1000;
    await expect(h.conn.whenBufferedAmountAtMost(1000)).resolves.toBe(true);
  });

  it("wakes each waiter on the low-water event once the queue is at its mark", async () => {
    const h = await openConnection();
    const channel = h.fake.channels[0];
    channel.bufferedAmount = 8_000_000;
    const woken: string[] = [];
    void h.conn.whenBufferedAmountAtMost(1_000_000).then((open) => woken.push(`1M ${open}`));
    void h.conn.whenBufferedAmountAtMost(0).then((open) => woken.push(`0 ${open}`));
    // The event is set for the lowest mark, so a higher waiter can only be late, never missed.
    expect(channel.bufferedAmountLowThreshold).toBe(0);
    channel.drainTo(500_000);
    await Promise.resolve();
    expect(woken).toEqual([]);
    channel.drainTo(0);
    await Promise.resolve();
    expect(woken).toEqual(["1M true", "0 true"]);
  });

  it("releases waiters with false when the channel closes", async () => {
    const h = await openConnection();
    const channel = h.fake.channels[0];
    channel.bufferedAmount = 5_000_000;
    const waiting = h.conn.whenBufferedAmountAtMost(0);
    channel.closeFromRemote();
    await expect(waiting).resolves.toBe(false);
  });
});

describe("crossing offers", () => {
  const LOW = "1".repeat(64);
  const HIGH = "f".repeat(64);
  const FP_LOW = "00:11";
  const FP_HIGH = "FF:EE";

  function pair(idA: string, idB: string, fpA: string, fpB: string) {
    const relay = new OrderedRelay();
    const fa = fakeFactory({ fingerprint: fpA });
    const fb = fakeFactory({ fingerprint: fpB });
    const received = { a: [] as unknown[], b: [] as unknown[] };
    const opens = { a: 0, b: 0 };
    // Each side's remote peer id is the other's own id (equal for one identity on two devices).
    const a: PeerConnection = new PeerConnection(
      idB,
      (p) => relay.send(() => b.handleSignal(p)),
      { onMessage: (d) => received.a.push(d), onOpen: () => void opens.a++ },
      { createPeerConnection: fa.factory, localPeerId: idA },
    );
    const b: PeerConnection = new PeerConnection(
      idA,
      (p) => relay.send(() => a.handleSignal(p)),
      { onMessage: (d) => received.b.push(d), onOpen: () => void opens.b++ },
      { createPeerConnection: fb.factory, localPeerId: idB },
    );
    linkFactories(fa, fb);
    // fa/fb: the first web-view connection of each side; madeA/madeB: all of them.
    return { a, b, fa: fa.made[0], fb: fb.made[0], madeA: fa.made, madeB: fb.made, relay, received, opens };
  }

  it.each([
    ["a has the lower peer id", LOW, HIGH, FP_HIGH, FP_LOW, "b"],
    ["a has the higher peer id", HIGH, LOW, FP_LOW, FP_HIGH, "a"],
    ["one identity, a has the lower fingerprint", LOW, LOW, FP_LOW, FP_HIGH, "b"],
    ["one identity, a has the higher fingerprint", LOW, LOW, FP_HIGH, FP_LOW, "a"],
  ] as const)("%s: one channel remains, the impolite side's", async (_name, idA, idB, fpA, fpB, keeper) => {
    const p = pair(idA, idB, fpA, fpB);
    await Promise.all([p.a.createOffer(), p.b.createOffer()]);
    // Candidates of both offers chase them through the relay.
    p.fa.emitCandidate("candidate:a");
    p.fb.emitCandidate("candidate:b");
    await settle();

    expect(p.relay.errors).toEqual([]);
    // The keeper offered and finished on one web-view connection. The yielder
    // never rolled its fresh offer back: it closed that connection with the
    // channel made for it and answered on a second one.
    const [keeperMade, yielderMade] = keeper === "a" ? [p.madeA, p.madeB] : [p.madeB, p.madeA];
    const [keeperConn, yielderConn] = keeper === "a" ? [p.a, p.b] : [p.b, p.a];
    expect(keeperMade).toHaveLength(1);
    expect(yielderMade).toHaveLength(2);
    expect(yielderMade[0].closed).toBe(true);
    expect(yielderMade[0].rollbacks).toBe(0);
    expect(yielderMade[0].channels.every((c) => c.readyState === "closed")).toBe(true);
    expect(yielderConn.pc).toBe(yielderMade[1] as unknown as RTCPeerConnection);
    expect(yielderMade[1].offers).toHaveLength(0);
    expect(keeperMade[0].liveChannels()).toHaveLength(1);
    expect(yielderMade[1].liveChannels()).toHaveLength(1);
    expect(p.a.isOpen && p.b.isOpen).toBe(true);
    expect(p.opens).toEqual({ a: 1, b: 1 });
    // The surviving channel is the one the keeper created for its offer.
    expect(keeperConn.dataChannel).toBe(keeperMade[0].channels[0]);
    expect(yielderConn.dataChannel?.label).toBe("data");

    p.a.send("from a");
    p.b.send("from b");
    expect(p.received).toEqual({ a: ["from b"], b: ["from a"] });
  });

  it("the fresh connection of a yielded initial offer is supervised from the answer", async () => {
    const { factory, made } = fakeFactory();
    const signals: SignalPayload[] = [];
    const closes: Array<CloseReason | undefined> = [];
    const conn = new PeerConnection(
      HIGH,
      (p) => signals.push(p),
      { onClose: (reason) => closes.push(reason) },
      { createPeerConnection: factory, localPeerId: LOW },
    );
    await conn.createOffer();
    vi.advanceTimersByTime(ICE_TIMEOUT_MS / 2);
    await conn.handleSignal({ type: "offer", sdp: `v=0\r\na=fingerprint:sha-256 ${FP_HIGH}\r\n` });
    expect(made).toHaveLength(2);
    expect(signals.map((s) => s.type)).toEqual(["offer", "answer"]);
    expect(made[1].localDescription?.sdp).toBe((signals[1] as { sdp: string }).sdp);
    // Candidates of the peer's offer reach the connection that answered it.
    await conn.handleSignal({ type: "ice-candidate", candidate: "candidate:h", sdpMid: "0", sdpMLineIndex: 0 });
    expect(made[1].candidates).toHaveLength(1);
    // Nothing of the dropped connection reaches the owner or the peer any more.
    made[0].emitCandidate("candidate:stale");
    made[0].setIceState("failed");
    await settle();
    expect(signals).toHaveLength(2);
    vi.advanceTimersByTime(ICE_TIMEOUT_MS - 1);
    expect(closes).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(closes).toEqual(["ice-timeout"]);
    expect(made[1].closed).toBe(true);
  });

  it("connects without crossing when only one side dials", async () => {
    const p = pair(LOW, HIGH, FP_LOW, FP_HIGH);
    await p.a.createOffer();
    await settle();
    expect(p.a.isOpen && p.b.isOpen).toBe(true);
    expect(p.fb.channels).toHaveLength(1);
  });

  it("does not yield when it cannot decide: equal ids and equal fingerprints", async () => {
    const p = pair(LOW, LOW, FP_LOW, FP_LOW);
    await Promise.all([p.a.createOffer(), p.b.createOffer()]);
    await settle();
    expect(p.a.isOpen || p.b.isOpen).toBe(false);
    expect(logs.texts("info").filter((t) => t.includes("keeping ours"))).toHaveLength(2);
  });

  it("a yielded renegotiation is offered again after the answer", async () => {
    const p = pair(LOW, HIGH, FP_LOW, FP_HIGH);
    await p.a.createOffer();
    await settle();
    const offersBefore = p.fa.offers.length + p.fb.offers.length;
    await Promise.all([p.a.renegotiate(), p.b.renegotiate()]);
    await settle();
    // a is polite: it rolls its offer back on the established connection,
    // answers b's, then sends its own again, which b answers.
    expect(p.madeA).toHaveLength(1);
    expect(p.fa.rollbacks).toBe(1);
    expect(p.fa.offers.length + p.fb.offers.length).toBe(offersBefore + 3);
    expect(p.fa.signalingState).toBe("stable");
    expect(p.fb.signalingState).toBe("stable");
    expect(p.relay.errors).toEqual([]);
    expect(p.a.isOpen && p.b.isOpen).toBe(true);
  });
});
