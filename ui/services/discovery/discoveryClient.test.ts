import { afterEach, beforeEach, describe, expect, it, vi, type MockInstance } from "vitest";
import { log } from "../../base/log";
import {
  DEVICE_ID_KEY,
  DiscoveryClient,
  MAX_SIGNALING_FRAME,
  type DiscoveryClientOptions,
  type DiscoveryHandlers,
} from "./discoveryClient";
import { KNOWN_SERVERS_KEY, PREFERRED_SERVER_KEY, getServerList } from "./serverList";
import { FakeSocket, MemoryStorage, socketFactory } from "./testSupport";

const PEER = "a".repeat(64);
const OTHER = "0123456789abcdef".repeat(4);
const offer = { type: "offer", sdp: "v=0" };

let storage: MemoryStorage;
let factory: ReturnType<typeof socketFactory>;
type LogSpy = MockInstance<(...args: unknown[]) => void>;
let warn: LogSpy;
let error: LogSpy;
let authWarn: LogSpy;
let authError: LogSpy;

function handlers(): Required<DiscoveryHandlers> {
  return {
    onConnected: vi.fn(),
    onSignal: vi.fn(),
    onContactRequest: vi.fn(),
    onChallenge: vi.fn(),
    onNetworkMap: vi.fn(),
    onIceServers: vi.fn(),
    onDisconnected: vi.fn(),
    onReconnecting: vi.fn(),
  };
}

function makeClient(h: DiscoveryHandlers = handlers(), options: DiscoveryClientOptions = {}, geo = null as { lat: number; lng: number } | null) {
  return new DiscoveryClient(PEER, "Ann", h, geo, { createSocket: factory.create, random: () => 0, ...options });
}

function lastSocket(): FakeSocket {
  return factory.sockets[factory.sockets.length - 1];
}

/** A client with an open, registered socket. */
function openClient(h: DiscoveryHandlers = handlers(), options: DiscoveryClientOptions = {}) {
  const client = makeClient(h, options);
  client.connect();
  lastSocket().open();
  lastSocket().sent.length = 0;
  return { client, socket: lastSocket(), h };
}

