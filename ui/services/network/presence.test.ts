import { afterEach, describe, expect, it, vi } from "vitest";
import { setTransportForTests } from "../../base/shell";
import { removeRemotePresence } from "../discovery/presenceTracker";
import { PeerReachability } from "../discovery/reachability";
import { topology, contact, makeSession, OTHER, OWN, PEER } from "./testSupport";
import type { SessionFixture } from "./testSupport";

afterEach(() => {
  removeRemotePresence(PEER);
  setTransportForTests(null);
  vi.useRealTimers();
});

async function connectedPair(): Promise<{ t: SessionFixture; pc: ReturnType<SessionFixture["made"]["at"]> & object; channel: Awaited<ReturnType<SessionFixture["openFrom"]>>["channel"] }> {
  const t = makeSession({ contacts: [contact(PEER)] });
  await t.session.start();
  await t.connectDiscovery(PEER);
  const { pc, channel } = await t.openFrom(PEER);
  pc.setIceState("connected");
  return { t, pc, channel };
}

describe("a peer's presence when its channel goes", () => {
  // Each way a peer is lost while the map still lists it (the server learns late).
  it.each([
    { name: "the channel closes", lose: (c: Awaited<ReturnType<typeof connectedPair>>) => c.channel.closeFromRemote() },
    { name: "ICE reports the path disconnected", lose: (c: Awaited<ReturnType<typeof connectedPair>>) => c.pc.setIceState("disconnected") },
    { name: "ICE reports failure", lose: (c: Awaited<ReturnType<typeof connectedPair>>) => c.pc.setIceState("failed") },
  ])("$name: offline at once and nothing is sent to it", async ({ lose }) => {
    const pair = await connectedPair();
    const { t } = pair;
    expect(t.session.getContext().getPeerPresence(PEER)).toBe("online");

    lose(pair);

    const ctx = t.session.getContext();
    expect(ctx.getPeerPresence(PEER)).toBe("offline");
    expect(ctx.connectedPeerIds.has(PEER)).toBe(false);
    // A message now has no channel to go on: the messaging area queues it.
    expect(t.session.connMgr.sendTo(PEER, "{}")).toBe(false);
    // The map still lists the peer, and it stays offline.
    t.socket().receive({ type: "network-map", topology: topology(OWN, PEER) });
    expect(t.session.getContext().getPeerPresence(PEER)).toBe("offline");
    t.session.end();
  });

  it("a path that comes back brings the peer online and flushes what was queued", async () => {
    const { t, pc, channel } = await connectedPair();
    pc.setIceState("disconnected");
    expect(t.session.getContext().getPeerPresence(PEER)).toBe("offline");
    const flushedBefore = t.events.filter((e) => e === "flushQueuedMessages:b").length;
    const sentBefore = channel.sent.length;

    pc.setIceState("connected");

    expect(t.session.getContext().getPeerPresence(PEER)).toBe("online");
    expect(t.events.filter((e) => e === "flushQueuedMessages:b").length).toBe(flushedBefore + 1);
    expect(t.sentOn(channel).slice(sentBefore).map((m) => m.type)).toEqual(["presence"]);
    t.session.end();
  });

  it("a listed peer never reached directly counts as online; one the map dropped and lists again too", async () => {
    const { t, channel } = await connectedPair();
    expect(t.session.getContext().getPeerPresence(OTHER)).toBe("offline");
    t.socket().receive({ type: "network-map", topology: topology(OWN, PEER, OTHER) });
    expect(t.session.getContext().getPeerPresence(OTHER)).toBe("online");

    channel.closeFromRemote();
    t.socket().receive({ type: "network-map", topology: topology(OWN, OTHER) });
    t.socket().receive({ type: "network-map", topology: topology(OWN, PEER, OTHER) });
    expect(t.session.getContext().getPeerPresence(PEER)).toBe("online");
    t.session.end();
  });
});

describe("reachability", () => {
  it.each([
    { steps: [], open: true, listed: false, out: true },
    { steps: [], open: false, listed: true, out: true },
    { steps: [], open: false, listed: false, out: false },
    { steps: ["lost"], open: false, listed: true, out: false },
    { steps: ["lost"], open: true, listed: true, out: true },
    { steps: ["lost", "opened"], open: false, listed: true, out: true },
    { steps: ["lost", "map without"], open: false, listed: true, out: true },
    { steps: ["lost", "map with"], open: false, listed: true, out: false },
  ])("after $steps, channel open $open, listed $listed: $out", ({ steps, open, listed, out }) => {
    const r = new PeerReachability();
    for (const step of steps) {
      if (step === "lost") r.channelLost(PEER);
      if (step === "opened") r.channelOpened(PEER);
      if (step === "map without") r.mapChanged(new Set([OTHER]));
      if (step === "map with") r.mapChanged(new Set([PEER]));
    }
    expect(r.isReachable(PEER, open, listed)).toBe(out);
  });
});

describe("a back end that stopped answering", () => {
  it("ends the session: the discovery socket and every peer connection close", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "Date"] });
    let alive = true;
    const t = makeSession({ contacts: [contact(PEER)], session: { backEndProbe: async () => alive } });
    await t.session.start();
    await t.connectDiscovery(PEER);
    const { pc } = await t.openFrom(PEER);

    await vi.advanceTimersByTimeAsync(5_000);
    expect(t.session.isEnded).toBe(false);

    alive = false;
    await vi.advanceTimersByTimeAsync(2_000);
    expect(t.session.isEnded).toBe(false);
    await vi.advanceTimersByTimeAsync(2_000);
    expect(t.session.isEnded).toBe(true);
    expect(t.socket().readyState).toBe(3);
    expect(pc.connectionState).toBe("closed");
  });
});
