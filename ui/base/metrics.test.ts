import { afterEach, describe, expect, it, vi } from "vitest";
import { parseMetrics } from "./metrics";

describe("stored counters", () => {
  it.each([
    { name: "nothing stored", stored: null, counters: [] },
    { name: "not JSON", stored: "{oops", counters: [] },
    { name: "an object instead of pairs", stored: '{"messages.sent":3}', counters: [] },
    {
      name: "only a text name with a numeric count is taken",
      stored: '[["messages.sent",3],["messages.received","4"],[7,1],["crypto.key_rotations",0]]',
      counters: [
        ["messages.sent", 3],
        ["crypto.key_rotations", 0],
      ],
    },
    { name: "short and empty pairs", stored: '[["a"],[],null,"x",["b",2,"extra"]]', counters: [["b", 2]] },
  ])("$name", ({ stored, counters }) => {
    expect([...parseMetrics(stored)]).toEqual(counters);
  });
});

describe("counting and flushing", () => {
  afterEach(() => {
    vi.unstubAllGlobals();
    vi.resetModules();
  });

  it("starts from storage, counts by step and writes pairs in insertion order", async () => {
    const values = new Map([["corvalin:metrics", '[["messages.sent",2]]']]);
    vi.stubGlobal("localStorage", {
      getItem: (key: string) => values.get(key) ?? null,
      setItem: (key: string, value: string) => void values.set(key, value),
    });
    vi.resetModules();
    const metrics = await import("./metrics");
    metrics.incrementMetric("messages.received");
    metrics.incrementMetric("messages.sent", 3);
    metrics.incrementMetric("messages.received");
    metrics.flushMetrics();
    expect(JSON.parse(values.get("corvalin:metrics")!)).toEqual([
      ["messages.sent", 5],
      ["messages.received", 2],
    ]);
  });

  it("ignores storage that cannot be read or written", async () => {
    vi.stubGlobal("localStorage", {
      getItem: () => {
        throw new Error("blocked");
      },
      setItem: () => {
        throw new Error("quota");
      },
    });
    vi.resetModules();
    const metrics = await import("./metrics");
    metrics.incrementMetric("webrtc.rejected");
    expect(() => metrics.flushMetrics()).not.toThrow();
    expect(metrics.getMetric("webrtc.rejected")).toBe(1);
  });
});
