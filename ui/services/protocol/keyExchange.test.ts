import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setTransportForTests } from "../../base/shell";
import { dispatchPeerMessage, clearPeerHandlersForTests } from "./dispatcher";
import { PENDING_KEY_EXCHANGE, acceptChangedKey, handleKeyExchange, handleKeyRotated, setDisplayNameRecorder } from "./keyExchange";
import { testContext } from "./testContext";
import { captureLogs, metricsSnapshot } from "./testSupport";
import type { LogCapture } from "./testSupport";

// Real Ed25519 signatures (the web platform's), and the back end's known-key
// commands answered from a map: what matters here is what the handlers ask
// and what they do with the answers.

const toHex = (buf: ArrayBuffer) => [...new Uint8Array(buf)].map((b) => b.toString(16).padStart(2, "0")).join("");
const fromHex = (hex: string) => new Uint8Array(hex.match(/../g)!.map((h) => parseInt(h, 16)));

interface Identity {
  peerId: string;
  sign(hex: string): Promise<string>;
}

async function makeIdentity(): Promise<Identity> {
  const pair = (await crypto.subtle.generateKey({ name: "Ed25519" }, true, ["sign", "verify"])) as CryptoKeyPair;
  return {
    peerId: toHex(await crypto.subtle.exportKey("raw", pair.publicKey)),
    sign: async (hex) => toHex(await crypto.subtle.sign("Ed25519", pair.privateKey, fromHex(hex))),
  };
}

const X_OLD = "ab".repeat(32);
const X_NEW = "cd".repeat(32);

interface Backend {
  known: Map<string, string>;
  calls: Array<[string, Record<string, string>]>;
  failing: Set<string>;
}

function installBackend(): Backend {
  const backend: Backend = { known: new Map(), calls: [], failing: new Set() };
  setTransportForTests(async (command, args) => {
    const a = (args ?? {}) as Record<string, string>;
    backend.calls.push([command, a]);
    if (backend.failing.has(command)) throw new Error(`${command} failed`);
    switch (command) {
      case "verify_key_exchange": {
        const key = await crypto.subtle.importKey("raw", fromHex(a.senderEd25519PubHex), { name: "Ed25519" }, false, [
          "verify",
        ]);
        return crypto.subtle.verify("Ed25519", key, fromHex(a.signatureHex), fromHex(a.x25519PublicHex));
      }
      case "db_get_known_key": {
        const x = backend.known.get(a.peerId);
        return x === undefined ? null : { peerId: a.peerId, x25519Public: x, firstSeen: 1, lastSeen: 1, displayName: "" };
      }
      case "db_save_known_key":
        backend.known.set(a.peerId, a.x25519Public);
        return null;
      default:
        throw new Error(`command ${command} not found`);
    }
  });
  return backend;
}

let logs: LogCapture;
let backend: Backend;
let alice: Identity;

beforeEach(async () => {
  logs = captureLogs();
  backend = installBackend();
  alice = await makeIdentity();
  clearPeerHandlersForTests();
});

afterEach(() => {
  setTransportForTests(null);
  setDisplayNameRecorder(null);
  vi.restoreAllMocks();
});

async function keyExchange(from: Identity, key: string, extra: Record<string, unknown> = {}) {
  return { type: "key-exchange", x25519PublicKey: key, signature: await from.sign(key), appVersion: "0.5.0", v: 1, ...extra };
}

