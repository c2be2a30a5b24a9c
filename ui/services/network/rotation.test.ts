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
import { IdentityRotations } from "../rotation/identityRotations";
import { OTHER, OWN, PEER, SIGNATURE, THIRD, contact, flush, makeSession } from "./testSupport";
import type { FixtureOptions, SessionFixture } from "./testSupport";

const running: SessionFixture[] = [];

async function started(options: FixtureOptions = {}): Promise<SessionFixture> {
  const t = makeSession(options);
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

function memorySettings() {
  const values = new Map<string, string>();
  return {
    dbGetAppSetting: async (key: string) => values.get(key) ?? null,
    dbSetAppSetting: async (key: string, value: string) => void values.set(key, value),
  };
}

describe("a peer's rotation followed", () => {
  it("moves the contact to the new id, files the conversations together, and notices it once", async () => {
    const rotations = new IdentityRotations(memorySettings());
    const t = await started({ rotations, contacts: [contact(PEER, "accepted")] });
    const setPeerAliases = vi.fn();
    t.rec.messages.setPeerAliases = setPeerAliases;
    const { channel } = await t.openFrom(PEER);
    const notice = wire({ type: "key-rotated", oldPublicKey: PEER, newPublicKey: OTHER, signature: SIGNATURE });
    channel.receive(notice);
    await flush();
    // The new id presents the same record at its own key exchange later.
    channel.receive(notice);
    await flush();
    expect(t.session.getContext().keyRotations.map((n) => [n.oldPeerId, n.newPeerId])).toEqual([[PEER, OTHER]]);
    expect(t.contacts.getAcceptedContacts().map((c) => c.peerId)).toEqual([OTHER]);
    expect(setPeerAliases).toHaveBeenCalledTimes(1);
    expect([...setPeerAliases.mock.calls[0][0]]).toEqual([[PEER, OTHER]]);
    expect(rotations.isRetiredPeer(PEER)).toBe(true);
  });
});

describe("a device still under a rotated peer's old id", () => {
  it("is handed the signed rotation while connected, and again at each later key exchange", async () => {
    const rotations = new IdentityRotations(memorySettings());
    const t = await started({ rotations });
    const { channel } = await t.openFrom(PEER);
    channel.receive(wire({ type: "key-rotated", oldPublicKey: PEER, newPublicKey: OTHER, signature: SIGNATURE }));
    await flush();
    const notice = { type: "key-rotated", oldPublicKey: PEER, newPublicKey: OTHER, signature: SIGNATURE, v: 1 };
    expect(t.sentOn(channel).filter((m) => m.type === "key-rotated")).toEqual([notice]);
    t.session.handlerContext().onKeyVerified(PEER);
    expect(t.sentOn(channel).filter((m) => m.type === "key-rotated")).toEqual([notice, notice]);
  });
});

describe("a rotated identity's other device connected when the rotation comes", () => {
  it("is handed the record at once over its open channel", async () => {
    const rotations = new IdentityRotations(memorySettings());
    const t = await started({ rotations });
    const { channel } = await t.openFrom(PEER);
    // The new id presents the rotation over its own channel; PEER's old id is still connected.
    const other = await t.openFrom(OTHER);
    other.channel.receive(wire({ type: "key-rotated", oldPublicKey: PEER, newPublicKey: OTHER, signature: SIGNATURE }));
    await flush();
    expect(t.sentOn(channel).filter((m) => m.type === "key-rotated")).toEqual([
      { type: "key-rotated", oldPublicKey: PEER, newPublicKey: OTHER, signature: SIGNATURE, v: 1 },
    ]);
  });
});

describe("the device that rotated", () => {
  it("is not stopped when a peer hands its own rotation back", async () => {
    const rotations = new IdentityRotations(memorySettings());
    const t = await started({ rotations });
    const { channel } = await t.openFrom(PEER);
    await t.session.getContext().broadcastKeyRotation(OWN, OTHER, SIGNATURE);
    channel.receive(wire({ type: "key-rotated", oldPublicKey: OWN, newPublicKey: OTHER, signature: SIGNATURE }));
    await flush();
    expect(t.session.getContext().identityMoved).toBeNull();
    expect(rotations.madeHere(OTHER)).toBe(true);
  });
});

describe("the user's own rotation presented later", () => {
  it("goes to each peer once, at its next verified key exchange, with the new X25519 key", async () => {
    const rotations = new IdentityRotations(memorySettings());
    const record = { oldPublicKey: THIRD, newPublicKey: OWN, signature: SIGNATURE, x25519PublicKey: "f".repeat(64), x25519Signature: SIGNATURE };
    await rotations.recordOwnRotation(record);
    const t = await started({ rotations });
    const { channel } = await t.openFrom(PEER);
    const rotated = () => t.sentOn(channel).filter((m) => m.type === "key-rotated");
    t.session.handlerContext().onKeyVerified(PEER);
    t.session.handlerContext().onKeyVerified(PEER);
    expect(rotated()).toEqual([{ type: "key-rotated", ...record, v: 1 }]);
  });

  it("a live broadcast counts as presented", async () => {
    const rotations = new IdentityRotations(memorySettings());
    const t = await started({ rotations });
    const { channel } = await t.openFrom(PEER);
    await t.session.getContext().broadcastKeyRotation(THIRD, OWN, SIGNATURE);
    t.session.handlerContext().onKeyVerified(PEER);
    expect(t.sentOn(channel).filter((m) => m.type === "key-rotated")).toHaveLength(1);
    expect(rotations.wasPresented(PEER, OWN)).toBe(true);
  });
});

describe("this identity rotated on another device", () => {
  it("says so and stops talking: no discovery socket, no channel", async () => {
    const t = await started();
    await t.openFrom(PEER);
    // The other device announces it over its own-device channel, as it does to every peer.
    const { channel } = await t.openFrom(OWN);
    channel.receive(wire({ type: "key-rotated", oldPublicKey: OWN, newPublicKey: OTHER, signature: SIGNATURE }));
    await flush();
    expect(t.session.getContext().identityMoved).toBe(OTHER);
    expect(t.session.getContext().connectedPeerIds.size).toBe(0);
    expect(t.session.getContext().keyRotations).toEqual([]);
  });
});

describe("a display name changed", () => {
  it("is the identity's at once, for the views and what is sent next", async () => {
    const t = await started();
    t.bridge.on("update_display_name", () => null);
    await t.session.getContext().updateDisplayName("Alicia");
    expect(t.session.getContext().identity?.display_name).toBe("Alicia");
    expect(t.session.identityRef.current?.display_name).toBe("Alicia");
    expect(t.session.client?.displayName).toBe("Alicia");
  });

  it("a failed save changes nothing", async () => {
    const t = await started();
    t.bridge.fail("update_display_name", "update failed");
    const before = t.session.getContext().identity?.display_name;
    await expect(t.session.getContext().updateDisplayName("Alicia")).rejects.toThrow("update failed");
    expect(t.session.getContext().identity?.display_name).toBe(before);
  });
});
