// A rotation as the session carries it: the notices it sends are given time
// to leave before the page may go, and a peer's accepted rotation puts its
// new id in its old id's place in the groups.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setTransportForTests } from "../../base/shell";
import { clearPeerHandlersForTests } from "../protocol/dispatcher";
import { captureLogs } from "../protocol/testSupport";
import { setIceServers } from "../peer/iceServers";
import { wire } from "../../stores/session/wire";
import { KEY_ROTATION_DRAIN_MS } from "./drain";
import { OTHER, PEER, SIGNATURE, flush, makeSession } from "./testSupport";
import type { SessionFixture } from "./testSupport";

const running: SessionFixture[] = [];

async function started(): Promise<SessionFixture> {
  const t = makeSession();
  running.push(t);
  await t.session.start();
  await t.connectDiscovery(PEER);
  return t;
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"] });
  captureLogs();
  setIceServers([]);
});

afterEach(() => {
  for (const t of running.splice(0)) t.session.end();
  clearPeerHandlersForTests();
  setTransportForTests(null);
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("broadcastKeyRotation", () => {
  it("resolves once the channels' buffers are empty", async () => {
    const t = await started();
    const { channel } = await t.openFrom(PEER);
    const buffered = channel as unknown as { bufferedAmount: number };
    buffered.bufferedAmount = 4096;
    let done = false;
    void Promise.resolve(t.session.getContext().broadcastKeyRotation(PEER, OTHER, SIGNATURE)).then(() => {
      done = true;
    });
    await vi.advanceTimersByTimeAsync(500);
    expect(done).toBe(false);
    expect(t.sentOn(channel).at(-1)).toMatchObject({ type: "key-rotated", oldPublicKey: PEER, newPublicKey: OTHER });
    buffered.bufferedAmount = 0;
    await vi.advanceTimersByTimeAsync(100);
    expect(done).toBe(true);
  });

  it("gives up waiting after about 2 s when a channel never drains", async () => {
    const t = await started();
    const { channel } = await t.openFrom(PEER);
    (channel as unknown as { bufferedAmount: number }).bufferedAmount = 1;
    let done = false;
    void Promise.resolve(t.session.getContext().broadcastKeyRotation(PEER, OTHER, SIGNATURE)).then(() => {
      done = true;
    });
    await vi.advanceTimersByTimeAsync(KEY_ROTATION_DRAIN_MS - 100);
    expect(done).toBe(false);
    await vi.advanceTimersByTimeAsync(200);
    expect(done).toBe(true);
  });
});

describe("a peer's accepted rotation", () => {
  it("replaces the old id by the new one in the groups, once the signature verified", async () => {
    const t = await started();
    const replaceMember = vi.fn(async () => {});
    t.rec.groups.replaceMember = replaceMember;
    const { channel } = await t.openFrom(PEER);
    channel.receive(wire({ type: "key-rotated", oldPublicKey: PEER, newPublicKey: OTHER, signature: SIGNATURE }));
    await flush();
    expect(replaceMember).toHaveBeenCalledWith(PEER, OTHER);
    expect(t.session.getContext().keyRotations.map((n) => [n.oldPeerId, n.newPeerId])).toEqual([[PEER, OTHER]]);
  });

  it("leaves the groups alone when the signature does not verify", async () => {
    const t = await started();
    t.bridge.on("verify_key_exchange", () => false);
    const replaceMember = vi.fn(async () => {});
    t.rec.groups.replaceMember = replaceMember;
    const { channel } = await t.openFrom(PEER);
    channel.receive(wire({ type: "key-rotated", oldPublicKey: PEER, newPublicKey: OTHER, signature: SIGNATURE }));
    await flush();
    expect(replaceMember).not.toHaveBeenCalled();
  });
});