describe("key-exchange validity", () => {
  it.each([
    ["a short key", { x25519PublicKey: "ab".repeat(31) }],
    ["a non-hex key", { x25519PublicKey: "zz".repeat(32) }],
    ["an empty signature", { signature: "" }],
    ["a missing signature", { signature: undefined }],
  ])("%s is rejected without asking the back end", async (_name, change) => {
    const { ctx, calls } = testContext();
    const metrics = metricsSnapshot("webrtc.rejected");
    await handleKeyExchange(ctx, alice.peerId, { ...(await keyExchange(alice, X_OLD)), ...change });
    expect(logs.find("warn", "rejected invalid key-exchange from")).toHaveLength(1);
    expect(metrics.delta("webrtc.rejected")).toBe(1);
    expect(backend.calls).toEqual([]);
    expect(calls.onKeyVerified).not.toHaveBeenCalled();
  });

  it("a key signed by someone else than the channel's peer is rejected and not used", async () => {
    const mallory = await makeIdentity();
    const { ctx, calls } = testContext({ keys: { [alice.peerId]: X_OLD } });
    const metrics = metricsSnapshot("crypto.key_exchange_rejected");
    await handleKeyExchange(ctx, alice.peerId, await keyExchange(mallory, X_NEW));
    expect(logs.texts("warn")).toEqual([`REJECTED X25519 key from ${alice.peerId.slice(0, 8)}... — invalid signature`]);
    expect(metrics.delta("crypto.key_exchange_rejected")).toBe(1);
    expect(ctx.peerX25519Ref.current.get(alice.peerId)).toBe(X_OLD);
    expect(calls.onKeyVerified).not.toHaveBeenCalled();
    expect(backend.known.size).toBe(0);
  });

  it("a failing verification command reaches the dispatcher as an invalid message", async () => {
    backend.failing.add("verify_key_exchange");
    const metrics = metricsSnapshot("webrtc.rejected");
    await dispatchPeerMessage(testContext().ctx, alice.peerId, JSON.stringify(await keyExchange(alice, X_OLD)));
    expect(logs.find("warn", "invalid message from")).toHaveLength(1);
    expect(metrics.delta("webrtc.rejected")).toBe(1);
  });
});

describe("trust on first use", () => {
  it("pins a first key and encrypts with it", async () => {
    const { ctx, calls } = testContext();
    const metrics = metricsSnapshot("crypto.key_exchanges");
    await handleKeyExchange(ctx, alice.peerId, await keyExchange(alice, X_OLD));
    expect(backend.known.get(alice.peerId)).toBe(X_OLD);
    expect(ctx.peerX25519Ref.current.get(alice.peerId)).toBe(X_OLD);
    expect(calls.onKeyVerified).toHaveBeenCalledTimes(1);
    expect(calls.onKeyWarning).not.toHaveBeenCalled();
    expect(metrics.delta("crypto.key_exchanges")).toBe(1);
    expect(logs.texts("info")).toEqual([
      `verified X25519 key from ${alice.peerId.slice(0, 8)}...`,
      `pinned key for ${alice.peerId.slice(0, 8)}...`,
    ]);
  });

  it("the same key again refreshes its record", async () => {
    backend.known.set(alice.peerId, X_OLD);
    const { ctx, calls } = testContext();
    await handleKeyExchange(ctx, alice.peerId, await keyExchange(alice, X_OLD));
    expect(backend.calls.filter(([c]) => c === "db_save_known_key")).toEqual([
      ["db_save_known_key", { peerId: alice.peerId, x25519Public: X_OLD }],
    ]);
    expect(ctx.peerX25519Ref.current.get(alice.peerId)).toBe(X_OLD);
    expect(calls.onKeyWarning).not.toHaveBeenCalled();
  });

  it.each([
    ["a different key", X_NEW],
    ["the pinned key in upper case", X_OLD.toUpperCase()],
  ])("%s raises a warning and the pinned key stays in use until the user accepts", async (_name, presented) => {
    backend.known.set(alice.peerId, X_OLD);
    const { ctx, calls } = testContext({ keys: { [alice.peerId]: X_OLD } });
    const metrics = metricsSnapshot("crypto.key_warnings");
    await handleKeyExchange(ctx, alice.peerId, await keyExchange(alice, presented));

    const warning = { oldKey: X_OLD, newKey: presented };
    expect(calls.onKeyWarning).toHaveBeenCalledWith(alice.peerId, warning);
    expect(metrics.delta("crypto.key_warnings")).toBe(1);
    expect(logs.texts("warn")).toEqual([`KEY CHANGED for ${alice.peerId.slice(0, 8)}...`]);
    expect(ctx.peerX25519Ref.current.get(alice.peerId)).toBe(X_OLD);
    expect(backend.known.get(alice.peerId)).toBe(X_OLD);

    await acceptChangedKey(ctx.peerX25519Ref, alice.peerId, warning);
    expect(backend.known.get(alice.peerId)).toBe(presented);
    expect(ctx.peerX25519Ref.current.get(alice.peerId)).toBe(presented);
  });

  it("a changed key stays unused even when nothing was held in memory for the peer", async () => {
    backend.known.set(alice.peerId, X_OLD);
    const { ctx } = testContext();
    await handleKeyExchange(ctx, alice.peerId, await keyExchange(alice, X_NEW));
    expect(ctx.peerX25519Ref.current.get(alice.peerId)).toBe(X_OLD);
  });

  it("accepting fails, and changes nothing, when the key cannot be stored", async () => {
    backend.known.set(alice.peerId, X_OLD);
    backend.failing.add("db_save_known_key");
    const { ctx } = testContext({ keys: { [alice.peerId]: X_OLD } });
    await expect(acceptChangedKey(ctx.peerX25519Ref, alice.peerId, { oldKey: X_OLD, newKey: X_NEW })).rejects.toThrow();
    expect(ctx.peerX25519Ref.current.get(alice.peerId)).toBe(X_OLD);
  });

  it.each([
    ["with a key held since start-up, that key stays", { [X_OLD]: true }, X_OLD],
    ["with nothing held, the verified key is used", {}, X_NEW],
  ])("the known-key check failing: %s", async (_name, held, expected) => {
    backend.failing.add("db_get_known_key");
    const { ctx, calls } = testContext({ keys: Object.keys(held).length ? { [alice.peerId]: X_OLD } : {} });
    await handleKeyExchange(ctx, alice.peerId, await keyExchange(alice, X_NEW));
    expect(logs.find("warn", "failed to check known key:")).toHaveLength(1);
    expect(ctx.peerX25519Ref.current.get(alice.peerId)).toBe(expected);
    expect(calls.onKeyVerified).toHaveBeenCalledTimes(1);
  });

  it("records the listed display name and the announced version", async () => {
    const recorder = vi.fn();
    setDisplayNameRecorder(recorder);
    const { ctx, calls } = testContext({ peers: [{ peerId: alice.peerId, displayName: "Alice" }] });
    await handleKeyExchange(ctx, alice.peerId, await keyExchange(alice, X_OLD));
    expect(recorder).toHaveBeenCalledWith(alice.peerId, "Alice");
    expect(calls.onPeerVersion).toHaveBeenCalledWith(alice.peerId, "0.5.0");
  });

  it.each([[""], [5], [undefined]])("ignores the version %o", async (appVersion) => {
    const { ctx, calls } = testContext();
    await handleKeyExchange(ctx, alice.peerId, await keyExchange(alice, X_OLD, { appVersion }));
    expect(calls.onPeerVersion).not.toHaveBeenCalled();
  });
});

