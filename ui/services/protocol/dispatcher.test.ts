import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { getRemotePresenceVersion, isBotPeer, lookupPresence } from "../discovery/presenceTracker";
import { clearPeerHandlersForTests, dispatchPeerMessage, parsePeerText, PEER_MESSAGE_TYPES, registerPeerHandlers } from "./dispatcher";
import type { PeerMessageHandler } from "./dispatcher";
import { clearRateLimitsForTests } from "./rateLimiter";
import { testContext } from "./testContext";
import { captureLogs, metricsSnapshot } from "./testSupport";
import type { LogCapture } from "./testSupport";

const PEER = "abcdef0123".padEnd(64, "9");
const P8 = "abcdef01";
const P8_SHOWN = `${P8}...`;

let logs: LogCapture;

beforeEach(() => {
  vi.useFakeTimers();
  clearPeerHandlersForTests();
  clearRateLimitsForTests();
  logs = captureLogs();
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

/** A JSON message of exactly `units` UTF-16 code units, padded with `fill`. */
function padded(units: number, fill = "a"): string {
  const head = '{"type":"chat","pad":"';
  const tail = '"}';
  const room = units - head.length - tail.length;
  return head + fill.repeat(Math.floor(room / fill.length)) + "a".repeat(room % fill.length) + tail;
}

describe("envelope checks", () => {
  // Two beyond the system's 36: a member asking for a group's newest
  // invitation, and the split ranges of the message-level sync.
  it("lists the 38 message types of version 1", () => {
    expect(new Set(PEER_MESSAGE_TYPES).size).toBe(38);
  });

  it.each([
    ["524,288 ASCII characters are parsed", padded(524_288), "handled"],
    ["524,289 characters are refused unparsed", padded(524_289), "oversized"],
    ["200,000 three-byte characters are refused by their 600,000 bytes", padded(200_024, "€"), "oversized"],
    ["131,073 four-byte characters (262,146 code units) are refused by their bytes", padded(262_170, "😀"), "oversized"],
  ])("%s", async (_name, text, outcome) => {
    const chat = vi.fn();
    registerPeerHandlers({ chat });
    const metrics = metricsSnapshot("webrtc.rejected");
    await dispatchPeerMessage(testContext().ctx, PEER, text);
    if (outcome === "handled") {
      expect(chat).toHaveBeenCalledTimes(1);
      expect(metrics.delta("webrtc.rejected")).toBe(0);
    } else {
      expect(chat).not.toHaveBeenCalled();
      expect(logs.texts("warn")).toEqual([`rejected oversized message from ${P8}...`]);
      expect(metrics.delta("webrtc.rejected")).toBe(1);
    }
  });

  it.each([
    ["null", "invalid message from"],
    ["not json", "invalid message from"],
    ["5", "rejected message without type from"],
    ['"chat"', "rejected message without type from"],
    ["[]", "rejected message without type from"],
    ['{"v":1}', "rejected message without type from"],
    ['{"type":""}', "rejected message without type from"],
    ['{"type":5}', "rejected message without type from"],
    ['{"type":"no-such-type"}', "rejected unknown message type from"],
  ])("%s is dropped with %o and counted once", async (text, warning) => {
    const metrics = metricsSnapshot("webrtc.rejected");
    await dispatchPeerMessage(testContext().ctx, PEER, text);
    expect(logs.lines.filter((l) => l.level === "warn").map((l) => l.args.slice(0, 2))).toEqual([[warning, P8_SHOWN]]);
    expect(metrics.delta("webrtc.rejected")).toBe(1);
  });

  it("refuses binary data", async () => {
    const metrics = metricsSnapshot("webrtc.rejected");
    await dispatchPeerMessage(testContext().ctx, PEER, new ArrayBuffer(4));
    expect(metrics.delta("webrtc.rejected")).toBe(1);
  });

  it.each([
    [2, true],
    [1, false],
    [null, false],
    [undefined, false],
  ])("v %o: warning %o, and the message is handled as version 1", async (v, warned) => {
    const chat = vi.fn();
    registerPeerHandlers({ chat });
    await dispatchPeerMessage(testContext().ctx, PEER, JSON.stringify({ type: "chat", v, message: {} }));
    expect(chat).toHaveBeenCalledTimes(1);
    expect(logs.texts("warn")).toEqual(warned ? [`peer ${P8} uses protocol v2 (we support v1)`] : []);
  });

  it("passes the bot voice messages to the call controller before the version rule", async () => {
    const { ctx, calls } = testContext();
    await dispatchPeerMessage(ctx, PEER, '{"type":"voice-sdp","v":9}');
    expect(calls.onCallSignal).toHaveBeenCalledWith(PEER, { type: "voice-sdp", v: 9 });
    expect(logs.lines).toEqual([]);
  });
});

describe("parsing", () => {
  const B64 = "QUJD".repeat(2000);
  const chunk = (head: string, data = B64) => `{"type":"file-chunk",${head}"data":"${data}"}`;
  // Each is parsed as JSON.parse parses it, or refused where it throws.
  it.each([
    ["a chunk as peers write it", chunk(`"fileId":"f","chunkIndex":3,"totalChunks":9,`)],
    ["a chunk with only its type before the data", chunk("")],
    ["a chunk with data named twice", chunk(`"data":"AAAA","fileId":"f",`)],
    ["a chunk whose head holds the data member's text in a string", chunk(`"fileId":"x,\\\",\\\"data\\\":\\\"","n":1,`)],
    ["a chunk whose data holds an escape", chunk(`"fileId":"f",`, B64 + "\\u0041")],
    ["a chunk whose data holds an escaped quote", chunk(`"fileId":"f",`, B64 + '\\"')],
    ["a chunk whose data member is in a nested object", `{"type":"file-chunk","meta":{"n":1,"data":"${B64}"}}`],
    ["a chunk whose data comes before other members", `{"type":"file-chunk","data":"${B64}","fileId":"f"}`],
    ["a chunk with space before its end", `{"type":"file-chunk","fileId":"f","data":"${B64}" }`],
    ["a chunk whose head is not JSON", chunk(`"fileId":f,`)],
    ["a chunk whose data holds a tab", chunk(`"fileId":"f",`, B64 + "\t")],
    ["a chunk whose data holds a quote", chunk(`"fileId":"f",`, B64 + '"')],
    ["a chunk cut short", chunk(`"fileId":"f",`).slice(0, -3) + '"}'],
    ["a short chunk", `{"type":"file-chunk","fileId":"f","data":"AAAA"}`],
    ["another type", `{"type":"chat","data":"${B64}"}`],
  ])("%s", (_what, text) => {
    let expected: unknown;
    try {
      expected = JSON.parse(text);
    } catch {
      expect(() => parsePeerText(text)).toThrow();
      return;
    }
    expect(parsePeerText(text)).toEqual(expected);
  });

  it("takes a chunk's data as it stands in the text", () => {
    const parsed = parsePeerText(chunk(`"fileId":"f","chunkIndex":0,"totalChunks":1,`)) as Record<string, unknown>;
    expect(parsed).toEqual({ type: "file-chunk", fileId: "f", chunkIndex: 0, totalChunks: 1, data: B64 });
  });
});

describe("routing", () => {
  it("hands a registered handler the context, the sender and the parsed message", async () => {
    const chat = vi.fn();
    registerPeerHandlers({ chat });
    const { ctx } = testContext();
    await dispatchPeerMessage(ctx, PEER, '{"type":"chat","message":{"id":"m"}}');
    expect(chat).toHaveBeenCalledWith(ctx, PEER, { type: "chat", message: { id: "m" } });
  });

  it.each([
    ["a throwing handler", () => {
      throw new Error("bad field");
    }],
    ["a rejecting handler", () => Promise.reject(new Error("db down"))],
  ])("%s counts the message once as invalid", async (_name, handler) => {
    registerPeerHandlers({ "file-chunk": handler as PeerMessageHandler });
    const metrics = metricsSnapshot("webrtc.rejected");
    await dispatchPeerMessage(testContext().ctx, PEER, '{"type":"file-chunk"}');
    expect(logs.find("warn", "invalid message from")).toHaveLength(1);
    expect(metrics.delta("webrtc.rejected")).toBe(1);
  });

  it("drops a known type whose area registered no handler, saying so", async () => {
    const metrics = metricsSnapshot("webrtc.rejected");
    await dispatchPeerMessage(testContext().ctx, PEER, '{"type":"group-invite"}');
    expect(logs.texts("warn")).toEqual(['no handler for "group-invite" — dropped message from']);
    expect(metrics.delta("webrtc.rejected")).toBe(1);
  });

  it("refuses to register a handler for a type routed here", () => {
    expect(() => registerPeerHandlers({ ["key-exchange" as "chat"]: vi.fn() })).toThrow(/not a registrable/);
  });

  it("routes the call messages through one shared rate limit", async () => {
    const { ctx, calls } = testContext();
    const types = ["call-offer", "call-answer", "call-end", "screen-share"];
    for (let i = 0; i < 12; i++) void dispatchPeerMessage(ctx, PEER, JSON.stringify({ type: types[i % 4] }));
    await dispatchPeerMessage(ctx, PEER, '{"type":"call-end"}');
    expect(calls.onCallSignal).toHaveBeenCalledTimes(10);
  });
});

describe("presence", () => {
  let n = 0;
  // The presence store lives as long as the module: every case speaks for a peer of its own.
  const freshPeer = () => `presence${n++}`.padEnd(64, "0");

  it.each([
    [{ status: "away" }, "away", false, 1],
    [{ status: "away", isBot: true }, "away", true, 1],
    [{ status: "away", isBot: "yes" }, "away", false, 1],
    [{ status: "busy" }, "online", false, 0],
    [{}, "online", false, 0],
  ])("%o: the peer reads as %o, bot %o", async (fields, status, bot, changes) => {
    const peer = freshPeer();
    const version = getRemotePresenceVersion();
    await dispatchPeerMessage(testContext().ctx, peer, JSON.stringify({ type: "presence", ...fields }));
    expect(lookupPresence(peer, true)).toBe(status);
    expect(isBotPeer(peer)).toBe(bot);
    expect(getRemotePresenceVersion() - version).toBe(changes);
    expect(logs.lines).toEqual([]);
  });

  it("drops the eleventh presence in a window", async () => {
    const peer = freshPeer();
    const { ctx } = testContext();
    const version = getRemotePresenceVersion();
    for (let i = 0; i < 11; i++) {
      await dispatchPeerMessage(ctx, peer, JSON.stringify({ type: "presence", status: i % 2 ? "online" : "away" }));
    }
    // Ten changes went through; the eleventh ("away" again) did not.
    expect(getRemotePresenceVersion() - version).toBe(10);
    expect(lookupPresence(peer, true)).toBe("online");
  });
});

describe("one peer's messages are handled one at a time, in order", () => {
  function deferred() {
    let resolve!: () => void;
    let reject!: (e: Error) => void;
    const promise = new Promise<void>((res, rej) => {
      resolve = res;
      reject = rej;
    });
    return { promise, resolve, reject };
  }

  it("a later message waits for the earlier handler's writes; another peer does not", async () => {
    const order: string[] = [];
    const first = deferred();
    registerPeerHandlers({
      "cr-sync-response": async (_c, peerId, m) => {
        order.push(`start ${peerId.slice(0, 1)} ${m.n}`);
        if (m.n === 1) await first.promise;
        order.push(`end ${peerId.slice(0, 1)} ${m.n}`);
      },
    });
    const { ctx } = testContext();
    const other = "z".repeat(64);
    const a1 = dispatchPeerMessage(ctx, PEER, '{"type":"cr-sync-response","n":1}');
    const a2 = dispatchPeerMessage(ctx, PEER, '{"type":"cr-sync-response","n":2}');
    const z1 = dispatchPeerMessage(ctx, other, '{"type":"cr-sync-response","n":3}');
    await z1;
    expect(order).toEqual(["start a 1", "start z 3", "end z 3"]);
    first.resolve();
    await Promise.all([a1, a2]);
    expect(order).toEqual(["start a 1", "start z 3", "end z 3", "end a 1", "start a 2", "end a 2"]);
  });

  it("a failed message does not stop the ones behind it", async () => {
    const seen: unknown[] = [];
    const first = deferred();
    registerPeerHandlers({
      "file-accept": async (_c, _p, m) => {
        seen.push(m.n);
        if (m.n === 1) await first.promise;
      },
    });
    const { ctx } = testContext();
    const a1 = dispatchPeerMessage(ctx, PEER, '{"type":"file-accept","n":1}');
    const a2 = dispatchPeerMessage(ctx, PEER, '{"type":"file-accept","n":2}');
    first.reject(new Error("write failed"));
    await Promise.all([a1, a2]);
    expect(seen).toEqual([1, 2]);
    expect(logs.find("warn", "invalid message from")).toHaveLength(1);
  });

  it("an oversized message is refused at once, not queued behind a slow one", async () => {
    const first = deferred();
    registerPeerHandlers({ chat: () => first.promise });
    const { ctx } = testContext();
    const slow = dispatchPeerMessage(ctx, PEER, '{"type":"chat"}');
    await dispatchPeerMessage(ctx, PEER, padded(524_289));
    expect(logs.texts("warn")).toEqual([`rejected oversized message from ${P8}...`]);
    first.resolve();
    await slow;
  });
});
