import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { captureLogs } from "../protocol/testSupport";
import type { LogCapture } from "../protocol/testSupport";
import { RetryBackoff, RetryScheduler } from "./retry";

const PEER = "c0ffee00".padEnd(64, "0");

let logs: LogCapture;

beforeEach(() => {
  vi.useFakeTimers();
  logs = captureLogs();
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("getDelay", () => {
  it.each([
    [0, 1000],
    [1, 2000],
    [2, 4000],
    [3, 8000],
    [4, 16_000],
    [5, 30_000],
    [10, 30_000],
  ])("attempt %i: %i ms before jitter, within 25 %% either side", (attempt, base) => {
    const backoff = new RetryBackoff();
    const random = vi.spyOn(Math, "random");
    random.mockReturnValue(0.5);
    expect(backoff.getDelay(attempt)).toBe(base);
    random.mockReturnValue(0);
    expect(backoff.getDelay(attempt)).toBe(base * 0.75);
    random.mockReturnValue(0.999_999_9);
    expect(backoff.getDelay(attempt)).toBeLessThanOrEqual(base * 1.25);
    expect(backoff.getDelay(attempt)).toBeGreaterThan(base * 1.2499);
  });

  it("follows the given base and cap", () => {
    vi.spyOn(Math, "random").mockReturnValue(0.5);
    const backoff = new RetryBackoff({ baseDelayMs: 100, maxDelayMs: 250 });
    expect([0, 1, 2, 3].map((a) => backoff.getDelay(a))).toEqual([100, 200, 250, 250]);
  });
});

describe("scheduleRetry", () => {
  it("runs the schedule 1, 2, 4, 8, 16, 30, 30 s and keeps the entry between retries", () => {
    vi.spyOn(Math, "random").mockReturnValue(0.5);
    const backoff = new RetryBackoff();
    const fired: number[] = [];
    const start = Date.now();
    for (const delay of [1000, 2000, 4000, 8000, 16_000, 30_000, 30_000]) {
      expect(backoff.scheduleRetry(PEER, () => fired.push(Date.now() - start))).toBe(true);
      vi.advanceTimersByTime(delay - 1);
      expect(backoff.hasPending(PEER)).toBe(true);
      vi.advanceTimersByTime(1);
      expect(backoff.hasPending(PEER)).toBe(false);
      expect(backoff.isRetrying(PEER)).toBe(true);
    }
    expect(fired).toEqual([1000, 3000, 7000, 15_000, 31_000, 61_000, 91_000]);
    expect(backoff.getAttemptCount(PEER)).toBe(7);
  });

  it("a second call replaces the pending timer and uses the next attempt", () => {
    vi.spyOn(Math, "random").mockReturnValue(0.5);
    const backoff = new RetryBackoff({}, { info: (m: string) => messages.push(m), warn: () => {} });
    const messages: string[] = [];
    const callback = vi.fn();
    backoff.scheduleRetry(PEER, callback);
    backoff.scheduleRetry(PEER, callback);
    vi.advanceTimersByTime(60_000);
    expect(callback).toHaveBeenCalledTimes(1);
    expect(messages).toEqual([
      "scheduling retry #1 for c0ffee00... in 1000ms",
      "scheduling retry #2 for c0ffee00... in 2000ms",
    ]);
  });

  it("refuses past maxRetries, logs both warnings and forgets the peer", () => {
    const scheduler = new RetryScheduler({ maxRetries: 2 });
    scheduler.scheduleRetry(PEER, () => {});
    scheduler.scheduleRetry(PEER, () => {});
    expect(scheduler.getAttemptCount(PEER)).toBe(2);
    scheduler.scheduleRetry(PEER, () => {});
    expect(logs.texts("warn")).toEqual([
      "retry exhausted for c0ffee00... (2 attempts)",
      "retry exhausted for c0ffee00...",
    ]);
    expect(scheduler.isRetrying(PEER)).toBe(false);
    expect(scheduler.getAttemptCount(PEER)).toBe(0);
  });

  it.each(["reset", "cancel"] as const)("%s clears the timer and the attempt count", (op) => {
    const scheduler = new RetryScheduler();
    const callback = vi.fn();
    scheduler.scheduleRetry(PEER, callback);
    scheduler[op](PEER);
    vi.advanceTimersByTime(60_000);
    expect(callback).not.toHaveBeenCalled();
    expect(scheduler.getRetryingPeerIds()).toEqual(new Set());
  });

  it("ignores reset without a peer id", () => {
    const scheduler = new RetryScheduler();
    scheduler.scheduleRetry(PEER, () => {});
    scheduler.reset();
    expect(scheduler.isRetrying(PEER)).toBe(true);
  });

  it("cancelAll stops every pending retry", () => {
    const scheduler = new RetryScheduler();
    const callback = vi.fn();
    scheduler.scheduleRetry(PEER, callback);
    scheduler.scheduleRetry("d".repeat(64), callback);
    scheduler.cancelAll();
    vi.advanceTimersByTime(60_000);
    expect(callback).not.toHaveBeenCalled();
    expect(scheduler.getRetryingPeerIds().size).toBe(0);
  });

  it.each([
    ["a rejected promise", () => Promise.reject(new Error("no route"))],
    [
      "a throw",
      () => {
        throw new Error("no route");
      },
    ],
  ])("logs a failing callback (%s) at error level", async (_name, callback) => {
    const scheduler = new RetryScheduler();
    scheduler.scheduleRetry(PEER, callback);
    await vi.advanceTimersByTimeAsync(2000);
    expect(logs.find("error", "retry callback failed for c0ffee00...:")).toHaveLength(1);
  });

  it("schedule runs the task at once and returns its result", () => {
    expect(new RetryScheduler().schedule(() => 42)).toBe(42);
  });
});