describe("key-rotated", () => {
  let successor: Identity;

  beforeEach(async () => {
    successor = await makeIdentity();
  });

  async function rotation(from: Identity, oldKey: string, newKey: string) {
    return { type: "key-rotated", oldPublicKey: oldKey, newPublicKey: newKey, signature: await from.sign(newKey), v: 1 };
  }

  it.each([
    ["a short new key", { newPublicKey: "ab" }],
    ["a missing old key", { oldPublicKey: undefined }],
    ["an empty signature", { signature: "" }],
  ])("%s is rejected", async (_name, change) => {
    const metrics = metricsSnapshot("webrtc.rejected");
    await handleKeyRotated(testContext().ctx, alice.peerId, {
      ...(await rotation(alice, alice.peerId, successor.peerId)),
      ...change,
    });
    expect(logs.find("warn", "rejected invalid key-rotated from")).toHaveLength(1);
    expect(metrics.delta("webrtc.rejected")).toBe(1);
  });

  it("sent over another peer's channel, it is rejected without a command", async () => {
    const bob = await makeIdentity();
    const { ctx, calls } = testContext();
    await handleKeyRotated(ctx, bob.peerId, await rotation(alice, alice.peerId, successor.peerId));
    expect(logs.texts("warn")).toEqual([
      `rejected key-rotated: sender ${bob.peerId.slice(0, 8)} does not match oldPublicKey ${alice.peerId.slice(0, 8)}`,
    ]);
    expect(backend.calls).toEqual([]);
    expect(calls.onKeyRotated).not.toHaveBeenCalled();
  });

  it("a rotation not signed by the old identity is rejected", async () => {
    const { ctx, calls } = testContext();
    const metrics = metricsSnapshot("crypto.key_exchange_rejected");
    await handleKeyRotated(ctx, alice.peerId, await rotation(successor, alice.peerId, successor.peerId));
    expect(metrics.delta("crypto.key_exchange_rejected")).toBe(1);
    expect(calls.onKeyRotated).not.toHaveBeenCalled();
    expect(backend.known.size).toBe(0);
  });

  /** The new identity's X25519 key with its own key-exchange signature, as the rotating side carries it. */
  async function carrying(from: Identity, key: string) {
    return { x25519PublicKey: key, x25519Signature: await from.sign(key) };
  }

  it.each([
    ["the placeholder, never the old identity's key, when none is carried", async () => ({}), PENDING_KEY_EXCHANGE],
    ["the carried key signed by the new identity", async () => carrying(successor, X_NEW), X_NEW],
    ["the placeholder when the carried key is signed by the old identity", async () => carrying(alice, X_NEW), PENDING_KEY_EXCHANGE],
    ["the placeholder when the carried key was altered", async () => ({ ...(await carrying(successor, X_NEW)), x25519PublicKey: "ef".repeat(32) }), PENDING_KEY_EXCHANGE],
    ["the placeholder when the carried key is no key", async () => ({ x25519PublicKey: "ab", x25519Signature: "00" }), PENDING_KEY_EXCHANGE],
  ])("stores for the new identity %s", async (_name, extra, stored) => {
    const { ctx, calls } = testContext({ keys: { [alice.peerId]: X_OLD } });
    const metrics = metricsSnapshot("crypto.key_rotations");
    await handleKeyRotated(ctx, alice.peerId, { ...(await rotation(alice, alice.peerId, successor.peerId)), ...(await extra()) });
    expect(backend.known.get(successor.peerId)).toBe(stored);
    expect(ctx.peerX25519Ref.current.get(successor.peerId)).toBe(stored === PENDING_KEY_EXCHANGE ? undefined : stored);
    expect(calls.onKeyRotated).toHaveBeenCalledWith(alice.peerId, successor.peerId, expect.objectContaining({ oldPublicKey: alice.peerId }));
    expect(metrics.delta("crypto.key_rotations")).toBe(1);
  });

  it("the new identity's key exchange matching the carried key pins without a warning", async () => {
    const { ctx, calls } = testContext({ keys: { [alice.peerId]: X_OLD } });
    await handleKeyRotated(ctx, alice.peerId, { ...(await rotation(alice, alice.peerId, successor.peerId)), ...(await carrying(successor, X_NEW)) });
    await handleKeyExchange(ctx, successor.peerId, await keyExchange(successor, X_NEW));
    expect(calls.onKeyWarning).not.toHaveBeenCalled();
    expect(ctx.peerX25519Ref.current.get(successor.peerId)).toBe(X_NEW);
  });

  it("a pin that holds the old identity's key is replaced: its owner could not open what is sealed to it", async () => {
    backend.known.set(successor.peerId, X_OLD);
    const { ctx } = testContext({ keys: { [alice.peerId]: X_OLD, [successor.peerId]: X_OLD } });
    await handleKeyRotated(ctx, alice.peerId, await rotation(alice, alice.peerId, successor.peerId));
    expect(backend.known.get(successor.peerId)).toBe(PENDING_KEY_EXCHANGE);
    expect(ctx.peerX25519Ref.current.has(successor.peerId)).toBe(false);
  });

  it("is taken when the new identity presents it over its own channel", async () => {
    backend.known.set(successor.peerId, X_NEW); // its key exchange came first
    const { ctx, calls } = testContext();
    await handleKeyRotated(ctx, successor.peerId, await rotation(alice, alice.peerId, successor.peerId));
    expect(backend.known.get(successor.peerId)).toBe(X_NEW);
    expect(calls.onKeyRotated).toHaveBeenCalledWith(alice.peerId, successor.peerId, expect.objectContaining({ oldPublicKey: alice.peerId }));
  });

  it("an old identity naming another peer we already know moves nothing to it", async () => {
    backend.known.set(successor.peerId, X_NEW);
    const { ctx, calls } = testContext({ keys: { [alice.peerId]: X_OLD } });
    await handleKeyRotated(ctx, alice.peerId, await rotation(alice, alice.peerId, successor.peerId));
    expect(backend.known.get(successor.peerId)).toBe(X_NEW);
    expect(calls.onKeyRotated).not.toHaveBeenCalled();
  });

  it("the user's own rotation handed on by a peer that took it is believed on its signature alone", async () => {
    const bob = await makeIdentity();
    const { ctx, calls } = testContext({ localPeerId: alice.peerId });
    await handleKeyRotated(ctx, bob.peerId, await rotation(alice, alice.peerId, successor.peerId));
    expect(calls.onOwnIdentityMoved).toHaveBeenCalledWith(successor.peerId);
    const forged = testContext({ localPeerId: alice.peerId });
    await handleKeyRotated(forged.ctx, bob.peerId, await rotation(bob, alice.peerId, successor.peerId));
    expect(forged.calls.onOwnIdentityMoved).not.toHaveBeenCalled();
  });

  it("hands the signed record on with the rotation", async () => {
    const { ctx, calls } = testContext();
    const notice = { ...(await rotation(alice, alice.peerId, successor.peerId)), ...(await carrying(successor, X_NEW)) };
    await handleKeyRotated(ctx, alice.peerId, notice);
    expect(calls.onKeyRotated).toHaveBeenCalledWith(alice.peerId, successor.peerId, {
      oldPublicKey: alice.peerId,
      newPublicKey: successor.peerId,
      signature: notice.signature,
      x25519PublicKey: X_NEW,
      x25519Signature: notice.x25519Signature,
    });
  });

  it("the user's own identity rotated elsewhere: told as such, nothing rewritten", async () => {
    const { ctx, calls } = testContext({ localPeerId: alice.peerId });
    await handleKeyRotated(ctx, alice.peerId, await rotation(alice, alice.peerId, successor.peerId));
    expect(calls.onOwnIdentityMoved).toHaveBeenCalledWith(successor.peerId);
    expect(calls.onKeyRotated).not.toHaveBeenCalled();
    expect(backend.known.size).toBe(0);
  });

  it("never replaces the pin of an identity already known", async () => {
    backend.known.set(successor.peerId, X_NEW);
    const { ctx } = testContext({ keys: { [alice.peerId]: X_OLD } });
    await handleKeyRotated(ctx, alice.peerId, await rotation(alice, alice.peerId, successor.peerId));
    expect(backend.known.get(successor.peerId)).toBe(X_NEW);
  });

  it("goes on when the rotated key cannot be saved", async () => {
    backend.failing.add("db_save_known_key");
    const { ctx, calls } = testContext();
    await handleKeyRotated(ctx, alice.peerId, await rotation(alice, alice.peerId, successor.peerId));
    expect(logs.find("warn", "failed to save rotated key:")).toHaveLength(1);
    expect(calls.onKeyRotated).toHaveBeenCalledTimes(1);
  });

  it("the new identity's first key exchange pins its key when only the placeholder was stored", async () => {
    const { ctx, calls } = testContext();
    await handleKeyRotated(ctx, alice.peerId, await rotation(alice, alice.peerId, successor.peerId));
    await handleKeyExchange(ctx, successor.peerId, await keyExchange(successor, X_NEW));
    expect(calls.onKeyWarning).not.toHaveBeenCalled();
    expect(backend.known.get(successor.peerId)).toBe(X_NEW);
    expect(ctx.peerX25519Ref.current.get(successor.peerId)).toBe(X_NEW);
  });
});

describe("rows that hold no key yet", () => {
  it.each([
    ["an empty key (a name saved before any exchange)", ""],
    ["the rotation placeholder", PENDING_KEY_EXCHANGE],
  ])("%s is not compared: the first real key pins without a warning", async (_name, stored) => {
    const bob = await makeIdentity();
    backend.known.set(bob.peerId, stored);
    const { ctx, calls } = testContext();
    await handleKeyExchange(ctx, bob.peerId, await keyExchange(bob, X_NEW));
    expect(calls.onKeyWarning).not.toHaveBeenCalled();
    expect(backend.known.get(bob.peerId)).toBe(X_NEW);
    expect(ctx.peerX25519Ref.current.get(bob.peerId)).toBe(X_NEW);
  });
});