beforeEach(() => {
  vi.useFakeTimers();
  storage = new MemoryStorage();
  vi.stubGlobal("localStorage", storage);
  factory = socketFactory();
  for (const level of ["info", "debug"] as const) vi.spyOn(log.discovery, level).mockImplementation(() => {});
  warn = vi.spyOn(log.discovery, "warn").mockImplementation(() => {});
  error = vi.spyOn(log.discovery, "error").mockImplementation(() => {});
  authWarn = vi.spyOn(log.auth, "warn").mockImplementation(() => {});
  authError = vi.spyOn(log.auth, "error").mockImplementation(() => {});
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe("connecting and registering", () => {
  it("registers with peer id, name and a device id that stays the same", () => {
    const h = handlers();
    const client = makeClient(h);
    client.connect();
    const socket = lastSocket();
    expect(socket.url).toBe(getServerList()[0]);
    expect(h.onConnected).not.toHaveBeenCalled();
    socket.open();
    const deviceId = storage.getItem(DEVICE_ID_KEY);
    expect(deviceId).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(socket.sent).toEqual([JSON.stringify({ type: "register", peerId: PEER, displayName: "Ann", deviceId })]);
    expect(h.onConnected).toHaveBeenCalledWith(socket.url);

    client.connectToServer(socket.url);
    lastSocket().open();
    expect(lastSocket().frames()[0].deviceId).toBe(deviceId);
  });

  it("sends the position with register when one is known, and geo-update once open", () => {
    const client = makeClient(handlers(), {}, { lat: 1, lng: 2 });
    client.connect();
    client.updateGeo({ lat: 3, lng: 4 }); // not open yet: kept, not sent
    lastSocket().open();
    expect(lastSocket().frames()).toEqual([
      { type: "register", peerId: PEER, displayName: "Ann", deviceId: storage.getItem(DEVICE_ID_KEY), geo: { lat: 3, lng: 4 } },
    ]);
    client.updateGeo(null);
    client.updateGeo({ lat: 5, lng: 6 });
    expect(lastSocket().frames().slice(1)).toEqual([{ type: "geo-update", geo: { lat: 5, lng: 6 } }]);
  });

  it("takes the preferred server when it is in the list", () => {
    storage.setItem(KNOWN_SERVERS_KEY, JSON.stringify(["wss://a.example", "wss://b.example"]));
    storage.setItem(PREFERRED_SERVER_KEY, "wss://b.example");
    makeClient().connect();
    expect(lastSocket().url).toBe("wss://b.example");

    storage.setItem(PREFERRED_SERVER_KEY, "wss://gone.example");
    makeClient().connect();
    expect(lastSocket().url).toBe(getServerList()[0]);
  });

  it("replaces its socket quietly when connect is called twice", () => {
    const h = handlers();
    const client = makeClient(h);
    client.connect();
    const first = lastSocket();
    client.connect();
    expect(first.readyState).toBe(3);
    expect(h.onDisconnected).not.toHaveBeenCalled();
    expect(factory.sockets).toHaveLength(2);
    vi.advanceTimersByTime(60000);
    expect(factory.sockets).toHaveLength(3); // only the current socket's heartbeat led to a reconnect
  });
});

describe("sending", () => {
  it("sends the client frames with their keys in order", () => {
    const { client, socket } = openClient();
    client.sendChallengeResponse("ab".repeat(64));
    client.sendSignal(OTHER, { type: "ice-candidate", candidate: "c", sdpMid: null, sdpMLineIndex: 0 });
    client.sendContactRequest(OTHER, "Ann");
    expect(socket.sent).toEqual([
      `{"type":"challenge-response","signature":"${"ab".repeat(64)}"}`,
      `{"type":"signal","targetPeerId":"${OTHER}","payload":{"type":"ice-candidate","candidate":"c","sdpMid":null,"sdpMLineIndex":0}}`,
      `{"type":"contact-request","targetPeerId":"${OTHER}","displayName":"Ann"}`,
    ]);
  });

  it.each([
    [MAX_SIGNALING_FRAME, true],
    [MAX_SIGNALING_FRAME + 1, false],
  ])("an outgoing frame of %i units is sent: %s", (units, sent) => {
    const { client, socket } = openClient();
    const overhead = JSON.stringify({ type: "signal", targetPeerId: OTHER, payload: { type: "offer", sdp: "" } }).length;
    client.sendSignal(OTHER, { type: "offer", sdp: "x".repeat(units - overhead) });
    expect(socket.sent.map((t) => t.length)).toEqual(sent ? [units] : []);
    if (!sent) expect(warn).toHaveBeenCalledWith("outgoing signaling message too large, dropping");
  });

  it("drops frames while the socket is not open, without a queue", () => {
    const client = makeClient();
    client.sendSignal(OTHER, { type: "offer", sdp: "x" });
    client.connect();
    client.sendSignal(OTHER, { type: "offer", sdp: "x" });
    lastSocket().open();
    expect(lastSocket().frames().map((f) => f.type)).toEqual(["register"]);
  });
});

describe("received frames", () => {
  const peerEntry = { peerId: OTHER, displayName: "Bo", fingerprint: "abcdef", serverUrl: "wss://a.example", geo: null };
  const serverEntry = { url: "wss://a.example", peerCount: 1, geo: { lat: 1, lng: 2 }, version: "1" };
  const map = { servers: [serverEntry], peers: [peerEntry] };
  const { geo: _unused, ...peerWithoutGeo } = peerEntry;

  type Case = [string, unknown, keyof DiscoveryHandlers | null, unknown[] | null, string | null];
  const cases: Case[] = [
    ["a signal", { type: "signal", fromPeerId: OTHER, payload: offer }, "onSignal", [OTHER, offer], null],
    ["a signal from an upper-case id", { type: "signal", fromPeerId: OTHER.toUpperCase(), payload: offer }, null, null, "invalid signal payload"],
    ["a signal from a 63-digit id", { type: "signal", fromPeerId: OTHER.slice(1), payload: offer }, null, null, "invalid signal payload"],
    ["a signal without a sender", { type: "signal", payload: offer }, null, null, "invalid signal payload"],
    ["a signal with a bad payload", { type: "signal", fromPeerId: OTHER, payload: { type: "offer" } }, null, null, "invalid signal payload"],
    ["a contact request", { type: "contact-request", fromPeerId: OTHER, displayName: "Bo" }, "onContactRequest", [OTHER, "Bo"], null],
    ["a contact request from a bad id", { type: "contact-request", fromPeerId: "bob", displayName: "Bo" }, null, null, "invalid contact-request payload"],
    ["a contact request without a name", { type: "contact-request", fromPeerId: OTHER }, null, null, "invalid contact-request payload"],
    ["a challenge without a nonce", { type: "challenge", nonce: 5 }, null, null, "invalid challenge payload"],
    ["a network map", { type: "network-map", topology: map }, "onNetworkMap", [map], null],
    ["a map with one peer without geo", { type: "network-map", topology: { ...map, peers: [peerEntry, peerWithoutGeo] } }, null, null, "invalid network-map payload"],
    ["a map with one server of bad count", { type: "network-map", topology: { ...map, servers: [serverEntry, { ...serverEntry, peerCount: "1" }] } }, null, null, "invalid network-map payload"],
    ["ice servers", { type: "ice-servers", servers: [{ urls: "stun:x" }] }, "onIceServers", [[{ urls: "stun:x" }]], null],
    ["ice servers that are not a list", { type: "ice-servers", servers: {} }, null, null, null],
    ["an unknown type", { type: "hello", fromPeerId: OTHER }, null, null, null],
    ["a frame that is not an object", [{ type: "signal" }], null, null, null],
    ["null", null, null, null, null],
  ];

  it.each(cases)("%s", (_name, frame, handler, args, warning) => {
    const h = handlers();
    const { socket } = openClient(h);
    socket.receive(JSON.stringify(frame));
    for (const [key, fn] of Object.entries(h)) {
      if (key === "onConnected") continue;
      if (key === handler) expect(fn).toHaveBeenCalledWith(...(args ?? []));
      else expect(fn).not.toHaveBeenCalled();
    }
    if (warning === null) expect(warn).not.toHaveBeenCalled();
    else expect(warn).toHaveBeenCalledWith(warning);
    expect(error).not.toHaveBeenCalled();
  });

  it.each([
    [MAX_SIGNALING_FRAME, true],
    [MAX_SIGNALING_FRAME + 1, false],
  ])("a received frame of %i units is handled: %s", (units, handled) => {
    const h = handlers();
    const { socket } = openClient(h);
    const overhead = JSON.stringify({ type: "signal", fromPeerId: OTHER, payload: { type: "offer", sdp: "" } }).length;
    const text = JSON.stringify({ type: "signal", fromPeerId: OTHER, payload: { type: "offer", sdp: "y".repeat(units - overhead) } });
    expect(text.length).toBe(units);
    socket.receive(text);
    expect(h.onSignal).toHaveBeenCalledTimes(handled ? 1 : 0);
    if (!handled) expect(warn).toHaveBeenCalledWith("rejected oversized signaling message");
  });

  it.each([
    ["broken JSON", "{"],
    ["a binary frame", new ArrayBuffer(4)],
  ])("logs %s as a parse failure", (_name, data) => {
    const { socket } = openClient();
    socket.receive(data);
    expect(error).toHaveBeenCalledWith("failed to parse server message:", expect.any(SyntaxError));
  });

  it("logs a server error as it came and stays connected", () => {
    const h = handlers();
    const { socket } = openClient(h);
    socket.receive({ type: "error", message: "peer not found" });
    socket.receive({ type: "error", message: 3 });
    expect(error).toHaveBeenCalledTimes(1);
    expect(error).toHaveBeenCalledWith("peer not found");
    expect(socket.readyState).toBe(1);
    expect(h.onDisconnected).not.toHaveBeenCalled();
  });
});

describe("challenge", () => {
  async function ed25519() {
    const keys = (await crypto.subtle.generateKey({ name: "Ed25519" }, true, ["sign", "verify"])) as CryptoKeyPair;
    const toHex = (bytes: ArrayBuffer) => [...new Uint8Array(bytes)].map((b) => b.toString(16).padStart(2, "0")).join("");
    const fromHex = (hex: string) => new Uint8Array(hex.match(/../g)!.map((h) => parseInt(h, 16)));
    return {
      // What the back end does: decode the hex, sign the bytes, answer in hex.
      sign: vi.fn(async (hex: string) => toHex(await crypto.subtle.sign("Ed25519", keys.privateKey, fromHex(hex)))),
      verify: (signature: string, hex: string) => crypto.subtle.verify("Ed25519", keys.publicKey, fromHex(signature), fromHex(hex)),
    };
  }

  const nonce48 = "5a".repeat(48);

  it.each([
    ["lower-case", "ab".repeat(32)],
    ["upper-case", "AB".repeat(32)],
  ])("refuses to sign a 32-byte %s nonce", async (_name, nonce) => {
    const signer = await ed25519();
    const h = handlers();
    const { socket } = openClient(h, { signChallenge: signer.sign });
    socket.receive({ type: "challenge", nonce });
    const plain = openClient(h);
    plain.socket.receive({ type: "challenge", nonce });
    await vi.advanceTimersByTimeAsync(1);
    expect(authWarn).toHaveBeenCalledWith("refusing to sign a 32-byte challenge");
    expect(authWarn).toHaveBeenCalledTimes(2);
    expect(signer.sign).not.toHaveBeenCalled();
    expect(h.onChallenge).not.toHaveBeenCalled();
    expect(socket.frames().filter((f) => f.type === "challenge-response")).toEqual([]);
  });

  it("answers a 48-byte nonce with a signature that verifies over its bytes", async () => {
    const signer = await ed25519();
    const { socket } = openClient(handlers(), { signChallenge: signer.sign });
    socket.receive({ type: "challenge", nonce: nonce48 });
    await vi.waitFor(() => expect(socket.sent).toHaveLength(1));
    const [answer] = socket.frames();
    expect(answer.type).toBe("challenge-response");
    expect(answer.signature).toMatch(/^[0-9a-f]{128}$/);
    expect(await signer.verify(answer.signature as string, nonce48)).toBe(true);
    expect(await signer.verify(answer.signature as string, "5a".repeat(47) + "5b")).toBe(false);
  });

  it("hands the nonce to onChallenge when it signs nothing itself", () => {
    const h = handlers();
    const { socket } = openClient(h);
    socket.receive({ type: "challenge", nonce: nonce48 });
    expect(h.onChallenge).toHaveBeenCalledWith(nonce48);
    expect(socket.sent).toEqual([]);
  });

  it("logs a failed signature and sends nothing", async () => {
    const { socket } = openClient(handlers(), { signChallenge: () => Promise.reject("No identity loaded") });
    socket.receive({ type: "challenge", nonce: nonce48 });
    await vi.waitFor(() => expect(authError).toHaveBeenCalledWith("failed to sign challenge:", "No identity loaded"));
    expect(socket.sent).toEqual([]);
  });

  it("does not send a late answer on the socket that replaced the one it was asked on", async () => {
    let release: (signature: string) => void = () => {};
    const sign = () => new Promise<string>((resolve) => (release = resolve));
    const { client, socket } = openClient(handlers(), { signChallenge: sign });
    socket.receive({ type: "challenge", nonce: nonce48 });
    client.connectToServer("wss://b.example");
    const next = lastSocket();
    next.open();
    release("cd".repeat(64));
    await vi.advanceTimersByTimeAsync(1);
    expect(next.frames().map((f) => f.type)).toEqual(["register"]);
  });
});

describe("heartbeat", () => {
  it("answers a ping with a pong and re-arms the 40-second limit", () => {
    const { socket } = openClient();
    vi.advanceTimersByTime(39000);
    socket.receive({ type: "ping" });
    expect(socket.frames()).toEqual([{ type: "pong" }]);
    vi.advanceTimersByTime(39999);
    expect(socket.readyState).toBe(1);
    vi.advanceTimersByTime(1);
    expect(socket.readyState).toBe(3);
    expect(warn).toHaveBeenCalledWith("heartbeat timeout, closing");
  });

  it.each([
    [0, 1000],
    [0.999, 1499],
  ])("closes after 40 s without a ping; with jitter source %s the first retry waits %i ms", (random, delay) => {
    const h = handlers();
    const { socket } = openClient(h, { random: () => random });
    vi.advanceTimersByTime(40000);
    expect(socket.readyState).toBe(3);
    expect(h.onDisconnected).toHaveBeenCalledTimes(1);
    expect(h.onReconnecting).toHaveBeenCalledWith(1);
    vi.advanceTimersByTime(delay - 1);
    expect(factory.sockets).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(factory.sockets).toHaveLength(2);
  });

  it("closes a socket that never opens", () => {
    const client = makeClient();
    client.connect();
    vi.advanceTimersByTime(40000);
    expect(factory.sockets[0].readyState).toBe(3);
  });
});

describe("reconnect schedule", () => {
  const servers = ["wss://s1.example", "wss://s2.example"];

  // Lets every attempt fail at once and records which server each went to,
  // and how long after the previous failure.
  function failRepeatedly(times: number, random = () => 0) {
    const h = handlers();
    const client = makeClient(h, { random });
    client.connect();
    const list = getServerList();
    const positions: number[] = [];
    const delays: number[] = [];
    for (let i = 0; i < times; i++) {
      const before = factory.sockets.length;
      lastSocket().close();
      const closedAt = Date.now();
      vi.advanceTimersToNextTimer();
      expect(factory.sockets).toHaveLength(before + 1);
      delays.push(Date.now() - closedAt);
      positions.push(list.indexOf(lastSocket().url));
    }
    return { positions, delays, h, client };
  }

  it("tries 0, 1, 0, 0, 1, 0, 0, 1 after losing server 0, waiting 1, 2, 4, 8, 16, 30, 30, 30 s", () => {
    storage.setItem(KNOWN_SERVERS_KEY, JSON.stringify(servers));
    const { positions, delays, h } = failRepeatedly(8);
    expect(positions).toEqual([0, 1, 0, 0, 1, 0, 0, 1]);
    expect(delays).toEqual([1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000]);
    expect(vi.mocked(h.onReconnecting).mock.calls.map(([n]) => n)).toEqual([1, 2, 3, 4, 5, 6, 7, 8]);
  });

  it("tries 1, 2, 1, 1, 2, 1, 1, 2 after losing server 1", () => {
    storage.setItem(KNOWN_SERVERS_KEY, JSON.stringify(servers));
    storage.setItem(PREFERRED_SERVER_KEY, servers[0]);
    expect(failRepeatedly(8).positions).toEqual([1, 2, 1, 1, 2, 1, 1, 2]);
  });

  it("adds 0 to 499 ms of jitter to every delay", () => {
    const { delays } = failRepeatedly(6, () => 0.999);
    expect(delays).toEqual([1499, 2499, 4499, 8499, 16499, 30499]);
  });

  it("starts the schedule again after a successful open", () => {
    const { client, h } = failRepeatedly(3);
    lastSocket().open();
    expect(client.reconnectAttempt).toBe(0);
    lastSocket().close();
    expect(h.onReconnecting).toHaveBeenLastCalledWith(1);
    vi.advanceTimersByTime(999);
    const count = factory.sockets.length;
    vi.advanceTimersByTime(1);
    expect(factory.sockets).toHaveLength(count + 1);
  });

  it("moves on when the web view refuses to open a socket for a URL", () => {
    const h = handlers();
    let refuse = true;
    const client = makeClient(h, {
      createSocket: (url) => {
        if (refuse && url === "wss://bad.example") throw new SyntaxError("refused");
        return factory.create(url);
      },
    });
    client.connectToServer("wss://bad.example");
    refuse = false;
    expect(client.reconnectTimeout).not.toBeNull();
    vi.advanceTimersByTime(1000);
    expect(factory.sockets).toHaveLength(1);
    expect(factory.sockets[0].url).toBe(getServerList()[0]);
  });
});

describe("switching and stopping", () => {
  it("connectToServer cancels a pending reconnect and connects at once, without onDisconnected", () => {
    const h = handlers();
    const { client } = openClient(h);
    lastSocket().close();
    expect(h.onDisconnected).toHaveBeenCalledTimes(1);
    client.connectToServer("wss://chosen.example");
    expect(lastSocket().url).toBe("wss://chosen.example");
    expect(factory.sockets).toHaveLength(2);
    vi.advanceTimersByTime(5000);
    expect(factory.sockets).toHaveLength(2);
    expect(h.onDisconnected).toHaveBeenCalledTimes(1);
    expect(client.reconnectAttempt).toBe(1); // kept until the new socket opens
    lastSocket().open();
    expect(client.reconnectAttempt).toBe(0);
  });

  it("detaches the replaced socket so its late events change nothing", () => {
    const h = handlers();
    const { client, socket } = openClient(h);
    client.connectToServer("wss://chosen.example");
    socket.onclose?.({});
    socket.onmessage?.({ data: JSON.stringify({ type: "signal", fromPeerId: OTHER, payload: offer }) });
    expect(h.onDisconnected).not.toHaveBeenCalled();
    expect(h.onSignal).not.toHaveBeenCalled();
    expect(socket.readyState).toBe(3);
  });

  it("disconnect stops for good", () => {
    const h = handlers();
    const { client, socket } = openClient(h);
    client.disconnect();
    expect(socket.readyState).toBe(3);
    expect(client.ws).toBeNull();
    vi.advanceTimersByTime(120000);
    expect(factory.sockets).toHaveLength(1);
    expect(h.onReconnecting).not.toHaveBeenCalled();
  });
});
