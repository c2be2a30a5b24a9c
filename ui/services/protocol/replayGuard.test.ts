import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { clearReplaysForTests, isReplay, replayKeyCount } from "./replayGuard";

beforeEach(() => {
  vi.useFakeTimers();
  clearReplaysForTests();
});

afterEach(() => {
  vi.useRealTimers();
});

describe("isReplay", () => {
  it.each([
    [0, true],
    [299_999, true],
    [300_000, false],
    [400_000, false],
  ])("a key seen %i ms ago is a replay: %o", (age, replay) => {
    expect(isReplay("edit:a:m1:hello")).toBe(false);
    vi.advanceTimersByTime(age);
    expect(isReplay("edit:a:m1:hello")).toBe(replay);
  });

  it("a replay does not refresh the record; an expired key is recorded anew", () => {
    isReplay("k");
    vi.advanceTimersByTime(200_000);
    expect(isReplay("k")).toBe(true);
    vi.advanceTimersByTime(100_000);
    expect(isReplay("k")).toBe(false);
    vi.advanceTimersByTime(299_999);
    expect(isReplay("k")).toBe(true);
  });

  it("prunes keys older than the window once more than 10000 are held", () => {
    for (let i = 0; i < 10_000; i++) isReplay(`old${i}`);
    vi.advanceTimersByTime(300_001);
    isReplay("new0");
    expect(replayKeyCount()).toBe(1);
  });
});
