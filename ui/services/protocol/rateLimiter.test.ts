import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { checkRateLimit, clearRateLimitsForTests, rateWindowCount } from "./rateLimiter";
import { metricsSnapshot } from "./testSupport";

const PEER = "p".repeat(64);

beforeEach(() => {
  vi.useFakeTimers();
  clearRateLimitsForTests();
});

afterEach(() => {
  vi.useRealTimers();
});

function burst(peerId: string, key: string, n: number): boolean[] {
  return Array.from({ length: n }, () => checkRateLimit(peerId, key));
}

describe("checkRateLimit", () => {
  it.each([
    ["typing", 20],
    ["message-reaction", 30],
    ["message-read", 60],
    ["message-delivered", 60],
    ["call", 10],
    ["presence", 10],
    ["set-disappearing-timer", 10],
  ])("allows %s %i times in a window and drops the next, counting it", (key, max) => {
    const metrics = metricsSnapshot("webrtc.rate_limited");
    const results = burst(PEER, key, max + 1);
    expect(results.slice(0, max).every(Boolean)).toBe(true);
    expect(results[max]).toBe(false);
    expect(metrics.delta("webrtc.rate_limited")).toBe(1);
  });

  it("opens a new window with the first message after the old one ended", () => {
    burst(PEER, "typing", 21);
    vi.advanceTimersByTime(999);
    expect(checkRateLimit(PEER, "typing")).toBe(false);
    vi.advanceTimersByTime(1);
    // Count 1 in the new window: nineteen more fit, the twenty-first does not.
    expect(burst(PEER, "typing", 21)).toEqual([...Array(20).fill(true), false]);
  });

  it("a refused message does not extend the window", () => {
    burst(PEER, "typing", 20);
    vi.advanceTimersByTime(900);
    expect(checkRateLimit(PEER, "typing")).toBe(false);
    vi.advanceTimersByTime(100);
    expect(checkRateLimit(PEER, "typing")).toBe(true);
  });

  it("keeps peers and keys apart, and leaves other keys unlimited", () => {
    burst(PEER, "typing", 20);
    expect(checkRateLimit("q".repeat(64), "typing")).toBe(true);
    expect(checkRateLimit(PEER, "presence")).toBe(true);
    expect(burst(PEER, "chat", 1000).every(Boolean)).toBe(true);
    expect(burst(PEER, "toString", 100).every(Boolean)).toBe(true);
  });

  it("prunes windows older than a minute once more than 500 are held", () => {
    for (let i = 0; i < 500; i++) checkRateLimit(`old${i}`, "typing");
    vi.advanceTimersByTime(60_001);
    expect(rateWindowCount()).toBe(500);
    checkRateLimit("fresh", "typing");
    expect(rateWindowCount()).toBe(1);
  });
});
