import { describe, expect, it } from "vitest";
import { IdentityRotations, OWN_ROTATIONS_SETTING, PEER_ROTATIONS_SETTING } from "./identityRotations";

const id = (c: string) => c.repeat(64);
const [A0, A1, A2, B, C] = ["a", "b", "c", "d", "e"].map(id);

function settings(initial: Record<string, string> = {}) {
  const values = new Map(Object.entries(initial));
  return {
    values,
    dbGetAppSetting: async (key: string) => values.get(key) ?? null,
    dbSetAppSetting: async (key: string, value: string) => {
      values.set(key, value);
    },
  };
}

const record = (oldPublicKey: string, newPublicKey: string) => ({ oldPublicKey, newPublicKey, signature: "5".repeat(128) });

describe("own rotations presented to peers", () => {
  it("hands each peer the chain to the current id once, oldest first, across a reload", async () => {
    const db = settings();
    const first = new IdentityRotations(db);
    await first.recordOwnRotation(record(A0, A1), [B]);
    await first.recordOwnRotation(record(A1, A2));
    const sentTo: Record<string, string[]> = {};
    const send = (peer: string) => (text: string) => ((sentTo[peer] ??= []).push(JSON.parse(text).newPublicKey), true);

    expect(first.presentTo(C, A2, send(C))).toBe(2);
    expect(sentTo[C]).toEqual([A1, A2]);
    // B had the first one live.
    expect(first.presentTo(B, A2, send(B))).toBe(1);
    expect(sentTo[B]).toEqual([A2]);

    await first.settled();
    const reloaded = new IdentityRotations(db);
    await reloaded.load();
    expect(reloaded.presentTo(C, A2, send(C))).toBe(0);
    expect(reloaded.wasPresented(B, A2)).toBe(true);
    expect(JSON.parse(db.values.get(OWN_ROTATIONS_SETTING)!)).toHaveLength(2);
  });

  it("a send that does not go out is tried again at the next exchange", async () => {
    const rotations = new IdentityRotations(settings());
    await rotations.recordOwnRotation(record(A0, A1));
    expect(rotations.presentTo(B, A1, () => false)).toBe(0);
    expect(rotations.presentTo(B, A1, () => true)).toBe(1);
    expect(rotations.presentTo(B, A1, () => true)).toBe(0);
  });

  it("presents nothing for an id that no rotation leads to", async () => {
    const rotations = new IdentityRotations(settings());
    await rotations.recordOwnRotation(record(A0, A1));
    expect(rotations.presentTo(B, C, () => true)).toBe(0);
  });

  it("the wire form carries the signed record and nothing else of the device", async () => {
    const rotations = new IdentityRotations(settings());
    await rotations.recordOwnRotation({ ...record(A0, A1), x25519PublicKey: "f".repeat(64), x25519Signature: "6".repeat(128) });
    let sent = "";
    rotations.presentTo(B, A1, (text) => ((sent = text), true));
    expect(JSON.parse(sent)).toEqual({
      type: "key-rotated",
      ...record(A0, A1),
      x25519PublicKey: "f".repeat(64),
      x25519Signature: "6".repeat(128),
      v: 1,
    });
  });
});

describe("rotations taken from peers", () => {
  it("maps every old id to the newest, once, and keeps it across a reload", async () => {
    const db = settings();
    const rotations = new IdentityRotations(db);
    expect(rotations.takePeerRotation(A0, A1)).toBe(true);
    expect(rotations.takePeerRotation(A0, A1)).toBe(false);
    expect(rotations.takePeerRotation(A1, A2)).toBe(true);
    expect(rotations.currentId(A0)).toBe(A2);
    expect([...rotations.peerAliases()]).toEqual([
      [A0, A2],
      [A1, A2],
    ]);
    expect(rotations.isRetiredPeer(A1)).toBe(true);
    expect(rotations.isRetiredPeer(A2)).toBe(false);
    await rotations.settled();
    const reloaded = new IdentityRotations(db);
    await reloaded.load();
    expect(reloaded.currentId(A0)).toBe(A2);
    expect(JSON.parse(db.values.get(PEER_ROTATIONS_SETTING)!)).toEqual({ [A0]: A1, [A1]: A2 });
  });

  it("keeps the signed record to hand a device still under the old id, across a reload", async () => {
    const db = settings();
    const rotations = new IdentityRotations(db);
    rotations.takePeerRotation(A0, A1, record(A0, A1));
    // A record that does not name this rotation is not kept.
    rotations.takePeerRotation(B, C, record(A0, A1));
    await rotations.settled();
    const reloaded = new IdentityRotations(db);
    await reloaded.load();
    const sent: string[] = [];
    expect(reloaded.tellRetiredDevice(A0, (text) => (sent.push(text), true))).toBe(true);
    expect(JSON.parse(sent[0])).toEqual({ type: "key-rotated", ...record(A0, A1), v: 1 });
    expect(reloaded.tellRetiredDevice(B, () => true)).toBe(false);
  });

  it("a rotation back to an earlier id makes no cycle", async () => {
    const rotations = new IdentityRotations(settings());
    rotations.takePeerRotation(A0, A1);
    rotations.takePeerRotation(A1, A0);
    expect(rotations.currentId(A1)).toBe(A0);
    expect(rotations.currentId(A0)).toBe(A0);
  });

  it("unreadable settings load as nothing", async () => {
    const rotations = new IdentityRotations(settings({ [OWN_ROTATIONS_SETTING]: "{", [PEER_ROTATIONS_SETTING]: '{"x":"y"}' }));
    await rotations.load();
    expect(rotations.peerAliases().size).toBe(0);
    expect(rotations.presentTo(B, A1, () => true)).toBe(0);
  });
});
