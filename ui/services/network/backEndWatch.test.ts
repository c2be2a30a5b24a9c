import { afterEach, describe, expect, it, vi } from "vitest";
import { BridgeConnectionLost, bridgeTransport, CommandError, setTransportForTests } from "../../base/shell";
import { defaultProbe, probeOver, watchBackEnd } from "./backEndWatch";

afterEach(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

describe("the back-end probe", () => {
  // Only a host that does not answer at all counts as gone.
  it.each([
    { name: "an answer", fetch: async () => new Response(JSON.stringify({ ok: true, value: true })), alive: true },
    { name: "a command error", fetch: async () => new Response(JSON.stringify({ ok: false, error: "poisoned lock" })), alive: true },
    { name: "a refusal without a result", fetch: async () => new Response("forbidden", { status: 403 }), alive: true },
    { name: "a refused connection", fetch: async () => Promise.reject(new TypeError("Failed to fetch")), alive: false },
  ])("posted, $name: alive $alive", async ({ fetch, alive }) => {
    vi.stubGlobal("fetch", vi.fn(fetch));
    expect(await probeOver((command) => bridgeTransport(command, undefined))()).toBe(alive);
  });

  it.each([
    { name: "an answer", call: async () => true, alive: true },
    { name: "a command error", call: async () => Promise.reject(new CommandError("is_unlocked", "poisoned lock")), alive: true },
    { name: "the socket closed with the probe on its way", call: async () => Promise.reject(new BridgeConnectionLost("is_unlocked", "bridge connection closed")), alive: false },
    { name: "a refused post after the socket could not connect", call: async () => Promise.reject(new TypeError("Failed to fetch")), alive: false },
  ])("over the socket, $name: alive $alive", async ({ call, alive }) => {
    expect(await probeOver(call)()).toBe(alive);
  });

  it("asks over the page's command transport (its socket), not a post of its own", async () => {
    const fetch = vi.fn();
    vi.stubGlobal("fetch", fetch);
    const asked: string[] = [];
    setTransportForTests(async (command) => {
      asked.push(command);
      return true;
    });
    try {
      expect(await defaultProbe()).toBe(true);
    } finally {
      setTransportForTests(null);
    }
    expect(asked).toEqual(["is_unlocked"]);
    expect(fetch).not.toHaveBeenCalled();
  });
});

describe("watching the back end", () => {
  it("calls the end once, only after failures lasting the whole window, and a success in between starts it over", async () => {
    vi.useFakeTimers();
    const answers = [true, false, false, true, false, false, false, false, false, false];
    let i = 0;
    const onDead = vi.fn();
    const stop = watchBackEnd(onDead, { probe: async () => answers[Math.min(i++, answers.length - 1)], intervalMs: 1000, deadAfterMs: 3000 });
    await vi.advanceTimersByTimeAsync(4000);
    expect(onDead).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(3000);
    expect(onDead).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1000);
    expect(onDead).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(onDead).toHaveBeenCalledTimes(1);
    expect(i).toBe(8);
    stop();
  });
});
