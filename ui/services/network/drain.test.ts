import { describe, expect, it } from "vitest";
import { drainChannels, type DrainClock } from "./drain";

function fakeClock(): DrainClock & { t: number } {
  const clock = {
    t: 0,
    now: () => clock.t,
    sleep: async (ms: number) => {
      clock.t += ms;
    },
  };
  return clock;
}

describe("drainChannels", () => {
  it("resolves at once when nothing is buffered", async () => {
    const clock = fakeClock();
    expect(await drainChannels(() => 0, 2000, clock)).toBe(true);
    expect(clock.t).toBe(0);
  });

  it("waits until the buffers are empty", async () => {
    const clock = fakeClock();
    // 300 bytes leave every 50 ms.
    const buffered = () => Math.max(0, 1000 - Math.floor(clock.t / 50) * 300);
    expect(await drainChannels(buffered, 2000, clock)).toBe(true);
    expect(clock.t).toBe(200);
  });

  it("gives up after the limit when a channel never drains", async () => {
    const clock = fakeClock();
    expect(await drainChannels(() => 5, 2000, clock)).toBe(false);
    expect(clock.t).toBe(2000);
  });
});
